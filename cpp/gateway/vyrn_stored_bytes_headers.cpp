/*
 * Sets two fixed headers on an answer, taking the policy text from the one constant that other
 * code can share.
 */
#include "gateway/vyrn_stored_bytes_headers.h"

const char kStoredBytesContentSecurityPolicy[] =
    "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'";

void addStoredBytesHeaders(zhttp::HttpResponse* response)
{
    response->setHeader("X-Content-Type-Options", "nosniff");
    response->setHeader("Content-Security-Policy", kStoredBytesContentSecurityPolicy);
}

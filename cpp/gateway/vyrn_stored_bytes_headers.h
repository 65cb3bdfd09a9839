// The headers of every answer that hands out a stored file's bytes, and of the refusals given in their place. The
// browser takes the answer's type as sent (no sniffing) and treats the answer as a sandboxed document without
// script or outside resources, so an uploaded page or image never runs as a page of our origin.
#pragma once

#include "http/http_message.h"

// "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'"
extern const char kStoredBytesContentSecurityPolicy[];

// Sets "X-Content-Type-Options: nosniff" and the policy above, replacing any earlier value of either.
void addStoredBytesHeaders(zhttp::HttpResponse* response);

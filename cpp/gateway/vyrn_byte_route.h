// The opening every route that answers with a file's bytes takes, or decides for the front proxy whether it may
// send them: admit the caller the route's rule names, open the request's database connection, and refuse in the
// route's own form (a browser's page, a JSON envelope, the proxy's error reply). What the route then looks up and
// how it streams stays in the route; the Range header is read by the one parser (gateway/vyrn_byte_range.h).
// Owns no table; opens one connection per request.
#pragma once

#include "core/vyrn_common.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_auth_gate.h"
#include "http/http_message.h"

#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <optional>

struct VyrnConfig;

// Who a byte route serves.
enum class VyrnByteCaller {
    Session,                  // a signed-in caller through the authentication gate
    SessionOrDownloadCookie,  // the same; on the browser download paths the download-token cookie stands in for a
                              // missing Authorization header (authorizeDownloadAndOpenDb)
    Anyone,                   // a public link: no caller, the operation applies its own checks
    FrontProxy,               // the front proxy's own connections only (the configured trusted proxy addresses)
};

// How a byte route is admitted.
struct VyrnByteRule {
    VyrnByteCaller caller = VyrnByteCaller::Session;
    // FrontProxy: the X-Vyr-Auth-Transport value the proxy marks the request with (any letter case), or null for no
    // such check.
    const char* transport = nullptr;
    // Whether the prologue opens the request's connection; a route whose operation opens its own says false.
    bool connection = true;
};

// The route's refusal: the answer for a code and an HTTP status.
using VyrnByteRefusal = std::function<zhttp::HttpResponse(const QString& code, int status)>;

class VyrnByteRoute {
public:
    // The gate step, a parameter so that a test can run the prologue against a fake of it.
    VyrnByteRoute(const VyrnConfig& config, const zhttp::HttpRequest& request, VyrnByteRefusal refusal,
                  VyrnDeclaredRequestAuthorizer authorize = authorizeDeclaredRequest);

    // Admits the request under `rule`. False with the refusal in *answer: an untrusted peer or a missing transport
    // mark is "permission_denied" (403); a refused caller has the gate's code ("unauthorized" when it gave none) and
    // status; a connection that does not open has its error and 500.
    bool admit(const VyrnByteRule& rule, zhttp::HttpResponse* answer);
    // The same, the refusal answered on `reply`.
    bool admit(const VyrnByteRule& rule, zhttp::ReplyCallback& reply);

    // The admitted caller (Session callers only; empty otherwise) and the request's connection.
    const AuthUser& caller() const { return caller_; }
    QSqlDatabase db() const { return db_ ? db_->database() : QSqlDatabase(); }

    // The route's refusal for `code` and `status`; an empty code is `fallback`.
    zhttp::HttpResponse refusal(const QString& code, int status, const char* fallback = "forbidden") const;

private:
    const VyrnConfig& config_;
    const zhttp::HttpRequest& request_;
    VyrnByteRefusal refusal_;
    VyrnDeclaredRequestAuthorizer authorize_;
    AuthUser caller_;
    std::optional<VyrnDb> db_;
};

// The JSON refusal of a byte route that answers programs (the export files, the signed-in preview resource): the
// error envelope with the headers of the bytes it stands for.
zhttp::HttpResponse byteRouteJsonRefusal(const QString& code, int status);

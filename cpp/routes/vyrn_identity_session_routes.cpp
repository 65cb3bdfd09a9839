/*
 * Binds the identity-session paths to the session service, one register function for each shape of
 * operation: with or without a body, the gate, or the client address. Each of these wraps its
 * operation in a work function and passes it to registerRoute, whose handler goes through
 * runRoute, either inline or on the authentication work pool. The work reads its input, builds a
 * service for that one request, calls the operation and sends one reply. Signed-in routes pass the
 * gate inside the work, before any body is read. A helper that returns false has already replied,
 * so its caller just returns.
 */
#include "routes/vyrn_identity_session_routes.h"

#include "auth/vyrn_auth_work_pool.h"
#include "auth/vyrn_captcha.h"
#include "auth/vyrn_session_service.h"
#include "auth/vyrn_sms_provider.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_http_meta.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_open_refusal.h"
#include "db/vyrn_read_snapshot.h"
#include "gateway/vyrn_auth_gate.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_envelope.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "gateway/vyrn_drogon_service_dispatch.h"

#include <QDateTime>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace {

using RouteWork = std::function<void(const VyrnConfig& config, const VyrnDrogonRequestPtr& request,
                                     VyrnDrogonCallback& reply)>;

// The error text alone chooses the kind of reply: with err empty the result goes out under status,
// otherwise the result is dropped and err goes out under the same status. Callers start status at
// 200, so an operation that sets neither value answers 200 with its result.
void replyResult(VyrnDrogonCallback& reply, const QJsonObject& result, const QString& err, int status)
{
    reply(vyrnDrogonToResponse(err.isEmpty() ? vyrnDrogonDataResponse(result, status)
                                             : vyrnDrogonErrorResponse(err, status)));
}

// One admitted request: everything its work needs, owned by the pool's runnable until it has run.
struct PooledWorkItem {
    std::shared_ptr<const VyrnConfig> config;  // the route's own, shared: no copy per request
    // A copy of the route's function, so the item does not lean on the registered handler while it
    // waits for a pool thread.
    RouteWork work;
    VyrnDrogonRequestPtr request;
    // Moved in from the handler, so from then on this item alone can answer the request.
    VyrnDrogonCallback reply;
};

// Runs the work inline, or admits it to the pool (503 at once when the pool is full). Pooled work holds no request
// thread: the guard's thread is free again when this handler returns.
void runRoute(const std::shared_ptr<const VyrnConfig>& config, const VyrnDrogonRequestPtr& request,
              VyrnDrogonCallback&& reply, const RouteWork& work, bool pooled)
{
    // Inline work runs on the calling thread and gets the handler's own reply by reference. An
    // exception from it is not caught here, unlike one from pooled work.
    if (!pooled) {
        work(*config, request, reply);
        return;
    }
    AuthenticationWorkPool& pool = authenticationWorkPool();
    // The same address goes to the admission and to the start below, so that both steps name the
    // same client to the pool.
    const QString clientAddress = vyrnDrogonClientIp(*request);
    // Admission comes before the work, and with it before the gate and the body. A pooled route
    // therefore answers 503 when it is not admitted, even to a caller who would have got 400 or a
    // refusal from the gate.
    if (!pool.tryAdmitFrom(clientAddress)) {
        reply(vyrnDrogonToResponse(
            vyrnDrogonErrorResponse(QStringLiteral("authentication_temporarily_unavailable"), 503)));
        return;
    }
    // After this move the reply parameter must not be used again; the refusal above still could,
    // because it returns first. The lambda below captures only the shared pointer, so copying it
    // copies neither the request nor the callback.
    auto item = std::make_shared<PooledWorkItem>(PooledWorkItem{config, work, request, std::move(reply)});
    pool.startAdmittedFrom(clientAddress, [item]() {
        try {
            item->work(*item->config, item->request, item->reply);
        } catch (...) {
            // The client must not wait for an answer that will never come; the pool logs the exception.
            if (item->reply.pending())
                item->reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(QStringLiteral("internal_error"), 500)));
            // Rethrown so that the pool still sees the failure. The pending test above keeps work
            // that threw after it had answered from sending a second reply.
            throw;
        }
    });
}

// The gate on the calling thread; on refusal the reply is sent and false returned.
bool authorizeCaller(const VyrnConfig& config, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback& reply,
                     AuthUser* caller, VyrnHttpRequestMeta* metaOut = nullptr)
{
    const VyrnHttpRequestMeta meta = vyrnDrogonRequestMeta(*request);
    QString err;
    int status = 200;
    if (!authorizeDeclaredRequest(config, meta, caller, &err, &status)) {
        // A refusal without a text of its own is sent as "unauthorized"; the status is the gate's
        // in either case.
        reply(vyrnDrogonToResponse(
            vyrnDrogonErrorResponse(err.isEmpty() ? QStringLiteral("unauthorized") : err, status)));
        return false;
    }
    // Filled only once the caller is admitted. Logout uses it to work with the very values the
    // gate judged instead of reading the request again.
    if (metaOut)
        *metaOut = meta;
    return true;
}

// Copies the configuration once, at registration. The handler and each pooled item share that
// copy, so requests do not depend on the lifetime of configIn, and a later change to the caller's
// object does not reach the route.
void registerRoute(const VyrnConfig& configIn, const QString& path, RouteWork work, bool pooled)
{
    auto config = std::make_shared<const VyrnConfig>(configIn);
    vyrnDrogonRegisterDeclaredHandler(
        path,
        [config, work = std::move(work), pooled](const VyrnDrogonRequestPtr& request, VyrnDrogonCallback&& reply) {
            runRoute(config, request, std::move(reply), work, pooled);
        },
        vyrnDrogonGetPostMethods());
}

// Calls the service with the caller's address (the one the gate resolved) and the body: read leniently (anything
// but a JSON object counts as empty) or refused with 400 when present and not a JSON object.
void registerAuthSourceRoute(const VyrnConfig& config, const QString& path, AuthPublicSourceCall call,
                             bool lenientBody)
{
    registerRoute(
        config, path,
        [call, lenientBody](const VyrnConfig& cfg, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback& reply) {
            // Takes one of two readings. With the body "[1]", a lenient route calls the service
            // with {} and leaves the answer to it; a strict route has its 400 sent by the helper,
            // and the service is never built.
            QJsonObject body;
            if (lenientBody)
                body = vyrnDrogonParseJsonBodyLenient(*request);
            else if (!vyrnDrogonOptionalBodyOrReply(*request, &body, reply))
                return;
            const QString clientAddress = vyrnDrogonRequestMeta(*request).clientIp;
            // Built for each request, on the thread that runs the work, and gone when the work
            // returns. No service object is shared between requests.
            VyrnAuthSessionService service(cfg);
            QString err;
            int status = 200;
            const QJsonObject result = (service.*call)(body, clientAddress, &err, &status);
            replyResult(reply, result, err, status);
        },
        true);
}

}  // namespace

// Lenient reading: a malformed body gets no "bad_json" here, so the operation must cope with an
// empty object.
void registerAuthPublicSourceRoute(const VyrnConfig& config, const QString& path, AuthPublicSourceCall call)
{
    registerAuthSourceRoute(config, path, call, true);
}

// useWorkPool changes only the thread and the admission step. The operation gets no client
// address; one that needs it belongs on a source route.
void registerAuthPublicBodyRoute(const VyrnConfig& config, const QString& path, AuthPublicBodyCall call,
                                 bool useWorkPool)
{
    registerRoute(
        config, path,
        [call](const VyrnConfig& cfg, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback& reply) {
            QJsonObject body;
            if (!vyrnDrogonOptionalBodyOrReply(*request, &body, reply))
                return;
            QString err;
            VyrnAuthSessionService service(cfg);
            int status = 200;
            const QJsonObject result = (service.*call)(body, &err, &status);
            replyResult(reply, result, err, status);
        },
        useWorkPool);
}

// Differs from registerAuthPublicSourceRoute only in the strict body: the operation has the same
// signature and the work is pooled there too.
void registerAuthPublicBodySourceRoute(const VyrnConfig& config, const QString& path, AuthPublicSourceCall call)
{
    registerAuthSourceRoute(config, path, call, false);
}

void registerAuthCaptchaRoute(const VyrnConfig& config, const QString& path)
{
    registerRoute(
        config, path,
        [](const VyrnConfig& cfg, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback& reply) {
            // Every call stores a row, and anybody may call: each client address gets a bounded number per window.
            qint64 retryAfterMs = 0;
            // Asked before the body is read, so a request with a malformed body is put to the
            // limiter as well, and a refused one costs neither parsing nor a service call.
            if (!admitCaptchaCreation(vyrnDrogonClientIp(*request), QDateTime::currentMSecsSinceEpoch(),
                                      &retryAfterMs)) {
                const QString code = QStringLiteral("rate_limited");
                // Built by hand because the usual error reply takes only a code and a status,
                // while this one also carries the message and the wait in milliseconds. The code
                // goes out under both "err" and "code".
                reply(vyrnDrogonToResponse(vyrnDrogonJsonResponse(
                    QJsonObject{{QStringLiteral("err"), code},
                                {QStringLiteral("code"), code},
                                {QStringLiteral("message"), QStringLiteral("请求过于频繁，请稍后再试")},
                                {QStringLiteral("retryAfterMs"), retryAfterMs}},
                    429)));
                return;
            }
            QJsonObject body;
            if (!vyrnDrogonOptionalBodyOrReply(*request, &body, reply))
                return;
            QString err;
            VyrnAuthSessionService service(cfg);
            int status = 200;
            const QJsonObject result = service.captchaChallenge(body, &err, &status);
            replyResult(reply, result, err, status);
        },
        false);
}

// The gate comes before the body, so a caller who is not signed in gets the gate's refusal even
// when the body is malformed as well. With useWorkPool the gate itself runs on the pool thread,
// after admission.
void registerAuthUserBodyRoute(const VyrnConfig& config, const QString& path, AuthUserBodyCall call, bool useWorkPool)
{
    registerRoute(
        config, path,
        [call](const VyrnConfig& cfg, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback& reply) {
            AuthUser caller;
            if (!authorizeCaller(cfg, request, reply, &caller))
                return;
            QJsonObject body;
            if (!vyrnDrogonOptionalBodyOrReply(*request, &body, reply))
                return;
            QString err;
            VyrnAuthSessionService service(cfg);
            int status = 200;
            const QJsonObject result = (service.*call)(caller, body, &err, &status);
            replyResult(reply, result, err, status);
        },
        useWorkPool);
}

// The body is never looked at: a malformed one neither fails the request nor reaches the
// operation.
void registerAuthUserNoBodyRoute(const VyrnConfig& config, const QString& path, AuthUserNoBodyCall call)
{
    registerRoute(
        config, path,
        [call](const VyrnConfig& cfg, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback& reply) {
            AuthUser caller;
            if (!authorizeCaller(cfg, request, reply, &caller))
                return;
            VyrnAuthSessionService service(cfg);
            QString err;
            int status = 200;
            const QJsonObject result = (service.*call)(caller, &err, &status);
            replyResult(reply, result, err, status);
        },
        false);
}

void registerAuthCurrentUserRoute(const VyrnConfig& config, const QString& path)
{
    registerRoute(
        config, path,
        [](const VyrnConfig& cfg, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback& reply) {
            // The gate and the read share one connection and one read snapshot: the session, the policies and
            // the caller's permission lists are read under one read lock, from one handle taken from the thread
            // (on PostgreSQL only the session, when the rest is kept at the tenant's access revision).
            VyrnDb db(cfg);
            // Shared by the open, the gate and the read. The test after the read looks at err
            // alone, so a step that succeeds must leave it empty.
            QString err;
            if (!db.open(&err)) {
                const VyrnDbOpenRefusal refusal = vyrnDbOpenRefusal(db, err);
                reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(refusal.error, refusal.status)));
                return;
            }
            AuthUser caller;
            int status = 200;
            // Declared after db, so on an early return the snapshot is destroyed before the
            // connection it reads from. The gate fills it and leaves it open for the read below.
            std::optional<VyrnReadSnapshot> reading;
            if (!authorizeDeclaredRequest(cfg, db, vyrnDrogonRequestMeta(*request), &caller, &err, &status, &reading,
                                          VyrnGateReads::AccessListsOnly)) {
                reply(vyrnDrogonToResponse(
                    vyrnDrogonErrorResponse(err.isEmpty() ? QStringLiteral("unauthorized") : err, status)));
                return;
            }
            // Runs on the gate's connection while its snapshot is still held. A connection opened
            // here instead would lose the single view of session, policies and permissions.
            QByteArray text = VyrnAuthSessionService(cfg).currentUserReply(db.database(), caller, &err, &status);
            // Ends the snapshot as soon as the text exists, so that it is not held while the reply
            // is built and sent. Any further database read for this answer must go above this
            // line.
            reading.reset();
            if (!err.isEmpty()) {
                reply(vyrnDrogonToResponse(vyrnDrogonErrorResponse(err, status)));
                return;
            }
            // The text is already serialised, so it skips replyResult, which takes a JSON object.
            // Nothing is wrapped around it here: currentUserReply must write the whole body as the
            // client is to see it.
            VyrnHttpResponse response;
            response.status = status;
            response.contentType = QStringLiteral("application/json; charset=utf-8");
            response.body = std::move(text);
            reply(vyrnDrogonToResponse(response));
        },
        false);
}

void registerAuthLogoutRoute(const VyrnConfig& config, const QString& path)
{
    registerRoute(
        config, path,
        [](const VyrnConfig& cfg, const VyrnDrogonRequestPtr& request, VyrnDrogonCallback& reply) {
            AuthUser caller;
            VyrnHttpRequestMeta meta;
            if (!authorizeCaller(cfg, request, reply, &caller, &meta))
                return;
            VyrnAuthSessionService service(cfg);
            QString err;
            int status = 200;
            // Passes on the Authorization value and address from the metadata authorizeCaller
            // copied out, so the operation works with the credential that was just accepted.
            const QJsonObject result = service.logout(caller, meta.authorization, meta.clientIp, &err, &status);
            replyResult(reply, result, err, status);
        },
        false);
}

void registerIdentitySessionRoutes(const VyrnConfig& config)
{
    warnWhenSmsCodesGoToTheLog(config);
    using S = VyrnAuthSessionService;
    registerAuthPublicSourceRoute(config, QStringLiteral("/api/public/v2/identity-session/sessions/login"), &S::login);
    registerAuthPublicSourceRoute(config, QStringLiteral("/api/public/v2/identity-session/sessions/admin-login"),
                                  &S::adminLogin);
    // Runs inline, unlike the other routes registered through this function, so a full work pool
    // does not stop it from answering.
    registerAuthPublicBodyRoute(config, QStringLiteral("/api/public/v2/identity-session/login-context/read"),
                                &S::loginContext, false);
    registerAuthLogoutRoute(config, QStringLiteral("/api/v2/identity-session/sessions/logout"));
    registerAuthCurrentUserRoute(config, QStringLiteral("/api/v2/identity-session/sessions/read-current-user"));
    registerAuthUserNoBodyRoute(config, QStringLiteral("/api/v2/identity-session/sessions/read-auth-config"),
                                &S::authConfig);
    // The one signed-in route on the pool; the other three run their gate and operation inline.
    registerAuthUserBodyRoute(config, QStringLiteral("/api/v2/identity-session/password-flows/change-password"),
                              &S::changePassword, true);
    // Public although it changes a password: no gate runs and no caller is passed, so the
    // operation has only the body and the client address to decide by.
    registerAuthPublicBodySourceRoute(
        config, QStringLiteral("/api/public/v2/identity-session/password-flows/complete-required-password-change"),
        &S::requiredPasswordChange);
    registerAuthCaptchaRoute(config,
                             QStringLiteral("/api/public/v2/identity-session/auth-challenges/create-captcha-challenge"));
    // The challenge routes may wait for the SMS provider (a resend) or issue a session: on the pool, off the
    // event-loop threads and the request threads.
    registerAuthPublicBodyRoute(config,
                                QStringLiteral("/api/public/v2/identity-session/auth-challenges/create-mfa-challenge"),
                                &S::mfaChallenge, true);
    registerAuthPublicBodyRoute(config,
                                QStringLiteral("/api/public/v2/identity-session/auth-challenges/verify-mfa-challenge"),
                                &S::mfaVerify, true);
    // Bound to the same operation as verify-mfa-challenge above, so a change to mfaVerify changes
    // both paths.
    registerAuthPublicBodyRoute(config,
                                QStringLiteral("/api/public/v2/identity-session/auth-challenges/verify-auth-challenge"),
                                &S::mfaVerify, true);
}

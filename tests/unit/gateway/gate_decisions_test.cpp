// The authentication gate's decisions on a database made from the project schema: bearer refusals, the declaration
// row (a guarded request without one is refused), the platform plane, the permission key, the access-policy and
// rate-limit seams, and what each refusal leaves in the audit log.
#include "gateway/vyrn_auth_gate.h"

#include "core/vyrn_http_meta.h"
#include "gateway/vyrn_drogon_request.h"
#include "policy/vyrn_access_policy.h"
#include "policy/vyrn_rate_limit.h"

#include "unit/auth/session_fixture.h"

#include <QCryptographicHash>
#include <QJsonDocument>

namespace {

// Drives the gate against a real schema with one tenant, C1, and one user, alice, who holds a
// tenant session but has been granted no extra permission. Tests change the database or the two
// service seams, send a request through gate() and then read the audit table to see what the
// decision left behind.
class GateTest : public IdentityDbTest {
protected:
    void SetUp() override
    {
        // The base fixture has to come first, since the helpers below write to its database. The
        // user then needs the tenant's id, and the session needs both.
        IdentityDbTest::SetUp();
        tenantId = addTenant(QStringLiteral("C1"));
        userId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("alice"));
        userToken = mintTenantSession(userId, tenantId, QStringLiteral("C1")).token;
    }
    void TearDown() override
    {
        // Both seams are static and outlive a test. The lambdas capture locals of the test by
        // reference, so one left installed would run in a later test on variables that no longer
        // exist.
        VyrnPolicyService::setEvaluatorForTesting({});
        VyrnRateLimitService::setConsumerForTesting({});
        IdentityDbTest::TearDown();
    }

    struct Outcome {
        bool ok = false;
        QString err;
        int status = 0;
        AuthUser caller;
    };
    // Sends one POST straight to the gate, without the Drogon request conversion, so originalUri
    // arrives exactly as the test gives it. The address, request identity and body are fixed
    // because the audit checks compare against them.
    Outcome gate(const QString& path, const QString& token, const QString& originalUri = QString())
    {
        VyrnHttpRequestMeta meta;
        meta.path = path;
        meta.method = QStringLiteral("POST");
        meta.originalUri = originalUri;
        // A null token means no Authorization value at all, which the gate answers differently
        // from a wrong token.
        meta.authorization = token.isNull() ? QByteArray() : bearer(token);
        meta.clientIp = QStringLiteral("10.1.2.3");
        meta.requestIdentity = QStringLiteral("rid-1");
        meta.body = R"({"taskId":"T9"})";
        Outcome o;
        // A marker: if it is still there after a refusal, the gate did not fill in the caller.
        o.caller.username = QStringLiteral("untouched");
        o.ok = authorizeDeclaredRequest(config, meta, &o.caller, &o.err, &o.status);
        return o;
    }
    // Ordering by id gives the events in the order they were written, so comparing the whole list
    // checks their number and sequence as well as their types.
    QStringList eventTypes()
    {
        QStringList out;
        QSqlQuery q = run(QStringLiteral("SELECT event_type FROM audit_event ORDER BY id"));
        while (q.next())
            out << q.value(0).toString();
        return out;
    }
    QJsonObject lastDetails(const QString& type)
    {
        // Descending ids put the newest event of the type first.
        return QJsonDocument::fromJson(
                   scalar(QStringLiteral("SELECT details_json FROM audit_event WHERE event_type=? ORDER BY id DESC"),
                          {type})
                       .toByteArray())
            .object();
    }

    // The four paths select different checks. Search lets a plain session through, cancel names an
    // audit action and so leaves a record when refused, the audit log asks for a permission alice
    // lacks, and the file channel is judged by the original URI.
    static constexpr char kSearchPath[] = "/api/v2/transfers/outbound-transfers/search";    // bearer_session
    static constexpr char kCancelPath[] = "/api/v2/transfers/outbound-transfers/cancel";    // audit transfer.cancel
    static constexpr char kAuditPath[] = "/api/v2/audit-reporting/audit-logs/search";       // audit:read
    static constexpr char kFileChannel[] = "/internal/nginx/v1/auth/file-channel";

    qint64 tenantId = 0;
    qint64 userId = 0;
    QString userToken;
};

TEST_F(GateTest, AcceptedTenantCallerIsFilledWithStatus200)
{
    const Outcome o = gate(QString::fromLatin1(kSearchPath), userToken);
    ASSERT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.caller.userId, userId);
    EXPECT_EQ(o.caller.username, QStringLiteral("alice"));
    EXPECT_EQ(o.caller.plane, QStringLiteral("tenant"));
    // An accepted request leaves no trace in the audit log unless a policy asks for one.
    EXPECT_TRUE(eventTypes().isEmpty());
}

TEST_F(GateTest, RefusalTable)
{
    const QString revokedToken = mintTenantSession(userId, tenantId, QStringLiteral("C1")).token;
    // The row is found by the token's hash, so alice's other session is left as it was. The early
    // time 1 puts the revocation in the past.
    run(QStringLiteral("UPDATE auth_session SET revoked_at=1 WHERE token_hash=?"), {auth().tokenHash(revokedToken)});
    struct Case {
        const char* path;
        QString token;
        const char* err;
        int status;
    } cases[] = {
        {kSearchPath, QString(), "missing_bearer", 401},
        {kSearchPath, QStringLiteral("nope"), "unauthorized", 401},
        {kSearchPath, revokedToken, "unauthorized", 401},
        {"/api/v2/unknown/thing", userToken, "api_not_declared", 404},
        // No guarded handler runs without its row, whatever the prefix.
        {"/outside/the/api", userToken, "api_not_declared", 404},
        {"/API/v2/transfers/outbound-transfers/search", userToken, "api_not_declared", 404},
    };
    for (const Case& c : cases) {
        const Outcome o = gate(QString::fromLatin1(c.path), c.token);
        EXPECT_FALSE(o.ok) << c.path;
        EXPECT_EQ(o.err, QString::fromLatin1(c.err)) << c.path;
        EXPECT_EQ(o.status, c.status) << c.path;
        // A refusal must leave the caller object alone, so that code which overlooks the result
        // does not find a half-filled identity.
        EXPECT_EQ(o.caller.username, QStringLiteral("untouched"));
    }
    EXPECT_TRUE(eventTypes().isEmpty()) << "authentication and routing refusals are not audited";
}

TEST_F(GateTest, DatabaseFailureInTheBearerCheckIsTemporary)
{
    // With the table renamed the session lookup itself fails. That must give 503 and not 401,
    // because a 401 would tell a client with a good session that its token is bad.
    run(QStringLiteral("ALTER TABLE auth_session RENAME TO auth_session_moved"));
    const Outcome o = gate(QString::fromLatin1(kSearchPath), userToken);
    EXPECT_EQ(o.err, QStringLiteral("authentication_temporarily_unavailable"));
    EXPECT_EQ(o.status, 503);
}

TEST_F(GateTest, PlatformCallersAreKeptOffRowsWithoutPlatformAccess)
{
    config.tenant.mode = QStringLiteral("multi");
    const QString platformToken = mintPlatformSession(addPlatformAccount(QStringLiteral("ops"))).token;
    // The account is valid, so the refusal comes from the row: it does not admit the platform
    // plane, and the answer is 403 instead of 401.
    Outcome o = gate(QString::fromLatin1(kCancelPath), platformToken);
    EXPECT_EQ(o.err, QStringLiteral("permission_denied"));
    EXPECT_EQ(o.status, 403);
    // The refused operation names an audit action: one user-operation record under the node's corp.
    EXPECT_EQ(eventTypes(), QStringList{QStringLiteral("user.operation")});
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM audit_event")).toString(), QStringLiteral("denied"));

    // Platform access and a permission a platform admin holds; policies and limits are skipped.
    VyrnPolicyService::setEvaluatorForTesting([](qint64, const QJsonObject&, QJsonObject*, QString* err) {
        *err = QStringLiteral("policy_eval_failed:should not run");
        return false;
    });
    o = gate(QStringLiteral("/api/v2/organization-access/users/search"), platformToken);
    EXPECT_TRUE(o.ok) << o.err.toStdString();
    EXPECT_EQ(o.caller.plane, QStringLiteral("platform"));
}

TEST_F(GateTest, MissingPermissionWritesOneDenialEvent)
{
    const Outcome o = gate(QString::fromLatin1(kAuditPath), userToken);
    EXPECT_EQ(o.err, QStringLiteral("permission_denied"));
    EXPECT_EQ(o.status, 403);
    EXPECT_EQ(eventTypes(), QStringList{QStringLiteral("permission.denied")}) << "the row names no audit action";
    const QJsonObject details = lastDetails(QStringLiteral("permission.denied"));
    EXPECT_EQ(details.value("permission").toString(), QStringLiteral("audit:read"));
    EXPECT_EQ(details.value("authMode").toString(), QStringLiteral("bearer_rbac"));
    // This is the plane of the declared API, not the caller's own, which is "tenant".
    EXPECT_EQ(details.value("plane").toString(), QStringLiteral("normal_product_control_api"));
    EXPECT_EQ(details.value("path").toString(), QString::fromLatin1(kAuditPath));
    // The query needs no filter because the check above found exactly one event.
    QSqlQuery q = run(QStringLiteral("SELECT severity, status, error_code, source_ip, username, user_id FROM audit_event"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("warning"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("denied"));
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("permission_denied"));
    EXPECT_EQ(q.value(3).toString(), QStringLiteral("10.1.2.3"));
    EXPECT_EQ(q.value(4).toString(), QStringLiteral("alice"));
    EXPECT_EQ(q.value(5).toLongLong(), userId);

    // Granted through the builtin role once the role carries the key.
    run(QStringLiteral("INSERT INTO role_permission(role_id, permission_key) SELECT id, 'audit:read' FROM role "
                       "WHERE role_key='user' AND scope='builtin'"));
    run(QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT ?, id FROM role WHERE role_key='user' AND "
                       "scope='builtin'"),
        {userId});
    // The token was minted before the grant and is accepted now, so permissions are not frozen
    // into the session at login.
    EXPECT_TRUE(gate(QString::fromLatin1(kAuditPath), userToken).ok);
}

TEST_F(GateTest, AccessPolicyDecisions)
{
    QJsonObject seenContext;
    // events lists what the gate should write, in order: the policy event comes before the
    // user-operation record of the refusal.
    struct Case {
        const char* effect;
        bool auditOnly;
        bool fails;
        bool ok;
        const char* err;
        int status;
        QStringList events;
    } cases[] = {
        {"allow", true, false, true, "", 200, {"policy.audit"}},
        {"deny", false, false, false, "permission_denied", 403, {"policy.denied", "user.operation"}},
        {"allow", false, true, false, "policy_eval_failed:boom", 500, {"user.operation"}},
    };
    for (const Case& c : cases) {
        // Clears the previous round's events, so the list compared below belongs to this case
        // alone.
        run(QStringLiteral("DELETE FROM audit_event"));
        VyrnPolicyService::setEvaluatorForTesting(
            [&c, &seenContext](qint64, const QJsonObject& context, QJsonObject* result, QString* err) {
                seenContext = context;
                // The evaluator's own error text reaches the caller unchanged.
                if (c.fails) {
                    *err = QStringLiteral("policy_eval_failed:boom");
                    return false;
                }
                *result = QJsonObject{{"matched", true},
                                      {"policyId", "P1"},
                                      {"effect", QString::fromLatin1(c.effect)},
                                      {"auditOnly", c.auditOnly}};
                return true;
            });
        const Outcome o = gate(QString::fromLatin1(kCancelPath), userToken);
        EXPECT_EQ(o.ok, c.ok) << c.effect;
        EXPECT_EQ(o.err, QString::fromLatin1(c.err)) << c.effect;
        EXPECT_EQ(o.status, c.status) << c.effect;
        EXPECT_EQ(eventTypes(), c.events) << c.effect;
        const QString policyEvent = c.events.first();
        // The failing case has "user.operation" as its first entry, and that record carries no
        // policy details to check.
        if (policyEvent.startsWith(QLatin1String("policy."))) {
            const QJsonObject details = lastDetails(policyEvent);
            EXPECT_EQ(details.value("policyId").toString(), QStringLiteral("P1"));
            EXPECT_EQ(details.value("action").toString(), QStringLiteral("transfer.cancel"));
        }
    }
    // The context seen last comes from the failing case, so it is complete before the evaluator
    // decides anything.
    EXPECT_EQ(seenContext.value("action").toString(), QStringLiteral("transfer.cancel"));
    // The id travels as text; a JSON number would read as an empty string here.
    EXPECT_EQ(seenContext.value("userId").toString(), QString::number(userId));
    EXPECT_EQ(seenContext.value("sourceIp").toString(), QStringLiteral("10.1.2.3"));
    // The context's path is the original URI and not the API path, and this request has none.
    EXPECT_EQ(seenContext.value("path").toString(), QString());
}

// A policy that denies an API action is not dodged by a client that sends the proxy's original-request headers:
// they count only on the proxy's auth sub-requests.
TEST_F(GateTest, ClientSentOriginalRequestHeadersDoNotChangeTheJudgedAction)
{
    QStringList judged;
    VyrnPolicyService::setEvaluatorForTesting(
        [&judged](qint64, const QJsonObject& context, QJsonObject* result, QString*) {
            const QString action = context.value("action").toString();
            judged << action;
            // The policy denies cancelling and allows everything else, so a request judged as an
            // upload would be let through and fail the checks below.
            const bool deny = action == QLatin1String("transfer.cancel");
            *result = QJsonObject{{"matched", deny}, {"effect", deny ? "deny" : "allow"}};
            return true;
        });
    struct Case {
        const char* name;
        QList<QPair<QByteArray, QByteArray>> headers;
    } cases[] = {
        {"plain", {}},
        {"posing as an upload",
         {{"X-Original-URI", "/file-channel/v1/task-upload/x"}, {"X-Original-Method", "PUT"}}},
    };
    for (const Case& c : cases) {
        // Built through vyrnDrogonRequestMeta instead of gate(), because that conversion is where
        // the request's headers are read.
        VyrnDrogonRequestInput request;
        request.method = QStringLiteral("POST");
        request.path = QString::fromLatin1(kCancelPath);
        // The loopback address makes the case stricter: even a local peer's original-request
        // headers do not count on an ordinary API path.
        request.peerAddress = QStringLiteral("127.0.0.1");
        request.headers = c.headers;
        request.headers.append({"Authorization", bearer(userToken)});
        Outcome o;
        o.ok = authorizeDeclaredRequest(config, vyrnDrogonRequestMeta(request), &o.caller, &o.err, &o.status);
        EXPECT_FALSE(o.ok) << c.name;
        EXPECT_EQ(o.err, QStringLiteral("permission_denied")) << c.name;
        EXPECT_EQ(o.status, 403) << c.name;
    }
    // Two equal entries show that the evaluator ran once for each request and judged the same
    // action, with or without the extra headers.
    EXPECT_EQ(judged, (QStringList{"transfer.cancel", "transfer.cancel"}));
}

TEST_F(GateTest, PolicyEventsCarryTheirOutcomeAndTheRefusalIsRecordedAsTheUsersOperation)
{
    struct Case {
        const char* effect;
        bool auditOnly;
        const char* type;
        const char* severity;
        const char* status;
        bool errorCodeNull;
    } cases[] = {
        {"deny", false, "policy.denied", "warning", "denied", false},
        {"allow", true, "policy.audit", "info", "matched", true},
    };
    QJsonObject seenContext;
    for (const Case& c : cases) {
        run(QStringLiteral("DELETE FROM audit_event"));
        VyrnPolicyService::setEvaluatorForTesting(
            [&c, &seenContext](qint64, const QJsonObject& context, QJsonObject* result, QString*) {
                seenContext = context;
                *result = QJsonObject{{"matched", true}, {"effect", QString::fromLatin1(c.effect)},
                                      {"auditOnly", c.auditOnly}, {"action", "overwritten"}};
                return true;
            });
        // The outcome is ignored on purpose, since this loop looks at the stored event.
        gate(QString::fromLatin1(kCancelPath), userToken);
        // The code is selected twice because toString() gives an empty string for NULL as well,
        // and IS NULL tells the two apart.
        QSqlQuery q = run(QStringLiteral("SELECT severity, status, error_code, error_code IS NULL, user_id, username, "
                                         "source_ip, corp_id, node_id FROM audit_event WHERE event_type=?"),
                          {QString::fromLatin1(c.type)});
        ASSERT_TRUE(q.next()) << c.type;
        EXPECT_EQ(q.value(0).toString(), QString::fromLatin1(c.severity)) << c.type;
        EXPECT_EQ(q.value(1).toString(), QString::fromLatin1(c.status)) << c.type;
        if (c.errorCodeNull)
            EXPECT_EQ(q.value(3).toInt(), 1) << c.type;
        else
            EXPECT_EQ(q.value(2).toString(), QStringLiteral("permission_denied")) << c.type;
        EXPECT_EQ(q.value(4).toLongLong(), userId);
        EXPECT_EQ(q.value(5).toString(), QStringLiteral("alice"));
        EXPECT_EQ(q.value(6).toString(), QStringLiteral("10.1.2.3"));
        EXPECT_EQ(q.value(7).toString(), QStringLiteral("C1"));
        EXPECT_EQ(q.value(8).toString(), QStringLiteral("node-a"));
        EXPECT_EQ(lastDetails(QString::fromLatin1(c.type)).value("action").toString(),
                  QStringLiteral("transfer.cancel"))
            << "the policy action replaces the result's own";
    }

    // The deny refusal's user-operation record: status 403 as "denied", the body's target in the fingerprint.
    run(QStringLiteral("DELETE FROM audit_event"));
    VyrnPolicyService::setEvaluatorForTesting([](qint64, const QJsonObject&, QJsonObject* result, QString*) {
        *result = QJsonObject{{"matched", false}, {"effect", "deny"}};  // deny refuses even when not matched
        return true;
    });
    const Outcome o = gate(QString::fromLatin1(kCancelPath), userToken);
    EXPECT_EQ(o.status, 403);
    EXPECT_EQ(eventTypes(), QStringList{QStringLiteral("user.operation")}) << "an unmatched deny writes no event";
    QSqlQuery q = run(QStringLiteral("SELECT status, error_code, severity, details_json, request_identity, "
                                     "target_fingerprint FROM audit_event"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("denied"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("permission_denied"));
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("warning"));
    EXPECT_EQ(QJsonDocument::fromJson(q.value(3).toByteArray()).object().value("httpStatus").toInt(), 403);
    EXPECT_EQ(q.value(4).toString(), QStringLiteral("rid-1"));
    // The hashed text joins the audit action with the target named in the body. gate() sends a
    // taskId of T9, which gives "transfer.cancel|taskId=T9", so changing that body breaks this
    // check.
    EXPECT_EQ(q.value(5).toString(),
              QString::fromLatin1(QCryptographicHash::hash("transfer.cancel|taskId=T9", QCryptographicHash::Sha256)
                                      .toHex()));

    // The file-channel sub-request: the context's path is the original URI and its action the upload family.
    VyrnPolicyService::setEvaluatorForTesting([&seenContext](qint64, const QJsonObject& context, QJsonObject* result,
                                                             QString*) {
        seenContext = context;
        *result = VyrnPolicyService::defaultAllowDecision();
        return true;
    });
    const QString uri = QStringLiteral("/file-channel/v1/task-upload/T1/F000001/000000");
    // The policy is handed the client's file path as well as the action, so a rule can look at
    // what the proxy was asked for and not at the internal address.
    EXPECT_TRUE(gate(QString::fromLatin1(kFileChannel), userToken, uri).ok);
    EXPECT_EQ(seenContext.value("path").toString(), uri);
    EXPECT_EQ(seenContext.value("action").toString(), QStringLiteral("file.upload"));
    // gate() sets no original method, so the context shows the method of the sub-request itself.
    EXPECT_EQ(seenContext.value("method").toString(), QStringLiteral("POST"));
    EXPECT_EQ(seenContext.value("username").toString(), QStringLiteral("alice"));
    EXPECT_EQ(seenContext.value("corpId").toString(), QStringLiteral("C1"));
}

TEST_F(GateTest, PlatformCallerOnTheAuditRoutesIsRefusedBeforeThePermissionCheck)
{
    config.tenant.mode = QStringLiteral("multi");
    const QString platformToken = mintPlatformSession(addPlatformAccount(QStringLiteral("ops"))).token;
    // The three paths stand for rows that do not admit platform callers. If the permission check
    // ran first, a lacking permission would leave a "permission.denied" event, so the empty log
    // below pins the order of the two checks.
    for (const char* path : {"/api/v2/audit-reporting/audit-logs/search", "/api/v2/audit-reporting/audit-logs/read",
                             "/api/v2/admin/crypto/provider-diagnostics/search"}) {
        const Outcome o = gate(QString::fromLatin1(path), platformToken);
        EXPECT_FALSE(o.ok) << path;
        EXPECT_EQ(o.err, QStringLiteral("permission_denied")) << path;
        EXPECT_EQ(o.status, 403) << path;
    }
    EXPECT_TRUE(eventTypes().isEmpty()) << "no permission.denied event (no permission check ran), no audit action";
    // An undeclared path is refused as undeclared for a platform caller as well.
    EXPECT_EQ(gate(QStringLiteral("/api/v2/unknown/thing"), platformToken).status, 404);
}

TEST_F(GateTest, PolicyAndRateLimitActions)
{
    // Both functions look at the request alone, so a path and an original URI are enough and no
    // caller or token is needed.
    auto meta = [](const char* path, const char* uri) {
        VyrnHttpRequestMeta m;
        m.path = QString::fromLatin1(path);
        m.originalUri = QString::fromLatin1(uri);
        return m;
    };
    // On the file channel the prefix of the original URI selects the action.
    EXPECT_EQ(policyActionForRequest(meta(kFileChannel, "/file-channel/v1/task-download/T/F")),
              QStringLiteral("file.download"));
    EXPECT_EQ(policyActionForRequest(meta(kFileChannel, "/file-channel/v1/task-upload/T/F")), QStringLiteral("file.upload"));
    EXPECT_EQ(policyActionForRequest(meta(kFileChannel, "/file-channel/v1/node-transfer/x")),
              QStringLiteral("transfer.cross_node"));
    // Off the file channel the row decides: its audit action if it names one, otherwise a general
    // action such as "api.read" for the search path, whatever the original URI says.
    EXPECT_EQ(policyActionForRequest(meta(kCancelPath, "")), QStringLiteral("transfer.cancel"));
    EXPECT_EQ(policyActionForRequest(meta(kSearchPath, "/File-channel/v1/task-upload/")), QStringLiteral("api.read"));

    // The limiter has its own names for the same traffic: "upload" here is "file.upload" to the
    // policies.
    EXPECT_EQ(rateLimitActionForRequest(meta(kFileChannel, "/file-channel/v1/task-upload/T")), QStringLiteral("upload"));
    EXPECT_EQ(rateLimitActionForRequest(meta(kFileChannel, "/file-channel/v1/task-download/T")),
              QStringLiteral("download"));
    // Node transfers count under their own auth path. The same URI on the file channel yields no
    // limit action, although the policy above does name one for it.
    EXPECT_EQ(rateLimitActionForRequest(meta("/internal/nginx/v1/auth/node-transfer", "/file-channel/v1/node-transfer/x")),
              QStringLiteral("crossNode"));
    EXPECT_TRUE(rateLimitActionForRequest(meta(kFileChannel, "/file-channel/v1/node-transfer/x")).isEmpty());
    // An empty action means that no limit applies, so an upload URI on an API path cannot use up
    // the caller's upload allowance.
    EXPECT_TRUE(rateLimitActionForRequest(meta(kCancelPath, "/file-channel/v1/task-upload/T")).isEmpty());
}

TEST_F(GateTest, RateLimitRefusals)
{
    // limiterErr and wait are what the limiter reports; err and status are what the gate makes of
    // them.
    struct Case {
        const char* limiterErr;
        qint64 wait;
        const char* err;
        int status;
    } cases[] = {
        {"policy_rate_limited", 0, "policy_rate_limited:1", 429},
        {"policy_rate_limited:window", 2500, "policy_rate_limited:2500", 429},
        {"rate_limit_runtime_tenant_mismatch", 0, "rate_limit_runtime_tenant_mismatch", 409},
        {"rate_limit_runtime_query_failed:disk", 0, "rate_limit_runtime_query_failed:disk", 500},
    };
    QString seenAction;
    for (const Case& c : cases) {
        run(QStringLiteral("DELETE FROM audit_event"));
        VyrnRateLimitService::setConsumerForTesting(
            [&c, &seenAction](const AuthUser&, const QString& action, QString* err, qint64* wait) {
                seenAction = action;
                *err = QString::fromLatin1(c.limiterErr);
                *wait = c.wait;
                return false;
            });
        // The original URI is needed here: without an upload or download path the limiter would
        // have no action to count and would not be called.
        const Outcome o = gate(QString::fromLatin1(kFileChannel), userToken,
                               QStringLiteral("/file-channel/v1/task-upload/T1/F000001/000000"));
        EXPECT_EQ(o.err, QString::fromLatin1(c.err)) << c.limiterErr;
        EXPECT_EQ(o.status, c.status) << c.limiterErr;
        EXPECT_EQ(seenAction, QStringLiteral("upload"));
        EXPECT_EQ(eventTypes(), QStringList{QStringLiteral("policy.rate_limited")}) << "the row names no audit action";
        const QJsonObject details = lastDetails(QStringLiteral("policy.rate_limited"));
        // The event keeps the raw wait, 0 in the first case, although the caller is told 1. The
        // default of -1 tells a missing field from a stored 0.
        EXPECT_EQ(details.value("retryAfterMs").toInteger(-1), c.wait) << "the wait as the limiter gave it";
        EXPECT_EQ(details.value("action").toString(), QStringLiteral("upload"));
        // The column holds the part before the colon, so "policy_rate_limited:window" is stored as
        // "policy_rate_limited" and events can be grouped by code.
        EXPECT_EQ(scalar(QStringLiteral("SELECT error_code FROM audit_event")).toString(),
                  QString::fromLatin1(c.limiterErr).section(QLatin1Char(':'), 0, 0));
    }

    // Ordinary API requests never consume the request limit.
    run(QStringLiteral("DELETE FROM audit_event"));
    // The last round's consumer is still installed and refuses each call, so an accepted request
    // proves that the limiter was not asked.
    EXPECT_TRUE(gate(QString::fromLatin1(kSearchPath), userToken, QStringLiteral("/file-channel/v1/task-upload/T")).ok);
}

}  // namespace

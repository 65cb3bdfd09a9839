// The supervision and audit route group over HTTP, in-process, with the real gate and sessions: every path and its
// methods, the body rules of each handler kind, the node caller, the one-at-a-time pool of the content cleanup with
// other routes answered while it waits, the retention operations and the gateway's operation records.
#include "core/vyrn_drogon_api_declarations.h"
#include "gateway/vyrn_drogon_adapters.h"
#include "gateway/vyrn_drogon_jobs.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "retention/vyrn_retention_service.h"
#include "routes/vyrn_drogon_server_routes.h"
#include "routes/vyrn_drogon_supervision_audit_routes.h"
#include "xfer/vyrn_node_auth.h"

#include "unit/auth/session_fixture.h"
#include "unit/http/http_test_client.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QReadWriteLock>
#include <QRegularExpression>
#include <QSemaphore>

#include <atomic>
#include <future>
#include <stdexcept>

namespace {

// This list is kept by hand. A path added to the route group is covered by the test of
// declarations and methods below only once it is also named here.
const char* const kGroupPaths[] = {
    "/api/v2/admin/system/diagnostics/read",
    "/api/v2/supervision/supervision-nodes/create",
    "/api/v2/supervision/supervision-nodes/delete",
    "/api/v2/supervision/supervision-nodes/update",
    "/api/v2/supervision/supervision-nodes/search",
    "/api/v2/supervision/supervision-logs/search",
    "/api/v2/supervision/supervision-logs/supervision-log-sync",
    "/api/v2/supervision/supervision-logs/supervision-log-pull",
    "/api/v2/audit-reporting/audit-logs/search",
    "/api/v2/audit-reporting/audit-logs/read",
    "/api/v2/audit-reporting/alert-policies/read",
    "/api/v2/audit-reporting/alert-policies/update",
    "/api/v2/audit-reporting/alert-events/search",
    "/api/v2/admin/crypto/provider-diagnostics/search",
    "/api/v2/audit-reporting/retention-policies/read",
    "/api/v2/audit-reporting/retention-policies/update",
    "/api/v2/audit-reporting/legal-holds/create",
    "/api/v2/audit-reporting/legal-holds/release",
    "/api/v2/audit-reporting/legal-holds/search",
    "/api/v2/audit-reporting/retention-runs/dry-run",
    "/api/v2/audit-reporting/retention-runs/status",
    "/api/v2/files/storage-policy/read",
    "/api/v2/files/storage-policy/update",
    "/api/v2/files/storage-status/read",
    "/api/v2/files/content-cleanup/dry-run",
    "/api/v2/files/content-cleanup/execute",
    "/api/v2/files/content-cleanup/status",
    "/api/v2/files/user-cache/summary",
    "/api/v2/files/user-cache/clear",
    "/api/v2/audit-reporting/export-jobs/export-audit-export",
    "/api/v2/audit-reporting/export-jobs/audit-export-job",
    "/api/v2/audit-reporting/export-jobs/update-audit-export-job-mod",
    "/api/v2/audit-reporting/export-jobs/run-audit-export-run",
    "/api/v2/audit-reporting/operation-logs/search",
    "/api/v2/audit-reporting/export-jobs/export-log-export",
    "/api/v2/audit-reporting/export-jobs/result/read",
    "/api/v2/audit-reporting/export-jobs/download",
    "/api/v2/audit-reporting/export-jobs/log-export-job",
    "/api/v2/audit-reporting/export-jobs/update-log-export-job-mod",
    "/api/v2/audit-reporting/export-jobs/run-log-export-run",
};
constexpr char kDownload[] = "/api/v2/audit-reporting/export-jobs/download";
constexpr char kExecute[] = "/api/v2/files/content-cleanup/execute";
constexpr char kPolicyRead[] = "/api/v2/audit-reporting/retention-policies/read";

// Runs the route group on a real local server above the identity database of the base fixture,
// with one tenant and one admin whose session token is sent by default.
class SupervisionAuditRoutes : public IdentityDbTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first, because the tenant, the user and the session below are
        // written to its database.
        IdentityDbTest::SetUp();
        httptest::ensureQtApp();
        tenantId = addTenant(QStringLiteral("C1"));
        adminId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        adminToken = mintTenantSession(adminId, tenantId, QStringLiteral("C1")).token;
        // The retention service keeps state outside the test object, so it is reset before the
        // routes that use it are registered.
        VyrnRetentionService::resetForTesting();
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
        registerVyrnDrogonSupervisionAuditRoutes(config);
        // A fatal failure here makes the test framework skip the test body, so no test runs
        // against a server that did not start.
        ASSERT_TRUE(server.start());
    }
    void TearDown() override
    {
        // Both replacements are process-wide and may hold references to locals of the finished
        // test, so they are removed before anything else. The database goes last, after the server
        // that works on it has stopped.
        VyrnRetentionService::setContentCleanupHookForTesting({});
        setNodeAuthenticatorForTesting({});
        server.stop();
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
        IdentityDbTest::TearDown();
    }

    // A status of 0 means that no answer came back. The body is an empty object when the answer is
    // not a JSON object, and the raw text is kept for failure messages.
    struct Reply {
        int status = 0;
        QJsonObject body;
        std::string raw;
    };
    Reply call(const std::string& method, const std::string& target, const std::string& body = {},
               const QString& token = QString(), const std::string& headers = {}, bool head = false)
    {
        // Null and empty differ here: the default null QString sends the admin's token, while
        // QStringLiteral("") is empty but not null and sends no Authorization header at all.
        const QString bearer = token.isNull() ? adminToken : token;
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + headers;
        if (!bearer.isEmpty())
            request += "Authorization: Bearer " + bearer.toStdString() + "\r\n";
        // The length is counted in bytes from the body given, so an empty body is announced as 0.
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const auto r = httptest::roundTrip(server.port(), request, head);
        Reply out;
        if (!r)
            return out;
        out.status = r->status;
        out.raw = r->body;
        out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
        return out;
    }
    // A missing member gives an empty string here and an empty object below, so a wrong answer
    // fails the comparison without ending the test.
    static QString errOf(const Reply& r) { return r.body.value("err").toString(); }
    static QJsonObject data(const Reply& r) { return r.body.value("data").toObject(); }

    zhttp::HttpApp app;
    httptest::RunningServer server{app};
    qint64 tenantId = 0;
    qint64 adminId = 0;
    QString adminToken;
};

}  // namespace

TEST_F(SupervisionAuditRoutes, EveryPathIsDeclaredAndTakesItsMethods)
{
    for (const char* path : kGroupPaths) {
        ASSERT_NE(findApiDeclaration(QByteArray(path)), nullptr) << path;
        // Registering again is a no-op for the same owners.
        EXPECT_FALSE(vyrnDrogonClaimRoute(QString::fromLatin1(path),
                                          QString::fromUtf8(findApiDeclaration(QByteArray(path))->owner)))
            << path;
        // The comparison goes through std::string because two character pointers would be compared
        // by address and not by text.
        const bool download = std::string(path) == kDownload;
        Reply r = call("GET", path, "{}");
        // Any answer other than 405 will do, since "{}" is not a complete request for every
        // operation. The check for 0 rules out a request that got no answer.
        EXPECT_NE(r.status, 405) << path;
        EXPECT_NE(r.status, 0) << path;
        r = call("POST", path, "{}");
        if (download) {
            // The download is the one path of the list that refuses POST.
            EXPECT_EQ(r.status, 405) << path;
        } else {
            EXPECT_NE(r.status, 405) << path;
        }
    }
    // HEAD reaches the download's own checks: without a job id it is refused there.
    const Reply head = call("HEAD", kDownload, "", QString(), {}, true);
    EXPECT_EQ(head.status, 400);
    registerVyrnDrogonSupervisionAuditRoutes(config);  // a second registration changes nothing
}

TEST_F(SupervisionAuditRoutes, BodyRulesOfEachKind)
{
    // The operation log search stands for the kind that requires an object: an empty body is
    // refused, and "{}" is enough.
    Reply r = call("POST", "/api/v2/audit-reporting/operation-logs/search", "");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errOf(r), QStringLiteral("bad_json"));
    r = call("POST", "/api/v2/audit-reporting/operation-logs/search", "{}");
    EXPECT_EQ(r.status, 200) << r.raw;
    // The fallback of -1 keeps a missing total from passing as the expected 0.
    EXPECT_EQ(data(r).value("total").toInt(-1), 0);
    // The audit log search stands for the kind with an optional body: nothing at all is accepted,
    // but a body that is JSON and not an object is still bad_json.
    r = call("POST", "/api/v2/audit-reporting/audit-logs/search", "");
    EXPECT_EQ(r.status, 200) << r.raw;
    r = call("POST", "/api/v2/audit-reporting/audit-logs/search", "[1]");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errOf(r), QStringLiteral("bad_json"));
    // The no-body kind never reads the body.
    r = call("POST", kPolicyRead, "not json");
    EXPECT_EQ(r.status, 200) << r.raw;
    // Three policies exist before any update. The retention test further down adds one and expects
    // four.
    EXPECT_EQ(data(r).value("total").toInt(), 3);
    r = call("POST", "/api/v2/audit-reporting/audit-logs/read", "not json");
    EXPECT_EQ(r.status, 200) << r.raw;

    // The manual synchronisation passes the gate for any signed-in user and checks the role itself.
    const char* path = "/api/v2/supervision/supervision-logs/supervision-log-sync";
    r = call("POST", path, "{}");
    // With the admin's token the request gets past the gate and is refused by the operation. The
    // empty token below sends no session, and that ends in 401.
    EXPECT_EQ(r.status, 403) << path << " " << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("supervision_disabled")) << path;
    r = call("POST", path, "{}", QStringLiteral(""));
    EXPECT_EQ(r.status, 401) << path << " " << r.raw;
    // The storage policy answers its tenant's row.
    r = call("POST", "/api/v2/files/storage-policy/read", "{}");
    EXPECT_EQ(r.status, 200) << r.raw;
    // The quota is sent as a JSON string. Comparing whole JSON values checks the type as well, so
    // the number 1073741824 would not pass.
    EXPECT_EQ(data(r).value("storageQuotaBytes"), QJsonValue("1073741824"));
}

TEST_F(SupervisionAuditRoutes, NodePullParsesFirstThenAuthenticatesTheNode)
{
    constexpr char kPull[] = "/api/v2/supervision/supervision-logs/supervision-log-pull";
    std::atomic<int> authCalls{0};
    setNodeAuthenticatorForTesting([&authCalls](const VyrnNodeClientIdentity&, const VyrnConfig&) {
        ++authCalls;
        VyrnNodeAuthResult refused;
        refused.error = QStringLiteral("node_client_certificate_not_allowed");
        refused.status = 401;
        return refused;
    });
    Reply r = call("POST", kPull, "[1]", QStringLiteral(""));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errOf(r), QStringLiteral("bad_json"));
    // The array body was refused before the node was checked, hence no call. The next request has
    // a valid body and raises the count to 1.
    EXPECT_EQ(authCalls.load(), 0);

    const int before = scalar("SELECT COUNT(*) FROM audit_event").toInt();
    r = call("POST", kPull, R"({"page":1})", QStringLiteral(""));
    EXPECT_EQ(authCalls.load(), 1);
    EXPECT_EQ(r.status, 401) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("node_client_certificate_not_allowed"));

    // The built-in check refuses every peer while node authentication is off.
    setNodeAuthenticatorForTesting({});
    r = call("POST", kPull, "{}", QStringLiteral(""));
    EXPECT_EQ(r.status, 503) << r.raw;
    EXPECT_EQ(errOf(r), QStringLiteral("node_auth_disabled"));

    // An accepted peer reaches the operation with its node id as the caller, which is no peer of this node.
    setNodeAuthenticatorForTesting([](const VyrnNodeClientIdentity&, const VyrnConfig&) {
        VyrnNodeAuthResult ok;
        ok.peerNodeId = QStringLiteral("park-1");
        return ok;
    });
    // The empty body is accepted, so this request reaches the operation. No session token is sent
    // either, which leaves the node id as the caller's identity.
    r = call("POST", kPull, "", QStringLiteral(""));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(errOf(r), QStringLiteral("node_not_allowed"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_event").toInt(), before) << "a pull writes no operation record";
}

TEST_F(SupervisionAuditRoutes, ExportQueryKeepsPlusAndBlank)
{
    // Builds a request from its query string alone, so the decoding is checked without going
    // through the server.
    const auto parse = [](const char* query) {
        zhttp::HttpRequest::Parts parts;
        parts.query = QByteArray(query);
        return requestUrlQuery(zhttp::HttpRequest(parts));
    };
    // A raw plus is read as a blank here, and a real plus has to be sent as %2B. The reader that
    // merges a query into a JSON body differs: it keeps "a+b" as it stands.
    EXPECT_EQ(retentionQueryText(parse("kw=a+b"), "kw"), QStringLiteral("a b"));
    EXPECT_EQ(retentionQueryText(parse("kw=a%2Bb&x=%E4%B8%AD"), "kw"), QStringLiteral("a+b"));
    // The three escaped bytes are decoded together as UTF-8 and give a single character.
    EXPECT_EQ(retentionQueryText(parse("kw=a%2Bb&x=%E4%B8%AD"), "x"), QString::fromUtf8("\xe4\xb8\xad"));
    EXPECT_EQ(retentionQueryText(parse(""), "kw"), QString());
}

// Two executions at once: the second starts only after the first has answered, and while both wait other requests
// are answered.
TEST_F(SupervisionAuditRoutes, ContentCleanupRunsOneAtATimeWhileOtherRoutesAnswer)
{
    // The first execution releases this semaphore when it begins, so the test knows that the pool
    // is occupied before it sends the second request.
    QSemaphore entered;
    QSemaphore releaseFirst;
    std::atomic<int> calls{0};
    std::atomic<bool> firstReleased{false};
    std::atomic<bool> secondStartedBeforeFirstReleased{false};
    VyrnRetentionService::setContentCleanupHookForTesting([&] {
        // The counter gives each execution its number. Number 1 blocks until the test lets it go,
        // and a later one records whether it began before that.
        const int n = ++calls;
        if (n == 1) {
            entered.release();
            releaseFirst.acquire();
            // Set before the hook returns, so an execution that starts after the first one is done
            // must find it true.
            firstReleased = true;
        } else if (!firstReleased) {
            secondStartedBeforeFirstReleased = true;
        }
    });
    // call() blocks until the answer arrives, so each execution gets a thread of its own and the
    // test thread stays free for the other route.
    auto first = std::async(std::launch::async, [this] { return call("POST", kExecute, "{}"); });
    ASSERT_TRUE(entered.tryAcquire(1, 30000)) << "the first execution never started";
    auto second = std::async(std::launch::async, [this] { return call("POST", kExecute, "{}"); });

    // Another route is answered while both executions wait.
    const Reply other = call("POST", kPolicyRead, "");
    EXPECT_EQ(other.status, 200) << other.raw;
    // One call so far means that the second execution has not begun at this moment. The flag
    // checked at the end covers the time up to the release.
    EXPECT_EQ(calls.load(), 1);

    releaseFirst.release();
    const Reply a = first.get();
    const Reply b = second.get();
    EXPECT_EQ(a.status, 400);
    // The hook runs before the request's confirmation is examined, so a plain "{}" is enough to
    // occupy the pool and still ends in this refusal.
    EXPECT_EQ(errOf(a), QStringLiteral("cleanup_confirmation_required"));
    EXPECT_EQ(b.status, 400);
    EXPECT_EQ(calls.load(), 2);
    // The total of 2 alone would also fit two overlapping executions; this flag is what shows that
    // they ran one after the other.
    EXPECT_FALSE(secondStartedBeforeFirstReleased.load());
}

TEST_F(SupervisionAuditRoutes, AThrowingQueuedTaskAnswersInternalError)
{
    // The exception is thrown inside the queued task and not in the route handler, so the queue
    // itself has to turn it into an answer.
    VyrnRetentionService::setContentCleanupHookForTesting([] { throw std::runtime_error("cleanup blew up"); });
    const Reply r = call("POST", kExecute, "{}");
    EXPECT_EQ(r.status, 500);
    // The whole object is compared, so an extra member, such as one with the exception's text,
    // would fail here.
    EXPECT_EQ(r.body, (QJsonObject{{"err", "internal_error"}}));
    // The pool's thread lives on for the next request.
    VyrnRetentionService::setContentCleanupHookForTesting({});
    EXPECT_EQ(errOf(call("POST", kExecute, "{}")), QStringLiteral("cleanup_confirmation_required"));
}

TEST_F(SupervisionAuditRoutes, RetentionOperationsAndTheirOperationRecords)
{
    // Returns "status|fingerprint" of the newest operation record for an action. COALESCE is
    // needed because joining a NULL fingerprint would make the whole text NULL. Without a record
    // the result is empty and matches no status prefix.
    const auto operationRecord = [this](const char* action) {
        return scalar("SELECT status || '|' || COALESCE(target_fingerprint,'') FROM audit_event "
                      "WHERE event_type='user.operation' AND action_key=? ORDER BY id DESC LIMIT 1",
                      {QString::fromLatin1(action)})
            .toString();
    };
    Reply r = call("POST", "/api/v2/audit-reporting/retention-policies/update",
                   R"({"category":"alert","severity":"warning","retentionDays":200})");
    ASSERT_EQ(r.status, 200) << r.raw;
    // The update adds a policy for this category and severity to the three that exist, so the
    // total becomes 4.
    EXPECT_EQ(data(r).value("total").toInt(), 4);
    EXPECT_TRUE(operationRecord("audit.retention.update").startsWith("success|")) << operationRecord("audit.retention.update").toStdString();
    // A successful change leaves two kinds of event: the operation record read above and this one
    // for the policy itself.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_event WHERE event_type='audit.retention.policy.updated'").toInt(), 1);

    r = call("POST", "/api/v2/audit-reporting/retention-policies/update", R"({"retentionDays":29})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errOf(r), QStringLiteral("bad_retention_policy"));
    // A refused update is recorded as well. The record of the earlier success is still there, and
    // the newest one wins because the query sorts by falling id.
    EXPECT_TRUE(operationRecord("audit.retention.update").startsWith("denied|"));

    r = call("POST", "/api/v2/audit-reporting/legal-holds/create", R"({"reason":"case 7"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString holdId = data(r).value("holdId").toString();
    // The id is "ALH" followed by 32 upper-case hexadecimal digits. The release below needs it
    // exactly as it was returned.
    EXPECT_TRUE(QRegularExpression("^ALH[0-9A-F]{32}$").match(holdId).hasMatch());
    EXPECT_TRUE(operationRecord("audit.legal_hold.create").startsWith("success|"));
    r = call("POST", "/api/v2/audit-reporting/legal-holds/release",
             QStringLiteral(R"({"holdId":"%1","reason":"done"})").arg(holdId).toStdString());
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(operationRecord("audit.legal_hold.release").startsWith("success|"));
    // Releasing a hold does not remove it: the search for inactive holds finds the one just
    // released.
    r = call("POST", "/api/v2/audit-reporting/legal-holds/search", R"({"active":false})");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("total").toInt(), 1);

    // The alert policy update records its declared action, refused or done.
    r = call("POST", "/api/v2/audit-reporting/alert-policies/update",
             R"({"ruleKey":"repeated_operation","threshold":1})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errOf(r), QStringLiteral("bad_alert_policy"));
    // This accepts any status but success, and also a missing record. The successful update with
    // threshold 3 must then leave a success record.
    EXPECT_FALSE(operationRecord("alert.policy.update").startsWith("success|"))
        << operationRecord("alert.policy.update").toStdString();
    r = call("POST", "/api/v2/audit-reporting/alert-policies/update",
             R"({"ruleKey":"repeated_operation","threshold":3})");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("threshold").toInt(), 3);
    EXPECT_TRUE(operationRecord("alert.policy.update").startsWith("success|"))
        << operationRecord("alert.policy.update").toStdString();

    // The dry run answers from its pool with the pass's result; the status shows its run.
    r = call("POST", "/api/v2/audit-reporting/retention-runs/dry-run", "{}");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("state").toString(), QStringLiteral("ready"));
    r = call("POST", "/api/v2/audit-reporting/retention-runs/status", "");
    ASSERT_EQ(r.status, 200) << r.raw;
    // The status request adds no run of its own, so the one entry is the dry run made just before.
    EXPECT_EQ(data(r).value("runs").toArray().size(), 1);
    // The pattern covers every action key that begins with "audit.retention.run". Neither the dry
    // run nor the status request may leave an operation record, unlike the updates above.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                     "action_key LIKE 'audit.retention.run%'")
                  .toInt(),
              0);
}

// The approval route file over HTTP, in-process, behind the real registration, gate, sessions and dispatch: every
// route for GET and POST, how the request object is built, what reaches the operations, the user-operation audit,
// the node road, and the registration checks.
#include "approval_fixture.h"

#include "audit/vyrn_user_operation_audit.h"
#include "core/vyrn_drogon_api_declarations.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "routes/vyrn_drogon_approval_directory_routes.h"
#include "routes/vyrn_drogon_server_routes.h"
#include "xfer/vyrn_node_auth.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QSqlQuery>

namespace {

using zulvas_test::ApprovalDbTest;
using zulvas_test::jsonObject;

// Both fields are compared as exact text: path finds the declaration, and owner must equal the
// declared owner and the name used to claim the route. Changing a route's path or owner means
// changing its row too.
struct RouteRow {
    const char* path;
    const char* owner;
};

// The route file in registration order.
const RouteRow kRoutes[] = {
    {"/api/v2/contacts-groups/directory-contacts/search", "VyrnOrgService::directoryUserSrh"},
    {"/api/v2/contacts-groups/directory-departments/search", "VyrnOrgService::departmentTree"},
    {"/api/v2/contacts-groups/directory-departments/mutate", "VyrnOrgService::departmentMutate"},
    {"/api/v2/contacts-groups/directory-import-templates/read-template", "VyrnOrgService::directoryTemplate"},
    {"/api/v2/contacts-groups/directory-import-export/import", "VyrnDirectoryImportService::directoryImport"},
    {"/api/v2/contacts-groups/directory-import-export/export", "VyrnOrgService::directoryExport"},
    {"/api/v2/nodes-routing/node-directory/search", "VyrnOrgService::remoteDirectoryUserSrh"},
    {"/api/v2/contacts-groups/groups/search", "VyrnWorkspaceService::workspaceSrh"},
    {"/api/v2/contacts-groups/groups/apply", "VyrnWorkspaceService::workspaceApply"},
    {"/api/v2/contacts-groups/groups/read-detail", "VyrnWorkspaceService::workspaceDetail"},
    {"/api/v2/contacts-groups/groups/close", "VyrnWorkspaceService::workspaceClose"},
    {"/api/v2/contacts-groups/group-members/create", "VyrnWorkspaceService::workspaceMemberAdd"},
    {"/api/v2/contacts-groups/group-members/delete", "VyrnWorkspaceService::workspaceMemberDel"},
    {"/api/v2/files/group-resources/search", "VyrnWorkspaceService::workspaceResourceSrh"},
    {"/api/v2/files/group-resources/share", "VyrnWorkspaceService::workspaceResourceShare"},
    {"/api/v2/files/group-resources/delete", "VyrnWorkspaceService::workspaceResourceDel"},
    {"/api/v2/contacts-groups/group-transfers/search", "VyrnWorkspaceService::workspaceTransferSrh"},
    {"/api/v2/approvals/approval-requests/submit", "VyrnApprovalService::approvalSubmit"},
    {"/api/v2/approvals/approval-requests/search", "VyrnApprovalService::approvalSrh"},
    {"/api/v2/approvals/approval-requests/approve", "VyrnApprovalService::approvalApprove"},
    {"/api/v2/approvals/approval-requests/reject", "VyrnApprovalService::approvalReject"},
    {"/api/v2/approvals/approval-requests/cancel", "VyrnApprovalService::approvalCancel"},
    {"/api/v2/approvals/approval-materials/preview", "VyrnPreviewService::approvalMaterialPreview"},
    {"/api/v2/storage/approval-attachments/preflight", "VyrnApprovalService::approvalMaterialStoragePreflight"},
    {"/api/v2/approvals/approval-files/preview", "VyrnPreviewService::approvalOriginalFilePreview"},
    {"/api/v2/approvals/approval-policies/preview", "VyrnApprovalService::approvalPolicyPreview"},
    {"/api/v2/approvals/approval-policies/read", "VyrnApprovalService::approvalPolicy"},
    {"/api/v2/approvals/approval-policies/update", "VyrnApprovalService::approvalPolicyMod"},
    {"/api/v2/approvals/approval-requests/read-detail", "VyrnApprovalService::approvalDetail"},
    {"/api/v2/approvals/approval-requests/route-action", "VyrnApprovalService::approvalRouteAction"},
    {"/api/v2/notifications/menu-counts/read", "VyrnNotificationService::notificationCounts"},
    {"/api/v2/notifications/menu-counts/clear", "VyrnNotificationService::clearNotificationMenu"},
};

// The one row that expects different anonymous answers in the table test. It authenticates a peer
// node instead of a session, so a call without a bearer gets 503 and not 401.
constexpr char kNodeSearch[] = "/api/v2/nodes-routing/node-directory/search";
constexpr char kDetail[] = "/api/v2/approvals/approval-requests/read-detail";
constexpr char kSubmit[] = "/api/v2/approvals/approval-requests/submit";
constexpr char kApprove[] = "/api/v2/approvals/approval-requests/approve";
constexpr char kCancel[] = "/api/v2/approvals/approval-requests/cancel";
constexpr char kRouteAction[] = "/api/v2/approvals/approval-requests/route-action";

// Guards g_warnings, because Qt runs the message handler on whichever thread logs, and here that
// can be a server thread while the test thread reads the list.
QMutex g_warningsMutex;
QStringList g_warnings;
// The handler that was active before the test installed its own. It is kept so that messages can
// be passed on and the handler put back afterwards.
QtMessageHandler g_previousHandler = nullptr;

// A free function working on file-level state, because Qt takes a plain function pointer that
// cannot carry a fixture. Warnings are stored, and messages of all types go on to the previous
// handler, so test output stays complete.
void recordWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type == QtWarningMsg) {
        const QMutexLocker lock(&g_warningsMutex);
        g_warnings << message;
    }
    // The pointer is null until qInstallMessageHandler has returned and its result is stored. A
    // message logged by another thread in that gap is recorded but not forwarded.
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// One call as the routeOperation hook received it. The body is kept whole so that a test can
// compare it with the JSON it sent.
struct Seen {
    QString operation;
    QJsonObject body;
};

// Runs the real routes on an in-process server, with a hook in place of the routed approval
// operations. SetUp prepares the session and the hook but registers no routes. A test first
// adjusts config, hooks or the authenticator as it needs, then calls start(), then sends requests
// with call() and looks at the reply, the recorded calls or the audit rows.
class ApprovalRoutesTest : public ApprovalDbTest {
protected:
    void SetUp() override
    {
        // The base fixture has to come first, since the person, tenant and seed helpers used below
        // belong to it.
        ApprovalDbTest::SetUp();
        httptest::ensureQtApp();
        const qint64 userId = person(QStringLiteral("amy"));
        // A session for amy in the seeded tenant under corp C1. Rows that a test wants this token
        // to reach must carry the same tenant and corp.
        token = seed.tenantSession(userId, tenant, QStringLiteral("C1"));
        assertSeeded();
        // Route claims outlive a single fixture, so claims left by an earlier test in the same
        // process would make registration skip its handlers on this new app.
        vyrnDrogonResetRouteRegistryForTesting();
        vyrnDrogonSetHttpApp(&app);
        VyrnApprovalService::Hooks hooks;
        // With answerErr empty, the hook succeeds and echoes the operation name, as in
        // {"operation":"approvalApprove"}. Otherwise it hands back that error with answerStatus
        // and an empty object. It captures this, so TearDown has to remove it before the fixture
        // is destroyed.
        hooks.routeOperation = [this](const QString& operation, const QJsonObject& body, QString* err, int* status) {
            // The hook runs while the server handles a request, so seen needs the lock. The answer
            // fields are changed between calls, and call() waits for the reply before the test
            // goes on.
            const QMutexLocker lock(&seenMutex);
            seen.push_back({operation, body});
            if (!answerErr.isEmpty()) {
                *err = answerErr;
                *status = answerStatus;
                return QJsonObject();
            }
            return QJsonObject{{QStringLiteral("operation"), operation}};
        };
        VyrnApprovalService::setHooksForTesting(hooks);
    }
    // Kept apart from SetUp so that a test can change config first, as the one with the unopenable
    // database does with dbPath. Registration comes before the server starts accepting requests.
    void start()
    {
        registerVyrnDrogonApprovalDirectoryRoutes(config);
        ASSERT_TRUE(server.start());
    }
    // Undoes the process-wide settings: hooks, node authenticator, app pointer and route registry.
    // The server stops before the app pointer and the registry are cleared, so no request is being
    // served while they go. The base fixture is torn down last.
    void TearDown() override
    {
        VyrnApprovalService::setHooksForTesting({});
        setNodeAuthenticatorForTesting({});
        server.stop();
        // The app is a member of this fixture, so a pointer left in place would dangle once the
        // test object is gone.
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
        ApprovalDbTest::TearDown();
    }
    // Status 0 means that no response came back, which cannot be mistaken for an HTTP status and
    // fails the status checks.
    struct Reply {
        int status = 0;
        QJsonObject body;
    };
    // Writes the HTTP/1.1 request by hand, so a GET can carry a body as well. The target goes in
    // unencoded, and a query string must therefore already be valid. An empty bearer leaves the
    // Authorization header out altogether, which is how the anonymous calls are made.
    Reply call(const std::string& method, const std::string& target, const QString& bearer,
               const std::string& body = {})
    {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
        if (!bearer.isEmpty())
            request += "Authorization: Bearer " + bearer.toStdString() + "\r\n";
        // Content-Length is sent even for an empty body, as 0, so the server knows where the
        // request ends.
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        const auto r = httptest::roundTrip(server.port(), request);
        Reply out;
        if (r) {
            out.status = r->status;
            // A response that is not a JSON object becomes an empty object here. Lookups then give
            // empty values, so a test should check the status as well as the error.
            out.body = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object();
        }
        return out;
    }
    // A reply without an err member gives an empty string, so comparing with QString() checks that
    // no error was reported.
    static QString errOf(const Reply& r) { return r.body.value("err").toString(); }
    // Swapping empties the record under the lock, so the next takeSeen() returns only the calls
    // made after this one.
    std::vector<Seen> takeSeen()
    {
        const QMutexLocker lock(&seenMutex);
        std::vector<Seen> out;
        out.swap(seen);
        return out;
    }
    // Counts the user.operation audit rows that match on all three values. The HTTP status is read
    // from the details JSON, so ("approval.decide", "denied", 409) matches a row whose details
    // hold httpStatus 409.
    qint64 userOperations(const char* action, const char* status, int httpStatus)
    {
        return seed.count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                         "action_key=? AND status=? AND "
                                         "json_extract(details_json,'$.httpStatus')=?"),
                          {QString::fromUtf8(action), QString::fromUtf8(status), httpStatus});
    }

    // Declared before server, which is built from a reference to it. Members are destroyed in
    // reverse order, so the app also outlives the server.
    zhttp::HttpApp app;
    httptest::RunningServer server{app};
    QString token;
    QMutex seenMutex;
    std::vector<Seen> seen;
    // An empty text means success. answerStatus is read only when this is set, so clearing the
    // text is enough to return to successful answers.
    QString answerErr;
    int answerStatus = 200;
};

// Each row goes through the same checks: declaration, existing claim, and anonymous GET and POST.
// Rows of the action and workspace services are then also called with a session, to show that the
// request gets past the gate and into the operation.
TEST_F(ApprovalRoutesTest, EveryRouteIsDeclaredAndAnswersGetAndPost)
{
    // With the recording hook in place the action routes would answer 200 with the operation name.
    // Without it they reach the real engine, whose missing_request_id is expected below.
    VyrnApprovalService::setHooksForTesting({});
    start();
    // Pins the length of the table, so a row that is dropped by accident fails here instead of
    // quietly shrinking the coverage.
    ASSERT_EQ(std::size(kRoutes), 32u);
    for (const RouteRow& row : kRoutes) {
        SCOPED_TRACE(row.path);
        const VyrnApiDeclaration* declared = findApiDeclaration(row.path);
        ASSERT_NE(declared, nullptr);
        EXPECT_STREQ(declared->owner, row.owner);
        // A claim returns false when the same owner already holds the path. A true result would
        // mean that start() had not registered this route.
        EXPECT_FALSE(vyrnDrogonClaimRoute(QString::fromUtf8(row.path), QString::fromUtf8(row.owner)))
            << "registered by its declared owner";
        const bool node = std::string(row.path) == kNodeSearch;
        for (const char* method : {"GET", "POST"}) {
            const Reply anonymous = call(method, row.path, QString());
            EXPECT_EQ(anonymous.status, node ? 503 : 401) << method;
            EXPECT_EQ(errOf(anonymous), node ? QStringLiteral("node_auth_disabled") : QStringLiteral("missing_bearer"))
                << method;
        }
        // A std::string makes == compare contents instead of pointers. rfind(prefix, 0) == 0 is a
        // starts-with test, so the approvalPolicy prefix covers the preview, read and update
        // operations together.
        const std::string owner = row.owner;
        // The directory, the policy operations, the storage preflight, the menu counts, submission, search,
        // detail and previews are built and tested on their own.
        if (owner.rfind("VyrnOrgService", 0) == 0 || owner.rfind("VyrnApprovalService::approvalPolicy", 0) == 0 ||
            owner == "VyrnDirectoryImportService::directoryImport" || owner.rfind("VyrnNotificationService", 0) == 0 ||
            owner == "VyrnApprovalService::approvalMaterialStoragePreflight" ||
            owner == "VyrnApprovalService::approvalSubmit" || owner == "VyrnApprovalService::approvalSrh" ||
            owner == "VyrnApprovalService::approvalDetail" || owner == "VyrnPreviewService::approvalMaterialPreview" ||
            owner == "VyrnPreviewService::approvalOriginalFilePreview")
            continue;
        // The action routes run the action engine: a body without a request id is refused before anything else.
        if (owner == "VyrnApprovalService::approvalApprove" || owner == "VyrnApprovalService::approvalReject" ||
            owner == "VyrnApprovalService::approvalCancel" || owner == "VyrnApprovalService::approvalRouteAction") {
            // The GET sends the same "{}" body as the POST, so both methods must reach the same
            // check and give the same refusal.
            for (const char* method : {"GET", "POST"}) {
                const Reply r = call(method, row.path, token, "{}");
                EXPECT_EQ(r.status, 400) << method;
                EXPECT_EQ(errOf(r), QStringLiteral("missing_request_id")) << method;
            }
            continue;
        }
        // The workspace operations answer through the workspace service: a search of an empty tenant, an
        // application without a name, and a request that names no workspace.
        if (owner.rfind("VyrnWorkspaceService::", 0) == 0) {
            // Three outcomes are told apart: the search gives 200 without an error, the
            // application gives bad_workspace_request, and the remaining eight operations give
            // missing_workspace_id.
            const bool search = owner == "VyrnWorkspaceService::workspaceSrh";
            const bool apply = owner == "VyrnWorkspaceService::workspaceApply";
            for (const char* method : {"GET", "POST"}) {
                const Reply r = call(method, row.path, token, "{}");
                EXPECT_EQ(r.status, search ? 200 : 400) << method;
                EXPECT_EQ(errOf(r), search  ? QString()
                                    : apply ? QStringLiteral("bad_workspace_request")
                                            : QStringLiteral("missing_workspace_id"))
                    << method;
            }
            continue;
        }
        // Reached by a row whose owner fits none of the groups above, so a new kind of route needs
        // an explicit expectation before this test passes.
        ADD_FAILURE() << "no expectation for " << owner;
    }
    // Registering the file again in the same process registers nothing (a second handler would be fatal) and
    // leaves the routes answering.
    registerVyrnDrogonApprovalDirectoryRoutes(config);
    // 400 is the operation's own answer to a request without an id. It shows that the first
    // handler is still in place and that the session is still accepted.
    EXPECT_EQ(call("GET", kDetail, token).status, 400);
}

TEST_F(ApprovalRoutesTest, TheRequestObjectIsTheBodyFilledFromTheQuery)
{
    // The rows below name the session's own user as requester, so the detail calls are made by the
    // person who opened the requests.
    const qint64 amy = seed.exec(QStringLiteral("SELECT id FROM app_user WHERE username='amy'")).toLongLong();
    // Two stored requests, so that the id in the reply shows which source it was taken from.
    for (const char* id : {"R", "B"})
        seed.exec(QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, "
                                 "target_type, requester_user_id, status, created_at, updated_at) "
                                 "VALUES('C1',?,?,'demo.request','demo',?,'pending',1,1)"),
                  {tenant, QString::fromLatin1(id), amy});
    assertSeeded();
    start();
    // No body is sent here, so requestId can come from the query alone.
    Reply r = call("GET", std::string(kDetail) + "?requestId=R", token);
    ASSERT_EQ(r.status, 200) << errOf(r).toStdString();
    EXPECT_EQ(r.body.value("data").toObject().value("requestId").toString(), QStringLiteral("R"));

    // A body member wins over the query's.
    r = call("POST", std::string(kDetail) + "?requestId=Q&extra=1", token, R"({"requestId":"B"})");
    // No request Q is stored. Had the query value been used, the lookup could not have returned B,
    // so this 200 shows that the body's value was kept.
    ASSERT_EQ(r.status, 200) << errOf(r).toStdString();
    EXPECT_EQ(r.body.value("data").toObject().value("requestId").toString(), QStringLiteral("B"));

    // An array, a truncated object and a bare number: the body has to parse and has to be a JSON
    // object.
    for (const char* bad : {"[1]", "{\"a\":", "7"}) {
        r = call("POST", kDetail, token, bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(errOf(r), QStringLiteral("bad_json")) << bad;
    }

    // The action route passes its body as it stands.
    r = call("POST", kRouteAction, token, R"({"action":" AddSign ","requestId":"R","useExistingTransaction":true})");
    ASSERT_EQ(r.status, 200);
    const std::vector<Seen> s = takeSeen();
    // The record was not emptied earlier in this test, so a size of one also shows that the detail
    // calls and the malformed bodies did not reach the hook.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].operation, QStringLiteral("approvalRouteAction"));
    // The spaces and capitals in " AddSign " and the useExistingTransaction member must arrive
    // unchanged, so the route itself neither trims, lowercases nor removes anything.
    EXPECT_EQ(s[0].body, jsonObject(R"({"action":" AddSign ","requestId":"R","useExistingTransaction":true})"));
}

// The hook supplies the outcomes, so each audit row can be checked against a known error and
// status without preparing a real workflow.
TEST_F(ApprovalRoutesTest, DecisionsAreAuditedWithTheOperationsStatus)
{
    start();
    answerErr = QStringLiteral("approval_workflow_stale");
    answerStatus = 409;
    Reply r = call("POST", kApprove, token, R"({"requestId":"R1"})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(errOf(r), QStringLiteral("approval_workflow_stale"));
    EXPECT_EQ(userOperations("approval.decide", "denied", 409), 1);
    // At this point one approval.decide row exists, so the query needs no ordering. The expected
    // value is recomputed from the same action, key list and request body, which ties the stored
    // fingerprint to the request that was sent.
    const QString fingerprint = seed.exec(QStringLiteral("SELECT target_fingerprint FROM audit_event WHERE "
                                                         "action_key='approval.decide'")).toString();
    EXPECT_EQ(fingerprint, userOperationFingerprint(QStringLiteral("approval.decide"),
                                                    QStringLiteral("requestId,approvalRequestId,id"),
                                                    jsonObject(R"({"requestId":"R1"})"), QJsonObject()));

    // An error reported with a status below 400 is answered as given but audited as 400.
    answerErr = QStringLiteral("odd_error");
    // The reply keeps status 200 with odd_error, while the audit row says denied with httpStatus
    // 400, so a failure is not recorded under a success status.
    answerStatus = 200;
    r = call("POST", kCancel, token, R"({"requestId":"R1"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(errOf(r), QStringLiteral("odd_error"));
    EXPECT_EQ(userOperations("approval.cancel", "denied", 400), 1);

    // Back to success. answerStatus needs no change, because the hook reads it only together with
    // an error.
    answerErr.clear();
    r = call("POST", kRouteAction, token, R"({"requestId":"R1","action":"cc","userIds":[3]})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(userOperations("approval.route_action", "success", 200), 1);
    // Routes without an audit action write nothing.
    const qint64 before = seed.count(QStringLiteral("SELECT COUNT(*) FROM audit_event"));
    // The earlier calls for R1 were answered by the hook and stored no request, so the real detail
    // lookup gives 404.
    EXPECT_EQ(call("POST", kDetail, token, R"({"requestId":"R1"})").status, 404);
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM audit_event")), before);
}

// A decision has to be answered normally even when its audit row cannot be written. The failure
// shows up as one logged warning.
TEST_F(ApprovalRoutesTest, AFailedAuditWriteOnlyLogs)
{
    start();
    QSqlQuery q(db());
    // With the table renamed, a write to audit_event fails. This is done after the seeding in
    // SetUp and after start(), so the request is what meets the missing table.
    ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE audit_event RENAME TO audit_event_gone")));
    {
        // The lock ends with this block. recordWarnings takes the same non-recursive mutex, so
        // holding it during call() would block a server thread that logs a warning.
        const QMutexLocker lock(&g_warningsMutex);
        g_warnings.clear();
    }
    g_previousHandler = qInstallMessageHandler(recordWarnings);
    const Reply r = call("POST", kApprove, token, R"({"requestId":"R1"})");
    // Restored before the assertions, because a failing ASSERT returns from the test and would
    // leave the recording handler installed for later tests.
    qInstallMessageHandler(g_previousHandler);
    g_previousHandler = nullptr;
    ASSERT_EQ(r.status, 200) << errOf(r).toStdString();
    EXPECT_EQ(r.body.value("data").toObject().value("operation").toString(), QStringLiteral("approvalApprove"));
    const QMutexLocker lock(&g_warningsMutex);
    // Matches on the path and the start of the error part, leaving the database's own wording
    // open. Exactly one match also rules out a repeated report. On failure the recorded warnings
    // are printed.
    EXPECT_TRUE(g_warnings.filter(QStringLiteral("user operation audit failed path=") + QLatin1String(kApprove) +
                                  QStringLiteral(" err="))
                    .size() == 1)
        << g_warnings.join(QLatin1Char('\n')).toStdString();
}

TEST_F(ApprovalRoutesTest, NodeRoadReadsTheBodyThenAuthenticatesThePeer)
{
    start();
    const qint64 before = seed.count(QStringLiteral("SELECT COUNT(*) FROM audit_event"));
    // A body that is not an object gives 400 although node authentication is disabled, which shows
    // that the body is read before the peer is checked.
    Reply r = call("POST", kNodeSearch, QString(), "[1]");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errOf(r), QStringLiteral("bad_json"));
    r = call("POST", kNodeSearch, QString(), R"({"corpId":"C1"})");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(errOf(r), QStringLiteral("node_auth_disabled"));
    EXPECT_FALSE(r.body.contains("data")) << "no directory data without an authenticated peer";
    // A session is no substitute for a node identity.
    r = call("POST", kNodeSearch, token, R"({"corpId":"C1"})");
    EXPECT_EQ(errOf(r), QStringLiteral("node_auth_disabled"));

    // Set after start() and still used by the next request, so the authenticator is looked up per
    // request and not fixed at registration.
    setNodeAuthenticatorForTesting([](const VyrnNodeClientIdentity&, const VyrnConfig&) {
        VyrnNodeAuthResult out;
        out.peerNodeId = QStringLiteral("node-b");
        return out;
    });
    r = call("GET", std::string(kNodeSearch) + "?corpId=C1", QString());
    ASSERT_EQ(r.status, 200) << errOf(r).toStdString();
    // Only the presence of rows is checked; their content is not part of this test.
    EXPECT_TRUE(r.body.value("data").toObject().contains("rows"));
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM audit_event")), before) << "the node road audits nothing";
}

TEST_F(ApprovalRoutesTest, NodeRoadAnswers500WhenTheDatabaseCannotOpen)
{
    // SQLite creates a missing database file but not a missing folder, so opening this path fails.
    // It must be set before start(), which hands config to the registration.
    config.dbPath = dir.path() + QStringLiteral("/missing-folder/zulvas.db");
    // Records whether the authenticator ran. It has to stay false, because opening the database
    // comes first and its failure ends the request.
    bool asked = false;
    setNodeAuthenticatorForTesting([&asked](const VyrnNodeClientIdentity&, const VyrnConfig&) {
        asked = true;
        VyrnNodeAuthResult out;
        out.peerNodeId = QStringLiteral("node-b");
        return out;
    });
    start();
    const Reply r = call("POST", kNodeSearch, QString(), R"({"corpId":"C1"})");
    EXPECT_EQ(r.status, 500);
    EXPECT_FALSE(errOf(r).isEmpty());
    EXPECT_FALSE(asked) << "the peer is authenticated only once the database is open";
    EXPECT_FALSE(r.body.contains("data"));
}

using ApprovalRoutesDeathTest = ApprovalRoutesTest;

// The alias reuses the same fixture under a suite name ending in DeathTest, which GoogleTest runs
// ahead of the other suites.
TEST_F(ApprovalRoutesDeathTest, UndeclaredAndConflictingPathsStopStartUp)
{
    // The threadsafe style starts the test program afresh for the child instead of continuing from
    // a plain fork, which matters in a process that may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(registerServiceBodyRoute<VyrnApprovalService>(config, QStringLiteral("/api/v2/approvals/nope"),
                                                               &VyrnApprovalService::approvalDetail),
                 "undeclared drogon API route path=/api/v2/approvals/nope");
    // Another owner claims the path first, so the registration that follows finds a conflict and
    // ends the process. Both steps run in the child, which leaves the parent's registry without
    // the foreign claim.
    EXPECT_DEATH(
        {
            vyrnDrogonClaimRoute(QString::fromUtf8(kDetail), QStringLiteral("VyrnOtherService::detail"));
            registerServiceBodyRoute<VyrnApprovalService>(config, QString::fromUtf8(kDetail),
                                                          &VyrnApprovalService::approvalDetail);
        },
        "drogon route registration conflict path=/api/v2/approvals/approval-requests/read-detail "
        "existing_owner=VyrnOtherService::detail owner=VyrnApprovalService::approvalDetail");
}

}  // namespace

// Requests whose targets other services own cannot be opened through the route, not even by naming the body
// member that direct callers use; nothing is written.
TEST_F(ApprovalRoutesTest, SubmissionsForTargetsOfOtherServicesAreRefused)
{
    // Removes the recording hook, so the refusals below have to come from the real service.
    VyrnApprovalService::setHooksForTesting({});
    start();
    struct Case {
        const char* method;
        std::string target;
        const char* body;
    };
    const std::string submit = kSubmit;
    // Approval type and target type are each tried alone. file.outbound_policy is refused with the
    // plain target type policy, and demo.request is refused with file_extract or
    // file_outbound_policy. The first two cases also ask for an existing transaction, once in both
    // query and body and once through a GET query with no body.
    const std::vector<Case> cases{
        {"POST", submit + "?useExistingTransaction=true",
         R"({"useExistingTransaction":true,"approvalType":"file.extract","targetType":"file_extract","targetId":"P1",
             "payload":{"fileIds":["L1"]}})"},
        {"GET", submit + "?useExistingTransaction=1&approvalType=group.create&targetType=group&targetId=W1", ""},
        {"POST", submit, R"({"approvalType":"file.outbound_policy","targetType":"policy","targetId":"P1"})"},
        {"POST", submit, R"({"approvalType":"demo.request","targetType":"file_extract","targetId":"P1"})"},
        {"POST", submit, R"({"approvalType":"demo.request","targetType":"file_outbound_policy","targetId":"P1"})"},
    };
    for (const Case& c : cases) {
        const Reply r = call(c.method, c.target, token, c.body);
        EXPECT_EQ(r.status, 403) << c.target << " " << c.body;
        EXPECT_EQ(errOf(r), QStringLiteral("permission_denied")) << c.target << " " << c.body;
    }
    // This test seeds no requests, so a total of zero shows that none of the five calls left a row
    // behind.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM approval_request")), 0);
}

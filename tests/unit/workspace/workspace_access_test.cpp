// The steps every workspace operation opens with: the call scope, the workspace id of a request, who may view and
// who may manage a workspace, the paging members, the display text of a person and the write transaction.
#include "workspace_service_fixture.h"

#include <QSqlQuery>

using namespace zulvas_test;

namespace
{

// One row for resolveScope: the three places a corp can come from (caller, configuration, body)
// plus the tenant mode, and the outcome. The corp member carries two expectations: nullptr means
// the call must return false, a text means it must return true and hand out exactly that text.
struct ScopeCase {
    const char* name;
    qint64 tenantId;  // -1: the fixture's tenant
    const char* callerCorp;
    const char* mode;
    const char* configCorp;
    const char* body;
    const char* corp;  // expected corp, nullptr: refused
    const char* err;
    int status;
};

}  // namespace

TEST_F(WorkspaceServiceTest, ResolveScopeTakesTheCorpFromBodyCallerOrConfiguration)
{
    // The rows fix the order of the sources. With an empty body the caller's C1 wins over the
    // configured C9, and the configured corp is used when the caller has none and the body holds
    // null. A corp in the body is trimmed and a number becomes text, so 1001 gives "1001". It is
    // refused with 403 when it differs from the caller's corp, or from the configured one in
    // single mode.
    const ScopeCase cases[] = {
        {"no tenant, before anything else", 0, "", "single", "", "{}", nullptr, "missing_tenant_id", 403},
        {"number corp", -1, "", "multi", "", R"({"corpId":1001})", "1001", "", 200},
        {"caller corp", -1, "C1", "multi", "C9", "{}", "C1", "", 200},
        {"configured corp", -1, "", "multi", "C1", R"({"corpId":null})", "C1", "", 200},
        {"nothing at all", -1, "", "multi", "", "{}", nullptr, "missing_corp_id", 400},
        {"single mode mismatch", -1, "", "single", "C1", R"({"corpId":"C2"})", nullptr, "forbidden", 403},
        {"caller corp mismatch", -1, "C1", "multi", "", R"({"corpId":" C2 "})", nullptr, "forbidden", 403},
        {"trimmed match", -1, "C1", "single", "C1", R"({"corpId":" C1 "})", "C1", "", 200},
    };
    for (const ScopeCase& c : cases) {
        SCOPED_TRACE(c.name);
        config.tenant.mode = QString::fromLatin1(c.mode);
        config.tenant.corpId = QString::fromLatin1(c.configCorp);
        // A copy, so that one row's tenant and corp do not stay in the fixture's admin for the
        // next row.
        AuthUser who = admin;
        // Negative values alone stand for the fixture's tenant; 0 is passed on as it is, because
        // the first row needs a caller without a tenant.
        who.tenantId = c.tenantId < 0 ? tenant : c.tenantId;
        who.corpId = QString::fromLatin1(c.callerCorp);
        // Built after the row's mode and corp are in place, so the result does not depend on when
        // the service reads its configuration.
        VyrnWorkspaceService service(config, db());
        // Start values that no row expects. Since status starts at -1 and the passing rows expect
        // 200, resolveScope has to write the status on success too, unlike checkWorkspaceManage
        // further down. After a refusal the corp and tenant outputs are not checked.
        QString corp = QStringLiteral("untouched");
        qint64 tenantOut = -7;
        QString err;
        int status = -1;
        const bool ok = service.resolveScope(who, jsonObject(c.body), &corp, &tenantOut, &err, &status);
        EXPECT_EQ(ok, c.corp != nullptr);
        EXPECT_EQ(err, QString::fromLatin1(c.err));
        EXPECT_EQ(status, c.status);
        if (c.corp) {
            EXPECT_EQ(corp, QString::fromLatin1(c.corp));
            EXPECT_EQ(tenantOut, tenant);
        }
    }
}

TEST_F(WorkspaceServiceTest, ResolveScopeNeverTakesTheTenantFromTheBody)
{
    VyrnWorkspaceService service(config, db());
    qint64 tenantOut = 0;
    // Both spellings of the tenant member are present and must be ignored in favour of the
    // caller's own tenant. The null pointers show that the corp, error and status outputs are
    // optional on a successful call.
    ASSERT_TRUE(service.resolveScope(owner, jsonObject(R"({"tenantId":999,"tenant_id":999})"), nullptr, &tenantOut,
                                     nullptr, nullptr));
    EXPECT_EQ(tenantOut, tenant);
}

TEST(WorkspaceRequest, ReadGroupIdPrefersGroupIdWhenTextOrNumber)
{
    // An empty text in groupId still counts as text, so it wins over id and the result is empty.
    // Null and true are neither text nor number, so id is read instead. Fractions are cut, not
    // rounded: 17.9 gives "17". An object in groupId with no id beside it gives an empty result.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"groupId":"","id":"x"})", ""}, {R"({"groupId":null,"id":"x"})", "x"},
        {R"({"id":" x "})", "x"},           {R"({"groupId":17.9,"id":"x"})", "17"},
        {R"({"groupId":" a "})", "a"},      {R"({"groupId":true,"id":5})", "5"},
        {R"({"groupId":{"a":1}})", ""},     {"{}", ""},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(readGroupId(jsonObject(body)), QString::fromLatin1(expected)) << body;
}

TEST(WorkspaceRequest, PagingMembers)
{
    struct PageCase {
        const char* body;
        int idx;
        int row;
        const char* err;
    };
    // Values that cannot be read as whole numbers fall back to the defaults 0 and 25 without an
    // error; 2.5 is not cut to 2. Readable values out of range are errors: a row count must lie in
    // 1 to 500, a page index must not be negative, and both then return 0. The index 3000000000
    // does not fit an int and becomes 0 without an error.
    const PageCase cases[] = {
        {"{}", 0, 25, ""},
        {R"({"pageIdx":"2","pageRow":" 10 "})", 2, 10, ""},
        {R"({"pageRow":"abc","pageIdx":"x"})", 0, 25, ""},
        {R"({"pageRow":2.5,"pageIdx":1.5})", 0, 25, ""},
        {R"({"pageRow":true})", 0, 25, ""},
        {R"({"pageRow":0})", 0, 0, "bad_page_row"},
        {R"({"pageRow":501})", 0, 0, "bad_page_row"},
        {R"({"pageRow":500})", 0, 500, ""},
        {R"({"pageIdx":-1})", 0, 25, "bad_page_idx"},
        {R"({"pageIdx":-1,"pageRow":0})", 0, 0, "bad_page_row"},
        {R"({"pageIdx":3000000000})", 0, 25, ""},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.body);
        QString err;
        const QJsonObject body = jsonObject(c.body);
        // Both parsers write to the same err, index first. With pageIdx -1 and pageRow 0 the later
        // row error replaces the index error, which is why that row expects bad_page_row. A valid
        // row count must leave an earlier bad_page_idx in place.
        const int idx = parsePageIdx(body, &err);
        const int row = parsePageRow(body, &err);
        EXPECT_EQ(idx, c.idx);
        EXPECT_EQ(row, c.row);
        EXPECT_EQ(err, QString::fromLatin1(c.err));
    }
}

TEST(WorkspaceRequest, PersonDisplayText)
{
    struct Case {
        qint64 id;
        const char* username;
        const char* name;
        const char* text;
    };
    // Both names are trimmed before they are compared, so " bob " and "bob " collapse into one
    // "bob" instead of "bob (bob)". The id is the last resort and is shown when positive: 7 gives
    // "7", while 0 and -3 give an empty text.
    const Case cases[] = {
        {7, "bob", "bob-dn", "bob-dn (bob)"},
        {7, " bob ", "bob ", "bob"},
        {7, "", " Bob ", "Bob"},
        {7, "bob", "", "bob"},
        {7, "", "", "7"},
        {0, "", "", ""},
        {-3, " ", " ", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(personDisplayText(c.id, QString::fromUtf8(c.username), QString::fromUtf8(c.name)),
                  QString::fromUtf8(c.text))
            << c.username << "/" << c.name;
}

namespace
{

// One row for the view check and the manage check on the same workspace. The who member is an
// index into the array of callers built inside the loop, so the two must keep the same order. An
// expected manageStatus of 0 means the preset value was not touched.
struct AccessCase {
    const char* name;
    int who;  // 0 admin "admin", 1 "Admin", 2 owner, 3 leader, 4 member, 5 outsider, 6 removed member
    const char* wsStatus;
    const char* viewErr;    // "" passes
    const char* manageErr;  // "" passes
    int manageStatus;
};

}  // namespace

TEST_F(WorkspaceServiceTest, ViewAndManageRules)
{
    // This user has a working account but gets a member row with status removed in each workspace,
    // so a refusal has to come from the row's status and not from a missing row.
    const qint64 removedId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("rita"));
    const qint64 upperAdminId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("up"), QStringLiteral("Admin"));
    // The manage check looks at the workspace's state before the caller's rights: an administrator
    // gets 403 on an active workspace but 409 on a pending one, and a plain member of a closed one
    // gets workspace_closed. For viewing, the owner passes in each state listed, while leader and
    // member pass on an active workspace and are refused otherwise. The role text "Admin" does not
    // match "admin".
    const AccessCase cases[] = {
        {"admin active", 0, "active", "", "permission_denied", 403},
        {"admin pending", 0, "pendingApproval", "", "workspace_not_active", 409},
        {"Admin is a normal user", 1, "active", "permission_denied", "permission_denied", 403},
        {"owner active", 2, "active", "", "", 0},
        {"owner pending", 2, "pendingApproval", "", "workspace_not_active", 409},
        {"owner closed", 2, "closed", "", "workspace_closed", 409},
        {"owner rejected", 2, "rejected_terminal", "", "workspace_not_active", 409},
        {"owner canceled", 2, "canceled_terminal", "", "workspace_not_active", 409},
        {"leader active, member row removed", 3, "active", "", "", 0},
        {"leader pending", 3, "pendingApproval", "permission_denied", "workspace_not_active", 409},
        {"member active", 4, "active", "", "permission_denied", 403},
        {"member closed", 4, "closed", "permission_denied", "workspace_closed", 409},
        {"outsider", 5, "active", "permission_denied", "permission_denied", 403},
        {"removed member", 6, "active", "permission_denied", "permission_denied", 403},
    };
    int n = 0;
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh id for each row, W1 to W14, keeps the status and member rows of one case out of
        // the next.
        const QString ws = QStringLiteral("W%1").arg(++n);
        workspace(ws, QString::fromLatin1(c.wsStatus));
        // The leader's own member row is gone: only leader_user_id names him.
        exec(QStringLiteral("UPDATE project_workspace_member SET status='removed' WHERE workspace_id=? AND user_id=?"),
             {ws, leaderId});
        memberRow(ws, removedId, QStringLiteral("member"), QStringLiteral("removed"));
        const AuthUser who[] = {admin,
                                caller(upperAdminId, QStringLiteral("up"), QStringLiteral("Admin")),
                                owner,
                                leader,
                                member,
                                outsider,
                                caller(removedId, QStringLiteral("rita"))};
        VyrnWorkspaceService service(config, db());
        QString err;
        int status = 200;
        EXPECT_EQ(service.canViewWorkspace(who[c.who], tenant, ws, &err, &status), *c.viewErr == 0);
        EXPECT_EQ(err, QString::fromLatin1(c.viewErr));
        EXPECT_EQ(status, *c.viewErr ? 403 : 200);
        // Both checks write to the same err, so a text left by a refused view could otherwise be
        // read as the manage check's answer.
        err.clear();
        status = 0;
        EXPECT_EQ(service.checkWorkspaceManage(who[c.who], tenant, ws, &err, &status), *c.manageErr == 0);
        EXPECT_EQ(err, QString::fromLatin1(c.manageErr));
        EXPECT_EQ(status, c.manageStatus) << "the status stays untouched on success";
    }
}

TEST_F(WorkspaceServiceTest, UnknownOrForeignWorkspace)
{
    // The second tenant gets an active workspace with an owner of its own, so nothing but the
    // tenant keeps it out of reach of the callers below.
    const qint64 other = seed.tenant(QStringLiteral("C2"));
    const qint64 stranger = seed.user(other, QStringLiteral("C2"), QStringLiteral("sam"));
    row(QStringLiteral("project_workspace"), {{"corp_id", "C2"},
                                              {"tenant_id", other},
                                              {"workspace_id", "FOREIGN"},
                                              {"name", "x"},
                                              {"owner_user_id", stranger},
                                              {"status", "active"},
                                              {"created_at", 1},
                                              {"updated_at", 1}});
    VyrnWorkspaceService service(config, db());
    // An id that does not exist and one of another tenant must give the same answers. The manage
    // check reports not_found even to an administrator, whereas the view check gives a normal user
    // permission_denied with no hint about existence.
    for (const char* ws : {"NOPE", "FOREIGN"}) {
        SCOPED_TRACE(ws);
        QString err;
        int status = 0;
        EXPECT_TRUE(service.canViewWorkspace(admin, tenant, QString::fromLatin1(ws), &err, &status))
            << "an administrator views without an existence check";
        EXPECT_FALSE(service.checkWorkspaceManage(admin, tenant, QString::fromLatin1(ws), &err, &status));
        EXPECT_EQ(err, QStringLiteral("not_found"));
        EXPECT_EQ(status, 404);
        EXPECT_FALSE(service.canViewWorkspace(owner, tenant, QString::fromLatin1(ws), &err, &status));
        EXPECT_EQ(err, QStringLiteral("permission_denied"));
    }
}

TEST_F(WorkspaceServiceTest, FailingQueriesAnswer500WithTheDatabaseText)
{
    workspace(QStringLiteral("W1"), QStringLiteral("active"));
    // Renaming the table makes the queries fail while the connection stays usable. Both checks
    // must then answer 500 with a prefix of their own and not mistake the failure for a refusal.
    // W1 has to be written before this line, as its table is gone afterwards.
    exec(QStringLiteral("ALTER TABLE project_workspace RENAME TO project_workspace_gone"));
    VyrnWorkspaceService service(config, db());
    QString err;
    int status = 0;
    EXPECT_FALSE(service.checkWorkspaceManage(owner, tenant, QStringLiteral("W1"), &err, &status));
    EXPECT_TRUE(err.startsWith(QStringLiteral("workspace_permission_failed:"))) << err.toStdString();
    EXPECT_EQ(status, 500);
    EXPECT_FALSE(service.canViewWorkspace(owner, tenant, QStringLiteral("W1"), &err, &status));
    EXPECT_TRUE(err.startsWith(QStringLiteral("workspace_access_failed:"))) << err.toStdString();
    EXPECT_EQ(status, 500);
}

TEST_F(WorkspaceServiceTest, TransactionHelpers)
{
    QString err;
    int status = 0;
    ASSERT_TRUE(beginWorkspaceTransaction(db(), QStringLiteral("ws_begin"), &err, &status));
    // SQLite does not nest transactions, so the second begin on this connection fails. It must
    // leave the first one open: the insert and the commit that follow still run in it.
    EXPECT_FALSE(beginWorkspaceTransaction(db(), QStringLiteral("ws_begin"), &err, &status))
        << "one attempt, and a nested begin is refused";
    EXPECT_TRUE(err.startsWith(QStringLiteral("ws_begin:"))) << err.toStdString();
    EXPECT_EQ(status, 500);
    workspace(QStringLiteral("KEPT"), QStringLiteral("active"), 100, false);
    ASSERT_TRUE(commitWorkspaceTransaction(db(), QStringLiteral("ws_commit"), &err, &status));
    EXPECT_EQ(wsStatus(QStringLiteral("KEPT")), QStringLiteral("active"));

    // A commit refused by a deferred foreign key is rolled back, and the write is gone.
    exec(QStringLiteral("PRAGMA defer_foreign_keys=ON"));
    ASSERT_TRUE(beginWorkspaceTransaction(db(), QStringLiteral("ws_begin"), &err, &status));
    // SQLite switches this setting off at each COMMIT or ROLLBACK, so it has to be turned on
    // within the transaction it is meant for.
    exec(QStringLiteral("PRAGMA defer_foreign_keys=ON"));
    workspace(QStringLiteral("LOST"), QStringLiteral("active"), 100, false);
    // Neither the user nor the role exists. With the check deferred the insert itself succeeds,
    // and the violation surfaces at COMMIT.
    exec(QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(999999, 999999)"));
    err.clear();
    EXPECT_FALSE(commitWorkspaceTransaction(db(), QStringLiteral("ws_commit"), &err, &status));
    EXPECT_TRUE(err.startsWith(QStringLiteral("ws_commit:"))) << err.toStdString();
    EXPECT_EQ(status, 500);
    // After a COMMIT refused for a foreign key SQLite keeps the transaction open, so the helper
    // has to roll back itself. Without that, this query on the same connection would still count
    // the LOST row.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM project_workspace WHERE workspace_id='LOST'")), 0);
    QSqlQuery q(db());
    EXPECT_FALSE(q.exec(QStringLiteral("COMMIT"))) << "no transaction is left open";
}

// Access to the archive routes, the policy read and update, and the per-file plan view (frozen plan first, the
// live policy for files without one).
#include "archive_fixture.h"

#include <QJsonDocument>

#include <functional>
#include <vector>

namespace
{

using Operation = std::function<QJsonObject(VyrnArchiveService&, const AuthUser&, const QJsonObject&, QString*, int*)>;

// One request to a route, with what it changes in the config and in the caller. A tenant of 0 or
// more replaces the fixture's, so 0 is a caller without a tenant. code is the expected error text
// and is not compared when status is 200.
struct AccessCase {
    const char* name;
    const char* role;
    qint64 tenant;  // -1: the fixture's
    const char* callerCorp;
    QJsonObject body;
    const char* mode;
    bool rootSet;
    int status;
    const char* code;
};

class ArchiveAccessTest : public ArchiveTest
{
};

// Runs each of the eight cases against each of the four routes, 32 calls, so a check dropped from
// one route shows up under that route's name.
TEST_F(ArchiveAccessTest, EveryRouteChecksScopeRoleAndModule)
{
    // The corp cases separate absent from empty. A body with corpId " " answers missing_corp_id
    // although the caller has C1, so blank text does not fall back to the caller; " C1 " is
    // trimmed and accepted. With no corpId in the body, the error needs the caller's and the
    // configured corp to be empty too.
    const std::vector<AccessCase> cases{
        {"platform account", "admin", 0, "", {}, "multi", true, 403, "permission_denied"},
        {"role in other case", "Admin", -1, "C1", {}, "multi", true, 403, "permission_denied"},
        {"other corp", "admin", -1, "C1", {{"corpId", "OTHER"}}, "multi", true, 403, "permission_denied"},
        {"single mode other corp", "admin", -1, "", {{"corpId", "C9"}}, "single", true, 403, "permission_denied"},
        {"no corp anywhere", "admin", -1, "", {}, "multi", true, 400, "missing_corp_id"},
        {"empty corp text", "admin", -1, "C1", {{"corpId", " "}}, "multi", true, 400, "missing_corp_id"},
        {"archive root empty", "admin", -1, "C1", {}, "multi", false, 403, "module_config_missing"},
        {"own corp", "admin", -1, "C1", {{"corpId", " C1 "}}, "multi", true, 200, ""},
    };
    // std::function can call a pointer to member with the object as first argument, so four
    // methods of one signature fit in one table.
    const std::vector<std::pair<const char*, Operation>> operations{
        {"policy read", &VyrnArchiveService::archivePolicy},
        {"policy update", &VyrnArchiveService::archivePolicyMod},
        {"search", &VyrnArchiveService::archiveRecordSrh},
        {"retry", &VyrnArchiveService::archiveRecordRetry},
    };
    // Gives caller() a user id to find. The stored role stays "admin" in every case; the role
    // under test travels in AuthUser.
    addUser("boss", "admin");
    for (const AccessCase& c : cases) {
        for (const auto& [opName, op] : operations) {
            // A fresh config and service per call, so a cleared corp or archive root does not leak
            // into the next combination.
            VyrnConfig config = config_;
            config.tenant.mode = QString::fromLatin1(c.mode);
            // The configured corp C1 would otherwise stand in for the missing one and the request
            // would pass.
            if (QLatin1String(c.name) == QLatin1String("no corp anywhere"))
                config.tenant.corpId.clear();
            if (!c.rootSet)
                config.archive.rootDir.clear();
            VyrnArchiveService service(config, conn());
            // caller() fills in the fixture's tenant and corp first; the case then overwrites
            // them, so this order matters.
            AuthUser who = caller("boss", QString::fromLatin1(c.role));
            who.corpId = QString::fromLatin1(c.callerCorp);
            if (c.tenant >= 0)
                who.tenantId = c.tenant;
            QString err;
            int status = 0;
            op(service, who, c.body, &err, &status);
            // The search answers a caller with the role "Admin", while the other three routes
            // compare the role exactly and refuse it. This is the one combination where a failing
            // case expects 200.
            const bool searchIgnoresRole = QLatin1String(opName) == QLatin1String("search") &&
                                           QLatin1String(c.name) == QLatin1String("role in other case");
            if (c.status == 200) {
                // Past the checks: the search and the reads answer, retry stops at its own argument.
                if (QLatin1String(opName) == QLatin1String("retry"))
                    EXPECT_EQ(err, QStringLiteral("missing_archive_id")) << c.name;
                else
                    EXPECT_EQ(status, 200) << c.name << " / " << opName << ": " << err.toStdString();
            } else if (searchIgnoresRole) {
                EXPECT_EQ(status, 200) << err.toStdString();
            } else {
                EXPECT_EQ(status, c.status) << c.name << " / " << opName;
                EXPECT_EQ(err, QString::fromLatin1(c.code)) << c.name << " / " << opName;
            }
        }
    }
}

// The number 12.0 becomes "12", without a fraction. A boolean does not count as an id, so the
// lookup moves on; the caller's corp was cleared, which leaves the configured one. The tenant
// comes from the caller in both calls.
TEST_F(ArchiveAccessTest, NumericCorpIdIsReadAsItsInteger)
{
    QString corp;
    qint64 tenant = 0;
    QString err;
    int status = 0;
    AuthUser who = caller("x", "admin");
    who.corpId.clear();
    ASSERT_TRUE(archive().resolveArchiveScope(who, {{"corpId", 12.0}}, &corp, &tenant, &err, &status));
    EXPECT_EQ(corp, QStringLiteral("12"));
    EXPECT_EQ(tenant, tenantId);
    ASSERT_TRUE(archive().resolveArchiveScope(who, {{"corpId", true}}, &corp, &tenant, &err, &status));
    EXPECT_EQ(corp, QStringLiteral("C1"));  // the configured corp
}

// --- Policy ----------------------------------------------------------------------------------------------------

class ArchivePolicyTest : public ArchiveTest
{
  protected:
    // The base SetUp goes first because addUser needs the open connection and the tenant id.
    // adminId is kept to compare with updated_by later.
    void SetUp() override
    {
        ArchiveTest::SetUp();
        adminId = addUser("boss", "admin");
    }
    // Sends the update as "boss", whose row caller() finds, so the service sees adminId as the
    // editor. err and status are optional: a test that passes neither gets the reply alone.
    QJsonObject update(const QJsonObject& body, QString* err = nullptr, int* status = nullptr)
    {
        QString e;
        int s = 0;
        const QJsonObject out = archive().archivePolicyMod(caller("boss", "admin"), body, &e, &s);
        if (err)
            *err = e;
        if (status)
            *status = s;
        return out;
    }
    qint64 adminId = 0;
};

// With no row stored, archiving is off while both kinds of send are on, and updatedAt is 0. The
// whole object is compared, so an extra key would fail too. tenantId is text: a JSON number read
// as a double is exact only up to 2^53.
TEST_F(ArchivePolicyTest, ReadWithoutARowAnswersTheDefaults)
{
    QString err;
    int status = 0;
    const QJsonObject policy = archive().archivePolicy(caller("boss", "admin"), {}, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    const QJsonObject expected{{"corpId", "C1"},
                               {"tenantId", QString::number(tenantId)},
                               {"enabled", false},
                               {"archiveLocalSends", true},
                               {"archiveCrossNodeSends", true},
                               {"archiveRootConfigured", true},
                               {"archiveRoot", config_.archive.rootDir},
                               {"updatedAt", 0}};
    EXPECT_EQ(policy, expected);
    EXPECT_TRUE(policy.value("tenantId").isString());
}

// Checks the reply and the stored row for each body, so the two cannot drift apart.
TEST_F(ArchivePolicyTest, UpdateReadsEachFlagWithItsOwnRules)
{
    struct Case {
        const char* body;
        bool enabled;
        bool local;
        bool cross;
    };
    // What the bodies show: "yes" turns enabled on, but "enabled" and 2.5 do not. For the local
    // flag "disabled" means off, and the camelCase key wins over the snake_case one beside it. An
    // array is no usable value and gives the default true, without a look at the snake_case false.
    // With no camelCase key, the snake_case "no" is read.
    const std::vector<Case> cases{
        {"{}", false, true, true},
        {R"({"enabled":"yes","archiveLocalSends":"disabled","archive_local_sends":true})", true, false, true},
        {R"({"enabled":"enabled"})", false, true, true},
        {R"({"archiveCrossNodeSends":[1],"archive_cross_node_sends":false})", false, true, true},
        {R"({"enabled":2.5})", false, true, true},
        {R"({"enabled":true,"archive_local_sends":"no","archiveCrossNodeSends":"enabled"})", true, false, true},
        {R"({"enabled":1,"archiveCrossNodeSends":0})", true, true, false},
    };
    // The bodies are applied in turn to the same policy row. The second one stores local sends as
    // off and the third, which does not name that flag, expects it on again: a missing flag goes
    // back to its default instead of keeping the stored value.
    for (const Case& c : cases) {
        QString err;
        int status = 0;
        const QJsonObject out = update(QJsonDocument::fromJson(c.body).object(), &err, &status);
        ASSERT_EQ(status, 200) << c.body << ": " << err.toStdString();
        EXPECT_EQ(out.value("enabled").toBool(), c.enabled) << c.body;
        EXPECT_EQ(out.value("archiveLocalSends").toBool(), c.local) << c.body;
        EXPECT_EQ(out.value("archiveCrossNodeSends").toBool(), c.cross) << c.body;
        const QVariantMap stored = row("SELECT * FROM file_archive_policy WHERE tenant_id=?", {tenantId});
        EXPECT_EQ(stored.value("enabled").toInt(), c.enabled ? 1 : 0) << c.body;
        EXPECT_EQ(stored.value("archive_local_sends").toInt(), c.local ? 1 : 0) << c.body;
        EXPECT_EQ(stored.value("archive_cross_node_sends").toInt(), c.cross ? 1 : 0) << c.body;
    }
}

// The times are set back to 10 because both updates can fall in the same second and would then
// look alike. Clearing updated_by makes sure that the second update, not the first, is what writes
// the editor. The count of 1 shows that the row was updated in place.
TEST_F(ArchivePolicyTest, SecondUpdateKeepsCreationAndRecordsTheEditor)
{
    update({{"enabled", true}});
    ASSERT_EQ(exec("UPDATE file_archive_policy SET created_at=10, updated_at=10, updated_by=NULL"), QString());
    const QJsonObject out = update({{"enabled", false}});
    const QVariantMap stored = row("SELECT * FROM file_archive_policy WHERE corp_id='C1'");
    EXPECT_EQ(value("SELECT COUNT(*) FROM file_archive_policy").toInt(), 1);
    EXPECT_EQ(stored.value("created_at").toLongLong(), 10);
    EXPECT_GT(stored.value("updated_at").toLongLong(), 10);
    EXPECT_EQ(stored.value("updated_by").toLongLong(), adminId);
    EXPECT_EQ(stored.value("tenant_id").toLongLong(), tenantId);
    EXPECT_EQ(out.value("updatedAt").toInteger(), stored.value("updated_at").toLongLong());
    EXPECT_FALSE(out.value("enabled").toBool());
}

// The first update has to create the row before the trigger is set, so that the second one goes
// through the refused update. The reply is then empty and enabled still reads 1.
TEST_F(ArchivePolicyTest, FailedUpsertLeavesTheOldRow)
{
    update({{"enabled", true}});
    failUpdates("file_archive_policy", "policy refused");
    QString err;
    int status = 0;
    EXPECT_TRUE(update({{"enabled", false}}, &err, &status).isEmpty());
    EXPECT_EQ(status, 500);
    EXPECT_TRUE(err.startsWith("archive_policy_upsert_failed:")) << err.toStdString();
    EXPECT_EQ(value("SELECT enabled FROM file_archive_policy").toInt(), 1);
}

// --- Plan view -------------------------------------------------------------------------------------------------

class ArchivePlanTest : public ArchiveTest
{
  protected:
    // Builds a new service per call. Passing a config shows the same rows to a service with other
    // settings; null means the fixture's own.
    QJsonObject plan(qint64 taskPk, qint64 filePk, const VyrnConfig* config = nullptr)
    {
        return VyrnArchiveService(config ? *config : config_, conn()).archivePlanView(taskPk, filePk, tenantId);
    }
};

// Each file is frozen while a different policy is stored, so the order of setPolicy and freeze
// decides what each plan holds: the first says off, the second on. At the time of the views the
// stored policy says on for both.
TEST_F(ArchivePlanTest, FrozenPlanDecidesAndTheModuleIsCheckedNow)
{
    setPolicy(false);
    const qint64 off = addTask();
    const qint64 offFile = addFile(off);
    freeze(off, offFile);
    setPolicy(true);
    const qint64 on = addTask();
    const qint64 onFile = addFile(on);
    freeze(on, onFile);

    // Inapplicable when frozen, even though the live policy now says to archive.
    const QJsonObject inapplicable = plan(off, offFile);
    EXPECT_EQ(inapplicable.value("state").toString(), QStringLiteral("inapplicable"));
    EXPECT_TRUE(inapplicable.value("frozen").toBool());
    EXPECT_FALSE(inapplicable.value("moduleBlocked").toBool());
    EXPECT_EQ(inapplicable.value("configuration").toObject().value("archivePolicyEnabled"), QJsonValue(false));

    EXPECT_EQ(
        plan(on, onFile),
        (QJsonObject{
            {"state", "applicable"}, {"frozen", true}, {"moduleBlocked", false}, {"moduleReason", "module_ready"}}));
    // Removing the archive root after the freeze leaves the state applicable and changes the
    // module fields alone, so readiness is judged at the time of the view.
    VyrnConfig noRoot = config_;
    noRoot.archive.rootDir.clear();
    EXPECT_EQ(plan(on, onFile, &noRoot), (QJsonObject{{"state", "applicable"},
                                                      {"frozen", true},
                                                      {"moduleBlocked", true},
                                                      {"moduleReason", "module_config_missing"},
                                                      {"errorCode", "module_config_missing"}}));

    // A broken frozen plan is the pipeline's error.
    exec("DELETE FROM file_security_processing_plan_stage WHERE step_key='archive' AND plan_pk IN "
         "(SELECT id FROM file_security_processing_plan WHERE file_pk=?)",
         {onFile});
    // The plan row is still there but its archive step is gone. The answer is an error; the view
    // does not fall back to the stored policy, which would have said applicable.
    EXPECT_EQ(plan(on, onFile), archivePlanQueryError("security_archive_plan_stage_missing"));
}

// None of these files is frozen, so the answer follows the policy flag that matches the kind of
// send.
TEST_F(ArchivePlanTest, WithoutFrozenPlanTheLivePolicyDecidesByKindOfSend)
{
    // row says whether a policy row exists at all, which is not the same as a row with enabled
    // off. An empty dstNode means that the task names no target node.
    struct Case {
        const char* name;
        bool row;
        bool enabled;
        bool local;
        bool cross;
        const char* localNode;
        const char* srcNode;
        const char* dstNode;
        const char* state;
    };
    // A send counts as local when src_node equals local_node and dst_node is empty or the same
    // node; otherwise the cross-node flag decides. Local and cross are set to opposite values in
    // the cases with the policy on, so reading the wrong flag flips the result. Node names are
    // compared exactly: "Node-A" against "node-a" is a cross-node send, and with that flag off it
    // is inapplicable.
    const std::vector<Case> cases{
        {"no policy row", false, false, true, true, "node-a", "node-a", "", "inapplicable"},
        {"policy off", true, false, true, true, "node-a", "node-a", "", "inapplicable"},
        {"local send, local on", true, true, true, false, "node-a", "node-a", "", "applicable"},
        {"local send to self, local on", true, true, true, false, "node-a", "node-a", "node-a", "applicable"},
        {"local send, local off", true, true, false, true, "node-a", "node-a", "", "inapplicable"},
        {"outgoing, cross on", true, true, false, true, "node-a", "node-a", "node-b", "applicable"},
        {"outgoing, cross off", true, true, true, false, "node-a", "node-a", "node-b", "inapplicable"},
        {"received, cross on", true, true, false, true, "node-a", "node-b", "node-a", "applicable"},
        {"received, cross off", true, true, true, false, "node-a", "node-b", "node-a", "inapplicable"},
        {"node names differ in case", true, true, true, false, "node-a", "Node-A", "", "inapplicable"},
    };
    for (const Case& c : cases) {
        // Needed for the case without a row, since setPolicy, which also deletes, is not called
        // there.
        exec("DELETE FROM file_archive_policy");
        if (c.row)
            setPolicy(c.enabled, c.local, c.cross);
        const qint64 task = addTask({{"local_node", c.localNode}, {"src_node", c.srcNode}, {"dst_node", c.dstNode}});
        const qint64 file = addFile(task);
        const QJsonObject answer = plan(task, file);
        EXPECT_EQ(answer.value("state").toString(), QString::fromLatin1(c.state)) << c.name;
        EXPECT_FALSE(answer.value("frozen").toBool()) << c.name;
        // An inapplicable answer is compared whole: without a frozen plan it carries no
        // configuration.
        if (QLatin1String(c.state) == QLatin1String("inapplicable"))
            EXPECT_EQ(answer, archivePlanInapplicable(false, {})) << c.name;
        else
            EXPECT_EQ(answer.value("moduleReason").toString(), QStringLiteral("module_ready")) << c.name;
    }

    // A task seen from another tenant gets the same answer as a task id that does not exist, so
    // the reply does not reveal that the task is there.
    const qint64 task = addTask();
    const qint64 file = addFile(task);
    EXPECT_EQ(VyrnArchiveService(config_, conn()).archivePlanView(task, file, tenantId + 1),
              archivePlanQueryError("archive_legacy_task_not_found"));
    EXPECT_EQ(plan(999999, file), archivePlanQueryError("archive_legacy_task_not_found"));
}

}  // namespace

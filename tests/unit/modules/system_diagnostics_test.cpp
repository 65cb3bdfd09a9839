// The system diagnostics over a seeded database: which scope each caller gets and what each scope holds, counts
// limited to the tenant and taken against the database's clock, exact 64-bit byte counts, the settings-derived
// members, and a failing statement that gives 500 with one log line and nothing else.
#include "module_fixture.h"

#include "modules/vyrn_health.h"
#include "support/statement_plans.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>

#include <mutex>

namespace
{

// A Qt message handler is a plain function pointer and cannot capture, so the collected text has
// to live at namespace scope. Every access goes through g_warningsMutex, since Qt may call the
// handler from whichever thread logs.
QStringList g_warnings;
std::mutex g_warningsMutex;

// Stands in for Qt's handler while a test has it installed. Messages of other severities are
// dropped, not forwarded, so a test that counts warnings is not disturbed by debug or info output.
void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    if (type != QtWarningMsg)
        return;
    const std::lock_guard<std::mutex> lock(g_warningsMutex);
    g_warnings << msg;
}

// Seeds two tenants with deliberately uneven rows, so a count taken over the wrong scope gives a
// different number. The expected figures in the tests are sums over these rows; adding or changing
// a row here means recomputing them for both node and tenant scope.
class DiagnosticsTest : public ModuleTest
{
  protected:
    void SetUp() override
    {
        ModuleTest::SetUp();
        // Expiry times are set relative to this moment. The margins of 300 and 600 seconds keep a
        // live row live for the length of a test, while the row at minus 5 has already expired.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // One counter serves jobs, tasks, sessions and challenges, so ids never repeat: jobs take
        // J1 to J5, tasks T6 to T12, sessions S13 to S16 and challenges C17 to C20. It also keeps
        // idempotency_key and token_hash distinct.
        int n = 0;
        auto job = [&](qint64 tenant, const char* status) {
            insert("backend_job", {{"job_id", QStringLiteral("J%1").arg(++n)},
                                   {"scope_type", "tenant"},
                                   {"scope_key", QString::number(tenant)},
                                   {"job_type", "decrypt_on_download"},
                                   {"tenant_id", tenant},
                                   {"idempotency_key", QStringLiteral("K%1").arg(n)},
                                   {"status", status}});
        };
        // Jobs for the node come to 3 queued, 1 running and 1 failed; for tenantId alone they come
        // to 2, 0 and 1. The zero matters, because a status without rows must still be reported.
        job(tenantId, "queued");
        job(tenantId, "queued");
        job(tenantId, "failed");
        job(otherTenantId, "running");
        job(otherTenantId, "queued");
        auto task = [&](qint64 tenant, const char* status) {
            insert("task", {{"task_id", QStringLiteral("T%1").arg(++n)}, {"tenant_id", tenant}, {"status", status}});
        };
        // Of these five only W and R count as active, giving the tenant 5 in total and 2 active.
        // The other tenant adds one active W and one inactive X, which makes 7 and 3 for the node.
        for (const char* s : {"W", "R", "F", "C", "expired"})
            task(tenantId, s);
        task(otherTenantId, "W");
        task(otherTenantId, "X");
        auto session = [&](qint64 tenant, qint64 expires, QVariant revoked) {
            insert("auth_session", {{"session_id", QStringLiteral("S%1").arg(++n)},
                                    {"user_id", 7},
                                    {"corp_id", tenant == tenantId ? "corp-mod" : "4200000001"},
                                    {"tenant_id", tenant},
                                    {"token_hash", QByteArray::number(n)},
                                    {"last_seen_at", now},
                                    {"expires_at", expires},
                                    {"revoked_at", revoked}});
        };
        // Only the first of this tenant's three sessions is active: the second has expired and the
        // third is revoked although its expiry lies ahead. A default QVariant stands for a null
        // revoked_at. With the other tenant's session the node has 2.
        session(tenantId, now + 600, QVariant());
        session(tenantId, now - 5, QVariant());
        session(tenantId, now + 600, now);
        session(otherTenantId, now + 600, QVariant());
        // The spent argument names the timestamp column to fill, and nullptr leaves both
        // consumed_at and failed_at unset. Either one being set ends the challenge, so one stays
        // pending for this tenant and two for the node.
        auto challenge = [&](qint64 tenant, qint64 expires, const char* spent) {
            QVariantMap f{{"challenge_id", QStringLiteral("C%1").arg(++n)},
                          {"user_id", 7},
                          {"tenant_id", tenant},
                          {"method", "sms"},
                          {"expires_at", expires}};
            if (spent)
                f.insert(QLatin1String(spent), now);
            insert("auth_mfa_challenge", f);
        };
        challenge(tenantId, now + 300, nullptr);
        challenge(tenantId, now + 300, "consumed_at");
        challenge(tenantId, now + 300, "failed_at");
        challenge(otherTenantId, now + 300, nullptr);
        // Tenants get their module rows when they are created; these tests set their own.
        EXPECT_EQ(exec("DELETE FROM tenant_module_capability"), QString());
        auto capability = [&](qint64 tenant, const char* key, int enabled) {
            insert("tenant_module_capability",
                   {{"corp_id", "c"}, {"tenant_id", tenant}, {"module_key", key}, {"enabled", enabled}});
        };
        // Archive goes in before antivirus, yet the replies are expected with antivirus first, so
        // the order must come from the service and not from insertion. The disabled archive row
        // adds to tenantCount but not to enabledCount.
        capability(tenantId, "archive", 1);
        capability(otherTenantId, "archive", 0);
        capability(tenantId, "antivirus", 1);
        // The total is 2^53 + 1, the first whole number a double cannot hold. Passed through a
        // JSON number it would come back as 9007199254740992, so the test shows whether the count
        // stays exact.
        insert("storage_volume_state", {{"volume_key", "v-data"},
                                        {"volume_role", "data"},
                                        {"root_path", "/secret/root"},
                                        {"state", "normal"},
                                        {"bytes_total", Q_INT64_C(9007199254740993)},
                                        {"bytes_available", 5},
                                        {"reserve_target_inodes", 12},
                                        {"state_since", 77}});
        // Its key sorts before v-data, yet the node reply is expected to list the data volume
        // first, so volumes are not ordered by key.
        insert("storage_volume_state",
               {{"volume_key", "a-system"}, {"volume_role", "system"}, {"state", "stop"}, {"inodes_available", 42}});
        // Tenants get their account policy when they are created.
        EXPECT_EQ(
            exec("UPDATE account_policy SET password_min_len=12, captcha_enabled=1 WHERE tenant_id=?", {tenantId}),
            QString());
    }
    // Builds a new service for each call, so changes a test makes to config_ apply to the next
    // read. The status starts at 0, which means a service that never sets it fails the checks for
    // 200. Both out pointers may be null.
    QJsonObject read(const AuthUser& who, QString* err = nullptr, int* status = nullptr)
    {
        QString e;
        int s = 0;
        const QJsonObject r = VyrnSystemDiagnosticsService(config_, db_).read(who, {}, &e, &s);
        if (err)
            *err = e;
        if (status)
            *status = s;
        return r;
    }
    // Sorted so the comparison does not depend on the order of the object's members; the expected
    // lists must therefore be written in alphabetical order.
    static QStringList keys(const QJsonObject& o)
    {
        QStringList k = o.keys();
        k.sort();
        return k;
    }
};

TEST_F(DiagnosticsTest, NodeScopeForThePlatformAdministrator)
{
    // The spaces around the value must be trimmed away, since the identity below expects plain
    // b-42.
    qputenv("ZULVA_BUILD_ID", "  b-42 ");
    config_.xfer.pollIntervalMs = 500;
    int status = 0;
    const QJsonObject r = read(platformAdmin(), nullptr, &status);
    // Cleared before the first ASSERT, because a failing ASSERT returns from the test at once and
    // would leave the variable set for later tests in the same process.
    qunsetenv("ZULVA_BUILD_ID");
    ASSERT_EQ(status, 200);
    // Compares the full set of members, so one added to or dropped from the node reply fails here
    // until the list is updated.
    EXPECT_EQ(keys(r), (QStringList{"authentication", "configuration", "database", "generatedAt", "identity", "modules",
                                    "queues", "scope", "storageVolumes", "tasks", "workers"}));
    EXPECT_EQ(r.value("scope").toString(), QStringLiteral("node"));
    EXPECT_EQ(r.value("queues").toObject(), (QJsonObject{{"queued", 3}, {"running", 1}, {"failed", 1}}));
    EXPECT_EQ(r.value("tasks").toObject(), (QJsonObject{{"total", 7}, {"active", 3}}));
    EXPECT_EQ(r.value("modules").toArray(),
              (QJsonArray{QJsonObject{{"module", "antivirus"}, {"enabledCount", 1}, {"tenantCount", 1}},
                          QJsonObject{{"module", "archive"}, {"enabledCount", 1}, {"tenantCount", 2}}}));
    const QJsonObject auth = r.value("authentication").toObject();
    EXPECT_EQ(auth, (QJsonObject{{"activeSessions", 2}, {"pendingMfaChallenges", 2}, {"smsConfigured", false}}));
    const QJsonObject identity = r.value("identity").toObject();
    EXPECT_EQ(identity, (QJsonObject{{"productVersion", "1.7.0"},
                                     {"nodeId", "node-m"},
                                     {"tenantMode", "multi"},
                                     {"supervisionRole", "none"},
                                     {"buildId", "b-42"}}));
    const QJsonObject database = r.value("database").toObject();
    EXPECT_EQ(database.value("schema").toInt(), 87);
    EXPECT_EQ(database.value("expectedSchema").toInt(), 87);
    EXPECT_EQ(database.value("journalMode").toString(), QStringLiteral("wal"));
    // The size travels as a string like the other byte counts. A JSON number would make toString
    // give an empty string, which converts to 0 and fails.
    EXPECT_GT(database.value("databaseBytes").toString().toLongLong(), 0);
    EXPECT_TRUE(database.value("writable").toBool());
    const QJsonObject workers = r.value("workers").toObject();
    EXPECT_FALSE(workers.value("databaseReady").toBool()) << "no application object in this test";
    EXPECT_FALSE(workers.value("workersReady").toBool());
    // The same 500 ms setting shows up unchanged for the transfer worker but raised to 1000 for
    // the preview worker.
    EXPECT_EQ(workers.value("transfer").toObject().value("pollIntervalMs").toInt(), 500);
    EXPECT_EQ(workers.value("preview").toObject().value("pollIntervalMs").toInt(), 1000);
    const QJsonArray volumes = r.value("storageVolumes").toArray();
    ASSERT_EQ(volumes.size(), 2);
    const QJsonObject data = volumes.at(0).toObject();
    EXPECT_EQ(data.value("role").toString(), QStringLiteral("data"));
    EXPECT_EQ(data.value("bytesTotal").toString(), QStringLiteral("9007199254740993"));
    // The seeded row gives no inodes_available, and the reply must carry that as null, not as
    // zero, so an unknown count cannot be taken for an exhausted volume.
    EXPECT_TRUE(data.value("inodesAvailable").isNull());
    // Reserve target and state time are JSON numbers, unlike the byte and available inode counts;
    // toInt on a string would give 0.
    EXPECT_EQ(data.value("reserveTargetInodes").toInt(), 12);
    EXPECT_EQ(data.value("stateSince").toInteger(), 77);
    EXPECT_FALSE(QJsonDocument(r).toJson().contains("secret/root")) << "volume paths are not reported";
    EXPECT_EQ(volumes.at(1).toObject().value("inodesAvailable").toString(), QStringLiteral("42"));
    // Fixes the number of members per volume, so a new field, such as a path, cannot slip into the
    // reply unnoticed.
    EXPECT_EQ(volumes.at(1).toObject().size(), 13);
}

TEST_F(DiagnosticsTest, TenantScopeOnAMultiTenantNode)
{
    QString err;
    int status = 0;
    const QJsonObject r = read(tenantAdmin(), &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(keys(r),
              (QStringList{"authentication", "generatedAt", "modules", "queues", "scope", "storage", "tasks"}));
    EXPECT_EQ(r.value("scope").toString(), QStringLiteral("tenant"));
    // The tenant's usage report, with every volume's paths and probe error left out.
    const QJsonObject storage = r.value("storage").toObject();
    EXPECT_GT(storage.value("quotaBytes").toInteger(), 0);
    EXPECT_TRUE(storage.contains("waitingTaskCount"));
    const QJsonArray volumes = storage.value("volumes").toArray();
    // Without this an empty list would skip the loop below and the hidden fields would never be
    // checked.
    ASSERT_FALSE(volumes.isEmpty());
    for (const QJsonValue& v : volumes) {
        for (const char* hidden : {"rootPath", "rootPaths", "controlRootPath", "error"})
            EXPECT_FALSE(v.toObject().contains(QLatin1String(hidden))) << hidden;
        EXPECT_TRUE(v.toObject().contains("volumeKey"));
    }
    EXPECT_EQ(r.value("queues").toObject(), (QJsonObject{{"queued", 2}, {"running", 0}, {"failed", 1}}));
    EXPECT_EQ(r.value("tasks").toObject(), (QJsonObject{{"total", 5}, {"active", 2}}));
    // Archive has a tenantCount of 1 here against 2 in node scope, because the other tenant's row
    // is left out.
    EXPECT_EQ(r.value("modules").toArray(),
              (QJsonArray{QJsonObject{{"module", "antivirus"}, {"enabledCount", 1}, {"tenantCount", 1}},
                          QJsonObject{{"module", "archive"}, {"enabledCount", 1}, {"tenantCount", 1}}}));
    const QJsonObject auth = r.value("authentication").toObject();
    EXPECT_EQ(auth.value("activeSessions").toInt(), 1);
    EXPECT_EQ(auth.value("pendingMfaChallenges").toInt(), 1);
    const QJsonObject policy = auth.value("policy").toObject();
    // Fixes the size of the policy object as well as sampled values, so a policy column newly
    // exposed to tenants fails the test.
    EXPECT_EQ(policy.size(), 10);
    EXPECT_EQ(policy.value("passwordMinLength").toInt(), 12);
    EXPECT_TRUE(policy.value("captchaEnabled").toBool());
    EXPECT_FALSE(policy.value("smsEnabled").toBool());
}

// The tenant scope counts within one tenant of a node that holds many: every count of jobs, tasks or sessions
// searches an index led by the tenant, never one that walks the rows of every tenant in a status, nor the rows of
// all the tenant's tasks for the few a storage refusal holds.
TEST_F(DiagnosticsTest, TenantScopeCountsSearchIndexesLedByTheTenant)
{
    // Has to exist before the read, so that the statements the service runs are recorded. The test
    // then asks the database how it would execute each recorded count.
    zulvas_test::StatementTrace trace(db_);
    QString err;
    int status = 0;
    read(tenantAdmin(), &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    QStringList checked;
    for (const QString& sql : trace.statements()) {
        // Splitting on spaces, SELECT, COUNT(*) and FROM are parts 0 to 2, so part 3 is the table
        // name. A count written with different spacing or a different opening would pass by
        // unchecked.
        const QString table = sql.section(QLatin1Char(' '), 3, 3);
        if (!sql.startsWith(QLatin1String("SELECT COUNT(*) FROM ")) ||
            !QStringList{"backend_job", "task", "auth_session"}.contains(table))
            continue;
        SCOPED_TRACE(sql.toStdString());
        ASSERT_TRUE(sql.contains(QLatin1String("tenant_id=:")));
        static const QRegularExpression placeholder(QStringLiteral(":\\d+"));
        QString unbound = sql;
        // Counted before the replacement, one per occurrence. Each numbered placeholder becomes a
        // separate question mark, so a number used twice needs two bound values.
        const qsizetype binds = unbound.count(placeholder);
        unbound.replace(placeholder, QStringLiteral("?"));
        QSqlQuery q(db_);
        ASSERT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + unbound)) << q.lastError().text().toStdString();
        // EXPLAIN QUERY PLAN describes the statement without running the count, so a dummy 1 does
        // for each parameter.
        for (qsizetype i = 0; i < binds; ++i)
            q.addBindValue(1);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
        QStringList plan;
        // The fourth column of SQLite's query plan output holds the readable description of a
        // step.
        while (q.next())
            plan << q.value(3).toString();
        const QString text = plan.join(QStringLiteral("; "));
        // SQLite prints the index columns it searches in parentheses, in index order. The opening
        // parenthesis directly before tenant_id therefore shows that the index is led by the
        // tenant; an index led by status would print (status=? first.
        EXPECT_TRUE(text.contains(QStringLiteral("(tenant_id=?"))) << text.toStdString();
        EXPECT_FALSE(text.contains(QStringLiteral("SCAN "))) << text.toStdString();
        checked << sql;
    }
    // Guards against a loop that matched nothing and so passed without checking. The exact counts
    // also fail if the job count is split into several matching statements or the storage refusal
    // count is reworded.
    EXPECT_EQ(checked.filter(QStringLiteral("FROM backend_job")).size(), 1) << checked.join('\n').toStdString();
    EXPECT_EQ(checked.filter(QStringLiteral("storage_block_code")).size(), 1) << checked.join('\n').toStdString();
}

TEST_F(DiagnosticsTest, ScopeRefusals)
{
    QString err;
    int status = 0;
    EXPECT_TRUE(read(ordinaryUser(), &err, &status).isEmpty());
    EXPECT_EQ(status, 403);
    EXPECT_EQ(err, QStringLiteral("permission_denied"));

    // The administrator's role alone is not enough: with no tenant to limit the counts to, the
    // service refuses instead of falling back to node scope.
    AuthUser noTenant = tenantAdmin();
    noTenant.tenantId = 0;
    EXPECT_TRUE(read(noTenant, &err, &status).isEmpty());
    EXPECT_EQ(status, 403);

    // A single-tenant node gives its permitted callers node scope.
    config_.tenant.mode = QStringLiteral("single");
    config_.tenant.corpId = QStringLiteral("corp-mod");
    // The same caller who gets tenant scope on a multi-tenant node now gets the node's figures: a
    // task total of 7, including the other tenant's two, where tenant scope gave 5.
    const QJsonObject single = read(tenantAdmin(), &err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(single.value("scope").toString(), QStringLiteral("node"));
    EXPECT_EQ(single.value("tasks").toObject().value("total").toInt(), 7);
}

TEST_F(DiagnosticsTest, SettingsDerivedMembers)
{
    // Each case pairs a setting with two derived results. The preview interval is the larger of
    // pollMs and 1000, and managed needs both sync switched on and a role of exactly regulator or
    // park.
    struct Case {
        const char* name;
        int pollMs;
        bool sync;
        const char* role;
        int previewMs;
        bool managed;
    };
    const Case cases[] = {
        {"fast poll is floored for the preview", 500, true, "regulator", 1000, true},
        {"slow poll passes", 1500, true, "park", 1500, true},
        {"role is case-sensitive", 1000, true, "Park", 1000, false},
        {"other roles", 1000, true, "none", 1000, false},
        {"sync off", 1000, false, "regulator", 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config_.xfer.pollIntervalMs = c.pollMs;
        config_.supervision.sync.enabled = c.sync;
        config_.supervision.role = QString::fromLatin1(c.role);
        const QJsonObject workers = read(platformAdmin()).value("workers").toObject();
        EXPECT_EQ(workers.value("preview").toObject().value("pollIntervalMs").toInt(), c.previewMs);
        EXPECT_EQ(workers.value("supervisionSync").toObject().value("workerManaged").toBool(), c.managed);
    }
    config_.archive.rootDir = QStringLiteral("/srv/archive");
    config_.storage.admissionEnabled = true;
    // The last case of the loop leaves sync.enabled false, and supervisionSyncEnabled is expected
    // to match, so reordering the cases can change this result.
    EXPECT_EQ(read(platformAdmin()).value("configuration").toObject(),
              (QJsonObject{{"storageAdmissionEnabled", true},
                           {"recoveryReserveEnabled", false},
                           {"antivirusEnabled", true},
                           {"archiveEnabled", true},
                           {"cryptoEnabled", false},
                           {"supervisionSyncEnabled", false}}));
    // A build id of nothing but spaces is treated as unset: the member is left out entirely, not
    // sent as an empty string.
    qputenv("ZULVA_BUILD_ID", "   ");
    EXPECT_FALSE(read(platformAdmin()).value("identity").toObject().contains("buildId"));
    qunsetenv("ZULVA_BUILD_ID");
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM schema_version")), QString());
    EXPECT_EQ(read(platformAdmin()).value("database").toObject().value("schema").toInt(), 0);
}

TEST_F(DiagnosticsTest, AFailingStatementGivesOneLogLineAndNoPartialReply)
{
    // Dropping one table makes a single section of the reply fail while the tables behind the
    // others remain, which is what a partial reply would need.
    ASSERT_EQ(exec(QStringLiteral("DROP TABLE backend_job")), QString());
    {
        // The lock is held only for this block. The mutex is not recursive, so holding it through
        // the read would deadlock as soon as the service logged a warning on this thread.
        const std::lock_guard<std::mutex> lock(g_warningsMutex);
        g_warnings.clear();
    }
    // Installed after the setup and the drop, so only warnings raised around the read are counted.
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    QString err;
    int status = 0;
    const QJsonObject r = read(platformAdmin(), &err, &status);
    // The handler is global to the process, so it is put back before any assertion can end the
    // test early.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(r.isEmpty());
    EXPECT_EQ(status, 500);
    EXPECT_EQ(err, QStringLiteral("system_diagnostics_unavailable"));
    const std::lock_guard<std::mutex> lock(g_warningsMutex);
    ASSERT_EQ(g_warnings.size(), 1) << g_warnings.join('\n').toStdString();
    EXPECT_TRUE(g_warnings.first().startsWith(
        QStringLiteral("system diagnostics query failed code=system_diagnostics_unavailable detail=")));
    // The detail part has to name the missing table, so that the log tells which statement failed
    // while the caller sees only the general error code.
    EXPECT_TRUE(g_warnings.first().contains(QStringLiteral("backend_job")));
}

// Uses no fixture, so neither the payload nor the flag lookup may depend on a database. With no
// application running, the flag lookup must hand back the given fallback.
TEST(Liveness, PayloadAndFlagsWithoutAnApplication)
{
    EXPECT_EQ(vyrnLivenessPayload(), (QJsonObject{{"status", "ok"}, {"protocol", "vyr-liveness-v2"}}));
    EXPECT_EQ(readAppReadinessFlag(kVyrnDrogonDbReady, QStringLiteral("fallback")).toString(),
              QStringLiteral("fallback"));
}

}  // namespace

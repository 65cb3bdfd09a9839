// The storage policy, storage status, user cache and content cleanup routes through the real zulvas-drogon, on
// artifact rows written by SQL with their files under the server's data root: a policy change, a user's cache
// cleared, and a manual plan built by a dry run and executed until its bytes are gone.
#include "support/login_support.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace content_lifecycle_routes_test {

namespace
{

using zulvas_test::LoginServer;
using zulvas_test::LoginTestDb;

using server_api::kLogin;

// Each test gets its own server, database and data root, because GoogleTest builds a new fixture
// object per test. Requests go out with the administrator's token, while value() and preview()
// prepare and inspect rows and files behind the server's back.
class ContentLifecycleServer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        std::string failure;
        // A fatal assertion in SetUp keeps the test body from running, so the tests can rely on a
        // started server, a token and both ids.
        ASSERT_TRUE(server.initialise(QStringLiteral("single"), &failure)) << failure;
        ASSERT_TRUE(server.start(&failure)) << failure;
        // The login is sent with an empty token, since this call is what obtains one. The token it
        // returns authorises everything that goes through call().
        const auto r =
            httptest::apiCall(server.port(), "POST", kLogin,
                              std::string(R"({"username":"boot-admin","passwd":")") + LoginServer::kBootstrapPassword +
                                  R"(","corpId":")" + server.corpId().toStdString() + "\"}",
                              QString());
        token = r.body.value("data").toObject().value("token").toString();
        // A failed login has no data.token member and therefore yields an empty string, which is
        // caught here along with the raw reply.
        ASSERT_FALSE(token.isEmpty()) << r.raw;
        sql = std::make_unique<LoginTestDb>(server.dbPath());
        // Rows refer to the tenant and the user by numeric key, while the server is known here by
        // its corpId. A lookup without a match converts to 0, which the two checks below reject.
        tenantId = value("SELECT id FROM tenant_corp WHERE corp_id=?", {server.corpId()}).toLongLong();
        adminId = value("SELECT id FROM app_user WHERE username='boot-admin' AND tenant_id=?", {tenantId}).toLongLong();
        ASSERT_GT(tenantId, 0);
        ASSERT_GT(adminId, 0);
        // The server's first maintenance pass runs its own background plan shortly after start and would reclaim
        // the unleased copies this test writes; the rows go in once that pass has finished with its plan.
        ASSERT_TRUE(zulvas_test::waitForFirstMaintenancePlan(server.dbPath()))
            << "the first maintenance pass never finished its plan";
    }
    httptest::ApiReply call(const std::string& path, const std::string& body = "{}")
    {
        return httptest::apiCall(server.port(), "POST", path, body, token);
    }
    static QJsonObject data(const httptest::ApiReply& r)
    {
        return r.body.value("data").toObject();
    }
    // This helper runs both queries and writes. An SQL error is reported with its statement but
    // does not end the test, so callers that depend on an inserted id check it or go on with 0.
    QVariant value(const QString& text, const QVariantList& values = {})
    {
        QString err;
        const QVariant v = sql->exec(text, values, &err);
        EXPECT_TRUE(err.isEmpty()) << text.toStdString() << ": " << err.toStdString();
        return v;
    }
    // A preview artifact with its 10-byte file under the data root; an optional lease of `owner` expiring then.
    qint64 preview(const QString& name, const QString& owner = QString(), qint64 leaseExpiresAt = 0)
    {
        // The rows are written in order of dependency: the content object, then the artifact that
        // points to it, then the optional lease that points to both. The name has to be unique
        // within a test because the ids and the file path are built from it.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 object =
            value("INSERT INTO content_object(object_id, corp_id, tenant_id, origin_kind, origin_key, "
                  "created_at, updated_at) VALUES(?, ?, ?, 'preview', ?, ?, ?)",
                  {"CO" + name, server.corpId(), tenantId, name, now, now})
                .toLongLong();
        // The path is stored relative to the data root and joined with it further down. For the
        // name "loose" the row holds "previews/loose.png".
        const QString relative = QStringLiteral("previews/%1.png").arg(name);
        // The physical_size of 10 has to agree with the ten bytes written below, since the tests
        // compare released bytes with it.
        const qint64 artifact =
            value("INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, artifact_type, "
                  "relative_path, physical_size, manifest_state, state, created_at, updated_at) VALUES(?, ?, ?, ?, "
                  "'preview', ?, 10, 'committed', 'durable', ?, ?)",
                  {"CA" + name, object, server.corpId(), tenantId, relative, now, now})
                .toLongLong();
        const QString path = server.process().dataRoot() + QLatin1Char('/') + relative;
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        // The file is flushed and closed when f goes out of scope at the end of this function,
        // before the caller can send its next request.
        f.write("0123456789");
        // Without an owner no lease row is written, and the copy is then open to the cleanup plan.
        // With one, the expiry decides whether the copy counts as in use.
        if (!owner.isEmpty())
            value("INSERT INTO processing_lease(lease_id, content_object_id, artifact_id, corp_id, tenant_id, "
                  "lease_type, owner_type, owner_key, state, created_at, updated_at, heartbeat_at, expires_at) "
                  "VALUES(?, ?, ?, ?, ?, 'preview', 'user', ?, 'active', ?, ?, ?, ?)",
                  {"CL" + name, object, artifact, server.corpId(), tenantId, owner, now, now, now, leaseExpiresAt});
        // The disk path is kept under the artifact id so that a test can check the file itself
        // after the server reports it deleted.
        paths.insert(artifact, path);
        return artifact;
    }

    LoginServer server;
    QString token;
    // Being declared after the server, the connection is destroyed before it, so the database is
    // let go before the server object is torn down.
    std::unique_ptr<LoginTestDb> sql;
    qint64 tenantId = 0;
    qint64 adminId = 0;
    QHash<qint64, QString> paths;
};

}  // namespace

// The three parts share one database and their order counts. Clearing the user cache removes the
// stale copy first, which leaves the loose preview as the one candidate for the plan.
TEST_F(ContentLifecycleServer, PolicyStatusUserCacheAndAPlanEndToEnd)
{
    // The policy: the single node's tenant administrator may change the quota too.
    auto r = call("/api/v2/files/storage-policy/update", R"({"incompleteUploadDays":"3","storageQuotaBytes":2048})");
    ASSERT_EQ(r.status, 200) << r.raw;
    // The days were sent as the string "3" and come back as a number. The quota was sent as a
    // number and comes back as the string "2048", as do the byte counts further down.
    EXPECT_EQ(data(r).value("incompleteUploadDays"), QJsonValue(3));
    EXPECT_EQ(data(r).value("storageQuotaBytes"), QJsonValue("2048"));
    // Zero days is below the accepted range and is refused as a whole with 400.
    r = call("/api/v2/files/storage-policy/update", R"({"completedFileDays":0})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.value("err"), QJsonValue("bad_storage_policy"));

    // The user cache: the caller's copy whose lease ran out is cleared, the one being previewed stays.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The lease owner is matched by this key. For user id 1 it reads "user-1:preview".
    const QString owner = QStringLiteral("user-%1:preview").arg(adminId);
    // The stale lease ended a minute ago and the live one has an hour left, so neither changes
    // state while the test runs.
    const qint64 stale = preview("stale", owner, now - 60);
    const qint64 live = preview("live", owner, now + 3600);
    r = call("/api/v2/files/user-cache/summary");
    ASSERT_EQ(r.status, 200) << r.raw;
    // The summary lists both copies, and just the one with a running lease is counted as
    // protected.
    EXPECT_EQ(data(r).value("rows").toArray().size(), 2);
    EXPECT_EQ(data(r).value("protectedCount"), QJsonValue(1));
    r = call("/api/v2/files/user-cache/clear");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("clearedCount"), QJsonValue(1));
    EXPECT_EQ(data(r).value("releasedBytes"), QJsonValue("10"));
    // The files are checked on disk as well, because the counters alone would not show that the
    // right copy was deleted.
    EXPECT_FALSE(QFileInfo::exists(paths.value(stale)));
    EXPECT_TRUE(QFileInfo::exists(paths.value(live)));

    // A manual plan: the dry run marks the unleased preview reclaimable and plans it; execute deletes it.
    const qint64 loose = preview("loose");
    r = call("/api/v2/files/content-cleanup/dry-run");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject plan = data(r);
    EXPECT_EQ(plan.value("state"), QJsonValue("ready"));
    // One candidate is expected: the live preview is still leased and the stale one is already
    // gone.
    EXPECT_EQ(plan.value("candidateCount"), QJsonValue(1));
    // Execution names the plan that the dry run returned, so what is deleted is what was planned,
    // not a fresh selection.
    r = call("/api/v2/files/content-cleanup/execute",
             QJsonDocument(
                 QJsonObject{{"confirmation", "XWPYMGW_QEWDDZFN_KSIYGUJ_FEOKSPS"}, {"planId", plan.value("planId")}})
                 .toJson(QJsonDocument::Compact)
                 .toStdString());
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("state"), QJsonValue("completed"));
    EXPECT_EQ(data(r).value("releasedBytes"), QJsonValue("10"));
    EXPECT_FALSE(QFileInfo::exists(paths.value(loose)));
    // The leased copy has to survive the plan just as it survived the cache clearing.
    EXPECT_TRUE(QFileInfo::exists(paths.value(live)));

    // A limit of 0 is accepted, and the current plan is still reported even though no page of
    // plans is asked for.
    r = call("/api/v2/files/content-cleanup/status", R"({"limit":0})");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("total"), QJsonValue(1));
    EXPECT_EQ(data(r).value("lifecycleState"), QJsonValue("active"));
    EXPECT_EQ(data(r).value("currentPlan").toObject().value("planId"), plan.value("planId"));

    r = call("/api/v2/files/storage-status/read");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("corpId"), QJsonValue(server.corpId()));
    EXPECT_EQ(data(r).value("lastCleanupPlan").toObject().value("state"), QJsonValue("completed"));
    EXPECT_EQ(data(r).value("storageAccounting").toObject().value("completeScan"), QJsonValue(true));
    EXPECT_EQ(data(r).value("quotaBytes").toDouble(), 2048);
}

TEST_F(ContentLifecycleServer, ADryRunPlansACancelledUploadAndLeavesAStrayFileAlone)
{
    // A cancelled upload whose chunks still lie on disk (10, 20 and 30 bytes) but have no artifact row, and a file in
    // the task's directory that no record accounts for.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The task row carries the node name and task id that reappear in the directory path below.
    // That match lets the scan tie the files on disk to this task.
    const qint64 taskPk =
        value("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, creator_user_id, src_user, "
              "dst_user, status, approval_status, created_at, updated_at) VALUES('T-CANCELLED', ?, ?, 'node-test', "
              "'node-test', ?, 'boot-admin', 'bob', 'C', 'approved', ?, ?)",
              {server.corpId(), tenantId, adminId, now, now})
            .toLongLong();
    // Later rows refer to this id, so the test stops here if the insert gave none. The same holds
    // for the two ids that follow.
    ASSERT_GT(taskPk, 0);
    // The figures agree with the files written below: chunk_cnt is 3, the bitmap x'07' has its
    // three low bits set, and the size of 60 is 10 + 20 + 30.
    const qint64 filePk =
        value("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, stage, status, "
              "created_at, updated_at) VALUES(?, 'F-CANCELLED', 'a.bin', 60, 30, 3, x'07', 'U', 'C', ?, ?)",
              {taskPk, now, now})
            .toLongLong();
    ASSERT_GT(filePk, 0);
    // The object points back to the file through origin_key, which holds the primary key of the
    // task_file row as text.
    const qint64 object = value("INSERT INTO content_object(object_id, corp_id, tenant_id, origin_kind, origin_key, "
                                "created_at, updated_at) VALUES('CO-CANCELLED', ?, ?, 'task_file', ?, ?, ?)",
                                {server.corpId(), tenantId, QString::number(filePk), now, now})
                              .toLongLong();
    ASSERT_GT(object, 0);
    // The file and its object refer to each other. This half of the link is set afterwards because
    // the object's id did not exist when the file row was inserted.
    value("UPDATE task_file SET content_object_id=? WHERE id=?", {object, filePk});
    // For tenant id 1 this gives "/task/node-test/tenant-1/T-CANCELLED" under the data root.
    const QString taskDir =
        server.process().dataRoot() + QStringLiteral("/task/node-test/tenant-%1/T-CANCELLED").arg(tenantId);
    const QString chunks = taskDir + QStringLiteral("/F-CANCELLED/chunk");
    ASSERT_TRUE(QDir().mkpath(chunks));
    // An ASSERT inside the lambda leaves the lambda and not the test. A failed write is still
    // recorded as a failure, but the lines after the call go on running.
    const auto write = [](const QString& path, int size) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        ASSERT_EQ(f.write(QByteArray(size, 'x')), size);
    };
    // Chunk files are named by their index, counted from 0. Their different sizes add up to 60, so
    // a chunk left out of the sum would change the total.
    write(chunks + QStringLiteral("/0"), 10);
    write(chunks + QStringLiteral("/1"), 20);
    write(chunks + QStringLiteral("/2"), 30);
    // The stray file lies beside the upload's own directory. Its 7 bytes cannot be confused with
    // the chunk sizes in the totals.
    const QString stray = taskDir + QStringLiteral("/stray.part");
    write(stray, 7);

    // The dry run scans the tenant's storage first: the chunks become a reclaimable artifact of 60 bytes, the stray
    // file is reported, and only the chunks are a candidate.
    auto r = call("/api/v2/files/content-cleanup/dry-run");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject plan = data(r);
    EXPECT_EQ(plan.value("state"), QJsonValue("ready"));
    EXPECT_EQ(plan.value("candidateCount"), QJsonValue(1));
    // The three chunks make up one candidate of 10 + 20 + 30 bytes, and the stray 7 bytes are
    // counted apart from it.
    EXPECT_EQ(plan.value("candidateBytes"), QJsonValue("60"));
    EXPECT_EQ(plan.value("untrackedProtectedBytes"), QJsonValue("7"));
    // Three columns are joined into one value because the helper returns a single one. In SQL a
    // NULL in any of them makes the whole result NULL, so a missing reason fails the comparison
    // too.
    EXPECT_EQ(value("SELECT classification||'|'||protected_reason||'|'||physical_size FROM storage_inventory_entry "
                    "WHERE relative_locator LIKE '%stray.part'")
                  .toString(),
              QStringLiteral("untracked_protected|untracked_managed_file|7"));

    // Execution needs the confirmation word.
    const auto execute = [&](const QString& word) {
        // Both attempts use the same plan id, so the confirmation word is the sole difference
        // between them.
        return call("/api/v2/files/content-cleanup/execute",
                    QJsonDocument(QJsonObject{{"confirmation", word}, {"planId", plan.value("planId")}})
                        .toJson(QJsonDocument::Compact)
                        .toStdString());
    };
    // The refusal must leave the chunks in place and the plan usable, as the next call executes
    // that same plan.
    r = execute(QStringLiteral("yes"));
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_TRUE(QFileInfo::exists(chunks));
    r = execute(QStringLiteral("XWPYMGW_QEWDDZFN_KSIYGUJ_FEOKSPS"));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("state"), QJsonValue("completed"));
    // Three files are released but the count is 1, because the chunks of a file form a single
    // artifact.
    EXPECT_EQ(data(r).value("releasedCount"), QJsonValue(1));
    EXPECT_EQ(data(r).value("releasedBytes"), QJsonValue("60"));
    // The chunk directory itself must be gone, not just the files in it.
    EXPECT_FALSE(QFileInfo::exists(chunks));
    EXPECT_TRUE(QFileInfo::exists(stray));
    // The test inserted no artifact row, so this one was created by the dry run's scan. Execution
    // keeps the row and marks it deleted.
    EXPECT_EQ(
        value("SELECT state FROM content_artifact WHERE artifact_type='chunk' AND file_pk=?", {filePk}).toString(),
        QStringLiteral("deleted"));

    r = call("/api/v2/files/content-cleanup/status", R"({"limit":0})");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(data(r).value("currentPlan").toObject().value("planId"), plan.value("planId"));
    EXPECT_EQ(data(r).value("currentPlan").toObject().value("releasedBytes"), QJsonValue("60"));
}

}  // namespace content_lifecycle_routes_test

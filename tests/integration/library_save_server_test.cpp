// Saving a received task file into the library and deleting it again, through the real zulvas-drogon: the save
// answers the reference row and a second save the same row; the saved file, published as a workspace resource, is
// being read by a slow client when its owner deletes it, and that body ends short.
#include "core/vyrn_config.h"
#include "storage/vyrn_content_ledger.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <string>

namespace library_save_server_test {

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

using server_api::kSave;
const std::string kDelete = "/api/v2/files/library-files/delete";
// 24 MiB, or 25165824 bytes: large enough that a rate-limited download is still running when the
// delete arrives. It must agree with the chunk values seeded in task_file.
constexpr qint64 kSize = 24 * 1024 * 1024;

// One server process and one seeded database serve the whole suite. Setup problems are collected
// in failure_ and reported by SetUp, before a test body runs.
class LibrarySaveServer : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        proc_ = new ServerProcess;
        failure_ = new std::string;
        s_ = new State;
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*proc_);
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            // Leaves the server unstarted. The three objects already exist, so SetUp can read the
            // message and the teardown can delete them.
            return;
        }
        s_->dbPath = init.dbPath;
        s_->corpId = init.corpId;
        s_->node = init.nodeId;
        // Seeding comes before the server starts listening, so its first pass already finds
        // complete rows. On failure, seed has filled failure_ itself.
        if (!seed(QString::fromUtf8(init.sessionPepper)))
            return;
        zulvas_test::startListening(*proc_, init.configPath, failure_);
    }
    // Task T6 of the administrator to bob on this node, finished and approved, with one clean file whose final
    // content lies under the data root and is referenced; workspace W1 with bob as an active member.
    static bool seed(const QString& pepper)
    {
        TestSql conn(s_->dbPath);
        // The seeder works on the same connection as the ledger service below and gets the session
        // pepper so that bob's token matches what the server expects.
        OrgSeeder org(conn.db(), pepper.toUtf8());
        const QString corp = s_->corpId;
        s_->tenant = org.tenant(corp);
        const qint64 admin = org.user(s_->tenant, corp, QStringLiteral("admin"), QStringLiteral("admin"));
        s_->bob = org.user(s_->tenant, corp, QStringLiteral("bob"));
        s_->bobToken = org.tenantSession(s_->bob, s_->tenant, corp);
        // Relative to the data root and built from the tenant's id, so the tenant must be created
        // first. For tenant 1 it reads task/<node>/tenant-1/T6/F000001/final.
        s_->storageKey = QStringLiteral("task/%1/tenant-%2/T6/F000001/final").arg(s_->node).arg(s_->tenant);
        const QString path = proc_->dataRoot() + QLatin1Char('/') + s_->storageKey;
        // Opening a QFile for writing does not create missing directories.
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        // write returns the number of bytes taken, so a short write counts as a failure too.
        if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray(kSize, 'b')) != kSize) {
            *failure_ = "could not write the task file";
            return false;
        }
        // Closing flushes the content to disk before it is registered and served.
        f.close();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // The task carries two names, task_id 'T6' and display_no '000001'; the test saves once by
        // each.
        const qint64 task = org.exec(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, src_node, "
                                                    "display_no, creator_user_id, status, approval_status, "
                                                    "created_at, updated_at) "
                                                    "VALUES('T6', ?, ?, ?, '000001', ?, 'F', 'approved', ?, ?)"),
                                     {corp, s_->tenant, s_->node, admin, now, now})
                                .toLongLong();
        const qint64 object = org.exec(QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, "
                                                      "logical_size, origin_kind, origin_key, created_at, updated_at) "
                                                      "VALUES('CO-T6', ?, ?, ?, 'task_file', 'T6', ?, ?)"),
                                       {corp, s_->tenant, kSize, now, now})
                                  .toLongLong();
        // The values fit together: 25165824 / 1048576 = 24 chunks, and the bitmap x'ffffff' has 24
        // set bits, one for each. A change of kSize has to change these as well.
        const qint64 file =
            org.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, "
                                    "chunk_size, chunk_cnt, chunk_bitmap, stage, status, "
                                    "content_object_id, created_at, updated_at) VALUES(?, 'F000001', "
                                    "'big.bin', ?, '', 1048576, 24, x'ffffff', 'F', 'F', ?, ?, ?)"),
                     {task, kSize, object, now, now})
                .toLongLong();
        org.exec(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                                "created_at) VALUES(?, ?, ?, 'T6', 'bob', ?, ?)"),
                 {task, corp, s_->tenant, s_->node, now});
        // The scan record names the same file three ways: target_id as text, file_pk as a number
        // and the storage key.
        org.exec(
            QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                           "file_pk, storage_key, status, reason_code, engine_version, signature_version, "
                           "signature_db_updated_at, updated_at) VALUES(?, ?, 'task_file', ?, ?, ?, ?, 'clean', "
                           "'virus_scan_clean', 'e1', 's1', 1, 1)"),
            {corp, s_->tenant, QString::number(file), task, file, s_->storageKey});
        // Referenced by its sender and recipient as delivered content is, so that no maintenance pass of the
        // server takes it for unreferenced content.
        {
            VyrnConfig ledgerConfig;
            // Only the node and the data root are set; the rest of the configuration keeps its
            // defaults. The task and file rows must already exist, since registration is given
            // their ids.
            ledgerConfig.nodeId = s_->node;
            ledgerConfig.dataRoot = proc_->dataRoot();
            QString err;
            if (!VyrnContentLedgerService(ledgerConfig, conn.db()).registerTaskFileContent(task, file, &err)) {
                *failure_ = "content registration failed: " + err.toStdString();
                return false;
            }
        }
        // The administrator owns the workspace, so bob reaches it through the member row that
        // follows, not as its owner.
        org.exec(QStringLiteral("INSERT INTO project_workspace(corp_id, tenant_id, workspace_id, name, owner_user_id, "
                                "status, created_at, updated_at) VALUES(?, ?, 'W1', 'W1', ?, 'active', 1, 1)"),
                 {corp, s_->tenant, admin});
        org.exec(QStringLiteral("INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, "
                                "status, created_at, updated_at) VALUES(?, ?, 'W1', ?, 'active', 1, 1)"),
                 {corp, s_->tenant, s_->bob});
        // Checked once for the inserts above, which are not tested one by one.
        if (!org.error().isEmpty()) {
            *failure_ = "seeding failed: " + org.error().toStdString();
            return false;
        }
        return true;
    }
    static void TearDownTestSuite()
    {
        delete proc_;
        delete failure_;
        delete s_;
    }
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no request goes to a
        // server that never started.
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }
    // Requests go out as bob, the task's recipient and later the owner of the library file.
    static httptest::ApiReply call(const std::string& target, const std::string& body)
    {
        return httptest::apiCall(proc_->port(), "POST", target, body, s_->bobToken);
    }
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        // The connection lives only for this call, so the test holds none of its own while the
        // server works on the database.
        TestSql conn(s_->dbPath);
        return conn.exec(sql, values);
    }
    // Filled during setup and then read by the test, which needs the ids, the token and the
    // storage key to build requests and expectations.
    struct State {
        QString dbPath, corpId, node, storageKey, bobToken;
        qint64 tenant = 0, bob = 0;
    };
    static ServerProcess* proc_;
    static std::string* failure_;
    static State* s_;
};

ServerProcess* LibrarySaveServer::proc_ = nullptr;
std::string* LibrarySaveServer::failure_ = nullptr;
LibrarySaveServer::State* LibrarySaveServer::s_ = nullptr;

TEST_F(LibrarySaveServer, ASavedFileIsDeletedWhileItIsBeingRead)
{
    auto r = call(kSave, R"({"taskId":"T6","fileId":"F000001"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    QJsonObject saved = r.body.value("data").toObject();
    const QString fileId = saved.value("fileId").toString();
    ASSERT_FALSE(fileId.isEmpty());
    // The default of true makes a missing field fail here; the second save uses the default of
    // false for the same reason.
    EXPECT_FALSE(saved.value("existing").toBool(true));
    EXPECT_EQ(saved.value("storageBackend").toString(), "reference");
    // The library row points at the task file's own content, not at a second copy under another
    // key.
    EXPECT_EQ(saved.value("storageKey").toString(), s_->storageKey);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.operation' AND "
                                    "action_key='file.library.save'"))
                  .toLongLong(),
              1);

    // This time the task is named by its display number, which must resolve to the same task and
    // so to the same library row.
    r = call(kSave, R"({"taskId":"000001","fileId":"F000001"})");
    ASSERT_EQ(r.status, 200) << r.raw;
    saved = r.body.value("data").toObject();
    EXPECT_EQ(saved.value("fileId").toString(), fileId);
    EXPECT_TRUE(saved.value("existing").toBool());

    // Published in the workspace, read slowly: the whole body would take about 24 seconds at this rate.
    const QString resource = QString::number(
        scalar(QStringLiteral("INSERT INTO project_workspace_resource(corp_id, tenant_id, workspace_id, resource_type, "
                              "file_id, permission_mode, created_at) VALUES(?, ?, 'W1', 'libraryFile', ?, 'read', 1)"),
               {s_->corpId, s_->tenant, fileId})
            .toLongLong());
    // The first arg fills %1 with the port, then the two-argument call fills %2 and %3 together
    // with the resource row's id and the library file id.
    const QString url =
        QStringLiteral("http://127.0.0.1:%1/group-resource/download/W1/%2/%3").arg(proc_->port()).arg(resource, fileId);
    QTemporaryDir tmp;
    const QString out = tmp.filePath(QStringLiteral("body"));
    QProcess slow;
    // curl runs as a separate process, so the transfer goes on while the test sends the delete. If
    // it hangs, timeout ends it after 120 seconds with exit code 124.
    slow.start(QStringLiteral("timeout"), QStringList{"120", "curl", "-sS", "-o", out, "--limit-rate", "1M", "-H",
                                                      QStringLiteral("Authorization: Bearer ") + s_->bobToken, url});
    ASSERT_TRUE(slow.waitForStarted());
    QDeadlineTimer started(30000);
    // Waits for the first bytes on disk, but gives up when 30 seconds have passed or curl has
    // already exited.
    while (QFileInfo(out).size() < 1 && !started.hasExpired() && slow.state() == QProcess::Running)
        QThread::msleep(50);
    ASSERT_GT(QFileInfo(out).size(), 0) << "the body had begun";

    // The body becomes {"id":"<fileId>"}; the second delete below sends the same value under the
    // key fileId.
    r = call(kDelete, R"({"id":")" + fileId.toStdString() + "\"}");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject deleted = r.body.value("data").toObject();
    EXPECT_TRUE(deleted.value("deleted").toBool());
    // The default of -1 tells a missing count from a real 0. No share link was created, and the
    // one removed reference is the workspace resource inserted above.
    EXPECT_EQ(deleted.value("shareLinksRevoked").toInt(-1), 0);
    EXPECT_EQ(deleted.value("groupReferencesRemoved").toInt(-1), 1);
    ASSERT_TRUE(slow.waitForFinished(115000));
    // curl exits with an error when a body stops before its announced length, so a nonzero code
    // shows that the client noticed the cut.
    EXPECT_NE(slow.exitCode(), 0) << "the transfer ended short";
    EXPECT_NE(slow.exitCode(), 124) << "ended by the deletion, not by the timeout";
    EXPECT_LT(QFileInfo(out).size(), kSize);
    // The row is kept and only marked, so its status can still be read after the delete.
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM file_library WHERE file_id=?"), {fileId}).toString(),
              "deleted");

    // Although the row is still in the table, a deleted file is answered as not found, so
    // repeating the delete does not succeed twice.
    r = call(kDelete, R"({"fileId":")" + fileId.toStdString() + "\"}");
    EXPECT_EQ(r.status, 404) << r.raw;
    EXPECT_EQ(r.body.value("err").toString(), "file_not_found");
}

}  // namespace

}  // namespace library_save_server_test

// The real zulvas-drogon with an archive root, whose archive worker archives two finished tasks from alice to bob:
// the byte proxy serves the archived copy to bob and the administrator and not to another user; the permanent
// delete refuses while a download lease holds and for a user who is no administrator, then removes the copy with
// its user-operation audit, after which the copy can no longer be downloaded and a repeat answers from the
// tombstone; of two deletes of one record sent at once, one deletes.
#include "archive/vyrn_archive.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "storage/vyrn_content_ledger.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <string>
#include <thread>
#include <vector>

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

// The archive id is appended to this path, while the delete route takes it in the JSON body.
const std::string kDownload = "/api/v2/files/archive-records/download/";
constexpr char kDelete[] = "/api/v2/files/archive-records/permanent-delete";

// The tests share one server process, one database and two archived files, and they use them up:
// the first downloads T1's copy, the second deletes it, and the third deletes T2's. They therefore
// have to run in the order they are written. State outside the server is checked through scalar()
// and the file system, behaviour through download() and remove().
class ArchiveDeleteServer : public ::testing::Test
{
  protected:
    // The steps depend on each other: write the configuration, let the program create the
    // database, seed it while no server is running, start the server, then wait until its worker
    // has archived both files. A step that fails puts its reason in failure_ and returns, and
    // SetUp then fails each test with that text.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        proc_ = new ServerProcess;
        failure_ = new std::string;
        s_ = new State;
        QJsonObject json = zulvas_test::minimalValidConfig(proc_->dataRoot());
        const QString work = proc_->workDir();
        s_->archiveRoot = work + QStringLiteral("/archive");
        zulvas_test::setConfigValue(json, QStringLiteral("archive.rootDir"), s_->archiveRoot);
        zulvas_test::setConfigValue(json, QStringLiteral("xfer.pollIntervalMs"), 2000);
        zulvas_test::setConfigValue(json, QStringLiteral("storage.controlStatePath"),
                                    work + QStringLiteral("/state/control.json"));
        const QString configPath =
            zulvas_test::writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), json);
        // A separate run that creates the database and exits; seed() opens that database directly
        // afterwards.
        const zulvas_test::ProcessResult init =
            proc_->run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
        if (!init.finished || init.exitCode != 0) {
            *failure_ = "--init-db failed: " + init.err.toStdString();
            return;
        }
        // The test process calls the same services and path functions as the server, so the node
        // id, data root, database, corp and archive root here must match the JSON file. Otherwise
        // seed() would write the files where the server does not look.
        VyrnConfig& c = s_->config;
        c.nodeId = json.value(QStringLiteral("nodeId")).toString();
        c.dataRoot = proc_->dataRoot();
        c.dbPath = json.value(QStringLiteral("dbPath")).toString();
        c.tenant.corpId = json.value(QStringLiteral("tenant")).toObject().value(QStringLiteral("corpId")).toString();
        c.archive.rootDir = s_->archiveRoot;
        // Deliberately a different file from the one in the server's configuration, so the two
        // processes do not share their control state.
        c.storage.controlStatePath = work + QStringLiteral("/state/test-control.json");
        // The seeded sessions have to be made with the server's own pepper, or it would not
        // recognise their tokens.
        const QByteArray pepper =
            json.value(QStringLiteral("auth")).toObject().value(QStringLiteral("sessionPepper")).toString().toUtf8();
        if (!seed(pepper))
            return;
        // The wait is skipped if the process could not be started. In both cases stop() supplies
        // the process's error output for the message.
        if (!proc_->start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("--port"), QString::number(proc_->port())}) ||
            !proc_->waitForListening()) {
            *failure_ = "server did not start: " + proc_->stop().err.toStdString();
            return;
        }
        // The worker takes one job per tick.
        QString statuses;
        // Up to 1800 polls of 100 ms, so about three minutes at most. The loop ends early only
        // when exactly two records exist and both have succeeded; a failed record makes it run to
        // the limit, and the message then shows the statuses last seen.
        for (int poll = 0; poll < 1800 && statuses != QLatin1String("success,success"); ++poll) {
            QThread::msleep(100);
            statuses = scalar(QStringLiteral("SELECT group_concat(status, ',') FROM (SELECT status FROM "
                                             "file_archive_record ORDER BY task_id)"))
                           .toString();
        }
        if (statuses != QLatin1String("success,success"))
            *failure_ = "the worker did not archive both tasks: " + statuses.toStdString();
    }
    // Prepares two finished tasks directly in the database and on disk, and queues both for
    // archiving. It returns false after setting failure_, which stops the setup before the server
    // is started.
    static bool seed(const QByteArray& pepper)
    {
        TestSql conn(s_->config.dbPath);
        OrgSeeder org(conn.db(), pepper);
        const QString corp = s_->config.tenant.corpId;
        s_->tenant = org.tenant(corp);
        // Each user has a role in the tests: alice sends, bob receives, carol is in the same
        // tenant but has no part in the tasks, and boss is the administrator. Alice gets no
        // session because no request is made as her.
        const qint64 alice = org.user(s_->tenant, corp, QStringLiteral("alice"));
        const qint64 bob = org.user(s_->tenant, corp, QStringLiteral("bob"));
        const qint64 carol = org.user(s_->tenant, corp, QStringLiteral("carol"));
        s_->boss = org.user(s_->tenant, corp, QStringLiteral("boss"), QStringLiteral("admin"));
        s_->bobToken = org.tenantSession(bob, s_->tenant, corp);
        s_->carolToken = org.tenantSession(carol, s_->tenant, corp);
        s_->bossToken = org.tenantSession(s_->boss, s_->tenant, corp);
        // Turns archiving on for this tenant, ahead of the tasks being queued.
        org.exec(QStringLiteral("INSERT INTO file_archive_policy(corp_id, tenant_id, enabled, created_at, updated_at) "
                                "VALUES(?, ?, 1, 1, 1)"),
                 {corp, s_->tenant});
        for (int n = 1; n <= 2; ++n) {
            const QString taskId = QStringLiteral("T%1").arg(n);
            // The two files differ in length, 200001 and 200002 bytes, and in content, so one
            // cannot pass for the other. Every 97th byte is a letter that depends on n: for T1
            // byte 0 is 'b' and byte 97 is 'u', since (97 + 1) % 26 is 20.
            QByteArray content(200000 + n, 'x');
            for (int i = 0; i < content.size(); i += 97)
                content[i] = char('a' + (i + n) % 26);
            s_->contents.push_back(content);
            const qint64 taskPk =
                org.exec(
                       QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, "
                                      "creator_user_id, src_user, dst_user, dst_type, approval_status, status, stage, "
                                      "created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, 'alice', 'bob', 'user', "
                                      "'approved', 'F', 'D', 1, 1)"),
                       {taskId, corp, s_->tenant, s_->config.nodeId, s_->config.nodeId, alice})
                    .toLongLong();
            // The file is smaller than one chunk of 1048576 bytes, so it has one chunk, and the
            // bitmap has that one bit set. Size and hash are those of the bytes written below.
            const qint64 filePk =
                org.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, "
                                        "chunk_size, chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                                        "VALUES(?, 'F000001', 'a b.txt', ?, ?, 1048576, 1, x'01', 'D', 'F', 1, 1)"),
                         {taskPk, content.size(),
                          QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex())})
                    .toLongLong();
            // The path comes from the program's own function, so the file lies where the server
            // will look for it.
            const QString finalPath =
                taskFinalPath(s_->config, s_->config.nodeId, tenantKey(s_->tenant), taskId, QStringLiteral("F000001"));
            QDir().mkpath(QFileInfo(finalPath).absolutePath());
            QFile out(finalPath);
            if (!out.open(QIODevice::WriteOnly) || out.write(content) != content.size()) {
                *failure_ = "could not write the task file";
                return false;
            }
            // Closing flushes the buffered bytes, so the registration that follows finds the whole
            // file on disk.
            out.close();
            QString err;
            if (!VyrnContentLedgerService(s_->config, conn.db()).registerTaskFileContent(taskPk, filePk, &err)) {
                *failure_ = "content registration failed: " + err.toStdString();
                return false;
            }
            // Records the file as scanned and clean before it is queued. The target id is the
            // file's row id written as text.
            org.exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                    "task_pk, file_pk, file_size, sha256, status, engine_version, signature_version, "
                                    "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                                    "VALUES(?, ?, 'task_file', ?, ?, ?, ?, '', 'clean', 'e1', 's1', 1, 1, 1, 1)"),
                     {corp, s_->tenant, QString::number(filePk), taskPk, filePk, content.size()});
            // This only queues the job; the copying is done by the worker once the server runs.
            if (!VyrnArchiveService(s_->config, conn.db())
                     .enqueueArchiveTask(taskPk, QStringLiteral("background"), &err)) {
                *failure_ = "enqueue failed: " + err.toStdString();
                return false;
            }
        }
        // The seeder's statements are not checked one by one above; an error in any of them is
        // picked up here.
        if (!org.error().isEmpty()) {
            *failure_ = "seeding failed: " + org.error().toStdString();
            return false;
        }
        return true;
    }
    // The server process goes first, while the state it was built from still exists.
    static void TearDownTestSuite()
    {
        delete proc_;
        delete failure_;
        delete s_;
    }
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }

    // Opens a new connection for each call, so it sees what the running server has committed so
    // far.
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        TestSql conn(s_->config.dbPath);
        return conn.exec(sql, values);
    }
    // Sends a hand-written GET and returns the raw response, so the tests can compare headers and
    // the exact body. An empty optional means there was no response, and callers check for that
    // before reading it.
    static std::optional<httptest::Response> download(const std::string& archiveId, const QString& token)
    {
        return httptest::roundTrip(proc_->port(), "GET " + kDownload + archiveId +
                                                      " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                                                      token.toStdString() + "\r\n\r\n");
    }
    // The last test calls this from two threads at once, so it must not store anything in the
    // fixture.
    static httptest::ApiReply remove(const std::string& archiveId, const QString& token)
    {
        return httptest::apiCall(proc_->port(), "POST", kDelete, R"({"archiveId":")" + archiveId + R"("})", token);
    }
    // Where the worker puts the copy of the task's file.
    static QString copyPathOf(const QString& taskId)
    {
        return QDir(s_->archiveRoot)
            .filePath(archiveRelativePath(s_->config.nodeId, tenantKey(s_->tenant), taskId, QStringLiteral("F000001")));
    }
    // Reads the location from the archive record, where copyPathOf() works it out from the task
    // id. With no record or no path the result stays empty; joining an empty name would give the
    // archive root itself.
    static QString copyPath(const QString& archiveId)
    {
        const QString rel =
            scalar(QStringLiteral("SELECT archive_rel_path FROM file_archive_record WHERE archive_id=?"), {archiveId})
                .toString();
        return rel.isEmpty() ? QString() : QDir(s_->archiveRoot).filePath(rel);
    }

    // contents is filled in task order, so contents[0] belongs to T1 and contents[1] to T2.
    struct State {
        VyrnConfig config;
        QString archiveRoot;
        qint64 tenant = 0;
        qint64 boss = 0;
        QString bobToken, carolToken, bossToken;
        std::vector<QByteArray> contents;
    };
    static ServerProcess* proc_;
    static std::string* failure_;
    static State* s_;
};

ServerProcess* ArchiveDeleteServer::proc_ = nullptr;
std::string* ArchiveDeleteServer::failure_ = nullptr;
ArchiveDeleteServer::State* ArchiveDeleteServer::s_ = nullptr;

TEST_F(ArchiveDeleteServer, TheReceiverAndTheAdministratorDownloadTheArchivedCopy)
{
    for (const QString* token : {&s_->bobToken, &s_->bossToken}) {
        // An archive id is the task id and the file id joined by a hyphen.
        const auto r = download("T1-F000001", *token);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, 200);
        // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 200001
        // bytes.
        EXPECT_TRUE(r->body == s_->contents[0].toStdString());
        // The name contains a space: the plain form keeps it inside quotes, and the extended form
        // encodes it as %20.
        EXPECT_EQ(r->header("Content-Disposition"), "attachment; filename=\"a b.txt\"; filename*=UTF-8''a%20b.txt");
    }
    const auto stranger = download("T1-F000001", s_->carolToken);
    ASSERT_TRUE(stranger.has_value());
    // Carol is told the copy does not exist instead of that she may not have it.
    EXPECT_EQ(stranger->status, 404);
}

TEST_F(ArchiveDeleteServer, AnAdministratorDeletesTheCopyForGood)
{
    // The path is read now because it is needed again after the delete, to show that the file has
    // gone.
    const QString path = copyPath(QStringLiteral("T1-F000001"));
    ASSERT_TRUE(QFileInfo(path).isFile()) << path.toStdString();
    // Counting from here keeps the check below independent of any earlier records of this action.
    const qint64 audits =
        scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE action_key='archive.delete'")).toLongLong();

    // A download in progress (its lease written here) holds the delete off; an ordinary user is refused anyway.
    const QVariant artifact =
        scalar(QStringLiteral("SELECT archive_artifact_id FROM file_archive_record WHERE archive_id='T1-F000001'"));
    const QVariant object =
        scalar(QStringLiteral("SELECT content_object_id FROM content_artifact WHERE id=?"), {artifact});
    // The lease is active and runs for another 300 seconds, so it is certain to hold during the
    // next call.
    scalar(QStringLiteral("INSERT INTO processing_lease(lease_id, content_object_id, artifact_id, corp_id, tenant_id, "
                          "lease_type, owner_type, owner_key, state, created_at, updated_at, heartbeat_at, expires_at) "
                          "VALUES('L-busy', ?, ?, ?, ?, 'download', 'archive_stream', 'T1-F000001:x', 'active', 1, 1, "
                          "1, ?)"),
           {object, artifact, s_->config.tenant.corpId, s_->tenant, QDateTime::currentSecsSinceEpoch() + 300});
    auto r = remove("T1-F000001", s_->bossToken);
    EXPECT_EQ(r.status, 409) << r.raw;
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("archive_download_in_progress"));
    // The lease is released before carol tries, so her 403 can only come from the missing
    // permission and not from a busy copy.
    scalar(QStringLiteral("UPDATE processing_lease SET state='released' WHERE lease_id='L-busy'"));
    r = remove("T1-F000001", s_->carolToken);
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("permission_denied"));
    // Neither refusal may have touched the file.
    EXPECT_TRUE(QFileInfo(path).isFile());

    r = remove("T1-F000001", s_->bossToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QJsonObject data = r.body.value("data").toObject();
    EXPECT_EQ(data.value("archiveId").toString(), QStringLiteral("T1-F000001"));
    EXPECT_EQ(data.value("status").toString(), QStringLiteral("deleted"));
    EXPECT_FALSE(data.value("alreadyDeleted").toBool());
    // The bytes reported as released are the size of the archived copy, 200001 for T1.
    EXPECT_EQ(data.value("releasedBytes").toInteger(), s_->contents[0].size());
    EXPECT_FALSE(QFileInfo::exists(path));
    // The record is kept as a tombstone naming who deleted it and when, and its time must equal
    // the one in the reply. If any of the three columns were NULL, the joined text would be NULL
    // and the comparison would fail.
    EXPECT_EQ(scalar(QStringLiteral("SELECT status || '/' || deleted_by || '/' || deleted_at FROM file_archive_record "
                                    "WHERE archive_id='T1-F000001'"))
                  .toString(),
              QStringLiteral("deleted/%1/%2").arg(s_->boss).arg(data.value("deletedAt").toInteger()));
    // The artifact row also stays, marked as deleted, while the archive's reference to the content
    // must no longer be active.
    EXPECT_EQ(scalar(QStringLiteral("SELECT state FROM content_artifact WHERE id=?"), {artifact}).toString(),
              QStringLiteral("deleted"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE reference_type='archive' AND "
                                    "reference_key='T1-F000001' AND active=1"))
                  .toInt(),
              0);
    // The deletion itself is logged once. The two refused calls add nothing here, though they do
    // count in the user-operation records below.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='archive_permanently_deleted' "
                                    "AND task_id='T1'"))
                  .toInt(),
              1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE action_key='archive.delete'")).toLongLong(),
              audits + 3)
        << "each of the three calls leaves its user-operation record";

    const auto gone = download("T1-F000001", s_->bobToken);
    ASSERT_TRUE(gone.has_value());
    // Bob could download this copy before, so he gets a conflict for the deleted record and not
    // the 404 that a stranger gets.
    EXPECT_EQ(gone->status, 409);
    const auto other = download("T2-F000001", s_->bobToken);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->status, 200) << "the other task's copy stays";

    // Repeating the delete succeeds without doing anything: no bytes are released, and the time
    // given is that of the first deletion, not of this call.
    r = remove("T1-F000001", s_->bossToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_TRUE(r.body.value("data").toObject().value("alreadyDeleted").toBool());
    EXPECT_EQ(r.body.value("data").toObject().value("releasedBytes").toInteger(), 0);
    EXPECT_EQ(r.body.value("data").toObject().value("deletedAt").toInteger(), data.value("deletedAt").toInteger());
}

TEST_F(ArchiveDeleteServer, OfTwoDeletesAtOnceOneDeletes)
{
    // T2's copy has to be there still, or neither request could be the one that deletes it.
    ASSERT_TRUE(QFileInfo(copyPathOf(QStringLiteral("T2"))).isFile());
    httptest::ApiReply first;
    httptest::ApiReply second;
    // Each thread writes only its own reply, and both are joined before either reply is read, so
    // no lock is needed.
    std::thread a([&]() { first = remove("T2-F000001", s_->bossToken); });
    std::thread b([&]() { second = remove("T2-F000001", s_->bossToken); });
    a.join();
    b.join();
    // One of them deletes; the other either met the deletion under way (409) or came after it (already deleted).
    int deleted = 0;
    for (const httptest::ApiReply* r : {&first, &second}) {
        const QJsonObject data = r->body.value("data").toObject();
        // Counts the request that reports the deletion as its own. Its releasedBytes is left
        // unchecked on purpose, because the other request may have removed the file.
        if (r->status == 200 && !data.value("alreadyDeleted").toBool()) {
            // The file goes with whichever removes it first, which need not be the one that writes the tombstone.
            ++deleted;
        } else if (r->status == 200) {
            EXPECT_EQ(data.value("releasedBytes").toInteger(), 0);
        } else {
            // The loser that arrives while the deletion is under way is refused with its own code,
            // different from the one for a running download.
            EXPECT_EQ(r->status, 409) << r->raw;
            EXPECT_EQ(r->body.value("err").toString(), QStringLiteral("archive_record_not_deletable"));
        }
    }
    EXPECT_EQ(deleted, 1) << first.raw << "\n" << second.raw;
    EXPECT_FALSE(QFileInfo::exists(copyPathOf(QStringLiteral("T2"))));
    // The single event confirms from the database what the replies say: the deletion was carried
    // out once, and the record ends as deleted.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='archive_permanently_deleted' "
                                    "AND task_id='T2'"))
                  .toInt(),
              1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM file_archive_record WHERE archive_id='T2-F000001'")).toString(),
              QStringLiteral("deleted"));
}

}  // namespace

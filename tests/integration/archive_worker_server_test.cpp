// The real zulvas-drogon with encryption on (OpenSSL bulk provider) and an archive root: its archive worker takes
// the queued archive jobs one per tick and archives a file from its plain final and a file that only has its
// encrypted copy (a retry, so the plain source is rebuilt under the archive root and removed again); a job left
// running after its last attempt (made with SQL while the server was stopped) is ended and its record failed, so
// that an administrator can retry it.
#include "archive/vyrn_archive.h"
#include "core/vyrn_common.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_local_key_store.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_content_ledger.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSqlQuery>
#include <QThread>

namespace
{

using zulvas_test::ServerProcess;

// What addTask hands back to the test: the row ids it made, the names that lead to the archive
// copy, and the bytes that copy must hold.
struct ArchivedFile {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString taskId;
    // The same for each task, so archive paths differ by taskId alone.
    QString fileId = QStringLiteral("F000001");
    // Kept in memory because addTask deletes the plain file of an encrypted task, and the test
    // still has to compare the archive copy with it.
    QByteArray plain;
};

// SetUp describes the same node twice: as JSON for the server process and as a VyrnConfig for the
// services that addTask runs inside the test. Both work on one database and one data root, so node
// id, tenant, paths and key file must agree, or the server will look for rows and files where the
// test did not put them. Rows are seeded while no server runs.
class ArchiveWorkerServer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.isValid());
        QJsonObject json = zulvas_test::minimalValidConfig(server.dataRoot());
        const QString work = server.workDir();
        archiveRoot = work + QStringLiteral("/archive");
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.enabled"), true);
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.masterKeyPath"),
                                    work + QStringLiteral("/keys/m.json"));
        zulvas_test::setConfigValue(json, QStringLiteral("archive.rootDir"), archiveRoot);
        zulvas_test::setConfigValue(json, QStringLiteral("storage.controlStatePath"),
                                    work + QStringLiteral("/state/control.json"));
        configPath = zulvas_test::writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), json);
        ASSERT_FALSE(configPath.isEmpty());
        // The test creates no tables itself, so this run has to end with code 0 before addTask can
        // insert anything.
        const zulvas_test::ProcessResult init =
            server.run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
        ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();

        // Values chosen by minimalValidConfig are read back from the JSON instead of being
        // repeated, so the two descriptions cannot drift apart.
        config.nodeId = json.value(QStringLiteral("nodeId")).toString();
        config.dataRoot = server.dataRoot();
        config.dbPath = json.value(QStringLiteral("dbPath")).toString();
        config.tenant.mode = QStringLiteral("single");
        config.tenant.corpId =
            json.value(QStringLiteral("tenant")).toObject().value(QStringLiteral("corpId")).toString();
        config.crypto.enabled = true;
        config.crypto.bulkProvider = QStringLiteral("openssl");
        // The same key file as in the server's JSON: addTask wraps the file key with it, and the
        // server must unwrap that key to rebuild the plain source.
        config.crypto.masterKeyPath = work + QStringLiteral("/keys/m.json");
        config.archive.rootDir = archiveRoot;
        // Deliberately not the server's control.json; the services inside the test get a control
        // state path of their own.
        config.storage.controlStatePath = work + QStringLiteral("/state/test-control.json");
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown even after a fatal failure in SetUp or the test, and before
        // the members are destroyed, so this thread's connections are let go while the server
        // object still exists.
        VyrnDb::releaseThreadConnections(config.dbPath);
    }

    // Fatal assertions need a void function, so a failed insert is recorded with its table and
    // error, and the caller carries on with the bad id.
    qint64 insert(QSqlDatabase db, const QString& table, const QVariantMap& fields)
    {
        QString err;
        const qint64 id = zulvas_test::insertTestRow(db, table, fields, &err);
        EXPECT_GT(id, 0) << table.toStdString() << ": " << err.toStdString();
        return id;
    }

    // A finished, approved task with one file: its plain final, or only its encrypted copy; content registered,
    // a clean scan on record, and the archive queued with the trigger.
    ArchivedFile addTask(QSqlDatabase db, int n, int size, bool encrypted, const QString& trigger)
    {
        ArchivedFile f;
        f.taskId = QStringLiteral("T%1").arg(n);
        f.plain.resize(size);
        // The pattern repeats every 256 bytes and starts at a different value for each n: task 1
        // begins 11, 48, 85 and task 2 begins 22, 59, 96. Content, and with it the hash, therefore
        // differs between tasks.
        for (int i = 0; i < size; ++i)
            f.plain[i] = static_cast<char>((i * 37 + n * 11) & 0xff);
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(f.plain, QCryptographicHash::Sha256).toHex());
        // The first call creates the tenant and its enabled archive policy; later calls find the
        // id set and share both.
        if (tenant <= 0) {
            tenant = insert(db, QStringLiteral("tenant_corp"),
                            {{"corp_id", config.tenant.corpId}, {"name", "T"}, {"created_at", 1}, {"updated_at", 1}});
            insert(db, QStringLiteral("file_archive_policy"),
                   {{"corp_id", config.tenant.corpId},
                    {"tenant_id", tenant},
                    {"enabled", 1},
                    {"created_at", 1},
                    {"updated_at", 1}});
        }
        f.taskPk = insert(db, QStringLiteral("task"),
                          {{"task_id", f.taskId},
                           {"corp_id", config.tenant.corpId},
                           {"tenant_id", tenant},
                           {"local_node", config.nodeId},
                           {"src_node", config.nodeId},
                           {"src_user", "alice"},
                           {"dst_user", "bob"},
                           {"dst_type", "user"},
                           {"approval_status", "approved"},
                           {"status", "F"},
                           {"stage", "D"},
                           {"created_at", 1},
                           {"updated_at", 1}});
        // One chunk is right for the sizes used here, since even 300000 bytes fit into 1048576. A
        // larger file would need chunk_cnt and chunk_bitmap worked out from its size.
        f.filePk = insert(db, QStringLiteral("task_file"),
                          {{"task_pk", f.taskPk},
                           {"file_id", f.fileId},
                           {"name", "f.bin"},
                           {"size", size},
                           {"sha256_server", sha},
                           {"chunk_size", 1048576},
                           {"chunk_cnt", 1},
                           {"chunk_bitmap", QByteArray(1, '\1')},
                           {"stage", "D"},
                           {"status", "F"},
                           {"created_at", 1},
                           {"updated_at", 1}});
        const QString tenantDir = tenantKey(tenant);
        const QString finalPath = taskFinalPath(config, config.nodeId, tenantDir, f.taskId, f.fileId);
        QDir().mkpath(QFileInfo(finalPath).absolutePath());
        QFile out(finalPath);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(f.plain);
        // Closed before the encryption below, which opens the file by path and would otherwise
        // miss bytes still in the write buffer.
        out.close();
        // The plain final is written in both cases, because encryptFile needs it as its source.
        if (encrypted) {
            const QString cipher = taskCipherPath(config, config.nodeId, tenantDir, f.taskId, f.fileId);
            QDir().mkpath(QFileInfo(cipher).absolutePath());
            // The key store and the crypto service are given this object's address, so it is
            // declared first and destroyed last.
            VyrnBulkCryptoProvider bulk;
            QString err;
            EXPECT_TRUE(bulk.load(config.crypto, &err)) << err.toStdString();
            VyrnLocalKeyStore store(&bulk);
            VyrnFileCryptoService crypto(&bulk, &store, &config.crypto);
            crypto.setContext(config.nodeId, f.taskId, f.fileId);
            VyrnCryptoFileMeta meta;
            EXPECT_TRUE(crypto.encryptFile(finalPath, cipher, config.crypto.masterKeyPath, 4096, &meta, &err))
                << err.toStdString();
            // With the plain final gone, the server can only get the content by decrypting the
            // cipher file.
            QFile::remove(finalPath);
            // The values in meta are stored as encryptFile returned them, since the wrapped key
            // and the hashes belong to this one cipher file. The relative path repeats by hand the
            // layout behind taskCipherPath and must change together with it.
            insert(db, QStringLiteral("task_file_crypto"),
                   {{"file_pk", f.filePk},
                    {"provider", meta.provider},
                    {"mode", meta.mode},
                    {"algorithm", meta.algorithm},
                    {"frame_size", meta.frameSize},
                    {"cipher_rel_path", QStringLiteral("task/%1/%2/%3/%4/cipher/final.yvok")
                                            .arg(config.nodeId, tenantDir, f.taskId, f.fileId)},
                    {"plain_sha256", meta.plainSha256},
                    {"cipher_sha256", meta.cipherSha256},
                    {"wrap_iv", meta.wrapIv},
                    {"wrapped_key", meta.wrappedKey},
                    {"wrapped_key_mac", meta.wrappedKeyMac},
                    {"local_wrap_node_id", meta.localWrapNodeId},
                    {"created_at", 1},
                    {"updated_at", 1}});
        }
        QString err;
        // Runs after the branch above, so for an encrypted task the crypto row already exists and
        // the plain final is already gone.
        EXPECT_TRUE(VyrnContentLedgerService(config, db).registerTaskFileContent(f.taskPk, f.filePk, &err))
            << err.toStdString();
        insert(db, QStringLiteral("antivirus_scan_record"),
               {{"corp_id", config.tenant.corpId},
                {"tenant_id", tenant},
                {"target_type", "task_file"},
                {"target_id", QString::number(f.filePk)},
                {"task_pk", f.taskPk},
                {"file_pk", f.filePk},
                {"file_size", size},
                {"sha256", ""},
                {"status", "clean"},
                {"engine_version", "e1"},
                {"signature_version", "s1"},
                {"signature_db_updated_at", 1},
                {"scan_started_at", 1},
                {"scan_finished_at", 1},
                {"updated_at", 1}});
        // Comes last, when task, file, content and scan are all in place. It also creates the
        // backend_job and file_archive_record rows that the test later edits for the stuck task.
        EXPECT_TRUE(VyrnArchiveService(config, db).enqueueArchiveTask(f.taskPk, trigger, &err)) << err.toStdString();
        return f;
    }

    // Needs the tenant id, so it is valid only after addTask. The path comes from the archive
    // code's own helper, so the test checks what is stored there and not the layout itself.
    QString archivePath(const ArchivedFile& f) const
    {
        return QDir(archiveRoot).filePath(archiveRelativePath(config.nodeId, tenantKey(tenant), f.taskId, f.fileId));
    }

    ServerProcess server;
    QString configPath;
    QString archiveRoot;
    VyrnConfig config;
    qint64 tenant = 0;
};

TEST_F(ArchiveWorkerServer, ArchivesQueuedTasksAndEndsAStuckJob)
{
    ArchivedFile plain, recovered, stuck;
    {
        // The block ends the handle and the SQL helper before this thread's connections are
        // released, and that happens before the server starts on the same database.
        VyrnDb handle(config);
        QString err;
        ASSERT_TRUE(handle.open(&err)) << err.toStdString();
        // The numbers become T1, T2 and T3, and the checks below list their results in that order.
        plain = addTask(handle.database(), 1, 300000, false, QStringLiteral("background"));
        recovered = addTask(handle.database(), 2, 70000, true, QStringLiteral("retry"));
        stuck = addTask(handle.database(), 3, 1000, false, QStringLiteral("background"));
        zulvas_test::TestSql sql(config.dbPath);
        // Looks like a job whose process died: still running, owned by someone else, its claim ten
        // seconds past its end and no attempt left. The server therefore cannot just run it again.
        sql.exec(QStringLiteral("UPDATE backend_job SET status='running', attempt_count=max_attempts, "
                                "claim_owner='old-process', claim_token='t', claim_expires_at=? WHERE subject_id=?"),
                 {QDateTime::currentSecsSinceEpoch() - 10, stuck.taskId}, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        // The record is set to running as well, so the server has to correct both tables and not
        // only the job.
        sql.exec(QStringLiteral("UPDATE file_archive_record SET status='running' WHERE task_id=?"), {stuck.taskId},
                 &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    }
    VyrnDb::releaseThreadConnections(config.dbPath);

    ASSERT_TRUE(server.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                              QStringLiteral("--port"), QString::number(server.port())}));
    ASSERT_TRUE(server.waitForListening());
    QString statuses;
    {
        zulvas_test::TestSql sql(config.dbPath);
        // At most 600 polls of 100 ms, about a minute. A wrong end state does not fail here; it
        // uses up the loop and is reported after the stop.
        for (int poll = 0; poll < 600; ++poll) {
            statuses = sql.exec(QStringLiteral("SELECT group_concat(status, ',') FROM (SELECT status FROM backend_job "
                                               "WHERE job_type='archive_task' ORDER BY subject_id)"))
                           .toString();
            if (statuses == QLatin1String("succeeded,succeeded,dead"))
                break;
            QThread::msleep(100);
        }
    }
    // Stopped before the statuses are asserted, so that a failure can print the server's stderr
    // and the files below no longer change.
    const zulvas_test::ProcessResult stopped = server.stop();
    EXPECT_TRUE(stopped.finished);
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
    ASSERT_EQ(statuses, QStringLiteral("succeeded,succeeded,dead")) << stopped.err.toStdString();
    // Ending the stuck job must not be logged as a worker failure, although that job is dead.
    EXPECT_EQ(stopped.stderrCount("archive worker job failed"), 0) << stopped.err.toStdString();

    // For the recovered task this comparison covers the whole way from cipher file back to the
    // original bytes.
    for (const ArchivedFile* f : {&plain, &recovered}) {
        QFile copy(archivePath(*f));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly)) << archivePath(*f).toStdString();
        EXPECT_EQ(copy.readAll(), f->plain);
    }
    QStringList leftovers;
    // Only files are listed, so empty directories left under _recovery do not fail the test.
    for (QDirIterator it(archiveRoot + QStringLiteral("/_recovery"), QDir::Files, QDirIterator::Subdirectories);
         it.hasNext();)
        leftovers.append(it.next());
    EXPECT_EQ(leftovers, QStringList()) << "the rebuilt plain source is removed again";

    zulvas_test::TestSql sql(config.dbPath);
    // Each record becomes status/error_code/recovered. T1 gives success//0, and T2 gives
    // success//1 because recovered_at is set. COALESCE is needed because joining a NULL error_code
    // would make the whole entry NULL, and group_concat would drop it.
    EXPECT_EQ(sql.exec(QStringLiteral("SELECT group_concat(status || '/' || COALESCE(error_code,'') || '/' || "
                                      "(recovered_at IS NOT NULL), ',') FROM (SELECT * FROM file_archive_record "
                                      "ORDER BY task_id)"))
                  .toString(),
              QStringLiteral("success//0,success//1,failed/archive_job_lease_expired/0"));
}

}  // namespace

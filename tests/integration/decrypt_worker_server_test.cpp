// The real zulvas-drogon with encryption on (OpenSSL bulk provider): its finalize worker takes the decrypt job that
// download preparation enqueued for an encrypted task file and publishes a plain copy with the original bytes, and
// it ends a job that was left running after its last lease (made with SQL while the server was stopped), which
// preparation then reports as failed and retryable; a job a killed server process held is taken up at once after the
// restart. SIGTERM stops the server with exit code 0.
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_local_key_store.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_content_ledger.h"
#include "support/ended_process.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"
#include "task/vyrn_download_preparation.h"
#include "task/vyrn_task.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSqlQuery>
#include <QThread>

namespace {

using zulvas_test::ServerProcess;

// What a test keeps of a stored file: the keys that prepare() needs and the original bytes to
// compare with the published copy. Each file has a task of its own, so fileId can stay the same
// and taskId tells them apart.
struct EncryptedFile {
    qint64 filePk = 0;
    QString taskId;
    QString fileId = QStringLiteral("F000001");
    QByteArray plain;
};

// Lets a test build encrypted files and their jobs while no server is running. SetUp runs the
// server binary only for --init-db; the test then uses the project's own services in its process,
// starts the server and watches backend_job with SQL. The config member has to match the JSON the
// server reads in node, data root, database, corp and master key, or the two sides would look for
// different rows, paths or keys.
class DecryptWorkerServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.isValid());
        QJsonObject json = zulvas_test::minimalValidConfig(server.dataRoot());
        const QString work = server.workDir();
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.enabled"), true);
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
        // The same key file is named in config below, so that the server can unwrap the file keys
        // which the test wrapped.
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.masterKeyPath"), work + QStringLiteral("/keys/m.json"));
        zulvas_test::setConfigValue(json, QStringLiteral("xfer.pollIntervalMs"), 200);
        zulvas_test::setConfigValue(json, QStringLiteral("storage.controlStatePath"),
                                    work + QStringLiteral("/state/control.json"));
        configPath = zulvas_test::writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), json);
        ASSERT_FALSE(configPath.isEmpty());
        const zulvas_test::ProcessResult init = server.run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
        ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();

        // The test's own view of the same configuration.
        config.nodeId = json.value(QStringLiteral("nodeId")).toString();
        config.dataRoot = server.dataRoot();
        config.dbPath = json.value(QStringLiteral("dbPath")).toString();
        config.tenant.mode = QStringLiteral("single");
        // Read back from the JSON, so that the rows added by the test belong to the corp this
        // server is set up for.
        config.tenant.corpId = json.value(QStringLiteral("tenant")).toObject().value(QStringLiteral("corpId")).toString();
        config.crypto.enabled = true;
        config.crypto.bulkProvider = QStringLiteral("openssl");
        config.crypto.masterKeyPath = work + QStringLiteral("/keys/m.json");
        // The one path that differs on purpose from the server's control.json: the services in the
        // test process keep their control state apart from the server's.
        config.storage.controlStatePath = work + QStringLiteral("/state/test-control.json");
    }

    // The connections belong to the thread and not to a single VyrnDb handle, so they are released
    // here, before the fixture's members are destroyed.
    void TearDown() override { VyrnDb::releaseThreadConnections(config.dbPath); }

    // Stores an encrypted task file the way the upload side does and registers its content.
    EncryptedFile addEncryptedFile(VyrnDb& handle, int n, int size)
    {
        EncryptedFile f;
        f.taskId = QStringLiteral("T%1").arg(n);
        f.plain.resize(size);
        // The file number shifts the pattern, so that two files never hold the same bytes and a
        // mix-up shows. For n = 1 the bytes start 1, 32, 63; at i = 9 the sum is 280, which the
        // mask turns into 24.
        for (int i = 0; i < size; ++i)
            f.plain[i] = static_cast<char>((i * 31 + n) & 0xff);
        QSqlDatabase db = handle.database();
        QString err;
        // The corp may already have a tenant row after --init-db, so that one is looked up first
        // and a row is inserted only if none is found. The id stays in the fixture, and a second
        // file in the same test goes to the same tenant.
        if (tenant <= 0) {
            QSqlQuery existing(db);
            existing.prepare(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=?"));
            existing.addBindValue(config.tenant.corpId);
            if (existing.exec() && existing.next())
                tenant = existing.value(0).toLongLong();
        }
        if (tenant <= 0) {
            tenant = zulvas_test::insertTestRow(db, QStringLiteral("tenant_corp"),
                                                {{QStringLiteral("corp_id"), config.tenant.corpId},
                                                 {QStringLiteral("name"), QStringLiteral("T")},
                                                 {QStringLiteral("created_at"), 1},
                                                 {QStringLiteral("updated_at"), 1}},
                                                &err);
            EXPECT_GT(tenant, 0) << err.toStdString();
        }
        const qint64 taskPk = zulvas_test::insertTestRow(
            db, QStringLiteral("task"),
            {{QStringLiteral("task_id"), f.taskId}, {QStringLiteral("corp_id"), config.tenant.corpId},
             {QStringLiteral("tenant_id"), tenant}, {QStringLiteral("local_node"), config.nodeId},
             {QStringLiteral("src_node"), config.nodeId}, {QStringLiteral("approval_status"), QStringLiteral("approved")},
             {QStringLiteral("created_at"), 1}, {QStringLiteral("updated_at"), 1}},
            &err);
        EXPECT_GT(taskPk, 0) << err.toStdString();
        const QString source = server.workDir() + QStringLiteral("/plain-%1").arg(n);
        QFile out(source);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(f.plain);
        // Closing flushes the buffered bytes; encryptFile opens the file by its path and could
        // otherwise read a short one.
        out.close();
        // The project's own path function places the cipher file, so the server finds it from the
        // same node, tenant, task and file ids.
        const QString cipher = taskCipherPath(config, config.nodeId, tenantKey(tenant), f.taskId, f.fileId);
        QDir().mkpath(QFileInfo(cipher).absolutePath());
        // Declared first because the key store and the crypto service both hold a pointer to it,
        // and locals are destroyed in reverse order.
        VyrnBulkCryptoProvider bulk;
        EXPECT_TRUE(bulk.load(config.crypto, &err)) << err.toStdString();
        VyrnLocalKeyStore store(&bulk);
        VyrnFileCryptoService crypto(&bulk, &store, &config.crypto);
        VyrnCryptoFileMeta meta;
        // Fills meta with the hashes and the wrapped key. The rows below have to carry these
        // values over unchanged, since the server has nothing else from which to recover the file
        // key.
        EXPECT_TRUE(crypto.encryptFile(source, cipher, config.crypto.masterKeyPath, 4096, &meta, &err))
            << err.toStdString();
        // The size has to stay within one chunk of 1048576 bytes to agree with chunk_cnt 1 and the
        // one-byte bitmap; the largest file used here has 300000.
        f.filePk = zulvas_test::insertTestRow(
            db, QStringLiteral("task_file"),
            {{QStringLiteral("task_pk"), taskPk}, {QStringLiteral("file_id"), f.fileId},
             {QStringLiteral("name"), QStringLiteral("f.bin")}, {QStringLiteral("size"), size},
             {QStringLiteral("sha256_server"), meta.plainSha256}, {QStringLiteral("chunk_size"), 1048576},
             {QStringLiteral("chunk_cnt"), 1}, {QStringLiteral("chunk_bitmap"), QByteArray(1, '\1')},
             {QStringLiteral("stage"), QStringLiteral("U")}, {QStringLiteral("status"), QStringLiteral("F")},
             {QStringLiteral("created_at"), 1}, {QStringLiteral("updated_at"), 1}},
            &err);
        EXPECT_GT(f.filePk, 0) << err.toStdString();
        EXPECT_GT(zulvas_test::insertTestRow(
                      db, QStringLiteral("task_file_crypto"),
                      {{QStringLiteral("file_pk"), f.filePk}, {QStringLiteral("provider"), meta.provider},
                       {QStringLiteral("mode"), meta.mode}, {QStringLiteral("algorithm"), meta.algorithm},
                       {QStringLiteral("frame_size"), meta.frameSize},
                       {QStringLiteral("cipher_rel_path"), QStringLiteral("/cipher")},
                       {QStringLiteral("plain_sha256"), meta.plainSha256},
                       {QStringLiteral("cipher_sha256"), meta.cipherSha256}, {QStringLiteral("wrap_iv"), meta.wrapIv},
                       {QStringLiteral("wrapped_key"), meta.wrappedKey},
                       {QStringLiteral("wrapped_key_mac"), meta.wrappedKeyMac},
                       {QStringLiteral("local_wrap_node_id"), meta.localWrapNodeId},
                       {QStringLiteral("created_at"), 1}, {QStringLiteral("updated_at"), 1}},
                      &err),
                  0)
            << err.toStdString();
        // Comes last, as it works from the task and file rows inserted above.
        EXPECT_TRUE(VyrnContentLedgerService(config, db).registerTaskFileContent(taskPk, f.filePk, &err))
            << err.toStdString();
        return f;
    }

    // Asks for the plain copy as a download would. The call itself must succeed even when
    // preparation has failed: the outcome is in the returned state. A first call queues the
    // decrypt job; later, allowRetry false only reports how it ended, while true lets a failed one
    // be queued again.
    VyrnFilePreparationState prepare(VyrnDb& handle, const EncryptedFile& f, bool allowRetry)
    {
        VyrnFilePreparationState state;
        QString err;
        EXPECT_TRUE(VyrnTaskService(config, handle.database())
                        .prepareDownloadPlain(f.filePk, config.nodeId, tenant, config.tenant.corpId, f.taskId,
                                              f.fileId, allowRetry, &state, &err))
            << err.toStdString();
        return state;
    }

    ServerProcess server;
    QString configPath;
    VyrnConfig config;
    qint64 tenant = 0;
};

TEST_F(DecryptWorkerServer, FinalizeTickPublishesTheCopyAndEndsAStuckJob)
{
    EncryptedFile wanted;
    EncryptedFile stuck;
    {
        VyrnDb handle(config);
        QString err;
        ASSERT_TRUE(handle.open(&err)) << err.toStdString();
        wanted = addEncryptedFile(handle, 1, 300000);
        stuck = addEncryptedFile(handle, 2, 1000);
        // No server is running yet, so nothing can take either job before the SQL below changes
        // the second.
        EXPECT_EQ(prepare(handle, wanted, true).state, QStringLiteral("queued"));
        EXPECT_EQ(prepare(handle, stuck, true).state, QStringLiteral("queued"));
        zulvas_test::TestSql sql(config.dbPath);
        // Both conditions matter: the lease ran out ten seconds ago, so the job may be taken from
        // its owner, and its attempts are used up, so it has to end instead of running again. The
        // subject id is the task id and the file id joined by a colon.
        sql.exec(QStringLiteral("UPDATE backend_job SET status='running', attempt_count=max_attempts, "
                                "claim_owner='old-process', claim_token='t', claim_expires_at=? WHERE subject_id=?"),
                 {QDateTime::currentSecsSinceEpoch() - 10, QStringLiteral("T2:F000001")}, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    }
    // Closing the handle leaves the thread's connections open, so they are let go before the
    // server starts on the same database.
    VyrnDb::releaseThreadConnections(config.dbPath);

    ASSERT_TRUE(server.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                              QStringLiteral("--port"), QString::number(server.port())}));
    ASSERT_TRUE(server.waitForListening());
    QString statuses;
    {
        zulvas_test::TestSql sql(config.dbPath);
        // At most 600 polls with 100 ms between them, about a minute; the loop ends as soon as
        // both jobs have reached their final status.
        for (int poll = 0; poll < 600; ++poll) {
            // Sorted by subject, T1 comes before T2, so the first status is that of the wanted
            // file and the second that of the stuck one.
            statuses = sql.exec(QStringLiteral("SELECT group_concat(status, ',') FROM (SELECT status FROM backend_job "
                                               "ORDER BY subject_id)"))
                           .toString();
            if (statuses == QLatin1String("succeeded,dead"))
                break;
            QThread::msleep(100);
        }
    }
    // The server is stopped before the statuses are asserted, so that a failure can print its
    // whole standard error.
    const zulvas_test::ProcessResult stopped = server.stop();
    EXPECT_TRUE(stopped.finished);
    EXPECT_FALSE(stopped.crashed);
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
    ASSERT_EQ(statuses, QStringLiteral("succeeded,dead")) << stopped.err.toStdString();
    // Ending a stuck job is ordinary work for the worker and must not be logged as a failed tick.
    EXPECT_EQ(stopped.stderrCount("finalize worker tick err"), 0) << stopped.err.toStdString();

    VyrnDb handle(config);
    ASSERT_TRUE(handle.open());
    // With allowRetry false this call cannot start new work, so a ready state comes from what the
    // server published.
    const VyrnFilePreparationState ready = prepare(handle, wanted, false);
    ASSERT_TRUE(ready.ready) << ready.state.toStdString() << " " << ready.reasonCode.toStdString();
    QFile copy(ready.plainPath);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), wanted.plain);
    // The copy is decrypted content, so other users of the machine may neither read nor write it;
    // the mask leaves the owner and group bits out of the comparison.
    EXPECT_EQ(copy.permissions() & (QFileDevice::ReadOther | QFileDevice::WriteOther), QFileDevice::Permissions());

    const VyrnFilePreparationState failed = prepare(handle, stuck, false);
    EXPECT_EQ(failed.state, QStringLiteral("failed"));
    EXPECT_EQ(failed.reasonCode, QStringLiteral("backend_job_lease_expired"));
    EXPECT_TRUE(failed.retryable);
    // The same failed job, asked for again with retry allowed, is no longer reported as failed by
    // its lease but accepted for a new run.
    EXPECT_EQ(prepare(handle, stuck, true).reasonCode, QStringLiteral("preparation_retry_requested"));
}

// A decrypt job the previous server process was running when it was killed, its lease five minutes from its end:
// the restarted server ends that lease at its start and its first ticks publish the copy.
TEST_F(DecryptWorkerServer, AJobAKilledServerWasRunningIsTakenUpAtOnce)
{
    // The id of a process that has already ended lets the claim look like that of a killed server
    // without having to kill one.
    const qint64 killedPid = zulvas_test::endedProcessId();
    ASSERT_GT(killedPid, 0);
    EncryptedFile held;
    qint64 heldUntil = 0;
    {
        VyrnDb handle(config);
        QString err;
        ASSERT_TRUE(handle.open(&err)) << err.toStdString();
        held = addEncryptedFile(handle, 3, 200000);
        EXPECT_EQ(prepare(handle, held, true).state, QStringLiteral("queued"));
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // With a start five seconds ago the lease spans 300 seconds and has 295 left, far longer
        // than the polling below.
        heldUntil = now + 295;
        zulvas_test::TestSql sql(config.dbPath);
        // No WHERE clause is needed, as this database holds a single job. The claim names this
        // node and the ended process, which is what lets the restarted server tell that its holder
        // is gone.
        sql.exec(QStringLiteral("UPDATE backend_job SET status='running', attempt_count=1, phase='decrypting', "
                                "claim_owner='download-decrypt-worker', claim_token='t', claim_started_at=?, "
                                "claim_expires_at=?, claim_node_id=?, claim_process_id=?"),
                 {now - 5, heldUntil, config.nodeId, killedPid}, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    }
    VyrnDb::releaseThreadConnections(config.dbPath);

    ASSERT_TRUE(server.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                              QStringLiteral("--port"), QString::number(server.port())}));
    ASSERT_TRUE(server.waitForListening());
    QString status;
    {
        zulvas_test::TestSql sql(config.dbPath);
        // Waits about a minute at most, so a success seen here cannot come from the lease running
        // out by itself.
        for (int poll = 0; poll < 600 && status != QLatin1String("succeeded"); ++poll) {
            QThread::msleep(100);
            status = sql.exec(QStringLiteral("SELECT status FROM backend_job")).toString();
        }
    }
    // Guards that reasoning on a slow machine: past heldUntil, the job could also have been taken
    // up as an ordinary expired lease.
    EXPECT_LT(QDateTime::currentSecsSinceEpoch(), heldUntil) << "the job waited for the dead lease to run out";
    const zulvas_test::ProcessResult stopped = server.stop();
    ASSERT_EQ(status, QStringLiteral("succeeded")) << stopped.err.toStdString();
    // One line with a count of one: the claim was given back once, and not again by later ticks.
    EXPECT_EQ(stopped.stderrCount("job_claims=1 ["), 1) << stopped.err.toStdString();

    VyrnDb handle(config);
    ASSERT_TRUE(handle.open());
    const VyrnFilePreparationState ready = prepare(handle, held, false);
    ASSERT_TRUE(ready.ready) << ready.state.toStdString() << " " << ready.reasonCode.toStdString();
    QFile copy(ready.plainPath);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    // Equal bytes show that the job ran in full after the restart, not merely that its status was
    // changed.
    EXPECT_EQ(copy.readAll(), held.plain);
}

} // namespace

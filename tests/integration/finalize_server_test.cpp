// The real zulvas-drogon finalizes task files on its own: a file that is ready when the server starts is taken by
// the finalize worker's first tick, and with the worker's timer at one hour a file made ready later through the
// chunk acknowledgement route still reaches "F", which only the wake-up after the acknowledgement can have started.
// A file acknowledged beside a failed one waits with its task for the task's retry. A server killed mid-scan
// leaves its attempt, the file's finalize claim and its transfer claims behind: the restarted server lets go of
// them at once and finalizes the file on its first tick. A file ready while clamd is down waits for it and finishes
// once it is back. Encryption on (OpenSSL bulk provider), a private clamd.
#include "support/clamd_fixture.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"
#include "unit/http/http_test_client.h"
#include "zulvas_test_paths.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <csignal>

namespace {

using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

class FinalizeServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        ASSERT_TRUE(clamd_.start()) << clamd_.failure().toStdString();
        ASSERT_TRUE(server_.isValid());
        const QString work = server_.workDir();
        QJsonObject json = zulvas_test::minimalValidConfig(server_.dataRoot());
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.enabled"), true);
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.masterKeyPath"), work + QStringLiteral("/keys/m.json"));
        zulvas_test::setConfigValue(json, QStringLiteral("antivirus.socketPath"), clamd_.socketPath());
        zulvas_test::setConfigValue(json, QStringLiteral("xfer.pollIntervalMs"), 3600 * 1000);
        zulvas_test::setConfigValue(json, QStringLiteral("storage.controlStatePath"),
                                    work + QStringLiteral("/state/control.json"));
        config_ = json;
        configPath_ = zulvas_test::writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), json);
        ASSERT_FALSE(configPath_.isEmpty());
        const zulvas_test::ProcessResult init =
            server_.run({QStringLiteral("-c"), configPath_, QStringLiteral("--init-db")});
        ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();
        dbPath_ = json.value(QStringLiteral("dbPath")).toString();
        nodeId_ = json.value(QStringLiteral("nodeId")).toString();
        const QString corp = json.value(QStringLiteral("tenant")).toObject().value(QStringLiteral("corpId")).toString();
        TestSql conn(dbPath_);
        zulvas_test::OrgSeeder seed(
            conn.db(),
            json.value(QStringLiteral("auth")).toObject().value(QStringLiteral("sessionPepper")).toString().toUtf8());
        tenantId_ = seed.tenant(corp);
        const qint64 alice = seed.user(tenantId_, corp, QStringLiteral("alice"));
        token_ = seed.tenantSession(alice, tenantId_, corp);
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    // Before the server starts: one setting changed in the configuration it will read.
    void setConfig(const QString& key, const QJsonValue& value)
    {
        zulvas_test::setConfigValue(config_, key, value);
        ASSERT_EQ(zulvas_test::writeConfigJson(configPath_, config_), configPath_);
    }

    void startServer()
    {
        ASSERT_TRUE(server_.start({QStringLiteral("-c"), configPath_, QStringLiteral("--host"),
                                   QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                   QString::number(server_.port())}) &&
                    server_.waitForListening())
            << server_.stop().err.toStdString();
    }

    QVariant sql(const QString& text, const QVariantList& values = {})
    {
        QString err;
        const QVariant value = zulvas_test::execWhileBusy(dbPath_, text, values, &err);
        if (!err.isEmpty())
            ADD_FAILURE() << err.toStdString();
        return value;
    }

    QJsonObject tool(const QString& command, const QJsonObject& in)
    {
        QProcess p;
        p.start(QStringLiteral(ZULVAS_BUILD_DIR "/tests/pipeline_tool"),
                {QStringLiteral("-c"), configPath_, command,
                 QString::fromUtf8(QJsonDocument(in).toJson(QJsonDocument::Compact))});
        EXPECT_TRUE(p.waitForFinished(120000));
        return QJsonDocument::fromJson(p.readAllStandardOutput().trimmed().split('\n').last()).object();
    }

    // One task of alice with one single-chunk file; ready means all its chunks are in already.
    QJsonObject seedFile(const QByteArray& content, bool ready) { return seedFiles({{content, ready}}); }

    // One task of alice with a single-chunk file of each content.
    QJsonObject seedFiles(const QList<QPair<QByteArray, bool>>& contents)
    {
        QJsonArray files;
        for (const auto& [content, ready] : contents) {
            const QString path = QDir(server_.workDir()).filePath(QStringLiteral("content-%1.bin").arg(++seeded_));
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
            f.close();
            QJsonObject file{{QStringLiteral("name"), QStringLiteral("a.bin")},
                             {QStringLiteral("chunkSize"), 65536},
                             {QStringLiteral("hashScheme"), QStringLiteral("whole-sha256-v0")},
                             {QStringLiteral("ready"), ready}};
            if (ready)
                file.insert(QStringLiteral("content"), path);
            else
                file.insert(QStringLiteral("size"), qint64(content.size()));
            files.append(file);
        }
        const QJsonObject line = tool(QStringLiteral("seed-task"),
                                      {{QStringLiteral("username"), QStringLiteral("alice")},
                                       {QStringLiteral("files"), files}});
        EXPECT_TRUE(line.value(QStringLiteral("ok")).toBool())
            << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString();
        return line.value(QStringLiteral("data")).toObject();
    }

    // The file's status once it is "F", or whatever it holds when the minute is over.
    QString statusWhenFinal(qint64 filePk)
    {
        QDeadlineTimer deadline(60000);
        QString status;
        while (!deadline.hasExpired()) {
            status = TestSql(dbPath_).exec(QStringLiteral("SELECT status FROM task_file WHERE id=?"), {filePk}).toString();
            if (status == QLatin1String("F") || status == QLatin1String("E"))
                break;
            QThread::msleep(20);
        }
        return status;
    }

    // Writes the chunk of a single-chunk file and acknowledges it through the route.
    httptest::ApiReply acknowledge(const QJsonObject& task, const QJsonObject& file, const QByteArray& content)
    {
        const QString chunk = QStringLiteral("%1/task/%2/tenant-%3/%4/%5/chunk/000000")
                                  .arg(server_.dataRoot(), nodeId_)
                                  .arg(tenantId_)
                                  .arg(task.value(QStringLiteral("taskId")).toString(),
                                       file.value(QStringLiteral("fileId")).toString());
        QFile out(chunk);
        EXPECT_TRUE(out.open(QIODevice::WriteOnly) && out.write(content) == content.size());
        out.close();
        const QJsonObject ack{{QStringLiteral("taskId"), task.value(QStringLiteral("taskId"))},
                              {QStringLiteral("fileId"), file.value(QStringLiteral("fileId"))},
                              {QStringLiteral("chunkIdx"), 0}};
        return httptest::apiCall(server_.port(), "POST", "/api/v2/transfers/outbound-transfers/acknowledge",
                                 QJsonDocument(ack).toJson(QJsonDocument::Compact).toStdString(), token_);
    }

    zulvas_test::ClamdDaemon clamd_;
    ServerProcess server_;
    QJsonObject config_;
    QString configPath_;
    QString dbPath_;
    QString nodeId_;
    QString token_;
    qint64 tenantId_ = 0;
    int seeded_ = 0;
};

TEST_F(FinalizeServer, FilesReachFinalOnTheFirstTickAndThroughTheWakeUp)
{
    const QJsonObject early = seedFile(QByteArray(5000, 'e'), true);
    const qint64 earlyPk =
        early.value(QStringLiteral("files")).toArray().at(0).toObject().value(QStringLiteral("filePk")).toInteger();
    startServer();
    if (HasFatalFailure())
        return;
    EXPECT_EQ(statusWhenFinal(earlyPk), QStringLiteral("F"));

    // The first tick is over; the next timer tick is an hour away.
    const QByteArray content(7000, 'w');
    const QJsonObject later = seedFile(content, false);
    const QJsonObject file = later.value(QStringLiteral("files")).toArray().at(0).toObject();
    const qint64 laterPk = file.value(QStringLiteral("filePk")).toInteger();
    const httptest::ApiReply reply = acknowledge(later, file, content);
    ASSERT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(statusWhenFinal(laterPk), QStringLiteral("F"));
    const zulvas_test::ProcessResult stopped = server_.stop();
    EXPECT_FALSE(stopped.crashed) << stopped.err.toStdString();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
}

// One file of a task failed (its scan refused, say) while the last chunk of the other one was still on its way.
// The late acknowledgement is recorded on its file and leaves the task failed; the sender's retry takes the failed
// file up again, and the task ends with both files finalized.
TEST_F(FinalizeServer, ALateAcknowledgementBesideAFailedFileLeavesTheTaskToItsRetry)
{
    // The worker ticks often, so that the retried file is taken up without a wake-up.
    setConfig(QStringLiteral("xfer.pollIntervalMs"), 200);
    const QByteArray failedContent(6000, 'f');
    const QByteArray lateContent(7000, 'l');
    const QJsonObject task = seedFiles({{failedContent, true}, {lateContent, false}});
    const qint64 taskPk = task.value(QStringLiteral("taskPk")).toInteger();
    const QJsonObject failedFile = task.value(QStringLiteral("files")).toArray().at(0).toObject();
    const QJsonObject lateFile = task.value(QStringLiteral("files")).toArray().at(1).toObject();
    const qint64 failedPk = failedFile.value(QStringLiteral("filePk")).toInteger();
    const qint64 latePk = lateFile.value(QStringLiteral("filePk")).toInteger();
    sql(QStringLiteral("UPDATE task_file SET status='E', error_code='antivirus_scan_failed' WHERE id=?"), {failedPk});
    sql(QStringLiteral("UPDATE task SET status='E', error_code='antivirus_scan_failed' WHERE id=?"), {taskPk});
    startServer();
    if (HasFatalFailure())
        return;

    const httptest::ApiReply ack = acknowledge(task, lateFile, lateContent);
    ASSERT_EQ(ack.status, 200) << ack.raw;
    EXPECT_EQ(sql(QStringLiteral("SELECT status FROM task_file WHERE id=?"), {latePk}).toString(), QStringLiteral("R"));
    EXPECT_EQ(sql(QStringLiteral("SELECT status || '|' || error_code FROM task WHERE id=?"), {taskPk}).toString(),
              QStringLiteral("E|antivirus_scan_failed"));

    const std::string body = QStringLiteral(R"({"taskId":"%1"})")
                                 .arg(task.value(QStringLiteral("taskId")).toString())
                                 .toStdString();
    const httptest::ApiReply retried =
        httptest::apiCall(server_.port(), "POST", "/api/v2/transfers/outbound-transfers/retry", body, token_);
    ASSERT_EQ(retried.status, 200) << retried.raw;
    EXPECT_EQ(statusWhenFinal(failedPk), QStringLiteral("F"));
    EXPECT_EQ(statusWhenFinal(latePk), QStringLiteral("F"));
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() &&
           sql(QStringLiteral("SELECT status FROM task WHERE id=?"), {taskPk}).toString() != QLatin1String("F"))
        QThread::msleep(20);
    EXPECT_EQ(sql(QStringLiteral("SELECT status FROM task WHERE id=?"), {taskPk}).toString(), QStringLiteral("F"));
    const zulvas_test::ProcessResult stopped = server_.stop();
    EXPECT_FALSE(stopped.crashed) << stopped.err.toStdString();
}

// A file ready while clamd is down is not failed: the sender's task read shows it waiting for the virus scanner, and
// once clamd is back the server scans and finalizes it by itself. The server reaches clamd through a link that is
// pointed at the daemon's socket again when it comes back (a restarted test daemon listens in a folder of its own).
TEST_F(FinalizeServer, AFileReadyWhileClamdIsDownWaitsForItAndFinishesOnceItIsBack)
{
    const QString link = QDir(server_.workDir()).filePath(QStringLiteral("clamd-link.sock"));
    ASSERT_TRUE(QFile::link(clamd_.socketPath(), link));
    setConfig(QStringLiteral("antivirus.socketPath"), link);
    setConfig(QStringLiteral("antivirus.scanRetryMaxDelaySec"), 1);
    setConfig(QStringLiteral("antivirus.scanRetryAttempts"), 100);
    setConfig(QStringLiteral("xfer.pollIntervalMs"), 200);
    clamd_.stop();
    const QByteArray content(9000, 'v');
    const QJsonObject task = seedFile(content, true);
    const qint64 filePk =
        task.value(QStringLiteral("files")).toArray().at(0).toObject().value(QStringLiteral("filePk")).toInteger();
    startServer();
    if (HasFatalFailure())
        return;
    const std::string search = QStringLiteral(R"({"taskId":"%1"})")
                                   .arg(task.value(QStringLiteral("taskId")).toString())
                                   .toStdString();
    const auto fileRead = [&] {
        const httptest::ApiReply reply = httptest::apiCall(
            server_.port(), "POST", "/api/v2/transfers/outbound-transfers/search", search, token_);
        EXPECT_EQ(reply.status, 200) << reply.raw;
        const QJsonObject row =
            reply.body.value(QStringLiteral("data")).toObject().value(QStringLiteral("rows")).toArray().at(0).toObject();
        return row.value(QStringLiteral("fileList")).toArray().at(0).toObject();
    };
    QJsonObject file;
    for (QDeadlineTimer deadline(60000); !deadline.hasExpired(); QThread::msleep(100)) {
        file = fileRead();
        if (file.contains(QStringLiteral("waitReason")))
            break;
    }
    EXPECT_EQ(file.value(QStringLiteral("waitReason")).toString(), QStringLiteral("waiting_for_virus_scanner"));
    EXPECT_EQ(file.value(QStringLiteral("waitMessage")).toString(), QStringLiteral("Waiting for the virus scanner"));
    EXPECT_EQ(sql(QStringLiteral("SELECT status || '/' || COALESCE(error_code,'') FROM task_file WHERE id=?"), {filePk})
                  .toString(),
              QStringLiteral("R/"));

    ASSERT_TRUE(clamd_.start()) << clamd_.failure().toStdString();
    ASSERT_TRUE(QFile::remove(link));
    ASSERT_TRUE(QFile::link(clamd_.socketPath(), link));
    EXPECT_EQ(statusWhenFinal(filePk), QStringLiteral("F"));
    EXPECT_EQ(sql(QStringLiteral("SELECT sha256_server FROM task_file WHERE id=?"), {filePk}).toString(),
              QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()));
    EXPECT_FALSE(fileRead().contains(QStringLiteral("waitReason")));
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE file_pk=? AND "
                                 "event_type='file.finalize_failed'"),
                  {filePk})
                  .toInt(),
              0);
    const zulvas_test::ProcessResult stopped = server_.stop();
    EXPECT_FALSE(stopped.crashed) << stopped.err.toStdString();
}

TEST_F(FinalizeServer, WhatAKilledServerHeldGivesWayAtTheRestart)
{
    const QStringList args{QStringLiteral("-c"),   configPath_, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("--port"), QString::number(server_.port())};
    ASSERT_TRUE(server_.start(args) && server_.waitForListening()) << server_.stop().err.toStdString();
    const qint64 killedPid = server_.processId();
    ASSERT_GT(killedPid, 0);
    ASSERT_EQ(::kill(pid_t(killedPid), SIGKILL), 0);
    EXPECT_TRUE(server_.stop().crashed);

    // What the killed server held at the kill: the claims of two files, one killed while its scan ran (a lease of
    // the default length, far from its end), one killed after its scan (encrypting), and the transfer claim of the
    // first file's task.
    const qint64 killedAt = QDateTime::currentSecsSinceEpoch() - 5;
    const QString killedOwner = QStringLiteral("%1:%2:%3:5d0c1a9e-0000-4000-8000-000000000003")
                                    .arg(nodeId_)
                                    .arg(killedPid)
                                    .arg(killedAt - 60);
    TestSql conn(dbPath_);
    QString err;
    const auto claimedFile = [&](const QByteArray& content, const char* scanStatus, qint64* taskPk, qint64* scanId) {
        const QJsonObject seeded = seedFile(content, true);
        *taskPk = seeded.value(QStringLiteral("taskPk")).toInteger();
        const qint64 filePk =
            seeded.value(QStringLiteral("files")).toArray().at(0).toObject().value(QStringLiteral("filePk")).toInteger();
        conn.exec(QStringLiteral("UPDATE task_file SET finalize_started_at=? WHERE id=?"), {killedAt, filePk}, &err);
        const bool live = qstrcmp(scanStatus, "scanning") == 0;
        *scanId =
            conn.exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, task_pk, file_pk, "
                                     "target_type, target_id, file_size, sha256, status, updated_at, scan_started_at, "
                                     "executor_node_id, lease_owner, lease_expires_at) SELECT t.corp_id, "
                                     "t.tenant_id, t.id, ?, 'task_file', ?, ?, ?, ?, ?, ?, ?, ?, ? FROM task t "
                                     "WHERE t.id=?"),
                      {filePk, QString::number(filePk), qint64(content.size()),
                       QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex()),
                       QString::fromLatin1(scanStatus), killedAt, killedAt, nodeId_, killedOwner,
                       live ? QVariant(killedAt + 360) : QVariant(QMetaType(QMetaType::LongLong)), *taskPk},
                      &err)
                .toLongLong();
        return filePk;
    };
    qint64 taskPk = 0;
    qint64 attempt = 0;
    const qint64 filePk = claimedFile(QByteArray(6000, 'k'), "scanning", &taskPk, &attempt);
    ASSERT_TRUE(err.isEmpty() && filePk > 0 && attempt > 0) << err.toStdString();
    qint64 scannedTaskPk = 0;
    qint64 scanned = 0;
    const qint64 scannedFilePk = claimedFile(QByteArray(7000, 's'), "clean", &scannedTaskPk, &scanned);
    ASSERT_TRUE(err.isEmpty() && scannedFilePk > 0 && scanned > 0) << err.toStdString();
    conn.exec(QStringLiteral("INSERT INTO xfer_diagnostic(task_pk, worker_state, claim_owner, claim_started_at, "
                             "claim_expires_at, updated_at) VALUES(?, 'sending', ?, ?, ?, ?)"),
              {taskPk, QStringLiteral("%1:%2").arg(nodeId_).arg(killedPid), killedAt, killedAt + 180, killedAt}, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // A third file the killed server had claimed before its scan began: the claim itself names its holder. Beside
    // it a job the server was running and the processing lease of its run.
    const QJsonObject unscanned = seedFile(QByteArray(5000, 'u'), true);
    const qint64 unscannedFilePk =
        unscanned.value(QStringLiteral("files")).toArray().at(0).toObject().value(QStringLiteral("filePk")).toInteger();
    conn.exec(QStringLiteral("UPDATE task_file SET finalize_started_at=?, finalize_node_id=?, finalize_process_id=? "
                             "WHERE id=?"),
              {killedAt, nodeId_, killedPid, unscannedFilePk}, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    conn.exec(QStringLiteral("INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, "
                             "idempotency_key, status, claim_owner, claim_token, claim_started_at, claim_expires_at, "
                             "claim_node_id, claim_process_id, attempt_count, created_at, updated_at) "
                             "SELECT 'job-killed', 'tenant', ?, 'probe_only', id, corp_id, 'probe-1', 'running', 'w', "
                             "'token', ?, ?, ?, ?, 1, ?, ? FROM tenant_corp WHERE id=?"),
              {QString::number(tenantId_), killedAt, killedAt + 300, nodeId_, killedPid, killedAt, killedAt,
               tenantId_},
              &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    conn.exec(QStringLiteral("INSERT INTO processing_lease(lease_id, content_object_id, tenant_id, corp_id, "
                             "lease_type, owner_type, owner_key, state, created_at, updated_at, heartbeat_at, "
                             "expires_at, owner_node_id, owner_process_id) SELECT 'CLKILLED', 1, id, corp_id, "
                             "'finalize', 'task_file', 'killed', 'active', ?, ?, ?, ?, ?, ? FROM tenant_corp "
                             "WHERE id=?"),
              {killedAt, killedAt, killedAt, killedAt + 600, nodeId_, killedPid, tenantId_}, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();

    // The timer's next tick is an hour away and the stale claim would be taken over after ten minutes: only the
    // first tick after the start can finalize the file.
    ASSERT_TRUE(server_.start(args) && server_.waitForListening()) << server_.stop().err.toStdString();
    EXPECT_EQ(statusWhenFinal(filePk), QStringLiteral("F"));
    EXPECT_EQ(statusWhenFinal(scannedFilePk), QStringLiteral("F"));
    EXPECT_EQ(statusWhenFinal(unscannedFilePk), QStringLiteral("F"));
    EXPECT_EQ(TestSql(dbPath_)
                  .exec(QStringLiteral("SELECT (claim_expires_at<=strftime('%s','now')) || ' ' || status FROM "
                                       "backend_job WHERE job_id='job-killed'"))
                  .toString(),
              QStringLiteral("1 running"))
        << "the job's lease has ended: its next claim takes it";
    EXPECT_EQ(TestSql(dbPath_)
                  .exec(QStringLiteral("SELECT state || ' ' || release_reason FROM processing_lease "
                                       "WHERE lease_id='CLKILLED'"))
                  .toString(),
              QStringLiteral("released owner_process_gone"));
    EXPECT_EQ(TestSql(dbPath_)
                  .exec(QStringLiteral("SELECT status || ' ' || reason_code FROM antivirus_scan_record WHERE id=?"),
                        {attempt})
                  .toString(),
              QStringLiteral("error antivirus_scan_owner_gone"));
    EXPECT_TRUE(TestSql(dbPath_)
                    .exec(QStringLiteral("SELECT COALESCE(claim_owner, '') FROM xfer_diagnostic WHERE task_pk=?"),
                          {taskPk})
                    .toString()
                    .isEmpty());
    const zulvas_test::ProcessResult stopped = server_.stop();
    EXPECT_EQ(stopped.stderrCount(QStringLiteral("released claims of ended processes scan_attempts=1 [%1] "
                                                 "finalize_claims=3 [%2,%3,%4] transfer_claims=1 [task:%5] "
                                                 "job_claims=1 [job-killed] processing_leases=1 [CLKILLED]")
                                      .arg(attempt)
                                      .arg(filePk)
                                      .arg(scannedFilePk)
                                      .arg(unscannedFilePk)
                                      .arg(taskPk)
                                      .toUtf8()),
              1)
        << stopped.err.toStdString();
}

}  // namespace

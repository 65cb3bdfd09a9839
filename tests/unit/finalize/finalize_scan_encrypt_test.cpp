// The encryption of a finalized file runs beside its scan. The scan is held (a proxy in front of clamd keeps an
// INSTREAM from reaching clamd) until the encrypted file is complete under its temporary name: a run that encrypted
// after its scan would never get there. While it is held nothing of the encryption may be visible (no encrypted file
// in its place, no crypto row, the crypto step still waiting); after the verdict a clean file has its facts in the scan-then-crypto
// order and an encrypted file that verifies, and every other verdict leaves no output behind.
#include "finalize_fixture.h"

#include "app/vyrn_startup_claims.h"
#include "support/clamd_fixture.h"
#include "task/vyrn_task_finalize.h"
#include "zulvas_test_paths.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace finalize_scan_encrypt_test {

using namespace finalize_test;

namespace {

qint64 framedSize(qint64 plainSize, int frameSize)
{
    qint64 total = 11;  // "ZULVAYVOK1\n"
    for (qint64 at = 0; at < plainSize; at += frameSize) {
        const qint64 plain = std::min<qint64>(frameSize, plainSize - at);
        total += 60 + (plain / 16 + 1) * 16;
    }
    return total;
}

// Every file in the directory, or none when it does not exist.
QStringList filesIn(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden);
}

bool writeFd(int fd, const char* data, ssize_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, data, size_t(n), MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        data += w;
        n -= w;
    }
    return true;
}

// A Unix socket in front of clamd that passes every conversation through, except that once armed it holds the next
// INSTREAM (on a connection of its own or on a kept session) before clamd sees a byte of it, until released. Every
// wait is bounded; the destructor ends all of it.
class HoldingClamdProxy {
public:
    explicit HoldingClamdProxy(QString upstream) : upstream_(std::move(upstream)) {}
    ~HoldingClamdProxy()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (acceptor_.joinable())
            acceptor_.join();
        for (std::thread& t : connections_)
            t.join();
        if (listenFd_ >= 0)
            ::close(listenFd_);
    }

    bool start()
    {
        if (!dir_.isValid())
            return false;
        path_ = dir_.filePath(QStringLiteral("p.sock"));
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path_);
        if (listenFd_ < 0 || size_t(name.size()) >= sizeof addr.sun_path)
            return false;
        std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0)
            return false;
        acceptor_ = std::thread([this] { acceptLoop(); });
        return true;
    }
    QString path() const { return path_; }

    void holdNextStream()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
        held_ = false;
        released_ = false;
    }
    bool waitUntilHeld(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return held_ || stop_; }) && held_;
    }
    // Whether the held stream still waits for release() (not let go by its own bound).
    bool holding()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return holding_;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            armed_ = false;
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    bool stopping()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    void acceptLoop()
    {
        while (!stopping()) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
                connections_.emplace_back([this, client] { serve(client); });
        }
    }

    int connectUpstream() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(upstream_);
        std::memcpy(addr.sun_path, name.constData(), std::min(size_t(name.size()), sizeof addr.sun_path - 1));
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }

    // Holds the client's bytes, when armed, if they begin an INSTREAM: the first command of a connection, or one
    // command of many on a kept session.
    void holdIfStreamBegins(const char* data, ssize_t size)
    {
        const QByteArray bytes = QByteArray::fromRawData(data, int(std::max<ssize_t>(size, 0)));
        if (!bytes.startsWith("zINSTREAM") && !bytes.startsWith("nINSTREAM"))
            return;
        std::unique_lock<std::mutex> lock(mutex_);
        if (armed_) {
            armed_ = false;
            held_ = true;
            holding_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(90), [this] { return released_ || stop_; });
            holding_ = false;
        }
    }

    void serve(int client)
    {
        char buf[65536];
        ssize_t head = 0;
        {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 10000) > 0)
                head = ::recv(client, buf, sizeof buf, 0);
        }
        holdIfStreamBegins(buf, head);
        const int upstream = head > 0 ? connectUpstream() : -1;
        if (upstream >= 0 && writeFd(upstream, buf, head)) {
            bool clientOpen = true;
            // At most ten minutes of silence in all; clamd closes after its reply.
            for (int idle = 0; idle < 6000 && !stopping();) {
                pollfd p[2] = {{clientOpen ? client : -1, POLLIN, 0}, {upstream, POLLIN, 0}};
                const int n = ::poll(p, 2, 100);
                if (n <= 0) {
                    ++idle;
                    continue;
                }
                if (p[0].revents) {
                    const ssize_t r = ::recv(client, buf, sizeof buf, 0);
                    if (r > 0)
                        holdIfStreamBegins(buf, r);
                    if (r <= 0) {
                        clientOpen = false;
                        ::shutdown(upstream, SHUT_WR);
                    } else if (!writeFd(upstream, buf, r)) {
                        break;
                    }
                }
                if (p[1].revents) {
                    const ssize_t r = ::recv(upstream, buf, sizeof buf, 0);
                    if (r <= 0 || !writeFd(client, buf, r))
                        break;
                }
            }
        }
        if (upstream >= 0)
            ::close(upstream);
        ::close(client);
    }

    QString upstream_;
    QTemporaryDir dir_{QStringLiteral("/tmp/zhold-XXXXXX")};
    QString path_;
    int listenFd_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool armed_ = false;
    bool held_ = false;
    bool holding_ = false;
    bool released_ = false;
};

// What the hold saw while the scan waited.
struct HeldView {
    bool held = false;            // the scan's stream was held before clamd saw it
    bool stagedComplete = false;  // an encrypted file of the full size lay under a temporary name meanwhile
    bool cipherInPlace = true;
    int cryptoRows = -1;
    QString cryptoFact = QStringLiteral("unread");  // the crypto step's status
    bool plainFinalThere = false;
};

}  // namespace

class FinalizeScanEncryptTest : public FinalizeTest {
protected:
    void adjustConfig(QJsonObject& json) override
    {
        proxy_ = std::make_unique<HoldingClamdProxy>(daemon_->socketPath());
        ASSERT_TRUE(proxy_->start());
        // Far above the hold: the scan waits for its stream to go through rather than giving up.
        QJsonObject antivirus = json.value(QStringLiteral("antivirus")).toObject();
        antivirus.insert(QStringLiteral("socketPath"), proxy_->path());
        antivirus.insert(QStringLiteral("timeoutMs"), 120000);
        json.insert(QStringLiteral("antivirus"), antivirus);
    }
    void TearDown() override
    {
        daemon_->resume();
        FinalizeTest::TearDown();
        proxy_.reset();
    }

    std::unique_ptr<HoldingClamdProxy> proxy_;

    // Every write of a step fact of the file on the run's connection, in order: "step:status".
    void logSteps()
    {
        for (const char* sql : {"CREATE TEMP TABLE IF NOT EXISTS step_log(file_pk INTEGER, entry TEXT)",
                                "CREATE TEMP TRIGGER IF NOT EXISTS step_log_insert AFTER INSERT ON "
                                "task_security_processing BEGIN INSERT INTO step_log "
                                "VALUES(NEW.file_pk, NEW.step_key || ':' || NEW.status); END",
                                "CREATE TEMP TRIGGER IF NOT EXISTS step_log_update AFTER UPDATE ON "
                                "task_security_processing BEGIN INSERT INTO step_log "
                                "VALUES(NEW.file_pk, NEW.step_key || ':' || NEW.status); END"})
            ASSERT_TRUE(exec(QLatin1String(sql)).isEmpty()) << sql;
    }
    QString stepLog(qint64 filePk, const QString& steps = QStringLiteral("'virus','crypto'")) const
    {
        return value(QStringLiteral("SELECT group_concat(entry, ',') FROM (SELECT entry FROM step_log WHERE "
                                    "file_pk=? AND substr(entry, 1, instr(entry, ':') - 1) IN (%1) ORDER BY rowid)")
                         .arg(steps),
                     {filePk})
            .toString();
    }

    // Runs the finalize of the task's first file with its scan held until its encrypted file is complete under a
    // temporary name (at most a minute each), looking at what is visible meanwhile from a connection of its own.
    bool finalizeHeld(const SeededTask& task, HeldView* view, QString* err)
    {
        const qint64 filePk = task.files.at(0).filePk;
        const qint64 cipherSize = framedSize(task.files.at(0).content.size(), 4096);
        const QString cipher = cipherPath(task, 0);
        const QString cipherDir = QFileInfo(cipher).absolutePath();
        const QString plainFinal = finalPath(task, 0);
        const VyrnConfig config = config_;
        proxy_->holdNextStream();
        std::thread hold([&] {
            view->held = proxy_->waitUntilHeld(std::chrono::seconds(60));
            view->stagedComplete = view->held && waitForStagedCipher(cipherDir, cipherSize, [] { return true; });
            if (view->held) {
                VyrnDb handle(config);
                QString openErr;
                if (handle.open(&openErr)) {
                    const auto read = [&](const char* sql) {
                        QSqlQuery q(handle.database());
                        q.prepare(QLatin1String(sql));
                        q.addBindValue(filePk);
                        return q.exec() && q.next() ? q.value(0) : QVariant();
                    };
                    view->cryptoRows = read("SELECT COUNT(*) FROM task_file_crypto WHERE file_pk=?").toInt();
                    view->cryptoFact = read("SELECT COALESCE((SELECT status FROM task_security_processing WHERE "
                                            "file_pk=? AND step_key='crypto'), 'none')")
                                           .toString();
                }
                view->cipherInPlace = QFile::exists(cipher);
                view->plainFinalThere = QFile::exists(plainFinal);
            }
            proxy_->release();
            VyrnDb::releaseThreadConnections(config.dbPath);
        });
        const bool ok = tasks().finalizePendingFile(task.taskPk, filePk, err);
        proxy_->release();
        hold.join();
        return ok;
    }

    // Whether the cipher directory holds an encrypted file of the full size under a temporary name, waiting up to a
    // minute for it.
    static bool waitForStagedCipher(const QString& cipherDir, qint64 cipherSize, const std::function<bool()>& goOn)
    {
        for (int i = 0; i < 6000 && goOn(); ++i) {
            for (const QString& name : filesIn(cipherDir))
                if (name.startsWith(QStringLiteral("final.yvok.")) && name.endsWith(QStringLiteral(".tmp")) &&
                    QFileInfo(cipherDir + QLatin1Char('/') + name).size() == cipherSize)
                    return true;
            QThread::msleep(10);
        }
        return false;
    }

    void expectNoEncryptionOutput(const SeededTask& task)
    {
        const qint64 filePk = task.files.at(0).filePk;
        EXPECT_EQ(filesIn(QFileInfo(cipherPath(task, 0)).absolutePath()), QStringList())
            << "an encrypted file or its temporary file outlived the run";
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto WHERE file_pk=?"), {filePk}).toInt(), 0);
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE file_pk=? AND "
                                       "artifact_type='cipher'"),
                        {filePk})
                      .toInt(),
                  0);
    }

    void expectNothingVisibleWhileHeld(const HeldView& view)
    {
        ASSERT_TRUE(view.held) << "the scan's stream never reached clamd's proxy";
        EXPECT_TRUE(view.stagedComplete) << "the encryption did not finish while the scan waited";
        EXPECT_FALSE(view.cipherInPlace) << "the encrypted file was in place before the verdict";
        EXPECT_EQ(view.cryptoRows, 0) << "the crypto row was stored before the verdict";
        EXPECT_EQ(view.cryptoFact, QStringLiteral("waiting")) << "the crypto step moved on before the verdict";
        EXPECT_TRUE(view.plainFinalThere) << "the plain final went before the verdict";
    }
};

TEST_F(FinalizeScanEncryptTest, ACleanFileIsEncryptedWhileItIsScannedAndRecordedAfterTheVerdict)
{
    const SeededTask task =
        seed({FileSpec{patternBytes(5 * 65536 + 123, 71), 65536, QStringLiteral("chunk-merkle-v1")}});
    const SeededFile& f = task.files.at(0);
    logSteps();
    HeldView view;
    QString err;
    ASSERT_TRUE(finalizeHeld(task, &view, &err)) << err.toStdString();
    expectNothingVisibleWhileHeld(view);

    EXPECT_EQ(fileState(f.filePk), QStringLiteral("F/E/"));
    EXPECT_EQ(stepLog(f.filePk), QStringLiteral("virus:active,virus:done,crypto:active,crypto:done"));
    EXPECT_EQ(fact(f.filePk, QStringLiteral("crypto")), QStringLiteral("done/crypto_encrypted"));
    EXPECT_EQ(fact(f.filePk, QStringLiteral("integrity")), QStringLiteral("done/finalized"));
    EXPECT_EQ(filesIn(QFileInfo(cipherPath(task, 0)).absolutePath()), QStringList{QStringLiteral("final.yvok")})
        << "only the encrypted file stays: no temporary file, no sidecar";
    EXPECT_FALSE(QFile::exists(finalPath(task, 0)));
    EXPECT_EQ(value(QStringLiteral("SELECT state FROM content_artifact WHERE file_pk=? AND artifact_type='cipher'"),
                    {f.filePk})
                  .toString(),
              QStringLiteral("durable"));
    QString why;
    EXPECT_EQ(independentDecrypt(f.filePk, &why), f.content) << why.toStdString();
    EXPECT_EQ(eventCount(f.filePk, QStringLiteral("file.finalize_failed")), 0);
}

// Verdicts that stop the file, each reached after its encryption was complete under the temporary name (held) or
// while it may still run (clamd gone or silent before the scan).
struct StopCase {
    const char* name;
    bool eicar;
    enum { Held, ClamdStopped, ClamdSilent } clamd;
    bool library;  // a library upload, which ends like any other file
    QString err;
    QString fileStatus;
};

class FinalizeScanStopTest : public FinalizeScanEncryptTest, public ::testing::WithParamInterface<StopCase> {
protected:
    void adjustConfig(QJsonObject& json) override
    {
        FinalizeScanEncryptTest::adjustConfig(json);
        if (GetParam().clamd == StopCase::Held)
            return;
        // Straight to clamd, which is stopped or silent, with one attempt: the file does not wait for it.
        QJsonObject antivirus = json.value(QStringLiteral("antivirus")).toObject();
        antivirus.insert(QStringLiteral("scanRetryAttempts"), 1);
        antivirus.insert(QStringLiteral("socketPath"), daemon_->socketPath());
        if (GetParam().clamd == StopCase::ClamdSilent)
            antivirus.insert(QStringLiteral("timeoutMs"), 1500);
        json.insert(QStringLiteral("antivirus"), antivirus);
    }
};

TEST_P(FinalizeScanStopTest, LeavesNoEncryptionOutputAndTheFileAsWithoutIt)
{
    const StopCase& c = GetParam();
    // A silent clamd gets a file that fits in the socket's buffer: the scan then waits for a reply that never comes.
    const qint64 size = c.clamd == StopCase::ClamdSilent ? 3000 : 300000;
    const QByteArray content =
        c.eicar ? zulvas_test::ClamdDaemon::eicar() + QByteArray(size, '\n') : patternBytes(size, 72);
    QJsonObject taskFields;
    if (c.library)
        taskFields.insert(QStringLiteral("dstType"), QStringLiteral("library"));
    const SeededTask task = seed({FileSpec{content, 65536, QStringLiteral("whole-sha256-v0")}}, taskFields);
    const qint64 filePk = task.files.at(0).filePk;
    if (c.library) {
        const qint64 userId = value(QStringLiteral("SELECT id FROM app_user WHERE username='alice'")).toLongLong();
        ASSERT_EQ(exec(QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, "
                                      "owner_username, name, size, status, created_at, updated_at) "
                                      "VALUES(?,?,?,?,'alice','f.bin',?,'uploading',1,1)"),
                       {config_.tenant.corpId, tenantId_, task.files.at(0).fileId, userId, content.size()}),
                  QString());
    }
    logSteps();
    QString err;
    if (c.clamd == StopCase::Held) {
        HeldView view;
        EXPECT_FALSE(finalizeHeld(task, &view, &err));
        expectNothingVisibleWhileHeld(view);
    } else {
        if (c.clamd == StopCase::ClamdStopped) {
            // A clamd that cannot be reached is waited for as long as the upload may live: this one's days are over.
            ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET last_chunk_activity_at=? WHERE id=?"),
                           {QDateTime::currentSecsSinceEpoch() - 8 * 86400, filePk}),
                      QString());
            daemon_->stop();
        } else
            daemon_->pause();
        EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, filePk, &err));
        daemon_->resume();
    }
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM task_file WHERE id=?"), {filePk}).toString(), c.fileStatus);
    EXPECT_TRUE(fact(filePk, QStringLiteral("virus")).startsWith(QStringLiteral("failed/")))
        << fact(filePk, QStringLiteral("virus")).toStdString();
    EXPECT_EQ(stepLog(filePk, QStringLiteral("'crypto'")), QString()) << "a crypto fact without a clean verdict";
    EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 1);
    expectNoEncryptionOutput(task);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE state='active'")).toInt(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FinalizeScanStopTest,
    ::testing::Values(
        StopCase{"EicarHeld", true, StopCase::Held, false, QStringLiteral("virus_scan_blocked"), QStringLiteral("E")},
        StopCase{"LibraryEicarHeld", true, StopCase::Held, true, QStringLiteral("virus_scan_blocked"),
                 QStringLiteral("E")},
        StopCase{"ClamdStoppedPastTheUploadsDays", false, StopCase::ClamdStopped, false,
                 QStringLiteral("virus_scan_service_unavailable"), QStringLiteral("E")},
        StopCase{"ClamdSilent", false, StopCase::ClamdSilent, false, QStringLiteral("virus_scan_timeout"),
                 QStringLiteral("E")},
        StopCase{"LibraryClamdSilent", false, StopCase::ClamdSilent, true, QStringLiteral("virus_scan_timeout"),
                 QStringLiteral("E")}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// An encryption that fails while the scan is clean fails the file as a failed encryption after a scan always did:
// after the clean verdict, with the crypto step active and then failed.
TEST_F(FinalizeScanEncryptTest, AnEncryptionThatFailsBesideACleanScanFailsTheFileAfterTheVerdict)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(config_.crypto.masterKeyPath).absolutePath()));
    ASSERT_TRUE(writeAll(config_.crypto.masterKeyPath, "{\"mode\":\"damaged\"}"));
    const SeededTask task = seed({FileSpec{patternBytes(200000, 73), 65536, QStringLiteral("whole-sha256-v0")}});
    const qint64 filePk = task.files.at(0).filePk;
    logSteps();
    QString err;
    EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, filePk, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("crypto_"))) << err.toStdString();
    EXPECT_EQ(stepLog(filePk), QStringLiteral("virus:active,virus:done,crypto:active,crypto:failed"));
    EXPECT_EQ(fact(filePk, QStringLiteral("crypto")), QStringLiteral("failed/") + err);
    EXPECT_EQ(fileState(filePk), QStringLiteral("E/E/") + err);
    EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("E"));
    EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 1);
    expectNoEncryptionOutput(task);
}

// A run that stops after the clean verdict and before the crypto step (as a crash there would, short of the
// process's own end) leaves its finished encryption nowhere; the next run encrypts the file and finalizes it.
TEST_F(FinalizeScanEncryptTest, ARunStoppedBeforeTheCryptoStepLeavesNoOutputAndTheNextRunFinalizes)
{
    const SeededTask task = seed({FileSpec{patternBytes(250000, 74), 65536, QStringLiteral("whole-sha256-v0")}});
    const SeededFile& f = task.files.at(0);
    setFinalizeStepHookForTesting(
        [](const QString& step) { return step != QLatin1String("before_archive_capture"); });
    HeldView view;
    QString err;
    EXPECT_FALSE(finalizeHeld(task, &view, &err));
    setFinalizeStepHookForTesting({});
    expectNothingVisibleWhileHeld(view);
    EXPECT_EQ(err, QStringLiteral("finalize_interrupted_for_testing"));
    EXPECT_EQ(fact(f.filePk, QStringLiteral("crypto")), QStringLiteral("waiting/security_stage_waiting"));
    expectNoEncryptionOutput(task);

    // The claim is the interrupted run's: released as the stale pass would, then finalized again.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET finalize_started_at=NULL WHERE id=?"), {f.filePk}), QString());
    err.clear();
    ASSERT_TRUE(tasks().finalizePendingFile(task.taskPk, f.filePk, &err)) << err.toStdString();
    EXPECT_EQ(fileState(f.filePk), QStringLiteral("F/E/"));
    QString why;
    EXPECT_EQ(independentDecrypt(f.filePk, &why), f.content) << why.toStdString();
}

// A second file of the same bytes takes the first one's verdict; its encryption is recorded after it just the same.
TEST_F(FinalizeScanEncryptTest, AReusedVerdictIsFollowedByTheEncryptionOfItsOwnFile)
{
    const QByteArray content = patternBytes(150000, 75);
    const SeededTask task = seed({FileSpec{content, 65536, QStringLiteral("whole-sha256-v0")},
                                  FileSpec{content, 65536, QStringLiteral("whole-sha256-v0")}});
    logSteps();
    QString err;
    ASSERT_TRUE(tasks().processPendingFinalizations(&err)) << err.toStdString();
    const qint64 second = task.files.at(1).filePk;
    EXPECT_EQ(fact(second, QStringLiteral("virus")), QStringLiteral("done/virus_scan_reused"));
    EXPECT_EQ(stepLog(second), QStringLiteral("virus:active,virus:done,crypto:active,crypto:done"));
    for (const SeededFile& f : task.files) {
        EXPECT_EQ(fileState(f.filePk), QStringLiteral("F/E/"));
        QString why;
        EXPECT_EQ(independentDecrypt(f.filePk, &why), content) << why.toStdString();
    }
}

// A process killed while its scan waits, with its encryption complete under the temporary name, leaves nothing that
// the restart takes for done: the scan attempt ends as its owner gone, the claim is let go, the temporary file is no
// encrypted file of the file, and the next run encrypts the file afresh and finalizes it.
TEST_F(FinalizeScanEncryptTest, AProcessKilledWhileItsScanWaitsLeavesNothingTheRestartTakesForDone)
{
    const SeededTask task = seed({FileSpec{patternBytes(250000, 76), 65536, QStringLiteral("whole-sha256-v0")}});
    const SeededFile& f = task.files.at(0);
    const QString cipherDir = QFileInfo(cipherPath(task, 0)).absolutePath();
    proxy_->holdNextStream();
    QProcess run;
    run.start(QStringLiteral(ZULVAS_PIPELINE_TOOL),
              {QStringLiteral("-c"), configPath_, QStringLiteral("finalize"),
               QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("taskPk"), task.taskPk},
                                                           {QStringLiteral("filePk"), f.filePk}})
                                     .toJson(QJsonDocument::Compact))});
    ASSERT_TRUE(run.waitForStarted(10000));
    const bool held = proxy_->waitUntilHeld(std::chrono::seconds(60));
    const bool staged = held && waitForStagedCipher(cipherDir, framedSize(f.content.size(), 4096),
                                                    [&] { return run.state() == QProcess::Running; });
    // The scan stream may reach clamd before the run's attempt row commits; on a loaded host the kill could land
    // between the two, and a run killed before its attempt exists leaves nothing to end.
    bool attemptRecorded = false;
    for (int i = 0; staged && i < 3000 && run.state() == QProcess::Running && !attemptRecorded; ++i) {
        attemptRecorded =
            value(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?"), {f.filePk}).toInt() > 0;
        if (!attemptRecorded)
            QThread::msleep(10);
    }
    run.kill();
    run.waitForFinished(10000);
    proxy_->release();
    ASSERT_TRUE(held) << "the killed run's scan never reached clamd's proxy";
    ASSERT_TRUE(staged) << "the killed run's encryption did not finish while its scan waited";
    ASSERT_TRUE(attemptRecorded) << "the killed run's scan attempt was never recorded while its scan waited";

    EXPECT_FALSE(QFile::exists(cipherPath(task, 0)));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto WHERE file_pk=?"), {f.filePk}).toInt(), 0);
    EXPECT_EQ(fact(f.filePk, QStringLiteral("crypto")), QStringLiteral("waiting/security_stage_waiting"));

    VyrnReleasedClaims released;
    QString err;
    ASSERT_TRUE(releaseEarlierProcessClaims(config_, db(), &released, &err)) << err.toStdString();
    EXPECT_EQ(released.finalizeClaims, QList<qint64>{f.filePk});
    EXPECT_EQ(filesIn(cipherDir), QStringList()) << "the killed run's encrypted output outlived its release";
    EXPECT_EQ(value(QStringLiteral("SELECT status || ' ' || reason_code FROM antivirus_scan_record WHERE file_pk=? "
                                   "ORDER BY id DESC LIMIT 1"),
                    {f.filePk})
                  .toString(),
              QStringLiteral("error antivirus_scan_owner_gone"));
    EXPECT_EQ(value(QStringLiteral("SELECT status || (finalize_started_at IS NULL) FROM task_file WHERE id=?"),
                    {f.filePk})
                  .toString(),
              QStringLiteral("R1"));

    ASSERT_TRUE(tasks().finalizePendingFile(task.taskPk, f.filePk, &err)) << err.toStdString();
    EXPECT_EQ(fileState(f.filePk), QStringLiteral("F/E/"));
    EXPECT_EQ(fact(f.filePk, QStringLiteral("crypto")), QStringLiteral("done/crypto_encrypted"));
    QString why;
    EXPECT_EQ(independentDecrypt(f.filePk, &why), f.content) << why.toStdString();
}

namespace {

QString sha256HexOf(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}  // namespace

// The whole-file check runs beside clamd's stream of the same bytes, and the scan's verdict counts only for bytes the
// check has passed. Which of the two decides a file that one or both refuse, and what each leaves recorded.
struct CheckCase {
    const char* name;
    bool eicar;
    bool badHash;    // the declared digest is not the content's
    bool clamdGone;  // clamd stopped, with attempts left: the file waits for it
    QString err;
    QString fileStatus;
    QString hashFact;
    QString virusLog;  // the virus step's facts in order; empty: the scan recorded nothing
    int scanRecords;
    QString scanAudit;  // the one virus.scan.* audit event, or empty for none
    int failureEvents;
};

class FinalizeCheckBesideScanTest : public FinalizeScanEncryptTest, public ::testing::WithParamInterface<CheckCase> {
protected:
    void adjustConfig(QJsonObject& json) override
    {
        FinalizeScanEncryptTest::adjustConfig(json);
        if (!GetParam().clamdGone)
            return;
        QJsonObject antivirus = json.value(QStringLiteral("antivirus")).toObject();
        antivirus.insert(QStringLiteral("socketPath"), daemon_->socketPath());
        json.insert(QStringLiteral("antivirus"), antivirus);
    }
    void TearDown() override
    {
        if (!daemon_->running())
            daemon_->start();
        FinalizeScanEncryptTest::TearDown();
    }
};

TEST_P(FinalizeCheckBesideScanTest, TheCheckDecidesBeforeTheScanAndTheScanOnlyForCheckedBytes)
{
    const CheckCase& c = GetParam();
    const QByteArray content =
        c.eicar ? zulvas_test::ClamdDaemon::eicar() + QByteArray(300000, '\n') : patternBytes(300000, 81);
    const SeededTask task =
        seed({FileSpec{content, 65536, QStringLiteral("whole-sha256-v0"), true,
                       c.badHash ? sha256HexOf(QByteArray("other bytes")) : QString()}});
    const qint64 filePk = task.files.at(0).filePk;
    logSteps();
    if (c.clamdGone)
        daemon_->stop();
    QString err;
    const bool ok = tasks().finalizePendingFile(task.taskPk, filePk, &err);
    EXPECT_EQ(ok, c.err.isEmpty());
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM task_file WHERE id=?"), {filePk}).toString(), c.fileStatus);
    EXPECT_EQ(fact(filePk, QStringLiteral("hash")), c.hashFact);
    EXPECT_EQ(stepLog(filePk, QStringLiteral("'virus'")), c.virusLog);
    // The check's own fact comes before anything of the scan.
    const QString steps = stepLog(filePk, QStringLiteral("'hash','virus'"));
    const int hashEnd =
        std::max(steps.indexOf(QStringLiteral("hash:done")), steps.indexOf(QStringLiteral("hash:failed")));
    ASSERT_GE(hashEnd, 0) << steps.toStdString();
    if (!c.virusLog.isEmpty()) {
        EXPECT_LT(hashEnd, steps.indexOf(QStringLiteral("virus:"))) << steps.toStdString();
    }
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?"), {filePk}).toInt(),
              c.scanRecords);
    EXPECT_EQ(value(QStringLiteral("SELECT COALESCE(group_concat(event_type), '') FROM audit_event WHERE file_id=? "
                                   "AND event_type LIKE 'virus.scan.%'"),
                    {task.files.at(0).fileId})
                  .toString(),
              c.scanAudit);
    EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), c.failureEvents);
    if (c.fileStatus != QLatin1String("F"))
        expectNoEncryptionOutput(task);
    else
        EXPECT_EQ(fileState(filePk), QStringLiteral("F/E/"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, FinalizeCheckBesideScanTest,
    ::testing::Values(
        CheckCase{"CleanGoodHash", false, false, false, QString(), QStringLiteral("F"),
                  QStringLiteral("done/hash_verified"), QStringLiteral("virus:active,virus:done"), 1,
                  QStringLiteral("virus.scan.clean"), 0},
        CheckCase{"CleanBadHash", false, true, false, QStringLiteral("hash_mismatch"), QStringLiteral("E"),
                  QStringLiteral("failed/hash_mismatch"), QString(), 0, QString(), 1},
        CheckCase{"EicarGoodHash", true, false, false, QStringLiteral("virus_scan_blocked"), QStringLiteral("E"),
                  QStringLiteral("done/hash_verified"), QStringLiteral("virus:active,virus:failed"), 1,
                  QStringLiteral("virus.scan.blocked"), 1},
        // Both refuse: the check's code, since the bytes scanned are not the ones uploaded.
        CheckCase{"EicarBadHash", true, true, false, QStringLiteral("hash_mismatch"), QStringLiteral("E"),
                  QStringLiteral("failed/hash_mismatch"), QString(), 0, QString(), 1},
        CheckCase{"ClamdGoneGoodHash", false, false, true, QStringLiteral("waiting_for_virus_scanner"),
                  QStringLiteral("R"), QStringLiteral("done/hash_verified"),
                  QStringLiteral("virus:active,virus:waiting"), 1, QString(), 0},
        CheckCase{"ClamdGoneBadHash", false, true, true, QStringLiteral("hash_mismatch"), QStringLiteral("E"),
                  QStringLiteral("failed/hash_mismatch"), QString(), 0, QString(), 1}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// clamd's stream of the file is under way while the whole-file check runs. A check that fails ends the run with its
// own code while that stream is still held in front of clamd (the run does not wait for clamd), and nothing of the
// scan is recorded. A run that checks before it streams never gets its stream held at all.
TEST_F(FinalizeScanEncryptTest, AFailedCheckEndsTheRunWhileTheStreamBesideItIsStillGoing)
{
    // Large enough that the check outlasts the stream's start by far.
    const QByteArray content = zulvas_test::ClamdDaemon::eicar() + patternBytes(48 << 20, 82);
    const SeededTask task = seed({FileSpec{content, qint64(8) << 20, QStringLiteral("whole-sha256-v0"), true,
                                           sha256HexOf(QByteArray("other bytes"))}});
    const qint64 filePk = task.files.at(0).filePk;
    logSteps();
    proxy_->holdNextStream();
    QString err;
    EXPECT_FALSE(tasks().finalizePendingFile(task.taskPk, filePk, &err));
    const bool stillHeld = proxy_->holding();
    const bool held = proxy_->waitUntilHeld(std::chrono::milliseconds(0));
    proxy_->release();
    EXPECT_TRUE(held) << "no stream of the file reached clamd's proxy during the run";
    EXPECT_TRUE(stillHeld) << "the run waited for clamd after its check had failed";
    EXPECT_EQ(err, QStringLiteral("hash_mismatch"));
    EXPECT_EQ(fact(filePk, QStringLiteral("hash")), QStringLiteral("failed/hash_mismatch"));
    EXPECT_EQ(stepLog(filePk, QStringLiteral("'virus'")), QString());
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?"), {filePk}).toInt(), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'virus.scan.%'")).toInt(),
              0);
    EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 1);
    expectNoEncryptionOutput(task);
}

}  // namespace finalize_scan_encrypt_test

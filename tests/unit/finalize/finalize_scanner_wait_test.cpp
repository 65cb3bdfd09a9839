// A scanner that is not there decides nothing. A file whose scan met clamd stopped, dying in the middle of the
// stream or failing on its own waits for it with the reason in its virus step, is scanned again by the pending pass
// once the next attempt is due, and finishes byte-identical without anybody's retry; the attempt that uses up the
// last one ends it with the scanner's code. A verdict, and content clamd refuses for its limits or its format, decide
// at once.
#include "finalize_fixture.h"

#include "support/clamd_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace finalize_test;

namespace {

// A stand-in for clamd on a Unix socket. VERSION gets a fixed reply; an INSTREAM is read and then either answered
// with a fixed reply after its end, or cut off by closing the connection once `closeAfterBytes` payload bytes are in
// (a daemon killed in the middle of the stream). Every wait is bounded; the destructor ends all of it.
class StandInClamd {
public:
    StandInClamd() = default;
    ~StandInClamd()
    {
        stop_.store(true);
        if (acceptor_.joinable())
            acceptor_.join();
        if (listenFd_ >= 0)
            ::close(listenFd_);
    }

    bool start()
    {
        if (!dir_.isValid())
            return false;
        path_ = dir_.filePath(QStringLiteral("c.sock"));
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

    void replyWith(const QByteArray& reply)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = reply;
        closeAfterBytes_ = -1;
    }
    void closeAfter(qint64 bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closeAfterBytes_ = bytes;
    }
    // Payload bytes of the last INSTREAM read before it was answered or cut off.
    qint64 lastStreamBytes() const { return lastStreamBytes_.load(); }
    int streams() const { return streams_.load(); }

private:
    void acceptLoop()
    {
        while (!stop_.load()) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            serve(fd);
            ::close(fd);
        }
    }

    // Reads exactly n bytes within 5 s; false on the end of the connection or the time.
    bool readExactly(int fd, char* out, size_t n)
    {
        while (n > 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                return false;
            const ssize_t r = ::recv(fd, out, n, 0);
            if (r <= 0)
                return false;
            out += r;
            n -= size_t(r);
        }
        return true;
    }

    void send(int fd, const QByteArray& bytes)
    {
        const char* data = bytes.constData();
        ssize_t left = bytes.size();
        while (left > 0) {
            const ssize_t w = ::send(fd, data, size_t(left), MSG_NOSIGNAL);
            if (w <= 0)
                return;
            data += w;
            left -= w;
        }
    }

    void serve(int fd)
    {
        QByteArray command;
        char c = 0;
        while (command.size() < 64 && readExactly(fd, &c, 1) && c != '\0' && c != '\n')
            command.append(c);
        if (command == "VERSION") {
            send(fd, "ClamAV 1.4.6/27500/Sun Dec 27 10:00:00 2026\n");
            return;
        }
        if (command != "zINSTREAM")
            return;
        ++streams_;
        QByteArray reply;
        qint64 cutAt = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reply = reply_;
            cutAt = closeAfterBytes_;
        }
        qint64 seen = 0;
        std::vector<char> chunk;
        for (;;) {
            unsigned char prefix[4];
            if (!readExactly(fd, reinterpret_cast<char*>(prefix), 4))
                break;
            const quint32 length = (quint32(prefix[0]) << 24) | (quint32(prefix[1]) << 16) |
                                   (quint32(prefix[2]) << 8) | quint32(prefix[3]);
            if (length == 0) {
                lastStreamBytes_.store(seen);
                send(fd, reply + QByteArray(1, '\0'));
                return;
            }
            chunk.resize(length);
            if (!readExactly(fd, chunk.data(), length))
                break;
            seen += length;
            if (cutAt >= 0 && seen >= cutAt) {
                // Gone without a word, as a killed daemon is: the unread rest of the stream resets the connection.
                lastStreamBytes_.store(seen);
                return;
            }
        }
        lastStreamBytes_.store(seen);
    }

    QTemporaryDir dir_{QStringLiteral("/tmp/zscan-XXXXXX")};
    QString path_;
    int listenFd_ = -1;
    std::thread acceptor_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    QByteArray reply_{"stream: OK"};
    qint64 closeAfterBytes_ = -1;
    std::atomic<qint64> lastStreamBytes_{0};
    std::atomic<int> streams_{0};
};

}  // namespace

class FinalizeScannerWaitTest : public FinalizeTest {
protected:
    void TearDown() override
    {
        if (!daemon_->running())
            daemon_->start();
        FinalizeTest::TearDown();
    }

    // One pending pass, as the finalize worker's tick runs it; a file that ended in it is the pass's error.
    QString pass()
    {
        QString err;
        const bool ok = tasks().processPendingFinalizations(&err);
        EXPECT_EQ(ok, err.isEmpty()) << err.toStdString();
        return err;
    }
    // Moves the wait's next attempt: to now, as once its pause has passed, or later.
    void moveNextAttempt(qint64 filePk, qint64 at)
    {
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_security_processing SET details_json="
                                      "json_set(details_json,'$.nextAttemptAt',?) WHERE file_pk=? AND step_key='virus' "
                                      "AND status='waiting'"),
                       {at, filePk}),
                  QString());
    }
    void makeAttemptDue(qint64 filePk) { moveNextAttempt(filePk, QDateTime::currentSecsSinceEpoch() - 1); }
    // Seconds from the failed attempt's end to the next attempt.
    qint64 pauseAfterNewestRecord(qint64 filePk) const
    {
        return factDetails(filePk, QStringLiteral("virus")).value(QStringLiteral("nextAttemptAt")).toInteger() -
               value(QStringLiteral("SELECT scan_finished_at FROM antivirus_scan_record WHERE file_pk=? "
                                    "ORDER BY id DESC LIMIT 1"),
                     {filePk})
                   .toLongLong();
    }
    // The file's "status/error_code".
    QString outcome(qint64 filePk) const
    {
        return value(QStringLiteral("SELECT status || '/' || COALESCE(error_code,'') FROM task_file WHERE id=?"),
                     {filePk})
            .toString();
    }
    int scanRecords(qint64 filePk) const
    {
        return value(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?"), {filePk}).toInt();
    }
    // The newest record's "status/reason_code".
    QString newestRecord(qint64 filePk) const
    {
        return value(QStringLiteral("SELECT status || '/' || COALESCE(reason_code,'') FROM antivirus_scan_record "
                                    "WHERE file_pk=? ORDER BY id DESC LIMIT 1"),
                     {filePk})
            .toString();
    }
    QVariant newestRecordDetail(qint64 filePk, const char* path) const
    {
        return value(QStringLiteral("SELECT json_extract(details_json,?) FROM antivirus_scan_record WHERE file_pk=? "
                                    "ORDER BY id DESC LIMIT 1"),
                     {QString::fromLatin1(path), filePk});
    }
    // A waiting file holds nothing of its run: no claim, no merged final, no encrypted output, no lease, no failure.
    void expectWaitingWithNothingHeld(const SeededTask& task, int attempt)
    {
        const qint64 filePk = task.files.at(0).filePk;
        EXPECT_EQ(fact(filePk, QStringLiteral("virus")), QStringLiteral("waiting/waiting_for_virus_scanner"));
        const QJsonObject details = factDetails(filePk, QStringLiteral("virus"));
        EXPECT_EQ(details.value(QStringLiteral("attempt")).toInt(), attempt);
        EXPECT_EQ(details.value(QStringLiteral("attempts")).toInt(), config_.antivirus.scanRetryAttempts);
        EXPECT_GT(details.value(QStringLiteral("nextAttemptAt")).toInteger(), 0);
        EXPECT_GT(details.value(QStringLiteral("waitSince")).toInteger(), 0);
        EXPECT_EQ(outcome(filePk), QStringLiteral("R/"));
        EXPECT_NE(taskStatus(task.taskPk), QStringLiteral("E"));
        EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 0);
        EXPECT_TRUE(value(QStringLiteral("SELECT finalize_started_at IS NULL FROM task_file WHERE id=?"), {filePk})
                        .toBool());
        EXPECT_FALSE(QFile::exists(finalPath(task, 0)));
        EXPECT_FALSE(QFile::exists(cipherPath(task, 0)));
        EXPECT_EQ(QDir(QFileInfo(cipherPath(task, 0)).absolutePath()).entryList(QDir::Files).size(), 0);
        EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE state='active'")).toInt(), 0);
        EXPECT_EQ(newestRecordDetail(filePk, "$.scannerWait.attempt").toInt(), attempt);
    }
    void expectFinalizedByteIdentical(const SeededTask& task)
    {
        const SeededFile& f = task.files.at(0);
        EXPECT_EQ(fileState(f.filePk), QStringLiteral("F/E/"));
        EXPECT_TRUE(fact(f.filePk, QStringLiteral("virus")).startsWith(QStringLiteral("done/")))
            << fact(f.filePk, QStringLiteral("virus")).toStdString();
        EXPECT_EQ(newestRecord(f.filePk), QStringLiteral("clean/virus_scan_clean"));
        EXPECT_EQ(eventCount(f.filePk, QStringLiteral("file.finalize_failed")), 0);
        QString why;
        EXPECT_EQ(independentDecrypt(f.filePk, &why), f.content) << why.toStdString();
    }
};

TEST_F(FinalizeScannerWaitTest, AFileCommittedWhileClamdIsDownWaitsAndFinishesOnceItIsBack)
{
    const SeededTask task = seed({FileSpec{patternBytes(200000, 91), 65536, QStringLiteral("whole-sha256-v0")}});
    const qint64 filePk = task.files.at(0).filePk;
    daemon_->stop();
    pass();
    expectWaitingWithNothingHeld(task, 1);
    // The first pause is 5 s; the failed attempt is kept as its record.
    EXPECT_GE(pauseAfterNewestRecord(filePk), 4);
    EXPECT_LE(pauseAfterNewestRecord(filePk), 5);
    EXPECT_EQ(scanRecords(filePk), 1);
    EXPECT_EQ(newestRecord(filePk), QStringLiteral("unavailable/clamav_socket_unavailable"));
    // The task's file reads say so.
    {
        QString err;
        const QJsonArray files = taskFileListJson(tasks(), task.taskPk, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        ASSERT_EQ(files.size(), 1);
        const QJsonObject f = files.at(0).toObject();
        EXPECT_EQ(f.value(QStringLiteral("waitReason")).toString(), QStringLiteral("waiting_for_virus_scanner"));
        EXPECT_EQ(f.value(QStringLiteral("waitMessage")).toString(), QStringLiteral("Waiting for the virus scanner"));
        EXPECT_EQ(f.value(QStringLiteral("waitStep")).toString(), QStringLiteral("virus"));
        EXPECT_GT(f.value(QStringLiteral("waitSince")).toInteger(), 0);
    }

    // Not before its pause is over.
    moveNextAttempt(filePk, QDateTime::currentSecsSinceEpoch() + 3600);
    pass();
    EXPECT_EQ(scanRecords(filePk), 1);
    EXPECT_EQ(fact(filePk, QStringLiteral("virus")), QStringLiteral("waiting/waiting_for_virus_scanner"));

    ASSERT_TRUE(daemon_->start()) << daemon_->failure().toStdString();
    config_.antivirus.socketPath = daemon_->socketPath();  // the daemon came back in a folder of its own
    makeAttemptDue(filePk);
    EXPECT_EQ(pass(), QString());
    expectFinalizedByteIdentical(task);
    EXPECT_EQ(scanRecords(filePk), 2);
    EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("F"));
    QString err;
    EXPECT_FALSE(taskFileListJson(tasks(), task.taskPk, &err).at(0).toObject().contains(QStringLiteral("waitReason")));
}

// The run's last writes (its verdict, the failure of the file) fail on a full database and leave its attempt live
// under this process, as a claim whose commit failed does. The run has returned: the pass that takes the file up
// again ends the attempt and finishes the file, instead of finding it held until the attempt's lease runs out.
TEST_F(FinalizeScannerWaitTest, AnAttemptWhoseVerdictWasNotWrittenDoesNotHoldTheNextPass)
{
    const SeededTask task = seed({FileSpec{patternBytes(90000, 93), 65536, QStringLiteral("whole-sha256-v0")}});
    const qint64 filePk = task.files.at(0).filePk;
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER verdict_refused BEFORE UPDATE OF status ON "
                                  "antivirus_scan_record WHEN NEW.status='clean' BEGIN "
                                  "SELECT RAISE(ABORT,'database or disk is full'); END")),
              QString());
    // The full database refuses the run's failure of the file as well.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER failure_refused BEFORE UPDATE OF status ON task_file "
                                  "WHEN NEW.status='E' BEGIN SELECT RAISE(ABORT,'database or disk is full'); END")),
              QString());
    EXPECT_NE(pass(), QString());
    ASSERT_TRUE(newestRecord(filePk).startsWith(QStringLiteral("scanning/"))) << newestRecord(filePk).toStdString();
    EXPECT_EQ(outcome(filePk), QStringLiteral("R/"));

    ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER temp.verdict_refused")), QString());
    ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER temp.failure_refused")), QString());
    // The run's claim of the file was not given back either: the next pending pass takes it over, long before it
    // is stale.
    EXPECT_FALSE(value(QStringLiteral("SELECT finalize_started_at IS NULL FROM task_file WHERE id=?"), {filePk})
                     .toBool());
    EXPECT_EQ(pass(), QString());
    const SeededFile& f = task.files.at(0);
    EXPECT_EQ(fileState(filePk), QStringLiteral("F/E/"));
    EXPECT_EQ(newestRecord(filePk), QStringLiteral("clean/virus_scan_clean"));
    QString why;
    EXPECT_EQ(independentDecrypt(filePk, &why), f.content) << why.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT status || '/' || reason_code FROM antivirus_scan_record WHERE file_pk=? "
                                   "ORDER BY id LIMIT 1"),
                    {filePk})
                  .toString(),
              QStringLiteral("error/antivirus_scan_owner_gone"));
}

TEST_F(FinalizeScannerWaitTest, AScannerThatDiesInTheMiddleOfTheStreamIsWaitedForAndTheNextAttemptDecides)
{
    StandInClamd dying;
    ASSERT_TRUE(dying.start());
    dying.closeAfter(256 * 1024);
    const qint64 size = 1536 * 1024;  // below the test daemon's stream limit
    const SeededTask task = seed({FileSpec{patternBytes(size, 92), 512 * 1024, QStringLiteral("chunk-merkle-v1")}});
    const qint64 filePk = task.files.at(0).filePk;
    const QString realSocket = config_.antivirus.socketPath;
    config_.antivirus.socketPath = dying.path();
    pass();
    ASSERT_EQ(dying.streams(), 1);
    EXPECT_GE(dying.lastStreamBytes(), 256 * 1024);
    EXPECT_LT(dying.lastStreamBytes(), size) << "the stand-in read the whole stream";
    expectWaitingWithNothingHeld(task, 1);
    const QString reason = newestRecord(filePk);
    EXPECT_TRUE(reason == QLatin1String("error/clamav_stream_write_failed") ||
                reason == QLatin1String("error/clamav_stream_finish_failed") ||
                reason == QLatin1String("timeout/clamav_response_timeout"))
        << reason.toStdString();

    config_.antivirus.socketPath = realSocket;
    makeAttemptDue(filePk);
    EXPECT_EQ(pass(), QString());
    expectFinalizedByteIdentical(task);
}

// clamd there but failing on its own (out of memory here) is asked again on the counted schedule, and the attempt
// that uses up the last one ends the file with the scanner's code.
TEST_F(FinalizeScannerWaitTest, TheAttemptThatUsesUpTheLastOneEndsTheFileWithTheScannersCode)
{
    StandInClamd failing;
    ASSERT_TRUE(failing.start());
    failing.replyWith("stream: Can't allocate memory ERROR");
    config_.antivirus.socketPath = failing.path();
    config_.antivirus.scanRetryAttempts = 3;
    const SeededTask task = seed({FileSpec{patternBytes(70000, 93), 65536, QStringLiteral("whole-sha256-v0")}});
    const qint64 filePk = task.files.at(0).filePk;
    pass();
    expectWaitingWithNothingHeld(task, 1);
    // The wait began with the first attempt and goes on from there.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_security_processing SET details_json="
                                  "json_set(details_json,'$.waitSince',1000) WHERE file_pk=? AND step_key='virus'"),
                   {filePk}),
              QString());
    makeAttemptDue(filePk);
    pass();
    expectWaitingWithNothingHeld(task, 2);
    EXPECT_EQ(factDetails(filePk, QStringLiteral("virus")).value(QStringLiteral("waitSince")).toInteger(), 1000);
    // The pause doubles.
    EXPECT_GE(pauseAfterNewestRecord(filePk), 9);
    EXPECT_LE(pauseAfterNewestRecord(filePk), 10);
    makeAttemptDue(filePk);
    EXPECT_EQ(pass(), QStringLiteral("virus_scan_error"));
    EXPECT_EQ(failing.streams(), 3);
    EXPECT_EQ(outcome(filePk), QStringLiteral("E/virus_scan_error"));
    EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("E"));
    EXPECT_EQ(fact(filePk, QStringLiteral("virus")), QStringLiteral("failed/virus_scan_error"));
    EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 1);
    EXPECT_EQ(scanRecords(filePk), 3);
    EXPECT_EQ(newestRecord(filePk), QStringLiteral("error/clamav_scan_error"));
    EXPECT_TRUE(newestRecordDetail(filePk, "$.scannerWait").isNull());
    EXPECT_EQ(newestRecordDetail(filePk, "$.scannerAttemptsUsed").toInt(), 3);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='virus.scan.failed'")).toInt(), 1)
        << "a wait is no failed scan";
}

// A clamd that cannot be reached at all (gone for a restart with its signatures, an update, a reboot) is waited for
// past the counted attempts, at the schedule's longest pause, and the file is scanned once it is back: nobody has to
// retry the send.
TEST_F(FinalizeScannerWaitTest, AClamdAwayLongerThanTheScheduleIsWaitedForAndScansTheFileOnceBack)
{
    // A shortened schedule: two counted attempts, the longest pause 7 s.
    config_.antivirus.scanRetryAttempts = 2;
    config_.antivirus.scanRetryMaxDelaySec = 7;
    const SeededTask task = seed({FileSpec{patternBytes(150000, 81), 65536, QStringLiteral("chunk-merkle-v1")}});
    const qint64 filePk = task.files.at(0).filePk;
    daemon_->stop();
    pass();
    expectWaitingWithNothingHeld(task, 1);
    EXPECT_LE(pauseAfterNewestRecord(filePk), 5);
    EXPECT_FALSE(factDetails(filePk, QStringLiteral("virus")).contains(QStringLiteral("beyondCount")));
    // The counted attempts are spent from the second on; each further one waits the longest pause.
    for (int attempt = 2; attempt <= 4; ++attempt) {
        SCOPED_TRACE(attempt);
        makeAttemptDue(filePk);
        EXPECT_EQ(pass(), QString());
        expectWaitingWithNothingHeld(task, attempt);
        EXPECT_TRUE(factDetails(filePk, QStringLiteral("virus")).value(QStringLiteral("beyondCount")).toBool());
        EXPECT_TRUE(newestRecordDetail(filePk, "$.scannerWait.beyondCount").toBool());
        EXPECT_GE(pauseAfterNewestRecord(filePk), 6);
        EXPECT_LE(pauseAfterNewestRecord(filePk), 7);
        EXPECT_EQ(newestRecord(filePk), QStringLiteral("unavailable/clamav_socket_unavailable"));
    }
    EXPECT_EQ(scanRecords(filePk), 4);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='virus.scan.failed'")).toInt(), 0);
    // Not before the pause is over, however long the wait has gone on.
    moveNextAttempt(filePk, QDateTime::currentSecsSinceEpoch() + 3600);
    pass();
    EXPECT_EQ(scanRecords(filePk), 4);

    ASSERT_TRUE(daemon_->start()) << daemon_->failure().toStdString();
    config_.antivirus.socketPath = daemon_->socketPath();
    makeAttemptDue(filePk);
    EXPECT_EQ(pass(), QString());
    expectFinalizedByteIdentical(task);
    EXPECT_EQ(scanRecords(filePk), 5);
    EXPECT_EQ(taskStatus(task.taskPk), QStringLiteral("F"));
    EXPECT_EQ(value(QStringLiteral("SELECT retry_count FROM task WHERE id=?"), {task.taskPk}).toInt(), 0);
}

// The wait past the counted attempts lasts as long as the upload may live: its incomplete-upload days from its
// last chunk. Past them the file ends with the scanner's code, and its row and its file read say so.
TEST_F(FinalizeScannerWaitTest, AnUnreachableClamdIsWaitedForAsLongAsTheUploadMayLive)
{
    config_.antivirus.scanRetryAttempts = 1;
    struct Case {
        const char* name;
        qint64 lastChunkAgo;  // seconds
        bool waits;
    };
    const std::vector<Case> cases{
        {"committed just now", 10, true},
        {"near the end of its day", 86400 - 600, true},
        {"past its day", 86400 + 600, false},
    };
    daemon_->stop();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SeededTask task = seed({FileSpec{patternBytes(20000, 82), 65536, QStringLiteral("whole-sha256-v0")}});
        const qint64 filePk = task.files.at(0).filePk;
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET last_chunk_activity_at=?, incomplete_upload_days=1 "
                                      "WHERE id=?"),
                       {QDateTime::currentSecsSinceEpoch() - c.lastChunkAgo, filePk}),
                  QString());
        const QString passErr = pass();
        EXPECT_EQ(scanRecords(filePk), 1);
        if (c.waits) {
            EXPECT_EQ(passErr, QString());
            expectWaitingWithNothingHeld(task, 1);
            EXPECT_TRUE(factDetails(filePk, QStringLiteral("virus")).value(QStringLiteral("beyondCount")).toBool());
            // Out of the next pass, so that the next case's pass has only its own file.
            moveNextAttempt(filePk, QDateTime::currentSecsSinceEpoch() + 3600);
        } else {
            EXPECT_EQ(passErr, QStringLiteral("virus_scan_service_unavailable"));
            EXPECT_EQ(outcome(filePk), QStringLiteral("E/virus_scan_service_unavailable"));
            EXPECT_EQ(fact(filePk, QStringLiteral("virus")), QStringLiteral("failed/virus_scan_service_unavailable"));
            QString err;
            const QJsonArray files = taskFileListJson(tasks(), task.taskPk, &err);
            ASSERT_TRUE(err.isEmpty()) << err.toStdString();
            EXPECT_EQ(files.at(0).toObject().value(QStringLiteral("errorCode")).toString(),
                      QStringLiteral("virus_scan_service_unavailable"));
        }
    }
}

// A library upload waits like any other file: its library row stays "processing" and the file keeps no claim.
TEST_F(FinalizeScannerWaitTest, ALibraryUploadWaitsInProcessing)
{
    const SeededTask task = seed({FileSpec{patternBytes(3000, 94), 4096, QStringLiteral("whole-sha256-v0")}},
                                 {{QStringLiteral("dstType"), QStringLiteral("library")}});
    const qint64 filePk = task.files.at(0).filePk;
    const qint64 userId = value(QStringLiteral("SELECT id FROM app_user WHERE username='alice'")).toLongLong();
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, "
                                  "owner_username, name, size, status, created_at, updated_at) "
                                  "VALUES(?,?,?,?,'alice','f.bin',3000,'uploading',1,1)"),
                   {config_.tenant.corpId, tenantId_, task.files.at(0).fileId, userId}),
              QString());
    daemon_->stop();
    pass();
    EXPECT_EQ(fact(filePk, QStringLiteral("virus")), QStringLiteral("waiting/waiting_for_virus_scanner"));
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM file_library WHERE file_id=?"), {task.files.at(0).fileId})
                  .toString(),
              QStringLiteral("processing"));
    EXPECT_TRUE(
        value(QStringLiteral("SELECT finalize_started_at IS NULL FROM task_file WHERE id=?"), {filePk}).toBool());
    EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 0);
}

// What clamd said decides, or does not, on the first attempt.
TEST_F(FinalizeScannerWaitTest, VerdictsAndRefusalsOfTheContentDecideAtOnceAndTheScannersOwnTroubleWaits)
{
    StandInClamd standIn;
    ASSERT_TRUE(standIn.start());
    zulvas_test::ClamdDaemon limited({QStringLiteral("StreamMaxLength 1M")});
    ASSERT_TRUE(limited.start()) << limited.failure().toStdString();
    struct Case {
        const char* name;
        QByteArray content;
        QString socket;
        QByteArray reply;        // the stand-in's, when it is the socket
        QString decided;         // the file's "status/error_code"; empty: it waits
        QString record;          // the newest record's "status/reason"
    };
    const QString real = config_.antivirus.socketPath;
    const std::vector<Case> cases{
        {"signature found", zulvas_test::ClamdDaemon::eicar() + QByteArray(100, '\n'), real, {},
         QStringLiteral("E/virus_scan_blocked"), QStringLiteral("infected/virus_signature_detected")},
        {"above clamd's stream limit", patternBytes(3 * 1024 * 1024, 95), limited.socketPath(), {},
         QStringLiteral("E/virus_scan_error"), QStringLiteral("error/virus_scan_size_limit")},
        {"above a scan limit", patternBytes(5000, 96), standIn.path(), "stream: Exceeded max scan size ERROR",
         QStringLiteral("E/virus_scan_error"), QStringLiteral("error/virus_scan_size_limit")},
        {"data clamd cannot parse", patternBytes(5000, 97), standIn.path(), "stream: Can't parse data ERROR",
         QStringLiteral("E/virus_scan_error"), QStringLiteral("error/clamav_content_refused")},
        {"clamd out of memory", patternBytes(5000, 98), standIn.path(), "stream: Can't allocate memory ERROR",
         QString(), QStringLiteral("error/clamav_scan_error")},
        {"a reply that is none", patternBytes(5000, 99), standIn.path(), "what?", QString(),
         QStringLiteral("error/clamav_bad_response")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SeededTask task = seed({FileSpec{c.content, 1024 * 1024, QStringLiteral("whole-sha256-v0")}});
        const qint64 filePk = task.files.at(0).filePk;
        config_.antivirus.socketPath = c.socket;
        if (!c.reply.isEmpty())
            standIn.replyWith(c.reply);
        const QString passErr = pass();
        EXPECT_EQ(newestRecord(filePk), c.record);
        EXPECT_EQ(scanRecords(filePk), 1);
        if (c.decided.isEmpty()) {
            EXPECT_EQ(passErr, QString());
            expectWaitingWithNothingHeld(task, 1);
        } else {
            EXPECT_EQ(QStringLiteral("E/") + passErr, c.decided);
            EXPECT_EQ(outcome(filePk), c.decided);
            EXPECT_TRUE(fact(filePk, QStringLiteral("virus")).startsWith(QStringLiteral("failed/")))
                << fact(filePk, QStringLiteral("virus")).toStdString();
            EXPECT_EQ(eventCount(filePk, QStringLiteral("file.finalize_failed")), 1);
        }
    }
}

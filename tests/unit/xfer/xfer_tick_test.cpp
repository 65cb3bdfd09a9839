// One transfer tick: the order of its steps, the sorting of failed chunk pulls into waits and retries, and on the
// worker thread the quick follow-up tick after a productive one and the one warning per failed tick.
#include "db/vyrn_db.h"
#include "xfer/vyrn_xfer_worker.h"
#include "zulvas_test_paths.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMutex>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace
{

// Steps that record what ran; each pull answers the error of its chunk index ("" = pulled, "!" = failed without
// a text).
struct Recorder {
    QStringList calls;
    QString sendErr, claimErr, waitErr, retryErr;
    QStringList pullErrors;

    VyrnXferTickSteps steps()
    {
        VyrnXferTickSteps s;
        s.sendPendingTransferRequests = [this](QString* err) {
            calls << "send";
            *err = sendErr;
            return 0;
        };
        s.claimMissingChunks = [this](int limit, QString* err) {
            calls << QStringLiteral("claim:%1").arg(limit);
            *err = claimErr;
            QList<VyrnChunkPullJob> jobs;
            for (int i = 0; i < pullErrors.size(); ++i) {
                VyrnChunkPullJob job;
                job.taskPk = 100 + i;
                job.chunkIdx = i;
                jobs << job;
            }
            return jobs;
        };
        s.pullClaimedChunk = [this](const VyrnChunkPullJob& job, QString* err) {
            calls << QStringLiteral("pull:%1").arg(job.chunkIdx);
            const QString answer = pullErrors.at(job.chunkIdx);
            *err = answer == QLatin1String("!") ? QString() : answer;
            return answer.isEmpty();
        };
        s.beginPrerequisiteWait = [this](const VyrnChunkPullJob& job, const QString& code, qint64 ms, QString* err) {
            calls << QStringLiteral("wait:%1:%2:%3").arg(job.chunkIdx).arg(code).arg(ms);
            *err = waitErr;
            return waitErr.isEmpty();
        };
        s.scheduleXferRetry = [this](qint64 taskPk, const QString& code, QString* err) {
            calls << QStringLiteral("retry:%1:%2").arg(taskPk).arg(code);
            *err = retryErr;
            return retryErr.isEmpty();
        };
        s.ackFinishedReceiveTasks = [this](QString*) {
            calls << "ack";
            return 0;
        };
        return s;
    }
};

TEST(XferTick, PullErrorsAreSortedIntoWaitsAndRetries)
{
    Recorder r;
    r.pullErrors = {"",
                    "storage_wait_scheduled",
                    "mark_chunk_db_write_failed:Database Is Locked",
                    "policy_rate_limited:2500",
                    "policy_rate_limited",
                    "policy_rate_limited:soon",
                    "",
                    "chunk_pull_http_404",
                    "!"};
    QString err;
    EXPECT_EQ(runXferTick(r.steps(), 3, &err), 2);
    EXPECT_EQ(err, QString());
    EXPECT_EQ(r.calls, (QStringList{"send", "claim:3", "pull:0", "pull:1", "pull:2", "pull:3",
                                    "wait:3:policy_rate_limited:2500", "pull:4", "wait:4:policy_rate_limited:1000",
                                    "pull:5", "wait:5:policy_rate_limited:1000", "pull:6", "pull:7",
                                    "retry:107:chunk_pull_http_404", "pull:8", "retry:108:xfer_pull_failed", "ack"}));
}

// With the peer steps bound: a pull that met no answer waits for its peer instead of counting a retry, a refusal
// still counts, and the sender's questions and the receiver's reports run in their places.
TEST(XferTick, APullThatMetNoAnswerWaitsForItsPeer)
{
    Recorder r;
    r.pullErrors = {"chunk_pull_timeout", "chunk_pull_http_0", "chunk_pull_http_200", "chunk_pull_http_502",
                    "chunk_pull_http_503", "chunk_pull_http_504", "chunk_pull_http_404", "chunk_pull_http_500",
                    "peer_tls_certificate_mismatch", "peer_not_found"};
    VyrnXferTickSteps steps = r.steps();
    steps.schedulePeerWait = [&r](const VyrnChunkPullJob& job, const QString& code, QString*) {
        r.calls << QStringLiteral("peer:%1:%2").arg(job.taskPk).arg(code);
        return true;
    };
    steps.checkAcceptedOffers = [&r](QString*) {
        r.calls << "check";
        return 0;
    };
    steps.reportFailedReceiveTasks = [&r](QString*) {
        r.calls << "report";
        return 0;
    };
    QString err;
    EXPECT_EQ(runXferTick(steps, 10, &err), 0);
    EXPECT_EQ(err, QString());
    EXPECT_EQ(r.calls,
              (QStringList{"send", "check", "claim:10", "pull:0", "peer:100:chunk_pull_timeout", "pull:1",
                           "peer:101:chunk_pull_http_0", "pull:2", "peer:102:chunk_pull_http_200", "pull:3",
                           "peer:103:chunk_pull_http_502", "pull:4", "peer:104:chunk_pull_http_503", "pull:5",
                           "peer:105:chunk_pull_http_504", "pull:6", "retry:106:chunk_pull_http_404", "pull:7",
                           "retry:107:chunk_pull_http_500", "pull:8", "retry:108:peer_tls_certificate_mismatch",
                           "pull:9", "retry:109:peer_not_found", "ack", "report"}));

    // A question that fails ends the tick before the pulls.
    Recorder failing;
    VyrnXferTickSteps checkFails = failing.steps();
    checkFails.checkAcceptedOffers = [&failing](QString* e) {
        failing.calls << "check";
        *e = QStringLiteral("accepted_offer_query_failed:x");
        return -1;
    };
    EXPECT_EQ(runXferTick(checkFails, 1, &err), 0);
    EXPECT_EQ(failing.calls, (QStringList{"send", "check"}));
    EXPECT_EQ(err, QStringLiteral("accepted_offer_query_failed:x"));
}

TEST(XferTick, AnErrorEndsTheTickAtItsStep)
{
    const struct {
        const char* name;
        std::function<void(Recorder&)> setUp;
        QStringList calls;
        const char* err;
    } cases[] = {
        {"send fails: no pulls, no acknowledgements",
         [](Recorder& r) { r.sendErr = "pending_xfer_query_failed:x"; },
         {"send"},
         "pending_xfer_query_failed:x"},
        {"claim fails: no acknowledgements",
         [](Recorder& r) { r.claimErr = "chunk_claim_failed:x"; },
         {"send", "claim:1"},
         "chunk_claim_failed:x"},
        {"recording a wait fails: later jobs stay",
         [](Recorder& r) {
             r.pullErrors = {"policy_rate_limited:5", "", ""};
             r.waitErr = "prerequisite_wait_failed:x";
         },
         {"send", "claim:1", "pull:0", "wait:0:policy_rate_limited:5"},
         "prerequisite_wait_failed:x"},
        {"recording a retry fails: later jobs stay",
         [](Recorder& r) {
             r.pullErrors = {"x", ""};
             r.retryErr = "xfer_req_fail_state_conflict";
         },
         {"send", "claim:1", "pull:0", "retry:100:x"},
         "xfer_req_fail_state_conflict"},
    };
    for (const auto& c : cases) {
        Recorder r;
        c.setUp(r);
        QString err;
        EXPECT_EQ(runXferTick(r.steps(), 1, &err), 0) << c.name;
        EXPECT_EQ(r.calls, c.calls) << c.name;
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.name;
    }
}

QMutex g_logMutex;
QStringList g_log;

void captureLog(QtMsgType, const QMessageLogContext&, const QString& message)
{
    QMutexLocker lock(&g_logMutex);
    g_log << message;
}

class XferWorkerTicks : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "unit_xfer";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        config.nodeId = QStringLiteral("node-a");
        config.dataRoot = dir.path() + QStringLiteral("/data");
        config.dbPath = dir.path() + QStringLiteral("/zulvas.db");
        config.auth.passwordPepper = QByteArrayLiteral("pepper-for-tests");
        config.xfer.pollIntervalMs = 3600 * 1000;  // only the immediate first tick, unless a tick pulled
        VyrnDb::setSchemaFileOverride(QStringLiteral(ZULVAS_SOURCE_DIR "/sql/zulvas.sql"));
        {
            VyrnDb db(config);
            QString err;
            ASSERT_TRUE(db.initFreshSchema(&err)) << err.toStdString();
        }
        VyrnDb::releaseThreadConnections(config.dbPath);
        {
            QMutexLocker lock(&g_logMutex);
            g_log.clear();
        }
        previous = qInstallMessageHandler(captureLog);
    }
    void TearDown() override
    {
        qInstallMessageHandler(previous);
        VyrnXferWorker::setTickStepsForTesting({});
    }

    // Runs the worker on its thread until `ticks` ticks have run (or 30 s passed), then stops it.
    int runUntil(int ticks, const std::function<VyrnXferTickSteps(int tick)>& stepsOf)
    {
        std::atomic<int> count{0};
        QSemaphore ran;
        VyrnXferWorker::setTickStepsForTesting([&](VyrnXferService&) {
            const int n = ++count;
            VyrnXferTickSteps s = stepsOf(n);
            // The rest of a tick runs before the thread's loop sees the quit.
            auto send = s.sendPendingTransferRequests;
            s.sendPendingTransferRequests = [send, &ran](QString* err) {
                const int r = send(err);
                ran.release();
                return r;
            };
            return s;
        });
        QThread thread;
        auto* worker = new VyrnXferWorker(config, nullptr);
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, worker, &VyrnXferWorker::start);
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        thread.start();
        // start is idempotent: a second call arms no second timer and no second immediate tick.
        QMetaObject::invokeMethod(worker, &VyrnXferWorker::start, Qt::QueuedConnection);
        ran.tryAcquire(ticks, 30000);
        thread.quit();
        thread.wait();
        return count.load();
    }

    QTemporaryDir dir;
    VyrnConfig config;
    QtMessageHandler previous = nullptr;
};

TEST_F(XferWorkerTicks, ProductiveTickIsFollowedAtOnce)
{
    // Tick 1 pulls two chunks; tick 2, one poll interval (an hour) away otherwise, follows at once.
    std::vector<std::unique_ptr<Recorder>> recorders;
    const int ran = runUntil(2, [&](int tick) {
        recorders.push_back(std::make_unique<Recorder>());
        if (tick == 1)
            recorders.back()->pullErrors = {"", ""};
        return recorders.back()->steps();
    });
    EXPECT_EQ(ran, 2);
}

TEST_F(XferWorkerTicks, FailedTickIsLoggedOnce)
{
    Recorder r;
    r.sendErr = QStringLiteral("pending_xfer_query_failed:boom");
    EXPECT_EQ(runUntil(1, [&](int) { return r.steps(); }), 1);
    QMutexLocker lock(&g_logMutex);
    EXPECT_EQ(g_log.filter(QStringLiteral("xfer worker tick err")),
              (QStringList{"xfer worker tick err pending_xfer_query_failed:boom"}));
}

TEST_F(XferWorkerTicks, TickFiringWhileAPeerIsAwaitedReturnsAtOnce)
{
    // The first tick waits 300 ms in a local event loop, as a post to a peer does, while the timer fires every
    // 5 ms: none of those ticks may start a second round of steps on the stack.
    config.xfer.pollIntervalMs = 5;
    std::atomic<int> roundsDuringWait{-1};
    std::atomic<int> rounds{0};
    Recorder r;
    runUntil(1, [&](int tick) {
        rounds = tick;
        VyrnXferTickSteps s = r.steps();
        if (tick == 1) {
            s.sendPendingTransferRequests = [&](QString*) {
                QEventLoop wait;
                QTimer::singleShot(300, &wait, &QEventLoop::quit);
                wait.exec();
                roundsDuringWait = rounds.load();
                return 0;
            };
        }
        return s;
    });
    EXPECT_EQ(roundsDuringWait.load(), 1);
}

}  // namespace

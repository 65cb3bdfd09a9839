// The timers of the two job threads: what runs when for each configuration, the timers the scheduling functions
// leave on the job thread's context object, and the first runs of a real background thread, in their order and on
// that thread (the passes replaced by a recorder, so nothing waits on a clock).
#include "core/vyrn_config.h"
#include "core/vyrn_database_storage.h"
#include "gateway/vyrn_drogon_jobs.h"
#include "app/vyrn_drogon_server.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <optional>

namespace {

struct TimerView {
    QString name;
    int intervalMs;
    bool singleShot;
    bool operator==(const TimerView&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TimerView& t)
{
    return os << t.name.toStdString() << "/" << t.intervalMs << (t.singleShot ? "/once" : "/repeat");
}

QList<TimerView> timersOf(const QObject& context)
{
    QList<TimerView> out;
    for (const QTimer* timer : context.findChildren<QTimer*>())
        out.append({timer->objectName(), timer->interval(), timer->isSingleShot()});
    return out;
}

std::optional<DrogonJobTiming> find(const QList<DrogonJobTiming>& timings, DrogonJobPass pass)
{
    for (const DrogonJobTiming& t : timings) {
        if (t.pass == pass)
            return t;
    }
    return std::nullopt;
}

TEST(JobSchedule, MaintenanceIntervalIsAtLeastOneSecond)
{
    const struct {
        int seconds;
        int periodMs;
    } cases[] = {{60, 60000}, {1, 1000}, {0, 1000}, {-5, 1000}, {3600, 3600000}, {std::numeric_limits<int>::max(),
                                                                                    std::numeric_limits<int>::max()}};
    for (const auto& c : cases) {
        VyrnConfig config;
        config.maintenance.intervalSeconds = c.seconds;
        const auto maintenance = find(drogonBackgroundJobTimings(config), DrogonJobPass::Maintenance);
        ASSERT_TRUE(maintenance) << c.seconds;
        EXPECT_EQ(maintenance->firstRunMs, 250) << c.seconds;
        EXPECT_EQ(maintenance->periodMs, c.periodMs) << c.seconds;
    }
}

TEST(JobSchedule, SupervisionSyncOnlyOnRegulatorAndParkNodesWithSyncEnabled)
{
    const struct {
        const char* role;
        bool enabled;
        int intervalSeconds;
        int expectedPeriodMs;  // 0: no supervision timer
    } cases[] = {
        {"regulator", true, 300, 300000}, {"park", true, 30, 30000}, {"park", true, 0, 1000},
        {"regulator", true, -1, 1000},    {"regulator", false, 300, 0}, {"Regulator", true, 300, 0},
        {"enterprise", true, 300, 0},     {"none", true, 300, 0},       {"", true, 300, 0},
    };
    for (const auto& c : cases) {
        VyrnConfig config;
        config.supervision.role = QString::fromLatin1(c.role);
        config.supervision.sync.enabled = c.enabled;
        config.supervision.sync.intervalSeconds = c.intervalSeconds;
        const auto sync = find(drogonBackgroundJobTimings(config), DrogonJobPass::SupervisionAutoSync);
        if (c.expectedPeriodMs == 0) {
            EXPECT_FALSE(sync) << c.role << " enabled=" << c.enabled;
            continue;
        }
        ASSERT_TRUE(sync) << c.role;
        EXPECT_EQ(sync->firstRunMs, 100) << c.role;
        EXPECT_EQ(sync->periodMs, c.expectedPeriodMs) << c.role << " " << c.intervalSeconds;
    }
}

TEST(JobSchedule, SchedulingFunctionsLeaveTheirTimersOnTheContext)
{
    httptest::ensureQtApp();
    VyrnConfig config;
    config.maintenance.intervalSeconds = 7;
    config.supervision.role = QStringLiteral("park");
    config.supervision.sync.enabled = true;
    config.supervision.sync.intervalSeconds = 9;

    QObject background;
    scheduleBackgroundJobs(config, &background);
    EXPECT_EQ(timersOf(background), (QList<TimerView>{
                                        {QStringLiteral("maintenance"), 7000, false},
                                        {QStringLiteral("maintenance:first"), 250, true},
                                        {QStringLiteral("pending-exports"), 1000, false},
                                        {QStringLiteral("pending-exports:first"), 500, true},
                                        {QStringLiteral("alert-evaluation"), 1000, false},
                                        {QStringLiteral("alert-evaluation:first"), 750, true},
                                        {QStringLiteral("supervision-sync"), 9000, false},
                                        {QStringLiteral("supervision-sync:first"), 100, true},
                                    }));
    for (const QTimer* timer : background.findChildren<QTimer*>())
        EXPECT_TRUE(timer->isActive()) << timer->objectName().toStdString();

    // One full period before the first recovery pass: no early run.
    QObject recovery;
    scheduleStorageRecoveryJobs(config, &recovery);
    EXPECT_EQ(timersOf(recovery), (QList<TimerView>{{QStringLiteral("storage-recovery"), 60000, false}}));
}

// A recorder in place of the passes; everything it sees arrives from the job threads.
class PassRecorder {
public:
    PassRecorder()
    {
        setDrogonJobPassRunnerForTesting([this](DrogonJobPass pass, const VyrnConfig& config) {
            {
                const QMutexLocker lock(&mutex_);
                passes_.append(pass);
                threads_.append(QThread::currentThread());
                nodeIds_.append(config.nodeId);
            }
            ran_.release();
        });
    }
    ~PassRecorder() { setDrogonJobPassRunnerForTesting({}); }

    bool waitFor(int count) { return ran_.tryAcquire(count, 30000); }
    QList<DrogonJobPass> passes()
    {
        const QMutexLocker lock(&mutex_);
        return passes_;
    }
    QList<QThread*> threads()
    {
        const QMutexLocker lock(&mutex_);
        return threads_;
    }
    QStringList nodeIds()
    {
        const QMutexLocker lock(&mutex_);
        return nodeIds_;
    }

private:
    QMutex mutex_;
    QSemaphore ran_;
    QList<DrogonJobPass> passes_;
    QList<QThread*> threads_;
    QStringList nodeIds_;
};

TEST(JobSchedule, FirstRunsComeInTheirOrderOnTheBackgroundThread)
{
    httptest::ensureQtApp();
    PassRecorder recorder;
    VyrnConfig config;
    config.nodeId = QStringLiteral("node-sched");
    // Long periods: only the one-shot first runs fall due while the test looks.
    config.maintenance.intervalSeconds = 3600;
    config.supervision.role = QStringLiteral("regulator");
    config.supervision.sync.enabled = true;
    config.supervision.sync.intervalSeconds = 3600;

    DrogonBackgroundJobs jobs;
    ASSERT_TRUE(jobs.start(config, scheduleBackgroundJobs));
    ASSERT_TRUE(recorder.waitFor(4));
    jobs.stop();

    // Due times 100, 250, 500 and 750 ms: a late thread runs them all in due order, never another way round.
    const QList<DrogonJobPass> firstFour = recorder.passes().mid(0, 4);
    EXPECT_EQ(firstFour, (QList<DrogonJobPass>{DrogonJobPass::SupervisionAutoSync, DrogonJobPass::Maintenance,
                                               DrogonJobPass::PendingExports, DrogonJobPass::AlertEvaluation}));
    for (QThread* thread : recorder.threads())
        EXPECT_EQ(thread, &jobs.thread);
    for (const QString& node : recorder.nodeIds())
        EXPECT_EQ(node, QStringLiteral("node-sched")) << "each pass gets the thread's configuration copy";
}

TEST(JobSchedule, RecoveryTimerLivesOnItsThreadAndDiesWithIt)
{
    httptest::ensureQtApp();
    PassRecorder recorder;
    DrogonStorageRecoveryJobs jobs;
    QSemaphore scheduled;
    QList<QPointer<QTimer>> timers;
    QList<QThread*> timerThreads;
    ASSERT_TRUE(jobs.start(VyrnConfig(), [&](const VyrnConfig& config, QObject* context) {
        scheduleStorageRecoveryJobs(config, context);
        for (QTimer* timer : context->findChildren<QTimer*>()) {
            timers.append(timer);
            timerThreads.append(timer->thread());
        }
        scheduled.release();
    }));
    ASSERT_TRUE(scheduled.tryAcquire(1, 30000));
    ASSERT_EQ(timers.size(), 1);
    EXPECT_EQ(timerThreads.first(), &jobs.thread);
    jobs.stop();
    EXPECT_TRUE(timers.first().isNull()) << "deleted with the context when the thread finished";
    EXPECT_TRUE(recorder.passes().isEmpty()) << "no recovery pass before one full minute";
}

// The database's volume took a write again after refusing them: the recovery thread takes its pass at once, once
// however often the block came and went meanwhile, not at its next minute.
TEST(JobSchedule, RecoveryRunsAsSoonAsTheDatabaseTakesWritesAgain)
{
    httptest::ensureQtApp();
    resetDatabaseWriteStateForTesting();
    PassRecorder recorder;
    DrogonStorageRecoveryJobs jobs;
    QSemaphore scheduled;
    ASSERT_TRUE(jobs.start(VyrnConfig(), [&](const VyrnConfig& config, QObject* context) {
        scheduleStorageRecoveryJobs(config, context);
        scheduled.release();
    }));
    ASSERT_TRUE(scheduled.tryAcquire(1, 30000));
    EXPECT_TRUE(recorder.passes().isEmpty());

    noteDatabaseWriteRefused(4096, ENOSPC);
    noteDatabaseWriteAccepted();
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.passes(), (QList<DrogonJobPass>{DrogonJobPass::StorageRecovery}));
    EXPECT_EQ(recorder.threads().value(0), &jobs.thread);
    jobs.stop();
    // A block that ends after the thread is gone queues nothing.
    noteDatabaseWriteRefused(4096, ENOSPC);
    noteDatabaseWriteAccepted();
    EXPECT_EQ(recorder.passes().size(), 1);
    setDatabaseWritesResumedHandler({});
    resetDatabaseWriteStateForTesting();
}

}  // namespace

// A pass that waits in a nested event loop lets the thread's other timers fire inside it; those ticks must not start
// a second pass in the middle of the first. They are taken once it is over.
TEST(JobSchedule, APassWaitingInANestedLoopIsNotEnteredByAnother)
{
    httptest::ensureQtApp();
    QMutex mutex;
    QSemaphore ran;
    int depth = 0;
    QList<DrogonJobPass> nested;
    QList<DrogonJobPass> after;
    setDrogonJobPassRunnerForTesting([&](DrogonJobPass pass, const VyrnConfig&) {
        {
            const QMutexLocker lock(&mutex);
            (depth > 0 ? nested : after).append(pass);
            ++depth;
        }
        if (pass == DrogonJobPass::SupervisionAutoSync) {
            // Long enough for the one-second passes to fall due at least twice.
            QEventLoop loop;
            QTimer::singleShot(2500, &loop, &QEventLoop::quit);
            loop.exec();
        }
        {
            const QMutexLocker lock(&mutex);
            --depth;
        }
        ran.release();
    });
    VyrnConfig config;
    config.maintenance.intervalSeconds = 3600;
    config.supervision.role = QStringLiteral("park");
    config.supervision.sync.enabled = true;
    config.supervision.sync.intervalSeconds = 3600;
    DrogonBackgroundJobs jobs;
    ASSERT_TRUE(jobs.start(config, scheduleBackgroundJobs));
    // The synchronisation, then at least the maintenance and the two one-second passes after it.
    const bool enough = ran.tryAcquire(4, 60000);
    jobs.stop();
    setDrogonJobPassRunnerForTesting({});
    ASSERT_TRUE(enough);
    const QMutexLocker lock(&mutex);
    EXPECT_TRUE(nested.isEmpty()) << nested.size() << " passes ran inside the synchronisation";
    ASSERT_FALSE(after.isEmpty());
    EXPECT_EQ(after.first(), DrogonJobPass::SupervisionAutoSync);
    EXPECT_TRUE(after.contains(DrogonJobPass::AlertEvaluation));
}

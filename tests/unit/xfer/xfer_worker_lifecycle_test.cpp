// The transfer workers go through the server runner's sequence: created without parent, moved to their
// thread, started by the thread's started signal, deleted by its finished signal; the finalizer is asked to
// stop from the stopping thread first and then stopped on its own thread.
#include "xfer/vyrn_xfer_worker.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace {

QMutex g_messagesMutex;
QStringList g_messages;

void captureMessages(QtMsgType, const QMessageLogContext&, const QString& message) {
    QMutexLocker lock(&g_messagesMutex);
    g_messages << message;
}

class WorkerLifecycle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "unit_xfer";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);  // worker threads run Qt event loops
        }
    }
    void SetUp() override {
        // Only the immediate first pass runs on its own; later passes are invoked by the test.
        config.xfer.pollIntervalMs = 3600 * 1000;
        {
            QMutexLocker lock(&g_messagesMutex);
            g_messages.clear();
        }
        previousHandler = qInstallMessageHandler(captureMessages);
    }
    void TearDown() override {
        qInstallMessageHandler(previousHandler);
        VyrnXferWorker::setTickObserverForTesting({});
        VyrnXferFinalizeWorker::setTickObserverForTesting({});
    }

    // The runner's start sequence; answers the worker, which the thread's finished signal deletes.
    template <typename Worker>
    Worker* startOnThread(QThread& thread) {
        auto* worker = new Worker(config, nullptr);
        worker->moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, worker, &Worker::start);
        QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
        QObject::connect(worker, &QObject::destroyed, [this] { destroyed = true; });
        thread.start(QThread::InheritPriority);
        return worker;
    }

    // The runner's stop of one worker thread; never terminates it.
    static bool stopThread(QThread& thread) {
        thread.requestInterruption();
        thread.quit();
        return thread.wait(QDeadlineTimer(60000));
    }

    template <typename Fn>
    static void onWorkerThread(QObject* worker, Fn fn) {
        ASSERT_TRUE(QMetaObject::invokeMethod(worker, fn, Qt::BlockingQueuedConnection));
    }

    template <typename Worker>
    void observeTicks(QThread& thread) {
        Worker::setTickObserverForTesting([this, &thread] {
            if (QThread::currentThread() != &thread)
                wrongThread = true;
            ++ticks;
            tickSeen.release();
        });
    }

    static QStringList messages() {
        QMutexLocker lock(&g_messagesMutex);
        return g_messages;
    }

    VyrnConfig config;
    QtMessageHandler previousHandler = nullptr;
    std::atomic<int> ticks{0};
    std::atomic<bool> wrongThread{false};
    std::atomic<bool> destroyed{false};
    QSemaphore tickSeen;
};

TEST_F(WorkerLifecycle, XferWorkerTicksOnItsThreadOnceStartedAndIsDeletedWhenTheThreadEnds) {
    QThread thread;
    observeTicks<VyrnXferWorker>(thread);
    VyrnXferWorker* worker = startOnThread<VyrnXferWorker>(thread);

    ASSERT_TRUE(tickSeen.tryAcquire(1, 60000)) << "no immediate first pass";
    // A second start (the slot may be connected twice) keeps the one timer.
    onWorkerThread(worker, [&] { worker->start(); });
    int timers = 0;
    bool active = false;
    onWorkerThread(worker, [&] {
        timers = worker->findChildren<QTimer*>().size();
        active = timers == 1 && worker->findChild<QTimer*>()->isActive();
    });
    EXPECT_EQ(timers, 1);
    EXPECT_TRUE(active);
    onWorkerThread(worker, [&] { worker->tick(); });
    EXPECT_GE(ticks.load(), 2);

    ASSERT_TRUE(stopThread(thread));
    EXPECT_TRUE(destroyed.load()) << "deferred deletion did not run when the thread finished";
    EXPECT_FALSE(wrongThread.load());
    EXPECT_TRUE(messages().isEmpty()) << messages().join('\n').toStdString();
}

TEST_F(WorkerLifecycle, FinalizerStopsPassesOnRequestFromAnyThreadAndThenStopsItsTimer) {
    QThread thread;
    observeTicks<VyrnXferFinalizeWorker>(thread);
    VyrnXferFinalizeWorker* worker = startOnThread<VyrnXferFinalizeWorker>(thread);
    ASSERT_TRUE(tickSeen.tryAcquire(1, 60000)) << "no immediate first pass";
    onWorkerThread(worker, [&] { worker->tick(); });
    const int before = ticks.load();
    EXPECT_GE(before, 2);

    // Shutdown order: requestStop from the stopping thread, then the queued stop slot, then quit.
    worker->requestStop();
    onWorkerThread(worker, [&] { worker->tick(); });
    EXPECT_EQ(ticks.load(), before) << "a pass ran after the stop request";
    ASSERT_TRUE(QMetaObject::invokeMethod(worker, "stop", Qt::QueuedConnection));
    bool timerActive = true;
    onWorkerThread(worker, [&] {
        QTimer* timer = worker->findChild<QTimer*>();
        timerActive = timer && timer->isActive();
    });
    EXPECT_FALSE(timerActive);

    ASSERT_TRUE(stopThread(thread));
    EXPECT_TRUE(destroyed.load());
    EXPECT_FALSE(wrongThread.load());
    EXPECT_TRUE(messages().isEmpty()) << messages().join('\n').toStdString();
}

TEST_F(WorkerLifecycle, FinalizerAskedToStopBeforeItsThreadStartsNeverArms) {
    QThread thread;
    observeTicks<VyrnXferFinalizeWorker>(thread);
    auto* worker = new VyrnXferFinalizeWorker(config, nullptr);
    worker->requestStop();
    worker->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, worker, &VyrnXferFinalizeWorker::start);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    thread.start();

    bool hasTimer = true;
    onWorkerThread(worker, [&] { hasTimer = worker->findChild<QTimer*>() != nullptr; });
    EXPECT_FALSE(hasTimer);
    EXPECT_EQ(ticks.load(), 0);
    ASSERT_TRUE(stopThread(thread));
}

} // namespace

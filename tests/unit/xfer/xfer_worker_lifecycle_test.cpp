// The transfer workers go through the server runner's sequence: created without parent, moved to their
// thread, started by the thread's started signal, deleted by its finished signal; the finalizer is asked to
// stop from the stopping thread first and then stopped on its own thread.
#include "xfer/vyrn_xfer_worker.h"
#include "zulvas_test_paths.h"

#include "approval/vyrn_approval.h"
#include "core/vyrn_finalize_wake.h"
#include "db/vyrn_db.h"
#include "support/approval_hooks.h"

#include <gtest/gtest.h>

#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QRegularExpression>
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
        // Every pass opens this database, a fresh one of the project schema.
        ASSERT_TRUE(dir.isValid());
        config.nodeId = QStringLiteral("node-a");
        config.dataRoot = dir.path() + QStringLiteral("/data");
        config.dbPath = dir.path() + QStringLiteral("/zulvas.db");
        config.auth.passwordPepper = QByteArrayLiteral("pepper-for-tests");
        VyrnDb::setSchemaFileOverride(QStringLiteral(ZULVAS_SOURCE_DIR "/sql/zulvas.sql"));
        {
            VyrnDb db(config);
            QString err;
            ASSERT_TRUE(db.initFreshSchema(&err)) << err.toStdString();
        }
        VyrnDb::releaseThreadConnections(config.dbPath);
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
        VyrnXferFinalizeWorker::setStepObserverForTesting({});
        VyrnApprovalService::setHooksForTesting({});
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

    QTemporaryDir dir;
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

// A file made ready on a request thread wakes the finalizer: however many wake-ups arrive while one is queued, one
// tick runs for them; a wake-up after that tick queues the next; a stopped or deleted finalizer is not woken.
TEST_F(WorkerLifecycle, FinalizerWakeUpsCoalesceWhileOneIsQueued) {
    QThread thread;
    observeTicks<VyrnXferFinalizeWorker>(thread);
    VyrnXferFinalizeWorker* worker = startOnThread<VyrnXferFinalizeWorker>(thread);
    ASSERT_TRUE(tickSeen.tryAcquire(1, 60000)) << "no immediate first pass";
    onWorkerThread(worker, [] {});
    const int before = ticks.load();

    // Hold the worker's thread, so that every wake-up below finds the first one still queued.
    QSemaphore entered;
    QSemaphore gate;
    QMetaObject::invokeMethod(
        worker, [&] {
            entered.release();
            gate.acquire();
        },
        Qt::QueuedConnection);
    ASSERT_TRUE(entered.tryAcquire(1, 60000));
    QThread other[3];
    for (QThread& t : other) {
        QObject::connect(&t, &QThread::started, [&t] {
            for (int i = 0; i < 40; ++i)
                requestFinalizeWake();
            t.quit();
        });
        t.start();
    }
    for (QThread& t : other)
        ASSERT_TRUE(t.wait(QDeadlineTimer(60000)));
    for (int i = 0; i < 40; ++i)
        requestFinalizeWake();
    gate.release();
    onWorkerThread(worker, [] {});
    EXPECT_EQ(ticks.load(), before + 1) << "160 wake-ups while one was queued";

    requestFinalizeWake();
    ASSERT_TRUE(tickSeen.tryAcquire(2, 60000)) << "the coalesced tick and the next one";
    onWorkerThread(worker, [] {});
    EXPECT_EQ(ticks.load(), before + 2) << "a wake-up after the tick queues the next";

    ASSERT_TRUE(QMetaObject::invokeMethod(worker, "stop", Qt::QueuedConnection));
    onWorkerThread(worker, [] {});
    requestFinalizeWake();
    onWorkerThread(worker, [] {});
    EXPECT_EQ(ticks.load(), before + 2) << "a stopped finalizer was woken";
    ASSERT_TRUE(stopThread(thread));
    EXPECT_TRUE(destroyed.load());
    requestFinalizeWake();  // nobody registered any more
    EXPECT_FALSE(wrongThread.load());
}

// The finalize pass: five steps in order on one error text; the first error or a stop request ends the pass.
class FinalizeTick : public WorkerLifecycle {
protected:
    // The submissions of the pass reach the approval service (and its seams) as in the server.
    void SetUp() override {
        WorkerLifecycle::SetUp();
        zulvas_test::installApprovalHooks();
    }

    // Runs one pass on a started worker's thread and returns the steps it reached.
    // `prepare` runs on the test thread between the worker's immediate first pass and the observed one.
    QList<int> onePass(std::function<void(int, QString*, VyrnXferFinalizeWorker*)> onStep = {},
                       std::function<void()> prepare = {}) {
        QThread thread;
        while (tickSeen.tryAcquire()) {
        }
        observeTicks<VyrnXferFinalizeWorker>(thread);
        VyrnXferFinalizeWorker* worker = startOnThread<VyrnXferFinalizeWorker>(thread);
        EXPECT_TRUE(tickSeen.tryAcquire(1, 60000)) << "no immediate first pass";
        onWorkerThread(worker, [] {});  // the first pass has ended
        if (prepare)
            prepare();
        QList<int> steps;
        VyrnXferFinalizeWorker::setStepObserverForTesting([&steps, onStep, worker](int step, QString* err) {
            steps << step;
            if (onStep)
                onStep(step, err, worker);
        });
        {
            QMutexLocker lock(&g_messagesMutex);
            g_messages.clear();
        }
        onWorkerThread(worker, [&] { worker->tick(); });
        VyrnXferFinalizeWorker::setStepObserverForTesting({});
        EXPECT_TRUE(stopThread(thread));
        return steps;
    }

    QVariant scalar(const QString& sql) {
        QVariant out;
        {
            VyrnDb db(config);
            EXPECT_TRUE(db.open());
            QSqlQuery q(db.database());
            EXPECT_TRUE(q.exec(sql)) << q.lastError().text().toStdString();
            if (q.next())
                out = q.value(0);
        }
        VyrnDb::releaseThreadConnections(config.dbPath);
        return out;
    }
};

TEST_F(FinalizeTick, StepsRunInOrderAndTheFirstErrorEndsThePass) {
    EXPECT_EQ(onePass(), (QList<int>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(messages().isEmpty()) << messages().join('\n').toStdString();

    for (int failing = 1; failing <= 5; ++failing) {
        const QList<int> steps = onePass([failing](int step, QString* err, VyrnXferFinalizeWorker*) {
            if (step == failing)
                *err = QStringLiteral("step_%1_failed").arg(step);
        });
        QList<int> expected;
        for (int i = 1; i <= failing; ++i)
            expected << i;
        EXPECT_EQ(steps, expected);
        const QStringList logged = messages();
        EXPECT_EQ(logged.count(QStringLiteral("finalize worker tick err step_%1_failed").arg(failing)), 1)
            << logged.join('\n').toStdString();
        EXPECT_EQ(logged.size(), 1) << logged.join('\n').toStdString();
    }
}

TEST_F(FinalizeTick, StopRequestedDuringAStepSkipsTheRest) {
    const QList<int> steps = onePass([](int step, QString*, VyrnXferFinalizeWorker* worker) {
        if (step == 2)
            worker->requestStop();
    });
    EXPECT_EQ(steps, (QList<int>{1, 2}));
    EXPECT_TRUE(messages().isEmpty()) << messages().join('\n').toStdString();
}

TEST_F(FinalizeTick, AFailingSubmissionHoldsUpNeitherTheNextTaskNorTheCleanUp) {
    QStringList submitted;
    const auto prepare = [this, &submitted] {
        {
            VyrnDb db(config);
            ASSERT_TRUE(db.open());
            QSqlQuery q(db.database());
            for (const char* sql : {
                     "INSERT INTO tenant_corp(corp_id, name, created_at, updated_at) VALUES('c', 'C', 1, 1)",
                     "INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, stage, status, "
                     "approval_status, created_at, updated_at) VALUES('STUCK', 'c', 1, 'node-a', 'node-a', 'U', 'W', "
                     "'awaiting_files', 1, 1)",
                     "INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, stage, status, "
                     "approval_status, created_at, updated_at) VALUES('NEXT', 'c', 1, 'node-a', 'node-a', 'U', 'W', "
                     "'awaiting_files', 1, 2)",
                     "INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, stage, status, cancelled_at, "
                     "storage_reservation_id, created_at, updated_at) VALUES('GONE', 'c', 1, 'node-a', 'node-a', 'U', "
                     "'C', 100, 'SR-GONE', 1, 1)",
                     "INSERT INTO storage_reservation(reservation_id, corp_id, tenant_id, operation_type, owner_type, "
                     "owner_key, idempotency_key, volume_key, volume_role, state, created_at, updated_at, expires_at) "
                     "VALUES('SR-GONE', 'c', 1, 'send', 'task', 'GONE', 'i', 'data', 'data', 'active', 1, 1, 9)"}) {
                ASSERT_TRUE(q.exec(QLatin1String(sql))) << sql << " " << q.lastError().text().toStdString();
            }
        }
        VyrnDb::releaseThreadConnections(config.dbPath);
        VyrnApprovalService::Hooks hooks;
        hooks.submitTaskSendApproval = [&submitted](qint64 taskPk, QString*, QString* err, int* status) {
            submitted << QString::number(taskPk);
            if (taskPk == 1) {
                *err = QStringLiteral("approval_service_unavailable");
                *status = 503;
                return false;
            }
            return true;
        };
        VyrnApprovalService::setHooksForTesting(hooks);
    };

    EXPECT_EQ(onePass({}, prepare), (QList<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(submitted, (QStringList{"1", "2"}));
    EXPECT_EQ(scalar(QStringLiteral("SELECT state FROM storage_reservation WHERE reservation_id='SR-GONE'")).toString(),
              QStringLiteral("released"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE event_type='cleanup.requested'")).toInt(), 1);
    const QStringList logged = messages();
    EXPECT_EQ(logged, (QStringList{"pending send approval submit failed task=1 err=approval_service_unavailable"}));
}

// The first step is the download decrypt worker on the tick's own connection: a due job is taken under the owner
// "download-decrypt-worker" and brought to an end.
TEST_F(FinalizeTick, FirstStepRunsTheDecryptJobs) {
    config.storage.controlStatePath = dir.path() + QStringLiteral("/state/control.json");
    const auto prepare = [this] {
        {
            VyrnDb db(config);
            ASSERT_TRUE(db.open());
            QSqlQuery q(db.database());
            ASSERT_TRUE(q.exec(QStringLiteral(
                "INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, idempotency_key, "
                "payload_json, content_version, created_at, updated_at) VALUES('J1', 'tenant', '1', "
                "'decrypt_on_download', 1, 'c', 'k', '{\"filePk\":1}', 'v', 1, 1)")))
                << q.lastError().text().toStdString();
        }
        VyrnDb::releaseThreadConnections(config.dbPath);
    };
    EXPECT_EQ(onePass({}, prepare), (QList<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(scalar(QStringLiteral("SELECT status || '/' || reason_code || '/' || attempt_count FROM backend_job"))
                  .toString(),
              QStringLiteral("dead/download_decrypt_payload_invalid/1"));
}

// An error of the decrypt step itself skips the other four steps and is logged once, told apart from theirs.
TEST_F(FinalizeTick, ADecryptStepErrorSkipsTheOtherSteps) {
    const auto prepare = [this] {
        {
            VyrnDb db(config);
            ASSERT_TRUE(db.open());
            QSqlQuery q(db.database());
            ASSERT_TRUE(q.exec(QStringLiteral("ALTER TABLE backend_job RENAME TO backend_job_gone")));
        }
        VyrnDb::releaseThreadConnections(config.dbPath);
    };
    EXPECT_EQ(onePass({}, prepare), (QList<int>{1})) << messages().join('\n').toStdString();
    // Only the worker's own lines: the database's background log sync may report on the renamed file's log too.
    const QStringList logged = messages().filter(QRegularExpression(QStringLiteral("^finalize worker")));
    ASSERT_EQ(logged.size(), 1) << messages().join('\n').toStdString();
    EXPECT_TRUE(logged.first().startsWith(QStringLiteral("finalize worker tick err download_decrypt_step:")))
        << logged.first().toStdString();
}

} // namespace

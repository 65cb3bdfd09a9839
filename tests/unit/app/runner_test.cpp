// The server runner in this process: its start checks and their readiness flags, serving until stopped,
// the I/O thread setting, and the worker and job thread holders (start on their own threads, ordered
// stop, forced end of a job thread that ignores quit).
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "app/vyrn_drogon_server.h"
#include "modules/vyrn_health.h"
#include "preview/vyrn_preview_worker.h"
#include "support/log_capture.h"
#include "support/temp_config.h"
#include "xfer/vyrn_xfer_worker.h"
#include "zulvas_test_paths.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QSemaphore>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <thread>

namespace {

using zulvas_test::LogCapture;

// Reads a readiness flag back from the application object, where it is kept as a dynamic property.
// A name that was never set gives an invalid QVariant and so reads as false, just like a flag set
// to false. The application object must already exist, so ensureQtApp() has to come before the
// first call.
bool flag(const char* name)
{
    return QCoreApplication::instance()->property(name).toBool();
}

// A loaded configuration over a temporary data root, a fresh server object and an empty route registry.
class Runner : public ::testing::Test {
protected:
    void SetUp() override
    {
        // First, because the readiness flags set at the end of SetUp are stored on the application
        // object.
        httptest::ensureQtApp();
        ASSERT_TRUE(dir.isValid());
        VyrnDb::setSchemaFileOverride(QStringLiteral(ZULVAS_SOURCE_DIR "/sql/zulvas.sql"));
        config = load(zulvas_test::minimalValidConfig(dir.filePath(QStringLiteral("data"))));
        vyrnDrogonResetRouteRegistryForTesting();
        // The runner takes no HttpApp argument and finds it through this process-wide pointer. The
        // fixture keeps ownership.
        vyrnDrogonSetHttpApp(&app);
        // Leftovers of an earlier run in this process must not pass for this run's results.
        setDrogonReadinessFlag(kVyrnDrogonDbReady, true);
        setDrogonReadinessFlag(kVyrnDrogonWorkersReady, true);
    }
    void TearDown() override
    {
        // Cleared while app still exists: the members are destroyed only after TearDown, and the
        // pointer would otherwise outlive its target.
        vyrnDrogonSetHttpApp(nullptr);
        vyrnDrogonResetRouteRegistryForTesting();
        VyrnDb::setSchemaFileOverride(QString());
    }

    // Writes the JSON to config.json in the temporary directory and reads it back through the real
    // loader. A load error is recorded as a non-fatal failure, so the caller still gets whatever
    // loadConfig returned.
    VyrnConfig load(const QJsonObject& json)
    {
        const QString path = zulvas_test::writeConfigJson(dir.filePath(QStringLiteral("config.json")), json);
        QString err;
        VyrnConfig loaded = loadConfig(path, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return loaded;
    }

    // Creates the database for the current config, using the schema file that SetUp selected.
    // Tests that need to get past the version check call this first; the missing database test
    // leaves it out. The result is returned as well as expected, so that a caller can stop with
    // ASSERT_TRUE.
    bool initDb()
    {
        QDir().mkpath(config.dataRoot);
        VyrnDb db(config);
        QString err;
        const bool ok = db.initFreshSchema(&err);
        EXPECT_TRUE(ok) << err.toStdString();
        return ok;
    }

    // Declared first and so destroyed last, after app and config, which refer to paths below it.
    QTemporaryDir dir;
    VyrnConfig config;
    zhttp::HttpApp app;
};

TEST_F(Runner, ThreadCountComesFromTheEnvironmentWhenItIsAPositiveInteger)
{
    // Kept so that the value the test process was started with can be put back at the end.
    const QByteArray saved = qgetenv("VYR_DROGON_THREAD_NUM");
    struct Case {
        const char* value;  // nullptr: unset
        int expected;
    };
    // Four is the fallback for an unset, zero, negative or non-numeric value. "2x" also gives 4,
    // not 2, so the whole text has to be a number and leading digits are not enough.
    for (const Case& c : {Case{nullptr, 4}, Case{"0", 4}, Case{"-3", 4}, Case{"eight", 4}, Case{"2x", 4},
                          Case{"8", 8}, Case{"1", 1}}) {
        if (c.value)
            qputenv("VYR_DROGON_THREAD_NUM", c.value);
        else
            qunsetenv("VYR_DROGON_THREAD_NUM");
        EXPECT_EQ(vyrnDrogonThreadNum(), c.expected) << (c.value ? c.value : "(unset)");
    }
    // qgetenv gives a null array for an unset variable and an empty one for a variable set to
    // nothing, so isNull() restores the two states differently.
    if (saved.isNull())
        qunsetenv("VYR_DROGON_THREAD_NUM");
    else
        qputenv("VYR_DROGON_THREAD_NUM", saved);
}

TEST_F(Runner, MissingDatabaseStopsBeforeAnythingListensWithBothFlagsFalse)
{
    const LogCapture capture;
    bool served = false;
    // Port 0 asks the system for a free port. The callback is the sign that start-up was
    // completed, so served staying false shows that the run ended before that point.
    EXPECT_EQ(runVyrnDrogonServer(config, QStringLiteral("127.0.0.1"), 0, [&served] { served = true; }), 1);
    EXPECT_FALSE(served);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("db version err db_not_initialized")))
        << capture.all().toStdString();
    // SetUp left both flags true, so false here was written by this run.
    EXPECT_FALSE(flag(kVyrnDrogonDbReady));
    EXPECT_FALSE(flag(kVyrnDrogonWorkersReady));
    EXPECT_EQ(app.listenerCount(), 0u);
}

TEST_F(Runner, StorageProbeFailureKeepsTheDatabaseFlagAndStopsBeforeListening)
{
    // Must come before dataRoot is redirected: initDb creates that directory, which is impossible
    // below the blocker file.
    ASSERT_TRUE(initDb());
    // A data root below a regular file can never be created.
    const QString blocker = dir.filePath(QStringLiteral("blocker"));
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    config.dataRoot = blocker + QStringLiteral("/data");

    const LogCapture capture;
    bool served = false;
    EXPECT_EQ(runVyrnDrogonServer(config, QStringLiteral("127.0.0.1"), 0, [&served] { served = true; }), 1);
    EXPECT_FALSE(served);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("storage err data_root_create_failed")))
        << capture.all().toStdString();
    // A failed storage probe leaves this flag true, unlike the missing database, which turns it
    // false. The two flags therefore tell apart how far start-up came.
    EXPECT_TRUE(flag(kVyrnDrogonDbReady));
    EXPECT_FALSE(flag(kVyrnDrogonWorkersReady));
    EXPECT_EQ(app.listenerCount(), 0u);
}

TEST_F(Runner, AddressInUseEndsStartUpBeforeAnyThreadStarts)
{
    ASSERT_TRUE(initDb());
    // Holds a system-chosen port for the whole run, so that binding the same address and port
    // again must fail.
    QTcpServer occupant;
    ASSERT_TRUE(occupant.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));

    const LogCapture capture;
    // Atomic because the observer would be called from a worker's thread.
    std::atomic<int> ticks{0};
    VyrnPreviewWorker::setTickObserverForTesting([&ticks] { ++ticks; });
    bool served = false;
    EXPECT_EQ(runVyrnDrogonServer(config, QStringLiteral("127.0.0.1"), occupant.serverPort(),
                                  [&served] { served = true; }),
              1);
    // The observer is static and refers to the local counter, so it is removed before the counter
    // goes out of scope.
    VyrnPreviewWorker::setTickObserverForTesting({});
    EXPECT_FALSE(served);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral(", Bind address failed at ")))
        << capture.all().toStdString();
    EXPECT_FALSE(flag(kVyrnDrogonWorkersReady));
    EXPECT_EQ(ticks.load(), 0) << "no worker ran";
}

TEST_F(Runner, MutualTlsModeRefusesAnyHostButLoopback)
{
    ASSERT_TRUE(initDb());
    config.nodeAuth.mode = QStringLiteral("mtls");
    for (const char* host : {"0.0.0.0", "127.0.0.2"}) {
        vyrnDrogonResetRouteRegistryForTesting();
        // Each host gets its own HttpApp and an emptied route registry, so nothing from the
        // previous round can affect the listener count.
        zhttp::HttpApp fresh;
        vyrnDrogonSetHttpApp(&fresh);
        const LogCapture capture;
        bool served = false;
        EXPECT_EQ(runVyrnDrogonServer(config, QString::fromLatin1(host), 0, [&served] { served = true; }), 1)
            << host;
        EXPECT_FALSE(served) << host;
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("node mTLS backend must listen on 127.0.0.1")))
            << host;
        EXPECT_FALSE(flag(kVyrnDrogonWorkersReady));
        EXPECT_EQ(fresh.listenerCount(), 0u) << host << ": refused before the plain listener binds";
        // fresh ends with this round, so the pointer goes back to the fixture's app first.
        vyrnDrogonSetHttpApp(&app);
    }
}

// Serves until stopped; "MTLS" written in capitals is not the mTLS mode, so no node listener is added.
TEST_F(Runner, ServesUntilStoppedThenStopsEveryThreadQuietly)
{
    ASSERT_TRUE(initDb());
    for (const char* mode : {"disabled", "MTLS"}) {
        vyrnDrogonResetRouteRegistryForTesting();
        zhttp::HttpApp fresh;
        vyrnDrogonSetHttpApp(&fresh);
        config.nodeAuth.mode = QString::fromLatin1(mode);
        const LogCapture capture;

        bool dbReady = false;
        bool workersReady = false;
        std::size_t listeners = 0;
        int healthStatus = 0;
        std::string healthBody;
        std::thread client;
        // The flags and the listener count are sampled inside the callback because the workers
        // flag is false again by the time the run returns.
        const int rc = runVyrnDrogonServer(config, QStringLiteral("127.0.0.1"), 0, [&] {
            dbReady = flag(kVyrnDrogonDbReady);
            workersReady = flag(kVyrnDrogonWorkersReady);
            listeners = fresh.listenerCount();
            // The run was asked for port 0, so the port to connect to is known only from the bound
            // listener.
            const quint16 port = fresh.listenerPort(0);
            // The server serves only once this returns, so the request goes from another thread.
            client = std::thread([&fresh, port, &healthStatus, &healthBody] {
                httptest::Client c;
                if (c.connect("127.0.0.1", port) && c.send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n")) {
                    if (const auto r = c.read()) {
                        healthStatus = r->status;
                        healthBody = r->body;
                    }
                }
                // Reached even when the request failed, in which case healthStatus stays 0 and
                // fails the check below. Without this call the run would go on serving and never
                // return to the join.
                fresh.stop();
            });
        });
        // The join makes the plain healthStatus and healthBody readable here without a lock, and
        // ends the thread before the locals it refers to go away.
        client.join();
        vyrnDrogonSetHttpApp(&app);

        EXPECT_EQ(rc, 0) << mode;
        EXPECT_TRUE(dbReady) << mode;
        EXPECT_TRUE(workersReady) << mode;
        EXPECT_EQ(listeners, 1u) << mode << ": no node listener";
        EXPECT_EQ(healthStatus, 200) << mode;
        EXPECT_EQ(healthBody, R"({"data":{"protocol":"vyr-liveness-v2","status":"ok"}})") << mode;
        EXPECT_TRUE(flag(kVyrnDrogonDbReady)) << "the database flag keeps its value";
        EXPECT_FALSE(flag(kVyrnDrogonWorkersReady));
        EXPECT_EQ(capture.countContaining(QStringLiteral("did not stop")), 0) << capture.all().toStdString();
        EXPECT_EQ(capture.countContaining(QStringLiteral("still stopping")), 0);
        // Nothing in the test creates this directory, so it comes from the run itself.
        EXPECT_TRUE(QDir(QDir(config.dataRoot).filePath(QStringLiteral("drogon-upload-tmp"))).exists());
    }
}

TEST(RunnerThreads, WorkersStartOnTheirOwnThreadsAndStopInOrder)
{
    httptest::ensureQtApp();
    const LogCapture capture;
    VyrnConfig config;
    DrogonQtWorkers workers;

    QSemaphore ticked;
    // Written on the worker threads and read on this one, hence atomic.
    std::atomic<QThread*> previewTickThread{nullptr};
    std::atomic<QThread*> xferTickThread{nullptr};
    VyrnPreviewWorker::setTickObserverForTesting([&] {
        previewTickThread = QThread::currentThread();
        ticked.release();
    });
    VyrnXferWorker::setTickObserverForTesting([&] {
        xferTickThread = QThread::currentThread();
        ticked.release();
    });

    QMutex orderMutex;
    QStringList order;
    const std::pair<QThread*, const char*> threads[] = {
        {&workers.previewThread, "preview"},   {&workers.xferThread, "xfer"},
        {&workers.finalizerThread, "finalizer"}, {&workers.archiveThread, "archive"},
        {&workers.objectStorageThread, "object-storage"},
    };
    for (const auto& [thread, name] : threads) {
        // finished is emitted on the ending thread, and the direct connection runs the lambda
        // there at once. A queued call would wait for an event loop on the test's thread, which
        // runs none, and the list would still be empty when compared. The name is copied with an
        // initializer because C++17 does not let a lambda capture a structured binding directly.
        QObject::connect(
            thread, &QThread::finished, thread,
            [&orderMutex, &order, name = name] {
                // The lambdas run on five different threads, so the shared list needs the lock.
                const QMutexLocker lock(&orderMutex);
                order << QString::fromLatin1(name);
            },
            Qt::DirectConnection);
    }

    ASSERT_TRUE(workers.start(config));
    // The first pass of each worker is queued by its start slot, which must run on the worker's thread.
    ASSERT_TRUE(ticked.tryAcquire(2, 30000));
    EXPECT_EQ(previewTickThread.load(), &workers.previewThread);
    EXPECT_EQ(xferTickThread.load(), &workers.xferThread);

    // The observers refer to locals, so the workers are stopped before the observers are cleared
    // and before those locals go away.
    workers.stop();
    VyrnPreviewWorker::setTickObserverForTesting({});
    VyrnXferWorker::setTickObserverForTesting({});
    // The exact reverse of the threads array above: the object storage thread finishes first and
    // the preview thread last.
    EXPECT_EQ(order, (QStringList{QStringLiteral("object-storage"), QStringLiteral("archive"),
                                  QStringLiteral("finalizer"), QStringLiteral("xfer"), QStringLiteral("preview")}));
    for (const auto& [thread, name] : threads)
        EXPECT_TRUE(thread->isFinished()) << name;
    EXPECT_EQ(capture.countContaining(QStringLiteral("still stopping")), 0);
    workers.stop();  // again: nothing left to do
}

TEST(RunnerThreads, JobThreadRunsItsScheduleThereAndDropsItsContextOnStop)
{
    httptest::ensureQtApp();
    const LogCapture capture;
    VyrnConfig config;
    config.nodeId = QStringLiteral("node-jobs");
    DrogonBackgroundJobs jobs;
    QSemaphore scheduled;
    // Plain variables are enough here: the job thread writes them before it releases the
    // semaphore, and the test reads them after acquiring it.
    QThread* ranOn = nullptr;
    // Becomes null by itself when the object is deleted, so the test can watch the deletion
    // without owning the context.
    QPointer<QObject> context;
    QString seenNode;
    ASSERT_TRUE(jobs.start(config, [&](const VyrnConfig& copy, QObject* ctx) {
        ranOn = QThread::currentThread();
        context = ctx;
        seenNode = copy.nodeId;
        scheduled.release();
    }));
    ASSERT_TRUE(scheduled.tryAcquire(1, 30000));
    EXPECT_EQ(ranOn, &jobs.thread);
    EXPECT_EQ(jobs.thread.objectName(), QStringLiteral("drogon-background-jobs"));
    EXPECT_EQ(seenNode, QStringLiteral("node-jobs"));
    // Shows that the context was alive before stop(), so that a null pointer afterwards means it
    // was deleted.
    ASSERT_FALSE(context.isNull());

    jobs.stop();
    EXPECT_TRUE(jobs.thread.isFinished());
    EXPECT_TRUE(context.isNull()) << "the context object is deleted with its thread";
    EXPECT_EQ(capture.countContaining(QStringLiteral("did not stop")), 0);
}

TEST(RunnerThreads, JobThreadThatIgnoresQuitIsTerminatedWithItsWarning)
{
    httptest::ensureQtApp();
    const LogCapture capture;
    DrogonStorageRecoveryJobs jobs;
    EXPECT_EQ(jobs.thread.objectName(), QStringLiteral("drogon-storage-recovery"));
    // The stuck pass is certain to outlast 50 ms, which keeps the test short, while 30 seconds
    // leave ample time for the forced end.
    jobs.setWaitsForTesting(50, 30000);
    QSemaphore inPass;
    std::atomic<bool> release{false};
    ASSERT_TRUE(jobs.start(VyrnConfig(), [&](const VyrnConfig&, QObject* context) {
        // Passes run from the thread's timers, as the real schedules arrange them.
        QTimer::singleShot(0, context, [&] {
            inPass.release();
            // A stuck pass: never returns to the event loop on its own.
            while (!release.load())
                QThread::msleep(5);
        });
    }));
    // stop() may come only once the pass is running. Otherwise quit could end the event loop
    // before the pass began, and the thread would stop without the warning.
    ASSERT_TRUE(inPass.tryAcquire(1, 30000));
    jobs.stop();
    // Set only after stop(), so the loop cannot have ended by itself and the finished thread is
    // the result of the forced end.
    release = true;
    EXPECT_TRUE(jobs.thread.isFinished());
    EXPECT_TRUE(capture.contains(
        QtWarningMsg, QStringLiteral("drogon storage recovery thread did not stop within timeout; terminating")));
    EXPECT_FALSE(capture.contains(QtWarningMsg,
                                          QStringLiteral("drogon storage recovery thread did not stop after terminate")));
}

}  // namespace

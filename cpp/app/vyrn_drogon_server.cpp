#include "app/vyrn_drogon_server.h"

#include "app/vyrn_server_instance_heartbeat.h"
#include "archive/vyrn_archive_worker.h"
#include "core/vyrn_config.h"
#include "core/vyrn_metrics.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_drogon_jobs.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "routes/vyrn_drogon_server_routes.h"
#include "gateway/vyrn_guarded_request_pool.h"
#include "gateway/vyrn_http_metrics.h"
#include "gateway/vyrn_metrics_sampler.h"
#include "http/http_app.h"
#include "modules/vyrn_health.h"
#include "objstore/vyrn_object_storage_worker.h"
#include "preview/vyrn_preview_worker.h"
#include "upload/vyrn_incoming_chunks.h"
#include "upload/vyrn_storage_copy_probe.h"
#include "xfer/vyrn_xfer_worker.h"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QSslSocket>

namespace {

constexpr qint64 kClientMaxBodyBytes = 16 * 1024 * 1024;
constexpr int kDefaultThreadNum = 4;
constexpr int kWorkerStopWaitMs = 5000;

// Creates one worker on its thread: no parent, started by the thread's started signal (so start() runs
// on the worker thread), deleted by its finished signal.
template <typename Worker>
Worker* startWorker(const VyrnConfig& config, QThread& thread, const char* threadName)
{
    auto* worker = new Worker(config, nullptr);
    worker->moveToThread(&thread);
    thread.setObjectName(QString::fromLatin1(threadName));
    QObject::connect(&thread, &QThread::started, worker, &Worker::start);
    QObject::connect(&thread, &QThread::finished, worker, &QObject::deleteLater);
    thread.start(QThread::InheritPriority);
    return worker;
}

// What the runner still owns when a start step fails or the server stops: stopped in this order.
struct RunnerThreads {
    DrogonStorageRecoveryJobs recovery;
    DrogonBackgroundJobs background;
    DrogonQtWorkers workers;

    void stopAll()
    {
        recovery.stop();
        background.stop();
        workers.stop();
    }
};

}  // namespace

bool configureRequiredNodeTlsBackend(const VyrnConfig& config,
                                     const std::function<bool(const QString& backendName)>& setQtTlsBackend)
{
    if (config.nodeAuth.mode != QLatin1String("mtls"))
        return true;
    if (zhttp::HttpApp::tlsBackendName() != QLatin1String("OpenSSL")) {
        qCritical("Node mTLS requires a Drogon/Trantor OpenSSL backend");
        return false;
    }
    // Qt's side is what can fail: the node channel's client certificates are handled by Qt's TLS.
    if (!setQtTlsBackend(QStringLiteral("openssl"))) {
        qCritical("Windows node mTLS requires the packaged Qt OpenSSL backend");
        return false;
    }
    qInfo("Windows node mTLS backend: openssl");
    qInfo("Drogon/Trantor node mTLS backend: OpenSSL");
    return true;
}

bool configureRequiredNodeTlsBackend(const VyrnConfig& config)
{
    return configureRequiredNodeTlsBackend(config, [](const QString& backendName) {
        // The validator may already have parsed the node certificate, which fixes Qt's back end;
        // when that back end is the one wanted there is nothing left to switch.
        if (QSslSocket::activeBackend() == backendName && QSslSocket::availableBackends().contains(backendName))
            return true;
        return QSslSocket::setActiveBackend(backendName) && QSslSocket::activeBackend() == backendName;
    });
}

int vyrnDrogonThreadNum()
{
    bool ok = false;
    const int value = qEnvironmentVariable("VYR_DROGON_THREAD_NUM").toInt(&ok, 10);
    return ok && value >= 1 ? value : kDefaultThreadNum;
}

void setDrogonReadinessFlag(const char* name, bool value)
{
    writeAppReadinessFlag(name, value);
}

// ---------------------------------------------------------------------------------------------------------------

DrogonQtWorkers::DrogonQtWorkers() = default;

DrogonQtWorkers::~DrogonQtWorkers()
{
    stop();
}

bool DrogonQtWorkers::start(const VyrnConfig& config)
{
    preview_ = startWorker<VyrnPreviewWorker>(config, previewThread, "drogon-preview");
    xfer_ = startWorker<VyrnXferWorker>(config, xferThread, "drogon-xfer");
    finalizer_ = startWorker<VyrnXferFinalizeWorker>(config, finalizerThread, "drogon-finalizer");
    archive_ = startWorker<VyrnArchiveWorker>(config, archiveThread, "drogon-archive");
    objectStorage_ = startWorker<VyrnObjectStorageWorker>(config, objectStorageThread, "drogon-objstore");
    return previewThread.isRunning() && xferThread.isRunning() && finalizerThread.isRunning() &&
           archiveThread.isRunning() && objectStorageThread.isRunning();
}

void DrogonQtWorkers::stopThread(QThread& thread, const char* name)
{
    if (!thread.isRunning())
        return;
    thread.requestInterruption();
    thread.quit();
    while (!thread.wait(QDeadlineTimer(kWorkerStopWaitMs)))
        qWarning("drogon %s worker thread is still stopping; waiting for in-flight work", name);
}

void DrogonQtWorkers::stop()
{
    stopThread(objectStorageThread, "object-storage");
    stopThread(archiveThread, "archive");
    if (finalizer_ && finalizerThread.isRunning()) {
        // The flag is atomic and read between the steps of a pass, so a long pass ends at its next step;
        // the queued stop() then also stops the timer on the worker's own thread.
        finalizer_->requestStop();
        QMetaObject::invokeMethod(finalizer_.data(), &VyrnXferFinalizeWorker::stop, Qt::QueuedConnection);
    }
    stopThread(finalizerThread, "finalizer");
    stopThread(xferThread, "xfer");
    stopThread(previewThread, "preview");
    preview_.clear();
    xfer_.clear();
    finalizer_.clear();
    archive_.clear();
    objectStorage_.clear();
}

// ---------------------------------------------------------------------------------------------------------------

DrogonJobThread::DrogonJobThread(const char* threadName, StopTexts texts) : texts_(texts)
{
    thread.setObjectName(QString::fromLatin1(threadName));
}

DrogonJobThread::~DrogonJobThread()
{
    stop();
}

void DrogonJobThread::setWaitsForTesting(int firstWaitMs, int secondWaitMs)
{
    texts_.firstWaitMs = firstWaitMs;
    texts_.secondWaitMs = secondWaitMs;
}

bool DrogonJobThread::start(const VyrnConfig& config, Schedule schedule)
{
    auto* context = new QObject;
    context->moveToThread(&thread);
    context_ = context;
    QObject::connect(&thread, &QThread::finished, context, &QObject::deleteLater);
    // The context as receiver makes the call run on the job thread, where the timers must live.
    QObject::connect(&thread, &QThread::started, context,
                     [config, context, schedule = std::move(schedule)] { schedule(config, context); });
    thread.start(QThread::InheritPriority);
    return thread.isRunning();
}

void DrogonJobThread::stop()
{
    if (thread.isRunning()) {
        thread.quit();
        if (!thread.wait(QDeadlineTimer(texts_.firstWaitMs))) {
            qWarning("%s", texts_.warningAfterFirstWait);
            thread.terminate();
            if (!thread.wait(QDeadlineTimer(texts_.secondWaitMs)))
                qWarning("%s", texts_.warningAfterSecondWait);
        }
    }
    context_ = nullptr;
}

DrogonStorageRecoveryJobs::DrogonStorageRecoveryJobs()
    : DrogonJobThread("drogon-storage-recovery",
                      {20000, "drogon storage recovery thread did not stop within timeout; terminating", 5000,
                       "drogon storage recovery thread did not stop after terminate"})
{
}

DrogonBackgroundJobs::DrogonBackgroundJobs()
    : DrogonJobThread("drogon-background-jobs",
                      {5000, "drogon background jobs thread did not stop within timeout; terminating", 5000,
                       "drogon background jobs thread did not stop after terminate"})
{
}

// ---------------------------------------------------------------------------------------------------------------

int runVyrnDrogonServer(const VyrnConfig& config, const QString& host, quint16 port,
                        const std::function<void()>& onServing)
{
    setDrogonReadinessFlag(kVyrnDrogonDbReady, false);
    setDrogonReadinessFlag(kVyrnDrogonWorkersReady, false);

    // Kept until the runner returns and released last; used only here on the main thread.
    VyrnDb db(config);
    QString err;
    if (!db.checkSchemaCurrent(&err)) {
        qCritical("db version err %s", qUtf8Printable(err));
        return 1;
    }
    if (!db.ensureRuntimeState(&err)) {
        qCritical("db runtime state err %s", qUtf8Printable(err));
        return 1;
    }
    setDrogonReadinessFlag(kVyrnDrogonDbReady, true);

    err.clear();
    if (!probeStorageCopySupport(config, &err)) {
        qCritical("storage err %s",
                  qUtf8Printable(err.isEmpty() ? QStringLiteral("storage_finalize_not_supported") : err));
        return 1;
    }

    zhttp::HttpApp& app = vyrnDrogonHttpApp();
    app.setThreadNum(vyrnDrogonThreadNum());
    app.setClientMaxBodySize(kClientMaxBodyBytes);
    app.setClientMaxMemoryBodySize(kClientMaxBodyBytes);
    app.setShutdownDrainTime(std::chrono::seconds(config.web.shutdownDrainSec));
    if (!app.setUploadPath(QDir(config.dataRoot).filePath(QStringLiteral("drogon-upload-tmp")), &err)) {
        qCritical("%s", qUtf8Printable(err));
        return 1;
    }

    // Peer nodes reach the TLS listener on loopback through the front proxy only; any other plain
    // address would expose the API without the node's client-certificate check beside it. Refused
    // before anything binds, so the wrong address is never opened, not even for a moment.
    const bool nodeMtls = config.nodeAuth.mode == QLatin1String("mtls");
    if (nodeMtls && host != QLatin1String("127.0.0.1")) {
        qCritical("node mTLS backend must listen on 127.0.0.1");
        return 1;
    }
    // Both listeners bind here, before any thread starts, so an address in use ends start-up cleanly.
    if (!app.addListener(host, port, &err)) {
        qCritical("%s", qUtf8Printable(err));
        return 1;
    }
    if (nodeMtls) {
        const quint16 nodePort = port != 0 ? port : app.listenerPort(0);
        if (!app.addTlsListener(QStringLiteral("127.0.0.2"), nodePort, config.nodeAuth.clientCertificatePath,
                                config.nodeAuth.clientPrivateKeyPath, config.nodeAuth.trustedCaPath, &err)) {
            qCritical("%s", qUtf8Printable(err));
            return 1;
        }
    }
    // Where to point the front proxy; the port is the bound one, so a port 0 request shows what it got.
    qInfo("listening on %s:%u%s", qUtf8Printable(host), unsigned(app.listenerPort(0)),
          nodeMtls ? qUtf8Printable(QStringLiteral(" and node mTLS on 127.0.0.2:%1").arg(app.listenerPort(1))) : "");

    // Registered before any worker runs: every claim this process takes names a registered instance.
    VyrnServerInstanceHeartbeat heartbeat(config);
    if (!heartbeat.start(QStringLiteral("%1:%2").arg(host).arg(app.listenerPort(0)), &err)) {
        qCritical("server instance err %s", qUtf8Printable(err));
        return 1;
    }

    // The front proxy's chunk bodies are followed from the start, so that a body its killed worker left in the
    // incoming folder goes even before this process acknowledges a chunk.
    VyrnIncomingChunks::followDataRoot(config.dataRoot);

    registerVyrnDrogonRouteGroups(config);
    // Benchmarks only (bench_gate before and after): the same server without its counting, to show what it costs.
    if (qEnvironmentVariable("ZULVAS_BENCH_METRICS") == QLatin1String("off"))
        vyrnMetricsSetCountingForBench(false);
    else
        vyrnInstallHttpMetrics(app);
    const QByteArray version = QCoreApplication::applicationVersion().toUtf8();
    vyrnMetricGauge("zulvas_build_info", "The server's version; always 1.", {{"version", version.constData()}}).set(1);
    if (!config.web.metricsToken.isEmpty())
        vyrnStartMetricsSampler(config);

    RunnerThreads threads;
    if (!threads.workers.start(config)) {
        qCritical("drogon worker start failed");
        setDrogonReadinessFlag(kVyrnDrogonWorkersReady, false);
        threads.workers.stop();
        return 1;
    }
    setDrogonReadinessFlag(kVyrnDrogonWorkersReady, true);

    if (!threads.recovery.start(config, scheduleStorageRecoveryJobs)) {
        qCritical("drogon storage recovery jobs start failed");
        setDrogonReadinessFlag(kVyrnDrogonWorkersReady, false);
        threads.workers.stop();
        return 1;
    }
    if (!threads.background.start(config, scheduleBackgroundJobs)) {
        qCritical("drogon background jobs start failed");
        setDrogonReadinessFlag(kVyrnDrogonWorkersReady, false);
        threads.recovery.stop();
        threads.workers.stop();
        return 1;
    }

    if (onServing)
        onServing();
    const int served = app.run();
    // No request is taken any more, but a guarded request accepted before the stop may still run on the pool's
    // threads, which are never joined: it finishes while the database and Qt's globals are still there (its answer
    // is dropped), instead of meeting them torn down as the process ends.
    vyrnDrogonGuardedRequestPool().waitForDone();

    threads.stopAll();
    heartbeat.stop();
    setDrogonReadinessFlag(kVyrnDrogonWorkersReady, false);
    return served == 0 ? 0 : 1;
}

int runVyrnDrogonServer(const VyrnConfig& config, const QString& host, quint16 port)
{
    return runVyrnDrogonServer(config, host, port, {});
}

#include "gateway/vyrn_drogon_jobs.h"

#include "alerts/vyrn_alert_service.h"
#include "auth/vyrn_auth.h"
#include "auth/vyrn_captcha.h"
#include "core/vyrn_config.h"
#include "core/vyrn_database_storage.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "policy/vyrn_extract_grant.h"
#include "policy/vyrn_rate_limit.h"
#include "retention/vyrn_retention_service.h"
#include "storage/vyrn_account_storage.h"
#include "storage/vyrn_storage_control.h"
#include "storage/vyrn_storage_volume.h"

#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QPointer>
#include <QSqlDatabase>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>

namespace {

constexpr int kStorageRecoveryPeriodMs = 60000;
// How soon the pass is tried again while a volume whose minute above its recovery line is over stays in recovery
// (the pass found the database not healthy yet).
constexpr qint64 kStorageRecoveryRetrySeconds = 5;
constexpr int kMaintenanceFirstRunMs = 250;
constexpr int kPendingExportFirstRunMs = 500;
constexpr int kAlertFirstRunMs = 750;
constexpr int kSupervisionFirstRunMs = 100;
constexpr int kOneSecondMs = 1000;

constexpr int kMaintenanceBatch = 100;
constexpr int kRateLimitCleanupBatch = 1000;
constexpr int kPendingExportBatch = 10;
constexpr int kAlertEventBatch = 10;
constexpr std::chrono::milliseconds kAlertTickBudget{200};

// ---- test seams ------------------------------------------------------------------------------------------------

struct Seams {
    QMutex mutex;
    std::function<void(DrogonJobPass, const VyrnConfig&)> runner;
    std::function<void(const char*)> observer;
};

Seams& seams()
{
    static Seams s;
    return s;
}

void step(const char* name)
{
    std::function<void(const char*)> observer;
    {
        Seams& s = seams();
        const QMutexLocker lock(&s.mutex);
        observer = s.observer;
    }
    if (observer)
        observer(name);
}

// ---- result loggers --------------------------------------------------------------------------------------------

// One per kind of outcome, for the whole process: the last text reported per configuration file.
struct ResultLog {
    QMutex mutex;
    QHash<QString, QString> lastByConfig;

    // True when `text` differs from the last one reported for the key, which then becomes `text`.
    bool changed(const QString& key, const QString& text)
    {
        const QMutexLocker lock(&mutex);
        QString& last = lastByConfig[key];
        if (last == text)
            return false;
        last = text;
        return true;
    }

    // Logs `restored` when the outcome turns into a success, and "<failed>: <text>" for each new failure text.
    void report(const QString& key, const QString& text, const char* restored, const char* failed)
    {
        if (!changed(key, text))
            return;
        if (text.isEmpty())
            qInfo("%s", restored);
        else
            qWarning("%s: %s", failed, qUtf8Printable(text));
    }
};

ResultLog g_maintenanceDbLog;
ResultLog g_storageRecoveryLog;
ResultLog g_reservationReconcileLog;
ResultLog g_pendingExportLog;
ResultLog g_alertEvaluationLog;

// The text a failed step reports; a service that signals failure without one must not pass for a success in the
// result loggers, which take the empty text as success.
QString failureText(const QString& err, const char* fallback)
{
    return err.isEmpty() ? QString::fromLatin1(fallback) : err;
}

// Serialises the recovery pass between the storage recovery thread and the maintenance pass.
QMutex g_storageRecoveryMutex;

bool supervisionSyncWanted(const VyrnConfig& config)
{
    return config.supervision.sync.enabled && (config.supervision.role == QLatin1String("regulator") ||
                                               config.supervision.role == QLatin1String("park"));
}

int periodFromSeconds(int seconds)
{
    // Widened before multiplying: a huge configured interval must not wrap into a tiny or negative one.
    const qint64 ms = qint64(seconds) * 1000;
    return int(std::clamp<qint64>(ms, kOneSecondMs, std::numeric_limits<int>::max()));
}

// Whether a timer-started pass is running on this thread.
thread_local bool t_passRunning = false;

void installTimers(const QList<DrogonJobTiming>& timings, const VyrnConfig& config, QObject* context)
{
    for (const DrogonJobTiming& timing : timings) {
        const QString name = QString::fromLatin1(drogonJobPassName(timing.pass));
        const DrogonJobPass pass = timing.pass;
        // Each tick runs on the job thread with the configuration copy taken when the thread started.
        auto run = [config, pass] {
            // A pass that waits in a nested event loop (the supervision pull waits for its peer) lets this thread's
            // other timers fire inside it. Such a tick returns at once, so the passes of one thread never overlap;
            // the pass it skipped is taken at its next tick.
            if (t_passRunning)
                return;
            t_passRunning = true;
            runDrogonJobPass(pass, config);
            t_passRunning = false;
        };

        auto* repeating = new QTimer(context);
        repeating->setObjectName(name);
        repeating->setInterval(timing.periodMs);
        QObject::connect(repeating, &QTimer::timeout, context, run);
        repeating->start();

        if (timing.firstRunMs >= 0) {
            auto* first = new QTimer(context);
            first->setObjectName(name + QStringLiteral(":first"));
            first->setSingleShot(true);
            first->setInterval(timing.firstRunMs);
            QObject::connect(first, &QTimer::timeout, context, run);
            QObject::connect(first, &QTimer::timeout, first, &QObject::deleteLater);
            first->start();
        }
    }
}

// The recovery pass at `atSecond` on the context's thread, where a volume's minute above its recovery line ends:
// the pass is the probe that lets it leave recovery. Tried again while the minute is over and its volume still held.
void runStorageRecoveryAt(QPointer<QObject> context, const VyrnConfig& config, qint64 atSecond)
{
    if (!context)
        return;
    const qint64 delayMs = qMax<qint64>(0, atSecond * 1000 - QDateTime::currentMSecsSinceEpoch());
    QTimer::singleShot(std::chrono::milliseconds(delayMs), context.data(), [context, config] {
        if (!t_passRunning) {
            t_passRunning = true;
            runDrogonJobPass(DrogonJobPass::StorageRecovery, config);
            t_passRunning = false;
        }
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 endsAt = storageRecoveryMinuteEndsAt(config);
        if (endsAt > 0 && endsAt <= now)
            runStorageRecoveryAt(context, config, now + kStorageRecoveryRetrySeconds);
    });
}

}  // namespace

const char* drogonJobPassName(DrogonJobPass pass)
{
    switch (pass) {
    case DrogonJobPass::StorageRecovery:
        return "storage-recovery";
    case DrogonJobPass::Maintenance:
        return "maintenance";
    case DrogonJobPass::PendingExports:
        return "pending-exports";
    case DrogonJobPass::AlertEvaluation:
        return "alert-evaluation";
    case DrogonJobPass::SupervisionAutoSync:
        return "supervision-sync";
    }
    return "unknown";
}

QList<DrogonJobTiming> drogonStorageRecoveryTimings()
{
    return {{DrogonJobPass::StorageRecovery, -1, kStorageRecoveryPeriodMs}};
}

QList<DrogonJobTiming> drogonBackgroundJobTimings(const VyrnConfig& config)
{
    QList<DrogonJobTiming> timings{
        {DrogonJobPass::Maintenance, kMaintenanceFirstRunMs, periodFromSeconds(config.maintenance.intervalSeconds)},
        {DrogonJobPass::PendingExports, kPendingExportFirstRunMs, kOneSecondMs},
        {DrogonJobPass::AlertEvaluation, kAlertFirstRunMs, kOneSecondMs},
    };
    if (supervisionSyncWanted(config)) {
        timings.append({DrogonJobPass::SupervisionAutoSync, kSupervisionFirstRunMs,
                        periodFromSeconds(config.supervision.sync.intervalSeconds)});
    }
    return timings;
}

void scheduleStorageRecoveryJobs(const VyrnConfig& config, QObject* context)
{
    installTimers(drogonStorageRecoveryTimings(), config, context);
    // The database took a write again after its volume refused them: the pass that lets the volumes leave their
    // recovery runs now on this thread, not up to a minute later.
    // One queued at a time, however often a nearly full volume starts and ends its block; a thread that ended
    // leaves a handler that does nothing.
    QPointer<QObject> target(context);
    auto queued = std::make_shared<std::atomic<bool>>(false);
    setDatabaseWritesResumedHandler([target, config, queued] {
        if (!target || queued->exchange(true))
            return;
        QMetaObject::invokeMethod(
            target,
            [config, queued] {
                queued->store(false);
                if (t_passRunning)
                    return;
                t_passRunning = true;
                runDrogonJobPass(DrogonJobPass::StorageRecovery, config);
                t_passRunning = false;
            },
            Qt::QueuedConnection);
    });
    // A volume in recovery that starts its minute above the recovery line leaves at the first pass after that
    // minute: the pass runs then, not at the next period, which may come up to a minute later.
    setStorageRecoveryMinuteHandler([target, config](qint64 endsAt) {
        if (!target)
            return;
        QMetaObject::invokeMethod(
            target, [target, config, endsAt] { runStorageRecoveryAt(target, config, endsAt); },
            Qt::QueuedConnection);
    });
}

void scheduleBackgroundJobs(const VyrnConfig& config, QObject* context)
{
    installTimers(drogonBackgroundJobTimings(config), config, context);
}

void runDrogonJobPass(DrogonJobPass pass, const VyrnConfig& config)
{
    std::function<void(DrogonJobPass, const VyrnConfig&)> runner;
    {
        Seams& s = seams();
        const QMutexLocker lock(&s.mutex);
        runner = s.runner;
    }
    if (runner) {
        runner(pass, config);
        return;
    }
    switch (pass) {
    case DrogonJobPass::StorageRecovery:
        runDrogonStorageRecovery(config);
        break;
    case DrogonJobPass::Maintenance:
        runDrogonMaintenanceJobs(config);
        break;
    case DrogonJobPass::PendingExports:
        runDrogonPendingExports(config);
        break;
    case DrogonJobPass::AlertEvaluation:
        runDrogonAlertEvaluation(config);
        break;
    case DrogonJobPass::SupervisionAutoSync:
        runDrogonSupervisionAutoSync(config);
        break;
    }
}

// ---- passes ----------------------------------------------------------------------------------------------------

void runDrogonStorageRecovery(const VyrnConfig& config)
{
    const QMutexLocker recoveryLock(&g_storageRecoveryMutex);
    VyrnDb db(config);
    QString openErr;
    if (db.open(&openErr)) {
        logMaintenanceDatabaseResult(config, QString());
        VyrnStorageControlService storage(config, db.database());
        QString err;
        step("storage-recovery");
        const bool ok = storage.runRecoveryPass(&err);
        logStorageRecoveryResult(config, ok ? QString() : failureText(err, "storage_recovery_failed"), false);
        return;
    }
    // The volumes and reserve files still need their pass when the database is what failed.
    VyrnStorageControlService storage(config, QSqlDatabase());
    QString err;
    step("storage-recovery");
    const bool ok = storage.runRecoveryPass(&err);
    logStorageRecoveryResult(config, ok ? QString() : failureText(err, "storage_recovery_failed"), true);
    logMaintenanceDatabaseResult(config, failureText(openErr, "db_open_failed"));
}

void runDrogonMaintenanceJobs(const VyrnConfig& config)
{
    runDrogonStorageRecovery(config);

    VyrnDb db(config);
    QString err;
    if (!db.open(&err)) {
        logMaintenanceDatabaseResult(config, failureText(err, "db_open_failed"));
        return;
    }
    logMaintenanceDatabaseResult(config, QString());
    const QSqlDatabase connection = db.database();
    VyrnStorageControlService storage(config, connection);

    // Every step starts from an empty error text, so none reports the error of an earlier one.
    err.clear();
    step("terminal-reservation-reconcile");
    const int released = storage.reconcileTerminalReservations(kMaintenanceBatch, &err);
    logTerminalReservationReconcileResult(
        config, released >= 0 ? QString() : failureText(err, "terminal_reservation_reconcile_failed"));

    err.clear();
    step("account-quota-maintenance");
    if (VyrnAccountStorageService(config, connection).runMaintenance(kMaintenanceBatch, &err) < 0)
        qWarning("drogon maintenance account quota reconciliation failed: %s", qUtf8Printable(err));

    VyrnRetentionService retention(config, connection);
    // The write-heavy steps wait while a volume refuses writes.
    if (storage.allVolumesWritable()) {
        err.clear();
        step("inactive-accounts");
        if (VyrnAuth(config, connection).disableInactiveAccounts(&err) < 0)
            qWarning("drogon maintenance inactive account job failed: %s", qUtf8Printable(err));

        err.clear();
        step("audit-export-schedule");
        if (retention.scheduleAuditExports(&err) < 0)
            qWarning("drogon maintenance audit export job failed: %s", qUtf8Printable(err));

        err.clear();
        step("log-export-schedule");
        if (retention.scheduleLogExports(&err) < 0)
            qWarning("drogon maintenance log export job failed: %s", qUtf8Printable(err));

        err.clear();
        step("audit-retention");
        if (retention.runAuditRetentionScheduler(&err) < 0)
            qWarning("drogon maintenance audit retention job failed: %s", qUtf8Printable(err));

        err.clear();
        step("rate-limit-cleanup");
        int removed = 0;
        if (!VyrnRateLimitService(config, connection).cleanup(kRateLimitCleanupBatch, &removed, &err))
            qWarning("drogon maintenance rate limit bucket cleanup failed: %s", qUtf8Printable(err));
        err.clear();
        if (prunePublicExtractRateWindows(connection, QDateTime::currentSecsSinceEpoch(), kRateLimitCleanupBatch,
                                          &err) < 0)
            qWarning("drogon maintenance public extract rate window cleanup failed: %s", qUtf8Printable(err));

        // Anybody may create challenges; the expired ones are removed here so the table stays small.
        err.clear();
        step("captcha-cleanup");
        if (deleteExpiredCaptchaChallenges(connection, QDateTime::currentSecsSinceEpoch(), &err) < 0)
            qWarning("drogon maintenance captcha cleanup failed: %s", qUtf8Printable(err));
    }

    // Runs whatever the volumes say: reclaiming content is what frees a blocked volume.
    err.clear();
    step("content-cleanup");
    if (retention.runContentCleanupScheduler(&err) < 0)
        qWarning("drogon maintenance content lifecycle cleanup job failed: %s", qUtf8Printable(err));
}

void runDrogonPendingExports(const VyrnConfig& config)
{
    VyrnDb db(config);
    QString err;
    if (!db.open(&err)) {
        logMaintenanceDatabaseResult(config, failureText(err, "db_open_failed"));
        return;
    }
    logMaintenanceDatabaseResult(config, QString());
    if (!VyrnStorageControlService(config, db.database()).allVolumesWritable())
        return;
    err.clear();
    step("pending-exports");
    const int ran = VyrnRetentionService(config, db.database())
                        .runPendingExports(QStringLiteral("drogon-export-worker"), kPendingExportBatch, &err);
    logPendingExportResult(config, ran >= 0 ? QString() : failureText(err, "pending_export_failed"));
}

void runDrogonAlertEvaluation(const VyrnConfig& config)
{
    // Catch-up: a full batch means more events wait, so the next pass follows at once; the tick ends with a short
    // batch, a failure or once its time budget is spent. The result is logged once per tick. A pass reads only
    // committed events up to the watermark and holds no request back, on this server or another.
    const auto started = std::chrono::steady_clock::now();
    QString err;
    VyrnDb db(config);
    if (!db.open(&err)) {
        logAlertEvaluationResult(config, failureText(err, "db_open_failed"));
        return;
    }
    for (;;) {
        err.clear();
        step("alert-evaluation");
        const int evaluated = VyrnAlertService(config, db.database()).evaluateNewEvents(kAlertEventBatch, &err);
        if (evaluated < 0) {
            logAlertEvaluationResult(config, failureText(err, "alert_evaluate_failed"));
            return;
        }
        if (evaluated < kAlertEventBatch || std::chrono::steady_clock::now() - started >= kAlertTickBudget)
            break;
    }
    logAlertEvaluationResult(config, QString());
}

void runDrogonSupervisionAutoSync(const VyrnConfig& config)
{
    if (!supervisionSyncWanted(config))
        return;
    VyrnDb db(config);
    QString err;
    if (!db.open(&err)) {
        qWarning("drogon supervision auto sync db open failed: %s", qUtf8Printable(err));
        return;
    }
    err.clear();
    int status = 200;
    step("supervision-sync");
    VyrnSupervisionService(config, db.database())
        .autoSync(QJsonObject{{QStringLiteral("automatic"), true}}, &err, &status);
    if (!err.isEmpty())
        qWarning("drogon supervision auto sync failed status=%d err=%s", status, qUtf8Printable(err));
}

// ---- result loggers --------------------------------------------------------------------------------------------

void logMaintenanceDatabaseResult(const VyrnConfig& config, const QString& err)
{
    g_maintenanceDbLog.report(config.configPath, err, "drogon maintenance database restored", "drogon maintenance db open failed");
}

void logStorageRecoveryResult(const VyrnConfig& config, const QString& err, bool withoutDb)
{
    if (!g_storageRecoveryLog.changed(config.configPath, err))
        return;
    if (err.isEmpty())
        qInfo("drogon maintenance storage recovery job restored");
    else if (withoutDb)
        qWarning("drogon maintenance storage recovery job failed without db: %s", qUtf8Printable(err));
    else
        qWarning("drogon maintenance storage recovery job failed: %s", qUtf8Printable(err));
}

void logTerminalReservationReconcileResult(const VyrnConfig& config, const QString& err)
{
    g_reservationReconcileLog.report(config.configPath, err, "drogon maintenance terminal reservation reconciliation restored", "drogon maintenance terminal reservation reconciliation failed");
}

void logPendingExportResult(const VyrnConfig& config, const QString& err)
{
    g_pendingExportLog.report(config.configPath, err, "drogon pending export worker restored", "drogon pending export worker failed");
}

void logAlertEvaluationResult(const VyrnConfig& config, const QString& err)
{
    g_alertEvaluationLog.report(config.configPath, err, "drogon alert evaluator restored", "drogon alert evaluator failed");
}

// ---- test seams ------------------------------------------------------------------------------------------------

void setDrogonJobPassRunnerForTesting(std::function<void(DrogonJobPass pass, const VyrnConfig& config)> runner)
{
    Seams& s = seams();
    const QMutexLocker lock(&s.mutex);
    s.runner = std::move(runner);
}

void setDrogonJobStepObserverForTesting(std::function<void(const char* step)> observer)
{
    Seams& s = seams();
    const QMutexLocker lock(&s.mutex);
    s.observer = std::move(observer);
}

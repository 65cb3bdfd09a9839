#include "gateway/vyrn_metrics_sampler.h"

#include "core/vyrn_config.h"
#include "core/vyrn_database_storage.h"
#include "core/vyrn_metrics.h"
#include "db/vyrn_db.h"
#include "security/vyrn_security_steps.h"
#include "task/vyrn_task_job_waits.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>

#include <chrono>
#include <mutex>
#include <sys/statvfs.h>
#include <thread>

namespace
{

constexpr std::chrono::seconds kSampleInterval{10};

// A gauge per label set seen; the sets not seen in a round drop to 0 rather than keep a stale value.
class GaugeSet {
public:
    GaugeSet(const char* family, const char* help, const char* labelA, const char* labelB)
        : family_(family), help_(help), labelA_(labelA), labelB_(labelB) {}

    void beginRound() { seen_.clear(); }
    void set(const QString& a, const QString& b, double value)
    {
        const QString key = a + QLatin1Char('\x1f') + b;
        auto it = gauges_.find(key);
        if (it == gauges_.end()) {
            const QByteArray av = a.toUtf8(), bv = b.toUtf8();
            it = gauges_.insert(key, labelB_ ? vyrnMetricGauge(family_, help_, {{labelA_, av.constData()},
                                                                               {labelB_, bv.constData()}})
                                             : vyrnMetricGauge(family_, help_, {{labelA_, av.constData()}}));
        }
        it->set(value);
        seen_.insert(key, true);
    }
    void endRound()
    {
        for (auto it = gauges_.begin(); it != gauges_.end(); ++it) {
            if (!seen_.contains(it.key()))
                it->set(0);
        }
    }

private:
    const char* family_;
    const char* help_;
    const char* labelA_;
    const char* labelB_;
    QHash<QString, VyrnGauge> gauges_;
    QHash<QString, bool> seen_;
};

class OneLabelSet {
public:
    OneLabelSet(const char* family, const char* help, const char* label) : set_(family, help, label, nullptr) {}
    void beginRound() { set_.beginRound(); }
    void set(const QString& value, double v) { set_.set(value, QString(), v); }
    void endRound() { set_.endRound(); }

private:
    GaugeSet set_;
};

struct Sampler {
    std::mutex mutex; // one round at a time
    GaugeSet waiting{"zulvas_files_waiting", "Files whose processing waits, by stage and wait reason.", "stage",
                     "reason"};
    GaugeSet oldest{"zulvas_files_waiting_oldest_age_seconds",
                    "Age of the oldest wait, by stage and wait reason.", "stage", "reason"};
    OneLabelSet tasksWaiting{"zulvas_tasks_waiting",
                             "Tasks whose files are through and which wait, by wait reason (approval, a peer, "
                             "a worker).",
                             "reason"};
    OneLabelSet tasksOldest{"zulvas_tasks_waiting_oldest_age_seconds",
                            "Age of the oldest task wait, by wait reason.", "reason"};
    GaugeSet jobs{"zulvas_backend_jobs", "Backend jobs by kind and state.", "kind", "state"};
    GaugeSet tasks{"zulvas_tasks", "Tasks by status code and destination type.", "status", "destination"};
    GaugeSet deliveries{"zulvas_object_deliveries", "Object-storage delivery jobs by state.", "state", "kind"};
    OneLabelSet transfers{"zulvas_transfers",
                          "Transfers with a peer not yet done or cancelled, by the state their worker last recorded.",
                          "state"};
    OneLabelSet blocked{"zulvas_storage_write_blocked", "1 while the volume of a role refuses writes.", "role"};
    OneLabelSet stopLine{"zulvas_storage_stop_line_bytes", "Free bytes below which the volume of a role refuses writes.",
                         "role"};
    OneLabelSet reservations{"zulvas_storage_reservations_held", "Storage reservations still active, by role.",
                             "role"};
    VyrnGauge leases = vyrnMetricGauge("zulvas_backend_job_leases_held", "Backend job claims not yet expired.");
    VyrnGauge sessions = vyrnMetricGauge("zulvas_sessions_live", "Signed-in sessions neither revoked nor expired.");
    VyrnGauge sampleOk = vyrnMetricGauge("zulvas_metrics_sample_success",
                                         "1 when the last round of the query gauges read everything.");
    VyrnGauge sampledAt = vyrnMetricGauge("zulvas_metrics_sample_timestamp_seconds",
                                          "When the query gauges were last read.");
};

Sampler& sampler()
{
    static Sampler* s = new Sampler;
    return *s;
}

// A worker state as a label: a short word of lower-case letters and underscores, else "other".
QString transferStateLabel(const QString& state)
{
    if (state.isEmpty() || state.size() > 40)
        return QStringLiteral("other");
    for (const QChar c : state) {
        if (!((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || c == QLatin1Char('_')))
            return QStringLiteral("other");
    }
    return state;
}

bool run(QSqlQuery& q, const QString& sql, QString* err)
{
    if (q.exec(sql))
        return true;
    if (err)
        *err = QStringLiteral("metrics_sample_failed:%1").arg(q.lastError().text());
    return false;
}

void volumeFree(const QString& role, const QString& path)
{
    if (path.isEmpty())
        return;
    struct statvfs fs {};
    if (statvfs(QFile::encodeName(path).constData(), &fs) != 0)
        return;
    const QByteArray r = role.toUtf8();
    vyrnMetricGauge("zulvas_storage_free_bytes", "Bytes free to the server on the volume of each role.",
                    {{"role", r.constData()}})
        .set(double(fs.f_bavail) * double(fs.f_frsize));
}

} // namespace

bool vyrnSampleMetricsOnce(const VyrnConfig& config, QString* err)
{
    Sampler& s = sampler();
    std::lock_guard<std::mutex> lock(s.mutex);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    volumeFree(QStringLiteral("data"), config.dataRoot);
    volumeFree(QStringLiteral("database"), QFileInfo(config.dbPath).absolutePath());

    VyrnDb db(config);
    if (!db.open(err)) {
        s.sampleOk.set(0);
        return false;
    }
    bool ok = true;
    QSqlQuery q(db.database());
    q.setForwardOnly(true);

    s.waiting.beginRound();
    s.oldest.beginRound();
    QHash<QPair<QString, QString>, double> counts;
    QHash<QPair<QString, QString>, qint64> oldestSince;
    if (run(q, QStringLiteral(
                   "SELECT step_key, reason_code, COUNT(DISTINCT file_pk), "
                   "MIN(COALESCE(CAST(json_extract(details_json,'$.waitSince') AS INTEGER), updated_at)) "
                   "FROM task_security_processing WHERE status='waiting' "
                   "AND reason_code LIKE 'waiting\\_for\\_%' ESCAPE '\\' GROUP BY step_key, reason_code"),
            err)) {
        while (q.next()) {
            const QString stage = q.value(0).toString();
            const QString code = q.value(1).toString();
            // Only the wait vocabulary becomes a label; anything else the column may hold is counted as "other".
            const QString reason = isFileWaitCode(code) ? code : QStringLiteral("other");
            const QPair<QString, QString> key{stage, reason};
            counts[key] += q.value(2).toDouble();
            const qint64 since = q.value(3).toLongLong();
            oldestSince[key] = oldestSince.contains(key) ? qMin(oldestSince.value(key), since) : since;
        }
        // The files whose download preparation waits on its backend job: for the key service, or for a worker.
        std::vector<VyrnJobWaitCount> jobWaits;
        if (countFileJobWaits(db.database(), now, &jobWaits, err)) {
            for (const VyrnJobWaitCount& w : jobWaits) {
                const QPair<QString, QString> key{w.stage, isFileWaitCode(w.code) ? w.code : QStringLiteral("other")};
                counts[key] += double(w.waiting);
                oldestSince[key] = oldestSince.contains(key) ? qMin(oldestSince.value(key), w.oldestSince)
                                                             : w.oldestSince;
            }
        } else {
            ok = false;
        }
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            s.waiting.set(it.key().first, it.key().second, it.value());
            s.oldest.set(it.key().first, it.key().second,
                         double(qMax<qint64>(0, now - oldestSince.value(it.key()))));
        }
    } else {
        ok = false;
    }
    s.waiting.endRound();
    s.oldest.endRound();

    // The task-level waits the task reads show: an approval still pending (since it was asked for) and a transfer
    // to a peer between two attempts (since its last failed one).
    s.tasksWaiting.beginRound();
    s.tasksOldest.beginRound();
    if (run(q, QStringLiteral(
                   "SELECT 'waiting_for_approval', COUNT(*), MIN(NULLIF(approval_submitted_at, 0)) FROM task "
                   "WHERE approval_status='pending' AND status NOT IN ('F','C') "
                   "UNION ALL SELECT 'waiting_for_peer', COUNT(DISTINCT t.id), MIN(d.last_error_at) FROM task t "
                   "JOIN xfer_diagnostic d ON d.task_pk=t.id WHERE t.status='W' AND d.worker_state='retry_wait'"),
            err)) {
        while (q.next()) {
            const QString reason = q.value(0).toString();
            s.tasksWaiting.set(reason, q.value(1).toDouble());
            const qint64 since = q.value(2).isNull() ? now : q.value(2).toLongLong();
            s.tasksOldest.set(reason, q.value(1).toLongLong() > 0 ? double(qMax<qint64>(0, now - since)) : 0);
        }
    } else {
        ok = false;
    }
    // A task whose archive job is due and that no worker has taken up.
    std::vector<VyrnJobWaitCount> taskJobWaits;
    if (countTaskJobWaits(db.database(), now, &taskJobWaits, err)) {
        for (const VyrnJobWaitCount& w : taskJobWaits) {
            s.tasksWaiting.set(w.code, double(w.waiting));
            s.tasksOldest.set(w.code, double(qMax<qint64>(0, now - w.oldestSince)));
        }
    } else {
        ok = false;
    }
    s.tasksWaiting.endRound();
    s.tasksOldest.endRound();

    s.jobs.beginRound();
    if (run(q, QStringLiteral("SELECT job_type, status, COUNT(*) FROM backend_job GROUP BY job_type, status"), err)) {
        while (q.next())
            s.jobs.set(q.value(0).toString(), q.value(1).toString(), q.value(2).toDouble());
    } else {
        ok = false;
    }
    s.jobs.endRound();

    s.tasks.beginRound();
    if (run(q, QStringLiteral("SELECT status, COALESCE(dst_type,''), COUNT(*) FROM task GROUP BY 1, 2"), err)) {
        while (q.next())
            s.tasks.set(q.value(0).toString(), q.value(1).toString(), q.value(2).toDouble());
    } else {
        ok = false;
    }
    s.tasks.endRound();

    s.deliveries.beginRound();
    if (run(q, QStringLiteral("SELECT status, 'job', COUNT(*) FROM object_delivery_job GROUP BY 1"), err)) {
        while (q.next())
            s.deliveries.set(q.value(0).toString(), q.value(1).toString(), q.value(2).toDouble());
    } else {
        ok = false;
    }
    s.deliveries.endRound();

    // The task row of each transfer (its files have rows of their own). The states are the workers' own fixed
    // words; anything else the column may hold is counted as "other" so the label set stays bounded.
    s.transfers.beginRound();
    if (run(q, QStringLiteral("SELECT COALESCE(d.worker_state,''), COUNT(*) FROM xfer_diagnostic d "
                              "JOIN task t ON t.id=d.task_pk WHERE d.file_pk IS NULL AND t.status NOT IN ('F','C') "
                              "GROUP BY 1"), err)) {
        QHash<QString, double> byState;
        while (q.next())
            byState[transferStateLabel(q.value(0).toString())] += q.value(1).toDouble();
        for (auto it = byState.cbegin(); it != byState.cend(); ++it)
            s.transfers.set(it.key(), it.value());
    } else {
        ok = false;
    }
    s.transfers.endRound();

    // The volume states the storage control last measured; the database's own refusal counts at once.
    s.blocked.beginRound();
    s.stopLine.beginRound();
    const bool databaseBlocked = databaseLivenessBlock().has_value();
    bool databaseReported = false;
    if (run(q, QStringLiteral("SELECT volume_role, MAX(state='write_blocked'), MAX(stop_line_bytes) "
                              "FROM storage_volume_state GROUP BY volume_role"), err)) {
        while (q.next()) {
            const QString role = q.value(0).toString();
            bool blocked = q.value(1).toInt() != 0;
            if (role == QLatin1String("database"))
                blocked = blocked || databaseBlocked;
            s.blocked.set(role, blocked ? 1 : 0);
            s.stopLine.set(role, q.value(2).toDouble());
            databaseReported = databaseReported || role == QLatin1String("database");
        }
    } else {
        ok = false;
    }
    if (!databaseReported)
        s.blocked.set(QStringLiteral("database"), databaseBlocked ? 1 : 0);
    s.blocked.endRound();
    s.stopLine.endRound();

    s.reservations.beginRound();
    if (run(q, QStringLiteral("SELECT volume_role, COUNT(*) FROM storage_reservation WHERE state='active' "
                              "GROUP BY volume_role"), err)) {
        while (q.next())
            s.reservations.set(q.value(0).toString(), q.value(1).toDouble());
    } else {
        ok = false;
    }
    s.reservations.endRound();

    if (run(q, QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE claim_token IS NOT NULL AND "
                              "claim_expires_at > %1").arg(now), err) && q.next())
        s.leases.set(q.value(0).toDouble());
    else
        ok = false;
    if (run(q, QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE revoked_at IS NULL AND expires_at > %1")
                   .arg(now), err) && q.next())
        s.sessions.set(q.value(0).toDouble());
    else
        ok = false;

    s.sampleOk.set(ok ? 1 : 0);
    s.sampledAt.set(double(now));
    return ok;
}

void vyrnStartMetricsSampler(const VyrnConfig& config)
{
    static std::once_flag started;
    std::call_once(started, [&config] {
        std::thread([copy = config] {
            for (;;) {
                QString err;
                if (!vyrnSampleMetricsOnce(copy, &err))
                    qWarning("metrics sample failed err=%s", qUtf8Printable(err));
                std::this_thread::sleep_for(kSampleInterval);
            }
        }).detach();
    });
}

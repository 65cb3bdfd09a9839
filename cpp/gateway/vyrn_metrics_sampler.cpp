/*
 * Refreshes the gauges that need a database query or a file system call, in rounds that a detached
 * background thread repeats and that a caller can also run directly. A round holds the mutex of
 * one process-wide sampler, reads the free space, opens the database, and has each area's reader
 * fill plain readings, which are then written to the gauges. Labelled gauges go through begin, set
 * and end, so labels that vanish from the tables fall to 0. A failed reader does not stop the
 * round; it only makes the success gauge and the return value report failure.
 */
#include "gateway/vyrn_metrics_sampler.h"

#include "core/vyrn_config.h"
#include "core/vyrn_database_storage.h"
#include "core/vyrn_metrics.h"
#include "db/vyrn_db.h"
#include "db/vyrn_read_snapshot.h"
#include "auth/vyrn_session_gauges.h"
#include "core/vyrn_gauge_reading.h"
#include "jobs/vyrn_job_gauges.h"
#include "objstore/vyrn_object_delivery_gauges.h"
#include "security/vyrn_security_gauges.h"
#include "security/vyrn_security_steps.h"
#include "storage/vyrn_storage_gauges.h"
#include "task/vyrn_task_gauges.h"
#include "task/vyrn_task_job_waits.h"
#include "xfer/vyrn_transfer_gauges.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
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
    // Only the four pointers are kept, so the strings must outlive the set; the sampler passes
    // literals. A null labelB makes a family with a single label.
    GaugeSet(const char* family, const char* help, const char* labelA, const char* labelB)
        : family_(family), help_(help), labelA_(labelA), labelB_(labelB) {}

    void beginRound() { seen_.clear(); }
    // A second call for the same pair in one round replaces the first value. A caller with several
    // sources for one pair has to add them up beforehand, as the file waits do.
    void set(const QString& a, const QString& b, double value)
    {
        // The separator keeps pairs apart that would join to the same text: ("ab", "c") and ("a",
        // "bc") get different keys.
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
        // Gauges are never removed from the map, so a pair that comes back later reuses its
        // handle. With {A, B} known and only A set this round, A keeps its new value and B becomes
        // 0.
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

// A GaugeSet with one label: the second half of each key is the empty string, and the null label
// name keeps it out of the registered labels.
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
    // Held for the whole round, because the GaugeSet maps have no lock of their own and a direct
    // call can overlap the background thread.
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
    // Never deleted, so the detached thread can still use it while static objects are destroyed at
    // process exit.
    static Sampler* s = new Sampler;
    return *s;
}

// Each set's readings of one round: the sets not read drop to 0.
void setRound(GaugeSet& set, const VyrnGaugeReadings& readings)
{
    set.beginRound();
    for (const VyrnGaugeReading& r : readings)
        set.set(r.a, r.b, r.value);
    set.endRound();
}

void setRound(OneLabelSet& set, const VyrnGaugeReadings& readings)
{
    set.beginRound();
    for (const VyrnGaugeReading& r : readings)
        set.set(r.a, r.value);
    set.endRound();
}

// Sets the gauge directly, outside any round: an empty path or a failed statvfs leaves the role's
// previous value standing instead of writing 0.
void volumeFree(const QString& role, const QString& path)
{
    if (path.isEmpty())
        return;
    struct statvfs fs {};
    if (statvfs(QFile::encodeName(path).constData(), &fs) != 0)
        return;
    const QByteArray r = role.toUtf8();
    // f_bavail counts blocks of f_frsize bytes open to unprivileged processes: 1,000,000 blocks of
    // 4096 bytes give 4,096,000,000. Both are converted before multiplying, so the product cannot
    // overflow an integer type.
    vyrnMetricGauge("zulvas_storage_free_bytes", "Bytes free to the server on the volume of each role.",
                    {{"role", r.constData()}})
        .set(double(fs.f_bavail) * double(fs.f_frsize));
}

} // namespace

bool vyrnSampleMetricsOnce(const VyrnConfig& config, QString* err)
{
    Sampler& s = sampler();
    std::lock_guard<std::mutex> lock(s.mutex);
    // One clock reading serves the whole round, so ages and expiry checks refer to the same
    // second.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The free space is read before the database is opened, so these two gauges stay current even
    // when the open fails.
    volumeFree(QStringLiteral("data"), config.dataRoot);
    volumeFree(QStringLiteral("database"), QFileInfo(config.dbPath).absolutePath());

    // Declared before the snapshot, which is therefore destroyed first, while the connection
    // object still exists.
    VyrnDb db(config);
    if (!db.open(err)) {
        // Only the success gauge changes here. The query gauges and the sample timestamp keep the
        // values of the last round that got past the open.
        s.sampleOk.set(0);
        return false;
    }
    // Every area's gauges from one state of the tables, under one read lock instead of one per statement.
    VyrnReadSnapshot snapshot(db);
    bool ok = true;

    // The files whose processing waits: on a security step, or, for the download preparation, on its backend job
    // (for the key service, or for a worker).
    s.waiting.beginRound();
    s.oldest.beginRound();
    VyrnGaugeReadings fileWaits;
    if (readFileWaitGauges(db.database(), &fileWaits, err)) {
        // Both sources can report the same stage and reason, so they are merged here before
        // anything is published.
        QHash<QPair<QString, QString>, double> counts;
        QHash<QPair<QString, QString>, qint64> oldestSince;
        auto add = [&counts, &oldestSince](const QPair<QString, QString>& key, double waiting, qint64 since) {
            // A new key starts at 0. If one source gives 3 waits since 1000 and the other 2 since
            // 900, the pair ends with 5 waits since 900, and at now = 1060 its age is 160 seconds.
            counts[key] += waiting;
            oldestSince[key] = oldestSince.contains(key) ? qMin(oldestSince.value(key), since) : since;
        };
        for (const VyrnGaugeReading& w : fileWaits)
            add({w.a, w.b}, w.value, w.since);
        std::vector<VyrnJobWaitCount> jobWaits;
        if (countFileJobWaits(db.database(), now, &jobWaits, err)) {
            // Codes that isFileWaitCode does not accept share the reason "other", which keeps the
            // label values bounded; add sums those that meet in one stage.
            for (const VyrnJobWaitCount& w : jobWaits)
                add({w.stage, isFileWaitCode(w.code) ? w.code : QStringLiteral("other")}, double(w.waiting),
                    w.oldestSince);
        } else {
            ok = false;
        }
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            s.waiting.set(it.key().first, it.key().second, it.value());
            // An age is held at 0 when the recorded start lies after now, for example after the
            // clock was set back.
            s.oldest.set(it.key().first, it.key().second,
                         double(qMax<qint64>(0, now - oldestSince.value(it.key()))));
        }
    } else {
        ok = false;
    }
    // Reached on both branches. If the first read failed, nothing was set and both families show
    // 0; the success gauge tells that apart from a real absence of waits.
    s.waiting.endRound();
    s.oldest.endRound();

    VyrnTaskGauges tasks;
    // The reader stands left of the && so that it runs even when ok is already false; swapped, one
    // failure would skip the later reads.
    ok = readTaskGauges(db.database(), &tasks, err) && ok;
    // The task-level waits the task reads show, and a task whose archive job is due and that no worker has taken up.
    s.tasksWaiting.beginRound();
    s.tasksOldest.beginRound();
    for (const VyrnGaugeReading& w : tasks.waits) {
        s.tasksWaiting.set(w.a, w.value);
        // A negative since means no known start; it counts as now and gives age 0. A count below 1
        // also gives age 0, whatever its start.
        const qint64 since = w.since < 0 ? now : w.since;
        s.tasksOldest.set(w.a, qint64(w.value) > 0 ? double(qMax<qint64>(0, now - since)) : 0);
    }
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
    setRound(s.tasks, tasks.byStatus);

    VyrnJobGauges jobs;
    ok = readBackendJobGauges(db.database(), now, &jobs, err) && ok;
    setRound(s.jobs, jobs.byKind);
    // Without a value the gauge keeps its last reading, unlike the labelled sets, which fall to 0.
    if (jobs.claimsHeld)
        s.leases.set(*jobs.claimsHeld);

    VyrnGaugeReadings deliveries;
    ok = readObjectDeliveryGauges(db.database(), &deliveries, err) && ok;
    setRound(s.deliveries, deliveries);

    VyrnGaugeReadings transfers;
    ok = readTransferGauges(db.database(), &transfers, err) && ok;
    setRound(s.transfers, transfers);

    // The volume states the storage control last measured; the database's own refusal counts at once.
    VyrnStorageGauges storage;
    ok = readStorageGauges(db.database(), &storage, err) && ok;
    s.blocked.beginRound();
    s.stopLine.beginRound();
    // Asked once, so the loop and the fallback after it use the same answer.
    const bool databaseBlocked = databaseLivenessBlock().has_value();
    bool databaseReported = false;
    for (const VyrnVolumeGauge& v : storage.volumes) {
        const bool isDatabase = v.role == QLatin1String("database");
        // For the database role either source is enough: a measured state of not blocked with a
        // live refusal still gives 1. Other roles follow their measured state alone.
        s.blocked.set(v.role, v.writeBlocked || (isDatabase && databaseBlocked) ? 1 : 0);
        s.stopLine.set(v.role, v.stopLineBytes);
        databaseReported = databaseReported || isDatabase;
    }
    // Storage readings without a database row, for instance before any measurement, must not hide
    // a live refusal, so the role is set here, and before endRound could zero it.
    if (!databaseReported)
        s.blocked.set(QStringLiteral("database"), databaseBlocked ? 1 : 0);
    s.blocked.endRound();
    s.stopLine.endRound();
    setRound(s.reservations, storage.reservations);

    double sessions = 0;
    if (countLiveSessions(db.database(), now, &sessions, err))
        s.sessions.set(sessions);
    else
        ok = false;

    s.sampleOk.set(ok ? 1 : 0);
    // Also set when some reads failed: it tells when a round last ran to its end, and the success
    // gauge whether that round was complete.
    s.sampledAt.set(double(now));
    return ok;
}

void vyrnStartMetricsSampler(const VyrnConfig& config)
{
    static std::once_flag started;
    std::call_once(started, [&config] {
        // The thread takes its own copy, since the caller's config may be gone after this call
        // returns. The outer reference is used only while call_once runs.
        std::thread([copy = config] {
            for (;;) {
                QString err;
                if (!vyrnSampleMetricsOnce(copy, &err))
                    qWarning("metrics sample failed err=%s", qUtf8Printable(err));
                // The pause follows the round, so a round of 2 seconds makes the next one start 12
                // seconds after it began. A failed round waits just as long before the next try.
                std::this_thread::sleep_for(kSampleInterval);
            }
        }).detach();
    });
}

/*
 * Registers the running server process as a row in the database, renews that row from a thread of
 * its own, and marks it stopped on an orderly end. start() commits the registration before the
 * thread exists; run() then calls beatOnce() once per cluster.heartbeatSec until stop() wakes it
 * or the row proves to be ended. Registration, beat and refreshServerInstances() share one
 * pattern: an immediate transaction ends the rows of stopped instances and reads a view, which is
 * published only after the commit. The mutex guards the stop flag, not the database work.
 */
#include "app/vyrn_server_instance_heartbeat.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_metrics.h"
#include "db/vyrn_db.h"
#include "db/vyrn_server_instance.h"
#include "policy/vyrn_process_owner.h"
#include "policy/vyrn_rate_limit.h"

#include <QCoreApplication>

#include <memory>

#include <unistd.h>

namespace {

// Ended rows are kept a week for the administration's view and the logs' sake, then deleted at a start.
constexpr qint64 kEndedRowsKeptSec = 7 * 86400;
constexpr int kBeginAttempts = 3;

// Always answers false, so a failing step can roll back and report in one return. Callers build
// the text before the call, so a commit's error is captured before the rollback can replace it;
// err may be null.
bool rollbackWith(QSqlDatabase& db, QString* err, const QString& text)
{
    db.rollback();
    if (err)
        *err = text;
    return false;
}

// The ending steps of a refresh, inside the caller's transaction.
bool endStoppedInstances(const VyrnConfig& config, const QSqlDatabase& db, QStringList* ended, QString* err)
{
    // Timed-out rows go first, so the view read next already shows them as ended and the loop
    // passes over them.
    if (!VyrnServerInstances::endTimedOut(db, config.cluster.instanceTimeoutSec, ended, err))
        return false;
    VyrnServerInstanceView view;
    if (!VyrnServerInstances::readView(db, config.cluster.instanceTimeoutSec, &view, err))
        return false;
    for (const VyrnServerInstance& instance : std::as_const(view.instances)) {
        // A process known to be gone from this machine need not wait for the timeout; its row is
        // ended at once.
        if (instance.endedAt != 0 || !localInstanceProcessGone(instance))
            continue;
        bool changed = false;
        if (!VyrnServerInstances::endInstance(db, instance.instanceId, QStringLiteral("process_gone"), &changed, err))
            return false;
        if (changed)
            ended->append(instance.instanceId);
    }
    return true;
}

// Read inside the transaction, published once it committed.
bool readViewToPublish(const VyrnConfig& config, const QSqlDatabase& db,
                       std::shared_ptr<VyrnServerInstanceView>* view, QString* err)
{
    *view = std::make_shared<VyrnServerInstanceView>();
    // Runs after the caller's own writes, so the view already contains the rows just ended,
    // registered or beaten.
    return VyrnServerInstances::readView(db, config.cluster.instanceTimeoutSec, view->get(), err);
}

// The instances of the view by state; "ended" counts those ended within the last day.
void publishView(std::shared_ptr<VyrnServerInstanceView> view)
{
    double live = 0;
    double ended = 0;
    // The conditional yields the variable itself, so one expression adds to either count: three
    // instances, two of them live, give live 2 and ended 1.
    for (const VyrnServerInstance& instance : std::as_const(view->instances))
        (view->isLive(instance) ? live : ended) += 1;
    const char* help = "Server instances of the database by state, as this server's last heartbeat saw them.";
    vyrnMetricGauge("zulvas_server_instances", help, {{"state", "live"}}).set(live);
    vyrnMetricGauge("zulvas_server_instances", help, {{"state", "ended"}}).set(ended);
    vyrnPublishServerInstanceView(std::move(view));
}

// Lets the claim checks read a view afresh, on a connection of their own thread, for a claim newer than the view.
void installViewReader(const VyrnConfig& config)
{
    // The configuration is captured by copy because the installed reader outlives this call.
    vyrnInstallServerInstanceViewReader([config]() -> std::shared_ptr<const VyrnServerInstanceView> {
        VyrnDb handle(config);
        auto view = std::make_shared<VyrnServerInstanceView>();
        QString err;
        if (!handle.open(&err) ||
            !VyrnServerInstances::readView(handle.database(), config.cluster.instanceTimeoutSec, view.get(), &err)) {
            qWarning("server instances not read %s", qUtf8Printable(err));
            return nullptr;
        }
        // Passes a copy of the pointer, since the same view is still returned to the claim check.
        publishView(view);
        return view;
    });
}

// Called only after a commit, so a rolled-back pass never logs an ending that did not take effect.
void logEnded(const QStringList& ended)
{
    if (!ended.isEmpty())
        qInfo("server instances ended: %s", qUtf8Printable(ended.join(QLatin1Char(','))));
}

}  // namespace

// One pass for a caller that has its own connection; it writes no row for this process. The
// optional ended list is assigned only on success.
bool refreshServerInstances(const VyrnConfig& config, const QSqlDatabase& connection, QStringList* ended,
                            QString* err)
{
    installViewReader(config);
    QSqlDatabase db = connection;
    if (!beginImmediateTransaction(db, err, QStringLiteral("server_instance_refresh_begin_failed"), kBeginAttempts))
        return false;
    QStringList endedNow;
    QString stepErr;
    std::shared_ptr<VyrnServerInstanceView> view;
    if (!endStoppedInstances(config, db, &endedNow, &stepErr) || !readViewToPublish(config, db, &view, &stepErr))
        return rollbackWith(db, err, stepErr);
    if (!db.commit())
        return rollbackWith(db, err, QStringLiteral("server_instance_refresh_commit_failed:") + db.lastError().text());
    publishView(std::move(view));
    logEnded(endedNow);
    if (ended)
        *ended = endedNow;
    return true;
}

VyrnServerInstanceHeartbeat::VyrnServerInstanceHeartbeat(const VyrnConfig& config) : config_(config)
{
    // _exit() skips destructors and exit handlers, so no teardown code, stop() included, writes to
    // the database after another server may have taken over.
    onEnded_ = [](const QString& reason) {
        qCritical("this server instance %s was marked ended (%s): it stopped beating for longer than "
                  "cluster.instanceTimeoutSec and other servers may have taken its work over; exiting without "
                  "another write so that it is started afresh",
                  qUtf8Printable(vyrnThisProcess().instanceId), qUtf8Printable(reason));
        ::_exit(kVyrnInstanceEndedExitCode);
    };
}

VyrnServerInstanceHeartbeat::~VyrnServerInstanceHeartbeat()
{
    stop();
}

// Set it before start(), because the heartbeat thread reads it without the lock. The function runs
// on that thread, so it must not call stop(), which would make the thread join itself.
void VyrnServerInstanceHeartbeat::setOnEndedForTesting(std::function<void(const QString& reason)> onEnded)
{
    onEnded_ = std::move(onEnded);
}

// After a stop() it can be called again, but not while the thread runs: assigning to a joinable
// std::thread ends the process.
bool VyrnServerInstanceHeartbeat::start(const QString& listenAddress, QString* err)
{
    installViewReader(config_);
    VyrnDb handle(config_);
    if (!handle.open(err))
        return false;
    QSqlDatabase db = handle.database();
    if (!beginImmediateTransaction(db, err, QStringLiteral("server_instance_register_begin_failed"), kBeginAttempts))
        return false;
    const VyrnThisProcess& self = vyrnThisProcess();
    QStringList ended;
    QString stepErr;
    VyrnServerInstanceView view;
    // Ending stale rows comes before the host check. With a timeout of 60 s, a row from another
    // host last beaten 90 s ago is ended here and does not block the start, while one beaten 20 s
    // ago still can.
    if (!endStoppedInstances(config_, db, &ended, &stepErr) ||
        !VyrnServerInstances::readView(db, config_.cluster.instanceTimeoutSec, &view, &stepErr))
        return rollbackWith(db, err, stepErr);
    // The writers of one SQLite database must share one host's file locks; on another host they would not see
    // each other's. PostgreSQL serves the servers of every host alike.
    for (const VyrnServerInstance& other : std::as_const(view.instances)) {
        if (config_.database.isPostgresql())
            break;
        if (other.nodeId != config_.nodeId || !view.isLive(other) || other.hostId == self.hostId)
            continue;
        qCritical("another server of node %s runs on host %s (instance %s, pid %lld, heartbeat %lld s ago): the "
                  "servers of one node share an SQLite database only on one host; stop that server, or run this "
                  "one on that host",
                  qUtf8Printable(config_.nodeId), qUtf8Printable(other.hostName), qUtf8Printable(other.instanceId),
                  static_cast<long long>(other.pid), static_cast<long long>(view.now - other.heartbeatAt));
        // The rollback also undoes the endings made above, so a refused start leaves the table as
        // it was.
        return rollbackWith(db, err, QStringLiteral("server_instance_other_host:") + other.hostName);
    }
    VyrnServerInstance row;
    row.instanceId = self.instanceId;
    row.nodeId = config_.nodeId;
    row.hostId = self.hostId;
    row.hostName = self.hostName;
    row.pidNamespace = self.pidNamespace;
    row.pid = self.pid;
    // A pid can be reused by a later process; the identity stored beside it tells the two apart.
    row.processStart = processIdentity(self.pid).identity;
    row.version = QCoreApplication::applicationVersion();
    row.listenAddress = listenAddress;
    std::shared_ptr<VyrnServerInstanceView> published;
    if (!VyrnServerInstances::pruneEnded(db, kEndedRowsKeptSec, &stepErr) ||
        !VyrnServerInstances::registerInstance(db, row, &stepErr) ||
        !readViewToPublish(config_, db, &published, &stepErr))
        return rollbackWith(db, err, stepErr);
    if (!db.commit())
        return rollbackWith(db, err, QStringLiteral("server_instance_register_commit_failed:") + db.lastError().text());
    publishView(std::move(published));
    logEnded(ended);
    qInfo("server instance %s of node %s registered (host %s, pid %lld, %s)", qUtf8Printable(self.instanceId),
          qUtf8Printable(config_.nodeId), qUtf8Printable(self.hostName), static_cast<long long>(self.pid),
          qUtf8Printable(listenAddress));
    // Both flags are set before the thread is created, so it starts with their final values.
    registered_ = true;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void VyrnServerInstanceHeartbeat::stop()
{
    if (thread_.joinable()) {
        {
            // Setting the flag under the mutex keeps the wake-up from falling between run()'s test
            // of the flag and its wait.
            const std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // The join must precede the ending below: a beat running after it would find its own row
        // ended and call onEnded_, which by default exits the process.
        thread_.join();
    }
    // False when start() never committed, when an earlier stop() did the work, or when a beat
    // found the row ended; the recorded reason is then left alone.
    if (!registered_)
        return;
    registered_ = false;
    VyrnDb handle(config_);
    QString err;
    if (!handle.open(&err) ||
        !VyrnServerInstances::endInstance(handle.database(), vyrnThisProcess().instanceId, QStringLiteral("stopped"),
                                          nullptr, &err))
        qWarning("server instance %s not marked stopped %s", qUtf8Printable(vyrnThisProcess().instanceId),
                 qUtf8Printable(err));
}

void VyrnServerInstanceHeartbeat::run()
{
    const std::chrono::seconds period(config_.cluster.heartbeatSec);
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for() gives false when a full period passes without a stop, which is the cue to beat.
    // The first beat comes one period after registration.
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
        // Released during the database work so that stop() can set its flag without waiting; it
        // then waits in join() for the beat to finish.
        lock.unlock();
        const bool live = beatOnce();
        lock.lock();
        if (!live)
            return;
    }
}

// False only when the row is ended or missing. A failed write answers true and is tried again next
// period; if failures outlast the timeout, another server may end the row, and the next beat that
// gets through finds that out.
bool VyrnServerInstanceHeartbeat::beatOnce()
{
    // A handle per beat, as per any other use; its connection stays idle on this thread between beats.
    VyrnDb handle(config_);
    QString err;
    if (!handle.open(&err)) {
        qWarning("server instance heartbeat not written %s", qUtf8Printable(err));
        return true;
    }
    QSqlDatabase db = handle.database();
    if (!beginImmediateTransaction(db, &err, QStringLiteral("server_instance_beat_begin_failed"), kBeginAttempts)) {
        qWarning("server instance heartbeat not written %s", qUtf8Printable(err));
        return true;
    }
    bool live = false;
    QStringList ended;
    // Beats before endStoppedInstances(), so a late but still live row is renewed before the
    // timeout pass looks at it.
    if (!VyrnServerInstances::beat(db, vyrnThisProcess().instanceId, &live, &err)) {
        rollbackWith(db, nullptr, {});
        qWarning("server instance heartbeat not written %s", qUtf8Printable(err));
        return true;
    }
    if (!live) {
        VyrnServerInstanceView view;
        // Stays the reason when the view cannot be read or does not hold this instance.
        QString reason = QStringLiteral("row_missing");
        if (VyrnServerInstances::readView(db, config_.cluster.instanceTimeoutSec, &view, &err)) {
            if (const VyrnServerInstance* own = view.find(vyrnThisProcess().instanceId))
                reason = own->endedReason;
        }
        // Rolls back and clears registered_ before the call, because the default onEnded_ does not
        // return and a replacement may be followed by stop().
        rollbackWith(db, nullptr, {});
        registered_ = false;
        onEnded_(reason);
        return false;
    }
    std::shared_ptr<VyrnServerInstanceView> view;
    // A failure here rolls back the beat as well, so the row keeps its previous heartbeat time.
    if (!endStoppedInstances(config_, db, &ended, &err) || !readViewToPublish(config_, db, &view, &err)) {
        rollbackWith(db, nullptr, {});
        qWarning("server instance heartbeat not written %s", qUtf8Printable(err));
        return true;
    }
    if (!db.commit()) {
        const QString text = db.lastError().text();
        rollbackWith(db, nullptr, {});
        qWarning("server instance heartbeat not written %s", qUtf8Printable(text));
        return true;
    }
    publishView(std::move(view));
    logEnded(ended);
    return true;
}

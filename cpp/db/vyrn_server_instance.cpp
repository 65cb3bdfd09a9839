/*
 * Keeps the server_instance table, in which each running server has a row, and shares a view of it
 * within the process. A server registers its row, refreshes the heartbeat while it runs, and the
 * row is ended with a reason when the server stops or its heartbeat gets too old; ended rows are
 * pruned later. All times are taken by the SQL statements, so rows are compared on the database's
 * time. A view carries the time it was read at, and readers share it through a mutex-guarded
 * pointer.
 */
#include "db/vyrn_server_instance.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_sql_forms.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostInfo>
#include <QMutex>
#include <QRandomGenerator>
#include <QSqlError>
#include <QVariant>

#include <unistd.h>

namespace {

// Ended rows stay in the view this long, so that a claim of an instance ended a while ago reads as ended without a
// look at /proc.
constexpr qint64 kEndedInViewSec = 86400;

// The statement's time on either engine (db/vyrn_sql_forms.h); each text goes through vyrnSql before it is prepared.
#define VYRN_DB_NOW "{now}"

// A process whose server stopped in order may serve again (tests run the server twice in one process); a row that
// another instance ended stays ended.
constexpr char kInsert[] =
    "INSERT INTO server_instance(instance_id, node_id, host_id, host_name, pid_namespace, pid, process_start, "
    "started_at, heartbeat_at, version, listen_address) VALUES(?, ?, ?, ?, ?, ?, ?, " VYRN_DB_NOW ", " VYRN_DB_NOW
    ", ?, ?) ON CONFLICT(instance_id) DO UPDATE SET started_at=excluded.started_at, "
    "heartbeat_at=excluded.heartbeat_at, listen_address=excluded.listen_address, ended_at=NULL, ended_reason=NULL "
    "WHERE server_instance.ended_reason='stopped'";
// The ended_at condition keeps a late heartbeat from reviving an ended row; the update then
// changes no row, which is how beat() notices.
constexpr char kBeat[] =
    "UPDATE server_instance SET heartbeat_at=" VYRN_DB_NOW " WHERE instance_id=? AND ended_at IS NULL";
// The strict comparison is the counterpart of isLive(): with a time of 1000 and a timeout of 30, a
// heartbeat at 970 is still live and one at 969 has timed out.
constexpr char kTimedOut[] =
    "SELECT instance_id FROM server_instance WHERE ended_at IS NULL AND heartbeat_at<" VYRN_DB_NOW "-?";
// Only a row not yet ended is changed, so the first reason and end time stay.
constexpr char kEnd[] = "UPDATE server_instance SET ended_at=" VYRN_DB_NOW
                        ", ended_reason=? WHERE instance_id=? AND ended_at IS NULL";
constexpr char kPrune[] = "DELETE FROM server_instance WHERE ended_at IS NOT NULL AND ended_at<" VYRN_DB_NOW "-?";
constexpr char kNow[] = "SELECT " VYRN_DB_NOW;
// COALESCE turns a missing end into 0 and an empty reason, and isLive() relies on that 0. The cast
// gives the first parameter a type, since PostgreSQL cannot choose a subtraction between two
// untyped ones. Ordering by instance_id as well keeps rows with the same start time in a stable
// order.
constexpr char kView[] =
    "SELECT instance_id, node_id, host_id, host_name, pid_namespace, pid, process_start, started_at, heartbeat_at, "
    "version, listen_address, COALESCE(ended_at,0), COALESCE(ended_reason,'') FROM server_instance "
    "WHERE ended_at IS NULL OR ended_at>=CAST(? AS BIGINT)-? ORDER BY started_at, instance_id";

// Returns false in every case so that callers can return its result directly; a failed heartbeat
// reads "server_instance_beat_failed:" and the driver's text.
bool failQuery(QString* err, const char* what, const QSqlQuery& q)
{
    if (err)
        *err = QStringLiteral("server_instance_%1_failed:%2").arg(QLatin1String(what), sqliteErrorText(q.lastError()));
    return false;
}

// The text columns are NOT NULL: a text nobody could read is stored empty.
QVariant text(const QString& value)
{
    return value.isNull() ? QVariant(QStringLiteral("")) : QVariant(value);
}

// Binds by position, so the list must follow the order of the question marks in the statement.
bool run(VyrnStatement& s, const QVariantList& binds)
{
    for (const QVariant& v : binds)
        s->addBindValue(v);
    return s->exec();
}

// A file that cannot be opened gives a null string, which callers see as empty; trimming drops the
// line's newline.
QString firstLine(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(f.readLine(256)).trimmed();
}

VyrnThisProcess readThisProcess()
{
    VyrnThisProcess self;
    // Four 32-bit words make 16 random bytes, so an id is "SI" followed by 32 hex digits.
    const quint32 words[4] = {QRandomGenerator::system()->generate(), QRandomGenerator::system()->generate(),
                              QRandomGenerator::system()->generate(), QRandomGenerator::system()->generate()};
    self.instanceId = QStringLiteral("SI") +
                      QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof(words)).toHex());
    self.hostId = firstLine(QStringLiteral("/etc/machine-id"));
    // The machine id outlasts a reboot; the boot id is the fallback and changes with each boot,
    // but is the same for processes under one running kernel.
    if (self.hostId.isEmpty())
        self.hostId = firstLine(QStringLiteral("/proc/sys/kernel/random/boot_id"));
    self.hostName = QHostInfo::localHostName();
    // The link's own text names the namespace; it is no path to resolve.
    char link[128];
    // readlink adds no terminating zero, so the text is built from the returned length; on failure
    // pidNamespace stays null.
    const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof(link) - 1);
    if (n > 0)
        self.pidNamespace = QString::fromLatin1(link, qsizetype(n));
    self.pid = QCoreApplication::applicationPid();
    return self;
}

// Guards both the published view and the installed reader; neither may be touched without it.
QMutex& viewMutex()
{
    static QMutex mutex;
    return mutex;
}

std::shared_ptr<const VyrnServerInstanceView>& publishedView()
{
    static std::shared_ptr<const VyrnServerInstanceView> view;
    return view;
}

VyrnServerInstanceViewReader& installedReader()
{
    static VyrnServerInstanceViewReader reader;
    return reader;
}

}  // namespace

// Read once, at the first call, and kept until exit, so the instance id is the same for every
// caller in the process.
const VyrnThisProcess& vyrnThisProcess()
{
    static const VyrnThisProcess self = readThisProcess();
    return self;
}

// A pid says something about another instance only on the same host and in the same pid namespace.
// An empty host id matches nothing, since two hosts whose ids could not be read would otherwise
// look like one.
bool VyrnServerInstance::sharesProcessSpaceWith(const VyrnThisProcess& self) const
{
    return !hostId.isEmpty() && hostId == self.hostId && pidNamespace == self.pidNamespace;
}

// Judges by the time the view was read, not the present time, so a view kept for long goes on
// giving its old answer.
bool VyrnServerInstanceView::isLive(const VyrnServerInstance& instance) const
{
    return instance.endedAt == 0 && instance.heartbeatAt >= now - timeoutSec;
}

// The pointer leads into this view's own list, so the caller must keep the view alive while using
// it.
const VyrnServerInstance* VyrnServerInstanceView::find(const QString& instanceId) const
{
    for (const VyrnServerInstance& instance : instances) {
        if (instance.instanceId == instanceId)
            return &instance;
    }
    return nullptr;
}

// Hands out a shared reference: a caller keeps its view unchanged while a newer one is published.
// Null until the first one is published.
std::shared_ptr<const VyrnServerInstanceView> vyrnServerInstanceView()
{
    const QMutexLocker lock(&viewMutex());
    return publishedView();
}

void vyrnPublishServerInstanceView(std::shared_ptr<const VyrnServerInstanceView> view)
{
    const QMutexLocker lock(&viewMutex());
    publishedView() = std::move(view);
}

void vyrnInstallServerInstanceViewReader(VyrnServerInstanceViewReader reader)
{
    const QMutexLocker lock(&viewMutex());
    installedReader() = std::move(reader);
}

std::shared_ptr<const VyrnServerInstanceView> vyrnReadServerInstanceViewNow()
{
    // The reader is copied out under the lock and called after it is released; a reader that
    // publishes its result would otherwise block on the same mutex.
    VyrnServerInstanceViewReader reader;
    {
        const QMutexLocker lock(&viewMutex());
        reader = installedReader();
    }
    return reader ? reader() : nullptr;
}

namespace VyrnServerInstances {

bool registerInstance(const QSqlDatabase& db, const VyrnServerInstance& row, QString* err)
{
    VyrnStatement q(db, vyrnSql(db, QString::fromLatin1(kInsert)));
    if (!run(q, {text(row.instanceId), text(row.nodeId), text(row.hostId), text(row.hostName), text(row.pidNamespace),
                 row.pid, text(row.processStart), text(row.version), text(row.listenAddress)}))
        return failQuery(err, "register", q.query());
    // No changed row means the id already exists and the WHERE of the conflict clause refused to
    // take it over, because its reason is not 'stopped'.
    if (q->numRowsAffected() != 1) {
        if (err)
            *err = QStringLiteral("server_instance_ended:") + row.instanceId;
        return false;
    }
    return true;
}

// The return value tells only whether the statement ran; *live is false when the row is missing or
// already ended.
bool beat(const QSqlDatabase& db, const QString& instanceId, bool* live, QString* err)
{
    VyrnStatement q(db, vyrnSql(db, QString::fromLatin1(kBeat)));
    if (!run(q, {instanceId}))
        return failQuery(err, "beat", q.query());
    *live = q->numRowsAffected() == 1;
    return true;
}

bool endTimedOut(const QSqlDatabase& db, int timeoutSec, QStringList* ended, QString* err)
{
    // The ids are collected first and the reading statement is closed before the rows are updated.
    QStringList ids;
    {
        VyrnStatement q(db, vyrnSql(db, QString::fromLatin1(kTimedOut)));
        if (!run(q, {timeoutSec}))
            return failQuery(err, "timeout_read", q.query());
        while (q->next())
            ids << q->value(0).toString();
    }
    QStringList out;
    for (const QString& id : std::as_const(ids)) {
        bool changed = false;
        if (!endInstance(db, id, QStringLiteral("heartbeat_timeout"), &changed, err))
            return false;
        // Lists only rows this call ended itself; one that another server ended in the meantime is
        // left out. *ended is written only when every update succeeded.
        if (changed)
            out << id;
    }
    if (ended)
        *ended = out;
    return true;
}

// Ending an unknown or already ended row is no error: the call returns true with *changed false.
// The reason matters later, since only a row ended as 'stopped' can be registered again.
bool endInstance(const QSqlDatabase& db, const QString& instanceId, const QString& reason, bool* changed,
                 QString* err)
{
    VyrnStatement q(db, vyrnSql(db, QString::fromLatin1(kEnd)));
    if (!run(q, {reason, instanceId}))
        return failQuery(err, "end", q.query());
    if (changed)
        *changed = q->numRowsAffected() == 1;
    return true;
}

// Removes rows that ended more than keepSec ago; a row that was never ended stays, however old its
// heartbeat.
bool pruneEnded(const QSqlDatabase& db, qint64 keepSec, QString* err)
{
    VyrnStatement q(db, vyrnSql(db, QString::fromLatin1(kPrune)));
    if (!run(q, {keepSec}))
        return failQuery(err, "prune", q.query());
    return true;
}

// Fills a local view and moves it to *out at the end, so a failed query leaves the caller's view
// as it was.
bool readView(const QSqlDatabase& db, int timeoutSec, VyrnServerInstanceView* out, QString* err)
{
    VyrnServerInstanceView view;
    view.timeoutSec = timeoutSec;
    {
        VyrnStatement now(db, vyrnSql(db, QString::fromLatin1(kNow)));
        if (!run(now, {}) || !now->next())
            return failQuery(err, "clock_read", now.query());
        // The time is read before the rows and reused for the cutoff, so the row selection and
        // isLive() work from the same value. With a time of 1000000, rows ended at 913600 or later
        // are included.
        view.now = now->value(0).toLongLong();
    }
    VyrnStatement q(db, vyrnSql(db, QString::fromLatin1(kView)));
    if (!run(q, {view.now, kEndedInViewSec}))
        return failQuery(err, "view_read", q.query());
    while (q->next()) {
        VyrnServerInstance row;
        // The positions follow the column list of kView, so both have to change together.
        row.instanceId = q->value(0).toString();
        row.nodeId = q->value(1).toString();
        row.hostId = q->value(2).toString();
        row.hostName = q->value(3).toString();
        row.pidNamespace = q->value(4).toString();
        row.pid = q->value(5).toLongLong();
        row.processStart = q->value(6).toString();
        row.startedAt = q->value(7).toLongLong();
        row.heartbeatAt = q->value(8).toLongLong();
        row.version = q->value(9).toString();
        row.listenAddress = q->value(10).toString();
        row.endedAt = q->value(11).toLongLong();
        row.endedReason = q->value(12).toString();
        view.instances << row;
    }
    *out = std::move(view);
    return true;
}

}  // namespace VyrnServerInstances

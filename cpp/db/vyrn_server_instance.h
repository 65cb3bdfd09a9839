// The registry of server instances: one `server_instance` row per server process that served this database, with
// the heartbeat that says it still lives. Owns the table and the process-wide view of it the claim checks read; the
// /proc side (whether a process of this host is gone) and the heartbeat thread are the callers'. Every time here
// is the database's clock (SQLite: the clock of the process writing), so that no two servers compare their own.
#pragma once

#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <memory>

// This process as an instance: made once, the first time it is asked for, and the same for the process's life.
struct VyrnThisProcess {
    QString instanceId;    // "SI" and 32 lower-case hexadecimal digits, random
    QString hostId;        // /etc/machine-id, else the kernel's boot id
    QString hostName;
    QString pidNamespace;  // the target of /proc/self/ns/pid ("pid:[4026531836]"); empty when unreadable
    qint64 pid = 0;
};
const VyrnThisProcess& vyrnThisProcess();

struct VyrnServerInstance {
    QString instanceId;
    QString nodeId;
    QString hostId;
    QString hostName;
    QString pidNamespace;
    qint64 pid = 0;
    QString processStart;  // what identifies the process beside its pid, so that a reused pid is not taken for it
    qint64 startedAt = 0;
    qint64 heartbeatAt = 0;
    QString version;
    QString listenAddress;
    qint64 endedAt = 0;  // 0 while not marked ended
    QString endedReason;

    // Same host and pid namespace as this process: its pid means the same process here, and /proc shows it.
    bool sharesProcessSpaceWith(const VyrnThisProcess& self) const;
};

// The instances as one read saw them, with the database's clock at that read.
struct VyrnServerInstanceView {
    qint64 now = 0;
    int timeoutSec = 30;
    QList<VyrnServerInstance> instances;  // the live ones and those ended within the last day, oldest first

    // Not marked ended and a heartbeat no older than the timeout.
    bool isLive(const VyrnServerInstance& instance) const;
    const VyrnServerInstance* find(const QString& instanceId) const;
};

// The view the last refresh of this process published; null before the first one (tools, and tests that run no
// server, judge claims without a registry).
std::shared_ptr<const VyrnServerInstanceView> vyrnServerInstanceView();
void vyrnPublishServerInstanceView(std::shared_ptr<const VyrnServerInstanceView> view);

// A view read now, on a connection of the calling thread, and published; null without an installed reader or when
// the read fails. For a claim newer than the published view: read after the claim, the view knows its holder.
using VyrnServerInstanceViewReader = std::function<std::shared_ptr<const VyrnServerInstanceView>()>;
void vyrnInstallServerInstanceViewReader(VyrnServerInstanceViewReader reader);
std::shared_ptr<const VyrnServerInstanceView> vyrnReadServerInstanceViewNow();

// The operations on the table, each on the caller's connection and inside the caller's transaction when it holds
// one. Errors are "server_instance_<what>_failed:<driver text>".
namespace VyrnServerInstances {

// Inserts the row with started_at and heartbeat_at set to the database's now (the values in `row` are ignored). A
// row of the same id that its own orderly stop ended is taken up again; "server_instance_ended:<id>" for one another
// instance ended.
bool registerInstance(const QSqlDatabase& db, const VyrnServerInstance& row, QString* err);
// Renews the heartbeat of a row not marked ended; *live is false when the row is ended or gone.
bool beat(const QSqlDatabase& db, const QString& instanceId, bool* live, QString* err);
// Marks ended, with reason "heartbeat_timeout", every row whose heartbeat is older than timeoutSec.
bool endTimedOut(const QSqlDatabase& db, int timeoutSec, QStringList* ended, QString* err);
// Marks one row ended with the reason unless it is already; *changed says whether it was.
bool endInstance(const QSqlDatabase& db, const QString& instanceId, const QString& reason, bool* changed,
                 QString* err);
// Deletes the rows ended more than keepSec seconds ago.
bool pruneEnded(const QSqlDatabase& db, qint64 keepSec, QString* err);
// The view: the live rows and those ended within the last day.
bool readView(const QSqlDatabase& db, int timeoutSec, VyrnServerInstanceView* out, QString* err);

}  // namespace VyrnServerInstances

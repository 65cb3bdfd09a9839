// A pid alone cannot tell an earlier process from the one holding the pid now: after a restart in a container the
// server often gets the pid it had. The start time of the process holding the pid settles it, since the owner of
// a claim had started before it took the claim.
#include "policy/vyrn_process_owner.h"

#include "policy/vyrn_rate_limit.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <unistd.h>

namespace {

// The start of this process, to the second: its own claims are taken at or after it.
const qint64 kThisProcessStartedAt = QDateTime::currentSecsSinceEpoch();

// The boot time in Unix seconds ("btime" of /proc/stat), read once; 0 when unknown.
qint64 bootTimeSecs()
{
    static const qint64 bootTime = [] {
        QFile f(QStringLiteral("/proc/stat"));
        if (!f.open(QIODevice::ReadOnly))
            return qint64(0);
        // Read whole: a /proc file reports no size, so a line-by-line read would see its end at once.
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (const QByteArray& line : lines) {
            if (line.startsWith("btime ")) {
                bool ok = false;
                const qint64 value = line.mid(6).trimmed().toLongLong(&ok);
                return ok ? value : qint64(0);
            }
        }
        return qint64(0);
    }();
    return bootTime;
}

}  // namespace

bool claimOwnerProcessEnded(qint64 pid, qint64 claimedAtSecs)
{
    if (pid < 1)
        return false;
    if (pid == QCoreApplication::applicationPid())
        return claimedAtSecs < kThisProcessStartedAt;
    const VyrnProcessIdentity owner = processIdentity(pid);
    if (owner.status == VyrnProcessStatus::Gone)
        return true;
    if (owner.status != VyrnProcessStatus::Alive)
        return false;
    // The identity ends with the start time in clock ticks since boot.
    bool ok = false;
    const qint64 startTicks = owner.identity.section(QLatin1Char(':'), -1).toLongLong(&ok);
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const qint64 bootTime = bootTimeSecs();
    if (!ok || ticksPerSecond < 1 || bootTime < 1)
        return false;
    const qint64 startedAt = bootTime + startTicks / ticksPerSecond;
    // The boot time is rounded to the second and drifts with clock adjustments: a second of slack keeps the
    // owner itself from looking younger than its claim.
    return startedAt > claimedAtSecs + 1;
}

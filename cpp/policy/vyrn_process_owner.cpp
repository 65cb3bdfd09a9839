// A pid alone cannot tell an earlier process from the one holding the pid now: after a restart in a container the
// server often gets the pid it had, and two servers in containers of their own may both run as pid 1. The instance
// registry names every server process; the start time of the process holding a pid settles what the registry
// cannot (claims taken before it, processes of this host).
#include "policy/vyrn_process_owner.h"

#include "db/vyrn_server_instance.h"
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

// What /proc of this host says about the process that took the claim.
bool localProcessEnded(qint64 pid, qint64 claimedAtSecs)
{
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

}  // namespace

bool localInstanceProcessGone(const VyrnServerInstance& instance)
{
    if (!instance.sharesProcessSpaceWith(vyrnThisProcess()))
        return false;
    if (instance.pid == vyrnThisProcess().pid)
        return instance.instanceId != vyrnThisProcess().instanceId;
    const VyrnProcessIdentity now = processIdentity(instance.pid);
    if (now.status == VyrnProcessStatus::Gone)
        return true;
    return now.status == VyrnProcessStatus::Alive && !instance.processStart.isEmpty() &&
           now.identity != instance.processStart;
}

namespace {

enum class Verdict { Ended, Live, NoHolderKnown };

// The instances of the view that can have taken the claim under this pid: those that had started by then.
Verdict holderUnderPid(const VyrnServerInstanceView& view, qint64 pid, qint64 claimedAtSecs)
{
    const VyrnThisProcess& self = vyrnThisProcess();
    bool anyCandidate = false;
    for (const VyrnServerInstance& instance : view.instances) {
        // A second of slack for the two clocks' rounding.
        if (instance.pid != pid || instance.startedAt > claimedAtSecs + 1)
            continue;
        // This very process runs, whatever age its last heartbeat had when the view was read.
        if (instance.instanceId == self.instanceId)
            return Verdict::Live;
        anyCandidate = true;
        if (view.isLive(instance) && !localInstanceProcessGone(instance))
            return Verdict::Live;
    }
    return anyCandidate ? Verdict::Ended : Verdict::NoHolderKnown;
}

Verdict holderNamed(const VyrnServerInstanceView& view, const QString& instanceId)
{
    const VyrnServerInstance* instance = view.find(instanceId);
    if (!instance)
        return Verdict::NoHolderKnown;
    return !view.isLive(*instance) || localInstanceProcessGone(*instance) ? Verdict::Ended : Verdict::Live;
}

// A claim taken in the view's second or later may be an instance's that registered after the view was read; a view
// read now, after the claim was, knows every instance that can have taken it.
template <typename Judge>
Verdict judgeWithFreshViewIfNeeded(std::shared_ptr<const VyrnServerInstanceView> view, qint64 claimedAtSecs,
                                   const Judge& judge)
{
    const Verdict verdict = judge(*view);
    if (verdict != Verdict::NoHolderKnown || claimedAtSecs < view->now - 1)
        return verdict;
    view = vyrnReadServerInstanceViewNow();
    return view ? judge(*view) : Verdict::Live;
}

}  // namespace

bool claimOwnerProcessEnded(qint64 pid, qint64 claimedAtSecs)
{
    if (pid < 1)
        return false;
    const std::shared_ptr<const VyrnServerInstanceView> view = vyrnServerInstanceView();
    if (!view)
        return localProcessEnded(pid, claimedAtSecs);
    const Verdict verdict = judgeWithFreshViewIfNeeded(view, claimedAtSecs, [&](const VyrnServerInstanceView& v) {
        return holderUnderPid(v, pid, claimedAtSecs);
    });
    // No instance took it: a process from before the registry, of this host.
    if (verdict == Verdict::NoHolderKnown)
        return localProcessEnded(pid, claimedAtSecs);
    return verdict == Verdict::Ended;
}

bool claimInstanceEnded(const QString& instanceId, qint64 claimedAtSecs)
{
    const std::shared_ptr<const VyrnServerInstanceView> view = vyrnServerInstanceView();
    if (!view || instanceId.isEmpty() || instanceId == vyrnThisProcess().instanceId)
        return false;
    const Verdict verdict = judgeWithFreshViewIfNeeded(
        view, claimedAtSecs, [&](const VyrnServerInstanceView& v) { return holderNamed(v, instanceId); });
    // An instance the view does not know has ended more than a day ago, or never ran against this database.
    return verdict != Verdict::Live;
}

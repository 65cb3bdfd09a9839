#include "support/ended_process.h"

#include <QCoreApplication>
#include <QProcess>

#include <unistd.h>

namespace zulvas_test {

qint64 endedProcessId()
{
    // cat runs until its input closes, so its id is read while it surely runs; the wait reaps it.
    QProcess p;
    p.start(QStringLiteral("cat"), {});
    if (!p.waitForStarted(30000))
        return 0;
    const qint64 pid = p.processId();
    p.closeWriteChannel();
    if (!p.waitForFinished(30000))
        return 0;
    return pid;
}

qint64 liveOlderProcessId()
{
    return qint64(::getppid());
}

QVariant holderPidValue(HolderPid holder)
{
    switch (holder) {
    case HolderPid::Ended:
        return endedProcessId();
    case HolderPid::This:
        return QCoreApplication::applicationPid();
    case HolderPid::LiveOlder:
        return liveOlderProcessId();
    case HolderPid::None:
        break;
    }
    return QVariant();
}

}  // namespace zulvas_test

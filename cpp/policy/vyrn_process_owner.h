// Whether the server process that took a claim or a lease has ended. The registry's view of the server instances
// (the one the heartbeat last published) decides for every instance; /proc is read only for instances of this host
// and pid namespace, as a shortcut to "ended" once their process is gone. Without a published view (tools, tests
// that run no server) the answer comes from /proc alone, as for one process per node. Writes nothing; a claim newer
// than the published view has a view read afresh through the registry's installed reader.
#pragma once

#include <QString>
#include <QtGlobal>

struct VyrnServerInstance;

// True when the process that took a claim at claimedAtSecs (Unix seconds) under this pid has ended. An instance of
// this node under that pid that had started by then and still lives keeps it, on any host; one marked ended, or
// whose process here is gone, ends it. A claim no instance can have taken is judged from /proc: no process holds the
// pid any more, the one holding it is a zombie, or it started after the claim (the pid was reused, by this very
// process too after a restart). A process this user may not inspect is never called ended.
bool claimOwnerProcessEnded(qint64 pid, qint64 claimedAtSecs);

// True when the claim that instanceId took at claimedAtSecs is ended with its holder: the instance is marked ended,
// its heartbeat is older than the timeout, or its process here is gone; also when the view, which holds every
// instance that lives or ended within the last day, does not know the instance. A claim newer than the published
// view is judged on a view read now (an instance registers before it claims). False without a published view.
bool claimInstanceEnded(const QString& instanceId, qint64 claimedAtSecs);

// True for an instance of this host and pid namespace whose process has ended or whose pid now names another
// process; false for any other instance and whenever /proc cannot tell.
bool localInstanceProcessGone(const VyrnServerInstance& instance);

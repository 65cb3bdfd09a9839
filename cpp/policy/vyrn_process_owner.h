// Whether the server process that took a claim or a lease has ended, for the claims that record the owner's
// process id and the time they were taken. Reads /proc as the transfer leases' owner check does, never waits, and
// touches no table.
#pragma once

#include <QtGlobal>

// True when the process that took a claim at claimedAtSecs (Unix seconds) under this pid has ended: no process
// holds the pid any more, the one holding it is a zombie, or it started after the claim (the pid was reused, by
// this very process too after a restart). A process this user may not inspect is never called ended.
bool claimOwnerProcessEnded(qint64 pid, qint64 claimedAtSecs);

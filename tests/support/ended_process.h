// Process ids for tests of the claims that record their owner's process: one of a process that has ended (and been
// reaped), and this test process's parent, which runs and started before anything the test records.
#pragma once

#include <QVariant>
#include <QtGlobal>

namespace zulvas_test {

// The id of a child process that has run and ended; 0 when none could be started.
qint64 endedProcessId();
// The parent of this test process: alive, and older than any claim the test takes.
qint64 liveOlderProcessId();

// Who holds a claim in a case table: an ended process, this one, a live older one, or nobody recorded.
enum class HolderPid { Ended, This, LiveOlder, None };
// The pid to record for that holder; a null value for None, 0 when no ended process could be had.
QVariant holderPidValue(HolderPid holder);

}  // namespace zulvas_test

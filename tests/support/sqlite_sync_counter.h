// Counts the syncs SQLite asks of the files it writes (a database, its log), so that a test can tell which commits
// waited for the disk and whether any commit has not reached it yet. Installing it puts a counting layer over SQLite's
// default file system for every connection opened from then on in the process; connections opened before keep the plain
// one. The layer stays for the life of the process and only counts.
#pragma once

namespace zulvas_test
{

// Installs the layer once (later calls do nothing); false when SQLite refused it.
bool installSqliteSyncCounter();

// Syncs asked through the layer since the process started.
long sqliteSyncCount();

// Syncs asked through the layer by the calling thread.
long sqliteSyncCountOnThisThread();

// Syncs of main database files (under WAL only a checkpoint syncs one), in the process and by the calling thread.
long sqliteDatabaseFileSyncCount();
long sqliteDatabaseFileSyncCountOnThisThread();

// Write-ahead logs (files, whichever connections wrote them) holding frames written since the file's last sync through
// the layer: commits that a power cut could still take away. Zero when every commit through the layer has reached the
// disk, or its log has been removed.
long sqliteUnsyncedLogs();

}  // namespace zulvas_test

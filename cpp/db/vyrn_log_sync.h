// Commits that are visible at once and reach the disk a moment later.
//
// A commit at synchronous NORMAL (vyrn_deferred_sync.h) is visible to every connection as soon as it returns and
// survives a crash of the process; only a power cut or a crash of the system can take it away, until the write-ahead
// log is synced. After such commits on a database file, one flusher thread of the process syncs that file's log: at
// most once every kLogSyncIntervalMs, and only when such commits happened since its last round. A commit of this kind
// is therefore on the disk at the latest kLogSyncIntervalMs plus two rounds after it returned (the round in progress
// when it committed, then the next one; a round is a log sync, now and then after a checkpoint); any commit at FULL
// on the same file, from any connection, makes it durable sooner. The log is replayed up to its first frame that did
// not reach the disk, so a power cut inside that window loses only the newest commits, never a later commit while
// keeping an earlier one.
//
// Such commits do not checkpoint the log either (a checkpoint syncs the log and the database file): a commit that
// leaves the log at VyrnDb's checkpoint threshold has the flusher checkpoint it in its next round instead.
//
// Only for writes whose callers need them visible and can accept that window: records kept on a best-effort basis,
// never a write whose caller is told that something is done.
#pragma once

#include "db/vyrn_db_native.h"
#include "db/vyrn_db_write_group.h"

#include <QString>
#include <QtSql/QSqlDatabase>

#include <functional>
#include <string>

constexpr int kLogSyncIntervalMs = 100;

// A log that holds at least this many frames when the flusher checkpoints it is copied in full, so that the next
// commit starts it over (see vyrn_log_sync.cpp), rather than left to grow while writers keep committing; below it,
// the short hold on writers that takes is not worth its while. Under the journal size limit, so that the file
// is reused as it is.
constexpr int kLogRestartFrames = 12 * kVyrnWalAutocheckpointPages;

// Asks the flusher for a sync of the log of the database file at dbPath (an absolute path; others are ignored),
// checkpointing it first when asked to.
void vyrnScheduleLogSync(const QString& dbPath, bool checkpoint = false);

// Waits until the flusher has no round in progress and nothing scheduled: every sync and checkpoint asked for before
// the call has run.
void vyrnWaitForLogSyncs();

// Tests: called on the flusher's thread with the database file's path just before each checkpoint the flusher runs
// (false) and right after it, before anything else (true); an empty hook for none.
void vyrnSetLogCheckpointHookForTesting(std::function<void(const std::string&, bool)> hook);

// Tests: how long the flusher keeps its connection to a file it has had nothing to sync for, in milliseconds, in
// place of the usual second (0 restores it).
void vyrnSetLogSyncIdleCloseForTesting(int ms);

// Syncs the write-ahead log of db's main database now, through the connection's own handle on it, or waits for the
// sync that another thread of the process began on the same file after this call (threads asking at the same moment
// share one sync): once it returns true, every commit on that file before the call, from any connection, is on the
// disk. For a caller about to act outside the database on writes that were committed without waiting (or handed to
// the flusher). False, with the database's text in *err, when the sync failed; nothing may then rest on those
// writes.
bool vyrnSyncLogNow(const QSqlDatabase& db, QString* err);

// A write-group runner (see VyrnWriteGroup) for such writes: the batch runs as VyrnWriteGroup::runInOneTransaction
// runs it, with the connection at synchronous NORMAL and without automatic checkpoint for its commits (both come back
// afterwards), then the log sync is scheduled when any write of the batch succeeded. The connection must be in WAL
// mode, as every connection VyrnDb opens is: at NORMAL a rollback journal could leave the file damaged after a power
// cut.
void vyrnRunBatchSyncingLater(QSqlDatabase db, const VyrnWriteGroup::Batch& batch);

// The process's one write group whose batches run that way, on a thread of its own (VyrnWriteGroup::Leader::OwnThread):
// the best-effort records of the request roads (the download decisions' audit rows, the front proxy's download
// leases) share its batches and its connection, so a request waits for a short commit at NORMAL on a connection that
// keeps those tables' pages cached, instead of for the write lock behind other requests' commits, sleeping in
// SQLite's busy handler. Never destroyed: pool threads may still be writing while the process exits.
VyrnWriteGroup& vyrnSyncedLaterWriteGroup();

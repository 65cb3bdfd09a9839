// The wait of a connection that finds a database lock taken.
//
// SQLite's own busy handler sleeps 1, 2, 5, 10 ... 100 ms between tries, so with many writers the write lock stands
// free while its waiters sleep. The file layer under every connection (vyrn_log_write_batch.cpp) sees each take and
// release of a database's write lock; a connection that found it taken by another connection of this process waits
// here until that one lets go, and tries again at once. A lock held elsewhere (another process: the command-line
// tool, a copy) or another kind of busy lock (a checkpoint, a recovery, a reader's slot) is tried again every
// kBusyPollMs. Either way the connection gives up with SQLITE_BUSY once its total has passed, as SQLite's handler did.
// The wait decides nothing itself: whether a try gets the lock is SQLite's file lock, across processes and hosts.
#pragma once

struct sqlite3;

// Between two tries of a lock this process's layer does not see released.
constexpr int kBusyPollMs = 2;

// The connection waits up to totalMs for a busy lock from then on (0: it does not wait). It replaces any busy
// handler or timeout the connection had; PRAGMA busy_timeout then reads 0.
void vyrnSetBusyWait(sqlite3* h, int totalMs);

// The file layer's side. One record per database file (by the name SQLite opened it under), kept for the process's
// life.
struct VyrnWriteLockWaiters;
VyrnWriteLockWaiters* vyrnWriteLockWaitersOf(const char* databaseFileName);
// Called around every attempt to take the write lock: the count read before the attempt, then whether it was
// refused as busy. A release that happens after the read moves the count, so a waiter cannot miss it.
unsigned long long vyrnWriteLockReleaseCount(const VyrnWriteLockWaiters* w);
void vyrnWriteLockAttempted(VyrnWriteLockWaiters* w, unsigned long long countBefore, bool taken);
// Called after a connection of this process that held the write lock released it.
void vyrnWriteLockReleased(VyrnWriteLockWaiters* w);

// Tests: how often this process's waits were entered, and how long a connection waits (its total in ms; -1 when its
// busy handler is not this wait). The probe holds the database's write lock on a connection of its own for a moment;
// the connection must be outside a transaction.
long long vyrnBusyWaitCallsForTesting();
int vyrnBusyWaitTotalMsForTesting(sqlite3* h);

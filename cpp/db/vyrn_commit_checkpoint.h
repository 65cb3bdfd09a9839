// The automatic checkpoint of a connection's commits, held back and run later or handed on.
#pragma once

#include <QSqlDatabase>

struct sqlite3;

// While it lives, the connection's commits do not checkpoint the log: they only note how many pages they leave in
// it. release() puts the automatic checkpoint back and says whether the commits since left the log at the threshold
// (kVyrnWalAutocheckpointPages), that is, whether the checkpoint they held back is due; the caller runs it or hands
// it on. The destructor releases when release() was not called. The object must not move while it holds.
class VyrnCheckpointHold
{
  public:
    explicit VyrnCheckpointHold(const QSqlDatabase& db);
    ~VyrnCheckpointHold();
    VyrnCheckpointHold(const VyrnCheckpointHold&) = delete;
    VyrnCheckpointHold& operator=(const VyrnCheckpointHold&) = delete;

    // Once; later calls, and a connection without a handle, answer false.
    bool release();

  private:
    sqlite3* handle = nullptr;
    int pagesInLog = 0;
};

// A COMMIT that leaves the write-ahead log at the threshold checkpoints it before it returns: the log's pages are
// copied into the database file and both are synced, after the write transaction has ended and other writers may
// already write. A caller that logs how long it held the write lock, from BEGIN to the commit's return, would count
// that copy as held time. Created just before COMMIT, this holds the checkpoint back; run() then puts the automatic
// checkpoint back and, when it is due, runs the same passive checkpoint the commit would have run, on the same
// connection and thread. The destructor does so when run() was not called.
class VyrnCheckpointAfterCommit
{
  public:
    explicit VyrnCheckpointAfterCommit(const QSqlDatabase& db);
    ~VyrnCheckpointAfterCommit();
    VyrnCheckpointAfterCommit(const VyrnCheckpointAfterCommit&) = delete;
    VyrnCheckpointAfterCommit& operator=(const VyrnCheckpointAfterCommit&) = delete;

    // Once: the automatic checkpoint back, then the one held back when it is due.
    void run();

  private:
    sqlite3* handle = nullptr;
    VyrnCheckpointHold hold;
};

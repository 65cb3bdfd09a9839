// The automatic checkpoint of a commit, run right after the commit instead of inside it.
#pragma once

#include <QSqlDatabase>

struct sqlite3;

// A COMMIT that leaves the write-ahead log at the threshold (kVyrnWalAutocheckpointPages) checkpoints it before it
// returns: the log's pages are copied into the database file and both are synced, after the write transaction has
// ended and other writers may already write. A caller that logs how long it held the write lock, from BEGIN to the
// commit's return, would count that copy as held time. Created just before COMMIT, this notes the pages the commit
// leaves in the log instead of checkpointing; run() then puts the automatic checkpoint back and, when the commit left
// the log at the threshold, runs the same passive checkpoint the commit would have run, on the same connection and
// thread. The destructor does so when run() was not called.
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
    int pagesInLog = 0;
};

// Commits that need not wait for the disk.
//
// Under WAL a commit at synchronous FULL syncs the log before it returns; at NORMAL it only appends its frames. Such
// a commit is visible to every connection at once and survives a crash of the process. A power cut or a crash of
// the system can lose it, but only until the next commit at FULL on the same database file, from any connection:
// that commit's sync of the log makes every frame before it durable too. The log is replayed up to its first frame
// that did not reach the disk, so what survives is always a prefix of the commits.
//
// A commit may therefore skip the wait when nothing outside the database is done on the strength of it (a file
// removed, moved or published, a caller answered that the work is done) before the next commit that waits: losing
// it then leaves the state a crash just before it would have left, and whatever redoes the work after such a crash
// redoes it.
#pragma once

#include <QSqlDatabase>

// While it lives, the connection commits at synchronous NORMAL (on PostgreSQL with synchronous_commit off); the
// connection's own level comes back at end() or when it goes. SQLite changes the level only outside a transaction: a scope begun inside one changes nothing (that
// transaction's commit decides), and end() is reached once the scope's own transactions are over. A connection whose
// level came back stays fit for reuse by its thread's next handle; one the scope could not put back is closed instead.
class VyrnDeferredSync
{
  public:
    explicit VyrnDeferredSync(const QSqlDatabase& db);
    ~VyrnDeferredSync();
    VyrnDeferredSync(const VyrnDeferredSync&) = delete;
    VyrnDeferredSync& operator=(const VyrnDeferredSync&) = delete;

    // Restores the connection's level; does nothing the second time.
    void end();
    bool deferring() const
    {
        return deferred_;
    }

  private:
    QSqlDatabase db_;
    int previous_ = -1;
    bool deferred_ = false;
    bool postgresql_ = false;
};

// The connection's synchronous level of its main database (0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA); -1 when unknown.
int vyrnSynchronousLevel(const QSqlDatabase& db);

// One read snapshot over a run of lookups on one connection: the statements share one read lock of the database
// instead of each taking and dropping its own, and they all see the same state. On PostgreSQL it is a repeatable
// read, read-only transaction. Nothing is begun when the connection is already inside a transaction (the caller's
// then holds). End it before anything is written: a write inside it would have to upgrade the lock, which a
// concurrent writer can refuse at once, and PostgreSQL refuses it always.
#pragma once

#include <QtSql/QSqlDatabase>

class VyrnDb;

class VyrnReadSnapshot
{
  public:
    explicit VyrnReadSnapshot(const QSqlDatabase& db);
    // The same on the handle's connection; on PostgreSQL the BEGIN carries the reset of a connection the handle took
    // from the thread's idle ones (VyrnDb::beginWithPendingReset), so both cost one round trip. Take the handle's
    // connection (db.database()) after this: the handle may have changed it.
    explicit VyrnReadSnapshot(VyrnDb& db);
    ~VyrnReadSnapshot();
    VyrnReadSnapshot(const VyrnReadSnapshot&) = delete;
    VyrnReadSnapshot& operator=(const VyrnReadSnapshot&) = delete;

    // Ends the snapshot now (a second call, or the destructor afterwards, does nothing).
    void end();
    // Starts a new snapshot after end() (at its next read), on the same terms as the constructor; nothing while
    // one runs.
    void begin();

    // Ends the snapshot this thread runs on db's connection, if any: a writer that may be called inside one calls
    // this before its first write. The reads after it see the database as it is then, each on its own.
    static void endOn(const QSqlDatabase& db);

  private:
    QSqlDatabase db_;
    bool began_ = false;
    bool carriesReset_ = false;  // began with the connection's reset, which holds once the transaction commits
};

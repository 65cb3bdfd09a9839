// One write step on a connection: a savepoint inside the caller's transaction or, on a connection with none open,
// a write transaction of its own with the savepoint inside it.
//
// A savepoint opened outside a transaction begins a deferred one. Its first read takes a snapshot, and its first
// write must then turn that into the write lock. SQLite cannot wait for the lock at that point (the snapshot would
// be stale once the other writer commits), so the write fails at once with "database is locked" whenever another
// connection is writing, whatever the busy timeout says; under load a retry of the whole step meets the next writer
// just the same. A step that owns its transaction therefore takes the write lock first, with the write begin,
// which does wait in SQLite's busy handler and is retried while busy; nothing after it can then meet another writer.
#pragma once

#include <QSqlDatabase>
#include <QString>

#include <functional>

class VyrnWriteStep
{
  public:
    VyrnWriteStep() = default;
    // Rolls the step back when it is still open.
    ~VyrnWriteStep();
    VyrnWriteStep(const VyrnWriteStep&) = delete;
    VyrnWriteStep& operator=(const VyrnWriteStep&) = delete;

    // Opens the step under the savepoint name (an SQL identifier), ending first a read snapshot this thread runs on
    // the connection (db/vyrn_read_snapshot.h). On failure *err is "<failureCode>:<db text>"
    // (with the native code of a busy failure) and nothing is open. sleepMs sleeps between busy attempts of the
    // begin (50, 100, 150, 200 ms); empty: the thread sleeps.
    bool begin(const QSqlDatabase& db, const QString& savepoint, const QString& failureCode, QString* err = nullptr,
               const std::function<void(int)>& sleepMs = {});
    // Keeps the step's writes: releases the savepoint, and commits when the step owns the transaction. True at once
    // when nothing is open. On failure *err is "<failureCode>:<db text>" and the step's writes are undone.
    bool release(const QString& failureCode, QString* err = nullptr);
    // Undoes the step's writes (and nothing of the caller's) when it is open.
    void rollback();

    bool isActive() const { return active_; }
    // Whether the step began the transaction itself.
    bool ownsTransaction() const { return ownsTransaction_; }

    // Attempts of the write begin while the database is busy (each one waits up to the connection's busy timeout).
    static constexpr int kBeginAttempts = 5;

  private:
    QSqlDatabase db_;
    QString name_;
    bool active_ = false;
    bool ownsTransaction_ = false;
};

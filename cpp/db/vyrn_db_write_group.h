// Grouped commits of short writes. Each commit of a write transaction waits for the disk (synchronous FULL), so
// threads that each commit one small write queue up behind each other's syncs, one holder of the write lock at a time
// (the others wait for its release, vyrn_db_busy_wait.h). A write group lets the threads that write to the same
// database file at the same moment share one transaction and one commit: the first of them leads and runs the waiting
// writes one after the other on its own connection, each inside a savepoint of its own, then commits once; the others
// wait and return only once their write is durable. A write that fails is rolled back to its savepoint and gets its
// own error; the others still commit. A write that finds nobody else waiting runs alone, exactly as it would without
// the group.
//
// A group may instead run every batch on a thread of its own, on a connection that thread keeps between batches.
// Any commit empties the page cache of every other connection to the file, so a leading submitter reads the pages
// its writes touch (tables and indexes) from the file again after each batch of another thread's; the group's own
// connection commits every batch itself, and its cache stays valid from one batch to the next.
#pragma once

#include <QString>
#include <QtSql/QSqlDatabase>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

// Whether a connection the calling thread opened through VyrnDb holds a write transaction (work that waits for
// another thread's write would then wait for this thread's own lock). Defined with the handle (vyrn_db.cpp).
bool vyrnThreadHoldsWriteTransaction();

class VyrnWriteGroup
{
  public:
    // One write: it uses only the connection it is given (which may belong to another thread's handle, opened on
    // the same file) and runs either alone, outside any transaction, or inside the shared transaction.
    using Work = std::function<bool(QSqlDatabase db, QString* err)>;
    struct Job {
        Work work;
        Work alone;  // when set, what runs instead of work when the write runs alone
        bool ok = false;
        QString err;
        bool done = false;
        bool declined = false;  // the group's own thread could not open the file: the submitter runs it alone
        std::condition_variable finished;
    };
    using Batch = std::vector<Job*>;
    // Runs a batch on the leading thread's connection and sets each job's ok and err.
    using Runner = std::function<void(QSqlDatabase db, const Batch& batch)>;

    // Who runs a batch: the first submitting thread that finds nobody leading, on its own connection, or the
    // group's own thread (started on first need), on its connection.
    enum class Leader { Submitter, OwnThread };

    explicit VyrnWriteGroup(Runner runner, Leader leader = Leader::Submitter);
    // Stops the group's own thread once it has run what was queued.
    ~VyrnWriteGroup();
    VyrnWriteGroup(const VyrnWriteGroup&) = delete;
    VyrnWriteGroup& operator=(const VyrnWriteGroup&) = delete;

    // Queues work for the database file of own (an open connection of the calling thread, with no transaction
    // open) and returns once it has run: on own when this thread leads the batch, else on the leading thread's
    // connection to the same file. Work on a database that is not a plain file path, or of a thread that holds a
    // write transaction, runs alone on own at once; so does work that the group's own thread could not run because
    // it could not open the file.
    bool submit(const QSqlDatabase& own, Work work, QString* err, Work alone = Work());

    // The standard runner: a batch of one runs its write alone; a larger batch runs in one write
    // transaction with a savepoint per write. When the transaction cannot begin or commit, it is rolled back and
    // every write of the batch runs alone instead.
    static void runInOneTransaction(QSqlDatabase db, const Batch& batch);
    // Runs one job inside the open transaction under a savepoint: kept when it succeeds, undone when it fails.
    static void runUnderSavepoint(QSqlDatabase db, Job& job);
    // Runs one job outside any transaction of the group.
    static void runAlone(QSqlDatabase db, Job& job);
    // Whether db has a transaction open (SQLite ends one by itself after some failures).
    static bool insideTransaction(const QSqlDatabase& db);

    // Tests: called by each leading thread with the size of its batch before it runs the batch.
    static void setBatchSizeRecorderForTesting(std::function<void(std::size_t)> recorder);
    // Tests: writes queued in all groups and not yet taken by a leading thread.
    static std::size_t queuedForTesting();

  private:
    struct Queue {
        std::vector<Job*> pending;
        bool leading = false;
    };
    bool submitToOwnThread(const QString& dbPath, Job& job);
    void serveOwnThread();

    Runner runner_;
    const Leader leader_;
    std::mutex mutex_;
    std::condition_variable done_;
    std::unordered_map<std::string, Queue> queues_;
    // The group's own thread: woken by a submitter that queues a write while it sleeps.
    std::thread thread_;
    std::condition_variable work_;
    bool sleeping_ = false;
    bool stopping_ = false;
};

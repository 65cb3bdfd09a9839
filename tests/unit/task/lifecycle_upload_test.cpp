// Upload and finalize transitions: operation x starting state, with the rows and events each leaves behind.
#include "lifecycle_fixture.h"

#include "db/vyrn_db_native.h"

#include <QCoreApplication>
#include <QThread>

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Stands for a null column in the expected events, so a null and an empty string are told apart.
// It appears mostly as the from state of task events and as a missing message.
const char kNull[] = "<null>";

// One expected event. withFile says whether the event must carry the file id, which is known only
// at run time and so cannot be part of a constant table.
struct Ev {
    const char* type;
    bool withFile;
    const char* from;
    const char* to;
    const char* reason;
    const char* message;
};

// Compares events by position, so their order matters as well as their content. The size is
// asserted first because the loop indexes got with the length of want; a failed ASSERT leaves this
// helper but not the calling test.
void expectEvents(const std::vector<TaskEventRow>& got, const std::vector<Ev>& want, qint64 filePk,
                  const std::string& label)
{
    ASSERT_EQ(got.size(), want.size()) << label;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].eventType.toStdString(), want[i].type) << label;
        // An event about the task as a whole must have file id 0, not the id of the file that
        // triggered it.
        EXPECT_EQ(got[i].filePk, want[i].withFile ? filePk : 0) << label << " " << want[i].type;
        EXPECT_EQ(got[i].fromState.toStdString(), want[i].from) << label << " " << want[i].type;
        EXPECT_EQ(got[i].toState.toStdString(), want[i].to) << label << " " << want[i].type;
        EXPECT_EQ(got[i].reason.toStdString(), want[i].reason) << label << " " << want[i].type;
        EXPECT_EQ(got[i].message.toStdString(), want[i].message) << label << " " << want[i].type;
    }
}

// Written when a file becomes ready through its last chunk. The task event follows the file event,
// and the tables rely on that order.
const Ev kUploadComplete{"file.upload_complete", true, "W", "R", "all_chunks_received", "file chunks complete"};
const Ev kUploadReady{"task.upload_ready", false, kNull, "R", "file_upload_complete",
                      "task has file ready for finalize"};
// From and to are both W: the chunks are complete, but the file must still wait for its manifest
// to be committed.
const Ev kChunksVerified{"file.chunks_verified", true, "W", "W", "manifest_commit_pending", "all file chunks verified"};

// ---- markChunkReceived ----------------------------------------------------------------------------------------

struct ChunkCase {
    const char* name;
    const char* fileStatus;
    const char* scheme;
    const char* manifest;
    const char* taskStatus;
    // A cancel can show up as status C or as a set cancelled_at on a task that is still W; both
    // are tried.
    bool taskCancelledAt;
    // Passed to the call as its flag, and also decides which bitmap and count go with it.
    bool allReceived;
    const char* error;  // "" for success
    // Filled in for refused cases too, where it repeats the starting status.
    const char* fileAfter;
    const char* taskAfter;
    std::vector<Ev> events;
};

// Shows how a received chunk moves the file and, with the last chunk, the task. The task is
// checked for cancellation only when the last chunk arrives: the same C task is accepted in
// not_last_cancelled_task and refused in last_chunk_cancelled_task.
TEST_F(LifecycleTest, MarkChunkReceivedTable)
{
    // A whole-sha256-v0 file is ready once its chunks are in. A chunk-merkle-v1 file also needs a
    // committed or verified manifest; with one still building it stays W and logs only the
    // verified chunks. A ready file that gets a chunk without the all-received flag falls back to
    // W, while its task stays R.
    const std::vector<ChunkCase> cases = {
        {"not_last", "W", "whole-sha256-v0", "legacy", "W", false, false, "", "W", "W", {}},
        {"last_whole", "W", "whole-sha256-v0", "legacy", "W", false, true, "", "R", "R",
         {kUploadComplete, kUploadReady}},
        {"last_merkle_pending", "W", "chunk-merkle-v1", "building", "W", false, true, "", "W", "W",
         {kChunksVerified}},
        {"last_merkle_committed", "W", "chunk-merkle-v1", "committed", "W", false, true, "", "R", "R",
         {kUploadComplete, kUploadReady}},
        {"last_merkle_verified", "W", "chunk-merkle-v1", "verified", "E", false, true, "", "R", "R",
         {kUploadComplete, kUploadReady}},
        {"ready_file_back_to_waiting", "R", "whole-sha256-v0", "legacy", "R", false, false, "", "W", "R", {}},
        {"finished_file", "F", "whole-sha256-v0", "legacy", "W", false, true, "mark_chunk_state_conflict", "F", "W",
         {}},
        {"cancelled_file", "C", "whole-sha256-v0", "legacy", "C", false, false, "mark_chunk_state_conflict", "C",
         "C", {}},
        {"last_chunk_cancelled_task", "W", "whole-sha256-v0", "legacy", "C", false, true,
         "mark_chunk_task_state_conflict", "W", "C", {}},
        {"last_chunk_cancel_stamped_task", "W", "whole-sha256-v0", "legacy", "W", true, true,
         "mark_chunk_task_state_conflict", "W", "W", {}},
        {"not_last_cancelled_task", "W", "whole-sha256-v0", "legacy", "C", false, false, "", "W", "C", {}},
    };
    for (const ChunkCase& c : cases) {
        // The value 5 is just a non-null stamp; the other cases store null.
        const qint64 task = addTask({{"status", c.taskStatus}, {"cancelled_at", c.taskCancelledAt ? 5 : QVariant()}});
        // The file starts with two of three chunks counted and two bits set in the bitmap, which
        // is the state a refused call must leave behind.
        const qint64 file = addFile(task, {{"status", c.fileStatus},
                                           {"hash_scheme", c.scheme},
                                           {"manifest_state", c.manifest},
                                           {"chunk_cnt", 3},
                                           {"chunk_fin_cnt", 2},
                                           {"chunk_bitmap", QByteArray(1, '\x03')}});
        // Three bits are set for the last chunk. Otherwise 0x05 is used: it has two bits set like
        // the stored 0x03, so the count stays 2 while the bitmap differs, which shows that the new
        // bitmap really was written.
        const QByteArray bitmap(1, c.allReceived ? '\x07' : '\x05');
        const int received = c.allReceived ? 3 : 2;
        QString err;
        const bool ok = service().markChunkReceived(task, file, bitmap, received, c.allReceived, &err);
        // The empty error text in the table marks a case that must succeed.
        const bool expectOk = QString::fromUtf8(c.error).isEmpty();
        EXPECT_EQ(ok, expectOk) << c.name << " " << err.toStdString();
        if (!expectOk) {
            EXPECT_EQ(err.toStdString(), c.error) << c.name;
        }
        const QVariantMap f = row(QStringLiteral("task_file"), file);
        EXPECT_EQ(f.value("status").toString().toStdString(), c.fileAfter) << c.name;
        if (expectOk) {
            EXPECT_EQ(f.value("chunk_bitmap").toByteArray(), bitmap) << c.name;
            EXPECT_EQ(f.value("chunk_fin_cnt").toInt(), received) << c.name;
            // The activity time starts out null, as the refused branch confirms, so a value here
            // comes from this call.
            EXPECT_FALSE(f.value("last_chunk_activity_at").isNull()) << c.name;
        } else {
            // Nothing of the refused chunk is stored.
            EXPECT_EQ(f.value("chunk_bitmap").toByteArray(), QByteArray(1, '\x03')) << c.name;
            EXPECT_EQ(f.value("chunk_fin_cnt").toInt(), 2) << c.name;
            EXPECT_TRUE(f.value("last_chunk_activity_at").isNull()) << c.name;
        }
        // In last_merkle_verified the task starts in E and must reach R, so the last chunk also
        // brings back a failed task.
        EXPECT_EQ(row(QStringLiteral("task"), task).value("status").toString().toStdString(), c.taskAfter) << c.name;
        expectEvents(events(task), c.events, file, c.name);
    }
}

// A file id without a row gives the same conflict code as a file in the wrong state, so callers
// cannot tell the two apart by the error.
TEST_F(LifecycleTest, MarkChunkReceivedMissingFileConflicts)
{
    const qint64 task = addTask();
    QString err;
    EXPECT_FALSE(service().markChunkReceived(task, 999999, QByteArray(1, '\x01'), 1, false, &err));
    EXPECT_EQ(err, QStringLiteral("mark_chunk_state_conflict"));
}

// Pins the number of SQL statements for a chunk that is not the last, once inside a caller's
// transaction and once alone. An extra query in this path makes the test fail.
TEST_F(LifecycleTest, MarkChunkReceivedOnTheHotPathRunsTwoStatementsInsideItsSavepoint)
{
    const qint64 task = addTask();
    const qint64 file = addFile(task);
    {
        // The acknowledgement calls it inside its own write transaction: the savepoint and two statements.
        ASSERT_EQ(exec(QStringLiteral("BEGIN IMMEDIATE")), QString());
        // Created after BEGIN IMMEDIATE and gone before COMMIT is checked for effect elsewhere:
        // the caller's own BEGIN lies outside the count.
        StatementCounter counter(conn());
        ASSERT_TRUE(service().markChunkReceived(task, file, QByteArray(1, '\x01'), 1, false));
        // Four statements: the savepoint, the two that do the work, and the release. The joined
        // text in the message shows which statement was added when the count is off.
        ASSERT_EQ(counter.count(), 4) << counter.statements.join(u'\n').toStdString();
        EXPECT_TRUE(counter.statements.first().startsWith(QStringLiteral("SAVEPOINT vyrn_lifecycle")));
        EXPECT_TRUE(counter.statements.last().startsWith(QStringLiteral("RELEASE SAVEPOINT vyrn_lifecycle")));
        ASSERT_EQ(exec(QStringLiteral("COMMIT")), QString());
    }
    // Alone, it takes the write lock first and commits last.
    StatementCounter counter(conn());
    ASSERT_TRUE(service().markChunkReceived(task, file, QByteArray(1, '\x03'), 2, false));
    // Six statements: the same four, wrapped in a BEGIN IMMEDIATE and a COMMIT that the service
    // issues itself because no transaction is open.
    ASSERT_EQ(counter.count(), 6) << counter.statements.join(u'\n').toStdString();
    EXPECT_EQ(counter.statements.first(), QStringLiteral("BEGIN IMMEDIATE"));
    // The savepoint is used here too, right after the transaction starts, so the inner part is the
    // same in both situations.
    EXPECT_TRUE(counter.statements.at(1).startsWith(QStringLiteral("SAVEPOINT vyrn_lifecycle")));
    EXPECT_EQ(counter.statements.last(), QStringLiteral("COMMIT"));
}

// ---- markManifestCommitted ------------------------------------------------------------------------------------

struct ManifestCase {
    const char* name;
    const char* fileStatus;
    // Compared with a chunk_cnt of 3, so 2 stands for an incomplete upload.
    int finCount;
    const char* scheme;
    const char* manifest;
    const char* taskStatus;
    bool taskCancelledAt;
    const char* error;
    const char* fileAfter;
    // True only where the file really moves from W to R. It is false for refusals and also for the
    // successful calls on a file that is already R or F.
    bool events;
};

// The commit moves a W file to R only with all chunks in, the merkle scheme, a committed or
// verified manifest and a task that is not cancelled. Repeating it on an R or F file succeeds
// without changing anything, so a caller may safely retry.
TEST_F(LifecycleTest, MarkManifestCommittedTable)
{
    // Each refused row breaks one condition of moves_on: a count of 2, another scheme, a building
    // manifest, an E file, or a cancelled task in either form. All of them give the same conflict
    // code.
    const ManifestCase cases[] = {
        {"moves_on", "W", 3, "chunk-merkle-v1", "committed", "W", false, "", "R", true},
        {"verified_manifest", "W", 3, "chunk-merkle-v1", "verified", "W", false, "", "R", true},
        {"already_ready", "R", 3, "chunk-merkle-v1", "committed", "R", false, "", "R", false},
        {"already_finished", "F", 3, "chunk-merkle-v1", "verified", "F", false, "", "F", false},
        {"chunks_missing", "W", 2, "chunk-merkle-v1", "committed", "W", false, "manifest_ready_state_conflict", "W",
         false},
        {"whole_file_scheme", "W", 3, "whole-sha256-v0", "legacy", "W", false, "manifest_ready_state_conflict", "W",
         false},
        {"manifest_building", "W", 3, "chunk-merkle-v1", "building", "W", false, "manifest_ready_state_conflict",
         "W", false},
        {"failed_file", "E", 3, "chunk-merkle-v1", "committed", "E", false, "manifest_ready_state_conflict", "E",
         false},
        {"cancelled_task", "W", 3, "chunk-merkle-v1", "committed", "C", false, "manifest_ready_state_conflict", "W",
         false},
        {"cancel_stamped_task", "W", 3, "chunk-merkle-v1", "committed", "W", true, "manifest_ready_state_conflict",
         "W", false},
    };
    for (const ManifestCase& c : cases) {
        const qint64 task = addTask({{"status", c.taskStatus}, {"cancelled_at", c.taskCancelledAt ? 5 : QVariant()}});
        const qint64 file = addFile(task, {{"status", c.fileStatus},
                                           {"chunk_cnt", 3},
                                           {"chunk_fin_cnt", c.finCount},
                                           {"hash_scheme", c.scheme},
                                           {"manifest_state", c.manifest}});
        QString err;
        const bool ok = service().markManifestCommitted(task, file, &err);
        const bool expectOk = QString::fromUtf8(c.error).isEmpty();
        EXPECT_EQ(ok, expectOk) << c.name << " " << err.toStdString();
        if (!expectOk) {
            EXPECT_EQ(err.toStdString(), c.error) << c.name;
        }
        EXPECT_EQ(row(QStringLiteral("task_file"), file).value("status").toString().toStdString(), c.fileAfter)
            << c.name;
        // The task goes to R together with the file, and both events give manifest_committed as
        // their reason. That distinguishes this route from the one where the last chunk arrives
        // after the manifest.
        if (c.events) {
            EXPECT_EQ(row(QStringLiteral("task"), task).value("status").toString(), QStringLiteral("R")) << c.name;
            expectEvents(events(task),
                         {{"file.upload_complete", true, "W", "R", "manifest_committed", "file manifest committed"},
                          {"task.upload_ready", false, kNull, "R", "manifest_committed",
                           "task has file ready for finalize"}},
                         file, c.name);
        } else {
            // Where no event is expected the task must keep its status, both after a refusal and
            // after a repeated call.
            EXPECT_EQ(row(QStringLiteral("task"), task).value("status").toString().toStdString(), c.taskStatus)
                << c.name;
            EXPECT_TRUE(events(task).empty()) << c.name;
        }
    }
}

// The file is looked up together with its task. A mismatch is reported as not_found, not as a
// state conflict.
TEST_F(LifecycleTest, MarkManifestCommittedForAnotherTasksFileIsNotFound)
{
    const qint64 task = addTask();
    const qint64 other = addTask();
    // These are the same columns that succeed in the next test, where the file is used with its
    // own task; ownership is what makes the difference here.
    const qint64 file = addFile(other, {{"chunk_fin_cnt", 3},
                                        {"hash_scheme", "chunk-merkle-v1"},
                                        {"manifest_state", "committed"}});
    QString err;
    EXPECT_FALSE(service().markManifestCommitted(task, file, &err));
    EXPECT_EQ(err, QStringLiteral("not_found"));
    EXPECT_EQ(row(QStringLiteral("task_file"), file).value("status").toString(), QStringLiteral("W"));
}

// Another connection holds the write lock, with a write of its own, when the commit's transition starts, and commits
// only once this connection has asked SQLite to wait for it. The transition reads before it writes: inside a
// deferred transaction its write cannot wait for the lock (SQLite answers "database is locked" at once, whatever
// the busy timeout), so every retry failed although the manifest was committed.
TEST_F(LifecycleTest, MarkManifestCommittedWaitsForAnotherWriter)
{
    const qint64 task = addTask();
    const qint64 file = addFile(task, {{"chunk_fin_cnt", 3},
                                       {"hash_scheme", "chunk-merkle-v1"},
                                       {"manifest_state", "committed"}});
    // Shared by the writer thread and this one. The two flags are guarded by the mutex; asked
    // needs no lock because the busy handler runs on the thread that makes the SQLite call, which
    // is also the one that reads it.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool holding = false;
        bool release = false;
        int asked = 0;
        // May be called more than once: the busy handler calls it on the first wait, and the test
        // calls it again after the transition.
        void open()
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
            changed.notify_all();
        }
    } gate;
    // Path and tenant are copied here and captured by value, so the thread does not touch the
    // fixture. The gate is captured by reference and has to outlive the thread, which the join
    // below ensures.
    const QByteArray path = dbPath().toUtf8();
    const qint64 tenant = tenantId;
    std::thread writer([&gate, path, tenant] {
        sqlite3* h = nullptr;
        if (sqlite3_open_v2(path.constData(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
            // BEGIN IMMEDIATE takes the write lock at once, and the update gives the commit
            // something that can be checked at the end.
            const QByteArray sql = "BEGIN IMMEDIATE; UPDATE tenant_corp SET name='busy' WHERE id=" +
                                   QByteArray::number(tenant) + ";";
            sqlite3_exec(h, sql.constData(), nullptr, nullptr, nullptr);
        }
        std::unique_lock<std::mutex> lock(gate.mutex);
        // Set after the SQL has run, so the main thread goes on only when the lock has been
        // requested. It is set even if the open failed, as the main thread would otherwise wait
        // forever.
        gate.holding = true;
        gate.changed.notify_all();
        // The predicate covers spurious wake-ups and a release that was set before this wait
        // began.
        gate.changed.wait(lock, [&] { return gate.release; });
        // The mutex is given back before the commit, so no thread holds it during database work.
        lock.unlock();
        sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(h);
    });
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        // Without this wait the transition could run before the writer has its lock, and there
        // would be no contention to observe.
        gate.changed.wait(lock, [&] { return gate.holding; });
    }
    // This connection's wait: the first time SQLite asks, the writer is told to commit.
    sqlite3* own = vyrnSqliteHandle(conn());
    ASSERT_NE(own, nullptr);
    // SQLite keeps one busy handler per connection, so this takes the place of the connection's
    // timeout. The lambda captures nothing, as it has to convert to a plain C function pointer;
    // the gate therefore travels through the last argument.
    sqlite3_busy_handler(
        own,
        [](void* p, int tries) -> int {
            auto* g = static_cast<Gate*>(p);
            // Only the first call releases the writer. This proves that the transition was already
            // waiting for the lock when the commit came.
            if (g->asked++ == 0)
                g->open();
            // Gives the writer time to commit between two attempts.
            QThread::msleep(1);
            // A nonzero result tells SQLite to try again. After 10000 tries of at least about a
            // millisecond each it returns 0 and the call fails as busy, so the test cannot hang
            // here.
            return tries < 10000 ? 1 : 0;
        },
        &gate);
    QString err;
    const bool ok = service().markManifestCommitted(task, file, &err);
    gate.open();  // when nothing asked, the writer still ends
    // The thread must have ended before the gate goes out of scope and before the writer's row is
    // read.
    writer.join();
    // Setting a timeout also removes the handler, which holds a pointer to the local gate and must
    // not stay installed after this test.
    sqlite3_busy_timeout(own, 15000);

    EXPECT_TRUE(ok) << err.toStdString();
    // Without at least one wait the success above would say nothing about waiting for the lock.
    EXPECT_GT(gate.asked, 0);
    EXPECT_EQ(row(QStringLiteral("task_file"), file).value("status").toString(), QStringLiteral("R"));
    EXPECT_EQ(row(QStringLiteral("task"), task).value("status").toString(), QStringLiteral("R"));
    // The other connection's change must be there as well: the transition waited for it and did
    // not push it aside.
    EXPECT_EQ(value(QStringLiteral("SELECT name FROM tenant_corp WHERE id=?"), {tenantId}).toString(),
              QStringLiteral("busy"));
}

// ---- claim, crypto start, finalized ---------------------------------------------------------------------------

TEST_F(LifecycleTest, ClaimFileFinalizeTable)
{
    // In these cases a claim needs an R file, a manifest that is legacy, committed or verified, no
    // earlier claim and a task that is not C. An E task does not stand in the way, as
    // ready_verified shows.
    struct Case {
        const char* name;
        const char* fileStatus;
        const char* scheme;
        const char* manifest;
        bool alreadyClaimed;
        const char* taskStatus;
        // Expected value of the output flag, not of the return value: a claim that is turned down
        // is a normal outcome and the call still returns true.
        bool claimed;
    };
    const Case cases[] = {
        {"ready_whole", "R", "whole-sha256-v0", "legacy", false, "R", true},
        {"ready_committed", "R", "chunk-merkle-v1", "committed", false, "R", true},
        {"ready_verified", "R", "chunk-merkle-v1", "verified", false, "E", true},
        {"manifest_open", "R", "chunk-merkle-v1", "building", false, "R", false},
        {"finalized", "F", "whole-sha256-v0", "legacy", false, "R", false},
        {"failed", "E", "whole-sha256-v0", "legacy", false, "R", false},
        {"cancelled", "C", "whole-sha256-v0", "legacy", false, "C", false},
        {"claimed_before", "R", "whole-sha256-v0", "legacy", true, "R", false},
        {"task_cancelled", "R", "whole-sha256-v0", "legacy", false, "C", false},
    };
    for (const Case& c : cases) {
        const qint64 task = addTask({{"status", c.taskStatus}});
        const qint64 file = addFile(task, {{"status", c.fileStatus},
                                           {"hash_scheme", c.scheme},
                                           {"manifest_state", c.manifest},
                                           {"finalize_started_at", c.alreadyClaimed ? 77 : QVariant()}});
        // Starts as the opposite of what is expected, so a call that leaves the flag unwritten
        // fails the test.
        bool claimed = !c.claimed;
        QString err;
        ASSERT_TRUE(service().claimFileFinalize(file, QStringLiteral("node-t"), &claimed, &err))
            << c.name << " " << err.toStdString();
        EXPECT_EQ(claimed, c.claimed) << c.name;
        const QVariantMap claimRow = row(QStringLiteral("task_file"), file);
        const QVariant started = claimRow.value("finalize_started_at");
        if (c.claimed) {
            EXPECT_FALSE(started.isNull()) << c.name;
            // The claim names its holder: this node and this process.
            EXPECT_EQ(claimRow.value("finalize_node_id").toString(), QStringLiteral("node-t")) << c.name;
            EXPECT_EQ(claimRow.value("finalize_process_id").toLongLong(), QCoreApplication::applicationPid())
                << c.name;
            expectEvents(events(task), {{"file.finalize_started", true, kNull, "finalizing", "finalize_started",
                                         "file finalize started"}},
                         file, c.name);
            // A second finalizer of the same file backs off.
            bool again = true;
            // The flag starts as true and must be turned to false. The second attempt comes after
            // a successful claim on the same row, so the start time already stored is what stops
            // it.
            ASSERT_TRUE(service().claimFileFinalize(file, QString(), &again, &err));
            EXPECT_FALSE(again) << c.name;
            // The attempt that lost must not add a second start event.
            EXPECT_EQ(events(task).size(), 1u) << c.name;
        } else {
            // After a refusal the start time is as planted: still set for claimed_before and null
            // for the others.
            EXPECT_EQ(started.isNull(), !c.alreadyClaimed) << c.name;
            EXPECT_TRUE(events(task).empty()) << c.name;
        }
    }
}

// Starting encryption changes the stage to E and leaves the status at R. The to state of the event
// joins both as stage, slash, status, hence E/R.
TEST_F(LifecycleTest, MarkFileCryptoStarted)
{
    const qint64 task = addTask({{"status", "R"}});
    const qint64 file = addFile(task, {{"status", "R"}});
    QString err;
    ASSERT_TRUE(service().markFileCryptoStarted(file, &err)) << err.toStdString();
    const QVariantMap f = row(QStringLiteral("task_file"), file);
    EXPECT_EQ(f.value("stage").toString(), QStringLiteral("E"));
    EXPECT_EQ(f.value("status").toString(), QStringLiteral("R"));
    expectEvents(events(task), {{"file.crypto_started", true, kNull, "E/R", "crypto_started",
                                 "file encryption started"}},
                 file, "crypto");

    // A second file under the same R task, so the refusal can only come from the file's own
    // status.
    const qint64 cancelled = addFile(task, {{"status", "C"}});
    EXPECT_FALSE(service().markFileCryptoStarted(cancelled, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_stage_state_conflict"));
    // The stage stays at U, the fixture's default, so the refused call wrote nothing to it.
    EXPECT_EQ(row(QStringLiteral("task_file"), cancelled).value("stage").toString(), QStringLiteral("U"));
}

// A file is finished only from R and only under a task that is neither C nor stamped as cancelled.
// A repeated call on an F file is a conflict here, unlike markManifestCommitted, which accepts the
// repeat.
TEST_F(LifecycleTest, MarkFileFinalizedOnlyFinishesAFileBeingFinalized)
{
    struct Case {
        const char* name;
        const char* fileStatus;
        const char* taskStatus;
        bool taskCancelledAt;
        bool ok;
    };
    const Case cases[] = {
        {"ready", "R", "R", false, true},
        {"ready_under_failed_task", "R", "E", false, true},
        // A cancel landed while the file was encrypted: it must stay cancelled.
        {"cancelled_during_encryption", "C", "C", false, false},
        {"ready_under_cancelled_task", "R", "C", false, false},
        {"ready_under_cancel_stamped_task", "R", "R", true, false},
        {"still_uploading", "W", "W", false, false},
        {"already_finished", "F", "F", false, false},
    };
    for (const Case& c : cases) {
        const qint64 task = addTask({{"status", c.taskStatus}, {"cancelled_at", c.taskCancelledAt ? 5 : QVariant()}});
        const qint64 file = addFile(task, {{"status", c.fileStatus}, {"stage", "E"}});
        QString err;
        // The stage and the server hash are supplied by the caller; the hash must be stored on
        // success and stay null on a conflict.
        const bool ok = service().markFileFinalized(file, QStringLiteral("E"), QStringLiteral("ab12"), &err);
        EXPECT_EQ(ok, c.ok) << c.name << " " << err.toStdString();
        const QVariantMap f = row(QStringLiteral("task_file"), file);
        if (c.ok) {
            EXPECT_EQ(f.value("status").toString(), QStringLiteral("F")) << c.name;
            EXPECT_EQ(f.value("sha256_server").toString(), QStringLiteral("ab12")) << c.name;
            EXPECT_FALSE(f.value("finished_at").isNull()) << c.name;
            expectEvents(events(task), {{"file.finalized", true, "R", "F", "finalized", kNull}}, file, c.name);
        } else {
            EXPECT_EQ(err, QStringLiteral("finalize_state_conflict")) << c.name;
            EXPECT_EQ(f.value("status").toString().toStdString(), c.fileStatus) << c.name;
            EXPECT_TRUE(f.value("sha256_server").isNull()) << c.name;
            EXPECT_TRUE(events(task).empty()) << c.name;
        }
    }
    // An unknown file id gives the same conflict code as a file in the wrong state.
    QString err;
    EXPECT_FALSE(service().markFileFinalized(999999, QStringLiteral("U"), QStringLiteral("x"), &err));
    EXPECT_EQ(err, QStringLiteral("finalize_state_conflict"));
}

// Passes X, which differs from the fixture's default stage, so the stored value must come from the
// argument.
TEST_F(LifecycleTest, StageIsSetByTheFinalizingCaller)
{
    const qint64 task = addTask({{"status", "R"}});
    const qint64 file = addFile(task, {{"status", "R"}});
    ASSERT_TRUE(service().markFileFinalized(file, QStringLiteral("X"), QStringLiteral("cd")));
    EXPECT_EQ(row(QStringLiteral("task_file"), file).value("stage").toString(), QStringLiteral("X"));
}

// ---- markTaskAfterAllFilesFinalized ---------------------------------------------------------------------------

struct AfterCase {
    const char* name;
    const char* taskStatus;
    bool taskCancelledAt;
    const char* srcNode;
    const char* dstNode;
    const char* dstType;
    // Used twice: stored in the task row and passed to the call.
    const char* taskStage;
    const char* approval;
    // Becomes the task's stage when the task ends locally, as the two local_ cases show with E and
    // U.
    const char* fileStage;
    // expectations; error "" = success
    const char* error;
    const char* stageAfter;
    const char* statusAfter;
    // True just for the cases that end in F; waiting and refused cases have no finish time.
    bool finishedSet;
    const char* eventType;
    // Kept apart from stageAfter and statusAfter because the event can differ from the row, as in
    // received_for_elsewhere.
    const char* eventTo;
};

// Covers which way a task goes once its files are done. Approval is decided first, then object
// storage, then whether the task was received, stays here or is sent on. The local node is node-a
// in each case, so the source and destination columns are to be read against that name.
TEST_F(LifecycleTest, MarkTaskAfterAllFilesFinalizedTable)
{
    // An open approval puts the stage back to U and the status to W, even for a received task that
    // was at X. With approval given, node-a to node-b goes to X and W, a source of node-b ends in
    // F at X, and an empty destination or node-a itself ends in F at the file's stage.
    const AfterCase cases[] = {
        {"approval_pending", "R", false, "node-a", "node-b", "user", "U", "pending", "E", "", "U", "W", false,
         "task.awaiting_approval", "W"},
        {"approval_to_submit", "R", false, "node-a", "", "user", "U", "awaiting_files", "E", "", "U", "W", false,
         "task.awaiting_approval_submission", "W"},
        // Approval comes before every destination rule, also for a task received from a peer.
        {"received_needs_approval", "R", false, "node-b", "node-a", "user", "X", "pending", "X", "", "U", "W", false,
         "task.awaiting_approval", "W"},
        {"object_storage_to_peer", "R", false, "node-a", "node-b", "object_storage", "U", "approved", "E", "", "O",
         "W", false, "task.object_storage_ready", "O/W"},
        {"received_here", "R", false, "node-b", "node-a", "user", "X", "approved", "X", "", "X", "F", true,
         "task.finished", "F"},
        // The row rule and the event rule differ: stored as received, recorded as ready to send on.
        {"received_for_elsewhere", "R", false, "node-b", "node-c", "user", "X", "approved", "X", "", "X", "F", true,
         "task.xfer_ready", "X/W"},
        {"local_no_destination", "R", false, "node-a", "", "user", "U", "approved", "E", "", "E", "F", true,
         "task.finished", "F"},
        {"local_destination_is_here", "R", false, "node-a", "node-a", "user", "U", "approved", "U", "", "U", "F",
         true, "task.finished", "F"},
        {"send_to_peer", "R", false, "node-a", "node-b", "user", "U", "approved", "E", "", "X", "W", false,
         "task.xfer_ready", "X/W"},
        {"cancelled_task", "C", false, "node-a", "", "user", "U", "approved", "E", "finalize_task_state_conflict",
         "U", "C", false, "", ""},
        {"cancel_stamped_pending", "R", true, "node-a", "", "user", "U", "pending", "E",
         "finalize_task_state_conflict", "U", "R", false, "", ""},
    };
    for (const AfterCase& c : cases) {
        const qint64 task = addTask({{"status", c.taskStatus},
                                     {"stage", c.taskStage},
                                     {"cancelled_at", c.taskCancelledAt ? 5 : QVariant()},
                                     {"xfer_req_at", 44},
                                     {"finished_at", QVariant()}});
        QString err;
        const bool ok = service().markTaskAfterAllFilesFinalized(
            task, QStringLiteral("node-a"), QString::fromUtf8(c.srcNode), QString::fromUtf8(c.dstNode),
            QString::fromUtf8(c.dstType), QString::fromUtf8(c.taskStage), QString::fromUtf8(c.approval),
            QString::fromUtf8(c.fileStage), &err);
        const bool expectOk = QString::fromUtf8(c.error).isEmpty();
        EXPECT_EQ(ok, expectOk) << c.name << " " << err.toStdString();
        const QVariantMap t = row(QStringLiteral("task"), task);
        EXPECT_EQ(t.value("stage").toString().toStdString(), c.stageAfter) << c.name;
        EXPECT_EQ(t.value("status").toString().toStdString(), c.statusAfter) << c.name;
        if (!expectOk) {
            EXPECT_EQ(err.toStdString(), c.error) << c.name;
            EXPECT_TRUE(events(task).empty()) << c.name;
            // A refused call has no finish time, request time or event left to compare.
            continue;
        }
        EXPECT_EQ(!t.value("finished_at").isNull(), c.finishedSet) << c.name;
        // A stage of X is not enough: a received task is at X too but ends in F and keeps its
        // request time.
        const bool toTransfer = QString::fromUtf8(c.stageAfter) == QLatin1String("X") &&
                                QString::fromUtf8(c.statusAfter) == QLatin1String("W");
        EXPECT_EQ(t.value("xfer_req_at").isNull(), toTransfer) << c.name;
        // These events concern the task as a whole, so the expected file id is 0 and the from
        // state is null.
        expectEvents(events(task), {{c.eventType, false, kNull, c.eventTo, "all_files_finalized", kNull}}, 0, c.name);
    }
}

// A rejected approval cancels the task and also frees both reservations, revokes the reference and
// asks for the delivery job to be cancelled. Files that are already finished stay F.
TEST_F(LifecycleTest, RejectionAtLastFileEndsTheTaskAndGivesBackWhatItHolds)
{
    // Here cancelled_at is already set, yet the rejection goes through and replaces the 9. In the
    // table above the same kind of stamp makes a pending approval a conflict.
    const qint64 task = addTask({{"status", "R"}, {"cancelled_at", 9}, {"storage_reservation_id", "res-r"}});
    const qint64 file = addFile(task, {{"status", "F"}});
    const qint64 storage = addStorageReservation(QStringLiteral("res-r"));
    const qint64 account = addAccountReservation(task);
    const qint64 ref = addContentReference(task, QStringLiteral("sender"), QStringLiteral("k"));
    const qint64 job = addDeliveryJob(task, QStringLiteral("queued"));
    // Cleared so that the count checked below can only come from this call.
    dropQuotaPolicies();
    QString err;
    ASSERT_TRUE(service().markTaskAfterAllFilesFinalized(task, QStringLiteral("node-a"), QStringLiteral("node-a"),
                                                         QStringLiteral("node-b"), QStringLiteral("user"),
                                                         QStringLiteral("U"), QStringLiteral("rejected"),
                                                         QStringLiteral("E"), &err))
        << err.toStdString();
    const QVariantMap t = row(QStringLiteral("task"), task);
    EXPECT_EQ(t.value("status").toString(), QStringLiteral("C"));
    EXPECT_NE(t.value("cancelled_at").toLongLong(), 9);  // set to now
    EXPECT_EQ(row(QStringLiteral("task_file"), file).value("status").toString(), QStringLiteral("F"));
    EXPECT_EQ(row(QStringLiteral("storage_reservation"), storage).value("release_reason").toString(),
              QStringLiteral("approval_rejected"));
    EXPECT_EQ(row(QStringLiteral("account_storage_reservation"), account).value("state").toString(),
              QStringLiteral("released"));
    EXPECT_EQ(row(QStringLiteral("content_reference"), ref).value("revoke_reason").toString(),
              QStringLiteral("approval_rejected"));
    // The queued job gets a cancel request stamped on it; the test does not expect its status to
    // change.
    EXPECT_FALSE(row(QStringLiteral("object_delivery_job"), job).value("cancel_requested_at").isNull());
    EXPECT_GT(quotaPolicies(), 0) << "the task's quota reconciliation ran";
    expectEvents(events(task), {{"task.approval_rejected", false, kNull, "C", "all_files_finalized", kNull}}, 0,
                 "rejected");

    // An already cancelled task is a conflict for the rejection rule too.
    const qint64 done = addTask({{"status", "C"}});
    EXPECT_FALSE(service().markTaskAfterAllFilesFinalized(done, QStringLiteral("node-a"), QStringLiteral("node-a"),
                                                          QString(), QStringLiteral("user"), QStringLiteral("U"),
                                                          QStringLiteral("rejected"), QStringLiteral("E"), &err));
    EXPECT_EQ(err, QStringLiteral("finalize_task_state_conflict"));
}

// ---- markFileAndTaskError -------------------------------------------------------------------------------------

TEST_F(LifecycleTest, MarkFileAndTaskErrorReleasesReservationsButKeepsReferences)
{
    // The code has 314 characters and must be stored whole in both rows and in the event, unlike
    // scheduleXferRetry, which keeps 128 in the task row. The release reason uses just the cleaned
    // part before the colon, hash_mismatch.
    const QString code = QStringLiteral("Hash Mismatch:") + QString(300, u'z');
    const qint64 task = addTask({{"status", "R"}, {"storage_reservation_id", "res-e"}});
    const qint64 file = addFile(task, {{"status", "R"}});
    const qint64 storage = addStorageReservation(QStringLiteral("res-e"));
    const qint64 ref = addContentReference(task, QStringLiteral("sender"), QStringLiteral("k"));
    dropQuotaPolicies();
    QString err;
    ASSERT_TRUE(service().markFileAndTaskError(task, file, code, &err)) << err.toStdString();
    EXPECT_EQ(row(QStringLiteral("task_file"), file).value("status").toString(), QStringLiteral("E"));
    EXPECT_EQ(row(QStringLiteral("task_file"), file).value("error_code").toString(), code);
    EXPECT_EQ(row(QStringLiteral("task"), task).value("status").toString(), QStringLiteral("E"));
    EXPECT_EQ(row(QStringLiteral("task"), task).value("error_code").toString(), code);
    EXPECT_EQ(row(QStringLiteral("storage_reservation"), storage).value("release_reason").toString(),
              QStringLiteral("task_terminal_error:hash_mismatch"));
    // The reference stays active, in contrast to markTaskDeliveryFailed, which revokes it and runs
    // the quota reconciliation as well.
    EXPECT_EQ(row(QStringLiteral("content_reference"), ref).value("active").toInt(), 1);
    EXPECT_EQ(quotaPolicies(), 0) << "no reconciliation while the references stay";
    const auto ev = events(task);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].eventType, QStringLiteral("task.error"));
    // One event covers both rows: its type belongs to the task, but it carries the id of the file
    // that failed.
    EXPECT_EQ(ev[0].filePk, file);
    EXPECT_EQ(ev[0].toState, QStringLiteral("E"));
    EXPECT_EQ(ev[0].reason, code);
}

// The error code names the row that refused. In either case both rows, the reservation and the
// events must be untouched, so the call may not fail one row and leave the other changed.
TEST_F(LifecycleTest, MarkFileAndTaskErrorConflicts)
{
    struct Case {
        const char* name;
        const char* fileStatus;
        const char* taskStatus;
        const char* error;
    };
    const Case cases[] = {
        {"cancelled_task", "R", "C", "task_error_state_conflict"},
        {"cancelled_file", "C", "R", "file_error_state_conflict"},
    };
    for (const Case& c : cases) {
        const qint64 task = addTask({{"status", c.taskStatus}, {"storage_reservation_id", "res-x"}});
        const qint64 file = addFile(task, {{"status", c.fileStatus}});
        // Both cases use the reservation id res-x, so the key is taken from the case name to keep
        // the two rows distinct.
        addStorageReservation(QStringLiteral("res-x"), {{"idempotency_key", QString::fromUtf8(c.name)}});
        const QString before = snapshot();
        QString err;
        EXPECT_FALSE(service().markFileAndTaskError(task, file, QStringLiteral("boom"), &err)) << c.name;
        EXPECT_EQ(err.toStdString(), c.error) << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
    }
}

} // namespace

// How long a received transfer request holds the database write lock: the BEGIN-to-COMMIT time the receiver logs
// for requests of 1 and of 200 files (each file with a crypto envelope), 15 rounds each, alternating, on one
// database. The storage reservation is answered by a stand-in so that only the receiver's own work is timed; the
// account quota is real. Printed: the median lock time of each and ratio = 200 files / 1 file (target < 10), then
// for one more 200-file request the statements SQLite ran, by text, with their count and time (what the receive
// transaction does per file). Last the floor: the same rows of a 1-file and a 200-file request, taken out and put
// back by bare prepared INSERTs (one per row, every column bound) in one BEGIN IMMEDIATE ... COMMIT on the same
// database, 15 rounds each, alternating; printed with their ratio (what the stored rows alone cost).
#include "bench_task_db.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_native.h"
#include "storage/vyrn_storage_control.h"
#include "xfer/vyrn_xfer_service.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Sixty-four hex digits, the length of a SHA-256 in hex. Each file of each request carries this
// one value, both as its own hash and as the plain and cipher hashes of its envelope.
const QString kSha = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
// An odd count gives median() a true middle: with 15 values it takes index 7, leaving seven on
// each side.
constexpr int kRounds = 15;

QMutex g_mutex;
// -1 means no lock time has been logged since main last reset it. main treats a negative value
// after a request as a failure.
qint64 g_lastLockUs = -1;

// While installed, this replaces Qt's normal log output: a message is searched for a lock time and
// otherwise dropped. Qt may call the handler from whichever thread logs, hence the mutex. When
// several messages match, the last one wins.
void captureLockTime(QtMsgType, const QMessageLogContext&, const QString& message)
{
    // Static so that the pattern is built once and not for each log message. A message containing
    // "lock_held_us=1234" yields 1234.
    static const QRegularExpression pattern(QStringLiteral("lock_held_us=(\\d+)"));
    const QRegularExpressionMatch m = pattern.match(message);
    if (m.hasMatch()) {
        QMutexLocker lock(&g_mutex);
        g_lastLockUs = m.captured(1).toLongLong();
    }
}

// Builds the request body for one task. File ids repeat from task to task (F0, F1 and so on),
// while the task id appears in the body and in each cipher path. Size and chunk size are both
// 4096, so a file is one chunk. The key fields hold filler of 16, 64 and 32 bytes, which become
// 24, 88 and 44 Base64 characters.
QJsonObject request(const QString& taskId, int files)
{
    QJsonArray list;
    for (int i = 0; i < files; ++i) {
        list.append(QJsonObject{
            {"fileId", QStringLiteral("F%1").arg(i)},
            {"name", QStringLiteral("f%1.bin").arg(i)},
            {"size", 4096},
            {"sha256", kSha},
            {"chunkSize", 4096},
            {"chunkCnt", 1},
            {"cryptoEnvelopeVersion", 1},
            {"cryptoEnvelope",
             QJsonObject{{"version", 1},
                         {"provider", "yvok"},
                         {"mode", "localSoftwareKey"},
                         {"algorithm", "SM4-CBC-PKCS7+SM3-HMAC"},
                         {"frameSize", 4096},
                         {"plainSha256", kSha},
                         {"cipherSha256", kSha},
                         {"wrapIv", QString::fromLatin1(QByteArray(16, 'i').toBase64())},
                         {"wrappedKey", QString::fromLatin1(QByteArray(64, 'k').toBase64())},
                         {"wrappedKeyMac", QString::fromLatin1(QByteArray(32, 'm').toBase64())},
                         {"localWrapNodeId", "node-a"},
                         {"cipherRelPath",
                          QStringLiteral("/task/node-a/tenant-1/%1/F%2/cipher/final.yvok").arg(taskId).arg(i)}}}});
    }
    // Sender, recipient and capabilities stay fixed, so requests of the two sizes differ only in
    // the task id and the file list.
    return QJsonObject{
        {"capabilities", QJsonArray{"storage_admission_v1", "account_quota_v1"}},
        {"srcNode", "node-a"},
        {"corpId", "C1"},
        {"taskId", taskId},
        {"srcUser", "alice"},
        {"dstUser", "bob"},
        {"recipients", QJsonArray{QJsonObject{{"username", "bob"},
                                              {"dstNode", "node-bench"},
                                              {"displayText", "Bob"},
                                              {"organizationInfo", QJsonObject{{"source", "not_retained"}}}}}},
        {"fileList", list}};
}

struct StatementCost {
    qint64 count = 0;
    // Sum of the run times that SQLite reports for the statement, in nanoseconds.
    qint64 ns = 0;
};

// Trace callback for sqlite3_trace_v2. For a profile event, the third argument is the prepared
// statement and the fourth points to its run time in nanoseconds. The map passed as context
// collects the totals.
int profileStatement(unsigned type, void* context, void* statement, void* elapsed)
{
    if (type != SQLITE_TRACE_PROFILE)
        return 0;
    auto* costs = static_cast<std::map<std::string, StatementCost>*>(context);
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    // sqlite3_sql returns the text with its placeholders, so runs with different bound values add
    // up under one key. Statements that agree in their first 110 bytes are counted together too.
    StatementCost& cost = (*costs)[std::string(text ? text : "?").substr(0, 110)];
    ++cost.count;
    cost.ns += *static_cast<sqlite3_int64*>(elapsed);
    return 0;
}

// Takes the vector by value, so sorting leaves the caller's order alone. An even count gives the
// upper of the two middle values: 1, 2, 3, 4 gives 3. An empty vector gives 0.
double median(std::vector<qint64> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : double(v[v.size() / 2]);
}

// The rows a receive task wrote, by table in the order they can go back in, each chosen by the task's row id.
struct FloorTable {
    const char* table;
    // A WHERE condition in which ?1 is the task's row id.
    const char* rows;
};
// Parents stand before the tables that refer to them: inserts run down the list and deletes run up
// it. Several conditions look rows up through task_file or the plan table, so every table must be
// read before the first delete.
const FloorTable kFloorTables[] = {
    {"task", "id=?1"},
    {"task_recipient", "task_pk=?1"},
    {"content_object", "id IN (SELECT content_object_id FROM task_file WHERE task_pk=?1)"},
    {"task_file", "task_pk=?1"},
    {"task_file_crypto", "file_pk IN (SELECT id FROM task_file WHERE task_pk=?1)"},
    {"content_artifact", "content_object_id IN (SELECT content_object_id FROM task_file WHERE task_pk=?1)"},
    {"content_reference", "content_object_id IN (SELECT content_object_id FROM task_file WHERE task_pk=?1)"},
    {"account_content_holding", "content_object_id IN (SELECT content_object_id FROM task_file WHERE task_pk=?1)"},
    {"file_security_processing_plan", "task_pk=?1"},
    {"file_security_processing_plan_stage",
     "plan_pk IN (SELECT id FROM file_security_processing_plan WHERE task_pk=?1)"},
    {"task_security_processing", "task_pk=?1"},
};

struct SqlRow {
    // Copies made by sqlite3_value_dup, in the table's column order. The row holds bare pointers
    // and frees nothing itself; FloorTask's destructor does that.
    std::vector<sqlite3_value*> values;
};

struct FloorTask {
    // Stays 0 until measureFloor finds the task, which it then checks with a test for a value
    // above 0.
    qint64 taskPk = 0;
    std::vector<std::vector<SqlRow>> tables;  // by kFloorTables
    // Frees the values still held in tables. A copied FloorTask would free the same pointers
    // twice, so the functions here pass it by pointer.
    ~FloorTask()
    {
        for (auto& rows : tables)
            for (SqlRow& row : rows)
                for (sqlite3_value* v : row.values)
                    sqlite3_value_free(v);
    }
};

bool floorExec(sqlite3* h, const char* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(h, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "floor: %s: %s\n", sql, message ? message : "?");
    sqlite3_free(message);
    return false;
}

// A statement kept for the connection's lifetime.
sqlite3_stmt* floorStatement(sqlite3* h, std::map<std::string, sqlite3_stmt*>* cache, const std::string& sql)
{
    // The full SQL text is the key, so both task sizes share one INSERT per table. The first use
    // prepares the statement inside the timed part of floorPutBack; that falls in an early round,
    // where the median gives it little weight. The cache owns the statement, so callers reset it
    // but must not finalize it.
    auto it = cache->find(sql);
    if (it != cache->end())
        return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(h, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "floor: %s: %s\n", sql.c_str(), sqlite3_errmsg(h));
        return nullptr;
    }
    (*cache)[sql] = st;
    return st;
}

// Reads the task's rows, then deletes them (children first), committed.
bool floorTakeOut(sqlite3* h, std::map<std::string, sqlite3_stmt*>* cache, FloorTask* task)
{
    // One empty row list per table, so that index t means the same table here and in kFloorTables.
    task->tables.assign(std::size(kFloorTables), {});
    // Takes the write lock before reading, so no other connection can change the rows between the
    // SELECTs and the DELETEs.
    if (!floorExec(h, "BEGIN IMMEDIATE"))
        return false;
    for (size_t t = 0; t < std::size(kFloorTables); ++t) {
        // SELECT * returns the columns in declared order, which the INSERT without a column list
        // in floorPutBack depends on.
        sqlite3_stmt* st = floorStatement(
            h, cache, std::string("SELECT * FROM ") + kFloorTables[t].table + " WHERE " + kFloorTables[t].rows);
        if (!st)
            return false;
        sqlite3_bind_int64(st, 1, task->taskPk);
        while (sqlite3_step(st) == SQLITE_ROW) {
            SqlRow row;
            // The value SQLite hands out is valid only until the next step or reset. The duplicate
            // outlives it and keeps its type, so NULLs, numbers and blobs go back as they were.
            for (int c = 0; c < sqlite3_column_count(st); ++c)
                row.values.push_back(sqlite3_value_dup(sqlite3_column_value(st, c)));
            task->tables[t].push_back(std::move(row));
        }
        // Ends the read, so the cached statement can be bound again and no cursor is left open at
        // COMMIT.
        sqlite3_reset(st);
    }
    // By row id (every table's first column), children first.
    for (size_t t = std::size(kFloorTables); t-- > 0;) {
        // The loop test compares before it decrements, so with 11 tables t runs from 10 down to 0
        // and the unsigned index is never used after wrapping.
        sqlite3_stmt* st =
            floorStatement(h, cache, std::string("DELETE FROM ") + kFloorTables[t].table + " WHERE id=?1");
        if (!st)
            return false;
        for (const SqlRow& row : task->tables[t]) {
            sqlite3_bind_value(st, 1, row.values.front());
            const int rc = sqlite3_step(st);
            sqlite3_reset(st);
            // sqlite3_changes counts only rows the statement deleted directly, not those removed
            // by a foreign key action. A count of 0 means the row was already gone, so the run
            // stops.
            if (rc != SQLITE_DONE || sqlite3_changes(h) != 1) {
                std::fprintf(stderr, "floor: delete from %s: %s\n", kFloorTables[t].table, sqlite3_errmsg(h));
                return false;
            }
        }
    }
    // The checkpoint moves the deletes out of the write-ahead log before the timed inserts start.
    // PASSIVE does not wait for other connections.
    return floorExec(h, "COMMIT") && floorExec(h, "PRAGMA wal_checkpoint(PASSIVE)");
}

// Puts the rows back, one bare INSERT per row, in one write transaction; its BEGIN-to-COMMIT time in us, or -1.
qint64 floorPutBack(sqlite3* h, std::map<std::string, sqlite3_stmt*>* cache, FloorTask* task)
{
    QElapsedTimer timer;
    // Started before BEGIN, so the time to get the write lock is part of the result, as is
    // building the SQL text.
    timer.start();
    if (!floorExec(h, "BEGIN IMMEDIATE"))
        return -1;
    for (size_t t = 0; t < std::size(kFloorTables); ++t) {
        // Without a first row there is no column count to build the INSERT from, and nothing to
        // put back.
        if (task->tables[t].empty())
            continue;
        // One placeholder per column: three columns give VALUES(?,?,?). The id column is bound
        // too, so rows return under their old ids, references between tables still match, and the
        // next round finds the task by the same taskPk.
        std::string sql = std::string("INSERT INTO ") + kFloorTables[t].table + " VALUES(";
        for (size_t c = 0; c < task->tables[t].front().values.size(); ++c)
            sql += c == 0 ? "?" : ",?";
        sql += ")";
        sqlite3_stmt* st = floorStatement(h, cache, sql);
        if (!st)
            return -1;
        for (const SqlRow& row : task->tables[t]) {
            // SQLite numbers parameters from 1, while the values are indexed from 0.
            for (size_t c = 0; c < row.values.size(); ++c)
                sqlite3_bind_value(st, int(c + 1), row.values[c]);
            const int rc = sqlite3_step(st);
            sqlite3_reset(st);
            if (rc != SQLITE_DONE) {
                std::fprintf(stderr, "floor: insert into %s: %s\n", kFloorTables[t].table, sqlite3_errmsg(h));
                floorExec(h, "ROLLBACK");
                return -1;
            }
        }
    }
    if (!floorExec(h, "COMMIT"))
        return -1;
    // Read before the checkpoint, so that work is not timed. The division drops the remainder:
    // 1234567 ns gives 1234 us.
    const qint64 us = timer.nsecsElapsed() / 1000;
    return floorExec(h, "PRAGMA wal_checkpoint(PASSIVE)") ? us : -1;
}

// The floor of both request sizes; false when a step failed.
bool measureFloor(const QString& dbPath, const QString& oneTaskId, const QString& manyTaskId)
{
    sqlite3* h = nullptr;
    // Without the create flag, a wrong path fails here and does not produce an empty database.
    if (sqlite3_open_v2(dbPath.toUtf8().constData(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "floor: open failed\n");
        // A failed open usually still allocates a handle, which has to be closed; closing a null
        // one does nothing.
        sqlite3_close(h);
        return false;
    }
    // main's own connection to this database is still open, so a lock it holds is waited for, up
    // to 15 seconds, and does not fail the step at once.
    sqlite3_busy_timeout(h, 15000);
    std::map<std::string, sqlite3_stmt*> cache;
    // As the server's connection runs the receive transaction: foreign keys on, statement journals in memory. The
    // log is checkpointed between the timed transactions, never inside one.
    sqlite3_wal_autocheckpoint(h, 0);
    bool ok = floorExec(h, "PRAGMA foreign_keys=ON") && floorExec(h, "PRAGMA temp_store=MEMORY");
    FloorTask one, many;
    // Looks up each task's row id. After an earlier failure the prepare is skipped, st stays null
    // and finalizing it does nothing. A task that is not found keeps taskPk 0, which clears ok.
    for (auto [task, taskId] : {std::pair{&one, oneTaskId}, std::pair{&many, manyTaskId}}) {
        sqlite3_stmt* st = nullptr;
        if (ok && sqlite3_prepare_v2(h, "SELECT id FROM task WHERE task_id=?", -1, &st, nullptr) == SQLITE_OK) {
            const QByteArray id = taskId.toUtf8();
            sqlite3_bind_text(st, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW)
                task->taskPk = sqlite3_column_int64(st, 0);
        }
        sqlite3_finalize(st);
        ok = ok && task->taskPk > 0;
    }
    std::vector<qint64> oneUs, manyUs;
    // The two sizes alternate within each round, so a gradual change in machine speed affects both
    // alike. The first failure ends both loops.
    for (int round = 0; ok && round < kRounds; ++round) {
        for (FloorTask* task : {&one, &many}) {
            const qint64 us = floorTakeOut(h, &cache, task) ? floorPutBack(h, &cache, task) : -1;
            if (us < 0) {
                ok = false;
                break;
            }
            (task == &one ? oneUs : manyUs).push_back(us);
        }
    }
    // many.tables holds what the last floorTakeOut read, so this counts the rows of a single
    // 200-file task and not the sum over the rounds.
    size_t rows = 0;
    for (const auto& t : many.tables)
        rows += t.size();
    if (ok) {
        const double m1 = median(oneUs), m200 = median(manyUs);
        std::printf("floor (the same rows by bare prepared INSERTs, %zu rows for 200 files), median of %d: 1 file "
                    "%.0f us, 200 files %.0f us, ratio %.2f\n",
                    rows, kRounds, m1, m200, m1 > 0 ? m200 / m1 : 0.0);
    }
    // Statements must be finalized before the close: sqlite3_close refuses with SQLITE_BUSY while
    // prepared statements remain.
    for (auto& entry : cache)
        sqlite3_finalize(entry.second);
    sqlite3_close(h);
    return ok;
}

}  // namespace

int main()
{
    // Declared before db and so destroyed after it: the connection closes before the directory
    // holding its file is removed.
    QTemporaryDir dir;
    VyrnConfig config;
    config.storage.admissionEnabled = true;
    std::unique_ptr<VyrnDb> db;
    QString err;
    if (!dir.isValid() || !benchOpenTaskDatabase(&config, dir.path(), QStringLiteral("receive.db"), &db, &err)) {
        std::fprintf(stderr, "set-up failed: %s\n", qUtf8Printable(err));
        return 1;
    }
    {
        // The inner scope ends the query object before the first request uses the same connection.
        // The rows supply corporation C1 and user bob, whom request() names as tenant and
        // recipient.
        QSqlQuery q(db->database());
        if (!benchExec(q,
                       QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                      "VALUES('C1','C1',0,1,1)"),
                       &err) ||
            !benchExec(q,
                       QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                                      "VALUES('C1',1,'bob',1,1)"),
                       &err) ||
            !benchExec(q,
                       QStringLiteral("INSERT OR IGNORE INTO tenant_storage_policy(corp_id, tenant_id, created_at, "
                                      "updated_at) VALUES('C1',1,1,1)"),
                       &err)) {
            std::fprintf(stderr, "set-up failed: %s\n", qUtf8Printable(err));
            return 1;
        }
    }
    int reservations = 0;
    // The hook captures the counter by reference, so it may be called only while main's local is
    // alive. Each call returns a new id: SR-1, SR-2 and so on.
    VyrnStorageControlService::setReserveHookForTesting([&reservations](qint64, const QString&, const QString&,
                                                                        const QString&, const QString&, const QString&,
                                                                        const StorageRequirements&, qint64) {
        StorageReservationResult r;
        r.reservationId = QStringLiteral("SR-%1").arg(++reservations);
        return r;
    });
    // From here until the handler is removed, Qt log messages do not reach the console. The errors
    // below go straight to stderr with fprintf.
    qInstallMessageHandler(captureLockTime);

    std::vector<qint64> one, many;
    for (int round = 0; round < kRounds; ++round) {
        for (const int files : {1, 200}) {
            {
                // Clears the last value so that a request that logs nothing cannot pass with the
                // previous time. The scope releases the mutex before xferReq, because the log
                // handler locks the same non-recursive mutex and would otherwise deadlock.
                QMutexLocker lock(&g_mutex);
                g_lastLockUs = -1;
            }
            int status = 0;
            VyrnXferService service(config, db->database());
            // The task id joins size and round, T-1-0, T-200-0, T-1-1 and so on, so no two
            // requests name the same task.
            service.xferReq(QStringLiteral("node-a"), request(QStringLiteral("T-%1-%2").arg(files).arg(round), files),
                            &err, &status);
            QMutexLocker lock(&g_mutex);
            if (status != 200 || g_lastLockUs < 0) {
                std::fprintf(stderr, "request of %d files failed: %d %s\n", files, status, qUtf8Printable(err));
                return 1;
            }
            (files == 1 ? one : many).push_back(g_lastLockUs);
        }
    }
    const double m1 = median(one), m200 = median(many);
    std::printf("receive lock hold, median of %d: 1 file %.0f us, 200 files %.0f us\n", kRounds, m1, m200);
    std::printf("ratio = 200 files / 1 file = %.2f (target < 10)\n", m1 > 0 ? m200 / m1 : 0.0);

    std::map<std::string, StatementCost> costs;
    sqlite3* handle = vyrnSqliteHandle(db->database());
    // Tracing is set on the connection the service uses and starts after the timed rounds, so its
    // cost is not in the medians. costs must exist until the trace is removed.
    sqlite3_trace_v2(handle, SQLITE_TRACE_PROFILE, profileStatement, &costs);
    int status = 0;
    VyrnXferService(config, db->database())
        .xferReq(QStringLiteral("node-a"), request(QStringLiteral("T-profile"), 200), &err, &status);
    // An empty event mask removes the callback, so later statements no longer write to costs.
    sqlite3_trace_v2(handle, 0, nullptr, nullptr);
    qInstallMessageHandler(nullptr);
    // The map is ordered by statement text, so its entries are copied to a vector to be listed by
    // total time, largest first.
    std::vector<std::pair<std::string, StatementCost>> sorted(costs.begin(), costs.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.second.ns > y.second.ns; });
    qint64 total = 0, totalNs = 0;
    for (const auto& entry : sorted) {
        total += entry.second.count;
        totalNs += entry.second.ns;
    }
    std::printf("one more 200-file request (%d): %lld statements, %.1f ms in SQLite\n", status, total, totalNs / 1e6);
    for (const auto& entry : sorted)
        std::printf("%6lld %8.2f ms  %s\n", entry.second.count, entry.second.ns / 1e6, entry.first.c_str());
    // Pushes the results out before the floor measurement, so they appear ahead of whatever it
    // writes to stderr.
    std::fflush(stdout);
    // The newest 200-file task: its rows go back at the end of every table, as a new request's do.
    if (!measureFloor(config.dbPath, QStringLiteral("T-1-%1").arg(kRounds - 1), QStringLiteral("T-profile")))
        return 1;
    return 0;
}

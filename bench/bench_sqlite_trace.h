// Every write transaction of the process on SQLite, for the benches that look at where the write lock goes: which
// statement writes first in it (the code that begins it), how long it held the write lock (from the lock's taking to
// the end of its COMMIT) and how many file syncs its thread asked meanwhile. A file-system layer over SQLite's own
// counts the syncs per thread. Install before the first connection opens; nothing of it runs unless installed.
#pragma once

#include "db/vyrn_vfs_forward.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace bench_sqlite_trace {

// Which of the bench's threads runs a transaction; set by the bench on its own threads, "pool" on all others.
inline thread_local const char* t_role = "pool";

struct Kind {
    long count = 0;
    double holdSeconds = 0;
    double commitSeconds = 0;  // the COMMIT statement's own time (its sync, when it waits for the disk)
    long syncs = 0;            // file syncs of the thread while the lock was held
    long syncedCommits = 0;    // transactions whose thread synced while holding the lock
};

struct Totals {
    std::mutex mutex;
    std::map<std::string, Kind> kinds;  // "role | first write statement"
    std::map<std::string, long> syncsByRole;
};

inline Totals& totals()
{
    static Totals t;
    return t;
}

inline thread_local long t_syncs = 0;        // syncs of the thread while it held the write lock
inline thread_local long t_freeSyncs = 0;    // and while it did not
inline thread_local long long t_lockAt = 0;  // when the thread took the log's write lock; 0 when it holds none
inline thread_local long long t_heldNs = 0;  // the thread's time holding it, summed

struct ThreadTx {
    bool writing = false;     // the write lock is held
    std::string first;        // the heads of the statements that write, in order, each once
    bool ended = false;       // the commit hook or the rollback hook has seen its end
    bool committed = false;
    long long heldNsAtStart = 0;
    long long commitAt = 0;
    long syncsAtLock = 0;
};
inline thread_local ThreadTx t_tx;

inline long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "INSERT task_file", "UPDATE content_artifact", ...: the statement's verb and table.
inline std::string statementHead(const char* sql)
{
    std::string words[4];
    int n = 0;
    for (const char* p = sql; *p && n < 4;) {
        while (*p == ' ' || *p == '\n' || *p == '\t' || *p == '(')
            ++p;
        std::string w;
        while (*p && *p != ' ' && *p != '\n' && *p != '\t' && *p != '(')
            w.push_back(*p++);
        if (w.empty())
            break;
        if (strcasecmp(w.c_str(), "INTO") == 0 || strcasecmp(w.c_str(), "FROM") == 0 || strcasecmp(w.c_str(), "OR") == 0 ||
            strcasecmp(w.c_str(), "REPLACE") == 0 || strcasecmp(w.c_str(), "IGNORE") == 0)
            continue;
        words[n++] = w;
    }
    return n >= 2 ? words[0] + " " + words[1] : words[0];
}

inline bool startsWith(const char* sql, const char* word)
{
    while (*sql == ' ' || *sql == '\n')
        ++sql;
    return strncasecmp(sql, word, std::strlen(word)) == 0;
}

inline void noteWrite(sqlite3_stmt* stmt)
{
    const std::string head = statementHead(sqlite3_sql(stmt));
    std::string& first = t_tx.first;
    if (("; " + first + ";").find("; " + head + ";") != std::string::npos)
        return;
    if (std::count(first.begin(), first.end(), ';') >= 7) {
        if (first.size() < 4 || first.compare(first.size() - 3, 3, "...") != 0)
            first += "; ...";
        return;
    }
    first += first.empty() ? head : "; " + head;
}

inline void record(bool committed)
{
    ThreadTx& tx = t_tx;
    if (tx.writing) {
        const long long end = nowNs();
        const std::lock_guard<std::mutex> lock(totals().mutex);
        Kind& k = totals().kinds[std::string(t_role) + " | " + (committed ? "" : "(rolled back) ") + tx.first];
        ++k.count;
        k.holdSeconds += double(t_heldNs - tx.heldNsAtStart) / 1e9;
        k.commitSeconds += tx.commitAt ? double(end - tx.commitAt) / 1e9 : 0;
        k.syncs += t_syncs - tx.syncsAtLock;
        k.syncedCommits += t_syncs > tx.syncsAtLock ? 1 : 0;
    }
    tx = ThreadTx();
}

inline int onTrace(unsigned type, void*, void* p, void*)
{
    auto* stmt = static_cast<sqlite3_stmt*>(p);
    const char* sql = sqlite3_sql(stmt);
    if (!sql)
        return 0;
    ThreadTx& tx = t_tx;
    sqlite3* db = sqlite3_db_handle(stmt);
    if (type == SQLITE_TRACE_STMT) {
        if (!startsWith(sql, "BEGIN") && !startsWith(sql, "ROLLBACK") && !startsWith(sql, "PRAGMA") &&
            !sqlite3_stmt_readonly(stmt)) {
            if (!tx.writing) {
                tx.writing = true;
                tx.heldNsAtStart = t_heldNs;
                tx.syncsAtLock = t_syncs;
            }
            noteWrite(stmt);
        }
        return 0;
    }
    // SQLITE_TRACE_PROFILE: the statement has ended.
    if (tx.ended && sqlite3_get_autocommit(db)) {
        record(tx.committed);
    } else if (startsWith(sql, "BEGIN IMMEDIATE") || startsWith(sql, "BEGIN EXCLUSIVE")) {
        tx = ThreadTx();
        tx.writing = true;
        tx.heldNsAtStart = t_heldNs - (t_lockAt ? nowNs() - t_lockAt : 0);
        tx.syncsAtLock = t_syncs;
    }
    return 0;
}

// A commit of any kind (COMMIT, the outermost RELEASE, a statement outside a transaction); recorded once its
// statement has ended, with the lock given back.
inline int onCommit(void*)
{
    t_tx.ended = true;
    t_tx.committed = true;
    t_tx.commitAt = nowNs();
    return 0;
}

inline void onRollback(void*)
{
    t_tx.ended = true;
    t_tx.committed = false;
}

inline int onConnection(sqlite3* db, const char**, const sqlite3_api_routines*)
{
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, onTrace, nullptr);
    sqlite3_commit_hook(db, onCommit, nullptr);
    sqlite3_rollback_hook(db, onRollback, nullptr);
    return SQLITE_OK;
}

// The sync-counting layer: every file call goes to the file below, the syncs are counted first.
struct LayerFile {
    sqlite3_file head;
    sqlite3_file* base;
};
inline sqlite3_vfs g_layer;
inline sqlite3_vfs* g_base = nullptr;
inline VyrnLayerIoMethods g_methods;

inline sqlite3_file* below(sqlite3_file* f)
{
    return reinterpret_cast<LayerFile*>(f)->base;
}

inline void countSync()
{
    ++(t_lockAt ? t_syncs : t_freeSyncs);
    const std::lock_guard<std::mutex> lock(totals().mutex);
    ++totals().syncsByRole[std::string(t_role) + (t_lockAt ? " (lock held)" : "")];
}

inline void fillMethods()
{
    sqlite3_io_methods m{};
    m.iVersion = 3;
    m.xClose = [](sqlite3_file* f) { return below(f)->pMethods->xClose(below(f)); };
    m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) { return below(f)->pMethods->xRead(below(f), p, n, o); };
    m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
        return below(f)->pMethods->xWrite(below(f), p, n, o);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 s) { return below(f)->pMethods->xTruncate(below(f), s); };
    m.xSync = [](sqlite3_file* f, int flags) {
        countSync();
        return below(f)->pMethods->xSync(below(f), flags);
    };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* s) { return below(f)->pMethods->xFileSize(below(f), s); };
    m.xLock = [](sqlite3_file* f, int l) { return below(f)->pMethods->xLock(below(f), l); };
    m.xUnlock = [](sqlite3_file* f, int l) { return below(f)->pMethods->xUnlock(below(f), l); };
    m.xCheckReservedLock = [](sqlite3_file* f, int* r) { return below(f)->pMethods->xCheckReservedLock(below(f), r); };
    m.xFileControl = [](sqlite3_file* f, int op, void* a) { return below(f)->pMethods->xFileControl(below(f), op, a); };
    m.xSectorSize = [](sqlite3_file* f) { return below(f)->pMethods->xSectorSize(below(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) { return below(f)->pMethods->xDeviceCharacteristics(below(f)); };
    m.xShmMap = [](sqlite3_file* f, int i, int s, int e, void volatile** p) {
        return below(f)->pMethods->xShmMap(below(f), i, s, e, p);
    };
    // The log's write lock is the first lock of its index (WAL_WRITE_LOCK).
    m.xShmLock = [](sqlite3_file* f, int o, int n, int fl) {
        const int rc = below(f)->pMethods->xShmLock(below(f), o, n, fl);
        if (rc == SQLITE_OK && o == 0 && n == 1) {
            if ((fl & SQLITE_SHM_LOCK) && (fl & SQLITE_SHM_EXCLUSIVE) && !t_lockAt) {
                t_lockAt = nowNs();
            } else if ((fl & SQLITE_SHM_UNLOCK) && t_lockAt) {
                t_heldNs += nowNs() - t_lockAt;
                t_lockAt = 0;
            }
        }
        return rc;
    };
    m.xShmBarrier = [](sqlite3_file* f) { below(f)->pMethods->xShmBarrier(below(f)); };
    m.xShmUnmap = [](sqlite3_file* f, int d) { return below(f)->pMethods->xShmUnmap(below(f), d); };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
        return below(f)->pMethods->xFetch(below(f), o, n, p);
    };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return below(f)->pMethods->xUnfetch(below(f), o, p); };
    g_methods.fill(m);
}

inline int layerOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags)
{
    LayerFile* l = reinterpret_cast<LayerFile*>(f);
    l->base = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(LayerFile));
    l->base->pMethods = nullptr;
    const int rc = g_base->xOpen(g_base, name, l->base, flags, outFlags);
    f->pMethods = l->base->pMethods ? g_methods.forBase(l->base) : nullptr;
    return rc;
}

// Before any connection opens (the server's own layers then sit on this one).
inline bool install()
{
    if (sqlite3_initialize() != SQLITE_OK)
        return false;
    g_base = sqlite3_vfs_find(nullptr);
    if (!g_base)
        return false;
    fillMethods();
    vyrnFillForwardingVfs(&g_layer, g_base, "bench-sync-count", int(sizeof(LayerFile)), layerOpen);
    return sqlite3_vfs_register(&g_layer, 1) == SQLITE_OK &&
           sqlite3_auto_extension(reinterpret_cast<void (*)()>(onConnection)) == SQLITE_OK;
}

inline void reset()
{
    const std::lock_guard<std::mutex> lock(totals().mutex);
    totals().kinds.clear();
    totals().syncsByRole.clear();
}

// Per file: the transactions of each kind, their lock hold and syncs; the lock's share of `seconds`.
inline void print(int files, double seconds)
{
    const std::lock_guard<std::mutex> lock(totals().mutex);
    std::vector<std::pair<std::string, Kind>> rows(totals().kinds.begin(), totals().kinds.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.holdSeconds > b.second.holdSeconds; });
    double held = 0;
    double perFile = 0;
    std::map<std::string, double> perRole;
    std::printf("        write transactions (per file; mean write-lock hold ms; mean COMMIT ms; share that synced holding "
                "the lock; the statements that write, in order):\n");
    for (const auto& [key, k] : rows) {
        held += k.holdSeconds;
        perRole[key.substr(0, key.find(" |"))] += double(k.count) / files;
        perFile += double(k.count) / files;
        if (double(k.count) / files < 0.01)
            continue;
        std::printf("        %6.2f  %6.2f ms  %6.2f ms  %4.0f %%  %s\n", double(k.count) / files,
                    k.holdSeconds * 1e3 / k.count, k.commitSeconds * 1e3 / k.count,
                    100.0 * double(k.syncedCommits) / k.count, key.c_str());
    }
    std::printf("        per file:");
    for (const auto& [role, n] : perRole)
        std::printf(" %s %.2f transactions,", role.c_str(), n);
    for (const auto& [role, n] : totals().syncsByRole)
        std::printf(" %s %.2f syncs,", role.c_str(), double(n) / files);
    std::printf(" write lock held %.3f s of %.3f s (%.0f %%, summed over the threads)\n", held, seconds,
                seconds > 0 ? 100.0 * held / seconds : 0.0);
}

}  // namespace bench_sqlite_trace

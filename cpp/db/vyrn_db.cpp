// The connection half of the database handle.
//
// Opening a SQLite connection costs far more than a short query on it: the file is opened, the WAL index mapped
// and, at the first statement, the whole schema (hundreds of tables and triggers) parsed again. Every request
// builds its own handle, so each thread keeps a few of its idle connections and hands one to the next handle of
// the same thread that opens the same file. The per-use semantics stay: a connection belongs to one handle at a
// time, keeps its own unique "vyrn-<n>" name, is only touched by the thread that opened it, and goes back to
// the idle list only when it is clean (no open transaction, no unfinished statement, settings intact). Anything
// else is closed and removed as before.
//
// A connection also keeps the statements prepared on it through VyrnStatement (db/vyrn_db_statement.h), so a
// reused connection does not parse the same SQL again. Whether a use changed a setting is told by SQLite's
// authorizer, which sees every statement as it is prepared: a pragma given a value, an attach or detach, or a
// temporary object marks the connection, and a marked connection is closed instead of handed on.
#include "db/vyrn_db.h"

#include "core/vyrn_database_storage.h"
#include "core/vyrn_metrics.h"

#include "db/vyrn_db_budget.h"
#include "db/vyrn_db_busy_wait.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_db_write_group.h"
#include "db/vyrn_log_write_batch.h"
#include "db/vyrn_postgres_connection.h"
#include "db/vyrn_sql_forms.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlResult>
#include <QVariant>

#include <algorithm>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kBusyTimeoutMs = 15000;
constexpr int kWalAutocheckpointPages = kVyrnWalAutocheckpointPages;
constexpr std::size_t kMaxIdlePerThread = 4;

// Connection names are only unique within the process (Qt's registry of connections is the process's), so a counter
// does; a random UUID per handle cost every request a draw from the system's generator.
QString freshConnectionName()
{
    static std::atomic<quint64> next{0};
    return QStringLiteral("vyrn-") + QString::number(next.fetch_add(1, std::memory_order_relaxed));
}

struct QStringHasher {
    std::size_t operator()(const QString& s) const { return qHash(s); }
};

struct KeptStatement {
    std::unique_ptr<QSqlQuery> query;
    bool inUse = false;
};

constexpr std::size_t kMaxKeptStatementsPerConnection = 128;

constexpr std::size_t kMaxKeptRawStatementsPerConnection = 64;

// A raw statement of VyrnPointRead, finalized with the connection's state.
struct KeptRawStatement {
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
    KeptRawStatement() = default;
    KeptRawStatement(const KeptRawStatement&) = delete;
    KeptRawStatement& operator=(const KeptRawStatement&) = delete;
    ~KeptRawStatement()
    {
        if (stmt)
            sqlite3_finalize(stmt);
    }
};

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const
    {
        return std::hash<std::string_view>{}(s);
    }
};

// What the thread keeps for one of its open connections, leased or idle.
struct ConnectionState {
    bool settingsChanged = false;  // set by the authorizer
    int synchronousLevel = -1;  // as last set or read through vyrn_deferred_sync; -1 once a pragma may have changed it
    bool traced = false;
    std::unordered_map<QString, KeptStatement, QStringHasher> statements;
    std::unordered_map<std::string, KeptRawStatement, TextHash, std::equal_to<>> rawStatements;
    // The same by the address of the caller's text (usually a literal), checked against the text before use.
    std::unordered_map<const char*, std::pair<const std::string, KeptRawStatement>*> rawByAddress;
    std::unordered_set<sqlite3_stmt*> statementHandles;
    // PostgreSQL's statements of VyrnPointRead, prepared on the server, by their text.
    std::unordered_map<std::string, KeptStatement, TextHash, std::equal_to<>> postgresReads;
    // Statement texts with their engine forms expanded (vyrn_sql_forms.h).
    std::unordered_map<QString, QString, QStringHasher> expandedSql;
    sqlite3* handle = nullptr;
    // PostgreSQL: taken from the thread's idle connections, and the reset not yet sent.
    bool resetPending = false;
    // PostgreSQL: its statements are seen as they go (vyrnPostgresSessionMayHoldState); else it is reset every time.
    bool sessionTracked = false;
};

sqlite3_stmt* statementHandle(const QSqlQuery& q)
{
    const QSqlResult* r = q.result();
    if (!r)
        return nullptr;
    const QVariant v = r->handle();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3_stmt*") != 0)
        return nullptr;
    return *static_cast<sqlite3_stmt* const*>(v.constData());
}

// Marks the connection when a statement being prepared changes what the next use of the connection would inherit.
int settingsAuthorizer(void* state, int action, const char* name, const char* argument, const char*, const char*)
{
    switch (action) {
    case SQLITE_PRAGMA:
        if (argument) {
            static_cast<ConnectionState*>(state)->settingsChanged = true;
            if (name && sqlite3_stricmp(name, "synchronous") == 0)
                static_cast<ConnectionState*>(state)->synchronousLevel = -1;
        }
        break;
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_VTABLE:
        static_cast<ConnectionState*>(state)->settingsChanged = true;
        break;
    default:
        break;
    }
    return SQLITE_OK;
}

std::atomic<bool> g_countStatements{false};
std::atomic<qint64> g_freshStatementRuns{0};

// A statement starting its first run was prepared for it; trigger programs report their own starts ("-- ...").
int countFreshRuns(unsigned type, void*, void* stmt, void* text)
{
    if (type != SQLITE_TRACE_STMT || !g_countStatements.load(std::memory_order_relaxed))
        return 0;
    const char* sql = static_cast<const char*>(text);
    if (sql && sql[0] == '-' && sql[1] == '-')
        return 0;
    if (sqlite3_stmt_status(static_cast<sqlite3_stmt*>(stmt), SQLITE_STMTSTATUS_RUN, 0) == 0)
        g_freshStatementRuns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// A connection may be handed on only in the state a fresh open leaves it in: outside any transaction, with no
// statement running and none alive but its own kept ones, triggers and foreign keys enforced, and no setting
// changed since the open.
bool connectionIsClean(sqlite3* h, const ConnectionState* state)
{
    if (!h || !state || state->settingsChanged || sqlite3_get_autocommit(h) == 0)
        return false;
    for (sqlite3_stmt* s = sqlite3_next_stmt(h, nullptr); s; s = sqlite3_next_stmt(h, s)) {
        if (sqlite3_stmt_busy(s) || !state->statementHandles.count(s))
            return false;
    }
    int fk = 0;
    int triggers = 0;
    return sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_FKEY, -1, &fk) == SQLITE_OK && fk == 1 &&
           sqlite3_db_config(h, SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &triggers) == SQLITE_OK && triggers == 1;
}

bool statFile(const QString& path, quint64* dev, quint64* ino, qint64* size)
{
    struct stat st {};
    if (path.isEmpty() || ::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *dev = quint64(st.st_dev);
    *ino = quint64(st.st_ino);
    *size = qint64(st.st_size);
    return true;
}

// SQLite creates a new database with the process's default file mode (0644 under the usual umask)
// and gives its -wal and -shm files the mode of the database file. The database holds password
// hashes and sessions, so a missing file is created owner-only before SQLite opens it and all three
// stay private. This is done with an exclusive create rather than a umask change, since the umask
// is process-wide and other threads create files of their own meanwhile. An existing file keeps its
// mode; a failure here is left to SQLite's own open to report.
void createOwnerOnlyIfMissing(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd >= 0)
        ::close(fd);
}

struct IdleConnection {
    QString name;
    QString path;
    quint64 dev = 0;
    quint64 ino = 0;
};

// A thread may end while the process exits and Qt's connection registry is being torn down: QThread::wait()
// returns before the thread's thread_local clean-up has run, so a worker's idle connections can still be closing
// while the main thread destroys the application, whose SQL clean-up closes every connection too. The hook below
// runs before that tear-down, both as an application post routine (those run newest first, and it is added after
// the registry's own) and as an exit handler for processes without an application; it waits for a thread that is
// closing its idle connections, and once it has run, threads leave their connections to the process's end.
std::mutex& processExitMutex()
{
    static std::mutex* m = new std::mutex;  // never destroyed: used while the process exits
    return *m;
}
bool g_processExiting = false;  // guarded by processExitMutex()

void markProcessExiting()
{
    const std::lock_guard<std::mutex> lock(processExitMutex());
    g_processExiting = true;
}

void watchProcessExitOnce()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qAddPostRoutine(markProcessExiting);
        std::atexit(markProcessExiting);
    });
}

// Owned by one thread; closed when the thread ends.
struct ThreadConnectionCache {
    std::vector<IdleConnection> idle;
    std::map<QString, std::unique_ptr<ConnectionState>> open;  // by connection name
    // Everything goes while the lock is held, the members too: a state the members' own destructors would finish
    // after the lock (a connection still leased when the thread ends, whose statements belong to the driver) could
    // meet the registry's tear-down.
    ~ThreadConnectionCache()
    {
        const std::lock_guard<std::mutex> lock(processExitMutex());
        if (g_processExiting) {
            // Qt's registry may be gone: the statements are left to the process's end with their connections.
            for (auto& [name, state] : open) {
                for (auto& [sql, kept] : state->statements)
                    (void)kept.query.release();
                for (auto& [sql, kept] : state->rawStatements)
                    kept.stmt = nullptr;
                for (auto& [sql, kept] : state->postgresReads)
                    (void)kept.query.release();
                (void)state.release();
            }
            // The names share their text with the registry's entries, which the exit is tearing down meanwhile:
            // they stay with them instead of being let go from this thread.
            (void)new std::vector<IdleConnection>(std::move(idle));
            (void)new std::map<QString, std::unique_ptr<ConnectionState>>(std::move(open));
        } else {
            for (const IdleConnection& c : idle)
                close(c.name);
        }
        open.clear();
        idle.clear();
    }

    ConnectionState* stateOf(const QString& name)
    {
        const auto it = open.find(name);
        return it == open.end() ? nullptr : it->second.get();
    }

    // The connection's kept statements go first: they belong to its driver.
    void close(const QString& name)
    {
        const auto it = open.find(name);
        if (it != open.end()) {
            if (!it->second->handle) {
                // PostgreSQL: Qt's driver has crashed deleting a kept statement's result here (when the thread's
                // idle connections close at its end). Closing the connection ends its statements on the server;
                // the few client objects are left to the process.
                for (auto& [sql, kept] : it->second->statements)
                    (void)kept.query.release();
                for (auto& [sql, kept] : it->second->postgresReads)
                    (void)kept.query.release();
            }
            it->second->statements.clear();
            it->second->postgresReads.clear();
            it->second->rawByAddress.clear();
            it->second->rawStatements.clear();
        }
        {
            QSqlDatabase c = QSqlDatabase::database(name, false);
            if (c.isValid()) {
                vyrnPostgresConnectionClosing(c);
                c.close();
            }
        }
        QSqlDatabase::removeDatabase(name);
        if (it != open.end())
            open.erase(it);
    }
};

ThreadConnectionCache& threadCache()
{
    thread_local ThreadConnectionCache cache;
    return cache;
}

void closeAndRemove(const QString& name)
{
    threadCache().close(name);
}

// Watches the connection's statements from now on (the authorizer sees those prepared from now on).
ConnectionState* attachState(const QString& name, sqlite3* h)
{
    std::unique_ptr<ConnectionState>& slot = threadCache().open[name];
    if (!slot) {
        slot = std::make_unique<ConnectionState>();
        slot->handle = h;
        if (h)
            sqlite3_set_authorizer(h, settingsAuthorizer, slot.get());
    }
    if (h && g_countStatements.load() && !slot->traced) {
        sqlite3_trace_v2(h, SQLITE_TRACE_STMT, countFreshRuns, nullptr);
        slot->traced = true;
    }
    return slot.get();
}

QString errorText(const QSqlQuery& q)
{
    return q.lastError().text();
}

void countConnectionOpen()
{
    static const VyrnCounter opens =
        vyrnMetricCounter("zulvas_db_connection_opens_total", "Database connections opened (not reused).");
    opens.add();
}

} // namespace

VyrnDb::VyrnDb(const VyrnConfig& cfg) : config(cfg), connectionName(freshConnectionName()) {}

VyrnDb::~VyrnDb()
{
    if (!db.isValid())
        return;
    VyrnDbReadBudget::connectionEnding(vyrnSqliteHandle(db));
    if (returnToIdle() || returnPostgresqlToIdle())
        return;
    if (openedOn_ == std::this_thread::get_id()) {
        db = QSqlDatabase();
        closeAndRemove(connectionName);
        return;
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(connectionName);
}

bool vyrnThreadHoldsWriteTransaction()
{
    for (const auto& entry : threadCache().open) {
        sqlite3* h = vyrnSqliteHandle(QSqlDatabase::database(entry.first, false));
        if (h && sqlite3_txn_state(h, nullptr) == SQLITE_TXN_WRITE)
            return true;
    }
    return false;
}

// The calling thread's record of the connection, when this thread opened it through VyrnDb.
ConnectionState* ownState(const QSqlDatabase& db, sqlite3* h)
{
    ConnectionState* state = h ? threadCache().stateOf(db.connectionName()) : nullptr;
    return state && state->handle == h ? state : nullptr;
}

int vyrnExecSettingPutBackLater(const QSqlDatabase& db, const char* sql, char** message)
{
    sqlite3* h = vyrnSqliteHandle(db);
    if (!h)
        return SQLITE_MISUSE;
    ConnectionState* state = ownState(db, h);
    const bool marked = state && state->settingsChanged;
    const int rc = sqlite3_exec(h, sql, nullptr, nullptr, message);
    if (state)
        state->settingsChanged = marked;
    return rc;
}

void vyrnMarkConnectionChanged(const QSqlDatabase& db)
{
    if (ConnectionState* state = ownState(db, vyrnSqliteHandle(db)))
        state->settingsChanged = true;
}

int vyrnKnownSynchronousLevel(const QSqlDatabase& db)
{
    const ConnectionState* state = ownState(db, vyrnSqliteHandle(db));
    return state ? state->synchronousLevel : -1;
}

void vyrnNoteSynchronousLevel(const QSqlDatabase& db, int level)
{
    if (ConnectionState* state = ownState(db, vyrnSqliteHandle(db)))
        state->synchronousLevel = level;
}

void VyrnDb::setStatementCountingForTesting(bool enabled)
{
    g_countStatements.store(enabled);
}

qint64 VyrnDb::freshStatementRunsForTesting()
{
    return g_freshStatementRuns.load();
}

bool VyrnDb::configureSqliteProcess()
{
    static std::once_flag once;
    static bool applied = false;
    // Page caches start empty and grow a page at a time, without a first bulk allocation of 20 pages. Every write
    // to a table whose CHECK holds an IN list builds a temporary b-tree per list, each with a page cache of its
    // own; the bulk (about 88 KB each) made every such statement take and hand back a few hundred KB of heap,
    // which the C library returned to the system and faulted in again on the next statement.
    // A statement journal stays in memory up to 120 KiB instead of 64 KiB: a statement or savepoint that changes a
    // row of a table with many indexes journals each page it touches (an antivirus claim 60-90 KiB), and past the
    // bound the journal becomes a temporary file, created, written and removed again within the transaction. The
    // bound is also the size of the journal's memory chunks, each written in one call when it moves to the file,
    // and the base file system writes fewer than 128 KiB per call.
    std::call_once(once, [] {
        applied = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK &&
                  sqlite3_config(SQLITE_CONFIG_PAGECACHE, static_cast<void*>(nullptr), 0, 0) == SQLITE_OK &&
                  sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, 120 * 1024) == SQLITE_OK;
        // After the settings above: installing the layer starts SQLite.
        if (!vyrnInstallLogWriteBatching())
            qWarning("database log writes not batched: SQLite refused the file layer");
    });
    return applied;
}

bool VyrnDb::open(QString* err)
{
    if (db.isValid() && db.isOpen())
        return true;
    openUnreachable_ = false;
    if (config.database.isPostgresql())
        return openPostgresql(err);
    configureSqliteProcess();
    if ((!db.isValid() && leaseIdle()) || openFresh(err)) {
        VyrnDbReadBudget::connectionOpened(vyrnSqliteHandle(db));
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Read budgets

namespace
{

thread_local VyrnDbReadBudget* t_readBudget = nullptr;

// How many virtual machine steps pass between two looks at the clock: a few microseconds of work.
constexpr int kBudgetCheckSteps = 200;

}  // namespace

VyrnDbReadBudget::VyrnDbReadBudget(std::chrono::nanoseconds budget)
    : deadline_(std::chrono::steady_clock::now() + budget), outer_(t_readBudget)
{
    t_readBudget = this;
}

VyrnDbReadBudget::~VyrnDbReadBudget()
{
    while (!limited_.empty())
        release(limited_.back());
    t_readBudget = outer_;
}

bool VyrnDbReadBudget::active()
{
    return t_readBudget != nullptr;
}

int VyrnDbReadBudget::onProgress(void* budget)
{
    auto* self = static_cast<VyrnDbReadBudget*>(budget);
    if (self->spent_ || std::chrono::steady_clock::now() >= self->deadline_) {
        self->spent_ = true;
        return 1;
    }
    return 0;
}

int VyrnDbReadBudget::onBusy(void* budget, int)
{
    static_cast<VyrnDbReadBudget*>(budget)->busy_ = true;
    return 0;  // no retry: SQLITE_BUSY at once
}

void VyrnDbReadBudget::connectionOpened(sqlite3* h)
{
    VyrnDbReadBudget* self = t_readBudget;
    if (!self || !h || std::find(self->limited_.begin(), self->limited_.end(), h) != self->limited_.end())
        return;
    self->limited_.push_back(h);
    sqlite3_busy_handler(h, &VyrnDbReadBudget::onBusy, self);
    sqlite3_progress_handler(h, kBudgetCheckSteps, &VyrnDbReadBudget::onProgress, self);
}

void VyrnDbReadBudget::connectionEnding(sqlite3* h)
{
    if (VyrnDbReadBudget* self = t_readBudget)
        self->release(h);
}

void VyrnDbReadBudget::release(sqlite3* h)
{
    const auto it = std::find(limited_.begin(), limited_.end(), h);
    if (it == limited_.end())
        return;
    limited_.erase(it);
    sqlite3_progress_handler(h, 0, nullptr, nullptr);
    vyrnSetBusyWait(h, kBusyTimeoutMs);
}

bool VyrnDb::leaseIdle()
{
    quint64 dev = 0, ino = 0;
    qint64 size = 0;
    if (!statFile(config.dbPath, &dev, &ino, &size) || size == 0)
        return false;
    std::vector<IdleConnection>& idle = threadCache().idle;
    for (auto it = idle.end(); it != idle.begin();) {
        --it;
        if (it->path != config.dbPath)
            continue;
        const IdleConnection candidate = *it;
        it = idle.erase(it);
        QSqlDatabase c = QSqlDatabase::database(candidate.name, false);
        sqlite3* h = vyrnSqliteHandle(c);
        // The file may have been replaced or removed since; a connection on the old inode is useless.
        if (candidate.dev != dev || candidate.ino != ino || !c.isOpen() ||
            !connectionIsClean(h, threadCache().stateOf(candidate.name))) {
            c = QSqlDatabase();
            closeAndRemove(candidate.name);
            continue;
        }
        // Re-assert the per-connection settings through the C interface (no statement, no schema access).
        vyrnSetBusyWait(h, kBusyTimeoutMs);
        sqlite3_wal_autocheckpoint(h, kWalAutocheckpointPages);
        attachState(candidate.name, h);
        db = c;
        connectionName = candidate.name;
        fileDev_ = dev;
        fileIno_ = ino;
        openedOn_ = std::this_thread::get_id();
        openedClean_ = true;
        return true;
    }
    return false;
}

bool VyrnDb::returnToIdle()
{
    // Only the opening thread's own list may take the connection back.
    if (!openedClean_ || fileIno_ == 0 || openedOn_ != std::this_thread::get_id() || !db.isOpen() ||
        !connectionIsClean(vyrnSqliteHandle(db), threadCache().stateOf(connectionName)))
        return false;
    db = QSqlDatabase();
    std::vector<IdleConnection>& idle = threadCache().idle;
    idle.push_back(IdleConnection{connectionName, config.dbPath, fileDev_, fileIno_});
    while (idle.size() > kMaxIdlePerThread) {
        closeAndRemove(idle.front().name);
        idle.erase(idle.begin());
    }
    return true;
}

void VyrnDb::releaseThreadConnections(const QString& dbPath)
{
    std::vector<IdleConnection>& idle = threadCache().idle;
    for (auto it = idle.begin(); it != idle.end();) {
        if (dbPath.isEmpty() || it->path == dbPath) {
            closeAndRemove(it->name);
            it = idle.erase(it);
        } else {
            ++it;
        }
    }
}

bool VyrnDb::openFresh(QString* err)
{
    auto fail = [err](const QString& code, const QString& detail) {
        if (err)
            *err = code + detail;
        return false;
    };
    if (db.isValid()) {
        // An earlier open of this handle failed; start over under the same name.
        db = QSqlDatabase();
        closeAndRemove(connectionName);
    }
    openedClean_ = false;
    const QFileInfo before(config.dbPath);
    const bool isNew = !before.exists() || before.size() == 0;

    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    watchProcessExitOnce();
    if (isNew && config.dbPath.startsWith(QLatin1Char('/')))  // never ":memory:" or a URI
        createOwnerOnlyIfMissing(config.dbPath);
    db.setDatabaseName(config.dbPath);
    if (config.dbPath.startsWith(QLatin1Char('/')))
        setDatabaseStorageRoot(before.absolutePath());  // measured when the volume refuses a write
    // Under a read budget even the opening statements do not wait for a lock.
    db.setConnectOptions(
        QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(VyrnDbReadBudget::active() ? 0 : kBusyTimeoutMs));
    if (!db.open())
        return fail(QStringLiteral("db_open_failed:"), db.lastError().text());
    // The connection's wait for a busy lock, for the opening statements already (SQLite's own handler would sleep).
    if (!VyrnDbReadBudget::active())
        vyrnSetBusyWait(vyrnSqliteHandle(db), kBusyTimeoutMs);

    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA foreign_keys = ON")))
            return fail(QStringLiteral("db_pragma_failed:"), errorText(q));
    }
    if (isNew) {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA auto_vacuum = INCREMENTAL")))
            return fail(QStringLiteral("db_auto_vacuum_failed:"), errorText(q));
    }
    QString mode;
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA journal_mode")) || !q.next())
            return fail(QStringLiteral("db_journal_mode_query_failed:"), errorText(q));
        mode = q.value(0).toString();
        q.finish();
    }
    if (mode.compare(QStringLiteral("wal"), Qt::CaseInsensitive) != 0) {
        QSqlQuery q(db);
        const bool switched = q.exec(QStringLiteral("PRAGMA journal_mode = WAL")) && q.next() &&
                              q.value(0).toString().compare(QStringLiteral("wal"), Qt::CaseInsensitive) == 0;
        const QString detail = errorText(q);
        q.finish();
        if (!switched)
            return fail(QStringLiteral("db_wal_failed:"), detail);
    }
    struct Setting {
        const char* sql;
        const char* code;
    };
    static const Setting settings[] = {
        {"PRAGMA wal_autocheckpoint = 1000", "db_wal_autocheckpoint_failed:"},
        {"PRAGMA journal_size_limit = 67108864", "db_journal_size_limit_failed:"},
        {"PRAGMA busy_timeout = 15000", "db_busy_timeout_failed:"},
    };
    for (const Setting& s : settings) {
        QSqlQuery q(db);
        if (!q.exec(QString::fromLatin1(s.sql)))
            return fail(QString::fromLatin1(s.code), errorText(q));
        q.finish();
    }
    // The timeout's pragma gave the connection SQLite's sleeping handler; the same total with the wait instead.
    if (!VyrnDbReadBudget::active())
        vyrnSetBusyWait(vyrnSqliteHandle(db), kBusyTimeoutMs);

    qint64 size = 0;
    if (!statFile(config.dbPath, &fileDev_, &fileIno_, &size)) {
        fileDev_ = 0;
        fileIno_ = 0;
    }
    attachState(connectionName, vyrnSqliteHandle(db));
    openedOn_ = std::this_thread::get_id();
    openedClean_ = true;
    countConnectionOpen();
    return true;
}

// PostgreSQL connections share the thread's idle list with SQLite's, under a key no file path has. A connection goes
// back to it only outside a transaction (one the handle left open is rolled back by closing the connection), and is
// reset before the next handle's first statement on it: the reset does what DISCARD ALL does but keep the prepared
// statements (session settings, open cursors, temporary tables, sequences' session state, listeners and session
// locks are as a fresh connection has them, while the statements the connection's VyrnPointRead and VyrnStatement
// keep stay prepared on the server), and its answer shows that the server still serves the session. It is not sent
// as the handle takes the connection but marked pending, and goes with the handle's first statement: with the read
// snapshot's BEGIN in one round trip (beginWithPendingReset), else alone as the handle hands the connection out
// (database()). The server holds nothing for an idle connection meanwhile but its session: no transaction, and no
// session lock, which nothing takes.
//
// The reset costs the server about as much as a read's largest statement, and most handles leave nothing to reset:
// a request that only reads runs its kept SELECTs inside the read snapshot. So it is sent only when the statements
// that ran on the connection since its last reset (or its open) may have left something (vyrn_db_native.h tells,
// from every statement text the driver sends): any write, setting, cursor, temporary table, listener or session
// lock, and any text it does not know, makes the next handle's first statement carry the reset as before.
namespace
{

const char kPostgresReset[] = "CLOSE ALL; SET SESSION AUTHORIZATION DEFAULT; RESET ALL; UNLISTEN *; "
                              "SELECT pg_advisory_unlock_all(); DISCARD TEMP; DISCARD SEQUENCES";

// One round trip: the statements run as one simple query, in one implicit transaction. True when it ran and left
// the connection outside any transaction.
bool resetPostgresSession(const QSqlDatabase& c)
{
    QSqlQuery reset(c);
    const bool ran = reset.exec(QString::fromLatin1(kPostgresReset)) &&
                     vyrnPostgresTransactionState(c) == VyrnPostgresTransaction::None;
    if (ran)
        vyrnForgetPostgresSessionState(c);
    else
        vyrnMarkPostgresSessionState(c);
    return ran;
}

// Whether a connection taken from the idle ones needs the reset: only when its statements may have left something
// in the session since its last reset or its open (a connection whose statements are not seen always does).
bool needsReset(const QSqlDatabase& c, const ConnectionState& state)
{
    return !state.sessionTracked || vyrnPostgresSessionMayHoldState(c);
}

}  // namespace

bool vyrnResetPostgresSession(const QSqlDatabase& db)
{
    ConnectionState* state = threadCache().stateOf(db.connectionName());
    const bool reset = resetPostgresSession(db);
    if (state)
        state->resetPending = !reset;
    return reset;
}

QString postgresqlIdleKey(const DatabaseConfig& config)
{
    return QStringLiteral("postgresql:") + config.postgresql.connection;
}

bool VyrnDb::openPostgresql(QString* err)
{
    if (db.isValid()) {
        db = QSqlDatabase();
        closeAndRemove(connectionName);
    }
    openedClean_ = false;
    watchProcessExitOnce();
    const QString key = postgresqlIdleKey(config.database);
    std::vector<IdleConnection>& idle = threadCache().idle;
    for (auto it = idle.end(); it != idle.begin();) {
        --it;
        if (it->path != key)
            continue;
        const QString candidate = it->name;
        it = idle.erase(it);
        QSqlDatabase c = QSqlDatabase::database(candidate, false);
        ConnectionState* state = threadCache().stateOf(candidate);
        if (!c.isOpen() || !state) {
            c = QSqlDatabase();
            closeAndRemove(candidate);
            continue;
        }
        // An idle connection may have lost its server (a restart, a terminated backend, a failover). When the
        // server said so (its last word waits on the socket) the reset runs now and fails, so that the open goes
        // on to another connection or says the server is unreachable; else the reset goes with the handle's first
        // statement, and a failure there makes the handle take another connection before anything else runs.
        if (vyrnPostgresServerSpokeWhileIdle(c)) {
            if (!resetPostgresSession(c)) {
                c = QSqlDatabase();
                closeAndRemove(candidate);
                continue;
            }
        } else {
            state->resetPending = needsReset(c, *state);
        }
        db = c;
        connectionName = candidate;
        openedOn_ = std::this_thread::get_id();
        return true;
    }
    const quint64 seen = vyrnPostgresStatementsSeen();
    if (!vyrnOpenPostgresConnection(config.database, connectionName, &db, err, &openUnreachable_))
        return false;
    ConnectionState* opened = attachState(connectionName, nullptr);
    // What the open itself set (the driver's date style, encoding and the like) is the session's starting state.
    opened->sessionTracked = vyrnPostgresStatementsSeen() != seen;
    vyrnForgetPostgresSessionState(db);
    openedOn_ = std::this_thread::get_id();
    countConnectionOpen();
    return true;
}

QSqlDatabase VyrnDb::database() const
{
    // The pending reset is the handle's own business: sending it (and taking another connection when it fails)
    // changes which session the handle serves, never what it is.
    if (config.database.isPostgresql() && db.isValid())
        const_cast<VyrnDb*>(this)->sendPendingReset(QString());
    return db;
}

bool VyrnDb::beginWithPendingReset(const QString& begin)
{
    if (!config.database.isPostgresql() || !db.isValid())
        return false;
    const ConnectionState* state = threadCache().stateOf(connectionName);
    return state && state->resetPending && sendPendingReset(begin);
}

bool VyrnDb::sendPendingReset(const QString& begin)
{
    // Each turn takes another connection: the thread's idle ones, then a fresh one, which needs no reset.
    for (std::size_t turn = 0; turn <= kMaxIdlePerThread + 1; ++turn) {
        ConnectionState* state = threadCache().stateOf(connectionName);
        if (!state || !state->resetPending) {
            if (begin.isEmpty())
                return true;
            QSqlQuery q(db);
            return q.exec(begin) && vyrnPostgresTransactionState(db) == VyrnPostgresTransaction::Open;
        }
        state->resetPending = false;
        // A transaction's isolation is set before any other statement in it, so the reset goes after the BEGIN.
        const QString text =
            begin.isEmpty() ? QString::fromLatin1(kPostgresReset) : begin + QStringLiteral("; ") + kPostgresReset;
        {
            QSqlQuery q(db);
            const VyrnPostgresTransaction expected =
                begin.isEmpty() ? VyrnPostgresTransaction::None : VyrnPostgresTransaction::Open;
            if (q.exec(text) && vyrnPostgresTransactionState(db) == expected) {
                vyrnForgetPostgresSessionState(db);
                return true;
            }
        }
        // A connection whose reset did not run serves nobody: closed, never given back.
        db = QSqlDatabase();
        closeAndRemove(connectionName);
        if (!openPostgresql(nullptr))
            return false;
    }
    return false;
}

bool VyrnDb::returnPostgresqlToIdle()
{
    if (!config.database.isPostgresql() || openedOn_ != std::this_thread::get_id() || !db.isOpen() ||
        vyrnSqlEngineOf(db) != VyrnSqlEngine::Postgresql)
        return false;
    // A kept read that stopped before its last row (a lookup reads one) leaves libpq "active", which says nothing
    // of the transaction around it: what is left of it is taken in first, after which libpq tells again. Only when
    // it still cannot is the reset run now: it is the next statement, so the driver lets go of those rows first.
    // A connection still inside a transaction is closed, so that no transaction (nor the writer lock it may hold)
    // outlives its handle.
    const VyrnPostgresTransaction state = vyrnPostgresFinishResults(db);
    if (state == VyrnPostgresTransaction::Open || state == VyrnPostgresTransaction::Failed)
        return false;
    if (state == VyrnPostgresTransaction::Unknown && !resetPostgresSession(db))
        return false;
    db = QSqlDatabase();
    std::vector<IdleConnection>& idle = threadCache().idle;
    idle.push_back(IdleConnection{connectionName, postgresqlIdleKey(config.database), 0, 0});
    while (idle.size() > kMaxIdlePerThread) {
        closeAndRemove(idle.front().name);
        idle.erase(idle.begin());
    }
    return true;
}

constexpr std::size_t kMaxKeptExpansionsPerConnection = 256;

QString vyrnSql(const QSqlDatabase& db, const QString& sql, QString* err)
{
    ConnectionState* state = threadCache().stateOf(db.connectionName());
    if (state) {
        const auto it = state->expandedSql.find(sql);
        if (it != state->expandedSql.end())
            return it->second;
    }
    QString expanded;
    if (!vyrnExpandSqlForms(vyrnSqlEngineOf(db), sql, &expanded, err))
        return QString();
    if (state && state->expandedSql.size() < kMaxKeptExpansionsPerConnection)
        state->expandedSql.emplace(sql, expanded);
    return expanded;
}

// ---------------------------------------------------------------------------------------------------------------
// Kept statements

VyrnStatement::VyrnStatement(const QSqlDatabase& db, const QString& text)
{
    // The key is the caller's text; the engine prepares it with its forms expanded.
    const QString sql = text.contains(QLatin1Char('{')) || vyrnSqlEngineOf(db) == VyrnSqlEngine::Postgresql
                            ? vyrnSql(db, text)
                            : text;
    ConnectionState* state = threadCache().stateOf(db.connectionName());
    if (state) {
        const auto it = state->statements.find(text);
        if (it != state->statements.end()) {
            if (!it->second.inUse) {
                it->second.inUse = true;
                inUse_ = &it->second.inUse;
                query_ = it->second.query.get();
                prepared_ = true;
                return;
            }
        } else if (state->statements.size() < kMaxKeptStatementsPerConnection) {
            auto q = std::make_unique<QSqlQuery>(db);
            q->setForwardOnly(true);
            prepared_ = q->prepare(sql);
            sqlite3_stmt* h = prepared_ ? statementHandle(*q) : nullptr;
            // PostgreSQL keeps its prepared statements on the server for the life of the connection.
            if (h || (prepared_ && !state->handle)) {
                if (h)
                    state->statementHandles.insert(h);
                KeptStatement& kept = state->statements[text];
                kept.query = std::move(q);
                kept.inUse = true;
                inUse_ = &kept.inUse;
                query_ = kept.query.get();
                return;
            }
            owned_ = std::move(q);
            query_ = owned_.get();
            return;
        }
    }
    owned_ = std::make_unique<QSqlQuery>(db);
    owned_->setForwardOnly(true);
    prepared_ = owned_->prepare(sql);
    query_ = owned_.get();
}

VyrnStatement::~VyrnStatement()
{
    query_->finish();
    if (inUse_)
        *inUse_ = false;
}

// ---------------------------------------------------------------------------------------------------------------
// Kept raw statements (the reads themselves are in vyrn_db_point_read.cpp)

void VyrnPointRead::preparePostgresql(const QSqlDatabase& db, const char* sql)
{
    ConnectionState* state = threadCache().stateOf(db.connectionName());
    const std::string_view text(sql);
    auto prepare = [&](QSqlQuery* q) {
        QString expandError;
        const QString expanded = vyrnSql(db, QString::fromUtf8(sql), &expandError);
        q->setForwardOnly(true);
        if (expanded.isEmpty()) {
            error_ = QSqlError(QStringLiteral("Unable to prepare statement"), expandError,
                               QSqlError::StatementError);
            return false;
        }
        if (!q->prepare(expanded)) {
            error_ = q->lastError();
            return false;
        }
        return true;
    };
    if (state && !state->handle) {
        const auto it = state->postgresReads.find(text);
        if (it != state->postgresReads.end() && !it->second.inUse) {
            it->second.inUse = true;
            inUse_ = &it->second.inUse;
            query_ = it->second.query.get();
            return;
        }
        if (it == state->postgresReads.end() && state->postgresReads.size() < kMaxKeptRawStatementsPerConnection) {
            auto q = std::make_unique<QSqlQuery>(db);
            if (!prepare(q.get())) {
                failed_ = true;
                return;
            }
            KeptStatement& kept = state->postgresReads[std::string(text)];
            kept.query = std::move(q);
            kept.inUse = true;
            inUse_ = &kept.inUse;
            query_ = kept.query.get();
            return;
        }
    }
    ownedQuery_ = std::make_unique<QSqlQuery>(db);
    if (!prepare(ownedQuery_.get())) {
        ownedQuery_.reset();
        failed_ = true;
        return;
    }
    query_ = ownedQuery_.get();
}

bool VyrnPointRead::sqliteText(const QSqlDatabase& db, const char* sql, QByteArray* out)
{
    // Only a text that holds a brace can hold a form; the others are prepared as they are.
    if (!std::strchr(sql, '{')) {
        *out = QByteArray::fromRawData(sql, qsizetype(std::strlen(sql)));
        return true;
    }
    QString expandError;
    const QString expanded = vyrnSql(db, QString::fromUtf8(sql), &expandError);
    if (expanded.isEmpty()) {
        failed_ = true;
        error_ = QSqlError(QStringLiteral("Unable to prepare statement"), expandError, QSqlError::StatementError);
        return false;
    }
    *out = expanded.toUtf8();
    return true;
}

VyrnPointRead::VyrnPointRead(const QSqlDatabase& db, const char* sql)
{
    if (vyrnSqlEngineOf(db) == VyrnSqlEngine::Postgresql) {
        preparePostgresql(db, sql);
        return;
    }
    ConnectionState* state = threadCache().stateOf(db.connectionName());
    sqlite3* h = state && state->handle ? state->handle : vyrnSqliteHandle(db);
    if (!h) {
        error_ = QSqlError(QStringLiteral("Driver not loaded"), QString(), QSqlError::ConnectionError);
        failed_ = true;
        return;
    }
    const std::string_view text(sql);
    if (state && state->handle == h) {
        std::pair<const std::string, KeptRawStatement>* kept = nullptr;
        const auto byAddress = state->rawByAddress.find(sql);
        if (byAddress != state->rawByAddress.end() && byAddress->second->first == text) {
            kept = byAddress->second;
        } else {
            const auto it = state->rawStatements.find(text);
            if (it != state->rawStatements.end()) {
                kept = &*it;
                if (state->rawByAddress.size() >= 4 * kMaxKeptRawStatementsPerConnection)
                    state->rawByAddress.clear();
                state->rawByAddress[sql] = kept;
            }
        }
        if (kept) {
            if (!kept->second.inUse) {
                kept->second.inUse = true;
                inUse_ = &kept->second.inUse;
                stmt_ = kept->second.stmt;
                return;
            }
        } else if (state->rawStatements.size() < kMaxKeptRawStatementsPerConnection) {
            sqlite3_stmt* s = nullptr;
            QByteArray expanded;
            if (!sqliteText(db, sql, &expanded))
                return;
            const int rc = sqlite3_prepare_v3(h, expanded.constData(), int(expanded.size()),
                                              SQLITE_PREPARE_PERSISTENT, &s, nullptr);
            if (rc != SQLITE_OK || !s) {
                sqlite3_finalize(s);
                setError(h, rc == SQLITE_OK ? SQLITE_MISUSE : rc, "Unable to execute statement");
                return;
            }
            state->statementHandles.insert(s);
            KeptRawStatement& fresh = state->rawStatements[std::string(text)];
            fresh.stmt = s;
            fresh.inUse = true;
            inUse_ = &fresh.inUse;
            stmt_ = s;
            return;
        }
    }
    QByteArray expanded;
    if (!sqliteText(db, sql, &expanded))
        return;
    const int rc = sqlite3_prepare_v2(h, expanded.constData(), int(expanded.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK || !stmt_) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        setError(h, rc == SQLITE_OK ? SQLITE_MISUSE : rc, "Unable to execute statement");
    }
}

VyrnPointRead::~VyrnPointRead()
{
    if (query_) {
        // The kept statement is handed on with every parameter NULL, as sqlite3_clear_bindings leaves one.
        query_->finish();
        if (inUse_) {
            for (qsizetype i = 0, n = query_->boundValues().size(); i < n; ++i)
                query_->bindValue(int(i), QVariant());
            *inUse_ = false;
        }
        return;
    }
    if (!stmt_)
        return;
    if (!inUse_) {
        sqlite3_finalize(stmt_);
        return;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *inUse_ = false;
}

int VyrnPointRead::keptStatementCountForTesting(const QSqlDatabase& db)
{
    const ConnectionState* state = threadCache().stateOf(db.connectionName());
    return state ? int(state->rawStatements.size() + state->postgresReads.size()) : 0;
}

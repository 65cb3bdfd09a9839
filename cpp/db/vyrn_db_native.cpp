#include "db/vyrn_db_native.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QVariant>

#include <dlfcn.h>
#include <poll.h>
#include <sqlite3.h>

#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

sqlite3* vyrnSqliteHandle(const QSqlDatabase& db)
{
    if (!db.isValid() || !db.driver())
        return nullptr;
    const QVariant v = db.driver()->handle();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(v.constData());
}

namespace {

// libpq's PGTransactionStatusType, in its order.
enum PostgresTransactionStatus { kPqTransIdle = 0, kPqTransActive, kPqTransInTrans, kPqTransInError, kPqTransUnknown };

using PqTransactionStatusFn = int (*)(const void*);

// The server does not link libpq: Qt's driver plugin brought it in, so its functions are looked up in the copy
// already loaded (never loading one of its own).
template <typename Fn>
Fn libpqFunction(const char* name)
{
    void* lib = dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
    return lib ? reinterpret_cast<Fn>(dlsym(lib, name)) : nullptr;
}

PqTransactionStatusFn pqTransactionStatus()
{
    static const PqTransactionStatusFn fn = libpqFunction<PqTransactionStatusFn>("PQtransactionStatus");
    return fn;
}

using PqSocketFn = int (*)(const void*);

PqSocketFn pqSocket()
{
    static const PqSocketFn fn = libpqFunction<PqSocketFn>("PQsocket");
    return fn;
}

// The PGconn under a QPSQL connection; null otherwise.
const void* postgresHandle(const QSqlDatabase& db)
{
    if (!db.isValid() || !db.driver())
        return nullptr;
    const QVariant v = db.driver()->handle();
    // The driver's handle is named for libpq's struct, of which PGconn is the typedef.
    if (!v.isValid() || qstrcmp(v.typeName(), "pg_conn*") != 0)
        return nullptr;
    return *static_cast<void* const*>(v.constData());
}

}  // namespace

VyrnPostgresTransaction vyrnPostgresTransactionState(const QSqlDatabase& db)
{
    const void* conn = postgresHandle(db);
    const PqTransactionStatusFn status = conn ? pqTransactionStatus() : nullptr;
    if (!status)
        return VyrnPostgresTransaction::Unknown;
    switch (status(conn)) {
    case kPqTransIdle:
        return VyrnPostgresTransaction::None;
    case kPqTransInTrans:
        return VyrnPostgresTransaction::Open;
    case kPqTransInError:
        return VyrnPostgresTransaction::Failed;
    default:
        return VyrnPostgresTransaction::Unknown;
    }
}

VyrnPostgresTransaction vyrnPostgresFinishResults(const QSqlDatabase& db)
{
    using PqGetResultFn = void* (*)(const void*);
    using PqClearFn = void (*)(void*);
    static const PqGetResultFn getResult = libpqFunction<PqGetResultFn>("PQgetResult");
    static const PqClearFn clear = libpqFunction<PqClearFn>("PQclear");
    const void* conn = postgresHandle(db);
    const PqTransactionStatusFn status = conn ? pqTransactionStatus() : nullptr;
    if (status && getResult && clear && status(conn) == kPqTransActive) {
        // The rest of a read the driver stopped taking rows of (its last row read, or one row of a lookup): the
        // statement has run, so its remaining rows and its end are on their way or already here.
        for (void* result = getResult(conn); result; result = getResult(conn))
            clear(result);
    }
    return vyrnPostgresTransactionState(db);
}

bool vyrnPostgresServerSpokeWhileIdle(const QSqlDatabase& db)
{
    const void* conn = postgresHandle(db);
    const PqSocketFn socketOf = conn ? pqSocket() : nullptr;
    const int fd = socketOf ? socketOf(conn) : -1;
    if (fd < 0)
        return true;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
}

bool vyrnConnectionInTransaction(const QSqlDatabase& db)
{
    if (sqlite3* handle = vyrnSqliteHandle(db))
        return sqlite3_get_autocommit(handle) == 0;
    VyrnPostgresTransaction state = vyrnPostgresTransactionState(db);
    if (state == VyrnPostgresTransaction::Unknown && postgresHandle(db) && db.isOpen()) {
        // A read left rows unfetched (the driver reads a forward-only result row by row), which keeps libpq's
        // status at "active" and says nothing of the transaction around it. The driver lets go of those rows
        // before it runs the next statement; after that one, libpq tells again.
        QSqlQuery(db).exec(QStringLiteral("SELECT 1"));
        state = vyrnPostgresTransactionState(db);
    }
    return state == VyrnPostgresTransaction::Open || state == VyrnPostgresTransaction::Failed;
}

// ---------------------------------------------------------------------------------------------------------------
// What the statements of a PostgreSQL connection may have left in its session
//
// Qt's driver sends every statement through libpq's PQexec or PQsendQuery. The server defines both itself, so the
// driver's calls come here first (the dynamic linker binds them to the executable's definitions), notes whether
// the text may leave anything in the session beyond its transaction, and hands them on to libpq.

namespace
{

// One connection's: whether its session may hold something a statement left (a setting, a cursor, a temporary
// table, a session lock, a listener, a sequence's session value), and the statements prepared on it whose text
// leaves nothing (their EXECUTE leaves nothing either). Kept for the process, not the thread: a connection's
// statements are told wherever they run.
struct ConnectionTrack {
    bool marked = false;
    std::unordered_set<std::string> cleanPrepared;
};

struct SessionTracks {
    std::mutex mutex;
    std::unordered_map<const void*, ConnectionTrack> byConnection;
};

SessionTracks& sessionTracks()
{
    static SessionTracks* tracks = new SessionTracks;  // used by the driver until the process's very end
    return *tracks;
}

thread_local quint64 statementsSeen = 0;

constexpr std::size_t kMaxCleanPrepared = 4096;  // per connection; past it, its EXECUTEs count as changes

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && (isSpace(s.back()) || s.back() == ';'))
        s.remove_suffix(1);
    return s;
}

// The leading word, upper-cased, and the text after it.
std::string firstWord(std::string_view s, std::string_view* rest)
{
    std::string word;
    std::size_t i = 0;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_'))
        word.push_back(char(std::toupper(static_cast<unsigned char>(s[i++]))));
    *rest = trimmed(s.substr(i));
    return word;
}

std::string lowered(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool containsWord(const std::string& text, std::string_view word)
{
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const bool before = at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_');
        const std::size_t end = at + word.size();
        const bool after =
            end >= text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_');
        if (before && after)
            return true;
    }
    return false;
}

// A query that only reads: no write, no SELECT INTO, and no call of a function that changes the session (a
// setting, a session lock, a sequence's session value, another server's link).
bool readLeavesNothing(std::string_view text)
{
    const std::string t = lowered(text);
    static const char* const kSessionCalls[] = {"set_config", "nextval", "setval", "dblink"};
    for (const char* call : kSessionCalls) {
        if (t.find(call) != std::string::npos)
            return false;
    }
    if (t.find("advisory") != std::string::npos)
        return false;
    static const char* const kWords[] = {"into", "insert", "update", "delete", "merge", "copy", "call"};
    for (const char* word : kWords) {
        if (containsWord(t, word))
            return false;
    }
    return true;
}

// One statement (no second one after a semicolon, string literals aside: a semicolon in one only makes the text
// count as several, which is on the safe side).
bool singleStatement(std::string_view text)
{
    return text.find(';') == std::string_view::npos;
}

bool statementLeavesState(std::string_view sql, std::string* preparedName, bool* preparedClean)
{
    const std::string_view text = trimmed(sql);
    if (!singleStatement(text))
        return true;
    std::string_view rest;
    const std::string word = firstWord(text, &rest);
    static const char* const kTransactionWords[] = {"BEGIN", "START", "COMMIT", "END", "ROLLBACK", "ABORT",
                                                    "SAVEPOINT", "RELEASE"};
    for (const char* w : kTransactionWords) {
        if (word == w)
            return false;
    }
    if (word == "SELECT" || word == "WITH" || word == "VALUES" || word == "TABLE")
        return !readLeavesNothing(text);
    if (word == "SHOW")
        return false;
    if (word == "PREPARE" && preparedName) {
        std::string_view body;
        std::string name = firstWord(rest, &body);
        if (name.empty() || name == "TRANSACTION")
            return true;
        std::string_view as;
        if (!body.empty() && body.front() == '(') {
            const std::size_t close = body.find(')');
            if (close == std::string_view::npos)
                return true;
            body = trimmed(body.substr(close + 1));
        }
        if (firstWord(body, &as) != "AS")
            return true;
        *preparedName = lowered(rest.substr(0, name.size()));
        *preparedClean = !statementLeavesState(as, nullptr, nullptr);
        return false;
    }
    return true;
}

void markSession(const void* conn)
{
    SessionTracks& tracks = sessionTracks();
    const std::lock_guard<std::mutex> lock(tracks.mutex);
    tracks.byConnection[conn].marked = true;
}

void noteStatement(const void* conn, const char* sql)
{
    ++statementsSeen;
    if (!conn || !sql) {
        markSession(conn);
        return;
    }
    SessionTracks& tracks = sessionTracks();
    const std::string_view text = trimmed(sql);
    std::string_view rest;
    const std::string word = firstWord(text, &rest);
    if (word == "EXECUTE" || word == "DEALLOCATE") {
        std::string_view after;
        std::string name = firstWord(rest, &after);
        if (word == "DEALLOCATE" && name == "PREPARE")
            name = firstWord(after, &after);
        const std::string key = lowered(rest.substr(0, name.size()));
        const std::lock_guard<std::mutex> lock(tracks.mutex);
        ConnectionTrack& track = tracks.byConnection[conn];
        if (word == "DEALLOCATE") {
            // DEALLOCATE ALL would drop the kept statements the reset keeps: it counts as a change.
            if (name == "ALL" || !singleStatement(text))
                track.marked = true;
            track.cleanPrepared.erase(key);
            return;
        }
        // EXECUTE of a statement prepared with a text that leaves nothing leaves nothing itself (its values are
        // literals); anything else may.
        if (name.empty() || track.cleanPrepared.count(key) == 0 || !singleStatement(text))
            track.marked = true;
        return;
    }
    std::string name;
    bool clean = false;
    const bool leaves = statementLeavesState(text, &name, &clean);
    if (!leaves && name.empty())
        return;
    const std::lock_guard<std::mutex> lock(tracks.mutex);
    ConnectionTrack& track = tracks.byConnection[conn];
    if (leaves)
        track.marked = true;
    else if (clean && track.cleanPrepared.size() < kMaxCleanPrepared)
        track.cleanPrepared.insert(name);
    else
        track.cleanPrepared.erase(name);
}

}  // namespace

extern "C" {

struct pg_conn;
struct pg_result;

// libpq's own entry points, as declared in libpq-fe.h.
struct pg_result* PQexec(struct pg_conn* conn, const char* query);
int PQsendQuery(struct pg_conn* conn, const char* query);

struct pg_result* PQexec(struct pg_conn* conn, const char* query)
{
    using Fn = struct pg_result* (*)(struct pg_conn*, const char*);
    static const Fn real = libpqFunction<Fn>("PQexec");
    noteStatement(conn, query);
    return real ? real(conn, query) : nullptr;
}

int PQsendQuery(struct pg_conn* conn, const char* query)
{
    using Fn = int (*)(struct pg_conn*, const char*);
    static const Fn real = libpqFunction<Fn>("PQsendQuery");
    noteStatement(conn, query);
    return real ? real(conn, query) : 0;
}

}  // extern "C"

bool vyrnPostgresStatementLeavesSessionState(const char* sql)
{
    std::string name;
    bool clean = false;
    return statementLeavesState(sql ? std::string_view(sql) : std::string_view(), &name, &clean);
}

quint64 vyrnPostgresStatementsSeen()
{
    return statementsSeen;
}

bool vyrnPostgresSessionMayHoldState(const QSqlDatabase& db)
{
    const void* conn = postgresHandle(db);
    if (!conn)
        return true;
    SessionTracks& tracks = sessionTracks();
    const std::lock_guard<std::mutex> lock(tracks.mutex);
    const auto it = tracks.byConnection.find(conn);
    return it != tracks.byConnection.end() && it->second.marked;
}

void vyrnMarkPostgresSessionState(const QSqlDatabase& db)
{
    if (const void* conn = postgresHandle(db))
        markSession(conn);
}

namespace
{

// Runs change on the noted connections with db's PGconn, under their lock; nothing for a connection of another engine.
template <typename Change>
void changeTracks(const QSqlDatabase& db, Change change)
{
    const void* conn = postgresHandle(db);
    if (!conn)
        return;
    SessionTracks& tracks = sessionTracks();
    const std::lock_guard<std::mutex> lock(tracks.mutex);
    change(tracks.byConnection, conn);
}

}  // namespace

void vyrnForgetPostgresSessionState(const QSqlDatabase& db)
{
    changeTracks(db, [](auto& byConnection, const void* conn) { byConnection[conn].marked = false; });
}

void vyrnPostgresConnectionClosing(const QSqlDatabase& db)
{
    changeTracks(db, [](auto& byConnection, const void* conn) { byConnection.erase(conn); });
}

// Small helpers that nearly every service shares: identifiers and the task storage layout, loose JSON getters
// and the paging object, the authenticated caller and request helpers, and the SQLite busy classification with
// the write-transaction opener. Pure functions apart from the clock, the system random source and the caller's
// own connection; nothing here owns a table or a file.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

QT_BEGIN_NAMESPACE
class QSqlDatabase;
class QSqlError;
QT_END_NAMESPACE

struct VyrnConfig;

// ---------------------------------------------------------------------------------------------------------------
// Identifiers and storage paths

struct VyrnUserAddress {
    QString name;      // the user name part (before the at sign)
    QString node;      // the part after the at sign: a node id or a mail domain
    QString kind;      // "user", "xferUser", "email" or "invalid"
    QString subKind;   // "user" for user and xferUser, "email" for email, empty for invalid
    QString original;  // the trimmed input; empty for invalid
};

// Non-empty and only ASCII letters, ASCII digits, "-" and "_". Anything that becomes a path component must pass it.
bool isIdentifierToken(const QString& text);
// Exactly six decimal digits (any Unicode decimal digit counts with its digit value).
bool parseSixDigitId(const QString& text, int* value = nullptr);
// 26 characters of Crockford Base32: 10 for the millisecond clock, 16 random. Later milliseconds sort later.
QString newTimeOrderedId();
QString sixDigitId(qint64 n);  // empty when n <= 0
QString fileDisplayId(int n);  // "F" + six digits; empty when n <= 0
QString chunkIndexName(int n); // empty outside 0..999999
QString tenantKey(qint64 tenantId);  // "tenant-<id>"; empty when id <= 0
VyrnUserAddress parseUserAddress(const QString& text);

// The task folder is cleaned; the other paths append a fixed tail to it. Components are used as given, so
// callers pass identifier tokens only (a ".." would climb out of the data root).
QString taskStorageDir(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                       const QString& taskId);
QString taskFileStorageDir(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                           const QString& taskId, const QString& fileId);
QString taskChunkPath(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                      const QString& taskId, const QString& fileId, int chunkIndex);
QString taskFinalPath(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                      const QString& taskId, const QString& fileId);
QString taskCipherPath(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                       const QString& taskId, const QString& fileId);
QString taskPlainFinalPath(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                           const QString& taskId, const QString& fileId);
QString taskPreparedPath(const VyrnConfig& config, const QString& sourceNode, const QString& tenantKey,
                         const QString& taskId, const QString& fileId, const QString& part1, const QString& part2);
QString taskFinalRelPath(const QString& sourceNode, const QString& tenantKey, const QString& taskId,
                         const QString& fileId);
QString taskPlainFinalRelPath(const QString& sourceNode, const QString& tenantKey, const QString& taskId,
                              const QString& fileId);
QString taskPreparedRelPath(const QString& sourceNode, const QString& tenantKey, const QString& taskId,
                            const QString& fileId, const QString& part1, const QString& part2);

// ---------------------------------------------------------------------------------------------------------------
// JSON value helpers and paging. The getters never fail: an unusable value yields the default.

int jsonIntValue(const QJsonObject& obj, const QString& key, int def);
bool jsonBoolValue(const QJsonObject& obj, const QString& key, const QString& fallbackKey, bool def);
bool jsonFlagValue(const QJsonObject& obj, const QString& key, bool def);
QString jsonStringValue(const QJsonObject& obj, const QString& key, const QString& def);
// {pageCnt, pageIdx, pageRow, rows, total}
QJsonObject makePageInfo(int total, int pageIdx, int pageRow, const QJsonArray& rows);

// ---------------------------------------------------------------------------------------------------------------
// Caller identity and request helpers

// The authenticated caller of one request; a default value stands for a caller not yet known.
struct AuthUser {
    qint64 userId = 0;
    qint64 tenantId = 0;  // 0 for platform accounts
    QString corpId;
    QString username;
    QString displayName;
    QString role;
    QString plane = QStringLiteral("tenant");  // "tenant" or "platform"
    QString sessionId;
    int status = 0;
    int credentialVersion = 1;
    // The tenant's access revision and the revision triggers' state, as the session's own read returned them
    // (PostgreSQL), when accessRevisionRead: the access rules and lists kept at them answer for this request.
    qint64 accessRevision = 0;
    qint64 accessSchema = 0;
    bool accessRevisionRead = false;
};

// Header lookup of a framework-neutral request's header map (name -> value, both bytes): the exact name first,
// then the first name that matches ignoring letter case, else empty.
template <typename HeaderMap>
QByteArray vyrnHeaderLookup(const HeaderMap& headers, const QByteArray& name)
{
    const auto exact = headers.constFind(name);
    if (exact != headers.constEnd())
        return exact.value();
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value();
    }
    return QByteArray();
}

// The value of one cookie in a Cookie header: pieces split at ";", trimmed; pieces without "=" or starting with
// "=" are skipped; the first piece whose trimmed name equals `name` exactly wins; its trimmed value is
// percent-decoded (UTF-8). Empty when no piece matches.
QByteArray cookieValueFromHeader(const QByteArray& cookieHeader, const QByteArray& name);

// "workspace_closed" for exactly "closed", else "workspace_not_active".
QString workspaceStateError(const QString& workspaceStatus);

// ---------------------------------------------------------------------------------------------------------------
// SQLite error classification and the write-transaction opener

// Formatted error text that keeps the native code: "sqlite_busy(native=%1):%2", "sqlite_error(native=%1):%2",
// "sqlite_busy(native=unavailable):%1", or the error text unchanged.
QString sqliteErrorText(const QSqlError& error);
bool isSqliteBusyText(const QString& text);
// A PostgreSQL SQLSTATE: five digits or capitals (SQLite's extended codes stay below 10000, so even five digits
// are one).
bool vyrnIsSqlState(const QString& code);
// libpq's own texts for a server that went away before it could say why (no SQLSTATE then); SQLite never says these.
bool vyrnLibpqLostConnection(const QString& text);
bool isSqliteBusyError(const QSqlError& error);
// Finds the native code embedded in a formatted text (the marker that comes first wins).
bool sqliteNativeCode(const QString& text, int* code = nullptr);

// The transaction-scoped advisory lock every write transaction on PostgreSQL takes first: one writer at a time
// across every server of the node, as SQLite's BEGIN IMMEDIATE gives on one host.
constexpr qint64 kVyrnWriterLockKey = 0x7a756c766173;  // "zulvas"

// One try at beginning a write transaction, by the connection's driver: BEGIN IMMEDIATE on SQLite; on PostgreSQL
// (QPSQL) BEGIN and the writer lock, the transaction rolled back again when the lock is not taken. False with the
// driver's error in *error. Every write transaction of the server begins here.
bool vyrnExecWriteBegin(QSqlDatabase& db, QSqlError* error);

// A write transaction's begin (vyrnExecWriteBegin) with up to `attempts` tries (below 1 means 1), sleeping 50*k ms
// after the k-th busy failure; a PostgreSQL session found lost ends the tries at once (its error has the busy form).
// The final failure is "<codePrefix>:<formatted text>", or the formatted text alone when codePrefix is empty.
bool beginImmediateTransaction(QSqlDatabase& db, QString* err, const QString& codePrefix, int attempts);
// The same with the sleep supplied by the caller (milliseconds); tests pass a recorder.
bool beginImmediateTransaction(QSqlDatabase& db, QString* err, const QString& codePrefix, int attempts,
                               const std::function<void(int)>& sleepMs);
// The same with each sleep capped at sleepCapMs: min(50*k, sleepCapMs).
bool beginImmediateTransaction(QSqlDatabase& db, QString* err, const QString& codePrefix, int attempts,
                               const std::function<void(int)>& sleepMs, int sleepCapMs);

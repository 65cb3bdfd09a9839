/*
 * Sorts a failed statement's error into one kind, so that callers can decide on a retry without
 * knowing the engine. A native code that is a SQLSTATE is matched as text; otherwise a positive
 * number is read as a SQLite result code, and only an error with neither is judged by its message.
 * The functions keep no state, and what matches nothing becomes Other, which is not retryable.
 */
#include "db/vyrn_sql_error.h"

#include "core/vyrn_common.h"

namespace {

// SQLite's primary result codes (the low byte of an extended code) and the extended codes of a broken key.
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteFull = 13;
constexpr int kSqliteConstraintPrimaryKey = 1555;
constexpr int kSqliteConstraintUnique = 2067;

}  // namespace

QString vyrnSqlState(const QSqlError& error)
{
    const QString code = error.nativeErrorCode().trimmed();
    return vyrnIsSqlState(code) ? code : QString();
}

VyrnSqlErrorKind vyrnSqlStateKind(const QString& s)
{
    if (s == QLatin1String("40001"))
        return VyrnSqlErrorKind::Serialization;
    if (s == QLatin1String("40P01"))
        return VyrnSqlErrorKind::Deadlock;
    if (s == QLatin1String("55P03"))
        return VyrnSqlErrorKind::Busy;
    if (s == QLatin1String("23505"))
        return VyrnSqlErrorKind::UniqueViolation;
    if (s == QLatin1String("53100"))
        return VyrnSqlErrorKind::StorageFull;
    // Class 08 is the connection's; 57P01-57P03 are the server shutting down, crashed or not yet accepting.
    if (s.startsWith(QLatin1String("08")) || s == QLatin1String("57P01") || s == QLatin1String("57P02") ||
        s == QLatin1String("57P03"))
        return VyrnSqlErrorKind::ConnectionLost;
    return VyrnSqlErrorKind::Other;
}

VyrnSqlErrorKind vyrnSqlErrorKind(const QSqlError& error)
{
    if (!error.isValid())
        return VyrnSqlErrorKind::None;
    // The SQLSTATE test comes before the number: "40001" is all digits too, and read as a SQLite
    // code it would end as Other, not Serialization.
    const QString state = vyrnSqlState(error);
    if (!state.isEmpty())
        return vyrnSqlStateKind(state);
    bool ok = false;
    const int code = error.nativeErrorCode().trimmed().toInt(&ok, 10);
    if (ok && code > 0) {
        // Extended codes keep the primary one in the low byte: 517 & 0xff is 5, so it counts as
        // busy.
        const int primary = code & 0xff;
        if (primary == kSqliteBusy || primary == kSqliteLocked)
            return VyrnSqlErrorKind::Busy;
        if (primary == kSqliteFull)
            return VyrnSqlErrorKind::StorageFull;
        // Compared whole, because other constraint failures share the low byte 19: 2067 is 8 * 256
        // + 19, while NOT NULL's 1299 is 5 * 256 + 19 and falls to Other.
        if (code == kSqliteConstraintUnique || code == kSqliteConstraintPrimaryKey)
            return VyrnSqlErrorKind::UniqueViolation;
        return VyrnSqlErrorKind::Other;
    }
    if (vyrnLibpqLostConnection(error.text()))
        return VyrnSqlErrorKind::ConnectionLost;
    return VyrnSqlErrorKind::Other;
}

bool vyrnSqlErrorRetryable(VyrnSqlErrorKind kind)
{
    return kind == VyrnSqlErrorKind::Busy || kind == VyrnSqlErrorKind::Serialization ||
           kind == VyrnSqlErrorKind::Deadlock || kind == VyrnSqlErrorKind::ConnectionLost;
}

const char* vyrnSqlErrorKindName(VyrnSqlErrorKind kind)
{
    switch (kind) {
    case VyrnSqlErrorKind::None: return "none";
    case VyrnSqlErrorKind::Busy: return "busy";
    case VyrnSqlErrorKind::Serialization: return "serialization";
    case VyrnSqlErrorKind::Deadlock: return "deadlock";
    case VyrnSqlErrorKind::UniqueViolation: return "unique_violation";
    case VyrnSqlErrorKind::StorageFull: return "storage_full";
    case VyrnSqlErrorKind::ConnectionLost: return "connection_lost";
    case VyrnSqlErrorKind::Other: return "other";
    }
    // Reached only by a value outside the enumerators.
    return "other";
}

// What the rate-limit runtime's files share: statement runs on kept statements, the end of a write transaction,
// the one way a pacing schedule is written, and overflow-checked millisecond arithmetic. Included only by
// cpp/policy/vyrn_rate_limit*.cpp.
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace vyrn_rate_limit {

constexpr qint64 kInt64Max = std::numeric_limits<qint64>::max();
constexpr int kBeginAttempts = 5;
constexpr int kLeaseRetryMs = 250;
constexpr int kSleepStepMs = 250;

// Binds the values in order and runs the kept statement; false with "<code>:<database text>" in *err.
inline bool run(VyrnStatement& st, std::initializer_list<QVariant> values, const QString& code, QString* err)
{
    if (!st.isPrepared()) {
        setErr(err, code + QLatin1Char(':') + dbText(st.query()));
        return false;
    }
    for (const QVariant& v : values)
        st->addBindValue(v);
    if (!st->exec()) {
        setErr(err, code + QLatin1Char(':') + dbText(st.query()));
        return false;
    }
    return true;
}

inline void rollback(const QSqlDatabase& db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("ROLLBACK"));
}

// COMMIT; on failure the transaction is rolled back and *err is "<code>:<database text>".
inline bool commit(const QSqlDatabase& db, const QString& code, QString* err)
{
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("COMMIT")))
        return true;
    setErr(err, code + QLatin1Char(':') + dbText(q));
    rollback(db);
    return false;
}

// ceil(a / b) for a >= 0, b >= 1.
constexpr qint64 ceilDiv(qint64 a, qint64 b)
{
    return a / b + (a % b != 0);
}

// The time in ms that `bytes` take at limitValue per windowSeconds, at least 1; false when bytes x window x 1000
// would not fit.
inline bool slotMillis(qint64 bytes, qint64 limitValue, qint64 windowSeconds, qint64* slotMs)
{
    if (limitValue < 1 || windowSeconds < 1 || kInt64Max / (windowSeconds * 1000) < bytes)
        return false;
    *slotMs = qMax<qint64>(1, ceilDiv(bytes * windowSeconds * 1000, limitValue));
    return true;
}

inline bool addFits(qint64 a, qint64 b, qint64* sum)
{
    return !__builtin_add_overflow(a, b, sum);
}

extern const QString kScheduleReadSql;
extern const QString kScheduleUpsertSql;

// next_available_at_ms of the schedule row, 0 when there is none; false with
// "rate_limit_schedule_query_failed:%1".
bool readSchedule(const QSqlDatabase& db, qint64 tenantId, const QString& policyId, const QString& bucket,
                  const QString& direction, qint64* nextAvailableMs, QString* err);
// The upsert of a schedule row; false with "rate_limit_schedule_upsert_failed:%1".
bool writeSchedule(const QSqlDatabase& db, const QString& corpId, qint64 tenantId, const QString& policyId,
                   const QString& bucket, const QString& direction, qint64 nextAvailableMs, QString* err);

}  // namespace vyrn_rate_limit

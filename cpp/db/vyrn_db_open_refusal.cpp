/*
 * Turns a failed database open into the error text and status a request answers with.
 * vyrnOpenDbForRequest tries the open and, when it fails, hands the error to vyrnDbOpenRefusal,
 * which either passes it through with 500 or logs it and substitutes the retryable refusal. The
 * two atomics behind the log throttle are shared by all threads.
 */
#include "db/vyrn_db_open_refusal.h"

#include "core/vyrn_storage_error.h"
#include "db/vyrn_db.h"

#include <QDateTime>

#include <atomic>

namespace {

// While the server is away every request meets it: the cause is logged once every ten seconds, with how many
// refusals the quiet time held.
constexpr qint64 kLogEverySeconds = 10;
std::atomic<qint64> g_lastLogged{0};
std::atomic<qint64> g_unlogged{0};

void logUnavailable(const QString& openErr)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    qint64 last = g_lastLogged.load(std::memory_order_relaxed);
    // The exchange lets one thread win each window: if two threads read last = 100 at now = 110,
    // one stores 110 and logs, while the other's exchange fails and its refusal is counted.
    if (now - last < kLogEverySeconds || !g_lastLogged.compare_exchange_strong(last, now)) {
        g_unlogged.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const qint64 quiet = g_unlogged.exchange(0, std::memory_order_relaxed);
    qWarning("database server unavailable, requests answered storage_metadata_unavailable (%lld more since the "
             "last report): %s",
             static_cast<long long>(quiet), qUtf8Printable(openErr));
}

}  // namespace

VyrnDbOpenRefusal vyrnDbOpenRefusal(const VyrnDb& db, const QString& openErr)
{
    if (!db.openFailedUnreachable())
        return {openErr, 500};
    logUnavailable(openErr);
    const StorageError refusal =
        makeStorageError(QStringLiteral("storage_metadata_unavailable"), QStringLiteral("database"), 0, 0, true,
                         kDatabaseUnavailableRetryAfterSeconds);
    return {refusal.code, 507};
}

bool vyrnOpenDbForRequest(VyrnDb& db, QString* err, int* status)
{
    QString openErr;
    if (db.open(&openErr))
        return true;
    const VyrnDbOpenRefusal refusal = vyrnDbOpenRefusal(db, openErr);
    if (err)
        *err = refusal.error;
    if (status)
        *status = refusal.status;
    return false;
}

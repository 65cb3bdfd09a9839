// The account storage search of a tenant with 20 000 users, each holding content and some with live reservations:
// the route's one grouped statement (after its tenant reconciliation) in process, against a reference aggregate
// SELECT of the same three figures per user on the same file in the same run. The printed ratio reference / ours
// should stay at 0.5 or above.
#include "bench_median_reporter.h"
#include "bench_quota_db.h"
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_account_storage.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

// Times the account storage search as its callers get it, the tenant reconciliation alone, and a
// plain SELECT of the same figures, all on one connection. prepare gives each user one object and
// every fifth user a reservation, then reconciles so that the holdings exist. BM_SearchService
// acts as an administrator whom administrator() sets up before the timed loop. main subtracts the
// reconciliation's median from the search's to estimate the listing by itself, and prints both
// ratios.
constexpr int kUsers = 20000;

VyrnConfig g_config;
std::unique_ptr<VyrnDb> g_db;
qint64 g_tenant = 0;
qint64 g_firstUser = 0;

bool prepare(const QString& dir, QString* err)
{
    // Set before the helper receives g_config, so that the database is opened with this mode
    // already in place.
    g_config.tenant.mode = QStringLiteral("multi");
    if (!benchBeginQuotaTenant(&g_config, dir, QStringLiteral("search.db"), kUsers, &g_db, &g_tenant, &g_firstUser, err))
        return false;
    QSqlDatabase db = g_db->database();
    QSqlQuery q(db);
    QSqlQuery object(db);
    object.prepare(QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, logical_size, origin_kind, "
                                  "origin_key, created_at, updated_at) VALUES(?, 'corp-q', ?, ?, 'bench', ?, 1, 1)"));
    QSqlQuery reference(db);
    reference.prepare(QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, "
                                     "tenant_id, reference_type, reference_key, owner_user_id, created_at, "
                                     "updated_at) VALUES(?, ?, 'corp-q', ?, 'approval', ?, ?, 1, 1)"));
    QSqlQuery reservation(db);
    reservation.prepare(QStringLiteral(
        "INSERT INTO account_storage_reservation(reservation_id, corp_id, tenant_id, user_id, operation_type, "
        "owner_type, owner_key, idempotency_key, payload_digest, granted_bytes, reserved_bytes, created_at, "
        "updated_at, expires_at) VALUES(?, 'corp-q', ?, ?, 'send', 'task', 'T', ?, 'd', 500, 500, 1, 1, ?)"));
    // One day ahead, so no reservation expires during the run; the reference counts only those
    // with expires_at later than now.
    const qint64 later = QDateTime::currentSecsSinceEpoch() + 86400;
    // User i owns one object of 1000 + i % 7 bytes, so user 10 holds 1003. The user id is again an
    // offset from g_firstUser and relies on consecutive ids.
    for (int i = 0; i < kUsers; ++i) {
        const QString key = QStringLiteral("o%1").arg(i);
        if (!benchRun(object, {key, g_tenant, 1000 + i % 7, key}, err))
            return false;
        const qint64 id = object.lastInsertId().toLongLong();
        if (!benchRun(reference, {QStringLiteral("r%1").arg(i), id, g_tenant, key, g_firstUser + i}, err))
            return false;
        // The remainder test comes first, so the insert runs for i = 0, 5, 10 and so on: 4000
        // reservations of 500 bytes each.
        if (i % 5 == 0 && !benchRun(reservation, {QStringLiteral("AQR%1").arg(i), g_tenant, g_firstUser + i,
                                             QStringLiteral("k%1").arg(i), later},
                               err))
            return false;
    }
    // Ends the transaction that has to be open since benchBeginQuotaTenant; SQLite refuses a
    // COMMIT without one.
    if (!q.exec(QStringLiteral("COMMIT"))) {
        *err = q.lastError().text();
        return false;
    }
    q.exec(QStringLiteral("ANALYZE"));
    // Builds the holdings from the references before anything is timed. The timed reconciliations
    // then find a tenant whose references no longer change.
    return VyrnAccountStorageService(g_config, db).reconcileTenant(g_tenant, err);
}

// Gives the tenant's first user the admin role in the database as well as in the returned
// AuthUser, so that the two agree. It runs once per repetition, and repeating the UPDATE changes
// nothing further.
AuthUser administrator()
{
    QSqlQuery q(g_db->database());
    q.exec(QStringLiteral("UPDATE app_user SET role='admin' WHERE id=%1").arg(g_firstUser));
    AuthUser u;
    u.userId = g_firstUser;
    u.tenantId = g_tenant;
    u.corpId = QStringLiteral("corp-q");
    u.username = QStringLiteral("user00000");
    u.role = QStringLiteral("admin");
    return u;
}

void BM_SearchService(benchmark::State& state)
{
    // Stays outside the loop, since the benchmark clock starts with the first iteration.
    const AuthUser caller = administrator();
    const QJsonObject body{{QStringLiteral("keyword"), QString()}};
    for (auto _ : state) {
        VyrnAccountStorageService service(g_config, g_db->database());
        QString err;
        int status = 200;
        const QJsonObject page = service.search(caller, body, &err, &status);
        // All 20 000 users must come back in one answer. A shorter page would make the search look
        // faster than the reference, which reads every user.
        if (!err.isEmpty() || page.value(QStringLiteral("rows")).toArray().size() != kUsers) {
            state.SkipWithError(qPrintable(QStringLiteral("search failed: ") + err));
            break;
        }
        benchmark::DoNotOptimize(page);
    }
}

// The tenant reconciliation that the route runs before its statement, alone: the part of the route's time that is
// not the listing.
void BM_SearchReconciliation(benchmark::State& state)
{
    // Does nothing but reconcile on the same connection and tenant, so that its median can be
    // subtracted from that of BM_SearchService.
    for (auto _ : state) {
        QString err;
        if (!VyrnAccountStorageService(g_config, g_db->database()).reconcileTenant(g_tenant, &err)) {
            state.SkipWithError(qPrintable(QStringLiteral("reconciliation failed: ") + err));
            break;
        }
    }
}

// The three figures per user, aggregated in one statement and read into plain values.
void BM_SearchReference(benchmark::State& state)
{
    QSqlQuery q(g_db->database());
    q.setForwardOnly(true);
    // Each sum is a subquery of its own: joining holdings and reservations directly would count a
    // holding once per reservation of the user. COALESCE turns the missing sum of a user without
    // rows into 0, and the LEFT JOIN keeps users who have no policy.
    q.prepare(QStringLiteral(
        "SELECT u.id, u.username, "
        "(SELECT COALESCE(SUM(logical_size),0) FROM account_content_holding h WHERE h.tenant_id=u.tenant_id "
        " AND h.user_id=u.id AND h.state='active'), "
        "(SELECT COALESCE(SUM(reserved_bytes),0) FROM account_storage_reservation s WHERE s.tenant_id=u.tenant_id "
        " AND s.user_id=u.id AND s.state='active' AND s.expires_at>?), p.limit_bytes "
        "FROM app_user u LEFT JOIN account_storage_policy p ON p.tenant_id=u.tenant_id AND p.user_id=u.id "
        "WHERE u.tenant_id=? ORDER BY u.username"));
    for (auto _ : state) {
        // Values are added in the order of the question marks, and the expiry test inside the
        // subquery stands before the tenant in the text.
        q.addBindValue(QDateTime::currentSecsSinceEpoch());
        q.addBindValue(g_tenant);
        if (!q.exec()) {
            state.SkipWithError("reference failed");
            break;
        }
        qint64 sum = 0;
        int rows = 0;
        while (q.next()) {
            // A user without a policy has a NULL limit, which toLongLong() reads as 0.
            sum += q.value(2).toLongLong() + q.value(3).toLongLong() + q.value(4).toLongLong();
            // Reads the name too, so that the reference also pays for creating the string.
            benchmark::DoNotOptimize(q.value(1).toString());
            ++rows;
        }
        q.finish();
        // Every user of the tenant must appear, with or without content, or the two sides would
        // not list the same set.
        if (rows != kUsers) {
            state.SkipWithError("reference short");
            break;
        }
        benchmark::DoNotOptimize(sum);
    }
}

BENCHMARK(BM_SearchReference)->Iterations(10)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchReconciliation)->Iterations(10)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchService)->Iterations(10)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_account_search: no temporary directory\n");
        return 1;
    }
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    QString err;
    if (!prepare(dir.path(), &err)) {
        std::fprintf(stderr, "bench_account_search: setup failed: %s\n", qPrintable(err));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double ours = reporter.median["BM_SearchService"];
    const double reference = reporter.median["BM_SearchReference"];
    const double reconciliation = reporter.median["BM_SearchReconciliation"];
    // The difference has a meaning only when the search took longer than the reconciliation; the
    // test also keeps the divisor above 0. With 120 ms for the search, 80 ms for the
    // reconciliation and 30 ms for the reference, the listing takes 40 ms and the ratio is 0.750.
    // The medians come from separate runs, so this is an estimate.
    if (ours > reconciliation && reconciliation > 0 && reference > 0)
        std::printf("of which the tenant reconciliation %.3f ms; the listing alone %.3f ms, ratio reference / listing "
                    "%.3f\n",
                    reconciliation, ours - reconciliation, reference / (ours - reconciliation));
    if (ours > 0 && reference > 0)
        std::printf("account storage search over %d users: reference %.3f ms, ours %.3f ms, "
                    "ratio reference / ours %.3f (target >= 0.5)\n",
                    kUsers, reference, ours, reference / ours);
    // Releases the database and then the thread's connections before dir deletes the files on
    // return.
    g_db.reset();
    VyrnDb::releaseThreadConnections();
    return 0;
}

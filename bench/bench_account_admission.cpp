// One account-quota admission (a sender and one recipient) in a tenant of 20 000 users holding 200 000 content
// objects through backing references. Every admission reconciles the whole tenant inside its write transaction;
// the reference is one read pass over the tenant's references joined to their holdings, in the same run. The
// printed ratio reference / ours should stay at 0.25 or above. The same run counts the rows a reconciliation of
// the unchanged tenant writes, which must be 0.
#include "bench_median_reporter.h"
#include "bench_quota_db.h"
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_account_storage.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

// Measures how long an account-quota reservation takes in a large tenant against one joined read
// of the tenant's references and holdings. prepare fills the database and reconciles it once, so
// that the holdings are in place for both benchmarks. main then reconciles again and counts the
// rows written, which has to happen before the benchmarks because admissions write to the same
// connection. All steps share g_db and the tenant and first user id that prepare stores in the
// globals.
constexpr int kUsers = 20000;
constexpr int kObjects = 200000;

VyrnConfig g_config;
std::unique_ptr<VyrnDb> g_db;
qint64 g_tenant = 0;
qint64 g_firstUser = 0;
int g_seq = 0;

bool prepare(const QString& dir, QString* err)
{
    if (!benchBeginQuotaTenant(&g_config, dir, QStringLiteral("quota.db"), kUsers, &g_db, &g_tenant, &g_firstUser, err))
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
    // Spreads the objects evenly: 200 000 over 20 000 users is 10 each, so the first user gets i =
    // 0, 20000, up to 180000. Sizes run from 1000 to 1006 bytes. The owner is computed as an
    // offset from g_firstUser, which requires the user ids to be consecutive.
    for (int i = 0; i < kObjects; ++i) {
        const QString key = QStringLiteral("o%1").arg(i);
        if (!benchRun(object, {key, g_tenant, 1000 + i % 7, key}, err))
            return false;
        // The reference points to the object by its numeric row id, not by the text key, so the id
        // is read right after the insert.
        const qint64 id = object.lastInsertId().toLongLong();
        if (!benchRun(reference, {QStringLiteral("r%1").arg(i), id, g_tenant, key, g_firstUser + i % kUsers}, err))
            return false;
    }
    // The transaction must already be open when benchBeginQuotaTenant returns, since SQLite
    // rejects a COMMIT without one. Keeping all the inserts in it avoids a commit per row.
    if (!q.exec(QStringLiteral("COMMIT"))) {
        *err = q.lastError().text();
        return false;
    }
    q.exec(QStringLiteral("ANALYZE"));
    // prepare inserts no holdings itself, yet the reference joins them. Running this here also
    // leaves main's counted reconciliation with nothing new to do.
    return VyrnAccountStorageService(g_config, db).reconcileTenant(g_tenant, err);
}

void BM_AdmissionService(benchmark::State& state)
{
    QSqlDatabase db = g_db->database();
    // Both offsets must stay below kUsers so that they name existing users; each user asks for
    // 4096 bytes.
    const QMap<qint64, qint64> users{{g_firstUser + 17, 4096}, {g_firstUser + 9000, 4096}};
    for (auto _ : state) {
        VyrnAccountStorageService service(g_config, db);
        // g_seq gives every admission a new key, send:B1, send:B2 and so on. It is global because
        // each repetition calls this function anew, and a repeated key would not ask for a new
        // reservation. Nothing here releases the reservations, so they add up over the 15
        // admissions.
        const AccountQuotaAdmission a =
            service.reserve(g_tenant, QStringLiteral("corp-q"), users, QStringLiteral("send"), QStringLiteral("task"),
                            QStringLiteral("T"), QStringLiteral("send:B%1").arg(++g_seq), QStringLiteral("d"), 3600);
        // An admission counts only with an empty error code and a reservation id; a refused one
        // would be timed as if it had done the work.
        if (!a.errorCode.isEmpty() || a.reservationId.isEmpty()) {
            state.SkipWithError(qPrintable(QStringLiteral("admission failed: ") + a.errorCode));
            break;
        }
        benchmark::DoNotOptimize(a);
    }
}

// One read pass over the tenant's references joined to their holdings.
void BM_AdmissionReference(benchmark::State& state)
{
    QSqlQuery q(g_db->database());
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT r.owner_user_id, r.content_object_id, h.logical_size FROM content_reference r "
                             "JOIN account_content_holding h ON h.tenant_id=r.tenant_id AND h.user_id=r.owner_user_id "
                             "AND h.content_object_id=r.content_object_id WHERE r.tenant_id=?"));
    for (auto _ : state) {
        q.addBindValue(g_tenant);
        if (!q.exec()) {
            state.SkipWithError("reference failed");
            break;
        }
        qint64 sum = 0;
        int rows = 0;
        while (q.next()) {
            sum += q.value(2).toLongLong();
            ++rows;
        }
        q.finish();
        // The inner join drops references without a holding, so fewer than 200 000 rows would mean
        // that the reference did less work than it stands for.
        if (rows != kObjects) {
            state.SkipWithError("reference short");
            break;
        }
        benchmark::DoNotOptimize(sum);
    }
}

BENCHMARK(BM_AdmissionReference)->Iterations(5)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AdmissionService)->Iterations(5)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// SQLite's total_changes() counts the rows inserted, updated or deleted through this connection
// since it was opened. The difference of two calls therefore sees only writes made on g_db's
// connection, which is the one main hands to the reconciliation. A failed query gives -1.
qint64 totalChanges()
{
    QSqlQuery q(g_db->database());
    return q.exec(QStringLiteral("SELECT total_changes()")) && q.next() ? q.value(0).toLongLong() : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_account_admission: no temporary directory\n");
        return 1;
    }
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    QString err;
    if (!prepare(dir.path(), &err)) {
        std::fprintf(stderr, "bench_account_admission: setup failed: %s\n", qPrintable(err));
        return 1;
    }
    const qint64 before = totalChanges();
    if (!VyrnAccountStorageService(g_config, g_db->database()).reconcileTenant(g_tenant, &err)) {
        std::fprintf(stderr, "bench_account_admission: reconciliation failed: %s\n", qPrintable(err));
        return 1;
    }
    const qint64 written = totalChanges() - before;
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double ours = reporter.median["BM_AdmissionService"];
    const double reference = reporter.median["BM_AdmissionReference"];
    std::printf("rows written by reconciling the unchanged tenant: %lld (target 0)\n", static_cast<long long>(written));
    // Larger is better: 50 ms for the reference and 200 ms for the admission give 0.250, just on
    // target.
    if (ours > 0 && reference > 0)
        std::printf("admission in a tenant of %d users and %d held objects: reference %.3f ms, ours %.3f ms, "
                    "ratio reference / ours %.3f (target >= 0.25)\n",
                    kUsers, kObjects, reference, ours, reference / ours);
    // The database object goes first, then this thread's connections, and only on return does dir
    // remove the files beneath them.
    g_db.reset();
    VyrnDb::releaseThreadConnections();
    return 0;
}

// The idle cost of the background content cleanup on a tenant of 100,000 artifacts that are all protected (each keeps
// a live receiver reference), with their files on disk: maintenance cycles are run until the first background plan
// has walked the whole tenant (5,000 artifacts per cycle) and the next cycle has started a new inventory scan and
// plan, as it does for ever on a quiet tenant. The reference in the same run evaluates every artifact with
// evaluateReclaim. Prints the cycles, their total and longest time, and reference / walk.
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "retention/vyrn_retention_service.h"
#include "storage/vyrn_content_ledger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace
{

constexpr int kArtifacts = 100000;

bool exec(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        std::printf("sql failed: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql.left(300)));
        return false;
    }
    return true;
}

double seconds(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

QString counter(qint64 n)
{
    return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ").arg(n);
}

bool writeFiles(const VyrnConfig& config)
{
    const QByteArray bytes(100, 'x');
    for (int i = 1; i <= kArtifacts; ++i) {
        if (i % 100 == 1)
            QDir().mkpath(config.dataRoot + QStringLiteral("/task/%1").arg((i - 1) / 100));
        const QByteArray path =
            QFile::encodeName(config.dataRoot + QStringLiteral("/task/%1/f%2").arg((i - 1) / 100).arg(i));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, bytes.constData(), size_t(bytes.size())) != bytes.size())
            return false;
        ::close(fd);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    VyrnDb db(config);
    if (!benchInitFreshSchema(db))
        return 1;
    QSqlDatabase c = db.database();
    const bool seeded =
        exec(c, QStringLiteral("BEGIN IMMEDIATE")) &&
        exec(c, QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, created_at, updated_at) "
                               "VALUES(1,'corp-bench','Bench',1,1)")) &&
        exec(c, counter(kArtifacts) +
                    QStringLiteral("INSERT INTO content_object(id, object_id, corp_id, tenant_id, origin_kind, "
                                   "origin_key, created_at, updated_at) SELECT i, 'CO'||i, 'corp-bench', 1, 'bench', "
                                   "i, 1, 1 FROM n")) &&
        exec(c, counter(kArtifacts) +
                    QStringLiteral("INSERT INTO content_artifact(id, artifact_id, content_object_id, corp_id, "
                                   "tenant_id, artifact_type, relative_path, physical_size, manifest_state, state, "
                                   "created_at, updated_at) SELECT i, 'CA'||i, i, 'corp-bench', 1, 'final', "
                                   "'task/'||((i-1)/100)||'/f'||i, 100, 'committed', 'durable', 1, 1 FROM n")) &&
        exec(c, counter(kArtifacts) +
                    QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                                   "reference_type, reference_key, active, created_at, updated_at) SELECT 'CR'||i, i, "
                                   "'corp-bench', 1, 'receiver', 'k'||i, 1, 1, 1 FROM n")) &&
        exec(c, QStringLiteral("COMMIT")) && exec(c, QStringLiteral("ANALYZE"));
    if (!seeded || !writeFiles(config)) {
        std::printf("set-up failed\n");
        return 1;
    }

    int eligible = 0;
    const double reference = seconds([&] {
        VyrnContentLedgerService ledger(config, c);
        for (int i = 1; i <= kArtifacts; ++i)
            eligible += ledger.evaluateReclaim(i).eligible ? 1 : 0;
    });

    VyrnRetentionService service(config, c);
    QString err;
    // Cycles until the first plan has walked the whole tenant and the next cycle has started a new one.
    double total = 0, longest = 0, steady = 0;
    int cycles = 0, steadyCycles = 0;
    const auto plans = [&] {
        QSqlQuery q(c);
        return q.exec(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_plan")) && q.next() ? q.value(0).toInt()
                                                                                                   : -1;
    };
    while (cycles < 40 && plans() < 2) {
        int handled = 0;
        const double t = seconds([&] { handled = service.runContentCleanupScheduler(&err); });
        if (handled < 0) {
            std::printf("cycle %d failed: %s\n", cycles + 1, qPrintable(err));
            return 1;
        }
        ++cycles;
        total += t;
        longest = std::max(longest, t);
        if (cycles > 1 && plans() < 2) {
            steady += t;
            ++steadyCycles;
        }
    }
    std::printf("idle walk of %d protected artifacts: %d maintenance cycles until a new plan starts, %.3f s in all; "
                "longest cycle (new inventory scan and plan) %.3f s, the others %.3f s on average\n",
                kArtifacts, cycles, total, longest, steadyCycles ? steady / steadyCycles : 0.0);
    std::printf("reference (evaluate every artifact, %d eligible) %.3f s; ratio reference/walk %.2f\n", eligible,
                reference, reference / total);
    return 0;
}

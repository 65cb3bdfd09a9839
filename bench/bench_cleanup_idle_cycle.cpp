// One idle cycle of the background content cleanup on a tenant of 100,000 artifacts that are all protected (each
// keeps a live receiver reference), with their files on disk: the scheduler prunes, runs the expiry pass, and, since
// the previous cycle's plan finished, walks the tenant again with a new inventory scan and a new plan that finds
// nothing to reclaim. The reference in the same run evaluates every artifact with evaluateReclaim. Prints the cycle's
// time, the reference's, and reference / cycle, so the cost of walking a quiet tenant every maintenance run is known.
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
            QDir().mkpath(config.dataRoot + QStringLiteral("/task/%1").arg(i / 100));
        const QByteArray path = QFile::encodeName(config.dataRoot + QStringLiteral("/task/%1/f%2").arg(i / 100).arg(i));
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
                                   "'task/'||(i/100)||'/f'||i, 100, 'committed', 'durable', 1, 1 FROM n")) &&
        exec(c, counter(kArtifacts) +
                    QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                                   "reference_type, reference_key, active, created_at, updated_at) SELECT 'CR'||i, i, "
                                   "'corp-bench', 1, 'receiver', 'k'||i, 1, 1, 1 FROM n")) &&
        exec(c, QStringLiteral("COMMIT")) && exec(c, QStringLiteral("ANALYZE")) && writeFiles(config);
    if (!seeded)
        return 1;

    int eligible = 0;
    const double reference = seconds([&] {
        VyrnContentLedgerService ledger(config, c);
        for (int i = 1; i <= kArtifacts; ++i)
            eligible += ledger.evaluateReclaim(i).eligible ? 1 : 0;
    });

    VyrnRetentionService service(config, c);
    QString err;
    // The first cycle finds the tenant without a plan; the next ones are the steady idle state.
    for (int cycle = 1; cycle <= 3; ++cycle) {
        int handled = 0;
        const double t = seconds([&] { handled = service.runContentCleanupScheduler(&err); });
        if (handled < 0) {
            std::printf("cycle %d failed: %s\n", cycle, qPrintable(err));
            return 1;
        }
        std::printf("cycle %d: %.3f s (%d tenant), reference (evaluate every artifact, %d eligible) %.3f s, ratio "
                    "reference/cycle %.2f\n",
                    cycle, t, handled, eligible, reference, reference / t);
    }
    QSqlQuery q(c);
    q.exec(QStringLiteral("SELECT COUNT(*), SUM(state='completed') FROM maintenance_cleanup_plan"));
    if (q.next())
        std::printf("plans: %lld, completed without candidates: %lld\n", q.value(0).toLongLong(),
                    q.value(1).toLongLong());
    return 0;
}

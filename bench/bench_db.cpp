// Cost of the per-use database handle: build a VyrnDb, open it, run one indexed SELECT, destroy it, against the
// same SELECT on a connection that stays open. The database is a real version-85 one (every table and trigger of
// the schema, so the schema parse a fresh connection pays is the real one) plus a 100k-row indexed table.
//
// Prints the ratio per-use / long-lived (1.0 would mean the handle costs nothing), and the same for a handle
// whose connection is closed after each use (what every use cost before idle connections were reused).
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariant>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr int kRows = 100000;
VyrnConfig g_config;

bool prepareDatabase(const QString& dir, QString* err)
{
    g_config.nodeId = QStringLiteral("bench");
    g_config.dbPath = dir + QStringLiteral("/bench.db");
    g_config.tenant.mode = QStringLiteral("single");
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    {
        VyrnDb db(g_config);
        if (!db.initFreshSchema(err))
            return false;
        QSqlDatabase c = db.database();
        QSqlQuery q(c);
        if (!q.exec(QStringLiteral("CREATE TABLE bench_item(id INTEGER PRIMARY KEY, owner_id INTEGER NOT NULL, "
                                   "name TEXT NOT NULL, size INTEGER NOT NULL)")) ||
            !q.exec(QStringLiteral("CREATE INDEX idx_bench_item_owner_name ON bench_item(owner_id, name)"))) {
            *err = q.lastError().text();
            return false;
        }
        c.transaction();
        QSqlQuery ins(c);
        ins.prepare(QStringLiteral("INSERT INTO bench_item(owner_id, name, size) VALUES(?, ?, ?)"));
        for (int i = 0; i < kRows; ++i) {
            ins.addBindValue(i % 1000);
            ins.addBindValue(QStringLiteral("file-%1").arg(i));
            ins.addBindValue(i);
            if (!ins.exec()) {
                *err = ins.lastError().text();
                return false;
            }
        }
        ins.finish();
        c.commit();
    }
    VyrnDb::releaseThreadConnections();
    return true;
}

int selectOne(const QSqlDatabase& db)
{
    const int i = int(QRandomGenerator::global()->bounded(kRows));
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT size FROM bench_item WHERE owner_id = ? AND name = ?"));
    q.addBindValue(i % 1000);
    q.addBindValue(QStringLiteral("file-%1").arg(i));
    if (!q.exec() || !q.next())
        return -1;
    return q.value(0).toInt();
}

void BM_LongLivedConnection(benchmark::State& state)
{
    const QString name = QStringLiteral("bench-") + QUuid::createUuid().toString(QUuid::Id128);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(g_config.dbPath);
        db.open();
        for (auto _ : state)
            benchmark::DoNotOptimize(selectOne(db));
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

void BM_PerUseHandle(benchmark::State& state)
{
    for (auto _ : state) {
        VyrnDb db(g_config);
        if (!db.open()) {
            state.SkipWithError("open failed");
            break;
        }
        benchmark::DoNotOptimize(selectOne(db.database()));
    }
    VyrnDb::releaseThreadConnections();
}

void BM_PerUseHandleFreshConnection(benchmark::State& state)
{
    for (auto _ : state) {
        {
            VyrnDb db(g_config);
            if (!db.open()) {
                state.SkipWithError("open failed");
                break;
            }
            benchmark::DoNotOptimize(selectOne(db.database()));
        }
        VyrnDb::releaseThreadConnections();
    }
}

BENCHMARK(BM_LongLivedConnection)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PerUseHandle)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_PerUseHandleFreshConnection)->Threads(1)->Threads(4)->UseRealTime();

// Keeps each run's time per iteration so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                perIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

} // namespace

int main(int argc, char** argv)
{
    // Before the first connection of the process, as the server does at start-up.
    VyrnDb::configureSqliteProcess();
    QTemporaryDir dir;
    QString err;
    if (!dir.isValid() || !prepareDatabase(dir.path(), &err)) {
        std::fprintf(stderr, "bench_db: cannot prepare the database: %s\n", qPrintable(err));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* threads : {"threads:1", "threads:4"}) {
        const auto ref = reporter.perIteration.find(std::string("BM_LongLivedConnection/real_time/") + threads);
        if (ref == reporter.perIteration.end() || ref->second <= 0)
            continue;
        for (const char* bm : {"BM_PerUseHandle", "BM_PerUseHandleFreshConnection"}) {
            const auto it = reporter.perIteration.find(std::string(bm) + "/real_time/" + threads);
            if (it != reporter.perIteration.end())
                std::printf("ratio %s / BM_LongLivedConnection (%s): %.2f\n", bm, threads, it->second / ref->second);
        }
    }
    benchmark::Shutdown();
    return 0;
}

// Cost of the account-policy read on every tenant bearer check. The gate (authorizeDeclaredRequest on a
// bearer_session route) authenticates a session of a tenant with 10 000 active users, once with the policy read
// (ensure the row, read it, and the SMS readiness scan over every active user) and once with it switched off
// through the benchmark seam. Prints requests per second of each and the ratio with / without, and, for
// comparison, the rate with the read when an index covers the readiness scan.
#include "auth/vyrn_auth.h"
#include "auth/vyrn_auth_session.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_auth_gate.h"
#include "gateway/vyrn_http_meta.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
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

constexpr int kUsers = 10000;
VyrnConfig g_config;
VyrnHttpRequestMeta g_meta;

QString schemaFile()
{
    const QString found = VyrnDb::schemaFilePath();
    if (!found.isEmpty())
        return found;
    return QFileInfo(QStringLiteral(__FILE__)).absoluteDir().absoluteFilePath(QStringLiteral("../sql/zulvas.sql"));
}

bool exec(QSqlDatabase db, const QString& sql, const QVariantList& values, QString* err)
{
    QSqlQuery q(db);
    if (!q.prepare(sql)) {
        *err = q.lastError().text();
        return false;
    }
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        *err = q.lastError().text();
        return false;
    }
    return true;
}

// A tenant "C1" with kUsers active users (all with a valid mobile number) and one session of the first.
bool prepare(const QString& dir, QString* err)
{
    g_config.configPath = dir + QStringLiteral("/zulvas.json");
    g_config.nodeId = QStringLiteral("node-bench");
    g_config.dataRoot = dir + QStringLiteral("/data");
    g_config.dbPath = dir + QStringLiteral("/zulvas.db");
    g_config.tenant.mode = QStringLiteral("single");
    g_config.tenant.corpId = QStringLiteral("C1");
    g_config.auth.sessionPepper = QByteArrayLiteral("bench-session-pepper");
    g_config.auth.passwordPepper = QByteArrayLiteral("bench-password-pepper");
    VyrnDb::setSchemaFileOverride(schemaFile());
    {
        VyrnDb init(g_config);
        if (!init.initFreshSchema(err))
            return false;
    }
    VyrnDb db(g_config);
    if (!db.open(err))
        return false;
    const QSqlDatabase conn = db.database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (!exec(conn, QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                   "VALUES('C1','C1',0,?,?)"),
              {now, now}, err))
        return false;
    if (!exec(conn, QStringLiteral("BEGIN"), {}, err))
        return false;
    for (int i = 0; i < kUsers; ++i) {
        if (!exec(conn, QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, mobile, role, status, "
                                       "created_at, updated_at) VALUES('C1',1,?,?,'user',0,?,?)"),
                  {QStringLiteral("user%1").arg(i), QStringLiteral("1381234%1").arg(i, 4, 10, QLatin1Char('0')), now,
                   now},
                  err))
            return false;
    }
    if (!exec(conn, QStringLiteral("COMMIT"), {}, err))
        return false;

    AuthUser user;
    user.userId = 1;
    user.tenantId = 1;
    user.corpId = QStringLiteral("C1");
    VyrnAuth auth(g_config, conn);
    VyrnIssuedSession session;
    if (!auth.issueSession(user, &session, err))
        return false;
    g_meta.path = QStringLiteral("/api/v2/organization-access/account-security-policy/read");
    g_meta.method = QStringLiteral("POST");
    g_meta.authorization = QByteArrayLiteral("Bearer ") + session.token.toUtf8();
    g_meta.clientIp = QStringLiteral("127.0.0.1");
    return true;
}

void runGate(benchmark::State& state, bool policyRead)
{
    setBearerPolicyReadForBenchmark(policyRead);
    for (auto _ : state) {
        AuthUser caller;
        QString err;
        int status = 0;
        if (!authorizeDeclaredRequest(g_config, g_meta, &caller, &err, &status)) {
            state.SkipWithError(err.toStdString().c_str());
            break;
        }
        benchmark::DoNotOptimize(caller.userId);
    }
    setBearerPolicyReadForBenchmark(true);
    state.SetItemsProcessed(state.iterations());
}

void BM_GateWithPolicyRead(benchmark::State& state)
{
    runGate(state, true);
}
void BM_GateWithoutPolicyRead(benchmark::State& state)
{
    runGate(state, false);
}
// What an index covering the readiness scan (tenant, status, mobile) would buy; the schema has none, so the index
// exists only while this run lasts.
void BM_GateWithPolicyReadCoveringIndex(benchmark::State& state)
{
    VyrnDb db(g_config);
    QString err;
    if (!db.open(&err) ||
        !exec(db.database(),
              QStringLiteral("CREATE INDEX IF NOT EXISTS bench_app_user_readiness "
                             "ON app_user(tenant_id, status, mobile)"),
              {}, &err)) {
        state.SkipWithError(err.toStdString().c_str());
        return;
    }
    runGate(state, true);
    exec(db.database(), QStringLiteral("DROP INDEX IF EXISTS bench_app_user_readiness"), {}, &err);
}
BENCHMARK(BM_GateWithPolicyRead)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GateWithoutPolicyRead)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_GateWithPolicyReadCoveringIndex)->UseRealTime()->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
                perIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> perIteration;
};

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    QString err;
    if (!dir.isValid() || !prepare(dir.path(), &err)) {
        std::fprintf(stderr, "bench_auth_policy: setup failed: %s\n", qPrintable(err));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto with = reporter.perIteration.find("BM_GateWithPolicyRead/min_time:2.000/real_time");
    const auto without = reporter.perIteration.find("BM_GateWithoutPolicyRead/min_time:2.000/real_time");
    if (with == reporter.perIteration.end() || without == reporter.perIteration.end() || with->second <= 0 ||
        without->second <= 0) {
        std::fprintf(stderr, "bench_auth_policy: a run is missing\n");
        for (const auto& [name, t] : reporter.perIteration)
            std::fprintf(stderr, "  %s %.1f\n", name.c_str(), t);
        return 1;
    }
    // Times are in nanoseconds per request.
    std::printf("tenant of %d active users\n", kUsers);
    std::printf("with policy read:    %.0f requests/s\n", 1e9 / with->second);
    std::printf("without policy read: %.0f requests/s\n", 1e9 / without->second);
    std::printf("ratio with/without:  %.3f\n", without->second / with->second);
    const auto indexed = reporter.perIteration.find("BM_GateWithPolicyReadCoveringIndex/min_time:2.000/real_time");
    if (indexed != reporter.perIteration.end() && indexed->second > 0)
        std::printf("with policy read and a covering readiness index: %.0f requests/s\n", 1e9 / indexed->second);
    return 0;
}

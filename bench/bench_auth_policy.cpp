// Cost of the account-policy read on every tenant bearer check, and of the session activity cache.
//
// The gate (authorizeDeclaredRequest on a bearer_session route) authenticates a session of a tenant of 1, 10 000
// and 100 000 active users, each once with the policy read (the policy document with its SMS readiness figures
// over every active user of the tenant) and once with it switched off through the benchmark seam. Prints
// requests per second of each, the ratio with / without per tenant, and the rate of the largest tenant against the
// one-user tenant: all near 1 when the read costs the same whatever the tenant's size.
//
// The activity cache is touched once per bearer check; a touch with 100 000 live sessions in the cache is compared
// with one at 1 000.
#include "bench_schema.h"
#include "auth/vyrn_auth.h"
#include "auth/vyrn_auth_session.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "gateway/vyrn_auth_gate.h"
#include "core/vyrn_http_meta.h"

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
#include <string>

namespace {

constexpr int kTenantSizes[] = {1, 10000, 100000};
VyrnConfig g_config;
std::map<int, VyrnHttpRequestMeta> g_metaBySize;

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

// One tenant per size, "T<size>", with that many active users (all with a valid mobile number), and one session
// of its first user.
bool prepare(const QString& dir, QString* err)
{
    g_config.configPath = dir + QStringLiteral("/zulvas.json");
    g_config.nodeId = QStringLiteral("node-bench");
    g_config.dataRoot = dir + QStringLiteral("/data");
    g_config.dbPath = dir + QStringLiteral("/zulvas.db");
    g_config.tenant.mode = QStringLiteral("multi");
    g_config.auth.sessionPepper = QByteArrayLiteral("bench-session-pepper");
    g_config.auth.passwordPepper = QByteArrayLiteral("bench-password-pepper");
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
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
    for (const int size : kTenantSizes) {
        const QString corp = QStringLiteral("T%1").arg(size);
        if (!exec(conn, QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                       "VALUES(?,?,0,?,?)"),
                  {corp, corp, now, now}, err))
            return false;
        QSqlQuery tenant(conn);
        if (!tenant.exec(QStringLiteral("SELECT last_insert_rowid()")) || !tenant.next()) {
            *err = tenant.lastError().text();
            return false;
        }
        const qint64 tenantId = tenant.value(0).toLongLong();
        tenant.finish();
        if (!exec(conn, QStringLiteral("BEGIN"), {}, err))
            return false;
        QSqlQuery insert(conn);
        if (!insert.prepare(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, mobile, role, status, "
                                           "created_at, updated_at) VALUES(?,?,?,?,'user',0,?,?)"))) {
            *err = insert.lastError().text();
            return false;
        }
        qint64 firstUser = 0;
        for (int i = 0; i < size; ++i) {
            insert.bindValue(0, corp);
            insert.bindValue(1, tenantId);
            insert.bindValue(2, QStringLiteral("user%1").arg(i));
            insert.bindValue(3, QStringLiteral("138%1").arg(i, 8, 10, QLatin1Char('0')));
            insert.bindValue(4, now);
            insert.bindValue(5, now);
            if (!insert.exec()) {
                *err = insert.lastError().text();
                return false;
            }
            if (i == 0)
                firstUser = insert.lastInsertId().toLongLong();
        }
        insert.finish();
        if (!exec(conn, QStringLiteral("COMMIT"), {}, err))
            return false;

        AuthUser user;
        user.userId = firstUser;
        user.tenantId = tenantId;
        user.corpId = corp;
        VyrnAuth auth(g_config, conn);
        VyrnIssuedSession session;
        if (!auth.issueSession(user, &session, err))
            return false;
        VyrnHttpRequestMeta meta;
        meta.path = QStringLiteral("/api/v2/identity-session/sessions/read-current-user");
        meta.method = QStringLiteral("POST");
        meta.authorization = QByteArrayLiteral("Bearer ") + session.token.toUtf8();
        meta.clientIp = QStringLiteral("127.0.0.1");
        g_metaBySize[size] = meta;
    }
    return true;
}

void BM_Gate(benchmark::State& state)
{
    const VyrnHttpRequestMeta& meta = g_metaBySize[int(state.range(0))];
    const bool policyRead = state.range(1) != 0;
    setBearerPolicyReadForBenchmark(policyRead);
    for (auto _ : state) {
        AuthUser caller;
        QString err;
        int status = 0;
        if (!authorizeDeclaredRequest(g_config, meta, &caller, &err, &status)) {
            state.SkipWithError(err.toStdString().c_str());
            break;
        }
        benchmark::DoNotOptimize(caller.userId);
    }
    setBearerPolicyReadForBenchmark(true);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Gate)
    ->ArgNames({"users", "policy"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->UseRealTime()
    ->MinTime(1.0);

// Touches of live sessions with the cache holding range(0) of them, as the bearer check makes them: the key built
// from the configuration and the session id, the clock moving on a second every thousand requests.
void BM_TouchActivity(benchmark::State& state)
{
    resetSessionActivityCacheForTesting();
    const int sessions = int(state.range(0));
    const qint64 start = 1'000'000;
    QStringList ids;
    for (int i = 0; i < sessions; ++i) {
        ids << QStringLiteral("session-%1").arg(i);
        touchSessionActivity(sessionActivityKey(g_config, QStringLiteral("tenant"), ids.back()), start, start, 0,
                             86400);
    }
    qint64 touches = 0;
    int i = 0;
    for (auto _ : state) {
        const qint64 now = start + touches++ / 1000;
        benchmark::DoNotOptimize(touchSessionActivity(
            sessionActivityKey(g_config, QStringLiteral("tenant"), ids.at(i)), start, now, 0, 86400));
        i = (i + 7919) % sessions;
    }
    resetSessionActivityCacheForTesting();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TouchActivity)->ArgName("sessions")->Arg(1000)->Arg(100000)->MinTime(0.5);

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
    double find(const std::string& prefix) const
    {
        for (const auto& [name, t] : perIteration) {
            if (name.rfind(prefix, 0) == 0 && t > 0)
                return t;
        }
        return 0;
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
    // Times are in nanoseconds per request.
    auto gate = [&](int users, bool policy) {
        return reporter.find("BM_Gate/users:" + std::to_string(users) + "/policy:" + (policy ? "1" : "0") + "/");
    };
    double withOne = 0;
    double withLargest = 0;
    for (const int users : kTenantSizes) {
        const double with = gate(users, true);
        const double without = gate(users, false);
        if (with <= 0 || without <= 0)
            continue;
        std::printf("tenant of %d active users: with policy read %.0f requests/s, without %.0f requests/s, "
                    "ratio with/without %.3f\n",
                    users, 1e9 / with, 1e9 / without, without / with);
        if (users == 1)
            withOne = with;
        if (users == 100000)
            withLargest = with;
    }
    if (withOne > 0 && withLargest > 0)
        std::printf("ratio tenant of 100000 / tenant of 1 (with policy read): %.3f\n", withOne / withLargest);
    const double touchSmall = reporter.find("BM_TouchActivity/sessions:1000/");
    const double touchLarge = reporter.find("BM_TouchActivity/sessions:100000/");
    if (touchSmall > 0 && touchLarge > 0)
        std::printf("activity touch cost at 100000 sessions / at 1000: %.2f\n", touchLarge / touchSmall);
    return 0;
}

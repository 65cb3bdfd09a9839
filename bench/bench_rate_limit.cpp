// Cost of the rate-limit runtime on its hot paths, each against the bare statements it must run, on the same
// connection of the same file: (a) counting one request of a user under two "requests" rules against a raw rule
// SELECT, BEGIN IMMEDIATE, two bucket reads and upserts and COMMIT; (b) a transfer lease opened and released with
// an unknown count against the raw reads and writes of both transactions; (c) the no-rule path against a bare
// prepared rule SELECT. Prints ref/(a) (target at least 0.6), ref/(b) (at least 0.5), ref/(c) (at least 0.8).
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "policy/vyrn_rate_limit.h"

#include <benchmark/benchmark.h>

#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>
#include <QVariant>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr int kCalls = 3000;

// Members are destroyed in reverse order, so the handle goes before the config it was built from.
struct Db {
    VyrnConfig config;
    std::unique_ptr<VyrnDb> handle;
};
std::map<std::string, Db> g_dbs;  // "rules" (two request rules and one byte rule), "none"
QTemporaryDir* g_dir = nullptr;
AuthUser g_user;
// Simulated time in milliseconds, shared by the benchmarks and only moved forward: by 10 per
// service clock read or lease reference iteration. The start is a whole minute, since 1700000040
// seconds divide by 60 without remainder.
qint64 g_clockMs = 1700000040000LL;

// The single placeholder is the tenant. Disabled policies are filtered out, and the seed rows in
// prepare don't set enabled, so they depend on the schema default to be seen here.
const QString kRuleSql = QStringLiteral(
    "SELECT policy_id, direction, subject_type, IFNULL(subject_key,''), metric, limit_value, window_seconds, mode, "
    "timezone, schedule_json, exception_json FROM rate_limit_policy WHERE tenant_id=? AND enabled=1 "
    "ORDER BY priority, policy_id, id");

// Runs one prepared statement to the end with fresh values, which must be listed in the order of
// its placeholders. An INSERT or UPDATE yields no rows, so the read loop ends at once and the same
// helper serves reads and writes. Returns false when execution fails.
bool run(QSqlQuery& q, const QVariantList& values)
{
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values.at(i));
    if (!q.exec())
        return false;
    // SQLite produces rows as they are stepped through, so they have to be fetched for their cost
    // to count. DoNotOptimize keeps the compiler from dropping the read.
    while (q.next())
        benchmark::DoNotOptimize(q.value(0));
    q.finish();
    return true;
}

bool prepare(const std::string& name, bool withRules, QString* err)
{
    Db& d = g_dbs[name];
    d.config.nodeId = QStringLiteral("node-bench");
    d.config.dataRoot = g_dir->path() + QStringLiteral("/data-") + QString::fromStdString(name);
    d.config.dbPath = g_dir->path() + QStringLiteral("/rate-") + QString::fromStdString(name) + QStringLiteral(".db");
    d.config.tenant.mode = QStringLiteral("single");
    d.config.tenant.corpId = QStringLiteral("C1");
    d.config.supervision.role = QStringLiteral("none");
    {
        // The instance that creates the schema lives only in this block, so it is gone before the
        // lasting handle opens the same file.
        VyrnDb init(d.config);
        if (!init.initFreshSchema(err))
            return false;
    }
    d.handle = std::make_unique<VyrnDb>(d.config);
    if (!d.handle->open(err))
        return false;
    QSqlQuery q(d.handle->database());
    QStringList sql{QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                   "VALUES('C1','C1',0,1,1)")};
    if (withRules) {
        // A limit of 10^12 lies far above the 30000 download requests that the two counting
        // benchmarks make together, so the count never comes near it. R1 and R2 apply to downloads
        // and B1 to uploads, which keeps request counting and leases on separate rules.
        sql << QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, "
                              "subject_type, metric, limit_value, window_seconds, mode, created_at, updated_at) VALUES "
                              "('C1',1,'R1','r','download','all','requests',1000000000000,3600,'shared',1,1),"
                              "('C1',1,'R2','r','download','all','requests',1000000000000,60,'exclusive',1,1),"
                              "('C1',1,'B1','b','upload','all','bytes',1000000000000,1,'shared',1,1)");
    }
    for (const QString& s : sql) {
        if (!q.exec(s)) {
            *err = q.lastError().text();
            return false;
        }
    }
    return true;
}

// A new service is built for every call, so its construction is part of the measured cost, while
// the connection is reused. The clock lambda needs no capture because g_clockMs is global; the
// second callback does nothing.
VyrnRateLimitService service(Db& d)
{
    VyrnRateLimitService s(d.config, d.handle->database());
    // Each call a little later, so one lease's reserved millisecond never blocks the next.
    s.setClock([] { return g_clockMs += 10; }, [](int) {});
    return s;
}

void BM_RequestReference(benchmark::State& state)
{
    QSqlDatabase conn = g_dbs["rules"].handle->database();
    QSqlQuery rules(conn), begin(conn), read(conn), upsert(conn), commit(conn);
    rules.setForwardOnly(true);
    read.setForwardOnly(true);
    rules.prepare(kRuleSql);
    read.prepare(QStringLiteral(
        "SELECT window_started_at, consumed, expires_at FROM rate_limit_bucket WHERE tenant_id=? AND policy_id=? AND "
        "subject_bucket=? AND direction=? AND metric=? AND expires_at>? ORDER BY expires_at DESC, id DESC LIMIT 1"));
    // The conflict key includes window_started_at: a second request in the same window adds to
    // consumed, while a new window gets its own row. MAX keeps an expiry from moving backwards.
    upsert.prepare(QStringLiteral(
        "INSERT INTO rate_limit_bucket(corp_id, tenant_id, policy_id, subject_bucket, direction, metric, "
        "window_started_at, consumed, expires_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,strftime('%s','now')) "
        "ON CONFLICT(tenant_id, policy_id, subject_bucket, direction, metric, window_started_at) DO UPDATE SET "
        "consumed=consumed+excluded.consumed, expires_at=MAX(expires_at, excluded.expires_at), "
        "updated_at=excluded.updated_at"));
    // Read once, so all iterations hit the same window: the first may insert a row and the rest
    // update it. At 1700000040 the window starts at that very second and the row expires at
    // 1700003640; at 1700000047 the start would still be 1700000040.
    const qint64 nowS = g_clockMs / 1000;
    for (auto _ : state) {
        bool ok = run(rules, {1}) && begin.exec(QStringLiteral("BEGIN IMMEDIATE"));
        for (const char* policy : {"R1", "R2"}) {
            // R1 is seeded as shared and R2 as exclusive, so the first counts in one common bucket
            // and the second in the caller's own, which ends in the username of g_user.
            const QString bucket = QLatin1String(policy) == QLatin1String("R1") ? QStringLiteral("shared")
                                                                                 : QStringLiteral("user:caller");
            ok = ok && run(read, {1, QString::fromLatin1(policy), bucket, QStringLiteral("download"),
                                  QStringLiteral("requests"), nowS});
            ok = ok && run(upsert, {QStringLiteral("C1"), 1, QString::fromLatin1(policy), bucket,
                                    QStringLiteral("download"), QStringLiteral("requests"), nowS - nowS % 60, 1,
                                    nowS + 3600});
        }
        // SkipWithError only marks the run as failed and does not leave the loop, hence the break.
        if (!ok || !commit.exec(QStringLiteral("COMMIT"))) {
            state.SkipWithError("reference statement failed");
            break;
        }
    }
}

void BM_ConsumeUserRequest(benchmark::State& state)
{
    Db& d = g_dbs["rules"];
    for (auto _ : state) {
        VyrnRateLimitService s = service(d);
        QString err;
        qint64 wait = 0;
        if (!s.consumeUserRequest(g_user, QStringLiteral("download"), &err, &wait)) {
            state.SkipWithError(err.toStdString().c_str());
            break;
        }
    }
}

// Opens and releases one lease per iteration in two transactions, with the first COMMIT and the
// second BEGIN IMMEDIATE in the middle of the chain. Lease and reservation rows are not deleted,
// so both tables grow by one row per iteration.
void BM_LeaseReference(benchmark::State& state)
{
    QSqlDatabase conn = g_dbs["rules"].handle->database();
    QSqlQuery rules(conn), tx(conn), active(conn), schedule(conn), lease(conn), upsert(conn), reservation(conn),
        readLease(conn), releaseLease(conn);
    rules.prepare(kRuleSql);
    // Normally finds no row, because each iteration releases the lease it inserted before the next
    // one looks.
    active.prepare(QStringLiteral("SELECT lease_id, owner_process_id, owner_process_identity, created_at, owner_key, "
                                  "expires_at FROM rate_limit_transfer_lease WHERE tenant_id=? AND direction=? AND "
                                  "state='active' LIMIT 1"));
    schedule.prepare(QStringLiteral("SELECT next_available_at_ms FROM rate_limit_schedule WHERE tenant_id=? AND "
                                    "policy_id=? AND subject_bucket=? AND direction=? LIMIT 1"));
    lease.prepare(QStringLiteral(
        "INSERT INTO rate_limit_transfer_lease(lease_id, corp_id, tenant_id, direction, owner_type, owner_key, "
        "owner_process_id, owner_process_identity, expected_bytes, bytes_per_second, state, expires_at, created_at, "
        "updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,'active',?,?,?)"));
    upsert.prepare(QStringLiteral(
        "INSERT INTO rate_limit_schedule(corp_id, tenant_id, policy_id, subject_bucket, direction, "
        "next_available_at_ms, updated_at) VALUES(?,?,?,?,?,?,strftime('%s','now')) ON CONFLICT(tenant_id, "
        "policy_id, subject_bucket, direction) DO UPDATE SET corp_id=excluded.corp_id, "
        "next_available_at_ms=excluded.next_available_at_ms, updated_at=excluded.updated_at"));
    reservation.prepare(QStringLiteral(
        "INSERT INTO rate_limit_transfer_reservation(lease_id, policy_id, subject_bucket, direction, limit_value, "
        "window_seconds, reserved_from_ms, reserved_until_ms) VALUES(?,?,?,?,?,?,?,?)"));
    readLease.prepare(QStringLiteral(
        "SELECT expected_bytes, tenant_id FROM rate_limit_transfer_lease WHERE lease_id=? AND state='active'"));
    releaseLease.prepare(QStringLiteral("UPDATE rate_limit_transfer_lease SET state=?, released_at=?, "
                                        "release_reason=?, updated_at=? WHERE lease_id=? AND state='active'"));
    for (auto _ : state) {
        const qint64 now = g_clockMs += 10;  // the clock the service runs on, so its schedules stay free
        const QString id = QStringLiteral("RL") + QUuid::createUuid().toString(QUuid::Id128).toUpper();
        // Lease times are in seconds, schedules and reservations in milliseconds. With now =
        // 1700000050010 the lease expires at 1700000051, the slot is reserved until 1700000050011,
        // and the next iteration at 1700000050020 finds the schedule free.
        bool ok = run(rules, {1}) && tx.exec(QStringLiteral("BEGIN IMMEDIATE")) &&
                  run(active, {1, QStringLiteral("upload")}) &&
                  run(schedule, {1, QStringLiteral("B1"), QStringLiteral("shared"), QStringLiteral("upload")}) &&
                  run(lease, {id, QStringLiteral("C1"), 1, QStringLiteral("upload"), QStringLiteral("nginx_upload"),
                              QStringLiteral("k"), 1, QStringLiteral("i"), 1, 1000000000000LL, now / 1000 + 1,
                              now / 1000, now / 1000}) &&
                  run(upsert, {QStringLiteral("C1"), 1, QStringLiteral("B1"), QStringLiteral("shared"),
                               QStringLiteral("upload"), now + 1}) &&
                  run(reservation, {id, QStringLiteral("B1"), QStringLiteral("shared"), QStringLiteral("upload"),
                                    1000000000000LL, 1, now, now + 1}) &&
                  tx.exec(QStringLiteral("COMMIT")) && tx.exec(QStringLiteral("BEGIN IMMEDIATE")) &&
                  run(readLease, {id}) &&
                  run(releaseLease, {QStringLiteral("released"), now / 1000, QStringLiteral("done"), now / 1000, id}) &&
                  tx.exec(QStringLiteral("COMMIT"));
        if (!ok) {
            state.SkipWithError("reference statement failed");
            break;
        }
    }
}

void BM_OpenAndRelease(benchmark::State& state)
{
    Db& d = g_dbs["rules"];
    const qint64 pid = ::getpid();
    for (auto _ : state) {
        VyrnRateLimitService s = service(d);
        QString id, err, reason;
        qint64 rate = 0, wait = 0;
        // The rate starts at 0 and is expected to come from the byte rule B1, so a lease opened
        // without one is treated as a failure. Release runs only after a successful open, because
        // it needs the id.
        if (!s.openUserTransferLease(g_user, QStringLiteral("upload"), 1, QStringLiteral("nginx_upload"),
                                     QStringLiteral("k"), pid, &id, &rate, &err, &wait, &reason) ||
            rate == 0 || !s.releaseTransferLease(id, QStringLiteral("done"), &err, -1)) {
            state.SkipWithError(err.toStdString().c_str());
            break;
        }
    }
}

void BM_NoRuleReference(benchmark::State& state)
{
    QSqlQuery rules(g_dbs["none"].handle->database());
    rules.setForwardOnly(true);
    rules.prepare(kRuleSql);
    for (auto _ : state) {
        if (!run(rules, {1})) {
            state.SkipWithError("reference statement failed");
            break;
        }
    }
}

void BM_NoRule(benchmark::State& state)
{
    Db& d = g_dbs["none"];
    for (auto _ : state) {
        VyrnRateLimitService s = service(d);
        QString err;
        qint64 wait = 0;
        if (!s.consumeUserRequest(g_user, QStringLiteral("download"), &err, &wait)) {
            state.SkipWithError(err.toStdString().c_str());
            break;
        }
    }
}

// Real time is used because waiting for the disk during a commit does not show up in CPU time. By
// default benchmarks run in the order registered, so each service path meets the tables its
// reference has already filled.
BENCHMARK(BM_RequestReference)->Iterations(kCalls)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ConsumeUserRequest)->Iterations(kCalls)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_LeaseReference)->Iterations(kCalls)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_OpenAndRelease)->Iterations(kCalls)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_NoRuleReference)->Iterations(kCalls * 10)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_NoRule)->Iterations(kCalls * 10)->Repetitions(5)->UseRealTime();

// Passes all results on to the console and keeps the medians of the repetitions for main. No
// benchmark sets a time unit, so the values are nanoseconds, which the divisions by 1000 in main
// rely on.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
                median[r.run_name.str()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> median;  // run name -> ns per call
};

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    g_dir = &dir;
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    QString err;
    if (!dir.isValid() || !prepare("rules", true, &err) || !prepare("none", false, &err)) {
        std::fprintf(stderr, "bench_rate_limit: setup failed: %s\n", qPrintable(err));
        g_dbs.clear();
        return 1;
    }
    g_user.userId = 1;
    g_user.tenantId = 1;
    g_user.corpId = QStringLiteral("C1");
    g_user.username = QStringLiteral("caller");
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Run names carry suffixes such as /iterations:3000, so the search goes by prefix. A missing
    // benchmark, for example one left out by a filter flag, gives 0.
    auto find = [&](const std::string& prefix) {
        for (const auto& [name, ns] : reporter.median) {
            if (name.rfind(prefix, 0) == 0)
                return ns;
        }
        return 0.0;
    };
    const double refA = find("BM_RequestReference"), a = find("BM_ConsumeUserRequest");
    const double refB = find("BM_LeaseReference"), b = find("BM_OpenAndRelease");
    // The slash matters: BM_NoRule alone is also the start of BM_NoRuleReference, whose median
    // would be taken for it if the service run were missing.
    const double refC = find("BM_NoRuleReference"), c = find("BM_NoRule/");
    g_dbs.clear();  // the connections close before the statics go
    if (refA <= 0 || a <= 0 || refB <= 0 || b <= 0 || refC <= 0 || c <= 0) {
        std::fprintf(stderr, "bench_rate_limit: a run is missing\n");
        return 1;
    }
    std::printf("median per call: request count %.1f us (raw %.1f), lease open+release %.1f us (raw %.1f), "
                "no rule %.1f us (raw %.1f)\n",
                a / 1000, refA / 1000, b / 1000, refB / 1000, c / 1000, refC / 1000);
    // The ratio falls as the service gets slower: 60 us raw against 100 us gives 0.60, just on
    // target. A missed target shows only in the output; the exit code stays 0.
    std::printf("ratio ref/(a) request count: %.2f (target at least 0.6)\n", refA / a);
    std::printf("ratio ref/(b) lease open+release: %.2f (target at least 0.5)\n", refB / b);
    std::printf("ratio ref/(c) no rule: %.2f (target at least 0.8)\n", refC / c);
    return 0;
}

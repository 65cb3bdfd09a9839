// Cost of the access-rule evaluation that runs before every request of a tenant user. (a) a tenant with 20
// ordinary rules of which the 20th decides; (b) the same tenant with 5 000 per-user whitelist rows of other users
// besides. The reference runs the same rule query as (a) through a raw prepared QSqlQuery, reading every column of
// every row and discarding it. Prints ref/(a) (target at least 0.5) and (a)/(b) (target at least 0.5), and the
// query plan of the rule query.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "policy/vyrn_access_policy.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFileInfo>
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

// Times evaluateAccess on two temporary databases that differ only in their whitelist rows, beside
// a raw pass over the rule query, and prints the ratios of the medians. main first has
// prepareTenant build both databases and store them in g_tenants under their whitelist row count;
// the benchmarks fetch them by that same number. MedianReporter keeps the medians as the runs are
// reported, and main finds them again by name prefix. The database files lie in main's temporary
// directory, so g_tenants has to be emptied before main returns.
constexpr int kEvaluations = 20000;
constexpr int kWhitelisted = 5000;

struct Tenant {
    VyrnConfig config;
    // Declared after config, so it is destroyed before the config it was built from.
    std::unique_ptr<VyrnDb> db;
};
std::map<int, Tenant> g_tenants;  // whitelist rows -> tenant database
QTemporaryDir* g_dir = nullptr;

// The user id 900001 lies above the largest whitelist subject, 5000, so no whitelist row names
// this caller. BM_Reference and printPlan bind the same name and id by hand and have to change
// with it.
const QJsonObject kContext{{QStringLiteral("username"), QStringLiteral("caller")},
                           {QStringLiteral("userId"), QStringLiteral("900001")},
                           {QStringLiteral("corpId"), QStringLiteral("C1")},
                           {QStringLiteral("sourceIp"), QStringLiteral("10.1.2.3")},
                           {QStringLiteral("action"), QStringLiteral("api.read")},
                           {QStringLiteral("method"), QStringLiteral("POST")},
                           {QStringLiteral("path"), QStringLiteral("/api/v2/x")}};

// Binds by position, so values needs one entry per question mark, in statement order. Rebinding
// lets one prepared statement serve all the rule rows.
bool exec(QSqlQuery& q, const QVariantList& values, QString* err)
{
    for (int i = 0; i < values.size(); ++i)
        q.bindValue(i, values.at(i));
    if (!q.exec()) {
        *err = q.lastError().text();
        return false;
    }
    return true;
}

bool prepareTenant(int whitelisted, QString* err)
{
    // operator[] creates the entry on first use. References into a std::map stay valid when the
    // second tenant is inserted, so this one does not move.
    Tenant& t = g_tenants[whitelisted];
    t.config.nodeId = QStringLiteral("node-bench");
    t.config.dataRoot = g_dir->path() + QStringLiteral("/data");
    t.config.dbPath = g_dir->path() + QStringLiteral("/eval-%1.db").arg(whitelisted);
    t.config.tenant.mode = QStringLiteral("single");
    t.config.tenant.corpId = QStringLiteral("C1");
    t.config.supervision.role = QStringLiteral("none");
    {
        // The schema is created through a VyrnDb of its own, which is gone before the long-lived
        // one opens the same file.
        VyrnDb init(t.config);
        if (!init.initFreshSchema(err))
            return false;
    }
    t.db = std::make_unique<VyrnDb>(t.config);
    if (!t.db->open(err))
        return false;
    QSqlDatabase conn = t.db->database();
    QSqlQuery q(conn);
    if (!q.exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                               "VALUES('C1','C1',0,1,1)")) ||
        !conn.transaction()) {
        *err = q.lastError().text();
        return false;
    }
    QSqlQuery rule(conn);
    // Tenant 1 is written into the statement, and BM_Evaluate passes the same 1 to evaluateAccess;
    // the two must agree or no rule is found.
    rule.prepare(QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, "
                                "subject_key, action_key, source_ip, timezone, schedule_json, effect, conditions_json, "
                                "enabled, priority, created_at, updated_at) VALUES('C1', 1, ?, ?, ?, ?, ?, ?, "
                                "'Asia/Shanghai', ?, ?, ?, 1, ?, 1, 1)"));
    // 19 ordinary rules that the caller passes over at different steps, then the one that decides.
    for (int i = 1; i <= 19; ++i) {
        // The remainder picks what keeps the rule from matching: 1 the action (i=5 gets file.*), 2
        // the source address (i=6 gets 192.168.6.*), 3 the schedule, 0 the subject (i=8 gets user
        // other8). Kind 3 has empty conditions, so its schedule alone must rule it out; the others
        // also ask for GET while the caller sends POST.
        const int kind = i % 4;
        const QVariantList values{
            QStringLiteral("A%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("rule %1").arg(i),
            kind == 0 ? QStringLiteral("user") : QStringLiteral("all"),
            kind == 0 ? QVariant(QStringLiteral("other%1").arg(i)) : QVariant(QMetaType::fromType<QString>()),
            kind == 1 ? QStringLiteral("file.*") : QStringLiteral("*"),
            kind == 2 ? QVariant(QStringLiteral("192.168.%1.*").arg(i)) : QVariant(QMetaType::fromType<QString>()),
            kind == 3 ? QStringLiteral(R"({"days":[1,2,3,4,5],"start":"22:00","end":"22:00"})") : QStringLiteral("{}"),
            QStringLiteral("deny"),
            kind == 3 ? QStringLiteral("{}") : QStringLiteral(R"({"method":["GET"]})"), 100 + i};
        if (!exec(rule, values, err))
            return false;
    }
    if (!exec(rule,
              {QStringLiteral("A20"), QStringLiteral("rule 20"), QStringLiteral("all"), QVariant(QMetaType::fromType<QString>()),
               QStringLiteral("api.*"), QStringLiteral("10.1.*"), QStringLiteral("{}"), QStringLiteral("audit"),
               QStringLiteral(R"({"method":["POST"]})"), 200},
              err))
        return false;
    // The subjects are the ids 1 to 5000 and the priority is 10, apart from the 101 to 119 and 200
    // of the ordinary rules.
    for (int i = 1; i <= whitelisted; ++i) {
        const QVariantList values{QStringLiteral("USER-IP-ID-%1").arg(i), QStringLiteral("u%1 IP 白名单").arg(i),
                                  QStringLiteral("user"), QString::number(i), QStringLiteral("*"),
                                  QVariant(QMetaType::fromType<QString>()), QStringLiteral("{}"), QStringLiteral("deny"),
                                  QStringLiteral(R"({"username":"u%1","sourceIpNotIn":["10.0.0.1"]})").arg(i), 10};
        if (!exec(rule, values, err))
            return false;
    }
    // ANALYZE comes after the commit so that the planner's statistics cover the rows just
    // inserted.
    if (!conn.commit() || !q.exec(QStringLiteral("ANALYZE"))) {
        *err = conn.lastError().text();
        return false;
    }
    return true;
}

void BM_Reference(benchmark::State& state)
{
    Tenant& t = g_tenants[0];
    QSqlQuery q(t.db->database());
    // Forward-only mode has to be set before the query is prepared; it spares Qt from caching rows
    // already passed.
    q.setForwardOnly(true);
    q.prepare(accessRuleQueryText());
    qint64 rows = 0;
    for (auto _ : state) {
        // The six values follow the placeholder order of accessRuleQueryText(). printPlan binds
        // the same six, so a change to the query's parameters touches both places.
        q.bindValue(0, 1);
        q.bindValue(1, 1);
        q.bindValue(2, QStringLiteral("900001"));
        q.bindValue(3, 1);
        q.bindValue(4, QStringLiteral("caller"));
        q.bindValue(5, QStringLiteral("900001"));
        // SkipWithError does not leave the loop by itself, hence the break.
        if (!q.exec()) {
            state.SkipWithError(q.lastError().text().toStdString().c_str());
            break;
        }
        while (q.next()) {
            for (int c = 0; c < 10; ++c)
                benchmark::DoNotOptimize(q.value(c).toString());
            ++rows;
        }
        // Resets the statement so that the next iteration can bind and execute it again without a
        // new prepare.
        q.finish();
    }
    state.counters["rows"] = double(rows) / double(state.iterations());
}

void BM_Evaluate(benchmark::State& state)
{
    // The benchmark argument is the map key. An argument that main did not prepare would create an
    // empty Tenant with a null db here.
    Tenant& t = g_tenants[int(state.range(0))];
    VyrnPolicyService service(t.config, t.db->database());
    int decided = 0;
    for (auto _ : state) {
        QJsonObject decision;
        QString err;
        if (!service.evaluateAccess(1, kContext, &decision, &err)) {
            state.SkipWithError(err.toStdString().c_str());
            break;
        }
        decided += decision.value(QStringLiteral("policyId")) == QLatin1String("A20");
    }
    // A20 has to decide in every iteration. Otherwise an earlier rule ended the evaluation, or
    // none matched, and the time would not stand for a walk over 20 rules.
    if (decided != state.iterations())
        state.SkipWithError("the 20th rule did not decide");
}

// Five repetitions make the library report aggregates, among them the median that MedianReporter
// waits for.
BENCHMARK(BM_Reference)->Iterations(kEvaluations)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_Evaluate)->Arg(0)->Iterations(kEvaluations)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_Evaluate)->Arg(kWhitelisted)->Iterations(kEvaluations)->Repetitions(5)->UseRealTime();

class MedianReporter : public benchmark::ConsoleReporter {
public:
    // Keeps the median aggregates of runs without an error, then hands everything to the base
    // class so that the usual console table still appears.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
                median[r.run_name.str()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> median;  // run name -> ns per evaluation
};

void printPlan()
{
    // Uses the tenant with the whitelist rows, since only there does the whitelist index have rows
    // to serve.
    QSqlQuery q(g_tenants[kWhitelisted].db->database());
    q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + accessRuleQueryText());
    q.addBindValue(1);
    q.addBindValue(1);
    q.addBindValue(QStringLiteral("900001"));
    q.addBindValue(1);
    q.addBindValue(QStringLiteral("caller"));
    q.addBindValue(QStringLiteral("900001"));
    q.exec();
    QStringList lines;
    // Column 3 of EXPLAIN QUERY PLAN holds the readable detail text of a plan step.
    while (q.next())
        lines << q.value(3).toString();
    const QString plan = lines.join(QStringLiteral(" | "));
    const bool indexed = plan.contains(QLatin1String("USING INDEX idx_access_policy_rules")) &&
                         plan.contains(QLatin1String("USING INDEX idx_access_policy_whitelist"));
    std::printf("rule query plan: %s\nrules and whitelist partial indexes used: %s\n", qPrintable(plan),
                indexed ? "yes" : "NO");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    g_dir = &dir;
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    QString err;
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_access_eval: no temporary directory\n");
        return 1;
    }
    for (int whitelisted : {0, kWhitelisted}) {
        if (!prepareTenant(whitelisted, &err)) {
            std::fprintf(stderr, "bench_access_eval: setup failed: %s\n", qPrintable(err));
            return 1;
        }
    }
    printPlan();
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    // Run names carry suffixes for iterations and repetitions after the arguments, so the lookup
    // compares the beginning only. A missing run yields 0, which the check below turns into exit
    // code 1.
    auto find = [&](const std::string& prefix) {
        for (const auto& [name, ns] : reporter.median) {
            if (name.rfind(prefix, 0) == 0)
                return ns;
        }
        return 0.0;
    };
    const double ref = find("BM_Reference");
    // The closing slash ends the argument, so the prefix cannot match a run whose argument merely
    // starts with the same digit.
    const double a = find("BM_Evaluate/0/");
    const double b = find("BM_Evaluate/" + std::to_string(kWhitelisted) + "/");
    if (ref <= 0 || a <= 0 || b <= 0) {
        std::fprintf(stderr, "bench_access_eval: a run is missing\n");
        return 1;
    }
    std::printf("median per evaluation: reference %.1f us, (a) 20 rules %.1f us, (b) plus %d whitelist rows %.1f us\n",
                ref / 1000, a / 1000, kWhitelisted, b / 1000);
    // Above 1 means evaluateAccess is faster than the raw pass; a reference of 40 us against 80 us
    // gives 0.50, just on target.
    std::printf("ratio ref/(a): %.2f (target at least 0.5)\n", ref / a);
    std::printf("ratio (a)/(b): %.2f (target at least 0.5)\n", a / b);
    // The map is global and would outlive dir. Clearing it destroys the VyrnDb objects while their
    // files still exist.
    g_tenants.clear();
    return 0;
}

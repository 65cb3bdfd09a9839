// Directory costs that matter: how long a 200-row directory import holds the database write lock (BEGIN IMMEDIATE to
// COMMIT, traced on the connection), and one contact-search page of 500 on a tenant of 10 000 users spread over a
// depth-7 department tree. The import's reference is the same lock time plus 200 password hashes, which is what the
// lock would cost if the hashes ran inside the transaction; the search's reference is the same page assembled with
// the plain per-row lookups (a path walk per row and per led department), run in the same process.
#include "bench_schema.h"
#include "admin/vyrn_directory_import.h"
#include "auth/vyrn_auth.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "org/vyrn_department_walk.h"
#include "org/vyrn_org_service.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// The search benchmark asks for pages 0 to 19 at 500 rows each and treats a shorter page as an
// error, so 20 * 500 = 10 000 users is the least that keeps it running.
constexpr int kUsers = 10000;
constexpr int kImportRows = 200;
constexpr int kFanOut = 3;  // children per department: 1 + 3 + ... + 729 = 1093 departments over 7 levels

// Points at the QTemporaryDir local to main, which sets it before the first configFor call;
// configFor dereferences it without a check.
QTemporaryDir* g_dir = nullptr;
VyrnConfig g_searchConfig;
// Filled once by prepareSearchTenant and then shared by the three benchmarks. main resets it by
// hand, because a global would otherwise close its database only after the temporary directory is
// gone.
std::unique_ptr<VyrnDb> g_searchDb;
AuthUser g_searchCaller;

// Both databases of a run share the data root and the peppers and differ only in the file name, so
// the search tenant and the import tenant cannot disturb each other.
VyrnConfig configFor(const QString& file)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-bench");
    c.dataRoot = g_dir->path() + QStringLiteral("/data");
    c.dbPath = g_dir->path() + QLatin1Char('/') + file;
    c.tenant.mode = QStringLiteral("single");
    c.tenant.corpId = QStringLiteral("C1");
    c.supervision.role = QStringLiteral("none");
    c.auth.passwordPepper = QByteArrayLiteral("bench-password-pepper");
    c.auth.sessionPepper = QByteArrayLiteral("bench-session-pepper");
    return c;
}

// Binds by position: values must follow the order of the question marks in the prepared text.
// Callers reuse one prepared query for many rows, and passing the full list each time is what
// replaces the previous row's values.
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

bool execText(QSqlDatabase db, const QString& sql, QString* err)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        *err = q.lastError().text();
        return false;
    }
    return true;
}

// A fresh database with tenant C1 and its administrator (user id 1).
bool freshTenant(const VyrnConfig& config, std::unique_ptr<VyrnDb>* out, AuthUser* admin, QString* err)
{
    {
        // The object that creates the schema lives in its own scope, so it is destroyed before a
        // second VyrnDb opens the same file for the caller.
        VyrnDb init(config);
        if (!init.initFreshSchema(err))
            return false;
    }
    *out = std::make_unique<VyrnDb>(config);
    if (!(*out)->open(err))
        return false;
    QSqlDatabase conn = (*out)->database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // QString::arg replaces every occurrence of the lowest marker, so a single arg(now) fills both
    // created_at and updated_at.
    if (!execText(conn, QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                       "VALUES('C1','C1',0,%1,%1)").arg(now), err) ||
        !execText(conn, QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, "
                                       "updated_at) VALUES('C1', 1, 'root', 'admin', 0, %1, %1)").arg(now), err))
        return false;
    // The ids are written as constants and not read back. They rest on the two inserts above being
    // the first rows of a new schema, and the app_user insert already names tenant_id 1.
    admin->userId = 1;
    admin->tenantId = 1;
    admin->corpId = QStringLiteral("C1");
    admin->username = QStringLiteral("root");
    admin->role = QStringLiteral("admin");
    return true;
}

// The depth-7 tree (codes "d<n>", level-7 departments last) and 10 000 users in level-7 departments, 300 of them
// leading one department each.
bool prepareSearchTenant(QString* err)
{
    g_searchConfig = configFor(QStringLiteral("search.db"));
    if (!freshTenant(g_searchConfig, &g_searchDb, &g_searchCaller, err))
        return false;
    QSqlDatabase conn = g_searchDb->database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // One transaction covers the 1093 departments, 10 000 users, 10 000 profiles and 300 leader
    // updates; without it SQLite would commit each statement separately. A failure returns before
    // COMMIT and main then exits, so a half-built tenant is not measured.
    if (!execText(conn, QStringLiteral("BEGIN"), err))
        return false;
    QSqlQuery dept(conn), user(conn), profile(conn), lead(conn);
    dept.prepare(QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, "
                                "parent_dept_code, name, sort_order, status, created_at, updated_at) "
                                "VALUES('C1', 1, ?, ?, ?, ?, ?, 0, ?, ?)"));
    user.prepare(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, display_name, email, role, "
                                "status, created_at, updated_at) VALUES('C1', 1, ?, ?, ?, 'user', 0, ?, ?)"));
    profile.prepare(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, "
                                   "title_name, user_level, sort_order, status, created_at, updated_at) "
                                   "VALUES('C1', 1, ?, ?, 'Engineer', 1, ?, 0, ?, ?)"));
    lead.prepare(QStringLiteral("UPDATE org_department SET leader_user_id=? WHERE tenant_id=1 AND dept_code=?"));

    // Index 0 holds the root and index 6 the 729 deepest departments, the ones users are placed
    // in.
    std::vector<std::vector<QString>> levels(7);
    int next = 0;
    // Codes are numbered breadth first: the root is d0, its children d1 to d3, the next level d4
    // to d12, and the deepest level d364 to d1092. next has already advanced when it is bound as
    // sort_order, so d0 gets 1.
    auto addDept = [&](const QString& parent, int level) {
        const QString code = QStringLiteral("d%1").arg(next++);
        // The root's parent is bound as a typed null QVariant, which stores SQL NULL and not an
        // empty parent code.
        if (!exec(dept, {QStringLiteral("dept_") + code, code,
                         parent.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(parent),
                         QStringLiteral("Department %1").arg(code), next, now, now},
                  err))
            return false;
        levels[size_t(level)].push_back(code);
        return true;
    };
    if (!addDept(QString(), 0))
        return false;
    for (int level = 1; level < 7; ++level) {
        for (const QString& parent : std::vector<QString>(levels[size_t(level - 1)])) {
            for (int k = 0; k < kFanOut; ++k) {
                if (!addDept(parent, level))
                    return false;
            }
        }
    }
    // Joined level by level, so the position equals the number in the code: all[5] is "d5".
    std::vector<QString> all;
    for (const auto& l : levels)
        all.insert(all.end(), l.begin(), l.end());
    // A fixed seed, with the remainder taken directly from mt19937, whose sequence the C++
    // standard fixes, gives the same tenant on every run. The draws below sit in a braced list,
    // which is evaluated left to right: department first, then sort order.
    std::mt19937 rng(11);
    const std::vector<QString>& leaves = levels[6];
    for (int u = 0; u < kUsers; ++u) {
        // Padding to five digits ("user00007") makes the text order of user names equal their
        // creation order.
        const QString name = QStringLiteral("user%1").arg(u, 5, 10, QLatin1Char('0'));
        if (!exec(user, {name, QStringLiteral("User %1").arg(u), name + QStringLiteral("@example.com"), now, now}, err))
            return false;
        // Must be read before the profile insert: SQLite keeps the last row id per connection, so
        // the next insert on conn would replace it.
        const qint64 id = user.lastInsertId().toLongLong();
        if (!exec(profile, {id, QStringLiteral("dept_") + leaves[rng() % leaves.size()], int(rng() % 100000), now, now},
                  err))
            return false;
        // Spreads the 300 leaders over the whole tree: with 1093 departments user 1 gets index
        // 1093 / 300 = 3 and user 299 gets 326807 / 300 = 1089. The step is above 1, so no
        // department is picked twice.
        if (u < 300 && !exec(lead, {id, all[size_t(u) * all.size() / 300]}, err))
            return false;
    }
    // ANALYZE comes after the rows are committed, so the query planner's statistics describe the
    // full tenant.
    return execText(conn, QStringLiteral("COMMIT"), err) && execText(conn, QStringLiteral("ANALYZE"), err);
}

QJsonObject pageBody(int pageIdx)
{
    return QJsonObject{{QStringLiteral("pageIdx"), pageIdx}, {QStringLiteral("pageRow"), 500}};
}

void BM_ContactSearchPage(benchmark::State& state)
{
    VyrnOrgService service(g_searchConfig, g_searchDb->database());
    int page = 0;
    for (auto _ : state) {
        QString err;
        int status = 0;
        // The counter starts at 0 for each repetition, and with 20 iterations every repetition
        // asks for the same twenty pages once, which keeps the three timings comparable.
        const QJsonObject reply = service.directoryUserSrh(g_searchCaller, pageBody(page++ % 20), &err, &status);
        // A page of the wrong size counts as a failure, since a shorter page would look fast.
        // SkipWithError only marks the run; the break is what leaves the loop.
        if (!err.isEmpty() || reply.value(QStringLiteral("rows")).toArray().size() != 500) {
            state.SkipWithError(qPrintable(QStringLiteral("search failed: %1").arg(err)));
            break;
        }
    }
}
// Repetitions are what make the library compute the "median" aggregate that MedianReporter picks
// up, and the millisecond unit is the one main prints.
BENCHMARK(BM_ContactSearchPage)->Iterations(20)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The per-row lookups of one page alone (path of the row's department, then the led departments with their paths),
// plain against the request's walker; the rows are those of page 0.
std::vector<std::pair<qint64, QString>> g_pageRows;

bool loadPageRows(QString* err)
{
    QSqlQuery q(g_searchDb->database());
    // The left joins keep users without a profile. The administrator is one: it sorts by its id,
    // 1, in place of a sort order, so it lands near the top of the page with an empty department
    // code.
    if (!q.exec(QStringLiteral(
            "SELECT u.id, COALESCE(d.dept_code, '') FROM app_user u LEFT JOIN user_org_profile p ON p.user_id=u.id AND "
            "p.tenant_id=u.tenant_id LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND "
            "d.department_id=p.department_id WHERE u.tenant_id=1 AND u.status=0 ORDER BY COALESCE(p.sort_order, "
            "u.id), u.username, u.id LIMIT 500"))) {
        *err = q.lastError().text();
        return false;
    }
    while (q.next())
        g_pageRows.emplace_back(q.value(0).toLongLong(), q.value(1).toString());
    return g_pageRows.size() == 500;
}

void BM_RowLookupsPlain(benchmark::State& state)
{
    QSqlDatabase conn = g_searchDb->database();
    for (auto _ : state) {
        // Each iteration makes 500 path calls and 500 leadership calls, and this loop carries
        // nothing from one row to the next. DoNotOptimize keeps the compiler from dropping the
        // unused results.
        for (const auto& [userId, code] : g_pageRows) {
            QString err;
            benchmark::DoNotOptimize(departmentPath(conn, 1, code));
            benchmark::DoNotOptimize(VyrnOrgService::departmentLeaderships(conn, 1, userId, &err));
        }
    }
}
BENCHMARK(BM_RowLookupsPlain)->Iterations(20)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RowLookupsWalker(benchmark::State& state)
{
    for (auto _ : state) {
        // Built inside the timed loop, so its construction is counted and whatever it keeps
        // between rows lasts for one page only. Moving it out would let later iterations profit
        // from earlier ones.
        VyrnDepartmentWalker walker(g_searchDb->database(), 1);
        for (const auto& [userId, code] : g_pageRows) {
            QString err;
            benchmark::DoNotOptimize(walker.path(code));
            benchmark::DoNotOptimize(walker.leaderships(userId, &err));
        }
        // Overwritten by each iteration, so the printed counter is the statement count of the last
        // page and not a sum.
        state.counters["statements"] = walker.statements();
    }
}
BENCHMARK(BM_RowLookupsWalker)->Iterations(20)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps the medians for main's summary and passes every batch on to the console reporter, so the
// usual table is still printed.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // The key is the full run name, with the iteration and repetition settings appended to
            // the function name, which is why main looks it up by prefix.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
                median[r.run_name.str()] = r.GetAdjustedRealTime();  // in the run's unit (ms)
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> median;
};

// Timestamps of the write transaction, taken by SQLite's statement trace on the import's connection.
struct LockTrace {
    QElapsedTimer clock;
    qint64 beginNs = -1;
    qint64 commitNs = -1;
};

// SQLite calls this as a statement starts to run, with the SQL text as the last argument. The
// measured span therefore goes from the start of BEGIN IMMEDIATE to the start of COMMIT. If a call
// ran several transactions, the last stamps would win.
int traceStatement(unsigned type, void* context, void*, void* sqlText)
{
    if (type != SQLITE_TRACE_STMT)
        return 0;
    auto* trace = static_cast<LockTrace*>(context);
    const QByteArray sql = QByteArray(static_cast<const char*>(sqlText)).trimmed();
    if (sql.startsWith("BEGIN IMMEDIATE"))
        trace->beginNs = trace->clock.nsecsElapsed();
    else if (sql == "COMMIT")
        trace->commitNs = trace->clock.nsecsElapsed();
    return 0;
}

// The run number is part of the user names and of the responsible department codes ("imp0_000",
// "r0_0"), so three runs can go into one database without meeting the rows of an earlier one.
QJsonArray importRows(int run)
{
    QJsonArray rows;
    for (int i = 0; i < kImportRows; ++i) {
        const QString name = QStringLiteral("imp%1_%2").arg(run).arg(i, 3, 10, QLatin1Char('0'));
        // The rows mix the cases an import meets: 4 administrators (rows 0, 50, 100, 150), levels
        // 0 to 12, ten users in each of d0 to d19, ten rows with a department to lead, and an
        // address whitelist on every fourth row.
        rows.append(QJsonObject{{"username", name},
                                {"displayName", name.toUpper()},
                                {"mobile", "13800000000"},
                                {"email", name + QStringLiteral("@example.com")},
                                {"status", "0"},
                                {"role", i % 50 == 0 ? "admin" : "user"},
                                {"userLevel", i % 13},
                                {"department", QStringLiteral("d%1").arg(i % 20)},
                                {"responsibleDepartments", i < 10 ? QStringLiteral("r%1_%2").arg(run).arg(i) : QString()},
                                {"titleId", "T1"},
                                {"titleName", "Engineer"},
                                {"departmentLeader", false},
                                {"auditor", i % 7 == 0},
                                {"ipWhitelist", i % 4 == 0 ? "10.0.0.1 10.0.1.*" : ""},
                                {"password", "Passw0rd-bench"},
                                {"confirmPassword", "Passw0rd-bench"}});
    }
    return rows;
}

// Seeds the departments the rows refer to, times three imports through the statement trace and
// prints medians. The result tells whether the imports worked; missing the time target is only
// visible in the output.
bool printImportLock()
{
    const VyrnConfig config = configFor(QStringLiteral("import.db"));
    std::unique_ptr<VyrnDb> db;
    AuthUser admin;
    QString err;
    if (!freshTenant(config, &db, &admin, &err)) {
        std::fprintf(stderr, "bench_directory: import setup failed: %s\n", qPrintable(err));
        return false;
    }
    QSqlDatabase conn = db->database();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    execText(conn, QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, name, "
                                  "created_at, updated_at) VALUES('C1', 1, 'dept_top', 'top', 'Top', %1, %1)").arg(now), &err);
    // Creates d0 to d19, which importRows names in "department". The first arg fills every %1 with
    // the number and the second fills both %2 with the time.
    for (int d = 0; d < 20; ++d)
        execText(conn, QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, "
                                      "parent_dept_code, name, created_at, updated_at) VALUES('C1', 1, 'dept_d%1', "
                                      "'d%1', 'top', 'D%1', %2, %2)").arg(d).arg(now), &err);
    // Ten departments for each run, r0_0 to r2_9, so the leaders set by one import do not touch
    // the departments of the next.
    for (int run = 0; run < 3; ++run) {
        for (int i = 0; i < 10; ++i)
            execText(conn, QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, "
                                          "parent_dept_code, name, created_at, updated_at) VALUES('C1', 1, "
                                          "'dept_r%1_%2', 'r%1_%2', 'top', 'R', %3, %3)").arg(run).arg(i).arg(now), &err);
    }

    // The driver wraps its connection pointer in a QVariant. The type name is checked first
    // because the cast below reads the variant's raw storage as a sqlite3*.
    const QVariant handle = conn.driver()->handle();
    if (qstrcmp(handle.typeName(), "sqlite3*") != 0) {
        std::fprintf(stderr, "bench_directory: no SQLite handle\n");
        return false;
    }
    sqlite3* raw = *static_cast<sqlite3* const*>(handle.data());
    LockTrace trace;
    // Registered after the seeding, so only later statements are traced. SQLite keeps the address
    // of the local trace, and db outlives it, so both exits below must remove the callback first.
    sqlite3_trace_v2(raw, SQLITE_TRACE_STMT, traceStatement, &trace);

    // One hash, for the reference: the lock time the hashes would add inside the transaction.
    const VyrnAuth auth(config, conn);
    QElapsedTimer hashClock;
    hashClock.start();
    for (int i = 0; i < 3; ++i) {
        QByteArray salt, hash;
        int iterations = 0;
        auth.hashPassword(QStringLiteral("Passw0rd-bench"), &salt, &hash, &iterations, &err);
    }
    // Divides by three hashes and by a million nanoseconds per millisecond at once: 150 000 000 ns
    // in total gives 50 ms per hash.
    const double hashMs = double(hashClock.nsecsElapsed()) / 3e6;

    std::vector<double> lockMs, totalMs;
    for (int run = 0; run < 3; ++run) {
        VyrnDirectoryImportService service(config, conn);
        QString importErr;
        int status = 0;
        trace.clock.start();
        // Cleared before each run, so an import that opens no transaction fails the check below
        // and cannot reuse the stamps of the run before.
        trace.beginNs = trace.commitNs = -1;
        const QJsonObject reply =
            service.directoryImport(admin, QJsonObject{{"rows", importRows(run)}}, &importErr, &status);
        const qint64 total = trace.clock.nsecsElapsed();
        // All 200 rows must be accepted, since rejected rows would mean less work under the lock
        // and a time that looks too good.
        if (!importErr.isEmpty() || reply.value(QStringLiteral("accepted")).toInt() != kImportRows ||
            trace.beginNs < 0 || trace.commitNs < trace.beginNs) {
            std::fprintf(stderr, "bench_directory: import run %d failed: %s\n", run, qPrintable(importErr));
            sqlite3_trace_v2(raw, 0, nullptr, nullptr);
            return false;
        }
        lockMs.push_back(double(trace.commitNs - trace.beginNs) / 1e6);
        totalMs.push_back(double(total) / 1e6);
    }
    sqlite3_trace_v2(raw, 0, nullptr, nullptr);
    std::sort(lockMs.begin(), lockMs.end());
    std::sort(totalMs.begin(), totalMs.end());
    // The middle of three sorted values. The two lists are sorted separately, so the lock time and
    // the total may come from different runs.
    const double lock = lockMs[1];
    // With a lock of 40 ms and 50 ms per hash this is 40 + 200 * 50 = 10 040 ms, and the printed
    // ratio is 0.0040.
    const double inside = lock + hashMs * kImportRows;
    std::printf("import of %d rows: write lock held %.1f ms (median of 3; target under 1000 ms), whole call %.1f ms, "
                "one hash %.1f ms\n",
                kImportRows, lock, totalMs[1], hashMs);
    std::printf("ratio lock held / lock with the hashes inside the transaction (%.0f ms): %.4f\n", inside,
                lock / inside);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QTemporaryDir dir;
    if (!dir.isValid()) {
        std::fprintf(stderr, "bench_directory: no temporary directory\n");
        return 1;
    }
    g_dir = &dir;
    // Must precede prepareSearchTenant, which creates the first schema.
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    // "--skip-import" leaves the import run out (profiling the search alone).
    bool skipImport = false;
    for (int i = 1; i < argc; ++i) {
        if (qstrcmp(argv[i], "--skip-import") == 0) {
            skipImport = true;
            // Closes the gap in argv so that the benchmark library is handed only its own flags.
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            break;
        }
    }
    QString err;
    if (!prepareSearchTenant(&err) || !loadPageRows(&err)) {
        std::fprintf(stderr, "bench_directory: search setup failed: %s\n", qPrintable(err));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The slash after the prefix ends the function name, so a longer name with the same beginning
    // does not match. 0 stands for a benchmark without a median, for example one left out by a
    // filter or ended by an error.
    auto find = [&](const std::string& prefix) {
        for (const auto& [name, value] : reporter.median) {
            if (name.rfind(prefix + "/", 0) == 0)
                return value;
        }
        return 0.0;
    };
    const double page = find("BM_ContactSearchPage");
    const double plain = find("BM_RowLookupsPlain");
    const double memo = find("BM_RowLookupsWalker");
    if (page > 0)
        std::printf("contact search page of 500 (10k users, depth-7 tree): median %.1f ms (target under 300 ms)\n", page);
    if (plain > 0 && memo > 0)
        std::printf("per-row lookups of one page: walker %.1f ms, plain %.1f ms, ratio walker / plain %.2f\n", memo,
                    plain, memo / plain);
    const bool importOk = skipImport || printImportLock();
    // The connections are closed while dir still exists, because its destructor deletes the
    // database files when main returns.
    g_searchDb.reset();
    VyrnDb::releaseThreadConnections();
    // All three medians are needed for exit code 0, so a run filtered down to one benchmark ends
    // with 1 even when that benchmark worked.
    return importOk && page > 0 && memo > 0 && plain > 0 ? 0 : 1;
}

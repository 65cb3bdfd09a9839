// The anonymous task-share check in its JSON form (no consume) through VyrnFilePolicyService::
// taskExtractDownloadPublic, on a database with 100,000 shares and 200,000 anonymous grants of the one hot share
// that is asked about. The reference, in the same process, issues the three indexed point SELECTs the check needs
// (the share by id, the grant by id, the task file by tenant, task and file) on its own prepared statements.
// Prints reference time / service time (target >= 0.3); fails when the service refuses the download.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "library/vyrn_file_policy.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace
{

constexpr int kShares = 100000;
// These are the generated grants; populate adds the hot one separately, so share FOP1 ends up with
// 200,001.
constexpr int kGrants = 200000;
constexpr int kChecks = 2000;
// Odd, so the sorted ratios have a true middle element: index 7 / 2 = 3, with three rounds on
// either side.
constexpr int kRounds = 7;
// The generated grant ids share this prefix but end in hexadecimal digits of i, so the suffix
// "hot" cannot collide with one of them.
const char* const kHotGrant = "FEG1700000000000hot";

bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Tenant 1 holds 100,000 code-protected shares of as many tasks; share FOP1 (task T1, file F000001, a finished
// file with a clean scan) is the hot one, with 200,000 anonymous grants, the one asked about among them.
bool populate(QSqlDatabase db)
{
    // Yields the rows 1..count, e.g. 1, 2, 3 for a count of 3. The trailing space matters, because
    // the INSERT that reads from n is appended directly.
    const auto n = [](int count) {
        return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ").arg(count);
    };
    // The order is part of the data: task_file selects the ids of the task rows and names content
    // object 1, and the scan record finds its target by joining task_file to task T1. Moved ahead
    // of its sources, such an INSERT ... SELECT would succeed with no rows.
    const QStringList sql{
        QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                       "VALUES(1,'corp-bench','B',0,1,1)"),
        n(kShares) + QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, src_node, status, approval_status, "
                                    "created_at, updated_at) SELECT 'T'||i, 'corp-bench', 1, 'bench', 'F', 'approved', "
                                    "1, 1 FROM n"),
        QStringLiteral("INSERT INTO content_object(id, object_id, corp_id, tenant_id, origin_kind, origin_key, "
                       "created_at, updated_at) VALUES(1, 'CO1', 'corp-bench', 1, 'task_file', 'k', 1, 1)"),
        QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, chunk_cnt, "
                       "chunk_bitmap, stage, status, content_object_id, created_at, updated_at) "
                       "SELECT id, 'F000001', 'one.txt', 5, 'abc', 1048576, 1, x'01', 'F', 'F', 1, 1, 1 FROM task"),
        QStringLiteral(
            "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, "
            "file_size, sha256, status, engine_version, signature_version, signature_db_updated_at, "
            "scan_started_at, scan_finished_at, updated_at) SELECT 'corp-bench', 1, 'task_file', tf.id, "
            "tf.task_pk, tf.id, 5, 'abc', 'clean', 'e1', 's1', 1, 1, 1, 1 FROM task_file tf "
            "JOIN task t ON t.id=tf.task_pk WHERE t.task_id='T1'"),
        n(kShares) + QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                                    "permission_mode, extract_code_hash, extract_count_limit, created_by, created_at, "
                                    "updated_at, approval_status) SELECT 'corp-bench', 1, 'FOP'||i, 'T'||i, 'F000001', "
                                    "'download', randomblob(32), 0, 1, 1, 1, 'approved' FROM n"),
        n(kGrants) + QStringLiteral("INSERT INTO file_extract_grant(corp_id, tenant_id, grant_id, policy_id, user_id, "
                                    "task_id, file_id, remaining_count, created_at) SELECT 'corp-bench', 1, "
                                    "'FEG1700000000000'||printf('%x', i), 'FOP1', 0, 'T1', 'F000001', -1, i FROM n"),
        QStringLiteral("INSERT INTO file_extract_grant(corp_id, tenant_id, grant_id, policy_id, user_id, task_id, "
                       "file_id, remaining_count, created_at) VALUES('corp-bench', 1, '%1', 'FOP1', 0, 'T1', "
                       "'F000001', -1, 100000)")
            .arg(QLatin1String(kHotGrant))};
    // One transaction spares a commit for each bulk insert. It must be committed before Reference
    // opens, since a second connection does not see uncommitted rows.
    if (!run(db, QStringLiteral("BEGIN")))
        return false;
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    // ANALYZE comes after the inserts so that the planner's statistics describe the full tables,
    // not empty ones.
    return run(db, QStringLiteral("COMMIT")) && run(db, QStringLiteral("ANALYZE"));
}

// Holds its own SQLite connection and three statements prepared once, so a check costs only bind,
// step and reset, without Qt or SQL parsing in the measured time.
class Reference
{
  public:
    // Without SQLITE_OPEN_CREATE a wrong path fails here instead of producing an empty database.
    // If a prepare fails, the later statements stay null, which the destructor can still finalize
    // as a no-op.
    bool open(const QString& path)
    {
        if (sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            return false;
        return prepare("SELECT corp_id, task_id, file_id, permission_mode, valid_from, valid_until, revoked_at, "
                       "approval_status, extract_code_hash, extract_count_limit FROM file_outbound_policy "
                       "WHERE tenant_id=1 AND policy_id=?",
                       &share_) &&
               prepare("SELECT 1 FROM file_extract_grant WHERE tenant_id=1 AND grant_id=?", &grant_) &&
               prepare("SELECT t.src_node, t.status, tf.id, tf.name, tf.size, tf.sha256_server, tf.status, "
                       "tf.content_object_id FROM task t JOIN task_file tf ON tf.task_pk=t.id "
                       "WHERE t.tenant_id=1 AND t.task_id=? AND tf.file_id=?",
                       &file_);
    }
    // Statements go first: sqlite3_close refuses with SQLITE_BUSY while any of them is
    // unfinalized, and the connection would stay open.
    ~Reference()
    {
        for (sqlite3_stmt* s : {share_, grant_, file_})
            sqlite3_finalize(s);
        sqlite3_close(db_);
    }
    bool check()
    {
        // SQLITE_STATIC lets SQLite keep the pointers without copying, which holds because all
        // four strings live as long as the process.
        sqlite3_bind_text(share_, 1, "FOP1", -1, SQLITE_STATIC);
        sqlite3_bind_text(grant_, 1, kHotGrant, -1, SQLITE_STATIC);
        sqlite3_bind_text(file_, 1, "T1", -1, SQLITE_STATIC);
        sqlite3_bind_text(file_, 2, "F000001", -1, SQLITE_STATIC);
        // Only the presence of a row counts; no column is read. The first missing row skips the
        // remaining lookups.
        const bool ok = sqlite3_step(share_) == SQLITE_ROW && sqlite3_step(grant_) == SQLITE_ROW &&
                        sqlite3_step(file_) == SQLITE_ROW;
        // Runs after a failed lookup too. A statement that was stepped and not reset rejects the
        // next check's binds and keeps its read transaction open.
        for (sqlite3_stmt* s : {share_, grant_, file_})
            sqlite3_reset(s);
        return ok;
    }

  private:
    bool prepare(const char* sql, sqlite3_stmt** out)
    {
        if (sqlite3_prepare_v2(db_, sql, -1, out, nullptr) == SQLITE_OK)
            return true;
        std::printf("prepare failed: %s\n", sqlite3_errmsg(db_));
        return false;
    }
    sqlite3* db_ = nullptr;
    sqlite3_stmt* share_ = nullptr;
    sqlite3_stmt* grant_ = nullptr;
    sqlite3_stmt* file_ = nullptr;
};

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Declared before the database handle and the reference, so it is destroyed after them and the
    // folder is removed once both have gone.
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("multi"));
    config.auth.sessionPepper = QByteArrayLiteral("bench-pepper");
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QSqlDatabase db = handle.database();
    if (!populate(db))
        return 1;
    // The path comes from the same tenant, task and file ids as the seeded rows, and the five
    // bytes of "hello" match the size of 5 in task_file.
    const QString final =
        taskFinalPath(config, QStringLiteral("bench"), tenantKey(1), QStringLiteral("T1"), QStringLiteral("F000001"));
    QDir().mkpath(QFileInfo(final).path());
    QFile f(final);
    if (!f.open(QIODevice::WriteOnly) || f.write("hello") != 5)
        return 1;
    // Flushes QFile's buffer, so the bytes are on the file system before the first check.
    f.close();
    Reference reference;
    if (!reference.open(config.dbPath))
        return 1;

    const QJsonObject body{{"policyId", "FOP1"},
                           {"fileId", "F000001"},
                           {"grantId", QString::fromLatin1(kHotGrant)},
                           {"_publicClientIp", "198.51.100.7"}};
    // Built once outside the timed loops, on the connection that populate used, so its
    // construction does not count against the service.
    VyrnFilePolicyService service(config, db);
    std::vector<double> ratios;
    // Each round times both sides back to back, so a slow spell of the machine tends to affect
    // both halves of a ratio.
    for (int round = 0; round < kRounds; ++round) {
        const auto r0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kChecks; ++i) {
            if (!reference.check()) {
                std::printf("reference lookup failed\n");
                return 1;
            }
        }
        const auto r1 = std::chrono::steady_clock::now();
        for (int i = 0; i < kChecks; ++i) {
            QString err;
            int status = 0;
            // An empty object is taken as a refusal and ends the benchmark at once, since the time
            // of a refused check would be meaningless.
            if (service.taskExtractDownloadPublic(body, &err, &status).isEmpty()) {
                std::printf("check refused: %d %s\n", status, qPrintable(err));
                return 1;
            }
        }
        const auto s1 = std::chrono::steady_clock::now();
        // Higher is better for the service: 2000 checks at 10 us against 25 us take 0.020 s and
        // 0.050 s, a ratio of 0.4.
        ratios.push_back(seconds(r1 - r0) / seconds(s1 - r1));
        std::printf("round %d: reference %.1f us, service %.1f us per check\n", round, seconds(r1 - r0) * 1e6 / kChecks,
                    seconds(s1 - r1) * 1e6 / kChecks);
    }
    std::sort(ratios.begin(), ratios.end());
    // The target is only printed; a ratio below it still exits with 0.
    std::printf("public share check: reference/service = %.3f (median of %d; target >= 0.3)\n",
                ratios[ratios.size() / 2], kRounds);
    return 0;
}

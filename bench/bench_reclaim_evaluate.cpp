// Reclaim eligibility: evaluateReclaim over 10,000 final artifacts in a database that also holds 100,000 archive
// records, 100,000 approval materials and 100,000 references, against a reference of ten primary-key lookups per
// artifact with statements prepared once, on the same connection, in the same run. Prints reference time /
// evaluation time (target >= 0.5), best of three rounds each. Without indexes on the archive-record and material
// lookups each evaluation walks those tables, and the ratio falls by orders of magnitude.
#include "bench_schema.h"
#include "db/vyrn_sql_forms.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_content_ledger.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace
{

constexpr int kArtifacts = 10000;
constexpr int kRows = 100000;
constexpr int kRounds = 3;

// Runs a statement once and prints the error together with its SQL, so the chain of seeding calls
// in main can stop at the first failure without reporting it again.
bool exec(QSqlDatabase db, const QString& sql, const QVariantList& binds = {})
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        std::printf("sql failed: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql));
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

// Rows 1..n of a recursive counter, for bulk inserts.
QString counter(int n)
{
    // Only the opening of a statement: callers append an INSERT with a SELECT that reads from n.
    // counter(3) supplies i = 1, 2, 3, because the recursion goes on only while i is below the
    // limit.
    return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ").arg(n);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    config.nodeId = QStringLiteral("bench");
    config.dataRoot = dir.path() + QStringLiteral("/data");
    config.dbPath = dir.path() + QStringLiteral("/bench.db");
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    VyrnDb db(config);
    QString err;
    if (!db.initFreshSchema(&err)) {
        std::printf("schema: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase c = db.database();
    // Replaces %1 in the bulk inserts. The arg call applies only to the literal after the plus,
    // and the space in "i % 3" keeps Qt from taking it for a place marker.
    const QString files = QString::number(kArtifacts);
    // One transaction spares a commit per bulk insert, and parents go in before the rows that
    // point to them. Ten files share a task: files 1 to 10 get task 1, file 11 gets task 2. With
    // (i % 10000)+1 each file or content object receives ten archive records, materials or
    // references. As 10000 is even, the ten references of an object share one active flag: rows 1,
    // 10001 and so on are active and belong to object 2, rows 2, 10002 and so on are inactive and
    // belong to object 3.
    const bool seeded =
        exec(c, QStringLiteral("BEGIN IMMEDIATE")) &&
        exec(c, QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, created_at, updated_at) "
                               "VALUES(1,'corp-bench','Bench',1,1)")) &&
        exec(c, counter(kArtifacts / 10) +
                    QStringLiteral("INSERT INTO task(id, task_id, corp_id, tenant_id, local_node, src_node, status, "
                                   "created_at, updated_at) SELECT i, 'T'||i, 'corp-bench', 1, 'bench', 'bench', 'F', "
                                   "1, 1 FROM n")) &&
        exec(c, counter(kArtifacts) +
                    QStringLiteral("INSERT INTO content_object(id, object_id, corp_id, tenant_id, origin_kind, "
                                   "origin_key, created_at, updated_at) SELECT i, 'CO'||i, 'corp-bench', 1, "
                                   "'task_file', i, 1, 1 FROM n")) &&
        exec(c, counter(kArtifacts) +
                    QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                   "chunk_bitmap, stage, status, content_object_id, created_at, updated_at) "
                                   "SELECT i, (i-1)/10+1, 'F'||i, 'f', 10, 10, 1, x'00', 'U', 'F', i, 1, 1 FROM n")) &&
        exec(c, counter(kArtifacts) +
                    QStringLiteral("INSERT INTO content_artifact(id, artifact_id, content_object_id, corp_id, "
                                   "tenant_id, file_pk, artifact_type, relative_path, physical_size, sha256, "
                                   "manifest_state, state, created_at, updated_at) SELECT i, 'CA'||i, i, "
                                   "'corp-bench', 1, i, 'final', 'task/'||i||'/final', 10, 'h'||i, 'committed', "
                                   "'durable', 1, 1 FROM n")) &&
        exec(c, counter(kRows) +
                    QStringLiteral("INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, file_pk, task_id, "
                                   "file_id, file_name, src_node, archive_root, archive_artifact_id, status, "
                                   "created_at, updated_at) SELECT 'AR'||i, 'corp-bench', 1, (i % %1)+1, 'AT'||i, "
                                   "'AF'||i, 'f', 'bench', '/archive', CASE WHEN i % 3=0 THEN (i % %1)+1 END, "
                                   "CASE WHEN i % 7=0 THEN 'failed' ELSE 'success' END, 1, 1 FROM n")
                        .arg(files)) &&
        exec(c, counter(kRows) +
                    QStringLiteral("INSERT INTO approval_material(corp_id, tenant_id, material_id, approval_type, "
                                   "target_type, target_id, material_kind, created_by, content_object_id, "
                                   "created_at, updated_at) SELECT 'corp-bench', 1, 'AM'||i, 'send', 'task', 'T', "
                                   "'attachment', 1, (i % %1)+1, 1, 1 FROM n")
                        .arg(files)) &&
        exec(c, counter(kRows) +
                    QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                                   "reference_type, reference_key, active, created_at, updated_at, expires_at) "
                                   "SELECT 'CR'||i, (i % %1)+1, 'corp-bench', 1, 'receiver', 'k'||i, i % 2, 1, 1, "
                                   "NULL FROM n")
                        .arg(files)) &&
        exec(c, QStringLiteral("COMMIT")) && exec(c, QStringLiteral("ANALYZE"));
    // ANALYZE closes the chain, after the COMMIT, so that the planner's statistics describe the
    // filled tables. Timings on a partly filled database would mean nothing.
    if (!seeded)
        return 1;

    // The order is tied to the binding below: positions 2 and 6 look up a task, the others a row
    // numbered like the artifact.
    const QStringList lookups = {
        QStringLiteral("SELECT version FROM content_artifact WHERE id=?"),
        QStringLiteral("SELECT status FROM task_file WHERE id=?"),
        QStringLiteral("SELECT status FROM task WHERE id=?"),
        QStringLiteral("SELECT state FROM content_object WHERE id=?"),
        QStringLiteral("SELECT artifact_type FROM content_artifact WHERE id=?"),
        QStringLiteral("SELECT size FROM task_file WHERE id=?"),
        QStringLiteral("SELECT local_node FROM task WHERE id=?"),
        QStringLiteral("SELECT logical_size FROM content_object WHERE id=?"),
        QStringLiteral("SELECT physical_size FROM content_artifact WHERE id=?"),
        QStringLiteral("SELECT created_at FROM task_file WHERE id=?"),
    };
    double bestReference = 1e9, bestService = 1e9;
    // Every lookup should find its row, so the printed count should read 100000, ten for each of
    // 10000 artifacts. Less means that seed ids and bindings no longer fit together.
    qint64 referenceRows = 0;
    int eligible = 0, protectedCount = 0;
    // Both sides take turns within a round, and the fastest time of each is kept, which leaves out
    // rounds slowed by other load on the machine.
    for (int round = 0; round < kRounds; ++round) {
        bestReference = std::min(bestReference, seconds([&] {
                                     std::vector<std::unique_ptr<QSqlQuery>> statements;
                                     for (const QString& sql : lookups) {
                                         statements.push_back(std::make_unique<QSqlQuery>(c));
                                         statements.back()->prepare(sql);
                                     }
                                     referenceRows = 0;
                                     for (int i = 1; i <= kArtifacts; ++i) {
                                         for (size_t k = 0; k < statements.size(); ++k) {
                                             QSqlQuery& q = *statements[k];
                                             // Task ids run only to 1000, so artifact 25 looks up
                                             // task (25 - 1) / 10 + 1 = 3 at k = 2 and k = 6, and
                                             // id 25 at the other positions.
                                             q.addBindValue(k % 4 == 2 || k == 6 ? (i - 1) / 10 + 1 : i);
                                             if (q.exec() && q.next())
                                                 ++referenceRows;
                                             q.finish();
                                         }
                                     }
                                 }));
        bestService = std::min(bestService, seconds([&] {
                                   eligible = protectedCount = 0;
                                   for (int i = 1; i <= kArtifacts; ++i) {
                                       // A new service per artifact keeps its construction within
                                       // the measured time and lets nothing stored in the object
                                       // carry over to the next check.
                                       VyrnContentLedgerService ledger(config, c);
                                       const ContentReclaimCheck check = ledger.evaluateReclaim(i);
                                       // An artifact that is neither eligible nor protected by a
                                       // stated reason is counted nowhere, which the exit code
                                       // picks up.
                                       if (check.eligible)
                                           ++eligible;
                                       else if (!check.protectedReasons.isEmpty())
                                           ++protectedCount;
                                   }
                               }));
    }
    std::printf("reclaim evaluation, %d artifacts over %d archive records, materials and references: reference "
                "(10 primary-key lookups each) %.3f s (%lld rows), evaluation %.3f s (%d eligible, %d protected); "
                "ratio reference/evaluation %.2f (target >= 0.5)\n",
                kArtifacts, kRows, bestReference, referenceRows, bestService, eligible, protectedCount,
                bestReference / bestService);
    // Printed after the timing, so it cannot affect it. A SCAN of one of the large tables in this
    // output can point to a missing index.
    for (const QString& sql : reclaimEvaluationStatements()) {
        QSqlQuery q(c);
        if (!q.prepare(vyrnSql(c, QStringLiteral("EXPLAIN QUERY PLAN ") + sql)))
            continue;
        // EXPLAIN QUERY PLAN does not run the statement, so the value 1 serves for every
        // parameter. Counting question marks works only while none stands inside a quoted string
        // in the SQL.
        for (int i = 0; i < sql.count(QLatin1Char('?')); ++i)
            q.addBindValue(1);
        if (!q.exec())
            continue;
        while (q.next())
            std::printf("  %s\n", qPrintable(q.value(3).toString()));
    }
    // The counts are those of the last round, since each round resets them. The exit code tells
    // whether every artifact got a verdict, not whether the ratio reached its target.
    return eligible + protectedCount == kArtifacts ? 0 : 1;
}

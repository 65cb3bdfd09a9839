// The cached supervision log search on a park node over 1 000 000 cached rows (two files each) of four enterprise
// children: a 500-row page through VyrnSupervisionService::queryCachedLogs (count, page, the page's file rows in
// one statement and the synchronisation summary) against a reference single JOIN of the same page's rows and files run
// directly on the same connection (ratio = reference time / service time, target >= 0.5). The service takes its total
// from per-day figures kept by triggers; for comparison the bench prints what a plain COUNT over the cache would cost
// (in the IN form and in the per-row EXISTS form), and the query plan of the page, which must walk
// idx_supervision_log_cache_time without a temporary sort.
#include "alerts/vyrn_supervision_service.h"
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

namespace
{

// Correlated condition that keeps cache rows whose node and corp belong to an enabled enterprise
// child of 'bench'. It refers to the outer table as c, so any query that embeds it must use that
// alias for supervision_log_cache.
const QString kScope =
    QStringLiteral("EXISTS (SELECT 1 FROM supervision_node s WHERE s.node_type='enterprise' AND s.enabled=1 AND "
                   "s.parent_node_id='bench' AND s.node_id=c.source_enterprise_node_id AND s.corp_id=c.corp_id)");

bool exec(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        std::printf("setup failed: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql));
        return false;
    }
    return true;
}

// Fills the database with four children, then the given number of cache rows with two files each.
// Returns false at the first failing statement, before the commit is reached.
bool build(QSqlDatabase db, int rows)
{
    // Creates E1 to E4 under the parent 'bench' that kScope asks for; arg() replaces both
    // occurrences of %1.
    for (int e = 1; e <= 4; ++e) {
        if (!exec(db, QStringLiteral("INSERT INTO supervision_node(node_id, node_type, parent_node_id, corp_id, "
                                     "display_name, enabled, created_at, updated_at) VALUES('E%1', 'enterprise', "
                                     "'bench', 'C', 'E%1', 1, 1, 1)")
                          .arg(e)))
            return false;
    }
    // One transaction spans all inserts. At the default size that is three million statements, and
    // a commit for each would dominate the setup time.
    if (!db.transaction())
        return false;
    QSqlQuery task(db);
    // The id is bound explicitly, so the file rows can use i as task_cache_id without reading
    // anything back. The fixed file count of 2 and total of 2000 match the two 1000-byte files
    // inserted below.
    task.prepare("INSERT INTO supervision_log_cache(id, source_enterprise_node_id, source_enterprise_name, corp_id, "
                 "source_task_id, display_no, created_at, updated_at, stage, status, src_address, dst_address, "
                 "receiver_party, subject, file_cnt, total_size, dst_type, last_pulled_at, first_seen_at, "
                 "last_seen_at, raw_json) VALUES(?, ?, ?, 'C', ?, ?, ?, ?, 'F', 'F', 'alice@E', 'bob@N', 'N', ?, 2, "
                 "2000, 'user', 1, 1, 1, '{}')");
    QSqlQuery file(db);
    file.prepare("INSERT INTO supervision_log_file_cache(task_cache_id, source_enterprise_node_id, corp_id, "
                 "source_task_id, source_file_id, name, size, sha256_hex, hash_base58, created_at, updated_at, "
                 "last_pulled_at, raw_json) VALUES(?, ?, 'C', ?, ?, ?, 1000, ?, '', 1, 1, 1, '{}')");
    const QString hex = QString(64, QLatin1Char('a'));
    // The creation offset is i * 7919 modulo the seconds of a 365-day year: row 5000 gives
    // 39,595,000 and wraps to 8,059,000. The two numbers have no common factor, so the default
    // million rows all get different times.
    for (int i = 1; i <= rows; ++i) {
        // Deals the rows out to the children in turn: row 1 goes to E2, row 3 to E4, row 4 to E1.
        const QString ent = QStringLiteral("E%1").arg(i % 4 + 1);
        const QString id = QStringLiteral("TASK%1").arg(i, 8, 10, QLatin1Char('0'));
        // Creation times spread over a year, not in insertion order.
        const qint64 created = 1'700'000'000 + qint64((i * 7919LL) % 31'536'000);
        for (const QVariant& v :
             QVariantList{i, ent, ent + " name", id, id, created, created, QStringLiteral("report %1").arg(i)})
            task.addBindValue(v);
        if (!task.exec()) {
            std::printf("task: %s\n", qPrintable(task.lastError().text()));
            return false;
        }
        for (int f = 0; f < 2; ++f) {
            for (const QVariant& v : QVariantList{i, ent, id, QStringLiteral("F%1-%2").arg(i).arg(f),
                                                  QStringLiteral("file-%1.pdf").arg(f), hex})
                file.addBindValue(v);
            if (!file.exec()) {
                std::printf("file: %s\n", qPrintable(file.lastError().text()));
                return false;
            }
        }
    }
    // ANALYZE runs after the commit, over the full tables, and gives SQLite's planner the
    // statistics it uses to choose between indexes.
    return db.commit() && exec(db, "ANALYZE");
}

// Takes the vector by value because sorting reorders it. It needs at least one element; with seven
// times it returns the fourth smallest.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Wall time of one run in milliseconds, or -1 when the run reports failure.
double timed(const std::function<bool()>& run)
{
    QElapsedTimer t;
    t.start();
    if (!run())
        return -1;
    return t.nsecsElapsed() / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    // Set before the database handles and the service are built from this configuration, so that
    // all of them are given the park role.
    config.supervision.role = QStringLiteral("park");
    {
        VyrnDb init(config);
        if (!benchInitFreshSchema(init))
            return 1;
    }
    VyrnDb handle(config);
    QString err;
    if (!handle.open(&err)) {
        std::printf("open: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase db = handle.database();
    // A first argument sets a smaller or larger row count. Text that atoi cannot read as a number
    // gives 0 and leaves the cache empty.
    const int rows = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
    std::printf("building %d cached rows with 2 files each\n", rows);
    // Building takes a while, and redirected output is usually buffered, so the message is pushed
    // out first.
    std::fflush(stdout);
    if (!build(db, rows))
        return 1;

    // The page statement is written out here only to ask for its plan; when the service's page
    // query changes, this text has to follow for the plan to say anything about it.
    const QString page = QStringLiteral("SELECT c.id FROM supervision_log_cache c WHERE 1=1 AND ") + kScope +
                         QStringLiteral(" ORDER BY c.created_at DESC, c.id DESC LIMIT 500 OFFSET 0");
    QSqlQuery plan(db);
    plan.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + page);
    bool usesIndex = false;
    bool sorts = false;
    std::printf("page plan:\n");
    while (plan.next()) {
        // EXPLAIN QUERY PLAN returns id, parent, an unused column and the readable step, so the
        // text is in column 3.
        const QString detail = plan.value(3).toString();
        std::printf("  %s\n", qPrintable(detail));
        usesIndex = usesIndex || detail.contains(QLatin1String("idx_supervision_log_cache_time"));
        // SQLite reports a sort it cannot take from an index as "USE TEMP B-TREE FOR ORDER BY".
        sorts = sorts || detail.contains(QLatin1String("TEMP B-TREE"));
    }
    std::printf("page walks idx_supervision_log_cache_time: %s; temporary sort: %s\n", usesIndex ? "yes" : "NO",
                sorts ? "YES" : "no");

    VyrnSupervisionService service(config, db);
    // Must stay equal to the LIMIT of the reference, or the two sides would read pages of
    // different length.
    const QJsonObject request{{"pageRow", 500}};
    // The limit sits in the subquery so that it counts cache rows and not joined rows: 500 tasks
    // with two files each give 1000 result rows. The outer ORDER BY is needed because a join does
    // not guarantee the order of its subquery, and f.id then orders the files within a task.
    const QString reference =
        QStringLiteral("SELECT c.id, c.source_task_id, c.display_no, c.created_at, c.stage, c.status, c.src_address, "
                       "c.dst_address, c.receiver_party, c.subject, c.file_cnt, c.total_size, c.source_park_node_id, "
                       "c.source_park_name, c.source_enterprise_node_id, c.source_enterprise_name, c.corp_id, "
                       "c.src_node, c.dst_node, c.dst_type, c.finished_at, c.last_pulled_at, f.source_file_id, "
                       "f.name, f.size, f.chunk_size, f.chunk_cnt, f.chunk_fin_cnt, f.status, f.sha256_hex, "
                       "f.hash_base58, f.stage, f.created_at, f.updated_at, f.finished_at FROM (SELECT * FROM "
                       "supervision_log_cache c WHERE ") +
        kScope +
        QStringLiteral(" ORDER BY c.created_at DESC, c.id DESC LIMIT 500) c LEFT JOIN supervision_log_file_cache f "
                       "ON f.task_cache_id=c.id ORDER BY c.created_at DESC, c.id DESC, f.id");
    // The count as the service runs it: the scope as an IN over the children.
    const QString count = QStringLiteral(
        "SELECT COUNT(*) FROM supervision_log_cache c WHERE 1=1 AND (c.source_enterprise_node_id, c.corp_id) IN "
        "(SELECT s.node_id, s.corp_id FROM supervision_node s WHERE s.node_type='enterprise' AND s.enabled=1 AND "
        "s.parent_node_id='bench')");
    const QString existsCount = QStringLiteral("SELECT COUNT(*) FROM supervision_log_cache c WHERE 1=1 AND ") + kScope;

    std::vector<double> ours, ref, counts, existsCounts;
    int pageRows = 0;
    int refRows = 0;
    // The four measurements take turns within each round, so a slow phase of the machine or a cold
    // cache does not fall on one of them alone.
    for (int i = 0; i < 7; ++i) {
        ours.push_back(timed([&] {
            QString e;
            int status = 0;
            const QJsonObject reply = service.queryCachedLogs(request, &e, &status);
            pageRows = reply.value("rows").toArray().size();
            if (!e.isEmpty())
                std::printf("search: %s\n", qPrintable(e));
            return e.isEmpty();
        }));
        ref.push_back(timed([&] {
            QSqlQuery q(db);
            if (!q.exec(reference))
                return false;
            // Reset in each round, so the printed number is that of one run and not the sum of
            // seven.
            refRows = 0;
            const int columns = q.record().count();
            while (q.next()) {
                // Takes out every column, so the reference also pays for handing over the values
                // and not just for stepping through the rows.
                for (int c = 0; c < columns; ++c)
                    (void)q.value(c);
                ++refRows;
            }
            return true;
        }));
        counts.push_back(timed([&] {
            QSqlQuery q(db);
            // A COUNT without GROUP BY yields exactly one row, so next() must succeed for the run
            // to count.
            return q.exec(count) && q.next();
        }));
        existsCounts.push_back(timed([&] {
            QSqlQuery q(db);
            return q.exec(existsCount) && q.next();
        }));
    }
    const double o = median(ours);
    const double r = median(ref);
    const double c = median(counts);
    if (o <= 0 || r <= 0 || c <= 0) {
        std::printf("a run failed\n");
        return 1;
    }
    std::printf("service: %d rows in %.2f ms median; reference JOIN: %d rows with files in %.2f ms median\n", pageRows,
                o, refRows, r);
    // The percentage relates the count to the whole service call and can pass 100: 50 ms against a
    // 10 ms service call prints 500%.
    std::printf("a plain COUNT over the cache, which the service no longer runs: %.2f ms median (%.0f%% of the service "
                "time); with the per-row EXISTS: %.2f ms median\n",
                c, 100.0 * c / o, median(existsCounts));
    std::printf("ratio reference/service: %.2f (target >= 0.5)\n", r / o);
    // Neither the ratio nor the plan check changes the exit code; both are there to be read.
    return 0;
}

// Processing leases: 10,000 acquire -> renew -> release cycles through VyrnContentLedgerService against a reference
// of one indexed SELECT, one INSERT and one UPDATE per cycle with statements prepared once, on the same database, in
// the same run. Both sides run 100 cycles per write transaction, so that the figure shows the statements rather
// than the disk's commit latency. Prints reference time / service time (target >= 0.6), best of three rounds each,
// and the query plans of the lease lookup and the owner release.
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_content_ledger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

namespace {

// Must stay a multiple of kCyclesPerTransaction, because COMMIT runs only on the last cycle of a
// full batch. 10,000 cycles make 100 transactions.
constexpr int kCycles = 10000;
// Cycle i uses object i % 100, so each object gets 100 cycles per side in a round and, with
// batches of 100, exactly one in every transaction.
constexpr int kObjects = 100;
constexpr int kRounds = 3;
constexpr int kCyclesPerTransaction = 100;

// Returns the first column of the first row if the statement yields one, otherwise the last insert
// id, or -1 after printing the error. An INSERT can thus hand back the new row's id directly. The
// binds fill the question marks in order.
qint64 exec(QSqlDatabase db, const QString& sql, const QVariantList& binds = {})
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        std::printf("sql failed: %s\n  %s\n", qPrintable(q.lastError().text()), qPrintable(sql));
        return -1;
    }
    return q.next() ? q.value(0).toLongLong() : q.lastInsertId().toLongLong();
}

double seconds(const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// EXPLAIN QUERY PLAN only describes a statement, so the UPDATE passed in below changes no rows.
// Column 3 of each result row holds the readable text of the plan step.
void printPlan(QSqlDatabase c, const char* what, const QString& sql)
{
    QSqlQuery q(c);
    if (!q.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + sql))
        return;
    while (q.next())
        std::printf("  %s: %s\n", what, qPrintable(q.value(3).toString()));
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // The paths and node id must be set before VyrnDb is built from the config.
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
    const qint64 tenant = exec(c, QStringLiteral("INSERT INTO tenant_corp(corp_id, name, created_at, updated_at) "
                                                 "VALUES('corp-bench','Bench',1,1)"));
    // Holds the row ids returned by exec, which both sides use as content_object_id.
    QVector<qint64> objects;
    for (int i = 0; i < kObjects; ++i)
        objects.append(exec(c, QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, origin_kind, "
                                              "origin_key, created_at, updated_at) VALUES(?,'corp-bench',?,'task_file',?,1,1)"),
                            {QStringLiteral("CO-%1").arg(i), tenant, QString::number(i)}));

    // Starts far above any real time, so the first round replaces it.
    double bestService = 1e9, bestReference = 1e9;
    int serviceOk = 0, referenceOk = 0;
    for (int round = 0; round < kRounds; ++round) {
        // The statements are prepared inside the timed block but only once per round, so their
        // cost is spread over 10,000 cycles.
        bestReference = std::min(bestReference, seconds([&] {
            QSqlQuery lookup(c), insert(c), release(c);
            lookup.prepare(QStringLiteral("SELECT id, lease_id FROM processing_lease WHERE content_object_id=? AND "
                                          "state='active' AND expires_at>? ORDER BY id DESC LIMIT 1"));
            insert.prepare(QStringLiteral("INSERT INTO processing_lease(lease_id, content_object_id, artifact_id, corp_id, "
                                          "tenant_id, lease_type, owner_type, owner_key, state, created_at, updated_at, "
                                          "heartbeat_at, expires_at) VALUES(?,?,NULL,'corp-bench',?,'download',"
                                          "'library_stream',?,'active',?,?,?,?)"));
            release.prepare(QStringLiteral("UPDATE processing_lease SET state='released', released_at=?, updated_at=?, "
                                           "release_reason='download_complete' WHERE lease_id=? AND state='active'"));
            // Reset in every round, so the count reported at the end is that of the last round.
            referenceOk = 0;
            for (int i = 0; i < kCycles; ++i) {
                if (i % kCyclesPerTransaction == 0)
                    exec(c, QStringLiteral("BEGIN IMMEDIATE"));
                const qint64 now = QDateTime::currentSecsSinceEpoch();
                // The previous cycle on this object released its lease, so the lookup normally
                // finds no active row. It is run for its cost and the result is not used.
                lookup.addBindValue(objects[i % kObjects]);
                lookup.addBindValue(now);
                lookup.exec();
                lookup.next();
                // Resets the SELECT so that it holds no open cursor during the writes that follow
                // and can be bound again in the next cycle.
                lookup.finish();
                const QString id = QStringLiteral("CL") + QUuid::createUuid().toString(QUuid::Id128).toUpper();
                // The values follow the order of the question marks: lease id, object, tenant,
                // owner key, then created, updated, heartbeat and expiry times. The expiry lies
                // 300 seconds ahead, the same period the service is asked for.
                for (const QVariant& v : QVariantList{id, objects[i % kObjects], tenant,
                                                      QStringLiteral("r%1-%2").arg(round).arg(i), now, now, now, now + 300})
                    insert.addBindValue(v);
                release.addBindValue(now);
                release.addBindValue(now);
                release.addBindValue(id);
                // One affected row proves that the release found the lease inserted in this same
                // cycle, still active.
                if (insert.exec() && release.exec() && release.numRowsAffected() == 1)
                    ++referenceOk;
                if (i % kCyclesPerTransaction == kCyclesPerTransaction - 1)
                    exec(c, QStringLiteral("COMMIT"));
            }
        }));
        bestService = std::min(bestService, seconds([&] {
            serviceOk = 0;
            for (int i = 0; i < kCycles; ++i) {
                if (i % kCyclesPerTransaction == 0)
                    exec(c, QStringLiteral("BEGIN IMMEDIATE"));
                // Built anew in every cycle, so the cost of constructing the service is part of
                // its time.
                VyrnContentLedgerService ledger(config, c);
                QString e;
                // Round and cycle make the owner key unique, as in s0-0 and s2-9999. The prefix s
                // keeps it apart from the reference's keys, which start with r.
                const QString key = QStringLiteral("s%1-%2").arg(round).arg(i);
                const QString id = ledger.acquireLease(objects[i % kObjects], 0, tenant, QStringLiteral("corp-bench"),
                                                       QStringLiteral("download"), QStringLiteral("library_stream"),
                                                       key, 300, &e);
                // The steps stop at the first failure: without an id nothing is renewed, and a
                // lease that cannot be renewed is not released here.
                if (id.isEmpty() || !ledger.renewLease(id, 300, &e) ||
                    !ledger.releaseLease(id, QStringLiteral("download_complete"), &e)) {
                    // Failures are printed only until the first cycle succeeds; later ones show up
                    // just in the count.
                    if (serviceOk == 0)
                        std::printf("cycle failed: %s\n", qPrintable(e));
                } else {
                    ++serviceOk;
                }
                if (i % kCyclesPerTransaction == kCyclesPerTransaction - 1)
                    exec(c, QStringLiteral("COMMIT"));
            }
        }));
    }
    std::printf("lease cycles, %d acquire/renew/release over %d objects: reference %.3f s (%d ok), service %.3f s "
                "(%d ok); ratio reference/service %.2f (target >= 0.6)\n",
                kCycles, kObjects, bestReference, referenceOk, bestService, serviceOk, bestReference / bestService);
    // EXPLAIN needs no real values, so literals stand in for the binds. The unary plus before
    // owner_type and owner_key keeps SQLite from using those two terms to choose an index.
    // COALESCE lets a NULL artifact_id match 0, the artifact id passed to acquireLease above.
    printPlan(c, "lookup",
              QStringLiteral("SELECT id, lease_id FROM processing_lease WHERE content_object_id=1 AND state='active' AND "
                             "expires_at>5 AND COALESCE(artifact_id,0)=0 AND tenant_id=1 AND lease_type='x' AND "
                             "+owner_type='y' AND +owner_key='z' ORDER BY id DESC LIMIT 1"));
    printPlan(c, "owner release",
              QStringLiteral("UPDATE processing_lease SET state='released' WHERE owner_type='y' AND owner_key='z' AND "
                             "state='active'"));
    // The exit code reports whether every cycle of the last round worked on both sides, not
    // whether the ratio met its target.
    return serviceOk == kCycles && referenceOk == kCycles ? 0 : 1;
}

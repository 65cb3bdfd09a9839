// Sharing a send task of 1,000 files (each stored, each with clean antivirus evidence) into a workspace through the
// workspace service (no HTTP). The reference in the same run executes, per file, the same two evidence SELECTs the
// antivirus check runs (the file's identity with its record check, then its own newest record with the conflict
// lookup riding along), each prepared once, then the same resource INSERT and INSERT ... SELECT of the references
// in one BEGIN IMMEDIATE. Prints reference time / service time (target >= 0.5); fails when the two disagree on the
// number of references written.
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "security/vyrn_antivirus.h"
#include "workspace/vyrn_workspace_service.h"

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

namespace
{

// The loop in main runs from 0 up to and including this value, six rounds of which the first is
// not timed.
constexpr int kRounds = 5;
// The number of seeded files and also the number of references each side has to write.
constexpr int kFiles = 1000;

bool run(QSqlDatabase db, const QString& sql)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Yields the rows 1 to n as n(i), to be followed by an INSERT ... SELECT that reads FROM n.
QString series(int n)
{
    return QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<%1) ").arg(n);
}

// Tenant 1 with its owner (user 1) of the active workspace WS and the creator of task T1 with kFiles stored files,
// each with one clean record of a versioned engine.
bool populate(QSqlDatabase db)
{
    // Object i, file i and the file's content_object_id share one number, so each file has a
    // stored object of its own. printf gives F000007 as the file_id of file 7 and a distinct
    // 64-digit hash. The scan records copy id, hash and size from task_file, so they must be
    // inserted after it and agree with it; a mismatch would change what the evidence checks find.
    const QStringList sql{
        "INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) VALUES(1,'corp-bench','B',0,1,1)",
        "INSERT INTO app_user(id, corp_id, tenant_id, username, role, status, created_at, updated_at) "
        "VALUES(1,'corp-bench',1,'olga','user',0,1,1)",
        "INSERT INTO project_workspace(corp_id, tenant_id, workspace_id, name, owner_user_id, leader_user_id, status, "
        "created_at, updated_at) VALUES('corp-bench',1,'WS','Team',1,1,'active',1,1)",
        "INSERT INTO task(id, task_id, local_node, src_node, corp_id, tenant_id, creator_user_id, src_user, dst_type, "
        "status, created_at, updated_at) VALUES(1,'T1','bench','bench','corp-bench',1,1,'olga','user','F',1,1)",
        series(kFiles) + "INSERT INTO content_object(id, object_id, corp_id, tenant_id, logical_size, origin_kind, "
                         "origin_key, created_at, updated_at) SELECT i, 'O'||i, 'corp-bench', 1, 10, 'task_file', "
                         "'F'||i, 1, 1 FROM n",
        series(kFiles) + "INSERT INTO task_file(id, task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                         "chunk_fin_cnt, chunk_bitmap, stage, status, content_object_id, sha256_server, created_at, "
                         "updated_at) SELECT i, 1, printf('F%06d', i), 'f'||i, 10, 10, 1, 1, x'01', 'F', 'F', i, "
                         "printf('%064x', i), 1, 1 FROM n",
        "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, file_size, "
        "sha256, status, engine_version, signature_version, signature_db_updated_at, updated_at) SELECT "
        "'corp-bench', 1, 'task_file', CAST(id AS TEXT), 1, id, 10, sha256_server, 'clean', '1.0', '27000', 1000, 5 "
        "FROM task_file",
        "ANALYZE",
    };
    for (const QString& s : sql) {
        if (!run(db, s))
            return false;
    }
    return true;
}

// Answers eight columns, of which referenceShare() uses file_id at index 1 and the destination
// type at index 6. The last column is 1 when any scan record of the file contradicts its tenant,
// task or target. IS NOT compares NULL as a value, where <> would give NULL and let the record
// pass unnoticed. For seeded file 7, target_id '7' equals the cast id, so the column is 0.
const char* const kIdentitySql =
    "SELECT tf.task_pk, tf.file_id, COALESCE(tf.content_object_id,0), tf.size, "
    "COALESCE(NULLIF(tf.sha256_server,''), COALESCE(tf.sha256_client,'')), t.tenant_id, COALESCE(t.dst_type,''), "
    "EXISTS(SELECT 1 FROM antivirus_scan_record r WHERE r.file_pk=tf.id AND (r.tenant_id IS NULL "
    "OR r.tenant_id IS NOT t.tenant_id OR r.task_pk IS NULL OR r.task_pk<>tf.task_pk "
    "OR r.target_type NOT IN ('task_file','library_file') "
    "OR (r.target_type='task_file' AND r.target_id<>CAST(tf.id AS TEXT)) "
    "OR (r.target_type='library_file' AND (COALESCE(t.dst_type,'')<>'library' "
    "OR r.target_id IS NOT tf.file_id)))) "
    "FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE tf.id=?";

// Builds the query for the newest scan record that belongs to the file itself.
QString ownRecordSql()
{
    QStringList columns;
    // Prefixes each shared column name with the alias r: a list "a, b" becomes "r.a, r.b". The
    // split expects a comma and one space between plain column names.
    for (const QString& c : QString::fromLatin1(kScanEvidenceColumns).split(QStringLiteral(", ")))
        columns << QStringLiteral("r.") + c;
    // The inner SELECT looks for a record of the same target, size, hash, policy and executor with
    // the opposite verdict, and answers it as id and status, such as '12:infected', or NULL. It
    // applies to a clean or infected record that has a hash. Each seeded file has a single record,
    // so it finds nothing here. The six placeholders are file key, tenant, task key, target id as
    // text, destination type and file id.
    return QStringLiteral("SELECT %1, COALESCE(r.details_json,'{}'), COALESCE(r.tenant_id,0) ")
               .arg(columns.join(QStringLiteral(", "))) +
           QStringLiteral(
               ", (SELECT o.id || ':' || o.status FROM antivirus_scan_record o WHERE r.status IN ('clean','infected') "
               "AND TRIM(COALESCE(r.sha256,''))<>'' AND o.id<>r.id AND o.tenant_id=r.tenant_id "
               "AND o.target_type=r.target_type AND o.target_id=r.target_id AND o.file_size=r.file_size "
               "AND LOWER(COALESCE(o.sha256,''))=LOWER(r.sha256) "
               "AND COALESCE(o.policy_fingerprint,'')=COALESCE(r.policy_fingerprint,'') "
               "AND COALESCE(o.executor_node_id,'')=COALESCE(r.executor_node_id,'') "
               "AND o.status=CASE r.status WHEN 'clean' THEN 'infected' ELSE 'clean' END "
               "ORDER BY o.updated_at DESC, o.id DESC LIMIT 1) "
               "FROM antivirus_scan_record r WHERE r.file_pk=? AND r.tenant_id=? AND r.task_pk=? "
               "AND ((r.target_type='task_file' AND r.target_id=?) "
               "OR (r.target_type='library_file' AND ?='library' AND r.target_id=?)) "
               "ORDER BY r.updated_at DESC, r.id DESC LIMIT 1");
}

// One statement writes a reference for each file of the task that has a content object. The
// reference id is a common prefix plus the file's row id, and the key is a prefix plus its
// file_id. If the object already has a reference with that type and key, the row is made active
// again and its revocation cleared instead of failing.
const char* const kReferenceSql =
    "INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
    "reference_key, owner_user_id, task_pk, file_pk, active, created_at, updated_at, policy_snapshot_json) "
    "SELECT ? || ':' || f.id, f.content_object_id, t.corp_id, t.tenant_id, 'group', ? || f.file_id, ?, t.id, f.id, "
    "1, ?, ?, ? FROM task t JOIN task_file f ON f.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND "
    "f.content_object_id IS NOT NULL AND f.content_object_id>0 AND (?='' OR f.file_id=?) "
    "ON CONFLICT(content_object_id, reference_type, reference_key) DO UPDATE SET active=1, revoked_at=NULL, "
    "revoke_reason=NULL, owner_user_id=excluded.owner_user_id, policy_snapshot_json=excluded.policy_snapshot_json, "
    "updated_at=excluded.updated_at";

// The reference share: the evidence reads of every file, then the writes. Answers the references written.
int referenceShare(QSqlDatabase db, QSqlQuery& files, QSqlQuery& identity, QSqlQuery& own, QSqlQuery& resource,
                   QSqlQuery& references)
{
    // The keys are collected before the evidence queries start, so the file cursor is finished by
    // then.
    files.bindValue(0, 1);
    files.exec();
    QList<qint64> pks;
    while (files.next())
        pks << files.value(0).toLongLong();
    for (const qint64 pk : pks) {
        identity.bindValue(0, pk);
        identity.exec();
        identity.next();
        // Both values are copied out before finish(), which discards the current row.
        const QString fileId = identity.value(1).toString();
        const QString dstType = identity.value(6).toString();
        identity.finish();
        // The order follows the placeholders of ownRecordSql(). The key appears twice, as a number
        // for file_pk and as text for target_id, because that column stores text.
        const QVariantList binds{pk, 1, 1, QString::number(pk), dstType, fileId};
        for (int i = 0; i < binds.size(); ++i)
            own.bindValue(i, binds.at(i));
        own.exec();
        // The query has LIMIT 1, so a single step fetches the whole answer, including the conflict
        // lookup in its last column.
        own.next();
        own.finish();
    }
    // The evidence was read before this point, so the write lock covers just the two inserts and
    // not the 2,000 lookups.
    run(db, QStringLiteral("BEGIN IMMEDIATE"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A single resource row stands for the whole task: its file_id is NULL, and the files appear
    // as references instead.
    const QVariantList resourceBinds{QStringLiteral("corp-bench"),
                                     1,
                                     QStringLiteral("WS"),
                                     QStringLiteral("task"),
                                     QStringLiteral("T1"),
                                     QVariant(QMetaType::fromType<QString>()),
                                     QStringLiteral("read"),
                                     1,
                                     now};
    for (int i = 0; i < resourceBinds.size(); ++i)
        resource.bindValue(i, resourceBinds.at(i));
    resource.exec();
    // Has to be read before the references are inserted, because the row id is kept per
    // connection. It becomes part of each key: resource 1 and file F000007 give "WS:1:F000007".
    const qint64 rid = resource.lastInsertId().toLongLong();
    // One generated id serves the whole statement; the appended row id of the file keeps the
    // reference ids distinct. The file filter is bound twice because positional placeholders
    // cannot be shared.
    const QVariantList refBinds{newContentReferenceId(),
                                QStringLiteral("WS:%1:").arg(rid),
                                1,
                                now,
                                now,
                                QStringLiteral("{\"source\":\"workspace\",\"resourceType\":\"task\"}"),
                                1,
                                QStringLiteral("T1"),
                                QStringLiteral(""),
                                QStringLiteral("")};
    for (int i = 0; i < refBinds.size(); ++i)
        references.bindValue(i, refBinds.at(i));
    if (!references.exec())
        std::printf("reference insert failed: %s\n", qPrintable(references.lastError().text()));
    // The count covers inserted rows and rows updated through the conflict clause alike; with the
    // tables emptied first it is the number of new references.
    const int written = references.numRowsAffected();
    run(db, QStringLiteral("COMMIT"));
    return written;
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QSqlDatabase db = handle.database();
    if (!populate(db))
        return 1;
    // User 1 is at once owner of workspace WS and creator of task T1, as populate() stored it.
    AuthUser owner;
    owner.userId = 1;
    owner.tenantId = 1;
    owner.corpId = QStringLiteral("corp-bench");
    owner.username = QStringLiteral("olga");
    owner.role = QStringLiteral("user");
    const QJsonObject body{{"groupId", "WS"}, {"taskId", "T1"}};

    // Prepared once, before the rounds, so the reference time holds binding and execution but no
    // preparation.
    QSqlQuery files(db), identity(db), own(db), resource(db), references(db);
    files.prepare(QStringLiteral("SELECT id FROM task_file WHERE task_pk=? ORDER BY id"));
    identity.prepare(QString::fromLatin1(kIdentitySql));
    own.prepare(ownRecordSql());
    resource.prepare(QStringLiteral("INSERT INTO project_workspace_resource(corp_id, tenant_id, workspace_id, "
                                    "resource_type, task_id, file_id, permission_mode, created_by, created_at) "
                                    "VALUES(?,?,?,?,?,?,?,?,?)"));
    references.prepare(QString::fromLatin1(kReferenceSql));

    // Empties both tables before each share. Otherwise the row count after the service's share
    // would include the reference's rows of the round before. It runs outside the timed spans.
    const auto reset = [&db]() {
        run(db, QStringLiteral("DELETE FROM content_reference"));
        run(db, QStringLiteral("DELETE FROM project_workspace_resource"));
    };
    std::chrono::steady_clock::duration service{}, floor{};
    int serviceWritten = 0;
    int referenceWritten = 0;
    QString err;
    for (int round = 0; round <= kRounds; ++round) {
        reset();
        auto t0 = std::chrono::steady_clock::now();
        {
            // A new service object for each round, with its construction and destruction inside
            // the timed span. err is cleared so that the final check sees the outcome of the last
            // round.
            VyrnWorkspaceService workspaces(config, db);
            int status = 200;
            err.clear();
            workspaces.workspaceResourceShare(owner, body, &err, &status);
        }
        auto t1 = std::chrono::steady_clock::now();
        {
            // Counting the table checks what was really stored instead of trusting the reply. It
            // comes after t1, so it is not timed.
            QSqlQuery c(db);
            c.exec(QStringLiteral("SELECT COUNT(*) FROM content_reference"));
            serviceWritten = c.next() ? c.value(0).toInt() : 0;
        }
        // Removes the service's rows, so the reference also inserts into empty tables.
        reset();
        // A fresh start time, because the count and the reset lie between t1 and here.
        auto t2 = std::chrono::steady_clock::now();
        referenceWritten = referenceShare(db, files, identity, own, resource, references);
        auto t3 = std::chrono::steady_clock::now();
        if (round == 0)
            continue;  // warm-up
        service += t1 - t0;
        floor += t3 - t2;
    }
    // Totals are averaged over the five timed rounds: 0.25 s in sum prints as 50.00 ms.
    std::printf("share of a task with %d files: service %.2f ms, statement floor %.2f ms per share\n", kFiles,
                seconds(service) * 1000 / kRounds, seconds(floor) * 1000 / kRounds);
    std::printf("bench_workspace_share_task ratio (reference / service, target >= 0.5): %.3f\n",
                seconds(floor) / seconds(service));
    // Both sides must have written exactly 1000 references and the service must have left no
    // error; the ratio printed above has no part in the exit code.
    const bool agree = err.isEmpty() && serviceWritten == kFiles && referenceWritten == kFiles;
    if (!agree)
        std::printf("service and reference disagree (err \"%s\", %d vs %d references)\n", qPrintable(err),
                    serviceWritten, referenceWritten);
    return agree ? 0 : 1;
}

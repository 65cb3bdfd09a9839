// Cleanup runs: a bounded walk over the live artifacts of one scope in (task, file, artifact) order that records
// what could be reclaimed ("dry_run") or reclaims it at once ("execute"). A run resumes where the last run of its
// scope stopped (maintenance_scan_cursor); at most one run is "running" in the whole database, and one whose
// heartbeat stopped for 900 s counts as interrupted. Writes maintenance_cleanup_run, maintenance_scan_cursor and,
// through the reclaim, maintenance_cleanup_item and content_artifact.
#include "storage/vyrn_content_ledger.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"

#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

#include <limits>

namespace
{

constexpr qint64 kStaleHeartbeatSeconds = 900;

QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

struct Position {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    qint64 artifactId = 0;
};

}  // namespace

QJsonObject VyrnContentLedgerService::runCleanup(const QString& mode, int pageSize, int maxPages, const QString& actor,
                                                 qint64 tenantId, const QString& corpId, QString* err)
{
    QString localErr;
    QString* error = err ? err : &localErr;
    error->clear();
    if (mode != QLatin1String("dry_run") && mode != QLatin1String("execute")) {
        *error = QStringLiteral("bad_cleanup_mode");
        return QJsonObject();
    }
    // Never a null text: the column is NOT NULL and a null QString binds as NULL.
    QString corp = corpId.trimmed();
    if (corp.isNull())
        corp = QStringLiteral("");
    if (tenantId < 0 || (tenantId == 0 && !corp.isEmpty()) || (tenantId > 0 && corp.isEmpty())) {
        *error = QStringLiteral("bad_cleanup_scope");
        return QJsonObject();
    }
    const QString jobKey = tenantId == 0 ? QStringLiteral("content_lifecycle")
                                         : QStringLiteral("content_lifecycle:tenant:%1").arg(tenantId);
    const int limit = qBound(1, pageSize, 1000);
    const int pagesAllowed = qBound(1, maxPages, 5);
    const QString runId = newContentLedgerId(QStringLiteral("MC"));
    const QString tenantText = QString::number(tenantId);

    // Start: recover stale runs, refuse a second running one, read the cursor and insert the run, in one
    // immediate transaction.
    Position cursor;
    qint64 wrapped = 0;
    {
        const qint64 now = contentLedgerNow();
        QString text;
        if (!beginLedgerTransaction(db, &text)) {
            *error = QStringLiteral("cleanup_run_lock_failed:") + text;
            return QJsonObject();
        }
        const auto fail = [&](const QString& code) {
            QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            *error = code;
            return QJsonObject();
        };
        {
            VyrnStatement q(
                db, QStringLiteral(
                        "UPDATE maintenance_cleanup_run SET status='failed', error_code='cleanup_run_interrupted', "
                        "updated_at=?, finished_at=? WHERE status='running' AND updated_at<?"));
            q->addBindValue(now);
            q->addBindValue(now);
            q->addBindValue(now - kStaleHeartbeatSeconds);
            if (!q->exec())
                return fail(QStringLiteral("cleanup_stale_run_recovery_failed:") + sqliteErrorText(q->lastError()));
        }
        {
            VyrnStatement q(db, QStringLiteral("SELECT run_id FROM maintenance_cleanup_run WHERE status='running' "
                                               "ORDER BY created_at, id LIMIT 1"));
            if (!q->exec())
                return fail(QStringLiteral("cleanup_active_run_query_failed:") + sqliteErrorText(q->lastError()));
            if (q->next())
                return fail(QStringLiteral("cleanup_already_running"));
        }
        {
            VyrnStatement q(db, QStringLiteral("SELECT task_pk, file_pk, artifact_id, wrapped_count FROM "
                                               "maintenance_scan_cursor WHERE job_key=?"));
            q->addBindValue(jobKey);
            if (!q->exec())
                return fail(QStringLiteral("cleanup_cursor_query_failed:") + sqliteErrorText(q->lastError()));
            if (q->next()) {
                cursor = {q->value(0).toLongLong(), q->value(1).toLongLong(), q->value(2).toLongLong()};
                wrapped = q->value(3).toLongLong();
            }
        }
        {
            const QJsonObject before{{QStringLiteral("taskPk"), cursor.taskPk},
                                     {QStringLiteral("filePk"), cursor.filePk},
                                     {QStringLiteral("artifactId"), cursor.artifactId},
                                     {QStringLiteral("jobKey"), jobKey},
                                     {QStringLiteral("corpId"), corp},
                                     {QStringLiteral("tenantId"), tenantText},
                                     {QStringLiteral("actor"), actor}};
            VyrnStatement q(
                db,
                QStringLiteral("INSERT INTO maintenance_cleanup_run(run_id, job_key, corp_id, tenant_id, mode, status, "
                               "cursor_before, created_at, updated_at) VALUES(?,?,?,?,?,'running',?,?,?)"));
            q->addBindValue(runId);
            q->addBindValue(jobKey);
            q->addBindValue(corp);
            q->addBindValue(tenantId);
            q->addBindValue(mode);
            q->addBindValue(compact(before));
            q->addBindValue(now);
            q->addBindValue(now);
            if (!q->exec())
                return fail(QStringLiteral("cleanup_run_insert_failed:") + sqliteErrorText(q->lastError()));
        }
        QSqlQuery commit(db);
        if (!commit.exec(QStringLiteral("COMMIT")))
            return fail(QStringLiteral("cleanup_run_commit_failed:") + sqliteErrorText(commit.lastError()));
    }

    // Paging: no transaction, every statement commits on its own; each reclaim guards its own delete.
    qint64 pagesScanned = 0, rowsScanned = 0, candidateCount = 0, protectedCount = 0;
    qint64 candidateBytes = 0, protectedBytes = 0, releasedBytes = 0;
    QJsonObject histogram;
    bool scanComplete = true;
    const auto saveCursor = [&]() {
        VyrnStatement q(
            db, QStringLiteral(
                    "INSERT INTO maintenance_scan_cursor(job_key, task_pk, file_pk, artifact_id, wrapped_count, "
                    "updated_at) "
                    "VALUES(?,?,?,?,?,?) ON CONFLICT(job_key) DO UPDATE SET task_pk=excluded.task_pk, "
                    "file_pk=excluded.file_pk, artifact_id=excluded.artifact_id, wrapped_count=excluded.wrapped_count, "
                    "updated_at=excluded.updated_at"));
        q->addBindValue(jobKey);
        q->addBindValue(cursor.taskPk);
        q->addBindValue(cursor.filePk);
        q->addBindValue(cursor.artifactId);
        q->addBindValue(wrapped);
        q->addBindValue(contentLedgerNow());
        if (q->exec())
            return true;
        *error = QStringLiteral("cleanup_cursor_update_failed:") + sqliteErrorText(q->lastError());
        return false;
    };
    while (pagesScanned < pagesAllowed) {
        QList<Position> page;
        {
            VyrnStatement q(
                db, QStringLiteral("SELECT tk, fk, id FROM (SELECT COALESCE(f.task_pk,0) AS tk, COALESCE(a.file_pk,0) "
                                   "AS fk, a.id AS id "
                                   "FROM content_artifact a LEFT JOIN task_file f ON f.id=a.file_pk "
                                   "WHERE a.state<>'deleted' AND (?=0 OR a.tenant_id=?)) "
                                   "WHERE tk>? OR (tk=? AND (fk>? OR (fk=? AND id>?))) ORDER BY tk, fk, id LIMIT ?"));
            for (const QVariant& v : QVariantList{tenantId, tenantId, cursor.taskPk, cursor.taskPk, cursor.filePk,
                                                  cursor.filePk, cursor.artifactId, limit})
                q->addBindValue(v);
            if (!q->exec()) {
                *error = QStringLiteral("cleanup_page_query_failed:") + sqliteErrorText(q->lastError());
                scanComplete = false;
                break;
            }
            while (q->next())
                page.append({q->value(0).toLongLong(), q->value(1).toLongLong(), q->value(2).toLongLong()});
        }
        if (page.isEmpty()) {
            // The end of the ledger: the next run starts again from the beginning.
            ++wrapped;
            cursor = Position();
            scanComplete = true;
            break;
        }
        ++pagesScanned;
        scanComplete = false;
        for (const Position& at : page) {
            ++rowsScanned;
            cursor = at;
            const ContentReclaimCheck check = evaluateReclaim(at.artifactId);
            if (check.eligible) {
                ++candidateCount;
                candidateBytes = saturatingAdd(candidateBytes, check.candidateBytes);
            } else {
                ++protectedCount;
                protectedBytes = saturatingAdd(protectedBytes, check.candidateBytes);
                for (const QString& reason : check.protectedReasons)
                    histogram.insert(reason, histogram.value(reason).toInteger() + 1);
            }
            if (mode == QLatin1String("dry_run") || !check.eligible) {
                if (!recordCleanupItem(runId, check,
                                       check.eligible && mode == QLatin1String("dry_run") ? QStringLiteral("pending")
                                                                                          : QStringLiteral("protected"),
                                       QString(), error))
                    break;
                continue;
            }
            ContentReclaimCheck outcome;
            if (!reclaimArtifact(at.artifactId, runId, &outcome, error, tenantId, 0, QString(), QString()))
                break;
            if (outcome.eligible)
                releasedBytes = saturatingAdd(releasedBytes, outcome.candidateBytes);
        }
        if (!error->isEmpty())
            break;
        if (!saveCursor())
            break;
        VyrnStatement heartbeat(
            db, QStringLiteral("UPDATE maintenance_cleanup_run SET updated_at=? WHERE run_id=? AND status='running'"));
        heartbeat->addBindValue(contentLedgerNow());
        heartbeat->addBindValue(runId);
        if (!heartbeat->exec()) {
            *error = QStringLiteral("cleanup_run_heartbeat_failed:") + sqliteErrorText(heartbeat->lastError());
            break;
        }
    }

    // Finishing: the cursor once more (it holds the reset after an empty page), then the run row.
    if (error->isEmpty())
        saveCursor();
    const QJsonObject after{{QStringLiteral("taskPk"), cursor.taskPk},
                            {QStringLiteral("filePk"), cursor.filePk},
                            {QStringLiteral("artifactId"), cursor.artifactId},
                            {QStringLiteral("wrappedCount"), wrapped},
                            {QStringLiteral("scanComplete"), scanComplete},
                            {QStringLiteral("jobKey"), jobKey},
                            {QStringLiteral("corpId"), corp},
                            {QStringLiteral("tenantId"), tenantText}};
    {
        const qint64 now = contentLedgerNow();
        VyrnStatement q(
            db, QStringLiteral(
                    "UPDATE maintenance_cleanup_run SET status=?, cursor_after=?, pages_scanned=?, rows_scanned=?, "
                    "candidate_count=?, candidate_bytes=?, protected_count=?, protected_bytes=?, released_bytes=?, "
                    "protected_reasons_json=?, error_code=?, updated_at=?, finished_at=? WHERE run_id=?"));
        for (const QVariant& v : QVariantList{error->isEmpty() ? QStringLiteral("done") : QStringLiteral("failed"),
                                              compact(after), pagesScanned, rowsScanned, candidateCount, candidateBytes,
                                              protectedCount, protectedBytes, releasedBytes, compact(histogram),
                                              error->isEmpty() ? QVariant() : QVariant(*error), now, now, runId})
            q->addBindValue(v);
        if (!q->exec() && error->isEmpty())
            *error = QStringLiteral("cleanup_run_finish_failed:") + sqliteErrorText(q->lastError());
    }
    return QJsonObject{{QStringLiteral("runId"), runId},
                       {QStringLiteral("jobKey"), jobKey},
                       {QStringLiteral("corpId"), corp},
                       {QStringLiteral("tenantId"), tenantText},
                       {QStringLiteral("mode"), mode},
                       {QStringLiteral("status"), error->isEmpty() ? QStringLiteral("done") : QStringLiteral("failed")},
                       {QStringLiteral("scanComplete"), scanComplete},
                       {QStringLiteral("pagesScanned"), pagesScanned},
                       {QStringLiteral("rowsScanned"), rowsScanned},
                       {QStringLiteral("candidateCount"), candidateCount},
                       {QStringLiteral("protectedCount"), protectedCount},
                       {QStringLiteral("candidateBytes"), candidateBytes},
                       {QStringLiteral("protectedBytes"), protectedBytes},
                       {QStringLiteral("releasedBytes"), releasedBytes},
                       {QStringLiteral("protectedReasons"), histogram}};
}

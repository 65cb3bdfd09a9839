/*
 * Decides who may use the archive, reads a tenant's archive policy and records how the archiving
 * of a file ended. requireArchiveAdmin puts a role check before resolveArchiveScope, while
 * requireArchiveModule separately asks whether the tenant has the module.
 * writeArchiveRecordOutcome stores the record and its audit event in one transaction on the member
 * connection, so neither is kept without the other. The audit writer and the reservation release
 * take their connection as an argument, which lets the audit row join the transaction already open
 * there.
 */
#include "archive/vyrn_archive.h"
#include "archive/vyrn_archive_record_upserts.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "modules/vyrn_module_capability.h"
#include "storage/vyrn_storage_control.h"

#include <QSqlError>
#include <QSqlQuery>

namespace
{

// Empty text is stored as NULL, so a query can tell an absent value with IS NULL alone.
QVariant textOrNull(const QString& text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

// Ids and times use 0 for "none"; 0 and negative values become NULL. An archivedAt of 0 is
// therefore stored as NULL, not as the start of 1970.
QVariant positiveOrNull(qint64 value)
{
    return value > 0 ? QVariant(value) : QVariant(QMetaType::fromType<qint64>());
}

}  // namespace

VyrnArchiveService::VyrnArchiveService(const VyrnConfig& config, const QSqlDatabase& db) : config(config), db(db) {}

// Builds the condition that a user on a node is the sender or the recipient of a row. The alias
// must bring its own dot: "r." gives "r.src_user=?", and an empty alias gives bare column names.
// Bind four values in this order: user, node, user, node. A row whose dst_node is NULL or empty
// matches its recipient on whichever node is bound; the sender's node has to match exactly.
QString archiveLocalPartyCondition(const QString& alias)
{
    return QStringLiteral("((%1src_user=? AND %1src_node=?) OR (%1dst_user=? AND (%1dst_node IS NULL OR "
                          "%1dst_node='' OR %1dst_node=?)))")
        .arg(alias);
}

// Settles the corp and tenant a request works in. The tenant is always the caller's own; the body
// can name only a corp. The outputs are written after all checks have passed, so a refusal leaves
// them as they were, and either output may be null.
bool VyrnArchiveService::resolveArchiveScope(const AuthUser& caller, const QJsonObject& body, QString* corpIdOut,
                                             qint64* tenantIdOut, QString* err, int* status) const
{
    if (status)
        *status = 200;
    if (caller.tenantId < 1)
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    const QJsonValue given = body.value(QStringLiteral("corpId"));
    QString corpId;
    // Only a string or a number counts as a given corpId. Anything else, including an absent field
    // or null, falls back to the caller's corp and then to the configured one.
    if (given.isString() || given.isDouble())
        corpId = jsonStringValue(body, QStringLiteral("corpId"), QString());
    else
        corpId = caller.corpId.isEmpty() ? config.tenant.corpId : caller.corpId;
    if (corpId.isEmpty())
        return refuse(err, status, QStringLiteral("missing_corp_id"), 400);
    // In single mode the configured corp is the only one accepted, even when the caller's own corp
    // is another.
    if (config.tenant.mode == QLatin1String("single") && corpId != config.tenant.corpId)
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    // A caller bound to a corp can only confirm it: with a caller corp of "a", a body naming "b"
    // is refused with 403.
    if (!caller.corpId.isEmpty() && corpId != caller.corpId)
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    if (corpIdOut)
        *corpIdOut = corpId;
    if (tenantIdOut)
        *tenantIdOut = caller.tenantId;
    return true;
}

// The role is checked first, so a caller who is not an admin gets 403 before the body is looked
// at.
bool VyrnArchiveService::requireArchiveAdmin(const AuthUser& caller, const QJsonObject& body, QString* corpId,
                                             qint64* tenantId, QString* err, int* status) const
{
    if (status)
        *status = 200;
    if (caller.role != QLatin1String("admin"))
        return refuse(err, status, QStringLiteral("permission_denied"), 403);
    return resolveArchiveScope(caller, body, corpId, tenantId, err, status);
}

bool VyrnArchiveService::requireArchiveModule(QSqlDatabase database, qint64 tenantId, QString* err, int* status) const
{
    // Every archive route and every archive download asks this; the reason is looked up only for a refusal.
    const VyrnModuleCapabilityService modules(config, database);
    if (modules.isModuleEnabled(tenantId, QStringLiteral("archive")))
        return true;
    QString reason;
    // Asks again, this time for the reason. Should the module have been enabled between the two
    // calls, the second answer counts and access is granted. A refusal without a reason becomes
    // "not_authorized".
    if (modules.isModuleEnabled(tenantId, QStringLiteral("archive"), &reason))
        return true;
    return refuse(err, status, reason.isEmpty() ? QStringLiteral("not_authorized") : reason, 403);
}

// A tenant without a policy row gets the defaults below: archiving off, both kinds of sends
// selected, updatedAt 0. A failed query returns an empty object instead, so a caller can tell it
// from a tenant that has no row.
QJsonObject VyrnArchiveService::loadArchivePolicy(const QString& corpId, qint64 tenantId, QString* err,
                                                  int* status) const
{
    bool enabled = false;
    bool localSends = true;
    bool crossNodeSends = true;
    qint64 updatedAt = 0;
    VyrnStatement q(db, QStringLiteral("SELECT enabled, archive_local_sends, archive_cross_node_sends, updated_at "
                                       "FROM file_archive_policy WHERE tenant_id=? LIMIT 1"));
    // addBindValue returns nothing, so the comma operator lets the bind and the exec share one
    // condition. When the prepare failed, neither runs and the prepare error is reported.
    if (!q.isPrepared() || (q->addBindValue(tenantId), !q->exec())) {
        refuse(err, status, QStringLiteral("archive_policy_query_failed:%1").arg(sqliteErrorText(q->lastError())), 500);
        return QJsonObject();
    }
    if (q->next()) {
        enabled = q->value(0).toLongLong() != 0;
        localSends = q->value(1).toLongLong() != 0;
        crossNodeSends = q->value(2).toLongLong() != 0;
        updatedAt = q->value(3).toLongLong();
    }
    return QJsonObject{{QStringLiteral("corpId"), corpId},
                       {QStringLiteral("tenantId"), QString::number(tenantId)},
                       {QStringLiteral("enabled"), enabled},
                       {QStringLiteral("archiveLocalSends"), localSends},
                       {QStringLiteral("archiveCrossNodeSends"), crossNodeSends},
                       {QStringLiteral("archiveRootConfigured"), !config.archive.rootDir.isEmpty()},
                       {QStringLiteral("archiveRoot"), config.archive.rootDir},
                       {QStringLiteral("updatedAt"), double(updatedAt)}};
}

// Releases the part of a task's storage reservation that belongs to one volume role. A task that
// does not exist is an error, but a task without a reservation counts as done.
bool VyrnArchiveService::releaseTaskArchiveReservation(QSqlDatabase database, qint64 taskPk, const QString& volumeRole,
                                                       const QString& reason, QString* err) const
{
    QString reservationId;
    {
        VyrnStatement q(database,
                        QStringLiteral("SELECT COALESCE(storage_reservation_id,'') FROM task WHERE id=? LIMIT 1"));
        if (!q.isPrepared() || (q->addBindValue(taskPk), !q->exec()))
            return fail(
                err, QStringLiteral("archive_task_reservation_query_failed:%1").arg(sqliteErrorText(q->lastError())));
        if (!q->next())
            return fail(err, QStringLiteral("archive_task_missing"));
        reservationId = q->value(0).toString();
    }
    // NULL was turned into an empty text by the query. The second id marks a task admitted while
    // storage admission was disabled, so there is no reservation to release.
    if (reservationId.isEmpty() || reservationId == storageAdmissionDisabledId())
        return true;
    return VyrnStorageControlService(config, database).releaseReservationRole(reservationId, volumeRole, reason, err);
}

// Here `status` is the text stored in the event, not a response code. Failure is reported through
// the return value and `err` alone.
bool VyrnArchiveService::writeArchiveAuditEvent(QSqlDatabase database, const QString& eventType,
                                                const QString& severity, const QString& corpId, qint64 tenantId,
                                                const QString& nodeId, const QString& taskId, const QString& fileId,
                                                const QString& srcNode, const QString& dstNode,
                                                const QString& srcAddress, const QString& dstAddress,
                                                const QString& status, const QString& errorCode,
                                                const QJsonObject& details, QString* err) const
{
    AuditEvent event;
    event.eventType = eventType;
    event.eventCategory = QStringLiteral("transfer");
    event.severity = severity;
    event.sensitivityLevel = QStringLiteral("normal");
    event.corpId = corpId;
    event.tenantId = tenantId;
    event.nodeId = nodeId;
    event.taskId = taskId;
    event.fileId = fileId;
    event.srcNode = srcNode;
    event.dstNode = dstNode;
    event.srcAddress = srcAddress;
    event.dstAddress = dstAddress;
    event.status = status;
    event.errorCode = errorCode;
    event.details = details;
    QString auditErr;
    if (VyrnAuditService(config, database).writeEvent(event, &auditErr))
        return true;
    // The prefix is added only once: "disk full" becomes "archive_audit_insert_failed:disk full",
    // while a text that already starts with the prefix passes unchanged.
    static const QString prefix = QStringLiteral("archive_audit_insert_failed:");
    return fail(err, auditErr.startsWith(prefix) ? auditErr : prefix + auditErr);
}

// Writes the record, clears a given-up artifact where asked, writes the audit event and commits,
// in that order. Each failure after the begin rolls everything back and returns its own error
// code. It begins its own transaction, so the member connection must not be inside one already.
bool VyrnArchiveService::writeArchiveRecordOutcome(const ArchiveOutcome& o, QString* err)
{
    QString beginErr;
    if (!beginImmediateTransaction(db, &beginErr, QStringLiteral("archive_record_audit_tx_begin_failed"), 5))
        return fail(err, beginErr);
    auto rollback = [this]() { QSqlQuery(db).exec(QStringLiteral("ROLLBACK")); };

    {
        VyrnStatement q(db, QString::fromLatin1(kArchiveOutcomeUpsert));
        bool ok = q.isPrepared();
        if (ok) {
            // Values are bound by position and must follow the placeholders of
            // kArchiveOutcomeUpsert. A value added, dropped or moved here needs the same change in
            // that statement.
            q->addBindValue(o.archiveId);
            q->addBindValue(o.corpId);
            q->addBindValue(o.tenantId);
            q->addBindValue(o.taskPk);
            q->addBindValue(o.file.id);
            q->addBindValue(o.taskId);
            q->addBindValue(o.displayNo);
            q->addBindValue(o.file.fileId);
            q->addBindValue(o.file.name);
            q->addBindValue(o.file.size);
            q->addBindValue(o.srcNode);
            q->addBindValue(textOrNull(o.dstNode));
            q->addBindValue(o.srcUser);
            q->addBindValue(o.dstUser);
            q->addBindValue(config.archive.rootDir);
            q->addBindValue(o.archiveRelPath);
            q->addBindValue(o.sourceFinalPath);
            q->addBindValue(textOrNull(o.sourceSha256));
            q->addBindValue(textOrNull(o.archiveSha256));
            q->addBindValue(positiveOrNull(o.archiveArtifactId));
            q->addBindValue(o.status);
            q->addBindValue(textOrNull(o.errorCode));
            q->addBindValue(textOrNull(o.errorMessage));
            q->addBindValue(o.triggerReason);
            // One stamp fills two neighbouring placeholders, so both columns get the same time.
            q->addBindValue(o.stampedAt);
            q->addBindValue(o.stampedAt);
            q->addBindValue(positiveOrNull(o.archiveStartedAt));
            q->addBindValue(positiveOrNull(o.archivedAt));
            q->addBindValue(positiveOrNull(o.recoveredAt));
            ok = q->exec();
        }
        if (!ok) {
            // The error text is copied before the rollback runs, here and in the later failure
            // branches, so the message names the step that failed.
            const QString text = sqliteErrorText(q->lastError());
            rollback();
            return fail(err, QStringLiteral("archive_record_upsert_failed:%1").arg(text));
        }
    }

    // Runs after the upsert, so the row just written is covered too. It clears the artifact link
    // on the rows of this tenant, task and file that are not 'success'; a successful record keeps
    // its link.
    if (o.artifactGivenUp) {
        VyrnStatement q(db, QStringLiteral("UPDATE file_archive_record SET archive_artifact_id=NULL WHERE tenant_id=? "
                                           "AND task_id=? AND file_id=? AND status<>'success'"));
        if (!q.isPrepared() ||
            (q->addBindValue(o.tenantId), q->addBindValue(o.taskId), q->addBindValue(o.file.fileId), !q->exec())) {
            const QString text = sqliteErrorText(q->lastError());
            rollback();
            return fail(err, QStringLiteral("archive_record_reclaimed_artifact_unlink_failed:%1").arg(text));
        }
    }

    const QJsonObject details{{QStringLiteral("archiveId"), o.archiveId},
                              {QStringLiteral("archiveRelPath"), o.archiveRelPath},
                              {QStringLiteral("triggerReason"), o.triggerReason}};
    QString auditErr;
    // o.success picks the event type and severity, while o.status is stored as given, so the
    // caller has to keep the two in agreement. The users are passed as the source and destination
    // addresses. Writing through `db` puts the event inside the open transaction.
    if (!writeArchiveAuditEvent(db, o.success ? QStringLiteral("archive_success") : QStringLiteral("archive_failed"),
                                o.success ? QStringLiteral("info") : QStringLiteral("warning"), o.corpId, o.tenantId,
                                config.nodeId, o.taskId, o.file.fileId, o.srcNode, o.dstNode, o.srcUser, o.dstUser,
                                o.status, o.errorCode, details, &auditErr)) {
        rollback();
        return fail(err, auditErr);
    }

    if (!db.commit()) {
        const QString text = sqliteErrorText(db.lastError());
        // A failed commit can leave the transaction open; ending it here keeps the connection
        // usable for the next outcome.
        rollback();
        return fail(err, QStringLiteral("archive_record_audit_commit_failed:%1").arg(text));
    }
    return true;
}

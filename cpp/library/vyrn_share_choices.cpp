// What the caller may share, as the share form offers it: the finished files of the open tasks the caller sent,
// the ready library files the caller owns that pass their scan gate, and the finished files the caller received,
// which are shared through a copy in the caller's library. Beside them the rules of each kind of share: the extract
// code form and whether the approval request needs a note. Read only: task, task_file, task_recipient and
// file_library, plus the scan gate's own reads.
#include "library/vyrn_file_policy.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "library/vyrn_extract_code.h"
#include "library/vyrn_library_content.h"
#include "org/vyrn_tenant_scope.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>

#include <functional>

namespace
{

// Enough for the form's list; a person with more finds older files through the Library and Outbox screens.
constexpr int kMaxChoices = 200;

// The same openness the share set checks (checkTaskShareable): not cancelled, approval open or given. A share of a
// file with no finished content could never be approved (its content references would be missing), so only
// finished files are offered. Hidden library upload tasks are no sends.
const QString kSentFilesSql = QStringLiteral(
    "SELECT t.task_id, COALESCE(t.subject, ''), tf.file_id, tf.name, tf.size FROM task t "
    "JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.creator_user_id=? "
    "AND COALESCE(NULLIF(t.dst_type, ''), 'user')<>'library' AND t.status<>'C' AND t.cancelled_at IS NULL "
    "AND COALESCE(t.approval_status, 'approved') IN ('awaiting_files', 'pending', 'approved') AND tf.status='F' "
    "ORDER BY t.created_at DESC, t.id DESC, tf.id ASC LIMIT ?");
// A recipient counts only as the local user of that name on this node; an expired copy can no longer be saved.
const QString kReceivedFilesSql = QStringLiteral(
    "SELECT t.task_id, COALESCE(t.subject, ''), tf.file_id, tf.name, tf.size FROM task_recipient r "
    "JOIN task t ON t.id=r.task_pk JOIN task_file tf ON tf.task_pk=t.id "
    "WHERE r.tenant_id=? AND r.username=? AND r.dst_node=? AND t.tenant_id=? "
    "AND COALESCE(NULLIF(t.dst_type, ''), 'user')<>'library' AND t.status<>'C' AND t.cancelled_at IS NULL "
    "AND COALESCE(t.approval_status, 'approved')='approved' AND tf.status='F' "
    "AND (r.file_expires_at IS NULL OR r.file_expires_at<=0 OR r.file_expires_at>?) "
    "ORDER BY t.created_at DESC, t.id DESC, tf.id ASC LIMIT ?");
const QString kLibraryFilesSql = QStringLiteral(
    "SELECT file_id, name, size, COALESCE(storage_key, ''), status FROM file_library "
    "WHERE tenant_id=? AND owner_user_id=? AND status='ready' AND COALESCE(storage_key, '')<>'' "
    "AND content_object_id IS NOT NULL ORDER BY created_at DESC, id DESC LIMIT ?");

QJsonObject taskFileChoice(const QSqlQuery& q)
{
    return QJsonObject{{QStringLiteral("taskId"), q.value(0).toString()},
                       {QStringLiteral("subject"), q.value(1).toString()},
                       {QStringLiteral("fileId"), q.value(2).toString()},
                       {QStringLiteral("name"), q.value(3).toString()},
                       {QStringLiteral("size"), q.value(4).toLongLong()}};
}

// Runs one of the choice reads and hands each row to take; false with the error set when the read failed.
bool readChoices(const QSqlDatabase& db, const QString& sql, const QVariantList& values,
                 const std::function<void(const QSqlQuery&)>& take, QString* err, int* status)
{
    VyrnStatement st(db, sql);
    QSqlQuery& q = st.query();
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        refuseJson(err, status, QStringLiteral("share_choices_failed:") + sqliteErrorText(q.lastError()), 500);
        return false;
    }
    while (q.next())
        take(q);
    return true;
}

}  // namespace

QJsonObject shareRules()
{
    return QJsonObject{
        {QStringLiteral("extractCode"),
         QJsonObject{{QStringLiteral("minLength"), kExtractCodeMinLength},
                     {QStringLiteral("maxLength"), kExtractCodeMaxLength},
                     {QStringLiteral("pattern"), QStringLiteral("^[A-Za-z0-9]{%1,%2}$")
                                                     .arg(kExtractCodeMinLength)
                                                     .arg(kExtractCodeMaxLength)}}},
        {QStringLiteral("task"), QJsonObject{{QStringLiteral("approvalType"), QStringLiteral("file.outbound_policy")},
                                             {QStringLiteral("approvalNoteRequired"), false}}},
        {QStringLiteral("library"), QJsonObject{{QStringLiteral("approvalType"), QStringLiteral("file.extract")},
                                                {QStringLiteral("approvalNoteRequired"), true}}}};
}

QJsonObject VyrnFilePolicyService::shareableSrh(const AuthUser& user, const QJsonObject& body, QString* err,
                                                int* status)
{
    if (status)
        *status = 200;
    VyrnTenantScope scope;
    if (!tenantScopeFromBody(config, user, body, &scope, err, status))
        return {};

    QJsonArray sent;
    QJsonArray received;
    struct LibraryRow {
        QString fileId, name, storageKey, fileStatus;
        qint64 size = 0;
    };
    QList<LibraryRow> rows;
    const auto appendTo = [](QJsonArray& list) {
        return [&list](const QSqlQuery& q) { list.append(taskFileChoice(q)); };
    };
    if (!readChoices(db, kSentFilesSql, {scope.tenantId, user.userId, kMaxChoices}, appendTo(sent), err, status) ||
        !readChoices(db, kReceivedFilesSql,
                     {scope.tenantId, user.username, config.nodeId, scope.tenantId,
                      QDateTime::currentSecsSinceEpoch(), kMaxChoices},
                     appendTo(received), err, status) ||
        !readChoices(
            db, kLibraryFilesSql, {scope.tenantId, user.userId, kMaxChoices},
            [&rows](const QSqlQuery& q) {
                rows.append(LibraryRow{q.value(0).toString(), q.value(1).toString(), q.value(3).toString(),
                                       q.value(4).toString(), q.value(2).toLongLong()});
            },
            err, status))
        return {};
    // The scan gate runs once the statement above is finished: it reads through the same connection.
    QJsonArray library;
    for (const LibraryRow& row : rows) {
        QString gateErr;
        int gateStatus = 200;
        if (!checkLibraryFileScanGate(config, db, scope.tenantId, row.fileId, row.fileStatus, row.storageKey,
                                      &gateErr, &gateStatus))
            continue;
        library.append(QJsonObject{{QStringLiteral("fileId"), row.fileId},
                                   {QStringLiteral("name"), row.name},
                                   {QStringLiteral("size"), row.size}});
    }

    QJsonObject reply = shareRules();
    reply.insert(QStringLiteral("taskFiles"), sent);
    reply.insert(QStringLiteral("libraryFiles"), library);
    reply.insert(QStringLiteral("receivedFiles"), received);
    return reply;
}

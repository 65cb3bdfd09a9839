// The steps that open every workspace operation: call scope, workspace id, view and manage checks, paging, the
// display text of a person and the write transaction of the approval sequence.
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "workspace/vyrn_workspace_internal.h"

#include <QJsonValue>
#include <QSqlError>

#include <cmath>
#include <limits>

using workspace_detail::runStatement;

namespace
{

// A JSON number as an int when it is whole and inside the int range; a trimmed base-10 text likewise.
int pageNumber(const QJsonObject& body, const char* key, int fallback)
{
    // A missing key, a JSON null, a boolean, an array or an object matches neither branch below
    // and ends at the fallback, so a malformed page field never raises an error here.
    const QJsonValue v = body.value(QLatin1String(key));
    if (v.isDouble()) {
        const double d = v.toDouble();
        // The range is tested before the cast because converting a double outside the int range is
        // undefined in C++. So 2.0 gives 2, while 2.5 and 3e10 give the fallback.
        if (d != std::trunc(d) || d < double(std::numeric_limits<int>::min()) ||
            d > double(std::numeric_limits<int>::max()))
            return fallback;
        return int(d);
    }
    if (v.isString()) {
        bool ok = false;
        // " 7 " gives 7; "", "2.5" and "0x10" leave ok false and give the fallback.
        const int n = v.toString().trimmed().toInt(&ok, 10);
        return ok ? n : fallback;
    }
    return fallback;
}

}  // namespace

WorkspaceStatements::WorkspaceStatements(const QSqlDatabase& connection) : db(connection)
{
}

// Prepares a statement on first use and hands out the same query object for the same sql
// afterwards. The cache keeps ownership, so callers must not delete the pointer, and must copy
// what they need from one run before the same statement runs again.
QSqlQuery* WorkspaceStatements::get(const char* sql, QString* err)
{
    auto it = statements.constFind(sql);
    if (it != statements.constEnd())
        return it.value().get();
    auto q = std::make_shared<QSqlQuery>(db);
    // Only a successful prepare reaches the insert below, so a failed statement is prepared afresh
    // on the next call.
    if (!q->prepare(QString::fromUtf8(sql))) {
        if (err)
            *err = q->lastError().text();
        return nullptr;
    }
    statements.insert(sql, q);
    return q.get();
}

// Builds the text from whatever is present: name "Ann" with username "ann01" gives "Ann (ann01)",
// and two equal texts appear once. With both blank it falls back to the id's digits, or to an
// empty text when the id is below 1.
QString personDisplayText(qint64 userId, const QString& usernameIn, const QString& nameIn)
{
    const QString username = usernameIn.trimmed();
    const QString name = nameIn.trimmed();
    if (!name.isEmpty()) {
        if (username.isEmpty() || username == name)
            return name;
        // The two-argument form of arg replaces both markers in one pass, so a name that itself
        // contains "%2" stays as typed.
        return QStringLiteral("%1 (%2)").arg(name, username);
    }
    if (!username.isEmpty())
        return username;
    return userId > 0 ? QString::number(userId) : QString();
}

// A groupId that is a string or a number settles the matter, even when it is empty; "id" is read
// only when groupId is missing or of another JSON kind.
QString readGroupId(const QJsonObject& body)
{
    const QJsonValue group = body.value(QStringLiteral("groupId"));
    if (group.isString() || group.isDouble())
        return jsonStringValue(body, QStringLiteral("groupId"), QString());
    return jsonStringValue(body, QStringLiteral("id"), QString());
}

// The 0 returned on refusal is also a valid index, so the caller has to look at err to tell them
// apart. Only a negative number is refused; an unreadable value counts as page 0.
int parsePageIdx(const QJsonObject& body, QString* err)
{
    const int idx = pageNumber(body, "pageIdx", 0);
    if (idx < 0) {
        if (err)
            *err = QStringLiteral("bad_page_idx");
        return 0;
    }
    return idx;
}

// The accepted range is 1 to 500, so a returned 0 always means refusal. An unreadable value such
// as "abc" becomes 25 and raises no error.
int parsePageRow(const QJsonObject& body, QString* err)
{
    const int row = pageNumber(body, "pageRow", 25);
    if (row < 1 || row > 500) {
        if (err)
            *err = QStringLiteral("bad_page_row");
        return 0;
    }
    return row;
}

// On failure err holds the caller's code, a colon and the driver's text, so each operation keeps
// its own recognisable prefix.
bool beginWorkspaceTransaction(QSqlDatabase db, const QString& code, QString* err, int* status)
{
    QSqlError error;
    if (vyrnExecWriteBegin(db, &error))
        return true;
    setErr(err, status, code + QLatin1Char(':') + error.text(), 500);
    return false;
}

// A failed commit is rolled back here, so the caller gets the connection back without the open
// transaction and must not roll back again.
bool commitWorkspaceTransaction(QSqlDatabase db, const QString& code, QString* err, int* status)
{
    // The inner block destroys the COMMIT query before the ROLLBACK runs on the same connection;
    // the error text is copied out first because it belongs to that query.
    QString detail;
    {
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("COMMIT")))
            return true;
        detail = q.lastError().text();
    }
    rollbackWorkspaceTransaction(db);
    setErr(err, status, code + QLatin1Char(':') + detail, 500);
    return false;
}

// The result is ignored on purpose of order: callers have an error of their own to report, and a
// failing ROLLBACK does not replace it.
void rollbackWorkspaceTransaction(QSqlDatabase db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("ROLLBACK"));
}

// The statement cache is built on the same connection as db, so whatever runs through it takes
// part in a transaction opened on db.
VyrnWorkspaceService::VyrnWorkspaceService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(connection), statements(std::make_shared<WorkspaceStatements>(connection))
{
}

// Settles the scope before it reads the id. Only an empty id is refused; whether the workspace
// exists is left to the queries that follow.
bool VyrnWorkspaceService::resolveWorkspaceTarget(const AuthUser& caller, const QJsonObject& body, QString* corpId,
                                                  qint64* tenantId, QString* workspaceId, QString* err,
                                                  int* status) const
{
    if (!resolveScope(caller, body, corpId, tenantId, err, status))
        return false;
    *workspaceId = readGroupId(body);
    if (workspaceId->isEmpty()) {
        setErr(err, status, QStringLiteral("missing_workspace_id"), 400);
        return false;
    }
    return true;
}

// The tenant comes from the caller alone, never from the body. The body may name a corpId, but it
// must equal the configured one in "single" mode and the caller's own when the caller has one.
bool VyrnWorkspaceService::resolveScope(const AuthUser& caller, const QJsonObject& body, QString* corpId,
                                        qint64* tenantId, QString* err, int* status) const
{
    if (status)
        *status = 200;
    if (caller.tenantId < 1) {
        setErr(err, status, QStringLiteral("missing_tenant_id"), 403);
        return false;
    }
    const QString fallback = caller.corpId.isEmpty() ? config.tenant.corpId : caller.corpId;
    const QString corp = jsonStringValue(body, QStringLiteral("corpId"), fallback);
    if (corp.isEmpty()) {
        setErr(err, status, QStringLiteral("missing_corp_id"), 400);
        return false;
    }
    if (config.tenant.mode == QLatin1String("single") && corp != config.tenant.corpId) {
        setErr(err, status, QStringLiteral("forbidden"), 403);
        return false;
    }
    if (!caller.corpId.isEmpty() && caller.corpId != corp) {
        setErr(err, status, QStringLiteral("forbidden"), 403);
        return false;
    }
    if (corpId)
        *corpId = corp;
    if (tenantId)
        *tenantId = caller.tenantId;
    return true;
}

// Passes the owner or the leader of an active workspace; unlike canViewWorkspace, it gives the
// admin role no shortcut. The status is judged before the person, so an inactive workspace answers
// 409 even to its owner.
bool VyrnWorkspaceService::checkWorkspaceManage(const AuthUser& caller, qint64 tenantId, const QString& workspaceId,
                                                QString* err, int* status)
{
    static const char* const kSql = "SELECT status, leader_user_id, owner_user_id FROM project_workspace "
                                    "WHERE tenant_id=? AND workspace_id=? LIMIT 1";
    QString dbErr;
    QSqlQuery* q = runStatement(*statements, kSql, {tenantId, workspaceId}, &dbErr);
    if (!q) {
        setErr(err, status, QStringLiteral("workspace_permission_failed:") + dbErr, 500);
        return false;
    }
    if (!q->next()) {
        setErr(err, status, QStringLiteral("not_found"), 404);
        return false;
    }
    const QString wsStatus = q->value(0).toString();
    // Kept as a QVariant because a NULL leader would turn into 0 as a number and could then equal
    // a user id of 0.
    const QVariant leader = q->value(1);
    const qint64 owner = q->value(2).toLongLong();
    // The three values are copied out beforehand, since finish() ends the result set of the shared
    // statement.
    q->finish();
    if (wsStatus != QLatin1String("active")) {
        setErr(err, status, workspaceStateError(wsStatus), 409);
        return false;
    }
    if (caller.userId == owner || (!leader.isNull() && caller.userId == leader.toLongLong()))
        return true;
    setErr(err, status, QStringLiteral("permission_denied"), 403);
    return false;
}

// An admin passes without a query, so true does not prove that the workspace exists.
bool VyrnWorkspaceService::canViewWorkspace(const AuthUser& caller, qint64 tenantId, const QString& workspaceId,
                                            QString* err, int* status)
{
    if (caller.role == QLatin1String("admin"))
        return true;
    // The owner sees the workspace in any status; the leader and active members see it only while
    // it is active. The caller's id is bound three times: as owner, leader and member.
    static const char* const kSql =
        "SELECT 1 FROM project_workspace w WHERE w.tenant_id=? AND w.workspace_id=? AND (w.owner_user_id=? OR "
        "(w.status='active' AND (w.leader_user_id=? OR EXISTS(SELECT 1 FROM project_workspace_member m WHERE "
        "m.tenant_id=w.tenant_id AND m.workspace_id=w.workspace_id AND m.user_id=? AND m.status='active')))) LIMIT 1";
    QString dbErr;
    QSqlQuery* q =
        runStatement(*statements, kSql, {tenantId, workspaceId, caller.userId, caller.userId, caller.userId}, &dbErr);
    if (!q) {
        setErr(err, status, QStringLiteral("workspace_access_failed:") + dbErr, 500);
        return false;
    }
    const bool found = q->next();
    q->finish();
    if (found)
        return true;
    // A workspace that does not exist gives the same answer as one the caller may not see.
    setErr(err, status, QStringLiteral("permission_denied"), 403);
    return false;
}

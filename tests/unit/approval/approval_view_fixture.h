// Rows the approval views read, written straight into the real tables: requests with their steps, nodes,
// carbon-copy rows, events and department rows, workspaces with members, send tasks with recipients and outbound
// policies.
#pragma once

#include "approval_fixture.h"

#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

namespace zulvas_test
{

// Writes approval, workspace and task rows by direct SQL through `seed`, so a test can set up any
// mix of states without going through the service. Rows are linked by the caller: the id from
// node() goes into step(), and the key from task() goes into recipient(). Where a helper takes a
// tenant id, a negative value selects the fixture's own tenant. Fixed small timestamps keep
// results repeatable, and rowCount() and plan() let a test inspect tables and query plans.
class ApprovalViewTest : public ApprovalDbTest
{
  public:
    // A typed QVariant without a value, which is bound as SQL NULL; it can also be passed for
    // nullable arguments such as a workspace leader.
    static QVariant null()
    {
        return QVariant(QMetaType::fromType<qint64>());
    }
    static QString text(const QJsonObject& o)
    {
        return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    }
    // A request of tenant C1 with a kept requester snapshot (unless `source` says otherwise).
    void request(const QString& id, qint64 requester, const QString& type = QStringLiteral("demo.request"),
                 const QString& status = QStringLiteral("pending"), const QJsonObject& payload = QJsonObject(),
                 qint64 createdAt = 100, const QString& targetType = QStringLiteral("demo"),
                 const QVariant& targetId = QStringLiteral("T1"), const QString& source = QStringLiteral("snapshot"),
                 qint64 tenantId = -1)
    {
        // The tenant id is bound twice, first for the subquery that finds corp_id and then for
        // tenant_id, so the two columns agree. The type is also bound twice, as approval_type and
        // approval_scenario. updated_at is one past createdAt: the default 100 gives 101.
        seed.exec(
            QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, "
                           "target_type, target_id, requester_user_id, requester_username_snapshot, "
                           "requester_name_snapshot, requester_display_snapshot, "
                           "requester_organization_info_source, status, payload_json, created_at, updated_at, "
                           "approval_scenario, policy_snapshot_json) "
                           "VALUES((SELECT corp_id FROM tenant_corp WHERE id=?),?,?,?,?,?,?,'req_user','Req Name',"
                           "'Req Name (req_user)',?,?,?,?,?,?,?)"),
            {tenantId < 0 ? tenant : tenantId, tenantId < 0 ? tenant : tenantId, id, type, targetType, targetId,
             requester, source, status, text(payload), createdAt, createdAt + 1, type,
             QStringLiteral("{\"policySource\":\"built_in\"}")});
    }
    qint64 node(const QString& requestId, int order, const QString& status = QStringLiteral("pending"))
    {
        // The value returned by the insert is used as the new row's id, which step() expects as
        // `nodeId`. The times are always 5 and 6, so nodes can be told apart by order but not by
        // age.
        return seed
            .exec(QStringLiteral("INSERT INTO approval_node(request_id, node_order, node_type, source, status, "
                                 "created_at, updated_at) VALUES(?,?,'standard','workflow',?,5,6)"),
                  {requestId, order, status})
            .toLongLong();
    }
    // A step without snapshots; `nodeId` 0 writes NULL.
    qint64 step(const QString& requestId, qint64 nodeId, const QString& actorType, const QString& actorRef,
                qint64 actorUserId, const QString& status, qint64 decidedBy = 0, int level = 1000, int order = 1)
    {
        // Ids of 0 or less become NULL. The decision time follows the decider: `decidedBy` 9
        // stores 9 with decided_at 50, while 0 leaves both NULL whatever `status` says, so a
        // decided status needs a decider passed as well.
        return seed
            .exec(QStringLiteral("INSERT INTO approval_step(request_id, node_id, level, participant_order, actor_type, "
                                 "actor_ref, actor_user_id, status, decided_by, decided_at) "
                                 "VALUES(?,?,?,?,?,?,?,?,?,?)"),
                  {requestId, nodeId > 0 ? QVariant(nodeId) : null(), level, order, actorType, actorRef,
                   actorUserId > 0 ? QVariant(actorUserId) : null(), status,
                   decidedBy > 0 ? QVariant(decidedBy) : null(), decidedBy > 0 ? QVariant(50) : null()})
            .toLongLong();
    }
    void cc(const QString& requestId, qint64 userId, qint64 tenantId = -1)
    {
        // The user's names are fixed text, not read from the user row, so a view showing 'CC
        // Display' took it from the stored snapshot.
        seed.exec(
            QStringLiteral("INSERT INTO approval_cc_recipient(request_id, tenant_id, user_id, username_snapshot, "
                           "display_snapshot, source, created_at) VALUES(?,?,?,'ccname','CC Display','workflow',7)"),
            {requestId, tenantId < 0 ? tenant : tenantId, userId});
    }
    // `leader` is a QVariant so that a workspace without a leader can be written with null(). The
    // owner is a plain id and adds no member row; call workspaceMember() for that.
    void workspace(const QString& id, qint64 owner, const QVariant& leader, const QString& status,
                   const QString& name = QStringLiteral("Project"))
    {
        seed.exec(QStringLiteral("INSERT INTO project_workspace(corp_id, tenant_id, workspace_id, name, description, "
                                 "owner_user_id, leader_user_id, status, created_at, updated_at) "
                                 "VALUES('C1',?,?,?,'about',?,?,?,1,1)"),
                  {tenant, id, name, owner, leader, status});
    }
    void workspaceMember(const QString& workspaceId, qint64 userId, const QVariant& role, const QString& status)
    {
        seed.exec(QStringLiteral("INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, "
                                 "member_role, status, created_at, updated_at) VALUES('C1',?,?,?,?,?,1,1)"),
                  {tenant, workspaceId, userId, role, status});
    }
    qint64 task(const QString& taskId, qint64 tenantId = -1)
    {
        // Only tenant_id follows the argument; corp_id stays 'C1' even for another tenant. The
        // returned key is the `taskPk` for recipient().
        return seed
            .exec(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, created_at, updated_at) "
                                 "VALUES(?,'C1',?,1,1)"),
                  {taskId, tenantId < 0 ? tenant : tenantId})
            .toLongLong();
    }
    // `taskPk` and `taskId` must describe the same task, since both are stored and nothing here
    // compares them. Optional values left out are empty QVariants and are written as NULL, which
    // goes with the default source 'not_retained'. The tenant is always the fixture's own.
    void recipient(qint64 taskPk, const QString& taskId, const QString& username, const QString& node, int ordinal,
                   const QVariant& type = QStringLiteral("user"), const QVariant& address = QVariant(),
                   const QVariant& display = QVariant(), const QVariant& department = QVariant(),
                   const QVariant& title = QVariant(), const QString& source = QStringLiteral("not_retained"))
    {
        seed.exec(
            QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                           "dst_type, dst_address, display_text, department_snapshot, title_snapshot, "
                           "organization_info_source, ordinal, created_at) VALUES(?,'C1',?,?,?,?,?,?,?,?,?,?,?,1)"),
            {taskPk, tenant, taskId, username, node, type, address, display, department, title, source, ordinal});
    }
    qint64 rowCount(const char* table)
    {
        // A table name cannot be a bound parameter, so it is joined into the SQL; pass only
        // literal names.
        return seed.count(QStringLiteral("SELECT COUNT(*) FROM ") + QLatin1String(table));
    }
    // Returns SQLite's plan for a statement, one text per step, without running the statement
    // itself. Values are bound by position, so they must be in placeholder order.
    QStringList plan(const QString& sql, const QVariantList& values)
    {
        QSqlQuery q(db());
        q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql);
        for (const QVariant& v : values)
            q.addBindValue(v);
        QStringList out;
        // A failure comes back as a single line of text, so a test that searches the plan shows
        // the SQL error instead of an empty list.
        if (!q.exec())
            return {QStringLiteral("explain failed: ") + q.lastError().text()};
        // Column 3 is the readable detail, such as a scan or the index used; the columns before it
        // are numeric.
        while (q.next())
            out.append(q.value(3).toString());
        return out;
    }
};

}  // namespace zulvas_test

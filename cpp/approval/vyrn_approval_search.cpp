// The approval search: the tenant's requests newest first, a page at a time, each row the full detail for the
// caller. An administrator sees every request of the tenant; an approver (holder of "auditor") only those it takes
// part in, found from the approver's side: its decided steps, its pending user, role and title steps, and its
// carbon-copy rows, so the page never tests every request of the tenant for participation.

#include "approval/vyrn_approval_search.h"
#include "approval/vyrn_approval.h"
#include "approval/vyrn_approval_actor.h"
#include "approval/vyrn_approval_detail.h"
#include "approval/vyrn_approval_sql.h"
#include "approval/vyrn_approval_vocabulary.h"
#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"

using approval_sql::errorText;
using approval_sql::run;

namespace
{

constexpr int kDefaultPageRow = 25;
constexpr int kMaxPageRow = 500;

// The request ids an approver takes part in. Bound: caller (decided), caller (pending user step), caller's role,
// caller (held role keys), tenant and caller (title of an active profile while leading an active department),
// tenant and caller (carbon copy). Each branch is answered by an index on the caller's side.
const char* const kParticipation =
    "approval_request.request_id IN ("
    "SELECT s.request_id FROM approval_step s WHERE s.decided_by=?"
    " UNION SELECT s.request_id FROM approval_step s WHERE s.actor_user_id=? AND s.status='pending'"
    " AND s.actor_type='user'"
    " UNION SELECT s.request_id FROM approval_step s WHERE s.actor_type='role' AND s.actor_ref=? AND s.status='pending'"
    " UNION SELECT s.request_id FROM approval_step s WHERE s.actor_type='role' AND s.status='pending' AND s.actor_ref "
    "IN"
    " (SELECT r.role_key FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=? AND r.status=0)"
    " UNION SELECT s.request_id FROM approval_step s WHERE s.actor_type='approval_level_title' AND s.status='pending'"
    " AND s.actor_ref IN (SELECT " APPROVAL_SQL_TRIM(
        "COALESCE(p.title_name,'')") " FROM user_org_profile p WHERE p.tenant_id=? AND p.user_id=? AND p.status=0"
                                     " AND EXISTS(SELECT 1 FROM org_department d WHERE d.tenant_id=p.tenant_id AND "
                                     "d.leader_user_id=p.user_id"
                                     " AND d.status=0))"
                                     " UNION SELECT c.request_id FROM approval_cc_recipient c WHERE c.tenant_id=? AND "
                                     "c.user_id=?)";

}  // namespace

bool approvalSearchStatement(const AuthUser& caller, qint64 tenantId, const QJsonObject& body, QString* where,
                             QVariantList* values, QString* err, int* status)
{
    const bool admin = caller.role == approval::kAdminRole;
    QStringList conditions{QStringLiteral("approval_request.tenant_id=?")};
    QVariantList bound{tenantId};

    const QString type = jsonStringValue(body, QStringLiteral("approvalType"),
                                         jsonStringValue(body, QStringLiteral("approval_type"), QString()));
    if (!type.isEmpty()) {
        conditions.append(QStringLiteral("approval_request.approval_type=?"));
        bound.append(type);
    }
    const QString requestStatus = jsonStringValue(body, QStringLiteral("approvalStatus"),
                                                  jsonStringValue(body, QStringLiteral("status"), QString()));
    if (requestStatus == QLatin1String("canceled") || requestStatus == QLatin1String("cancelled")) {
        conditions.append(QStringLiteral("1=0"));
    } else if (!requestStatus.isEmpty()) {
        conditions.append(QStringLiteral("approval_request.status=?"));
        bound.append(requestStatus);
    } else {
        conditions.append(QStringLiteral("approval_request.status<>'canceled'"));
    }
    // A keyword has to look into every payload of the tenant that the other conditions leave; LIKE keeps its
    // wildcards ("%" and "_" are not escaped) and every value is bound.
    const QString keyword = jsonStringValue(body, QStringLiteral("kw"), QString());
    if (!keyword.isEmpty()) {
        conditions.append(QStringLiteral("({ilike(approval_request.request_id, ?)}"
                                         " OR {ilike(approval_request.target_id, ?)}"
                                         " OR {ilike(approval_request.payload_json, ?)}"
                                         " OR {ilike(COALESCE(approval_request.requester_username_snapshot,''), ?)}"
                                         " OR {ilike(COALESCE(approval_request.requester_name_snapshot,''), ?)})"));
        const QString pattern = QStringLiteral("%%1%").arg(keyword);
        for (int i = 0; i < 5; ++i)
            bound.append(pattern);
    }
    const QString view = jsonStringValue(body, QStringLiteral("viewScope"), QString());
    if (view == QLatin1String("cc_mine")) {
        conditions.append(
            QStringLiteral("EXISTS(SELECT 1 FROM approval_cc_recipient c WHERE c.request_id=approval_request.request_id"
                           " AND c.tenant_id=approval_request.tenant_id AND c.user_id=?)"));
        bound.append(caller.userId);
    } else if (view == QLatin1String("leader_change_pending")) {
        if (!admin)
            return refuse(err, status, QStringLiteral("permission_denied"), 403);
        conditions.append(QStringLiteral(
            "approval_request.status='paused' AND EXISTS(SELECT 1 FROM approval_node_department nd"
            " WHERE nd.request_id=approval_request.request_id AND nd.tenant_id=approval_request.tenant_id"
            " AND nd.resolution_status='required')"));
    } else if (view == QLatin1String("approver_unavailable")) {
        // Pending requests whose open level has pending steps, every one of them a user step whose account is
        // disabled, deleted or gone: nobody can decide them until the administrator reassigns the step.
        if (!admin)
            return refuse(err, status, QStringLiteral("permission_denied"), 403);
        conditions.append(QStringLiteral(
            "approval_request.status='pending' AND EXISTS(SELECT 1 FROM approval_step s JOIN approval_node n"
            " ON n.id=s.node_id WHERE s.request_id=approval_request.request_id AND s.status='pending'"
            " AND n.status='pending') AND NOT EXISTS(SELECT 1 FROM approval_step s JOIN approval_node n"
            " ON n.id=s.node_id LEFT JOIN app_user u ON u.id=s.actor_user_id AND u.tenant_id=approval_request.tenant_id"
            " WHERE s.request_id=approval_request.request_id AND s.status='pending' AND n.status='pending'"
            " AND (s.actor_type<>'user' OR COALESCE(u.status,-1)=0))"));
    } else if (!view.isEmpty()) {
        return refuse(err, status, QStringLiteral("bad_approval_view_scope"), 400);
    }
    if (!admin) {
        conditions.append(QString::fromLatin1(kParticipation));
        bound << caller.userId << caller.userId << caller.role << caller.userId << tenantId << caller.userId << tenantId
              << caller.userId;
    }
    if (where)
        *where = conditions.join(QStringLiteral(" AND "));
    if (values)
        *values = bound;
    return true;
}

QJsonObject VyrnApprovalService::approvalSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status)
{
    QString corpId;
    qint64 tenantId = 0;
    if (!resolveApprovalScope(caller, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    if (caller.role != approval::kAdminRole && !userHasActiveRoleKey(db, caller.userId, approval::kAuditorRoleKey)) {
        refuse(err, status, QStringLiteral("permission_denied"), 403);
        return QJsonObject();
    }
    const int pageIdx = jsonIntValue(body, QStringLiteral("pageIdx"), 0);
    const int pageRow = jsonIntValue(body, QStringLiteral("pageRow"), kDefaultPageRow);
    QString pagingErr;
    if (pageIdx < 0)
        pagingErr = QStringLiteral("bad_page_idx");
    if (pageRow < 1 || pageRow > kMaxPageRow)
        pagingErr = QStringLiteral("bad_page_row");
    if (!pagingErr.isEmpty()) {
        refuse(err, status, pagingErr, 400);
        return QJsonObject();
    }
    QString where;
    QVariantList values;
    if (!approvalSearchStatement(caller, tenantId, body, &where, &values, err, status))
        return QJsonObject();

    qint64 total = 0;
    {
        VyrnStatement st(db, QStringLiteral("SELECT COUNT(*) FROM approval_request WHERE ") + where);
        if (!run(st, values) || !st->next()) {
            refuse(err, status, QStringLiteral("approval_count_failed:") + errorText(st), 500);
            return QJsonObject();
        }
        total = st->value(0).toLongLong();
    }
    QStringList ids;
    {
        VyrnStatement st(db, QStringLiteral("SELECT approval_request.request_id FROM approval_request WHERE ") + where +
                                 QStringLiteral(" ORDER BY approval_request.created_at DESC, approval_request.id DESC"
                                                " LIMIT ? OFFSET ?"));
        // The offset is 64-bit: a page far beyond the last is simply empty.
        if (!run(st, values + QVariantList{pageRow, qint64(pageRow) * qint64(pageIdx)})) {
            refuse(err, status, QStringLiteral("approval_query_failed:") + errorText(st), 500);
            return QJsonObject();
        }
        while (st->next())
            ids.append(st->value(0).toString());
    }
    ApprovalDetailCache cache;
    QJsonArray rows;
    for (const QString& id : ids) {
        const QJsonObject detail = approvalDetailJson(caller, tenantId, corpId, id, err, status, false, &cache);
        if (detail.isEmpty())
            return QJsonObject();
        rows.append(detail);
    }
    return makePageInfo(int(qMin<qint64>(total, std::numeric_limits<int>::max())), pageIdx, pageRow, rows);
}

// Internal to cpp/approval: running one kept statement with positional values and the SQL pieces the people
// lookups share. The failure outputs every approval operation fills come from core/vyrn_error_kit.h (refuse).
#pragma once

#include "db/vyrn_db_statement.h"

#include <QSqlError>
#include <QString>
#include <QVariant>
#include <QVariantList>

namespace approval_sql {

// Binds the values in order and runs; false when the prepare or the run failed (errorText says why).
inline bool run(VyrnStatement& st, const QVariantList& values)
{
    if (!st.isPrepared())
        return false;
    for (const QVariant& v : values)
        st->addBindValue(v);
    return st->exec();
}

inline QString errorText(VyrnStatement& st)
{
    return st->lastError().text();
}

// The value bound against app_user.id for a user reference: the number when the reference is the canonical
// decimal text of a positive id (no sign, no leading zero), else NULL. Comparing the id with it selects the
// same rows as comparing the id's decimal text with the reference, and lets the primary key answer.
QVariant canonicalUserIdValue(const QString& ref);

// Statements of the hot lookups, named here so tests can read their query plans.
extern const QString approverByRefSql;   // lookupApproverByRef
extern const QString userStatusByRefSql; // ensureApprovalUserActive
// Aligns the approval references of a request's attachments with their expiry after a decision: request id,
// decision time, tenant, tenant, request id. The index on (tenant_id, reference_type, reference_key) answers it.
extern const QString approvalReferenceRetentionSql;
// The department chain of a level-title level: tenant, requester, then the tenant three more times.
extern const QString titleChainSql;

// Trims the blanks Qt's trimmed() removes from ASCII text, so SQL and C++ comparisons of titles agree.
#define APPROVAL_SQL_TRIM(expr) "TRIM(" expr ", ' ' || char(9,10,11,12,13))"

// Holds an active role keyed "auditor"; `userExpr` names the user id column.
#define APPROVAL_SQL_IS_AUDITOR(userExpr)                                                                       \
    "EXISTS(SELECT 1 FROM user_role ur JOIN role r ON r.id=ur.role_id WHERE ur.user_id=" userExpr              \
    " AND r.status=0 AND r.role_key='auditor')"

}  // namespace approval_sql

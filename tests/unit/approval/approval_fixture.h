// Fixture of the approval tests: a fresh project-schema database with tenant "C1", the builtin "auditor" role,
// and helpers that write the organisation rows the approval lookups read (users with display names, profiles with
// titles, department chains with leaders).
#pragma once

#include "approval/vyrn_approval.h"
#include "core/vyrn_common.h"
#include "support/org_support.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace zulvas_test {

// Parses JSON literals into Qt values and fills a test database with rows for one tenant, on top
// of OrgDbTest. SetUp stores the tenant and role ids that the row helpers bind later. A test makes
// its users first, because profiles, department leaders, callers and requests take the id that
// person() returns. The row helpers don't check their own result; a test calls assertSeeded()
// after them to see whether seed holds an error. service() then gives the code under test over the
// same config and database.
inline QJsonObject jsonObject(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

inline QJsonArray jsonArray(const char* text)
{
    // Text that doesn't parse, or whose root is an object, gives an empty array and no failure.
    // jsonObject() does the same for a root that isn't an object.
    return QJsonDocument::fromJson(QByteArray(text)).array();
}

class ApprovalDbTest : public OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        tenant = seed.tenant(QStringLiteral("C1"));
        auditorRole = seed.builtinRole(QStringLiteral("auditor"));
        // A role id of 0 would leave person() with nothing valid to assign for `auditor`. A fatal
        // failure in SetUp makes gtest skip the test body.
        ASSERT_GT(auditorRole, 0);
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

public:
    // A user of tenant C1 with a display name; `auditor` adds the builtin auditor role.
    qint64 person(const QString& username, const QString& displayName = QString(), bool auditor = false,
                  int status = 0, const QString& role = QStringLiteral("user"))
    {
        const qint64 id = seed.user(tenant, QStringLiteral("C1"), username, role, status);
        // Only a null name leaves the column as seed.user() wrote it. An empty but non-null name,
        // such as QString(""), is stored.
        if (!displayName.isNull())
            seed.exec(QStringLiteral("UPDATE app_user SET display_name=? WHERE id=?"), {displayName, id});
        if (auditor)
            seed.assign(id, auditorRole);
        return id;
    }
    // The department id is built from the code as text, without looking the row up: "RD" is stored
    // as "dept_RD", and an empty code as NULL. A null title is stored as NULL, an empty one as
    // empty text.
    void profile(qint64 userId, const QString& departmentCode, const QString& title = QString(), int status = 0)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        seed.exec(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, title_name, "
                                 "status, created_at, updated_at) VALUES('C1',?,?,?,?,?,?,?)"),
                  {tenant, userId,
                   departmentCode.isEmpty() ? QVariant(QMetaType::fromType<QString>())
                                            : QVariant(QStringLiteral("dept_") + departmentCode),
                   title.isNull() ? QVariant(QMetaType::fromType<QString>()) : QVariant(title), status, now, now});
    }
    qint64 department(const QString& code, const QString& name, const QString& parent = QString(),
                      qint64 leader = 0, int status = 0, int sortOrder = 0)
    {
        // Status goes before leader here, the reverse of this helper's own parameters. Both are
        // integers, so swapping them would still compile.
        return seed.department(tenant, QStringLiteral("C1"), code, name, parent, status, leader, 1, sortOrder);
    }
    AuthUser caller(qint64 userId, const QString& role = QStringLiteral("user"), qint64 tenantId = -1) const
    {
        AuthUser u;
        u.userId = userId;
        // Any negative id selects the fixture's tenant, while 0 is passed on as 0. The corp stays
        // "C1" whichever tenant is chosen, and nothing is compared with the stored user.
        u.tenantId = tenantId < 0 ? tenant : tenantId;
        u.corpId = QStringLiteral("C1");
        u.role = role;
        return u;
    }
    // A stored workflow policy: scope "enterprise" (tenant C1) or "system" (no corp, no tenant).
    void policyRow(const QString& scope, const QString& key, const QString& levelsJson, int enabled = 1,
                   int mandatory = 0, const QString& policyId = QString(), const QString& optionsJson = "{}")
    {
        // Only the exact text "system" drops the tenant. Such a row gets an empty corp_id, not
        // NULL, and a NULL tenant_id. Without a policyId the id is scope and key joined, as in
        // "enterprise:file.extract".
        const bool system = scope == QLatin1String("system");
        seed.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                                 "scenario_key, enabled, mandatory, levels_json, options_json, updated_at) "
                                 "VALUES(?,?,?,?,?,?,?,?,?,1)"),
                  {system ? QStringLiteral("") : QStringLiteral("C1"),
                   system ? QVariant(QMetaType::fromType<qint64>()) : QVariant(tenant),
                   policyId.isEmpty() ? scope + QLatin1Char(':') + key : policyId, scope, key, enabled, mandatory,
                   levelsJson, optionsJson});
    }
    // A row of the older per-type policy table.
    void legacyPolicyRow(const QString& approvalType, const QString& levelsJson, const QString& policyId,
                         int enabled = 1)
    {
        // The fixed options {"legacy":1} differ from the {} that policyRow() writes by default, so
        // the options tell which table a policy came from.
        seed.exec(QStringLiteral("INSERT INTO approval_policy(corp_id, tenant_id, policy_id, approval_type, enabled, "
                                 "levels_json, options_json, updated_at) VALUES('C1',?,?,?,?,?,'{\"legacy\":1}',1)"),
                  {tenant, policyId, approvalType, enabled, levelsJson});
    }
    // A pending request of tenant C1 as a submitter stores it before its workflow is made.
    void requestRow(const QString& requestId, qint64 requester, const QString& scenario, const QJsonObject& payload,
                    const QString& approvalType = QStringLiteral("group.create"))
    {
        // The type is bound before the requester, unlike the parameter order. Type and scenario
        // are stored as given, and neither is derived from the other.
        seed.exec(QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, "
                                 "target_type, target_id, requester_user_id, status, payload_json, created_at, "
                                 "updated_at, approval_scenario) VALUES('C1',?,?,?,'group','T',?,'pending',?,1,1,?)"),
                  {tenant, requestId, approvalType, requester,
                   QString::fromUtf8(QJsonDocument(payload).toJson(QJsonDocument::Compact)), scenario});
    }
    VyrnApprovalService service() const { return VyrnApprovalService(config, db()); }
    // ASSERT_TRUE returns from this helper only, so the calling test goes on after a failure
    // unless it checks HasFatalFailure().
    void assertSeeded() { ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString(); }

    qint64 tenant = 0;
    qint64 auditorRole = 0;
};

}  // namespace zulvas_test

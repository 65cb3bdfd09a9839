// The route declaration table: lookup normalisation, the table's own invariants and the audit
// action catalogue that the access-policy editor offers.
#include "core/vyrn_drogon_api_declarations.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QRegularExpression>
#include <QSet>

namespace {

struct LookupCase {
    const char* path;
    const char* expectedRow; // nullptr: no row
};

const LookupCase kLookupCases[] = {
    // The seven prefixes find their pattern row whatever follows them, also nothing.
    {"/api/v2/file-access/preview/resource/abc", "/api/v2/file-access/preview/resource/{previewId}"},
    {"/api/v2/file-access/preview/resource/", "/api/v2/file-access/preview/resource/{previewId}"},
    {"/api/public/v2/file-access/preview/resource/p1/extra", "/api/public/v2/file-access/preview/resource/{previewId}"},
    {"/public/extract/task/P1/F1", "/public/extract/task/{policyId}/{fileId}"},
    {"/public/extract/library/P1", "/public/extract/library/{policyId}/{fileId}"},
    {"/extract/library/", "/extract/library/{policyId}/{fileId}"},
    {"/extract/library/a/b/c/d", "/extract/library/{policyId}/{fileId}"},
    {"/group-resource/download/G/R/F", "/group-resource/download/{groupId}/{resourceId}/{fileId}"},
    {"/api/v2/files/archive-records/download/A1", "/api/v2/files/archive-records/download/{archiveId}"},
    // A pattern path finds its own row (that is how registration finds these seven rows).
    {"/extract/library/{policyId}/{fileId}", "/extract/library/{policyId}/{fileId}"},
    // The prefix test is byte-exact: no prefix without its slash, no case folding.
    {"/api/v2/file-access/preview/resourceX", nullptr},
    {"/api/v2/files/archive-records/download", nullptr},
    {"/Extract/library/a/b", nullptr},
    // Plain paths: exact and case-sensitive, no trailing-slash folding, no trimming, no decoding.
    {"/api/v2/transfers/outbound-transfers/search", "/api/v2/transfers/outbound-transfers/search"},
    {"/API/v2/transfers/outbound-transfers/search", nullptr},
    {"/api/v2/transfers/outbound-transfers/search/", nullptr},
    {" /api/v2/transfers/outbound-transfers/search", nullptr},
    {"/api/v2/transfers/outbound%2Dtransfers/search", nullptr},
    {"/api/v2/unknown/thing", nullptr},
    {"/health", nullptr},
    {"", nullptr},
    {"/internal/nginx/v1/errors/file-channel", "/internal/nginx/v1/errors/file-channel"},
};

TEST(DeclLookup, NormalisesTheSevenPrefixesAndMatchesEverythingElseExactly) {
    for (const LookupCase& c : kLookupCases) {
        SCOPED_TRACE(c.path);
        const VyrnApiDeclaration* byBytes = findApiDeclaration(QByteArray(c.path));
        const VyrnApiDeclaration* byText = findApiDeclaration(QString::fromUtf8(c.path));
        EXPECT_EQ(byBytes, byText);
        if (c.expectedRow == nullptr) {
            EXPECT_EQ(byBytes, nullptr);
        } else {
            ASSERT_NE(byBytes, nullptr);
            EXPECT_STREQ(byBytes->path, c.expectedRow);
        }
    }
}

TEST(DeclLookup, RowsCarryTheirDeclaredFields) {
    const VyrnApiDeclaration* users = findApiDeclaration("/api/v2/organization-access/users/create");
    ASSERT_NE(users, nullptr);
    EXPECT_STREQ(users->owner, "VyrnAdminService::userAdd");
    EXPECT_STREQ(users->permission, "user:manage");
    EXPECT_EQ(users->authMode, VyrnApiAuthBearerRbac);
    EXPECT_TRUE(users->platformAllowed);
    EXPECT_STREQ(users->apiClass, "normal_product_control_api");
    EXPECT_STREQ(users->auditAction, "user.create");
    EXPECT_STREQ(users->auditTargetFields, "userId,username,id");

    // A row that leaves its rbac family for bearer_session drops the family's permission.
    const VyrnApiDeclaration* exportDownload = findApiDeclaration("/api/v2/audit-reporting/export-jobs/download");
    ASSERT_NE(exportDownload, nullptr);
    EXPECT_EQ(exportDownload->authMode, VyrnApiAuthBearerSession);
    EXPECT_EQ(exportDownload->permission, nullptr);
    EXPECT_STREQ(exportDownload->apiClass, "file_access_byte_proxy");

    const VyrnApiDeclaration* bridge = findApiDeclaration("/internal/nginx/v1/errors/file-channel");
    ASSERT_NE(bridge, nullptr);
    EXPECT_STREQ(bridge->owner, "nginx:error-bridge:file-channel");
    EXPECT_EQ(bridge->authMode, VyrnApiAuthInternalSupport);
    EXPECT_STREQ(bridge->apiClass, "nginx_error_bridge");

    const VyrnApiDeclaration* whitelist = findApiDeclaration("/api/v2/organization-access/user-ip-whitelists/update");
    ASSERT_NE(whitelist, nullptr);
    EXPECT_STREQ(whitelist->auditTargetFields,
                 "selection.mode,selection.userIds,userIds,selection.departmentId,selection.keyword,"
                 "selection.statusFilter,selection.scope");
    const VyrnApiDeclaration* storage = findApiDeclaration("/api/v2/organization-access/account-storage/update");
    ASSERT_NE(storage, nullptr);
    EXPECT_STREQ(storage->auditTargetFields, "updates");
    // The instances read is a system administration read like the diagnostics.
    const VyrnApiDeclaration* instances = findApiDeclaration("/api/v2/admin/system/instances");
    ASSERT_NE(instances, nullptr);
    EXPECT_STREQ(instances->owner, "VyrnServerInstancesService::list");
    EXPECT_STREQ(instances->permission, "system:diagnostics");
    EXPECT_EQ(instances->authMode, VyrnApiAuthBearerRbac);
    EXPECT_EQ(instances->auditAction, nullptr);
}

TEST(DeclTable, HasTheDeclaredShape) {
    const auto rows = vyrnApiDeclarations();
    ASSERT_EQ(rows.size(), 232u);
    EXPECT_EQ(declarationIndex().size(), 232);

    QMap<int, int> byMode;
    QMap<QString, int> byClass, byPermission;
    QSet<QString> paths, actions, targetLists;
    int platform = 0, audited = 0;
    for (const VyrnApiDeclaration& row : rows) {
        const QString path = QString::fromUtf8(row.path);
        SCOPED_TRACE(row.path);
        ASSERT_FALSE(path.isEmpty());
        EXPECT_FALSE(paths.contains(path)) << "duplicate path";
        paths.insert(path);
        EXPECT_EQ(declarationIndex().value(QByteArray(row.path)), &row);
        ASSERT_NE(row.owner, nullptr);
        EXPECT_NE(*row.owner, '\0');
        // A permission exactly on bearer_rbac rows.
        EXPECT_EQ(row.permission != nullptr, row.authMode == VyrnApiAuthBearerRbac);
        if (row.permission) {
            EXPECT_NE(*row.permission, '\0');
        }
        // Target fields only with an audit action, never with blanks.
        if (row.auditTargetFields) {
            EXPECT_NE(row.auditAction, nullptr);
            EXPECT_FALSE(QString::fromUtf8(row.auditTargetFields).contains(QLatin1Char(' ')));
            targetLists.insert(QString::fromUtf8(row.auditTargetFields));
        }
        ++byMode[row.authMode];
        ++byClass[QString::fromUtf8(row.apiClass)];
        if (row.permission)
            ++byPermission[QString::fromUtf8(row.permission)];
        platform += row.platformAllowed ? 1 : 0;
        if (row.auditAction) {
            ++audited;
            actions.insert(QString::fromUtf8(row.auditAction));
        }
    }
    EXPECT_EQ(byMode, (QMap<int, int>{{0, 18}, {1, 121}, {2, 82}, {3, 4}, {4, 6}, {5, 1}}));
    EXPECT_EQ(platform, 47);  // the signed-in password change takes platform sessions too
    EXPECT_EQ(audited, 51);
    EXPECT_EQ(actions.size(), 46);
    EXPECT_EQ(targetLists.size(), 27);
    EXPECT_EQ(byClass, (QMap<QString, int>{{"public_control_api", 16},
                                           {"normal_product_control_api", 183},
                                           {"file_access_control_api", 16},
                                           {"file_access_byte_proxy", 6},
                                           {"node_internal_control_api", 4},
                                           {"nginx_internal_auth", 2},
                                           {"nginx_error_bridge", 1},
                                           {"nginx_internal_event", 2},
                                           {"nginx_internal_stream", 1},
                                           {"metrics_exposition", 1}}));
    EXPECT_EQ(byPermission, (QMap<QString, int>{{"user:manage", 18},
                                                {"audit:read", 16},
                                                {"node:manage", 14},
                                                {"policy:manage", 8},
                                                {"object-storage-recipient:manage", 6},
                                                {"audit:retention_manage", 4},
                                                {"supervision:manage", 4},
                                                {"module:manage", 3},
                                                {"audit:legal_hold_manage", 3},
                                                {"audit:alert_manage", 1},
                                                {"system:diagnostics", 2},
                                                {"route:virus-scan-diagnostics", 1},
                                                {"object-storage-recipient:send", 1},
                                                {"supervision:read", 1}}));
}

// Every pattern row is reached by a concrete request path, and is one of the seven normalised ones;
// and no plain row is shadowed by a pattern prefix (it would be unreachable).
TEST(DeclTable, EveryRowIsReachableByItsRequestPaths) {
    static const QRegularExpression braces(QStringLiteral("\\{([A-Za-z]+)\\}"));
    int patterns = 0;
    for (const VyrnApiDeclaration& row : vyrnApiDeclarations()) {
        SCOPED_TRACE(row.path);
        QString example = QString::fromUtf8(row.path);
        if (example.contains(QLatin1Char('{'))) {
            ++patterns;
            example.replace(braces, QStringLiteral("\\1-0001"));
            EXPECT_FALSE(example.contains(QLatin1Char('{')));
        }
        EXPECT_EQ(findApiDeclaration(example), &row) << example.toStdString();
    }
    EXPECT_EQ(patterns, 7);
}

TEST(DeclTable, TwoPathsMayShareAnOwner) {
    const auto* inbound = findApiDeclaration("/api/v2/transfers/inbound-transfers/delete");
    const auto* outbound = findApiDeclaration("/api/v2/transfers/outbound-transfers/delete");
    ASSERT_TRUE(inbound && outbound);
    EXPECT_STREQ(inbound->owner, "VyrnAdminService::taskDelete");
    EXPECT_STREQ(outbound->owner, "VyrnAdminService::taskDelete");
}

TEST(DeclAuthModeName, NamesTheSixModesAndNothingElse) {
    const std::pair<int, const char*> cases[] = {
        {0, "public"}, {1, "bearer_session"}, {2, "bearer_rbac"}, {3, "node_internal"},
        {4, "internal_support"}, {5, "metrics_token"}, {6, "unknown"}, {7, "unknown"}, {-1, "unknown"},
    };
    for (const auto& [mode, name] : cases)
        EXPECT_EQ(apiAuthModeName(mode), QString::fromLatin1(name)) << mode;
}

TEST(DeclAuditActions, AreDistinctAndSortedCaseInsensitively) {
    const QStringList actions = declaredAuditActions();
    ASSERT_EQ(actions.size(), 46);
    EXPECT_EQ(actions.first(), QStringLiteral("account.storage.policy.update"));
    EXPECT_EQ(actions.last(), QStringLiteral("user.update"));
    EXPECT_EQ(actions.count(QStringLiteral("transfer.send")), 1);
    EXPECT_EQ(actions.count(QStringLiteral("share.create")), 1);
    for (qsizetype i = 1; i < actions.size(); ++i)
        EXPECT_LT(QString::compare(actions[i - 1], actions[i], Qt::CaseInsensitive), 0) << i;
    EXPECT_EQ(declaredAuditActions(), actions);
}

} // namespace

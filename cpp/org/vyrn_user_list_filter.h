// The one definition of which users of a tenant a user list covers: the filter members of a request body read
// into a validated VyrnUserFilter, the filter rendered back as JSON, and the filter as an SQL condition with its
// bind values. The condition is written for `app_user u` left-joined with `user_org_profile p` (on user and tenant)
// and `org_department d` (on tenant and department id). Stateless; no database access.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QVariantList>

struct VyrnUserFilter {
    QString keyword;                                     // trimmed; empty: no text condition
    QString statusFilter = QStringLiteral("normal");     // "normal", "active", "disabled" or "deleted"
    QString scope = QStringLiteral("global");            // "global" or "department"
    QString departmentId;                                // non-empty exactly when scope is "department"
};

// True: *out holds the filter and *err is cleared. False: *err is "bad_user_filter_field:<member>",
// "bad_user_status_filter", "bad_user_filter_scope" or "missing_user_filter_department"; *out is untouched.
bool parseUserFilter(const QJsonObject& body, VyrnUserFilter* out, QString* err);
// {keyword, statusFilter, scope, departmentId} as stored.
QJsonObject userFilterJson(const VyrnUserFilter& filter);
// Replaces *whereSql with the condition (never empty: the tenant condition comes first) and *binds with its
// values in placeholder order. The text holds only fixed fragments; every input travels as a bound value.
void appendUserFilterSql(qint64 tenantId, const VyrnUserFilter& filter, QString* whereSql, QVariantList* binds);

// What a tenant's access decisions were computed at; the store of what was computed is db/vyrn_revision_cache.h.
// The tenant's `tenant_access_revision` value changes in the transaction of every change to the rows its
// access-policy rules and its users' access lists are read from (sql/zulvas.sql); together with the state of the
// triggers that set it it names one state of those rows in the database. So what was read at one revision answers
// every later read that finds the same revision, on any server of the node: the revision lives in the database,
// and nothing here is decided from what another process holds.
#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>
#include <string>

QT_BEGIN_NAMESPACE
class QSqlDatabase;
QT_END_NAMESPACE

struct VyrnConfig;

// PostgreSQL has no schema counter. One column over `pg_trigger` stands for the state of the triggers that set the
// two tenant revisions (`tenant_auth_revision`, `tenant_access_revision`): the sum of the versions of their catalog
// rows, NULL unless every one is there and enabled (dropping, replacing, disabling or enabling one writes a new
// row or removes it). The triggers by table and name:
#define VYRN_POSTGRES_REVISION_TRIGGER_PAIRS                                                                      \
    "(CAST('app_user' AS regclass), 'trg_app_user_auth_revision_ins'), "                                         \
    "(CAST('app_user' AS regclass), 'trg_app_user_auth_revision_upd'), "                                         \
    "(CAST('app_user' AS regclass), 'trg_app_user_auth_revision_del'), "                                         \
    "(CAST('account_policy' AS regclass), 'trg_account_policy_auth_revision_ins'), "                             \
    "(CAST('account_policy' AS regclass), 'trg_account_policy_auth_revision_upd'), "                             \
    "(CAST('account_policy' AS regclass), 'trg_account_policy_auth_revision_del'), "                             \
    "(CAST('access_policy' AS regclass), 'trg_access_policy_access_revision_ins'), "                             \
    "(CAST('access_policy' AS regclass), 'trg_access_policy_access_revision_upd'), "                             \
    "(CAST('access_policy' AS regclass), 'trg_access_policy_access_revision_del'), "                             \
    "(CAST('role' AS regclass), 'trg_role_access_revision_ins'), "                                               \
    "(CAST('role' AS regclass), 'trg_role_access_revision_upd'), "                                               \
    "(CAST('role' AS regclass), 'trg_role_access_revision_del'), "                                               \
    "(CAST('role_permission' AS regclass), 'trg_role_permission_access_revision_ins'), "                         \
    "(CAST('role_permission' AS regclass), 'trg_role_permission_access_revision_upd'), "                         \
    "(CAST('role_permission' AS regclass), 'trg_role_permission_access_revision_del'), "                         \
    "(CAST('permission' AS regclass), 'trg_permission_access_revision_ins'), "                                   \
    "(CAST('permission' AS regclass), 'trg_permission_access_revision_upd'), "                                   \
    "(CAST('permission' AS regclass), 'trg_permission_access_revision_del'), "                                   \
    "(CAST('user_role' AS regclass), 'trg_user_role_access_revision_ins'), "                                     \
    "(CAST('user_role' AS regclass), 'trg_user_role_access_revision_upd'), "                                     \
    "(CAST('user_role' AS regclass), 'trg_user_role_access_revision_del'), "                                     \
    "(CAST('app_user' AS regclass), 'trg_app_user_access_revision_ins'), "                                       \
    "(CAST('app_user' AS regclass), 'trg_app_user_access_revision_upd'), "                                       \
    "(CAST('app_user' AS regclass), 'trg_app_user_access_revision_del')"
constexpr int kVyrnRevisionTriggerCount = 24;

// That column as an expression for a statement on db. Looked up by table and name the catalog walks 24 index
// entries on every run, so the rows' ids and pages are learned once per database (one read on db, again every
// minute) and the expression finds the rows by them: the same answer, since a trigger dropped and made again has a
// new id (its old one finds nothing, and the column is NULL). Until the ids are known, and while fewer than all the
// triggers are there, it is the lookup by table and name. A caller that reads NULL tells
// vyrnRevisionTriggerStateMissed, and the ids are learned again (at most once a second).
std::string vyrnRevisionTriggerStateSql(const QSqlDatabase& db);
void vyrnRevisionTriggerStateMissed(const QSqlDatabase& db);
// How many times the ids were learned in this process (tests).
qint64 vyrnRevisionTriggerIdLearnsForTesting();

// A tenant, one of its revision values and the trigger state it was read with (the access revision here, the
// account-policy revision in auth/vyrn_account_policy.h).
struct VyrnTenantRevision {
    qint64 tenantId = 0;
    qint64 revision = 0;
    qint64 schemaVersion = 0;
    bool operator==(const VyrnTenantRevision& o) const
    {
        return tenantId == o.tenantId && revision == o.revision && schemaVersion == o.schemaVersion;
    }
};
using VyrnAccessRevision = VyrnTenantRevision;

// The tenant's current access revision, read on db (in the snapshot the caller runs, if any); nothing on SQLite,
// when the tenant has none yet, a trigger is missing or disabled, or the read fails (then nothing may be kept).
std::optional<VyrnAccessRevision> readAccessRevision(const QSqlDatabase& db, qint64 tenantId);

// The name what is kept for a configuration's database goes by: the SQLite file, or the PostgreSQL connection.
QString vyrnRevisionCacheDatabaseKey(const VyrnConfig& config);

// Whether kept access rules and lists may answer (tests turn it off to compare with full reads); process-wide.
void setAccessCacheEnabledForTesting(bool enabled);
bool accessCacheEnabled();

// Schema routines that run on a caller's connection inside the caller's transaction: the fresh-schema guard
// (triggers and indexes the semicolon-cut schema file cannot hold), the version record, column listing and the
// two snapshot-column routines, and the seeders of the built-in rows. None of them begins a transaction unless
// its own-transaction flag says so.
#pragma once

#include <QString>
#include <QStringList>

QT_BEGIN_NAMESPACE
class QSqlDatabase;
QT_END_NAMESPACE

class VyrnDb;

// Tenant-owned tables held to the tenant-scope triggers, in installation order.
const QStringList& tenantScopedTables();
// Appends the four tenant-scope triggers per table (required ins/upd, match ins/upd).
void appendTenantScopeTriggers(QStringList* statements, const QStringList& tables);
// The seed trigger of one module's per-tenant capability row (CREATE TRIGGER IF NOT EXISTS).
QString moduleCapabilitySeedTrigger(const QString& module);
// The triggers that keep tenant_auth_revision current (names, then the statements in the same order).
const QStringList& authRevisionTriggerNames();
QStringList authRevisionTriggers();
// The triggers that keep tenant_access_revision current (names, then the statements in the same order): three per
// table (insert, update, delete) of access_policy, role, role_permission, permission, user_role and app_user.
const QStringList& accessRevisionTriggerNames();
QStringList accessRevisionTriggers();
// A fresh access revision for every tenant that has none yet (a database made before the revision, or a tenant
// whose users all came before it); inside the caller's transaction. "access_revision_fill_failed:%1".
bool fillAccessRevisions(const QSqlDatabase& db, QString* err);
// The triggers that list in account_holding_change the holdings a write may have changed, or delete the
// tenant's account_holding_tenant_reconciled row when it cannot name them; they end the guard list.
QStringList accountHoldingChangeTriggers();
// The whole guard list in its fixed order; every statement is "IF NOT EXISTS".
QStringList freshSchemaGuardStatements();
// Executes the guard list; "fresh_schema_guard_failed:%1". An account-holding trigger stored with other text is
// replaced first ("account_holding_trigger_..._failed:%1").
bool checkFreshSchema(VyrnDb* db, QString* err);

// The statements of a schema text, split at the semicolons outside quoted strings, quoted names, comments and
// PostgreSQL's dollar-quoted bodies, each trimmed and without the comment lines that open it.
QStringList schemaStatements(const QString& text);

// PostgreSQL's form of the guard: the functions and triggers of the schema text's statements that the database
// lacks are created, and a function whose stored body differs from the text's is replaced; the supervision log
// cache's figures are counted anew when one of their triggers had to be created. Runs inside the caller's
// transaction. "schema_trigger_restore_failed:%1:%2" (the driver's text, the statement's start).
bool restorePostgresqlTriggers(const QSqlDatabase& db, const QStringList& schemaStatements, QString* err);

// Before the schema's unique index on (tenant_id, username): false with
// "schema_duplicate_username:tenant=<id>:username=<name>" for the first name two accounts of a tenant share, or
// "schema_username_check_failed:%1"; true when the table or its two columns do not exist yet.
bool checkUniqueUsernames(const QSqlDatabase& db, QString* err);

// "INSERT OR IGNORE" of one version row; "schema_version_insert_failed:%1".
bool recordSchemaVersion(VyrnDb* db, int version, QString* err);

// Column names of a table in declaration order (empty for a missing table); "table_info_failed:%1:%2".
bool readTableColumns(const QSqlDatabase& db, const QString& table, QStringList* columns, QString* err);
QStringList recipientOrganizationStatements(const QStringList& taskRecipientColumns);
bool applyRecipientOrganizationSchema(const QSqlDatabase& db, QString* err, bool ownTransaction);
bool applyApprovalSnapshotColumns(const QSqlDatabase& db, QString* err, bool ownTransaction);
// The owner columns of the finalize claims, job claims and processing leases (this node and the process that took
// the claim), added to the tables of a database made before them; first of the routines, so that anything the
// schema file builds on them finds them. "claim_owner_schema_failed:%1".
bool applyClaimOwnerColumns(const QSqlDatabase& db, QString* err, bool ownTransaction);
// Indexes of hot queries added after databases of the current version were made; the schema file creates them for
// new and migrated databases, the start-up check for the rest. "schema_hot_index_failed:%1".
bool applyHotQueryIndexes(const QSqlDatabase& db, QString* err);
// The margin a storage reservation row holds for its volume beside the bytes it will store, added to a table made
// before it (the schema file makes it for new databases); nothing when the table does not exist yet.
// "storage_reservation_margin_schema_failed:%1".
bool applyReservationMarginColumn(const QSqlDatabase& db, QString* err);
// The download-ticket table and its expiry index, made at start-up in a database of the current version made before
// them (the schema file makes them for new and migrated databases); before the schema file's indexes are restored,
// since one of them is on the table. "download_ticket_schema_failed:%1".
bool applyDownloadTicketTable(const QSqlDatabase& db, QString* err);
// The per-day row counts of the supervision log cache and the triggers that keep them; built from the cache once, when
// the triggers are missing. "supervision_cache_count_schema_failed:%1".
bool applySupervisionCacheCounts(const QSqlDatabase& db, QString* err);
// The per-day figures of the supervision log cache counted anew from the cache, on either engine.
bool recountSupervisionCache(const QSqlDatabase& db, QString* err);

// Seeders of built-in rows; idempotent, run inside the caller's transaction.
bool seedNavigationPermissions(const QSqlDatabase& db, QString* err);
bool seedBuiltinRoles(const QSqlDatabase& db, QString* err);
bool seedAccountPolicies(const QSqlDatabase& db, QString* err);
bool seedAuditAlertPolicies(const QSqlDatabase& db, QString* err);
bool seedModuleCapabilities(const QSqlDatabase& db, QString* err);

// Module keys of the per-tenant capability rows, in seeding order.
const QStringList& moduleCapabilityKeys();

// The fresh-schema guard: the triggers and indexes that the schema file cannot hold (it is cut at every ";", and
// trigger bodies need one). Tenant scope is enforced by triggers so that every writer, migration steps included,
// is held to it; per-tenant default rows are made by seed triggers the moment a tenant or user row appears. On
// PostgreSQL the same triggers, under the same names, are PL/pgSQL functions of sql/zulvas-postgresql.sql; what is
// here for that engine restores the ones a database lacks.
#include "db/vyrn_db_schema.h"

#include "db/vyrn_db.h"

#include <QHash>
#include <QSqlError>
#include <QSqlQuery>

#include <functional>

namespace {

// The trigger bodies take "now" from SQLite, as whole Unix seconds.
const char kNow[] = "CAST(strftime('%s','now') AS INTEGER)";

// The expression goes into the trigger text unevaluated, so SQLite works it out each time the
// trigger fires and not once when the trigger is created. The %s in it is no place marker to
// QString::arg, which looks only for a percent sign followed by digits.
QString now()
{
    return QString::fromLatin1(kNow);
}

// The key becomes both the tail of the trigger's name and the module_key value, unescaped, so it
// must be a plain identifier. A tenant inserted with a status other than 0 gets no row, and a
// later change of its status does not fire this trigger. OR IGNORE leaves a row that already
// exists as it is.
QString moduleSeedTrigger(const QString& module)
{
    return QStringLiteral(
               "CREATE TRIGGER IF NOT EXISTS trg_tenant_module_capability_seed_%1 AFTER INSERT ON tenant_corp "
               "FOR EACH ROW WHEN NEW.status = 0 BEGIN "
               "INSERT OR IGNORE INTO tenant_module_capability(corp_id, tenant_id, module_key, enabled, config_json, "
               "updated_by, created_at, updated_at) VALUES(NEW.corp_id, NEW.id, '%1', 0, '{}', NULL, %2, %2); END")
        .arg(module, now());
}

// Both alert rules share the same starting figures: a lookback of 2592000 seconds (30 days), a
// threshold of 5 and a window of 60 seconds. Only the cooldown differs per rule. The
// multi-argument arg() fills all the markers in one pass, so text brought in by one value is not
// searched for markers again.
QString alertSeedTrigger(const QString& name, const QString& ruleKey, int cooldownSeconds)
{
    return QStringLiteral(
               "CREATE TRIGGER IF NOT EXISTS %1 AFTER INSERT ON tenant_corp FOR EACH ROW WHEN NEW.status = 0 BEGIN "
               "INSERT OR IGNORE INTO audit_alert_policy(corp_id, tenant_id, rule_key, enabled, lookback_seconds, "
               "threshold, window_seconds, cooldown_seconds, updated_by, created_at, updated_at) "
               "VALUES(NEW.corp_id, NEW.id, '%2', 1, 2592000, 5, 60, %3, NULL, %4, %4); END")
        .arg(name, ruleKey, QString::number(cooldownSeconds), now());
}

// Sets a fresh revision for the tenants the condition selects (tenant_auth_revision in sql/zulvas.sql).
QString revisionBump(const QString& tenantCondition)
{
    // The tenants come out of tenant_corp, so an id without a row there gets no revision. A tenant
    // without a revision row gets one and the others have theirs overwritten by a new random
    // number; the value is no counter, so two revisions can be compared for equality but not for
    // age. The closing semicolon belongs to the text because END follows it directly in the
    // trigger body.
    return QStringLiteral("INSERT INTO tenant_auth_revision(tenant_id, revision) SELECT id, random() FROM tenant_corp "
                          "WHERE %1 ON CONFLICT(tenant_id) DO UPDATE SET revision = excluded.revision; ")
        .arg(tenantCondition);
}

// Sets a fresh access revision for the tenants the condition selects (tenant_access_revision in sql/zulvas.sql).
QString accessRevisionBump(const QString& tenantCondition)
{
    // Same upsert as revisionBump on a table of its own, so that a change of roles or rules does
    // not move the auth revision and a change of a mobile number does not move this one.
    return QStringLiteral("INSERT INTO tenant_access_revision(tenant_id, revision) SELECT id, random() FROM "
                          "tenant_corp WHERE %1 ON CONFLICT(tenant_id) DO UPDATE SET revision = excluded.revision; ")
        .arg(tenantCondition);
}

// Stricter than the tenant-scope triggers, which let a row with an empty corp_id pass: with
// corp_id '' and tenant_id 5 they stay silent, while this one aborts. The event text supplies
// "BEFORE INSERT" or "BEFORE UPDATE OF ...", and the message stands inside SQL quotes, so it must
// not hold a quote itself.
QString identityTrigger(const QString& table, const QString& suffix, const QString& event, const QString& message)
{
    return QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_%1_tenant_identity_required_%2 %3 ON %1 FOR EACH ROW "
                          "WHEN NEW.corp_id IS NULL OR NEW.corp_id = '' OR NEW.tenant_id IS NULL "
                          "BEGIN SELECT RAISE(ABORT,'%4'); END")
        .arg(table, suffix, event, message);
}

} // namespace

// A table listed here must exist when the guard runs, since SQLite refuses a trigger on a missing
// table, and it must have both a corp_id and a tenant_id column, which the trigger conditions
// read.
const QStringList& tenantScopedTables()
{
    static const QStringList tables = {
        QStringLiteral("app_user"),
        QStringLiteral("auth_session"),
        QStringLiteral("task"),
        QStringLiteral("task_recipient"),
        QStringLiteral("tenant_node_visibility"),
        QStringLiteral("filing_record"),
        QStringLiteral("audit_event"),
        QStringLiteral("directory_contact"),
        QStringLiteral("account_policy"),
        QStringLiteral("auth_captcha_challenge"),
        QStringLiteral("access_policy"),
        QStringLiteral("route_policy"),
        QStringLiteral("rate_limit_policy"),
        QStringLiteral("outbound_draft"),
        QStringLiteral("file_outbound_policy"),
        QStringLiteral("file_extract_grant"),
        QStringLiteral("file_library"),
        QStringLiteral("file_archive_relation"),
        QStringLiteral("file_archive_policy"),
        QStringLiteral("file_archive_record"),
        QStringLiteral("audit_retention_policy"),
        QStringLiteral("audit_export_job"),
        QStringLiteral("log_export_job"),
        QStringLiteral("rate_limit_runtime"),
        QStringLiteral("approval_request"),
        QStringLiteral("approval_policy"),
        QStringLiteral("project_workspace"),
        QStringLiteral("project_workspace_member"),
        QStringLiteral("project_workspace_resource"),
        QStringLiteral("org_department"),
        QStringLiteral("user_org_profile"),
        QStringLiteral("auth_mfa_challenge"),
        QStringLiteral("auth_mfa_rate_limit"),
        QStringLiteral("auth_mfa_enrollment"),
        QStringLiteral("auth_provider_config"),
        QStringLiteral("auth_external_state"),
        QStringLiteral("user_notification_cursor"),
        QStringLiteral("prepared_file_artifact"),
        QStringLiteral("file_download_operation"),
        QStringLiteral("approval_material"),
        QStringLiteral("content_object"),
        QStringLiteral("content_artifact"),
        QStringLiteral("content_reference"),
        QStringLiteral("processing_lease"),
        QStringLiteral("storage_reservation"),
        QStringLiteral("account_storage_policy"),
        QStringLiteral("account_content_holding"),
        QStringLiteral("account_storage_reservation"),
        QStringLiteral("object_storage_recipient"),
        QStringLiteral("object_storage_recipient_secret"),
        QStringLiteral("object_delivery_job"),
        QStringLiteral("tenant_storage_policy"),
        QStringLiteral("task_user_visibility"),
        QStringLiteral("maintenance_cleanup_plan"),
        QStringLiteral("storage_inventory_scan"),
        QStringLiteral("storage_inventory_entry"),
        QStringLiteral("account_provenance"),
    };
    return tables;
}

// Gives callers outside this file the very text the guard list uses, so a module's trigger made on
// its own cannot differ from the one made by freshSchemaGuardStatements().
QString moduleCapabilitySeedTrigger(const QString& module)
{
    return moduleSeedTrigger(module);
}

// Each key yields one seed trigger in the guard list. A key added here gets its trigger at the
// next guard run, but that trigger covers only tenants inserted afterwards; it makes no rows for
// the tenants already there.
const QStringList& moduleCapabilityKeys()
{
    static const QStringList keys = {QStringLiteral("antivirus"), QStringLiteral("quantum_crypto"),
                                     QStringLiteral("blockchain_log"), QStringLiteral("archive"),
                                     QStringLiteral("watermark_preview")};
    return keys;
}

// authRevisionTriggers() picks these names by position: 0 to 2 are insert, update and delete of
// app_user, 3 to 5 the same for account_policy. Reordering the list would put a name on the wrong
// event.
const QStringList& authRevisionTriggerNames()
{
    static const QStringList names = {
        QStringLiteral("trg_app_user_auth_revision_ins"),       QStringLiteral("trg_app_user_auth_revision_upd"),
        QStringLiteral("trg_app_user_auth_revision_del"),       QStringLiteral("trg_account_policy_auth_revision_ins"),
        QStringLiteral("trg_account_policy_auth_revision_upd"), QStringLiteral("trg_account_policy_auth_revision_del"),
    };
    return names;
}

// A policy row reaches its tenant by id and also the tenants of its corp_id. If its tenant_id is
// NULL, the first comparison yields NULL and the corp comparison still selects them. The update
// triggers take OLD and NEW together, so a row moved from one tenant to another changes the
// revision of both.
QStringList authRevisionTriggers()
{
    const QStringList& n = authRevisionTriggerNames();
    // The when text is either empty or a whole WHEN clause that ends in a blank, because BEGIN
    // follows it with no blank of its own.
    auto trigger = [](const QString& name, const QString& event, const QString& when, const QString& condition) {
        return QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1 %2 FOR EACH ROW %3BEGIN %4END")
            .arg(name, event, when, revisionBump(condition));
    };
    // Login bookkeeping (counters, lock times, last login) updates other columns and leaves the revision alone.
    return {
        trigger(n[0], QStringLiteral("AFTER INSERT ON app_user"), QString(), QStringLiteral("id = NEW.tenant_id")),
        trigger(n[1], QStringLiteral("AFTER UPDATE OF status, mobile, tenant_id ON app_user"),
                QStringLiteral("WHEN OLD.status IS NOT NEW.status OR OLD.mobile IS NOT NEW.mobile OR "
                               "OLD.tenant_id IS NOT NEW.tenant_id "),
                QStringLiteral("id IN (OLD.tenant_id, NEW.tenant_id)")),
        trigger(n[2], QStringLiteral("AFTER DELETE ON app_user"), QString(), QStringLiteral("id = OLD.tenant_id")),
        trigger(n[3], QStringLiteral("AFTER INSERT ON account_policy"), QString(),
                QStringLiteral("id = NEW.tenant_id OR corp_id = NEW.corp_id")),
        trigger(n[4], QStringLiteral("AFTER UPDATE ON account_policy"), QString(),
                QStringLiteral("id IN (OLD.tenant_id, NEW.tenant_id) OR corp_id IN (OLD.corp_id, NEW.corp_id)")),
        trigger(n[5], QStringLiteral("AFTER DELETE ON account_policy"), QString(),
                QStringLiteral("id = OLD.tenant_id OR corp_id = OLD.corp_id")),
    };
}

const QStringList& accessRevisionTriggerNames()
{
    // Built once by a lambda called on the spot. The position of a name is 3 times the table's
    // place plus the operation's place: user_role is at place 4, so its insert, update and delete
    // names stand at 12, 13 and 14.
    static const QStringList names = [] {
        QStringList out;
        // The order of the tables is tied to the start numbers passed to family() in
        // accessRevisionTriggers(). A new table belongs at the end, or those numbers have to move
        // with it.
        for (const char* table : {"access_policy", "role", "role_permission", "permission", "user_role", "app_user"})
            for (const char* op : {"ins", "upd", "del"})
                out << QStringLiteral("trg_%1_access_revision_%2").arg(QLatin1String(table), QLatin1String(op));
        return out;
    }();
    return names;
}

// Each helper below turns a row name, OLD or NEW, into a condition on tenant_corp, whose columns
// are the bare id and corp_id in it. The condition then decides which tenants get a new access
// revision.
QStringList accessRevisionTriggers()
{
    const QStringList& n = accessRevisionTriggerNames();
    auto trigger = [](const QString& name, const QString& event, const QString& when, const QString& condition) {
        return QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1 %2 FOR EACH ROW %3BEGIN %4END")
            .arg(name, event, when, accessRevisionBump(condition));
    };
    // The tenant of a role row; a role of no tenant (built in, or the platform's) is every tenant's.
    auto ofRole = [](const QString& row) { return QStringLiteral("%1.tenant_id IS NULL OR id = %1.tenant_id").arg(row); };
    // The tenant of the role a row names; a role of no tenant, or one no longer there, is every tenant's.
    auto ofRoleId = [](const QString& row) {
        // For a role of tenant 7 the IN part selects 7 and the NOT EXISTS part is false. For a
        // role whose tenant_id is NULL, or one already deleted when its permission rows go, the IN
        // part selects nobody and NOT EXISTS is true for every tenant. So when the owner can't be
        // told, too many revisions change rather than too few.
        return QStringLiteral("id IN (SELECT tenant_id FROM role WHERE id = %1.role_id) OR NOT EXISTS (SELECT 1 FROM "
                              "role WHERE id = %1.role_id AND tenant_id IS NOT NULL)")
            .arg(row);
    };
    // The tenants of a user-role row's user and role.
    auto ofUserRole = [](const QString& row) {
        // Unlike ofRoleId there is no fallback to every tenant: giving a user a role that has no
        // tenant changes the revision of that user's tenant only. If the user row is already gone,
        // its tenant was covered by the delete trigger on app_user.
        return QStringLiteral("id IN (SELECT tenant_id FROM app_user WHERE id = %1.user_id) OR id IN (SELECT "
                              "tenant_id FROM role WHERE id = %1.role_id)")
            .arg(row);
    };
    // A rule counts for its own tenant and for the tenants that share its corp_id, so a rule with
    // a NULL tenant_id still reaches the latter.
    auto ofRule = [](const QString& row) {
        return QStringLiteral("id = %1.tenant_id OR corp_id = %1.corp_id").arg(row);
    };
    const QString oldRow = QStringLiteral("OLD"), newRow = QStringLiteral("NEW");
    // An update has to reach the tenants of the row before and after it. A role moved from tenant
    // 3 to tenant 5 gives a condition that selects both; with NEW alone, tenant 3 would keep a
    // revision that no longer matches its roles. The parentheses keep each side whole, since the
    // helpers return conditions that contain OR.
    auto both = [&](const std::function<QString(const QString&)>& of) {
        return QStringLiteral("(%1) OR (%2)").arg(of(oldRow), of(newRow));
    };
    QStringList out;
    // Writes the three triggers of one table in the order of the names, starting at index first.
    // The update trigger has neither a column list nor a WHEN clause, so an update that changes no
    // value also sets a new revision.
    auto family = [&](int first, const QString& table, const std::function<QString(const QString&)>& of) {
        out << trigger(n[first], QStringLiteral("AFTER INSERT ON ") + table, QString(), of(newRow))
            << trigger(n[first + 1], QStringLiteral("AFTER UPDATE ON ") + table, QString(), both(of))
            << trigger(n[first + 2], QStringLiteral("AFTER DELETE ON ") + table, QString(), of(oldRow));
    };
    // The start numbers go up by three and follow the table order in accessRevisionTriggerNames().
    family(0, QStringLiteral("access_policy"), ofRule);
    family(3, QStringLiteral("role"), ofRole);
    family(6, QStringLiteral("role_permission"), ofRoleId);
    // The condition 1 holds for each row of tenant_corp, so a change to a permission gives every
    // tenant a new access revision.
    family(9, QStringLiteral("permission"), [](const QString&) { return QStringLiteral("1"); });
    family(12, QStringLiteral("user_role"), ofUserRole);
    // Login bookkeeping (counters, lock times, last login) updates other columns and leaves the revision alone.
    auto ofUser = [](const QString& row) { return QStringLiteral("id = %1.tenant_id").arg(row); };
    // Written out instead of using family() because the update trigger is narrowed. UPDATE OF
    // fires when a column is named in SET, even with the value it already had, so the WHEN clause
    // is what drops updates without effect. A role change moves only this revision, a mobile
    // change only the auth revision, and a change of status or tenant moves both.
    out << trigger(n[15], QStringLiteral("AFTER INSERT ON app_user"), QString(), ofUser(newRow))
        << trigger(n[16], QStringLiteral("AFTER UPDATE OF role, status, tenant_id ON app_user"),
                   QStringLiteral("WHEN OLD.role IS NOT NEW.role OR OLD.status IS NOT NEW.status OR "
                                  "OLD.tenant_id IS NOT NEW.tenant_id "),
                   both(ofUser))
        << trigger(n[17], QStringLiteral("AFTER DELETE ON app_user"), QString(), ofUser(oldRow));
    return out;
}

namespace {

// "OLD.a IS NOT NEW.a OR OLD.b IS NOT NEW.b ..." over the columns.
QString anyChanged(const QStringList& columns)
{
    // IS NOT compares NULL as a value: a column going from NULL to 4 counts as changed, whereas <>
    // would yield NULL there and the trigger would not fire.
    QStringList terms;
    for (const QString& c : columns)
        terms << QStringLiteral("OLD.%1 IS NOT NEW.%1").arg(c);
    return terms.join(QStringLiteral(" OR "));
}

} // namespace

// The exact text built here is compared with what the database has stored, so even a changed blank
// makes checkFreshSchema() drop and recreate the trigger. The comparison goes by name: under a new
// name the trigger is simply created, and one stored under the old name stays and goes on firing
// beside it.
QStringList accountHoldingChangeTriggers()
{
    // A change that names its (tenant, user, content object) is listed for the tenant's next reconciliation,
    // and only while the tenant is marked reconciled (an unmarked tenant is reconciled whole). A change that
    // does not name its pairs removes the mark instead. Writes that cannot change what backs a holding (an
    // inactive reference inserted, a file that neither is nor was finished) list nothing.
    auto trigger = [](const QString& table, const QString& suffix, const QString& event, const QString& when,
                      const QStringList& actions) {
        // replaceChangedAccountHoldingTriggers() cuts off this exact head and takes the third word
        // of the rest as the name, so the head must stay as it is and the name must hold no blank.
        // The actions are only joined by blanks; each brings its own semicolon.
        return QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_%1_account_holding_%2 %3 ON %1 FOR EACH ROW %4BEGIN "
                              "%5 END")
            .arg(table, suffix, event, when.isEmpty() ? QString() : QStringLiteral("WHEN %1 ").arg(when),
                 actions.join(QLatin1Char(' ')));
    };
    // One pair; object "NULL" names all of the user's holdings.
    auto pair = [](const QString& tenant, const QString& user, const QString& object) {
        // A SELECT without FROM yields one row or none, which makes the insert conditional inside
        // a trigger body. A NULL user or an unmarked tenant gives none. There is no conflict
        // clause, and an update that leaves the key columns alone lists the same triple twice,
        // once for OLD and once for NEW.
        return QStringLiteral("INSERT INTO account_holding_change(tenant_id, user_id, content_object_id) "
                              "SELECT %1, %2, %3 WHERE %2 IS NOT NULL AND EXISTS (SELECT 1 FROM "
                              "account_holding_tenant_reconciled m WHERE m.tenant_id = %1);")
            .arg(tenant, user, object);
    };
    // The pairs of the references that a task file's finishing state backs.
    auto filePairs = [](const QString& row) {
        // Tenant, owner and object are read from the references, not from the file row, so one
        // file can list several pairs, and a file that no reference points to lists nothing. The
        // result is a list so that the update trigger can join the OLD and NEW actions with a
        // plus.
        return QStringList{QStringLiteral(
                               "INSERT INTO account_holding_change(tenant_id, user_id, content_object_id) "
                               "SELECT r.tenant_id, r.owner_user_id, r.content_object_id FROM content_reference r "
                               "WHERE r.file_pk = %1.id AND r.owner_user_id IS NOT NULL AND EXISTS "
                               "(SELECT 1 FROM account_holding_tenant_reconciled m WHERE m.tenant_id = r.tenant_id);")
                               .arg(row)};
    };
    // A reference that will expire ends the mark of its tenant at its expiry, if that comes first.
    auto expiry = [](const QString& row) {
        // The time is only ever moved earlier. With recheck_at 500, an expiry of 300 sets it to
        // 300 and an expiry of 900 leaves it. Extending or removing an expiry does not move it
        // back, which costs at most an early recheck. A tenant without a mark has no row to
        // update.
        return QStringLiteral("UPDATE account_holding_tenant_reconciled SET recheck_at = %1.expires_at "
                              "WHERE tenant_id = %1.tenant_id AND %1.active = 1 AND %1.expires_at IS NOT NULL "
                              "AND (recheck_at IS NULL OR recheck_at > %1.expires_at);")
            .arg(row);
    };
    // Takes a comma-separated list of expressions; a NULL among them matches no row. Once the mark
    // is gone, pair() and filePairs() list nothing for that tenant until it is marked again.
    auto forget = [](const QString& tenants) {
        return QStringLiteral("DELETE FROM account_holding_tenant_reconciled WHERE tenant_id IN (%1);").arg(tenants);
    };
    const QString ins = QStringLiteral("AFTER INSERT");
    const QString del = QStringLiteral("AFTER DELETE");
    // The same column list goes to anyChanged() for the WHEN clause. A column left out of the list
    // is one whose change is never noticed, so whatever decides a holding has to be in it.
    auto upd = [](const QStringList& columns) {
        return QStringLiteral("AFTER UPDATE OF %1").arg(columns.join(QStringLiteral(", ")));
    };
    // Written as comparisons, not as an IN list: SQLite evaluates a constant list of more than two values through a
    // temporary table, and inside a trigger it builds that table anew for every row.
    auto mayBack = [](const QString& row) {
        // Used for inserts and deletes only. An update that switches a reference from active to
        // inactive must still be listed, and testing only the new row would miss it, so the update
        // trigger asks anyChanged() instead.
        return QStringLiteral("%1.active = 1 AND %1.owner_user_id IS NOT NULL AND (%1.reference_type = 'approval' OR "
                              "%1.reference_type = 'library' OR %1.reference_type = 'sender' OR "
                              "%1.reference_type = 'receiver')")
            .arg(row);
    };
    const QStringList referenceColumns = {
        QStringLiteral("content_object_id"), QStringLiteral("tenant_id"), QStringLiteral("reference_type"),
        QStringLiteral("reference_key"),     QStringLiteral("owner_user_id"), QStringLiteral("file_pk"),
        QStringLiteral("active"),            QStringLiteral("expires_at")};
    const QStringList libraryColumns = {QStringLiteral("status"), QStringLiteral("content_object_id"),
                                        QStringLiteral("tenant_id"), QStringLiteral("owner_user_id"),
                                        QStringLiteral("file_id")};
    const QStringList fileColumns = {QStringLiteral("status"), QStringLiteral("task_pk"),
                                     QStringLiteral("content_object_id")};
    // A content object's row names no user, so a change of its size or tenant cannot be listed as
    // pairs; its triggers use forget() and the tenant is reconciled whole.
    const QStringList objectColumns = {QStringLiteral("logical_size"), QStringLiteral("tenant_id")};
    const QStringList userColumns = {QStringLiteral("tenant_id")};
    const QStringList policyColumns = {QStringLiteral("tenant_id"), QStringLiteral("user_id")};
    // The holdings themselves are watched too, so a holding altered directly is listed for
    // checking. Triggers fire for every writer: code that corrects a holding while its tenant is
    // marked lists that pair again through its own write.
    const QStringList holdingColumns = {QStringLiteral("tenant_id"),    QStringLiteral("user_id"),
                                        QStringLiteral("content_object_id"), QStringLiteral("logical_size"),
                                        QStringLiteral("state"),        QStringLiteral("source_summary_json"),
                                        QStringLiteral("released_at")};
    const QString reference = QStringLiteral("content_reference");
    const QString library = QStringLiteral("file_library");
    const QString file = QStringLiteral("task_file");
    const QString object = QStringLiteral("content_object");
    const QString user = QStringLiteral("app_user");
    const QString policy = QStringLiteral("account_storage_policy");
    const QString holding = QStringLiteral("account_content_holding");
    auto referencePair = [&](const QString& row) {
        return pair(row + QStringLiteral(".tenant_id"), row + QStringLiteral(".owner_user_id"),
                    row + QStringLiteral(".content_object_id"));
    };
    // A library entry without a content object backs nothing (and NULL would name all of the user's holdings).
    auto libraryPair = [&](const QString& row) {
        // The CASE has no ELSE, so without a content object it gives NULL for the user, and the IS
        // NOT NULL test in pair() then drops the row.
        return pair(row + QStringLiteral(".tenant_id"),
                    QStringLiteral("CASE WHEN %1.content_object_id IS NOT NULL THEN %1.owner_user_id END").arg(row),
                    row + QStringLiteral(".content_object_id"));
    };
    auto holdingPair = [&](const QString& row) {
        return pair(row + QStringLiteral(".tenant_id"), row + QStringLiteral(".user_id"),
                    row + QStringLiteral(".content_object_id"));
    };
    // Here the object is the word NULL on purpose, so that one row stands for all the user's
    // holdings. The id argument names the column that holds the user: id in app_user, user_id in
    // account_storage_policy.
    auto userItem = [&](const QString& row, const QString& id) {
        return pair(row + QStringLiteral(".tenant_id"), row + QLatin1Char('.') + id, QStringLiteral("NULL"));
    };
    // Update triggers list the pair of OLD and that of NEW, because a reference passed from user 4
    // to user 9 changes what both hold. For a task file, one of the two states must be 'F': a
    // change into or out of 'F' fires, a change between two other states does not.
    return {
        trigger(reference, QStringLiteral("ins"), ins, mayBack(QStringLiteral("NEW")),
                {referencePair(QStringLiteral("NEW")), expiry(QStringLiteral("NEW"))}),
        trigger(reference, QStringLiteral("upd"), upd(referenceColumns), anyChanged(referenceColumns),
                {referencePair(QStringLiteral("OLD")), referencePair(QStringLiteral("NEW")), expiry(QStringLiteral("NEW"))}),
        trigger(reference, QStringLiteral("del"), del, mayBack(QStringLiteral("OLD")),
                {referencePair(QStringLiteral("OLD"))}),
        trigger(library, QStringLiteral("ins"), ins, QStringLiteral("NEW.status = 'ready'"),
                {libraryPair(QStringLiteral("NEW"))}),
        trigger(library, QStringLiteral("upd"), upd(libraryColumns), anyChanged(libraryColumns),
                {libraryPair(QStringLiteral("OLD")), libraryPair(QStringLiteral("NEW"))}),
        trigger(library, QStringLiteral("del"), del, QStringLiteral("OLD.status = 'ready'"),
                {libraryPair(QStringLiteral("OLD"))}),
        // Deleting a task deletes its files, whose trigger lists their pairs.
        trigger(file, QStringLiteral("ins"), ins, QStringLiteral("NEW.status = 'F'"), filePairs(QStringLiteral("NEW"))),
        trigger(file, QStringLiteral("upd"), upd(fileColumns),
                QStringLiteral("(OLD.status = 'F' OR NEW.status = 'F') AND (%1)").arg(anyChanged(fileColumns)),
                filePairs(QStringLiteral("OLD")) + filePairs(QStringLiteral("NEW"))),
        trigger(file, QStringLiteral("del"), del, QStringLiteral("OLD.status = 'F'"), filePairs(QStringLiteral("OLD"))),
        trigger(object, QStringLiteral("upd"), upd(objectColumns), anyChanged(objectColumns),
                {forget(QStringLiteral("OLD.tenant_id, NEW.tenant_id"))}),
        trigger(object, QStringLiteral("del"), del, QString(), {forget(QStringLiteral("OLD.tenant_id"))}),
        trigger(user, QStringLiteral("ins"), ins, QString(), {userItem(QStringLiteral("NEW"), QStringLiteral("id"))}),
        trigger(user, QStringLiteral("upd"), upd(userColumns), anyChanged(userColumns),
                {userItem(QStringLiteral("OLD"), QStringLiteral("id")), userItem(QStringLiteral("NEW"), QStringLiteral("id"))}),
        trigger(user, QStringLiteral("del"), del, QString(), {userItem(QStringLiteral("OLD"), QStringLiteral("id"))}),
        trigger(policy, QStringLiteral("upd"), upd(policyColumns), anyChanged(policyColumns),
                {userItem(QStringLiteral("OLD"), QStringLiteral("user_id")),
                 userItem(QStringLiteral("NEW"), QStringLiteral("user_id"))}),
        trigger(policy, QStringLiteral("del"), del, QString(),
                {userItem(QStringLiteral("OLD"), QStringLiteral("user_id"))}),
        trigger(holding, QStringLiteral("ins"), ins, QString(), {holdingPair(QStringLiteral("NEW"))}),
        trigger(holding, QStringLiteral("upd"), upd(holdingColumns), anyChanged(holdingColumns),
                {holdingPair(QStringLiteral("OLD")), holdingPair(QStringLiteral("NEW"))}),
        trigger(holding, QStringLiteral("del"), del, QString(), {holdingPair(QStringLiteral("OLD"))}),
    };
}

// The two conditions exclude each other: a NULL tenant_id is the business of the required pair,
// any other value that of the match pair. A row with a NULL or empty corp_id passes all four
// triggers.
void appendTenantScopeTriggers(QStringList* statements, const QStringList& tables)
{
    // Appended after arg() has filled in the table name, so neither condition takes part in the
    // marker replacement. RAISE(ABORT) undoes the failing statement and leaves the caller's
    // transaction open.
    static const QString required =
        QStringLiteral("WHEN NEW.corp_id IS NOT NULL AND NEW.corp_id <> '' AND NEW.tenant_id IS NULL "
                       "BEGIN SELECT RAISE(ABORT,'tenant_id_required'); END");
    // The id and the corp_id must stand in the same tenant_corp row. If tenant 7 belongs to corp
    // 'c2', a row with corp_id 'c1' and tenant_id 7 is refused even though both values exist.
    static const QString match = QStringLiteral(
        "WHEN NEW.corp_id IS NOT NULL AND NEW.corp_id <> '' AND NEW.tenant_id IS NOT NULL AND NOT EXISTS "
        "(SELECT 1 FROM tenant_corp WHERE id = NEW.tenant_id AND corp_id = NEW.corp_id) "
        "BEGIN SELECT RAISE(ABORT,'tenant_id_corp_mismatch'); END");
    for (const QString& t : tables) {
        statements->append(QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_%1_tenant_required_ins "
                                          "BEFORE INSERT ON %1 FOR EACH ROW ")
                               .arg(t) +
                           required);
        // Limited to the two identity columns, so updating other columns of a stored row neither
        // pays for the check nor fails on an identity written before the triggers existed.
        statements->append(QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_%1_tenant_required_upd "
                                          "BEFORE UPDATE OF corp_id, tenant_id ON %1 FOR EACH ROW ")
                               .arg(t) +
                           required);
        statements->append(QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_%1_tenant_match_ins "
                                          "BEFORE INSERT ON %1 FOR EACH ROW ")
                               .arg(t) +
                           match);
        statements->append(QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_%1_tenant_match_upd "
                                          "BEFORE UPDATE OF corp_id, tenant_id ON %1 FOR EACH ROW ")
                               .arg(t) +
                           match);
    }
}

// The tables and the columns indexed below must already exist. Since each statement says IF NOT
// EXISTS, running the list again changes nothing, but for the same reason a changed body does not
// replace a trigger stored under that name; only the account-holding triggers are compared by
// text.
QStringList freshSchemaGuardStatements()
{
    QStringList s;
    appendTenantScopeTriggers(&s, tenantScopedTables());

    // AFTER INSERT matters for the seed triggers: the seeded tables carry the match trigger
    // themselves, and it finds the tenant only once its row is in tenant_corp. Seeding
    // account_policy also fires that table's auth-revision trigger, which gives the new tenant its
    // first auth revision.
    s.append(QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_tenant_account_policy_seed AFTER INSERT ON tenant_corp "
                            "FOR EACH ROW WHEN NEW.status = 0 BEGIN "
                            "INSERT OR IGNORE INTO account_policy(corp_id, tenant_id, updated_at) "
                            "VALUES(NEW.corp_id, NEW.id, %1); END")
                 .arg(now()));
    for (const QString& module : moduleCapabilityKeys())
        s.append(moduleSeedTrigger(module));
    // The cooldown is 86400 seconds, one day, for this rule and 600 seconds, ten minutes, for the
    // next.
    s.append(alertSeedTrigger(QStringLiteral("trg_tenant_audit_alert_login_origin_seed"),
                              QStringLiteral("login_origin_changed"), 86400));
    s.append(alertSeedTrigger(QStringLiteral("trg_tenant_audit_alert_repeated_operation_seed"),
                              QStringLiteral("repeated_operation"), 600));

    // The column order serves queries that fix the status and then take a range of retry times; a
    // query on the times alone could not search by the leading column.
    s.append(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_storage_wait "
                            "ON task(status, storage_next_retry_at, storage_wait_deadline_at)"));
    s.append(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_file_retention "
                            "ON task_file(status, expires_at, last_chunk_activity_at, id)"));
    // This index and the next let the rows that point to one content object be found without
    // scanning the whole table.
    s.append(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_file_content_object ON task_file(content_object_id)"));
    s.append(QStringLiteral(
        "CREATE INDEX IF NOT EXISTS idx_file_library_content_object ON file_library(content_object_id)"));
    s.append(QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_material_retention "
                            "ON approval_material(material_kind, material_expires_at, content_cleared_at, legal_hold)"));

    // Without a WHEN clause, unlike the other tenant seeds: a tenant gets its storage policy
    // whatever its status. The quota of 1073741824 bytes is 1024 * 1024 * 1024, one GiB.
    s.append(QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_tenant_storage_policy_seed AFTER INSERT ON tenant_corp "
                            "FOR EACH ROW BEGIN "
                            "INSERT OR IGNORE INTO tenant_storage_policy(corp_id, tenant_id, quota_bytes, "
                            "incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                            "cross_node_capacity_wait_days, created_at, updated_at) "
                            "VALUES(NEW.corp_id, NEW.id, 1073741824, 1, 7, 7, 7, %1, %1); END")
                 .arg(now()));

    // app_user is also among the tenant-scoped tables. A row with a corp_id but a NULL tenant_id
    // breaks both rules, and SQLite does not fix the order in which triggers of the same event
    // run, so the error may carry either message.
    s.append(identityTrigger(QStringLiteral("app_user"), QStringLiteral("ins"), QStringLiteral("BEFORE INSERT"),
                             QStringLiteral("tenant_user_identity_required")));
    s.append(identityTrigger(QStringLiteral("app_user"), QStringLiteral("upd"),
                             QStringLiteral("BEFORE UPDATE OF corp_id, tenant_id"),
                             QStringLiteral("tenant_user_identity_required")));

    // limit_bytes starts as NULL, not as a number, and the revision at 1. The row is made once,
    // when the user is inserted; moving the user to another tenant later does not run this
    // trigger.
    s.append(QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_app_user_account_storage_policy_seed AFTER INSERT ON "
                            "app_user FOR EACH ROW WHEN NEW.tenant_id IS NOT NULL BEGIN "
                            "INSERT OR IGNORE INTO account_storage_policy(corp_id, tenant_id, user_id, limit_bytes, "
                            "revision, created_at, updated_at) "
                            "VALUES(NEW.corp_id, NEW.tenant_id, NEW.id, NULL, 1, %1, %1); END")
                 .arg(now()));

    // Sessions are held to the same rule as users, under a message of their own: a session without
    // a corp or a tenant is refused at insert and when an update touches either column.
    s.append(identityTrigger(QStringLiteral("auth_session"), QStringLiteral("ins"), QStringLiteral("BEFORE INSERT"),
                             QStringLiteral("tenant_session_identity_required")));
    s.append(identityTrigger(QStringLiteral("auth_session"), QStringLiteral("upd"),
                             QStringLiteral("BEFORE UPDATE OF corp_id, tenant_id"),
                             QStringLiteral("tenant_session_identity_required")));

    s.append(authRevisionTriggers());
    s.append(accessRevisionTriggers());
    s.append(accountHoldingChangeTriggers());
    return s;
}

namespace
{

// An account-holding trigger whose stored text is not the current one is dropped and created anew.
bool replaceChangedAccountHoldingTriggers(const QSqlDatabase& db, QString* err)
{
    // SQLite keeps a trigger's text as "CREATE TRIGGER <name> ...", without "IF NOT EXISTS".
    const QString created = QStringLiteral("CREATE TRIGGER IF NOT EXISTS ");
    // Filled with a DROP and a CREATE for each trigger that differs, and run only after all have
    // been compared, so that one savepoint can hold the whole replacement.
    QStringList statements;
    for (const QString& sql : accountHoldingChangeTriggers()) {
        // Rebuilds the text as SQLite keeps it: "CREATE TRIGGER IF NOT EXISTS trg_x AFTER ..."
        // becomes "CREATE TRIGGER trg_x AFTER ...". Split at blanks, the words 0 and 1 are CREATE
        // and TRIGGER and word 2 is the name.
        const QString stored = QStringLiteral("CREATE TRIGGER ") + sql.mid(created.size());
        const QString name = stored.section(QLatin1Char(' '), 2, 2);
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT sql FROM sqlite_master WHERE type='trigger' AND name=?"));
        q.addBindValue(name);
        if (!q.exec()) {
            if (err)
                *err = QStringLiteral("account_holding_trigger_check_failed:") + q.lastError().text();
            return false;
        }
        // A trigger that is missing altogether is passed over here; the guard list creates it
        // right after.
        if (q.next() && q.value(0).toString() != stored)
            statements << QStringLiteral("DROP TRIGGER %1").arg(name) << sql;
    }
    // In the usual case nothing differs, and the function ends having only read.
    if (statements.isEmpty())
        return true;
    // Dropped and created as one unit: no write may come between them unseen by the trigger.
    statements.prepend(QStringLiteral("SAVEPOINT account_holding_triggers"));
    statements.append(QStringLiteral("RELEASE account_holding_triggers"));
    for (const QString& sql : statements) {
        QSqlQuery q(db);
        if (!q.exec(sql)) {
            if (err)
                *err = QStringLiteral("account_holding_trigger_replace_failed:") + q.lastError().text();
            // The error text is taken before the undo statements run. ROLLBACK TO undoes the work
            // but leaves the savepoint open, so RELEASE has to follow to close it; otherwise the
            // connection would stay inside it. The results of both are ignored, as the first error
            // is the one to report.
            QSqlQuery undo(db);
            undo.exec(QStringLiteral("ROLLBACK TO account_holding_triggers"));
            undo.exec(QStringLiteral("RELEASE account_holding_triggers"));
            return false;
        }
    }
    return true;
}

}  // namespace

// The order counts: changed account-holding triggers are replaced first, because the IF NOT EXISTS
// statements that follow would keep the old text.
bool checkFreshSchema(VyrnDb* handle, QString* err)
{
    const QSqlDatabase db = handle->database();
    if (!replaceChangedAccountHoldingTriggers(db, err))
        return false;
    // Stops at the first failing statement. The ones before it have already taken effect, and it
    // is the caller's rollback that removes them.
    for (const QString& sql : freshSchemaGuardStatements()) {
        QSqlQuery q(db);
        if (!q.exec(sql)) {
            if (err)
                *err = QStringLiteral("fresh_schema_guard_failed:") + q.lastError().text();
            return false;
        }
    }
    return applySupervisionCacheCounts(db, err);
}

namespace
{

// Matched without regard to case, but the name is cut off by the length of this text, so the
// schema must write these words with single blanks. A function declared without OR REPLACE is not
// recognised and would not be restored.
const QString kFunctionHead = QStringLiteral("CREATE OR REPLACE FUNCTION ");
const QString kTriggerHead = QStringLiteral("CREATE OR REPLACE TRIGGER ");

// The name after a statement's head, up to the first "(" or blank.
QString nameAfter(const QString& statement, const QString& head)
{
    // From "CREATE OR REPLACE FUNCTION f_x() RETURNS trigger" this gives "f_x"; a line break ends
    // the name as a blank does. Quotes and a schema prefix would stay in the name and match
    // nothing in the catalogue, which holds bare names, in lower case when they were written
    // unquoted.
    const QString rest = statement.mid(head.size());
    qsizetype end = 0;
    while (end < rest.size() && rest.at(end) != QLatin1Char('(') && !rest.at(end).isSpace())
        ++end;
    return rest.left(end);
}

// The text between a function's $$ marks, as PostgreSQL stores it (pg_proc.prosrc).
QString functionBody(const QString& statement)
{
    // Only the plain $$ mark is looked for, not a tagged one such as $body$. Of "AS $$BEGIN END$$"
    // it returns "BEGIN END". Without a closing mark the result is empty, which differs from any
    // stored body that is not.
    const qsizetype open = statement.indexOf(QLatin1String("$$"));
    const qsizetype close = open < 0 ? -1 : statement.indexOf(QLatin1String("$$"), open + 2);
    return close < 0 ? QString() : statement.mid(open + 2, close - open - 2);
}

bool readNamedRows(const QSqlDatabase& db, const QString& sql, QHash<QString, QString>* rows, QString* err)
{
    QSqlQuery q(db);
    if (!q.exec(sql)) {
        if (err)
            *err = QStringLiteral("schema_trigger_restore_failed:%1:%2").arg(q.lastError().text(), sql.left(80));
        return false;
    }
    // A name that occurs twice keeps the last row read. PostgreSQL needs trigger names to be
    // unique only per table, and overloaded functions share a name, so the schema's names must be
    // unique across it for the lookups to mean one object.
    while (q.next())
        rows->insert(q.value(0).toString(), q.value(1).toString());
    return true;
}

}  // namespace

bool restorePostgresqlTriggers(const QSqlDatabase& db, const QStringList& schemaStatements, QString* err)
{
    QHash<QString, QString> functions;
    QHash<QString, QString> triggers;
    // Both queries look only at the current schema, so objects of the same name elsewhere do not
    // count as present. tgisinternal leaves out the triggers PostgreSQL makes for itself, such as
    // those behind foreign keys.
    if (!readNamedRows(db,
                       QStringLiteral("SELECT p.proname, p.prosrc FROM pg_proc p WHERE p.pronamespace = "
                                      "current_schema()::regnamespace"),
                       &functions, err) ||
        !readNamedRows(db,
                       QStringLiteral("SELECT t.tgname, '' FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
                                      "WHERE NOT t.tgisinternal AND c.relnamespace = current_schema()::regnamespace"),
                       &triggers, err))
        return false;
    // Functions first: a trigger is created over its function.
    QStringList due;
    for (const QString& statement : schemaStatements) {
        if (!statement.startsWith(kFunctionHead, Qt::CaseInsensitive))
            continue;
        // Only the text between the $$ marks is compared, blanks and line ends included. A change
        // outside it, for example to a function attribute, is not noticed as long as the body
        // stays the same.
        const auto found = functions.constFind(nameAfter(statement, kFunctionHead));
        if (found == functions.constEnd() || found.value() != functionBody(statement))
            due << statement;
    }
    bool countTriggerMade = false;
    for (const QString& statement : schemaStatements) {
        if (!statement.startsWith(kTriggerHead, Qt::CaseInsensitive))
            continue;
        const QString name = nameAfter(statement, kTriggerHead);
        // Triggers go by name alone: one that exists is kept even if its definition in the schema
        // text has changed. Changes to the function behind it do arrive, through the comparison
        // above.
        if (triggers.contains(name))
            continue;
        due << statement;
        // Once set, the flag stays set for the rest of the loop. While one of these triggers was
        // missing, writes to the cache went uncounted, so the stored figures can't be relied on
        // and are rebuilt at the end.
        countTriggerMade = countTriggerMade || name.startsWith(QLatin1String("trg_supervision_log_cache_count_"));
    }
    // Runs the functions and then the triggers, in the order they were collected. On failure the
    // statement is squeezed to single blanks and cut to 240 characters, so that a long function
    // body does not fill the error text.
    for (const QString& statement : due) {
        QSqlQuery q(db);
        if (!q.exec(statement)) {
            if (err)
                *err = QStringLiteral("schema_trigger_restore_failed:%1:%2")
                           .arg(q.lastError().text(), statement.simplified().left(240));
            return false;
        }
    }
    // The trigger creation locks the cache against writers until the caller commits, so the figures counted here
    // are the cache's until then and kept by the triggers after.
    return !countTriggerMade || recountSupervisionCache(db, err);
}

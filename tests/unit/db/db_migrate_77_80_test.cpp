// Steps 77 to 80 on the test database: the archive-record rebuild and the approval-time backfills, the credential
// and classification columns with the alert rules, and the role split into scopes with its backfills and the
// foreign-key switch around it.
#include "step_fixture.h"

namespace {

using StepFrom77Test = StepFromVersionTest<77>;
using StepFrom78Test = StepFromVersionTest<78>;
using StepFrom79Test = StepFromVersionTest<79>;

// A task of tenant 1 with the columns the approval backfills read; `files` are (status, finished_at, updated_at).
struct ApprovalCase {
    // Used as the test's name suffix by the generator at the instantiation, so it must be unique
    // in the table and hold only letters, digits and underscores.
    const char* name;
    const char* approvalStatus;  // nullptr: NULL
    bool withRequest;            // the task's approval request, created at 5000
    // A finished_at of 0 is written as NULL by the test. A status of 'U' stands for a file still
    // uploading, which blocks the file-based fallback for the whole task.
    std::vector<std::tuple<const char*, qint64, qint64>> files;
    // Stored as it is in pending_approval_file_days. The step brings it into the range 1 to 30
    // before it adds the days to the submission time.
    qint64 days;
    qint64 submittedBefore;  // 0: NULL
    QString submitted;       // expected, "null" for NULL
    // Expected expiry in seconds: the submission time plus the clamped days times 86400, or "null"
    // when there is no submission time.
    QString expires;
};

// Joins the database at version 77 with one row of the case table, so each case starts from its
// own fixture and can't see another case's task.
class ApprovalBackfillTest : public StepFrom77Test, public ::testing::WithParamInterface<ApprovalCase> {};

// The sources are tried in the order stored time, request creation, latest file time. In the first
// case the request's 5000 beats the file's 7000, and 5000 + 3 * 86400 = 264200. With 45 days the
// clamp gives 5000 + 30 * 86400 = 2597000. A file contributes its finish time, or its update time
// when it has none, so {"C", 0, 7300} counts as 7300 and wins over 7000.
const ApprovalCase kApprovalCases[] = {
    {"request_time_wins_over_files", "pending", true, {{"F", 7000, 7100}}, 3, 0, "5000", "264200"},
    {"stored_time_kept", "pending", true, {}, 2, 4000, "4000", "176800"},
    {"latest_finished_file_without_request", "awaiting_files", false, {{"F", 7000, 7100}, {"C", 0, 7300}}, 1, 0,
     "7300", "93700"},
    {"file_finish_time_before_update_time", "pending", false, {{"F", 7200, 7900}}, 1, 0, "7200", "93600"},
    {"file_still_uploading_keeps_null", "pending", false, {{"F", 7000, 7100}, {"U", 0, 7200}}, 1, 0, "null",
     "null"},
    {"task_without_files_stays_null", "pending", false, {}, 1, 0, "null", "null"},
    {"zero_days_count_as_one", "pending", true, {}, 0, 0, "5000", "91400"},
    {"forty_five_days_count_as_thirty", "pending", true, {}, 45, 0, "5000", "2597000"},
    {"approved_task_untouched", "approved", true, {}, 3, 0, "null", "null"},
    {"null_status_untouched", nullptr, true, {}, 3, 0, "null", "null"},
};

} // namespace

// Writes one task with the request and files of the case, runs the step from 77 and reads the two
// approval times back as a single string.
TEST_P(ApprovalBackfillTest, SubmissionAndExpiryTimes)
{
    const ApprovalCase& c = GetParam();
    // The day count's CHECK would refuse the out-of-range values the clamp exists for.
    sql(QStringLiteral("PRAGMA ignore_check_constraints = ON"));
    // The task's own times, 1000 and 9000, appear in no expected value, so a backfill that took
    // them by mistake would show. The request id is set in every case; whether a request row
    // exists is decided further down.
    sql(QStringLiteral("INSERT INTO task(id, task_id, local_node, src_node, corp_id, tenant_id, status, "
                       "approval_status, approval_request_id, pending_approval_file_days, created_at, updated_at) "
                       "VALUES(50, 'task-50', 'node-a', 'node-a', 'corp-a', 1, 'W', %1, 'req-50', %2, 1000, 9000)")
            .arg(c.approvalStatus ? QStringLiteral("'%1'").arg(QLatin1String(c.approvalStatus))
                                  : QStringLiteral("NULL"))
            .arg(c.days));
    // Without this row the task's request id leads nowhere, which is what sends the backfill on to
    // the files.
    if (c.withRequest)
        sql(QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, "
                           "status, created_at, updated_at) "
                           "VALUES('corp-a', 1, 'req-50', 'task.send', 'task', 'pending', 5000, 5000)"));
    // Numbers the files of the case, so that two files of the one task get the ids f-1 and f-2.
    int n = 0;
    // The tuple holds the finish time before the update time, but the statement takes them the
    // other way round: %3 is updated_at and %4 is finished_at. Keep the arg calls in the order of
    // the placeholders.
    for (const auto& [status, finished, updated] : c.files)
        sql(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                           "stage, status, created_at, updated_at, finished_at) "
                           "VALUES(50, 'f-%1', 'n', 1, 1, 1, X'01', 'U', '%2', 1, %3, %4)")
                .arg(++n)
                .arg(QLatin1String(status))
                .arg(updated)
                .arg(finished ? QString::number(finished) : QStringLiteral("NULL")));
    // Version 77 does not have this column yet. It is added here only for the case with a stored
    // time; in the other cases the step has to add it itself.
    if (c.submittedBefore) {
        sql(QStringLiteral("ALTER TABLE task ADD COLUMN approval_submitted_at INTEGER"));
        sql(QStringLiteral("UPDATE task SET approval_submitted_at = %1 WHERE id = 50").arg(c.submittedBefore));
    }
    // The step returns an empty string on success and an error code otherwise. The assertion stops
    // the test here because the query below needs the columns the step adds.
    ASSERT_EQ(step(), QString());
    // In SQLite a NULL operand makes the whole concatenation NULL, so each column is turned into
    // the text 'null' first.
    EXPECT_EQ(rows(QStringLiteral("SELECT IFNULL(approval_submitted_at, 'null') || '|' || "
                                  "IFNULL(approval_expires_at, 'null') FROM task WHERE id = 50")),
              QStringList{c.submitted + u'|' + c.expires});
}

// Names each run after its case instead of its index, so a failure report says which rule broke.
INSTANTIATE_TEST_SUITE_P(Tasks, ApprovalBackfillTest, ::testing::ValuesIn(kApprovalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The rebuild copies the records through a work table. The test checks that ids and values survive
// the copy, that the three deletion columns start as NULL, and that the step's tables and indexes
// are in place.
TEST_F(StepFrom77Test, ArchiveRecordsAreRebuiltWithTheirIdsAndTheNewTablesExist)
{
    // The id 17 is far from 1, so a copy that renumbered the rows would be seen. Task 1 and file 1
    // are rows of the fixture; the references have to lead to real rows because the step copies
    // with foreign keys enforced.
    sql(QStringLiteral("INSERT INTO file_archive_record(id, archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, "
                       "file_id, file_name, file_size, src_node, archive_root, status, retry_count, created_at, "
                       "updated_at, archived_at) "
                       "VALUES(17, 'arc-17', 'corp-a', 1, 1, 1, 'task-finished', 'file-finished', 'report.pdf', 11, "
                       "'node-a', '/srv/archive', 'success', 2, 100, 200, 300)"));
    // Taken before the step and compared with the same query afterwards, so the expected text does
    // not have to be repeated.
    const QStringList before = rows(QStringLiteral("SELECT id || '|' || archive_id || '|' || status || '|' || "
                                                   "retry_count || '|' || archived_at FROM file_archive_record"));
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(recordedVersion(), 78);
    // The id is part of the compared text, so this proves both the values and the unchanged
    // numbering.
    EXPECT_EQ(rows(QStringLiteral("SELECT id || '|' || archive_id || '|' || status || '|' || retry_count || '|' || "
                                  "archived_at FROM file_archive_record")),
              before);
    // Three times 'n' means that all three new columns are NULL for a record that was there before
    // the step.
    EXPECT_EQ(rows(QStringLiteral("SELECT IFNULL(deleted_at, 'n') || IFNULL(deleted_by, 'n') || "
                                  "IFNULL(delete_reason, 'n') FROM file_archive_record")),
              QStringList{"nnn"});
    // The new status is allowed, and a new record continues after the highest id.
    sql(QStringLiteral("UPDATE file_archive_record SET status = 'deleted', deleted_at = 1 WHERE id = 17"));
    // The id is left out so that SQLite assigns it; with 17 as the highest id the next one has to
    // be 18.
    sql(QStringLiteral("INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_id, file_id, file_name, "
                       "src_node, archive_root, created_at, updated_at) "
                       "VALUES('arc-18', 'corp-a', 1, 't', 'f', 'n', 'node-a', '/srv/archive', 1, 1)"));
    EXPECT_EQ(rows(QStringLiteral("SELECT MAX(id) FROM file_archive_record")), QStringList{"18"});
    // The work table must be renamed or dropped by the end of the step.
    EXPECT_FALSE(hasObject("file_archive_record_v78"));
    // SQLite drops a table's indexes together with the table, so the step has to create the
    // archive record's own indexes again after the rebuild. They are checked here along with the
    // new tables.
    for (const char* name :
         {"maintenance_cleanup_plan", "maintenance_cleanup_plan_item", "storage_inventory_scan",
          "storage_inventory_entry", "ux_maintenance_cleanup_plan_active", "idx_maintenance_cleanup_plan_scope",
          "idx_maintenance_cleanup_plan_item_execute", "idx_storage_inventory_scan_scope",
          "idx_storage_inventory_entry_scope", "idx_storage_inventory_entry_artifact", "idx_file_archive_record_task",
          "idx_file_archive_record_status", "idx_task_approval_expiry"})
        EXPECT_TRUE(hasObject(name)) << name;
    // Enforcement is a setting of the connection and not of the file, so it is read on the handle
    // the step ran on.
    EXPECT_EQ(foreignKeysOnHandle(), 1);
}

// Both columns are there before the step, which must then leave them alone instead of failing on a
// second ALTER.
TEST_F(StepFrom77Test, ExistingColumnsAreKeptAndACaseVariantIsNotTheColumn)
{
    // Declared as TEXT on purpose: the type tells the column made here from one the step would
    // have made.
    sql(QStringLiteral("ALTER TABLE task ADD COLUMN approval_submitted_at TEXT"));
    sql(QStringLiteral("ALTER TABLE task ADD COLUMN approval_expires_at INTEGER"));
    ASSERT_EQ(step(), QString());
    // A type that is still TEXT shows that the step found the column by its name and did not
    // replace it.
    EXPECT_EQ(rows(QStringLiteral("SELECT type FROM pragma_table_info('task') WHERE name = 'approval_submitted_at'")),
              QStringList{"TEXT"});
}

// The step compares column names with case, while SQLite does not. It therefore takes the column
// for missing, and SQLite refuses the ALTER as a duplicate.
TEST_F(StepFrom77Test, ACaseVariantColumnFailsTheAlterAndKeepsVersion77)
{
    sql(QStringLiteral("ALTER TABLE task ADD COLUMN Approval_Submitted_At INTEGER"));
    const QString err = step();
    // The code ends with the column the step tried to add, in the step's own spelling, followed by
    // the database's message. Only the start and one phrase of that message are compared, since
    // its exact wording belongs to SQLite.
    EXPECT_TRUE(err.startsWith(QStringLiteral("schema_migration_77_78_task_column_failed:approval_submitted_at:")))
        << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("duplicate column"))) << err.toStdString();
    EXPECT_EQ(recordedVersion(), 77);
    // The index stands for the other changes of the step: none of them may remain when one column
    // fails.
    EXPECT_FALSE(hasObject("ux_maintenance_cleanup_plan_active"));
    // A transaction left open on the handle would keep its lock and make the next step fail for an
    // unrelated reason.
    EXPECT_TRUE(noTransactionOpen());
}

// The copy into the work table is checked against the referenced tables, so a record whose task is
// gone stops the step instead of being carried over.
TEST_F(StepFrom77Test, DanglingArchiveReferenceFailsTheCopyWithForeignKeysOn)
{
    // The test's own connection does not enforce foreign keys at this point, so it can store the
    // missing task 999. The step's handle does enforce them and trips over the row.
    sql(QStringLiteral("INSERT INTO file_archive_record(id, archive_id, corp_id, tenant_id, task_pk, task_id, file_id, "
                       "file_name, src_node, archive_root, created_at, updated_at) "
                       "VALUES(17, 'arc-17', 'corp-a', 1, 999, 't', 'f', 'n', 'node-a', '/srv/archive', 1, 1)"));
    const QString err = step();
    EXPECT_TRUE(err.startsWith(QStringLiteral("schema_migration_77_78_statement_failed:FOREIGN KEY constraint failed")))
        << err.toStdString();
    EXPECT_EQ(recordedVersion(), 77);
    // The original table is still there with its row unchanged, so the data can be repaired and
    // the step run again.
    EXPECT_EQ(rows(QStringLiteral("SELECT task_pk FROM file_archive_record")), QStringList{"999"});
    EXPECT_FALSE(hasObject("file_archive_record_v78"));
}

// Covers the three parts of the step from 78: the credential version columns, the category given
// to old audit events, and two alert rules for each tenant.
TEST_F(StepFrom78Test, ColumnsClassificationAndAlertRulesForEveryTenant)
{
    // The prefix is matched without regard to case, as "Upload.begin" shows. An event with a task
    // or file id is a transfer whatever its type, so "user.update" with 'task-1' becomes one. An
    // empty id counts as none, and "taskx.create" shows that the word task must end there to
    // count, so that event is 'system'.
    const struct {
        const char* type;
        // An SQL literal that goes into the statement as written, quotes included, which lets a
        // case tell NULL from an empty string. The file field works the same way.
        const char* task;
        const char* file;
        const char* category;
    } events[] = {
        {"Upload.begin", "''", "NULL", "transfer"}, {"login.success", "NULL", "NULL", "system"},
        {"user.update", "'task-1'", "NULL", "transfer"}, {"user.update", "NULL", "'file-1'", "transfer"},
        {"ANTIVIRUS.hit", "NULL", "NULL", "transfer"}, {"taskx.create", "''", "''", "system"},
        {"preview.open", "NULL", "NULL", "transfer"},
    };
    // The events go in one by one in table order, so their ids rise in that order and the
    // categories can be compared as a list.
    for (const auto& e : events)
        sql(QStringLiteral("INSERT INTO audit_event(event_type, task_id, file_id, created_at) VALUES('%1', %2, %3, 1)")
                .arg(QLatin1String(e.type), QLatin1String(e.task), QLatin1String(e.file)));
    // Tenant 1 already tuned its login rule; tenant 2 is disabled and still gets both rules.
    sql(QStringLiteral("INSERT INTO audit_alert_policy(corp_id, tenant_id, rule_key, threshold, cooldown_seconds, "
                       "created_at, updated_at) VALUES('corp-a', 1, 'login_origin_changed', 9, 120, 1, 1)"));
    // Run through timedStep because the creation times of the new rules are checked with
    // isStepTime below.
    ASSERT_EQ(timedStep(), QString());
    for (const char* table : {"app_user", "auth_session", "auth_mfa_challenge"})
        EXPECT_TRUE(columns(table).contains(QStringLiteral("credential_version"))) << table;
    // DISTINCT folds the users into one row, so a single "1" means every existing user starts at
    // version 1.
    EXPECT_EQ(rows(QStringLiteral("SELECT DISTINCT credential_version FROM app_user")), QStringList{"1"});
    QStringList expected;
    for (const auto& e : events)
        expected << QString::fromLatin1(e.category);
    EXPECT_EQ(rows(QStringLiteral("SELECT event_category FROM audit_event ORDER BY id")), expected);
    // Events from before the step get the three columns but no values in them. The query would
    // also fail if one of the columns were missing.
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE action_key IS NOT NULL "
                                  "OR target_fingerprint IS NOT NULL OR request_identity IS NOT NULL")),
              QStringList{"0"});
    // Tenant 1 keeps its threshold of 9 and cooldown of 120, and only the rule it lacked is added.
    // The lookback of 2592000 seconds is 30 days, and the login rule's default cooldown of 86400
    // seconds is one day.
    EXPECT_EQ(rows(QStringLiteral("SELECT tenant_id || '|' || corp_id || '|' || rule_key || '|' || threshold || '|' || "
                                  "cooldown_seconds || '|' || lookback_seconds || '|' || window_seconds || '|' || "
                                  "enabled FROM audit_alert_policy ORDER BY tenant_id, rule_key")),
              (QStringList{"1|corp-a|login_origin_changed|9|120|2592000|60|1",
                           "1|corp-a|repeated_operation|5|600|2592000|60|1",
                           "2|corp-b|login_origin_changed|5|86400|2592000|60|1",
                           "2|corp-b|repeated_operation|5|600|2592000|60|1"}));
    // Limited to tenant 2, whose rules both come from the step; tenant 1's tuned rule still has
    // the creation time 1 given above.
    for (const QString& at : rows(QStringLiteral("SELECT created_at FROM audit_alert_policy WHERE tenant_id = 2")))
        EXPECT_TRUE(isStepTime(at.toLongLong()));
    for (const char* name :
         {"audit_alert_event", "audit_alert_state", "audit_alert_cursor", "idx_audit_event_category_time",
          "idx_audit_event_request_identity", "idx_audit_alert_policy_corp", "idx_audit_alert_event_scope",
          "idx_audit_alert_event_rule", "idx_audit_alert_state_window"})
        EXPECT_TRUE(hasObject(name)) << name;
}

// Several tables get a column of the same name in this step, so the error code has to say which
// table failed.
TEST_F(StepFrom78Test, AFailedColumnNamesTableAndColumn)
{
    // The different case makes the step miss the column while SQLite still sees a duplicate, which
    // is a simple way to make the ALTER on the second table fail.
    sql(QStringLiteral("ALTER TABLE auth_session ADD COLUMN Credential_Version INTEGER"));
    const QString err = step();
    EXPECT_TRUE(err.startsWith(QStringLiteral("schema_migration_78_79_column_failed:auth_session.credential_version:")))
        << err.toStdString();
    EXPECT_EQ(recordedVersion(), 78);
    // The earlier table's column went with the rollback.
    EXPECT_FALSE(columns("app_user").contains(QStringLiteral("credential_version")));
}

namespace {

// Role rows as "user|key|scope|tenant" after the split, with the ids the new roles got.
class RoleSplitTest : public StepFrom79Test {
protected:
    // Adds to the fixture's role 1 ('user', built in) and role 2 ('custom_reviewer'), which users
    // 1 and 3 already hold. Afterwards there is a role for every outcome of the split: platform,
    // builtin, one copy per tenant, and legacy for a role with no holder or only holders without a
    // tenant.
    void addRolesAndHolders()
    {
        // The role 'nobody_role' has the distinct times 2 and 3 and status 1, so the test can see
        // that a legacy role keeps its own times and status when it gets a new id.
        sql(QStringLiteral("INSERT INTO role(id, role_key, name, builtin, status, created_at, updated_at) VALUES "
                           "(3, 'system_admin', 'Admin', 1, 0, 1, 1), (4, 'auditor', 'Auditor', 1, 0, 1, 1), "
                           "(5, 'nobody_role', 'Nobody', 0, 1, 2, 3), (6, 'orphan_role', 'Orphan', 0, 0, 1, 1)"));
        // Dave has no tenant and a corp without any; Erin has no tenant id but her corp's tenant is active.
        sql(QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, display_name, role, status, "
                           "created_at, updated_at) VALUES (4, 'corp-x', NULL, 'dave', '', 'user', 0, 1, 1), "
                           "(5, 'corp-a', NULL, 'erin', '', 'user', 0, 1, 1)"));
        // Role 2 now has holders in tenant 1 (users 1 and 5), in tenant 2 (user 3) and without a
        // tenant (user 4), so it must become two copies.
        sql(QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES (1, 1), (4, 2), (4, 6), (5, 2), (2, 3)"));
        sql(QStringLiteral("INSERT INTO permission(permission_key, name, created_at) VALUES ('perm:x', 'X', 1), "
                           "('perm:y', 'Y', 1)"));
        // Role 2 has two permissions, and each of its copies must receive both. Roles 5 and 6 have
        // one each, which must follow them to their new ids.
        sql(QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES (1, 'perm:x'), "
                           "(2, 'perm:x'), (2, 'perm:y'), (5, 'perm:y'), (6, 'perm:x')"));
    }
    // Reads the scope, tenant and corp columns, so it can only be called after the split or once a
    // test has added those columns itself.
    QStringList roleRows()
    {
        return rows(QStringLiteral("SELECT id || '|' || role_key || '|' || scope || '|' || IFNULL(tenant_id, '-') || "
                                   "'|' || IFNULL(corp_id, '-') || '|' || builtin || '|' || status FROM role "
                                   "ORDER BY id"));
    }
};

} // namespace

// Follows each role from its old id to its new one: 2 becomes 5 and 6, 5 becomes 7, and 6 becomes
// 8. Permissions and holders must be translated by the same mapping.
TEST_F(RoleSplitTest, RolesAreSplitIntoScopesWithTheirPermissionsAndHolders)
{
    addRolesAndHolders();
    ASSERT_EQ(step(), QString());
    // Built-in ids stay; the copies of the custom role (one per tenant among its holders, the disabled tenant's
    // included) and the legacy roles are numbered after the highest built-in id.
    EXPECT_EQ(roleRows(), (QStringList{"1|user|builtin|-|-|1|0", "3|system_admin|platform|-|-|1|0",
                                       "4|auditor|builtin|-|-|1|0", "5|custom_reviewer|tenant|1|corp-a|0|0",
                                       "6|custom_reviewer|tenant|2|corp-b|0|0", "7|nobody_role|legacy|-|-|0|1",
                                       "8|orphan_role|legacy|-|-|0|0"}));
    // New id 7 is the former role 5. Its times are copied from the old row and not set to the time
    // of the step.
    EXPECT_EQ(rows(QStringLiteral("SELECT created_at || '|' || updated_at || '|' || name FROM role WHERE id = 7")),
              QStringList{"2|3|Nobody"});
    // Erin counts as a member of her corp's active tenant; Dave, without any tenant, loses the copied role and
    // keeps the legacy one.
    EXPECT_EQ(rows(QStringLiteral("SELECT user_id || ':' || role_id FROM user_role ORDER BY user_id, role_id")),
              (QStringList{"1:1", "1:5", "2:3", "3:6", "4:8", "5:5"}));
    // The two permissions of old role 2 appear under both 5 and 6, old role 5's perm:y is now
    // under 7, and old role 6's perm:x under 8.
    EXPECT_EQ(rows(QStringLiteral("SELECT role_id || ':' || permission_key FROM role_permission "
                                  "ORDER BY role_id, permission_key")),
              (QStringList{"1:perm:x", "5:perm:x", "5:perm:y", "6:perm:x", "6:perm:y", "7:perm:y", "8:perm:x"}));
    // The renamed work tables refer to the final table, and nothing of the rebuild is left.
    for (const char* table : {"role_permission", "user_role"})
        EXPECT_EQ(rows(QStringLiteral("SELECT \"table\" FROM pragma_foreign_key_list('%1') WHERE \"from\" = 'role_id'")
                           .arg(QLatin1String(table))),
                  QStringList{"role"})
            << table;
    // Includes the table that maps old ids to new ones, which is of no use once the assignments
    // have been copied.
    for (const char* name : {"role_v80", "role_permission_v80", "user_role_v80", "role_v80_map"})
        EXPECT_FALSE(hasObject(name)) << name;
    for (const char* name :
         {"ux_role_scoped_key", "ux_role_global_key", "idx_role_tenant_status", "idx_user_role_role"})
        EXPECT_TRUE(hasObject(name)) << name;
    // The step switches enforcement off for the rebuild and has to switch it on again on the same
    // connection.
    EXPECT_EQ(foreignKeysOnHandle(), 1);
    // The check lists rows whose reference leads nowhere, even while enforcement is off. Zero rows
    // means that every copied assignment found its new role.
    EXPECT_EQ(in->count(QStringLiteral("SELECT COUNT(*) FROM pragma_foreign_key_check")), 0);
    // Deleting a role reaches its assignments through the rewritten references.
    sql(QStringLiteral("PRAGMA foreign_keys = ON"));
    // Role 5 is the copy for tenant 1, held by users 1 and 5. Both assignments must go with it,
    // which needs the enforcement switched on just above, as SQLite runs cascades only then.
    sql(QStringLiteral("DELETE FROM role WHERE id = 5"));
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM user_role WHERE role_id = 5")), QStringList{"0"});
}

// The scope column is the sign that the split has already been done. The step then leaves roles
// and holders alone but still creates the indexes.
TEST_F(RoleSplitTest, ARoleTableWithScopeIsNotRebuilt)
{
    sql(QStringLiteral("ALTER TABLE role ADD COLUMN scope TEXT NOT NULL DEFAULT 'builtin'"));
    // This column and the next are needed by roleRows, which the test calls before the step has
    // run.
    sql(QStringLiteral("ALTER TABLE role ADD COLUMN corp_id TEXT"));
    sql(QStringLiteral("ALTER TABLE role ADD COLUMN tenant_id INTEGER"));
    const QStringList before = roleRows();
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(roleRows(), before);
    // Only the fixture's holders are present here. They still point to role 2, whereas a rebuild
    // would have moved them to copies with other ids.
    EXPECT_EQ(rows(QStringLiteral("SELECT user_id || ':' || role_id FROM user_role ORDER BY user_id")),
              (QStringList{"1:2", "3:2"}));
    for (const char* name :
         {"ux_role_scoped_key", "ux_role_global_key", "idx_role_tenant_status", "idx_user_role_role"})
        EXPECT_TRUE(hasObject(name)) << name;
}

// Fails the step after the roles have been rebuilt inside the transaction, and checks that both
// the data and the foreign-key setting return to what they were.
TEST_F(StepFrom79Test, AFailingStatementRollsTheRebuildBackAndRestoresForeignKeys)
{
    // The policy has no limit in bytes, and the backfill can't put that NULL into the new limit
    // column, which is NOT NULL.
    sql(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, "
                       "limit_bytes_per_sec, created_at, updated_at) VALUES('corp-a', 1, 'p-null', 'n', 'upload', "
                       "NULL, 1, 1)"));
    const QString err = step();
    EXPECT_TRUE(err.startsWith(QStringLiteral("schema_migration_79_80_statement_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("NOT NULL"))) << err.toStdString();
    EXPECT_EQ(recordedVersion(), 79);
    EXPECT_EQ(foreignKeysOnHandle(), 1);
    EXPECT_TRUE(noTransactionOpen());
    EXPECT_FALSE(columns("role").contains(QStringLiteral("scope")));
    EXPECT_FALSE(columns("permission").contains(QStringLiteral("assignable_scope")));
    // Users 1 and 3 hold the old role 2 again, so the assignments were rolled back together with
    // the role table.
    EXPECT_EQ(rows(QStringLiteral("SELECT user_id || ':' || role_id FROM user_role ORDER BY user_id")),
              (QStringList{"1:2", "3:2"}));
}

// The step must restore the value it found and not simply switch enforcement on at the end.
TEST_F(StepFrom79Test, AConnectionWithForeignKeysOffKeepsThemOff)
{
    QSqlQuery q(handle().database());
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA foreign_keys = OFF")));
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(foreignKeysOnHandle(), 0);
}

// Checks the parts of the step from 79 that fill in data: permission scopes, rate-limit values,
// the sensitivity of old events and the retention defaults.
TEST_F(StepFrom79Test, PermissionsPoliciesAndSensitivityAreBackfilled)
{
    // A permission that already has texts of its own. The step may set its scope and deployment
    // mode but must keep name and description.
    sql(QStringLiteral("INSERT INTO permission(permission_key, name, category, description, created_at) "
                       "VALUES('node:manage', 'Old name', 'old', 'Old text', 1)"));
    // Added ahead of the step so that one policy can already carry a value there; the step must
    // cope with the column being present.
    sql(QStringLiteral("ALTER TABLE rate_limit_policy ADD COLUMN limit_value INTEGER NOT NULL DEFAULT 0"));
    // The limit in bytes is copied only where limit_value is 0, and a negative one becomes 0. So
    // 512 gives 512, -5 gives 0, and the stored 7 stays although the old limit is 100.
    sql(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, "
                       "limit_bytes_per_sec, limit_value, created_at, updated_at) VALUES "
                       "('corp-a', 1, 'p-512', 'n', 'upload', 512, 0, 1, 1), "
                       "('corp-a', 1, 'p-neg', 'n', 'upload', -5, 0, 1, 1), "
                       "('corp-a', 1, 'p-kept', 'n', 'upload', 100, 7, 1, 1)"));
    // The event type and the action both count, and the stricter result is kept: "auth.login"
    // alone is sensitive, but with the action 'role.update' it is restricted. An empty action
    // changes nothing, letter case is ignored, and "roles.list" stays normal.
    const struct {
        const char* type;
        const char* action;
        const char* level;
    } events[] = {
        {"user.password.reset", "NULL", "restricted"}, {"auth.login", "NULL", "sensitive"},
        {"auth.login", "'role.update'", "restricted"},  {"task.create", "NULL", "normal"},
        {"Share.Create", "NULL", "sensitive"},          {"audit.RETENTION.run", "NULL", "restricted"},
        {"user.update", "'ip_whitelist.set'", "restricted"}, {"approval.submit", "''", "sensitive"},
        {"roles.list", "NULL", "normal"},
    };
    for (const auto& e : events)
        sql(QStringLiteral("INSERT INTO audit_event(event_type, action_key, created_at) VALUES('%1', %2, 1)")
                .arg(QLatin1String(e.type), QLatin1String(e.action)));
    ASSERT_EQ(timedStep(), QString());

    EXPECT_EQ(rows(QStringLiteral("SELECT name || '|' || description || '|' || assignable_scope || '|' || "
                                  "deployment_mode FROM permission WHERE permission_key = 'node:manage'")),
              QStringList{"Old name|Old text|platform|any"});
    // The full list apart from 'node:manage', so a permission added to or dropped from the step
    // shows up here. The two supervision entries are the ones limited to the platform scope and
    // the saas mode.
    EXPECT_EQ(rows(QStringLiteral("SELECT permission_key || '|' || category || '|' || assignable_scope || '|' || "
                                  "deployment_mode FROM permission WHERE permission_key <> 'node:manage' "
                                  "ORDER BY permission_key")),
              (QStringList{"audit:alert_manage|audit|tenant|any", "audit:legal_hold_manage|audit|tenant|any",
                           "audit:read|audit|tenant|any", "audit:retention_manage|audit|tenant|any",
                           "policy:manage|policy|tenant|any", "supervision:manage|platform|platform|saas",
                           "supervision:read|platform|platform|saas", "user:manage|organization|tenant|any"}));
    // Checks that the Chinese name arrives in the database unchanged.
    EXPECT_EQ(rows(QStringLiteral("SELECT name FROM permission WHERE permission_key = 'audit:read'")),
              QStringList{QStringLiteral("审计日志查看")});
    // An old limit in bytes per second becomes the metric 'bytes' over a window of one second,
    // which keeps its meaning.
    EXPECT_EQ(rows(QStringLiteral("SELECT policy_id || '|' || limit_value || '|' || metric || '|' || window_seconds "
                                  "FROM rate_limit_policy ORDER BY id")),
              (QStringList{"p-512|512|bytes|1", "p-neg|0|bytes|1", "p-kept|7|bytes|1"}));
    QStringList levels;
    for (const auto& e : events)
        levels << QString::fromLatin1(e.level);
    EXPECT_EQ(rows(QStringLiteral("SELECT sensitivity_level FROM audit_event ORDER BY id")), levels);
    // Retention defaults for the active tenant only.
    EXPECT_EQ(rows(QStringLiteral("SELECT tenant_id || '|' || category || '|' || severity || '|' || "
                                  "sensitivity_level || '|' || retention_days || '|' || legal_hold "
                                  "FROM audit_retention_policy ORDER BY tenant_id, category")),
              (QStringList{"1|alert|*|*|365|0", "1|system|*|*|365|0", "1|transfer|*|*|365|0"}));
    // The cursor starts at 0 for events and for alert events, so the first retention run begins
    // with the oldest rows.
    EXPECT_EQ(rows(QStringLiteral("SELECT tenant_id || '|' || corp_id || '|' || last_event_id || '|' || "
                                  "last_alert_event_id FROM audit_retention_cursor")),
              QStringList{"1|corp-a|0|0"});
    for (const QString& at : rows(QStringLiteral("SELECT updated_at FROM audit_retention_cursor")))
        EXPECT_TRUE(isStepTime(at.toLongLong()));
    for (const char* name : {"rate_limit_bucket", "idx_rate_limit_bucket_expiry", "audit_legal_hold",
                             "idx_audit_legal_hold_scope", "audit_retention_run", "idx_audit_retention_run_scope"})
        EXPECT_TRUE(hasObject(name)) << name;
}

// The defaults are filled in per category: a tenant with a rule for one category still gets the
// other two.
TEST_F(StepFrom79Test, AnExistingRetentionRuleIsKept)
{
    // Severity and sensitivity are left to the column defaults, and the step must recognise the
    // row as the general rule for 'system' instead of adding a second one.
    sql(QStringLiteral("INSERT INTO audit_retention_policy(corp_id, tenant_id, category, retention_days, updated_at) "
                       "VALUES('corp-a', 1, 'system', 30, 1)"));
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(rows(QStringLiteral("SELECT category || '|' || retention_days FROM audit_retention_policy "
                                  "ORDER BY category")),
              (QStringList{"alert|365", "system|30", "transfer|365"}));
}

namespace {

// A finished or unfinished file of one of three tasks, with the expiry the backfill gives it.
struct ExpiryCase {
    const char* name;
    int task;  // 60: retention snapshot taken; 61: none and no cache rule; 62: none, tenant 2 rule of 10 days
    const char* status;
    // An SQL literal, like the finish time and the stored expiry, so a case can give NULL as well
    // as 0. Both mean that the time is not set.
    const char* firstDownloadable;
    const char* finished;
    qint64 updated;
    // The file's own number of days. It applies when the task has a retention snapshot or its
    // tenant has no cache rule.
    int completedDays;
    const char* expiresBefore;
    QString expected;
};

// Same pattern as the approval cases, but starting from version 79 and with one file per case.
class ExpiryBackfillTest : public StepFrom79Test, public ::testing::WithParamInterface<ExpiryCase> {};

// The base time is the first one set among download, finish and update. With a download time of
// 15000 and 2 days the expiry is 15000 + 2 * 86400 = 187800. For tenant 2 the rule's 10 days
// replace the file's 3, so 10000 + 10 * 86400 = 874000.
const ExpiryCase kExpiryCases[] = {
    {"snapshot_takes_the_file_days", 60, "F", "0", "10000", 20000, 3, "NULL", "269200"},
    {"without_snapshot_or_rule_the_file_days", 61, "F", "0", "10000", 20000, 3, "NULL", "269200"},
    {"tenant_cache_rule_wins", 62, "F", "NULL", "10000", 20000, 3, "NULL", "874000"},
    {"download_time_is_the_base", 60, "F", "15000", "10000", 20000, 2, "NULL", "187800"},
    {"update_time_when_nothing_else", 61, "F", "0", "0", 20000, 4, "NULL", "365600"},
    {"no_base_time_stays_null", 61, "F", "0", "NULL", 0, 4, "NULL", "null"},
    {"unfinished_file_untouched", 60, "U", "0", "10000", 20000, 3, "NULL", "null"},
    {"stored_expiry_kept", 60, "F", "0", "10000", 20000, 3, "5", "5"},
};

} // namespace

// Creates all three tasks in every case and attaches the single file to the one the case names.
TEST_P(ExpiryBackfillTest, FileExpiry)
{
    const ExpiryCase& c = GetParam();
    // Task 61 has NULL as its snapshot time and task 62 has 0, so both ways of having no snapshot
    // are covered.
    sql(QStringLiteral("INSERT INTO task(id, task_id, local_node, src_node, corp_id, tenant_id, status, "
                       "retention_snapshot_at, created_at, updated_at) VALUES "
                       "(60, 'task-60', 'node-a', 'node-a', 'corp-a', 1, 'F', 1, 1, 1), "
                       "(61, 'task-61', 'node-a', 'node-a', 'corp-a', 1, 'F', NULL, 1, 1), "
                       "(62, 'task-62', 'node-a', 'node-a', 'corp-b', 2, 'F', 0, 1, 1)"));
    // Clears the rules the fixture may hold, because task 61 depends on tenant 1 having none.
    sql(QStringLiteral("DELETE FROM file_cache_retention_policy"));
    // The upload days are 1 and the download days 10. An expected expiry ten days after the base
    // time shows that the download value is the one used.
    sql(QStringLiteral("INSERT INTO file_cache_retention_policy(corp_id, tenant_id, upload_cache_days, "
                       "download_cache_days, updated_at) VALUES('corp-b', 2, 1, 10, 1)"));
    // The arg call with three strings fills %2 to %4 in one go, after %1 and before %5, so the
    // order of the calls must match the numbering.
    sql(QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                       "stage, status, first_downloadable_at, finished_at, updated_at, completed_file_days, "
                       "expires_at, created_at) VALUES(70, %1, 'f-70', 'n', 1, 1, 1, X'01', 'F', '%2', %3, %4, %5, "
                       "%6, %7, 1)")
            .arg(c.task)
            .arg(QLatin1String(c.status), QLatin1String(c.firstDownloadable), QLatin1String(c.finished))
            .arg(c.updated)
            .arg(c.completedDays)
            .arg(QLatin1String(c.expiresBefore)));
    ASSERT_EQ(step(), QString());
    // The expected value "null" covers a file that must be left without an expiry; otherwise the
    // number is compared as text.
    EXPECT_EQ(rows(QStringLiteral("SELECT IFNULL(expires_at, 'null') FROM task_file WHERE id = 70")),
              QStringList{c.expected});
}

INSTANTIATE_TEST_SUITE_P(Files, ExpiryBackfillTest, ::testing::ValuesIn(kExpiryCases),
                         [](const auto& info) { return std::string(info.param.name); });

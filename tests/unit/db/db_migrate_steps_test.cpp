// The numbered steps from 40 to 68 on the version-40 test database: the rebuilds, the tolerated and the fatal
// failures, and the row-by-row backfills, each checked on the rows it must touch and the rows it must leave.
#include "step_fixture.h"

#include "db/vyrn_db_schema.h"

// The two inserts differ only in the tenant value, so the error text tells which check refused the
// row: NULL must give tenant_id_required, and tenant 2 next to corp-a must give
// tenant_id_corp_mismatch.
TEST_F(StepTest, DraftTableRefusesRowsOutsideTheirTenant)
{
    runTo(42);
    struct Case {
        const char* tenant;
        const char* message;
    };
    for (const Case& c : {Case{"NULL", "tenant_id_required"}, Case{"2", "tenant_id_corp_mismatch"}}) {
        QSqlQuery q(handle().database());
        // The tenant is put in as bare SQL text, not bound, so the case "NULL" becomes an SQL NULL
        // and not the string 'NULL'.
        EXPECT_FALSE(q.exec(QStringLiteral("INSERT INTO outbound_draft(local_node, corp_id, tenant_id, user_id, username, "
                                           "draft_id, created_at, updated_at) VALUES('node-a', 'corp-a', %1, 1, 'alice', "
                                           "'d1', 1, 1)")
                                .arg(QString::fromLatin1(c.tenant))));
        EXPECT_TRUE(q.lastError().text().contains(QString::fromLatin1(c.message))) << q.lastError().text().toStdString();
    }
}

// Takes the database to version 43, stores one row that fits the new lists, and runs the step to
// 44. The odd id 17 shows that the copy carries ids over instead of numbering the rows afresh.
TEST_F(StepTest, SecurityProcessingRebuildKeepsConformingRows)
{
    runTo(43);
    sql(QStringLiteral("INSERT INTO task_security_processing(id, task_pk, file_pk, step_key, status, provider, "
                       "details_json, updated_at) VALUES(17, 1, 1, 'virus', 'done', 'clamav', '{\"a\":1}', 5)"));
    ASSERT_EQ(step(), QString());
    // In SQL, || gives NULL as soon as one part is NULL, so a value lost in the copy would spoil
    // the whole line and not just its own part.
    EXPECT_EQ(in->column(QStringLiteral("SELECT id || '|' || step_key || '|' || status || '|' || provider || '|' || "
                                        "details_json FROM task_security_processing")),
              QStringList{QStringLiteral("17|virus|done|clamav|{\"a\":1}")});
    // SQLite drops a table's indexes together with the table, so a rebuild has to create them
    // again under their old names. The _v44 name must be gone once the rebuild is done.
    EXPECT_TRUE(hasObject("ux_task_security_processing_step"));
    EXPECT_TRUE(hasObject("idx_task_security_processing_task"));
    EXPECT_FALSE(hasObject("task_security_processing_v44"));
}

TEST_F(StepTest, SecurityProcessingRebuildFailsOnRowsOutsideTheListsOrMissingColumns)
{
    runTo(43);
    struct Case {
        const char* table;
        const char* row;
        const char* text;
    };
    // The first row has a status outside the list ('paused'), the second a step key outside the
    // list ('scan'). The third row has good values, but its table lacks columns such as file_pk,
    // so the copy fails on the column names before the values matter.
    const Case cases[] = {
        {"CREATE TABLE task_security_processing(id INTEGER PRIMARY KEY, task_pk INTEGER, file_pk INTEGER, step_key TEXT, "
         "status TEXT, provider TEXT, reason_code TEXT, message TEXT, details_json TEXT, started_at INTEGER, "
         "finished_at INTEGER, updated_at INTEGER)",
         "INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, details_json, updated_at) "
         "VALUES(1, 0, 'virus', 'paused', '{}', 1)",
         "CHECK constraint failed"},
        {"CREATE TABLE task_security_processing(id INTEGER PRIMARY KEY, task_pk INTEGER, file_pk INTEGER, step_key TEXT, "
         "status TEXT, provider TEXT, reason_code TEXT, message TEXT, details_json TEXT, started_at INTEGER, "
         "finished_at INTEGER, updated_at INTEGER)",
         "INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, details_json, updated_at) "
         "VALUES(1, 0, 'scan', 'done', '{}', 1)",
         "CHECK constraint failed"},
        {"CREATE TABLE task_security_processing(id INTEGER PRIMARY KEY, task_pk INTEGER, step_key TEXT, status TEXT, "
         "updated_at INTEGER)",
         "INSERT INTO task_security_processing(task_pk, step_key, status, updated_at) VALUES(1, 'virus', 'done', 1)",
         "no such column"},
    };
    // A failed step leaves version 43 recorded, so the next case can swap the table and try the
    // same step again without another runTo.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        db.reset();
        sql(QStringLiteral("DROP TABLE task_security_processing"));
        sql(QString::fromLatin1(c.table));
        sql(QString::fromLatin1(c.row));
        const QString err = step();
        // The prefix names the step that failed and the rest carries the SQLite message, so both
        // are checked: the right step, and the right cause.
        EXPECT_TRUE(err.startsWith(QStringLiteral("schema_migration_43_44_failed:"))) << err.toStdString();
        EXPECT_TRUE(err.contains(QString::fromLatin1(c.text))) << err.toStdString();
        // After the failure the version, the single old row and the absence of the _v44 table
        // together show that nothing of the rebuild stayed behind.
        EXPECT_EQ(recordedVersion(), 43);
        EXPECT_EQ(in->count(QStringLiteral("SELECT COUNT(*) FROM task_security_processing")), 1);
        EXPECT_FALSE(hasObject("task_security_processing_v44"));
    }
}

// The step to 45 creates one profile for each tenant user. User 9 has no tenant and must get none,
// while user 1 already has a profile that must stay as it is.
TEST_F(StepTest, ProfilesForTenantUsersOnlyAndExistingOnesKept)
{
    runTo(44);
    sql(QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, status, created_at, updated_at) "
                       "VALUES(9, '', NULL, 'platform-ish', 0, 1, 1)"));
    // The profile table is made before the step runs, so the step must accept an existing table.
    // Its UNIQUE(tenant_id, user_id) is what makes a second profile for user 1 a conflict.
    sql(QStringLiteral("CREATE TABLE user_org_profile (id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, "
                       "tenant_id INTEGER NOT NULL, user_id INTEGER NOT NULL, department_id TEXT, title_id TEXT, "
                       "title_name TEXT, user_level INTEGER NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0, "
                       "status INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
                       "UNIQUE(tenant_id, user_id))"));
    sql(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, title_name, user_level, created_at, "
                       "updated_at) VALUES('corp-a', 1, 1, 'Boss', 3, 7, 7)"));
    ASSERT_EQ(step(), QString());
    // User 1 keeps 'Boss', level 3 and time 7. Users 2 and 3 get new rows with no title, shown as
    // '-', and level 0. Their times are fixed numbers that differ per user, so they cannot come
    // from the clock at the time of the run.
    EXPECT_EQ(in->column(QStringLiteral("SELECT user_id || ':' || IFNULL(title_name, '-') || ':' || user_level || ':' "
                                        "|| updated_at FROM user_org_profile ORDER BY user_id")),
              (QStringList{"1:Boss:3:7", "2:-:0:1700000200", "3:-:0:1700000300"}));
    EXPECT_TRUE(columns("node_peer").contains(QStringLiteral("overseas")));
}

// SQLite rejects an ADD COLUMN for a name the table already has, so the step must look at the
// columns first. The index and the policy table are checked too, because skipping the columns must
// not skip the rest of the step.
TEST_F(StepTest, ApprovalColumnsAlreadyPresentAreSkipped)
{
    runTo(46);
    sql(QStringLiteral("ALTER TABLE approval_request ADD COLUMN approval_scenario TEXT"));
    sql(QStringLiteral("ALTER TABLE approval_request ADD COLUMN policy_snapshot_json TEXT"));
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(recordedVersion(), 47);
    EXPECT_TRUE(hasObject("idx_approval_request_scenario"));
    EXPECT_TRUE(hasObject("approval_workflow_policy"));
}

// Turns the counters stored on outbound policies into one usage row per policy and file, in the
// step from 49 to 50.
TEST_F(StepTest, ExtractUsageBackfill)
{
    runTo(49);
    // Four kinds of policy: p-lib has a blank file_id and names its files in the JSON list, p-neg
    // has a negative count and unreadable JSON, p-none has neither a limit nor a use, and p-keep
    // is an ordinary row with a later update time.
    sql(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                       "extract_count_limit, extract_count_used, recipient_scope, created_at, updated_at) VALUES"
                       "('corp-a', 1, 'p-lib', 't', '  ', 1, 4, '{\"libraryFileIds\":[\"x\",\" x \",5,\"\",\"y\"]}', 10, 20),"
                       "('corp-a', 1, 'p-neg', 't', 'f', 2, -3, 'not json', 10, 20),"
                       "('corp-a', 1, 'p-none', 't', 'g', 0, 0, '{}', 10, 20),"
                       "('corp-a', 1, 'p-keep', 't', 'h', 5, 2, '[]', 10, 50)"));
    ASSERT_EQ(step(), QString());
    // For p-lib the list "x", " x ", 5, "", "y" gives x and y: the padded x is trimmed into a
    // duplicate, and the number and the empty string are left out. Both files get the full count
    // 4, which is not cut to the limit of 1. For p-neg, -3 becomes 0 and the bad JSON does no
    // harm. p-none gets no row. The pattern 'p-%' keeps the fixture's policy-1 out of the result.
    EXPECT_EQ(in->column(QStringLiteral("SELECT policy_id || ':' || file_id || ':' || used_count || ':' || updated_at "
                                        "FROM file_extract_download_usage WHERE policy_id LIKE 'p-%' "
                                        "ORDER BY policy_id, file_id")),
              (QStringList{"p-keep:h:2:50", "p-lib:x:4:20", "p-lib:y:4:20", "p-neg:f:0:20"}));
}

// A usage row that exists before the step is merged column by column. Overwriting it would give
// 1:1700001000 and ignoring the new values would give 9:5, so the expected 9:1700001000 rules out
// both.
TEST_F(StepTest, ExtractUsageUpsertKeepsTheLargerValues)
{
    runTo(49);
    sql(QStringLiteral("CREATE TABLE file_extract_download_usage (id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT "
                       "NULL, tenant_id INTEGER NOT NULL, policy_id TEXT NOT NULL, file_id TEXT NOT NULL, used_count "
                       "INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
                       "UNIQUE(tenant_id, policy_id, file_id))"));
    sql(QStringLiteral("INSERT INTO file_extract_download_usage(corp_id, tenant_id, policy_id, file_id, used_count, "
                       "created_at, updated_at) VALUES('corp-a', 1, 'policy-1', 'file-finished', 9, 5, 5)"));
    ASSERT_EQ(step(), QString());
    // The fixture's policy counts 1 at time 1700001000: the stored 9 stays, the later time wins.
    EXPECT_EQ(in->column(QStringLiteral("SELECT used_count || ':' || updated_at FROM file_extract_download_usage "
                                        "WHERE file_id = 'file-finished'")),
              QStringList{QStringLiteral("9:1700001000")});
}

// The step to 50 also links approval steps to accounts. An actor_ref may be a username or an id,
// and it is linked only when exactly one active account of the request's tenant fits.
TEST_F(StepTest, ApprovalActorsTiedToExactlyOneActiveAccount)
{
    runTo(49);
    // Status 1 makes dave inactive here, status 0 is active. User 6 is named '1' on purpose: the
    // reference '1' then fits alice by id and user 6 by name, which makes it ambiguous.
    sql(QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, display_name, status, created_at, "
                       "updated_at) VALUES(5, 'corp-a', 1, 'dave', 'Dave D', 1, 1, 1), "
                       "(6, 'corp-a', 1, '1', 'Numeric', 0, 1, 1)"));
    sql(QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, status, "
                       "created_at, updated_at) VALUES('corp-b', 2, 'req-b', 't', 't', 'pending', 1, 1)"));
    sql(QStringLiteral("INSERT INTO approval_step(id, request_id, level, actor_type, actor_ref, status) VALUES"
                       "(2, 'req-1', 1, 'user', 'bob', 'pending'),"     // empty display name
                       "(3, 'req-1', 1, 'user', '2', 'pending'),"       // by id
                       "(4, 'req-1', 1, 'user', 'dave', 'pending'),"    // inactive account
                       "(5, 'req-1', 1, 'user', '1', 'pending'),"       // 'alice' by id and user '1' by name
                       "(6, 'req-b', 1, 'user', 'alice', 'pending'),"   // other tenant
                       "(7, 'req-gone', 1, 'user', 'alice', 'pending')," // no request
                       "(8, 'req-1', 1, 'role', 'alice', 'pending')"));  // not a user step
    ASSERT_EQ(step(), QString());
    // Step 3 refers to '2' yet shows bob, so with an empty display name the display falls back to
    // the username, not to the reference. The empty name itself is stored as an empty string, not
    // as NULL. Steps 4, 5 and 6 find no single account and keep just the raw reference as display
    // text. Steps 7 and 8, without a request or not of type user, stay NULL throughout.
    EXPECT_EQ(in->column(QStringLiteral(
                  "SELECT id || ':' || IFNULL(actor_user_id, '-') || ':' || IFNULL(actor_username_snapshot, '-') || ':' "
                  "|| IFNULL(actor_name_snapshot, '-') || ':' || IFNULL(actor_display_snapshot, '-') "
                  "FROM approval_step ORDER BY id")),
              (QStringList{"1:1:alice:Alice A:Alice A", "2:2:bob::bob", "3:2:bob::bob", "4:-:-:-:dave", "5:-:-:-:1",
                           "6:-:-:-:alice", "7:-:-:-:-", "8:-:-:-:-"}));
}

// The backfill must not depend on the step having added the columns itself: with all four already
// there, the first approval step still gets its account.
TEST_F(StepTest, ActorColumnsAlreadyPresentStillBackfill)
{
    runTo(49);
    for (const char* c : {"actor_user_id INTEGER", "actor_username_snapshot TEXT", "actor_name_snapshot TEXT",
                          "actor_display_snapshot TEXT"})
        sql(QStringLiteral("ALTER TABLE approval_step ADD COLUMN ") + QString::fromLatin1(c));
    ASSERT_EQ(step(), QString());
    // The query returns the stored id and not a number of rows; the expected 1 is alice's user id.
    EXPECT_EQ(in->count(QStringLiteral("SELECT actor_user_id FROM approval_step WHERE id = 1")), 1);
}

// With the columns already in place, the step to 52 adds none and only repairs values. A row takes
// its own provider in both columns when both still hold the default 'yvok'.
TEST_F(StepTest, ProviderColumnsTakeTheRowsProviderOnlyWhenBothAreDefault)
{
    runTo(51);
    struct Column {
        const char* name;
        const char* definition;
    };
    // Adding the columns with these defaults makes the row that is already in the table read
    // yvok/yvok, which is the state the backfill looks for.
    for (const Column& c : {Column{"preferred_provider", "TEXT NOT NULL DEFAULT 'yvok'"},
                            Column{"actual_provider", "TEXT NOT NULL DEFAULT 'yvok'"},
                            Column{"fallback_provider", "TEXT NOT NULL DEFAULT 'yvok'"},
                            Column{"fallback_reason", "TEXT NOT NULL DEFAULT ''"},
                            Column{"provider_status", "TEXT NOT NULL DEFAULT ''"}, Column{"local_wrap_node_id", "TEXT"},
                            Column{"xqm_key_id", "TEXT"}, Column{"xqm_envelope_json", "TEXT NOT NULL DEFAULT '{}'"},
                            Column{"provider_node_id", "TEXT"}, Column{"provider_task_id", "TEXT"},
                            Column{"provider_file_id", "TEXT"}})
        sql(QStringLiteral("ALTER TABLE task_file_crypto ADD COLUMN %1 %2")
                .arg(QString::fromLatin1(c.name), QString::fromLatin1(c.definition)));
    // This row has one default and one chosen value. Its actual_provider must stay 'yvok' although
    // its provider is 'xqm', because a preferred value that was set shows the pair is not
    // untouched.
    sql(QStringLiteral("INSERT INTO task_file_crypto(file_pk, provider, preferred_provider, actual_provider, created_at, "
                       "updated_at) VALUES(2, 'xqm', 'xqm', 'yvok', 1, 1)"));
    // The column list is taken before the step and compared as a whole afterwards, so an added,
    // lost or moved column would show.
    const QStringList before = columns("task_file_crypto");
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(columns("task_file_crypto"), before);
    EXPECT_EQ(in->column(QStringLiteral("SELECT preferred_provider || '/' || actual_provider FROM task_file_crypto "
                                        "ORDER BY id")),
              (QStringList{"local/local", "xqm/yvok"}));
    EXPECT_TRUE(hasObject("idx_task_file_crypto_provider"));
}

// The step to 54 seeds five modules for tenant 1 and derives the enabled flag from the
// configuration, but leaves a capability row that exists as it is.
TEST_F(StepTest, ModuleCapabilitiesSeededFromTheConfiguration)
{
    // The settings are chosen before the first step runs. An empty archive root stands for a
    // switched-off archive, as there is no separate flag set for it here.
    config.antivirus.enabled = false;
    config.crypto.enabled = true;
    config.archive.rootDir.clear();
    runTo(53);
    sql(QStringLiteral("CREATE TABLE tenant_module_capability (id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT "
                       "NULL, tenant_id INTEGER NOT NULL, module_key TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 0, "
                       "config_json TEXT NOT NULL DEFAULT '{}', updated_by INTEGER, created_at INTEGER NOT NULL, "
                       "updated_at INTEGER NOT NULL, UNIQUE(tenant_id, module_key))"));
    sql(QStringLiteral("INSERT INTO tenant_module_capability(corp_id, tenant_id, module_key, enabled, config_json, "
                       "created_at, updated_at) VALUES('corp-a', 1, 'blockchain_log', 0, '{\"kept\":1}', 3, 3)"));
    ASSERT_EQ(step(), QString());
    // antivirus is 0 from its flag, archive is 0 from the empty root, and quantum_crypto is 1 from
    // the crypto flag. blockchain_log keeps its stored 0 and its own config_json, which a fresh
    // seed would have written as {}.
    EXPECT_EQ(in->column(QStringLiteral("SELECT tenant_id || ':' || module_key || ':' || enabled || ':' || config_json "
                                        "FROM tenant_module_capability ORDER BY tenant_id, module_key")),
              (QStringList{"1:antivirus:0:{}", "1:archive:0:{}", "1:blockchain_log:0:{\"kept\":1}",
                           "1:quantum_crypto:1:{}", "1:watermark_preview:1:{}"}));
    EXPECT_EQ(in->count(QStringLiteral("SELECT COUNT(*) FROM tenant_module_capability WHERE updated_by IS NOT NULL")), 0);
    for (const char* t : {"module_provider_config", "module_health_record", "module_audit_event"})
        EXPECT_TRUE(hasObject(t)) << t;
}

// Plants an old archive table at version 47 and runs through to 55, where the table is rebuilt
// with a fixed list of statuses and old values are mapped onto it.
TEST_F(StepTest, ArchiveRecordRebuildMapsOldStatuses)
{
    runTo(47);
    // An archive table from before the status list, as older servers wrote it.
    sql(QStringLiteral(
        "CREATE TABLE file_archive_record (id INTEGER PRIMARY KEY AUTOINCREMENT, archive_id TEXT NOT NULL, corp_id TEXT "
        "NOT NULL, tenant_id INTEGER, task_pk INTEGER, file_pk INTEGER, task_id TEXT NOT NULL, display_no TEXT, file_id "
        "TEXT NOT NULL, file_name TEXT NOT NULL, file_size INTEGER NOT NULL DEFAULT 0, src_node TEXT NOT NULL, dst_node "
        "TEXT, src_user TEXT, dst_user TEXT, archive_root TEXT NOT NULL, archive_rel_path TEXT, source_final_path TEXT, "
        "source_sha256 TEXT, archive_sha256 TEXT, status TEXT NOT NULL, error_code TEXT, error_message TEXT, retry_count "
        "INTEGER NOT NULL DEFAULT 0, trigger_reason TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
        "archived_at INTEGER)"));
    struct Row {
        int id;
        const char* status;
        const char* reason;
        const char* mapped;
    };
    // Only 'pending' depends on the reason: 'capture' gives captured, while another reason or none
    // gives queued. success and failed stay. The other statuses become captured, and that includes
    // an old 'queued', so the word does not keep its meaning across the rebuild.
    const Row rows[] = {{11, "pending", "capture", "captured"}, {12, "pending", "manual", "queued"},
                        {13, "pending", nullptr, "queued"},     {14, "success", "x", "success"},
                        {15, "failed", "x", "failed"},          {16, "queued", "x", "captured"},
                        {17, "running", "x", "captured"},       {18, "skipped", "x", "captured"},
                        {19, "archived", "x", "captured"}};
    QStringList expected;
    for (const Row& r : rows) {
        // The first arg fills %1 in all three places, the id, the archive id and the file id. The
        // second call then fills %2 and %3 together. The reason brings its own quotes, so that a
        // missing one can be written as a bare NULL.
        sql(QStringLiteral("INSERT INTO file_archive_record(id, archive_id, corp_id, tenant_id, task_pk, task_id, "
                           "file_id, file_name, src_node, archive_root, status, trigger_reason, created_at, updated_at) "
                           "VALUES(%1, 'a%1', 'corp-a', 1, 1, 'task-finished', 'f%1', 'n', 'node-a', '/arch', '%2', %3, 1, 1)")
                .arg(r.id)
                .arg(QString::fromLatin1(r.status),
                     r.reason ? QStringLiteral("'%1'").arg(QString::fromLatin1(r.reason)) : QStringLiteral("NULL")));
        expected << QStringLiteral("%1:%2").arg(r.id).arg(QString::fromLatin1(r.mapped));
    }
    runTo(55);
    EXPECT_EQ(in->column(QStringLiteral("SELECT id || ':' || status FROM file_archive_record ORDER BY id")), expected);
    EXPECT_TRUE(columns("file_archive_record").contains(QStringLiteral("capture_sha256")));
    EXPECT_TRUE(hasObject("idx_file_archive_record_task"));
    EXPECT_TRUE(hasObject("idx_file_archive_record_status"));
    EXPECT_FALSE(hasObject("file_archive_record_v55"));
    QSqlQuery q(handle().database());
    // Row 11 exists, and that matters: an UPDATE that matches no row would succeed and prove
    // nothing. The refusal shows that the new table itself enforces the list and does not rely on
    // the mapping.
    EXPECT_FALSE(q.exec(QStringLiteral("UPDATE file_archive_record SET status = 'pending' WHERE id = 11")));
}

// The step to 56 derives one recipient row per task from the task's own destination columns.
TEST_F(StepTest, RecipientBackfillFromTasks)
{
    runTo(55);
    // Task 10 tests the fallbacks for a blank type, node and address. Task 11 has no user and task
    // 12 no tenant, so neither can give a recipient. Task 13 has a recipient already, and its type
    // and address differ from the stored row so that an overwrite would be seen.
    sql(QStringLiteral("INSERT INTO task(id, task_id, corp_id, tenant_id, dst_user, dst_node, dst_type, dst_address, "
                       "created_at, updated_at) VALUES"
                       "(10, 't-blank-type', 'corp-a', 1, 'erin', NULL, '', NULL, 77, 77),"
                       "(11, 't-no-user', 'corp-a', 1, '', 'n', 'user', 'a', 1, 1),"
                       "(12, 't-no-tenant', 'corp-a', NULL, 'frank', 'n', 'user', 'a', 1, 1),"
                       "(13, 't-kept', 'corp-a', 1, 'gina', 'node-b', 'group', 'addr', 1, 1)"));
    // The table is made by hand without triggers, so the tenant trigger checked at the end must
    // come from the step even when the table was there before it.
    sql(QStringLiteral("CREATE TABLE task_recipient (id INTEGER PRIMARY KEY AUTOINCREMENT, task_pk INTEGER NOT NULL, "
                       "corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL, task_id TEXT NOT NULL, username TEXT NOT "
                       "NULL, dst_node TEXT NOT NULL, dst_type TEXT NOT NULL DEFAULT 'user', dst_address TEXT, "
                       "display_text TEXT, department_snapshot TEXT, title_snapshot TEXT, organization_info_source TEXT "
                       "NOT NULL DEFAULT 'not_retained', ordinal INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT "
                       "NULL, UNIQUE(tenant_id, task_id, username, dst_node))"));
    sql(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                       "display_text, ordinal, created_at) VALUES(13, 'corp-a', 1, 't-kept', 'gina', 'node-b', 'Gina', "
                       "4, 9)"));
    ASSERT_EQ(step(), QString());
    // For erin the blank type becomes 'user', the missing node and address become empty strings,
    // and created_at 77 is the task's own time. For gina type 'user', ordinal 4 and time 9 are the
    // stored values, not the task's 'group', 0 and 1. The department stays NULL, shown as '-'.
    EXPECT_EQ(in->column(QStringLiteral(
                  "SELECT task_id || '|' || username || '|' || dst_node || '|' || dst_type || '|' || "
                  "IFNULL(dst_address, '-') || '|' || IFNULL(display_text, '-') || '|' || "
                  "IFNULL(department_snapshot, '-') || '|' || organization_info_source || '|' || ordinal || '|' || "
                  "created_at FROM task_recipient ORDER BY task_id")),
              (QStringList{"t-blank-type|erin||user|||-|not_retained|0|77",
                           "t-kept|gina|node-b|user|-|Gina|-|not_retained|4|9",
                           "task-finished|bob|node-a|user|||-|not_retained|0|1700000400",
                           "task-uploading|carol|node-b|user|carol@node-b||-|not_retained|0|1700000600"}));
    EXPECT_TRUE(hasObject("trg_task_recipient_tenant_match_ins"));
}

// One column of each table exists beforehand. The two steps to 58 must pass over it and still add
// its neighbours, so the check covers the planted phase as well as columns the steps bring.
TEST_F(StepTest, ColumnAdditionsSkipColumnsThatExist)
{
    runTo(56);
    sql(QStringLiteral("ALTER TABLE file_archive_record ADD COLUMN archive_started_at INTEGER"));
    sql(QStringLiteral("ALTER TABLE backend_job ADD COLUMN phase TEXT NOT NULL DEFAULT 'queued'"));
    ASSERT_EQ(step(), QString());
    ASSERT_EQ(step(), QString());
    const QStringList job = columns("backend_job");
    for (const char* c : {"progress_mode", "phase", "reason_code", "failure_retryable", "content_version"})
        EXPECT_EQ(job.count(QString::fromLatin1(c)), 1) << c;
    EXPECT_EQ(recordedVersion(), 58);
}

// An active download operation blocks a second active one for the same session, file and platform,
// while finished or inactive ones may stand beside it.
TEST_F(StepTest, OneActiveDownloadOperationPerSessionFileAndPlatform)
{
    runTo(58);
    // The markers are the operation id, the generation and the active flag, filled in that order
    // by the chained arg calls.
    const QString insert = QStringLiteral(
        "INSERT INTO file_download_operation(operation_id, session_id, tenant_id, corp_id, node_id, user_id, task_id, "
        "file_id, platform, generation, state, active, created_at, updated_at) "
        "VALUES('%1', 's', 1, 'corp-a', 'node-a', 1, 't', 'f', 'web', %2, 'queued', %3, 1, 1)");
    QSqlQuery q(handle().database());
    EXPECT_TRUE(q.exec(insert.arg(QStringLiteral("op1")).arg(1).arg(1))) << q.lastError().text().toStdString();
    // The new generation 2 does not help: op2 still clashes with op1, because both are active.
    EXPECT_FALSE(q.exec(insert.arg(QStringLiteral("op2")).arg(2).arg(1)));
    EXPECT_TRUE(q.lastError().text().contains(QStringLiteral("UNIQUE"))) << q.lastError().text().toStdString();
    EXPECT_TRUE(q.exec(insert.arg(QStringLiteral("op3")).arg(3).arg(0))) << q.lastError().text().toStdString();
    // op4 is active too and would clash with op1 as well, yet the tenant message is the one that
    // comes out, so the tenant check is reached before the uniqueness check.
    EXPECT_FALSE(q.exec(insert.arg(QStringLiteral("op4")).arg(4).arg(1).replace(QStringLiteral("'corp-a'"),
                                                                                 QStringLiteral("'corp-b'"))));
    EXPECT_TRUE(q.lastError().text().contains(QStringLiteral("tenant_id_corp_mismatch")));
}

// The step to 59 repairs a recipient table that lacks the snapshot columns and
// organization_info_source. The columns have to be there before the backfill, and bob's row must
// survive with its time 3 instead of being derived again from its task. Only the task without a
// recipient gets a new row.
TEST_F(StepTest, RecipientRepairAddsMissingColumnsThenBackfills)
{
    runTo(58);
    sql(QStringLiteral("DROP TABLE task_recipient"));
    sql(QStringLiteral("CREATE TABLE task_recipient (id INTEGER PRIMARY KEY AUTOINCREMENT, task_pk INTEGER NOT NULL, "
                       "corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL, task_id TEXT NOT NULL, username TEXT NOT "
                       "NULL, dst_node TEXT NOT NULL, dst_type TEXT NOT NULL DEFAULT 'user', dst_address TEXT, "
                       "display_text TEXT, ordinal INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, "
                       "UNIQUE(tenant_id, task_id, username, dst_node))"));
    sql(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, created_at) "
                       "VALUES(1, 'corp-a', 1, 'task-finished', 'bob', 'node-a', 3)"));
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(in->column(QStringLiteral("SELECT task_id || ':' || organization_info_source || ':' || created_at "
                                        "FROM task_recipient ORDER BY id")),
              (QStringList{"task-finished:not_retained:3", "task-uploading:not_retained:1700000600"}));
}

// Dropping the table also drops its indexes and triggers, so the repair must create these along
// with the table and then fill it from the fixture's two tasks that have a recipient.
TEST_F(StepTest, RecipientRepairCreatesAMissingTableWhole)
{
    runTo(58);
    sql(QStringLiteral("DROP TABLE task_recipient"));
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(in->count(QStringLiteral("SELECT COUNT(*) FROM task_recipient")), 2);
    EXPECT_TRUE(hasObject("idx_task_recipient_user"));
    EXPECT_TRUE(hasObject("trg_task_recipient_tenant_required_ins"));
    EXPECT_TRUE(noTransactionOpen());
}

// Checks the limits of the plan tables at version 60: one plan per task and file, a fixed list of
// stage keys, and stages that go when their plan goes.
TEST_F(StepTest, SecurityPlanStagesFollowTheirPlan)
{
    runTo(60);
    QSqlQuery q(handle().database());
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO file_security_processing_plan(id, task_pk, file_pk, plan_version, "
                                      "configuration_epoch, created_at) VALUES(1, 1, 1, 1, 'e1', 1)")));
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO file_security_processing_plan_stage(plan_pk, step_key, ordinal, "
                                      "applicable, created_at) VALUES(1, 'virus', 1, 1, 1), (1, 'hash', 2, 1, 1)")))
        << q.lastError().text().toStdString();
    // The version and the epoch differ from the first plan, but the task and file are the same, so
    // a higher plan_version does not allow a second plan.
    EXPECT_FALSE(q.exec(QStringLiteral("INSERT INTO file_security_processing_plan(task_pk, file_pk, plan_version, "
                                       "configuration_epoch, created_at) VALUES(1, 1, 2, 'e2', 1)")));
    EXPECT_FALSE(q.exec(QStringLiteral("INSERT INTO file_security_processing_plan_stage(plan_pk, step_key, ordinal, "
                                       "applicable, created_at) VALUES(1, 'sanitize', 3, 1, 1)")));
    // SQLite switches foreign key enforcement per connection, so a cascading delete depends on the
    // settings of the connection that runs it. Both stages must be gone afterwards, not left
    // without a plan.
    ASSERT_TRUE(q.exec(QStringLiteral("DELETE FROM file_security_processing_plan WHERE id = 1")));
    EXPECT_EQ(in->count(QStringLiteral("SELECT COUNT(*) FROM file_security_processing_plan_stage")), 0);
}

// The step to 66 fills missing module rows for existing tenants and installs five triggers that do
// the same for tenants added later.
TEST_F(StepTest, ModuleSeedTriggersAndRowsForActiveTenants)
{
    runTo(65);
    // An earlier step has seeded rows with flags taken from the configuration. Clearing them lets
    // the new rows be told apart: these must come out disabled whatever the configuration says.
    sql(QStringLiteral("DELETE FROM tenant_module_capability"));
    ASSERT_EQ(step(), QString());
    // DISTINCT folds the rows into one line per tenant and flag, so a single "1:0" means that no
    // other tenant got rows and no module is enabled. The count of 5 below gives the number that
    // DISTINCT hides.
    EXPECT_EQ(in->column(QStringLiteral("SELECT DISTINCT tenant_id || ':' || enabled FROM tenant_module_capability")),
              QStringList{QStringLiteral("1:0")});
    EXPECT_EQ(in->count(QStringLiteral("SELECT COUNT(*) FROM tenant_module_capability")), 5);
    EXPECT_EQ(in->count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                       "'trg_tenant_module_capability_seed_%'")),
              5);
    QSqlQuery q(handle().database());
    // No migration step runs after this insert, so the five rows for tenant 3 can come only from
    // the triggers.
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, status, created_at, updated_at) "
                                      "VALUES(3, 'corp-c', 0, 1, 1)")));
    EXPECT_EQ(in->count(QStringLiteral("SELECT COUNT(*) FROM tenant_module_capability WHERE tenant_id = 3")), 5);
}

// Runs the last two steps, to 67 and 68. The final check expects each version from 40 to 68 to be
// recorded, so a step that changes nothing in the tables must still leave its own entry.
TEST_F(StepTest, SnapshotColumnsStepAndTheVersionOnlySteps)
{
    runTo(66);
    ASSERT_EQ(step(), QString());
    EXPECT_TRUE(columns("approval_event").contains(QStringLiteral("actor_organization_info_source")));
    EXPECT_TRUE(columns("approval_request").contains(QStringLiteral("requester_display_snapshot")));
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(schemaVersions(config.dbPath), versionRange(40, 68));
    EXPECT_TRUE(noTransactionOpen());
}

// Makes the step to 58 fail partway. ALTER TABLE takes part in transactions in SQLite, so a
// rollback can remove columns that were already added, and the recorded version must stay 57 to
// match the tables.
TEST_F(StepTest, ListStepRollsBackEveryStatementOfAFailure)
{
    runTo(57);
    // An index over a table of that name without its columns fails: the columns added before it are gone again.
    sql(QStringLiteral("CREATE TABLE prepared_file_artifact(id INTEGER PRIMARY KEY)"));
    const QString err = step();
    EXPECT_TRUE(err.startsWith(QStringLiteral("schema_migration_57_58_failed:"))) << err.toStdString();
    EXPECT_FALSE(columns("backend_job").contains(QStringLiteral("progress_mode")));
    EXPECT_EQ(recordedVersion(), 57);
    EXPECT_TRUE(noTransactionOpen());
}

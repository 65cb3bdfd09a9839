// Steps 80 to 85 on the test database: the object-storage back end retired with its credentials scrubbed from the
// file, the approval node chain, account quotas and object-storage delivery, the multipart flag, and the
// retirement of open account approvals with the rate-limit scheduling tables.
#include "step_fixture.h"

namespace {

using StepFrom80Test = StepFromVersionTest<80>;
using StepFrom81Test = StepFromVersionTest<81>;
using StepFrom82Test = StepFromVersionTest<82>;
using StepFrom83Test = StepFromVersionTest<83>;
using StepFrom84Test = StepFromVersionTest<84>;

// The statement of the schema file that starts with `head` (comment lines left out).
QString schemaStatement(const QString& head)
{
    // Taking the statement from the real schema file keeps the tables built by these tests equal
    // to those the program creates. A file that can't be opened gives an empty string.
    QFile f(realSchemaPath());
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    // Cuts at every semicolon, so a statement fetched this way must not contain one itself, not
    // even in a comment.
    for (const QString& piece : QString::fromUtf8(f.readAll()).split(u';')) {
        QStringList kept;
        // Comment lines are dropped because one standing above a statement would otherwise be the
        // start of the piece and the head would not match.
        for (const QString& line : piece.split(u'\n'))
            if (!line.trimmed().startsWith(QStringLiteral("--")))
                kept << line;
        const QString sql = kept.join(u'\n').trimmed();
        // The first match wins, so the head must be long enough to rule out a table whose name
        // only begins the same way.
        if (sql.startsWith(head))
            return sql;
    }
    return QString();
}

// Whether any of the database's files still holds the text.
bool filesContain(const QString& dbPath, const QByteArray& text)
{
    // Recent changes may still be in the write-ahead log or a rollback journal and not in the main
    // file, which is why the empty suffix is not enough.
    for (const char* suffix : {"", "-wal", "-journal"})
        if (fileBytes(dbPath + QLatin1String(suffix)).contains(text))
            return true;
    return false;
}

// Reads every audited field as one string. A NULL in any column would make the whole result NULL,
// so a match also proves that all of them were filled.
const char kRetiredAudit[] =
    "SELECT event_type || '|' || event_category || '|' || action_key || '|' || severity || '|' || "
    "sensitivity_level || '|' || corp_id || '|' || tenant_id || '|' || node_id || '|' || status || '|' || "
    "details_json FROM audit_event WHERE event_type = 'storage.object_backend.retired' ORDER BY id";

} // namespace

// The step must write the audit entry, move the permissions and drop the table in one transaction,
// and then empty the log so that the credentials disappear from the disk as well.
TEST_F(StepFrom80Test, BackendIsAuditedRetiredAndScrubbedFromTheFile)
{
    // An unconfigured row of the same tenant, named only through its corp; both count in the one group.
    sql(QStringLiteral("INSERT INTO object_storage_backend(corp_id, tenant_id, status, updated_at) "
                       "VALUES('corp-a', NULL, 'unconfigured', 1)"));
    // Of the two new permissions only the route exists beforehand, with a name of its own. The
    // step has to create the menu one and leave the other's name alone.
    sql(QStringLiteral("INSERT INTO permission(permission_key, name, created_at) VALUES "
                       "('route:object-storage', 'r', 1), ('menu:object-storage', 'm', 1), "
                       "('route:storage-management', 'Kept name', 1)"));
    // Role 1 holds both old permissions, and must hold both new ones after the step.
    sql(QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES (1, 'route:object-storage'), "
                       "(1, 'menu:object-storage')"));
    // Makes sure that the secret can be found by this search before the step; without that, not
    // finding it later would prove nothing.
    ASSERT_TRUE(filesContain(config.dbPath, "FIXTURE-SECRET-1"));
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(recordedVersion(), 81);
    // One entry for the tenant and not one per row: the fixture's backend and the unconfigured one
    // above give the count of 2. Only the number goes into the details, no credentials.
    EXPECT_EQ(rows(QString::fromLatin1(kRetiredAudit)),
              QStringList{"storage.object_backend.retired|system|storage.backend.retire|info|restricted|corp-a|1|"
                          "node-a|success|{\"retiredBackendCount\":2}"});
    EXPECT_FALSE(hasObject("object_storage_backend"));
    EXPECT_TRUE(columns("backend_job").contains(QStringLiteral("started_at")));
    // The grants were moved to the new keys, so the role loses no access through the renaming.
    EXPECT_EQ(rows(QStringLiteral("SELECT permission_key FROM role_permission WHERE role_id = 1 "
                                  "AND permission_key LIKE '%storage%' ORDER BY permission_key")),
              (QStringList{"menu:storage-management", "route:storage-management"}));
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM permission WHERE permission_key LIKE '%object-storage'")),
              QStringList{"0"});
    // The created menu permission has the step's name and category, while the existing route keeps
    // 'Kept name' and its empty category.
    EXPECT_EQ(rows(QStringLiteral("SELECT name || '|' || category FROM permission "
                                  "WHERE permission_key LIKE '%:storage-management' ORDER BY permission_key")),
              (QStringList{QStringLiteral("存储管理菜单|files"), QStringLiteral("Kept name|")}));
    // The checkpoint came after the commit: the log is empty and no page of the file keeps the credentials.
    EXPECT_EQ(QFileInfo(config.dbPath + QStringLiteral("-wal")).size(), 0);
    // Deleting a row or dropping a table can leave its bytes in unused pages, so the raw files are
    // searched and not just the tables.
    EXPECT_FALSE(filesContain(config.dbPath, "FIXTURE-SECRET-1"));
    EXPECT_FALSE(filesContain(config.dbPath, "FIXTURE-ACCESS-1"));
    EXPECT_EQ(foreignKeysOnHandle(), 1);
}

// With no backend table there is nothing to audit, but the rest of the step must still run, and it
// must accept a job column that is already there.
TEST_F(StepFrom80Test, WithoutTheTableOnlyPermissionsAndTheJobColumnChange)
{
    sql(QStringLiteral("DROP TABLE object_storage_backend"));
    sql(QStringLiteral("ALTER TABLE backend_job ADD COLUMN started_at INTEGER"));
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(rows(QString::fromLatin1(kRetiredAudit)), QStringList());
    // The two new permissions are created even though neither the old ones nor a backend table are
    // there to replace.
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM permission WHERE permission_key IN "
                                  "('route:storage-management', 'menu:storage-management')")),
              QStringList{"2"});
    // Exactly one column of that name: the step noticed the existing one and did not try to add it
    // again.
    EXPECT_EQ(columns("backend_job").count(QStringLiteral("started_at")), 1);
}

// The audit entry needs some node name, so the word 'migration' takes the place of an empty node
// id.
TEST_F(StepFrom80Test, AnEmptyNodeIdIsWrittenAsMigration)
{
    config.nodeId.clear();
    ASSERT_EQ(step(), QString());
    const QStringList audit = rows(QString::fromLatin1(kRetiredAudit));
    // Stops the test if there is no entry, since the next line takes the first element of the
    // list.
    ASSERT_EQ(audit.size(), 1);
    EXPECT_TRUE(audit.first().contains(QStringLiteral("|migration|success|"))) << audit.first().toStdString();
}

// A backend whose tenant can't be found through its corp can't be audited, so the step must stop
// before it deletes anything, including the backends that could be audited.
TEST_F(StepFrom80Test, AnOrphanCorpBlocksTheRetirementAndNothingIsCleared)
{
    // With no tenant id the corp is the only way to the tenant, and 'corp-gone' is not among the
    // corps.
    sql(QStringLiteral("INSERT INTO object_storage_backend(corp_id, tenant_id, secret_key, secret_key_set, updated_at) "
                       "VALUES('corp-gone', NULL, 'ORPHAN-SECRET', 1, 1)"));
    EXPECT_EQ(step(), QStringLiteral("schema_migration_80_81_object_storage_audit_failed:corp_not_found"));
    EXPECT_EQ(recordedVersion(), 80);
    // Both secrets are still in place, the fixture's too, because the failure rolls back the whole
    // step and not only the orphan row.
    EXPECT_EQ(rows(QStringLiteral("SELECT secret_key FROM object_storage_backend ORDER BY id")),
              (QStringList{"FIXTURE-SECRET-1", "ORPHAN-SECRET"}));
    EXPECT_EQ(rows(QString::fromLatin1(kRetiredAudit)), QStringList());
    EXPECT_FALSE(columns("backend_job").contains(QStringLiteral("started_at")));
    EXPECT_TRUE(noTransactionOpen());
}

// The checkpoint can only run after the commit, so its failure comes too late to undo the
// migration. The step reports the error, yet the database is already at 81.
TEST_F(StepFrom80Test, ABusyCheckpointFailsTheStepButKeepsVersion81)
{
    // A reader on the old snapshot keeps the log from being truncated; the handle must not wait for it.
    ASSERT_EQ(in->exec(QStringLiteral("BEGIN")), QString());
    // BEGIN alone takes no snapshot in SQLite; the first read does. Without this query the reader
    // would not hold the log.
    ASSERT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM tenant_corp")), QStringList{"2"});
    {
        // Set on the step's handle, as the timeout belongs to a connection. With 0 the checkpoint
        // reports busy at once.
        QSqlQuery q(handle().database());
        ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA busy_timeout = 0")));
    }
    EXPECT_EQ(step(), QStringLiteral("schema_migration_80_81_wal_checkpoint_busy"));
    // Ends the old snapshot, so the checks below see the committed state.
    sql(QStringLiteral("COMMIT"));
    EXPECT_EQ(recordedVersion(), 81);
    EXPECT_FALSE(hasObject("object_storage_backend"));
    // The run goes on at 81.
    version = 81;
    // Runs the step that follows, from 81, to show that the reported error leaves nothing behind
    // that would stop a later run.
    EXPECT_EQ(step(), QString());
}

namespace {

// Builds approval steps at version 81 and reads back the nodes that the migration derives from
// them.
class NodeChainTest : public StepFrom81Test {
protected:
    // The steps go in out of order on purpose. Sorted by level and then by id they are 10, 11 and
    // 12, and the nodes must follow that order.
    void addRequestWithSteps()
    {
        sql(QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, "
                           "status, created_at, updated_at) VALUES('corp-a', 1, 'req-n', 'task.send', 'task', "
                           "'pending', 100, 200)"));
        // Alice's department is stored with spaces around it, so the match with a department only
        // works if both names are trimmed. Step 10 is the only decided one, at 777.
        sql(QStringLiteral("INSERT INTO approval_step(id, request_id, level, status, decided_at, actor_user_id, "
                           "actor_username_snapshot, actor_department_snapshot) VALUES "
                           "(12, 'req-n', 2, 'pending', NULL, 2, 'bob', 'Sales'), "
                           "(10, 'req-n', 1, 'approved', 777, 1, 'alice', ' Sales '), "
                           "(11, 'req-n', 1, 'pending', NULL, NULL, NULL, NULL)"));
    }
    // Lists the nodes of one request in chain order, each starting with the id of the step it came
    // from.
    QStringList nodes(const char* request)
    {
        return rows(QStringLiteral("SELECT source_step_id || '|' || node_order || '|' || node_type || '|' || source || "
                                   "'|' || status || '|' || workflow_version || '|' || created_at || '|' || updated_at "
                                   "FROM approval_node WHERE request_id = '%1' ORDER BY node_order")
                        .arg(QLatin1String(request)));
    }
};

} // namespace

// Each step gets a node of its own, even when two share a level, and a link back to it.
// Departments are recorded where the actor's snapshot matches one that the actor leads.
TEST_F(NodeChainTest, EveryStepGetsItsNodeInLevelOrder)
{
    addRequestWithSteps();
    // Alice leads two active departments whose trimmed names match her snapshot, and an inactive one.
    sql(QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, name, leader_user_id, "
                       "status, created_at, updated_at) VALUES "
                       "('corp-a', 1, 'd-1', 'S1', 'Sales', 1, 0, 1, 1), ('corp-a', 1, 'd-2', 'S2', ' Sales', 1, 0, 1, "
                       "1), "
                       "('corp-a', 1, 'd-3', 'S3', 'Sales', 1, 1, 1, 1), ('corp-a', 1, 'd-4', 'S4', 'Ops', 1, 0, 1, "
                       "1), "
                       "('corp-a', 2, 'd-5', 'S5', 'Sales', 1, 0, 1, 1)"));
    ASSERT_EQ(timedStep(), QString());
    // The order is the position times 1000, so 10, 11 and 12 get 1000, 2000 and 3000. Creation
    // comes from the request (100). The update time is the decision time where there is one, 777
    // for step 10, and otherwise the request's 200.
    EXPECT_EQ(nodes("req-n"), (QStringList{"10|1000|standard|schema81_migration|approved|1|100|777",
                                          "11|2000|standard|schema81_migration|pending|1|100|200",
                                          "12|3000|standard|schema81_migration|pending|1|100|200"}));
    // Joined in both directions, from step to node and from node to its source step, so a link to
    // the wrong node would drop the row from the result.
    EXPECT_EQ(rows(QStringLiteral("SELECT s.id || '|' || s.participant_order || '|' || s.source || '|' || "
                                  "s.participant_version FROM approval_step s JOIN approval_node n "
                                  "ON n.id = s.node_id AND n.source_step_id = s.id WHERE s.request_id = 'req-n' "
                                  "ORDER BY s.id")),
              (QStringList{"10|1|schema81_migration|1", "11|1|schema81_migration|1", "12|1|schema81_migration|1"}));
    // Only d-1 and d-2 qualify. The others fall out because d-3 is inactive, d-4 has another name
    // and d-5 belongs to tenant 2. Step 12 adds none, since Bob leads no department.
    EXPECT_EQ(rows(QStringLiteral("SELECT d.step_id || '|' || d.department_id || '|' || d.department_code_snapshot || "
                                  "'|' || d.leader_user_id_snapshot || '|' || d.leader_username_snapshot || '|' || "
                                  "d.tenant_id || '|' || d.source || '|' || d.resolution_status || '|' || d.created_at "
                                  "FROM approval_node_department d ORDER BY d.department_id")),
              (QStringList{"10|d-1|S1|1|alice|1|schema81_migration|resolved|100",
                           "10|d-2|S2|1|alice|1|schema81_migration|resolved|100"}));
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM approval_step WHERE node_id IS NULL")), QStringList{"0"});
    // Steps made later take the column default again.
    sql(QStringLiteral("INSERT INTO approval_step(request_id, status) VALUES('req-n', 'pending')"));
    // The highest id is the step just added. Its source must be 'workflow', so the migration's
    // marker may only be written to the old rows and not become the default.
    EXPECT_EQ(rows(QStringLiteral("SELECT source FROM approval_step ORDER BY id DESC LIMIT 1")),
              QStringList{"workflow"});
}

// A missing request gives no times to copy, so the time of the step is used, except where the
// approval step has a decision time.
TEST_F(NodeChainTest, AStepWithoutRequestStillGetsANode)
{
    sql(QStringLiteral("INSERT INTO approval_step(id, request_id, level, status, decided_at) VALUES "
                       "(30, 'req-missing', 1, 'pending', NULL), (31, 'req-missing', 2, 'approved', 555)"));
    ASSERT_EQ(timedStep(), QString());
    const QStringList n = nodes("req-missing");
    // Guards the access by index below.
    ASSERT_EQ(n.size(), 2);
    const QStringList first = n.at(0).split(u'|');
    // The first six fields are fixed. The two times behind them depend on the moment of the run
    // and are checked separately.
    EXPECT_EQ(first.mid(0, 6), (QStringList{"30", "1000", "standard", "schema81_migration", "pending", "1"}));
    EXPECT_TRUE(isStepTime(first.at(6).toLongLong()));
    EXPECT_TRUE(isStepTime(first.at(7).toLongLong()));
    // Field 7 is the update time, which is the decision time 555 and not the time of the run.
    EXPECT_EQ(n.at(1).section(u'|', 7), QStringLiteral("555"));
}

// A node already standing at order 1000 keeps step 10 from getting its own. The step must notice
// this and fail instead of leaving an approval step without a node.
TEST_F(NodeChainTest, AnOrderAlreadyTakenLeavesAStepWithoutNodeAndFailsTheStep)
{
    addRequestWithSteps();
    // Creates the table ahead of the migration. The head ends with the opening bracket so that it
    // can't match approval_node_department.
    sql(schemaStatement(QStringLiteral("CREATE TABLE IF NOT EXISTS approval_node (")));
    sql(QStringLiteral("INSERT INTO approval_node(request_id, node_order, node_type, source, status, created_at, "
                       "updated_at) VALUES('req-n', 1000, 'standard', 'workflow', 'pending', 1, 1)"));
    // Compared as a whole, since this code comes from the step's own check and carries no database
    // message.
    EXPECT_EQ(step(), QStringLiteral("schema_migration_81_82_node_backfill_incomplete"));
    EXPECT_EQ(recordedVersion(), 81);
    EXPECT_FALSE(columns("approval_step").contains(QStringLiteral("node_id")));
    // Only the node made above is left; those made for the other steps were rolled back.
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM approval_node")), QStringList{"1"});
}

// The code of this step joins table and column with an underscore, unlike the step from 78, which
// puts a dot between them.
TEST_F(StepFrom81Test, AFailedColumnNamesTableAndColumnInTheCode)
{
    sql(QStringLiteral("ALTER TABLE approval_step ADD COLUMN Node_Id INTEGER"));
    const QString err = step();
    EXPECT_TRUE(err.startsWith(QStringLiteral("schema_migration_81_82_approval_step_node_id_failed:duplicate column")))
        << err.toStdString();
    EXPECT_EQ(recordedVersion(), 81);
}

namespace {

// Sets up content objects and references in tenant 1, from which the step works out what each
// account holds.
class QuotaBackfillTest : public StepFrom82Test {
protected:
    // A content object of tenant 1 and a reference to it owned by `owner`.
    void object(int id, qint64 size)
    {
        // The id also forms the object id and the origin key, so objects with different ids don't
        // collide on either.
        sql(QStringLiteral("INSERT INTO content_object(id, object_id, corp_id, tenant_id, logical_size, origin_kind, "
                           "origin_key, created_at, updated_at) VALUES(%1, 'obj-%1', 'corp-a', 1, %2, 'test', 'k-%1', "
                           "1, 1)")
                .arg(id)
                .arg(size));
    }
    // `extraColumn` and `extraValue` set one more column of the reference when given.
    void reference(int object, const char* type, const char* key, int owner, qint64 created,
                   const char* extraColumn = nullptr, const char* extraValue = nullptr)
    {
        // The optional column and its value each bring their own leading comma, so without them
        // the statement stays valid. They must be given together, or the column list and the
        // values differ in length.
        const QString extraName = extraColumn ? QStringLiteral(", ") + QLatin1String(extraColumn) : QString();
        const QString extra = extraValue ? QStringLiteral(", ") + QLatin1String(extraValue) : QString();
        // The key is used twice, for the reference id and for the reference key, so a test has to
        // use a different key for each reference. The value in %8 follows %7 directly because it
        // starts with its comma.
        sql(QStringLiteral("INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                           "reference_type, reference_key, owner_user_id, created_at, updated_at%1) "
                           "VALUES('ref-%2', %3, 'corp-a', 1, '%4', '%5', %6, %7, %7%8)")
                .arg(extraName, QLatin1String(key))
                .arg(object)
                .arg(QLatin1String(type), QLatin1String(key))
                .arg(owner)
                .arg(created)
                .arg(extra));
    }
    // The tests number their objects from 100, and the filter keeps out holdings made for content
    // of the fixture.
    QStringList holdings()
    {
        return rows(QStringLiteral("SELECT user_id || '|' || content_object_id || '|' || logical_size || '|' || state || "
                                   "'|' || first_held_at || '|' || IFNULL(released_at, '-') || '|' || "
                                   "source_summary_json FROM account_content_holding WHERE content_object_id >= 100 "
                                   "ORDER BY user_id, content_object_id"));
    }
};

} // namespace

// One rule per object: two references count once, and expired, inactive or foreign references
// don't count. Library references need a ready entry, sender references a finished file, and the
// owner must belong to the reference's tenant.
TEST_F(QuotaBackfillTest, HoldingsCountEachLiveOwnedObjectOnce)
{
    object(100, 11);
    reference(100, "approval", "a-1", 1, 500);
    reference(100, "approval", "a-2", 1, 300);  // the earlier of the two is the first holding time
    object(101, 22);
    // An expiry time of 1 lies far in the past, so the reference is no longer live when the step
    // runs.
    reference(101, "approval", "a-3", 2, 400, "expires_at", "1");  // expired
    object(102, 33);
    reference(102, "approval", "a-4", 2, 400, "active", "0");
    object(103, 44);
    reference(103, "library", "lib-x", 1, 400);  // no ready library entry with that file id
    object(104, 55);
    // The entry's size is 1 while the object's is 55; the holding has to show 55, the size of the
    // object.
    sql(QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, name, size, "
                       "status, content_object_id, created_at, updated_at) VALUES "
                       "('corp-a', 1, 'lib-ready', 2, 'bob', 'n', 1, 'ready', 104, 1, 1)"));
    reference(104, "library", "lib-ready", 2, 600);
    object(105, 66);
    reference(105, "sender", "s-1", 1, 700, "file_pk", "2");  // the fixture's unfinished file
    object(106, 77);
    reference(106, "receiver", "r-1", 2, 800, "file_pk", "1");  // the finished one
    object(107, 88);
    reference(107, "approval", "a-5", 3, 900);  // carol belongs to tenant 2, the reference to tenant 1
    ASSERT_EQ(step(), QString());
    // Objects 100, 104 and 106 remain. Object 100 appears once, with 300 as the earlier of 500 and
    // 300, and the other two take the creation time of their only reference.
    EXPECT_EQ(holdings(), (QStringList{"1|100|11|active|300|-|{\"migration\":\"82_to_83\"}",
                                      "2|104|55|active|600|-|{\"migration\":\"82_to_83\"}",
                                      "2|106|77|active|800|-|{\"migration\":\"82_to_83\"}"}));
}

// A holding that already exists for the same user and object is updated and not doubled.
TEST_F(QuotaBackfillTest, AReleasedHoldingIsTakenUpAgain)
{
    object(100, 11);
    reference(100, "approval", "a-1", 1, 500);
    sql(schemaStatement(QStringLiteral("CREATE TABLE IF NOT EXISTS account_content_holding")));
    // The old size of 3 differs from the object's 11, so the result shows which fields are
    // refreshed and which are kept.
    sql(QStringLiteral("INSERT INTO account_content_holding(corp_id, tenant_id, user_id, content_object_id, "
                       "logical_size, state, source_summary_json, first_held_at, updated_at, released_at) "
                       "VALUES('corp-a', 1, 1, 100, 3, 'released', '{\"old\":1}', 50, 60, 70)"));
    ASSERT_EQ(step(), QString());
    // Size, state and release time are brought up to date, while the first holding time of 50 and
    // the old summary stay.
    EXPECT_EQ(holdings(), QStringList{"1|100|11|active|50|-|{\"old\":1}"});
}

// Every user with a tenant gets a storage policy, and the built-in user role gets the permission
// to send to object-storage recipients.
TEST_F(StepFrom82Test, PoliciesPermissionsAndTheBuiltInUserRole)
{
    // A user without a tenant, for whom no policy may be created.
    sql(QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, display_name, role, status, created_at, "
                       "updated_at) VALUES(9, 'corp-x', NULL, 'nobody', '', 'user', 0, 1, 1)"));
    // A tenant's own role with the same key 'user'. It must not receive the permission, so the
    // step has to look at the scope as well as the key.
    sql(QStringLiteral("INSERT INTO role(role_key, name, scope, corp_id, tenant_id, builtin, status, created_at, "
                       "updated_at) VALUES('user', 'Tenant user', 'tenant', 'corp-a', 1, 0, 0, 1, 1)"));
    sql(schemaStatement(QStringLiteral("CREATE TABLE IF NOT EXISTS account_storage_policy")));
    // User 2 already has a limit and a revision, which the backfill must not overwrite.
    sql(QStringLiteral("INSERT INTO account_storage_policy(corp_id, tenant_id, user_id, limit_bytes, revision, "
                       "created_at, updated_at) VALUES('corp-a', 1, 2, 5000, 3, 1, 1)"));
    ASSERT_EQ(step(), QString());
    // Users 1 and 3 get a policy without a limit at revision 1, user 2 keeps 5000 at revision 3,
    // and user 9 is missing from the list.
    EXPECT_EQ(rows(QStringLiteral("SELECT user_id || '|' || tenant_id || '|' || IFNULL(limit_bytes, '-') || '|' || "
                                  "revision FROM account_storage_policy ORDER BY user_id")),
              (QStringList{"1|1|-|1", "2|1|5000|3", "3|2|-|1"}));
    // A single row with the scope 'builtin' means that the tenant's role of the same key was
    // passed over.
    EXPECT_EQ(rows(QStringLiteral("SELECT r.scope FROM role_permission rp JOIN role r ON r.id = rp.role_id "
                                  "WHERE rp.permission_key = 'object-storage-recipient:send'")),
              QStringList{"builtin"});
    EXPECT_EQ(rows(QStringLiteral("SELECT permission_key || '|' || category || '|' || assignable_scope FROM permission "
                                  "WHERE permission_key LIKE 'object-storage-recipient:%' ORDER BY permission_key")),
              (QStringList{"object-storage-recipient:manage|files|tenant", "object-storage-recipient:send|files|tenant"}));
    for (const char* c : {"account_quota_reservation_id", "object_storage_recipient_id",
                          "object_storage_recipient_version", "object_storage_recipient_snapshot_json"})
        EXPECT_TRUE(columns("task").contains(QLatin1String(c))) << c;
}

TEST_F(StepFrom83Test, TheMultipartFlagIsAddedOnlyWhenMissing)
{
    // States the starting point: here the table already has the flag, so the step should have
    // nothing to add.
    ASSERT_TRUE(columns("object_delivery_file").contains(QStringLiteral("multipart_cleanup_pending")));
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(columns("object_delivery_file").count(QStringLiteral("multipart_cleanup_pending")), 1);
}

// Builds the delivery table without the flag, so that the step really has to add it.
TEST_F(StepFrom83Test, AnOlderDeliveryFileTableGetsTheFlagWithZero)
{
    sql(QStringLiteral("DROP TABLE object_delivery_file"));
    // The column is cut out by its exact text in the schema file. If that text changes, the
    // replacement finds nothing and the assertion below stops the test.
    sql(schemaStatement(QStringLiteral("CREATE TABLE IF NOT EXISTS object_delivery_file"))
            .replace(QStringLiteral("multipart_cleanup_pending INTEGER NOT NULL DEFAULT 0 "
                                    "CHECK(multipart_cleanup_pending IN (0,1)),"),
                     QString()));
    ASSERT_FALSE(columns("object_delivery_file").contains(QStringLiteral("multipart_cleanup_pending")));
    ASSERT_EQ(step(), QString());
    // The flag must come with the default 0 and NOT NULL, so rows that are already there get a
    // valid value. The name notnull is quoted because it is a keyword in SQLite.
    EXPECT_EQ(rows(QStringLiteral("SELECT dflt_value || '|' || \"notnull\" FROM pragma_table_info('object_delivery_file') "
                                  "WHERE name = 'multipart_cleanup_pending'")),
              QStringList{"0|1"});
}

// Account approvals are retired unless they were approved, along with their undecided nodes and
// steps. Decided parts and other approval types keep their status.
TEST_F(StepFrom84Test, OpenAccountApprovalsAreRetiredWithTheirNodesAndSteps)
{
    // Covers a paused request, one in review, an approved and a canceled one, plus a task approval
    // that must not be touched.
    sql(QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, status, "
                       "paused_at, created_at, updated_at) VALUES "
                       "('corp-a', 1, 'acc-open', 'account.user', 'user', 'pending', 42, 1, 1), "
                       "('corp-a', 1, 'acc-new', 'account.user', 'user', 'in_review', NULL, 1, 1), "
                       "('corp-a', 1, 'acc-done', 'account.user', 'user', 'approved', NULL, 1, 1), "
                       "('corp-a', 1, 'acc-canceled', 'account.user', 'user', 'canceled', NULL, 1, 1), "
                       "('corp-a', 1, 'task-open', 'task.send', 'task', 'pending', NULL, 1, 1)"));
    // Each of the three requests gets an approved node at 1000 and a pending one at 2000, so the
    // status filter on nodes and the choice of requests are tested separately.
    for (const char* request : {"acc-open", "acc-done", "task-open"})
        for (const char* status : {"approved", "pending"})
            sql(QStringLiteral("INSERT INTO approval_node(request_id, node_order, node_type, source, status, created_at, "
                               "updated_at) VALUES('%1', %2, 'standard', 'workflow', '%3', 1, 1)")
                    .arg(QLatin1String(request))
                    .arg(QLatin1String(status) == QLatin1String("approved") ? 1000 : 2000)
                    .arg(QLatin1String(status)));
    sql(QStringLiteral("INSERT INTO approval_step(request_id, status) VALUES ('acc-open', 'approved'), "
                       "('acc-open', 'pending'), ('acc-done', 'pending'), ('task-open', 'pending')"));
    ASSERT_EQ(timedStep(), QString());
    const QStringList requests = rows(QStringLiteral(
        "SELECT request_id || '|' || status || '|' || IFNULL(pause_reason, '-') || '|' || IFNULL(paused_at, '-') "
        "FROM approval_request WHERE request_id LIKE 'acc-%' OR request_id = 'task-open' ORDER BY request_id"));
    // Guards the accesses by index below.
    ASSERT_EQ(requests.size(), 5);
    // A canceled request is retired too. The pause time is taken from the result itself, as it
    // depends on the run, and is checked on its own right after.
    EXPECT_EQ(requests.at(0), QStringLiteral("acc-canceled|retired|account_user_approval_retired|") +
                                  requests.at(0).section(u'|', 3));
    EXPECT_TRUE(isStepTime(requests.at(0).section(u'|', 3).toLongLong()));
    EXPECT_EQ(requests.at(1), QStringLiteral("acc-done|approved|-|-"));
    EXPECT_TRUE(requests.at(2).startsWith(QStringLiteral("acc-new|retired|account_user_approval_retired|")));
    // The request was already paused at 42, and that time is kept; only a missing pause time is
    // filled in.
    EXPECT_EQ(requests.at(3), QStringLiteral("acc-open|retired|account_user_approval_retired|42"));
    EXPECT_EQ(requests.at(4), QStringLiteral("task-open|pending|-|-"));
    // Only the pending node of acc-open changes. The one of acc-done stays pending because its
    // request was approved and is not retired.
    EXPECT_EQ(rows(QStringLiteral("SELECT request_id || '|' || node_order || '|' || status FROM approval_node "
                                  "WHERE request_id IN ('acc-open','acc-done','task-open') ORDER BY request_id, "
                                  "node_order")),
              (QStringList{"acc-done|1000|approved", "acc-done|2000|pending", "acc-open|1000|approved",
                           "acc-open|2000|retired", "task-open|1000|approved", "task-open|2000|pending"}));
    EXPECT_EQ(rows(QStringLiteral("SELECT request_id || '|' || status FROM approval_step "
                                  "WHERE request_id IN ('acc-open','acc-done','task-open') ORDER BY id")),
              (QStringList{"acc-open|approved", "acc-open|retired", "acc-done|pending", "task-open|pending"}));
}

// Checks the constraints of the new tables by using them: the limit of one active lease, and the
// deletion of dependent rows with their parent.
TEST_F(StepFrom84Test, LeasesAreUniquePerTenantAndDirectionAndFollowTheirParents)
{
    ASSERT_EQ(step(), QString());
    // SQLite leaves enforcement to each connection, and without it the deletes below would not
    // reach the dependent rows.
    sql(QStringLiteral("PRAGMA foreign_keys = ON"));
    // A template in which only the lease id and the state vary. Tenant and direction are the same
    // each time, which is what makes two active leases collide.
    const QString lease = QStringLiteral(
        "INSERT INTO rate_limit_transfer_lease(lease_id, corp_id, tenant_id, direction, owner_type, owner_key, "
        "owner_process_id, owner_process_identity, expected_bytes, bytes_per_second, state, expires_at, created_at, "
        "updated_at) VALUES('%1', 'corp-a', 1, 'upload', 'chunk', 'k', 7, 'p', 10, 5, '%2', 9, 1, 1)");
    sql(lease.arg(QStringLiteral("l-1"), QStringLiteral("active")));
    // exec returns the error text, so a non-empty result means that the second active lease was
    // refused.
    EXPECT_NE(in->exec(lease.arg(QStringLiteral("l-2"), QStringLiteral("active"))), QString());
    // A released lease for the same tenant and direction is accepted, since only active ones have
    // to be unique.
    sql(lease.arg(QStringLiteral("l-3"), QStringLiteral("released")));
    // One reservation for each lease, so the delete below can show that it removes only those of
    // its own lease.
    sql(QStringLiteral("INSERT INTO rate_limit_transfer_reservation(lease_id, policy_id, subject_bucket, direction, "
                       "limit_value, window_seconds, reserved_from_ms, reserved_until_ms) "
                       "VALUES('l-1', 'p', 's', 'upload', 1, 1, 1, 2), ('l-3', 'p', 's', 'upload', 1, 1, 1, 2)"));
    // A tenant made only to be deleted again, so that the delete concerns nothing but the schedule
    // row below.
    sql(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                       "VALUES(3, 'corp-c', 'Corp C', 0, 1, 1)"));
    sql(QStringLiteral("INSERT INTO rate_limit_schedule(corp_id, tenant_id, policy_id, subject_bucket, direction, "
                       "next_available_at_ms, updated_at) VALUES('corp-c', 3, 'p', 's', 'upload', 1, 1)"));
    sql(QStringLiteral("DELETE FROM rate_limit_transfer_lease WHERE lease_id = 'l-1'"));
    // The reservation of l-1 went with its lease and the one of l-3 stayed.
    EXPECT_EQ(rows(QStringLiteral("SELECT lease_id FROM rate_limit_transfer_reservation")), QStringList{"l-3"});
    sql(QStringLiteral("DELETE FROM tenant_corp WHERE id = 3"));
    EXPECT_EQ(rows(QStringLiteral("SELECT COUNT(*) FROM rate_limit_schedule")), QStringList{"0"});
    for (const char* name : {"idx_rate_limit_schedule_stale", "ux_rate_limit_transfer_lease_active",
                             "idx_rate_limit_transfer_lease_expiry", "idx_rate_limit_transfer_reservation_schedule"})
        EXPECT_TRUE(hasObject(name)) << name;
}

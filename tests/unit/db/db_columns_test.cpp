// The snapshot-column routines and the claim holder columns: they add exactly the missing columns, in order, and
// leave rollback to whoever owns the transaction.
#include "db_test_util.h"

#include "db/vyrn_db_schema.h"

namespace {

// Builds small tables by hand in a temporary SQLite file, lets the schema routines complete them,
// and reads the column lists back to see what changed. The last argument of the apply routines
// says who owns the transaction: with true a failure undoes the routine's own changes, with false
// they stay until the caller rolls back. Failures come back as text, a prefix naming the step
// followed by the detail, and the tests match on both.
class ColumnsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp() keeps the test body from running, so no test meets a null
        // inspector.
        ASSERT_TRUE(dir.isValid());
        in = std::make_unique<DbInspector>(dir.path() + QStringLiteral("/c.db"));
    }
    // exec() returns an empty text on success. The ASSERT leaves this helper and not the calling
    // test, which goes on after a failed statement.
    void run(const QString& sql) { ASSERT_TRUE(in->exec(sql).isEmpty()) << sql.toStdString(); }
    // A table that does not exist gives an empty list without a failure; the claim test uses that
    // to show that no table was created.
    QStringList columns(const char* table)
    {
        QStringList out;
        QString err;
        EXPECT_TRUE(readTableColumns(in->db(), QString::fromLatin1(table), &out, &err)) << err.toStdString();
        return out;
    }

    // Declared before the inspector because members are destroyed in reverse order: the inspector
    // goes first, then the directory that holds its file.
    QTemporaryDir dir;
    std::unique_ptr<DbInspector> in;
};

const QStringList kApprovalTables = {"approval_request", "approval_step", "approval_event"};

} // namespace

TEST_F(ColumnsTest, RecipientColumnsAreAddedOnlyWhenMissingAndInOrder)
{
    QString err;
    // No table: nothing to add, the obsolete trigger's DROP still runs.
    EXPECT_TRUE(recipientOrganizationStatements({}).isEmpty());
    EXPECT_TRUE(applyRecipientOrganizationSchema(in->db(), &err, true)) << err.toStdString();

    run("CREATE TABLE task_recipient(id INTEGER PRIMARY KEY, department_snapshot TEXT)");
    // A row from before the change shows what existing rows get in the new columns.
    run("INSERT INTO task_recipient(id) VALUES(1)");
    run("CREATE TRIGGER trg_task_recipient_organization_snapshot AFTER INSERT ON task_recipient BEGIN SELECT 1; END");
    // One of the three snapshot columns is already there, so two statements remain.
    EXPECT_EQ(recipientOrganizationStatements(columns("task_recipient")).size(), 2);
    ASSERT_TRUE(applyRecipientOrganizationSchema(in->db(), &err, true)) << err.toStdString();
    EXPECT_EQ(columns("task_recipient"),
              (QStringList{"id", "department_snapshot", "title_snapshot", "organization_info_source"}));
    // IFNULL is needed because joining NULL with || would make the whole text NULL. The old row
    // gets no title but a marked source.
    EXPECT_EQ(in->scalar(QStringLiteral("SELECT IFNULL(title_snapshot, 'null') || '/' || organization_info_source "
                                        "FROM task_recipient")),
              QStringLiteral("null/not_retained"));
    EXPECT_EQ(in->count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'")), 0);
    EXPECT_TRUE(recipientOrganizationStatements(columns("task_recipient")).isEmpty());
}

TEST_F(ColumnsTest, ApprovalColumnsCompleteTheThreeTablesAndSecondRunAddsNothing)
{
    for (const QString& t : kApprovalTables)
        run(QStringLiteral("CREATE TABLE %1(id INTEGER PRIMARY KEY, actor_username_snapshot TEXT)").arg(t));
    QString err;
    ASSERT_TRUE(applyApprovalSnapshotColumns(in->db(), &err, true)) << err.toStdString();
    // The 2 stands for the columns created above, the other number for what the routine adds to
    // that table.
    EXPECT_EQ(columns("approval_request").size(), 2 + 6);
    EXPECT_EQ(columns("approval_step").size(), 2 + 9);
    EXPECT_EQ(columns("approval_event").size(), 2 + 5);
    EXPECT_EQ(columns("approval_request").last(), QStringLiteral("requester_organization_info_source"));
    ASSERT_TRUE(applyApprovalSnapshotColumns(in->db(), &err, true)) << err.toStdString();
    EXPECT_EQ(columns("approval_step").size(), 2 + 9);
}

// The holder columns of the three claim tables are added where missing, at the end, and a table the schema has not
// made yet is passed over.
TEST_F(ColumnsTest, ClaimOwnerColumnsAreAddedOnlyWhereMissing)
{
    // The claim tables start in three states: task_file has neither holder column, backend_job has
    // one of two, and processing_lease does not exist.
    run("CREATE TABLE task_file(id INTEGER PRIMARY KEY, finalize_started_at INTEGER)");
    run("CREATE TABLE backend_job(id INTEGER PRIMARY KEY, claim_node_id TEXT)");
    run("INSERT INTO task_file(id, finalize_started_at) VALUES(1, 5)");
    QString err;
    ASSERT_TRUE(applyClaimOwnerColumns(in->db(), &err, true)) << err.toStdString();
    EXPECT_EQ(columns("task_file"),
              (QStringList{"id", "finalize_started_at", "finalize_node_id", "finalize_process_id"}));
    EXPECT_EQ(columns("backend_job"), (QStringList{"id", "claim_node_id", "claim_process_id"}));
    EXPECT_TRUE(columns("processing_lease").isEmpty());
    EXPECT_EQ(in->scalar(QStringLiteral("SELECT COALESCE(finalize_node_id, 'null') || '/' || "
                                        "COALESCE(finalize_process_id, 'null') FROM task_file")),
              QStringLiteral("null/null"));
    run("CREATE TABLE processing_lease(id INTEGER PRIMARY KEY)");
    // The same call without a transaction of its own completes the table that has appeared since.
    ASSERT_TRUE(applyClaimOwnerColumns(in->db(), &err, false)) << err.toStdString();
    EXPECT_EQ(columns("processing_lease"), (QStringList{"id", "owner_node_id", "owner_process_id"}));
    ASSERT_TRUE(applyClaimOwnerColumns(in->db(), &err, true)) << err.toStdString();
    EXPECT_EQ(columns("task_file").size(), 4);
}

TEST_F(ColumnsTest, MissingEventTableFailsAndRollsBackOnlyWhenTheRoutineOwnsTheTransaction)
{
    // With approval_event left out, the routine fails after it has already altered
    // approval_request, so there is something to undo.
    run("CREATE TABLE approval_request(id INTEGER PRIMARY KEY)");
    run("CREATE TABLE approval_step(id INTEGER PRIMARY KEY)");
    QString err;
    EXPECT_FALSE(applyApprovalSnapshotColumns(in->db(), &err, true));
    EXPECT_TRUE(err.startsWith(QStringLiteral("approval_history_snapshot_schema_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("no such table"))) << err.toStdString();
    // Back to the id column alone: SQLite undoes ALTER TABLE with the transaction.
    EXPECT_EQ(columns("approval_request").size(), 1);

    // Inside the caller's transaction the routine leaves its changes for the caller to undo.
    ASSERT_TRUE(in->db().transaction());
    err.clear();
    EXPECT_FALSE(applyApprovalSnapshotColumns(in->db(), &err, false));
    // The id column plus the six added before the failure are still visible inside the open
    // transaction.
    EXPECT_EQ(columns("approval_request").size(), 7);
    ASSERT_TRUE(in->db().rollback());
    EXPECT_EQ(columns("approval_request").size(), 1);
}

TEST_F(ColumnsTest, ColumnDifferingOnlyInCaseIsNotRecognised)
{
    // SQLite ignores case in column names but the routine's check does not, so it takes
    // title_snapshot for missing and the ALTER is refused.
    run("CREATE TABLE task_recipient(id INTEGER PRIMARY KEY, Title_Snapshot TEXT)");
    QString err;
    EXPECT_FALSE(applyRecipientOrganizationSchema(in->db(), &err, true));
    EXPECT_TRUE(err.startsWith(QStringLiteral("task_recipient_organization_schema_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("duplicate column"))) << err.toStdString();
    // The department column added before the failure was rolled back with the routine's own transaction.
    EXPECT_EQ(columns("task_recipient"), (QStringList{"id", "Title_Snapshot"}));
}

TEST_F(ColumnsTest, TableInfoFailureNamesTheTable)
{
    QStringList out;
    QString err;
    EXPECT_FALSE(readTableColumns(in->db(), QStringLiteral("bad name"), &out, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("table_info_failed:bad name:"))) << err.toStdString();
    // An unknown table is an empty result and not an error, and the error pointer may be null.
    EXPECT_TRUE(readTableColumns(in->db(), QStringLiteral("no_such_table"), &out, nullptr));
    EXPECT_TRUE(out.isEmpty());
}

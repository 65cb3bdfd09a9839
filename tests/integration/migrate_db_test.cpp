// --migrate-db through the real binary: a current database gets the finishing pass and a second run changes
// nothing, the version-40 test database is converted and migrated to the current version (its backup then
// sanitised), one holding two accounts of one name in a tenant is refused untouched, and refusals of both modes
// end with exit code 1 and one message.
#include "support/server_process.h"
#include "support/temp_config.h"
#include "zulvas_test_paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

namespace migrate_db_test {

namespace {

using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;

// A file that is absent or cannot be opened reads as empty bytes. The checks on a "-wal" path
// depend on this: SQLite may have removed the write-ahead log when the last connection closed, and
// an absent log then simply contains nothing.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Failure text for the assertions: the exit code and both streams in full, since a refusal is
// recognised by what the run wrote to stderr.
std::string describe(const ProcessResult& r)
{
    return "rc=" + std::to_string(r.exitCode) + "\nstdout:\n" + r.out.toStdString() + "stderr:\n" +
           r.err.toStdString();
}

// GoogleTest builds a new fixture for each test, so a database made in one is not seen by the
// next. SetUp leaves only a configuration; a test makes its database itself, either with --init-db
// or by having the sqlite3 shell create the file at dbPath(), and then runs the server binary on
// it.
class MigrateDbBinary : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so the bodies can rely on a
        // valid process, a sqlite3 path and a written configuration.
        ASSERT_TRUE(proc.isValid());
        sqlite = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
        ASSERT_FALSE(sqlite.isEmpty()) << "sqlite3 is installed by scripts/install-deps.sh";
        QJsonObject config = zulvas_test::minimalValidConfig(proc.dataRoot());
        // The bootstrap account is for the tests that create their database with --init-db. Those
        // that load the version-40 fixture replace configPath with a configuration that has no
        // bootstrap values.
        zulvas_test::setConfigValue(config, QStringLiteral("bootstrap.enabled"), true);
        zulvas_test::setConfigValue(config, QStringLiteral("bootstrap.corpId"), QStringLiteral("corp-test"));
        zulvas_test::setConfigValue(config, QStringLiteral("bootstrap.username"), QStringLiteral("admin"));
        zulvas_test::setConfigValue(config, QStringLiteral("bootstrap.password"), QStringLiteral("Migrate-Pass-1"));
        configPath = zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("config.json")), config);
        ASSERT_FALSE(configPath.isEmpty());
    }
    QString dbPath() const { return QDir(proc.dataRoot()).filePath(QStringLiteral("zulvas.db")); }
    QByteArray shell(const QString& command) { return shellOn(dbPath(), command); }
    // Runs one command line in the sqlite3 shell and returns its stdout. A start failure, a
    // timeout, an abnormal end or a non-zero exit comes back as text beginning "sqlite3 failed: ",
    // so comparing the result with the expected output, even with an empty one, also checks that
    // the command worked.
    QByteArray shellOn(const QString& path, const QString& command)
    {
        QProcess p;
        // The arguments go to the program as a list with no command shell between, so quotes and
        // semicolons in the SQL need no escaping. With -bail the shell stops at the first failing
        // statement instead of going on with the rest.
        p.start(sqlite, {QStringLiteral("-bail"), path, command});
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return "sqlite3 failed: " + p.readAllStandardError();
        return p.readAllStandardOutput();
    }
    // Extra arguments follow the fixed ones; the proof option of the refusal test is passed this
    // way.
    ProcessResult migrate(const QStringList& extra = {})
    {
        return proc.run(QStringList{"-c", configPath, "--migrate-db"} + extra);
    }

    // The process object supplies the data root, the work directory and the port, and runs both
    // the short commands (run) and the listening server (start, stop).
    ServerProcess proc;
    QString configPath;
    QString sqlite;
};

} // namespace

TEST_F(MigrateDbBinary, CurrentDatabaseSucceedsAndASecondRunChangesNothing)
{
    ProcessResult r = proc.run({"-c", configPath, "--init-db"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    // Removes rows and an index but leaves schema_version alone. The database still counts as
    // current, so no migration step is due and only the finishing pass can put these back.
    ASSERT_EQ(shell(QStringLiteral("DELETE FROM tenant_module_capability; DROP INDEX idx_task_storage_wait;")),
              QByteArray());

    r = migrate();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.stderrCount(" err "), 0) << describe(r);
    // Three queries, three lines: the five capability rows are back, the index exists, and
    // schema_version holds the single row 87. A database made by --init-db records just the
    // current version, unlike a migrated one, which keeps a row for the versions it passed
    // through.
    EXPECT_EQ(shell(QStringLiteral("SELECT COUNT(*) FROM tenant_module_capability; "
                                   "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_task_storage_wait'; "
                                   "SELECT group_concat(version) FROM schema_version;")),
              QByteArray("5\n1\n87\n"));

    // The dump is the schema and the rows as SQL text, so equal dumps mean that no row, timestamp
    // or schema object differs, while the page layout of the file is left out of the comparison.
    const QByteArray before = shell(QStringLiteral(".dump"));
    r = migrate();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(shell(QStringLiteral(".dump")), before);
    // Neither of the two runs had anything to convert, so neither may have left a rollback copy in
    // the data root.
    EXPECT_TRUE(QDir(proc.dataRoot()).entryList({QStringLiteral("*.bak")}, QDir::Files).isEmpty());
}

TEST_F(MigrateDbBinary, Version40DatabaseIsConvertedAndMigratedToTheCurrentVersion)
{
    // The test database's tenants have users of their own, so no bootstrap account is asked for.
    configPath = zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("plain.json")),
                                              zulvas_test::minimalValidConfig(proc.dataRoot()));
    ASSERT_FALSE(configPath.isEmpty());
    // The sqlite3 shell reads the fixture script and creates zulvas.db in doing so. Empty output
    // means that the statements ran to the end without an error.
    ASSERT_EQ(shell(QStringLiteral(".read '") + QStringLiteral(ZULVAS_SOURCE_DIR "/tests/fixtures/schema_v40.sql") +
                    QStringLiteral("'")),
              QByteArray());
    ASSERT_EQ(shell(QStringLiteral("PRAGMA auto_vacuum;")), QByteArray("0\n"));
    ProcessResult r = migrate();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.stderrCount(" err "), 0) << describe(r);
    // Only the fixed beginning of the backup's name is matched, because the part after the last
    // hyphen is not known to the test.
    EXPECT_EQ(r.stderrCount("SQLite incremental vacuum enabled; rollback database retained at " +
                            QFile::encodeName(dbPath()) + ".before-incremental-vacuum-"),
              1)
        << describe(r);
    EXPECT_EQ(shell(QStringLiteral("PRAGMA auto_vacuum; SELECT MIN(version), MAX(version), COUNT(*) FROM schema_version; "
                                   "SELECT COUNT(*) FROM sqlite_master WHERE name = 'object_storage_backend';")),
              QByteArray("2\n40|87|48\n0\n"));
    // The raw bytes are searched, not the tables: content of deleted rows can stay behind in free
    // pages or in the log, where no query would show it.
    EXPECT_FALSE(fileBytes(dbPath()).contains("FIXTURE-SECRET-1"));
    EXPECT_FALSE(fileBytes(dbPath() + QStringLiteral("-wal")).contains("FIXTURE-SECRET-1"));

    // The backup is still the version-40 file with its object-storage rows, but the credentials the migration
    // retired are cleared from it as from the database, and the run says so.
    const QStringList backups = QDir(proc.dataRoot()).entryList({QStringLiteral("zulvas.db.*.bak")}, QDir::Files);
    // Exactly one backup must exist, otherwise first() below would check an arbitrary one.
    ASSERT_EQ(backups.size(), 1);
    const QString backup = QDir(proc.dataRoot()).filePath(backups.first());
    EXPECT_FALSE(fileBytes(backup).contains("FIXTURE-SECRET-1"));
    EXPECT_FALSE(fileBytes(backup + QStringLiteral("-wal")).contains("FIXTURE-SECRET-1"));
    // The row count of 1 shows that the backup's record was kept and only its credentials were
    // cleared; the version of 40 shows that the backup was not migrated along with the database.
    EXPECT_EQ(shellOn(backup, QStringLiteral("SELECT MAX(version) FROM schema_version; "
                                             "SELECT COUNT(*) FROM object_storage_backend;")),
              QByteArray("40\n1\n"));
    // The log line must name this very backup and count one tenant and one record, which ties the
    // message to the file checked above.
    EXPECT_EQ(r.stderrCount("rollback database " + QFile::encodeName(backup) +
                            ": retired object-storage credentials removed as in the migrated database "
                            "(tenants=1 records=1)"),
              1)
        << describe(r);
    EXPECT_EQ(r.stderrCount("still holds the retired object-storage credentials"), 0) << describe(r);

    // The offline sanitiser finds nothing left to clear.
    r = proc.run({"--sanitize-schema80-object-storage-rollback", backup});
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    // Both counts are 0 because the migration had already cleared the file; any other number would
    // mean that the migration's own pass had left something.
    EXPECT_EQ(r.stderrCount("schema 80 rollback object-storage configuration sanitized: tenants=0 records=0"), 1)
        << describe(r);

    // A second migration changes nothing but the peers' update times.
    const QByteArray before = shell(QStringLiteral(".dump"));
    r = migrate();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(shell(QStringLiteral(".dump")), before);
}

TEST_F(MigrateDbBinary, TasksTheVisibilityBackfillCannotCoverAreCountedAndNamed)
{
    // As in the conversion test, the fixture has its own users, so the plain configuration
    // replaces the one with the bootstrap account.
    configPath = zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("plain.json")),
                                              zulvas_test::minimalValidConfig(proc.dataRoot()));
    ASSERT_FALSE(configPath.isEmpty());
    ASSERT_EQ(shell(QStringLiteral(".read '") + QStringLiteral(ZULVAS_SOURCE_DIR "/tests/fixtures/schema_v40.sql") +
                    QStringLiteral("'")),
              QByteArray());
    // Two tasks nobody is recorded as having created: no sender row can name a user for them.
    ASSERT_EQ(shell(QStringLiteral(
                  "INSERT INTO task(id, task_id, local_node, src_node, dst_node, corp_id, tenant_id, display_no, "
                  "creator_user_id, src_user, dst_user, dst_type, dst_address, subject, stage, status, file_cnt, "
                  "total_size, created_at, updated_at) VALUES"
                  "(7, 'task-orphan-7', 'node-a', 'node-a', 'node-a', 'corp-a', 1, 'A-0007', NULL, 'alice', 'bob', "
                  "'', NULL, 'old', 'F', 'F', 0, 0, 1700000400, 1700000500), "
                  "(9, 'task-orphan-9', 'node-a', 'node-a', 'node-a', 'corp-a', 1, 'A-0009', NULL, 'alice', 'bob', "
                  "'', NULL, 'old', 'F', 'F', 0, 0, 1700000400, 1700000500);")),
              QByteArray());

    // Rows that cannot be filled in do not stop the migration: the exit code stays 0, and one
    // message gives the number of tasks and their ids, 7 and 9.
    const ProcessResult r = migrate();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.stderrCount("schema migration 71->72 skipped the sender visibility row of 2 task(s) "
                            "(no creator or no corp): task ids 7,9"),
              1)
        << describe(r);
    // Both tasks name bob as destination user, and nothing may be reported as skipped on the
    // receiver side.
    EXPECT_EQ(r.stderrCount("receiver visibility row"), 0) << describe(r);
    // The other tasks have their sender rows.
    EXPECT_EQ(shell(QStringLiteral("SELECT group_concat(task_pk) FROM (SELECT task_pk FROM task_user_visibility "
                                   "WHERE side='sender' ORDER BY task_pk);")),
              QByteArray("1,2\n"));
}

// The same repair as in the migration's finishing pass, but made by an ordinary server start with
// no --migrate-db.
TEST_F(MigrateDbBinary, AServerStartCreatesTheIndexesAndTriggersACurrentDatabaseLacks)
{
    ProcessResult r = proc.run({"-c", configPath, "--init-db"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    const QString objects = QStringLiteral(
        "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE name IN ('idx_task_storage_wait', "
        "'idx_content_artifact_file', 'trg_tenant_storage_policy_seed') ORDER BY name);");
    // The names are checked once against a literal and then reused as the expected value after the
    // restart, so a renamed object fails here and not in the later comparison.
    const QByteArray complete = shell(objects);
    ASSERT_EQ(complete, QByteArray("idx_content_artifact_file,idx_task_storage_wait,trg_tenant_storage_policy_seed\n"));
    ASSERT_EQ(shell(QStringLiteral("DROP INDEX idx_task_storage_wait; DROP INDEX idx_content_artifact_file; "
                                   "DROP TRIGGER trg_tenant_storage_policy_seed;")),
              QByteArray());

    const QStringList serve{"-c", configPath, "--host", "127.0.0.1", "--port", QString::number(proc.port())};
    // The text after << is evaluated only when the assertion fails, so stop() is not called on a
    // server that came up properly.
    ASSERT_TRUE(proc.start(serve) && proc.waitForListening()) << describe(proc.stop());
    // The server is stopped first and its database read afterwards; the result of stop() also
    // carries the stderr text that is searched below.
    r = proc.stop();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(shell(objects), complete);
    // One line lists what was created, indexes before the trigger and each kind by name, so the
    // whole list can be matched as a single string.
    EXPECT_EQ(r.stderrCount("schema objects missing from the database created at start: "
                            "index idx_content_artifact_file, index idx_task_storage_wait, "
                            "trigger trg_tenant_storage_policy_seed"),
              1)
        << describe(r);

    // A complete schema is left as it is.
    const QByteArray before = shell(QStringLiteral(".schema"));
    // Second start, now with nothing missing: no message, and the same schema text as before.
    ASSERT_TRUE(proc.start(serve) && proc.waitForListening()) << describe(proc.stop());
    r = proc.stop();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(r.stderrCount("schema objects missing"), 0) << describe(r);
    EXPECT_EQ(shell(QStringLiteral(".schema")), before);
}

// A table a later build of this version brings (the account changes the four-eyes rule reads) reaches a current
// database at the next start, with its indexes and tenant triggers.
TEST_F(MigrateDbBinary, AServerStartCreatesATableACurrentDatabaseLacks)
{
    ProcessResult r = proc.run({"-c", configPath, "--init-db"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    // The second condition finds the objects that belong to the table. Together they are 7: the
    // table itself, two indexes and four triggers, the same seven that the start's message lists
    // below.
    const QString objects = QStringLiteral(
        "SELECT COUNT(*) FROM sqlite_master WHERE name='account_provenance' OR tbl_name='account_provenance';");
    ASSERT_EQ(shell(objects), QByteArray("7\n"));
    ASSERT_EQ(shell(QStringLiteral("DROP TABLE account_provenance;")), QByteArray());
    // DROP TABLE takes the table's indexes and triggers with it, so one statement brings the count
    // from 7 to 0.
    ASSERT_EQ(shell(objects), QByteArray("0\n"));

    const QStringList serve{"-c", configPath, "--host", "127.0.0.1", "--port", QString::number(proc.port())};
    ASSERT_TRUE(proc.start(serve) && proc.waitForListening()) << describe(proc.stop());
    r = proc.stop();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(shell(objects), QByteArray("7\n"));
    EXPECT_EQ(r.stderrCount("schema objects missing from the database created at start: "
                            "index idx_account_provenance_pair, index idx_account_provenance_time, "
                            "table account_provenance, trigger trg_account_provenance_tenant_match_ins, "
                            "trigger trg_account_provenance_tenant_match_upd, "
                            "trigger trg_account_provenance_tenant_required_ins, "
                            "trigger trg_account_provenance_tenant_required_upd"),
              1)
        << describe(r);
}

TEST_F(MigrateDbBinary, AServerStartAddsTheClaimHolderColumnsACurrentDatabaseLacks)
{
    ProcessResult r = proc.run({"-c", configPath, "--init-db"});
    ASSERT_EQ(r.exitCode, 0) << describe(r);
    // Joins each named table to its column list and returns table.column pairs sorted by name. The
    // sorting matters: a column added later stands at the end of its table, and the comparison
    // must not depend on that position.
    const QString columns = QStringLiteral(
        "SELECT group_concat(name) FROM (SELECT m.name || '.' || c.name AS name FROM sqlite_master m, "
        "pragma_table_info(m.name) c WHERE m.type='table' AND c.name IN ('finalize_node_id', 'finalize_process_id', "
        "'claim_node_id', 'claim_process_id', 'owner_node_id', 'owner_process_id') AND m.name IN ('task_file', "
        "'backend_job', 'processing_lease') ORDER BY 1);");
    const QByteArray complete = shell(columns);
    ASSERT_EQ(complete, QByteArray("backend_job.claim_node_id,backend_job.claim_process_id,"
                                   "processing_lease.owner_node_id,processing_lease.owner_process_id,"
                                   "task_file.finalize_node_id,task_file.finalize_process_id\n"));
    ASSERT_EQ(shell(QStringLiteral(
                  "ALTER TABLE task_file DROP COLUMN finalize_node_id; ALTER TABLE task_file DROP COLUMN "
                  "finalize_process_id; ALTER TABLE backend_job DROP COLUMN claim_node_id; ALTER TABLE backend_job "
                  "DROP COLUMN claim_process_id; ALTER TABLE processing_lease DROP COLUMN owner_node_id; ALTER TABLE "
                  "processing_lease DROP COLUMN owner_process_id;")),
              QByteArray());
    // With no row left, group_concat gives NULL, which the shell prints as an empty line; hence a
    // lone newline and not an empty result.
    ASSERT_EQ(shell(columns), QByteArray("\n"));

    const QStringList serve{"-c", configPath, "--host", "127.0.0.1", "--port", QString::number(proc.port())};
    ASSERT_TRUE(proc.start(serve) && proc.waitForListening()) << describe(proc.stop());
    r = proc.stop();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(shell(columns), complete);
}

TEST_F(MigrateDbBinary, DuplicateUserNamesAreRefusedBeforeAnythingChanges)
{
    // Two accounts named "bob" in tenant 1 (one of them deleted); "carol" in two tenants is no duplicate.
    configPath = zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("plain.json")),
                                              zulvas_test::minimalValidConfig(proc.dataRoot()));
    ASSERT_FALSE(configPath.isEmpty());
    ASSERT_EQ(shell(QStringLiteral(".read '") + QStringLiteral(ZULVAS_SOURCE_DIR "/tests/fixtures/schema_v40.sql") +
                    QStringLiteral("'")),
              QByteArray());
    ASSERT_EQ(shell(QStringLiteral(
                  "INSERT INTO app_user(id, corp_id, tenant_id, username, display_name, role, status, created_at, "
                  "updated_at) VALUES(4, 'corp-a', 1, 'bob', 'Bob B', 'user', 9, 1700000000, 1700000400), "
                  "(5, 'corp-a', 1, 'carol', 'Carol A', 'user', 0, 1700000000, 1700000500);")),
              QByteArray());
    const QByteArray before = shell(QStringLiteral(".dump"));
    // The file list is kept together with the dump, so that a backup or temporary file left by the
    // refused run is noticed even when the database itself is unchanged.
    const QStringList filesBefore = QDir(proc.dataRoot()).entryList(QDir::Files);

    ProcessResult r = migrate();
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(r.stderrCount("migrate db err schema_duplicate_username:tenant=1:username=bob"), 1) << describe(r);
    // Counting " err " over the whole output makes sure that the message above is the only error
    // of the run.
    EXPECT_EQ(r.stderrCount(" err "), 1) << describe(r);
    // Not converted, not migrated, no backup taken.
    EXPECT_EQ(shell(QStringLiteral(".dump")), before);
    // Mode 0 and version 40 show that the check for duplicates comes before the conversion as well
    // as before the first migration step.
    EXPECT_EQ(shell(QStringLiteral("PRAGMA auto_vacuum; SELECT MAX(version) FROM schema_version;")),
              QByteArray("0\n40\n"));
    EXPECT_EQ(QDir(proc.dataRoot()).entryList(QDir::Files), filesBefore);

    // Without the duplicate the same file migrates, and the schema's unique index is in place.
    ASSERT_EQ(shell(QStringLiteral("DELETE FROM app_user WHERE id=4;")), QByteArray());
    // Only the second bob was removed. Both carols must survive, which gives the 2 in the expected
    // output: the unique index is on the name within a tenant.
    r = migrate();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
    EXPECT_EQ(shell(QStringLiteral("SELECT MAX(version) FROM schema_version; SELECT COUNT(*) FROM sqlite_master "
                                   "WHERE name='ux_app_user_tenant_username'; "
                                   "SELECT COUNT(*) FROM app_user WHERE username='carol';")),
              QByteArray("87\n1\n2\n"));
}

TEST_F(MigrateDbBinary, SanitiserRefusesWhatIsNotARollbackDatabase)
{
    const QString dir = proc.workDir();
    // SQLite accepts a file of zero bytes as an empty database, so this case needs a refusal of
    // its own and is not caught by a failing open.
    const QString empty = QDir(dir).filePath(QStringLiteral("empty.db"));
    QFile touch(empty);
    ASSERT_TRUE(touch.open(QIODevice::WriteOnly | QIODevice::Truncate));
    touch.close();
    ASSERT_EQ(shell(QStringLiteral("PRAGMA auto_vacuum=2; CREATE TABLE schema_version(version INTEGER NOT NULL UNIQUE, "
                                   "applied_at INTEGER NOT NULL); INSERT INTO schema_version VALUES(79, 1);")),
              QByteArray());
    const QString link = QDir(dir).filePath(QStringLiteral("link.db"));
    // The link leads to the version-79 database. Through the link the answer is
    // "database_invalid", by the direct path it is the version message, so the two cases show that
    // the link itself is refused before the version is looked at.
    ASSERT_TRUE(QFile::link(dbPath(), link));
    const struct {
        QString path;
        QByteArray message;
    } cases[] = {
        {QDir(dir).filePath(QStringLiteral("missing.db")), "schema80_rollback_database_invalid"},
        {empty, "schema80_rollback_database_invalid"},
        {link, "schema80_rollback_database_invalid"},
        {dbPath(), "schema80_rollback_version_invalid:79"},
    };
    for (const auto& c : cases) {
        const ProcessResult r = proc.run({"--sanitize-schema80-object-storage-rollback", c.path});
        EXPECT_EQ(r.exitCode, 1) << describe(r);
        EXPECT_EQ(r.stderrCount("sanitize schema 80 rollback err " + c.message), 1) << describe(r);
    }
    // Opening a path with SQLite's default flags would create the missing file, and a first write
    // would give the empty one a header; a refusal must do neither.
    EXPECT_FALSE(QFileInfo::exists(QDir(dir).filePath(QStringLiteral("missing.db"))));
    EXPECT_EQ(QFileInfo(empty).size(), 0);
}

TEST_F(MigrateDbBinary, RefusalsExitWithOneMessage)
{
    // One version below 40, the oldest that the other tests migrate. Incremental vacuum is already
    // on, so the refusal concerns the version and not a conversion.
    ASSERT_EQ(shell(QStringLiteral("PRAGMA auto_vacuum=2; CREATE TABLE schema_version(version INTEGER NOT NULL UNIQUE, "
                                   "applied_at INTEGER NOT NULL); INSERT INTO schema_version VALUES(39, 1);")),
              QByteArray());
    const QByteArray before = shell(QStringLiteral(".dump"));
    ProcessResult r = migrate();
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(r.stderrCount("migrate db err schema_migration_unsupported_reinitialize_required"), 1) << describe(r);
    EXPECT_EQ(r.stderrCount(" err "), 1) << describe(r);
    EXPECT_EQ(shell(QStringLiteral(".dump")), before);

    // A proof anyone could have written is refused; the run does not fall back to its own checks.
    const QString proof = QDir(proc.workDir()).filePath(QStringLiteral("proof.json"));
    ASSERT_TRUE(zulvas_test::writeConfigText(proof, "{}").size() > 0);
    // The database is still at version 39, so a run that fell back to its own checks would end
    // with the reinitialize message from above. The permissions message shows that the proof was
    // judged first and ended the run.
    r = migrate({"--prechecked-database-proof", proof});
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(r.stderrCount("migrate db err db_prechecked_proof_permissions_invalid"), 1) << describe(r);

    QFile::remove(dbPath());
    // A missing source must be reported and must not be replaced by a new, empty database.
    r = migrate();
    EXPECT_EQ(r.exitCode, 1) << describe(r);
    EXPECT_EQ(r.stderrCount("migrate db err db_incremental_vacuum_source_missing"), 1) << describe(r);
    EXPECT_FALSE(QFileInfo::exists(dbPath()));
}

}  // namespace migrate_db_test

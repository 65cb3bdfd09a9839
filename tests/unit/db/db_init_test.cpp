// Fresh initialisation from the real schema file, the schema-file mechanics on small fixtures, and the
// refusal to stamp an older database as current.
#include "db_test_util.h"

#include "db/vyrn_db_schema.h"

#include <QDir>

namespace {

// Every object definition and every row, the AUTOINCREMENT counters included, in a stable order: two equal
// dumps mean nothing changed. One text, so a failure prints the differing lines.
std::string dumpDatabase(const QString& path)
{
    // The inspector is local to the call, so no dump keeps the file open while initDb runs on it
    // later.
    DbInspector in(path);
    QStringList out = in.column(QStringLiteral(
        "SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master ORDER BY type, name"));
    // sqlite_sequence holds the AUTOINCREMENT counters. Its name matches the sqlite_% pattern, so
    // it has to be let back in by name.
    const QStringList tables = in.column(QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND (name NOT LIKE 'sqlite_%' OR name = 'sqlite_sequence') "
        "ORDER BY name"));
    for (const QString& t : tables) {
        QSqlQuery q(in.db());
        // Rows are read in rowid order because SQLite promises no order without ORDER BY, and two
        // dumps of the same data must compare equal as text.
        q.exec(QStringLiteral("SELECT * FROM \"%1\" ORDER BY rowid").arg(t));
        while (q.next()) {
            QStringList cells;
            // NULL gets its own marker, otherwise a column that changed from NULL to an empty
            // string would look the same in both dumps.
            for (int i = 0; i < q.record().count(); ++i)
                cells << (q.value(i).isNull() ? QStringLiteral("<null>") : q.value(i).toString());
            // The table name leads each row, so a differing line in a failure tells where it came
            // from.
            out << t + QLatin1Char('|') + cells.join(QLatin1Char('|'));
        }
    }
    return out.join(QLatin1Char('\n')).toStdString();
}

// Moves every seeded time stamp into the past, so a later run that rewrote a row would show in the dump
// even within the same second.
void ageTimestamps(const QString& path)
{
    DbInspector in(path);
    const QStringList tables = in.column(QStringLiteral(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"));
    for (const QString& t : tables) {
        // Not every table need have these columns. An UPDATE naming a missing one fails, changes
        // nothing, and its result is deliberately not looked at, which saves a list of tables per
        // column.
        for (const char* col : {"created_at", "updated_at", "applied_at"}) {
            QSqlQuery q(in.db());
            q.exec(QStringLiteral("UPDATE \"%1\" SET %2 = 1").arg(t, QString::fromLatin1(col)));
        }
    }
}

// Adds nothing to DbFixture; it gives these tests a suite name of their own.
class InitTest : public DbFixture {};

} // namespace

TEST_F(InitTest, BuildsCompleteVersion85DatabaseWithBuiltInRows)
{
    enableBootstrap();
    QString err;
    ASSERT_TRUE(initDb(&err)) << err.toStdString();
    ASSERT_TRUE(QFileInfo::exists(config.dbPath));

    DbInspector in(config.dbPath);
    // 2 is SQLite's incremental mode. Both this and the WAL mode below are stored in the database
    // file, which is why a separate connection can read them back.
    EXPECT_EQ(in.scalar(QStringLiteral("PRAGMA auto_vacuum")).toInt(), 2);
    EXPECT_EQ(in.scalar(QStringLiteral("PRAGMA journal_mode")).toString(), QStringLiteral("wal"));
    // A lower bound, so a new table does not break the test, whereas the trigger count below is
    // exact and must be updated with the schema.
    EXPECT_GE(in.count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'")), 100);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM schema_version")), 1);
    // With exactly one row in the table, MAX(version) is the stamped version itself. Raising the
    // schema version means changing this number too.
    EXPECT_EQ(in.count(QStringLiteral("SELECT MAX(version) FROM schema_version")), 87);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'")), 288);
    EXPECT_EQ(in.count(QStringLiteral(
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_task_storage_wait', "
                  "'idx_task_file_retention', 'idx_task_file_content_object', 'idx_file_library_content_object', "
                  "'idx_approval_material_retention')")),
              5);

    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM permission")), 33);
    EXPECT_EQ(in.column(QStringLiteral("SELECT role_key || ':' || scope FROM role WHERE tenant_id IS NULL "
                                       "ORDER BY role_key")),
              (QStringList{"auditor:builtin", "system_admin:platform", "user:builtin"}));
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM role_permission rp JOIN role r ON r.id = rp.role_id "
                                      "WHERE r.role_key = 'user' AND r.scope = 'builtin' "
                                      "AND rp.permission_key = 'object-storage-recipient:send'")),
              1);

    // Bootstrap account and what the seed triggers made for it.
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM tenant_corp")), 1);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM app_user")), 1);
    // One string covers the whole credential row, so a failure shows each part at once. typeof
    // next to length tells raw bytes from text: a 16-byte salt gives blob16, while the same salt
    // stored as hex would give text32.
    EXPECT_EQ(in.scalar(QStringLiteral("SELECT algo || ':' || iterations || ':' || typeof(salt) || length(salt) || ':' "
                                       "|| typeof(password_hash) || length(password_hash) || ':' || role || ':' || "
                                       "pepper_version FROM app_user"))
                  .toString(),
              QStringLiteral("pbkdf2_sha256:310000:blob16:blob32:admin:1"));
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM app_user u JOIN tenant_corp t ON t.id = u.tenant_id "
                                      "AND t.corp_id = u.corp_id")),
              1);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM account_policy")), 1);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM tenant_module_capability WHERE enabled = 0")), 5);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM audit_alert_policy")), 2);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM audit_alert_cursor WHERE worker_key = 'audit-alert-v1'")),
              1);
    // 1073741824 bytes is 1024 * 1024 * 1024, that is 1 GiB. The value is the quota itself, not a
    // number of rows.
    EXPECT_EQ(in.count(QStringLiteral("SELECT quota_bytes FROM tenant_storage_policy")), 1073741824);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM account_storage_policy WHERE limit_bytes IS NULL")), 1);
    EXPECT_EQ(in.scalar(QStringLiteral("PRAGMA foreign_key_check")), QVariant());
}

TEST_F(InitTest, SecondRunChangesNothing)
{
    enableBootstrap();
    PeerNodeConfig peer;
    peer.nodeId = QStringLiteral("peer-1");
    peer.apiBase = QStringLiteral("https://peer-1:8443");
    // A configured peer makes both runs go through the peer upsert as well.
    config.peers << peer;
    QString err;
    ASSERT_TRUE(initDb(&err)) << err.toStdString();
    // Peer rows are upserted from the configuration at every start by design (a new updated_at, and the upsert
    // draws a sequence number); keep those two out of the comparison. Everything else must stay byte for byte,
    // the AUTOINCREMENT counters of the seeded tables included.
    const auto forgetPeerRefresh = [this] {
        DbInspector in(config.dbPath);
        in.exec(QStringLiteral("UPDATE node_peer SET updated_at = 1"));
        in.exec(QStringLiteral("UPDATE sqlite_sequence SET seq = 1 WHERE name = 'node_peer'"));
    };
    // Ageing has to come before the first dump: a row rewritten by the second run would then carry
    // a current time instead of 1.
    ageTimestamps(config.dbPath);
    forgetPeerRefresh();
    const std::string before = dumpDatabase(config.dbPath);

    ASSERT_TRUE(initDb(&err)) << err.toStdString();
    // The same reset as before the first dump, so the two peer values read 1 on both sides and
    // cancel out.
    forgetPeerRefresh();
    EXPECT_EQ(dumpDatabase(config.dbPath), before);
}

TEST_F(InitTest, RefusesToStampAnOlderDatabaseAsCurrent)
{
    ASSERT_TRUE(initDb());
    {
        DbInspector in(config.dbPath);
        // exec hands back the error text, so an empty result means the statement succeeded.
        ASSERT_TRUE(in.exec(QStringLiteral("DELETE FROM schema_version")).isEmpty());
        ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO schema_version(version, applied_at) VALUES(84, 1)")).isEmpty());
        // Makes the file really differ from the current schema: if the refused run applied the
        // schema and put the trigger back, the dumps would differ.
        in.exec(QStringLiteral("DROP TRIGGER trg_task_tenant_match_ins"));
    }
    const std::string before = dumpDatabase(config.dbPath);
    QString err;
    EXPECT_FALSE(initDb(&err));
    // The suffix is the version found in the file, here the 84 inserted above.
    EXPECT_EQ(err, QStringLiteral("init_db_requires_migration:84"));
    EXPECT_EQ(dumpDatabase(config.dbPath), before);
}

TEST_F(InitTest, BadBootstrapLeavesNoTable)
{
    enableBootstrap();
    config.bootstrap.password.clear();
    QString err;
    EXPECT_FALSE(initDb(&err));
    EXPECT_EQ(err, QStringLiteral("bad_bootstrap_config"));
    ASSERT_TRUE(QFileInfo::exists(config.dbPath));
    DbInspector in(config.dbPath);
    // No filter on type, so a leftover index or trigger would count as well as a table.
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master")), 0);
}

TEST_F(InitTest, MissingSchemaFileFailsBeforeAnyTable)
{
    // Nothing creates the nowhere directory, so the override points at a file that does not exist.
    VyrnDb::setSchemaFileOverride(dir.path() + QStringLiteral("/nowhere/zulvas.sql"));
    QString err;
    EXPECT_FALSE(initDb(&err));
    EXPECT_EQ(err, QStringLiteral("schema_not_found"));
    DbInspector in(config.dbPath);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'")), 0);
}

TEST_F(InitTest, FailingStatementIsReportedByNumberCutAndRolledBack)
{
    const QString schema = dir.path() + QStringLiteral("/fixture/zulvas.sql");
    QByteArray bad = "INSERT INTO\n    no_such_table(a)\n\tVALUES(";
    for (int i = 0; i < 60; ++i)
        bad += "'x', ";
    bad += "'y')";
    // Empty pieces between semicolons get no number: a is statement 0, b is 1, c is 2 and the bad
    // INSERT is 3, which is the 3 expected in the error prefix.
    ASSERT_TRUE(writeTextFile(schema, "CREATE TABLE a(x INTEGER);;\n ;\nCREATE TABLE b(y INTEGER);\n"
                                      "CREATE TABLE c(z INTEGER);\n" +
                                          bad + ";\nCREATE TABLE d(w INTEGER)"));
    VyrnDb::setSchemaFileOverride(schema);
    QString err;
    EXPECT_FALSE(initDb(&err));
    const QString prefix = QStringLiteral("schema_exec_failed:%1:3:").arg(QFileInfo(schema).absoluteFilePath());
    ASSERT_TRUE(err.startsWith(prefix)) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("no such table"))) << err.toStdString();
    // The search text has single spaces where the file has line breaks, indentation and a tab, so
    // it matches only if the message folds whitespace. Folded, the statement is 36 + 60 * 5 + 4 =
    // 340 characters, well over the 240 at which the excerpt is cut.
    const QString excerpt = err.mid(err.indexOf(QStringLiteral("INSERT INTO no_such_table(a) VALUES('x', ")));
    EXPECT_EQ(excerpt.size(), 240) << err.toStdString();
    DbInspector in(config.dbPath);
    // Tables a, b and c were created before the failure, so a count of 0 shows that they were
    // rolled back.
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'")), 0);
}

TEST_F(InitTest, SchemaFileCutsAtSemicolonsAndCreateTablesOnlySkipsTheRest)
{
    const QString schema = dir.path() + QStringLiteral("/fixture/zulvas.sql");
    // The lower-case statement checks that CREATE TABLE is recognised whatever its case, and the
    // last one that a statement without a closing semicolon still runs.
    ASSERT_TRUE(writeTextFile(schema, ";;  ;\ncreate table lower_t(x INTEGER);\nCREATE INDEX idx_lower ON lower_t(x);"
                                      "\n\nINSERT INTO lower_t VALUES(1);;;\nCREATE TABLE last_t(y INTEGER)"));
    VyrnDb::setSchemaFileOverride(schema);
    VyrnDb db(config);
    QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
    ASSERT_TRUE(db.open());
    QString err;
    ASSERT_TRUE(db.applySchemaFile(&err, true)) << err.toStdString();
    {
        DbInspector in(config.dbPath);
        // Again no filter on type: idx_lower would be listed here if the index statement had not
        // been skipped.
        EXPECT_EQ(in.column(QStringLiteral("SELECT name FROM sqlite_master ORDER BY name")),
                  (QStringList{"last_t", "lower_t"}));
        EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM lower_t")), 0);
    }
    ASSERT_TRUE(db.applySchemaFile(&err, false) == false);  // CREATE TABLE without IF NOT EXISTS runs again
    // The number in the message is 0 because the very first statement fails, lower_t being there
    // already.
    EXPECT_TRUE(err.contains(QStringLiteral(":0:"))) << err.toStdString();
}

TEST(SchemaFileLookup, FirstExistingCandidateWins)
{
    QTemporaryDir root;
    const QString appDir = root.path() + QStringLiteral("/build/bin");
    const QString cwd = root.path() + QStringLiteral("/work");
    QDir().mkpath(appDir);
    QDir().mkpath(cwd);
    // With no candidate present the lookup answers with an empty path.
    EXPECT_EQ(VyrnDb::schemaFilePathFrom(appDir, cwd), QString());

    // The files are added from the lowest priority to the highest and none is removed, so each
    // step shows the new file winning over those already found.
    const QString third = cwd + QStringLiteral("/sql/zulvas.sql");
    ASSERT_TRUE(writeTextFile(third, "SELECT 1"));
    EXPECT_EQ(VyrnDb::schemaFilePathFrom(appDir, cwd), third);

    // Relative to the application directory this is ../zulva/sql, and the winner below is ../sql;
    // both rank above the working directory.
    const QString second = root.path() + QStringLiteral("/build/zulva/sql/zulvas.sql");
    ASSERT_TRUE(writeTextFile(second, "SELECT 1"));
    EXPECT_EQ(VyrnDb::schemaFilePathFrom(appDir, cwd), second);

    const QString first = root.path() + QStringLiteral("/build/sql/zulvas.sql");
    ASSERT_TRUE(writeTextFile(first, "SELECT 1"));
    EXPECT_EQ(VyrnDb::schemaFilePathFrom(appDir, cwd), first);
}

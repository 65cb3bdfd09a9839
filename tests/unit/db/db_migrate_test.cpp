// The migration driver: what it refuses, the chain from the version-40 fixture, stopping and resuming at a
// failing step, and the finishing pass on a current database.
#include "migrate_test_util.h"

#include "db/vyrn_db_schema.h"

namespace {

// Each helper reads config when it is called, so a test can change bootstrap settings, peers or
// the database path between two runs on the same fixture object.
class MigrateTest : public DbFixture {
protected:
    // Builds a new VyrnDb from the current config on each call, so a second call sees edits made
    // since the first. The argument order turns round here: this helper takes err before proof,
    // the driver takes proof before err.
    bool migrate(QString* err, const QString& proof = QString())
    {
        VyrnDb db(config);
        return db.migrate(proof, err);
    }
    // runSqlFile answers with an error text, empty on success. The return type must stay void,
    // because ASSERT_TRUE leaves the function by a plain return.
    void loadFixture()
    {
        const QString e = runSqlFile(config.dbPath, fixtureV40Path());
        ASSERT_TRUE(e.isEmpty()) << e.toStdString();
    }
    // Replaces the whole peer list, so calling it again still leaves one peer. Tests that read a
    // single value from node_peer rely on that one row.
    void addPeer()
    {
        PeerNodeConfig peer;
        peer.nodeId = QStringLiteral("node-b");
        peer.apiBase = QStringLiteral("https://node-b.example:9443");
        peer.fileBase = QStringLiteral("https://node-b.example:9444");
        peer.enabled = true;
        config.peers = {peer};
    }
};

// One refused database: name becomes the suffix of the test's name, so it must be unique and made
// of characters gtest accepts there; versions are the rows put in the version table.
struct UnsupportedCase {
    const char* name;
    QList<int> versions;
};

// Takes WithParamInterface and not TestWithParam, since MigrateTest already brings ::testing::Test
// and a second copy of that base would be ambiguous.
class UnsupportedVersionTest : public MigrateTest, public ::testing::WithParamInterface<UnsupportedCase> {};

} // namespace

TEST_P(UnsupportedVersionTest, RefusesAndWritesNothing)
{
    // Bootstrap and a peer are configured so that a finishing pass run in spite of the refusal
    // would have something to write and would show up in the content comparison.
    enableBootstrap();
    addPeer();
    ASSERT_TRUE(makeVersionOnlyDb(config.dbPath, GetParam().versions).isEmpty());
    const std::string before = dumpDatabaseContent(config.dbPath);
    const QStringList filesBefore = dirEntries(QFileInfo(config.dbPath).absolutePath());

    QString err;
    EXPECT_FALSE(migrate(&err));
    EXPECT_EQ(err, QStringLiteral("schema_migration_unsupported_reinitialize_required"));
    // The VyrnDb inside migrate() is gone by now, but its connection stays open and idle on this
    // thread until it is released.
    VyrnDb::releaseThreadConnections();
    EXPECT_EQ(dumpDatabaseContent(config.dbPath), before);
    // No conversion copy or backup appeared: the file was already incremental.
    for (const QString& f : dirEntries(QFileInfo(config.dbPath).absolutePath()))
        EXPECT_TRUE(filesBefore.contains(f) || f.endsWith(QStringLiteral("-wal")) || f.endsWith(QStringLiteral("-shm")))
            << f.toStdString();
}

// The cases lie around the supported range of 40 to 87: no row at all, a highest version of 39
// just below it, 88 just above it, and 1 far below. The v88 case also holds a row for 87, so
// finding a supported version among the rows must not be enough to let the run go on.
INSTANTIATE_TEST_SUITE_P(Versions, UnsupportedVersionTest,
                         ::testing::Values(UnsupportedCase{"empty", {}}, UnsupportedCase{"v39", {38, 39}},
                                           UnsupportedCase{"v88", {87, 88}}, UnsupportedCase{"v1", {1}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A database without the version table is told apart from one with an unsupported version: the
// caller gets the failed query's own error. Just the prefix is compared, as SQLite's text follows
// the colon.
TEST_F(MigrateTest, MissingVersionTablePassesTheQueryError)
{
    // SQLite creates a missing database file but not its folder.
    QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
    {
        DbInspector in(config.dbPath);
        // Has to come before the first CREATE TABLE: once a database has tables, SQLite does not
        // go from no auto-vacuum to mode 2 (incremental) without a VACUUM.
        ASSERT_TRUE(in.exec(QStringLiteral("PRAGMA auto_vacuum=2")).isEmpty());
        ASSERT_TRUE(in.exec(QStringLiteral("CREATE TABLE other(x)")).isEmpty());
    }
    QString err;
    EXPECT_FALSE(migrate(&err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("schema_version_query_failed:"))) << err.toStdString();
}

TEST_F(MigrateTest, CurrentDatabaseRunsOnlyTheFinishingPassAndASecondRunChangesOnlyPeerTimes)
{
    enableBootstrap();
    addPeer();
    QString err;
    ASSERT_TRUE(initDb(&err)) << err.toStdString();
    {
        // Objects and rows the finishing pass must put back; nothing of version 87 is lost on the way.
        DbInspector in(config.dbPath);
        ASSERT_TRUE(in.exec(QStringLiteral("DROP TRIGGER trg_task_tenant_required_ins")).isEmpty());
        ASSERT_TRUE(in.exec(QStringLiteral("DROP INDEX idx_task_file_retention")).isEmpty());
        ASSERT_TRUE(in.exec(QStringLiteral("DELETE FROM tenant_module_capability")).isEmpty());
        // Both values are spoiled so that a rewrite from config can be seen: the address must
        // return to the configured one.
        ASSERT_TRUE(in.exec(QStringLiteral("UPDATE node_peer SET updated_at = 1, api_base = 'stale'")).isEmpty());
    }
    ASSERT_TRUE(migrate(&err)) << err.toStdString();
    VyrnDb::releaseThreadConnections();
    {
        DbInspector in(config.dbPath);
        // Looks the two dropped objects up by name, so 2 means that both the trigger and the index
        // are back.
        EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                          "('trg_task_tenant_required_ins', 'idx_task_file_retention')")),
                  2);
        EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM tenant_module_capability")), 5);
        EXPECT_EQ(in.scalar(QStringLiteral("SELECT api_base FROM node_peer")).toString(),
                  QStringLiteral("https://node-b.example:9443"));
        // A fresh database holds the single row 87, and the finishing pass adds no version row of
        // its own.
        EXPECT_EQ(schemaVersions(config.dbPath), QList<int>{87});
        // Pins the total number of triggers, so a schema change that adds or removes one has to
        // change this number too.
        EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger'")), 288);
        // Puts the time back to 1, which lets the last check of this test tell a newly written
        // time from an old one.
        ASSERT_TRUE(in.exec(QStringLiteral("UPDATE node_peer SET updated_at = 1")).isEmpty());
    }
    // updated_at of node_peer is left out of both dumps because each run writes it anew; any other
    // difference between the two fails the test.
    const std::string before = dumpDatabaseContent(config.dbPath, QStringLiteral("node_peer"), {"updated_at"});
    ASSERT_TRUE(migrate(&err)) << err.toStdString();
    VyrnDb::releaseThreadConnections();
    EXPECT_EQ(dumpDatabaseContent(config.dbPath, QStringLiteral("node_peer"), {"updated_at"}), before);
    DbInspector in(config.dbPath);
    // count() returns the number in the first column of the result, so here it yields the time
    // itself and not a number of rows.
    EXPECT_GT(in.count(QStringLiteral("SELECT updated_at FROM node_peer")), 1);
}

TEST_F(MigrateTest, FinishingPassFailureKeepsVersion85AndTheNextRunCompletesIt)
{
    QString err;
    // initDb comes before enableBootstrap, so the bootstrap settings reach this database through
    // migrate().
    ASSERT_TRUE(initDb(&err)) << err.toStdString();
    enableBootstrap();
    // Bootstrap stays enabled but lacks its password, which makes the finishing pass fail on a
    // database whose version needs no step.
    config.bootstrap.password.clear();
    EXPECT_FALSE(migrate(&err));
    EXPECT_EQ(err, QStringLiteral("bad_bootstrap_config"));
    // The failure neither removes nor adds a version row, so the next run again has just the
    // finishing pass to do.
    EXPECT_EQ(schemaVersions(config.dbPath), QList<int>{87});

    enableBootstrap();
    ASSERT_TRUE(migrate(&err)) << err.toStdString();
    VyrnDb::releaseThreadConnections();
    DbInspector in(config.dbPath);
    // Exactly one admin: the failed attempt left no account behind that the second run would
    // double.
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE username = 'admin'")), 1);
}

TEST_F(MigrateTest, ChainFromVersion40ReachesTheCurrentVersionAndASecondRunChangesOnlyPeerTimes)
{
    loadFixture();
    QString err;
    ASSERT_TRUE(migrate(&err)) << err.toStdString();
    VyrnDb::releaseThreadConnections();
    // The range includes both ends: the fixture's own row 40 and one row for each of the 47 steps,
    // 48 in all. A fresh database has the row 87 alone.
    EXPECT_EQ(schemaVersions(config.dbPath), versionRange(40, 87));
    {
        DbInspector in(config.dbPath);
        // Mode 2 is SQLite's incremental auto-vacuum.
        EXPECT_EQ(in.scalar(QStringLiteral("PRAGMA auto_vacuum")).toInt(), 2);
        // Each step recorded its own row; the fixture's data went through every rewrite.
        EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM user_org_profile")), 3);
        EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM task_recipient")), 2);
        EXPECT_EQ(in.count(QStringLiteral("SELECT used_count FROM file_extract_download_usage "
                                          "WHERE policy_id = 'policy-1' AND file_id = 'lib-1'")),
                  1);
        // Reads the actor's id, which is 1, and not a number of rows.
        EXPECT_EQ(in.count(QStringLiteral("SELECT actor_user_id FROM approval_step WHERE id = 1")), 1);
        EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM tenant_module_capability")), 5);
        EXPECT_EQ(in.scalar(QStringLiteral("SELECT actual_provider FROM task_file_crypto")).toString(),
                  QStringLiteral("local"));
        EXPECT_EQ(in.count(QStringLiteral("PRAGMA foreign_key_check")), 0);
        // Peers wait for the finishing pass to be enabled again; the ledger holds the fixture's stored files,
        // none of which exists under the empty data root.
        EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'node_trust'")), 0);
        // Reads the peer's enabled flag: 0 means the peer is switched off, not that the table is
        // empty.
        EXPECT_EQ(in.count(QStringLiteral("SELECT enabled FROM node_peer")), 0);
        EXPECT_EQ(in.column(QStringLiteral("SELECT object_id || '|' || state FROM content_object ORDER BY id")),
                  (QStringList{"legacy-task-file:1|active", "legacy-task-file:2|active",
                               "legacy-library-file:1|active"}));
        // What becomes of a missing file depends on whether it may be reclaimed. The finished
        // task's chunk may be, so it ends as deleted; the uploading task's chunk, the final cipher
        // and the library file are protected and end as unknown. IFNULL is needed because joining
        // a NULL with || would turn the whole row into NULL.
        EXPECT_EQ(in.column(QStringLiteral("SELECT artifact_id || '|' || relative_path || '|' || state || '|' || "
                                           "IFNULL(error_code, '-') FROM content_artifact ORDER BY id")),
                  (QStringList{"legacy-chunk:1|task/node-a/tenant-1/task-finished/file-finished/chunk|deleted|"
                               "schema73_missing_reclaimable",
                               "legacy-chunk:2|task/node-a/tenant-1/task-uploading/file-uploading/chunk|unknown|"
                               "schema73_missing_protected_artifact",
                               "legacy-cipher:1|task/node-a/tenant-1/task-finished/file-finished/cipher/final.yvok|"
                               "unknown|schema73_missing_protected_artifact",
                               "legacy-library-file:1|library/corp-a/lib-1|unknown|schema73_missing_protected_artifact"}));
        // 1073741824 bytes is 1024 * 1024 * 1024, or 1 GiB, for each of the two tenants.
        EXPECT_EQ(in.column(QStringLiteral("SELECT tenant_id || ':' || quota_bytes FROM tenant_storage_policy "
                                           "ORDER BY tenant_id")),
                  (QStringList{"1:1073741824", "2:1073741824"}));
        EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('antivirus_scan_record') "
                                          "WHERE name = 'attempt_no'")),
                  1);
        // The four names are counted together, so a result of 4 means that none of these columns
        // is missing.
        EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('maintenance_cleanup_run') "
                                          "WHERE name IN ('job_key', 'corp_id', 'tenant_id', 'protected_bytes')")),
                  4);
    }
    {
        DbInspector in(config.dbPath);
        // What the later steps made of the fixture: the retired back end is gone with its secret, the custom role
        // held in two tenants became two tenant roles, and the approval step hangs off a node.
        for (const char* gone : {"object_storage_backend", "node_trust", "role_v80_map", "file_archive_record_v78"})
            EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = '%1'")
                                   .arg(QLatin1String(gone))),
                      0)
                << gone;
        // The built-in role belongs to no tenant, and its NULL is shown as '-'. custom_reviewer
        // has to appear twice, once for tenant 1 and once for tenant 2.
        EXPECT_EQ(in.column(QStringLiteral("SELECT role_key || '|' || scope || '|' || IFNULL(tenant_id, '-') FROM role "
                                           "WHERE role_key IN ('user', 'custom_reviewer') ORDER BY id")),
                  (QStringList{"user|builtin|-", "custom_reviewer|tenant|1", "custom_reviewer|tenant|2"}));
        EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM audit_event "
                                          "WHERE event_type = 'storage.object_backend.retired'")),
                  1);
        EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM approval_step WHERE node_id IS NULL")), 0);
        EXPECT_EQ(in.count(QStringLiteral("PRAGMA foreign_key_check")), 0);
    }
    // Searches the raw bytes, since SQLite can keep the content of deleted rows in free pages
    // where no query would find it.
    EXPECT_FALSE(fileBytes(config.dbPath).contains("FIXTURE-SECRET-1"));
    // The write-ahead log can hold older images of pages, so it is searched as well.
    EXPECT_FALSE(fileBytes(config.dbPath + QStringLiteral("-wal")).contains("FIXTURE-SECRET-1"));

    const std::string migrated = dumpDatabaseContent(config.dbPath, QStringLiteral("node_peer"), {"updated_at"});
    ASSERT_TRUE(migrate(&err)) << err.toStdString();
    VyrnDb::releaseThreadConnections();
    EXPECT_EQ(dumpDatabaseContent(config.dbPath, QStringLiteral("node_peer"), {"updated_at"}), migrated);
}

// Every table, index and trigger of a fresh database, and every column of its tables, exists in a database
// migrated from version 40, and the migrated one has no table the fresh one lacks.
TEST_F(MigrateTest, MigratedSchemaMatchesAFreshOne)
{
    // Kept here because config.dbPath is pointed at the fresh database further down, while both
    // files are compared at the end.
    const QString migratedPath = config.dbPath;
    loadFixture();
    QString err;
    ASSERT_TRUE(migrate(&err)) << err.toStdString();
    config.dbPath = dir.path() + QStringLiteral("/fresh/zulvas.db");
    ASSERT_TRUE(initDb(&err)) << err.toStdString();
    VyrnDb::releaseThreadConnections();

    // Yields entries such as "table node_peer". The sqlite_ names are SQLite's own objects, such
    // as the automatic indexes of UNIQUE constraints, and are left out.
    auto objects = [](const QString& path) {
        DbInspector in(path);
        return in.column(QStringLiteral("SELECT type || ' ' || name FROM sqlite_master "
                                        "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name"));
    };
    // Joins each table with its column list, giving entries such as "node_peer.api_base". Names
    // alone are compared, so types, defaults and column order play no part.
    auto columnsOf = [](const QString& path) {
        DbInspector in(path);
        return in.column(QStringLiteral("SELECT m.name || '.' || c.name FROM sqlite_master m, "
                                        "pragma_table_info(m.name) c WHERE m.type = 'table' "
                                        "AND m.name NOT LIKE 'sqlite_%' ORDER BY 1"));
    };
    const QStringList fresh = objects(config.dbPath);
    const QStringList migrated = objects(migratedPath);
    // Guards the loops below: with an empty list they would check nothing and pass.
    ASSERT_GT(fresh.size(), 300);
    for (const QString& o : fresh)
        EXPECT_TRUE(migrated.contains(o)) << "missing after migration: " << o.toStdString();
    // In this direction just tables count; an index or trigger that exists only in the migrated
    // database is let through.
    for (const QString& o : migrated) {
        if (o.startsWith(QStringLiteral("table "))) {
            EXPECT_TRUE(fresh.contains(o)) << "left over by the migration: " << o.toStdString();
        }
    }
    // Checked one way: each fresh column must exist after migration, while further columns in a
    // migrated table are accepted.
    const QStringList migratedColumns = columnsOf(migratedPath);
    for (const QString& c : columnsOf(config.dbPath))
        EXPECT_TRUE(migratedColumns.contains(c)) << "column missing after migration: " << c.toStdString();
}

TEST_F(MigrateTest, FailingStepKeepsItsStartVersionAndARerunContinuesThere)
{
    loadFixture();
    {
        DbInspector in(config.dbPath);
        // Adds in advance the column that the step from 44 to 45 adds itself, so that its ALTER
        // TABLE fails with a duplicate column. SQLite demands the default, as it refuses to add a
        // NOT NULL column without one.
        ASSERT_TRUE(in.exec(QStringLiteral("ALTER TABLE node_peer ADD COLUMN overseas INTEGER NOT NULL DEFAULT 0"))
                        .isEmpty());
    }
    QString err;
    EXPECT_FALSE(migrate(&err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("schema_migration_44_45_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("duplicate column"))) << err.toStdString();
    VyrnDb::releaseThreadConnections();
    // Steps 40 to 44 stay recorded although the run as a whole failed, which gives the next run
    // its starting point.
    EXPECT_EQ(schemaVersions(config.dbPath), versionRange(40, 44));
    {
        DbInspector in(config.dbPath);
        // The failed step's earlier statements are gone with its transaction.
        EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name = 'org_department'")), 0);
        // Clears the obstacle, so the rerun can take the step from 44 to 45 from its beginning.
        ASSERT_TRUE(in.exec(QStringLiteral("ALTER TABLE node_peer DROP COLUMN overseas")).isEmpty());
    }
    ASSERT_TRUE(migrate(&err)) << err.toStdString();
    // The version list ends up the same as after an unbroken run, with no step recorded twice.
    EXPECT_EQ(schemaVersions(config.dbPath), versionRange(40, 87));
}

TEST_F(MigrateTest, DanglingReferenceAnywhereBlocksTheRunBeforeAnyStep)
{
    loadFixture();
    {
        DbInspector in(config.dbPath);
        // Goes in without an error because SQLite enforces foreign keys just on connections that
        // switch them on.
        ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(99, 2)")).isEmpty());
    }
    // A hash of the whole file is stricter than a content dump: even rewriting pages with the same
    // rows would change it.
    const QByteArray before = fileSha256(config.dbPath);
    QString err;
    EXPECT_FALSE(migrate(&err));
    // The error names the table that holds the dangling row; the detail after the last colon is
    // left open.
    EXPECT_TRUE(err.startsWith(QStringLiteral("db_incremental_vacuum_foreign_key_violation:user_role:")))
        << err.toStdString();
    EXPECT_EQ(fileSha256(config.dbPath), before);
    EXPECT_EQ(schemaVersions(config.dbPath), QList<int>{40});
}

// Calls the steps directly on one open connection, without the driver, so no finishing pass or
// version check of migrate() takes part.
TEST_F(MigrateTest, VersionOnlyStepsFrom60RecordEachVersion)
{
    loadFixture();
    {
        VyrnDb db(config);
        QString err;
        ASSERT_TRUE(db.open(&err)) << err.toStdString();
        using Step = bool (VyrnDb::*)(QString*);
        // The order matters, since each step works on the schema the one before it left. The 20
        // entries lead from 40 to 60.
        const Step toSixty[] = {&VyrnDb::migrate40To41, &VyrnDb::migrate41To42, &VyrnDb::migrate42To43,
                                &VyrnDb::migrate43To44, &VyrnDb::migrate44To45, &VyrnDb::migrate45To46,
                                &VyrnDb::migrate46To47, &VyrnDb::migrate47To48, &VyrnDb::migrate48To49,
                                &VyrnDb::migrate49To50, &VyrnDb::migrate50To51, &VyrnDb::migrate51To52,
                                &VyrnDb::migrate52To53, &VyrnDb::migrate53To54, &VyrnDb::migrate54To55,
                                &VyrnDb::migrate55To56, &VyrnDb::migrate56To57, &VyrnDb::migrate57To58,
                                &VyrnDb::migrate58To59, &VyrnDb::migrate59To60};
        for (Step s : toSixty)
            ASSERT_TRUE((db.*s)(&err)) << err.toStdString();
        ASSERT_TRUE(db.migrate60To61(&err));
        ASSERT_TRUE(db.migrate61To62(&err));
        EXPECT_TRUE(db.migrate76To77(&err));  // records its own target, whatever lies between
    }
    // The expected list is 40 to 62 with 77 appended. Nothing fills in 63 to 76, because a step
    // records its target alone.
    EXPECT_EQ(schemaVersions(config.dbPath), versionRange(40, 62) << 77);
}

TEST(ParseJsonObjectText, OnlyATopLevelObjectCounts)
{
    // members is the number of top-level members expected; 0 also stands for text that gives no
    // object at all.
    struct Case {
        const char* text;
        int members;
    };
    // Nested values do not add to the count, so an object with a and b gives 2 whatever b holds.
    // The unclosed object at the end gives 0, not the one member read before the text breaks off.
    const Case cases[] = {{"[]", 0}, {"", 0}, {"not json", 0}, {"42", 0}, {"\"s\"", 0}, {"null", 0},
                          {"{\"a\":1,\"b\":[1]}", 2}, {"  {\"a\":{}}  ", 1}, {"{\"a\":1", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(parseJsonObjectText(QString::fromUtf8(c.text)).size(), c.members) << c.text;
    // C3 A9 is the UTF-8 form of one non-ASCII letter, which must come back as that letter and not
    // as two characters.
    EXPECT_EQ(parseJsonObjectText(QString::fromUtf8("{\"k\":\"\xC3\xA9\"}")).value(QStringLiteral("k")).toString(),
              QString::fromUtf8("\xC3\xA9"));
}

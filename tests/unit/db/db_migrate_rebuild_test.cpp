// Steps 68 to 71: the peer rebuild, the plain display-number index, and the task-file and library rebuilds with
// foreign-key enforcement switched around them and restored on every way out.
#include "step_fixture.h"

// Rows 2 and 3 carry opposite flags, so clearing enabled can be told apart from mixing up
// neighbouring columns: row 3 goes from enabled 1, overseas 0 to 0|0, while row 2 stays 0|1.
// Distinct timestamps such as 5 and 6 would also expose a step that touches updated_at.
TEST_F(StepFrom68Test, PeersAreAllDisabledWithEverythingElseKept)
{
    for (const bool withTrust : {true, false}) {
        SCOPED_TRACE(withTrust);
        // GoogleTest runs SetUp once per test, not once per loop pass. Rebuilding the fixture by
        // hand gives the second pass a database still at the starting version, with node_trust
        // present again and ids 2 and 3 free.
        TearDown();
        SetUp();
        sql(QStringLiteral("INSERT INTO node_peer(id, node_id, api_base, file_base, tls_peer_name, cert_fingerprint, "
                           "enabled, overseas, created_at, updated_at) VALUES"
                           "(2, 'node-c', 'https://c', 'https://c:1', NULL, NULL, 0, 1, 5, 6),"
                           "(3, 'node-d', 'https://d', 'https://d:1', 'd', 'CC:DD', 1, 0, 7, 8)"));
        // The step has to succeed whether or not node_trust exists beforehand; in both passes the
        // table must be absent afterwards.
        if (!withTrust)
            sql(QStringLiteral("DROP TABLE node_trust"));
        ASSERT_EQ(step(), QString());
        // In SQLite, joining NULL with || makes the whole string NULL, so the two nullable columns
        // go through IFNULL and show up as '-'. Row 2 therefore proves that NULLs stay NULL
        // instead of turning into empty strings.
        EXPECT_EQ(rows(QStringLiteral("SELECT id || '|' || node_id || '|' || api_base || '|' || file_base || '|' || "
                                      "IFNULL(tls_peer_name, '-') || '|' || IFNULL(cert_fingerprint, '-') || '|' || "
                                      "enabled || '|' || overseas || '|' || created_at || '|' || updated_at "
                                      "FROM node_peer ORDER BY id")),
                  (QStringList{"1|node-b|https://node-b.example:9443|https://node-b.example:9444|node-b|AA:BB|0|0|"
                               "1700000000|1700000000",
                               "2|node-c|https://c|https://c:1|-|-|0|1|5|6", "3|node-d|https://d|https://d:1|d|CC:DD|0|0|7|8"}));
        EXPECT_FALSE(hasObject("node_trust"));
        EXPECT_FALSE(hasObject("node_peer_v69"));
        EXPECT_EQ(recordedVersion(), 69);
        // A new peer is disabled unless it says otherwise.
        sql(QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, created_at, updated_at) "
                           "VALUES('node-e', 'a', 'f', 1, 1)"));
        EXPECT_EQ(in->count(QStringLiteral("SELECT enabled FROM node_peer WHERE node_id = 'node-e'")), 0);
    }
}

TEST_F(StepFrom68Test, DisplayNumbersMayRepeatAfterTheIndexBecomesPlain)
{
    // runTo(69) stops just short of the step under test, so the following step() call is the one
    // from 69 to 70.
    runTo(69);
    ASSERT_EQ(step(), QString());
    EXPECT_FALSE(hasObject("ux_task_tenant_display_no"));
    // Ordering by seqno checks the column order as well as the set of columns, because an index
    // serves lookups through its leading columns.
    EXPECT_EQ(rows(QStringLiteral("SELECT name FROM pragma_index_info('idx_task_tenant_display_no') ORDER BY seqno")),
              (QStringList{"src_node", "tenant_id", "display_no"}));
    QSqlQuery q(handle().database());
    // QString::arg replaces both occurrences of %1, giving task ids dup-node-a and dup-node-z with
    // matching src_node values. Together with the one A-0001 task the fixture already holds, that
    // makes the 3 counted below.
    for (const char* node : {"node-a", "node-z"})
        EXPECT_TRUE(q.exec(QStringLiteral("INSERT INTO task(task_id, local_node, src_node, corp_id, tenant_id, "
                                          "display_no, created_at, updated_at) "
                                          "VALUES('dup-%1', 'node-a', '%1', 'corp-a', 1, 'A-0001', 1, 1)")
                               .arg(QString::fromLatin1(node))))
            << q.lastError().text().toStdString();
    EXPECT_EQ(in->count(QStringLiteral("SELECT COUNT(*) FROM task WHERE display_no = 'A-0001'")), 3);
}

TEST_F(StepFrom68Test, TaskFileRebuildKeepsIdentifiersAndChunkRowsAndResetsTheScheme)
{
    runTo(70);
    // A partly upgraded table: manifest columns present (with values), an extra column, but no chunk-hash table.
    for (const char* c : {"hash_scheme TEXT", "manifest_state TEXT", "manifest_leaf_count INTEGER",
                          "merkle_root_client TEXT", "merkle_root_server TEXT", "obsolete TEXT"})
        sql(QStringLiteral("ALTER TABLE task_file ADD COLUMN ") + QString::fromLatin1(c));
    // There is no WHERE, so this fills the rows present now, files 1 and 2. Row 41 is inserted
    // afterwards and keeps NULL in the manifest columns, which lets the test cover filled and
    // empty values together; both must end up as whole-sha256-v0, legacy, 0 and a NULL client
    // root.
    sql(QStringLiteral("UPDATE task_file SET hash_scheme = 'chunk-merkle-v1', manifest_state = 'verified', "
                       "manifest_leaf_count = 5, merkle_root_client = 'r', obsolete = 'x'"));
    // Id 41 leaves a gap after 2, so a copy that renumbered rows would return 3 here and break
    // every chunk row pointing at the file.
    sql(QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                       "stage, status, created_at, updated_at) VALUES(41, 2, 'late', 'l', 1, 1, 1, X'00', 'U', 'U', 1, 1)"));
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(rows(QStringLiteral("SELECT id || '|' || file_id || '|' || hash_scheme || '|' || manifest_state || '|' || "
                                  "manifest_leaf_count || '|' || IFNULL(merkle_root_client, '-') FROM task_file "
                                  "ORDER BY id")),
              (QStringList{"1|file-finished|whole-sha256-v0|legacy|0|-", "2|file-uploading|whole-sha256-v0|legacy|0|-",
                           "41|late|whole-sha256-v0|legacy|0|-"}));
    EXPECT_FALSE(columns("task_file").contains(QStringLiteral("obsolete")));
    EXPECT_EQ(columns("task_file_chunk_hash"),
              (QStringList{"id", "file_pk", "chunk_idx", "chunk_length", "client_sha256", "verified_sha256",
                           "verified_at", "created_at", "updated_at"}));
    for (const char* index : {"idx_notification_task_file_status", "idx_task_file_chunk_hash_file",
                              "ux_file_library_tenant_file_id", "idx_file_library_owner", "idx_file_library_hash",
                              "idx_notification_file_library_owner"})
        EXPECT_TRUE(hasObject(index)) << index;
    EXPECT_EQ(in->count(QStringLiteral("SELECT COUNT(*) FROM file_library WHERE file_id = 'lib-1'")), 1);
    EXPECT_FALSE(hasObject("task_file_v71"));
    EXPECT_FALSE(hasObject("file_library_v71"));
    EXPECT_EQ(foreignKeysOnHandle(), 1);
    // The rebuilt table still cascades, and chunk rows follow their file.
    QSqlQuery q(handle().database());
    // This goes through the handle's connection because it enforces foreign keys, unlike the one
    // behind sql(). The delete below removes the chunk row only if file_pk still refers to the
    // table now named task_file.
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO task_file_chunk_hash(file_pk, chunk_idx, chunk_length, "
                                      "client_sha256, created_at, updated_at) VALUES(41, 0, 1, 'h', 1, 1)")))
        << q.lastError().text().toStdString();
    ASSERT_TRUE(q.exec(QStringLiteral("DELETE FROM task_file WHERE id = 41")));
    EXPECT_EQ(in->count(QStringLiteral("SELECT COUNT(*) FROM task_file_chunk_hash")), 0);
}

TEST_F(StepFrom68Test, ChunkRowsOfTheOldTableSurviveTheRebuild)
{
    runTo(70);
    // Here the chunk table exists but the manifest columns do not, the reverse of the previous
    // test. Its three-column shape is deliberately smaller than the nine columns the step creates
    // itself, so the column check below reveals whether it was replaced.
    sql(QStringLiteral("CREATE TABLE task_file_chunk_hash(id INTEGER PRIMARY KEY, file_pk INTEGER NOT NULL "
                       "REFERENCES task_file(id) ON DELETE CASCADE, chunk_idx INTEGER NOT NULL)"));
    sql(QStringLiteral("INSERT INTO task_file_chunk_hash(file_pk, chunk_idx) VALUES(2, 0), (2, 1)"));
    ASSERT_EQ(step(), QString());
    // The existing table is kept as it is, and with enforcement off the drop of the old file table cascaded nowhere.
    EXPECT_EQ(rows(QStringLiteral("SELECT file_pk || ':' || chunk_idx FROM task_file_chunk_hash ORDER BY chunk_idx")),
              (QStringList{"2:0", "2:1"}));
    EXPECT_EQ(columns("task_file_chunk_hash"), (QStringList{"id", "file_pk", "chunk_idx"}));
    EXPECT_EQ(in->count(QStringLiteral("PRAGMA foreign_key_check")), 0);
}

TEST_F(StepFrom68Test, AlreadyMigratedTablesOnlyGetTheVersion)
{
    runTo(70);
    // With both the manifest columns and a chunk table in place, the step must leave task_file
    // alone. The obsolete column is the witness: a rebuild would drop it, as the earlier rebuild
    // test shows.
    for (const char* c : {"hash_scheme TEXT", "manifest_state TEXT", "manifest_leaf_count INTEGER",
                          "merkle_root_client TEXT", "merkle_root_server TEXT", "obsolete TEXT"})
        sql(QStringLiteral("ALTER TABLE task_file ADD COLUMN ") + QString::fromLatin1(c));
    sql(QStringLiteral("CREATE TABLE task_file_chunk_hash(file_pk INTEGER, chunk_idx INTEGER)"));
    sql(QStringLiteral("UPDATE task_file SET hash_scheme = 'chunk-merkle-v1'"));
    const std::string before = dumpDatabaseContent(config.dbPath, QStringLiteral("schema_version"), {"applied_at"});
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(schemaVersions(config.dbPath), versionRange(40, 71));
    EXPECT_TRUE(columns("task_file").contains(QStringLiteral("obsolete")));
    EXPECT_EQ(in->count(QStringLiteral("SELECT COUNT(*) FROM task_file WHERE hash_scheme = 'chunk-merkle-v1'")), 2);
    EXPECT_TRUE(noTransactionOpen());
    // Once the row for version 71 is removed, the content must equal the earlier dump, which shows
    // that recording the version was the step's only lasting change. applied_at is passed to both
    // dumps because it holds a time.
    sql(QStringLiteral("DELETE FROM schema_version WHERE version = 71"));
    EXPECT_EQ(dumpDatabaseContent(config.dbPath, QStringLiteral("schema_version"), {"applied_at"}), before);
}

TEST_F(StepFrom68Test, FailedRebuildRollsBackAndRestoresEnforcement)
{
    runTo(70);
    struct Case {
        const char* setup;
        // The orphan case has a fixed text naming the table and row id, task_file:9, so it is
        // compared whole. The duplicate lib-1 case continues with SQLite's own message, so only
        // its start and the constraint text are matched.
        const char* expected;  // the whole error, or its start when it ends with ':'
    };
    const Case cases[] = {
        // The plain connection does not enforce foreign keys, so the broken row goes in.
        {"INSERT INTO task_file(id, task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, stage, status, "
         "created_at, updated_at) VALUES(9, 99, 'orphan', 'o', 1, 1, 1, X'00', 'U', 'U', 1, 1)",
         "schema_migration_70_71_foreign_key_violation:task_file:9"},
        {"INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, name, size, created_at, "
         "updated_at) VALUES('corp-a', 1, 'lib-1', 1, 'alice', 'again.txt', 1, 1, 1)",
         "schema_migration_70_71_failed:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setup);
        TearDown();
        SetUp();
        runTo(70);
        sql(QString::fromLatin1(c.setup));
        // Taken after the bad row goes in, so the later comparison expects that row to survive: a
        // failed step undoes its own work and does not repair the data.
        const std::string before = dumpDatabaseContent(config.dbPath);
        const QString err = step();
        const QString expected = QString::fromLatin1(c.expected);
        if (expected.endsWith(QLatin1Char(':'))) {
            EXPECT_TRUE(err.startsWith(expected)) << err.toStdString();
            EXPECT_TRUE(err.contains(QStringLiteral("UNIQUE constraint failed: file_library.tenant_id, "
                                                    "file_library.file_id")))
                << err.toStdString();
        } else {
            EXPECT_EQ(err, expected);
        }
        EXPECT_EQ(recordedVersion(), 70);
        EXPECT_EQ(dumpDatabaseContent(config.dbPath), before);
        EXPECT_EQ(foreignKeysOnHandle(), 1);
        EXPECT_TRUE(noTransactionOpen());
    }
}

TEST_F(StepFrom68Test, EnforcementThatWasOffStaysOff)
{
    runTo(70);
    QSqlQuery q(handle().database());
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA foreign_keys=OFF")));
    ASSERT_EQ(step(), QString());
    EXPECT_EQ(foreignKeysOnHandle(), 0);
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA foreign_keys=ON")));
}

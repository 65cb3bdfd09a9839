// The server road's checks: the version gate (which must never create or touch a database it refuses), the
// version record, the runtime pass and the configured peers.
#include "db_test_util.h"

#include "db/vyrn_db_schema.h"

#include <QThread>

#include <thread>

namespace {

class VersionTest : public DbFixture {
protected:
    void setVersion(int version)
    {
        // All rows are replaced, so the table holds one version, or none when 0 is passed. The
        // applied_at of 1 is a recognisable value that a later rewrite with the current time would
        // change.
        DbInspector in(config.dbPath);
        ASSERT_TRUE(in.exec(QStringLiteral("DELETE FROM schema_version")).isEmpty());
        if (version > 0) {
            ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO schema_version(version, applied_at) VALUES(%1, 1)")
                                    .arg(version))
                            .isEmpty());
        }
    }
    QByteArray fileBytes()
    {
        // This thread's kept connections are closed first, so that they do not hold back the
        // checkpoint that follows.
        VyrnDb::releaseThreadConnections();
        // The checkpoint moves committed pages from the log into the main file. Without it a write
        // could sit in the log and the byte comparison would miss it.
        DbInspector(config.dbPath).exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
        QFile f(config.dbPath);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

} // namespace

TEST_F(VersionTest, MissingFileIsNotInitialisedAndStaysMissing)
{
    // initDb is deliberately not called, so neither the file nor its directory exists.
    VyrnDb db(config);
    QString err;
    EXPECT_FALSE(db.checkSchemaCurrent(&err));
    EXPECT_EQ(err, QStringLiteral("db_not_initialized"));
    EXPECT_FALSE(QFileInfo::exists(config.dbPath));
    // Even the parent directory must not appear, so the check has to look for the file before
    // doing anything that prepares its location.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(config.dbPath).absolutePath()));
}

TEST_F(VersionTest, WrongVersionsAreRefusedWithoutWriting)
{
    ASSERT_TRUE(initDb());
    // The accepted version is 87. Its two neighbours test both sides of the gate, and 0 stands for
    // an empty version table, which counts as too old.
    struct Case {
        int version;
        const char* code;
    } cases[] = {{0, "schema_too_old"}, {86, "schema_too_old"}, {88, "schema_too_new"}};
    for (const Case& c : cases) {
        setVersion(c.version);
        // A row the runtime guard would add if it ran.
        DbInspector(config.dbPath).exec(QStringLiteral("DELETE FROM audit_alert_policy"));
        // Taken after the policy rows are gone: a guard that ran despite the refusal would put
        // them back and change these bytes.
        const QByteArray before = fileBytes();
        {
            // The block ends the object's life before the file is read again.
            VyrnDb db(config);
            QString err;
            EXPECT_FALSE(db.checkSchemaCurrent(&err));
            EXPECT_EQ(err, QString::fromLatin1(c.code)) << c.version;
        }
        EXPECT_EQ(fileBytes(), before) << c.version;
    }
}

TEST_F(VersionTest, MissingVersionTableReportsTheQueryFailure)
{
    // The file has to exist with some content, or the check would stop earlier with
    // db_not_initialized.
    QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
    { DbInspector(config.dbPath).exec(QStringLiteral("CREATE TABLE other(x)")); }
    VyrnDb db(config);
    QString err;
    EXPECT_FALSE(db.checkSchemaCurrent(&err));
    // Only the prefix is fixed; the driver's own text follows it, and the next check looks for the
    // part that names the cause.
    EXPECT_TRUE(err.startsWith(QStringLiteral("schema_version_query_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("no such table"))) << err.toStdString();
    // -1 marks a version that could not be read, which no recorded version can be confused with.
    EXPECT_EQ(db.schemaVersion(), -1);
}

TEST_F(VersionTest, CurrentDatabasePassesBothChecksAndRestoresGuardRows)
{
    // Called before initDb because it alters the configuration that the initialisation works from.
    enableBootstrap();
    ASSERT_TRUE(initDb());
    DbInspector(config.dbPath).exec(QStringLiteral("DELETE FROM audit_alert_policy"));
    // A database made before the scan-reuse index: the scan's lookup names that index, so the check adds it.
    ASSERT_TRUE(
        DbInspector(config.dbPath).exec(QStringLiteral("DROP INDEX idx_antivirus_scan_clean_content")).isEmpty());
    VyrnDb db(config);
    QString err;
    // Once the version is accepted the check may write: it puts back the deleted policy rows and
    // the dropped index, which the counts below confirm through separate connections.
    ASSERT_TRUE(db.checkSchemaCurrent(&err)) << err.toStdString();
    EXPECT_EQ(db.schemaVersion(), 87);
    EXPECT_EQ(DbInspector(config.dbPath).count(QStringLiteral("SELECT COUNT(*) FROM audit_alert_policy")), 2);
    EXPECT_EQ(DbInspector(config.dbPath)
                  .count(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' "
                                        "AND name='idx_antivirus_scan_clean_content'")),
              1);
    // The runtime pass must also succeed on a database that the check has just repaired.
    ASSERT_TRUE(db.ensureRuntimeState(&err)) << err.toStdString();
}

// A database of this version made before reservations kept their margin apart: the start-up check adds the column,
// and the reservations already there keep counting all their bytes (margin 0).
TEST_F(VersionTest, ADatabaseMadeBeforeTheReservationMarginGetsItsColumnAtStartUp)
{
    enableBootstrap();
    ASSERT_TRUE(initDb());
    {
        DbInspector in(config.dbPath);
        // The ids come from an existing tenant row, so the reservation belongs to a real tenant.
        // INSERT ... SELECT adds nothing and reports no error when that table is empty.
        ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO storage_reservation(reservation_id, corp_id, tenant_id, "
                                           "operation_type, owner_type, owner_key, idempotency_key, volume_key, "
                                           "volume_role, granted_bytes, reserved_bytes, created_at, updated_at, "
                                           "expires_at) SELECT 'SRV1', corp_id, id, 'send', 'task', 'T1', 'send:T1', 'v', "
                                           "'data', 500, 500, 1, 1, 9 FROM tenant_corp ORDER BY id LIMIT 1"))
                        .isEmpty());
        // Proves that the row was really inserted; otherwise the final count would fail for a
        // reason unrelated to the column.
        ASSERT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM storage_reservation")), 1);
        // Dropping the column after the insert gives the old layout with a reservation already in
        // it.
        ASSERT_TRUE(in.exec(QStringLiteral("ALTER TABLE storage_reservation DROP COLUMN margin_bytes")).isEmpty());
    }
    VyrnDb db(config);
    QString err;
    ASSERT_TRUE(db.checkSchemaCurrent(&err)) << err.toStdString();
    // The old row must come through with its 500 reserved bytes unchanged and margin 0, so none of
    // them is treated as margin.
    EXPECT_EQ(DbInspector(config.dbPath)
                  .count(QStringLiteral("SELECT COUNT(*) FROM storage_reservation WHERE margin_bytes=0 "
                                        "AND reserved_bytes=500")),
              1);
    // A second start finds it in place.
    ASSERT_TRUE(db.checkSchemaCurrent(&err)) << err.toStdString();
}

// A second server starting while another process writes: the start-up checks wait for the writer instead of
// failing on a read snapshot the writer has made stale.
TEST_F(VersionTest, StartUpChecksWaitForAWriterOfAnotherConnection)
{
    ASSERT_TRUE(initDb());
    DbInspector writer(config.dbPath);
    // IMMEDIATE takes the write lock at once, before the other thread starts, instead of at the
    // first write.
    ASSERT_TRUE(writer.exec(QStringLiteral("BEGIN IMMEDIATE")).isEmpty());
    // The transaction needs a real change: only a commit that alters the database makes an earlier
    // read snapshot stale. In WAL mode, a transaction that has read and then wants to write fails
    // at once on such a snapshot, and a busy timeout does not help.
    ASSERT_TRUE(writer.exec(QStringLiteral("CREATE TABLE other_process_write(x)")).isEmpty());
    // The first round runs the version check, the second the runtime pass, each against a writer
    // that holds the lock.
    for (const bool runtime : {false, true}) {
        bool ok = false;
        QString err;
        // The work needs its own thread because this one has to commit while the check waits. ok
        // and err are shared by reference and read only after join.
        std::thread starting([&] {
            VyrnDb db(config);
            ok = runtime ? db.ensureRuntimeState(&err) : db.checkSchemaCurrent(&err);
            // Connections are kept per thread, so they have to be released on this thread before
            // it ends.
            VyrnDb::releaseThreadConnections();
        });
        // The check reads while the writer still holds its transaction, which commits only afterwards.
        QThread::msleep(300);
        ASSERT_TRUE(writer.exec(QStringLiteral("COMMIT")).isEmpty());
        starting.join();
        EXPECT_TRUE(ok) << runtime << " " << err.toStdString();
        // Takes the lock again for the next round. After the last round this transaction is simply
        // open, and the COMMIT behind the loop ends it.
        ASSERT_TRUE(writer.exec(QStringLiteral("BEGIN IMMEDIATE")).isEmpty());
        ASSERT_TRUE(writer.exec(QStringLiteral("INSERT INTO other_process_write VALUES(1)")).isEmpty());
    }
    ASSERT_TRUE(writer.exec(QStringLiteral("COMMIT")).isEmpty());
}

TEST_F(VersionTest, RecordingAVersionTwiceKeepsTheFirstRow)
{
    ASSERT_TRUE(initDb());
    // Removes the row initDb wrote and leaves 85 with applied_at 1, so both calls below meet an
    // existing row.
    setVersion(85);
    VyrnDb db(config);
    ASSERT_TRUE(db.open());
    QString err;
    ASSERT_TRUE(recordSchemaVersion(&db, 85, &err)) << err.toStdString();
    ASSERT_TRUE(recordSchemaVersion(&db, 85, &err)) << err.toStdString();
    DbInspector in(config.dbPath);
    // The whole column is compared, so a second row would show as well as a changed time. Version
    // 85 with time 1 reads 85@1.
    EXPECT_EQ(in.column(QStringLiteral("SELECT version || '@' || applied_at FROM schema_version")),
              QStringList{QStringLiteral("85@1")});
}

TEST_F(VersionTest, PeersAreUpsertedKeepingOverseasAndCreationTime)
{
    ASSERT_TRUE(initDb());
    PeerNodeConfig peer;
    peer.nodeId = QStringLiteral("peer-1");
    peer.apiBase = QStringLiteral("https://peer-1/api");
    peer.fileBase = QStringLiteral("https://peer-1/files");
    // Starts disabled so that the later change to enabled is visible as an update.
    peer.enabled = false;
    config.peers = {peer};
    {
        VyrnDb db(config);
        QString err;
        ASSERT_TRUE(db.ensureRuntimeState(&err)) << err.toStdString();
    }
    DbInspector in(config.dbPath);
    EXPECT_EQ(in.scalar(QStringLiteral("SELECT enabled FROM node_peer WHERE node_id = 'peer-1'")).toInt(), 0);
    // Gives the row values that the second pass must keep (overseas 1, created_at 5) and an
    // updated_at it must replace. No WHERE is needed, since peer-1 is the only row so far.
    ASSERT_TRUE(in.exec(QStringLiteral("UPDATE node_peer SET overseas = 1, created_at = 5, updated_at = 5")).isEmpty());
    // A peer that the configuration does not list; the pass must not delete it.
    ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO node_peer(node_id, api_base, file_base, created_at, updated_at) "
                                       "VALUES('gone', 'a', 'b', 1, 1)"))
                    .isEmpty());

    config.peers[0].fileBase = QStringLiteral("https://peer-1/files-v2");
    config.peers[0].enabled = true;
    {
        VyrnDb db(config);
        QString err;
        ASSERT_TRUE(db.ensureRuntimeState(&err)) << err.toStdString();
    }
    // The file base and enabled come from the changed configuration, while overseas 1 and creation
    // time 5 survive from the manual update. Deleting and reinserting the row would lose the last
    // two.
    EXPECT_EQ(in.column(QStringLiteral("SELECT file_base || '|' || enabled || '|' || overseas || '|' || created_at "
                                       "FROM node_peer WHERE node_id = 'peer-1'")),
              QStringList{QStringLiteral("https://peer-1/files-v2|1|1|5")});
    // count() serves here to read a single integer, the time of the update, which must have moved
    // on from 5.
    EXPECT_GT(in.count(QStringLiteral("SELECT updated_at FROM node_peer WHERE node_id = 'peer-1'")), 5);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM node_peer WHERE node_id = 'gone'")), 1);
}

TEST_F(VersionTest, FailingSeederLeavesNoneOfThePassRows)
{
    ASSERT_TRUE(initDb());
    {
        DbInspector in(config.dbPath);
        ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                           "VALUES('corp-a', 'corp-a', 0, 1, 1)"))
                        .isEmpty());
        // A user exists but no administrator, the state that makes the bootstrap step refuse.
        // Tenant 1 is the row inserted just above.
        ASSERT_TRUE(in.exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                                           "VALUES('corp-a', 1, 'someone', 1, 1)"))
                        .isEmpty());
        // Emptied so that permission rows added by the failing pass would be visible afterwards.
        ASSERT_TRUE(in.exec(QStringLiteral("DELETE FROM permission")).isEmpty());
    }
    // Switched on only after initDb, so the initialisation itself creates no administrator and the
    // runtime pass is the one to fail.
    enableBootstrap();
    PeerNodeConfig peer;
    peer.nodeId = QStringLiteral("peer-1");
    config.peers = {peer};
    VyrnDb db(config);
    QString err;
    EXPECT_FALSE(db.ensureRuntimeState(&err));
    EXPECT_EQ(err, QStringLiteral("bootstrap_target_admin_missing_with_existing_users"));
    DbInspector in(config.dbPath);
    // Permissions and peers are both written by the pass, so finding neither shows that it
    // succeeds or fails as a whole, with no partial rows kept.
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM permission")), 0);
    EXPECT_EQ(in.count(QStringLiteral("SELECT COUNT(*) FROM node_peer")), 0);
}

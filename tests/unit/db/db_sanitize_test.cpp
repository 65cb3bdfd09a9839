// The offline rollback sanitiser: which files and versions it accepts, what it clears and audits, that the
// credentials leave the file, and that a refused audit event leaves every row as it was.
#include "step_fixture.h"

#include <unistd.h>

namespace db_sanitize_test {

namespace {

using SanitizeFrom80Test = StepFromVersionTest<80>;

// The counts start at -1, which no test expects, so an expected 0 proves that the call wrote its
// out parameters, also when it refused the file.
struct Counts {
    bool ok = false;
    qint64 records = -1;
    qint64 tenants = -1;
    QString err;
};

class SanitizeTest : public DbFixture {
protected:
    void SetUp() override
    {
        DbFixture::SetUp();
        config.nodeId = QStringLiteral("rollback-snapshot");
    }
    // Runs the sanitiser on config.dbPath through a handle of its own and hands back the result,
    // both counts and the error text together.
    Counts sanitize()
    {
        Counts c;
        {
            // The handle lives in an inner block, so it is destroyed before the thread's
            // connections are released and before a test opens the file again or reads its bytes.
            VyrnDb db(config);
            c.ok = db.sanitizeSchema80Rollback(&c.records, &c.tenants, &c.err);
            // Ties the result to the text: success with a message fails here, and so does a
            // refusal without one. The tests below can therefore check just one of the two.
            EXPECT_EQ(c.ok, c.err.isEmpty()) << c.err.toStdString();
        }
        VyrnDb::releaseThreadConnections();
        return c;
    }
};

// Searches the raw bytes of the database file, the write-ahead log and the rollback journal. A
// value that SQL no longer returns can still sit in a free page or in a log, so a SELECT would not
// prove that it is gone.
bool filesContain(const QString& dbPath, const QByteArray& text)
{
    for (const char* suffix : {"", "-wal", "-journal"})
        if (fileBytes(dbPath + QLatin1String(suffix)).contains(text))
            return true;
    return false;
}

// Joins nine columns of each sanitiser event into one text, in the order of writing. In SQL a NULL
// joined with || makes the whole result NULL, so an unset column cannot match an expected line.
const char kSanitizedAudit[] =
    "SELECT corp_id || '|' || tenant_id || '|' || node_id || '|' || sensitivity_level || '|' || event_category || "
    "'|' || action_key || '|' || severity || '|' || status || '|' || details_json FROM audit_event "
    "WHERE event_type = 'storage.object_backend.rollback_sanitized' ORDER BY id";

} // namespace

TEST_F(SanitizeTest, FilesThatAreNotAPlainDatabaseAreRefusedUntouched)
{
    // This database holds version 80 and serves as the target of the symlink case. Its hash is
    // taken before the loop, so a write that went through the link would show at the end.
    const QString real = dir.filePath(QStringLiteral("real.db"));
    ASSERT_EQ(makeVersionOnlyDb(real, {80}), QString());
    const QByteArray before = fileSha256(real);
    const struct {
        const char* name;
        std::function<void(const QString&)> make;
    } cases[] = {
        {"missing", [](const QString&) {}},
        {"empty", [](const QString& p) { ASSERT_TRUE(writeTextFile(p, QByteArray())); }},
        {"symlink", [&](const QString& p) { ASSERT_EQ(::symlink(QFile::encodeName(real).constData(),
                                                                QFile::encodeName(p).constData()), 0); }},
        {"directory", [](const QString& p) { ASSERT_TRUE(QDir().mkpath(p)); }},
    };
    // All four cases must end in the same error with both counts at 0, so the reason for the
    // refusal (missing, empty, link or directory) is not told apart.
    for (const auto& c : cases) {
        config.dbPath = dir.filePath(QStringLiteral("case-%1.db").arg(QLatin1String(c.name)));
        c.make(config.dbPath);
        const Counts r = sanitize();
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.err, QStringLiteral("schema80_rollback_database_invalid")) << c.name;
        EXPECT_EQ(r.records, 0) << c.name;
        EXPECT_EQ(r.tenants, 0) << c.name;
    }
    // Opening a missing path with SQLite normally creates it. A refusal that came only after the
    // open could leave a new file here.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("case-missing.db"))));
    EXPECT_EQ(fileSha256(real), before);
}

TEST_F(SanitizeTest, VersionsOutsideTheRangeOrWithoutTheTableAreRefused)
{
    // The number in the error is the highest recorded version: {87, 88} reports 88, and a database
    // with no version at all reports 0. A number below 80 is not refused for that alone, since the
    // version 40 backup further down is accepted.
    for (const auto& [versions, expected] :
         std::vector<std::pair<QList<int>, QString>>{{{79}, QStringLiteral("schema80_rollback_version_invalid:79")},
                                                    {{87, 88}, QStringLiteral("schema80_rollback_version_invalid:88")},
                                                    {{39}, QStringLiteral("schema80_rollback_version_invalid:39")},
                                                    {{}, QStringLiteral("schema80_rollback_version_invalid:0")}}) {
        // Gives each case its own file. An empty list has no last element, hence the 0, which
        // makes v0.db.
        config.dbPath = dir.filePath(QStringLiteral("v%1.db").arg(versions.isEmpty() ? 0 : versions.last()));
        ASSERT_EQ(makeVersionOnlyDb(config.dbPath, versions), QString());
        const Counts r = sanitize();
        EXPECT_EQ(r.err, expected);
    }
}

TEST_F(SanitizeTest, ACurrentDatabaseWithoutTheTableSucceedsWithNothingToDo)
{
    ASSERT_TRUE(initDb());
    const Counts r = sanitize();
    EXPECT_TRUE(r.ok) << r.err.toStdString();
    // Having nothing to clear counts as success, and the counts must be set to 0, not left at -1.
    EXPECT_EQ(r.records, 0);
    EXPECT_EQ(r.tenants, 0);
}

TEST_F(SanitizeTest, AnOlderBackupIsSanitisedWithTheAuditColumnsItHas)
{
    ASSERT_EQ(runSqlFile(config.dbPath, fixtureV40Path()), QString());
    // Shows that the secret is findable in the raw files to begin with. Without this the searches
    // after the run would pass on a fixture that never held it.
    ASSERT_TRUE(filesContain(config.dbPath, "FIXTURE-SECRET-1"));
    const Counts r = sanitize();
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    EXPECT_EQ(r.records, 1);
    EXPECT_EQ(r.tenants, 1);
    DbInspector in(config.dbPath);
    // Leaves out sensitivity_level, event_category and action_key, which kSanitizedAudit reads, so
    // the check does not depend on the older table having them.
    EXPECT_EQ(in.column(QStringLiteral("SELECT event_type || '|' || corp_id || '|' || tenant_id || '|' || node_id || "
                                       "'|' || severity || '|' || status || '|' || details_json FROM audit_event")),
              QStringList{"storage.object_backend.rollback_sanitized|corp-a|1|rollback-snapshot|info|success|"
                          "{\"retiredBackendCount\":1}"});
    // The expected "--00|unconfigured" reads as NULL endpoint, NULL secret, secret_key_set 0,
    // enabled 0, then the status.
    EXPECT_EQ(in.column(QStringLiteral("SELECT IFNULL(endpoint, '-') || IFNULL(secret_key, '-') || secret_key_set || "
                                       "enabled || '|' || status FROM object_storage_backend")),
              QStringList{"--00|unconfigured"});
    // The backup stays at version 40: sanitising must not migrate it on the way.
    EXPECT_EQ(in.column(QStringLiteral("SELECT MAX(version) FROM schema_version")), QStringList{"40"});
    EXPECT_FALSE(filesContain(config.dbPath, "FIXTURE-SECRET-1"));
    EXPECT_FALSE(filesContain(config.dbPath, "FIXTURE-ACCESS-1"));
}

namespace {

// Works on the version 80 database of its base fixture, where a handle may already be open. Its
// sanitize() replaces that handle with one on a configuration made for the run.
class SanitizeSnapshotTest : public SanitizeFrom80Test {
protected:
    Counts sanitize()
    {
        // The fixture's own handle goes first and then the thread's connections, so the sanitiser
        // starts on a connection opened for its own configuration.
        db.reset();
        VyrnDb::releaseThreadConnections();
        Counts c;
        // A fresh configuration that gets just the path and the node id. That id is the one the
        // audit rows must carry, as the expected lines below show.
        VyrnConfig snapshot;
        snapshot.dbPath = config.dbPath;
        snapshot.nodeId = QStringLiteral("rollback-snapshot");
        {
            VyrnDb handle(snapshot);
            c.ok = handle.sanitizeSchema80Rollback(&c.records, &c.tenants, &c.err);
            EXPECT_EQ(c.ok, c.err.isEmpty()) << c.err.toStdString();
        }
        VyrnDb::releaseThreadConnections();
        return c;
    }
    // Eight fields per row, split by '|', with updated_at as field 7. IFNULL turns a NULL into
    // '-', because one bare NULL would blank the whole line.
    QStringList backendRows()
    {
        return rows(QStringLiteral("SELECT corp_id || '|' || IFNULL(tenant_id, '-') || '|' || IFNULL(endpoint, '-') || "
                                   "'|' || IFNULL(secret_key, '-') || '|' || secret_key_set || '|' || enabled || '|' || "
                                   "IFNULL(status, '-') || '|' || updated_at FROM object_storage_backend ORDER BY id"));
    }
};

} // namespace

TEST_F(SanitizeSnapshotTest, ConfiguredRowsAreClearedAndAuditedPerGroupAndASecondRunFindsNothing)
{
    // corp-a: the fixture's row (tenant 1) and one named only by its corp whose only value is the enabled flag;
    // corp-b's tenant is disabled, which does not stop the row from taking its id; an unconfigured row stays as
    // it is.
    sql(QStringLiteral("INSERT INTO object_storage_backend(corp_id, tenant_id, enabled, status, updated_at) VALUES "
                       "('corp-a', NULL, 1, 'configured', 5), ('corp-b', NULL, 0, 'idle', 6)"));
    sql(QStringLiteral("INSERT INTO object_storage_backend(corp_id, tenant_id, bucket, status, updated_at) VALUES "
                       "('corp-b', NULL, 'bucket-b', 'configured', 7)"));
    const Counts r = sanitize();
    ASSERT_TRUE(r.ok) << r.err.toStdString();
    // Three rows are cleared, two of corp-a and one of corp-b, but they form two groups. The first
    // corp-a row names tenant 1 and the second names just the corp, and they still count as one
    // tenant.
    EXPECT_EQ(r.records, 3);
    EXPECT_EQ(r.tenants, 2);
    const QStringList cleared = backendRows();
    ASSERT_EQ(cleared.size(), 4);
    // In id order the rows are the fixture's, corp-a with the flag, corp-b idle and corp-b with
    // the bucket. Index 2 is the idle one and is checked on its own.
    for (int i : {0, 1, 3}) {
        EXPECT_TRUE(cleared.at(i).contains(QStringLiteral("|-|-|0|0|unconfigured|"))) << cleared.at(i).toStdString();
        // The inserted rows had 5 and 7 here, so a value above one thousand million shows that
        // clearing stamped the row anew.
        EXPECT_GT(cleared.at(i).section(u'|', 7).toLongLong(), 1000000000);
    }
    EXPECT_EQ(cleared.at(2), QStringLiteral("corp-b|-|-|-|0|0|idle|6"));
    // The corp-b row had no tenant_id, so the 2 in its event was looked up from the corp.
    EXPECT_EQ(rows(QString::fromLatin1(kSanitizedAudit)),
              (QStringList{"corp-a|1|rollback-snapshot|restricted|system|storage.backend.retire|info|success|"
                           "{\"retiredBackendCount\":2}",
                           "corp-b|2|rollback-snapshot|restricted|system|storage.backend.retire|info|success|"
                           "{\"retiredBackendCount\":1}"}));
    EXPECT_EQ(recordedVersion(), 80);
    EXPECT_FALSE(filesContain(config.dbPath, "FIXTURE-SECRET-1"));

    // Compares the whole content, so a second run that added an audit event or touched updated_at
    // again would show.
    const std::string after = dumpDatabaseContent(config.dbPath);
    const Counts again = sanitize();
    ASSERT_TRUE(again.ok) << again.err.toStdString();
    EXPECT_EQ(again.records, 0);
    EXPECT_EQ(again.tenants, 0);
    EXPECT_EQ(dumpDatabaseContent(config.dbPath), after);
}

TEST_F(SanitizeSnapshotTest, AnOrphanCorpFailsTheAuditAndNothingIsCleared)
{
    // No tenant exists for this corp, so its audit event cannot be attributed. The fixture's own
    // row could be audited and is there to show that it is not cleared alone.
    sql(QStringLiteral("INSERT INTO object_storage_backend(corp_id, tenant_id, secret_key, updated_at) "
                       "VALUES('corp-gone', NULL, 'ORPHAN-SECRET', 1)"));
    const QStringList before = backendRows();
    const Counts r = sanitize();
    EXPECT_EQ(r.err, QStringLiteral("schema80_rollback_object_storage_audit_failed:corp_not_found"));
    EXPECT_EQ(r.records, 0);
    EXPECT_EQ(r.tenants, 0);
    EXPECT_EQ(backendRows(), before);
    // No event remains for corp-a either, whichever group came first: clearing and auditing
    // succeed or fail as a whole.
    EXPECT_EQ(rows(QString::fromLatin1(kSanitizedAudit)), QStringList());
}

TEST_F(SanitizeSnapshotTest, AForeignKeyViolationAnywhereRollsTheClearingBack)
{
    // User 99 does not exist, and the table has nothing to do with storage backends. The check
    // therefore covers the whole database, not just the rows the sanitiser touches.
    sql(QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(99, 1)"));
    const QStringList before = backendRows();
    const Counts r = sanitize();
    // Just the start of the text is compared, up to the table name; what follows the last colon is
    // left open.
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("schema80_rollback_foreign_key_violation:user_role:")))
        << r.err.toStdString();
    EXPECT_EQ(backendRows(), before);
    EXPECT_EQ(rows(QString::fromLatin1(kSanitizedAudit)), QStringList());
}

}  // namespace db_sanitize_test

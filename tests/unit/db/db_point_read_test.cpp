// Raw point reads kept with their connection: prepared once per connection, reset when the read ends (so the
// connection is clean enough to be handed on), finalized with the connection, and errors reported the way
// QSqlQuery reports them.
#include "db_test_util.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_point_read.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QSqlDriver>

#include <sqlite3.h>

namespace
{

const char kByKey[] = "SELECT k, name, n, data FROM t WHERE k=?";
const char kFrom[] = "SELECT k FROM t WHERE k>=? ORDER BY k";

class PointReadTest : public DbFixture
{
  protected:
    void SetUp() override
    {
        DbFixture::SetUp();
        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
        {
            VyrnDb db(config);
            ASSERT_TRUE(db.open());
            QSqlQuery q(db.database());
            ASSERT_TRUE(
                q.exec(QStringLiteral("CREATE TABLE t(k INTEGER PRIMARY KEY, name TEXT, n INTEGER, data BLOB)")));
            ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO t VALUES(1, 'één ✓', 42, x'00ff'), (2, NULL, NULL, NULL), "
                                              "(3, 'three', -7, x'')")));
        }
        VyrnDb::releaseThreadConnections();
    }
    // Open descriptors of this process on the database file.
    int openDescriptorsOnDatabase() const
    {
        const QString target = QFileInfo(config.dbPath).canonicalFilePath();
        int n = 0;
        QDirIterator it(QStringLiteral("/proc/self/fd"), QDir::System | QDir::Files | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            it.next();
            if (it.fileInfo().symLinkTarget() == target)
                ++n;
        }
        return n;
    }
};

}  // namespace

TEST_F(PointReadTest, ReadsColumnsAsTheirTypes)
{
    VyrnDb db(config);
    ASSERT_TRUE(db.open());
    {
        VyrnPointRead r(db.database(), kByKey);
        ASSERT_TRUE(r.isPrepared());
        r.bind(1, qint64(1));
        ASSERT_TRUE(r.next());
        EXPECT_EQ(r.int64(0), 1);
        EXPECT_EQ(r.text(1), QStringLiteral("één ✓"));
        EXPECT_EQ(r.utf8(1), QStringLiteral("één ✓").toUtf8());
        EXPECT_EQ(r.int64(2), 42);
        EXPECT_EQ(r.text(2), QStringLiteral("42"));
        EXPECT_EQ(r.utf8(2), QByteArrayView("42"));
        EXPECT_EQ(r.blob(3), QByteArray::fromHex("00ff"));
        EXPECT_EQ(r.blobView(3), QByteArray::fromHex("00ff"));
        EXPECT_EQ(r.byteCount(3), 2);
        EXPECT_FALSE(r.isNull(1));
        EXPECT_FALSE(r.next());
        EXPECT_FALSE(r.failed());
        // A new binding starts the statement over.
        r.bind(1, 2);
        ASSERT_TRUE(r.next());
        EXPECT_TRUE(r.isNull(1));
        EXPECT_TRUE(r.text(1).isEmpty());
        EXPECT_TRUE(r.utf8(1).isEmpty());
        EXPECT_EQ(r.int64(2), 0);
        EXPECT_EQ(r.byteCount(3), 0);
        EXPECT_TRUE(r.blobView(3).isNull());
    }
    VyrnPointRead byName(db.database(), "SELECT k FROM t WHERE name=?");
    byName.bind(1, QStringLiteral("één ✓"));
    ASSERT_TRUE(byName.next());
    EXPECT_EQ(byName.int64(0), 1);
    // Bytes bind as a blob, an empty one as the empty blob, a null one as NULL (as QSqlQuery binds them).
    const std::vector<std::pair<QByteArray, qint64>> blobs{
        {QByteArray::fromHex("00ff"), 1}, {QByteArray(""), 3}, {QByteArray(), 2}};
    for (const auto& [bytes, key] : blobs) {
        VyrnPointRead byData(db.database(), "SELECT k FROM t WHERE data IS ?");
        byData.bind(1, bytes);
        ASSERT_TRUE(byData.next()) << key;
        EXPECT_EQ(byData.int64(0), key);
    }
    // A null string is NULL, an empty one ''.
    VyrnPointRead nullName(db.database(), "SELECT COUNT(*) FROM t WHERE name IS ?");
    nullName.bind(1, QString());
    ASSERT_TRUE(nullName.next());
    EXPECT_EQ(nullName.int64(0), 1);
    nullName.bind(1, QStringLiteral(""));
    ASSERT_TRUE(nullName.next());
    EXPECT_EQ(nullName.int64(0), 0);
}

TEST_F(PointReadTest, StatementIsPreparedOncePerConnectionAndResetAfterEachRead)
{
    QString first;
    VyrnDb::setStatementCountingForTesting(true);
    qint64 laterPrepares = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const qint64 before = VyrnDb::freshStatementRunsForTesting();
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        if (round == 0)
            first = db.name();
        // The connection comes back only when the previous read left no statement running.
        EXPECT_EQ(db.name(), first);
        {
            VyrnPointRead r(db.database(), kFrom);
            r.bind(1, qint64(1));
            ASSERT_TRUE(r.next());  // left with rows unread
            EXPECT_EQ(r.int64(0), 1);
        }
        {
            // Bindings were cleared: the parameter is NULL, which matches nothing.
            VyrnPointRead r(db.database(), kFrom);
            EXPECT_FALSE(r.next());
            EXPECT_FALSE(r.failed());
        }
        EXPECT_EQ(VyrnPointRead::keptStatementCountForTesting(db.database()), 1);
        if (round > 0)
            laterPrepares += VyrnDb::freshStatementRunsForTesting() - before;
    }
    VyrnDb::setStatementCountingForTesting(false);
    EXPECT_EQ(laterPrepares, 0);
}

TEST_F(PointReadTest, TheSameTextReadTwiceAtOnceGetsAStatementOfItsOwn)
{
    VyrnDb db(config);
    ASSERT_TRUE(db.open());
    VyrnPointRead outer(db.database(), kFrom);
    outer.bind(1, qint64(1));
    ASSERT_TRUE(outer.next());
    {
        VyrnPointRead inner(db.database(), kFrom);
        inner.bind(1, qint64(3));
        ASSERT_TRUE(inner.next());
        EXPECT_EQ(inner.int64(0), 3);
        EXPECT_FALSE(inner.next());
    }
    ASSERT_TRUE(outer.next());
    EXPECT_EQ(outer.int64(0), 2);
    EXPECT_EQ(VyrnPointRead::keptStatementCountForTesting(db.database()), 1);
}

TEST_F(PointReadTest, ClosingTheConnectionFinalizesItsStatements)
{
    const int before = openDescriptorsOnDatabase();
    QString name;
    {
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        name = db.name();
        for (const char* sql : {kByKey, kFrom}) {
            VyrnPointRead r(db.database(), sql);
            r.bind(1, qint64(1));
            ASSERT_TRUE(r.next());
        }
        EXPECT_EQ(VyrnPointRead::keptStatementCountForTesting(db.database()), 2);
    }
    EXPECT_GT(openDescriptorsOnDatabase(), before);  // idle, still open
    VyrnDb::releaseThreadConnections();
    EXPECT_FALSE(QSqlDatabase::connectionNames().contains(name));
    // A statement left alive would have made SQLite refuse the close and keep the file open.
    EXPECT_EQ(openDescriptorsOnDatabase(), before);
}

TEST_F(PointReadTest, ForeignConnectionsGetStatementsOfTheirOwn)
{
    DbInspector in(config.dbPath);
    {
        VyrnPointRead r(in.db(), kByKey);
        r.bind(1, qint64(3));
        ASSERT_TRUE(r.next());
        EXPECT_EQ(r.text(1), QStringLiteral("three"));
    }
    EXPECT_EQ(VyrnPointRead::keptStatementCountForTesting(in.db()), 0);
    // Nothing of ours is left on it.
    const QVariant v = in.db().driver()->handle();
    ASSERT_STREQ(v.typeName(), "sqlite3*");
    EXPECT_EQ(sqlite3_next_stmt(*static_cast<sqlite3* const*>(v.constData()), nullptr), nullptr);
}

TEST_F(PointReadTest, ErrorsCarrySqliteTextAndCode)
{
    QString name;
    {
        VyrnDb db(config);
        ASSERT_TRUE(db.open());
        name = db.name();
        {
            VyrnPointRead r(db.database(), "SELECT k FROM missing_table WHERE k=?");
            EXPECT_FALSE(r.isPrepared());
            EXPECT_FALSE(r.next());
            EXPECT_EQ(r.lastError().nativeErrorCode(), QStringLiteral("1"));
            EXPECT_TRUE(sqliteErrorText(r.lastError()).contains(QStringLiteral("no such table: missing_table")))
                << sqliteErrorText(r.lastError()).toStdString();
        }
        EXPECT_EQ(VyrnPointRead::keptStatementCountForTesting(db.database()), 0);
        {
            // Fails while stepping, not while preparing.
            VyrnPointRead r(db.database(), "SELECT abs(-9223372036854775807 - k) FROM t WHERE k=?");
            ASSERT_TRUE(r.isPrepared());
            r.bind(1, qint64(1));
            EXPECT_FALSE(r.next());
            EXPECT_TRUE(r.failed());
            EXPECT_EQ(r.lastError().nativeErrorCode(), QStringLiteral("1"));
            EXPECT_EQ(r.lastError().databaseText(), QStringLiteral("integer overflow"));
            // A fresh binding clears the failure.
            r.bind(1, qint64(3));
            EXPECT_FALSE(r.failed());
        }
    }
    // The failed read was reset too: the connection is handed on.
    VyrnDb db(config);
    ASSERT_TRUE(db.open());
    EXPECT_EQ(db.name(), name);
}

// A database whose volume runs out of space, on a real (small tmpfs) volume: the write SQLite could not make blocks
// the node's writes and is answered as the database volume's storage refusal; the first write that goes through
// once there is room ends the block.
#include "db_test_util.h"

#include "core/vyrn_database_storage.h"
#include "core/vyrn_http_reply.h"
#include "db/vyrn_log_write_batch.h"
#include "support/tmpfs_mount.h"

#include <sqlite3.h>

#include <QJsonDocument>
#include <QJsonObject>

namespace
{

TEST(DatabaseFullVolume, AWriteThatFindsNoRoomBlocksTheNodeUntilOneGoesThrough)
{
    VyrnDb::configureSqliteProcess();
    ASSERT_TRUE(vyrnInstallLogWriteBatching());
    resetDatabaseWriteStateForTesting();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    zulvas_test::TmpfsMount volume;
    QString why;
    if (!volume.mount(dir.path(), 1024 * 1024, &why))
        GTEST_SKIP() << why.toStdString();
    setDatabaseStorageRoot(volume.dir());

    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2((volume.dir() + QStringLiteral("/full.db")).toLocal8Bit().constData(), &h,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
              SQLITE_OK);
    auto exec = [h](const char* sql) { return sqlite3_exec(h, sql, nullptr, nullptr, nullptr); };
    ASSERT_EQ(exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v BLOB); PRAGMA wal_checkpoint(TRUNCATE);"), SQLITE_OK);
    ASSERT_GT(volume.fill(), 0);

    // 256 KiB of new pages cannot be written: SQLite says SQLITE_FULL with its own text.
    const int full = exec("INSERT INTO t VALUES(randomblob(262144))");
    EXPECT_EQ(full & 0xff, SQLITE_FULL) << sqlite3_errmsg(h);
    const QString sqliteText = QString::fromUtf8(sqlite3_errmsg(h));
    const std::optional<DatabaseWriteBlock> block = databaseWriteBlock();
    ASSERT_TRUE(block);
    EXPECT_GT(block->requiredBytes, 0);
    EXPECT_LT(block->availableBytes, 262144);

    const VyrnHttpResponse reply =
        httpErrorResponse(QStringLiteral("manifest_commit_tx_commit_failed:") + sqliteText, 500);
    EXPECT_EQ(reply.status, 507);
    const QJsonObject body = QJsonDocument::fromJson(reply.body).object();
    EXPECT_EQ(body.value("code").toString(), QStringLiteral("storage_metadata_unavailable"));
    EXPECT_EQ(body.value("volumeRole").toString(), QStringLiteral("database"));
    EXPECT_TRUE(body.value("retryable").toBool());
    EXPECT_FALSE(reply.body.contains(sqliteText.toUtf8())) << reply.body.constData();

    // Room again: the same write goes through at once and the node takes writes.
    ASSERT_TRUE(volume.removeFiller());
    EXPECT_EQ(exec("INSERT INTO t VALUES(randomblob(262144))"), SQLITE_OK) << sqlite3_errmsg(h);
    EXPECT_FALSE(databaseWriteBlock());
    sqlite3_close_v2(h);
    resetDatabaseWriteStateForTesting();
}

}  // namespace

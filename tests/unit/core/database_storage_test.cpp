// The database's volume refusing writes: the error reply answers the failed operation as the storage refusal of the
// "database" volume (507, no SQLite text), the node stays blocked until a write goes through, and that write wakes
// the finalize worker.
#include "core/vyrn_database_storage.h"
#include "core/vyrn_finalize_wake.h"
#include "core/vyrn_http_reply.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cerrno>
#include <thread>

namespace {

class DatabaseStorage : public ::testing::Test {
protected:
    void SetUp() override { resetDatabaseWriteStateForTesting(); }
    void TearDown() override
    {
        setFinalizeWakeHandler({});
        resetDatabaseWriteStateForTesting();
    }
    static QJsonObject bodyOf(const VyrnHttpResponse& reply) { return QJsonDocument::fromJson(reply.body).object(); }
};

TEST_F(DatabaseStorage, AFullDatabaseIsAnsweredAsTheDatabaseVolumesStorageRefusal)
{
    struct Case {
        QString errorText;
        int status;
        int answered;
    };
    const Case cases[] = {
        {"account_quota_reservation_commit_failed:database or disk is full Unable to commit transaction", 500, 507},
        {"manifest_commit_tx_commit_failed:database or disk is full", 500, 507},
        {"authentication_store_failed:Database or disk is full", 503, 507},
        // SQLite's text names the cause whatever status the operation chose for its failed step.
        {"tx_commit_failed:database or disk is full Unable to fetch row", 409, 507},
        {"state_conflict:database or disk is full", 400, 507},
        {"task_not_found:database or disk is full", 399, 399},
        // A storage code keeps its own refusal.
        {"storage_reservation_owner_mismatch:database or disk is full", 409, 409},
        {"other_step_failed:no such table: x", 500, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorText.toStdString());
        const VyrnHttpResponse reply = httpErrorResponse(c.errorText, c.status);
        EXPECT_EQ(reply.status, c.answered);
        const QJsonObject body = bodyOf(reply);
        if (c.answered != 507) {
            EXPECT_NE(body.value("volumeRole").toString(), QStringLiteral("database"));
            EXPECT_TRUE(body.value("err").toString().startsWith(c.errorText.section(QLatin1Char(':'), 0, 0)));
            continue;
        }
        EXPECT_EQ(body.value("err").toString(), QStringLiteral("storage_metadata_unavailable"));
        EXPECT_EQ(body.value("code").toString(), QStringLiteral("storage_metadata_unavailable"));
        EXPECT_EQ(body.value("volumeRole").toString(), QStringLiteral("database"));
        EXPECT_TRUE(body.value("retryable").toBool());
        EXPECT_TRUE(body.contains("requiredBytes") && body.contains("availableBytes") && body.contains("message"));
        EXPECT_FALSE(reply.body.toLower().contains("disk is full")) << reply.body.constData();
        EXPECT_FALSE(reply.body.contains("commit")) << reply.body.constData();
    }
}

TEST_F(DatabaseStorage, ARefusedWriteBlocksTheNodeUntilAWriteGoesThroughAndThatWakesTheFinalize)
{
    std::atomic<int> wakes{0};
    setFinalizeWakeHandler([&wakes] { wakes.fetch_add(1); });
    setDatabaseStorageRoot(QStringLiteral("/"));

    // An I/O error that is not a full volume changes nothing.
    noteDatabaseWriteRefused(4096, EIO);
    EXPECT_FALSE(databaseWriteBlock());
    EXPECT_EQ(httpErrorResponse(QStringLiteral("manifest_commit_tx_commit_failed:disk I/O error"), 500).status, 500);

    noteDatabaseWriteRefused(8192, ENOSPC);
    const std::optional<DatabaseWriteBlock> block = databaseWriteBlock();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->requiredBytes, 8192);
    EXPECT_GT(block->sinceEpochSeconds, 0);

    // This thread met the refusal: its failed operation is the storage refusal even when the text does not say so
    // (a quota's EDQUOT comes as "disk I/O error"), with the refused write's size; the mark is taken with it.
    const VyrnHttpResponse reply = httpErrorResponse(QStringLiteral("manifest_commit_tx_commit_failed:disk I/O error"), 500);
    EXPECT_EQ(reply.status, 507);
    EXPECT_EQ(bodyOf(reply).value("requiredBytes").toInteger(), 8192);
    EXPECT_EQ(bodyOf(reply).value("volumeRole").toString(), QStringLiteral("database"));
    EXPECT_EQ(httpErrorResponse(QStringLiteral("unrelated_failed:x"), 500).status, 500);
    // Below 500 the operation decided its answer: the mark alone does not make it a storage refusal, nor is taken.
    noteDatabaseWriteRefused(8192, ENOSPC);
    EXPECT_EQ(httpErrorResponse(QStringLiteral("task_state_conflict"), 409).status, 409);
    EXPECT_EQ(httpErrorResponse(QStringLiteral("unrelated_failed:x"), 500).status, 507);

    // Another thread that never met a refusal keeps its own 500s.
    int otherStatus = 0;
    std::thread([&otherStatus] { otherStatus = httpErrorResponse(QStringLiteral("unrelated_failed:x"), 500).status; })
        .join();
    EXPECT_EQ(otherStatus, 500);
    EXPECT_EQ(wakes.load(), 0);

    // The first write that goes through, on any thread, ends the block once and wakes the finalize worker.
    std::thread([] { noteDatabaseWriteAccepted(); }).join();
    EXPECT_FALSE(databaseWriteBlock());
    EXPECT_EQ(wakes.load(), 1);
    noteDatabaseWriteAccepted();
    EXPECT_EQ(wakes.load(), 1);
}

TEST_F(DatabaseStorage, AWriteThatGoesThroughTakesTheThreadsMark)
{
    noteDatabaseWriteRefused(4096, EDQUOT);
    noteDatabaseWriteAccepted();
    EXPECT_EQ(httpErrorResponse(QStringLiteral("later_step_failed:x"), 500).status, 500);
}

TEST_F(DatabaseStorage, ABlockThatComesAndGoesIsLoggedOnceAMinute)
{
    zulvas_test::LogCapture log;
    // A nearly full volume: some writes fit into pages the files already have, others do not.
    for (int i = 0; i < 5; ++i) {
        noteDatabaseWriteRefused(4096, ENOSPC);
        noteDatabaseWriteAccepted();
    }
    EXPECT_EQ(log.countContaining(QStringLiteral("database volume refuses writes")), 1) << log.all().toStdString();
    EXPECT_EQ(log.countContaining(QStringLiteral("database volume takes writes again")), 1) << log.all().toStdString();
    EXPECT_FALSE(databaseWriteBlock());
}

}  // namespace

// The approval write transaction (busy retries, a failed commit rolled back) and the event writer.
#include "approval_fixture.h"

#include "approval/vyrn_approval_transaction.h"

#include <gtest/gtest.h>

#include <QSqlError>
#include <QSqlQuery>

#include <vector>

namespace {

using zulvas_test::ApprovalDbTest;

// Exercises approval transactions and event writing against a real SQLite file, using two fixtures
// on a shared base. The transaction tests block a begin by holding the write lock on one
// connection while another tries to start, and make a commit fail through a postponed foreign key
// check. The event tests call the service, then read the stored row back by column position.
// Teardown has to drop the second connection before the base fixture cleans up.
class ApprovalTransactionTest : public ApprovalDbTest {
protected:
    void TearDown() override
    {
        // The name is set only by rawConnection(), so a test that never opened a second connection
        // skips this block.
        if (!rawName.isEmpty()) {
            // Passing false fetches the connection without reopening it. The temporary handle dies
            // at the end of the statement, as removeDatabase() needs: Qt warns and leaves queries
            // unusable if a handle is still alive.
            QSqlDatabase::database(rawName, false).close();
            QSqlDatabase::removeDatabase(rawName);
        }
        ApprovalDbTest::TearDown();
    }
    // A second connection to the same file that reports a busy database at once.
    QSqlDatabase rawConnection()
    {
        rawName = QStringLiteral("approval-tx-raw");
        {
            QSqlDatabase raw = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), rawName);
            raw.setDatabaseName(config.dbPath);
            // With a zero timeout SQLite reports the lock at once instead of waiting inside the
            // driver, so the only waits are those handed to the callback.
            raw.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
            EXPECT_TRUE(raw.open()) << raw.lastError().text().toStdString();
        }
        // The setup handle went out of scope with the inner block; the caller gets a new handle to
        // the connection that is already open.
        return QSqlDatabase::database(rawName, false);
    }
    QVariant one(const QString& sql, const QVariantList& values = {}) { return seed.exec(sql, values); }

    QString rawName;
};

TEST_F(ApprovalTransactionTest, BeginRetriesTenTimesWhileTheDatabaseIsBusy)
{
    QSqlDatabase own = db();
    QSqlQuery holder(own);
    // IMMEDIATE takes the write lock right away, without needing a write first, so a begin on the
    // other connection finds the database busy.
    ASSERT_TRUE(holder.exec(QStringLiteral("BEGIN IMMEDIATE")));

    QSqlDatabase other = rawConnection();
    std::vector<int> sleeps;
    QString err;
    int status = 0;
    // The callback records each requested wait instead of sleeping, which keeps the test fast and
    // makes the delays checkable.
    EXPECT_FALSE(beginApprovalTransaction(other, QStringLiteral("approval_tx_begin_failed"), &err, &status,
                                          [&sleeps](int ms) { sleeps.push_back(ms); }));
    // Ten attempts have nine gaps. The wait grows by 50 ms each time, from 50 up to 450, and none
    // follows the last failure.
    EXPECT_EQ(sleeps, (std::vector<int>{50, 100, 150, 200, 250, 300, 350, 400, 450}));
    EXPECT_TRUE(err.startsWith(QStringLiteral("approval_tx_begin_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("lock"), Qt::CaseInsensitive)) << err.toStdString();
    EXPECT_EQ(status, 500);

    // Released between attempts: the next attempt begins.
    sleeps.clear();
    err.clear();
    // Ends the first lock and takes a fresh one, so the first attempt of the next call is blocked
    // again.
    ASSERT_TRUE(holder.exec(QStringLiteral("COMMIT")));
    ASSERT_TRUE(holder.exec(QStringLiteral("BEGIN IMMEDIATE")));
    bool released = false;
    EXPECT_TRUE(beginApprovalTransaction(other, QStringLiteral("approval_tx_begin_failed"), &err, &status,
                                         [&](int ms) {
                                             sleeps.push_back(ms);
                                             // The lock is given up inside the wait: attempt one
                                             // fails, the 50 ms callback commits, attempt two
                                             // succeeds. The flag prevents a second COMMIT, which
                                             // would fail with no transaction open.
                                             if (!released)
                                                 released = holder.exec(QStringLiteral("COMMIT"));
                                         }))
        << err.toStdString();
    EXPECT_EQ(sleeps, std::vector<int>{50});
    // The successful begin left a transaction open on this connection, so it is ended before
    // teardown closes it.
    rollbackApprovalTransaction(other);
}

TEST_F(ApprovalTransactionTest, AFailedCommitIsRolledBackAndLeavesNoTransactionOpen)
{
    QSqlDatabase own = db();
    QString err;
    int status = 0;
    ASSERT_TRUE(beginApprovalTransaction(own, QStringLiteral("approval_tx_begin_failed"), &err, &status));
    QSqlQuery q(own);
    // Postpones foreign key checks to COMMIT, so the insert below passes and the commit is what
    // fails. SQLite resets this setting at every COMMIT or ROLLBACK, so it must be set inside the
    // transaction.
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA defer_foreign_keys = ON")));
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO approval_step(request_id, status, node_id) VALUES('R', 'pending', 987654)")))
        << q.lastError().text().toStdString();

    EXPECT_FALSE(commitApprovalTransaction(own, QStringLiteral("approval_tx_commit_failed"), &err, &status));
    EXPECT_TRUE(err.startsWith(QStringLiteral("approval_tx_commit_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("FOREIGN KEY"))) << err.toStdString();
    EXPECT_EQ(status, 500);

    EXPECT_EQ(one(QStringLiteral("SELECT COUNT(*) FROM approval_step")).toLongLong(), 0);
    err.clear();
    // SQLite keeps a transaction open when COMMIT fails on a postponed foreign key. Without the
    // rollback this begin would be refused as a nested transaction.
    ASSERT_TRUE(beginApprovalTransaction(own, QStringLiteral("again"), &err, &status)) << err.toStdString();
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO approval_event(request_id, event_type, created_at) VALUES('R','x',1)")));
    EXPECT_TRUE(commitApprovalTransaction(own, QStringLiteral("approval_tx_commit_failed"), &err, &status));
    EXPECT_EQ(one(QStringLiteral("SELECT COUNT(*) FROM approval_event")).toLongLong(), 1);
}

class ApprovalEventTest : public ApprovalDbTest {
protected:
    struct Row {
        QVariantList values;
        bool found = false;
    };
    // Returns the newest event of a request, by highest id. If the query fails or finds nothing,
    // `found` stays false and `values` is empty, so tests assert `found` before calling at().
    Row event(const QString& requestId)
    {
        QSqlQuery q(db());
        // The column order is a contract with the tests, which use bare indexes: 0 is the event
        // type, 1 to 6 the actor fields, 7 the source, 8 the comment, 9 the time.
        q.prepare(QStringLiteral("SELECT event_type, actor_user_id, actor_username_snapshot, actor_name_snapshot, "
                                 "actor_display_snapshot, actor_department_snapshot, actor_title_snapshot, "
                                 "actor_organization_info_source, comment, created_at FROM approval_event "
                                 "WHERE request_id=? ORDER BY id DESC LIMIT 1"));
        q.addBindValue(requestId);
        Row r;
        if (q.exec() && q.next()) {
            r.found = true;
            for (int i = 0; i < 10; ++i)
                r.values << q.value(i);
        }
        return r;
    }
};

TEST_F(ApprovalEventTest, WithoutAnActorNothingIsLookedUp)
{
    VyrnApprovalService svc = service();
    QString err;
    int status = 200;
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // Actor 0 means no actor. The request id does not exist, yet the insert succeeds; the same id
    // with a real actor is refused with 404 in the next test.
    ASSERT_TRUE(svc.insertApprovalEvent(QStringLiteral("NO-SUCH"), QStringLiteral("canceled"), 0,
                                        QStringLiteral("task canceled"), &err, &status))
        << err.toStdString();
    const Row r = event(QStringLiteral("NO-SUCH"));
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.values.at(0).toString(), QStringLiteral("canceled"));
    for (int i = 1; i <= 6; ++i)
        EXPECT_TRUE(r.values.at(i).isNull()) << "column " << i;
    EXPECT_EQ(r.values.at(7).toString(), QStringLiteral("not_retained"));
    EXPECT_EQ(r.values.at(8).toString(), QStringLiteral("task canceled"));
    // The clock has whole seconds and was read before the insert, so an equal value is valid.
    EXPECT_GE(r.values.at(9).toLongLong(), before);
}

TEST_F(ApprovalEventTest, AnActorIsSnapshottedInTheRequestsTenant)
{
    const qint64 actor = person(QStringLiteral("amy"), QStringLiteral("Amy"));
    const qint64 other = seed.tenant(QStringLiteral("C2"));
    // This user does exist, but in another tenant, so the refusal below shows that the lookup is
    // bound to the request's tenant.
    const qint64 stranger = seed.user(other, QStringLiteral("C2"), QStringLiteral("stranger"));
    seed.approvalRequest(QStringLiteral("R1"), tenant, QStringLiteral("pending"));
    assertSeeded();
    VyrnApprovalService svc = service();
    QString err;
    int status = 200;
    ASSERT_TRUE(svc.insertApprovalEvent(QStringLiteral("R1"), QStringLiteral("submitted"), actor, QString(), &err,
                                        &status))
        << err.toStdString();
    const Row r = event(QStringLiteral("R1"));
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.values.at(1).toLongLong(), actor);
    EXPECT_EQ(r.values.at(2).toString(), QStringLiteral("amy"));
    EXPECT_EQ(r.values.at(3).toString(), QStringLiteral("Amy"));
    EXPECT_EQ(r.values.at(4).toString(), QStringLiteral("Amy (amy)"));
    EXPECT_TRUE(r.values.at(5).isNull()) << "an empty department is stored as NULL";
    EXPECT_TRUE(r.values.at(6).isNull()) << "an empty title is stored as NULL";
    EXPECT_EQ(r.values.at(7).toString(), QStringLiteral("snapshot"));

    struct Refusal {
        const char* requestId;
        qint64 actor;
        const char* code;
        int status;
    };
    for (const Refusal& f : {Refusal{"NO-SUCH", actor, "approval_event_request_not_found", 404},
                             Refusal{"R1", stranger, "approval_user_snapshot_not_found", 409}}) {
        // Cleared on each pass so that a code left by the previous refusal cannot satisfy the
        // check.
        err.clear();
        EXPECT_FALSE(svc.insertApprovalEvent(QString::fromUtf8(f.requestId), QStringLiteral("submitted"), f.actor,
                                             QString(), &err, &status));
        EXPECT_EQ(err, QString::fromUtf8(f.code));
        EXPECT_EQ(status, f.status);
    }
    // The one row is the earlier success; neither refusal left an event behind.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT COUNT(*) FROM approval_event")), 1);

    // Comes last because it destroys the table. Actor 0 is used afterwards so that the insert
    // itself is what fails, not a lookup.
    QSqlQuery(db()).exec(QStringLiteral("DROP TABLE approval_event"));
    EXPECT_FALSE(svc.insertApprovalEvent(QStringLiteral("R1"), QStringLiteral("submitted"), 0, QString(), &err, &status));
    EXPECT_TRUE(err.startsWith(QStringLiteral("approval_event_insert_failed:"))) << err.toStdString();
    EXPECT_EQ(status, 500);
}

}  // namespace

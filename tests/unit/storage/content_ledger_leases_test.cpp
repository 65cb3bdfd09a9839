// Processing leases and artifact resolution on a real database; resolution against real files under a temporary
// data root and archive root.
#include "ledger_fixture.h"

#include "db/vyrn_db_write_group.h"
#include "db/vyrn_deferred_sync.h"
#include "support/ended_process.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Fixture with two files of one task, each registered as a content object of its own, so that a
// test can tell apart leases one owner holds on different objects.
class LeaseTest : public LedgerTest {
protected:
    void SetUp() override
    {
        LedgerTest::SetUp();
        const qint64 task = addTask();
        object = registeredObject(task, addFile(task));
        otherObject = registeredObject(task, addFile(task));
    }

    // Fixes the lease type and the owner type, so a test varies only object, artifact, owner key
    // and time to live; `objectId` 0 means `object`. The owner type matters: library_stream leases
    // are written on the fixture's own connection, where triggers and change counters of a test
    // can see them. An empty result means failure, with the reason in `err`.
    QString acquire(qint64 artifact, const QString& ownerKey, int ttl, qint64 objectId = 0, QString* err = nullptr)
    {
        return ledger().acquireLease(objectId ? objectId : object, artifact, tenantId, corpId, QStringLiteral("download"),
                                     QStringLiteral("library_stream"), ownerKey, ttl, err);
    }
    // Goes from the text id the service hands out to the numeric row id that `row` takes. The map
    // is a copy of that moment: read it again after each change.
    QVariantMap lease(const QString& leaseId)
    {
        return row(QStringLiteral("processing_lease"),
                   value(QStringLiteral("SELECT id FROM processing_lease WHERE lease_id=?"), {leaseId}).toLongLong());
    }

    qint64 object = 0, otherObject = 0;
};

TEST_F(LeaseTest, AcquireRenewsTheOwnersLeaseInForceAndNeverShortensIt)
{
    QString err;
    const QString id = acquire(0, QStringLiteral("s1"), 600, 0, &err);
    // An assertion that ends the test, because every later comparison is against this id.
    ASSERT_TRUE(QRegularExpression(QStringLiteral("^CL[0-9A-F]{32}$")).match(id).hasMatch()) << err.toStdString();
    QVariantMap r = lease(id);
    // Artifact 0, the whole object, is stored as NULL rather than 0; lookups therefore compare
    // COALESCE(artifact_id,0).
    EXPECT_TRUE(r.value("artifact_id").isNull());
    EXPECT_EQ(r.value("state").toString(), QStringLiteral("active"));
    EXPECT_EQ(r.value("corp_id").toString(), corpId);
    const qint64 created = r.value("created_at").toLongLong();
    EXPECT_EQ(r.value("expires_at").toLongLong() - created, 600);

    // The old heartbeat makes the next acquire due to write. The expiry moves from created + 600
    // to created + 650, so a request for 60 seconds would end earlier than what the lease already
    // has and must leave 650 standing.
    ASSERT_EQ(exec(QStringLiteral("UPDATE processing_lease SET heartbeat_at=1, expires_at=expires_at+50")), QString());
    EXPECT_EQ(acquire(0, QStringLiteral("s1"), 60), id);
    r = lease(id);
    EXPECT_EQ(r.value("expires_at").toLongLong(), created + 650);  // a shorter time to live keeps the expiry
    EXPECT_GE(r.value("heartbeat_at").toLongLong(), created);
    EXPECT_EQ(acquire(-3, QStringLiteral("s1"), 100000), id);  // a negative artifact is the whole object
    // At least, not exactly: the new expiry counts from the second of this call, which may be
    // later than the second of creation.
    EXPECT_GE(lease(id).value("expires_at").toLongLong(), created + 100000);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM processing_lease")), 1);

    // Anything else that differs is another lease.
    EXPECT_NE(acquire(0, QStringLiteral("s2"), 600), id);
    EXPECT_NE(acquire(0, QStringLiteral("s1"), 600, otherObject), id);
    EXPECT_NE(ledger().acquireLease(object, 0, tenantId, corpId, QStringLiteral("preview"),
                                    QStringLiteral("library_stream"), QStringLiteral("s1"), 600),
              id);
    EXPECT_NE(ledger().acquireLease(object, 0, tenantId, corpId, QStringLiteral("download"),
                                    QStringLiteral("archive_stream"), QStringLiteral("s1"), 600),
              id);
    // The first lease plus four more, each differing from it in one thing: owner key, object,
    // lease type or owner type.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM processing_lease")), 5);
}

// Relies on SQLite's total_changes(), which counts the rows changed through this connection: two
// equal readings around a call prove that the call wrote no row. An unchanged result alone could
// not tell a skipped write from one that stored the same values.
TEST_F(LeaseTest, ARenewalThatWouldChangeNothingIsNotWritten)
{
    // A second that ends between two calls makes the second call a real renewal: try again then.
    bool checked = false;
    for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
        const qint64 second = QDateTime::currentSecsSinceEpoch();
        // A fresh key for each attempt; with a shared one, the lease left by a discarded attempt,
        // already extended to 1800 seconds, would be found again and spoil the counts.
        const QString key = QStringLiteral("poll%1").arg(attempt);
        const QString id = acquire(0, key, 900);
        ASSERT_FALSE(id.isEmpty());
        const qint64 before = count(QStringLiteral("SELECT total_changes()"));
        const QString again = acquire(0, key, 900);
        const qint64 unchanged = count(QStringLiteral("SELECT total_changes()"));
        const QString longer = acquire(0, key, 1800);  // a longer time to live still extends the lease
        const qint64 after = count(QStringLiteral("SELECT total_changes()"));
        // The clock was read before the first acquire. If it still shows the same second here, all
        // three calls fell into that second; otherwise the readings prove nothing and the attempt
        // is dropped without checking them.
        if (QDateTime::currentSecsSinceEpoch() != second)
            continue;
        checked = true;
        EXPECT_EQ(again, id);
        EXPECT_EQ(unchanged, before) << "a lease renewed this second is not written again";
        EXPECT_EQ(longer, id);
        // One row more than before: the second call added nothing, the third updated the lease
        // once.
        EXPECT_EQ(after, before + 1);
        // Can be exact, since the attempt is known to have stayed within `second`.
        EXPECT_EQ(lease(id).value("expires_at").toLongLong(), second + 1800);
    }
    // Without this the test would pass with nothing checked if all five attempts crossed into
    // another second.
    EXPECT_TRUE(checked);

    // A heartbeat from an earlier second is renewed as before.
    const QString id = acquire(0, QStringLiteral("old"), 900);
    // Back-dates both times to 5, so the renewal has something to write and any current time is
    // recognisably later.
    ASSERT_EQ(exec(QStringLiteral("UPDATE processing_lease SET heartbeat_at=5, updated_at=5 WHERE lease_id=?"), {id}),
              QString());
    EXPECT_EQ(acquire(0, QStringLiteral("old"), 900), id);
    EXPECT_GT(lease(id).value("heartbeat_at").toLongLong(), 5);
    EXPECT_GT(lease(id).value("updated_at").toLongLong(), 5);
}

// A renewal commits without waiting for the disk; the connection must come back to its own level, or every later
// commit on it would skip the disk too. Inside a caller's transaction the renewal is that transaction's.
TEST_F(LeaseTest, ARenewalLeavesTheConnectionAtItsOwnSyncLevel)
{
    const int level = vyrnSynchronousLevel(conn());
    // In SQLite 2 is FULL and 1 is NORMAL. The connection has to start at FULL or above, or a
    // level left behind at NORMAL would look the same as the level it began with.
    ASSERT_GE(level, 2);
    const QString id = acquire(0, QStringLiteral("k"), 900);
    ASSERT_FALSE(id.isEmpty());
    // Both ways are needed because SQLite does not change the synchronous level inside an open
    // transaction, so a renewal there cannot lower it for itself.
    for (const bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "in a transaction" : "alone");
        // Makes the renewal due in each round. The lease was written moments ago, and a renewal
        // within the same second would be skipped, leaving nothing to test.
        ASSERT_EQ(
            exec(QStringLiteral("UPDATE processing_lease SET heartbeat_at=5, updated_at=5 WHERE lease_id=?"), {id}),
            QString());
        if (inTransaction) {
            ASSERT_TRUE(conn().transaction());
        }
        EXPECT_EQ(acquire(0, QStringLiteral("k"), 900), id);
        if (inTransaction) {
            ASSERT_TRUE(conn().commit());
        }
        EXPECT_GT(lease(id).value("heartbeat_at").toLongLong(), 5);
        // Read after the commit, so in the second round it is the level that the connection's next
        // transaction will run at.
        EXPECT_EQ(vyrnSynchronousLevel(conn()), level);
    }
}

// The front proxy's download leases are written by the synced-later write group's own thread (a commit at NORMAL,
// the log synced a moment later); every other lease on the caller's connection, at its own level. Either way the
// row is there for every connection once the call returns, and the caller's connection keeps its level.
TEST_F(LeaseTest, OnlyTheFrontProxysDownloadLeasesAreWrittenByTheSyncedLaterGroup)
{
    const int level = vyrnSynchronousLevel(conn());
    ASSERT_GE(level, 2);
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex seenMutex;
    std::vector<std::thread::id> writers;
    // Notes which thread carried out each batch; the size is not used. The recorder can run on the
    // group's thread while the test reads the list, hence the mutex.
    VyrnWriteGroup::setBatchSizeRecorderForTesting([&](std::size_t) {
        std::lock_guard<std::mutex> lock(seenMutex);
        writers.push_back(std::this_thread::get_id());
    });
    // The recorder holds references to `seenMutex` and `writers`. This object is declared after
    // them and so destroyed before them, which removes the recorder while both still exist, also
    // when an ASSERT leaves the test early.
    struct RecorderReset {
        ~RecorderReset() { VyrnWriteGroup::setBatchSizeRecorderForTesting(nullptr); }
    } resetRecorder;
    // Counts the batches run by a thread other than the caller's and empties the list, so each
    // call reports only what came since the previous one. A call too many or too few between two
    // steps shifts the counts of the next step.
    auto groupWrites = [&] {
        std::lock_guard<std::mutex> lock(seenMutex);
        const auto n = std::count_if(writers.begin(), writers.end(), [&](std::thread::id t) { return t != caller; });
        writers.clear();
        return n;
    };
    // The group takes a lease only when both halves match. The two middle cases keep the lease
    // type and change the owner type, the last one does the opposite.
    const struct {
        const char* leaseType;
        const char* ownerType;
        bool byTheGroup;
    } cases[] = {
        {"download", "nginx_download", true},
        {"download", "library_stream", false},
        {"download", "archive_stream", false},
        {"preview", "nginx_download", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.leaseType) + "/" + c.ownerType);
        QString err;
        const QString id = ledger().acquireLease(object, 0, tenantId, corpId, QString::fromLatin1(c.leaseType),
                                                 QString::fromLatin1(c.ownerType), QStringLiteral("user-1:s"), 600,
                                                 &err);
        ASSERT_FALSE(id.isEmpty()) << err.toStdString();
        EXPECT_EQ(groupWrites(), c.byTheGroup ? 1 : 0);
        EXPECT_EQ(lease(id).value("state").toString(), QStringLiteral("active"));
        EXPECT_EQ(lease(id).value("owner_type").toString(), QString::fromLatin1(c.ownerType));
        EXPECT_EQ(vyrnSynchronousLevel(conn()), level);

        // The front's release goes through the group whatever the lease; it releases once, like releaseLease.
        ASSERT_TRUE(ledger().releaseFrontDownloadLease(id, QStringLiteral("download_complete"), &err))
            << err.toStdString();
        // Expected in all four cases, also for leases that the caller's connection wrote: the
        // earlier call of `groupWrites` already took the acquire out of the count.
        EXPECT_EQ(groupWrites(), 1);
        EXPECT_EQ(lease(id).value("state").toString(), QStringLiteral("released"));
        EXPECT_EQ(lease(id).value("release_reason").toString(), QStringLiteral("download_complete"));
        // A release time that no real release would set. If the second release wrote the row
        // again, both this 1 and the first reason would be replaced.
        ASSERT_EQ(exec(QStringLiteral("UPDATE processing_lease SET released_at=1 WHERE lease_id=?"), {id}), QString());
        EXPECT_TRUE(ledger().releaseFrontDownloadLease(id, QStringLiteral("download_ended")));
        EXPECT_EQ(lease(id).value("release_reason").toString(), QStringLiteral("download_complete"));
        EXPECT_EQ(lease(id).value("released_at").toLongLong(), 1);
        // Called only to empty the list, so that whatever the repeated release recorded is not
        // counted for the next case.
        groupWrites();
        EXPECT_EQ(vyrnSynchronousLevel(conn()), level);
    }
    // An id of the right form that belongs to no lease: with nothing to release, the call still
    // reports success.
    EXPECT_TRUE(ledger().releaseFrontDownloadLease(QStringLiteral("CL00000000000000000000000000000000"),
                                                   QStringLiteral("download_complete")));
}

// The lookup orders by row id, descending. The copied row has the higher id but a heartbeat of 5,
// while the older row's heartbeat is current, so a choice by latest heartbeat would pick the wrong
// one and show here.
TEST_F(LeaseTest, OfTwoMatchingLeasesTheNewestIsTheOneRenewed)
{
    const QString older = acquire(0, QStringLiteral("k"), 600);
    ASSERT_FALSE(older.isEmpty());
    // A second active row of the same owner, as a repair could leave it; the older one was renewed more recently.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO processing_lease(lease_id, content_object_id, artifact_id, corp_id, "
                                  "tenant_id, lease_type, owner_type, owner_key, state, created_at, updated_at, "
                                  "heartbeat_at, expires_at) SELECT 'CLNEWER', content_object_id, artifact_id, "
                                  "corp_id, tenant_id, lease_type, owner_type, owner_key, 'active', created_at, 5, 5, "
                                  "expires_at FROM processing_lease WHERE lease_id=?"),
                   {older}),
              QString());
    const qint64 olderBeat = lease(older).value("heartbeat_at").toLongLong();
    EXPECT_EQ(acquire(0, QStringLiteral("k"), 600), QStringLiteral("CLNEWER"));
    EXPECT_GT(lease(QStringLiteral("CLNEWER")).value("heartbeat_at").toLongLong(), 5);
    // Only one of the matching rows is renewed; the other keeps its heartbeat.
    EXPECT_EQ(lease(older).value("heartbeat_at").toLongLong(), olderBeat);
}

TEST_F(LeaseTest, WholeObjectAndArtifactLeasesAreDistinct)
{
    // An artifact row that came with registering the object. Its id must not be 0, since 0 asks
    // for the whole object and both leases would then be one.
    const qint64 artifact =
        value(QStringLiteral("SELECT id FROM content_artifact WHERE content_object_id=?"), {object}).toLongLong();
    const QString whole = acquire(0, QStringLiteral("k"), 60);
    const QString single = acquire(artifact, QStringLiteral("k"), 60);
    EXPECT_NE(single, whole);
    EXPECT_EQ(lease(single).value("artifact_id").toLongLong(), artifact);
    // The artifact lease was added later and has the higher row id, so a lookup that took the
    // newest row without comparing the artifact would return `single` here.
    EXPECT_EQ(acquire(0, QStringLiteral("k"), 60), whole);
    EXPECT_EQ(acquire(artifact, QStringLiteral("k"), 60), single);
}

TEST_F(LeaseTest, ExpiredOrReleasedLeasesAreNeverTakenBack)
{
    // A time to live of 0 is raised to 1, so even this lease expires after it was created.
    const QString first = acquire(0, QStringLiteral("k"), 0);
    QVariantMap r = lease(first);
    EXPECT_EQ(r.value("expires_at").toLongLong(), r.value("created_at").toLongLong() + 1);  // below 1 counts as 1
    // Puts the expiry at created + 1 - 100, 99 seconds before creation, and leaves the state
    // active. Only the comparison of the expiry with the clock can now keep acquire from returning
    // this lease.
    ASSERT_EQ(exec(QStringLiteral("UPDATE processing_lease SET expires_at=expires_at-100 WHERE lease_id=?"), {first}),
              QString());
    const QString second = acquire(0, QStringLiteral("k"), 60);
    EXPECT_NE(second, first);

    // An active lease past its expiry is still renewed by its owner.
    QString err;
    // Unlike acquire, renewal goes by lease id and state and does not look at the expiry, so an
    // owner that comes late gets its lease back as long as nothing has marked it released or
    // expired.
    EXPECT_TRUE(ledger().renewLease(first, 30, &err)) << err.toStdString();
    r = lease(first);
    EXPECT_EQ(r.value("expires_at").toLongLong(), r.value("heartbeat_at").toLongLong() + 30);
    // Renewal may shorten.
    EXPECT_TRUE(ledger().renewLease(second, -5, &err));
    // The 60 seconds granted at acquire shrink to 1, since -5 is raised to 1. This is the
    // difference from acquiring again, which keeps the later expiry.
    r = lease(second);
    EXPECT_EQ(r.value("expires_at").toLongLong(), r.value("heartbeat_at").toLongLong() + 1);

    EXPECT_TRUE(ledger().releaseLease(second, QStringLiteral("scope_finished"), &err));
    r = lease(second);
    EXPECT_EQ(r.value("state").toString(), QStringLiteral("released"));
    EXPECT_EQ(r.value("release_reason").toString(), QStringLiteral("scope_finished"));
    EXPECT_FALSE(r.value("released_at").isNull());
    EXPECT_NE(acquire(0, QStringLiteral("k"), 60), second);

    // Sets by hand the final state of a lease that ran out, so the loop below has one released,
    // one expired and one unknown id.
    ASSERT_EQ(exec(QStringLiteral("UPDATE processing_lease SET state='expired', release_reason='lease_expired' "
                                  "WHERE lease_id=?"),
                   {first}),
              QString());
    // Compared after the loop: neither the refused renewals nor the repeated releases may change
    // stored data.
    const QString before = snapshot();
    // For a lease that is not active the two calls differ: renewal fails, with one code for all
    // three reasons, while release succeeds. A caller can therefore release twice, but must take a
    // failed renewal as the loss of its lease.
    for (const QString& id : {second, first, QStringLiteral("CL-unknown")}) {
        err.clear();
        EXPECT_FALSE(ledger().renewLease(id, 60, &err));
        EXPECT_EQ(err, QStringLiteral("processing_lease_not_active"));
        EXPECT_TRUE(ledger().releaseLease(id, QStringLiteral("again"), &err));
    }
    EXPECT_EQ(snapshot(), before);
}

TEST_F(LeaseTest, ReleaseByOwnerCoversEveryObjectOfThatOwnerOnly)
{
    // Two leases to release, on different objects, and two to keep: `c` differs in the owner key
    // alone, `d` in the owner type alone. A release that matched only one of the two columns would
    // catch one of them.
    const QString a = acquire(0, QStringLiteral("job-1"), 60);
    const QString b = acquire(0, QStringLiteral("job-1"), 60, otherObject);
    const QString c = acquire(0, QStringLiteral("job-2"), 60);
    const QString d = ledger().acquireLease(object, 0, tenantId, corpId, QStringLiteral("download"),
                                            QStringLiteral("prepared_ready"), QStringLiteral("job-1"), 60);
    QString err;
    ASSERT_TRUE(ledger().releaseOwnerLeases(QStringLiteral("library_stream"), QStringLiteral("job-1"),
                                            QStringLiteral("download_stream_finished"), &err));
    for (const QString& id : {a, b})
        EXPECT_EQ(lease(id).value("release_reason").toString(), QStringLiteral("download_stream_finished"));
    for (const QString& id : {c, d})
        EXPECT_EQ(lease(id).value("state").toString(), QStringLiteral("active"));
    // An owner without leases is not an error.
    EXPECT_TRUE(ledger().releaseOwnerLeases(QStringLiteral("library_stream"), QStringLiteral("nobody"),
                                            QStringLiteral("r"), &err));
}

TEST_F(LeaseTest, ErrorsCarryTheirCodes)
{
    QString err;
    // A temporary trigger makes the insert fail with a text of its own, so the test can check both
    // parts of the message: the service's code in front and the database's reason behind it. It
    // fires only for statements of this connection, which is where library_stream leases are
    // written.
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER boom BEFORE INSERT ON processing_lease "
                                  "BEGIN SELECT RAISE(ABORT,'no_insert'); END")),
              QString());
    EXPECT_EQ(acquire(0, QStringLiteral("k"), 60, 0, &err), QString());
    EXPECT_TRUE(err.startsWith(QStringLiteral("processing_lease_insert_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("no_insert")));
    ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER boom")), QString());
    // Taken between the two triggers, because the cases below need an existing lease and the first
    // trigger would have refused it.
    const QString id = acquire(0, QStringLiteral("k"), 60);
    // With a heartbeat of the current second, acquire could return the lease without an UPDATE;
    // the trigger would not fire and the first case would see success.
    ASSERT_EQ(exec(QStringLiteral("UPDATE processing_lease SET heartbeat_at=1")), QString());  // due for renewal
    ASSERT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER boom BEFORE UPDATE ON processing_lease "
                                  "BEGIN SELECT RAISE(ABORT,'no_update'); END")),
              QString());
    // Each case is reduced to a call that returns true on success; acquire, which returns an id,
    // counts as successful when the id is not empty.
    const struct {
        std::function<bool(QString*)> call;
        const char* code;
    } cases[] = {
        {[&](QString* e) { return !acquire(0, QStringLiteral("k"), 60, 0, e).isEmpty(); },
         "processing_lease_renew_failed:"},
        {[&](QString* e) { return ledger().renewLease(id, 60, e); }, "processing_lease_renew_failed:"},
        {[&](QString* e) { return ledger().releaseLease(id, QStringLiteral("r"), e); }, "processing_lease_release_failed:"},
        {[&](QString* e) {
             return ledger().releaseOwnerLeases(QStringLiteral("library_stream"), QStringLiteral("k"), QStringLiteral("r"), e);
         },
         "processing_lease_owner_release_failed:"},
    };
    for (const auto& c : cases) {
        // Otherwise the code of the previous case could stand in for one that was not set; two of
        // the cases share the same code.
        err.clear();
        EXPECT_FALSE(c.call(&err)) << c.code;
        EXPECT_TRUE(err.startsWith(QLatin1String(c.code))) << err.toStdString();
        EXPECT_TRUE(err.contains(QStringLiteral("no_update"))) << err.toStdString();
    }
    ASSERT_EQ(exec(QStringLiteral("DROP TRIGGER boom")), QString());
    // Statements that name heartbeat_at now fail to prepare. The key is new, so acquire would go
    // on from lookup to insert, and either of them may be the first to fail; both codes are
    // accepted.
    ASSERT_EQ(exec(QStringLiteral("ALTER TABLE processing_lease RENAME COLUMN heartbeat_at TO hb")), QString());
    EXPECT_EQ(acquire(0, QStringLiteral("k2"), 60, 0, &err), QString());
    EXPECT_TRUE(err.startsWith(QStringLiteral("processing_lease_lookup_failed:")) ||
                err.startsWith(QStringLiteral("processing_lease_insert_failed:")))
        << err.toStdString();
}

// The statements are copied here by hand, so a change to the service's lookup or release has to be
// repeated in this test, or it keeps checking the old text.
TEST_F(LeaseTest, LookupsUseTheirIndexes)
{
    // In the lookup below, the unary plus before owner_type and owner_key keeps SQLite from using
    // an index for those two terms, which leaves the index by object as the choice the test
    // expects.
    const auto plan = [&](const QString& sql) {
        QSqlQuery q(conn());
        EXPECT_TRUE(q.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + sql));
        // Column 3 of EXPLAIN QUERY PLAN holds the readable detail, one row for each step of the
        // plan.
        QStringList details;
        while (q.next())
            details << q.value(3).toString();
        return details.join(u'\n');
    };
    // The statements as the service runs them, with sample values.
    EXPECT_TRUE(plan(QStringLiteral("SELECT id, lease_id FROM processing_lease WHERE content_object_id=1 AND "
                                    "state='active' AND expires_at>5 AND COALESCE(artifact_id,0)=0 AND tenant_id=1 AND "
                                    "lease_type='x' AND +owner_type='y' AND +owner_key='z' ORDER BY id DESC LIMIT 1"))
                    .contains(QStringLiteral("USING INDEX idx_processing_lease_object")));
    // Release by owner names no object, so it depends on an index of its own; without one it would
    // scan the whole table.
    EXPECT_TRUE(plan(QStringLiteral("UPDATE processing_lease SET state='released' WHERE owner_type='y' AND "
                                    "owner_key='z' AND state='active'"))
                    .contains(QStringLiteral("USING INDEX idx_processing_lease_owner")));
}

// A lease taken for the server's own work names this node and this process; one that stands for something
// outliving the process names no holder.
TEST_F(LeaseTest, OnlyLeasesOfTheProcessesOwnWorkNameTheirHolder)
{
    const struct {
        const char* ownerType;
        // True when the row must carry node and process id. Start-up clean-up releases by these
        // columns, so a wrongly named holder would end a download or a user's lease as soon as
        // this process is gone.
        bool held;
    } cases[] = {{"task_file", true},       {"backend_job", true},     {"archive_capture", true},
                 {"archive_job", true},     {"archive_stream", true},  {"library_stream", true},
                 {"nginx_download", false}, {"prepared_ready", false}, {"user", false}};
    for (const auto& c : cases) {
        // Object, lease type and key stay the same; the owner type alone keeps the nine leases
        // apart.
        const QString id = ledger().acquireLease(object, 0, tenantId, corpId, QStringLiteral("download"),
                                                 QString::fromLatin1(c.ownerType), QStringLiteral("k"), 600);
        ASSERT_FALSE(id.isEmpty()) << c.ownerType;
        const QVariantMap r = lease(id);
        EXPECT_EQ(r.value("owner_node_id").toString(), c.held ? QStringLiteral("node-a") : QString()) << c.ownerType;
        EXPECT_EQ(r.value("owner_process_id").isNull(), !c.held) << c.ownerType;
        if (c.held) {
            EXPECT_EQ(r.value("owner_process_id").toLongLong(), QCoreApplication::applicationPid()) << c.ownerType;
        }
    }
}

// At start-up the leases whose holder is an earlier process of this node are released: one that ended, or one whose
// pid a process younger than the lease holds now (this one included). A live holder, another node's, a lease with
// no holder and one that is over already are left alone.
using zulvas_test::HolderPid;
// One lease as start-up might find it, and whether it has to go. The age belongs to the case
// because a pid alone does not identify a process: the system hands out pids again, and only a
// process that started before the lease was created can be its holder.
struct HeldLeaseCase {
    // Becomes part of the test's name, for which GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    const char* node;
    // Names a kind of process rather than a number, as real pids are known only while the test
    // runs.
    HolderPid pid;
    qint64 createdAgo;  // seconds before now
    qint64 expiresIn;   // seconds from now
    bool released;
};

// LeaseTest already brings in the GoogleTest base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class LeaseHolderRelease : public LeaseTest, public ::testing::WithParamInterface<HeldLeaseCase> {};

TEST_P(LeaseHolderRelease, StartUpReleasesOnlyLeasesOfEndedProcessesOfThisNode)
{
    const HeldLeaseCase& c = GetParam();
    const QVariant pid = zulvas_test::holderPidValue(c.pid);
    // If no pid could be had for the case, the row would look like one without a holder and the
    // test would check something else.
    ASSERT_TRUE(c.pid == HolderPid::None || pid.toLongLong() > 0);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 created = now - c.createdAgo;
    // Written directly, since acquireLease would name this process as the holder and the current
    // time as creation, and the cases need others.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO processing_lease(lease_id, content_object_id, corp_id, tenant_id, "
                                  "lease_type, owner_type, owner_key, state, created_at, updated_at, heartbeat_at, "
                                  "expires_at, owner_node_id, owner_process_id) VALUES('CLHELD', ?, ?, ?, 'finalize', "
                                  "'task_file', '1:2', 'active', ?, ?, ?, ?, ?, ?)"),
                   {object, corpId, tenantId, created, created, created, now + c.expiresIn,
                    QString::fromLatin1(c.node), pid}),
              QString());
    // A lease of this very process beside it, always kept.
    const QString mine = ledger().acquireLease(object, 0, tenantId, corpId, QStringLiteral("finalize"),
                                               QStringLiteral("task_file"), QStringLiteral("3:4"), 600);
    ASSERT_FALSE(mine.isEmpty());

    QStringList released;
    QString err;
    ASSERT_TRUE(ledger().releaseLeasesOfEndedProcesses(&released, &err)) << err.toStdString();
    const QVariantMap held = lease(QStringLiteral("CLHELD"));
    if (c.released) {
        // The list must name the released lease and nothing else, so it also proves that `mine`
        // was not reported.
        EXPECT_EQ(released, QStringList{QStringLiteral("CLHELD")});
        EXPECT_EQ(held.value("state").toString(), QStringLiteral("released"));
        EXPECT_EQ(held.value("release_reason").toString(), QStringLiteral("owner_process_gone"));
        // `now` was read before the call, so the release may carry the same second or a later one.
        EXPECT_GE(held.value("released_at").toLongLong(), now);
    } else {
        EXPECT_TRUE(released.isEmpty()) << released.join(' ').toStdString();
        EXPECT_EQ(held.value("state").toString(), QStringLiteral("active"));
        EXPECT_TRUE(held.value("release_reason").isNull());
    }
    // In the case EarlierProcessWithThisPid both rows name the same node and the same pid. Only
    // the creation time tells them apart: 3600 seconds ago against now.
    EXPECT_EQ(lease(mine).value("state").toString(), QStringLiteral("active"));
}

// EarlierProcessWithThisPid counts on this test process having run for less than 3600 seconds.
// PidReusedByALiveProcess makes the lease about 31 years old, older than the live process with
// that pid; with an age of 0 the same process counts as the holder and the lease stays.
// ExpiredAlready ended 20 seconds ago and is left alone although its process is gone.
INSTANTIATE_TEST_SUITE_P(
    Holders, LeaseHolderRelease,
    ::testing::Values(HeldLeaseCase{"EndedProcess", "node-a", HolderPid::Ended, 5, 600, true},
                      HeldLeaseCase{"EarlierProcessWithThisPid", "node-a", HolderPid::This, 3600, 600, true},
                      HeldLeaseCase{"PidReusedByALiveProcess", "node-a", HolderPid::LiveOlder, 1000000000, 600, true},
                      HeldLeaseCase{"LiveOtherProcess", "node-a", HolderPid::LiveOlder, 0, 600, false},
                      HeldLeaseCase{"ThisProcess", "node-a", HolderPid::This, 0, 600, false},
                      HeldLeaseCase{"AnotherNodesProcess", "node-b", HolderPid::Ended, 5, 600, false},
                      HeldLeaseCase{"NoHolder", "node-a", HolderPid::None, 5, 600, false},
                      HeldLeaseCase{"ExpiredAlready", "node-a", HolderPid::Ended, 700, -20, false}),
    [](const ::testing::TestParamInfo<HeldLeaseCase>& info) { return std::string(info.param.name); });

// Fixture for resolution, which depends on two things a test sets separately: rows, through
// `artifact`, and files on disk, through `writeFile`. A row without a file, or the reverse, is how
// most cases are built.
class ResolveTest : public LedgerTest {
protected:
    void SetUp() override
    {
        LedgerTest::SetUp();
        const qint64 task = addTask();
        file = addFile(task);
        object = registeredObject(task, file);
    }

    // A file of `bytes` bytes under the data root (relative) or at an absolute path.
    QString writeFile(const QString& path, const QByteArray& bytes = QByteArrayLiteral("x"))
    {
        const QString abs = path.startsWith(u'/') ? path : config().dataRoot + QLatin1Char('/') + path;
        // QFile does not create missing directories, so they have to be there before the open.
        EXPECT_TRUE(QDir().mkpath(QFileInfo(abs).absolutePath()));
        QFile f(abs);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return abs;
    }
    // Inserts a row whose defaults make it usable: state durable, manifest committed, volume data.
    // A test then spoils one column through `fields`. No file is written, and nothing checks that
    // one exists.
    qint64 artifact(const QString& type, const QString& relative, const QString& external = QString(),
                    const QVariantMap& fields = {})
    {
        // Initialisers in braces run from left to right, so `seq` is raised here before
        // physical_size uses it: the first row gets size 11, the second 12. The sizes thus tell
        // rows apart and have nothing to do with the length of the file.
        QVariantMap f{{"artifact_id", QStringLiteral("CA-%1").arg(++seq)},
                      {"content_object_id", object},
                      {"corp_id", corpId},
                      {"tenant_id", tenantId},
                      {"file_pk", file},
                      {"artifact_type", type},
                      {"relative_path", relative.isNull() ? QStringLiteral("") : relative},
                      {"external_path", external.isNull() ? QStringLiteral("") : external},
                      {"volume_role", "data"},
                      {"physical_size", 10 + seq},
                      {"manifest_state", "committed"},
                      {"state", "durable"},
                      {"created_at", 1},
                      {"updated_at", 1}};
        // Runs after the defaults, so a column given by the test replaces the default of the same
        // name.
        for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        return insertRow(QStringLiteral("content_artifact"), f);
    }
    // Expects success in every case, because finding nothing is an answer and not an error. The
    // artifact id starts at -1, so a test can see that the call reset it.
    ContentArtifactResolution resolve(const QStringList& types, qint64 onFile = 0)
    {
        ContentArtifactResolution out;
        out.artifactId = -1;
        QString err;
        EXPECT_TRUE(ledger().resolveArtifact(onFile ? onFile : file, types, &out, &err)) << err.toStdString();
        return out;
    }

    qint64 file = 0, object = 0;
    int seq = 0;
};

TEST_F(ResolveTest, NewestUsableCopyOfTheFirstListedType)
{
    writeFile(QStringLiteral("t/final-old"));
    const QString newer = writeFile(QStringLiteral("t/final-new"));
    const qint64 old = artifact(QStringLiteral("final"), QStringLiteral("t/final-old"));
    // Stored with backslashes and a "." segment; it has to resolve to the same file as
    // t/final-new.
    const qint64 fresh = artifact(QStringLiteral("final"), QStringLiteral("\\t\\.\\final-new"));
    // No cipher can be used yet, so the search moves on to the second type in the list.
    ContentArtifactResolution r = resolve({QStringLiteral("cipher"), QStringLiteral("final")});
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.artifactId, fresh);
    EXPECT_EQ(r.artifactType, QStringLiteral("final"));
    EXPECT_EQ(r.absolutePath, newer);
    EXPECT_EQ(r.relativeUri, QStringLiteral("/t/final-new"));
    // The size comes from the row, 12 for this second artifact, and not from the file, which holds
    // one byte.
    EXPECT_EQ(r.physicalSize, row(QStringLiteral("content_artifact"), fresh).value("physical_size").toLongLong());

    // The newer file gone from disk: the older copy serves.
    ASSERT_TRUE(QFile::remove(newer));
    EXPECT_EQ(resolve({QStringLiteral("final")}).artifactId, old);

    // A usable cipher listed first wins over the final.
    writeFile(QStringLiteral("t/cipher"));
    // Reclaimable and verified are as usable as durable and committed, the values of the rows
    // before it.
    const qint64 cipher = artifact(QStringLiteral("cipher"), QStringLiteral("t/cipher"),
                                   QString(), {{"state", "reclaimable"}, {"manifest_state", "verified"}});
    EXPECT_EQ(resolve({QStringLiteral("cipher"), QStringLiteral("final")}).artifactId, cipher);
    // The order of the list decides before age does: the cipher is the newest row and still loses
    // to an older final listed first.
    EXPECT_EQ(resolve({QStringLiteral("final"), QStringLiteral("cipher")}).artifactId, old);

    // Nothing of the listed types, and a file without content object: true, nothing found, everything reset.
    r = resolve({QStringLiteral("preview")});
    EXPECT_FALSE(r.found);
    // The 0 replaces the -1 that `resolve` put in beforehand.
    EXPECT_EQ(r.artifactId, 0);
    EXPECT_EQ(resolve({QStringLiteral("final")}, addFile(addTask())).found, false);
}

TEST_F(ResolveTest, UnusableRowsAreSkipped)
{
    // A file that really exists, so the rows pointing at it are turned down for where it lies and
    // not for being missing.
    const QString outside = writeFile(root() + QStringLiteral("/outside/final"));
    // Through this link the path link/final lies inside the data root by its text, while the file
    // behind it does not; comparing path texts alone would let it pass.
    ASSERT_TRUE(QFile::link(root() + QStringLiteral("/outside"), config().dataRoot + QStringLiteral("/link")));
    ASSERT_TRUE(QDir().mkpath(config().dataRoot + QStringLiteral("/t/dir")));
    // Each of these cases has its file on disk, which leaves the state, manifest or error column
    // as the only ground for skipping the row.
    for (const char* name : {"staging", "building", "deleting", "error", "unknown"})
        writeFile(QStringLiteral("t/") + QLatin1String(name));
    // Lies within the archive root, but the last case gives it the volume role data, and the role
    // decides which root a copy is held to.
    writeFile(root() + QStringLiteral("/archive/a"));
    const struct {
        const char* name;
        QString relative;
        QString external;
        QVariantMap fields;
    } cases[] = {
        {"staging", QStringLiteral("t/staging"), QString(), {{"state", "staging"}}},
        {"building manifest", QStringLiteral("t/building"), QString(), {{"manifest_state", "building"}}},
        {"deleting", QStringLiteral("t/deleting"), QString(), {{"state", "deleting"}}},
        {"error code", QStringLiteral("t/error"), QString(), {{"error_code", "artifact_bytes_missing"}}},
        {"unknown manifest", QStringLiteral("t/unknown"), QString(), {{"manifest_state", "unknown"}}},
        {"directory", QStringLiteral("t/dir"), QString(), {}},
        {"missing", QStringLiteral("t/never-written"), QString(), {}},
        {"escapes by dots", QStringLiteral("../outside/final"), QString(), {}},
        {"escapes by link", QStringLiteral("link/final"), QString(), {}},
        {"external outside data root", QString(), outside, {}},
        {"archive copy outside archive root", QString(), outside, {{"volume_role", "archive"}}},
        {"data copy in archive root", QString(), root() + QStringLiteral("/archive/a"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row is tried on its own and undone afterwards, so a row that did resolve could not
        // affect the cases after it.
        ASSERT_EQ(exec(QStringLiteral("SAVEPOINT r")), QString());
        artifact(QStringLiteral("final"), c.relative, c.external, c.fields);
        const ContentArtifactResolution r = resolve({QStringLiteral("final")});
        EXPECT_FALSE(r.found) << r.absolutePath.toStdString();
        ASSERT_EQ(exec(QStringLiteral("ROLLBACK TO r")), QString());
        // ROLLBACK TO undoes the insert but leaves the savepoint open; only RELEASE closes it
        // before the next round opens one of the same name.
        ASSERT_EQ(exec(QStringLiteral("RELEASE r")), QString());
    }
}

TEST_F(ResolveTest, ExternalLocatorsResolveAgainstTheirRoot)
{
    const QString archived = writeFile(root() + QStringLiteral("/archive/2026/a.bin"));
    // The directory x is not created by this test, so the path has to be simplified as text to
    // archive/2026/a.bin before the file is looked up.
    const qint64 id = artifact(QStringLiteral("archive"), QString(), root() + QStringLiteral("/archive/x/../2026/a.bin"),
                               {{"volume_role", "archive"}});
    ContentArtifactResolution r = resolve({QStringLiteral("archive")});
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.artifactId, id);
    EXPECT_EQ(r.absolutePath, archived);
    // A relative URI describes a place under the data root, and this copy lies in the archive.
    EXPECT_EQ(r.relativeUri, QString());

    // Without an archive root an archive copy must lie in the data root.
    config().archive.rootDir.clear();
    // Row and file are unchanged; the copy is lost only because its root is no longer configured.
    EXPECT_FALSE(resolve({QStringLiteral("archive")}).found);
    const QString inData = writeFile(QStringLiteral("arch/b.bin"));
    const qint64 second = artifact(QStringLiteral("archive"), QString(), inData, {{"volume_role", "archive"}});
    EXPECT_EQ(resolve({QStringLiteral("archive")}).artifactId, second);
}

TEST_F(ResolveTest, EachTypeResolvedInOneLookup)
{
    // The files are 5 and 3 bytes long, so the disk size in each answer shows which file was
    // measured.
    const QString final = writeFile(QStringLiteral("t/final"), QByteArrayLiteral("12345"));
    writeFile(QStringLiteral("t/cipher-old"), QByteArrayLiteral("abc"));
    const qint64 finalId = artifact(QStringLiteral("final"), QStringLiteral("t/final"));
    const qint64 oldCipher = artifact(QStringLiteral("cipher"), QStringLiteral("t/cipher-old"));
    // A newer cipher row whose bytes are gone must not hide the older usable one, whatever the row order.
    artifact(QStringLiteral("cipher"), QStringLiteral("t/cipher-gone"));
    // Points at a usable file, but its type is not asked for below and must not appear among the
    // answers.
    artifact(QStringLiteral("preview"), QStringLiteral("t/final"));

    QList<ContentArtifactResolution> out;
    QString err;
    ASSERT_TRUE(ledger().resolveArtifactsByType(
        file, {QStringLiteral("cipher"), QStringLiteral("final"), QStringLiteral("archive")}, &out, &err))
        << err.toStdString();
    // One answer for each requested type, in the order of the request, including the type that has
    // none.
    ASSERT_EQ(out.size(), 3);
    EXPECT_TRUE(out[0].found);
    EXPECT_EQ(out[0].artifactId, oldCipher);
    EXPECT_EQ(out[0].artifactType, QStringLiteral("cipher"));
    EXPECT_EQ(out[0].diskSize, 3);
    EXPECT_TRUE(out[1].found);
    EXPECT_EQ(out[1].artifactId, finalId);
    EXPECT_EQ(out[1].absolutePath, final);
    EXPECT_EQ(out[1].diskSize, 5);
    EXPECT_FALSE(out[2].found);
    // -1 means not measured, which keeps a missing copy apart from an empty file of size 0.
    EXPECT_EQ(out[2].diskSize, -1);

    // The same answers as one resolution per type.
    for (qsizetype i = 0; i < 2; ++i) {
        // Only the first two answers are compared, as the third found nothing.
        const ContentArtifactResolution single = resolve({out[i].artifactType});
        EXPECT_EQ(single.artifactId, out[i].artifactId);
        EXPECT_EQ(single.absolutePath, out[i].absolutePath);
        EXPECT_EQ(single.relativeUri, out[i].relativeUri);
        EXPECT_EQ(single.physicalSize, out[i].physicalSize);
    }

    // A newer usable cipher takes over; a failed lookup leaves one empty answer per type.
    writeFile(QStringLiteral("t/cipher-gone"), QByteArrayLiteral("abcdefg"));
    // The list still holds three answers from the first call; the call has to replace them rather
    // than add to them.
    ASSERT_TRUE(ledger().resolveArtifactsByType(file, {QStringLiteral("cipher")}, &out, &err));
    // The row inserted earlier without a file becomes the choice now that its 7 bytes exist: disk
    // presence is checked anew at each call.
    EXPECT_GT(out[0].artifactId, oldCipher);
    EXPECT_EQ(out[0].diskSize, 7);
    ASSERT_EQ(exec(QStringLiteral("ALTER TABLE content_artifact RENAME COLUMN error_code TO ec")), QString());
    EXPECT_FALSE(
        ledger().resolveArtifactsByType(file, {QStringLiteral("cipher"), QStringLiteral("final")}, &out, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("content_artifact_resolution_failed:"))) << err.toStdString();
    // The list held one answer before the failed call. Two empty ones now mean that it was reset
    // to the new request, so a caller can index it by type even after a failure.
    ASSERT_EQ(out.size(), 2);
    EXPECT_FALSE(out[0].found || out[1].found);
}

TEST_F(ResolveTest, InvalidRequestsAndQueryFailures)
{
    QString err;
    ContentArtifactResolution out;
    // An empty list of types and a missing result pointer are refused with a code of their own,
    // distinct from that of a failed query.
    EXPECT_FALSE(ledger().resolveArtifact(file, {}, &out, &err));
    EXPECT_EQ(err, QStringLiteral("content_artifact_resolution_request_invalid"));
    err.clear();
    EXPECT_FALSE(ledger().resolveArtifact(file, {QStringLiteral("final")}, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("content_artifact_resolution_request_invalid"));
    // Comes last, because the renamed column breaks resolution for the rest of the test.
    ASSERT_EQ(exec(QStringLiteral("ALTER TABLE content_artifact RENAME COLUMN error_code TO ec")), QString());
    EXPECT_FALSE(ledger().resolveArtifact(file, {QStringLiteral("final")}, &out, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("content_artifact_resolution_failed:"))) << err.toStdString();
}

}  // namespace

// The streamed bodies of the byte routes against a real lease in the content ledger: each way a body ends releases
// the lease once with its own reason, a read after a minute renews it first, the pacing keep-alive renews every 30 s
// and stops a closed stream, and the library body stops at the next read after a revocation and never runs past
// the length it announced.
#include "download_fixture.h"

#include "routes/vyrn_drogon_download_routes.h"
#include "storage/vyrn_content_access.h"
#include "storage/vyrn_content_ledger.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_download.h"

#include <QDateTime>
#include <QFile>
#include <QUuid>

#include <functional>
#include <vector>

namespace {

// Each test takes a lease row in processing_lease, builds a stream over the one stored file with
// that lease id, drives it through read, keepAlive or close, and then judges it by the bytes it
// gave and by what the row says. The streams take their time from the field now, so a test moves a
// minute ahead by adding 60 and never sleeps. Their pacing is replaced by a hook that counts bytes
// and can refuse. The hooks capture the fixture, so a stream must be gone before the fixture is.
class StreamTest : public DownloadTest {
public:
    void SetUp() override
    {
        DownloadTest::SetUp();
        file = addPlainFile(testBytes(200000, 5));
        objectId = count(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"), {file.filePk});
        // Leases are taken on this content object, so a file without one stops the test here
        // instead of failing later in lease().
        ASSERT_GT(objectId, 0);
        // A copy of the configuration as it stands now: a test that changes config() later does
        // not change what its streams see.
        shared = std::make_shared<const VyrnConfig>(config());
        now = QDateTime::currentSecsSinceEpoch();
    }
    void TearDown() override
    {
        // The streams are locals of the test bodies, so by now they are destroyed; a count above
        // zero means one outlived its test.
        EXPECT_EQ(liveDownloadStreams(), 0);
        DownloadTest::TearDown();
    }

    // The owner id is a fresh UUID, so one test can take several leases on the same object. The
    // owner type does not steer the release: the table of endings below gives library streams an
    // archive_stream lease and still finds their reasons. A failed acquisition is reported here
    // and returns an empty id, since a fatal assertion needs a void function.
    QString lease(const QString& ownerType)
    {
        QString err;
        const QString id = VyrnContentLedgerService(config(), conn()).acquireLease(
            objectId, 0, tenantId, corpId, QStringLiteral("download"), ownerType,
            QUuid::createUuid().toString(QUuid::Id128), 300, &err);
        EXPECT_FALSE(id.isEmpty()) << err.toStdString();
        return id;
    }
    // Gives reason and state in one string, so a single comparison checks both, as in
    // "first/released". The COALESCE matters because NULL joined to text is NULL in SQL: without
    // it a lease with no reason would lose its state as well.
    QString releaseReason(const QString& id)
    {
        return value(QStringLiteral("SELECT COALESCE(release_reason, '') || '/' || state FROM processing_lease "
                                    "WHERE lease_id=?"),
                     {id})
            .toString();
    }
    // Tests first set this column to 0, so any value above 0 afterwards proves a renewal.
    qint64 heartbeat(const QString& id)
    {
        return count(QStringLiteral("SELECT COALESCE(heartbeat_at, 0) FROM processing_lease WHERE lease_id=?"), {id});
    }
    // An empty path means the fixture's stored file; a test passes its own path only to reach a
    // file that does not exist.
    std::unique_ptr<ArchiveFileStream> archive(const QString& leaseId, qint64 offset, qint64 length,
                                               const QString& path = QString())
    {
        auto s = std::make_unique<ArchiveFileStream>(shared, path.isEmpty() ? file.storagePath : path, leaseId,
                                                     tenantId, corpId, QStringLiteral("archive:A1"), std::nullopt,
                                                     offset, length);
        // The hook reads now at each call, so moving the field also moves the clock of a stream
        // already built.
        s->setClockForTesting([this] { return now; });
        s->paceOverride = [this](qint64 bytes, const std::function<bool()>& keepAlive) {
            paced += bytes;
            return paceAnswer && keepAlive();
        };
        return s;
    }
    // The access generations are read when the record is built. A test that wants its stream cut
    // must therefore build the record first and revoke afterwards; a record built after the
    // revocation already carries the new generation.
    VyrnFileLibraryDownload record(bool watchFile, const QString& entry = QString())
    {
        VyrnFileLibraryDownload d;
        d.fileId = QStringLiteral("LF-1");
        d.fileName = QStringLiteral("a.bin");
        d.contentPath = file.storagePath;
        d.corpId = corpId;
        d.referenceKey = entry;
        d.tenantId = tenantId;
        d.contentObjectId = objectId;
        // When false, a revocation of the file leaves the stream running, and its entry key is
        // what can cut it.
        d.checkFileAccess = watchFile;
        d.fileAccessGeneration = currentFileAccessGeneration(tenantId, d.fileId);
        d.entryAccessGeneration = entry.isEmpty() ? 0 : currentEntryAccessGeneration(tenantId, entry);
        d.size = file.plain.size();
        return d;
    }
    // A negative length stands for the whole file, while 0 or more is taken as the announced
    // length. The handle matters only to tests that register a revocation callback, which must use
    // the same one.
    std::unique_ptr<RevocableLibraryFileStream> library(const QString& leaseId, const VyrnFileLibraryDownload& d,
                                                        qint64 length = -1, const QString& handle = QString())
    {
        auto s = std::make_unique<RevocableLibraryFileStream>(shared, d, leaseId,
                                                              handle.isEmpty() ? QStringLiteral("h") : handle,
                                                              std::nullopt, length < 0 ? file.plain.size() : length);
        s->setClockForTesting([this] { return now; });
        s->paceOverride = [this](qint64 bytes, const std::function<bool()>& keepAlive) {
            paced += bytes;
            return paceAnswer && keepAlive();
        };
        return s;
    }
    // Reads until the stream answers 0. The limit of 1000 reads turns a body that never ends into
    // a failed comparison rather than a hang, so the capacity times 1000 has to exceed the
    // expected body.
    template <typename Stream>
    QByteArray drain(Stream& s, std::size_t capacity = 70000)
    {
        QByteArray out;
        std::vector<char> buffer(capacity);
        for (int i = 0; i < 1000; ++i) {
            const std::size_t n = s.read(buffer.data(), buffer.size());
            if (n == 0)
                break;
            out.append(buffer.data(), qsizetype(n));
        }
        return out;
    }

    StoredTestFile file;
    qint64 objectId = 0;
    std::shared_ptr<const VyrnConfig> shared;
    qint64 now = 0;
    // Adds up over all streams of a test, so the table of endings resets it before each case.
    qint64 paced = 0;
    bool paceAnswer = true;
};

TEST_F(StreamTest, AnArchiveRangeIsSentInPiecesOfAtMost64KiBAndEndsWithItsCompletionRelease)
{
    const QString id = lease(QStringLiteral("archive_stream"));
    auto s = archive(id, 1000, 150000);
    // Larger than the whole range, so the first read can only be cut short by the stream's own
    // limit. The 150000 bytes then take three pieces: 65536, 65536 and 18928.
    std::vector<char> buffer(200000);
    const std::size_t first = s->read(buffer.data(), buffer.size());
    EXPECT_EQ(first, 65536u);
    EXPECT_EQ(QByteArray(buffer.data(), 16), file.plain.mid(1000, 16));
    QByteArray body(buffer.data(), qsizetype(first));
    body += drain(*s);
    EXPECT_EQ(body, file.plain.mid(1000, 150000));
    // Pacing is charged for the bytes of the range, not for the larger buffers offered.
    EXPECT_EQ(paced, 150000);
    // The stream is still alive here, so the release came from reaching the end and not from the
    // destructor.
    EXPECT_EQ(releaseReason(id), QStringLiteral("archive_download_complete/released"));
    EXPECT_EQ(s->read(buffer.data(), buffer.size()), 0u);
}

// Each case returns what its last read gave, which must be 0. Its stream is destroyed inside the
// case, before the row is checked, so the table also shows that the destructor does not replace a
// reason already written.
TEST_F(StreamTest, EveryEndOfABodyReleasesTheLeaseOnceWithItsReason)
{
    // Makes a renewal fail while a release still goes through.
    auto blockRenewals = [this] {
        // The condition looks at the new state: a renewal leaves it active and is aborted, while a
        // release sets another state and passes. The trigger stays in the database until the loop
        // drops it.
        ASSERT_EQ(exec(QStringLiteral("CREATE TRIGGER block_renew BEFORE UPDATE OF expires_at ON processing_lease "
                                      "WHEN NEW.state='active' BEGIN SELECT RAISE(ABORT, 'renew blocked'); END")),
                  QString());
    };
    struct Case {
        const char* name;
        std::function<std::size_t(StreamTest&, const QString& leaseId)> run;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"archive empty range", [](StreamTest& t, const QString& id) {
             auto s = t.archive(id, 0, 0);
             char b[16];
             return s->read(b, sizeof b);
         }, "archive_download_complete"},
        {"archive final call", [](StreamTest& t, const QString& id) {
             // The call with a null buffer ends the body although 99900 bytes are left. The
             // archive stream still records this as complete, whereas the library stream has a
             // separate reason for it.
             auto s = t.archive(id, 0, 100000);
             char b[100];
             s->read(b, sizeof b);
             return s->read(nullptr, 0);
         }, "archive_download_complete"},
        {"archive missing file", [](StreamTest& t, const QString& id) {
             auto s = t.archive(id, 0, 10, QStringLiteral("/nonexistent/file"));
             char b[16];
             return s->read(b, sizeof b);
         }, "archive_download_file_open_failed"},
        {"archive seek past the end is a short file", [](StreamTest& t, const QString& id) {
             // The file has 200000 bytes. Seeking to 300000 is not an error in itself; the read
             // there finds nothing, so the body ends as complete and not as a failed open.
             auto s = t.archive(id, 300000, 10);
             char b[16];
             return s->read(b, sizeof b);
         }, "archive_download_complete"},
        {"archive pacing refused", [](StreamTest& t, const QString& id) {
             t.paceAnswer = false;
             auto s = t.archive(id, 0, 10);
             char b[16];
             return s->read(b, sizeof b);
         }, "archive_download_rate_limit_failed"},
        {"archive renewal failed", [&blockRenewals](StreamTest& t, const QString& id) {
             auto s = t.archive(id, 0, 10);
             // Blocked only after the stream exists, and before the clock reaches the 60 seconds
             // at which a read must renew.
             blockRenewals();
             t.now += 60;
             char b[16];
             return s->read(b, sizeof b);
         }, "archive_download_lease_renew_failed"},
        {"archive destroyed unread", [](StreamTest& t, const QString& id) {
             t.archive(id, 0, 10).reset();
             return std::size_t(0);
         }, "archive_download_stream_destroyed"},
        {"library to the end", [](StreamTest& t, const QString& id) {
             auto s = t.library(id, t.record(true));
             // The last read of drain is 0 even for a short body, so the size is compared here and
             // a mismatch becomes 1, which fails the shared check.
             return std::size_t(t.drain(*s).size() == t.file.plain.size() ? 0 : 1);
         }, "download_complete"},
        {"library final call", [](StreamTest& t, const QString& id) {
             auto s = t.library(id, t.record(true));
             char b[100];
             s->read(b, sizeof b);
             return s->read(nullptr, 0);
         }, "download_stream_finished"},
        {"library missing file", [](StreamTest& t, const QString& id) {
             VyrnFileLibraryDownload d = t.record(true);
             d.contentPath = QStringLiteral("/nonexistent/file");
             auto s = t.library(id, d);
             char b[16];
             return s->read(b, sizeof b);
         }, "download_file_open_failed"},
        {"library pacing refused", [](StreamTest& t, const QString& id) {
             t.paceAnswer = false;
             auto s = t.library(id, t.record(true));
             char b[16];
             return s->read(b, sizeof b);
         }, "download_rate_limit_failed"},
        {"library renewal failed", [&blockRenewals](StreamTest& t, const QString& id) {
             auto s = t.library(id, t.record(true));
             blockRenewals();
             t.now += 61;
             char b[16];
             return s->read(b, sizeof b);
         }, "download_lease_renew_failed"},
        {"library revoked", [](StreamTest& t, const QString& id) {
             auto s = t.library(id, t.record(true));
             // No callback is registered in this case, so it is the read itself that notices the
             // revocation.
             revokeFileAccess(t.tenantId, QStringLiteral("LF-1"));
             char b[16];
             return s->read(b, sizeof b);
         }, "library_access_revoked"},
        {"library destroyed unread", [](StreamTest& t, const QString& id) {
             t.library(id, t.record(true)).reset();
             return std::size_t(0);
         }, "download_stream_destroyed"},
    };
    // The cases share one fixture, so what an earlier one changed is undone first: a refused
    // pacing or a trigger left behind would give later cases the wrong reason. A new lease per
    // case keeps the reasons apart.
    for (const Case& c : cases) {
        paceAnswer = true;
        paced = 0;
        exec(QStringLiteral("DROP TRIGGER IF EXISTS block_renew"));
        const QString id = lease(QStringLiteral("archive_stream"));
        EXPECT_EQ(c.run(*this, id), 0u) << c.name;
        EXPECT_EQ(releaseReason(id), QString::fromLatin1(c.reason) + QStringLiteral("/released")) << c.name;
    }
}

TEST_F(StreamTest, TheFirstReasonWinsAndAClosedStreamReadsNothing)
{
    const QString id = lease(QStringLiteral("library_stream"));
    auto s = library(id, record(true));
    s->close(QStringLiteral("first"));
    s->close(QStringLiteral("second"));
    EXPECT_TRUE(s->isClosed());
    char b[16];
    EXPECT_EQ(s->read(b, sizeof b), 0u);
    // The destructor is the third chance to write a reason, after the two calls of close, and it
    // too must leave "first" in place.
    s.reset();
    EXPECT_EQ(releaseReason(id), QStringLiteral("first/released"));
}

TEST_F(StreamTest, AReadAfterAMinuteRenewsTheLeaseFirst)
{
    const QString id = lease(QStringLiteral("archive_stream"));
    auto s = archive(id, 0, 150000);
    // The fixture's hook would call keepAlive, which renews from 30 seconds on. The read at 59
    // seconds would then find a new heartbeat, and the test could not tell which of the two had
    // renewed.
    s->paceOverride = [](qint64, const std::function<bool()>&) { return true; };  // no renewal from a wait
    // Heartbeat 0 and expiry 1 are marks that a renewal must overwrite. The row stays active, so
    // it can still be renewed although its expiry lies in the past.
    const QString forget = QStringLiteral("UPDATE processing_lease SET heartbeat_at=0, expires_at=1 WHERE lease_id=?");
    ASSERT_EQ(exec(forget, {id}), QString());
    char b[100];
    now += 59;
    ASSERT_EQ(s->read(b, sizeof b), 100u);
    EXPECT_EQ(heartbeat(id), 0);
    // Now exactly 60 seconds after the stream was built: the limit itself already counts as due.
    now += 1;
    ASSERT_EQ(s->read(b, sizeof b), 100u);
    EXPECT_GT(heartbeat(id), 0);
    // The 290 leaves ten seconds of slack below the 300 that lease() asks for.
    EXPECT_GE(count(QStringLiteral("SELECT expires_at FROM processing_lease WHERE lease_id=?"), {id}),
              QDateTime::currentSecsSinceEpoch() + 290);
    // The next minute counts from the renewal.
    ASSERT_EQ(exec(forget, {id}), QString());
    // This is 90 seconds after the start but 30 after the renewal. Were the minute still counted
    // from the start, this read would renew and the heartbeat would not stay 0.
    now += 30;
    ASSERT_EQ(s->read(b, sizeof b), 100u);
    EXPECT_EQ(heartbeat(id), 0);
}

TEST_F(StreamTest, ThePacingKeepAliveRenewsEvery30SecondsAndStopsAClosedStream)
{
    const QString id = lease(QStringLiteral("library_stream"));
    auto s = library(id, record(true));
    ASSERT_EQ(exec(QStringLiteral("UPDATE processing_lease SET heartbeat_at=0 WHERE lease_id=?"), {id}), QString());
    now += 29;
    // Called directly, as a pacing wait would do it, so no read takes part in the renewal.
    EXPECT_TRUE(s->keepAlive());
    EXPECT_EQ(heartbeat(id), 0);
    now += 1;
    EXPECT_TRUE(s->keepAlive());
    EXPECT_GT(heartbeat(id), 0);
    s->close(QStringLiteral("done"));
    // The false answer tells a wait in progress to give up, since the stream it waits for is
    // closed.
    EXPECT_FALSE(s->keepAlive());
}

TEST_F(StreamTest, ALibraryBodyStopsAtTheNextReadAfterARevocationAndForgetsItsRegistration)
{
    const QString id = lease(QStringLiteral("library_stream"));
    int callbackRuns = 0;
    // Registered under the handle the stream gets below, which ties the two together when the
    // stream closes.
    registerAccessRevocationCallback(tenantId, QStringLiteral("LF-1"), QString(), QStringLiteral("hx"),
                                     [&callbackRuns] { ++callbackRuns; });
    auto s = library(id, record(true), -1, QStringLiteral("hx"));
    std::vector<char> buffer(1000);
    ASSERT_EQ(s->read(buffer.data(), buffer.size()), 1000u);
    revokeFileAccess(tenantId, QStringLiteral("LF-1"));
    EXPECT_EQ(callbackRuns, 1);
    EXPECT_EQ(s->read(buffer.data(), buffer.size()), 0u);
    EXPECT_EQ(releaseReason(id), QStringLiteral("library_access_revoked/released"));

    // Closing removed a registration still under the handle: a later revocation runs nothing.
    const QString id2 = lease(QStringLiteral("library_stream"));
    auto t = library(id2, record(true), -1, QStringLiteral("hy"));
    // Registered after the stream was built, so the entry is surely present when close runs.
    registerAccessRevocationCallback(tenantId, QStringLiteral("LF-1"), QString(), QStringLiteral("hy"),
                                     [&callbackRuns] { ++callbackRuns; });
    t->close(QStringLiteral("done"));
    revokeFileAccess(tenantId, QStringLiteral("LF-1"));
    // Still 1: close took "hy" away, and "hx", which ran at the first revocation, does not run a
    // second time.
    EXPECT_EQ(callbackRuns, 1);
}

TEST_F(StreamTest, ATaskShareIsCutOnlyByItsEntryKey)
{
    const QString entry = QStringLiteral("share:P1");
    const QString id = lease(QStringLiteral("library_stream"));
    // The record names the entry and does not watch the file, so the file's revocation below must
    // leave the next read whole. Both kinds of revocation end with the same reason.
    auto s = library(id, record(false, entry));
    std::vector<char> buffer(100);
    ASSERT_EQ(s->read(buffer.data(), buffer.size()), 100u);
    revokeFileAccess(tenantId, QStringLiteral("LF-1"));
    ASSERT_EQ(s->read(buffer.data(), buffer.size()), 100u);
    revokeEntryAccess(tenantId, entry);
    EXPECT_EQ(s->read(buffer.data(), buffer.size()), 0u);
    EXPECT_EQ(releaseReason(id), QStringLiteral("library_access_revoked/released"));
}

TEST_F(StreamTest, ALibraryBodyNeverRunsPastItsAnnouncedLengthWhenTheFileGrows)
{
    const QString id = lease(QStringLiteral("library_stream"));
    // The announced length is 1000 while the record still carries the full size, so the stream has
    // to go by the length it was given.
    auto s = library(id, record(true), 1000);
    QFile grow(file.storagePath);
    ASSERT_TRUE(grow.open(QIODevice::Append));
    grow.write(QByteArray(5000, 'z'));
    grow.close();
    // A buffer of 300 does not divide 1000: after 900 bytes the next read has room for 300 and
    // must stop at 100, though the file has plenty more.
    const QByteArray body = drain(*s, 300);
    EXPECT_EQ(body, file.plain.left(1000));
    EXPECT_EQ(releaseReason(id), QStringLiteral("download_complete/released"));
}

}  // namespace

TEST_F(StreamTest, AStreamNoByteRuleAppliesToIsPacedByARuleAddedMeanwhileFromTheNextSecond)
{
    const QString id = lease(QStringLiteral("archive_stream"));
    auto s = archive(id, 0, 150000);
    s->paceOverride = nullptr;  // the real limiter on the stream's own connection
    auto scheduled = [this] {
        // Gives 0 while no schedule row exists, which is how the test sees that nothing was
        // reserved.
        return count(QStringLiteral("SELECT COALESCE(MAX(next_available_at_ms), 0) FROM rate_limit_schedule "
                                    "WHERE tenant_id=? AND direction='download'"),
                     {tenantId});
    };
    char b[100];
    ASSERT_EQ(s->read(b, sizeof b), 100u);
    EXPECT_EQ(scheduled(), 0);

    // 100 000 bytes a second: every read of 100 bytes reserves one more millisecond.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, "
                                  "subject_type, metric, limit_value, window_seconds, created_at, updated_at) "
                                  "VALUES(?, ?, 'RL-1', 'n', 'download', 'all', 'bytes', 100000, 1, 1, 1)"),
                   {corpId, tenantId}),
              QString());
    ASSERT_EQ(s->read(b, sizeof b), 100u);  // within the second of the answer without a rule
    EXPECT_EQ(scheduled(), 0);

    // The answer that no rule applies is kept for one second of the stream's clock, so moving now
    // is enough to make the next read ask again.
    now += 1;
    ASSERT_EQ(s->read(b, sizeof b), 100u);
    const qint64 first = scheduled();
    EXPECT_GT(first, 0);
    ASSERT_EQ(s->read(b, sizeof b), 100u);  // a stream a rule applies to is paced at every read
    // 100 bytes at 100000 a second take 1 ms, so the schedule must move on by at least that much.
    EXPECT_GE(scheduled(), first + 1);

    ASSERT_EQ(exec(QStringLiteral("DELETE FROM rate_limit_policy")), QString());
    const qint64 last = scheduled();
    ASSERT_EQ(s->read(b, sizeof b), 100u);
    // With the rule gone the very next read reserves nothing, without a second having to pass.
    EXPECT_EQ(scheduled(), last);
    s.reset();
    // Only 500 of the 150000 bytes were read, so the lease is released by the destructor.
    EXPECT_EQ(releaseReason(id), QStringLiteral("archive_download_stream_destroyed/released"));
}

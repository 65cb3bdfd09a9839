// The Office PDF cache (key, path, reuse of a cached file), preview artifacts and their leases, the storage
// reservation of a conversion, the library scan gate and the public extract grants.
#include "preview_fixture.h"

#include "core/vyrn_storage_error.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <functional>

namespace preview_test
{
namespace
{

// Exercises the parts behind a preview one at a time, by calling the service directly and reading
// the database rows and files it leaves. PreviewCacheTest covers the Office PDF from its cache key
// and path through the check of a cached file to the artifact row and lease, and also the storage
// reservation and the library scan gate. PublicGrantTest covers public access: an opening call
// checks the code and issues a grant, and later calls have to present that grant. Both rate limits
// and grant expiry depend on the service clock, so the grant tests set it before they call the
// service.
class PreviewCacheTest : public PreviewTest
{
  protected:
    // The "zz" directory is not derived from the name; the functions under test take the path as
    // given. The write is checked with EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    QString cacheFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = QDir(config().dataRoot).filePath("preview-cache/zz/" + name + "/preview.pdf");
        EXPECT_TRUE(writeFileBytes(path, bytes));
        return path;
    }
};

TEST_F(PreviewCacheTest, CacheKeyAndPath)
{
    const QString plain = QDir(config().dataRoot).filePath("plain.docx");
    ASSERT_TRUE(writeFileBytes(plain, QByteArray()));
    QFile f(plain);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // The expected key is a constant, so the source file gets a fixed modification time instead of
    // the moment the test runs. Qt can set the time only while the file is open.
    ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(1700000000), QFileDevice::FileModificationTime));
    f.close();
    VyrnPreviewSource s;
    s.sourceType = "task";
    s.corpId = "C1";
    s.taskId = "01JTASK0000000000000000000";
    s.fileId = "F000001";
    s.sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    s.size = 0;
    s.path = plain;
    const QString key = "7a96546ce73dc24fb203544647bdafd8c2ed255aeefa0c7a747bdffb02a13879";
    EXPECT_EQ(service().officePreviewCacheKey(s), key);
    // The first two digits of the key name the parent directory: a key starting with 7a96 lies
    // under preview-cache/7a/.
    EXPECT_EQ(service().officePreviewCachePath(s),
              QDir(config().dataRoot).filePath("preview-cache/7a/" + key + "/preview.pdf"));
    // Size is part of the key, so a source that differs only in size does not share a cached PDF.
    VyrnPreviewSource bigger = s;
    bigger.size = 1;
    EXPECT_NE(service().officePreviewCacheKey(bigger), key);
    // A source key that is already set takes the place of the computed one, and its first two
    // characters again form the parent directory: "ab" gives ab/ab.
    s.sourceKey = "ab";
    EXPECT_EQ(service().officePreviewCachePath(s), QDir(config().dataRoot).filePath("preview-cache/ab/ab/preview.pdf"));
}

TEST_F(PreviewCacheTest, CachedPdfIsUsedOnlyWhenItIsAPdfWithinTheLimit)
{
    struct Case {
        const char* name;
        QByteArray bytes;
        // settled is the return value, meaning the cached file decides the outcome and the source
        // is no longer pending; kept tells whether the file still exists afterwards.
        bool settled, ready, kept;
        const char* reason;
    };
    // 52428800 bytes are 50 MiB. Replacing the first five bytes keeps the length, so this file is
    // exactly at the limit and the next one is a single byte over it.
    QByteArray atLimit(52428800, 'x');
    atLimit.replace(0, 5, "%PDF-");
    QByteArray overLimit = atLimit + "x";
    // A file without the full "%PDF-" header is deleted and the source stays unsettled, so it
    // cannot block a new conversion. An oversized but real PDF is kept and settles as too large:
    // converting the same source again would not help.
    const std::vector<Case> cases{
        {"not a pdf", QByteArray("%PDF1 rest"), false, false, false, ""},
        {"short", QByteArray("%PD"), false, false, false, ""},
        {"at limit", atLimit, true, true, true, ""},
        {"over limit", overLimit, true, false, true, "preview_too_large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = cacheFile(c.name, c.bytes);
        VyrnPreviewSource s;
        s.pending = true;
        s.reason = "conversion_pending";
        EXPECT_EQ(useCachedOfficePdf(path, &s), c.settled);
        EXPECT_EQ(QFileInfo::exists(path), c.kept);
        if (c.settled) {
            EXPECT_EQ(s.path, path);
            EXPECT_EQ(s.ready, c.ready);
            EXPECT_FALSE(s.pending);
            EXPECT_EQ(s.reason, c.reason);
        }
    }
    // A path without a file is simply not settled.
    VyrnPreviewSource s;
    EXPECT_FALSE(useCachedOfficePdf(QDir(config().dataRoot).filePath("preview-cache/none.pdf"), &s));
}

TEST_F(PreviewCacheTest, ArtifactRowIsUpsertedAndLeasedForItsUser)
{
    const qint64 taskPk = addTask({});
    const qint64 filePk = addFile(taskPk, "T1", {});
    VyrnPreviewSource s;
    s.sourceType = "task";
    s.tenantId = tenantId;
    s.taskFilePk = filePk;
    s.userId = bob;
    s.sourceKey = "k1";
    QString err;
    // Starts at -1 so that the 0 expected after the failed call is shown to be written by it.
    qint64 artifact = -1;
    // Outside the data root: nothing written.
    const QString outside = QDir(config().dataRoot).filePath("../outside.pdf");
    // The file exists and begins like a PDF, so its location is the only ground for refusing it.
    ASSERT_TRUE(writeFileBytes(outside, "%PDF-1"));
    EXPECT_FALSE(service().registerPreviewArtifact(s, outside, &artifact, &err));
    EXPECT_EQ(err, "preview_cache_path_invalid");
    EXPECT_EQ(artifact, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_artifact WHERE artifact_type='preview'"), 0);

    const QString pdf = cacheFile("k1", "%PDF-1 first");
    ASSERT_TRUE(service().registerPreviewArtifact(s, pdf, &artifact, &err)) << err.toStdString();
    ASSERT_GT(artifact, 0);
    // A recognisable commit time. The second registration must leave it alone although it updates
    // version and size.
    ASSERT_EQ(exec("UPDATE content_artifact SET committed_at=5 WHERE id=?", {artifact}), "");
    // The new content is 24 bytes long, against 12 before, so the size check below tells a
    // refreshed row from a stale one.
    ASSERT_TRUE(writeFileBytes(pdf, "%PDF-1 second and longer"));
    qint64 again = 0;
    ASSERT_TRUE(service().registerPreviewArtifact(s, pdf, &again, &err)) << err.toStdString();
    // Registering the same path again updates the existing row: same id, still one row, version
    // raised from 1 to 2.
    EXPECT_EQ(again, artifact);
    EXPECT_EQ(count("SELECT COUNT(*) FROM content_artifact WHERE artifact_type='preview'"), 1);
    EXPECT_EQ(count("SELECT version FROM content_artifact WHERE id=?", {artifact}), 2);
    EXPECT_EQ(count("SELECT committed_at FROM content_artifact WHERE id=?", {artifact}), 5);
    EXPECT_EQ(count("SELECT physical_size FROM content_artifact WHERE id=?", {artifact}), 24);
    EXPECT_EQ(value("SELECT state || '/' || manifest_state || '/' || relative_path FROM content_artifact WHERE id=?",
                    {artifact})
                  .toString(),
              "durable/verified/preview-cache/zz/k1/preview.pdf");
    EXPECT_TRUE(value("SELECT artifact_id FROM content_artifact WHERE id=?", {artifact})
                    .toString()
                    .contains(QRegularExpression("^CA[0-9A-F]{32}$")));
    // Two registrations by the same user leave one active lease, not two. Its owner key joins user
    // and source key.
    EXPECT_EQ(count("SELECT COUNT(*) FROM processing_lease WHERE lease_type='preview' AND owner_type='user' "
                    "AND owner_key=? AND state='active'",
                    {QStringLiteral("user-%1:preview:k1").arg(bob)}),
              1);

    VyrnPreviewSource pub = s;
    // Without a user the lease belongs to the public side, and the policy id takes the user's
    // place in the owner key.
    pub.userId = 0;
    pub.policyId = "P9";
    ASSERT_TRUE(service().registerPreviewArtifact(pub, pdf, &again, &err)) << err.toStdString();
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM processing_lease WHERE owner_type='public' AND owner_key='public:preview:P9:k1'"),
        1);
}

TEST_F(PreviewCacheTest, StorageReservationAndItsErrors)
{
    VyrnPreviewSource s;
    s.tenantId = tenantId;
    s.corpId = "C1";
    s.sourceKey = "key";
    s.size = 10;
    QString err;
    // With admission off the call still returns a non-empty id, so callers can treat an empty
    // string as failure in either mode.
    EXPECT_EQ(service().reservePreviewStorage(s, &err), "admission-disabled");
    // Each change breaks one required field. The settings are those of the call above, so the
    // metadata is checked even when no reservation would be made. A size of -1 is refused as
    // unknown.
    for (auto broken : std::vector<std::function<void(VyrnPreviewSource&)>>{
             [](VyrnPreviewSource& x) { x.tenantId = 0; }, [](VyrnPreviewSource& x) { x.corpId.clear(); },
             [](VyrnPreviewSource& x) { x.sourceKey.clear(); }, [](VyrnPreviewSource& x) { x.size = -1; }}) {
        VyrnPreviewSource b = s;
        broken(b);
        err.clear();
        EXPECT_EQ(service().reservePreviewStorage(b, &err), "");
        EXPECT_EQ(err, "storage_metadata_unavailable");
    }
    QString out = "unchanged";
    int status = 200;
    // The code is what stands before the colon; the detail after it is dropped, and the status
    // becomes 507.
    EXPECT_TRUE(reportStorageErrorCode("storage_volume_unavailable:data needs more", &out, &status));
    EXPECT_EQ(out, "storage_volume_unavailable");
    EXPECT_EQ(status, 507);
    out = "unchanged";
    status = 200;
    // An error that is not about storage returns false and leaves both outputs untouched, so the
    // caller can go on to map it in its own way.
    EXPECT_FALSE(reportStorageErrorCode("preview_too_large", &out, &status));
    EXPECT_EQ(out, "unchanged");
    EXPECT_EQ(status, 200);
}

TEST_F(PreviewCacheTest, LibraryScanGate)
{
    struct Case {
        const char* name;
        const char* scan;  // empty: no record
        const char* reasonCode;
        // Whether the file counts as stored: status "ready" with a path, as opposed to "uploading"
        // without one.
        bool stored;
        bool pass;
        const char* reason;
    };
    // An infected result blocks in both states. An unfinished scan blocks only a stored file;
    // while the file is still uploading, the gate lets it pass. The reason also separates content
    // that could not be scanned beforehand (history_unscanned) from a scan that is still running
    // (virus_scan_error).
    const std::vector<Case> cases{
        {"clean", "clean", "", true, true, ""},
        {"infected", "infected", "", true, false, "virus_scan_blocked"},
        {"infected not stored", "infected", "", false, false, "virus_scan_blocked"},
        {"pre-scan stored", "pending", "virus_scan_pre_scan_content_unavailable", true, false, "history_unscanned"},
        {"pre-scan not stored", "pending", "virus_scan_pre_scan_content_unavailable", false, true, ""},
        {"scanning stored", "scanning", "", true, false, "virus_scan_error"},
        {"scanning not stored", "scanning", "", false, true, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh file id per case keeps the scan record of one case from deciding the next.
        const QString fileId = QStringLiteral("L%1").arg(++n);
        if (QString(c.scan).size())
            addScanRecord("library_file", fileId, 0, 0, c.scan, c.reasonCode);
        QString reason;
        EXPECT_EQ(service().checkLibraryPreviewScan(conn(), tenantId, fileId, c.stored ? "ready" : "uploading",
                                                    c.stored ? "library/x" : "", &reason),
                  c.pass);
        if (!c.pass) {
            EXPECT_EQ(reason, c.reason);
        }
    }
}

class PublicGrantTest : public PreviewTest
{
  protected:
    // The policy carries only the hash of the code, made with the session pepper of the same
    // config the service uses; a different pepper would make the right code fail. An empty hash
    // means that no code is asked for. A validUntil of 0 sets no end.
    QJsonObject policy(const QString& code, qint64 validUntil = 0)
    {
        return QJsonObject{
            {"policyId", "P1"},
            {"tenantId", tenantId},
            {"corpId", "C1"},
            {"taskId", "T1"},
            {"validUntil", validUntil},
            {"codeHashHex", code.isEmpty()
                                ? QString()
                                : QString::fromLatin1(extractCodeHash(config().auth.sessionPepper, code).toHex())}};
    }
    // Policy, corp, task and file agree with policy() and with the grants the tests insert, so a
    // refusal comes from the one value a test changes.
    VyrnPreviewSource source()
    {
        VyrnPreviewSource s;
        s.tenantId = tenantId;
        s.corpId = "C1";
        s.policyId = "P1";
        s.taskId = "T1";
        s.fileId = "F000001";
        s.publicClientIp = "10.0.0.9";
        return s;
    }
    // Adds up the attempts counted for policy P1. COALESCE turns the sum over no rows, which is
    // NULL, into 0.
    qint64 verifyCount()
    {
        return count(
            "SELECT COALESCE(SUM(request_count),0) FROM rate_limit_runtime WHERE policy_id='public_extract:verify' "
            "AND subject_key LIKE 'extract:P1|%'");
    }
};

TEST_F(PublicGrantTest, OpenCountsOneVerifyAndIssuesAGrant)
{
    // The grant id contains the clock's seconds, so a fixed clock makes its prefix predictable.
    VyrnPreviewService::setClockForTesting(1800000000);
    const QJsonObject body{{"fileId", "F000001"}, {"_publicClientIp", "10.0.0.9"}};
    struct Case {
        const char* name;
        QJsonObject policy;
        QJsonObject extra;
        bool ok;
    };
    // The code may arrive as text or as a number, under code or extractCode, and spaces around it
    // are ignored.
    const std::vector<Case> cases{
        {"no code", policy(""), {}, true},
        {"right code", policy("1234"), {{"code", "1234"}}, true},
        {"right numeric code", policy("1234"), {{"code", 1234}}, true},
        {"extractCode", policy("1234"), {{"extractCode", " 1234 "}}, true},
        {"wrong code", policy("1234"), {{"code", "9999"}}, false},
        {"no code given", policy("1234"), {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The six cases share one policy, address and clock second. Without clearing the counters
        // the sixth would be rate limited instead of asking for a code, and the count of 1 would
        // hold for the first case only.
        ASSERT_EQ(exec("DELETE FROM rate_limit_runtime"), "");
        QJsonObject b = body;
        for (auto it = c.extra.begin(); it != c.extra.end(); ++it)
            b.insert(it.key(), it.value());
        QString err;
        int status = 200;
        VyrnPreviewSource s = source();
        // The last argument is true for the opening call; later calls pass false and are judged by
        // their grant. The && keeps a failed check from issuing a grant.
        const bool ok = service().checkPublicPreviewAccess(b, c.policy, &err, &status, true) &&
                        service().issuePublicPreviewGrant(b, c.policy, &s, &err, &status, true);
        EXPECT_EQ(ok, c.ok) << err.toStdString();
        // One open counts once, although two service calls take part, and it counts whether the
        // code was right, wrong or not needed.
        EXPECT_EQ(verifyCount(), 1);
        if (!ok) {
            EXPECT_EQ(err, "extract_code_required");
            EXPECT_EQ(status, 403);
            continue;
        }
        EXPECT_TRUE(s.grantId.startsWith("FPG1800000000")) << s.grantId.toStdString();
        // The grant row of an anonymous visitor: user 0, no limit on uses (-1), no end, and bound
        // to the requested file.
        EXPECT_EQ(value("SELECT user_id || '/' || remaining_count || '/' || COALESCE(valid_until,'null') || '/' || "
                        "file_id FROM file_extract_grant WHERE grant_id=?",
                        {s.grantId})
                      .toString(),
                  "0/-1/null/F000001");
    }
    // A positive validUntil of the policy bounds the grant.
    VyrnPreviewSource s = source();
    QString err;
    int status = 200;
    ASSERT_TRUE(service().issuePublicPreviewGrant(body, policy("", 1900000000), &s, &err, &status, true));
    EXPECT_EQ(count("SELECT valid_until FROM file_extract_grant WHERE grant_id=?", {s.grantId}), 1900000000);
}

TEST_F(PublicGrantTest, SixthCodeAttemptInAWindowIsRateLimited)
{
    VyrnPreviewService::setClockForTesting(1800000000);
    const QJsonObject body{{"fileId", "F000001"}, {"_publicClientIp", "10.0.0.9"}, {"code", "bad"}};
    // The clock stands still, so all six attempts fall into one window. Five wrong codes are
    // answered as such; the sixth gets 429.
    for (int i = 1; i <= 6; ++i) {
        QString err;
        int status = 200;
        EXPECT_FALSE(service().checkPublicPreviewAccess(body, policy("1234"), &err, &status, true));
        EXPECT_EQ(err, i < 6 ? "extract_code_required" : "rate_limited") << i;
        EXPECT_EQ(status, i < 6 ? 403 : 429);
    }
}

TEST_F(PublicGrantTest, LaterCallsNeedALiveGrant)
{
    const qint64 now = 1800000000;
    VyrnPreviewService::setClockForTesting(now);
    // Writes grants directly, so that expired, spent and foreign ones can exist without going
    // through the issuing call.
    auto grant = [&](const QString& id, const QVariant& fileId, int remaining, const QVariant& until,
                     const QString& policyId = "P1") {
        ASSERT_EQ(exec("INSERT INTO file_extract_grant (corp_id, tenant_id, grant_id, policy_id, user_id, task_id, "
                       "file_id, remaining_count, valid_until, created_at) VALUES ('C1',?,?,?,0,'T1',?,?,?,1)",
                       {tenantId, id, policyId, fileId, remaining, until}),
                  "");
    };
    // An empty or NULL file id covers any file of the task, so G-task and G-null match F000001
    // while G-other-file does not. G-task ends 10 seconds from now and is still alive; G-past
    // ended one second ago.
    grant("G-file", "F000001", -1, QVariant());
    grant("G-task", "", -1, now + 10);
    grant("G-null", QVariant(), 3, QVariant());
    grant("G-other-file", "F000002", -1, QVariant());
    grant("G-past", "F000001", -1, now - 1);
    grant("G-spent", "F000001", 0, QVariant());
    grant("G-other-policy", "F000001", -1, QVariant(), "P2");
    struct Case {
        const char* grantId;
        // The two checks differ in one case: a grant with no uses left still passes the status
        // check but can no longer fetch the resource.
        bool status;
        bool resource;
    };
    for (const Case& c : std::vector<Case>{{"", false, false},
                                           {"G-file", true, true},
                                           {"G-task", true, true},
                                           {"G-null", true, true},
                                           {"G-other-file", false, false},
                                           {"G-past", false, false},
                                           {"G-spent", true, false},
                                           {"G-other-policy", false, false}}) {
        SCOPED_TRACE(c.grantId);
        QJsonObject body{{"fileId", "F000001"}};
        if (QString(c.grantId).size())
            body.insert("grantId", c.grantId);
        QString err;
        int status = 200;
        // The policy asks for no code, yet a later call without a grant is refused: the grant is
        // needed even for an open policy.
        EXPECT_EQ(service().checkPublicPreviewAccess(body, policy(""), &err, &status, false), c.status);
        if (!c.status) {
            EXPECT_EQ(err, "extract_code_required");
            EXPECT_EQ(status, 403);
        }
        VyrnPreviewSource s = source();
        s.grantId = c.grantId;
        // Cleared so that the error of the status check cannot stand in for that of the resource
        // check.
        err.clear();
        EXPECT_EQ(service().checkPublicResourceGrant(s, &err, &status), c.resource);
        if (!c.resource) {
            EXPECT_EQ(err, "extract_code_required");
        }
    }
    // Calls that present a grant do not use up the attempts reserved for entering codes.
    EXPECT_EQ(verifyCount(), 0);
    // More than 60 reads of one grant from one address in a window.
    VyrnPreviewSource s = source();
    s.grantId = "G-file";
    QString err;
    int status = 200;
    int allowed = 0;
    // The loop over the cases has already read G-file once. With a limit of 60 per window, 59 of
    // these 61 reads pass and the last two are refused, which leaves the refusal in err and
    // status.
    for (int i = 0; i < 61; ++i)
        allowed += service().checkPublicResourceGrant(s, &err, &status) ? 1 : 0;
    EXPECT_EQ(allowed, 59);  // one read of this grant was counted above
    EXPECT_EQ(err, "rate_limited");
    EXPECT_EQ(status, 429);
    // The windows follow the service's clock, not the wall clock: the last second of this window still refuses,
    // the next window counts afresh.
    VyrnPreviewService::setClockForTesting(now + 59);
    EXPECT_FALSE(service().checkPublicResourceGrant(s, &err, &status));
    VyrnPreviewService::setClockForTesting(now + 60);
    err.clear();
    EXPECT_TRUE(service().checkPublicResourceGrant(s, &err, &status)) << err.toStdString();
}

TEST_F(PublicGrantTest, MadeUpGrantIdsAreRefusedBeforeTheyCountAndNeverBuyABudget)
{
    VyrnPreviewService::setClockForTesting(1800000000);
    ASSERT_EQ(exec("INSERT INTO file_extract_grant (corp_id, tenant_id, grant_id, policy_id, user_id, task_id, "
                   "file_id, remaining_count, valid_until, created_at) VALUES ('C1',?,'G-real','P1',0,'T1','F000001',"
                   "-1,NULL,1)",
                   {tenantId}),
              "");
    // Counts the rate windows for resource reads whose subject contains the given text. Subjects
    // are joined with "|", so passing "|" alone finds any of them.
    const auto bytesRows = [&](const QString& subjectPart) {
        return count("SELECT COUNT(*) FROM rate_limit_runtime WHERE policy_id='public_extract:bytes' "
                     "AND subject_key LIKE ?",
                     {QStringLiteral("%") + subjectPart + QStringLiteral("%")});
    };
    // Seventy different ids, more than the 60 reads a window allows. Each gets 403 and not 429,
    // because an unknown grant is refused before anything is counted.
    for (int i = 0; i < 70; ++i) {
        VyrnPreviewSource s = source();
        s.grantId = QStringLiteral("FPG1800000000000%1").arg(i, 0, 16);
        QString err;
        int status = 200;
        EXPECT_FALSE(service().checkPublicResourceGrant(s, &err, &status));
        EXPECT_EQ(err, "extract_code_required");
        EXPECT_EQ(status, 403);
    }
    // A window per invented id would let a caller start a fresh budget, and add a row, by changing
    // the id.
    EXPECT_EQ(bytesRows("|"), 0) << "a made-up grant id opened a rate window";
    VyrnPreviewSource s = source();
    s.grantId = "G-real";
    QString err;
    int status = 200;
    EXPECT_TRUE(service().checkPublicResourceGrant(s, &err, &status)) << err.toStdString();
    // A stored grant does open a window, and its id is part of the subject, so reads are counted
    // per grant.
    EXPECT_EQ(bytesRows("|session:G-real|"), 1);
}

}  // namespace
}  // namespace preview_test

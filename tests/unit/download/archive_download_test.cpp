// The archived-copy download: who may have which record, the single-range table, the header order of the answer,
// the lease the body holds (none for a refusal, a 416 or a HEAD), and the library answer's refusals and headers.
#include "download_fixture.h"

#include "archive/vyrn_archive.h"
#include "routes/vyrn_drogon_download_routes.h"
#include "storage/vyrn_content_access.h"
#include "support/test_sql.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_download.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <vector>

namespace {

// The fixture keeps three things in step: the ten-byte copy on disk, its content_artifact row and
// the file_archive_record row that names both. A test that changes one of them gets the refusal
// that belongs to it, so a change made here to a name or path must be made in all three.
class ArchiveDownloadTest : public DownloadTest {
protected:
    void SetUp() override
    {
        DownloadTest::SetUp();
        // Each byte equals its own offset, so the body of a range can be read from its bounds:
        // bytes 7-9 are "789".
        file = addPlainFile(QByteArray("0123456789"));
        // The archived copy is filed under the same content object as the stored task file, so the
        // id is read from that row and used again for the artifact.
        objectId = count(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"), {file.filePk});
        ASSERT_GT(objectId, 0);
        // This copies the configuration as it stands now. A later change to config() reaches
        // lookup(), which reads config() itself, but not the answer functions, which are handed
        // this copy.
        shared = std::make_shared<const VyrnConfig>(config());
        // The space in the name is deliberate: it has to survive the path check and come out
        // percent-encoded in Content-Disposition.
        archiveFile = config().archive.rootDir + QStringLiteral("/2026/a b.txt");
        ASSERT_TRUE(QDir().mkpath(QFileInfo(archiveFile).path()));
        QFile f(archiveFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("0123456789");
        f.close();
        QString err;
        // The artifact goes in before the record because the row id returned here becomes the
        // record's archive_artifact_id. Its state must be durable; the lookup table below shows
        // that a reclaimable artifact is answered with 503.
        artifactId = zulvas_test::insertTestRow(conn(), QStringLiteral("content_artifact"),
                                                {{QStringLiteral("artifact_id"), QStringLiteral("archive:A1")},
                                                 {QStringLiteral("content_object_id"), objectId},
                                                 {QStringLiteral("tenant_id"), tenantId},
                                                 {QStringLiteral("corp_id"), corpId},
                                                 {QStringLiteral("artifact_type"), QStringLiteral("archive")},
                                                 {QStringLiteral("state"), QStringLiteral("durable")},
                                                 {QStringLiteral("created_at"), 1},
                                                 {QStringLiteral("updated_at"), 1}},
                                                &err);
        ASSERT_GT(artifactId, 0) << err.toStdString();
        // alice and bob are the two users tied to this record. archive_root joined with
        // archive_rel_path must give the file written above, or every lookup in these tests ends
        // as a missing file.
        ASSERT_GT(zulvas_test::insertTestRow(conn(), QStringLiteral("file_archive_record"),
                                             {{QStringLiteral("archive_id"), QStringLiteral("A1")},
                                              {QStringLiteral("corp_id"), corpId},
                                              {QStringLiteral("tenant_id"), tenantId},
                                              {QStringLiteral("task_id"), file.taskId},
                                              {QStringLiteral("file_id"), file.fileId},
                                              {QStringLiteral("file_name"), QStringLiteral("a b.txt")},
                                              {QStringLiteral("src_node"), srcNode},
                                              {QStringLiteral("src_user"), QStringLiteral("alice")},
                                              {QStringLiteral("dst_user"), QStringLiteral("bob")},
                                              {QStringLiteral("archive_root"), config().archive.rootDir},
                                              {QStringLiteral("archive_rel_path"), QStringLiteral("2026/a b.txt")},
                                              {QStringLiteral("archive_artifact_id"), artifactId},
                                              {QStringLiteral("status"), QStringLiteral("success")},
                                              {QStringLiteral("created_at"), 1},
                                              {QStringLiteral("updated_at"), 1}},
                                             &err),
                  0)
            << err.toStdString();
    }

    // Every user gets the same id, tenant and corporation, and only name and role differ. A
    // refusal of carol therefore comes from her name or role and not from a foreign tenant.
    AuthUser user(const QString& name, const QString& role = QStringLiteral("user")) const
    {
        AuthUser u;
        u.userId = userId;
        u.tenantId = tenantId;
        u.corpId = corpId;
        u.username = name;
        u.role = role;
        return u;
    }
    // A new service is built for each call, so it sees the rows as the test has just left them.
    // Callers set status to 200 beforehand, and the refusal tests check the value written over it.
    bool lookup(const AuthUser& who, VyrnArchiveDownload* out, QString* err, int* status,
                const QString& archiveId = QStringLiteral("A1"))
    {
        return VyrnArchiveService(config(), conn())
            .archiveRecordDownloadFile(who, {{QStringLiteral("archiveId"), archiveId}}, out, err, status);
    }
    // The lookup is checked with EXPECT because a fatal assertion cannot be used in a function
    // that returns a value. After a failure the test goes on with whatever the lookup left in d.
    VyrnArchiveDownload found()
    {
        VyrnArchiveDownload d;
        QString err;
        int status = 200;
        EXPECT_TRUE(lookup(user(QStringLiteral("bob")), &d, &err, &status)) << err.toStdString();
        return d;
    }
    // withRange tells a request without a Range header from one with an empty header; passing
    // range alone adds nothing. The record to serve is given to the answer function separately, so
    // the path takes no part in choosing it.
    static zhttp::HttpRequest request(const QByteArray& method, const QByteArray& range = QByteArray(),
                                      bool withRange = false)
    {
        zhttp::HttpRequest::Parts parts;
        parts.method = method;
        parts.path = "/api/v2/files/archive-records/download/A1";
        if (withRange)
            parts.headers.emplace_back("Range", range);
        return zhttp::HttpRequest(parts);
    }
    // The condition is pasted into the SQL text, so pass fixed literals only. Without a condition
    // rows in any state count, which makes 0 mean that not even a released lease was left behind.
    qint64 leases(const QString& where = QStringLiteral("1=1"))
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE ") + where);
    }
    // Drives a stream body the way the HTTP layer does: reads until 0, then the final call.
    static QByteArray drain(const zhttp::HttpResponse& r)
    {
        // The response must be a stream. The bytes are gathered across as many reads as the reader
        // needs, so the result does not depend on how it splits them.
        QByteArray out;
        char buffer[4096];
        for (;;) {
            const std::size_t n = r.streamReader()(buffer, sizeof buffer);
            if (n == 0)
                break;
            out.append(buffer, qsizetype(n));
        }
        r.streamReader()(nullptr, 0);
        return out;
    }

    StoredTestFile file;
    qint64 objectId = 0;
    qint64 artifactId = 0;
    QString archiveFile;
    std::shared_ptr<const VyrnConfig> shared;
};

// One good lookup pins down the fields of the result, then a table varies first the user and then
// the rows, and the empty id comes last.
TEST_F(ArchiveDownloadTest, TheRecordLookupAdmitsItsUsersAndAdministratorsAndChecksTheCopy)
{
    const VyrnArchiveDownload d = found();
    EXPECT_EQ(d.fileName, QStringLiteral("a b.txt"));
    EXPECT_EQ(d.contentType, QStringLiteral("application/octet-stream"));
    EXPECT_EQ(d.size, 10);
    EXPECT_EQ(d.contentObjectId, objectId);
    EXPECT_EQ(d.archiveArtifactId, artifactId);
    // The lookup returns the canonical path, so the expected one is resolved too; otherwise a
    // temporary directory reached through a symbolic link would fail the comparison.
    EXPECT_EQ(d.filePath, QFileInfo(archiveFile).canonicalFilePath());

    // For a row that expects a hit, err is null and the loop checks only the return value; status
    // and err are compared for refusals alone.
    struct Case {
        const char* name;
        const char* sql;  // run before the lookup
        const char* who;
        const char* role;
        int status;
        const char* err;  // null: found
    };
    // The first four rows change only who asks. The role is compared with its case, so "Admin"
    // gets no more than a stranger does. The other rows ask as bob, who is entitled, so their
    // refusals come from the changed row: 409 for the record's status, 503 for the artifact's
    // state, 404 for a path that is no regular file and 500 for a path outside the root.
    const std::vector<Case> cases = {
        {"source user", nullptr, "alice", "user", 200, nullptr},
        {"administrator", nullptr, "root", "admin", 200, nullptr},
        {"stranger", nullptr, "carol", "user", 404, "archive_record_not_found"},
        {"Admin is not admin", nullptr, "carol", "Admin", 404, "archive_record_not_found"},
        {"deleted", "UPDATE file_archive_record SET status='deleted'", "bob", "user", 409,
         "archive_record_not_downloadable"},
        {"artifact reclaimable", "UPDATE content_artifact SET state='reclaimable' WHERE artifact_type='archive'", "bob",
         "user", 503, "archive_metadata_unavailable"},
        {"copy removed", "UPDATE file_archive_record SET archive_rel_path='2026/gone.txt'", "bob", "user", 404,
         "archive_file_missing"},
        {"a directory", "UPDATE file_archive_record SET archive_rel_path='2026'", "bob", "user", 404,
         "archive_file_missing"},
        {"escapes the root", "UPDATE file_archive_record SET archive_rel_path='../data/outside.txt'", "bob", "user",
         500, "archive_path_outside_root"},
    };
    // The file outside the root has to exist. Without it the escaping path would lead to nothing,
    // and the case could no longer tell the root check from the check for a missing file.
    QFile outside(config().archive.rootDir + QStringLiteral("/../data/outside.txt"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.close();
    for (const Case& c : cases) {
        // Both rows are put back before each case's own SQL runs. Otherwise the status 'deleted'
        // would carry over, and the next case would see 409 instead of its own 503.
        ASSERT_EQ(exec(QStringLiteral("UPDATE file_archive_record SET status='success', archive_rel_path='2026/a b.txt'")),
                  QString());
        ASSERT_EQ(exec(QStringLiteral("UPDATE content_artifact SET state='durable' WHERE artifact_type='archive'")),
                  QString());
        if (c.sql) {
            ASSERT_EQ(exec(QString::fromLatin1(c.sql)), QString()) << c.name;
        }
        // A fresh result for each case, so that a size of 0 shows that the refusal filled in no
        // size.
        VyrnArchiveDownload out;
        QString err;
        int status = 200;
        const bool ok =
            lookup(user(QString::fromLatin1(c.who), QString::fromLatin1(c.role)), &out, &err, &status);
        EXPECT_EQ(ok, c.err == nullptr) << c.name;
        if (c.err) {
            EXPECT_EQ(status, c.status) << c.name;
            EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.name;
            EXPECT_EQ(out.size, 0) << c.name;
        }
    }
    // The last case left the record pointing outside the root, yet an empty id gives 400: the id
    // is checked before the record's path is looked at.
    VyrnArchiveDownload out;
    QString err;
    int status = 200;
    EXPECT_FALSE(lookup(user(QStringLiteral("bob")), &out, &err, &status, QString()));
    EXPECT_EQ(err, QStringLiteral("missing_archive_id"));
    EXPECT_EQ(status, 400);
}

TEST_F(ArchiveDownloadTest, AnUnsatisfiableRangeIsAnsweredBeforeAnyLease)
{
    const VyrnArchiveDownload d = found();
    // The copy has ten bytes, so the last valid offset is 9. The four values are two ranges at
    // once, a start just past the end, a suffix of zero bytes and a unit other than bytes; this
    // download answers each of them with 416.
    for (const char* range : {"bytes=0-1,4-5", "bytes=10-", "bytes=-0", "items=0-1"}) {
        zhttp::HttpResponse r;
        QString err;
        int status = 200;
        const AuthUser bob = user(QStringLiteral("bob"));
        // The call returns true, since a 416 is a finished answer held in r. False is kept for
        // refusals, which are reported through err and status.
        ASSERT_TRUE(archiveDownloadResponse(shared, conn(), d, request("GET", range, true), &bob, &r, &err, &status));
        EXPECT_EQ(r.status(), 416) << range;
        // The star stands for "no range", and the size after the slash tells the client what it
        // could ask for.
        EXPECT_EQ(r.header("Content-Range"), QByteArray("bytes */10")) << range;
        EXPECT_EQ(r.header("Accept-Ranges"), QByteArray("bytes")) << range;
        EXPECT_FALSE(r.isStream()) << range;
        EXPECT_TRUE(r.body().isEmpty()) << range;
    }
    // Counted once after all four requests and over every state, so a lease that was taken and
    // released again would show as well.
    EXPECT_EQ(leases(), 0);
}

// The suffix range bytes=-3 on ten bytes starts at 10-3=7 and ends at 9, which gives the length 3,
// the Content-Range 7-9/10 and the body "789" checked below.
TEST_F(ArchiveDownloadTest, AGetTakesALeaseForItsBodyAndHeadersComeInOrder)
{
    const VyrnArchiveDownload d = found();
    const AuthUser bob = user(QStringLiteral("bob"));
    zhttp::HttpResponse r;
    QString err;
    int status = 200;
    ASSERT_TRUE(archiveDownloadResponse(shared, conn(), d, request("GET", "bytes=-3", true), &bob, &r, &err, &status))
        << err.toStdString();
    EXPECT_EQ(r.status(), 206);
    // The names are compared as a whole list, so an added, missing or moved header fails the test,
    // not just a wrong value.
    QList<QByteArray> names;
    for (const auto& h : r.headers())
        names << h.first;
    EXPECT_EQ(names, (QList<QByteArray>{"Content-Disposition", "Content-Type", "Content-Length", "Accept-Ranges",
                                        "Cache-Control", "X-Content-Type-Options", "Content-Security-Policy",
                                        "X-Accel-Buffering", "Content-Range"}));
    EXPECT_EQ(r.header("X-Content-Type-Options"), QByteArray("nosniff"));
    EXPECT_EQ(r.header("Content-Security-Policy"),
              QByteArray("sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'"));
    // The name is sent twice: quoted as it stands for simple clients, and in the UTF-8 extended
    // form, where the space becomes %20.
    EXPECT_EQ(r.header("Content-Disposition"),
              QByteArray("attachment; filename=\"a b.txt\"; filename*=UTF-8''a%20b.txt"));
    EXPECT_EQ(r.header("Content-Length"), QByteArray("3"));
    EXPECT_EQ(r.header("Content-Range"), QByteArray("bytes 7-9/10"));
    EXPECT_EQ(r.header("X-Accel-Buffering"), QByteArray("no"));
    EXPECT_FALSE(r.header("X-Accel-Limit-Rate").size());
    ASSERT_TRUE(r.isStream());
    // The lease is already active before a single body byte has been read, so it is taken while
    // the answer is being built and not at the first read.
    ASSERT_EQ(leases(QStringLiteral("state='active' AND owner_type='archive_stream' AND lease_type='download'")), 1);
    const QString key = value(QStringLiteral("SELECT owner_key FROM processing_lease")).toString();
    EXPECT_TRUE(key.startsWith(QStringLiteral("A1:"))) << key.toStdString();
    // The key is the archive id and a colon, three characters here, followed by 32 more
    // characters.
    EXPECT_EQ(key.size(), 3 + 32);
    // The lease refers to the artifact by its numeric row id, not by the text id archive:A1.
    EXPECT_EQ(count(QStringLiteral("SELECT artifact_id FROM processing_lease")), artifactId);

    EXPECT_EQ(drain(r), QByteArray("789"));
    r = zhttp::HttpResponse();  // drops the stream
    // By now the body has been read to its end and its last holder is gone, and the lease row
    // stays in the table with a reason that tells a completed download.
    EXPECT_EQ(value(QStringLiteral("SELECT release_reason FROM processing_lease")).toString(),
              QStringLiteral("archive_download_complete"));
}

// A HEAD honours the range like a GET: 2-3 gives 206 and a length of 2. With no body to stream
// there is nothing for a lease to cover, so no row is written.
TEST_F(ArchiveDownloadTest, AHeadAnswersTheHeadersWithoutALease)
{
    const VyrnArchiveDownload d = found();
    const AuthUser bob = user(QStringLiteral("bob"));
    zhttp::HttpResponse r;
    QString err;
    int status = 200;
    ASSERT_TRUE(archiveDownloadResponse(shared, conn(), d, request("HEAD", "bytes=2-3", true), &bob, &r, &err, &status));
    EXPECT_EQ(r.status(), 206);
    EXPECT_FALSE(r.isStream());
    EXPECT_EQ(r.header("Content-Length"), QByteArray("2"));
    EXPECT_EQ(r.header("Content-Range"), QByteArray("bytes 2-3/10"));
    EXPECT_EQ(leases(), 0);
}

// d was looked up while the record was still good and is stale by the time it is used. The answer
// has to read the record again once it holds the lease, and then report the same 409 as the lookup
// would.
TEST_F(ArchiveDownloadTest, ARecordNoLongerDownloadableUnderTheLeaseReleasesIt)
{
    const VyrnArchiveDownload d = found();
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_archive_record SET status='deleted'")), QString());
    const AuthUser bob = user(QStringLiteral("bob"));
    zhttp::HttpResponse r;
    QString err;
    int status = 200;
    EXPECT_FALSE(archiveDownloadResponse(shared, conn(), d, request("GET"), &bob, &r, &err, &status));
    EXPECT_EQ(status, 409);
    EXPECT_EQ(err, QStringLiteral("archive_record_not_downloadable"));
    // A row with this reason proves the order: the lease was taken first, the record was refused
    // under it, and the lease was then given back.
    EXPECT_EQ(value(QStringLiteral("SELECT release_reason FROM processing_lease")).toString(),
              QStringLiteral("archive_no_longer_downloadable"));
}

// The records are put together by hand instead of being read from the library. Each case spoils
// one field of a copy, and the untouched record is served at the end.
TEST_F(ArchiveDownloadTest, TheLibraryAnswerRefusesIncompleteOrRevokedRecordsAndServesTheWholeFile)
{
    VyrnFileLibraryDownload d;
    d.fileId = QStringLiteral("LF-9");
    d.fileName = QStringLiteral("report.pdf");
    d.mimeType = QStringLiteral("text/html");  // what the uploader declared
    d.contentPath = file.storagePath;
    d.corpId = corpId;
    d.tenantId = tenantId;
    d.contentObjectId = objectId;
    d.checkFileAccess = true;
    // The generation is read now, so the record counts as current. A lower number stands for a
    // record that was read before access was revoked.
    d.fileAccessGeneration = currentFileAccessGeneration(tenantId, d.fileId);
    // Each request carries a Range header and no user. The success case below still expects 200
    // and all ten bytes, so the library answer ignores the range.
    auto answer = [&](const VyrnFileLibraryDownload& record, zhttp::HttpResponse* r, QString* err, int* status) {
        return revocableLibraryDownloadResponse(shared, conn(), record, request("GET", "bytes=0-1", true), nullptr, r,
                                                err, status);
    };
    struct Case {
        const char* name;
        std::function<void(VyrnFileLibraryDownload&)> spoil;
        int status;
        const char* err;
    };
    // Four rows lack something needed to find the content and end as 500. The last has complete
    // content but an outdated generation, and gets 404 as if the file did not exist.
    const std::vector<Case> cases = {
        {"no tenant", [](VyrnFileLibraryDownload& r) { r.tenantId = 0; }, 500, "file_content_unavailable"},
        {"no object", [](VyrnFileLibraryDownload& r) { r.contentObjectId = 0; }, 500, "file_content_unavailable"},
        {"no path", [](VyrnFileLibraryDownload& r) { r.contentPath.clear(); }, 500, "file_content_unavailable"},
        {"no file", [](VyrnFileLibraryDownload& r) { r.contentPath += QStringLiteral(".gone"); }, 500,
         "file_content_unavailable"},
        {"revoked before the lease", [](VyrnFileLibraryDownload& r) { r.fileAccessGeneration -= 1; }, 404,
         "file_not_found"},
    };
    for (const Case& c : cases) {
        // Only the copy is spoiled; d must stay whole for the success case after the loop.
        VyrnFileLibraryDownload record = d;
        c.spoil(record);
        zhttp::HttpResponse r;
        QString err;
        int status = 0;
        EXPECT_FALSE(answer(record, &r, &err, &status)) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.name;
    }
    // None of the five refusals leaves a lease row, not even a released one.
    EXPECT_EQ(leases(), 0);

    zhttp::HttpResponse r;
    QString err;
    int status = 0;
    ASSERT_TRUE(answer(d, &r, &err, &status)) << err.toStdString();
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.header("Accept-Ranges"), QByteArray("none"));
    EXPECT_EQ(r.header("Content-Length"), QByteArray("10"));
    // Opaque bytes whatever the name or the row's type says, under the sandboxing policy.
    EXPECT_EQ(r.contentType(), QByteArray("application/octet-stream"));
    EXPECT_EQ(r.header("X-Content-Type-Options"), QByteArray("nosniff"));
    EXPECT_EQ(r.header("Content-Security-Policy"),
              QByteArray("sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'"));
    // The lease names no artifact, and an unset id may be stored as NULL or as 0. No row can match
    // both conditions, so the sum is 1 for exactly one such lease.
    EXPECT_EQ(leases(QStringLiteral("state='active' AND owner_type='library_stream' AND artifact_id IS NULL")) +
                  leases(QStringLiteral("state='active' AND owner_type='library_stream' AND artifact_id=0")),
              1);
    EXPECT_EQ(drain(r), QByteArray("0123456789"));
    r = zhttp::HttpResponse();
    // As with the archive, the reason is read after the body has been drained and dropped, but the
    // library writes a reason of its own.
    EXPECT_EQ(value(QStringLiteral("SELECT release_reason FROM processing_lease")).toString(),
              QStringLiteral("download_complete"));
}

}  // namespace

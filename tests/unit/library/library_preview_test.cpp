// Viewer kinds, the library file preview with its limits, the stored-content path check and the library
// antivirus gate.
#include "core/vyrn_config.h"
#include "core/vyrn_mime_info.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_content.h"
#include "library_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

using namespace library_test;

namespace
{

// Names match without regard to case ("NOTES.MD", "Paper.PDF"), but the type is compared as
// written: "TEXT/plain" on a.bin gives no viewer, while "text/x-anything" gives text. The mixed
// rows fix the order of the kinds. "report.txt" typed as PDF stays text and "data.json" typed
// image/png stays text, so text is settled first, by name or type. "x.pdf" typed image/png is an
// image, so images come before PDF.
TEST(MimeInfo, ViewerKindByMimeTypeThenName)
{
    const struct {
        const char* name;
        const char* mime;
        bool previewable;
        // A null pointer here means that no viewer kind may be set at all.
        const char* kind;
    } cases[] = {
        {"NOTES.MD", "", true, "text"},
        {"a.bin", "TEXT/plain", false, nullptr},
        {"a.bin", "text/x-anything", true, "text"},
        {"a.bin", "application/json", true, "text"},
        {"report.txt", "application/pdf", true, "text"},
        {"x.pdf", "image/png", true, "image"},
        {"scan.jpeg", "application/octet-stream", true, "image"},
        {"data.json", "image/png", true, "text"},
        {"deck.odp", "application/vnd.oasis.opendocument.presentation", true, "office"},
        {"sheet.ods", "", true, "office"},
        {"a.bin", "application/vnd.ms-excel", true, "office"},
        {"Paper.PDF", "", true, "pdf"},
        {"a.bin", "", false, nullptr},
        {"archive.tar.gz", "application/gzip", false, nullptr},
    };
    for (const auto& c : cases) {
        const MimeInfo info = mimeInfoForFileName(QString::fromLatin1(c.name), QString::fromLatin1(c.mime));
        EXPECT_EQ(info.previewable, c.previewable) << c.name << " " << c.mime;
        // QString's == treats null and empty as equal, so comparing with an empty string would let
        // an empty but non-null kind pass. The rows without a viewer therefore ask isNull().
        if (c.kind)
            EXPECT_EQ(info.viewerKind, QLatin1String(c.kind)) << c.name << " " << c.mime;
        else
            EXPECT_TRUE(info.viewerKind.isNull()) << c.name << " " << c.mime;
    }
}

// The hook stands in for the scan check, which is why a default-constructed QSqlDatabase is enough
// here. What is tested is only how the gate turns the check's answer, the file status and the
// storage key into pass, refuse, "not scanned" or deferred.
TEST(LibraryScanGate, FourOutcomes)
{
    VyrnConfig config;
    const QJsonObject none;
    const QJsonObject infected{{"status", "infected"}, {"reasonCode", "virus_signature_detected"}};
    const QJsonObject pending{{"status", "pending"}, {"reasonCode", "virus_scan_pending"}};
    const QJsonObject preScan{{"status", "error"}, {"reasonCode", "virus_scan_pre_scan_content_unavailable"}};
    const struct {
        // The first four fields are what the stubbed check answers, the next two are what the
        // caller passes to the gate, and the last three are what the gate must return. The same
        // pending answer shows why both halves matter: with "ready" and key "k" it is refused with
        // 409, with "uploading" it passes. A refusal that carries an empty error becomes
        // virus_scan_error.
        bool allowed;
        const char* checkErr;
        int checkStatus;
        QJsonObject evidence;
        const char* fileStatus;
        const char* storageKey;
        bool expect;
        const char* err;
        int status;
    } cases[] = {
        // The check allows: outputs untouched.
        {true, "", 200, QJsonObject{{"status", "clean"}}, "ready", "k", true, "untouched", -1},
        // Refused with empty or settled evidence, or a ready stored file whose scan is merely unsettled.
        {false, "", 500, none, "uploading", "", false, "virus_scan_error", 500},
        {false, "virus_signature_detected", 403, infected, "uploading", "", false, "virus_signature_detected", 403},
        {false, "virus_scan_pending", 409, pending, "ready", "k", false, "virus_scan_pending", 409},
        // A ready stored file whose scan could not read its content: not scanned at all.
        {false, "virus_scan_pre_scan_content_unavailable", 409, preScan, "ready", "k", false, "history_unscanned", 409},
        // Unsettled while the file is not ready and stored: deferred.
        {false, "virus_scan_pending", 409, pending, "uploading", "k", true, "untouched", -1},
        {false, "virus_scan_pre_scan_content_unavailable", 409, preScan, "ready", "", true, "untouched", -1},
    };
    for (const auto& c : cases) {
        // The stub holds c by reference and is replaced on each pass, so it must not be called
        // once the loop is over. The reset after the loop ensures that.
        setLibraryScanCheckForTesting(
            [&c](qint64 tenantId, const QString& fileId, QString* err, int* status, QJsonObject* evidence) {
                // The gate has to hand the tenant and the file id to the check unchanged.
                EXPECT_EQ(tenantId, 7);
                EXPECT_EQ(fileId, "FL1");
                *err = QString::fromLatin1(c.checkErr);
                *status = c.checkStatus;
                *evidence = c.evidence;
                return c.allowed;
            });
        // Sentinel values show whether the gate wrote its outputs. In the deferred rows the check
        // itself sets virus_scan_pending and 409, yet the caller must still see "untouched" and
        // -1. A caller can thus pass outputs it has already filled without losing them when the
        // gate lets the file through.
        QString err = QStringLiteral("untouched");
        int status = -1;
        const bool passed = checkLibraryFileScanGate(config, QSqlDatabase(), 7, QStringLiteral("FL1"),
                                                     QString::fromLatin1(c.fileStatus),
                                                     QString::fromLatin1(c.storageKey), &err, &status);
        EXPECT_EQ(passed, c.expect) << c.checkErr << " " << c.fileStatus;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.checkErr << " " << c.fileStatus;
        EXPECT_EQ(status, c.status) << c.checkErr << " " << c.fileStatus;
    }
    // The hook outlives this test, so an empty function is put back for the tests that run after
    // it.
    setLibraryScanCheckForTesting({});
}

// Preview tests over the library database and real files below dataRoot. SetUp installs a scan
// check that lets everything through, so a preview depends on the row and the stored bytes unless
// a test puts in its own check.
class LibraryPreviewTest : public LibraryDbTest
{
  protected:
    void SetUp() override
    {
        LibraryDbTest::SetUp();
        ASSERT_TRUE(QDir().mkpath(config.dataRoot));
        setLibraryScanCheckForTesting([](qint64, const QString&, QString*, int*, QJsonObject*) { return true; });
    }
    void TearDown() override
    {
        // Both hooks are cleared after every test, since a test may install a reader that refers
        // to its own local variables. Left in place, the next preview would call it with those
        // variables gone.
        setLibraryScanCheckForTesting({});
        setPreviewReadForTesting({});
        LibraryDbTest::TearDown();
    }

    // Writes the stored file below dataRoot (or at an absolute path) and the library row that names it.
    void stored(const QString& fileId, const QString& name, const QVariant& mime, const QByteArray& bytes,
                qint64 recordedSize = -1, const QString& status = QStringLiteral("ready"), qint64 owner = 0,
                const QString& key = QString())
    {
        // The default key holds the file id, so files stored without a key of their own never
        // share a path.
        const QString storageKey = key.isEmpty() ? QStringLiteral("task/node-a/tenant-1/T1/%1/final").arg(fileId) : key;
        // QDir::filePath returns an absolute key as it is, which is how a test can store a file
        // under an absolute path.
        const QString path = QDir(config.dataRoot).filePath(storageKey);
        // A null QByteArray() writes no file but still makes the row. An empty, non-null array
        // would create an empty file. The tests with keys outside the data root rely on this,
        // because otherwise the helper would try to write to those places itself.
        if (!bytes.isNull()) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            ASSERT_EQ(f.write(bytes), bytes.size());
        }
        // Owner 0 means bob; the owner's username stays "bob" even when another owner id is given.
        // A negative recordedSize takes the real length, and any other value goes into the row as
        // it is, so that row and disk can disagree.
        libraryRow({fileId, owner ? owner : bobId, QStringLiteral("bob"), name,
                    recordedSize >= 0 ? recordedSize : bytes.size(), QVariant(), mime, storageKey, status, 100});
    }

    Reply preview(const AuthUser& who, const QString& fileId)
    {
        Reply r;
        // The status starts at 200, so a test that sees 200 afterwards knows the service reported
        // no failure status.
        r.status = 200;
        r.data =
            VyrnFileStoreService(config, db()).filePreview(who, QJsonObject{{"fileId", fileId}}, &r.err, &r.status);
        return r;
    }

    static std::string stateOf(const Reply& r)
    {
        // Absent fields become empty strings, so the slashes stay in place: a text preview reads
        // "ready//text" and a refused one "unavailable/unsupported_preview/". Comparing this text
        // also proves that no reason came with a ready preview and no type with an unavailable
        // one.
        return (r.data.value("state").toString() + "/" + r.data.value("reason").toString() + "/" +
                r.data.value("previewType").toString())
            .toStdString();
    }
};

// Both limits are inclusive: 1048576 bytes of text and 2097152 bytes of image are shown, and one
// byte more is not. A text file can be recognised by name alone, as u.md without a type shows, but
// a.png without a type is not previewed. PDF has a viewer kind in the MIME table, yet this preview
// does not serve it.
TEST_F(LibraryPreviewTest, TextAndImageWithinTheirLimits)
{
    const QByteArray text(1048576, 'a');
    stored("T-max", "max.txt", "text/plain", text);
    stored("T-over", "over.txt", "text/plain", text + "a");
    // The image limit counts stored bytes, not the encoded answer. These 2097152 bytes grow to
    // 2796204 characters of base64 and still pass.
    const QByteArray png = QByteArray(2097152, '\x89');
    stored("I-max", "img.bin", "image/png", png);
    stored("I-over", "img2.bin", "image/png", png + "x");
    stored("I-name", "a.png", QVariant(), QByteArray("png bytes"));
    stored("P-pdf", "doc.pdf", "application/pdf", QByteArray("%PDF"));
    stored("T-utf8", "u.md", QVariant(), QByteArray("h\xC3\xA9llo"));

    Reply r = preview(bob(), "T-max");
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(stateOf(r), "ready//text");
    EXPECT_EQ(r.data.value("mimeType").toString(), "text/plain");
    // The size counts UTF-16 units, which equals the byte count only because the text is plain
    // ASCII.
    EXPECT_EQ(r.data.value("content").toString().size(), 1048576);

    r = preview(bob(), "I-max");
    EXPECT_EQ(stateOf(r), "ready//image");
    const QString url = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
    EXPECT_EQ(r.data.value("content").toString(), url);
    EXPECT_EQ(r.data.value("dataUrl").toString(), url);

    // Six stored bytes come back as five characters, so the content is decoded as UTF-8 and not
    // byte by byte.
    EXPECT_EQ(preview(bob(), "T-utf8").data.value("content").toString(), QString::fromUtf8("h\xC3\xA9llo"));
    for (const char* id : {"T-over", "I-over", "I-name", "P-pdf"})
        EXPECT_EQ(stateOf(preview(bob(), id)), "unavailable/unsupported_preview/") << id;
}

// Two sorts of refusal are kept apart. A file the caller may not see, or that is deleted or
// unknown, gives an error, a status and no data. A file the caller may see but whose content
// cannot be shown gives status 200, no error, and the reason inside the data.
TEST_F(LibraryPreviewTest, OwnershipStatusAndGate)
{
    stored("F-bob", "b.txt", "text/plain", QByteArray("bob's"));
    // The bytes of this file are on disk and the scan check lets it through, so only its
    // "uploading" status can make the preview unavailable.
    stored("F-up", "u.txt", "text/plain", QByteArray("partial"), -1, QStringLiteral("uploading"));
    stored("F-del", "d.txt", "text/plain", QByteArray("gone"), -1, QStringLiteral("deleted"));
    stored("F-admin", "a.txt", "text/plain", QByteArray("admin's"), -1, QStringLiteral("ready"), adminId);

    // An admin may preview another user's file. The first refusal below is the reverse case, bob
    // asking for the admin's file.
    EXPECT_EQ(preview(admin(), "F-bob").data.value("content").toString(), "bob's");
    const struct {
        const char* fileId;
        const char* err;
        int status;
    } refusals[] = {{"F-admin", "forbidden", 403},
                    {"F-del", "file_not_found", 404},
                    {"nope", "file_not_found", 404},
                    {"", "file_not_found", 404}};
    for (const auto& c : refusals) {
        const Reply r = preview(bob(), QString::fromLatin1(c.fileId));
        EXPECT_EQ(r.err, QLatin1String(c.err)) << c.fileId;
        EXPECT_EQ(r.status, c.status) << c.fileId;
        EXPECT_TRUE(r.data.isEmpty()) << c.fileId;
    }
    Reply r = preview(bob(), "F-up");
    EXPECT_TRUE(r.err.isEmpty());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(stateOf(r), "unavailable/file_content_unavailable/");

    // The evidence says "infected", which is a settled result, so the gate refuses instead of
    // deferring. The preview then moves the gate's error into the reason field and drops its 403.
    setLibraryScanCheckForTesting([](qint64, const QString&, QString* err, int* status, QJsonObject* evidence) {
        *err = QStringLiteral("virus_scan_blocked");
        *status = 403;
        *evidence = QJsonObject{{"status", "infected"}};
        return false;
    });
    r = preview(bob(), "F-bob");
    EXPECT_TRUE(r.err.isEmpty());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(stateOf(r), "unavailable/virus_scan_blocked/");

    // The actor keeps bob's user id and so still owns F-bob. The refusal must come from the public
    // role and plane and not from ownership. It also shows up as an error, although the refusing
    // scan check is still installed.
    AuthUser publicActor = bob();
    publicActor.role = QStringLiteral("public");
    publicActor.plane = QStringLiteral("public");
    EXPECT_EQ(preview(publicActor, "F-bob").err, "public_actor_forbidden");
}

// The rows claim 10 bytes while the files hold 5 MiB, so a check of the recorded size alone would
// let them through. The bound on the read itself has to catch them.
TEST_F(LibraryPreviewTest, StoredFileLongerThanItsRowIsNeverReadWhole)
{
    stored("F-big", "big.txt", "text/plain", QByteArray(5 * 1048576, 'z'), 10);
    stored("F-bigimg", "big.png", "image/png", QByteArray(5 * 1048576, 'z'), 10);
    qint64 largestAsked = 0;
    qint64 largestRead = 0;
    // The hook takes the place of the read and notes both the bound it was given and the bytes it
    // returned.
    setPreviewReadForTesting([&](QFile& file, qint64 maxBytes) {
        largestAsked = std::max(largestAsked, maxBytes);
        const QByteArray bytes = file.read(maxBytes);
        largestRead = std::max<qint64>(largestRead, bytes.size());
        return bytes;
    });
    EXPECT_EQ(stateOf(preview(bob(), "F-big")), "unavailable/unsupported_preview/");
    // The reader is asked for the limit plus one byte, 1048576 + 1. That single extra byte is
    // enough to tell that the file is too long.
    EXPECT_EQ(largestAsked, 1048577);
    EXPECT_LE(largestRead, 1048577);
    EXPECT_EQ(stateOf(preview(bob(), "F-bigimg")), "unavailable/unsupported_preview/");
    // largestAsked keeps the maximum over both previews, so this works only because the image
    // bound is larger than the text bound. With the two previews swapped, the text check above
    // would see 2097153.
    EXPECT_EQ(largestAsked, 2097153);
    EXPECT_LE(largestRead, 2097153);
}

TEST_F(LibraryPreviewTest, StorageKeysStayInsideTheDataRoot)
{
    // The file outside really exists, and the rows that point to it record 6 bytes, the length of
    // its text. A refusal is therefore due to the path and not to a missing file or a wrong size.
    QFile outside(QDir(dir.path()).filePath("outside.txt"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write("secret");
    outside.close();
    stored("K-up", "o.txt", "text/plain", QByteArray(), 6, QStringLiteral("ready"), 0, "../outside.txt");
    stored("K-abs", "h.txt", "text/plain", QByteArray(), 6, QStringLiteral("ready"), 0, "/etc/hostname");
    stored("K-abs-outside", "o2.txt", "text/plain", QByteArray(), 6, QStringLiteral("ready"), 0,
           QFileInfo(outside).absoluteFilePath());
    stored("K-ok", "ok.txt", "text/plain", QByteArray("inside"));
    // An absolute key is not refused as such; what counts is whether it leads below the data root.
    const QString absoluteInside = QDir(config.dataRoot).filePath("lib/abs.txt");
    stored("K-abs-inside", "in.txt", "text/plain", QByteArray("abs inside"), -1, QStringLiteral("ready"), 0,
           absoluteInside);
    stored("K-missing", "m.txt", "text/plain", QByteArray(), 3, QStringLiteral("ready"), 0, "task/none/final");

    // A key that leads outside and a key whose file is missing get the same answer, so the caller
    // cannot tell from it whether something exists there.
    for (const char* id : {"K-up", "K-abs", "K-abs-outside", "K-missing"})
        EXPECT_EQ(stateOf(preview(bob(), id)), "unavailable/file_content_unavailable/") << id;
    EXPECT_EQ(preview(bob(), "K-ok").data.value("content").toString(), "inside");
    EXPECT_EQ(preview(bob(), "K-abs-inside").data.value("content").toString(), "abs inside");

    // A link inside the data root that points out of it is refused too.
    ASSERT_TRUE(QFile::link(QFileInfo(outside).absoluteFilePath(), QDir(config.dataRoot).filePath("link.txt")));
    EXPECT_TRUE(libraryContentFilePath(config, "link.txt").isEmpty());
    EXPECT_FALSE(libraryContentFilePath(config, "task/node-a/tenant-1/T1/K-ok/final").isEmpty());
    // An empty key gives no path; it must not resolve to the data root itself.
    EXPECT_TRUE(libraryContentFilePath(config, "").isEmpty());
}

// Paths are judged by where they really lead after links are followed. "inner" points to a
// directory below the data root and is accepted, "out" points beside it and is refused.
TEST_F(LibraryPreviewTest, StoredPathsAreCanonicalAndLinksCountOnlyWhereTheyLeadInsideTheDataRoot)
{
    const QDir root(config.dataRoot);
    ASSERT_TRUE(root.mkpath("lib/real"));
    QFile inside(root.filePath("lib/real/f.txt"));
    ASSERT_TRUE(inside.open(QIODevice::WriteOnly));
    inside.close();
    ASSERT_TRUE(QDir(dir.path()).mkpath("elsewhere"));
    QFile outside(QDir(dir.path()).filePath("elsewhere/g.txt"));
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.close();
    ASSERT_TRUE(QFile::link(root.absoluteFilePath("lib/real"), root.filePath("lib/inner")));
    ASSERT_TRUE(QFile::link(QDir(dir.path()).absoluteFilePath("elsewhere"), root.filePath("lib/out")));
    // The expected paths are built from the canonical root, because the temporary directory may
    // itself be reached through a link and would then differ from the returned path.
    const QString canonical = QFileInfo(config.dataRoot).canonicalFilePath();
    const QString real = canonical + "/lib/real";

    struct Case {
        const char* key;
        QString path;  // empty: refused or absent
        bool regular;
    };
    // "lib/out/../real/f.txt" is the telling row. Cleaned as text it would become lib/real/f.txt
    // and look fine, but following the link first leads out of the root, so it must be refused. A
    // directory below the root does yield a path, with regular false, so callers that need a file
    // must look at the flag too.
    const Case cases[] = {
        {"lib/real/f.txt", real + "/f.txt", true},
        {"lib/./real/../real//f.txt", real + "/f.txt", true},
        {"lib/inner/f.txt", real + "/f.txt", true},
        {"lib/real", real, false},
        {"lib/inner", real, false},
        {"lib/out/g.txt", QString(), false},
        {"lib/out/../real/f.txt", QString(), false},
        {"lib/real/none.txt", QString(), false},
        {"lib/real/f.txt/x", QString(), false},
    };
    for (const Case& c : cases) {
        // The flag starts as the opposite of what is expected, so a call that leaves it unwritten
        // fails the test, also for refused keys.
        bool regular = !c.regular;
        EXPECT_EQ(libraryContentFilePath(config, c.key, &regular), c.path) << c.key;
        EXPECT_EQ(regular, c.regular) << c.key;
    }
}

}  // namespace

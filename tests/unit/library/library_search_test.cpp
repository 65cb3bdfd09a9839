// The library search and the library file row object: scope, visibility, keyword, paging, row keys and the upload
// state of the hidden library task.
#include "db/vyrn_sql_forms.h"
#include "library/vyrn_file_metadata_service.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_records.h"
#include "library_fixture.h"

#include <QCryptographicHash>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

using namespace library_test;

namespace
{

// Seeds four files before each test, with creation times 100, 200, 300 and 150, so the order they
// are inserted in differs from the newest-first order the search must give. Many expected lists
// and totals below count on exactly these rows: adding a visible one here changes the total of 3
// and the id lists in several tests.
class LibrarySearchTest : public LibraryDbTest
{
  protected:
    void SetUp() override
    {
        LibraryDbTest::SetUp();
        // toHex gives lower-case digits. The keyword test looks for the first eight of them,
        // ba7816bf, so the stored text has to be the real digest of "abc".
        const QString abc = QString::fromLatin1(QCryptographicHash::hash("abc", QCryptographicHash::Sha256).toHex());
        // The name holds an underscore, and FL2's name differs from it only in that place. A
        // search for a_b that treated the underscore as a one-character wildcard would return both
        // files.
        fl1 = libraryRow({QStringLiteral("FL1"), adminId, QStringLiteral("admin"), QStringLiteral("a_b.txt"), 3, abc,
                          QVariant(), QVariant(), QStringLiteral("ready"), 100});
        fl2 = libraryRow({QStringLiteral("FL2"), bobId, QStringLiteral("bob"), QStringLiteral("axb.txt"), 10,
                          QVariant(), QVariant(), QVariant(), QStringLiteral("uploading"), 200});
        // Bitmap bytes are read lowest bit first. 0x0f sets bits 0 to 3, which are chunks 0 to 3,
        // and 0x02 in the second byte sets bit 1, which is chunk 9. That makes 5 of 10 chunks
        // received, in line with the counter passed beside it, and leaves 4 to 8 missing.
        fl2TaskFile =
            libraryTask({QStringLiteral("T2"), QStringLiteral("FL2"), 200, 10, 5, QByteArray::fromHex("0f02")});
        // The deleted file has the latest creation time of the four, so it would head the
        // unfiltered lists if the search let it through. No expected list contains it.
        libraryRow({QStringLiteral("FL3"), bobId, QStringLiteral("bob"), QStringLiteral("gone.txt"), 1, QVariant(),
                    QVariant(), QVariant(), QStringLiteral("deleted"), 300});
        // The percent sign in the name makes this the only match for the keyword "%", which as a
        // wildcard would match every file.
        libraryRow({QStringLiteral("FL4"), bobId, QStringLiteral("bob"), QStringLiteral("100%.txt"), 1, QVariant(),
                    QVariant(), QVariant(), QStringLiteral("error"), 150});
    }

    // Runs the metadata service's search and gathers its three results in one Reply: the returned
    // object, plus the error text and status that the service writes through pointers.
    Reply search(const AuthUser& who, const QJsonObject& body)
    {
        Reply r;
        // Starts at 200, as the callers of the service do here, so a success reads as 200 even if
        // the service writes a status only when it fails.
        r.status = 200;
        r.data = VyrnFileMetadataService(config, db()).fileSrh(who, body, &r.err, &r.status);
        return r;
    }

    // Fetches one row object by the numeric row number that libraryRow returned, not by the text
    // file id. A failed lookup marks the test as failed, but the row is still returned and the
    // test goes on, so further mismatches may be reported after the first error.
    QJsonObject rowOf(qint64 rowId)
    {
        QString err;
        int status = 200;
        const QJsonObject row = VyrnFileMetadataService(config, db()).libraryFileRow(rowId, &err, &status);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return row;
    }

    qint64 fl1 = 0;
    qint64 fl2 = 0;
    qint64 fl2TaskFile = 0;
};

TEST_F(LibrarySearchTest, AdministratorSeesTheTenantNewestFirstOthersOnlyTheirOwn)
{
    // An empty body leaves out paging and keyword, so the defaults apply: page index 0 and 20 rows
    // per page. The three visible rows then fit on one page.
    const Reply all = search(admin(), {});
    ASSERT_TRUE(all.err.isEmpty()) << all.err.toStdString();
    EXPECT_EQ(all.status, 200);
    EXPECT_EQ(fileIds(all.data), QStringList({"FL2", "FL4", "FL1"}));
    EXPECT_EQ(all.data.value("total").toInt(), 3);
    EXPECT_EQ(all.data.value("pageIdx").toInt(), 0);
    EXPECT_EQ(all.data.value("pageRow").toInt(), 20);
    EXPECT_EQ(all.data.value("pageCnt").toInt(), 1);

    const Reply own = search(bob(), {});
    EXPECT_EQ(fileIds(own.data), QStringList({"FL2", "FL4"}));
    EXPECT_EQ(own.data.value("total").toInt(), 2);

    // Only the exact role text "admin" widens the view.
    const Reply capital = search(caller(adminId, QStringLiteral("Admin")), {});
    EXPECT_EQ(fileIds(capital.data), QStringList({"FL1"}));

    // Equal creation times: the higher row number first. Another tenant's rows never show.
    libraryRow({QStringLiteral("FL5"), bobId, QStringLiteral("bob"), QStringLiteral("tie.txt"), 1, QVariant(),
                QVariant(), QVariant(), QStringLiteral("ready"), 150});
    // Bob owns this row too, and its time of 999 would put it first, so only the tenant condition
    // can keep it out of the list.
    libraryRow({QStringLiteral("FLX"), bobId, QStringLiteral("bob"), QStringLiteral("x.txt"), 1, QVariant(), QVariant(),
                QVariant(), QStringLiteral("ready"), 999, otherTenant});
    // FL5 and FL4 share the time 150. FL5 was inserted later and so comes first.
    EXPECT_EQ(fileIds(search(admin(), {}).data), QStringList({"FL2", "FL5", "FL4", "FL1"}));
}

// The keyword is compared without regard to case, against the file name, the file id and the
// SHA-256 text. An unusable keyword means no filter rather than an error.
TEST_F(LibrarySearchTest, KeywordsMatchAsLiteralSubstrings)
{
    libraryRow({QStringLiteral("FL6"), adminId, QStringLiteral("admin"), QStringLiteral("dir\\name.txt"), 1, QVariant(),
                QVariant(), QVariant(), QStringLiteral("ready"), 50});
    libraryRow({QStringLiteral("FL7"), adminId, QStringLiteral("admin"), QStringLiteral("v12.log"), 1, QVariant(),
                QVariant(), QVariant(), QStringLiteral("ready"), 40});
    // The number 12.9 is cut to the text 12, which is found in v12.log; the text 12.9 would match
    // nothing. A boolean, null, array or blank keyword returns all five visible files. In the
    // backslash case, the JSON escape stands for one single backslash.
    const struct {
        const char* body;
        QStringList ids;
    } cases[] = {
        {R"({"kw":"a_b"})", {"FL1"}},
        {R"({"kw":"%"})", {"FL4"}},
        {R"({"kw":"\\"})", {"FL6"}},
        {R"({"kw":"A_B.TXT"})", {"FL1"}},
        {R"({"kw":"fl4"})", {"FL4"}},
        {R"({"kw":"  ba7816bf  "})", {"FL1"}},  // the SHA-256 text, trimmed
        {R"({"kw":12.9})", {"FL7"}},
        {R"({"kw":true})", {"FL2", "FL4", "FL1", "FL6", "FL7"}},
        {R"({"kw":null})", {"FL2", "FL4", "FL1", "FL6", "FL7"}},
        {R"({"kw":["a_b"]})", {"FL2", "FL4", "FL1", "FL6", "FL7"}},
        {R"({"kw":"   "})", {"FL2", "FL4", "FL1", "FL6", "FL7"}},
    };
    for (const auto& c : cases) {
        const Reply r = search(admin(), json(c.body));
        ASSERT_TRUE(r.err.isEmpty()) << c.body << " " << r.err.toStdString();
        EXPECT_EQ(fileIds(r.data), c.ids) << c.body;
        // The total has to follow the keyword filter as well, not only the list of rows.
        EXPECT_EQ(r.data.value("total").toInt(), c.ids.size()) << c.body;
    }
}

TEST_F(LibrarySearchTest, PagingIsClampedAndEchoedClamped)
{
    // The row count is held between 1 and 200 and the page index is raised to at least 0, but the
    // index has no upper limit. Index 1 with 2 rows skips FL2 and FL4 and leaves FL1. Index 9 is
    // past the end, so it gives an empty page and is still echoed as 9.
    const struct {
        const char* body;
        int pageIdx;
        int pageRow;
        QStringList ids;
    } cases[] = {
        {R"({"pageRow":0})", 0, 1, {"FL2"}},
        {R"({"pageRow":-5})", 0, 1, {"FL2"}},
        {R"({"pageRow":500})", 0, 200, {"FL2", "FL4", "FL1"}},
        {R"({"pageIdx":-3,"pageRow":2})", 0, 2, {"FL2", "FL4"}},
        {R"({"pageIdx":1,"pageRow":2})", 1, 2, {"FL1"}},
        {R"({"pageIdx":9,"pageRow":2})", 9, 2, {}},
    };
    for (const auto& c : cases) {
        const Reply r = search(admin(), json(c.body));
        ASSERT_TRUE(r.err.isEmpty()) << c.body;
        EXPECT_EQ(r.data.value("pageIdx").toInt(), c.pageIdx) << c.body;
        EXPECT_EQ(r.data.value("pageRow").toInt(), c.pageRow) << c.body;
        EXPECT_EQ(fileIds(r.data), c.ids) << c.body;
        // The total counts all matches, so it stays 3 even on the empty page past the end.
        EXPECT_EQ(r.data.value("total").toInt(), 3) << c.body;
    }
}

TEST_F(LibrarySearchTest, RowObjectOfAFileWithoutLibraryTask)
{
    const QJsonObject row = rowOf(fl1);
    EXPECT_EQ(row.value("id").toString(), "FL1");
    EXPECT_EQ(row.value("fileId").toString(), "FL1");
    EXPECT_EQ(row.value("corpId").toString(), "1001");
    // The user id travels as text while the size stays a number. A JSON reader that keeps numbers
    // as doubles is exact only up to 2 to the power of 53, so a large 64-bit id could change on
    // the way.
    EXPECT_TRUE(row.value("ownerUserId").isString());
    EXPECT_EQ(row.value("ownerUserId").toString(), QString::number(adminId));
    EXPECT_EQ(row.value("ownerUsername").toString(), "admin");
    EXPECT_TRUE(row.value("size").isDouble());
    EXPECT_EQ(row.value("size").toInteger(), 3);
    EXPECT_EQ(row.value("createdAt").toInteger(), 100);
    EXPECT_EQ(row.value("updatedAt").toInteger(), 101);
    EXPECT_EQ(row.value("hash").toString(), "DYu3G8aGTMBW1WrTw76zxQJQU4DHLw9MLyy7peG4LKkY");
    EXPECT_EQ(row.value("mimeType").toString(), "");
    EXPECT_EQ(row.value("storageKey").toString(), "");
    EXPECT_EQ(row.value("storageBackend").toString(), "local");
    EXPECT_EQ(row.value("status").toString(), "ready");
    // No library task: no upload state at all (contentReady included) and no pipeline.
    for (const char* key : {"taskId", "missingChunks", "uploadComplete", "contentReady", "securityPipeline"})
        EXPECT_FALSE(row.contains(QLatin1String(key))) << key;
    // Pins the whole key set: a key added to the row object without a library task fails here,
    // even if no check above names it.
    EXPECT_EQ(row.size(), 15);

    // A NULL sha256 shows empty texts for both.
    const QJsonObject fl2Row = rowOf(fl2);
    EXPECT_EQ(fl2Row.value("sha256").toString(), "");
    EXPECT_EQ(fl2Row.value("hash").toString(), "");

    QString err;
    int status = 200;
    // No row has this number. The lookup goes through the file store service, so it also checks
    // that this class reports a missing row as an error with status 404 and not merely as an empty
    // object.
    VyrnFileStoreService(config, db()).libraryFileRow(987654, &err, &status);
    EXPECT_EQ(err, "file_not_found");
    EXPECT_EQ(status, 404);
}

TEST_F(LibrarySearchTest, UploadStateOfTheHiddenTask)
{
    const QJsonObject row = rowOf(fl2);
    EXPECT_EQ(row.value("taskId").toString(), "T2");
    // The task file's row number is sent as text, like the owner id.
    EXPECT_EQ(row.value("taskFilePk").toString(), QString::number(fl2TaskFile));
    EXPECT_EQ(row.value("fileTaskStatus").toString(), "W");
    EXPECT_EQ(row.value("fileErrorCode").toString(), "");
    EXPECT_EQ(compact(row.value("missingChunks")), "[4,5,6,7,8]");
    EXPECT_EQ(row.value("missingChunkCnt").toInt(), 5);
    EXPECT_EQ(row.value("chunkCnt").toInt(), 10);
    EXPECT_EQ(row.value("chunkFinCnt").toInt(), 5);
    EXPECT_EQ(row.value("chunkSize").toInt(), 1048576);
    EXPECT_FALSE(row.value("uploadComplete").toBool());
    // The upload can go on because the file is still uploading, chunks are missing and the task's
    // scheme and manifest do not force a restart. The flag table in the next test varies these
    // conditions one by one.
    EXPECT_TRUE(row.value("uploadResumable").toBool());
    EXPECT_FALSE(row.value("uploadRestartRequired").toBool());
    EXPECT_FALSE(row.value("contentReady").toBool());
    // This task has no scan record, so the status is empty text, yet the pipeline object is
    // present because a library task exists.
    EXPECT_EQ(row.value("securityStatus").toString(), "");
    EXPECT_TRUE(row.value("securityPipeline").isObject());
    // The search carries the same row objects.
    const QJsonArray rows = search(bob(), {}).data.value("rows").toArray();
    ASSERT_FALSE(rows.isEmpty());
    // FL2 is Bob's newest file and therefore the first row. Comparing whole objects keeps the
    // search and the single-row lookup from drifting apart in any field.
    EXPECT_EQ(rows.at(0).toObject(), row);
}

TEST_F(LibrarySearchTest, UploadFlagsFollowStatusSchemeAndManifest)
{
    // Completion needs a chunk count above zero: 0 of 0 is not complete, while 12 received of 10
    // is. An unfinished upload can resume unless a chunk-merkle-v1 manifest is still building, in
    // which case it must restart. The same building manifest under whole-sha256-v0 does not block
    // resuming. Once the status is processing, neither flag is set, even with chunk 9 missing.
    const struct {
        const char* status;
        qint64 chunkCnt;
        qint64 chunkFinCnt;
        const char* bitmapHex;
        const char* scheme;
        const char* manifest;
        const char* missing;
        bool complete;
        bool resumable;
        bool restart;
    } cases[] = {
        {"uploading", 10, 8, "ff", "whole-sha256-v0", "legacy", "[8,9]", false, true, false},
        {"uploading", 0, 0, "", "whole-sha256-v0", "legacy", "[]", false, false, false},
        {"uploading", 10, 12, "ff03", "whole-sha256-v0", "legacy", "[]", true, false, false},
        {"uploading", 10, 0, "", "chunk-merkle-v1", "building", "[0,1,2,3,4,5,6,7,8,9]", false, false, true},
        {"uploading", 10, 9, "ff01", "chunk-merkle-v1", "committed", "[9]", false, true, false},
        {"uploading", 10, 9, "ff01", "whole-sha256-v0", "building", "[9]", false, true, false},
        {"processing", 10, 9, "ff01", "chunk-merkle-v1", "building", "[9]", false, false, false},
        {"ready", 3, 3, "07", "whole-sha256-v0", "legacy", "[]", true, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own file and task, since rows from earlier cases stay in the database
        // and a second task on one file would compete with the first.
        const QString fileId = QStringLiteral("FU%1").arg(++n);
        const qint64 rowId = libraryRow({fileId, bobId, QStringLiteral("bob"), QStringLiteral("u.bin"), 10, QVariant(),
                                         QVariant(), QVariant(), QString::fromLatin1(c.status), 10});
        libraryTask({QStringLiteral("TU%1").arg(n), fileId, 10, c.chunkCnt, c.chunkFinCnt,
                     QByteArray::fromHex(c.bitmapHex), QString::fromLatin1(c.scheme), QString::fromLatin1(c.manifest)});
        const QJsonObject row = rowOf(rowId);
        EXPECT_EQ(compact(row.value("missingChunks")), c.missing) << n;
        EXPECT_EQ(row.value("uploadComplete").toBool(), c.complete) << n;
        EXPECT_EQ(row.value("uploadResumable").toBool(), c.resumable) << n;
        EXPECT_EQ(row.value("uploadRestartRequired").toBool(), c.restart) << n;
        // Content readiness follows the file status alone. The third case has every chunk and is
        // complete, but is still uploading and so not ready.
        EXPECT_EQ(row.value("contentReady").toBool(), QLatin1String(c.status) == QLatin1String("ready")) << n;
    }
}

TEST_F(LibrarySearchTest, NewestLibraryTaskAndNewestScanRecordWin)
{
    // Each task on this file gets a different chunk count, from 2 to 6, so the count in the row
    // object shows which task was picked.
    const qint64 rowId = libraryRow({QStringLiteral("FM"), bobId, QStringLiteral("bob"), QStringLiteral("m.bin"), 10,
                                     QVariant(), QVariant(), QVariant(), QStringLiteral("uploading"), 10});
    libraryTask({QStringLiteral("T-old"), QStringLiteral("FM"), 50, 2, 0, QByteArray()});
    // Both tie tasks have the time 70, which beats the 50 of the old one. Between them the higher
    // row number wins, so T-tie-b is expected.
    const qint64 tieLow = libraryTask({QStringLiteral("T-tie-a"), QStringLiteral("FM"), 70, 3, 0, QByteArray()});
    const qint64 tieHigh = libraryTask({QStringLiteral("T-tie-b"), QStringLiteral("FM"), 70, 4, 0, QByteArray()});
    // Newer, but of another destination type or another tenant: never the library task of this file.
    LibraryTask send{QStringLiteral("T-send"), QStringLiteral("FM"), 90, 5, 0, QByteArray()};
    send.dstType = QStringLiteral("user");
    libraryTask(send);
    LibraryTask foreign{QStringLiteral("T-foreign"), QStringLiteral("FM"), 95, 6, 0, QByteArray()};
    foreign.tenantId = otherTenant;
    libraryTask(foreign);
    // This is the newest scan record of all, at 500, but it hangs on the task that loses the tie.
    // It would surface as infected if scan records were looked up by file instead of by the chosen
    // task.
    scanRecord(tieLow, QStringLiteral("infected"), QStringLiteral("virus_signature_detected"), 500);
    scanRecord(tieHigh, QStringLiteral("pending"), QStringLiteral("first"), 400);
    // Of the two records on the winning task, the one at 450 replaces the pending one at 400.
    scanRecord(tieHigh, QStringLiteral("clean"), QStringLiteral("newest"), 450);

    const QJsonObject row = rowOf(rowId);
    EXPECT_EQ(row.value("taskId").toString(), "T-tie-b");
    EXPECT_EQ(row.value("chunkCnt").toInt(), 4);
    EXPECT_EQ(row.value("securityStatus").toString(), "clean");
    EXPECT_EQ(row.value("securityReasonCode").toString(), "newest");
    EXPECT_EQ(row.value("securityReason").toString(), "newest text");
}

TEST_F(LibrarySearchTest, ScopeRefusals)
{
    AuthUser publicActor = bob();
    publicActor.role = QStringLiteral("public");
    publicActor.plane = QStringLiteral("public");
    // Keeps the administrator role but has no tenant, which shows that the role does not stand in
    // for a tenant.
    AuthUser platform = admin();
    platform.tenantId = 0;
    platform.plane = QStringLiteral("platform");
    // A corp id that is sent but blank is refused with 400, whereas leaving it out is accepted, as
    // the empty bodies in the other tests show. 2002 is well formed but is not the caller's corp
    // 1001, so it gets 403.
    const struct {
        AuthUser who;
        const char* body;
        const char* err;
        int status;
    } cases[] = {
        {publicActor, "{}", "public_actor_forbidden", 403},
        {platform, "{}", "missing_tenant_id", 403},
        {bob(), R"({"corpId":"  "})", "missing_corp_id", 400},
        {bob(), R"({"corpId":"2002"})", "forbidden", 403},
    };
    for (const auto& c : cases) {
        const Reply r = search(c.who, json(c.body));
        EXPECT_EQ(r.err, QLatin1String(c.err));
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_TRUE(r.data.isEmpty()) << c.err;
    }
    // The corp named as a number is read as its text.
    EXPECT_TRUE(search(bob(), json(R"({"corpId":1001})")).err.isEmpty());
}

TEST_F(LibrarySearchTest, FailingStatementsFailTheWholeSearch)
{
    // The library task statement fails: every page with a row fails, never a partial page.
    sql(QStringLiteral("ALTER TABLE task_file RENAME TO task_file_moved"));
    Reply r = search(admin(), {});
    EXPECT_TRUE(r.err.startsWith("file_library_upload_state_failed:")) << r.err.toStdString();
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.data.isEmpty());

    // With both tables gone the error names the count, which shows that the count runs before the
    // page is read.
    sql(QStringLiteral("ALTER TABLE file_library RENAME TO file_library_moved"));
    r = search(admin(), {});
    EXPECT_TRUE(r.err.startsWith("file_library_count_failed:")) << r.err.toStdString();
    EXPECT_EQ(r.status, 500);

    QString err;
    int status = 200;
    // The single-row lookup has no count step, so the same missing table is reported under its own
    // error prefix.
    VyrnFileMetadataService(config, db()).libraryFileRow(fl1, &err, &status);
    EXPECT_TRUE(err.startsWith("file_library_row_failed:")) << err.toStdString();
    EXPECT_EQ(status, 500);
}

TEST_F(LibrarySearchTest, FileStoreSearchAnswersAlike)
{
    // The same caller and body go through both service classes, and the full answers are compared,
    // paging fields and total included. The keyword axb must not bring in a_b.txt.
    Reply store;
    store.status = 200;
    store.data = VyrnFileStoreService(config, db()).fileSrh(bob(), json(R"({"kw":"axb"})"), &store.err, &store.status);
    const Reply metadata = search(bob(), json(R"({"kw":"axb"})"));
    EXPECT_TRUE(store.err.isEmpty());
    EXPECT_EQ(store.data, metadata.data);
    EXPECT_EQ(fileIds(store.data), QStringList({"FL2"}));
}

TEST(LibraryMissingChunks, OnePassOverTheBitmap)
{
    EXPECT_EQ(compact(missingChunkIndexes(QByteArray::fromHex("0f02"), 10)), "[4,5,6,7,8]");
    // The bitmap covers only chunks 0 to 7. Chunks beyond its end count as missing, so a short or
    // empty bitmap is valid input.
    EXPECT_EQ(compact(missingChunkIndexes(QByteArray::fromHex("ff"), 10)), "[8,9]");
    EXPECT_EQ(compact(missingChunkIndexes(QByteArray::fromHex("ffff"), 10)), "[]");
    EXPECT_EQ(compact(missingChunkIndexes(QByteArray(), 3)), "[0,1,2]");
    // A chunk count of zero or below gives an empty list, whatever the bitmap holds.
    EXPECT_EQ(compact(missingChunkIndexes(QByteArray::fromHex("00"), 0)), "[]");
    EXPECT_EQ(compact(missingChunkIndexes(QByteArray::fromHex("00"), -4)), "[]");
    // Bits beyond the chunk count are not chunks.
    EXPECT_EQ(compact(missingChunkIndexes(QByteArray::fromHex("0100"), 3)), "[1,2]");

    // A million chunks, all received but two at the ends.
    QByteArray bitmap(125000, char(0xFF));
    // 0xFE clears bit 0 of the first byte, which is chunk 0.
    bitmap[0] = char(0xFE);
    // 0x7F clears bit 7 of the last byte, which is chunk 124999 * 8 + 7 = 999999.
    bitmap[124999] = char(0x7F);
    EXPECT_EQ(compact(missingChunkIndexes(bitmap, 1000000)), "[0,999999]");
    // No cap: the whole missing list.
    EXPECT_EQ(missingChunkIndexes(QByteArray(), 100000).size(), 100000);
}

TEST_F(LibrarySearchTest, UploadStateLookupsUseTheirIndexes)
{
    // Returns SQLite's query plan for a statement, one step per line. The wording of these lines
    // belongs to SQLite and may differ between its releases, so a mismatch below can come from a
    // library upgrade as well as from a lost index.
    auto plan = [&](const QString& text) {
        // The statement as the connection runs it, its engine forms expanded.
        QString statement;
        EXPECT_TRUE(vyrnExpandSqlForms(VyrnSqlEngine::Sqlite, text, &statement));
        QSqlQuery q(db());
        EXPECT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + statement)) << q.lastError().text().toStdString();
        // EXPLAIN QUERY PLAN does not run the statement, so the bound values do not matter, but
        // their number must match the placeholders or the execution fails. They are counted in the
        // expanded text because that is the text that was prepared.
        for (int i = 0; i < statement.count(QLatin1Char('?')); ++i)
            q.addBindValue(1);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        QStringList details;
        while (q.next())
            details << q.value(3).toString();
        return details.join(QLatin1Char('\n'));
    };
    const QString task = plan(QString::fromLatin1(kLibraryUploadTaskSql));
    // SEARCH means that SQLite goes straight to the matching rows, while SCAN would mean reading
    // the whole table for each lookup.
    EXPECT_TRUE(task.contains("SEARCH tf USING INDEX idx_task_file_file_id (file_id=?)")) << task.toStdString();
    EXPECT_TRUE(task.contains("SEARCH t USING INTEGER PRIMARY KEY")) << task.toStdString();
    const QString scan = plan(QString::fromLatin1(kLibraryScanRecordSql));
    // Both columns must appear in the condition. An index used for tenant_id alone would still
    // read every scan record of the tenant.
    EXPECT_TRUE(scan.contains("SEARCH antivirus_scan_record USING INDEX idx_antivirus_scan_file_pk (tenant_id=? AND "
                              "file_pk=?)"))
        << scan.toStdString();
}

}  // namespace

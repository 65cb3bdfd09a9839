// The archive record search (paging, filters, what users see, the row object) and the retry of a failed record.
#include "archive_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <vector>

namespace
{

// Seeds archive records and drives the search and the retry through their JSON requests, checking
// the returned page, the status and the error code. The search fixture provides an administrator,
// two ordinary users and one task, and record() adds rows that each have a file of their own. The
// retry fixture builds on it with a single failed record and an applicable policy. Its refusal
// tests compare the whole stored row before and after a call, because a refused retry must not
// change any column.
class ArchiveSearchTest : public ArchiveTest
{
  protected:
    void SetUp() override
    {
        ArchiveTest::SetUp();
        addUser("boss", "admin");
        addUser("carol");
        addUser("bob");
        task = addTask();
    }
    // A record of a fresh file of the fixture's task.
    qint64 record(const QString& status, const QVariantMap& fields = {})
    {
        return addRecord(task, addFile(task), status, fields);
    }
    // Without a status pointer the helper itself insists on 200, so a plain search cannot fail
    // unnoticed. A test that passes one takes over that check.
    QJsonObject search(const AuthUser& who, const QJsonObject& body, int* status = nullptr, QString* err = nullptr)
    {
        QString e;
        int s = 0;
        const QJsonObject out = archive().archiveRecordSrh(who, body, &e, &s);
        if (status)
            *status = s;
        if (err)
            *err = e;
        EXPECT_TRUE(status || s == 200) << e.toStdString();
        return out;
    }
    QJsonObject adminSearch(const QJsonObject& body)
    {
        return search(caller("boss", "admin"), body);
    }
    // The ids keep the order of the page, so order tests can compare them directly while filter
    // tests sort them first.
    static QStringList ids(const QJsonObject& page)
    {
        QStringList out;
        for (const QJsonValue& v : page.value("rows").toArray())
            out << v.toObject().value("archiveId").toString();
        return out;
    }
    qint64 task = 0;
};

TEST_F(ArchiveSearchTest, PagingIsClampedAndOneBased)
{
    // 205 rows exceed the largest page of 200 and do not divide evenly by the default of 20: ten
    // full pages leave 5 rows for page 11.
    for (int i = 0; i < 205; ++i)
        record("queued", {{"updated_at", 1000 + i}});
    struct Case {
        const char* body;
        int pageIdx;
        int pageRow;
        int rows;
    };
    // Sizes are clamped to 1 through 200, and unreadable ones fall back to 20. The camel-case key
    // wins whenever it is present, even with a useless value: an empty array in pageRow gives 20
    // and not the 7 of page_row, and a pageIdx of 0 gives page 1 and not 4. A page number of 2.5
    // counts as unreadable, while " 3 " is trimmed and read.
    const std::vector<Case> cases{
        {"{}", 1, 20, 20},
        {R"({"pageRow":500})", 1, 200, 200},
        {R"({"pageRow":0})", 1, 1, 1},
        {R"({"pageRow":-5})", 1, 1, 1},
        {R"({"pageRow":"abc"})", 1, 20, 20},
        {R"({"page_row":7})", 1, 7, 7},
        {R"({"pageRow":[],"page_row":7})", 1, 20, 20},
        {R"({"pageIdx":2.5})", 1, 20, 20},
        {R"({"pageIdx":" 3 "})", 3, 20, 20},
        {R"({"page_idx":11})", 11, 20, 5},
        {R"({"pageIdx":0,"page_idx":4})", 1, 20, 20},
        {R"({"pageIdx":99})", 99, 20, 0},
    };
    for (const Case& c : cases) {
        const QJsonObject page = adminSearch(QJsonDocument::fromJson(c.body).object());
        EXPECT_EQ(page.value("pageIdx").toInt(), c.pageIdx) << c.body;
        EXPECT_EQ(page.value("pageRow").toInt(), c.pageRow) << c.body;
        EXPECT_EQ(page.value("rows").toArray().size(), c.rows) << c.body;
        // The total does not depend on the page asked for: page 99 has no rows and still reports
        // 205.
        EXPECT_EQ(page.value("total").toInt(), 205) << c.body;
    }
    // 205 rows at 20 a page round up to 11 pages.
    EXPECT_EQ(adminSearch({}).value("pageCnt").toInt(), 11);
}

TEST_F(ArchiveSearchTest, NewestFirstWithTheRowIdBreakingTies)
{
    record("queued", {{"archive_id", "old"}, {"updated_at", 10}});
    record("queued", {{"archive_id", "tie-first"}, {"updated_at", 20}});
    // Both tied rows carry the same time, so the later row, with the higher id, has to come first.
    record("queued", {{"archive_id", "tie-second"}, {"updated_at", 20}});
    record("queued", {{"archive_id", "new"}, {"updated_at", 30}});
    EXPECT_EQ(ids(adminSearch({})), (QStringList{"new", "tie-second", "tie-first", "old"}));
    // The tie falls on the page boundary: page 1 ends with tie-second and page 2 starts with
    // tie-first. Without a fixed order among equal times a row could show up on both pages or on
    // neither.
    EXPECT_EQ(ids(adminSearch({{"pageRow", 2}, {"pageIdx", 2}})), (QStringList{"tie-first", "old"}));
}

TEST_F(ArchiveSearchTest, FiltersByStatusArchiveIdAndLiteralKeyword)
{
    // The rows are chosen as near misses. If % were a wildcard, "50%" would also find T500; if _
    // were one, "T_1" would find TX1; and ab.txt would turn up if the backslash were dropped from
    // a\\b.
    record("failed", {{"archive_id", "A-500"}, {"task_id", "T500"}, {"file_name", "plain.txt"}});
    record("success", {{"archive_id", "A-TX1"}, {"task_id", "TX1"}, {"file_name", "x.bin"}});
    record("queued", {{"archive_id", "A-50%"}, {"task_id", "T50%"}, {"file_name", "y.bin"}});
    record("queued", {{"archive_id", "A-back"}, {"task_id", "TB"}, {"file_name", "a\\b.txt"}});
    record("queued", {{"archive_id", "A-ab"}, {"task_id", "TC"}, {"file_name", "ab.txt"}});
    record("queued", {{"archive_id", "A-disp"}, {"task_id", "TD"}, {"display_no", "DISP-77"}});
    struct Case {
        QJsonObject body;
        QStringList ids;
    };
    // Status is matched exactly, including its case, whereas the keyword ignores case and also
    // looks at the display number, so "disp-7" finds DISP-77. An empty archiveId still hides
    // archive_id and then filters nothing, which returns all six rows. Several filters must all
    // hold.
    const std::vector<Case> cases{
        {{{"status", "failed"}}, {"A-500"}},
        {{{"status", "FAILED"}}, {}},
        {{{"status", "nonsense"}}, {}},
        {{{"archiveId", "A-TX1"}}, {"A-TX1"}},
        {{{"archive_id", "A-TX1"}}, {"A-TX1"}},
        {{{"archiveId", ""}, {"archive_id", "A-TX1"}}, {"A-ab", "A-back", "A-disp", "A-50%", "A-TX1", "A-500"}},
        {{{"keyword", "50%"}}, {"A-50%"}},
        {{{"keyword", "T_1"}}, {}},
        {{{"keyword", "TX1"}}, {"A-TX1"}},
        {{{"keyword", "a\\b"}}, {"A-back"}},
        {{{"keyword", "b\\"}}, {}},
        {{{"keyword", "disp-7"}}, {"A-disp"}},
        {{{"keyword", "x.bin"}, {"status", "success"}}, {"A-TX1"}},
        {{{"keyword", "x.bin"}, {"status", "queued"}}, {}},
    };
    for (const Case& c : cases) {
        const QJsonObject page = adminSearch(c.body);
        QStringList got = ids(page);
        QStringList want = c.ids;
        // The filter rows are not given distinct times, so only the set of ids is compared and not
        // its order.
        got.sort();
        want.sort();
        EXPECT_EQ(got, want) << QJsonDocument(c.body).toJson(QJsonDocument::Compact).toStdString();
        EXPECT_EQ(page.value("total").toInt(), c.ids.size());
    }
}

TEST_F(ArchiveSearchTest, UsersSeeTheirOwnRecordsOnThisNodeOnly)
{
    record("success",
           {{"archive_id", "to-carol-here"}, {"src_user", "boss"}, {"dst_user", "carol"}, {"dst_node", "node-a"}});
    record("success", {{"archive_id", "to-carol-local"}, {"src_user", "boss"}, {"dst_user", "carol"}});
    // Carol is the receiver by name, but on node-b, so this record must not reach the carol of
    // this node.
    record("success",
           {{"archive_id", "to-carol-at-b"}, {"src_user", "boss"}, {"dst_user", "carol"}, {"dst_node", "node-b"}});
    record("success", {{"archive_id", "from-carol"}, {"src_user", "carol"}, {"dst_user", "x"}, {"dst_node", "node-b"}});
    // The sender is the carol of node-b, a different user from the local one. Bob receives it here
    // and is the one who sees it.
    record("success", {{"archive_id", "from-carol-at-b"},
                       {"src_node", "node-b"},
                       {"src_user", "carol"},
                       {"dst_user", "bob"},
                       {"dst_node", "node-a"}});
    record("success", {{"archive_id", "other"}, {"src_user", "x"}, {"dst_user", "y"}});

    QStringList carol = ids(search(caller("carol"), {}));
    carol.sort();
    EXPECT_EQ(carol, (QStringList{"from-carol", "to-carol-here", "to-carol-local"}));
    EXPECT_EQ(ids(search(caller("bob"), {})), QStringList{"from-carol-at-b"});
    // The exact role "admin" sees the whole tenant; another spelling is an ordinary user.
    EXPECT_EQ(adminSearch({}).value("total").toInt(), 6);
    // The caller's role is passed apart from the stored user, so boss can appear here as an
    // ordinary user. What remains are the three records boss sent, including the one to node-b.
    EXPECT_EQ(search(caller("boss", "Admin"), {}).value("total").toInt(), 3);
}

TEST_F(ArchiveSearchTest, RowObjectReadsNullsAsEmptyOrZero)
{
    const qint64 file = addFile(task);
    addRecord(task, file, "deleted",
              {{"archive_id", "A-del"},
               {"display_no", QVariant(QMetaType::fromType<QString>())},
               {"archive_rel_path", QVariant(QMetaType::fromType<QString>())},
               {"deleted_at", 77},
               {"delete_reason", "cleanup"},
               {"retry_count", 2},
               {"created_at", 5},
               {"updated_at", 6}});
    const QJsonObject deleted = adminSearch({}).value("rows").toArray().first().toObject();
    // The number of keys is pinned, so adding or dropping a field of the row object has to be
    // reflected here.
    EXPECT_EQ(deleted.size(), 30);
    // A key that is missing or null would not equal an empty JSON string, so this shows that the
    // field is present and that NULL was turned into text.
    EXPECT_EQ(deleted.value("displayNo"), QJsonValue(QString()));
    EXPECT_EQ(deleted.value("archiveRelPath"), QJsonValue(QString()));
    EXPECT_EQ(deleted.value("dstNode"), QJsonValue(QString()));
    EXPECT_EQ(deleted.value("capturedAt"), QJsonValue(0));
    EXPECT_EQ(deleted.value("archivedAt"), QJsonValue(0));
    EXPECT_EQ(deleted.value("deletedBy"), QJsonValue(0));
    EXPECT_EQ(deleted.value("deletedAt"), QJsonValue(77));
    EXPECT_EQ(deleted.value("deleteReason"), QJsonValue("cleanup"));
    EXPECT_EQ(deleted.value("retryCount"), QJsonValue(2));
    EXPECT_EQ(deleted.value("createdAt"), QJsonValue(5));
    EXPECT_EQ(deleted.value("updatedAt"), QJsonValue(6));
    EXPECT_EQ(deleted.value("fileSize"), QJsonValue(0));
    EXPECT_EQ(deleted.value("status"), QJsonValue("deleted"));
    EXPECT_EQ(deleted.value("downloadable"), QJsonValue(false));

    // The test has a single record, so the update needs no condition. The same row is then read
    // again as a finished archive and becomes downloadable.
    exec("UPDATE file_archive_record SET status='success', archive_sha256='abc', captured_at=3");
    const QJsonObject success = adminSearch({}).value("rows").toArray().first().toObject();
    EXPECT_EQ(success.value("downloadable"), QJsonValue(true));
    EXPECT_EQ(success.value("archiveSha256"), QJsonValue("abc"));
    EXPECT_EQ(success.value("capturedAt"), QJsonValue(3));
    EXPECT_EQ(success.value("archiveRoot"), QJsonValue(config_.archive.rootDir));
}

// --- Retry -----------------------------------------------------------------------------------------------------

class ArchiveRetryTest : public ArchiveSearchTest
{
  protected:
    // The record starts as failed with an error, a start time and two retries, so a test can see
    // each of them reset or counted up. The archive id is worked out from the task and file ids,
    // as no explicit one is given to addRecord.
    void SetUp() override
    {
        ArchiveSearchTest::SetUp();
        setPolicy(true);
        file = addFile(task);
        archiveId = value("SELECT t.task_id || '-' || f.file_id FROM task t JOIN task_file f ON f.task_pk=t.id "
                          "WHERE f.id=?",
                          {file})
                        .toString();
        addRecord(task, file, "failed",
                  {{"error_code", "archive_copy_failed"},
                   {"error_message", "x"},
                   {"retry_count", 2},
                   {"archive_started_at", 9}});
    }
    QJsonObject retry(const QJsonObject& body, int* status, QString* err)
    {
        return archive().archiveRecordRetry(caller("boss", "admin"), body, err, status);
    }
    // Reads the full row, so that comparing two results covers columns a test does not name.
    QVariantMap stored()
    {
        return row("SELECT * FROM file_archive_record WHERE file_pk=?", {file});
    }
    qint64 file = 0;
    QString archiveId;
};

// A retry returns the changed record as a page of one row, raises the count from 2 to 3, clears
// the error and the start time, and queues a job for the task.
TEST_F(ArchiveRetryTest, RetryQueuesTheRecordAndItsTaskAgain)
{
    int status = 0;
    QString err;
    const QJsonObject page = retry({{"archive_id", archiveId}}, &status, &err);
    ASSERT_EQ(status, 200) << err.toStdString();
    const QJsonArray rows = page.value("rows").toArray();
    ASSERT_EQ(rows.size(), 1);
    const QJsonObject r = rows.first().toObject();
    EXPECT_EQ(r.value("archiveId").toString(), archiveId);
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("queued"));
    EXPECT_EQ(r.value("retryCount").toInt(), 3);
    EXPECT_EQ(r.value("errorCode").toString(), QString());
    EXPECT_EQ(r.value("triggerReason").toString(), QStringLiteral("retry"));
    EXPECT_TRUE(stored().value("archive_started_at").isNull());
    EXPECT_EQ(value("SELECT status FROM backend_job WHERE job_type='archive_task'").toString(),
              QStringLiteral("queued"));

    // The record is no longer failed: a second retry (the loser of two at once) is refused.
    retry({{"archiveId", archiveId}}, &status, &err);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(err, QStringLiteral("archive_record_not_retryable"));
    EXPECT_EQ(stored().value("retry_count").toInt(), 3);
}

TEST_F(ArchiveRetryTest, RefusalsLeaveTheRecordAsItWas)
{
    struct Case {
        const char* name;
        const char* setup;
        QJsonObject body;
        int status;
        const char* code;
    };
    const QJsonObject byId{{"archiveId", archiveId}};
    // An unknown id and a record in the wrong state give the same 409, so a caller cannot tell
    // them apart. A task that may not be archived yet is noticed later and gives 500. An empty
    // archiveId again hides a valid archive_id.
    const std::vector<Case> cases{
        {"no archive id", "", {}, 400, "missing_archive_id"},
        {"empty archive id wins", "", {{"archiveId", ""}, {"archive_id", archiveId}}, 400, "missing_archive_id"},
        {"unknown archive id", "", {{"archiveId", "nope"}}, 409, "archive_record_not_retryable"},
        {"captured", "UPDATE file_archive_record SET status='captured'", byId, 409, "archive_record_not_retryable"},
        {"success", "UPDATE file_archive_record SET status='success'", byId, 409, "archive_record_not_retryable"},
        {"queued", "UPDATE file_archive_record SET status='queued'", byId, 409, "archive_record_not_retryable"},
        {"running", "UPDATE file_archive_record SET status='running'", byId, 409, "archive_record_not_retryable"},
        {"skipped", "UPDATE file_archive_record SET status='skipped'", byId, 409, "archive_record_not_retryable"},
        {"deleted", "UPDATE file_archive_record SET status='deleted'", byId, 409, "archive_record_not_retryable"},
        {"task gone", "UPDATE file_archive_record SET task_pk=NULL", byId, 409, "archive_record_not_retryable"},
        {"task not eligible", "UPDATE task SET approval_status='pending'", byId, 500,
         "archive_retry_task_not_eligible"},
    };
    for (const Case& c : cases) {
        // Each case changes the one shared record or its task, so both are first put back to a
        // state that could be retried. Otherwise a refusal might stem from the case before.
        exec("UPDATE file_archive_record SET status='failed', task_pk=?", {task});
        exec("UPDATE task SET approval_status=NULL");
        if (*c.setup) {
            // The helper returns the database error as text. Demanding an empty one keeps a
            // mistyped statement from passing for a refused retry.
            ASSERT_EQ(exec(QString::fromLatin1(c.setup)), QString()) << c.name;
        }
        // Taken after the set-up, so the comparison at the end sees only what the retry itself
        // wrote.
        const QVariantMap before = stored();
        int status = 0;
        QString err;
        EXPECT_TRUE(retry(c.body, &status, &err).isEmpty()) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(err, QString::fromLatin1(c.code)) << c.name;
        EXPECT_EQ(stored(), before) << c.name;
    }
}

TEST_F(ArchiveRetryTest, ARunningJobRefusesTheRetryAndKeepsTheRecord)
{
    QString err;
    // Enqueueing creates the job row, which is then set to running by hand. The record is put back
    // to failed after that, so the job is the only obstacle left to the retry.
    ASSERT_TRUE(archive().enqueueArchiveTask(task, "finalize", &err)) << err.toStdString();
    exec("UPDATE backend_job SET status='running'");
    exec("UPDATE file_archive_record SET status='failed', error_code='archive_copy_failed', retry_count=2");
    const QVariantMap before = stored();
    int status = 0;
    EXPECT_TRUE(retry({{"archiveId", archiveId}}, &status, &err).isEmpty());
    EXPECT_EQ(status, 500);
    EXPECT_EQ(err, QStringLiteral("archive_job_not_retryable"));
    // The record may not be left queued when its job could not be queued again, as nothing new
    // would then stand behind that status.
    EXPECT_EQ(stored(), before);
}

}  // namespace

// The archive's shared pieces: path and disk-full helpers, the record state changes (one table over every writer
// and every starting state), the outcome write with its audit event and its all-or-nothing transaction, the
// savepoint, lease and reservation guards, the lease heartbeat and the pacing of a copy.
#include "archive_fixture.h"

#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSqlQuery>

#include <vector>

namespace
{

// --- Helpers --------------------------------------------------------------------------------------------------

TEST(ArchiveHelpers, DiskFullTextsInAnyLetterCase)
{
    // The phrase may stand anywhere in the text: errno names, English wordings and Chinese
    // wordings are all found inside longer messages. An unrelated error and an empty text must
    // stay false.
    const std::vector<std::pair<const char*, bool>> cases{
        {"write failed: ENOSPC", true},   {"Disk Quota Exceeded while copying", true},
        {"errno EDQUOT", true},           {"No space left on device", true},
        {"NOT ENOUGH SPACE", true},       {"the disk full condition", true},
        {"写入失败：磁盘空间不足", true}, {"设备上没有空间", true},
        {"Permission denied", false},     {"", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(archiveDiskFullError(QString::fromUtf8(text)), expected) << text;
}

// Paths are normalised before they are compared. "/srv/archive/../etc/passwd" becomes
// "/srv/etc/passwd" and falls outside, while doubled slashes and "/./" do no harm.
// "/srv/archive2/x" shares the text prefix but not the directory, so a bare prefix test would let
// it in. An empty root or path is never inside.
TEST(ArchiveHelpers, PathInsideRootIsCaseSensitiveAndExcludesTheRootAndSiblings)
{
    struct Case {
        const char* root;
        const char* path;
        bool inside;
    };
    const std::vector<Case> cases{
        {"/srv/archive", "/srv/archive/task/x/final", true},
        {"/srv/archive/", "/srv/archive/task/x/final", true},
        {"/srv/archive", "/srv//archive/./task/final", true},
        {"/srv/archive", "/srv/archive", false},
        {"/srv/archive", "/srv/archive/", false},
        {"/srv/archive", "/srv/archive2/x", false},
        {"/srv/archive", "/srv/Archive/x", false},
        {"/srv/archive", "/srv/archive/../etc/passwd", false},
        {"", "/srv/archive/x", false},
        {"/srv/archive", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(archivePathInsideRoot(QString::fromLatin1(c.root), QString::fromLatin1(c.path)), c.inside)
            << c.root << " " << c.path;
}

// The normal path is fixed by its four parts, so asking again gives the same place. The recovery
// path gets a fresh name on each call, so two recoveries of one file do not land on each other.
TEST(ArchiveHelpers, LayoutNamesAndFreshRecoveryNames)
{
    EXPECT_EQ(archiveRelativePath("node-a", "tenant-7", "T1", "F2"),
              QStringLiteral("task/node-a/tenant-7/T1/F2/final"));
    const QString first = archiveRecoveryRelativePath("node-a", "tenant-7", "T1", "F2");
    const QString second = archiveRecoveryRelativePath("node-a", "tenant-7", "T1", "F2");
    const QString prefix = QStringLiteral("_recovery/task/node-a/tenant-7/T1/F2/");
    ASSERT_TRUE(first.startsWith(prefix)) << first.toStdString();
    ASSERT_TRUE(first.endsWith(QStringLiteral(".final")));
    // Taking off the prefix and the 6 characters of ".final" leaves 36, the length of a UUID
    // written without braces: 32 hex digits and 4 hyphens.
    EXPECT_EQ(first.size() - prefix.size() - 6, 36);
    EXPECT_FALSE(first.contains(QLatin1Char('{')));
    EXPECT_NE(first, second);
}

// The texts are compared whole, so a new or missing key fails. An empty configuration is left out
// of the answer instead of being written as an empty object.
TEST(ArchiveHelpers, FixedPlanAnswers)
{
    EXPECT_EQ(compactText(archivePlanQueryError("x")), QStringLiteral(R"({"errorCode":"x","state":"query_error"})"));
    EXPECT_EQ(compactText(archivePlanInapplicable(false, {})),
              QStringLiteral(R"({"frozen":false,"moduleBlocked":false,"state":"inapplicable"})"));
    EXPECT_EQ(
        compactText(archivePlanInapplicable(true, {{"a", 1}})),
        QStringLiteral(R"({"configuration":{"a":1},"frozen":true,"moduleBlocked":false,"state":"inapplicable"})"));
}

// Three situations: the parent exists and nothing is added, not even the file itself; two levels
// are missing and both are made; a level cannot be made.
TEST(ArchiveHelpers, ParentDirectoryMadeOnlyWhenMissing)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString err;
    EXPECT_TRUE(ensureArchiveParentDir(dir.filePath("file"), &err));
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());

    EXPECT_TRUE(ensureArchiveParentDir(dir.filePath("a/b/file"), &err)) << err.toStdString();
    EXPECT_TRUE(QFileInfo(dir.filePath("a/b")).isDir());

    // A plain file stands where a directory is needed, so creating "plain/sub" must fail whatever
    // the user's rights. The error names the parent directory, not the file that was asked for.
    QFile blocker(dir.filePath("plain"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(ensureArchiveParentDir(dir.filePath("plain/sub/file"), &err));
    EXPECT_EQ(err, QStringLiteral("archive_dir_create_failed:") + dir.filePath("plain/sub"));
}

// --- Record state changes -------------------------------------------------------------------------------------

class ArchiveRecordTest : public ArchiveTest
{
  protected:
    // One task with one file and the policy on, with both kinds of send on by setPolicy's
    // defaults. The task is made first because the file row refers to it, which gives the ids T1
    // and F000002.
    void SetUp() override
    {
        ArchiveTest::SetUp();
        setPolicy(true);
        taskPk = addTask();
        filePk = addFile(taskPk);
    }

    // A record whose every kept column holds a marker.
    void seed(const QString& status)
    {
        // The marker times 7, 8, 9 and 111 are far below both the present time and the 5000 used
        // by outcome(), so a column that was written can be told from one that was kept. Passing
        // created_at and updated_at here also keeps insert from stamping them.
        addRecord(taskPk, filePk, status,
                  {{"error_code", "old_code"},
                   {"error_message", "old message"},
                   {"archive_started_at", 7},
                   {"archived_at", 8},
                   {"recovered_at", 9},
                   {"retry_count", 3},
                   {"source_sha256", "src-hash"},
                   {"archive_sha256", "arc-hash"},
                   {"capture_rel_path", "_capture/x"},
                   {"created_at", 111},
                   {"updated_at", 111}});
    }
    // Looks the record up by its file, so it works the same for a seeded record and for one
    // created by the code under test. Without a record the map is empty.
    QVariantMap record()
    {
        return row("SELECT * FROM file_archive_record WHERE file_pk=?", {filePk});
    }

    // An attempt's result for the fixture's file. The ids are read from the rows so that archiveId
    // has the form addRecord uses, T1-F000002, and meets the seeded record. The target user is
    // carol where a seeded record has bob, and the hashes differ from the seeded ones, so it shows
    // which side a value came from. A failure has no archive hash and an archivedAt of 0.
    ArchiveOutcome outcome(bool success)
    {
        ArchiveOutcome o;
        const QVariantMap task = row("SELECT task_id FROM task WHERE id=?", {taskPk});
        o.taskId = task.value("task_id").toString();
        o.file.id = filePk;
        o.file.fileId = row("SELECT file_id FROM task_file WHERE id=?", {filePk}).value("file_id").toString();
        o.file.name = "a.txt";
        o.file.size = 10;
        o.archiveId = o.taskId + "-" + o.file.fileId;
        o.corpId = corpId;
        o.tenantId = tenantId;
        o.taskPk = taskPk;
        o.srcNode = "node-a";
        o.dstNode = "node-b";
        o.srcUser = "alice";
        o.dstUser = "carol";
        o.archiveRelPath = "task/rel/final";
        o.sourceFinalPath = "/data/final";
        o.sourceSha256 = "new-src";
        o.archiveSha256 = success ? "new-arc" : "";
        o.status = success ? "success" : "failed";
        o.errorCode = success ? "" : "archive_copy_failed";
        o.errorMessage = success ? "" : "copy failed";
        o.triggerReason = "finalize";
        o.stampedAt = 5000;
        o.archiveStartedAt = 4990;
        o.archivedAt = success ? 5000 : 0;
        o.success = success;
        return o;
    }

    qint64 taskPk = 0;
    qint64 filePk = 0;
};

// One row of the state table: the writer that is called, the state it finds and the state it must
// leave.
struct Transition {
    const char* operation;
    const char* from;  // "" for no row
    const char* to;    // "" for no row
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Transition. A failing case then prints as "skip: queued -> skipped" instead of raw bytes.
void PrintTo(const Transition& t, std::ostream* os)
{
    *os << t.operation << ": " << (*t.from ? t.from : "none") << " -> " << (*t.to ? t.to : "none");
}

// The record fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface rather than TestWithParam, which would bring in Test a second time.
class ArchiveRecordTransitionTest : public ArchiveRecordTest, public ::testing::WithParamInterface<Transition>
{
};

// Seeds the starting state, calls one writer and checks the record. The writer must return true
// even where it leaves the record alone or finds none: a change that is not allowed is skipped,
// not reported as an error. An operation name that matches no branch leaves ok false and fails the
// assertion.
TEST_P(ArchiveRecordTransitionTest, WriterMovesRecordOnlyAlongItsTransitions)
{
    const Transition t = GetParam();
    const QString op = QString::fromLatin1(t.operation);
    if (*t.from)
        seed(QString::fromLatin1(t.from));
    QString err;
    bool ok = false;
    if (op == "skip")
        ok = markArchiveRecordSkipped(conn(), tenantId, taskPk, filePk, "approval", "why", "because", &err);
    else if (op == "running")
        ok = markArchiveRecordRunning(conn(), taskPk, filePk, "worker", &err);
    else if (op == "enqueue")
        ok = archive().enqueueArchiveTask(taskPk, "finalize", &err);
    else if (op == "outcome")
        ok = archive().writeArchiveRecordOutcome(outcome(true), &err);
    ASSERT_TRUE(ok) << err.toStdString();
    const QVariantMap r = record();
    EXPECT_EQ(r.value("status").toString(), QString::fromLatin1(t.to));
    // Includes running to running, so a second running mark neither clears the error nor restarts
    // the times. The test on from leaves out the skip without a record, where both names are empty
    // and there is nothing to read.
    if (QLatin1String(t.from) == QLatin1String(t.to) && *t.from) {
        // Unchanged means unchanged: error and times too.
        EXPECT_EQ(r.value("error_code").toString(), QStringLiteral("old_code"));
        EXPECT_EQ(r.value("archived_at").toLongLong(), 8);
    }
    // A record created by the writer starts with a retry count of 0; a seeded one keeps its 3.
    if (*t.to) {
        // Hashes of earlier attempts, capture columns and the retry count are never an upsert's business.
        EXPECT_EQ(r.value("retry_count").toInt(), *t.from ? 3 : 0);
        // An outcome brings its own source hash, so the seeded one is expected to survive with the
        // other writers alone.
        if (*t.from && op != "outcome") {
            EXPECT_EQ(r.value("source_sha256").toString(), QStringLiteral("src-hash"));
        }
        if (*t.from) {
            EXPECT_EQ(r.value("capture_rel_path").toString(), QStringLiteral("_capture/x"));
        }
    }
}

// Read by writer: a skip stops at success and deleted and creates nothing. Running is taken from
// queued and failed alone. Enqueue creates a missing record and sends the listed states back to
// queued, except success and deleted. An outcome also creates a missing record, and of the states
// listed for it deleted is the one it leaves alone.
INSTANTIATE_TEST_SUITE_P(
    All, ArchiveRecordTransitionTest,
    ::testing::Values(Transition{"skip", "captured", "skipped"}, Transition{"skip", "queued", "skipped"},
                      Transition{"skip", "running", "skipped"}, Transition{"skip", "failed", "skipped"},
                      Transition{"skip", "success", "success"}, Transition{"skip", "deleted", "deleted"},
                      Transition{"skip", "", ""}, Transition{"running", "queued", "running"},
                      Transition{"running", "failed", "running"}, Transition{"running", "running", "running"},
                      Transition{"running", "success", "success"}, Transition{"running", "skipped", "skipped"},
                      Transition{"running", "captured", "captured"}, Transition{"enqueue", "", "queued"},
                      Transition{"enqueue", "captured", "queued"}, Transition{"enqueue", "failed", "queued"},
                      Transition{"enqueue", "skipped", "queued"}, Transition{"enqueue", "running", "queued"},
                      Transition{"enqueue", "success", "success"}, Transition{"enqueue", "deleted", "deleted"},
                      Transition{"outcome", "", "success"}, Transition{"outcome", "queued", "success"},
                      Transition{"outcome", "failed", "success"}, Transition{"outcome", "deleted", "deleted"}));

// Goes from failed to running to skipped on one record, so each step has to clear what the one
// before it wrote: running drops the error and the end time, and the skip drops the start time
// that running had just set.
TEST_F(ArchiveRecordTest, SkipAndRunningWriteTheirColumns)
{
    seed("failed");
    QString err;
    ASSERT_TRUE(markArchiveRecordRunning(conn(), taskPk, filePk, "worker", &err)) << err.toStdString();
    QVariantMap r = record();
    EXPECT_TRUE(r.value("error_code").isNull());
    EXPECT_TRUE(r.value("error_message").isNull());
    EXPECT_TRUE(r.value("archived_at").isNull());
    // The present time is read after the call, so a second may have passed in between; five
    // seconds of slack absorb that, while the seeded 7 would still fail.
    EXPECT_GE(r.value("archive_started_at").toLongLong(), QDateTime::currentSecsSinceEpoch() - 5);
    EXPECT_EQ(r.value("trigger_reason").toString(), QStringLiteral("worker"));

    ASSERT_TRUE(markArchiveRecordSkipped(conn(), tenantId, taskPk, filePk, "approval", "why", "because", &err));
    r = record();
    EXPECT_EQ(r.value("error_code").toString(), QStringLiteral("why"));
    EXPECT_EQ(r.value("error_message").toString(), QStringLiteral("because"));
    EXPECT_EQ(r.value("trigger_reason").toString(), QStringLiteral("approval"));
    EXPECT_TRUE(r.value("archive_started_at").isNull());
    EXPECT_TRUE(r.value("archived_at").isNull());

    // Another tenant's skip mark does not reach the record.
    exec("UPDATE file_archive_record SET status='queued'");
    // Returns true although no row matches: the tenant is part of the condition, and finding
    // nothing is not an error.
    ASSERT_TRUE(markArchiveRecordSkipped(conn(), tenantId + 1, taskPk, filePk, "x", "y", "z", &err));
    EXPECT_EQ(record().value("status").toString(), QStringLiteral("queued"));
}

// Several files of a task in one call: each record takes its own file's error, a record in a state a skip leaves
// alone keeps it, and a file not named keeps its record.
TEST_F(ArchiveRecordTest, SkippingSeveralFilesMarksEachWithItsOwnError)
{
    const qint64 second = addFile(taskPk, {{"file_id", "F-second"}, {"name", "second"}});
    const qint64 done = addFile(taskPk, {{"file_id", "F-done"}, {"name", "done"}});
    const qint64 unnamed = addFile(taskPk, {{"file_id", "F-unnamed"}, {"name", "unnamed"}});
    // The ids are stored in the order of the files, since the checks below pick records by
    // position: 0 and 1 are to be skipped, 2 is a success and 3 is not named in the call.
    const qint64 records[] = {addRecord(taskPk, filePk, "queued"), addRecord(taskPk, second, "failed"),
                              addRecord(taskPk, done, "success"), addRecord(taskPk, unnamed, "queued")};
    QString err;
    ASSERT_TRUE(markArchiveRecordsSkipped(
        conn(), tenantId, taskPk,
        {{filePk, "code-1", "message 1"}, {second, "code-2", "message 2"}, {done, "code-3", "message 3"}}, "approval",
        &err))
        << err.toStdString();
    QStringList states;
    // Joins the columns into one text per record. In SQL a NULL makes the whole concatenation
    // NULL, hence the COALESCE around the columns that may be empty.
    for (qint64 id : records)
        states << value(QStringLiteral("SELECT status || '|' || COALESCE(error_code,'') || '|' || "
                                       "COALESCE(error_message,'') || '|' || COALESCE(trigger_reason,'') FROM "
                                       "file_archive_record WHERE id=?"),
                        {id})
                      .toString();
    // The last two entries are compared with themselves here, so this line checks the first two
    // and the number of entries; the two lines below check the states of the others.
    EXPECT_EQ(states, QStringList({"skipped|code-1|message 1|approval", "skipped|code-2|message 2|approval",
                                   states.at(2), states.at(3)}));
    EXPECT_TRUE(states.at(2).startsWith(QStringLiteral("success|"))) << states.at(2).toStdString();
    EXPECT_TRUE(states.at(3).startsWith(QStringLiteral("queued|"))) << states.at(3).toStdString();
    // An empty list is a success that does nothing.
    EXPECT_TRUE(markArchiveRecordsSkipped(conn(), tenantId, taskPk, {}, "approval", &err));

    // Errors are stored exactly as given, whatever characters they hold.
    const QString code = QStringLiteral("q\"b\\s/\x01");
    const QString message = QStringLiteral("line\nand\ttab \u00e9\u4e2d\U0001F600 \"quoted\" \\u0041");
    ASSERT_TRUE(markArchiveRecordsSkipped(conn(), tenantId, taskPk, {{unnamed, code, message}}, "approval", &err))
        << err.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT error_code FROM file_archive_record WHERE id=?"), {records[3]}).toString(),
              code);
    EXPECT_EQ(
        value(QStringLiteral("SELECT error_message FROM file_archive_record WHERE id=?"), {records[3]}).toString(),
        message);
}

// The record goes through enqueue twice, first as failed and then as a success. The first call
// wipes the error and the times but keeps the creation time and the archive hash.
TEST_F(ArchiveRecordTest, EnqueueClearsErrorsAndTimesButKeepsThemOfASuccess)
{
    seed("failed");
    QString err;
    ASSERT_TRUE(archive().enqueueArchiveTask(taskPk, "finalize", &err)) << err.toStdString();
    QVariantMap r = record();
    EXPECT_TRUE(r.value("error_code").isNull());
    EXPECT_TRUE(r.value("error_message").isNull());
    EXPECT_TRUE(r.value("archive_started_at").isNull());
    EXPECT_TRUE(r.value("archived_at").isNull());
    EXPECT_EQ(r.value("created_at").toLongLong(), 111);
    EXPECT_EQ(r.value("archive_sha256").toString(), QStringLiteral("arc-hash"));

    // The first enqueue cleared these columns, so they get known values again before the success
    // is tried.
    exec("UPDATE file_archive_record SET status='success', error_code='kept', archive_started_at=7, archived_at=8");
    ASSERT_TRUE(archive().enqueueArchiveTask(taskPk, "xfer_ack", &err)) << err.toStdString();
    r = record();
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("success"));
    EXPECT_EQ(r.value("error_code").toString(), QStringLiteral("kept"));
    EXPECT_EQ(r.value("archive_started_at").toLongLong(), 7);
    EXPECT_EQ(r.value("archived_at").toLongLong(), 8);
    // The reason is the one checked column that changes on a success: a later trigger is noted
    // while the result stays.
    EXPECT_EQ(r.value("trigger_reason").toString(), QStringLiteral("xfer_ack"));
}

// The lookup goes by the text ids of task and file, not by primary keys, hence the join to fetch
// them. A missing record is a successful lookup with found false, so callers have to check both
// the return value and found.
TEST_F(ArchiveRecordTest, CaptureSourceLookup)
{
    ArchiveCaptureSource source;
    QString err;
    const QVariantMap ids = row("SELECT t.task_id, f.file_id FROM task t JOIN task_file f ON f.task_pk=t.id "
                                "WHERE f.id=?",
                                {filePk});
    ASSERT_TRUE(loadArchiveCaptureSource(conn(), tenantId, ids.value("task_id").toString(),
                                         ids.value("file_id").toString(), &source, &err));
    EXPECT_FALSE(source.found);
    seed("captured");
    // seed() does not set the capture hash and time, so they are added here.
    exec("UPDATE file_archive_record SET capture_sha256='cap', captured_at=42");
    ASSERT_TRUE(loadArchiveCaptureSource(conn(), tenantId, ids.value("task_id").toString(),
                                         ids.value("file_id").toString(), &source, &err));
    EXPECT_TRUE(source.found);
    EXPECT_EQ(source.captureRelPath, QStringLiteral("_capture/x"));
    EXPECT_EQ(source.captureSha256, QStringLiteral("cap"));
    EXPECT_EQ(source.capturedAt, 42);
    EXPECT_EQ(source.errorCode, QStringLiteral("old_code"));
}

// --- Outcome write --------------------------------------------------------------------------------------------

TEST_F(ArchiveRecordTest, OutcomeWritesTheRecordAndItsTransferAuditEvent)
{
    // No record is seeded, so the failed outcome has to create it; created_at then is the
    // outcome's stampedAt, 5000. The empty archive hash and the artifact that was not given are
    // stored as NULL, not as empty text or 0.
    QString err;
    ASSERT_TRUE(archive().writeArchiveRecordOutcome(outcome(false), &err)) << err.toStdString();
    const QVariantMap r = record();
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("failed"));
    EXPECT_EQ(r.value("archive_root").toString(), config_.archive.rootDir);
    EXPECT_EQ(r.value("dst_node").toString(), QStringLiteral("node-b"));
    EXPECT_TRUE(r.value("archive_sha256").isNull());
    EXPECT_TRUE(r.value("archive_artifact_id").isNull());
    EXPECT_EQ(r.value("created_at").toLongLong(), 5000);

    // The highest id is the event just written. It belongs to no user, so user_id is NULL and the
    // username is empty; the sender and the receiver stand in the address columns instead.
    const QVariantMap e = row("SELECT * FROM audit_event ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(e.value("event_type").toString(), QStringLiteral("archive_failed"));
    EXPECT_EQ(e.value("severity").toString(), QStringLiteral("warning"));
    EXPECT_EQ(e.value("event_category").toString(), QStringLiteral("transfer"));
    EXPECT_EQ(e.value("sensitivity_level").toString(), QStringLiteral("normal"));
    EXPECT_TRUE(e.value("user_id").isNull());
    EXPECT_EQ(e.value("username").toString(), QString());
    EXPECT_EQ(e.value("node_id").toString(), QStringLiteral("node-a"));
    EXPECT_EQ(e.value("tenant_id").toLongLong(), tenantId);
    EXPECT_EQ(e.value("corp_id").toString(), corpId);
    EXPECT_EQ(e.value("src_address").toString(), QStringLiteral("alice"));
    EXPECT_EQ(e.value("dst_address").toString(), QStringLiteral("carol"));
    EXPECT_EQ(e.value("status").toString(), QStringLiteral("failed"));
    EXPECT_EQ(e.value("error_code").toString(), QStringLiteral("archive_copy_failed"));
    // The archive id, the path and the reason are read from the event's JSON details.
    const QJsonObject details = QJsonDocument::fromJson(e.value("details_json").toByteArray()).object();
    EXPECT_EQ(details.value("archiveId").toString(), outcome(false).archiveId);
    EXPECT_EQ(details.value("archiveRelPath").toString(), QStringLiteral("task/rel/final"));
    EXPECT_EQ(details.value("triggerReason").toString(), QStringLiteral("finalize"));

    // A second outcome for the same file updates the record but adds another event, so the newest
    // one is read again.
    ASSERT_TRUE(archive().writeArchiveRecordOutcome(outcome(true), &err)) << err.toStdString();
    const QVariantMap s = row("SELECT * FROM audit_event ORDER BY id DESC LIMIT 1");
    EXPECT_EQ(s.value("event_type").toString(), QStringLiteral("archive_success"));
    EXPECT_EQ(s.value("severity").toString(), QStringLiteral("info"));
    EXPECT_EQ(s.value("status").toString(), QStringLiteral("success"));
    EXPECT_EQ(record().value("archive_sha256").toString(), QStringLiteral("new-arc"));
    EXPECT_EQ(record().value("created_at").toLongLong(), 5000);
}

// updated_at stays at 111 although the outcome carries 5000, so the row was not touched. The call
// still succeeds and the attempt is still found in the audit events.
TEST_F(ArchiveRecordTest, OutcomeOnADeletedRecordChangesNothingButIsAudited)
{
    seed("deleted");
    QString err;
    ASSERT_TRUE(archive().writeArchiveRecordOutcome(outcome(true), &err)) << err.toStdString();
    const QVariantMap r = record();
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("deleted"));
    EXPECT_EQ(r.value("updated_at").toLongLong(), 111);
    EXPECT_EQ(value("SELECT COUNT(*) FROM audit_event WHERE event_type='archive_success'").toInt(), 1);
}

// Three outcomes on one record: one that says nothing about an artifact, one that gives it up, and
// a success that names it while also setting the given-up flag.
TEST_F(ArchiveRecordTest, OutcomeKeepsArtifactAndRecoveryTimeUnlessGivenAndUnlinksAGivenUpArtifact)
{
    const qint64 objectId = insert("content_object", {{"object_id", "CO1"},
                                                      {"corp_id", corpId},
                                                      {"tenant_id", tenantId},
                                                      {"origin_kind", "task_file"},
                                                      {"origin_key", "k"}});
    // Gives archive_artifact_id a real row to refer to; the artifact in turn needs the content
    // object above.
    const qint64 artifact = insert("content_artifact", {{"artifact_id", "CA1"},
                                                        {"content_object_id", objectId},
                                                        {"tenant_id", tenantId},
                                                        {"corp_id", corpId},
                                                        {"artifact_type", "archive"},
                                                        {"state", "durable"}});
    seed("running");
    exec("UPDATE file_archive_record SET archive_artifact_id=?", {artifact});
    QString err;
    // This outcome carries neither an artifact nor a recovery time. The missing values leave the
    // stored link and the seeded 9 as they are.
    ASSERT_TRUE(archive().writeArchiveRecordOutcome(outcome(false), &err)) << err.toStdString();
    EXPECT_EQ(record().value("archive_artifact_id").toLongLong(), artifact);
    EXPECT_EQ(record().value("recovered_at").toLongLong(), 9);

    // Differs from the outcome before it by this one flag, so the cleared link can have no other
    // cause.
    ArchiveOutcome givenUp = outcome(false);
    givenUp.artifactGivenUp = true;
    ASSERT_TRUE(archive().writeArchiveRecordOutcome(givenUp, &err)) << err.toStdString();
    EXPECT_TRUE(record().value("archive_artifact_id").isNull());

    // A success keeps its artifact even when the attempt reports one given up.
    ArchiveOutcome success = outcome(true);
    success.archiveArtifactId = artifact;
    success.artifactGivenUp = true;
    ASSERT_TRUE(archive().writeArchiveRecordOutcome(success, &err)) << err.toStdString();
    EXPECT_EQ(record().value("archive_artifact_id").toLongLong(), artifact);
}

// Breaks the write at three places in turn, at the audit event, at the record and at the start of
// the transaction, and checks each time that nothing half done is left behind.
TEST_F(ArchiveRecordTest, OutcomeIsAllOrNothing)
{
    seed("running");
    QString err;
    // The trigger's ABORT undoes the audit insert alone, so the record reads running again only if
    // the service rolls its transaction back.
    failInserts("audit_event", "audit refused");
    EXPECT_FALSE(archive().writeArchiveRecordOutcome(outcome(true), &err));
    EXPECT_TRUE(err.startsWith("archive_audit_insert_failed:audit_insert_failed:")) << err.toStdString();
    // The prefix must be added once, not again at each level the error passes through.
    EXPECT_FALSE(err.contains("archive_audit_insert_failed:archive_audit_insert_failed"));
    EXPECT_EQ(record().value("status").toString(), QStringLiteral("running"));
    // The trigger lasts as long as the connection, so it is dropped; otherwise the next failure
    // could still come from the audit insert.
    EXPECT_EQ(exec("DROP TRIGGER temp.fail_insert_audit_event"), QString());

    // The record exists, so the upsert takes its update path and meets the trigger.
    failUpdates("file_archive_record", "record refused");
    EXPECT_FALSE(archive().writeArchiveRecordOutcome(outcome(true), &err));
    EXPECT_TRUE(err.startsWith("archive_record_upsert_failed:")) << err.toStdString();
    // Counts the events of both refused attempts: neither may leave one.
    EXPECT_EQ(value("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'archive_%'").toInt(), 0);

    // Inside a transaction of the caller the outcome cannot open its own.
    ASSERT_EQ(exec("BEGIN"), QString());
    EXPECT_FALSE(archive().writeArchiveRecordOutcome(outcome(true), &err));
    EXPECT_TRUE(err.startsWith("archive_record_audit_tx_begin_failed:")) << err.toStdString();
    ASSERT_EQ(exec("ROLLBACK"), QString());
}

// --- Guards, heartbeat, pacing ----------------------------------------------------------------------------------

TEST_F(ArchiveTest, SavepointRollsBackUnlessReleasedAndNestsInTheCallersTransaction)
{
    // First the guard inside a transaction of the test, left once without and once with a release,
    // then a name that cannot be used, and last a guard that has to open the transaction itself.
    QString err;
    ASSERT_EQ(exec("BEGIN"), QString());
    addUser("outer");
    {
        // A second begin on an active guard returns true. When the block ends without a release,
        // "inner" is undone while "outer" and the test's transaction survive.
        ArchiveSavepoint sp(conn(), "sp_test");
        ASSERT_TRUE(sp.begin(&err)) << err.toStdString();
        EXPECT_TRUE(sp.begin(&err));
        addUser("inner");
    }
    EXPECT_EQ(value("SELECT group_concat(username) FROM app_user WHERE tenant_id=?", {tenantId}).toString(),
              QStringLiteral("outer"));
    {
        // The name can be used again once the first guard is gone. After a release the guard is
        // inactive, its destructor undoes nothing, and a second release returns true without
        // further effect.
        ArchiveSavepoint sp(conn(), "sp_test");
        ASSERT_TRUE(sp.begin(&err));
        addUser("kept");
        ASSERT_TRUE(sp.release(&err)) << err.toStdString();
        EXPECT_FALSE(sp.isActive());
        EXPECT_TRUE(sp.release(&err));
    }
    // The COMMIT belongs to the test: releasing a nested savepoint does not end the transaction
    // around it. The users kept are "outer" and "kept".
    ASSERT_EQ(exec("COMMIT"), QString());
    EXPECT_EQ(value("SELECT COUNT(*) FROM app_user WHERE tenant_id=?", {tenantId}).toInt(), 2);

    // The space makes the SAVEPOINT statement invalid, which is an easy way to make begin fail.
    // The savepoint's name leads the error text.
    ArchiveSavepoint broken(conn(), "no good");
    EXPECT_FALSE(broken.begin(&err));
    EXPECT_TRUE(err.startsWith("no good_begin_failed:")) << err.toStdString();

    // Outside a transaction the savepoint owns one, begun with the write lock taken; a release that fails undoes
    // it whole.
    ArchiveSavepoint lost(conn(), "sp_lost");
    ASSERT_TRUE(lost.begin(&err));
    EXPECT_NE(exec("BEGIN"), QString());  // it is open already
    addUser("lost");
    // Releases the savepoint behind the guard's back, so the guard's own release finds nothing to
    // release and fails. It then has to roll back the transaction it opened: the user "lost" is
    // gone and the count is still 2.
    ASSERT_EQ(exec("RELEASE SAVEPOINT sp_lost"), QString());
    EXPECT_FALSE(lost.release(&err));
    EXPECT_TRUE(err.startsWith("sp_lost_commit_failed:")) << err.toStdString();
    EXPECT_FALSE(lost.isActive());
    EXPECT_EQ(value("SELECT COUNT(*) FROM app_user WHERE tenant_id=?", {tenantId}).toInt(), 2);
    // Succeeds only when no transaction is open, which shows that the failed release left none
    // behind.
    EXPECT_EQ(exec("BEGIN IMMEDIATE"), QString());
    EXPECT_EQ(exec("ROLLBACK"), QString());
}

class ArchiveLeaseTest : public ArchiveTest
{
  protected:
    // The lease starts with times of 1 and 2, so a renewal to the present time is easy to see. The
    // state is not given and comes from the column's default, which the guard test below reads as
    // active.
    void SetUp() override
    {
        ArchiveTest::SetUp();
        insert("processing_lease", {{"lease_id", "CL1"},
                                    {"content_object_id", 1},
                                    {"corp_id", corpId},
                                    {"tenant_id", tenantId},
                                    {"lease_type", "archive"},
                                    {"owner_type", "archive"},
                                    {"owner_key", "k"},
                                    {"heartbeat_at", 1},
                                    {"expires_at", 2}});
    }
    QVariantMap lease()
    {
        return row("SELECT * FROM processing_lease WHERE lease_id='CL1'");
    }
};

// The clock is injected so that no time has to pass. It starts at 1000 when the heartbeat is made:
// nothing is renewed at 1029, the lease is renewed at 1030, and counting restarts from there, so
// 1059 is too early and 1060 is due again. Calls in between return true without touching the
// lease.
TEST_F(ArchiveLeaseTest, HeartbeatRenewsAtMostEveryThirtySeconds)
{
    qint64 clock = 1000;
    VyrnContentLedgerService ledger(config_, conn());
    QString err;
    ArchiveLeaseHeartbeat heartbeat(&ledger, "CL1", ArchiveCopyKind::Copy, &err, [&clock]() { return clock; });
    EXPECT_TRUE(heartbeat());
    clock += 29;
    EXPECT_TRUE(heartbeat());
    EXPECT_EQ(lease().value("expires_at").toLongLong(), 2);
    clock += 1;
    EXPECT_TRUE(heartbeat()) << err.toStdString();
    // The new expiry follows the system time, not the injected clock, which stands at 1030. It has
    // to lie at least 7190 seconds ahead.
    EXPECT_GE(lease().value("expires_at").toLongLong(), QDateTime::currentSecsSinceEpoch() + 7190);
    // Sets the expiry back so that a renewal at 1059 would show.
    exec("UPDATE processing_lease SET expires_at=2");
    clock += 29;
    EXPECT_TRUE(heartbeat());
    EXPECT_EQ(lease().value("expires_at").toLongLong(), 2);

    // The lease is given up between two renewals. The heartbeat notices at the next one that is
    // due, 30 seconds after the last, and then returns false with the ledger's error.
    exec("UPDATE processing_lease SET state='released'");
    clock += 1;
    EXPECT_FALSE(heartbeat());
    EXPECT_EQ(err, QStringLiteral("processing_lease_not_active"));

    QString captureErr;
    qint64 late = 0;
    // The start time is read as 0 when the heartbeat is made, so setting it to 30 makes the first
    // call due. Without a ledger there is nothing to renew with, and the heartbeat refuses with an
    // error of its own.
    ArchiveLeaseHeartbeat noLedger(nullptr, "CL1", ArchiveCopyKind::Capture, &captureErr, [&late]() { return late; });
    late = 30;
    EXPECT_FALSE(noLedger());
    EXPECT_EQ(captureErr, QStringLiteral("archive_capture_lease_renew_failed"));
}

// The owner key is built from the copy kind and the two ids, so a capture and a copy of the same
// file get different keys. A step of 0 bytes is refused, and so is a tenant id of 0, each with its
// own error.
TEST_F(ArchiveLeaseTest, PacingCallsTheSystemPacingAndEndsWhenTheHeartbeatRefuses)
{
    VyrnContentLedgerService ledger(config_, conn());
    qint64 clock = 100;
    ArchivePacing copy(config_, conn(), tenantId, corpId, 42, 43, &ledger, "CL1", ArchiveCopyKind::Copy,
                       [&clock]() { return clock; });
    EXPECT_EQ(copy.ownerKey(), QStringLiteral("archive:42:43"));
    EXPECT_EQ(
        ArchivePacing(config_, conn(), tenantId, corpId, 42, 43, &ledger, "CL1", ArchiveCopyKind::Capture).ownerKey(),
        QStringLiteral("archive-capture:42:43"));
    QString err;
    EXPECT_TRUE(copy(4096, &err)) << err.toStdString();
    EXPECT_FALSE(copy(0, &err));
    EXPECT_EQ(err, QStringLiteral("rate_limit_pacing_quantum_invalid"));
    ArchivePacing noTenant(config_, conn(), 0, corpId, 42, 43, &ledger, "CL1", ArchiveCopyKind::Copy);
    EXPECT_FALSE(noTenant(4096, &err));
    EXPECT_EQ(err, QStringLiteral("missing_tenant_id"));

    // A byte rule makes the pacing ask the keep-alive; a lease that is gone ends the copy.
    insert("rate_limit_policy", {{"corp_id", corpId},
                                 {"tenant_id", tenantId},
                                 {"policy_id", "P1"},
                                 {"name", "system upload"},
                                 {"direction", "upload"},
                                 {"subject_type", "all"},
                                 {"metric", "bytes"},
                                 {"limit_value", 1 << 30},
                                 {"window_seconds", 1}});
    // The clock goes from 100 to 130, so the heartbeat is due and finds the lease released. The
    // byte limit, 1 << 30 or 1,073,741,824 per second, is far above the 4096 bytes asked for, so
    // the refusal comes from the keep-alive and not from the rate. The copy sees it as a cancelled
    // transfer, not as the lease's own error.
    exec("UPDATE processing_lease SET state='released'");
    clock += 30;
    EXPECT_FALSE(copy(4096, &err));
    EXPECT_EQ(err, QStringLiteral("rate_limit_transfer_cancelled"));
}

class ArchiveReservationTest : public ArchiveTest
{
  protected:
    // Adds one role of a reservation; calling it again with the same id and another role makes a
    // reservation of two rows. The idempotency key includes the role, R1archive and R1data, so the
    // two rows differ there. The expiry lies at the start of the year 2100, so the reservation
    // does not run out during the test.
    void addReservation(const QString& id, const QString& role)
    {
        insert("storage_reservation", {{"reservation_id", id},
                                       {"corp_id", corpId},
                                       {"tenant_id", tenantId},
                                       {"operation_type", "task_send"},
                                       {"owner_type", "task"},
                                       {"owner_key", "T"},
                                       {"idempotency_key", id + role},
                                       {"volume_key", "v"},
                                       {"volume_role", role},
                                       {"reserved_bytes", 100},
                                       {"expires_at", 4102444800LL}});
    }
    // Lists the roles of one reservation as role=state:reason. The inner query sorts them, so
    // archive comes before data and the text can be compared directly.
    QString states(const QString& id)
    {
        return value("SELECT group_concat(volume_role || '=' || state || ':' || COALESCE(release_reason,''), ',') "
                     "FROM (SELECT * FROM storage_reservation WHERE reservation_id=? ORDER BY volume_role)",
                     {id})
            .toString();
    }
};

// R1 has two roles and its guard runs to the end of the block: the archive role is released with a
// reason and the data role stays active. R2's guard is dismissed, so its destructor leaves the row
// alone.
TEST_F(ArchiveReservationTest, GuardReleasesTheArchiveRoleUnlessDismissed)
{
    addReservation("R1", "archive");
    addReservation("R1", "data");
    addReservation("R2", "archive");
    VyrnStorageControlService storage(config_, conn());
    {
        ArchiveReservationGuard guard(&storage, "R1");
    }
    {
        ArchiveReservationGuard guard(&storage, "R2");
        guard.dismiss();
    }
    EXPECT_EQ(states("R1"), QStringLiteral("archive=released:archive_operation_finished,data=active:"));
    EXPECT_EQ(states("R2"), QStringLiteral("archive=active:"));
}

// The lease stays active while the guard lives and is released by its destructor, so every way out
// of the block gives it back.
TEST_F(ArchiveLeaseTest, LeaseGuardReleasesOnTheWayOut)
{
    VyrnContentLedgerService ledger(config_, conn());
    {
        ArchiveLeaseGuard guard(&ledger, "CL1");
        EXPECT_EQ(lease().value("state").toString(), QStringLiteral("active"));
    }
    EXPECT_EQ(lease().value("state").toString(), QStringLiteral("released"));
    EXPECT_EQ(lease().value("release_reason").toString(), QStringLiteral("archive_operation_finished"));
}

// The reservation is found through the task's storage_reservation_id, and the role that is named
// is the one released.
TEST_F(ArchiveReservationTest, TaskReservationReleaseOfOneRole)
{
    struct Case {
        QVariant reservation;
        bool ok;
        const char* code;
        const char* after;
    };
    addReservation("R9", "archive");
    addReservation("R9", "data");
    // The order matters, because the cases share R9: the first three must leave both roles active,
    // and the last one releases the archive role. A null id, an empty id and "admission-disabled"
    // name no reservation, so there is nothing to do and the call succeeds.
    const std::vector<Case> cases{
        {QVariant(QMetaType::fromType<QString>()), true, "", "archive=active:,data=active:"},
        {QString(""), true, "", "archive=active:,data=active:"},
        {QString("admission-disabled"), true, "", "archive=active:,data=active:"},
        {QString("R9"), true, "", "archive=released:archive_not_applicable,data=active:"},
    };
    for (const Case& c : cases) {
        const qint64 task = addTask({{"storage_reservation_id", c.reservation}});
        QString err;
        EXPECT_EQ(archive().releaseTaskArchiveReservation(conn(), task, "archive", "archive_not_applicable", &err),
                  c.ok);
        EXPECT_EQ(err, QString::fromLatin1(c.code));
        EXPECT_EQ(states("R9"), QString::fromLatin1(c.after)) << c.reservation.toString().toStdString();
    }
    QString err;
    // A missing task is an error, unlike a task without a reservation.
    EXPECT_FALSE(archive().releaseTaskArchiveReservation(conn(), 999999, "archive", "x", &err));
    EXPECT_EQ(err, QStringLiteral("archive_task_missing"));
    addReservation("R10", "archive");
    const qint64 task = addTask({{"storage_reservation_id", "R10"}});
    // With the trigger in place the release of R10 is refused. The call returns false and puts its
    // own prefix before the cause.
    failUpdates("storage_reservation", "no");
    EXPECT_FALSE(archive().releaseTaskArchiveReservation(conn(), task, "archive", "x", &err));
    EXPECT_TRUE(err.startsWith("storage_reservation_role_release_failed:")) << err.toStdString();
}

}  // namespace

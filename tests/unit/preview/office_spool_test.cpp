// The producer side of the conversion spool against a stand-in worker thread that answers each job as a test case
// asks, against no worker at all (the deadline, with the preview clock moved on), and against the real worker mode
// run in this process; plus the shared name tests and file hash.
#include "office_spool_support.h"

#include "preview/vyrn_office_spool.h"
#include "preview/vyrn_preview_service.h"
#include "preview/vyrn_preview_worker_mode.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QThread>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include <sys/mount.h>
#include <sys/resource.h>

namespace spool_test
{
namespace
{

// Waits up to 10 s for a job to appear in the state; its id or empty.
QString waitForJob(const QString& stateDir)
{
    // Polls 1000 times at 10 ms. Plain files are ignored, so a file put in the way of a state
    // directory is never taken for a job.
    for (int i = 0; i < 1000; ++i) {
        const QStringList names = QDir(stateDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (!names.isEmpty())
            return names.first();
        QThread::msleep(10);
    }
    return QString();
}

// Runs the producer on the test's own thread and, through submit, a scripted worker on a second
// one; the two meet only in the spool directories and the preview clock. The spool root variable
// and the clock belong to the whole process, so these cases cannot run side by side in one
// process.
class OfficeSpoolTest : public SpoolTest
{
  protected:
    void SetUp() override
    {
        SpoolTest::SetUp();
        config_.dataRoot = path("data");
        config_.nodeId = "node-a";
        qputenv("ZULVA_OFFICE_PREVIEW_SPOOL_ROOT", spool().toUtf8());
        input_ = path("docs/report.docx");
        ASSERT_TRUE(writeBytes(input_, "office document bytes"));
        // Zero puts the clock back to real time; a case that needs a fixed moment sets it
        // afterwards.
        VyrnPreviewService::setClockForTesting(0);
    }
    void TearDown() override
    {
        qunsetenv("ZULVA_OFFICE_PREVIEW_SPOOL_ROOT");
        VyrnPreviewService::setClockForTesting(0);
    }

    VyrnPreviewSource source() const
    {
        VyrnPreviewSource s;
        s.sourceType = "task";
        s.corpId = "C1";
        s.tenantId = 1;
        s.taskId = "T1";
        s.fileId = "F1";
        // The directory part must not reach the job, whose input is expected to be plain
        // report.docx.
        s.fileName = "dir/report.docx";
        s.path = input_;
        s.sourceKey = "ab12cd";
        s.viewerKind = "office";
        return s;
    }
    // The directory ab is the start of the source key ab12cd, so this path has to change together
    // with the key in source().
    QString cachePath() const
    {
        return path("data/preview-cache/ab/ab12cd/preview.pdf");
    }
    // Runs the producer while `worker` (on a thread of its own) answers the job found in pending.
    bool submit(VyrnPreviewSource* s, QString* err, const std::function<void(const QString& id)>& worker)
    {
        // The thread captures by reference, which is sound only because it is joined before submit
        // returns. If no job appears, the worker is not called and the join takes the full wait,
        // so cases that fail before the hand-over call the producer directly.
        std::thread answering([&] {
            const QString id = waitForJob(spool() + "/pending");
            if (!id.isEmpty())
                worker(id);
        });
        const VyrnPreviewService service(config_, QSqlDatabase());
        const bool ok = submitOfficePreviewSpoolJob(service, s, err);
        // Joining first also lets a test read what the worker callback stored without further
        // locking.
        answering.join();
        return ok;
    }
    // What every exit past the lock leaves: no staging, pending or done entry of the job.
    void expectNoJobLeft(const char* name)
    {
        EXPECT_TRUE(entries(spool() + "/staging").isEmpty()) << name;
        EXPECT_TRUE(entries(spool() + "/pending").isEmpty()) << name;
        EXPECT_TRUE(entries(spool() + "/done").isEmpty()) << name;
    }

    VyrnConfig config_;
    QString input_;
};

// Claims the job and publishes the given output and result (members in `change` replace or, when null, remove
// those of a valid success result).
void answer(const QString& spool, const QString& id, const QByteArray& output, const QJsonObject& change,
            const std::function<void(const QString& jobDir)>& beforePublish = {})
{
    QDir root(spool);
    // The rename is the claim. If the producer has already withdrawn the job it fails, and nothing
    // is published.
    if (!root.rename("pending/" + id, "running/" + id))
        return;
    const QString jobDir = root.filePath("running/" + id);
    const QJsonObject manifest = readJson(jobDir + "/manifest.json");
    writeBytes(jobDir + "/output.pdf", output);
    // Describes the output truthfully, so a case is refused only for the member it changes.
    QJsonObject result{{"version", 1},
                       {"jobId", id},
                       {"status", "succeeded"},
                       {"inputSha256", manifest.value("inputSha256")},
                       {"outputFile", "output.pdf"},
                       {"outputSize", double(output.size())},
                       {"outputSha256", sha256Hex(output)},
                       {"completedAt", 1}};
    for (auto it = change.begin(); it != change.end(); ++it) {
        // A null removes the member altogether, which is how the missing outputSize case is made.
        if (it.value().isNull())
            result.remove(it.key());
        else
            result.insert(it.key(), it.value());
    }
    // Called once the output and its hash are settled but before the job is visible in done, so a
    // case can delete or swap the output behind a result that still describes it.
    if (beforePublish)
        beforePublish(jobDir);
    writeOfficeResultJson(jobDir, result);
    // Comes last because the producer looks for the job in done; moved earlier, the job could be
    // read before its result was written.
    root.rename("running/" + id, "done/" + id);
}

TEST(OfficeSpoolNames, JobIdsAndSafeNames)
{
    // A job id is hex in the 8-4-4-4-12 form or 32 digits without hyphens, in either case; one
    // digit short, a g, a shifted hyphen or braces spoil it. A safe name only has to be a single
    // path component: not empty, not a dot name, with no slash, backslash or NUL. So report.docx
    // is safe but no job id.
    struct Case {
        QString name;
        bool jobId;
        bool safe;
    } cases[] = {
        {"0f8fad5b-d9cb-469f-a165-70867728950e", true, true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", true, true},
        {"0123456789abcdef0123456789ABCDEF", true, true},
        {"0123456789abcdef0123456789ABCDE", false, true},
        {"0f8fad5b-d9cb-469f-a165-70867728950g", false, true},
        {"0f8fad5bd-9cb-469f-a165-70867728950e", false, true},
        {"{0f8fad5b-d9cb-469f-a165-70867728950}", false, true},
        {"", false, false},
        {".", false, false},
        {"..", false, false},
        {"a/b", false, false},
        {"a\\b", false, false},
        {QString("a") + QChar(0) + "b", false, false},
        {"report.docx", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isSpoolJobId(c.name), c.jobId) << c.name.toStdString();
        EXPECT_EQ(isSafeSpoolName(c.name), c.safe) << c.name.toStdString();
    }
}

TEST_F(OfficeSpoolTest, FileHash)
{
    // Three mebibytes and 17 bytes: a hash that reads in large blocks must also take in the short
    // tail.
    const QByteArray big(3 * 1048576 + 17, 'z');
    ASSERT_TRUE(writeBytes(path("big"), big));
    ASSERT_TRUE(writeBytes(path("empty"), QByteArray()));
    bool ok = false;
    EXPECT_EQ(sha256OfFile(path("big"), &ok), sha256Hex(big));
    EXPECT_TRUE(ok);
    // An empty file is a success with the SHA-256 of no bytes, unlike a missing one, which gives
    // an empty string.
    EXPECT_EQ(sha256OfFile(path("empty"), &ok), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(ok);
    // The flag is still true from the call before, so the hash function has to clear it itself.
    EXPECT_EQ(sha256OfFile(path("missing"), &ok), QString());
    EXPECT_FALSE(ok);
    // A directory is refused in the same way as a missing file.
    EXPECT_EQ(sha256OfFile(path("."), &ok), QString());
    EXPECT_FALSE(ok);
}

TEST_F(OfficeSpoolTest, SpoolRootFromTheEnvironment)
{
    // SetUp created the spool; with it gone, the check after the loop shows that a refused root
    // creates nothing.
    QDir(spool()).removeRecursively();
    // The null value stands for an unset variable, the others for a blank and a relative one. None
    // of them may serve as a root.
    for (const QByteArray& value : {QByteArray(), QByteArray("   "), QByteArray("relative/spool")}) {
        if (value.isNull())
            qunsetenv("ZULVA_OFFICE_PREVIEW_SPOOL_ROOT");
        else
            qputenv("ZULVA_OFFICE_PREVIEW_SPOOL_ROOT", value);
        VyrnPreviewSource s = source();
        QString err;
        const VyrnPreviewService service(config_, QSqlDatabase());
        EXPECT_FALSE(submitOfficePreviewSpoolJob(service, &s, &err)) << value.constData();
        EXPECT_EQ(err, "preview_worker_unavailable") << value.constData();
        EXPECT_FALSE(s.ready);
    }
    EXPECT_FALSE(QFileInfo::exists(spool()));
    EXPECT_FALSE(QFileInfo::exists(path("relative")));
    // Blanks around an absolute path are trimmed, not refused.
    qputenv("ZULVA_OFFICE_PREVIEW_SPOOL_ROOT", "  " + spool().toUtf8() + " ");
    EXPECT_EQ(officePreviewSpoolRoot(), spool());
}

TEST_F(OfficeSpoolTest, CachedPdfAnswersWithoutTheSpool)
{
    // With no spool left, a success can only come from the cache, and the later checks show that
    // the spool was not made again.
    QDir(spool()).removeRecursively();
    const VyrnPreviewService service(config_, QSqlDatabase());
    ASSERT_TRUE(writeBytes(cachePath(), "%PDF-1.7 cached"));
    VyrnPreviewSource s = source();
    QString err;
    ASSERT_TRUE(submitOfficePreviewSpoolJob(service, &s, &err)) << err.toStdString();
    EXPECT_TRUE(s.ready);
    EXPECT_EQ(s.path, cachePath());
    EXPECT_EQ(s.mimeType, "application/pdf");
    EXPECT_EQ(s.viewerKind, "pdf");
    EXPECT_FALSE(QFileInfo::exists(spool()));

    QFile big(cachePath());
    ASSERT_TRUE(big.open(QIODevice::ReadWrite));
    // One byte over 50 MiB (50 * 1048576 = 52428800). Growing the file keeps its %PDF- start, so
    // the size alone is what gets it refused.
    ASSERT_TRUE(big.resize(52428801));
    big.close();
    // The first call rewrote path and viewerKind in the source, so the second needs a fresh one.
    s = source();
    EXPECT_FALSE(submitOfficePreviewSpoolJob(service, &s, &err));
    EXPECT_EQ(err, "preview_too_large");
    EXPECT_FALSE(QFileInfo::exists(spool()));
}

TEST_F(OfficeSpoolTest, CacheDirectoryThatCannotBeMade)
{
    // The cache path needs ab as a directory; a plain file of that name makes creating it fail
    // whatever the user's rights.
    ASSERT_TRUE(writeBytes(path("data/preview-cache/ab"), "a file in the way"));
    VyrnPreviewSource s = source();
    QString err;
    const VyrnPreviewService service(config_, QSqlDatabase());
    EXPECT_FALSE(submitOfficePreviewSpoolJob(service, &s, &err));
    EXPECT_EQ(err, "preview_cache_create_failed");
}

TEST_F(OfficeSpoolTest, SpoolThatCannotBeMade)
{
    QDir(spool() + "/pending").removeRecursively();
    ASSERT_TRUE(writeBytes(spool() + "/pending", "a file in the way"));
    VyrnPreviewSource s = source();
    QString err;
    const VyrnPreviewService service(config_, QSqlDatabase());
    EXPECT_FALSE(submitOfficePreviewSpoolJob(service, &s, &err));
    EXPECT_EQ(err, "preview_worker_spool_unavailable");
    // The failure must not leave a half-prepared job behind in staging.
    EXPECT_TRUE(entries(spool() + "/staging").isEmpty());
}

TEST_F(OfficeSpoolTest, JobAsHandedOverAndAnsweredSuccess)
{
    // A cached file that is not a PDF is replaced by a new conversion.
    ASSERT_TRUE(writeBytes(cachePath(), "not a pdf"));
    const QByteArray pdf = "%PDF-1.4 the converted document";
    QJsonObject manifest;
    QStringList pendingEntries;
    QFileDevice::Permissions inputPerms, manifestPerms, dirPerms;
    VyrnPreviewSource s = source();
    QString err;
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // The callback inspects the job while it is still in pending, before answer moves it away, so
    // everything checked later is what the producer itself handed over.
    ASSERT_TRUE(submit(&s, &err, [&](const QString& id) {
        const QString jobDir = spool() + "/pending/" + id;
        manifest = readJson(jobDir + "/manifest.json");
        pendingEntries = entries(jobDir);
        inputPerms = QFileInfo(jobDir + "/report.docx").permissions();
        manifestPerms = QFileInfo(jobDir + "/manifest.json").permissions();
        dirPerms = QFileInfo(jobDir).permissions();
        EXPECT_FALSE(readBytes(jobDir + "/manifest.json").endsWith('\n'));
        answer(spool(), id, pdf, {});
    })) << err.toStdString();
    EXPECT_TRUE(s.ready);
    EXPECT_EQ(s.path, cachePath());
    EXPECT_EQ(s.viewerKind, "pdf");
    EXPECT_EQ(s.mimeType, "application/pdf");
    EXPECT_EQ(readBytes(cachePath()), pdf);
    // The PDF reaches the cache by way of a .tmp file, which must be gone after a success.
    EXPECT_FALSE(QFileInfo::exists(cachePath() + ".tmp"));

    EXPECT_EQ(pendingEntries, QStringList({"manifest.json", "report.docx"}));
    EXPECT_TRUE(isSpoolJobId(manifest.value("jobId").toString()));
    // The check before also accepts 32 digits; the producer is expected to write the hyphenated
    // form.
    EXPECT_EQ(manifest.value("jobId").toString().size(), 36);
    EXPECT_EQ(manifest.value("version").toInt(), 1);
    EXPECT_EQ(manifest.value("inputFile").toString(), "report.docx");
    EXPECT_EQ(manifest.value("inputSize").toInt(), 21);
    EXPECT_EQ(manifest.value("inputSha256").toString(), sha256Hex("office document bytes"));
    const qint64 created = qint64(manifest.value("createdAt").toDouble());
    // The clock is at zero here, so the creation time must be real time.
    EXPECT_GE(created, before);
    EXPECT_EQ(qint64(manifest.value("deadlineAt").toDouble()), created + 70);
    // Drops the separate owner bits Qt reports and keeps those for user, group and others. The
    // values below amount to 0640 for files and 0770 for the job directory: the group can read the
    // input and add its output, others get nothing.
    const auto low = [](QFileDevice::Permissions p) { return p & 0x0777; };
    EXPECT_EQ(low(inputPerms), QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup);
    EXPECT_EQ(low(manifestPerms), QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup);
    EXPECT_EQ(low(dirPerms), QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser |
                                 QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup);
    expectNoJobLeft("success");
    EXPECT_TRUE(entries(spool() + "/running").isEmpty());
}

TEST_F(OfficeSpoolTest, ResultsThatAreRefused)
{
    const QByteArray pdf = "%PDF-1.4 output";
    // A failed result hands on its own code, or conversion_failed when that is empty or absent. A
    // wrong version, job id, input hash or output name makes the result invalid; a wrong size or
    // an output that is no regular PDF file makes the output invalid; a wrong output hash has a
    // code of its own.
    struct Case {
        const char* name;
        QByteArray output;
        QJsonObject change;
        QString code;
        std::function<void(const QString&)> beforePublish;
    } cases[] = {
        {"failed with a code",
         pdf,
         {{"status", "failed"}, {"code", "preview_worker_input_invalid"}},
         "preview_worker_input_invalid"},
        {"failed without a code", pdf, {{"status", "failed"}, {"code", ""}}, "conversion_failed"},
        {"failed, no code member", pdf, {{"status", "failed"}}, "conversion_failed"},
        {"version 2", pdf, {{"version", 2}}, "preview_worker_result_invalid"},
        {"other job id", pdf, {{"jobId", "7c9e6679-7425-40de-944b-e07fc1f90ae7"}}, "preview_worker_result_invalid"},
        {"other input hash", pdf, {{"inputSha256", sha256Hex("other")}}, "preview_worker_result_invalid"},
        {"other output file", pdf, {{"outputFile", "out.pdf"}}, "preview_worker_result_invalid"},
        {"output size differs", pdf, {{"outputSize", double(pdf.size() + 1)}}, "conversion_output_invalid"},
        {"output size missing", pdf, {{"outputSize", QJsonValue()}}, "conversion_output_invalid"},
        {"output hash differs", pdf, {{"outputSha256", sha256Hex("x")}}, "preview_worker_output_hash_mismatch"},
        {"output not a pdf", "plain text", {}, "conversion_output_invalid"},
        {"output missing",
         pdf,
         {},
         "conversion_output_invalid",
         [](const QString& jobDir) { QFile::remove(jobDir + "/output.pdf"); }},
        {"output a symbolic link",
         pdf,
         {},
         "conversion_output_invalid",
         [this](const QString& jobDir) {
             // The link's target holds the very bytes the result describes, so size, hash and PDF
             // start all match and only its being a link can get it refused.
             writeBytes(path("real.pdf"), readBytes(jobDir + "/output.pdf"));
             QFile::remove(jobDir + "/output.pdf");
             QFile::link(path("real.pdf"), jobDir + "/output.pdf");
         }},
    };
    for (const Case& c : cases) {
        VyrnPreviewSource s = source();
        QString err;
        EXPECT_FALSE(submit(&s, &err, [&](const QString& id) {
            answer(spool(), id, c.output, c.change, c.beforePublish);
        })) << c.name;
        EXPECT_EQ(err, c.code) << c.name;
        EXPECT_FALSE(s.ready) << c.name;
        // A refused output must not be cached; it would also answer the next case without any job.
        EXPECT_FALSE(QFileInfo::exists(cachePath())) << c.name;
        expectNoJobLeft(c.name);
    }
}

TEST_F(OfficeSpoolTest, UpperCaseHashesAreAccepted)
{
    const QByteArray pdf = "%PDF-1.4 output";
    VyrnPreviewSource s = source();
    QString err;
    EXPECT_TRUE(submit(&s, &err, [&](const QString& id) {
        // Read before answer is called, since claiming the job moves the manifest out of pending.
        const QString inputHash =
            readJson(spool() + "/pending/" + id + "/manifest.json").value("inputSha256").toString();
        // Both sides otherwise write lower-case hex, so this is what shows that letter case is
        // ignored.
        answer(spool(), id, pdf, {{"inputSha256", inputHash.toUpper()}, {"outputSha256", sha256Hex(pdf).toUpper()}});
    })) << err.toStdString();
    EXPECT_TRUE(s.ready);
}

TEST_F(OfficeSpoolTest, OutputOverThePdfLimitIsRefusedEvenWithItsHash)
{
    QByteArray big(52428801, ' ');
    // Replaces five bytes with five, so the output stays one byte over 50 MiB and looks like a
    // PDF. Its size and hash in the result are true, which leaves the limit as the only ground for
    // refusal.
    big.replace(0, 5, "%PDF-");
    VyrnPreviewSource s = source();
    QString err;
    EXPECT_FALSE(submit(&s, &err, [&](const QString& id) { answer(spool(), id, big, {}); }));
    EXPECT_EQ(err, "conversion_output_invalid");
    expectNoJobLeft("too large");
}

TEST_F(OfficeSpoolTest, UnreadableInputIsACopyFailure)
{
    VyrnPreviewSource s = source();
    // The input is missing only when it is copied, after the cache lookup; the job must be cleaned
    // up without ever reaching pending.
    s.path = path("docs/missing.docx");
    QString err;
    const VyrnPreviewService service(config_, QSqlDatabase());
    EXPECT_FALSE(submitOfficePreviewSpoolJob(service, &s, &err));
    EXPECT_EQ(err, "preview_source_copy_failed");
    expectNoJobLeft("copy");
}

TEST_F(OfficeSpoolTest, ManifestThatCannotBeWritten)
{
    // A file size limit between the input (21 bytes) and the manifest fails the manifest write.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default this signal ends the process; ignored, the write that crosses the limit fails
    // with an error instead.
    const auto previous = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops, so it can be raised again without privileges. The manifest is
    // sure to exceed 100 bytes: the job id and the hash alone take 36 + 64 characters.
    struct rlimit small = {100, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    VyrnPreviewSource s = source();
    QString err;
    const VyrnPreviewService service(config_, QSqlDatabase());
    const bool ok = submitOfficePreviewSpoolJob(service, &s, &err);
    // Restored before any check, because the limit covers the whole process and could cut off the
    // test's own output file.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "preview_worker_manifest_write_failed");
    expectNoJobLeft("manifest");
}

TEST_F(OfficeSpoolTest, HandOverThatFails)
{
    // pending on another file system: the rename out of staging cannot succeed.
    const QByteArray pending = QFile::encodeName(spool() + "/pending");
    ASSERT_TRUE(QDir().mkpath(spool() + "/pending"));
    // Mounting needs privileges, so the case is skipped where they are lacking.
    if (mount("tmpfs", pending.constData(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    VyrnPreviewSource s = source();
    QString err;
    const VyrnPreviewService service(config_, QSqlDatabase());
    const bool ok = submitOfficePreviewSpoolJob(service, &s, &err);
    const QStringList staged = entries(spool() + "/staging");
    // Unmounted before the checks, since a directory with something mounted on it cannot be
    // removed during clean-up.
    umount(pending.constData());
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "preview_worker_submit_failed");
    EXPECT_TRUE(staged.isEmpty()) << staged.join(',').toStdString();
    expectNoJobLeft("hand-over");
}

TEST_F(OfficeSpoolTest, CacheThatCannotBePublished)
{
    // A directory (with an entry) where the cache file or its temporary copy must go.
    for (const QString& blocked : {cachePath(), cachePath() + ".tmp"}) {
        SCOPED_TRACE(blocked.toStdString());
        // Clears what blocked the round before, so each round has just one obstacle.
        QDir(path("data/preview-cache")).removeRecursively();
        // Writing the entry also creates the blocking directory; as it is not empty, a rename or a
        // plain remove cannot replace it.
        ASSERT_TRUE(writeBytes(blocked + "/entry", "in the way"));
        VyrnPreviewSource s = source();
        QString err;
        EXPECT_FALSE(submit(&s, &err, [&](const QString& id) { answer(spool(), id, "%PDF-1.4 output", {}); }));
        EXPECT_EQ(err, "preview_cache_publish_failed");
        EXPECT_FALSE(s.ready);
        EXPECT_TRUE(QFileInfo(blocked).isDir());
        // Asks for a regular file because in the second round a directory of that name is the
        // obstacle and is meant to stay.
        EXPECT_FALSE(QFileInfo(cachePath() + ".tmp").isFile());
        expectNoJobLeft("publish");
    }
}

TEST_F(OfficeSpoolTest, NoResultByTheDeadline)
{
    // No worker: the job waits in pending until the (test) clock passes the deadline, then is withdrawn.
    const qint64 start = QDateTime::currentSecsSinceEpoch();
    // Pins the clock before the job is created, so its deadline is exactly start + 70.
    VyrnPreviewService::setClockForTesting(start);
    VyrnPreviewSource s = source();
    QString err;
    QString seen;
    EXPECT_FALSE(submit(&s, &err, [&](const QString& id) {
        seen = id;
        VyrnPreviewService::setClockForTesting(start + 70);
        // Gives the producer real time to poll at the deadline itself; the job must survive, as
        // only a later moment, start + 71, counts as past it.
        QThread::msleep(300);
        EXPECT_TRUE(QFileInfo::exists(spool() + "/pending/" + id));  // not yet past the deadline
        VyrnPreviewService::setClockForTesting(start + 71);
    }));
    EXPECT_EQ(err, "conversion_timeout");
    // Shows that a job was really handed over, so the timeout is not that of a submission that
    // never took place.
    EXPECT_FALSE(seen.isEmpty());
    expectNoJobLeft("timeout");
}

TEST_F(OfficeSpoolTest, ClaimedJobStaysWithTheWorker)
{
    const qint64 start = QDateTime::currentSecsSinceEpoch();
    VyrnPreviewService::setClockForTesting(start);
    VyrnPreviewSource s = source();
    QString err;
    QString claimed;
    EXPECT_FALSE(submit(&s, &err, [&](const QString& id) {
        // Claims the job and never answers, like a worker that is still busy or has died.
        QDir(spool()).rename("pending/" + id, "running/" + id);
        claimed = id;
        VyrnPreviewService::setClockForTesting(start + 71);
    }));
    EXPECT_EQ(err, "conversion_timeout");
    expectNoJobLeft("claimed");
    // On a timeout the producer withdraws a job only from pending; one in running is the worker's
    // to finish or clear away.
    EXPECT_EQ(entries(spool() + "/running"), QStringList({claimed}));
}

TEST_F(OfficeSpoolTest, RoundTripThroughTheWorkerMode)
{
    // The script puts a PDF start before the input's own text, so the cached bytes show that the
    // input arrived intact. In printf, %% yields a single percent sign.
    const QString exe =
        writeConverter(path("bin"), "convert", "printf '%%PDF-1.5 from %s' \"$(cat \"$in\")\" > \"$out/$base.pdf\"");
    VyrnPreviewSource s = source();
    QString err;
    int workerExit = -1;
    QString workerErr;
    ASSERT_TRUE(submit(&s, &err, [&](const QString&) {
        // Runs on the answering thread and has to return, or the join in submit would never end.
        workerExit = runOfficePreviewWorker(spool(), exe, true, &workerErr);
    })) << err.toStdString();
    EXPECT_EQ(workerExit, 0) << workerErr.toStdString();
    EXPECT_EQ(readBytes(cachePath()), "%PDF-1.5 from office document bytes");
    expectNoJobLeft("round trip");
    EXPECT_TRUE(entries(spool() + "/running").isEmpty());
}

}  // namespace
}  // namespace spool_test

// The conversion worker mode run in this process against a temporary spool with small converter scripts: the
// configuration and lock refusals, one pass in once mode (recovery, clean-ups, claim, conversion, publish), the
// manifest and input checks, the converter's arguments and environment, its outcomes and the killing of what it
// leaves running.
#include "office_spool_support.h"
#include "support/log_capture.h"

#include "preview/vyrn_office_spool.h"
#include "preview/vyrn_preview_worker_mode.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QThread>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace spool_test
{
namespace
{

// Drives the conversion worker at two depths, with shell scripts standing in for the office
// program. Tests that use `once` put a job in pending/ and let a whole pass claim, convert and
// publish it, then read the exit code, the error text and done/. Tests that call
// `runOfficeConversionJob` put the job straight into running/ and read the returned code, which is
// empty on success; nothing is claimed or published there. The job ids, the temporary spool and
// the script's `$out` and `$base` variables are shared by both kinds. Process and cgroup tests
// also have the script write down what it saw, so the checks can be made after it has ended.
const QString kJob = QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e");
const QString kJob2 = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// Adds script making and the once-mode call to the spool fixture. Scripts live in bin/ under the
// temporary path, outside the four spool state directories, so the worker's clean-ups and listings
// do not meet them.
class OfficeWorkerModeTest : public SpoolTest
{
  protected:
    // The counter goes up before it is used, so the first script is convert-1 and a test that
    // makes several, such as one per table row, gets a new file for each instead of rewriting one
    // that has already run.
    QString converter(const QString& body)
    {
        return writeConverter(path("bin"), QStringLiteral("convert-%1").arg(++scripts_), body);
    }
    // One once-mode pass; the exit code, with the error text in *err.
    int once(const QString& executable, QString* err)
    {
        // Cleared first because tests reuse one string over several passes; without this, a
        // message left by an earlier pass could satisfy or spoil a check on the next.
        err->clear();
        return runOfficePreviewWorker(spool(), executable, true, err);
    }
    // The doubled percent sign is for the shell's printf, which writes a single one, so the output
    // starts with %PDF-. The base name goes into the content as well, which lets a test tell which
    // input was converted.
    QString okConverter()
    {
        return converter("printf '%%PDF-1.4 converted %s' \"$base\" > \"$out/$base.pdf\"");
    }

    int scripts_ = 0;
};

TEST_F(OfficeWorkerModeTest, RefusesUnusableSpoolOrExecutable)
{
    // One good script serves the rows that test the spool path, so those can fail for that reason
    // alone. The link points at this same script: it would run if followed, and is refused just
    // for being a link.
    const QString ok = okConverter();
    QDir().mkpath(path("a-directory"));
    QFile::link(ok, path("a-link"));
    struct Case {
        const char* name;
        QString root;
        QString exe;
    } cases[] = {
        {"empty spool", "  ", ok},
        {"relative spool", "spool", ok},
        {"empty executable", spool(), " "},
        {"relative executable", spool(), "bin/convert"},
        {"missing executable", spool(), path("bin/none")},
        {"directory executable", spool(), path("a-directory")},
        {"symbolic link executable", spool(), path("a-link")},
    };
    for (const Case& c : cases) {
        QString err;
        // Calls the worker directly instead of through `once`, since the spool root changes from
        // row to row. Every row must give the same exit code and text; the row name in the failure
        // message tells them apart.
        EXPECT_EQ(runOfficePreviewWorker(c.root, c.exe, true, &err), 64) << c.name;
        EXPECT_EQ(err, "preview_worker_configuration_invalid") << c.name;
    }
}

TEST_F(OfficeWorkerModeTest, CreatesTheSpoolAndIdlesWithoutWork)
{
    // The spool directory itself goes, not just its contents, so the pass has to make the root and
    // the four state directories before it can look for work.
    QDir(spool()).removeRecursively();
    QString err;
    // 75 is also the exit code when another worker holds the lock. The empty error text is what
    // marks this as an idle pass.
    EXPECT_EQ(once(okConverter(), &err), 75);
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(entries(spool()), QStringList({"done", "pending", "running", "staging"}));
}

TEST_F(OfficeWorkerModeTest, StateDirectoryThatCannotBeMadeGives73)
{
    QDir(spool() + "/done").removeRecursively();
    // A regular file now has the name of a state directory, so the directory can neither be found
    // nor made. The real one has to be removed first, or the write would fail.
    ASSERT_TRUE(writeBytes(spool() + "/done", "a file in the way"));
    QString err;
    EXPECT_EQ(once(okConverter(), &err), 73);
    EXPECT_EQ(err, "preview_worker_spool_unavailable");
}

TEST_F(OfficeWorkerModeTest, LiveWorkerLockIsNeverTaken)
{
    QLockFile held(spool() + "/.office-preview-worker.lock");
    // tryLock(0) does not wait. The lock is released when `held` goes out of scope, so it stays
    // taken during the pass below, and the job must still be in pending/ afterwards.
    ASSERT_TRUE(held.tryLock(0));
    addJob("pending", kJob, "a.docx", "doc");
    QString err;
    EXPECT_EQ(once(okConverter(), &err), 75);
    EXPECT_EQ(err, "preview_worker_already_running");
    EXPECT_TRUE(QFileInfo::exists(spool() + "/pending/" + kJob));
}

TEST_F(OfficeWorkerModeTest, ConvertsOnePendingJobAndPublishesIt)
{
    const QByteArray input = "word document bytes";
    // The name has two dots on purpose: the base name drops the last suffix alone, so
    // report.v2.docx becomes report.v2, which the PDF text checked below must show.
    addJob("pending", kJob, "report.v2.docx", input);
    addJob("pending", kJob2, "later.docx", "second");
    QString err;
    ASSERT_EQ(once(okConverter(), &err), 0) << err.toStdString();

    const QString done = spool() + "/done/" + kJob;
    // The converter wrote report.v2.pdf in its output directory; the published job holds it as
    // output.pdf, next to the untouched input and manifest. The exact list also shows that no work
    // directory is published.
    EXPECT_EQ(entries(done), QStringList({"manifest.json", "output.pdf", "report.v2.docx", "result.json"}));
    const QByteArray pdf = readBytes(done + "/output.pdf");
    EXPECT_EQ(pdf, QByteArray("%PDF-1.4 converted report.v2"));
    const QByteArray resultText = readBytes(done + "/result.json");
    // One newline, at the very end, means the result is compact JSON on a single line.
    EXPECT_TRUE(resultText.endsWith("}\n"));
    EXPECT_EQ(resultText.count('\n'), 1);
    const QJsonObject result = readJson(done + "/result.json");
    EXPECT_EQ(result.value("version").toInt(), 1);
    EXPECT_EQ(result.value("jobId").toString(), kJob);
    EXPECT_EQ(result.value("status").toString(), "succeeded");
    EXPECT_FALSE(result.contains("code"));
    EXPECT_EQ(result.value("inputSha256").toString(), sha256Hex(input));
    EXPECT_EQ(result.value("outputFile").toString(), "output.pdf");
    // JSON numbers are read as doubles, so the size is turned back into an integer before it is
    // compared.
    EXPECT_EQ(qint64(result.value("outputSize").toDouble()), pdf.size());
    EXPECT_EQ(result.value("outputSha256").toString(), sha256Hex(pdf));
    EXPECT_NEAR(result.value("completedAt").toDouble(), double(QDateTime::currentSecsSinceEpoch()), 5);
    // Qt keeps separate bits for the file's owner (0x7000) and the current user (0x0700). The mask
    // drops the owner bits and leaves user, group and others, so the expected value is 0x0640:
    // read and write for the user, read for the group, nothing for others.
    EXPECT_EQ(QFileInfo(done + "/output.pdf").permissions() & 0x0777,
              QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ReadGroup);
    // One job per pass: the later name waits.
    EXPECT_TRUE(QFileInfo::exists(spool() + "/pending/" + kJob2));
    EXPECT_TRUE(entries(spool() + "/running").isEmpty());
}

TEST_F(OfficeWorkerModeTest, ConverterOutcomes)
{
    struct Case {
        const char* name;
        QString body;
        // The rows show how an output is chosen. A PDF with the input's base name is taken, and so
        // is a single PDF with another name, but two others are ambiguous. A non-zero exit
        // outweighs a good PDF. The signature alone, five bytes, is too short, and a link is
        // refused even when its target is a real PDF.
        QString code;  // empty: succeeded
    } cases[] = {
        {"base-name pdf", "printf '%%PDF-base' > \"$out/$base.pdf\"", ""},
        {"one other pdf", "printf '%%PDF-other' > \"$out/something.pdf\"", ""},
        {"exit 3", "printf '%%PDF-base' > \"$out/$base.pdf\"; exit 3", "conversion_failed"},
        {"killed by a signal", "kill -9 $$", "conversion_failed"},
        {"no pdf", "exit 0", "conversion_output_invalid"},
        {"two other pdfs", "printf '%%PDF-aaaa' > \"$out/a.pdf\"; printf '%%PDF-bbbb' > \"$out/b.pdf\"",
         "conversion_output_invalid"},
        {"five bytes", "printf '%%PDF-' > \"$out/$base.pdf\"", "conversion_output_invalid"},
        {"not a pdf", "printf 'plain text' > \"$out/$base.pdf\"", "conversion_output_invalid"},
        {"symbolic link pdf", "printf '%%PDF-real' > \"$out/../real\"; ln -s \"$out/../real\" \"$out/$base.pdf\"",
         "conversion_output_invalid"},
    };
    for (const Case& c : cases) {
        QDir(spool() + "/done/" + kJob).removeRecursively();
        // The job is put in running/ because the conversion works on a job that is already
        // claimed. It stays there afterwards, so each round removes it before the same id is used
        // again.
        const QString jobDir = addJob("running", kJob, "report.docx", "doc");
        QJsonObject result;
        const QString code =
            runOfficeConversionJob(jobDir, converter(c.body), readJson(jobDir + "/manifest.json"), &result);
        EXPECT_EQ(code, c.code) << c.name;
        // output.pdf must exist exactly when the code is empty, so a refused output leaves no file
        // behind that could be taken for a result.
        EXPECT_EQ(QFileInfo::exists(jobDir + "/output.pdf"), c.code.isEmpty()) << c.name;
        // The work directory must be gone after failures as well as after successes, including
        // when the converter killed itself.
        EXPECT_FALSE(QFileInfo::exists(jobDir + "/work")) << c.name;
        QDir(jobDir).removeRecursively();
    }
}

TEST_F(OfficeWorkerModeTest, ManifestAndInputChecks)
{
    const QByteArray input = "the input";
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char* name;
        QJsonObject overrides;
        // Each row changes one field of a valid manifest, so the code can be traced to that field.
        // 536870913 is 512 * 1024 * 1024 + 1, the first size over the limit. A deadline of 0 makes
        // the manifest invalid, while one five seconds past is well formed and gives a timeout.
        // The size row claims 10 bytes for a 9-byte input. An upper-case hash is accepted, so
        // hashes compare without regard to case.
        QString code;
    } cases[] = {
        {"job id not a spool id", {{"jobId", "job-1"}}, "preview_worker_manifest_invalid"},
        {"input name with a slash", {{"inputFile", "../a.docx"}}, "preview_worker_manifest_invalid"},
        {"short hash", {{"inputSha256", sha256Hex(input).left(63)}}, "preview_worker_manifest_invalid"},
        {"negative size", {{"inputSize", -1}}, "preview_worker_manifest_invalid"},
        {"size over 512 MiB", {{"inputSize", 536870913.0}}, "preview_worker_manifest_invalid"},
        {"no deadline", {{"deadlineAt", 0}}, "preview_worker_manifest_invalid"},
        {"deadline passed", {{"deadlineAt", double(now - 5)}}, "conversion_timeout"},
        {"other size", {{"inputSize", double(input.size() + 1)}}, "preview_worker_input_invalid"},
        {"missing input", {{"inputFile", "other.docx"}}, "preview_worker_input_invalid"},
        {"other hash", {{"inputSha256", sha256Hex("else")}}, "preview_worker_input_hash_mismatch"},
        {"upper-case hash", {{"inputSha256", sha256Hex(input).toUpper()}}, ""},
    };
    // The script creates this file as its first act, so its absence shows that a refused job never
    // got as far as starting the converter. It is removed before each row so that it speaks for
    // that row alone.
    const QString marker = path("started");
    const QString exe = converter(QStringLiteral("touch '%1'; printf '%%PDF-ok' > \"$out/$base.pdf\"").arg(marker));
    for (const Case& c : cases) {
        QFile::remove(marker);
        const QString jobDir = addJob("running", kJob, "a.docx", input, c.overrides);
        // The manifest is passed as an argument, so it is built again here with the same overrides
        // as the one on disk. insert() replaces the value of a key that is already there.
        QJsonObject manifest = manifestFor(kJob, "a.docx", input);
        for (auto it = c.overrides.begin(); it != c.overrides.end(); ++it)
            manifest.insert(it.key(), it.value());
        QJsonObject result;
        EXPECT_EQ(runOfficeConversionJob(jobDir, exe, manifest, &result), c.code) << c.name;
        EXPECT_EQ(QFileInfo::exists(marker), c.code.isEmpty()) << c.name;
        QDir(jobDir).removeRecursively();
    }

    // An empty input of size 0 is a valid job.
    const QString jobDir = addJob("running", kJob, "empty.docx", QByteArray());
    QJsonObject result;
    EXPECT_EQ(runOfficeConversionJob(jobDir, exe, readJson(jobDir + "/manifest.json"), &result), QString());
    EXPECT_EQ(result.value("inputSha256").toString(), sha256Hex(QByteArray()));

    // An input that is a symbolic link to a file of the right size and hash is refused.
    QDir(jobDir).removeRecursively();
    const QString linked = addJob("running", kJob, "a.docx", input);
    QFile::remove(linked + "/a.docx");
    // The target has the very bytes the manifest describes, so size and hash would both match if
    // the link were followed. The refusal can come from the link alone.
    ASSERT_TRUE(writeBytes(path("elsewhere.docx"), input));
    ASSERT_TRUE(QFile::link(path("elsewhere.docx"), linked + "/a.docx"));
    EXPECT_EQ(runOfficeConversionJob(linked, exe, readJson(linked + "/manifest.json"), &result),
              "preview_worker_input_invalid");
}

TEST_F(OfficeWorkerModeTest, ConverterSeesOnlyItsArgumentsAndEnvironment)
{
    // Set in this process, which the converter is started from, so it would reach the converter if
    // the environment were simply inherited. FONTCONFIG_FILE is set to show the opposite case, a
    // variable that is handed on.
    qputenv("ZULVAS_TEST_SECRET", "must-not-leak");
    qputenv("FONTCONFIG_FILE", "/etc/fonts/fonts.conf");
    const QString dump = path("dump");
    // /proc/<pid>/environ holds the environment as it was when the shell was started, so variables
    // the shell sets for itself do not appear. Entries there end in NUL bytes, which tr turns into
    // lines. The arguments are also written one per line, so an argument split at a space would
    // show up as two.
    const QString exe = converter(QStringLiteral("tr '\\0' '\\n' < /proc/$$/environ > '%1.env'; "
                                                 "printf '%s\\n' \"$@\" > '%1.args'; pwd > '%1.cwd'; "
                                                 "printf '%%PDF-ok' > \"$out/$base.pdf\"")
                                      .arg(dump));
    // The space in the name checks that the input path arrives as one argument.
    const QString jobDir = addJob("running", kJob, "a b.docx", "x");
    QJsonObject result;
    EXPECT_EQ(runOfficeConversionJob(jobDir, exe, readJson(jobDir + "/manifest.json"), &result), QString());
    // Both variables are taken out again before the comparison, so tests that run later in this
    // process do not see them.
    qunsetenv("ZULVAS_TEST_SECRET");
    qunsetenv("FONTCONFIG_FILE");

    const QString work = jobDir + "/work";
    QStringList expectedEnv;
    // These two are expected just when this process has them, since they depend on the machine.
    // Both lists are sorted before comparing because the order of an environment carries no
    // meaning.
    for (const char* name : {"PATH", "LD_LIBRARY_PATH"})
        if (qEnvironmentVariableIsSet(name))
            expectedEnv << QString::fromLatin1(name) + "=" + qEnvironmentVariable(name);
    expectedEnv << "FONTCONFIG_FILE=/etc/fonts/fonts.conf"
                << "HOME=" + work << "TMPDIR=" + work << "TEMP=" + work << "TMP=" + work;
    QStringList env = QString::fromUtf8(readBytes(dump + ".env")).split('\n', Qt::SkipEmptyParts);
    env.sort();
    expectedEnv.sort();
    EXPECT_EQ(env, expectedEnv);

    const QStringList args = QString::fromUtf8(readBytes(dump + ".args")).split('\n', Qt::SkipEmptyParts);
    // The profile is passed as a URL and not as a path. The expected text escapes spaces alone, so
    // the temporary path must not contain other characters that a URL has to escape.
    const QString profileUrl = "file://" + QString(work + "/profile").replace(" ", "%20");
    EXPECT_EQ(args, QStringList({"--headless", "--nologo", "--nodefault", "--nolockcheck", "--nofirststartwizard",
                                 "-env:UserInstallation=" + profileUrl, "--convert-to", "pdf", "--outdir",
                                 work + "/out", jobDir + "/a b.docx"}));
    EXPECT_EQ(QString::fromUtf8(readBytes(dump + ".cwd")).trimmed(), work);
    EXPECT_FALSE(QFileInfo::exists(work));
}

TEST_F(OfficeWorkerModeTest, HangingConverterIsKilledAtTheDeadline)
{
    const QString pidFile = path("hang.pid");
    // exec replaces the shell and keeps its process id, so the id written to the file is that of
    // the sleeping process itself.
    const QString exe = converter(QStringLiteral("echo $$ > '%1'; exec sleep 600").arg(pidFile));
    const QString jobDir =
        addJob("running", kJob, "a.docx", "x", {{"deadlineAt", double(QDateTime::currentSecsSinceEpoch() + 2)}});
    QJsonObject result;
    EXPECT_EQ(runOfficeConversionJob(jobDir, exe, readJson(jobDir + "/manifest.json"), &result), "conversion_timeout");
    const pid_t pid = pid_t(readBytes(pidFile).trimmed().toInt());
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and just tests whether the process exists. A killed process that
    // nobody has waited for still exists, so this also demands that the worker has reaped it.
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_FALSE(QFileInfo::exists(jobDir + "/work"));
}

TEST_F(OfficeWorkerModeTest, ProcessesTheConverterLeavesBehindAreKilled)
{
    const QString pidFile = path("child.pid");
    // One child stays in the converter's group, one leaves it for a session of its own.
    const QString exe = converter(QStringLiteral("sleep 600 & echo $! > '%1'; setsid sleep 600 & echo $! >> '%1'; "
                                                 "printf '%%PDF-ok' > \"$out/$base.pdf\"")
                                      .arg(pidFile));
    const QString jobDir = addJob("running", kJob, "a.docx", "x");
    QJsonObject result;
    // The leftovers do not spoil the outcome: the converter exited with 0 and left a good PDF, so
    // the job succeeds.
    EXPECT_EQ(runOfficeConversionJob(jobDir, exe, readJson(jobDir + "/manifest.json"), &result), QString());
    const QList<QByteArray> pids = readBytes(pidFile).trimmed().split('\n');
    ASSERT_EQ(pids.size(), 2);
    for (const QByteArray& text : pids) {
        const pid_t pid = pid_t(text.toInt());
        ASSERT_GT(pid, 0);
        EXPECT_NE(kill(pid, 0), 0) << "pid " << pid << " still exists";
    }
}

// This process's directory in the v1 hierarchy of `controller`, when a child cgroup can be made there.
QString writableCgroupDir(const QString& controller)
{
    // A line reads id:controllers:path, so 4:memory:/a gives /sys/fs/cgroup/memory/a. The
    // controller field can list several names separated by commas. On the unified v2 hierarchy it
    // is empty, so nothing matches and the result is the empty string, which makes the callers
    // skip.
    for (const QByteArray& line : readBytes(QStringLiteral("/proc/self/cgroup")).split('\n')) {
        const QList<QByteArray> fields = line.split(':');
        if (fields.size() < 3 || !fields.at(1).split(',').contains(controller.toLatin1()))
            continue;
        const QString dir = QStringLiteral("/sys/fs/cgroup/") + controller + QString::fromUtf8(fields.at(2));
        // Making a directory is the real test of whether a child cgroup can be created; permission
        // bits alone would not settle it. The process id in the name keeps test processes running
        // side by side from colliding.
        const QString probe = QDir(dir).filePath(QStringLiteral("probe-%1").arg(getpid()));
        if (!QDir().mkdir(probe))
            return QString();
        QDir().rmdir(probe);
        return dir;
    }
    return QString();
}

// Processes the converter reported, one process id per line of `file`, that still exist.
int stillAlive(const QString& file, int* reported)
{
    // Counts the reported ids as well, because zero survivors proves nothing if no process was
    // ever started. Empty or unreadable lines convert to 0 and are skipped, which also keeps
    // kill() from being called with 0, meaning the caller's whole group.
    int alive = 0;
    *reported = 0;
    for (const QByteArray& line : readBytes(file).split('\n'))
        if (line.toInt() > 0) {
            ++*reported;
            alive += kill(pid_t(line.toInt()), 0) == 0 ? 1 : 0;
        }
    return alive;
}

TEST_F(OfficeWorkerModeTest, TheWholeJobIsHeldTo16ProcessesInItsOwnCgroups)
{
    const QString pids = writableCgroupDir(QStringLiteral("pids"));
    const QString memory = writableCgroupDir(QStringLiteral("memory"));
    if (pids.isEmpty() || memory.isEmpty())
        GTEST_SKIP() << "no writable pids and memory cgroup hierarchies here";
    const QString started = path("started.pids");
    const QString seen = path("cgroup.txt");
    // The converter records its cgroups, then starts 24 processes that never end; only 15 fit beside itself. Each
    // has written its pid before the next is started (counted with builtins, which start no process), so the
    // shell's end at the first refused start cannot come before any of them has reported.
    const QString exe = converter(QStringLiteral("cat /proc/self/cgroup > '%2'\n"
                                                 ": > '%1'\n"
                                                 "exec /bin/sh -c 'i=0; while [ $i -lt 24 ]; do i=$((i+1)); "
                                                 "/bin/sh -c \"echo \\$$ >> %1; exec sleep 600\" & "
                                                 "n=0; while [ $n -lt $i ]; do n=0; "
                                                 "while read l; do n=$((n+1)); done < %1; done; done; wait'")
                                      .arg(started, seen));
    const QString jobDir = addJob("running", kJob, "a.docx", "x");
    QJsonObject result;
    // The returned code is ignored: what a shell does when it is refused a new process is not what
    // this test is about. The call has to return before the files are read and the survivors
    // counted.
    runOfficeConversionJob(jobDir, exe, readJson(jobDir + "/manifest.json"), &result);
    const QByteArray groups = readBytes(seen);
    // The group is named after the process that runs the conversion, here the test itself, and
    // sits directly below that process's own cgroup in both hierarchies.
    const QByteArray name = "/zulvas-office-" + QByteArray::number(getpid());
    EXPECT_TRUE(groups.contains(":pids:") && groups.contains(name)) << groups.toStdString();
    int reported = 0;
    EXPECT_EQ(stillAlive(started, &reported), 0);
    EXPECT_GE(reported, 1);
    EXPECT_LE(reported, 15);
    // A cgroup can be removed only once it holds no process, so its absence is a second sign that
    // the whole job has ended.
    EXPECT_FALSE(QFileInfo::exists(pids + QString::fromLatin1(name)));
    EXPECT_FALSE(QFileInfo::exists(memory + QString::fromLatin1(name)));
}

TEST_F(OfficeWorkerModeTest, TheWholeJobSharesOneMemoryLimit)
{
    if (writableCgroupDir(QStringLiteral("pids")).isEmpty() || writableCgroupDir(QStringLiteral("memory")).isEmpty())
        GTEST_SKIP() << "no writable pids and memory cgroup hierarchies here";
    const QString statuses = path("statuses");
    // Two processes that each fill a 1000 MiB string and hold it for a while: each fits under the per-process
    // limit, together they exceed the job's 1536 MiB. (The memory is written by the processes themselves: a
    // buffer the kernel fills inside a read() may come back short instead of being charged in full.)
    const QString exe = converter(QStringLiteral("hold='$n = 1000 * 1024 * 1024; $x = \"x\" x $n; sleep 4'\n"
                                                 "perl -e \"$hold\" & a=$!\n"
                                                 "perl -e \"$hold\" & b=$!\n"
                                                 "wait $a; echo $? >> '%1'; wait $b; echo $? >> '%1'\n"
                                                 "printf '%%PDF-ok' > \"$out/$base.pdf\"")
                                      .arg(statuses));
    const QString jobDir = addJob("running", kJob, "a.docx", "x");
    QJsonObject result;
    EXPECT_EQ(runOfficeConversionJob(jobDir, exe, readJson(jobDir + "/manifest.json"), &result), QString());
    const QList<QByteArray> codes = readBytes(statuses).trimmed().split('\n');
    ASSERT_EQ(codes.size(), 2) << readBytes(statuses).toStdString();
    // 137 is 128 + 9, the shell's code for a child ended by SIGKILL. The two strings need 2000 MiB
    // against 1536, but which of the processes is killed is left open, so either code may be the
    // one.
    EXPECT_TRUE(codes.contains("137")) << readBytes(statuses).toStdString();
}

// Where no cgroups can be made, the converter still starts under limits of its own: address space, tasks of its
// user and processor time; and the worker says at start-up that these are what holds its conversions.
TEST_F(OfficeWorkerModeTest, WithoutCgroupsTheConverterRunsUnderProcessLimits)
{
    // The switch is global to the process, so the destructor turns it back. That happens even when
    // a failed ASSERT leaves the test early, and later tests get their cgroups again.
    struct NoCgroups {
        NoCgroups() { setOfficeConversionCgroupsDisabledForTesting(true); }
        ~NoCgroups() { setOfficeConversionCgroupsDisabledForTesting(false); }
    } noCgroups;
    const QString seen = path("limits.txt");
    const QString exe = converter(QStringLiteral("{ ulimit -v; ulimit -u; ulimit -t; ulimit -d; } > '%1'\n"
                                                 "printf '%%PDF-ok' > \"$out/$base.pdf\"")
                                      .arg(seen));
    const QString jobDir = addJob("running", kJob, "a.docx", "x");
    QJsonObject result;
    EXPECT_EQ(runOfficeConversionJob(jobDir, exe, readJson(jobDir + "/manifest.json"), &result), QString());
    const QList<QByteArray> limits = readBytes(seen).trimmed().split('\n');
    ASSERT_EQ(limits.size(), 4) << readBytes(seen).toStdString();
    // The shell prints address space and data size in KiB, so 1536 MiB reads as 1572864.
    EXPECT_EQ(limits.at(0), QByteArray::number(1536 * 1024));  // KiB
    bool numeric = false;
    // The system counts this limit over all of the user's tasks, not just the converter's, so the
    // exact value depends on the machine and a lower bound is checked. An unset limit prints as a
    // word, fails to convert and leaves `numeric` false.
    const qlonglong tasks = limits.at(1).toLongLong(&numeric);
    EXPECT_TRUE(numeric && tasks >= 16) << limits.at(1).toStdString();
    EXPECT_EQ(limits.at(2), QByteArray("60"));
    EXPECT_EQ(limits.at(3), QByteArray::number(1536 * 1024));

    // The capture starts before the pass because the message belongs to start-up. Exactly one line
    // may mention it, so neither silence nor a repeat passes.
    zulvas_test::LogCapture log;
    addJob("pending", kJob2, "b.docx", "y");
    QString err;
    EXPECT_EQ(once(okConverter(), &err), 0) << err.toStdString();
    int mentions = 0;
    for (const QString& line : log.lines())
        mentions += line.contains(QLatin1String("process limits")) ? 1 : 0;
    EXPECT_EQ(mentions, 1) << log.lines().join(QLatin1Char('\n')).toStdString();
}

TEST_F(OfficeWorkerModeTest, FailedConversionIsPublishedAndOnceModeEndsWithZero)
{
    addJob("pending", kJob, "a.docx", "x");
    QString err;
    // The exit code tells whether a job was handled, not whether it converted: a failed job that
    // reached done/ still gives 0. Its result keeps the input hash but names no output.
    ASSERT_EQ(once(converter("exit 3"), &err), 0);
    const QJsonObject result = readJson(spool() + "/done/" + kJob + "/result.json");
    EXPECT_EQ(result.value("status").toString(), "failed");
    EXPECT_EQ(result.value("code").toString(), "conversion_failed");
    EXPECT_EQ(result.value("inputSha256").toString(), sha256Hex("x"));
    EXPECT_FALSE(result.contains("outputFile"));
}

TEST_F(OfficeWorkerModeTest, UnreadableOrForeignManifestIsPublishedInvalid)
{
    struct Case {
        const char* name;
        QByteArray manifest;
        // The result repeats whatever hash text the manifest holds, even one as short as "ab", and
        // an empty one when the manifest cannot be parsed. The job id comes from the directory
        // name: in the last row the manifest names another job, yet the result must say `kJob`.
        QString inputSha256;
    } cases[] = {
        {"not json", "{", ""},
        {"version 2", R"({"version":2,"jobId":"0f8fad5b-d9cb-469f-a165-70867728950e","inputSha256":"ab"})", "ab"},
        {"other job id", R"({"version":1,"jobId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","inputSha256":"cd"})", "cd"},
    };
    for (const Case& c : cases) {
        QDir(spool() + "/done/" + kJob).removeRecursively();
        const QString jobDir = addJob("pending", kJob, "a.docx", "x");
        ASSERT_TRUE(writeBytes(jobDir + "/manifest.json", c.manifest));
        QString err;
        ASSERT_EQ(once(okConverter(), &err), 0) << c.name;
        const QJsonObject result = readJson(spool() + "/done/" + kJob + "/result.json");
        EXPECT_EQ(result.value("code").toString(), "preview_worker_manifest_invalid") << c.name;
        EXPECT_EQ(result.value("inputSha256").toString(), c.inputSha256) << c.name;
        EXPECT_EQ(result.value("jobId").toString(), kJob) << c.name;
    }
}

TEST_F(OfficeWorkerModeTest, ClaimTakesOnlyJobIdsThatAreNotLinks)
{
    addJob("pending", "not-a-job", "a.docx", "x");
    addJob("pending", "zz", "a.docx", "x");
    const QString target = addJob("elsewhere", kJob2, "a.docx", "x");
    ASSERT_TRUE(QFile::link(target, spool() + "/pending/" + kJob2));
    QString err;
    EXPECT_EQ(once(okConverter(), &err), 75);
    // Entries that cannot be claimed are left where they are, neither deleted nor published, and
    // the pass ends as if there were no work.
    EXPECT_EQ(entries(spool() + "/pending"), QStringList({kJob2, "not-a-job", "zz"}));
    EXPECT_TRUE(entries(spool() + "/done").isEmpty());

    // A 32-digit id is a job id and sorts first by code unit.
    const QString plainId = "0123456789ABCDEF0123456789abcdef";
    addJob("pending", plainId, "a.docx", "x");
    addJob("pending", kJob, "a.docx", "x");
    ASSERT_EQ(once(okConverter(), &err), 0);
    EXPECT_EQ(entries(spool() + "/done"), QStringList({plainId}));
}

TEST_F(OfficeWorkerModeTest, RecoveryRequeuesOrTimesOut)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A job found in running/ was cut short. With its deadline still ahead it goes back to
    // pending/ with its manifest; with the deadline past, as in the second half, it is published
    // as a timeout without another try.
    addJob("running", kJob, "a.docx", "x", {{"deadlineAt", double(now + 60)}});
    bool found = false;
    QString err;
    ASSERT_TRUE(recoverRunningOfficeJobs(spool(), &found, &err)) << err.toStdString();
    EXPECT_TRUE(found);
    EXPECT_TRUE(QFileInfo::exists(spool() + "/pending/" + kJob + "/manifest.json"));
    EXPECT_TRUE(entries(spool() + "/running").isEmpty());

    addJob("running", kJob2, "a.docx", "x", {{"deadlineAt", double(now - 1)}});
    ASSERT_TRUE(recoverRunningOfficeJobs(spool(), &found, &err)) << err.toStdString();
    const QJsonObject result = readJson(spool() + "/done/" + kJob2 + "/result.json");
    EXPECT_EQ(result.value("status").toString(), "failed");
    EXPECT_EQ(result.value("code").toString(), "conversion_timeout");
    EXPECT_EQ(result.value("inputSha256").toString(), sha256Hex("x"));

    // Nothing is left in running/, so `found` must be written as false; a function that merely set
    // it to true would leave the value from the first call standing.
    ASSERT_TRUE(recoverRunningOfficeJobs(spool(), &found, &err));
    EXPECT_FALSE(found);
}

TEST_F(OfficeWorkerModeTest, RecoveryConflictStopsTheWorker)
{
    for (const char* other : {"pending", "done"}) {
        // Both directories are emptied each round so that the id clashes with one place at a time.
        // The copy in running/ must survive, since the worker cannot tell which of the two to
        // keep.
        QDir(spool() + "/pending").removeRecursively();
        QDir(spool() + "/done").removeRecursively();
        QDir().mkpath(spool() + "/pending");
        QDir().mkpath(spool() + "/done");
        addJob("running", kJob, "a.docx", "x");
        addJob(other, kJob, "a.docx", "x");
        QString err;
        EXPECT_EQ(once(okConverter(), &err), 74) << other;
        EXPECT_EQ(err, "preview_worker_recovery_conflict") << other;
        EXPECT_TRUE(QFileInfo::exists(spool() + "/running/" + kJob)) << other;
    }
}

TEST_F(OfficeWorkerModeTest, OldStagingAndDoneEntriesAreCleanedUp)
{
    const QString ids[] = {"00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
                           "00000000-0000-4000-8000-000000000003", "00000000-0000-4000-8000-000000000004"};
    // staging: 3599 s kept, 3600 s removed, 7200 s with a live producer lock kept, a bad name kept.
    const QString young = addJob("staging", ids[0], "a.docx", "x");
    const QString old = addJob("staging", ids[1], "a.docx", "x");
    const QString locked = addJob("staging", ids[2], "a.docx", "x");
    const QString badName = addJob("staging", "leftover", "a.docx", "x");
    QLockFile producer(locked + "/.producer.lock");
    producer.setStaleLockTime(60000);
    // The lock file is created before the ages are set, because adding an entry renews a
    // directory's modification time.
    ASSERT_TRUE(producer.tryLock(0));
    // Five seconds short of the limit, so that a slow run does not push the entry to 3600 before
    // the pass looks at it.
    ASSERT_TRUE(setAge(young, 3599 - 5));
    ASSERT_TRUE(setAge(old, 3600));
    ASSERT_TRUE(setAge(locked, 7200));
    ASSERT_TRUE(setAge(badName, 7200));
    // done: a day old removed whatever its name, younger kept, a link kept.
    const QString dayOld = addJob("done", "any-name", "a.docx", "x");
    const QString recent = addJob("done", ids[3], "a.docx", "x");
    const QString linkTarget = addJob("elsewhere", ids[0], "a.docx", "x");
    ASSERT_TRUE(QFile::link(linkTarget, spool() + "/done/linked"));
    ASSERT_TRUE(setAge(dayOld, 86400));
    ASSERT_TRUE(setAge(recent, 86000));
    ASSERT_TRUE(setAge(spool() + "/done/linked", 90000));
    ASSERT_TRUE(setAge(linkTarget, 90000));

    QString err;
    EXPECT_EQ(once(okConverter(), &err), 75);
    EXPECT_EQ(entries(spool() + "/staging"), QStringList({ids[0], ids[2], "leftover"}));
    EXPECT_EQ(entries(spool() + "/done"), QStringList({ids[3], "linked"}));
    // Neither the link nor the old directory it points to may be touched, although the target is
    // past the age limit too.
    EXPECT_TRUE(QFileInfo::exists(linkTarget + "/manifest.json"));
}

TEST_F(OfficeWorkerModeTest, CleanUpRemovesAtMost32EntriesPerPass)
{
    for (int i = 0; i < 34; ++i) {
        const QString dir = addJob("done", QStringLiteral("old-%1").arg(i), "a.docx", "x");
        // Ages rise with the number, so old-33 is the oldest. Removing 32 of the 34 takes old-33
        // down to old-2 and leaves old-0 and old-1 for a later pass.
        ASSERT_TRUE(setAge(dir, 90000 + i));
    }
    QString err;
    EXPECT_EQ(once(okConverter(), &err), 75);
    // The oldest go first.
    EXPECT_EQ(entries(spool() + "/done"), QStringList({"old-0", "old-1"}));
}

TEST_F(OfficeWorkerModeTest, ParentWatchFollowsAProcess)
{
    OfficeWorkerParent none;
    EXPECT_FALSE(none.open(0));

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child does nothing but wait for a signal. If it ever wakes it leaves through _exit, so
    // it does not run the rest of the tests or the parent's exit handlers.
    if (child == 0) {
        pause();
        _exit(0);
    }
    OfficeWorkerParent watch;
    ASSERT_TRUE(watch.open(child));
    EXPECT_FALSE(watch.ended());
    kill(child, SIGKILL);
    int status = 0;
    // The child is reaped before `ended` is asked, and so its process id no longer exists when
    // `gone` tries to open it.
    waitpid(child, &status, 0);
    EXPECT_TRUE(watch.ended());

    OfficeWorkerParent gone;
    EXPECT_FALSE(gone.open(child));
}

}  // namespace
}  // namespace spool_test

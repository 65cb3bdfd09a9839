// Office previews end to end: the real zulvas-drogon with a conversion spool, and the conversion worker mode of the
// same binary started by this test (its supervisor) with the real headless LibreOffice. Test documents are made by
// soffice itself; pdftotext reads the converted PDF. Also the worker mode's own process rules: one worker per
// spool, the end of its parent, and the recovery of a job whose worker was killed in the middle of a conversion.
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "storage/vyrn_content_ledger.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"
#include "zulvas_test_paths.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QUuid>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace office_preview_server_test {

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

// Used both to make the test documents and as the default converter handed to the worker, so the
// tests that need real conversions first check that this file exists.
const QString kSoffice = QStringLiteral("/usr/lib/libreoffice/program/soffice");
const std::string kOpen = "/api/v2/file-access/preview/open";
using server_api::kStatus;
using server_api::kResource;

// A file that cannot be opened gives an empty array, the same as an empty file. The polling loops
// rely on this: a file that is not there yet simply has no content, and they try again.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes missing parent directories first, so callers can name a file in a directory that does not
// exist yet. An older file is replaced, and a short write counts as failure.
bool writeAll(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Runs soffice to make a document of another format from `source`; the made file's path or empty.
QString makeDocument(const QString& dir, const QString& source, const QString& filter, const QString& suffix,
                     const QStringList& extra = {})
{
    // On a loaded machine soffice now and then ends without writing its output (seen in CI on a fresh profile), or
    // does not end at all; the conversion is tried again, and what soffice printed is shown. One that did not end is
    // killed with every process it started, and later conversions take a new profile: the one it held may still be
    // marked in use.
    static int hung = 0;
    // soffice picks the output name itself, from the base name of the source, so this path has to
    // follow the same rule: docs/src/quarterly.txt with suffix docx becomes docs/quarterly.docx.
    const QString made = QDir(dir).filePath(QFileInfo(source).completeBaseName() + QLatin1Char('.') + suffix);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The counter is static and so outlives the call: after one hang anywhere in this process,
        // later attempts use /mk-profile-1, after two /mk-profile-2.
        const QString profile =
            dir + (hung == 0 ? QStringLiteral("/mk-profile") : QStringLiteral("/mk-profile-%1").arg(hung));
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        // Runs in the child before soffice is executed. The child becomes leader of a new process
        // group whose id is its own pid, which is what lets the kill with a negative pid below
        // reach the processes soffice starts, without hitting the test itself.
        p.setChildProcessModifier([] { ::setsid(); });
        // UserInstallation takes a URL and not a plain path, hence the file URL built from the
        // profile directory.
        p.start(kSoffice,
                QStringList{QStringLiteral("-env:UserInstallation=") + QUrl::fromLocalFile(profile).toString(),
                            QStringLiteral("--headless")} +
                    extra +
                    QStringList{QStringLiteral("--convert-to"), filter, QStringLiteral("--outdir"), dir, source});
        // A program that cannot be started at all is not tried again; the retries are for runs
        // that started and then failed.
        if (!p.waitForStarted(60000))
            return QString();
        if (!p.waitForFinished(180000)) {
            ::kill(-pid_t(p.processId()), SIGKILL);
            // Collects the killed process, so that its output can be printed and the QProcess is
            // not destroyed while still running.
            p.waitForFinished(10000);
            ++hung;
            std::fprintf(stderr, "soffice did not end making %s: %s\n", qPrintable(suffix), p.readAll().constData());
            continue;
        }
        // Success is judged by the file and not by the exit code, because soffice can end normally
        // without having written anything.
        if (QFileInfo::exists(made))
            return made;
        std::fprintf(stderr, "soffice made no %s (exit %d): %s\n", qPrintable(suffix), p.exitCode(),
                     p.readAll().constData());
    }
    return QString();
}

// The "-" makes pdftotext write to standard output. If it fails, the text is empty, so a caller's
// check for an expected phrase fails too.
QString pdfText(const QString& pdf)
{
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {pdf, QStringLiteral("-")});
    p.waitForFinished(60000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Puts one job into the spool's pending directory as the server would.
QString submitJob(const QString& spool, const QString& document)
{
    // The id becomes the name of the job directory and so part of the paths below it. That makes
    // it unique enough to find the converter's processes by their command line later.
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString jobDir = QDir(spool).filePath(QStringLiteral("staging/") + id);
    const QByteArray bytes = readAll(document);
    const QString name = QFileInfo(document).fileName();
    if (!writeAll(QDir(jobDir).filePath(name), bytes))
        return QString();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Size and hash are taken from the same bytes that were written as the input, so the manifest
    // matches the file. The deadline is ten minutes after creation, which leaves room for a test
    // that kills a worker and converts again with another one.
    const QJsonObject manifest{{"version", 1},
                               {"jobId", id},
                               {"inputFile", name},
                               {"inputSize", double(bytes.size())},
                               {"inputSha256", sha256Hex(bytes)},
                               {"createdAt", double(now)},
                               {"deadlineAt", double(now + 600)}};
    writeAll(QDir(jobDir).filePath(QStringLiteral("manifest.json")),
             QJsonDocument(manifest).toJson(QJsonDocument::Compact));
    QDir().mkpath(QDir(spool).filePath(QStringLiteral("pending")));
    // The job is filled under staging and then moved with one rename, so a worker looking at
    // pending finds a job directory complete with input and manifest, never a half-written one.
    // pending has to exist before the rename. An empty id tells the caller that the move failed.
    return QDir(spool).rename(QStringLiteral("staging/") + id, QStringLiteral("pending/") + id) ? id : QString();
}

// Polls every 100 ms, so 150000 allows 1500 looks. On timeout the object is empty, and a check of
// its "status" then fails against an empty string.
QJsonObject waitForResult(const QString& spool, const QString& id, int timeoutMs)
{
    const QString path = QDir(spool).filePath(QStringLiteral("done/%1/result.json").arg(id));
    for (int waited = 0; waited < timeoutMs; waited += 100) {
        if (QFileInfo::exists(path))
            return QJsonDocument::fromJson(readAll(path)).object();
        QThread::msleep(100);
    }
    return QJsonObject();
}

// Processes whose command line names `text`.
int processesNaming(const QString& text)
{
    // Walks /proc, where each numeric directory is a process. A process that ends during the walk
    // reads as empty and is not counted, nor is a zombie, whose command line is empty as well. The
    // arguments are separated by zero bytes, so the text has to lie within one argument.
    int count = 0;
    for (const QString& name : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        name.toInt(&numeric);
        if (numeric && readAll(QStringLiteral("/proc/%1/cmdline").arg(name)).contains(text.toUtf8()))
            ++count;
    }
    return count;
}

// The spool and the converter are passed as arguments here, while the server gets its spool
// through the environment. A test can put its own script in place of soffice.
QStringList workerArgs(const QString& spool, const QString& executable = kSoffice)
{
    return {QStringLiteral("--office-preview-worker"), QStringLiteral("--office-preview-spool"), spool,
            QStringLiteral("--office-preview-executable"), executable};
}

// Both tests of this fixture share one server, one worker and one database. They are built once
// for the suite, because making documents and starting processes is slow.
class OfficePreviewServer : public ::testing::Test
{
  protected:
    // Each step needs the ones before it: documents, configuration, database schema, seeded rows,
    // server, worker. A step that fails leaves its reason in failure_ and ends the setup, and
    // SetUp then reports that reason for each test.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        failure_ = new std::string;
        s_ = new State;
        proc_ = new ServerProcess;
        worker_ = new ServerProcess;
        if (!QFileInfo(kSoffice).isFile()) {
            *failure_ = "LibreOffice is not installed (scripts/install-deps.sh installs it)";
            return;
        }
        s_->docs = QDir(proc_->workDir()).filePath(QStringLiteral("docs"));
        s_->spool = QDir(proc_->workDir()).filePath(QStringLiteral("spool"));
        // The sources lie in docs/src and the converted files in docs, so inputs and outputs do
        // not mix.
        writeAll(s_->docs + QStringLiteral("/src/quarterly.txt"), "Quarterly zulvas figures\nrevenue grew\n");
        writeAll(s_->docs + QStringLiteral("/src/sheet.csv"), "item,amount\nalpha,8\nbeta,7.75\n");
        writeAll(s_->docs + QStringLiteral("/src/memo.html"), "<html><body><p>Memo odt body</p></body></html>");
        s_->docx = makeDocument(s_->docs, s_->docs + QStringLiteral("/src/quarterly.txt"),
                                QStringLiteral("docx:MS Word 2007 XML"), QStringLiteral("docx"));
        // The import filter makes soffice read the CSV as a spreadsheet, which the xlsx export
        // needs.
        s_->xlsx = makeDocument(s_->docs, s_->docs + QStringLiteral("/src/sheet.csv"),
                                QStringLiteral("xlsx:Calc MS Excel 2007 XML"), QStringLiteral("xlsx"),
                                {QStringLiteral("--infilter=Text - txt - csv (StarCalc)")});
        s_->odt = makeDocument(s_->docs, s_->docs + QStringLiteral("/src/memo.html"), QStringLiteral("odt"),
                               QStringLiteral("odt"));
        if (s_->docx.isEmpty() || s_->xlsx.isEmpty() || s_->odt.isEmpty()) {
            *failure_ = "soffice could not make the test documents";
            return;
        }

        QJsonObject json = zulvas_test::minimalValidConfig(proc_->dataRoot());
        const QString configPath =
            zulvas_test::writeConfigJson(QDir(proc_->workDir()).filePath(QStringLiteral("config.json")), json);
        // Creates the database before seed() opens it and inserts rows, and before the server
        // starts on the same configuration.
        const zulvas_test::ProcessResult init =
            proc_->run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
        if (!init.finished || init.exitCode != 0) {
            *failure_ = "--init-db failed: " + init.err.toStdString();
            return;
        }
        // Read back from the configuration the server will use, so that the seeded rows, the file
        // paths and the session token agree with what the server expects.
        s_->dbPath = json.value(QStringLiteral("dbPath")).toString();
        s_->corpId = json.value(QStringLiteral("tenant")).toObject().value(QStringLiteral("corpId")).toString();
        s_->config.nodeId = json.value(QStringLiteral("nodeId")).toString();
        s_->config.dataRoot = proc_->dataRoot();
        s_->config.dbPath = s_->dbPath;
        s_->pepper =
            json.value(QStringLiteral("auth")).toObject().value(QStringLiteral("sessionPepper")).toString().toUtf8();
        if (!seed())
            return;
        // Has to be set before start(), since a process gets its environment when it is started.
        // It is the same directory the worker receives as an argument; the two processes meet in
        // that spool.
        proc_->environment().insert(QStringLiteral("ZULVA_OFFICE_PREVIEW_SPOOL_ROOT"), s_->spool);
        if (!proc_->start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("--port"), QString::number(proc_->port())}) ||
            !proc_->waitForListening()) {
            *failure_ = "server did not start: " + proc_->stop().err.toStdString();
            return;
        }
        // The worker is a child of this test process, which makes the test the parent it watches.
        // Nothing waits here until it is ready, so tests that depend on its progress poll for it.
        if (!worker_->start(workerArgs(s_->spool)))
            *failure_ = "worker mode did not start";
    }
    // Builds what a preview request needs: a tenant, a user with a session, an approved task with
    // one finished file, the file's bytes on disk, their content registration and a scan result.
    // Returns false with failure_ set when a step fails.
    static bool seed()
    {
        TestSql conn(s_->dbPath);
        OrgSeeder org(conn.db(), s_->pepper);
        const QString corp = s_->corpId;
        s_->tenant = org.tenant(corp);
        s_->alice = org.user(s_->tenant, corp, QStringLiteral("alice"));
        s_->aliceToken = org.tenantSession(s_->alice, s_->tenant, corp);
        const QByteArray content = readAll(s_->docx);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // The eight bound values are the corp, the tenant, the node three times, the creator and
        // the two times. Source and destination are the same node, so this one server holds the
        // file. The returned value is the key the file row refers to.
        const qint64 taskPk =
            org.exec(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, dst_node, "
                                    "creator_user_id, src_user, dst_user, status, approval_status, "
                                    "incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                                    "created_at, updated_at) VALUES('T-OF', ?, ?, ?, ?, ?, ?, 'alice', 'bob', 'F', "
                                    "'approved', 1, 7, 7, ?, ?)"),
                     {corp, s_->tenant, s_->config.nodeId, s_->config.nodeId, s_->config.nodeId, s_->alice, now, now})
                .toLongLong();
        // Size and hash come from the real docx, which is recorded as a single chunk that has
        // arrived.
        const qint64 filePk =
            org.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                    "chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                                    "VALUES(?, 'F1', 'quarterly.docx', ?, ?, 1048576, 1, x'01', 'U', 'F', ?, ?)"),
                     {taskPk, content.size(), sha256Hex(content), now, now})
                .toLongLong();
        // The path is built from the same node, tenant, task id and file id as the rows. The bytes
        // are put there before registration, which is given the row keys and not the content.
        if (!writeAll(taskFinalPath(s_->config, s_->config.nodeId, tenantKey(s_->tenant), "T-OF", "F1"), content)) {
            *failure_ = "could not write the task file";
            return false;
        }
        QString err;
        if (!VyrnContentLedgerService(s_->config, conn.db()).registerTaskFileContent(taskPk, filePk, &err)) {
            *failure_ = "content registration failed: " + err.toStdString();
            return false;
        }
        // Marks the file as scanned with the result 'clean', for the same task and file keys as
        // above.
        org.exec(QStringLiteral(
                     "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, "
                     "file_size, sha256, status, engine_version, signature_version, signature_db_updated_at, "
                     "scan_started_at, scan_finished_at, updated_at) VALUES(?, ?, 'task_file', ?, ?, ?, ?, '', "
                     "'clean', 'e1', 's1', 1, 1, 1, 1)"),
                 {corp, s_->tenant, QString::number(filePk), taskPk, filePk, content.size()});
        if (!org.error().isEmpty()) {
            *failure_ = "seeding failed: " + org.error().toStdString();
            return false;
        }
        return true;
    }
    // The worker goes first because its spool lies inside the server's work directory.
    static void TearDownTestSuite()
    {
        delete worker_;
        delete proc_;
        delete failure_;
        delete s_;
    }
    // An ASSERT here stops the test body from running on a half-built setup, where the server
    // might not be there at all.
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }
    static httptest::ApiReply call(const std::string& target, const std::string& body)
    {
        return httptest::apiCall(proc_->port(), "POST", target, body, s_->aliceToken);
    }

    struct State {
        QString dbPath, corpId, docs, spool, docx, xlsx, odt;
        QByteArray pepper;
        VyrnConfig config;
        qint64 tenant = 0, alice = 0;
        QString aliceToken;
    };
    static ServerProcess* proc_;
    static ServerProcess* worker_;
    // Empty means that the suite setup succeeded.
    static std::string* failure_;
    static State* s_;
};

ServerProcess* OfficePreviewServer::proc_ = nullptr;
ServerProcess* OfficePreviewServer::worker_ = nullptr;
std::string* OfficePreviewServer::failure_ = nullptr;
OfficePreviewServer::State* OfficePreviewServer::s_ = nullptr;

// Follows one preview the way a client does: open, poll the status, fetch the resource. At the end
// it looks into the database for the job behind it.
TEST_F(OfficePreviewServer, DocxBecomesAPdfPreview)
{
    const std::string body = R"({"sourceType":"task","taskId":"T-OF","fileId":"F1"})";
    const auto opened = call(kOpen, body);
    ASSERT_EQ(opened.status, 200) << opened.raw;
    const QJsonObject data = opened.body.value("data").toObject();
    EXPECT_EQ(data.value("state").toString(), "processing") << opened.raw;
    EXPECT_EQ(data.value("reason").toString(), "conversion_pending") << opened.raw;
    const std::string id = data.value("previewId").toString().toStdString();
    ASSERT_FALSE(id.empty());

    // A second open while the job waits or runs makes no second job.
    EXPECT_EQ(call(kOpen, body).body.value("data").toObject().value("state").toString(), "processing");

    // At most 240 rounds with 500 ms between them, so about two minutes plus the time of the
    // requests. "unavailable" ends the wait at once, since no later round is expected to turn it
    // into "ready".
    QString state;
    for (int i = 0; i < 240 && state != "ready"; ++i) {
        const auto status = call(kStatus, R"({"previewId":")" + id + R"("})");
        ASSERT_EQ(status.status, 200) << status.raw;
        state = status.body.value("data").toObject().value("state").toString();
        if (state == "unavailable")
            FAIL() << status.raw;
        if (state != "ready")
            QThread::msleep(500);
    }
    ASSERT_EQ(state, "ready");

    const auto r = httptest::roundTrip(proc_->port(),
                                       "GET " + kResource + id + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " +
                                           s_->aliceToken.toStdString() + "\r\n\r\n",
                                       false);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/pdf");
    ASSERT_EQ(r->body.substr(0, 5), "%PDF-");
    // pdftotext reads a file, so the served body is saved first. Finding the text from the
    // original source proves that the PDF holds this document's content and is not just any valid
    // PDF.
    const QString pdf = QDir(proc_->workDir()).filePath(QStringLiteral("served.pdf"));
    ASSERT_TRUE(writeAll(pdf, QByteArray::fromStdString(r->body)));
    EXPECT_TRUE(pdfText(pdf).contains(QStringLiteral("Quarterly zulvas figures"))) << pdfText(pdf).toStdString();

    TestSql conn(s_->dbPath);
    EXPECT_EQ(
        conn.exec(QStringLiteral("SELECT status FROM backend_job WHERE job_type='preview_office_pdf'")).toString(),
        "succeeded");
    // Counts the whole table and not just this job type, which works because the suite starts with
    // a new database. A second job from the repeated open would make it 2.
    EXPECT_EQ(conn.exec(QStringLiteral("SELECT COUNT(*) FROM backend_job")).toInt(), 1);
}

TEST_F(OfficePreviewServer, SecondWorkerOnTheSameSpoolExits75)
{
    ASSERT_TRUE(worker_->isRunning());
    const QString lock = QDir(s_->spool).filePath(QStringLiteral(".office-preview-worker.lock"));
    // The suite's worker was started without waiting for it. Without this wait of up to 30 seconds
    // the second worker could come first and take the spool, and the wrong one would exit.
    for (int i = 0; i < 300 && !QFileInfo::exists(lock); ++i)
        QThread::msleep(100);
    ASSERT_TRUE(QFileInfo::exists(lock));
    ServerProcess second;
    const zulvas_test::ProcessResult r = second.run(workerArgs(s_->spool));
    EXPECT_EQ(r.exitCode, 75);
    // The refused worker must leave the one that holds the spool untouched.
    EXPECT_TRUE(worker_->isRunning());
}

// Both workers use the spool in the work directory of the first ServerProcess object. That object
// lives until the end of the test, so the spool is still there for the second worker.
TEST(OfficeWorkerMode, SpreadsheetsAndTextDocumentsConvertAndAKilledWorkerIsRecovered)
{
    ASSERT_TRUE(QFileInfo(kSoffice).isFile());
    ServerProcess worker;
    const QString spool = QDir(worker.workDir()).filePath(QStringLiteral("spool"));
    const QString docs = QDir(worker.workDir()).filePath(QStringLiteral("docs"));
    writeAll(docs + QStringLiteral("/src/sheet.csv"), "item,amount\nalpha,8\nbeta,7.75\n");
    writeAll(docs + QStringLiteral("/src/memo.html"), "<html><body><p>Memo odt body</p></body></html>");
    const QString xlsx =
        makeDocument(docs, docs + QStringLiteral("/src/sheet.csv"), QStringLiteral("xlsx:Calc MS Excel 2007 XML"),
                     QStringLiteral("xlsx"), {QStringLiteral("--infilter=Text - txt - csv (StarCalc)")});
    const QString odt =
        makeDocument(docs, docs + QStringLiteral("/src/memo.html"), QStringLiteral("odt"), QStringLiteral("odt"));
    ASSERT_FALSE(xlsx.isEmpty());
    ASSERT_FALSE(odt.isEmpty());

    // The first worker is killed while LibreOffice converts; the job stays in running and the converter's
    // processes end with their worker (left running, they would write into the job directory after its recovery).
    const QString killedJob = submitJob(spool, xlsx);
    ASSERT_FALSE(killedJob.isEmpty());
    ASSERT_TRUE(worker.start(workerArgs(spool)));
    const QString running = QDir(spool).filePath(QStringLiteral("running/") + killedJob);
    // LibreOffice makes the "user" directory in its profile early in a run, so its appearance
    // shows that a conversion has begun but is hardly finished. The short 10 ms step keeps the
    // kill close to that moment; the limit is about 60 seconds.
    for (int i = 0; i < 6000 && !QFileInfo::exists(running + QStringLiteral("/work/profile/user")); ++i)
        QThread::msleep(10);
    ASSERT_TRUE(QFileInfo::exists(running + QStringLiteral("/work/profile/user")));
    ASSERT_GT(processesNaming(killedJob), 0);
    // SIGKILL cannot be caught, so the worker has no chance to move the job or stop its converter
    // itself. What the checks below find is therefore the state after a sudden death.
    kill(pid_t(worker.processId()), SIGKILL);
    worker.stop();
    ASSERT_TRUE(QFileInfo::exists(running));
    // The converter's processes need not vanish at the same instant as the worker, so they get up
    // to 10 seconds.
    for (int i = 0; i < 1000 && processesNaming(killedJob) > 0; ++i)
        QThread::msleep(10);
    EXPECT_EQ(processesNaming(killedJob), 0);

    // A new worker puts it back to pending before its deadline and converts it, then the next job.
    const QString odtJob = submitJob(spool, odt);
    ServerProcess restarted;
    ASSERT_TRUE(restarted.start(workerArgs(spool)));
    const QJsonObject first = waitForResult(spool, killedJob, 150000);
    EXPECT_EQ(first.value("status").toString(), "succeeded")
        << QJsonDocument(first).toJson().toStdString() << "worker running: " << restarted.isRunning();
    // 7.75 is the amount in the last row of the CSV, so the recovered job produced the real sheet
    // and not an empty page.
    EXPECT_TRUE(pdfText(QDir(spool).filePath("done/" + killedJob + "/output.pdf")).contains("7.75"));
    const QJsonObject second = waitForResult(spool, odtJob, 150000);
    EXPECT_EQ(second.value("status").toString(), "succeeded") << QJsonDocument(second).toJson().toStdString();
    EXPECT_TRUE(pdfText(QDir(spool).filePath("done/" + odtJob + "/output.pdf")).contains("Memo odt body"));
    restarted.stop();
}

TEST(OfficeWorkerMode, AKilledWorkerTakesItsConverterWithIt)
{
    ServerProcess worker;
    const QString dir = worker.workDir();
    // Gets two lines from the script below: first the pid of its background sleep, then its own.
    // The closing wait keeps the script alive as long as the sleep.
    const QString pids = QDir(dir).filePath(QStringLiteral("converter.pids"));
    const QString converter = QDir(dir).filePath(QStringLiteral("hanging-converter"));
    // A converter that never ends and has a child of its own.
    ASSERT_TRUE(
        writeAll(converter,
                 QStringLiteral("#!/bin/sh\nsleep 600 &\necho $! > '%1'\necho $$ >> '%1'\nwait\n").arg(pids).toUtf8()));
    // A newly written file is not executable, and the worker has to run this one as its converter.
    QFile::setPermissions(converter, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString spool = QDir(dir).filePath(QStringLiteral("spool"));
    const QString docs = QDir(dir).filePath(QStringLiteral("docs"));
    // The content does not matter, since the script never looks at its arguments.
    ASSERT_TRUE(writeAll(docs + QStringLiteral("/a.docx"), "not really a document"));
    ASSERT_FALSE(submitJob(spool, docs + QStringLiteral("/a.docx")).isEmpty());
    ASSERT_TRUE(worker.start(workerArgs(spool, converter)));
    QList<pid_t> started;
    // The list is rebuilt on each round because the file may be read between the two writes.
    // "411\n412\n" splits into three parts; the empty last one converts to 0 and is skipped, which
    // leaves two pids.
    for (int i = 0; i < 3000 && started.size() < 2; ++i) {
        started.clear();
        for (const QByteArray& line : readAll(pids).split('\n'))
            if (line.toInt() > 0)
                started << pid_t(line.toInt());
        if (started.size() < 2)
            QThread::msleep(10);
    }
    ASSERT_EQ(started.size(), 2);
    // Signal 0 delivers nothing and just tests whether the process exists. Without this check,
    // processes that had already ended by themselves would look like a successful cleanup.
    for (pid_t pid : started)
        ASSERT_EQ(kill(pid, 0), 0);

    // Kept before the kill because the worker's cgroup, looked up further down, is named after
    // this pid.
    const qint64 killedPid = worker.processId();
    kill(pid_t(killedPid), SIGKILL);
    worker.stop();
    // A process that has ended but was not yet collected by its new parent still counts as alive
    // here, which is one more reason to poll.
    const auto alive = [&started]() {
        int count = 0;
        for (pid_t pid : started)
            count += kill(pid, 0) == 0 ? 1 : 0;
        return count;
    };
    for (int i = 0; i < 1000 && alive() > 0; ++i)
        QThread::msleep(10);
    EXPECT_EQ(alive(), 0);
    // After a failed check this removes the leftovers, which would otherwise sleep on for up to
    // ten minutes.
    for (pid_t pid : started)
        kill(pid, SIGKILL);

    // Where conversions get cgroups, the killed worker's stay behind until the next worker starts.
    QString cgroup;
    // A line such as "4:pids:/a" splits into "4", "pids" and "/a", giving
    // /sys/fs/cgroup/pids/a/zulvas-office- followed by the pid. With cgroup v2 alone the line is
    // "0::/a", whose middle part is empty, so no path is made.
    for (const QByteArray& line : readAll(QStringLiteral("/proc/self/cgroup")).split('\n'))
        if (line.split(':').size() >= 3 && line.split(':').at(1) == "pids")
            cgroup = QStringLiteral("/sys/fs/cgroup/pids%1/zulvas-office-%2")
                         .arg(QString::fromUtf8(line.split(':').at(2)))
                         .arg(killedPid);
    // Without such a cgroup there is nothing more to check, and the test ends with the results so
    // far.
    if (cgroup.isEmpty() || !QFileInfo::exists(cgroup))
        return;
    ServerProcess next;
    ASSERT_TRUE(next.start(workerArgs(spool, converter)));
    for (int i = 0; i < 1000 && QFileInfo::exists(cgroup); ++i)
        QThread::msleep(10);
    EXPECT_FALSE(QFileInfo::exists(cgroup));
    kill(pid_t(next.processId()), SIGKILL);
    next.stop();
}

TEST(OfficeWorkerMode, WithoutAParentItCanWatchItExits70BeforeMakingTheSpool)
{
    // As the first process of a new process namespace the worker has no parent it can see.
    ServerProcess holder;
    // holder is never started; it supplies a work directory and an environment.
    const QString spool = QDir(holder.workDir()).filePath(QStringLiteral("spool"));
    QProcess p;
    p.setWorkingDirectory(holder.workDir());
    p.setProcessEnvironment(holder.environment());
    // With --fork the worker itself becomes process 1 of the new namespace, where its parent's pid
    // reads as 0. --kill-child ends the worker if unshare dies first.
    p.start(QStringLiteral("unshare"), QStringList{QStringLiteral("--pid"), QStringLiteral("--fork"),
                                                   QStringLiteral("--kill-child"), QStringLiteral(ZULVAS_BINARY)} +
                                           workerArgs(spool));
    ASSERT_TRUE(p.waitForFinished(60000));
    const QByteArray err = p.readAllStandardError();
    // Making a namespace needs rights that the machine may not give. unshare then names itself in
    // its error, and the test is skipped; an exit code of 70 goes on to the checks whatever was
    // printed.
    if (p.exitCode() != 70 && err.contains("unshare"))
        GTEST_SKIP() << "no new process namespace here: " << err.toStdString();
    EXPECT_EQ(p.exitCode(), 70) << err.toStdString();
    EXPECT_TRUE(err.contains("preview_worker_supervisor_unavailable")) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(spool));
}

TEST(OfficeWorkerMode, EndsWithZeroWhenItsParentEnds)
{
    ASSERT_TRUE(QFileInfo(kSoffice).isFile());
    // This process adopts the worker once its parent shell is gone, so its exit code can be read.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0);
    ServerProcess holder;
    const QString spool = QDir(holder.workDir()).filePath(QStringLiteral("spool"));
    const QString pidFile = QDir(holder.workDir()).filePath(QStringLiteral("worker.pid"));
    QStringList quoted;
    // The arguments become part of a bash command line, so each is put in single quotes to survive
    // spaces.
    for (const QString& a : workerArgs(spool))
        quoted << QLatin1Char('\'') + a + QLatin1Char('\'');
    const QString output = QDir(holder.workDir()).filePath(QStringLiteral("worker.out"));
    // The shell ends once the worker made its spool, so the worker has taken the shell as the parent it watches (a
    // worker slower to start than its shell would watch this process instead). Its output goes to a file: the
    // shell's pipes are closed when the shell ends, and a line written to them then would kill the worker.
    QProcess shell;
    // The call with five strings fills %1 to %5 in one pass, so a percent sign inside a path is
    // not replaced again, and "%s" for date stays as it is. The shell gives up after 60 seconds,
    // well within the 90 seconds allowed for it.
    shell.start(QStringLiteral("/bin/bash"),
                {QStringLiteral("-c"),
                 QStringLiteral("'%1' %2 >'%3' 2>&1 & echo $! > '%4'; end=$(($(date +%s) + 60)); "
                                "until [ -d '%5/pending' ] || [ $(date +%s) -ge $end ]; do sleep 0.05; done")
                     .arg(QStringLiteral(ZULVAS_BINARY), quoted.join(QLatin1Char(' ')), output, pidFile, spool)});
    ASSERT_TRUE(shell.waitForFinished(90000));
    const pid_t pid = pid_t(readAll(pidFile).trimmed().toInt());
    // A missing or empty pid file gives 0, and waitpid with 0 would wait for any child in the
    // process group instead of the worker.
    ASSERT_GT(pid, 0);
    int status = -1;
    pid_t reaped = 0;
    QDeadlineTimer deadline(60000);
    // With WNOHANG, waitpid returns 0 while the worker still runs, its pid once it has ended and
    // -1 on error. The last two both end the loop, and the check after it tells them apart.
    while (reaped == 0 && !deadline.hasExpired()) {
        reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == 0)
            QThread::msleep(20);
    }
    // Undone before the next ASSERT, which would leave the function on failure and keep the mark
    // for the tests that follow.
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    ASSERT_EQ(reaped, pid);
    // The exit code has a meaning only after a normal exit, so a death by signal is told apart
    // first and shown with the worker's output.
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ": "
                                   << readAll(output).toStdString();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Shows that the shell ended because the spool was there and not because its time ran out.
    EXPECT_TRUE(QFileInfo(spool + QStringLiteral("/pending")).isDir());
}

}  // namespace

}  // namespace office_preview_server_test

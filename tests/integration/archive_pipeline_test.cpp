// A file's whole road into the archive through the real zulvas-drogon, with encryption on (OpenSSL bulk provider),
// a private clamd and the archive policy on: three chunks arrive and are acknowledged; finalize scans the file,
// captures the plain final under the archive root, encrypts it and removes the plain final; the archive worker then
// archives the task from the capture. With the archive copy and the capture gone and the record failed, an
// administrator's retry rebuilds the plain source from the encrypted copy under "_recovery" and archives it again.
#include "support/clamd_fixture.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"
#include "unit/http/http_test_client.h"
#include "zulvas_test_paths.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

namespace
{

using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

// Used both as the task's chunk size and as the step by which the test cuts its content, so the
// chunk files line up with what the task declares.
constexpr int kChunk = 65536;

// SetUp builds the config, database and accounts but does not start the listening server; the test
// seeds its task first and then starts it. Progress is observed from outside, by polling the
// server's database with waitFor and by reading files under the data and archive roots.
class ArchivePipeline : public ::testing::Test
{
  protected:
    // A failed ASSERT returns from here and GoogleTest then skips the test body, so the body can
    // rely on the members being filled.
    void SetUp() override
    {
        httptest::ensureQtApp();
        ASSERT_TRUE(clamd_.start()) << clamd_.failure().toStdString();
        ASSERT_TRUE(server_.isValid());
        const QString work = server_.workDir();
        archiveRoot_ = work + QStringLiteral("/archive");
        QJsonObject json = zulvas_test::minimalValidConfig(server_.dataRoot());
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.enabled"), true);
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
        zulvas_test::setConfigValue(json, QStringLiteral("crypto.masterKeyPath"),
                                    work + QStringLiteral("/keys/m.json"));
        // The server reaches this test's own daemon through the socket path, so clamd_ is started
        // before the config is written.
        zulvas_test::setConfigValue(json, QStringLiteral("antivirus.socketPath"), clamd_.socketPath());
        zulvas_test::setConfigValue(json, QStringLiteral("archive.rootDir"), archiveRoot_);
        // The archive worker ticks every two seconds.
        zulvas_test::setConfigValue(json, QStringLiteral("xfer.pollIntervalMs"), 1000);
        zulvas_test::setConfigValue(json, QStringLiteral("storage.controlStatePath"),
                                    work + QStringLiteral("/state/control.json"));
        configPath_ = zulvas_test::writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), json);
        ASSERT_FALSE(configPath_.isEmpty());
        // Initialisation is a separate run that must end before the seeding below, which needs the
        // tables to exist.
        const zulvas_test::ProcessResult init =
            server_.run({QStringLiteral("-c"), configPath_, QStringLiteral("--init-db")});
        ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();
        // Read back from the config that was written, so the paths and rows built here match the
        // ones the server uses.
        dbPath_ = json.value(QStringLiteral("dbPath")).toString();
        nodeId_ = json.value(QStringLiteral("nodeId")).toString();
        const QString corp = json.value(QStringLiteral("tenant")).toObject().value(QStringLiteral("corpId")).toString();
        // The seeder gets the session pepper from the same config the server will load, so both
        // work from one value when sessions are made and checked.
        TestSql conn(dbPath_);
        zulvas_test::OrgSeeder seed(
            conn.db(),
            json.value(QStringLiteral("auth")).toObject().value(QStringLiteral("sessionPepper")).toString().toUtf8());
        // The tenant comes first because its id goes into the users, their sessions and the policy
        // row.
        tenantId_ = seed.tenant(corp);
        const qint64 alice = seed.user(tenantId_, corp, QStringLiteral("alice"));
        const qint64 admin = seed.user(tenantId_, corp, QStringLiteral("archivist"), QStringLiteral("admin"));
        aliceToken_ = seed.tenantSession(alice, tenantId_, corp);
        adminToken_ = seed.tenantSession(admin, tenantId_, corp);
        seed.exec(QStringLiteral("INSERT INTO file_archive_policy(corp_id, tenant_id, enabled, created_at, updated_at) "
                                 "VALUES(?,?,1,1,1)"),
                  {corp, tenantId_});
        // The seeding calls above are not checked one by one; their errors are looked at here,
        // once.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }

    // Runs the external pipeline_tool to create alice's one-file task and returns the "data"
    // object of its reply, from which the test takes taskId, fileId and filePk. Failures are
    // recorded with EXPECT because ASSERT cannot be used in a function that returns a value; the
    // caller catches an empty result through filePk.
    QJsonObject seedTask(qint64 size)
    {
        QProcess p;
        const QJsonObject file{{QStringLiteral("name"), QStringLiteral("report.bin")},
                               {QStringLiteral("chunkSize"), kChunk},
                               {QStringLiteral("hashScheme"), QStringLiteral("whole-sha256-v0")},
                               {QStringLiteral("ready"), false},
                               {QStringLiteral("size"), size}};
        const QJsonObject in{{QStringLiteral("username"), QStringLiteral("alice")},
                             {QStringLiteral("files"), QJsonArray{file}}};
        p.start(QStringLiteral(ZULVAS_BUILD_DIR "/tests/pipeline_tool"),
                {QStringLiteral("-c"), configPath_, QStringLiteral("seed-task"),
                 QString::fromUtf8(QJsonDocument(in).toJson(QJsonDocument::Compact))});
        EXPECT_TRUE(p.waitForFinished(120000));
        // Only the last output line is parsed as the reply. Trimming first keeps a trailing
        // newline from making that line empty. With no output, split() still gives one empty
        // element, so last() has something to return and the "ok" check fails.
        const QJsonObject line =
            QJsonDocument::fromJson(p.readAllStandardOutput().trimmed().split('\n').last()).object();
        EXPECT_TRUE(line.value(QStringLiteral("ok")).toBool())
            << QJsonDocument(line).toJson(QJsonDocument::Compact).toStdString();
        return line.value(QStringLiteral("data")).toObject();
    }

    // Polls a single-value query until it answers `want` or the deadline passes; answers the last value.
    QString waitFor(const QString& sql, const QVariantList& values, const QString& want, int ms = 90000)
    {
        QDeadlineTimer deadline(ms);
        QString got;
        while (!deadline.hasExpired()) {
            // The connection lasts for this one statement, so none is held during the sleep. A
            // missing row or a NULL reads as an empty string and simply counts as not there yet.
            got = TestSql(dbPath_).exec(sql, values).toString();
            if (got == want)
                break;
            QThread::msleep(50);
        }
        // After a timeout this is the last value seen, so the caller's comparison fails showing
        // where the work got stuck.
        return got;
    }

    // A file that cannot be opened gives empty bytes, which never equal the test's non-empty
    // content, so callers need no separate existence check.
    static QByteArray readAll(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Lists files at any depth but not directories. A directory that is absent or holds only empty
    // subdirectories gives an empty list.
    QStringList filesUnder(const QString& dir) const
    {
        QStringList out;
        for (QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
            out.append(it.next());
        return out;
    }

    // Declared before server_ and therefore destroyed after it, so the scanner outlives the server
    // that connects to it.
    zulvas_test::ClamdDaemon clamd_;
    ServerProcess server_;
    QString configPath_;
    QString dbPath_;
    QString nodeId_;
    QString archiveRoot_;
    QString aliceToken_;
    QString adminToken_;
    qint64 tenantId_ = 0;
};

TEST_F(ArchivePipeline, CapturedFileIsArchivedAndARetryRebuildsItFromTheEncryptedCopy)
{
    // 2 * 65536 + 1234 = 132306 bytes: two full chunks and a short third one, so the last-chunk
    // case is covered.
    QByteArray content(2 * kChunk + 1234, Qt::Uninitialized);
    // The i / 7 term keeps the pattern from repeating every 256 bytes. The chunks start with
    // different bytes, 0, 146 and 36, so chunks joined in the wrong order would change the
    // content.
    for (int i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    // Lower-case hex; the SQL comparison further down is case-sensitive and expects the stored
    // hashes in this form.
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    const QJsonObject task = seedTask(content.size());
    const QJsonObject file = task.value(QStringLiteral("files")).toArray().at(0).toObject();
    const QString taskId = task.value(QStringLiteral("taskId")).toString();
    const QString fileId = file.value(QStringLiteral("fileId")).toString();
    const qint64 filePk = file.value(QStringLiteral("filePk")).toInteger();
    // Missing JSON values turn into 0 here, so this also stops the test when seedTask returned
    // nothing usable.
    ASSERT_GT(filePk, 0);

    // The streamed stop() is evaluated only when the assertion fails; on success the server keeps
    // running. The same holds for the later assertions that stream it.
    ASSERT_TRUE(server_.start({QStringLiteral("-c"), configPath_, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                               QStringLiteral("--port"), QString::number(server_.port())}) &&
                server_.waitForListening())
        << server_.stop().err.toStdString();

    const QString fileDir = QStringLiteral("%1/task/%2/tenant-%3/%4/%5")
                                .arg(server_.dataRoot(), nodeId_)
                                .arg(tenantId_)
                                .arg(taskId, fileId);
    // mid() stops at the end of the content, so index 2 yields the remaining 1234 bytes. The names
    // are zero-padded to six digits: 000000, 000001, 000002.
    for (int idx = 0; idx < 3; ++idx) {
        const QByteArray part = content.mid(idx * kChunk, kChunk);
        QFile out(QStringLiteral("%1/chunk/%2").arg(fileDir).arg(idx, 6, 10, QLatin1Char('0')));
        // QFile creates no parent directories, so the chunk directory must already exist at this
        // point.
        ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write(part) == part.size());
        // Closing flushes the buffered bytes, so the chunk is complete on disk before the server
        // is told about it.
        out.close();
        const QJsonObject ack{
            {QStringLiteral("taskId"), taskId}, {QStringLiteral("fileId"), fileId}, {QStringLiteral("chunkIdx"), idx}};
        const httptest::ApiReply reply =
            httptest::apiCall(server_.port(), "POST", "/api/v2/transfers/outbound-transfers/acknowledge",
                              QJsonDocument(ack).toJson(QJsonDocument::Compact).toStdString(), aliceToken_);
        ASSERT_EQ(reply.status, 200) << reply.raw;
    }

    const QString recordSql = QStringLiteral(
        "SELECT status || '/' || COALESCE(error_code,'') || '/' || COALESCE(trigger_reason,'') || '/' || "
        "(recovered_at IS NOT NULL) FROM file_archive_record WHERE file_pk=?");
    // recordSql joins four columns into one value to poll: "success//finalize/0" is success, no
    // error code, reason finalize, not recovered. COALESCE is needed because joining a NULL would
    // make the whole string NULL.
    EXPECT_EQ(waitFor(QStringLiteral("SELECT status FROM task_file WHERE id=?"), {filePk}, QStringLiteral("F")),
              QStringLiteral("F"));
    ASSERT_EQ(waitFor(recordSql, {filePk}, QStringLiteral("success//finalize/0")),
              QStringLiteral("success//finalize/0"))
        << server_.stop().err.toStdString();
    // The worker writes the record first, then gives up the capture as a retry source, converges the file and only
    // then completes the task's job; a retry while that job still runs is refused. The job's end is waited for.
    const QString jobSql = QStringLiteral(
        "SELECT status FROM backend_job WHERE scope_type='tenant' AND job_type='archive_task' AND idempotency_key="
        "'archive-task:' || (SELECT task_pk FROM file_archive_record WHERE file_pk=?)");
    // The job is found by its key, 'archive-task:' plus the record's task_pk, so task_pk 12 would
    // give 'archive-task:12'. Without a record the key is NULL and no row matches.
    ASSERT_EQ(waitFor(jobSql, {filePk}, QStringLiteral("succeeded"), 30000), QStringLiteral("succeeded"))
        << server_.stop().err.toStdString();

    TestSql sql(dbPath_);
    const QString archiveRel =
        sql.exec(QStringLiteral("SELECT archive_rel_path FROM file_archive_record WHERE file_pk=?"), {filePk})
            .toString();
    const QString captureRel =
        sql.exec(QStringLiteral("SELECT capture_rel_path FROM file_archive_record WHERE file_pk=?"), {filePk})
            .toString();
    ASSERT_FALSE(archiveRel.isEmpty());
    ASSERT_TRUE(captureRel.startsWith(QStringLiteral("_capture/"))) << captureRel.toStdString();
    // The record stores paths relative to the archive root, so both are resolved against it.
    const QString archivePath = QDir(archiveRoot_).filePath(archiveRel);
    const QString capturePath = QDir(archiveRoot_).filePath(captureRel);

    // Finalize left only the encrypted copy; the archive came from the capture.
    EXPECT_FALSE(QFile::exists(fileDir + QStringLiteral("/final")));
    EXPECT_TRUE(QFile::exists(fileDir + QStringLiteral("/cipher/final.yvok")));
    EXPECT_EQ(readAll(archivePath), content);
    // SQLite comparisons give 1 or 0, so "111" means all three hashes match and "101" would point
    // at the source hash. A NULL column makes the result empty, which fails as well.
    EXPECT_EQ(sql.exec(QStringLiteral("SELECT (capture_sha256=?) || (source_sha256=?) || (archive_sha256=?) "
                                      "FROM file_archive_record WHERE file_pk=?"),
                       {sha, sha, sha, filePk})
                  .toString(),
              QStringLiteral("111"));
    // The capture is no longer a retry source once the archive holds the bytes: reclaimable, or already reclaimed by
    // the file's convergence (then its bytes are gone too). A reclaim caught half-way ("deleting") is waited out.
    const QString captureSql = QStringLiteral("SELECT manifest_state || '/' || state || '/' || sole_retry_source "
                                              "FROM content_artifact WHERE file_pk=? AND artifact_type='capture'");
    QString captureState = sql.exec(captureSql, {filePk}).toString();
    if (captureState == QLatin1String("verified/deleting/0"))
        captureState = waitFor(captureSql, {filePk}, QStringLiteral("verified/deleted/0"), 30000);
    EXPECT_TRUE(captureState == QLatin1String("verified/reclaimable/0") ||
                captureState == QLatin1String("verified/deleted/0"))
        << captureState.toStdString();
    // In the reclaimable state the file may still be there, so its absence is checked only after
    // deletion.
    if (captureState.contains(QLatin1String("deleted"))) {
        EXPECT_FALSE(QFile::exists(capturePath));
    }
    // Newest row first, so the latest scan of the file decides.
    EXPECT_EQ(
        sql.exec(QStringLiteral("SELECT status FROM antivirus_scan_record WHERE file_pk=? ORDER BY id DESC"), {filePk})
            .toString(),
        QStringLiteral("clean"));

    // The copies are lost; the administrator retries the failed record.
    ASSERT_TRUE(QFile::remove(archivePath));
    // The result is ignored on purpose: the capture may already have been reclaimed, whereas the
    // archive copy above has to exist.
    QFile::remove(capturePath);
    QString err;
    // The record is set to failed by hand, with an error code that the retry must clear again for
    // the final state to match.
    sql.exec(QStringLiteral("UPDATE file_archive_record SET status='failed', error_code='archive_source_missing' "
                            "WHERE file_pk=?"),
             {filePk}, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    const QString archiveId =
        sql.exec(QStringLiteral("SELECT archive_id FROM file_archive_record WHERE file_pk=?"), {filePk}).toString();
    const httptest::ApiReply retry =
        httptest::apiCall(server_.port(), "POST", "/api/v2/files/archive-records/retry",
                          QJsonDocument(QJsonObject{{QStringLiteral("archiveId"), archiveId}})
                              .toJson(QJsonDocument::Compact)
                              .toStdString(),
                          adminToken_);
    ASSERT_EQ(retry.status, 200) << retry.raw;
    // The 200 answers the request; the archiving itself is waited for here. The reason "retry" and
    // the trailing 1 for recovered_at tell this success from the first one.
    EXPECT_EQ(waitFor(recordSql, {filePk}, QStringLiteral("success//retry/1")), QStringLiteral("success//retry/1"));
    // The same path as before: the retry has to put the copy back where the first run had it.
    EXPECT_EQ(readAll(archivePath), content);
    EXPECT_EQ(filesUnder(archiveRoot_ + QStringLiteral("/_recovery")), QStringList())
        << "the rebuilt plain source is removed again";

    // The server is stopped before its exit code and error output are judged, so the log covers
    // both archive runs and the shutdown.
    const zulvas_test::ProcessResult stopped = server_.stop();
    EXPECT_FALSE(stopped.crashed) << stopped.err.toStdString();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
    EXPECT_EQ(stopped.stderrCount("archive worker job failed"), 0) << stopped.err.toStdString();
}

}  // namespace

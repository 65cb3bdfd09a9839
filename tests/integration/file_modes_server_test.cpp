// The modes of what the real zulvas-drogon writes, started under the loose umask 0022 that service managers and
// shells commonly hand down: a send's directories and its stored (encrypted) file, and the audit and task-log
// exports. Content is for the server and its group (the front proxy) only; exports for the server only.
#include "support/clamd_fixture.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"
#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <sys/stat.h>

namespace
{

using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

std::string json(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// The permission bits of a path, -1 when it cannot be read.
int modeOf(const QString& path)
{
    // lstat reports a symbolic link itself and not its target. The mask keeps the setuid, setgid
    // and sticky bits too, so a stray one makes the comparison with 0750 or 0640 fail. The -1
    // equals no expected mode, so a missing path fails its check as well.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// Each test gets its own virus scanner, server process and database. SetUp has a fixed order:
// umask, scanner, configuration, --init-db, seeding, then the server itself. The test then plays
// sender and front proxy over HTTP and on disk, and reads progress from the database.
class FileModesServer : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The umask belongs to the process and is inherited by children, so it has to be set
        // before the server is started. 022 takes away just the write bits of group and others: a
        // file asked for as 0666 would end up 0644 and a directory asked for as 0777 would be
        // 0755. The tighter modes expected below must therefore come from the server.
        oldUmask_ = ::umask(022);
        httptest::ensureQtApp();
        // The scanner starts first because its socket path goes into the configuration.
        ASSERT_TRUE(clamd_.start()) << clamd_.failure().toStdString();
        ASSERT_TRUE(server_.isValid());
        const QString work = server_.workDir();
        QJsonObject config = zulvas_test::minimalValidConfig(server_.dataRoot());
        // With encryption on, a finished send leaves its content as a file under cipher/, whose
        // mode the test checks by name.
        zulvas_test::setConfigValue(config, QStringLiteral("crypto.enabled"), true);
        zulvas_test::setConfigValue(config, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
        zulvas_test::setConfigValue(config, QStringLiteral("crypto.masterKeyPath"), work + QStringLiteral("/keys/m.json"));
        zulvas_test::setConfigValue(config, QStringLiteral("antivirus.socketPath"), clamd_.socketPath());
        zulvas_test::setConfigValue(config, QStringLiteral("storage.controlStatePath"),
                                    work + QStringLiteral("/state/control.json"));
        // The export tick runs only while every volume takes writes, whatever the machine's disk holds.
        for (const char* key :
             {"storage.dataStopLineBytes", "storage.systemStopLineBytes", "storage.recoveryHysteresisBytes"})
            zulvas_test::setConfigValue(config, QLatin1String(key), 1);
        const QString configPath =
            zulvas_test::writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), config);
        ASSERT_FALSE(configPath.isEmpty());
        // This run creates the database and exits. Seeding needs its tables, so it has to finish
        // before the connection below is opened.
        const zulvas_test::ProcessResult init =
            server_.run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
        // The exit code means something just when the process has finished, so both are checked.
        ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();
        dbPath_ = config.value(QStringLiteral("dbPath")).toString();
        nodeId_ = config.value(QStringLiteral("nodeId")).toString();
        const QString corp =
            config.value(QStringLiteral("tenant")).toObject().value(QStringLiteral("corpId")).toString();
        {
            // The block ends the seeding connection before the server is started on the same
            // database.
            TestSql conn(dbPath_);
            // The seeder gets the sessionPepper from the server's own configuration, because the
            // session it makes for alice has to be accepted by that server.
            zulvas_test::OrgSeeder seed(
                conn.db(),
                config.value(QStringLiteral("auth")).toObject().value(QStringLiteral("sessionPepper")).toString().toUtf8());
            tenantId_ = seed.tenant(corp);
            // Alice sends the file and also asks for the exports, so she gets a role with
            // audit:read. Bob merely has to exist as the recipient, and his id is not kept.
            const qint64 alice = seed.user(tenantId_, corp, QStringLiteral("alice"));
            seed.user(tenantId_, corp, QStringLiteral("bob"));
            seed.assign(alice, seed.tenantRole(tenantId_, corp, QStringLiteral("auditor_here"),
                                               {QStringLiteral("audit:read")}));
            seed.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                                     "scenario_key, levels_json, updated_at) VALUES(?,?,'default','enterprise',"
                                     "'default','[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',1)"),
                      {corp, tenantId_});
            token_ = seed.tenantSession(alice, tenantId_, corp);
            // The seeder collects its errors, so one check after the last statement covers all the
            // steps above.
            ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        }
        // Waiting is tried only if the process started. The message after << is evaluated on
        // failure alone; it stops the server in order to collect what it wrote to stderr.
        ASSERT_TRUE(server_.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"),
                                   QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                                   QString::number(server_.port())}) &&
                    server_.waitForListening())
            << server_.stop().err.toStdString();
    }
    // gtest calls this even when SetUp gave up half-way, so stop() can be reached without a
    // started server. The umask is put back for the tests that follow in the same process.
    void TearDown() override
    {
        server_.stop();
        ::umask(oldUmask_);
    }

    httptest::ApiReply call(const std::string& target, const QJsonObject& body)
    {
        return httptest::apiCall(server_.port(), "POST", target, json(body), token_);
    }
    QString fileStatusWhenDone(const QString& taskId)
    {
        // Polls every 20 ms for up to a minute. Either F or E ends the wait, so a failed file does
        // not use up the full time. When time runs out, the last status seen is returned and the
        // caller's comparison with F reports it.
        QDeadlineTimer deadline(60000);
        QString status;
        while (!deadline.hasExpired()) {
            status = TestSql(dbPath_)
                         .exec(QStringLiteral("SELECT f.status FROM task_file f JOIN task t ON t.id=f.task_pk "
                                              "WHERE t.task_id=?"),
                               {taskId})
                         .toString();
            if (status == QLatin1String("F") || status == QLatin1String("E"))
                break;
            QThread::msleep(20);
        }
        return status;
    }
    // The export's file name once the job succeeded; empty when it did not within a minute.
    QString exportedFile(const std::string& route)
    {
        // The GET just queues the job and answers with its id. The result route is then asked
        // every 100 ms, and a status other than 200 is taken as "not yet". If queueing itself
        // fails, the loop still runs to its deadline and returns an empty name.
        const httptest::ApiReply queued = httptest::apiCall(server_.port(), "GET", route + "?kw=", "", token_);
        EXPECT_EQ(queued.status, 200) << queued.raw;
        const QString jobId = queued.body.value("data").toObject().value("jobId").toString();
        QDeadlineTimer deadline(60000);
        while (!deadline.hasExpired()) {
            const httptest::ApiReply r =
                call("/api/v2/audit-reporting/export-jobs/result/read", {{"jobId", jobId}});
            if (r.status == 200)
                return r.body.value("data").toObject().value("fileName").toString();
            QThread::msleep(100);
        }
        return QString();
    }

    mode_t oldUmask_ = 022;
    // Members are destroyed in reverse order, so the server goes before the scanner it is
    // connected to.
    zulvas_test::ClamdDaemon clamd_;
    ServerProcess server_;
    QString dbPath_, nodeId_, token_;
    qint64 tenantId_ = 0;
};

TEST_F(FileModesServer, ContentIsForTheServerAndItsGroupAndExportsForTheServerAlone)
{
    // 7000 bytes travel as a single chunk, so one acknowledgement completes the upload.
    const QByteArray content(7000, 'm');
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    const QJsonObject file{{"name", "m.bin"}, {"size", content.size()}, {"sha256", sha}};
    const httptest::ApiReply created =
        call("/api/v2/transfers/outbound-transfers/create",
             {{"recipients", QJsonArray{"bob"}},
              {"subject", "Modes"},
              {"dst", "bob"},
              {"fileList",
               QJsonObject{{"fileCnt", 1}, {"totalSize", content.size()}, {"fileList", QJsonArray{file}}}}});
    ASSERT_EQ(created.status, 200) << created.raw;
    const QString taskId = created.body.value("data").toObject().value("taskId").toString();
    // Rebuilds the server's directory layout, for example <data root>/task/<node>/tenant-1/<task
    // id>. It has to follow the server if that layout changes.
    const QString taskDir =
        QStringLiteral("%1/task/%2/tenant-%3/%4").arg(server_.dataRoot(), nodeId_).arg(tenantId_).arg(taskId);

    // The chunk, as the front proxy stores it (owner-only), then its acknowledgement starts the finalize.
    {
        // QFile does not create missing directories, so a successful open also shows that the
        // create call made F000001/chunk. The block closes the file, which flushes it to disk
        // before the acknowledgement tells the server to read it.
        QFile chunk(taskDir + QStringLiteral("/F000001/chunk/000000"));
        ASSERT_TRUE(chunk.open(QIODevice::WriteOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        ASSERT_EQ(chunk.write(content), content.size());
    }
    const httptest::ApiReply ack = call("/api/v2/transfers/outbound-transfers/acknowledge",
                                        {{"taskId", taskId}, {"fileId", "F000001"}, {"chunkIdx", 0}});
    ASSERT_EQ(ack.status, 200) << ack.raw;
    // On a mismatch the message fetches the file's stored error_code, which says more than the
    // status letter.
    ASSERT_EQ(fileStatusWhenDone(taskId), QStringLiteral("F"))
        << TestSql(dbPath_)
               .exec(QStringLiteral("SELECT COALESCE(f.error_code,'') FROM task_file f JOIN task t ON t.id=f.task_pk "
                                    "WHERE t.task_id=?"),
                     {taskId})
               .toString()
               .toStdString();

    // The uploaded chunk goes with the finalize's last follow-up, after the file shows as finalized: the tree is
    // walked once it has gone, not while it goes.
    QString chunkState;
    // The pause sits in the loop header, so it follows each unsuccessful look. When time runs out,
    // chunkState keeps the last state seen and the check after the loop shows it.
    for (QDeadlineTimer deadline(60000); !deadline.hasExpired(); QThread::msleep(20)) {
        chunkState = TestSql(dbPath_)
                         .exec(QStringLiteral("SELECT a.state FROM content_artifact a JOIN task_file f ON f.id=a.file_pk "
                                              "JOIN task t ON t.id=f.task_pk WHERE t.task_id=? AND "
                                              "a.artifact_type='chunk'"),
                               {taskId})
                         .toString();
        if (chunkState == QLatin1String("deleted"))
            break;
    }
    EXPECT_EQ(chunkState, QStringLiteral("deleted"));

    // Every directory the send made, from the data root's "task" down, and every file in them.
    int directories = 0, files = 0;
    // Checked separately because the iterator yields what lies below its starting directory, not
    // that directory itself.
    EXPECT_EQ(modeOf(server_.dataRoot() + QStringLiteral("/task")), 0750);
    QDirIterator it(server_.dataRoot() + QStringLiteral("/task"), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        SCOPED_TRACE(path.toStdString());
        // The chunk directory is checked like the others, since its path has no slash after
        // "chunk". Files inside it are passed over: the test wrote that one itself with owner-only
        // rights, so its mode says nothing about the server.
        if (info.isDir()) {
            ++directories;
            EXPECT_EQ(modeOf(path), 0750);
        } else if (!path.contains(QLatin1String("/chunk/"))) {
            ++files;
            // Content the proxy serves is group-readable; records of the server's own (sidecars) may be tighter.
            const int mode = modeOf(path);
            EXPECT_TRUE(mode == 0640 || mode == 0600) << std::oct << mode;
        }
    }
    // Without these lower bounds an empty walk would pass, as the loop would have checked nothing.
    EXPECT_GE(directories, 5);  // node, tenant, task, file and cipher at least
    EXPECT_GE(files, 1);
    // The loop accepts 0600 as well, but with that mode the proxy's group could not read the
    // content, so the final file is pinned to 0640.
    EXPECT_EQ(modeOf(taskDir + QStringLiteral("/F000001/cipher/final.yvok")), 0640);

    const QString audit = exportedFile("/api/v2/audit-reporting/export-jobs/export-audit-export");
    ASSERT_FALSE(audit.isEmpty()) << "the audit export did not finish";
    // The reply gives a bare file name, which is joined to the export's directory. The group may
    // enter that directory (0750) but cannot read the file in it (0600).
    EXPECT_EQ(modeOf(server_.dataRoot() + QStringLiteral("/audit-export/") + audit), 0600);
    EXPECT_EQ(modeOf(server_.dataRoot() + QStringLiteral("/audit-export")), 0750);
    const QString log = exportedFile("/api/v2/audit-reporting/export-jobs/export-log-export");
    ASSERT_FALSE(log.isEmpty()) << "the task-log export did not finish";
    EXPECT_EQ(modeOf(server_.dataRoot() + QStringLiteral("/log-export/") + log), 0600);
    EXPECT_EQ(modeOf(server_.dataRoot() + QStringLiteral("/log-export")), 0750);
}

}  // namespace

// The antivirus commands of the pipeline test driver, end to end: a database made by --init-db, a configuration
// pointing at a private clamd, one JSON line per command.
#include "support/clamd_fixture.h"
#include "support/server_process.h"
#include "support/test_sql.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

using zulvas_test::ClamdDaemon;

namespace {

// Runs each antivirus command in a process of its own against one shared database and one clamd
// daemon, and checks the JSON it prints. The fixture starts the daemon, initializes the server's
// database and configuration, then adds a tenant and a user. As no process outlives its command, a
// later step sees an earlier one only through rows and files left on disk, or values the test
// passes on itself. The single test is therefore one ordered story: probe, plain scans, a task
// file's life from unscanned to pre-scanned, an approval with its deferred record, and a refused
// clone.
class AntivirusToolTest : public ::testing::Test {
protected:
    // The daemon has to be running first because its socket path goes into the configuration, and
    // the database has to be initialized before the two inserts. A failed ASSERT here keeps the
    // test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(daemon_.start()) << daemon_.failure().toStdString();
        ASSERT_TRUE(server_.isValid());
        init_ = zulvas_test::initializeMinimalConfig(server_);
        ASSERT_TRUE(init_.failure.empty()) << init_.failure;
        QFile file(init_.configPath);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The whole object is read and written back with one key set, so the other settings made
        // by the initialization survive. An existing "antivirus" entry would be replaced, not
        // merged.
        QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        config.insert(QStringLiteral("antivirus"),
                      QJsonObject{{QStringLiteral("enabled"), true},
                                  {QStringLiteral("mode"), QStringLiteral("localSocket")},
                                  {QStringLiteral("socketPath"), daemon_.socketPath()},
                                  {QStringLiteral("timeoutMs"), 10000}});
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(config).toJson());
        // Closing flushes the new configuration to disk; the commands are separate processes and
        // read it by path.
        file.close();
        zulvas_test::TestSql sql(init_.dbPath);
        QString err;
        // The insert's result serves as the tenant's key: the user row below refers to it, and
        // later checks pass it as tenantId.
        tenantId = sql.exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, created_at, updated_at) "
                                           "VALUES('corp-tool','Tool',1,1)"),
                            {}, &err)
                       .toLongLong();
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        sql.exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                                "VALUES('corp-tool',?, 'alice',1,1)"),
                 {tenantId}, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    }

    // Returns the parsed last line of output. Failures are recorded with EXPECT because ASSERT
    // cannot be used in a function that returns a value, so a broken run goes on and yields an
    // object without the expected keys.
    QJsonObject run(const QString& command, const QJsonObject& in = {})
    {
        QProcess p;
        QStringList args{QStringLiteral("-c"), init_.configPath, command};
        // With no input the JSON argument is left out altogether, as for av-version.
        if (!in.isEmpty())
            args << QString::fromUtf8(QJsonDocument(in).toJson(QJsonDocument::Compact));
        p.start(QStringLiteral(ZULVAS_PIPELINE_TOOL), args);
        EXPECT_TRUE(p.waitForFinished(60000));
        // A refusal is not a process failure: a check answered with 409 must still exit with 0 and
        // carry its verdict in ok, err and status.
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        // Trimming drops the final newline, without which the last piece would be empty. Anything
        // printed before the last line is ignored.
        const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
        return QJsonDocument::fromJson(lines.last()).object();
    }

    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = QDir(server_.workDir()).filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        // The QFile closes when it goes out of scope, so the bytes are on disk before a command is
        // given the path.
        return path;
    }

    static QJsonObject data(const QJsonObject& line) { return line.value(QStringLiteral("data")).toObject(); }

    // Members are destroyed in reverse order, so the daemon outlives the server fixture.
    ClamdDaemon daemon_;
    zulvas_test::ServerProcess server_;
    zulvas_test::InitializedConfig init_;
    qint64 tenantId = 0;
};

TEST_F(AntivirusToolTest, ScansRecordsAndChecksThroughTheDriver)
{
    const QJsonObject version = run(QStringLiteral("av-version"));
    EXPECT_TRUE(version.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(data(version).value(QStringLiteral("signatureVersion")).toString(), QStringLiteral("4242"));

    const QString eicar = writeFile(QStringLiteral("e.com"), ClamdDaemon::eicar());
    for (const QString& command : {QStringLiteral("scan-file"), QStringLiteral("scan-bytes")}) {
        const QJsonObject line = run(command, {{QStringLiteral("path"), eicar}});
        EXPECT_TRUE(line.value(QStringLiteral("ok")).toBool());
        EXPECT_EQ(data(line).value(QStringLiteral("status")).toString(), QStringLiteral("infected"));
        EXPECT_EQ(data(line).value(QStringLiteral("signature")).toString(), ClamdDaemon::eicarSignature());
        // The command is given a full path but must report only the file's own name.
        EXPECT_EQ(data(line).value(QStringLiteral("details")).toObject().value(QStringLiteral("fileName")).toString(),
                  QStringLiteral("e.com"));
    }

    const QByteArray bytes(5000, 'c');
    const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    // The task declares the size and digest of the very bytes scanned later, 5000 times 'c', so
    // the scan below matches what was seeded.
    const QJsonObject seeded = data(run(
        QStringLiteral("seed-task"),
        {{QStringLiteral("username"), QStringLiteral("alice")},
         {QStringLiteral("files"), QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("c.bin")},
                                                          {QStringLiteral("size"), bytes.size()},
                                                          {QStringLiteral("sha256"), sha}}}}}));
    const qint64 taskPk = seeded.value(QStringLiteral("taskPk")).toInteger();
    const qint64 filePk =
        seeded.value(QStringLiteral("files")).toArray().at(0).toObject().value(QStringLiteral("filePk")).toInteger();
    // A missing key reads as 0, so this stops the test before later steps use a meaningless id.
    ASSERT_GT(filePk, 0);
    // The same question is asked three times: before the scan, after it and after the pre-scan.
    // Only the stored state differs.
    const QJsonObject check{{QStringLiteral("kind"), QStringLiteral("task_file")}, {QStringLiteral("filePk"), filePk}};
    QJsonObject line = run(QStringLiteral("check"), check);
    EXPECT_FALSE(line.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(line.value(QStringLiteral("err")).toString(), QStringLiteral("history_unscanned"));
    EXPECT_EQ(line.value(QStringLiteral("status")).toInt(), 409);

    line = run(QStringLiteral("scan-task-file"), {{QStringLiteral("taskPk"), taskPk},
                                                  {QStringLiteral("filePk"), filePk},
                                                  {QStringLiteral("path"), writeFile(QStringLiteral("c.bin"), bytes)},
                                                  {QStringLiteral("storageKey"), QStringLiteral("k/c")},
                                                  {QStringLiteral("sha256"), sha}});
    EXPECT_TRUE(line.value(QStringLiteral("ok")).toBool()) << line.value(QStringLiteral("err")).toString().toStdString();
    EXPECT_EQ(line.value(QStringLiteral("status")).toInt(), 200);
    EXPECT_EQ(data(line).value(QStringLiteral("status")).toString(), QStringLiteral("clean"));
    line = run(QStringLiteral("check"), check);
    EXPECT_TRUE(line.value(QStringLiteral("ok")).toBool());
    EXPECT_TRUE(data(line).value(QStringLiteral("settled")).toBool());
    // Finds the scan by tenant and storage key instead of file id; "k/c" is the key given to
    // scan-task-file.
    line = run(QStringLiteral("check"), {{QStringLiteral("kind"), QStringLiteral("storage_key")},
                                          {QStringLiteral("tenantId"), tenantId},
                                          {QStringLiteral("storageKey"), QStringLiteral("k/c")}});
    EXPECT_TRUE(line.value(QStringLiteral("ok")).toBool());

    // Only a chunk index, a length and a digest are passed, no content. The command succeeds, yet
    // the file that was settled a moment ago is then refused, so this must come after the clean
    // checks.
    line = run(QStringLiteral("pre-scan"), {{QStringLiteral("taskPk"), taskPk},
                                            {QStringLiteral("filePk"), filePk},
                                            {QStringLiteral("chunkIdx"), 0},
                                            {QStringLiteral("length"), 4},
                                            {QStringLiteral("sha256"), sha}});
    EXPECT_TRUE(line.value(QStringLiteral("ok")).toBool()) << line.value(QStringLiteral("err")).toString().toStdString();
    line = run(QStringLiteral("check"), check);
    EXPECT_EQ(line.value(QStringLiteral("err")).toString(), QStringLiteral("virus_scan_pre_scan_content_unavailable"));

    const QJsonObject approval{{QStringLiteral("username"), QStringLiteral("alice")},
                               {QStringLiteral("materialId"), QStringLiteral("M1")},
                               {QStringLiteral("approvalType"), QStringLiteral("send")},
                               {QStringLiteral("targetType"), QStringLiteral("task")},
                               {QStringLiteral("targetId"), QStringLiteral("T1")},
                               {QStringLiteral("fileName"), QStringLiteral("e.com")},
                               {QStringLiteral("path"), eicar}};
    line = run(QStringLiteral("approval-scan"), approval);
    EXPECT_FALSE(line.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(line.value(QStringLiteral("status")).toInt(), 403);
    // The refused scan still carries its result in data; it is kept to be handed to deferred-scan.
    const QJsonObject outcome = data(line);
    EXPECT_EQ(outcome.value(QStringLiteral("status")).toString(), QStringLiteral("infected"));

    // Same material and target, but with a size and the finished outcome in place of a path, so
    // the command has no file to scan.
    QJsonObject deferred = approval;
    deferred.remove(QStringLiteral("path"));
    deferred.insert(QStringLiteral("size"), 68);
    deferred.insert(QStringLiteral("outcome"), outcome);
    line = run(QStringLiteral("deferred-scan"), deferred);
    // Here ok means the outcome was accepted, although that outcome is "infected"; the block shows
    // in the check that follows.
    EXPECT_TRUE(line.value(QStringLiteral("ok")).toBool()) << line.value(QStringLiteral("err")).toString().toStdString();
    line = run(QStringLiteral("check"), {{QStringLiteral("kind"), QStringLiteral("approval_material")},
                                          {QStringLiteral("tenantId"), tenantId},
                                          {QStringLiteral("materialId"), QStringLiteral("M1")}});
    EXPECT_EQ(line.value(QStringLiteral("status")).toInt(), 403);
    // The 403 alone would not show how the record came about, so the evidence flag is checked too.
    EXPECT_TRUE(data(line).value(QStringLiteral("evidence")).toObject().value(QStringLiteral("deferredAfterOuterRollback")).toBool());

    // The source is the real seeded file and only the destination file id is 0, so the error
    // concerns the destination's identity.
    line = run(QStringLiteral("clone-reuse"), {{QStringLiteral("srcTaskPk"), taskPk},
                                               {QStringLiteral("srcFilePk"), filePk},
                                               {QStringLiteral("dstTaskPk"), taskPk},
                                               {QStringLiteral("dstFilePk"), 0}});
    EXPECT_FALSE(line.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(line.value(QStringLiteral("err")).toString(), QStringLiteral("clone_scan_reuse_identity_invalid"));
}

}  // namespace

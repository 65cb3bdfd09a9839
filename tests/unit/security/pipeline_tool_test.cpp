// The test driver of the security pipeline end to end: a database made by --init-db, the real services, one JSON
// line per command.
#include "support/server_process.h"
#include "support/test_sql.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <gtest/gtest.h>

namespace pipeline_tool_test {

namespace {

// The digest seeded into the file and sent again as the ledger fact, so both commands speak of the
// same content.
const char kSha[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class PipelineToolTest : public ::testing::Test {
protected:
    // The order matters: the config must be initialised before its database can be opened, and the
    // tenant must exist before the user row that carries its id. A failed ASSERT here makes
    // googletest skip the test body.
    void SetUp() override
    {
        ASSERT_TRUE(server_.isValid());
        init_ = zulvas_test::initializeMinimalConfig(server_);
        ASSERT_TRUE(init_.failure.empty()) << init_.failure;
        zulvas_test::TestSql sql(init_.dbPath);
        QString err;
        // What exec returns for this insert is taken as the new tenant's id. It is bound into the
        // user row below, and the first test expects the seeded task to carry it.
        tenantId = sql.exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, created_at, updated_at) "
                                           "VALUES('corp-tool','Tool',1,1)"),
                            {}, &err)
                       .toLongLong();
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        // The name has to match the username that seed() sends.
        sql.exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                                "VALUES('corp-tool',?, 'alice',1,1)"),
                 {tenantId}, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    }

    // Runs one command; the printed line, or an empty object when the tool did not exit 0.
    QJsonObject run(const QString& command, const QJsonObject& in = {}, int* exitCode = nullptr)
    {
        QProcess p;
        QStringList args{QStringLiteral("-c"), init_.configPath, command};
        // An empty input adds no argument at all, so "skeleton" is started with its name alone and
        // not with "{}".
        if (!in.isEmpty())
            args << QString::fromUtf8(QJsonDocument(in).toJson(QJsonDocument::Compact));
        p.start(QStringLiteral(ZULVAS_PIPELINE_TOOL), args);
        // EXPECT and not ASSERT, because the fatal form cannot be used in a function that returns
        // a value.
        EXPECT_TRUE(p.waitForFinished(60000));
        // Stored before the early return below, so that a caller can still read the code of a
        // failed run.
        if (exitCode)
            *exitCode = p.exitCode();
        if (p.exitCode() != 0)
            return {};
        // Only the last line is parsed. Trimming comes first, since a closing newline would
        // otherwise make the last piece of the split empty.
        const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
        return QJsonDocument::fromJson(lines.last()).object();
    }

    // Creates a task with one file of 10 bytes in chunks of 4, which makes three chunks (4 + 4 +
    // 2). With freeze set the file gets its security plan at once; without it the file has none
    // until something is cloned into it.
    QJsonObject seed(bool freeze)
    {
        const QJsonObject line = run(
            QStringLiteral("seed-task"),
            {{QStringLiteral("username"), QStringLiteral("alice")},
             {QStringLiteral("srcNode"), QStringLiteral("node-test")},
             {QStringLiteral("freeze"), freeze},
             {QStringLiteral("files"),
              QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("a.bin")},
                                     {QStringLiteral("size"), 10},
                                     {QStringLiteral("chunkSize"), 4},
                                     {QStringLiteral("hashScheme"), QStringLiteral("whole-sha256-v0")},
                                     {QStringLiteral("sha256"), QString::fromLatin1(kSha)}}}}});
        EXPECT_TRUE(line.value(QStringLiteral("ok")).toBool()) << QJsonDocument(line).toJson().toStdString();
        return line.value(QStringLiteral("data")).toObject();
    }

    zulvas_test::ServerProcess server_;
    zulvas_test::InitializedConfig init_;
    qint64 tenantId = 0;
};

TEST_F(PipelineToolTest, SeedsAFrozenTaskAndRunsTheOperationsOnIt)
{
    const QJsonObject task = seed(true);
    const qint64 taskPk = task.value(QStringLiteral("taskPk")).toInteger();
    ASSERT_GT(taskPk, 0);
    EXPECT_EQ(task.value(QStringLiteral("tenantId")).toInteger(), tenantId);
    EXPECT_EQ(task.value(QStringLiteral("corpId")).toString(), QStringLiteral("corp-tool"));
    const QJsonObject file = task.value(QStringLiteral("files")).toArray().at(0).toObject();
    const qint64 filePk = file.value(QStringLiteral("filePk")).toInteger();
    EXPECT_EQ(file.value(QStringLiteral("chunkCnt")).toInt(), 3);
    EXPECT_EQ(file.value(QStringLiteral("fileId")).toString(), QStringLiteral("F000001"));
    // The directory is named by the text taskId, not by the numeric taskPk used in the database,
    // and the tenant part uses the id from SetUp.
    const QString chunkDir = QStringLiteral("%1/task/node-test/tenant-%2/%3/F000001/chunk")
                                 .arg(server_.dataRoot())
                                 .arg(tenantId)
                                 .arg(task.value(QStringLiteral("taskId")).toString());
    EXPECT_TRUE(QDir(chunkDir).exists()) << chunkDir.toStdString();
    {
        // The scope ends this TestSql object before the tool is started again on the same
        // database.
        zulvas_test::TestSql sql(init_.dbPath);
        // Three columns are checked in one text: status W, stage U, and '-' standing in for a NULL
        // reservation. Without COALESCE the NULL would turn the whole concatenation into NULL.
        EXPECT_EQ(sql.exec(QStringLiteral("SELECT status || stage || COALESCE(storage_reservation_id,'-') FROM task "
                                          "WHERE id=?"),
                           {taskPk})
                      .toString(),
                  QStringLiteral("WU-"));
        // Status W followed by the bitmap in hex: a single zero byte.
        EXPECT_EQ(sql.exec(QStringLiteral("SELECT status || hex(chunk_bitmap) FROM task_file WHERE id=?"), {filePk})
                      .toString(),
                  QStringLiteral("W00"));
        // Six waiting rows for the seven steps of the catalogue. SetUp adds no archive policy, and
        // the archive step is the one refused further down.
        EXPECT_EQ(sql.exec(QStringLiteral("SELECT COUNT(*) FROM task_security_processing WHERE file_pk=? AND "
                                          "status='waiting'"),
                           {filePk})
                      .toInt(),
                  6);
    }
    const QJsonObject keys{{QStringLiteral("taskPk"), taskPk}, {QStringLiteral("filePk"), filePk}};

    QJsonObject summary = run(QStringLiteral("summary"), keys).value(QStringLiteral("data")).toObject();
    EXPECT_EQ(summary.value(QStringLiteral("status")).toString(), QStringLiteral("waiting"));
    // The summary gives the file's key as a string. QJsonValue compares the type too, so a plain
    // number would fail here.
    EXPECT_EQ(summary.value(QStringLiteral("filePk")), QJsonValue(QString::number(filePk)));

    // The same object serves two calls: the second replaces only the step name and keeps the
    // status, reason and details of the first.
    QJsonObject step = keys;
    step.insert(QStringLiteral("step"), QStringLiteral("hash"));
    step.insert(QStringLiteral("status"), QStringLiteral("done"));
    step.insert(QStringLiteral("reason"), QStringLiteral("hash_verified"));
    step.insert(QStringLiteral("details"), QJsonObject{{QStringLiteral("provider"), QStringLiteral("sha256")}});
    EXPECT_EQ(run(QStringLiteral("upsert-step"), step).value(QStringLiteral("data")).toObject(),
              (QJsonObject{{QStringLiteral("result"), true}}));
    step.insert(QStringLiteral("step"), QStringLiteral("archive"));
    // A refusal by the pipeline still ends with exit code 0; otherwise run() would return an empty
    // object and the result below would be missing.
    const QJsonObject refused = run(QStringLiteral("upsert-step"), step);
    EXPECT_FALSE(refused.value(QStringLiteral("ok")).toBool());
    // Comparing with QJsonValue(false) tells a real false from an absent key, which would be
    // Undefined.
    EXPECT_EQ(refused.value(QStringLiteral("data")).toObject().value(QStringLiteral("result")), QJsonValue(false));

    QJsonObject ledger = keys;
    ledger.insert(QStringLiteral("sha256"), QString::fromLatin1(kSha));
    EXPECT_TRUE(run(QStringLiteral("ledger-fact"), ledger).value(QStringLiteral("ok")).toBool());

    QJsonObject withTenant = keys;
    withTenant.insert(QStringLiteral("tenantId"), tenantId);
    const QJsonObject archive = run(QStringLiteral("archive-plan"), withTenant).value(QStringLiteral("data")).toObject();
    EXPECT_EQ(archive.value(QStringLiteral("decision")).toInt(), 2);
    EXPECT_EQ(archive.value(QStringLiteral("error")).toString(), QString());
    EXPECT_EQ(archive.value(QStringLiteral("configuration")).toObject().value(QStringLiteral("moduleKey")).toString(),
              QStringLiteral("archive"));

    // A refused freeze leaves nothing behind.
    const QJsonObject again = run(QStringLiteral("freeze-plan"), withTenant);
    EXPECT_FALSE(again.value(QStringLiteral("ok")).toBool());
    // The file got its plan from seed(true), so a second insert fails. Only the code up to the
    // colon is compared, as the rest of the text is not fixed here.
    EXPECT_TRUE(again.value(QStringLiteral("err")).toString().startsWith(QStringLiteral("security_plan_insert_failed:")));

    // A second task without plan receives the first file's plan and facts.
    const QJsonObject target = seed(false);
    const qint64 targetTask = target.value(QStringLiteral("taskPk")).toInteger();
    const qint64 targetFile =
        target.value(QStringLiteral("files")).toArray().at(0).toObject().value(QStringLiteral("filePk")).toInteger();
    // A known file without a plan has a source of its own, different from the
    // "missing_file_identity" of the bare skeleton.
    EXPECT_TRUE(run(QStringLiteral("summary"),
                    {{QStringLiteral("taskPk"), targetTask}, {QStringLiteral("filePk"), targetFile}})
                    .value(QStringLiteral("data"))
                    .toObject()
                    .value(QStringLiteral("source"))
                    .toString() == QStringLiteral("missing_file_plan"));
    const QJsonObject cloned = run(QStringLiteral("clone-plan"), {{QStringLiteral("srcTaskPk"), taskPk},
                                                                   {QStringLiteral("srcFilePk"), filePk},
                                                                   {QStringLiteral("dstTaskPk"), targetTask},
                                                                   {QStringLiteral("dstFilePk"), targetFile}});
    EXPECT_TRUE(cloned.value(QStringLiteral("ok")).toBool()) << cloned.value(QStringLiteral("err")).toString().toStdString();
    summary = run(QStringLiteral("summary"), {{QStringLiteral("taskPk"), targetTask}, {QStringLiteral("filePk"), targetFile}})
                  .value(QStringLiteral("data"))
                  .toObject();
    // Index 1 is the hash step, after transfer. No command ever reported a hash for the second
    // task, so "done" can only have come from the first file's fact.
    EXPECT_EQ(summary.value(QStringLiteral("steps")).toArray().at(1).toObject().value(QStringLiteral("status")).toString(),
              QStringLiteral("done"));
}

TEST_F(PipelineToolTest, SkeletonAndUsageErrors)
{
    const QJsonObject line = run(QStringLiteral("skeleton"));
    EXPECT_TRUE(line.value(QStringLiteral("ok")).toBool());
    EXPECT_EQ(line.value(QStringLiteral("data")).toObject().size(), 6);
    // The default of -1 makes a missing status fail instead of passing as 0.
    EXPECT_EQ(line.value(QStringLiteral("status")).toInt(-1), 0);
    int exitCode = 0;
    // An unknown command is a usage error with its own exit code, unlike a refused operation,
    // which exits 0 and says so in its line.
    run(QStringLiteral("no-such-command"), {}, &exitCode);
    EXPECT_EQ(exitCode, 2);
}

}  // namespace

}  // namespace pipeline_tool_test

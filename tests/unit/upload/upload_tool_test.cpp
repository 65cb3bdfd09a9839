// The upload commands of the test driver end to end: a database made by --init-db, a task seeded with ready
// files, and every command on the real services.
#include "upload_fixture.h"

#include "support/server_process.h"
#include "support/test_sql.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>

using namespace upload_test;

namespace {

// Drives the upload tool one command per process and checks its JSON answers against the rows and
// files it leaves behind. SetUp makes a configuration and a database, adds a tenant and the user
// alice, and writes a 9000 byte source file. Each test then seeds a task and carries on with the
// ids from that answer. State passes from one command to the next through the database and the
// data directory, so the steps of a test depend on their order.
class UploadToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so no command
        // starts on a half-made configuration.
        ASSERT_TRUE(server_.isValid());
        init_ = zulvas_test::initializeMinimalConfig(server_);
        ASSERT_TRUE(init_.failure.empty()) << init_.failure;
        zulvas_test::TestSql sql(init_.dbPath);
        QString err;
        // The insert yields the new tenant id, which is bound into alice's row below and later
        // forms part of the directory name in fileDir.
        tenantId = sql.exec("INSERT INTO tenant_corp(corp_id, name, created_at, updated_at) VALUES('corp-up','Up',1,1)",
                            {}, &err)
                       .toLongLong();
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        sql.exec("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                 "VALUES('corp-up',?,'alice',1,1)",
                 {tenantId}, &err);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        // In chunks of 4096 bytes this makes three: 4096, 4096 and a short last one of 808, so the
        // tests cover a file that is not a multiple of the chunk size.
        content = patternBytes(9000, 21);
        contentPath = QDir(server_.dataRoot()).filePath("../content.bin");
        // Leaving SetUp destroys f, which flushes and closes it, so the bytes are on disk before
        // another process reads them.
        QFile f(contentPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(content), content.size());
    }

    // Passes the input as one compact JSON argument, or no argument when it is empty, and returns
    // the object on the last line of standard output. Output that is not a JSON object comes back
    // as an empty object, so a check of "ok" then fails.
    QJsonObject run(const QString& command, const QJsonObject& in = {})
    {
        QProcess p;
        QStringList args{"-c", init_.configPath, command};
        if (!in.isEmpty())
            args << QString::fromUtf8(QJsonDocument(in).toJson(QJsonDocument::Compact));
        p.start(QStringLiteral(ZULVAS_PIPELINE_TOOL), args);
        // EXPECT rather than ASSERT, since GoogleTest's fatal assertions need a function that
        // returns void.
        EXPECT_TRUE(p.waitForFinished(60000));
        // Applies to refused commands too: they exit with 0 and report the refusal through "ok"
        // and "err".
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        // Trimming drops the final newline, without which the last element would be empty.
        // Splitting empty output still gives one element, so last() is valid.
        const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
        return QJsonDocument::fromJson(lines.last()).object();
    }
    static QString text(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

    // Builds the directory of the n-th file, counted from 1 and padded to six digits: 1 becomes
    // F000001. The fixed node-test part must match the srcNode given to seed-task.
    QString fileDir(const QJsonObject& task, int n)
    {
        return QStringLiteral("%1/task/node-test/tenant-%2/%3/F%4")
            .arg(server_.dataRoot())
            .arg(tenantId)
            .arg(task.value("taskId").toString())
            .arg(n, 6, 10, QLatin1Char('0'));
    }
    // The marker text keeps a missing file from comparing equal to an empty one.
    QByteArray readAll(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
    }

    zulvas_test::ServerProcess server_;
    zulvas_test::InitializedConfig init_;
    qint64 tenantId = 0;
    QByteArray content;
    QString contentPath;
};

TEST_F(UploadToolTest, ReadyFilesAreAssembledVerifiedAndResumed)
{
    // Both files share the same bytes and differ in name and hash scheme, so differences in the
    // checks below come from the scheme.
    const QJsonObject seeded = run(
        "seed-task",
        {{"username", "alice"},
         {"srcNode", "node-test"},
         {"files", QJsonArray{QJsonObject{{"name", "m.bin"}, {"chunkSize", 4096}, {"hashScheme", "chunk-merkle-v1"},
                                          {"content", contentPath}, {"ready", true}},
                              QJsonObject{{"name", "w.bin"}, {"chunkSize", 4096}, {"hashScheme", "whole-sha256-v0"},
                                          {"content", contentPath}, {"ready", true}}}}});
    ASSERT_TRUE(seeded.value("ok").toBool()) << text(seeded).toStdString();
    const QJsonObject task = seeded.value("data").toObject();
    const QJsonArray files = task.value("files").toArray();
    const qint64 merkle = files.at(0).toObject().value("filePk").toInteger();
    const qint64 whole = files.at(1).toObject().value("filePk").toInteger();
    const QString root = referenceMerkleRoot(content, 4096);
    {
        zulvas_test::TestSql sql(init_.dbPath);
        // One string checks eight columns: R, committed, 3 leaves, bitmap 07 (bits 0 to 2 set), 3
        // finished chunks, 1 and 1 for the matching roots, then 9000. The comparisons need their
        // parentheses because || binds tighter than = in SQLite, and a NULL in any part makes the
        // whole result NULL.
        EXPECT_EQ(sql.exec("SELECT status || manifest_state || manifest_leaf_count || hex(chunk_bitmap) || chunk_fin_cnt "
                           "|| (merkle_root_client=?) || (merkle_root_server=?) || size FROM task_file WHERE id=?",
                           {root, root, merkle})
                      .toString(),
                  QStringLiteral("Rcommitted307311") + QStringLiteral("9000"));
        EXPECT_EQ(sql.exec("SELECT COUNT(*) FROM task_file_chunk_hash WHERE file_pk=? AND verified_sha256=client_sha256",
                           {merkle})
                      .toInt(),
                  3);
        // The whole-file scheme has the same bitmap 07 but a legacy manifest state, and its client
        // hash is the SHA-256 of the entire content.
        EXPECT_EQ(sql.exec("SELECT status || manifest_state || hex(chunk_bitmap) || (sha256_client=?) FROM task_file "
                           "WHERE id=?",
                           {sha256Hex(content), whole})
                      .toString(),
                  QStringLiteral("Rlegacy071"));
        // The two expected entries are identical, so the order in which group_concat joins them
        // does not matter.
        EXPECT_EQ(sql.exec("SELECT group_concat(physical_size || manifest_state, ',') FROM content_artifact "
                           "WHERE artifact_type='chunk' AND file_pk IN (?,?)",
                           {merkle, whole})
                      .toString(),
                  QStringLiteral("9000committed,9000committed"));
    }
    // Chunk names count from 0, unlike file directories, so 000002 is the third chunk and starts
    // at 2 * 4096 = 8192.
    EXPECT_EQ(readAll(fileDir(task, 1) + "/chunk/000002"), content.mid(8192));

    QJsonObject line = run("assemble", {{"taskPk", task.value("taskPk")}, {"filePk", merkle}});
    ASSERT_TRUE(line.value("ok").toBool()) << text(line).toStdString();
    const QString method = line.value("data").toObject().value("method").toString();
    // Either method is accepted because a reflink depends on the file system under the data
    // directory; the bytes compared next must be the same.
    EXPECT_TRUE(method == "merge" || method == "reflink") << method.toStdString();
    EXPECT_EQ(readAll(fileDir(task, 1) + "/final"), content);

    line = run("verify-final", {{"filePk", merkle}, {"path", fileDir(task, 1) + "/final"}});
    ASSERT_TRUE(line.value("ok").toBool()) << text(line).toStdString();
    EXPECT_EQ(line.value("data").toObject(), (QJsonObject{{"sha256", sha256Hex(content)}, {"root", root}}));

    line = run("chunk-verified", {{"filePk", merkle}, {"chunkIdx", 1}});
    EXPECT_TRUE(line.value("data").toObject().value("verified").toBool()) << text(line).toStdString();
    // The whole-file scheme has no verified chunk to report: the answer is still ok, with verified
    // false.
    line = run("chunk-verified", {{"filePk", whole}, {"chunkIdx", 1}});
    EXPECT_TRUE(line.value("ok").toBool());
    EXPECT_FALSE(line.value("data").toObject().value("verified").toBool());

    // A chunk lost after its acknowledgement: resume reopens it, the re-upload is acknowledged again.
    ASSERT_TRUE(QFile::remove(fileDir(task, 1) + "/chunk/000001"));
    line = run("resume", {{"filePk", merkle}, {"finalizeReopen", 1}});
    ASSERT_TRUE(line.value("ok").toBool()) << text(line).toStdString();
    EXPECT_EQ(line.value("data").toObject().value("missingChunks").toArray(), (QJsonArray{1}));
    // The close below matters: ack-chunk runs in another process and must find the bytes written
    // out, not held in this buffer.
    QFile chunk(fileDir(task, 1) + "/chunk/000001");
    ASSERT_TRUE(chunk.open(QIODevice::WriteOnly));
    chunk.write(content.mid(4096, 4096));
    chunk.close();
    line = run("ack-chunk", {{"filePk", merkle}, {"chunkIdx", 1}, {"length", 4096}, {"sha256", sha256Hex(content.mid(4096, 4096))}});
    ASSERT_TRUE(line.value("ok").toBool()) << text(line).toStdString();
    EXPECT_EQ(line.value("data").toObject(),
              (QJsonObject{{"recordLeaf", true}, {"length", 4096}, {"sha256", sha256Hex(content.mid(4096, 4096))}}));

    line = run("manifest-verified", {{"filePk", merkle}, {"root", root}});
    EXPECT_TRUE(line.value("ok").toBool()) << text(line).toStdString();
    // Leaves of 1024 bytes give nine hashes instead of three, hence another root for the same
    // content.
    line = run("manifest-verified", {{"filePk", merkle}, {"root", referenceMerkleRoot(content, 1024)}});
    EXPECT_FALSE(line.value("ok").toBool());
    EXPECT_EQ(line.value("err").toString(), QStringLiteral("merkle_root_mismatch"));

    line = run("probe-copy");
    EXPECT_TRUE(line.value("ok").toBool()) << text(line).toStdString();
    EXPECT_FALSE(QFileInfo::exists(server_.dataRoot() + "/.reflink_probe"));
}

TEST_F(UploadToolTest, AManifestIsBuiltAcknowledgedAndCommittedThroughTheDriver)
{
    // Ten bytes in chunks of 4 give parts of 4, 4 and 2; mid() shortens the last one by itself.
    const QByteArray small = content.left(10);
    // With no content path or ready flag the size is stated here, and the chunks start out
    // unacknowledged.
    const QJsonObject seeded = run(
        "seed-task", {{"username", "alice"},
                      {"srcNode", "node-test"},
                      {"files", QJsonArray{QJsonObject{{"name", "s.bin"}, {"size", 10}, {"chunkSize", 4},
                                                       {"hashScheme", "chunk-merkle-v1"}}}}});
    ASSERT_TRUE(seeded.value("ok").toBool()) << text(seeded).toStdString();
    const QJsonObject task = seeded.value("data").toObject();
    const qint64 filePk = task.value("files").toArray().at(0).toObject().value("filePk").toInteger();
    QJsonArray leaves;
    for (int i = 0; i < 3; ++i) {
        const QByteArray part = small.mid(i * 4, 4);
        leaves.append(QJsonObject{{"chunkIdx", i}, {"chunkLength", part.size()}, {"chunkSha256", sha256Hex(part)}});
        // QFile does not create directories, so this open relies on seed-task having made the
        // chunk directory.
        QFile f(fileDir(task, 1) + QStringLiteral("/chunk/%1").arg(i, 6, 10, QLatin1Char('0')));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(part);
    }
    QJsonObject line = run("manifest-batch", {{"filePk", filePk}, {"chunks", leaves}});
    ASSERT_TRUE(line.value("ok").toBool()) << text(line).toStdString();
    EXPECT_EQ(line.value("data").toObject(),
              (QJsonObject{{"manifestState", "building"}, {"manifestLeafCount", 3}, {"chunkCnt", 3}}));
    // The leaves are known and the chunk files exist, yet the commit is refused until the chunks
    // are acknowledged. The same call succeeds at the end of the test.
    line = run("manifest-commit", {{"filePk", filePk}, {"leafCount", 3}, {"root", referenceMerkleRoot(small, 4)}});
    EXPECT_FALSE(line.value("ok").toBool());
    EXPECT_EQ(line.value("err").toString().toStdString(), "manifest_incomplete:chunks not acknowledged 0,1,2");
    for (int i = 0; i < 3; ++i) {
        const QByteArray part = small.mid(i * 4, 4);
        line = run("ack-chunk", {{"filePk", filePk}, {"chunkIdx", i}, {"length", part.size()}, {"sha256", sha256Hex(part)}});
        ASSERT_TRUE(line.value("ok").toBool()) << text(line).toStdString();
    }
    // The hash is right for the last two bytes and just the length is wrong: chunk 2 must hold 10
    // - 2 * 4 = 2 bytes.
    line = run("ack-chunk", {{"filePk", filePk}, {"chunkIdx", 2}, {"length", 4}, {"sha256", sha256Hex(small.mid(8))}});
    EXPECT_EQ(line.value("err").toString().toStdString(), "chunk_length_mismatch:chunkLength must be 2");
    line = run("manifest-commit", {{"filePk", filePk}, {"leafCount", 3}, {"root", referenceMerkleRoot(small, 4)}});
    ASSERT_TRUE(line.value("ok").toBool()) << text(line).toStdString();
    EXPECT_EQ(line.value("data").toObject().value("manifestState").toString(), QStringLiteral("committed"));
}

}  // namespace

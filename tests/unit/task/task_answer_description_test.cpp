// The upload road's real answers against their schemas in docs/openapi.json: the create, capabilities, a manifest
// batch, the acknowledgements, the commit and the sender's search. Every member a schema requires is in the
// answer, and every described member the answer has is of the described type, so the description cannot drift
// from the code.
#include "task_ops_fixture.h"

#include "approval/vyrn_approval.h"
#include "core/vyrn_common.h"
#include "support/approval_hooks.h"
#include "support/openapi_schema_check.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace task_answer_description_test {

namespace {

// Returns the 32 raw digest bytes, which root() concatenates into larger hash inputs; sha() gives
// the hex text used in JSON.
QByteArray rawSha(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

QString sha(const QByteArray& bytes)
{
    return QString::fromLatin1(rawSha(bytes).toHex());
}

// Writes v as eight bytes, most significant first: the loop fills from the last byte and shifts v
// down, so 10 becomes seven zero bytes followed by 0x0a.
QByteArray be64(quint64 v)
{
    QByteArray out(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8)
        out[i] = char(v & 0xff);
    return out;
}

// Holds one waiting task with one ten-byte file, plus helpers that derive the file's chunks,
// leaves and tree root from content. All of them count on the same cut: "0123", "4567" and "89".
class TaskAnswerDescription : public TaskOpsTest {
protected:
    void SetUp() override
    {
        TaskOpsTest::SetUp();
        schemas = zulvas_test::describedSchemas();
        // With no schemas loaded the checks would have nothing to compare with, so this fatal
        // failure in SetUp keeps the test body from running.
        ASSERT_FALSE(schemas.isEmpty());
        taskPk = sendTask(QStringLiteral("T-D"), {{"status", "W"}});
        // The numbers must agree with content: 10 bytes in chunks of 4 give 3 chunks, the last of
        // 2 bytes. The state is still "building" because the manifest leaves arrive later, through
        // the service.
        addFile(taskPk, {{"file_id", "F000001"},
                         {"name", "plans.bin"},
                         {"size", 10},
                         {"chunk_size", 4},
                         {"chunk_cnt", 3},
                         {"hash_scheme", "chunk-merkle-v1"},
                         {"manifest_state", "building"}});
    }

    void TearDown() override
    {
        // The hooks are set through a static call and outlive the fixture object, so they are
        // cleared here or they would carry over into the next test.
        VyrnApprovalService::setHooksForTesting({});
        TaskOpsTest::TearDown();
    }

    // What a create needs besides the users: the approval hooks and a fallback policy whose level needs no approver
    // named by the sender.
    void allowCreates()
    {
        zulvas_test::installApprovalHooks();
        insertRow(QStringLiteral("approval_workflow_policy"),
                  {{QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                   {QStringLiteral("tenant_id"), tenantId},
                   {QStringLiteral("policy_id"), QStringLiteral("default")},
                   {QStringLiteral("scope_type"), QStringLiteral("enterprise")},
                   {QStringLiteral("scenario_key"), QStringLiteral("default")},
                   {QStringLiteral("levels_json"), QStringLiteral(R"([{"actorType":"role","actorRef":"admin"}])")},
                   {QStringLiteral("updated_at"), 1}});
    }

    // mid() stops at the end of the data, so part(2) is the two bytes "89" and not four.
    QByteArray part(int i) const { return content.mid(i * 4, 4); }
    // Writes chunk i to the path taskChunkPath gives for this node, tenant, task and file. A fatal
    // assertion in here leaves only this helper; the calling test goes on.
    void store(int i)
    {
        const QString path = taskChunkPath(cfg, QStringLiteral("node-a"), tenantKey(tenantId), QStringLiteral("T-D"),
                                           QStringLiteral("F000001"), i);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(part(i)), part(i).size());
    }
    // One manifest entry for chunk i. The batch sends it as it is, and each acknowledgement reuses
    // it with the task and file ids added, so both calls state the same length and hash.
    QJsonObject leaf(int i) const
    {
        return {{"chunkIdx", i}, {"chunkLength", part(i).size()}, {"chunkSha256", sha(part(i))}};
    }
    // Computes independently of the service the root that the commit has to name. The first byte
    // of each hashed text tells its kind: 0 for a leaf, 1 for an inner node, 2 for the final root,
    // so one kind cannot pass for another.
    QString root() const
    {
        QList<QByteArray> level;
        // A leaf covers its index, its length and the raw chunk hash: 1 + 8 + 8 + 32 = 49 bytes.
        // For the last chunk the index is 2 and the length 2.
        for (int i = 0; i < 3; ++i)
            level << rawSha(QByteArray(1, '\0') + be64(i) + be64(part(i).size()) + rawSha(part(i)));
        const QByteArray left = rawSha(QByteArray(1, '\x01') + level[0] + level[1]);
        // Three leaves leave the last without a partner, so it is paired with itself.
        const QByteArray right = rawSha(QByteArray(1, '\x01') + level[2] + level[2]);
        const QByteArray tree = rawSha(QByteArray(1, '\x01') + left + right);
        // The final hash binds the tree to the file size 10, the chunk size 4 and the leaf count
        // 3, so the same tree under another cut gives another root.
        return QString::fromLatin1(
            rawSha(QByteArray(1, '\x02') + "VYR-UPLOAD-MERKLE-V1" + be64(10) + be64(4) + be64(3) + tree).toHex());
    }

    QJsonObject schemas;
    QByteArray content = QByteArrayLiteral("0123456789");
    qint64 taskPk = 0;
};

TEST_F(TaskAnswerDescription, TheUploadRoadAnswersWhatItsSchemasDescribe)
{
    zulvas_test::SchemaCheck checker(schemas);
    struct Step {
        const char* schema;
        Answer answer;
    };
    // The calls run as the list is built, in the order of an upload: manifest leaves, chunks with
    // their acknowledgements, then the commit. The schema checks come afterwards, on the stored
    // answers.
    std::vector<Step> steps;
    steps.push_back({"UploadCapabilities", call(&VyrnTaskService::uploadCapabilities, alice, {})});
    steps.push_back({"ManifestState",
                     call(&VyrnTaskService::chunkManifestBatch, alice,
                          {{"taskId", "T-D"}, {"fileId", "F000001"}, {"chunks", QJsonArray{leaf(0), leaf(1), leaf(2)}}})});
    for (int i = 0; i < 3; ++i) {
        // The chunk is on disk before its acknowledgement is sent.
        store(i);
        QJsonObject body = leaf(i);
        body.insert("taskId", "T-D");
        body.insert("fileId", "F000001");
        steps.push_back({"Acknowledged", call(&VyrnTaskService::sendAck, alice, body)});
    }
    // The leaf count and root must fit the three leaves sent in the batch above.
    steps.push_back({"ManifestState", call(&VyrnTaskService::chunkManifestCommit, alice,
                                           {{"taskId", "T-D"},
                                            {"fileId", "F000001"},
                                            {"manifestLeafCount", 3},
                                            {"merkleRoot", root()}})});
    steps.push_back({"TaskPage", call(&VyrnTaskService::sendSrh, alice, {{"kw", "T-D"}})});

    for (const Step& step : steps) {
        // A refused call ends the test here with its error text, since its body is not the one the
        // schema describes. A schema mismatch below only records a failure, so the remaining steps
        // are still checked.
        ASSERT_EQ(step.answer.status, 200) << step.schema << ": " << step.answer.err.toStdString();
        const QStringList problems = checker.check(QString::fromLatin1(step.schema), step.answer.body);
        EXPECT_TRUE(problems.isEmpty()) << step.schema << ":\n  " << problems.join(QStringLiteral("\n  ")).toStdString()
                                        << "\n  answer: "
                                        << QJsonDocument(step.answer.body).toJson(QJsonDocument::Compact).toStdString();
    }
    // The search found the task, so its row and file rows were checked too.
    const QJsonArray rows = steps.back().answer.body.value("rows").toArray();
    // Fatal, because rows[0] is read next. An empty list would also satisfy a schema for rows
    // without checking a single one.
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toObject().value("fileList").toArray().size(), 1);
}

TEST_F(TaskAnswerDescription, TheCreateAnswersWhatItsSchemaDescribes)
{
    allowCreates();
    // With 4096-byte chunks the 5000-byte file spans two chunks, 4096 and 904 bytes.
    cfg.transfer.chunkSize = 4096;
    // The totals match the entries: two files, 5000 + 10 = 5010 bytes. One file names the chunk
    // scheme and carries no hash, the other gives a whole-file hash, so both forms of entry are
    // covered.
    const QJsonObject request{
        {"recipients", QJsonArray{"bob"}},
        {"subject", "Plans"},
        {"fileList", QJsonObject{{"fileCnt", 2},
                                 {"totalSize", 5010},
                                 {"fileList", QJsonArray{QJsonObject{{"name", "plans.bin"},
                                                                     {"size", 5000},
                                                                     {"hashScheme", "chunk-merkle-v1"}},
                                                         QJsonObject{{"name", "notes.txt"},
                                                                     {"size", 10},
                                                                     {"sha256", sha("0123456789")}}}}}}};
    zulvas_test::SchemaCheck checker(schemas);
    // The request is one the description accepts, and the answer one it describes.
    EXPECT_TRUE(checker.check(QStringLiteral("TaskCreateRequest"), request).isEmpty());
    const Answer a = call(&VyrnTaskService::sendAdd, alice, request);
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    const QStringList problems = checker.check(QStringLiteral("TaskCreated"), a.body);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QStringLiteral("\n  ")).toStdString() << "\n  answer: "
                                    << QJsonDocument(a.body).toJson(QJsonDocument::Compact).toStdString();
    // Both requested files must come back, as an empty list could pass the schema check.
    EXPECT_EQ(a.body.value("files").toArray().size(), 2);
}

// Feeds the checker answers with known faults. If it accepted everything, the other tests here
// would pass without proving anything.
TEST_F(TaskAnswerDescription, TheCheckRefusesAnAnswerThatDoesNotMatch)
{
    zulvas_test::SchemaCheck checker(schemas);
    // A null problem means the answer must be accepted; otherwise the text must occur among the
    // reported problems.
    struct Case {
        const char* schema;
        QJsonObject answer;
        const char* problem;
    };
    const QJsonObject good{{"chunkSize", 4}, {"manifestBatchLimit", 128}, {"preferredHashScheme", "chunk-merkle-v1"},
                           {"supportedHashSchemes", QJsonArray{"chunk-merkle-v1"}}};
    QJsonObject missing = good;
    missing.remove("chunkSize");
    QJsonObject wrongType = good;
    wrongType.insert("manifestBatchLimit", "128");
    // Qt keeps JSON numbers readable as doubles, so a check for "is a number" would let 4.5
    // through; the integer check must not.
    QJsonObject fraction = good;
    fraction.insert("chunkSize", 4.5);
    // The root of 64 capital A's has the right length and only hex digits, but toHex() writes
    // lower case, so the letter case is what must be refused. The last case shows that a fault
    // inside an array element is reported with its index.
    const Case cases[] = {
        {"UploadCapabilities", good, nullptr},
        {"UploadCapabilities", missing, "no member chunkSize"},
        {"UploadCapabilities", wrongType, "manifestBatchLimit: not an integer"},
        {"UploadCapabilities", fraction, "chunkSize: not an integer"},
        {"ManifestState",
         {{"taskId", "T"}, {"fileId", "F"}, {"manifestState", "committed"}, {"merkleRoot", QString(64, 'A')}},
         "merkleRoot: does not match"},
        {"TaskPage", {{"rows", QJsonArray{QJsonObject{{"status", "W"}}}}, {"total", 1}}, "rows[0]: no member taskId"},
    };
    for (const Case& c : cases) {
        const QStringList problems = checker.check(QString::fromLatin1(c.schema), c.answer);
        if (!c.problem) {
            EXPECT_TRUE(problems.isEmpty()) << problems.join(QLatin1Char('\n')).toStdString();
            continue;
        }
        // Looks for the text within the joined problems, so further problems in the same answer do
        // not fail the case.
        EXPECT_TRUE(problems.join(QLatin1Char('\n')).contains(QString::fromLatin1(c.problem)))
            << c.schema << ": " << problems.join(QLatin1Char('\n')).toStdString();
    }
}

}  // namespace

}  // namespace task_answer_description_test

// The upload road's real answers against their schemas in docs/openapi.json: the create, capabilities, a manifest
// batch, the acknowledgements, the commit and the sender's search. Every member a schema requires is in the answer, and every
// described member the answer has is of the described type, so the description cannot drift from the code.
#include "task_ops_fixture.h"

#include "approval/vyrn_approval.h"
#include "core/vyrn_common.h"
#include "support/approval_hooks.h"
#include "zulvas_test_paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {

QByteArray rawSha(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

QString sha(const QByteArray& bytes)
{
    return QString::fromLatin1(rawSha(bytes).toHex());
}

QByteArray be64(quint64 v)
{
    QByteArray out(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8)
        out[i] = char(v & 0xff);
    return out;
}

// Checks a value against a schema of the description: $ref, type, required members, described members, array
// items, enum and pattern. Every mismatch is one line in the list.
class SchemaCheck {
public:
    explicit SchemaCheck(QJsonObject schemas) : schemas_(std::move(schemas)) {}

    QStringList check(const QString& name, const QJsonValue& value)
    {
        problems_.clear();
        visit(QJsonObject{{QStringLiteral("$ref"), QStringLiteral("#/components/schemas/") + name}}, value, name);
        return problems_;
    }

private:
    void visit(QJsonObject schema, const QJsonValue& value, const QString& where)
    {
        const QString ref = schema.value(QStringLiteral("$ref")).toString();
        if (!ref.isEmpty()) {
            const QString name = ref.section(QLatin1Char('/'), -1);
            if (!schemas_.contains(name)) {
                problems_ << where + QStringLiteral(": no schema ") + name;
                return;
            }
            schema = schemas_.value(name).toObject();
        }
        const QString type = schema.value(QStringLiteral("type")).toString();
        if (type == QLatin1String("object")) {
            if (!value.isObject()) {
                problems_ << where + QStringLiteral(": not an object");
                return;
            }
            const QJsonObject object = value.toObject();
            for (const QJsonValue& required : schema.value(QStringLiteral("required")).toArray()) {
                if (!object.contains(required.toString()))
                    problems_ << where + QStringLiteral(": no member ") + required.toString();
            }
            const QJsonObject properties = schema.value(QStringLiteral("properties")).toObject();
            for (auto it = properties.constBegin(); it != properties.constEnd(); ++it) {
                if (object.contains(it.key()))
                    visit(it.value().toObject(), object.value(it.key()), where + QLatin1Char('.') + it.key());
            }
        } else if (type == QLatin1String("array")) {
            if (!value.isArray()) {
                problems_ << where + QStringLiteral(": not an array");
                return;
            }
            const QJsonArray items = value.toArray();
            for (qsizetype i = 0; i < items.size(); ++i)
                visit(schema.value(QStringLiteral("items")).toObject(), items[i],
                      where + QStringLiteral("[%1]").arg(i));
        } else if (type == QLatin1String("string")) {
            if (!value.isString()) {
                problems_ << where + QStringLiteral(": not a string");
                return;
            }
            const QString pattern = schema.value(QStringLiteral("pattern")).toString();
            if (!pattern.isEmpty() && !QRegularExpression(pattern).match(value.toString()).hasMatch())
                problems_ << where + QStringLiteral(": does not match ") + pattern;
            const QJsonArray values = schema.value(QStringLiteral("enum")).toArray();
            if (!values.isEmpty() && !values.contains(value))
                problems_ << where + QStringLiteral(": not one of the listed values");
        } else if (type == QLatin1String("integer")) {
            if (!value.isDouble() || value.toDouble() != double(qint64(value.toDouble())))
                problems_ << where + QStringLiteral(": not an integer");
        } else if (type == QLatin1String("number")) {
            if (!value.isDouble())
                problems_ << where + QStringLiteral(": not a number");
        } else if (type == QLatin1String("boolean")) {
            if (!value.isBool())
                problems_ << where + QStringLiteral(": not a boolean");
        }
    }

    QJsonObject schemas_;
    QStringList problems_;
};

class TaskAnswerDescription : public TaskOpsTest {
protected:
    void SetUp() override
    {
        TaskOpsTest::SetUp();
        QFile file(QStringLiteral(ZULVAS_SOURCE_DIR "/docs/openapi.json"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        schemas = QJsonDocument::fromJson(file.readAll())
                      .object()
                      .value(QStringLiteral("components"))
                      .toObject()
                      .value(QStringLiteral("schemas"))
                      .toObject();
        ASSERT_FALSE(schemas.isEmpty());
        taskPk = sendTask(QStringLiteral("T-D"), {{"status", "W"}});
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

    QByteArray part(int i) const { return content.mid(i * 4, 4); }
    void store(int i)
    {
        const QString path = taskChunkPath(cfg, QStringLiteral("node-a"), tenantKey(tenantId), QStringLiteral("T-D"),
                                           QStringLiteral("F000001"), i);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(part(i)), part(i).size());
    }
    QJsonObject leaf(int i) const
    {
        return {{"chunkIdx", i}, {"chunkLength", part(i).size()}, {"chunkSha256", sha(part(i))}};
    }
    QString root() const
    {
        QList<QByteArray> level;
        for (int i = 0; i < 3; ++i)
            level << rawSha(QByteArray(1, '\0') + be64(i) + be64(part(i).size()) + rawSha(part(i)));
        const QByteArray left = rawSha(QByteArray(1, '\x01') + level[0] + level[1]);
        const QByteArray right = rawSha(QByteArray(1, '\x01') + level[2] + level[2]);
        const QByteArray tree = rawSha(QByteArray(1, '\x01') + left + right);
        return QString::fromLatin1(
            rawSha(QByteArray(1, '\x02') + "VYR-UPLOAD-MERKLE-V1" + be64(10) + be64(4) + be64(3) + tree).toHex());
    }

    QJsonObject schemas;
    QByteArray content = QByteArrayLiteral("0123456789");
    qint64 taskPk = 0;
};

TEST_F(TaskAnswerDescription, TheUploadRoadAnswersWhatItsSchemasDescribe)
{
    SchemaCheck checker(schemas);
    struct Step {
        const char* schema;
        Answer answer;
    };
    std::vector<Step> steps;
    steps.push_back({"UploadCapabilities", call(&VyrnTaskService::uploadCapabilities, alice, {})});
    steps.push_back({"ManifestState",
                     call(&VyrnTaskService::chunkManifestBatch, alice,
                          {{"taskId", "T-D"}, {"fileId", "F000001"}, {"chunks", QJsonArray{leaf(0), leaf(1), leaf(2)}}})});
    for (int i = 0; i < 3; ++i) {
        store(i);
        QJsonObject body = leaf(i);
        body.insert("taskId", "T-D");
        body.insert("fileId", "F000001");
        steps.push_back({"Acknowledged", call(&VyrnTaskService::sendAck, alice, body)});
    }
    steps.push_back({"ManifestState", call(&VyrnTaskService::chunkManifestCommit, alice,
                                           {{"taskId", "T-D"},
                                            {"fileId", "F000001"},
                                            {"manifestLeafCount", 3},
                                            {"merkleRoot", root()}})});
    steps.push_back({"TaskPage", call(&VyrnTaskService::sendSrh, alice, {{"kw", "T-D"}})});

    for (const Step& step : steps) {
        ASSERT_EQ(step.answer.status, 200) << step.schema << ": " << step.answer.err.toStdString();
        const QStringList problems = checker.check(QString::fromLatin1(step.schema), step.answer.body);
        EXPECT_TRUE(problems.isEmpty()) << step.schema << ":\n  " << problems.join(QStringLiteral("\n  ")).toStdString()
                                        << "\n  answer: "
                                        << QJsonDocument(step.answer.body).toJson(QJsonDocument::Compact).toStdString();
    }
    // The search found the task, so its row and file rows were checked too.
    const QJsonArray rows = steps.back().answer.body.value("rows").toArray();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].toObject().value("fileList").toArray().size(), 1);
}

TEST_F(TaskAnswerDescription, TheCreateAnswersWhatItsSchemaDescribes)
{
    allowCreates();
    cfg.transfer.chunkSize = 4096;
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
    SchemaCheck checker(schemas);
    // The request is one the description accepts, and the answer one it describes.
    EXPECT_TRUE(checker.check(QStringLiteral("TaskCreateRequest"), request).isEmpty());
    const Answer a = call(&VyrnTaskService::sendAdd, alice, request);
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    const QStringList problems = checker.check(QStringLiteral("TaskCreated"), a.body);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QStringLiteral("\n  ")).toStdString() << "\n  answer: "
                                    << QJsonDocument(a.body).toJson(QJsonDocument::Compact).toStdString();
    EXPECT_EQ(a.body.value("files").toArray().size(), 2);
}

TEST_F(TaskAnswerDescription, TheCheckRefusesAnAnswerThatDoesNotMatch)
{
    SchemaCheck checker(schemas);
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
    QJsonObject fraction = good;
    fraction.insert("chunkSize", 4.5);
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
        EXPECT_TRUE(problems.join(QLatin1Char('\n')).contains(QString::fromLatin1(c.problem)))
            << c.schema << ": " << problems.join(QLatin1Char('\n')).toStdString();
    }
}

}  // namespace

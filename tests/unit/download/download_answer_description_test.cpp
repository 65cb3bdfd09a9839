// The download road's real answers against their schemas in docs/openapi.json: the file's state, the session's
// authorization and the download operation's create, poll and authorize, for a plain and an encrypted file.
#include "download_fixture.h"

#include "support/openapi_schema_check.h"
#include "support/test_sql.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The bool parameter picks the storage form of the file, true for encrypted. Request bodies are
// checked against the schemas as well as answers, so a step cannot pass with a body the
// description would refuse.
class DownloadAnswerDescription : public DownloadTest, public ::testing::WithParamInterface<bool> {
protected:
    // The base setup has to come first: addBob writes through the connection it opens and uses the
    // tenant id it stores.
    void SetUp() override
    {
        DownloadTest::SetUp();
        schemas = zulvas_test::describedSchemas();
        ASSERT_FALSE(schemas.isEmpty());
        bob = addBob();
        ASSERT_GT(bob.userId, 0);
    }

    // A file delivered to bob and scanned clean.
    StoredTestFile delivered(bool encrypted)
    {
        return addDeliveredToBob(testBytes(3000, 3), encrypted);
    }

    // One call of the road. The route is just a label for failure messages, since the service
    // method is called directly; request and answer are schema names, looked up in the loaded
    // schemas.
    struct Step {
        const char* route;
        const char* request;
        const char* answer;
        QJsonObject body;
    };
    using Op = QJsonObject (VyrnTaskService::*)(const AuthUser&, const QJsonObject&, QString*, int*);
    // Checks the body, calls the method as bob on a fresh service, then checks status and answer.
    // The expectations are non-fatal, so the answer is returned even after a mismatch and later
    // steps still report their own.
    QJsonObject run(const Step& step, Op op)
    {
        zulvas_test::SchemaCheck checker(schemas);
        const QStringList asked = checker.check(QString::fromLatin1(step.request), step.body);
        EXPECT_TRUE(asked.isEmpty()) << step.route << " request: " << asked.join(QLatin1Char('\n')).toStdString();
        VyrnTaskService service(config(), conn());
        QString err;
        int status = 0;
        const QJsonObject answer = (service.*op)(bob, step.body, &err, &status);
        EXPECT_EQ(status, 200) << step.route << ": " << err.toStdString();
        const QStringList problems = checker.check(QString::fromLatin1(step.answer), answer);
        EXPECT_TRUE(problems.isEmpty()) << step.route << ":\n  " << problems.join(QStringLiteral("\n  ")).toStdString()
                                        << "\n  answer: "
                                        << QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString();
        return answer;
    }

    QJsonObject schemas;
    AuthUser bob;
};

TEST_P(DownloadAnswerDescription, TheDownloadRoadAnswersWhatItsSchemasDescribe)
{
    const StoredTestFile f = delivered(GetParam());
    const QJsonObject file{{"taskId", f.taskId}, {"fileId", f.fileId}};
    run({"task-download/state", "DownloadFileRequest", "DownloadState", file},
        &VyrnTaskService::taskFileDownloadState);
    run({"task-download/authorize", "DownloadAuthorizeRequest", "DownloadAuthorized", file},
        &VyrnTaskService::taskFileDownloadAuthorize);

    // Create takes the same two ids plus the platform, so it works on a copy and leaves the shared
    // body unchanged for the later steps.
    QJsonObject create = file;
    create.insert("platform", "BROWSER");
    const QJsonObject op = run({"operations/create", "DownloadOperationCreateRequest", "DownloadOperation", create},
                               &VyrnTaskService::taskFileDownloadOperationCreate);
    // Poll and authorize must name the operation just created, so its id and generation are
    // carried over from the create answer. These two steps therefore cannot run before create.
    QJsonObject opBody = file;
    opBody.insert("operationId", op.value("operationId"));
    opBody.insert("generation", op.value("generation"));
    run({"operations/state", "DownloadOperationRequest", "DownloadOperation", opBody},
        &VyrnTaskService::taskFileDownloadOperationState);
    const QJsonObject authorized = run({"operations/authorize", "DownloadOperationRequest", "DownloadOperation", opBody},
                                       &VyrnTaskService::taskFileDownloadOperationAuthorize);
    // The authorize answer was the full one, with the path the description names.
    EXPECT_TRUE(authorized.value("deliveryUrl").toString().startsWith("/file-channel/v1/task-download/"))
        << QJsonDocument(authorized).toJson(QJsonDocument::Compact).toStdString();
}

// The generator turns false into the suffix Plain and true into Encrypted, so a failing case shows
// its storage form by name.
INSTANTIATE_TEST_SUITE_P(PlainAndEncrypted, DownloadAnswerDescription, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Encrypted") : std::string("Plain");
                         });

}  // namespace

// A preview's answers against the Preview schema of docs/openapi.json: open (the object form and the written text
// the route sends) and status, from requests the request schemas accept.
#include "preview_fixture.h"

#include "support/openapi_schema_check.h"

#include <QJsonDocument>

namespace preview_test
{
namespace
{

// Opens a task file preview as bob and checks both the request objects and the answers against the
// described schemas. The fixture loads the schemas and adds the file; the single test then opens
// it twice, as an object and as text, and feeds the previewId of the text into the status call.
class PreviewAnswerDescription : public PreviewTest
{
  protected:
    void SetUp() override
    {
        // The base fixture comes first because addTask and addFile work on what it sets up. The
        // file is the F000001 that the request names.
        PreviewTest::SetUp();
        schemas = zulvas_test::describedSchemas();
        ASSERT_FALSE(schemas.isEmpty());
        addFile(addTask({}), "T1", {});
    }
    void expectDescribed(const char* what, const char* schema, const QJsonObject& value)
    {
        const QStringList problems = zulvas_test::SchemaCheck(schemas).check(QString::fromLatin1(schema), value);
        EXPECT_TRUE(problems.isEmpty()) << what << ":\n  " << problems.join(QStringLiteral("\n  ")).toStdString()
                                        << "\n  value: "
                                        << QJsonDocument(value).toJson(QJsonDocument::Compact).toStdString();
    }

    QJsonObject schemas;
};

TEST_F(PreviewAnswerDescription, OpenAndStatusAnswerWhatThePreviewSchemaDescribes)
{
    const QJsonObject request{{"sourceType", "task"}, {"corpId", "C1"}, {"taskId", "T1"}, {"fileId", "F000001"}};
    expectDescribed("open request", "PreviewOpenRequest", request);

    QString err;
    int status = 200;
    const QJsonObject opened = service().open(user(bob), request, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    expectDescribed("open", "Preview", opened);

    status = 200;
    const QByteArray text = service().openText(user(bob), request, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // The written text wraps the preview in a data member. Text that fails to parse gives an empty
    // object, which the next check catches.
    const QJsonObject written = QJsonDocument::fromJson(text).object().value("data").toObject();
    ASSERT_FALSE(written.isEmpty()) << text.toStdString();
    expectDescribed("open as the route writes it", "Preview", written);

    // The id comes from the parsed text, so status must find a preview by what a client would have
    // read.
    const QJsonObject statusRequest{{"previewId", written.value("previewId")}};
    expectDescribed("status request", "PreviewStatusRequest", statusRequest);
    status = 200;
    const QJsonObject again = service().status(user(bob), statusRequest, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    expectDescribed("status", "Preview", again);
    EXPECT_EQ(again.value("state").toString(), "ready");
}

}  // namespace
}  // namespace preview_test

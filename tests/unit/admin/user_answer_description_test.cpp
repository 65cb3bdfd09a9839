// A user's creation against its schemas in docs/openapi.json: the request the UserCreateRequest schema accepts,
// answered with the row the User schema describes.
#include "user_admin_fixture.h"

#include "support/openapi_schema_check.h"

#include <QJsonDocument>

namespace {

using admin_test::Result;
using admin_test::UserAdminTest;

// Creates one user through the service and holds both sides to the published schemas: the request
// before it is sent, the answered row after it. A change to either the code or the description
// that the other does not follow fails here.
class UserAnswerDescription : public UserAdminTest {};

TEST_F(UserAnswerDescription, CreateAnswersWhatTheUserSchemaDescribes)
{
    const QJsonObject schemas = zulvas_test::describedSchemas();
    ASSERT_FALSE(schemas.isEmpty());
    zulvas_test::SchemaCheck checker(schemas);
    const QJsonObject request{{"username", "newcomer"},
                              {"passwd", "Good-pass1"},
                              {"name", "New Comer"},
                              {"email", "n@example.com"},
                              {"mobile", "13800138000"}};
    // Checked first, so that a later success shows the service accepting a request that the
    // description allows.
    EXPECT_TRUE(checker.check(QStringLiteral("UserCreateRequest"), request).isEmpty());
    const Result r = create(request, admin());
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // The checker returns its findings as texts, which are printed with the answer on failure.
    const QStringList problems = checker.check(QStringLiteral("User"), r.data);
    EXPECT_TRUE(problems.isEmpty()) << problems.join(QStringLiteral("\n  ")).toStdString() << "\n  answer: "
                                    << QJsonDocument(r.data).toJson(QJsonDocument::Compact).toStdString();
    EXPECT_EQ(r.data.value("username").toString(), QStringLiteral("newcomer"));
}

}  // namespace

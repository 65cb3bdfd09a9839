// The sign-in's real answers against the Session schema of docs/openapi.json: a password login that signs in, and
// one that asks for a password change first, both from a request the LoginRequest schema accepts.
#include "auth/vyrn_session_service.h"

#include "support/openapi_schema_check.h"
#include "unit/auth/login_fixture.h"

#include <QJsonDocument>

namespace {

class LoginAnswerDescription : public LoginDbTest {
protected:
    void SetUp() override
    {
        LoginDbTest::SetUp();
        schemas = zulvas_test::describedSchemas();
        ASSERT_FALSE(schemas.isEmpty());
        aliceId = addUserWithPassword(QStringLiteral("alice"), QStringLiteral("right-pass1"), QStringLiteral("admin"));
    }

    QJsonObject schemas;
    qint64 aliceId = 0;
};

TEST_F(LoginAnswerDescription, LoginAnswersWhatTheSessionSchemaDescribes)
{
    struct Case {
        const char* name;
        const char* prepare;  // SQL run before the login, or nullptr
        bool token;
    };
    const Case cases[] = {
        {"signed in", nullptr, true},
        {"password change first", "UPDATE app_user SET must_change_password=1 WHERE id=?", false},
    };
    zulvas_test::SchemaCheck checker(schemas);
    const QJsonObject request{{"corpId", "C1"}, {"username", "alice"}, {"passwd", "right-pass1"}};
    EXPECT_TRUE(checker.check(QStringLiteral("LoginRequest"), request).isEmpty());
    for (const Case& c : cases) {
        if (c.prepare)
            run(QString::fromLatin1(c.prepare), {aliceId});
        QString err;
        int status = 0;
        const QJsonObject answer = VyrnAuthSessionService(config).login(request, QStringLiteral("10.1.2.3"), &err, &status);
        ASSERT_EQ(status, 200) << c.name << ": " << err.toStdString();
        EXPECT_EQ(answer.contains("token"), c.token) << c.name;
        const QStringList problems = checker.check(QStringLiteral("Session"), answer);
        EXPECT_TRUE(problems.isEmpty()) << c.name << ":\n  " << problems.join(QStringLiteral("\n  ")).toStdString()
                                        << "\n  answer: "
                                        << QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString();
    }
}

}  // namespace

// The extract code verification the download authorization runs is the library's, installed at start-up: without
// one the call is refused with a server error, never taken as a verified code; with one its answer passes through.
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "policy/vyrn_file_policy.h"

#include <gtest/gtest.h>

namespace {

TEST(ExtractCodeVerifierHook, WithoutAnInstalledVerifierTheCodeIsRefusedAsAServerError)
{
    installExtractCodeVerifier({});
    VyrnConfig config;
    AuthUser user;
    QString err;
    int status = 200;
    const QJsonObject answer = verifyShareExtractCode(config, QSqlDatabase(), user,
                                                      QJsonObject{{QStringLiteral("policyId"), QStringLiteral("P")}},
                                                      &err, &status);
    EXPECT_TRUE(answer.isEmpty());
    EXPECT_EQ(err, QStringLiteral("extract_code_verifier_not_installed"));
    EXPECT_EQ(status, 500);
}

TEST(ExtractCodeVerifierHook, TheInstalledVerifierAnswers)
{
    QJsonObject seen;
    installExtractCodeVerifier([&seen](const VyrnConfig&, const QSqlDatabase&, const AuthUser& user,
                                       const QJsonObject& body, QString*, int* status) {
        seen = body;
        *status = 200;
        return QJsonObject{{QStringLiteral("grantId"), QStringLiteral("G-%1").arg(user.userId)}};
    });
    VyrnConfig config;
    AuthUser user;
    user.userId = 7;
    QString err;
    int status = 0;
    const QJsonObject answer = verifyShareExtractCode(config, QSqlDatabase(), user,
                                                      QJsonObject{{QStringLiteral("policyId"), QStringLiteral("P")}},
                                                      &err, &status);
    installExtractCodeVerifier({});
    EXPECT_EQ(answer.value(QStringLiteral("grantId")).toString(), QStringLiteral("G-7"));
    EXPECT_EQ(seen.value(QStringLiteral("policyId")).toString(), QStringLiteral("P"));
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(err.isEmpty());
}

}  // namespace

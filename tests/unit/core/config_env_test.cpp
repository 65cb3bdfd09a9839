// Removal of key-service credential variables: the value must be gone from getenv, from the bytes getenv pointed
// at, and from /proc/self/environ of a process that inherited it at exec time.
#include "core/vyrn_config.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

QByteArray procEnviron()
{
    QFile f(QStringLiteral("/proc/self/environ"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(ConfigScrub, OverwritesValueBeforeUnsetting)
{
    ::setenv("ZVT_SCRUB_HEAP", "heap-secret-value", 1);
    const char* seen = std::getenv("ZVT_SCRUB_HEAP");
    ASSERT_NE(seen, nullptr);
    const size_t len = std::strlen(seen);
    // setenv keeps its "NAME=value" allocation alive after unsetenv, so the old pointer may be read.
    scrubEnvironmentVariable(QStringLiteral("  ZVT_SCRUB_HEAP "));
    EXPECT_EQ(std::getenv("ZVT_SCRUB_HEAP"), nullptr);
    EXPECT_EQ(std::string(len, '\0'), std::string(seen, len));
}

TEST(ConfigScrub, HarmlessNames)
{
    ::setenv("ZVT_SCRUB_A", "value-a", 1);
    scrubEnvironmentVariable(QString());
    scrubEnvironmentVariable(QStringLiteral("   "));
    scrubEnvironmentVariable(QStringLiteral("ZVT_SCRUB_NOT_SET"));
    // "ZVT_SCRUB_A=v" is no variable name; it must not touch ZVT_SCRUB_A's value.
    scrubEnvironmentVariable(QStringLiteral("ZVT_SCRUB_A=v"));
    scrubEnvironmentVariable(QStringLiteral("ZVT_SCRUB"));
    ASSERT_NE(std::getenv("ZVT_SCRUB_A"), nullptr);
    EXPECT_STREQ(std::getenv("ZVT_SCRUB_A"), "value-a");
    ::unsetenv("ZVT_SCRUB_A");
}

TEST(ConfigScrub, CredentialVariablesOnly)
{
    ::setenv("ZVT_SCRUB_ORG", "o", 1);
    ::setenv("ZVT_SCRUB_PIN", "p", 1);
    ::setenv("ZVT_SCRUB_AUTH", "a", 1);
    ::setenv("ZVT_SCRUB_SMS", "s", 1);
    VyrnConfig c;
    c.crypto.xqm.orgKeyEnv = QStringLiteral("ZVT_SCRUB_ORG");
    c.crypto.xqm.pinEnv = QStringLiteral(" ZVT_SCRUB_PIN ");
    c.crypto.xqm.authCodeEnv = QStringLiteral("ZVT_SCRUB_AUTH");
    scrubCredentialEnvironment(c);
    EXPECT_EQ(std::getenv("ZVT_SCRUB_ORG"), nullptr);
    EXPECT_EQ(std::getenv("ZVT_SCRUB_PIN"), nullptr);
    EXPECT_EQ(std::getenv("ZVT_SCRUB_AUTH"), nullptr);
    EXPECT_STREQ(std::getenv("ZVT_SCRUB_SMS"), "s");
    ::unsetenv("ZVT_SCRUB_SMS");
}

// Started as the scrub child (below), the binary checks the inherited secret and exits before any test runs:
// 0 scrubbed, 10 the value was never visible, 11 getenv still answers, 12 /proc/self/environ still shows it.
const int scrubChildResult = [] {
    const QByteArray secret = qgetenv("ZVT_SCRUB_CHILD_SECRET");
    if (!qEnvironmentVariableIsSet("ZVT_SCRUB_CHILD_MODE") || secret.isEmpty())
        return -1;
    int code = 0;
    if (!procEnviron().contains(secret))
        code = 10;
    scrubEnvironmentVariable(QStringLiteral("ZVT_SCRUB_CHILD_SECRET"));
    if (code == 0 && std::getenv("ZVT_SCRUB_CHILD_SECRET") != nullptr)
        code = 11;
    if (code == 0 && procEnviron().contains(secret))
        code = 12;
    std::_Exit(code);
}();

TEST(ConfigScrub, InheritedValueLeavesProcEnviron)
{
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    ASSERT_FALSE(self.isEmpty());
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZVT_SCRUB_CHILD_SECRET"), QStringLiteral("scrub-me-7f3a9c"));
    env.insert(QStringLiteral("ZVT_SCRUB_CHILD_MODE"), QStringLiteral("1"));
    child.setProcessEnvironment(env);
    child.start(self, {QStringLiteral("--gtest_list_tests")});
    ASSERT_TRUE(child.waitForFinished(60000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAll().constData();
}

}  // namespace

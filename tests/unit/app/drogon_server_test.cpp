// The node TLS back-end switch that start-up runs before any mode touches the database.
#include "app/vyrn_drogon_server.h"

#include "core/vyrn_config.h"

#include <gtest/gtest.h>

#include <QSslSocket>
#include <QStringList>

namespace {

// Keeps the type next to the text, so a test can tell an information line from a critical one.
struct Message {
    QtMsgType type;
    QString text;
};

// Collects the Qt messages of one test instead of printing them.
class ServerMessages {
public:
    ServerMessages()
    {
        messages().clear();
        previous_ = qInstallMessageHandler(&ServerMessages::handler);
    }
    ~ServerMessages() { qInstallMessageHandler(previous_); }
    static std::vector<Message>& messages()
    {
        static std::vector<Message> list;
        return list;
    }
    // Type and full text must both match, so any change of wording in the server's messages fails
    // these tests.
    static bool has(QtMsgType type, const QString& text)
    {
        for (const Message& m : messages()) {
            if (m.type == type && m.text == text)
                return true;
        }
        return false;
    }

private:
    // Static because Qt accepts only a plain function as handler, which is why the list it fills
    // is static too.
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        messages().push_back({type, text});
    }
    QtMessageHandler previous_;
};

VyrnConfig configWithNodeAuth(const char* mode)
{
    VyrnConfig config;
    config.nodeId = QStringLiteral("node-1");
    config.nodeAuth.mode = QString::fromLatin1(mode);
    return config;
}

TEST(NodeTlsBackend, OnlyMutualTlsModeSwitchesTheQtBackend)
{
    const ServerMessages capture;
    QStringList asked;
    // Takes the place of the real switch, so this test leaves the Qt back-end of the process alone
    // and just records which name was requested.
    auto succeed = [&asked](const QString& name) {
        asked << name;
        return true;
    };
    // The mode is compared exactly: upper-case "MTLS" counts as not mutual TLS, just like
    // "disabled" or an empty mode. The result is still true, because nothing was required and
    // start-up may go on.
    for (const char* mode : {"disabled", "MTLS", ""})
        EXPECT_TRUE(configureRequiredNodeTlsBackend(configWithNodeAuth(mode), succeed)) << mode;
    EXPECT_TRUE(asked.isEmpty()) << "no switch outside \"mtls\" mode";
    EXPECT_TRUE(ServerMessages::messages().empty());

    EXPECT_TRUE(configureRequiredNodeTlsBackend(configWithNodeAuth("mtls"), succeed));
    EXPECT_EQ(asked, QStringList{QStringLiteral("openssl")});
    EXPECT_TRUE(ServerMessages::has(QtInfoMsg, QStringLiteral("Windows node mTLS backend: openssl")));
    EXPECT_TRUE(ServerMessages::has(QtInfoMsg, QStringLiteral("Drogon/Trantor node mTLS backend: OpenSSL")));
}

TEST(NodeTlsBackend, FailedSwitchIsRefusedWithItsReason)
{
    const ServerMessages capture;
    // The stub refuses the switch, which must turn into a false result and a critical message,
    // without the line that announces the back-end.
    EXPECT_FALSE(configureRequiredNodeTlsBackend(configWithNodeAuth("mtls"), [](const QString&) { return false; }));
    EXPECT_TRUE(
        ServerMessages::has(QtCriticalMsg, QStringLiteral("Windows node mTLS requires the packaged Qt OpenSSL backend")));
    EXPECT_FALSE(ServerMessages::has(QtInfoMsg, QStringLiteral("Windows node mTLS backend: openssl")));
}

// Passes no stub, so the real switch runs and the test needs Qt's OpenSSL back-end to be available
// where it executes. The active back-end belongs to the whole process and stays selected after
// this test.
TEST(NodeTlsBackend, QtOpenSslBackendIsAvailable)
{
    const ServerMessages capture;
    ASSERT_TRUE(configureRequiredNodeTlsBackend(configWithNodeAuth("mtls")));
    EXPECT_EQ(QSslSocket::activeBackend(), QStringLiteral("openssl"));
}

}  // namespace

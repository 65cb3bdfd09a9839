// The crypto readiness probe of the real zulvas-drogon on the real key-service client library,
// with the SAF service stand-in beside it checking the organisation key's challenge answer.
#include "support/server_process.h"
#include "support/temp_config.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace xqm_client_probe_test {

namespace {

using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;

const char kOrgKey[] = "00112233445566778899AABBCCDDEEFF";

// Standard output is included because the probe's report is printed there.
std::string describe(const ProcessResult& r)
{
    return "rc=" + std::to_string(r.exitCode) + "\nstdout:\n" + r.out.toStdString() + "stderr:\n" + r.err.toStdString();
}

// SetUp() builds a config that passes. A test changes single values or the environment and then
// calls readiness(), which writes the config and runs the probe once.
class XqmClientProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(proc.isValid());
        appData = QDir(proc.workDir()).filePath(QStringLiteral("appdata"));
        config = zulvas_test::minimalValidConfig(proc.dataRoot());
        set("crypto.enabled", true);
        set("crypto.bulkProvider", QStringLiteral("openssl"));
        set("crypto.masterKeyPath", QDir(proc.dataRoot()).filePath(QStringLiteral("keys/master.json")));
        set("crypto.provider", QStringLiteral("xqmRequired"));
        set("crypto.fallbackProvider", QStringLiteral("none"));
        set("crypto.xqm.enabled", true);
        set("crypto.xqm.libPath", QString::fromLocal8Bit(ZULVAS_XQM_LIBRARY));
        set("crypto.xqm.morvUrl", QStringLiteral("https://morv.test.invalid:8443"));
        set("crypto.xqm.orgCode", QStringLiteral("310115"));
        set("crypto.xqm.orgKey", QString::fromLatin1(kOrgKey));
        set("crypto.xqm.account", QStringLiteral("probe-account"));
        set("crypto.xqm.appID", QStringLiteral("probe-app"));
        set("crypto.xqm.pin", QStringLiteral("pin-never-used"));
        set("crypto.xqm.authCode", QStringLiteral("auth-code-never-printed"));
        set("crypto.xqm.peerAccount", QStringLiteral("peer-account"));
        set("crypto.xqm.kvtType", 6);
        set("crypto.xqm.timeoutMs", 5000);
        set("crypto.xqm.circuitOpenSeconds", 60);
        // Sends the library's log below the test's own work directory, where applicationLog()
        // looks for it.
        proc.environment().insert(QStringLiteral("APPDATA"), appData);
        proc.environment().insert(QStringLiteral("PELKO_SAF_SIM_ORG_KEY"), QString::fromLatin1(kOrgKey));
    }

    // Changes the config in memory only, so it has to be called before readiness() writes the
    // file.
    void set(const char* path, const QJsonValue& value)
    {
        zulvas_test::setConfigValue(config, QString::fromLatin1(path), value);
    }

    // Checks that the probe ended by itself without a crash and leaves the exit code to the
    // caller. The checks do not stop the test, so the result is returned in any case.
    ProcessResult readiness()
    {
        const QString path =
            zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("crypto.json")), config);
        EXPECT_FALSE(path.isEmpty());
        ProcessResult r = proc.run({QStringLiteral("-c"), path, QStringLiteral("--crypto-readiness")});
        EXPECT_TRUE(r.finished) << describe(r);
        EXPECT_FALSE(r.crashed) << describe(r);
        return r;
    }

    // Takes only the last line, as other output can come before the report. If that line is no
    // JSON object, the result is empty and comparisons with expected values fail.
    static QJsonObject report(const ProcessResult& r)
    {
        const QJsonDocument doc = QJsonDocument::fromJson(r.lastStdoutLine());
        return doc.isObject() ? doc.object() : QJsonObject();
    }

    // The probe-app folder in the path is the crypto.xqm.appID from SetUp(). A log that cannot be
    // opened gives an empty string.
    QString applicationLog() const
    {
        QFile f(appData + QStringLiteral("/pelko-sdk/probe-app/logs/pelko_vq_sdk.log"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

    ServerProcess proc;
    QJsonObject config;
    QString appData;
};

TEST_F(XqmClientProbe, RoundTripsThroughTheClientLibrary)
{
    const ProcessResult r = readiness();
    const QJsonObject o = report(r);
    EXPECT_EQ(o.value(QStringLiteral("status")).toString(), QStringLiteral("pass")) << describe(r);
    for (const char* name : {"actualProvider", "wrapProvider", "unwrapProvider"})
        EXPECT_EQ(o.value(QLatin1String(name)).toString(), QStringLiteral("xqm-client")) << name << describe(r);
    EXPECT_TRUE(o.value(QStringLiteral("roundTrip")).toBool()) << describe(r);
    const QString log = applicationLog();
    // This check also proves that the log was read. Without it, the two checks below that the key
    // and the code are absent would pass on an empty text.
    EXPECT_TRUE(log.contains(QStringLiteral("初始化成功"))) << log.toStdString();
    EXPECT_FALSE(log.contains(QLatin1String(kOrgKey)));
    EXPECT_FALSE(log.contains(QStringLiteral("auth-code-never-printed")));
}

TEST_F(XqmClientProbe, WrongOrganisationKeyIsRefusedByTheService)
{
    set("crypto.xqm.orgKey", QStringLiteral("FFEEDDCCBBAA99887766554433221100"));
    // The wrong key has 32 characters as well, so it gets past the length check and is refused
    // only when the service checks the answer.
    const ProcessResult r = readiness();
    EXPECT_EQ(report(r).value(QStringLiteral("reasonCode")).toString(), QStringLiteral("xqm_init_failed:0x00c00001"))
        << describe(r);
    EXPECT_TRUE(applicationLog().contains(QStringLiteral("应用鉴权出错")));
}

TEST_F(XqmClientProbe, ShortOrganisationKeyIsNamedInTheApplicationLog)
{
    set("crypto.xqm.orgKey", QString::fromLatin1(kOrgKey).left(31));
    // One character short, 31 of 32, which gives another library code than a wrong key of the
    // right length.
    const ProcessResult r = readiness();
    EXPECT_EQ(report(r).value(QStringLiteral("reasonCode")).toString(), QStringLiteral("xqm_init_failed:0x00a00006"))
        << describe(r);
    EXPECT_TRUE(applicationLog().contains(QStringLiteral("机构密钥长度不正确，规定长度为:32,使用长度:31")))
        << applicationLog().toStdString();
}

// The library's own notes go to standard error: the probe's standard output stays a report.
TEST_F(XqmClientProbe, WithoutApplicationDataTheReportStillParses)
{
    // Removes the APPDATA set in SetUp() too, so the library is left with none of the three
    // variables to find a log folder by.
    for (const char* name : {"APPDATA", "XDG_DATA_HOME", "HOME"})
        proc.environment().remove(QLatin1String(name));
    const ProcessResult r = readiness();
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    // Trimming drops the final line break, which would otherwise add an empty third element.
    ASSERT_EQ(lines.size(), 2) << describe(r);
    EXPECT_EQ(lines[0], QByteArray("_isatty"));
    QJsonParseError error{};
    // Parsed here and not through report(), so that a parse error shows up as such and not as an
    // empty object.
    const QJsonDocument doc = QJsonDocument::fromJson(lines[1], &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << describe(r);
    EXPECT_EQ(doc.object().value(QStringLiteral("status")).toString(), QStringLiteral("pass")) << describe(r);
    EXPECT_TRUE(r.err.contains("EasyLog init fail;\n")) << describe(r);
}

}  // namespace

}  // namespace xqm_client_probe_test

// The crypto probes of the real zulvas-drogon binary on the real providers: OpenSSL, the TEE
// stand-in library and the simulated key-service library, each run in a process of its own. A key
// service that hangs must cost the probe its time-out and no more, and the process must still end
// with the call's thread stuck inside the library.
#include "support/server_process.h"
#include "support/temp_config.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>

#include <sys/stat.h>

#include <string>

namespace {

using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;

// Exit code and both output streams are gathered into one text, which the assertions append so
// that a failed probe can be understood from the test log.
std::string describe(const ProcessResult& r)
{
    return "rc=" + std::to_string(r.exitCode) + (r.crashed ? " (crashed)" : "") + "\nstdout:\n" + r.out.toStdString()
        + "stderr:\n" + r.err.toStdString();
}

// Key-service secrets the probe hands to the library and must never print.
const char kOrgKey[] = "0123456789abcdef0123456789abcdef";
const char kPin[] = "pin-7310-secret";
const char kAuthCode[] = "auth-code-never-printed";

// The configuration is kept as JSON in memory and written out anew for every probe, so a set()
// takes effect on the next run. Settings and environment variables add up within a test: whatever
// one step sets stays until a later step replaces or removes it.
class CryptoProbeProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(proc.isValid());
        masterKey = QDir(proc.dataRoot()).filePath(QStringLiteral("keys/master.json"));
        config = zulvas_test::minimalValidConfig(proc.dataRoot());
        set("crypto.enabled", true);
        set("crypto.bulkProvider", QStringLiteral("openssl"));
        set("crypto.masterKeyPath", masterKey);
        // These variables could be inherited from the environment the tests run in. They are
        // removed so that tracing is off and the simulator has no mode until a test asks for one.
        proc.environment().remove(QStringLiteral("ZULVA_XQM_DIAG_STAGE"));
        proc.environment().remove(QStringLiteral("XQM_SIM_MODE"));
        proc.environment().remove(QStringLiteral("XQM_SIM_CODE"));
    }

    // The path is dotted, as in "crypto.xqm.pin", and names a member at any depth of the
    // configuration.
    void set(const char* path, const QJsonValue& value)
    {
        zulvas_test::setConfigValue(config, QString::fromLatin1(path), value);
    }

    // A key-service set-up the simulator accepts; the secrets come from the configuration. The
    // time-out is what a hanging call costs, and long enough for the calls that succeed on a loaded host.
    void useKeyService(const char* provider, int timeoutMs = 1500)
    {
        // The required policy goes with no fallback and the preferred one with "yvok". Wrapping
        // the name in a QByteArray compares the text and not the two pointers.
        const bool required = QByteArray(provider) == "xqmRequired";
        set("crypto.provider", QString::fromLatin1(provider));
        set("crypto.fallbackProvider", required ? QStringLiteral("none") : QStringLiteral("yvok"));
        set("crypto.xqm.enabled", true);
        set("crypto.xqm.libPath", QString::fromLocal8Bit(ZULVAS_XQM_SIM));
        set("crypto.xqm.morvUrl", QStringLiteral("https://morv.test.invalid:8443/naming"));
        set("crypto.xqm.orgCode", QStringLiteral("310115"));
        set("crypto.xqm.orgKey", QString::fromLatin1(kOrgKey));
        set("crypto.xqm.account", QStringLiteral("probe-account"));
        set("crypto.xqm.appID", QStringLiteral("probe-app"));
        set("crypto.xqm.pin", QString::fromLatin1(kPin));
        set("crypto.xqm.authCode", QString::fromLatin1(kAuthCode));
        set("crypto.xqm.peerAccount", QStringLiteral("peer-account"));
        set("crypto.xqm.kvtType", 6);
        set("crypto.xqm.timeoutMs", timeoutMs);
        set("crypto.xqm.circuitOpenSeconds", 60);
    }

    // The variables stay set for all later probes of the test. Without a code the code variable is
    // removed, so a failure code from an earlier call cannot leak into this one.
    void simulate(const char* mode, const char* code = nullptr)
    {
        proc.environment().insert(QStringLiteral("XQM_SIM_MODE"), QString::fromLatin1(mode));
        if (code)
            proc.environment().insert(QStringLiteral("XQM_SIM_CODE"), QString::fromLatin1(code));
        else
            proc.environment().remove(QStringLiteral("XQM_SIM_CODE"));
    }

    // Every probe is checked for what holds in all cases: it ends, it does not crash and it prints
    // none of the key-service secrets. The exit code is left to the caller, because many cases
    // expect a failure.
    ProcessResult probe(const char* flag)
    {
        const QString path =
            zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("crypto.json")), config);
        EXPECT_FALSE(path.isEmpty());
        ProcessResult r = proc.run({QStringLiteral("-c"), path, QString::fromLatin1(flag)});
        EXPECT_TRUE(r.finished) << flag << ": the probe did not end\n" << describe(r);
        EXPECT_FALSE(r.crashed) << flag << "\n" << describe(r);
        // All three secrets are looked for in both streams, so error messages and stage traces are
        // covered as well as the report.
        EXPECT_FALSE(r.out.contains(kOrgKey) || r.err.contains(kOrgKey) || r.out.contains(kPin) || r.err.contains(kPin)
                     || r.out.contains(kAuthCode) || r.err.contains(kAuthCode))
            << flag << ": a key-service secret was printed\n" << describe(r);
        return r;
    }

    // The report is the last line on standard output. Any other text there gives an empty object,
    // which is how the failure cases check that no report was printed.
    static QJsonObject report(const ProcessResult& r)
    {
        const QJsonDocument doc = QJsonDocument::fromJson(r.lastStdoutLine());
        return doc.isObject() ? doc.object() : QJsonObject();
    }

    // Booleans are turned into "true" and "false" so that one table of strings can describe the
    // whole report. A missing member comes out as an empty string, the same as a present but empty
    // one.
    static QString field(const QJsonObject& report, const char* name)
    {
        const QJsonValue v = report.value(QLatin1String(name));
        return v.isBool() ? (v.toBool() ? QStringLiteral("true") : QStringLiteral("false")) : v.toString();
    }

    // The report members a case pins down, as "name=value" pairs.
    static void expectReport(const ProcessResult& r, const std::vector<std::pair<const char*, const char*>>& want,
                             const std::string& label)
    {
        // Exit code 0 means that a report was produced, not that all is well: "degraded" and
        // "unavailable" reports end with 0 too.
        EXPECT_EQ(r.exitCode, 0) << label << "\n" << describe(r);
        const QJsonObject o = report(r);
        // The member count closes a gap in field(): a report that dropped an empty "reasonCode"
        // would otherwise pass the comparison with "".
        EXPECT_EQ(o.size(), 13) << label << "\n" << describe(r);
        for (const auto& [name, value] : want)
            EXPECT_EQ(field(o, name), QString::fromLatin1(value)) << label << ": " << name << "\n" << describe(r);
    }

    ServerProcess proc;
    QJsonObject config;
    QString masterKey;
};

TEST_F(CryptoProbeProcess, TeeStandInServesBothProbesAndItsFailuresAreNamed)
{
    set("crypto.bulkProvider", QStringLiteral("yvok"));
    set("crypto.libPath", QString::fromLocal8Bit(ZULVAS_TEE_STUB_OK));
    // The first probe creates the master key and the second has to work with the one it finds.
    for (const char* flag : {"--crypto-healthcheck", "--crypto-readiness"}) {
        const ProcessResult r = probe(flag);
        expectReport(r,
                     {{"status", "pass"}, {"bulkProvider", "yvok"}, {"actualProvider", "yvok"}, {"wrapProvider", "yvok"},
                      {"unwrapProvider", "yvok"}, {"fallbackProvider", "yvok"}, {"roundTrip", "true"},
                      {"xqmAttempted", "false"}, {"xqmReachable", "false"}, {"reasonCode", ""}},
                     flag);
    }
    // Just the permission bits are compared. 0600 means that the owner may read and write the file
    // and nobody else has access.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(masterKey).constData(), &st), 0) << "the first probe creates the master key";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The bytes are kept from before the failing probes. If the file could not be read this would
    // be empty, and the final comparison with the real content would fail.
    const QByteArray keyFile = [&] {
        QFile f(masterKey);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();

    struct Case {
        const char* lib;
        const char* flag;
        const char* message;
    };
    // The message combines the step that failed with the library's reason. The same random failure
    // is therefore listed under both flags: the health check names the step, while readiness uses
    // one prefix for everything.
    const Case cases[] = {
        {ZULVAS_TEE_STUB_FAILRANDOM, "--crypto-healthcheck", "crypto random healthcheck failed: yvok_random_failed"},
        {ZULVAS_TEE_STUB_FAILRANDOM, "--crypto-readiness", "crypto readiness failed: yvok_random_failed"},
        {ZULVAS_TEE_STUB_NOHASH, "--crypto-healthcheck", "crypto bulk provider healthcheck failed: yvok_missing_symbol"},
        {ZULVAS_TEE_STUB_FAILHMAC, "--crypto-healthcheck", "crypto envelope healthcheck failed: yvok_hmac_failed"},
        {ZULVAS_TEE_STUB_ENCZERO, "--crypto-readiness", "crypto readiness failed: yvok_encrypt_bad_length"},
    };
    // Only the library path changes between cases. The provider and the master key stay as the
    // successful probes left them.
    for (const Case& c : cases) {
        set("crypto.libPath", QString::fromLocal8Bit(c.lib));
        const ProcessResult r = probe(c.flag);
        const std::string label = std::string(c.flag) + " " + c.message;
        EXPECT_EQ(r.exitCode, 1) << label << "\n" << describe(r);
        // The message must appear exactly once, so a failure that is logged again on its way out
        // would be noticed.
        EXPECT_EQ(r.stderrCount(c.message), 1) << label << "\n" << describe(r);
        EXPECT_TRUE(report(r).isEmpty()) << label << ": no report after a failure";
    }
    QFile f(masterKey);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), keyFile) << "later probes read the key, never replace it";
}

TEST_F(CryptoProbeProcess, DamagedMasterKeyStopsTheLocalProbe)
{
    // No probe has run yet in this test, so the directory for the key has to be made by hand.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(masterKey).absolutePath()));
    QFile f(masterKey);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // This is valid JSON that lacks the key material, which shows that the content is checked and
    // not merely the syntax.
    f.write("{\"version\":2}");
    // The file is closed before the probe starts, since buffered bytes would not be visible to the
    // other process.
    f.close();
    // Both flags must stop with the same reason and must not replace the damaged key with a new
    // one in order to carry on.
    const ProcessResult health = probe("--crypto-healthcheck");
    EXPECT_EQ(health.exitCode, 1) << describe(health);
    EXPECT_EQ(health.stderrCount("crypto local key healthcheck failed: crypto_master_key_invalid"), 1) << describe(health);
    const ProcessResult ready = probe("--crypto-readiness");
    EXPECT_EQ(ready.exitCode, 1) << describe(ready);
    EXPECT_EQ(ready.stderrCount("crypto readiness failed: crypto_master_key_invalid"), 1) << describe(ready);
}

TEST_F(CryptoProbeProcess, ReachableKeyServiceCarriesTheRoundTrip)
{
    // The fallback is configured but not needed here, so the report names "yvok" as
    // fallbackProvider while fallbackReason stays empty.
    useKeyService("xqmPreferred");
    simulate("ok");
    for (const char* flag : {"--crypto-healthcheck", "--crypto-readiness"}) {
        expectReport(probe(flag),
                     {{"status", "pass"}, {"provider", "xqmPreferred"}, {"actualProvider", "xqm-client"},
                      {"wrapProvider", "xqm-client"}, {"unwrapProvider", "xqm-client"}, {"fallbackProvider", "yvok"},
                      {"fallbackReason", ""}, {"reasonCode", ""}, {"roundTrip", "true"}, {"xqmAttempted", "true"},
                      {"xqmReachable", "true"}},
                     flag);
    }
    EXPECT_TRUE(QFileInfo::exists(masterKey)) << "the preferred policy also makes a local envelope";

    // Key service only: the master key is neither read nor created.
    QFile::remove(masterKey);
    // Switching the policy rewrites all the key-service settings. The simulator mode "ok" is still
    // in the environment from above.
    useKeyService("xqmRequired");
    expectReport(probe("--crypto-readiness"),
                 {{"status", "pass"}, {"actualProvider", "xqm-client"}, {"unwrapProvider", "xqm-client"},
                  {"fallbackProvider", "none"}, {"xqmReachable", "true"}},
                 "required");
    EXPECT_FALSE(QFileInfo::exists(masterKey));
}

// The key-service secrets may come from environment variables; start-up takes them and removes the
// variables before the probe loads the library, which must find none of them left.
TEST_F(CryptoProbeProcess, CredentialVariablesAreGoneBeforeTheLibraryRuns)
{
    // The three secrets are cleared from the configuration after this call, and the settings
    // ending in "Env" name the variables to read instead. The order matters because
    // useKeyService() writes the secrets themselves.
    useKeyService("xqmRequired");
    simulate("ok");
    set("crypto.xqm.orgKey", QString());
    set("crypto.xqm.pin", QString());
    set("crypto.xqm.authCode", QString());
    set("crypto.xqm.orgKeyEnv", QStringLiteral("ZULVAS_TEST_XQM_ORG_KEY"));
    set("crypto.xqm.pinEnv", QStringLiteral("ZULVAS_TEST_XQM_PIN"));
    set("crypto.xqm.authCodeEnv", QStringLiteral("ZULVAS_TEST_XQM_AUTH"));
    QProcessEnvironment& env = proc.environment();
    // The variables hold the same constants as the configuration otherwise would, so the leak
    // check in probe() covers this source too.
    env.insert(QStringLiteral("ZULVAS_TEST_XQM_ORG_KEY"), QString::fromLatin1(kOrgKey));
    env.insert(QStringLiteral("ZULVAS_TEST_XQM_PIN"), QString::fromLatin1(kPin));
    env.insert(QStringLiteral("ZULVAS_TEST_XQM_AUTH"), QString::fromLatin1(kAuthCode));
    // The simulator is told which variables must be gone by the time it is initialised. If
    // start-up left one of them behind, the report would say "unavailable".
    env.insert(QStringLiteral("XQM_SIM_ENV_GONE"),
               QStringLiteral("ZULVAS_TEST_XQM_ORG_KEY,ZULVAS_TEST_XQM_PIN,ZULVAS_TEST_XQM_AUTH"));
    expectReport(probe("--crypto-readiness"), {{"status", "pass"}, {"xqmReachable", "true"}}, "secrets from variables");

    // The simulator's check itself: a variable it was told about and that is still set fails Xqm_Init.
    env.insert(QStringLiteral("XQM_SIM_ENV_GONE"), QStringLiteral("ZULVAS_TEST_XQM_PIN,HOME,PATH"));
    // HOME and PATH are not secrets and are not removed at start-up, so the check has something to
    // find. The library's error code then appears in reasonCode.
    expectReport(probe("--crypto-readiness"),
                 {{"status", "unavailable"}, {"reasonCode", "xqm_init_failed:0x0a0000ee"}}, "a variable left behind");
}

// A case describes one of two outcomes. With a message the probe must fail with exitCode and print
// no report. Without one the report is compared, and expectReport() itself demands exit code 0.
struct KeyServiceCase {
    const char* what;
    const char* provider;
    const char* mode;  // simulator mode; null: the library path names a library without the entry points
    const char* flag;
    int exitCode;
    const char* message;  // the one critical line of a failure
    std::vector<std::pair<const char*, const char*>> report;
};

// A hanging library costs the probe its time-out; the process still ends (the call's thread stays
// inside the library) with the exit code and the report that the failure calls for.
TEST_F(CryptoProbeProcess, KeyServiceFailuresAreReportedByKindAndTheProcessEnds)
{
    const char* health = "--crypto-healthcheck";
    const char* ready = "--crypto-readiness";
    // The two flags judge the same fault differently. When encryption hangs under the preferred
    // policy, readiness reports "degraded" while the health check passes on the fallback. Under
    // the required policy readiness reports "unavailable" with exit code 0, and the health check
    // ends with 1. If decryption alone hangs, the wrap is credited to "xqm-client" and the unwrap
    // to "yvok".
    const KeyServiceCase cases[] = {
        {"preferred, encrypt hangs", "xqmPreferred", "hang_encrypt", ready, 0, nullptr,
         {{"status", "degraded"}, {"actualProvider", "yvok"}, {"wrapProvider", "yvok"}, {"unwrapProvider", "yvok"},
          {"fallbackReason", "xqm_timeout"}, {"reasonCode", "xqm_timeout"}, {"roundTrip", "true"},
          {"xqmAttempted", "true"}, {"xqmReachable", "false"}}},
        {"preferred, encrypt hangs", "xqmPreferred", "hang_encrypt", health, 0, nullptr,
         {{"status", "pass"}, {"actualProvider", "yvok"}, {"fallbackReason", "xqm_timeout"}, {"xqmReachable", "false"}}},
        {"preferred, init hangs", "xqmPreferred", "hang_init", ready, 0, nullptr,
         {{"status", "degraded"}, {"fallbackReason", "xqm_timeout"}}},
        {"preferred, decrypt hangs", "xqmPreferred", "hang_decrypt", ready, 0, nullptr,
         {{"status", "degraded"}, {"actualProvider", "yvok"}, {"wrapProvider", "xqm-client"},
          {"unwrapProvider", "yvok"}, {"fallbackReason", "xqm_timeout"}}},
        {"preferred, library refuses", "xqmPreferred", "fail_encrypt", ready, 0, nullptr,
         {{"status", "degraded"}, {"reasonCode", "xqm_wrap_failed:0x0a00001f"}}},
        {"preferred, not the key-service library", "xqmPreferred", nullptr, ready, 1,
         "crypto readiness failed: xqm_missing_symbol", {}},
        {"preferred, not the key-service library", "xqmPreferred", nullptr, health, 0, nullptr,
         {{"status", "pass"}, {"actualProvider", "yvok"}, {"reasonCode", "xqm_missing_symbol"}}},
        {"required, encrypt hangs", "xqmRequired", "hang_encrypt", ready, 0, nullptr,
         {{"status", "unavailable"}, {"actualProvider", "unavailable"}, {"wrapProvider", "unavailable"},
          {"unwrapProvider", "not-attempted"}, {"fallbackProvider", "none"}, {"fallbackReason", "xqm_timeout"},
          {"reasonCode", "xqm_timeout"}, {"roundTrip", "false"}, {"xqmAttempted", "true"}, {"xqmReachable", "false"}}},
        {"required, encrypt hangs", "xqmRequired", "hang_encrypt", health, 1,
         "crypto envelope healthcheck failed: xqm_timeout", {}},
        {"required, decrypt refuses", "xqmRequired", "fail_decrypt", ready, 0, nullptr,
         {{"status", "unavailable"}, {"wrapProvider", "xqm-client"}, {"unwrapProvider", "unavailable"},
          {"fallbackProvider", "none"}, {"reasonCode", "xqm_unwrap_failed:0x0a00001f"}, {"roundTrip", "false"}}},
        {"required, plain length wrong", "xqmRequired", "plain_length", ready, 1,
         "crypto readiness failed: xqm_unwrap_failed:0x00000000", {}},
    };
    for (const KeyServiceCase& c : cases) {
        // Some descriptions occur twice with different flags, so the flag is added to make the
        // label unique.
        const std::string label = std::string(c.what) + " " + c.flag;
        // The settings are written again for each case, which also restores the simulator's path
        // after a case that pointed it at another library.
        useKeyService(c.provider);
        if (c.mode) {
            // The code is passed in upper case and expected in lower case, as "0x0a00001f". It
            // shows up where the library refuses a call; a hang reports "xqm_timeout", and a plain
            // text of the wrong length reports a code of zero.
            simulate(c.mode, "0x0A00001F");
        } else {
            simulate("ok");
            set("crypto.xqm.libPath", QString::fromLocal8Bit(ZULVAS_TEE_STUB_OK));
        }
        const ProcessResult r = probe(c.flag);
        if (c.message) {
            EXPECT_EQ(r.exitCode, c.exitCode) << label << "\n" << describe(r);
            EXPECT_EQ(r.stderrCount(c.message), 1) << label << "\n" << describe(r);
            EXPECT_TRUE(report(r).isEmpty()) << label;
        } else {
            expectReport(r, c.report, label);
        }
    }
}

TEST_F(CryptoProbeProcess, StageTraceFollowsTheVariableAndTheProviderIsReleased)
{
    useKeyService("xqmRequired");
    simulate("ok");
    // SetUp removed the trace variable, so this run is the comparison: same configuration, same
    // result, no stage lines.
    const ProcessResult quiet = probe("--crypto-readiness");
    expectReport(quiet, {{"status", "pass"}}, "trace off");
    EXPECT_EQ(quiet.stderrCount("VYR_XQM_STAGE:"), 0) << describe(quiet);

    // The variable stays set for the rest of the test, so the hanging probe below is traced as
    // well.
    proc.environment().insert(QStringLiteral("ZULVA_XQM_DIAG_STAGE"), QStringLiteral("1"));
    const ProcessResult traced = probe("--crypto-readiness");
    expectReport(traced, {{"status", "pass"}}, "trace on");
    // The stages follow a whole run from loading through wrap and unwrap to release. Seeing each
    // one exactly once shows that the provider is initialised once and shut down once.
    for (const char* stage : {"VYR_XQM_STAGE:load.init.end", "VYR_XQM_STAGE:wrap.output.return",
                              "VYR_XQM_STAGE:unwrap.output.return", "VYR_XQM_STAGE:deinit.end",
                              "VYR_XQM_STAGE:provider.shutdown.end"})
        EXPECT_EQ(traced.stderrCount(stage), 1) << stage << "\n" << describe(traced);

    // A call still stuck inside the library at the end: the provider is parked, never de-initialised.
    simulate("hang_encrypt");
    const ProcessResult hung = probe("--crypto-readiness");
    // The report still comes out with exit code 0, since the time-out is a result for readiness
    // and not a failure of the probe.
    expectReport(hung, {{"status", "unavailable"}, {"reasonCode", "xqm_timeout"}}, "trace on, hung");
    EXPECT_EQ(hung.stderrCount("VYR_XQM_STAGE:provider.shutdown.abandoned"), 1) << describe(hung);
    // De-initialising must not even begin while a call is still running inside the library,
    // because that would pull its state away from under the stuck thread.
    EXPECT_EQ(hung.stderrCount("VYR_XQM_STAGE:deinit.begin"), 0) << describe(hung);
}

// A library whose Xqm_DeInit never returns: the probe prints its report, waits the call time-out
// once for the de-initialisation, and ends normally with the call left inside the library.
TEST_F(CryptoProbeProcess, DeInitThatNeverReturnsDoesNotHoldTheProbe)
{
    // The required policy rules out a local fallback, so a passing report can come from the key
    // service alone. The time-out is the default of 1500 ms and also limits the wait for the
    // de-initialisation.
    useKeyService("xqmRequired");
    simulate("hang_deinit");
    proc.environment().insert(QStringLiteral("ZULVA_XQM_DIAG_STAGE"), QStringLiteral("1"));
    for (const char* flag : {"--crypto-readiness", "--crypto-healthcheck"}) {
        const ProcessResult r = probe(flag);
        EXPECT_EQ(r.exitCode, 0) << flag << "\n" << describe(r);
        // The readiness report is compared in full because it must not be spoiled by the later
        // hang. For the health check the exit code and the stages are enough.
        if (QByteArray(flag) == "--crypto-readiness")
            expectReport(r, {{"status", "pass"}, {"xqmReachable", "true"}}, flag);
        // The counts tell the whole sequence: de-initialisation begins once, times out once and is
        // abandoned once. No end is logged, because the call never comes back, and a second begin
        // would mean waiting twice.
        EXPECT_EQ(r.stderrCount("VYR_XQM_STAGE:deinit.begin"), 1) << flag << "\n" << describe(r);
        EXPECT_EQ(r.stderrCount("VYR_XQM_STAGE:deinit.timeout"), 1) << flag << "\n" << describe(r);
        EXPECT_EQ(r.stderrCount("VYR_XQM_STAGE:provider.shutdown.abandoned"), 1) << flag << "\n" << describe(r);
        EXPECT_EQ(r.stderrCount("VYR_XQM_STAGE:deinit.end"), 0) << flag << "\n" << describe(r);
    }
}

}  // namespace

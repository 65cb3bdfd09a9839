// The crypto probes against fake content-encryption building blocks: every message, the three
// report shapes with their 13 members, the exit codes, and the key-service release on every path.
#include "app/vyrn_crypto_probe.h"

#include "core/vyrn_config.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_secure_bytes.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <vector>

namespace {

// Redirects Qt's process-wide message handler for as long as the object lives, so a test can check
// exactly what the probe logged. The list is static because the handler is a plain function
// without an object. Use one instance at a time, since a second would clear the first one's
// messages.
class ProbeMessages {
public:
    ProbeMessages()
    {
        // Emptying the list here gives each loop iteration that constructs a new capture only its
        // own messages.
        lines().clear();
        previous_ = qInstallMessageHandler(&ProbeMessages::handler);
    }
    ~ProbeMessages() { qInstallMessageHandler(previous_); }
    static QStringList& lines()
    {
        static QStringList list;
        return list;
    }
    // Each stored line starts with a two-character mark, "C " for critical and "- " for other
    // types. Only the critical ones are returned, with the mark cut off, so "C crypto readiness
    // failed" comes back as "crypto readiness failed".
    static QStringList critical()
    {
        QStringList out;
        for (const QString& l : lines()) {
            if (l.startsWith(QLatin1String("C ")))
                out << l.mid(2);
        }
        return out;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        lines() << (type == QtCriticalMsg ? QStringLiteral("C ") : QStringLiteral("- ")) + text;
    }
    // The handler that was active before the constructor ran. The destructor puts it back, so
    // later tests log as before.
    QtMessageHandler previous_;
};

// Scripted building blocks: each step succeeds unless its error text is set.
class FakeDeps final : public VyrnCryptoProbeDeps {
public:
    // An empty text means the step succeeds. Any other text is handed to the probe unchanged as
    // that step's error.
    QString loadErr, random16Err, random32Err, masterErr, wrapErr, unwrapErr;
    // Makes the unwrap report success but return a key with one bit changed, so only the probe's
    // own comparison of the two keys can notice it.
    bool corruptUnwrap = false;
    QString wrapActual = QStringLiteral("yvok");
    QString wrapFallback = QStringLiteral("yvok");
    QString wrapFallbackReason;
    // With this left empty, the tests still expect "yvok" as unwrapProvider when the wrap was done
    // by "yvok". A test sets it when the unwrap provider is the key service or differs from the
    // wrap provider.
    QString lastUnwrap;
    QString lastReason;

    // Names of the steps in the order they were called, including one that then fails. Shutdown is
    // counted separately and does not appear here.
    QStringList calls;
    QString contextNode, contextTask, contextFile;
    QString masterPath;
    // The content key exactly as the probe passed it to the wrap. The fake encrypts nothing and
    // hands this copy back on unwrap.
    QByteArray wrappedKey;
    QByteArray expectedContentKey;
    int shutdowns = 0;

    bool loadBulkProvider(const CryptoConfig&, QString* err) override { return step("load", loadErr, err); }
    bool random(int count, QByteArray* out, QString* err) override
    {
        calls << QStringLiteral("random%1").arg(count);
        // A draw of 16 bytes uses its own error text, and any other size uses the one for 32. The
        // two draws can therefore fail independently.
        const QString& failure = count == 16 ? random16Err : random32Err;
        if (!failure.isEmpty()) {
            *err = failure;
            return false;
        }
        *out = QByteArray(count, char(count));  // distinct bytes per draw, so the order is visible
        // Joins the draws in call order: 16 bytes of value 16, then 32 bytes of value 32, which
        // makes the 48-byte key expected at the wrap. Joining them the other way round in the
        // probe would give a different array.
        expectedContentKey += *out;
        return true;
    }
    void createEnvelopeService(const CryptoConfig&) override { calls << QStringLiteral("envelope"); }
    void setEnvelopeContext(const QString& node, const QString& task, const QString& file) override
    {
        contextNode = node;
        contextTask = task;
        contextFile = file;
    }
    bool loadOrCreateMasterKey(const QString& path, SecureBytes* key, QString* err) override
    {
        // Recorded before the step can fail, so with the path set by probeConfig an empty value
        // afterwards shows that the master key was not asked for.
        masterPath = path;
        if (!step("master", masterErr, err))
            return false;
        *key = SecureBytes(QByteArray(48, 'm'));
        return true;
    }
    bool wrapContentKey(const SecureBytes&, const SecureBytes& contentKey, VyrnCryptoFileMeta* meta,
                        QString* err) override
    {
        // Stored before the scripted result is looked at, because the later unwrap has no other
        // source for the key.
        wrappedKey = contentKey.bytes();
        if (!step("wrap", wrapErr, err))
            return false;
        // The metadata is filled in only when the wrap succeeds. After a failed wrap the probe
        // finds no provider or reason here and has just the error text to report from.
        meta->actualProvider = wrapActual;
        meta->fallbackProvider = wrapFallback;
        meta->fallbackReason = wrapFallbackReason;
        return true;
    }
    bool unwrapContentKey(const SecureBytes&, const VyrnCryptoFileMeta&, SecureBytes* out, QString* err) override
    {
        if (!step("unwrap", unwrapErr, err))
            return false;
        // A copy, so that the changed bit does not reach wrappedKey, which tests compare with the
        // drawn bytes.
        QByteArray key = wrappedKey;
        // Index 47 is the last byte of a 48-byte key, so the wrap must have received at least that
        // many. With the normal draws the byte goes from 32 to 33, a difference that a comparison
        // of only the first bytes would miss.
        if (corruptUnwrap)
            key[47] = char(key[47] ^ 1);
        *out = SecureBytes(std::move(key));
        return true;
    }
    QString lastUnwrapProvider() const override { return lastUnwrap; }
    QString lastFallbackReason() const override { return lastReason; }
    void shutdownXqmProvider() override { ++shutdowns; }

private:
    // Logs the call before deciding its result, so a failing step still shows up in calls. The
    // error pointer is written only on failure and must then be valid.
    bool step(const char* name, const QString& failure, QString* err)
    {
        calls << QString::fromLatin1(name);
        if (failure.isEmpty())
            return true;
        *err = failure;
        return false;
    }
};

// Baseline configuration in which crypto and the key service are both enabled and the master key
// path is set for each provider. Tests change single fields from here, and the path being present
// lets one of them show that xqmRequired does not use it.
VyrnConfig probeConfig(const char* provider)
{
    VyrnConfig config;
    config.nodeId = QStringLiteral("node-1");
    config.crypto.enabled = true;
    config.crypto.provider = QString::fromLatin1(provider);
    config.crypto.bulkProvider = QStringLiteral("openssl");
    config.crypto.masterKeyPath = QStringLiteral("/keys/master.json");
    config.crypto.xqm.enabled = true;
    // The report for an unreachable key service expects "none" as fallbackProvider, although the
    // failed wrap never fills in the metadata. The value therefore has to be present in the
    // configuration.
    if (config.crypto.provider == QLatin1String("xqmRequired"))
        config.crypto.fallbackProvider = QStringLiteral("none");
    return config;
}

struct ProbeRun {
    // Starts at a value that no test expects, since the checks here look for 0 or 1.
    int rc = -1;
    QList<QByteArray> reports;
    // value(0) yields an empty array when nothing was reported. That parses to an empty object, so
    // the member count check fails cleanly instead of reading past the list.
    QJsonObject report() const { return QJsonDocument::fromJson(reports.value(0)).object(); }
};

// The fake is passed by reference so the caller can inspect its recorded calls afterwards. The
// report callback refers to the local result and is valid only during this call.
ProbeRun runProbe(const VyrnConfig& config, VyrnCryptoProbeKind kind, FakeDeps& deps)
{
    ProbeRun run;
    run.rc = runVyrnCryptoProbe(config, kind, deps, [&run](const QByteArray& line) { run.reports << line; });
    return run;
}

constexpr auto kHealth = VyrnCryptoProbeKind::Healthcheck;
constexpr auto kReady = VyrnCryptoProbeKind::Readiness;

// The report must have exactly 13 members, but only those in want are compared. A test may list
// fewer, as the unwrap test does with 11, leaving out bulkProvider and localConfigurationReady. A
// listed member that is absent from the report reads as undefined and fails the comparison.
void expectReport(const QJsonObject& r, const QJsonObject& want)
{
    EXPECT_EQ(r.size(), 13) << QJsonDocument(r).toJson().toStdString();
    for (auto it = want.begin(); it != want.end(); ++it)
        EXPECT_EQ(r.value(it.key()), it.value()) << it.key().toStdString();
}

TEST(CryptoProbe, DisabledCryptoPrintsNothing)
{
    // Created outside the loop, so the messages of both probe kinds collect in one list for the
    // check after it.
    const ProbeMessages capture;
    for (auto kind : {kHealth, kReady}) {
        VyrnConfig config = probeConfig("yvok");
        config.crypto.enabled = false;
        FakeDeps deps;
        const ProbeRun run = runProbe(config, kind, deps);
        EXPECT_EQ(run.rc, 1);
        EXPECT_TRUE(run.reports.isEmpty());
        EXPECT_TRUE(deps.calls.isEmpty());
        // The key service is released even though no building block was called, so the early
        // refusal goes through the same release as a full run.
        EXPECT_EQ(deps.shutdowns, 1);
    }
    // Two equal entries, one for each kind: this refusal does not carry the readiness prefix.
    EXPECT_EQ(ProbeMessages::critical(), QStringList(2, QStringLiteral("crypto probe requires crypto.enabled=true")));
}

// Each step's failure, by probe, with the message that names it. The raw error text carries a
// detail that must never reach the log: only its reason code does.
TEST(CryptoProbe, StepFailuresLogRedactedReasonCodes)
{
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        // Each one sets a single fault on a fresh fake.
        void (*fail)(FakeDeps&);
        VyrnCryptoProbeKind kind;
        const char* provider;
        QString message;
    };
    // Readiness puts this one prefix before the reason whichever step failed, while the health
    // check has a different message for the bulk provider, random, local key and envelope steps.
    const QString ready = QStringLiteral("crypto readiness failed: ");
    // The expected codes show the redaction: "xqm_timeout:after 3000ms" becomes "xqm_timeout", and
    // "raw text" becomes "crypto_probe_failed". A hexadecimal code survives in lower case, so
    // "0x00A0000B" is logged as "0x00a0000b". The table also fixes when "xqm_timeout" at the wrap
    // is a plain failure: in a health check, or in readiness with the local provider.
    const std::vector<Case> cases = {
        {"load/health", [](FakeDeps& d) { d.loadErr = QStringLiteral("yvok_load_failed:/secret/lib.so"); }, kHealth,
         "yvok", QStringLiteral("crypto bulk provider healthcheck failed: yvok_load_failed")},
        {"load/ready", [](FakeDeps& d) { d.loadErr = QStringLiteral("yvok_load_failed:/secret/lib.so"); }, kReady,
         "yvok", ready + QStringLiteral("yvok_load_failed")},
        {"random16/health", [](FakeDeps& d) { d.random16Err = QStringLiteral("openssl_rand_failed:detail"); },
         kHealth, "yvok", QStringLiteral("crypto random healthcheck failed: openssl_rand_failed")},
        {"random32/ready", [](FakeDeps& d) { d.random32Err = QStringLiteral("raw text"); }, kReady, "yvok",
         ready + QStringLiteral("crypto_probe_failed")},
        {"master/health", [](FakeDeps& d) { d.masterErr = QStringLiteral("crypto_master_key_bad:/keys/x"); }, kHealth,
         "yvok", QStringLiteral("crypto local key healthcheck failed: crypto_master_key_bad")},
        {"master/ready", [](FakeDeps& d) { d.masterErr = QStringLiteral("crypto_master_key_bad:/keys/x"); }, kReady,
         "xqmPreferred", ready + QStringLiteral("crypto_master_key_bad")},
        {"wrap/health, unavailable", [](FakeDeps& d) { d.wrapErr = QStringLiteral("xqm_timeout:after 3000ms"); },
         kHealth, "xqmRequired", QStringLiteral("crypto envelope healthcheck failed: xqm_timeout")},
        {"wrap/ready, other error", [](FakeDeps& d) { d.wrapErr = QStringLiteral("xqm_key_rejected:k1"); }, kReady,
         "xqmRequired", ready + QStringLiteral("xqm_key_rejected")},
        {"wrap/ready, unavailable but local provider", [](FakeDeps& d) { d.wrapErr = QStringLiteral("xqm_timeout"); },
         kReady, "yvok", ready + QStringLiteral("xqm_timeout")},
        {"wrap/health, hex code kept", [](FakeDeps& d) { d.wrapErr = QStringLiteral("xqm_wrap_failed:0x00A0000B"); },
         kHealth, "xqmPreferred", QStringLiteral("crypto envelope healthcheck failed: xqm_wrap_failed:0x00a0000b")},
        {"unwrap/health", [](FakeDeps& d) { d.unwrapErr = QStringLiteral("xqm_unavailable:down"); }, kHealth,
         "xqmPreferred", QStringLiteral("crypto envelope healthcheck failed: xqm_unavailable")},
        {"key mismatch/health", [](FakeDeps& d) { d.corruptUnwrap = true; }, kHealth, "yvok",
         QStringLiteral("crypto envelope healthcheck failed: crypto_probe_failed")},
        {"key mismatch/ready", [](FakeDeps& d) { d.corruptUnwrap = true; }, kReady, "xqmPreferred",
         ready + QStringLiteral("crypto_probe_failed")},
        {"degraded/ready, not an availability reason",
         [](FakeDeps& d) { d.wrapFallbackReason = QStringLiteral("xqm_key_rejected:k1"); }, kReady, "xqmPreferred",
         ready + QStringLiteral("xqm_key_rejected")},
    };
    for (const Case& c : cases) {
        const ProbeMessages capture;
        FakeDeps deps;
        c.fail(deps);
        const ProbeRun run = runProbe(probeConfig(c.provider), c.kind, deps);
        EXPECT_EQ(run.rc, 1) << c.name;
        EXPECT_TRUE(run.reports.isEmpty()) << c.name;
        // Equality with a one-element list proves both that a single critical message was logged
        // and that no detail, such as a path, follows the reason code.
        EXPECT_EQ(ProbeMessages::critical(), QStringList{c.message}) << c.name;
        EXPECT_EQ(deps.shutdowns, 1) << c.name;
    }
}

// The same kind of timeout that makes the xqmRequired health check exit with 1 gives exit code 0
// here, with a report of status "unavailable". Readiness treats an unreachable key service as a
// finding to report and not as an error of the probe.
TEST(CryptoProbe, ReadinessReportsUnreachableKeyServiceAtWrap)
{
    const ProbeMessages capture;
    FakeDeps deps;
    deps.wrapErr = QStringLiteral("xqm_timeout:3000ms");
    const ProbeRun run = runProbe(probeConfig("xqmRequired"), kReady, deps);
    ASSERT_EQ(run.rc, 0);
    // An assertion that ends the test, because the next lines index the first report.
    ASSERT_EQ(run.reports.size(), 1);
    EXPECT_TRUE(run.reports[0].endsWith("}\n")) << "compact JSON and one newline";
    EXPECT_EQ(run.reports[0].count('\n'), 1);
    // The one place that spells out all 13 members. A step that failed reads "unavailable", while
    // the unwrap that was never reached reads "not-attempted". The "3000ms" detail is gone from
    // both reason members.
    expectReport(run.report(), QJsonObject{{"status", "unavailable"},
                                           {"provider", "xqmRequired"},
                                           {"bulkProvider", "openssl"},
                                           {"actualProvider", "unavailable"},
                                           {"wrapProvider", "unavailable"},
                                           {"unwrapProvider", "not-attempted"},
                                           {"fallbackProvider", "none"},
                                           {"fallbackReason", "xqm_timeout"},
                                           {"reasonCode", "xqm_timeout"},
                                           {"roundTrip", false},
                                           {"localConfigurationReady", true},
                                           {"xqmAttempted", true},
                                           {"xqmReachable", false}});
    EXPECT_TRUE(deps.masterPath.isEmpty()) << "xqmRequired needs no local master key";
    EXPECT_FALSE(deps.calls.contains(QStringLiteral("unwrap")));
    EXPECT_EQ(deps.shutdowns, 1);
    EXPECT_TRUE(ProbeMessages::critical().isEmpty());
}

// Here the wrap works through the key service and only the unwrap finds it gone. wrapProvider
// keeps the name of the provider that succeeded, while actualProvider and unwrapProvider both turn
// to "unavailable".
TEST(CryptoProbe, ReadinessReportsUnreachableKeyServiceAtUnwrap)
{
    FakeDeps deps;
    deps.wrapActual = QStringLiteral("xqm-client");
    deps.wrapFallback = QStringLiteral("yvok");
    deps.unwrapErr = QStringLiteral("xqm_circuit_open");
    const ProbeRun run = runProbe(probeConfig("xqmPreferred"), kReady, deps);
    ASSERT_EQ(run.rc, 0);
    expectReport(run.report(), QJsonObject{{"status", "unavailable"},
                                           {"provider", "xqmPreferred"},
                                           {"actualProvider", "unavailable"},
                                           {"wrapProvider", "xqm-client"},
                                           {"unwrapProvider", "unavailable"},
                                           {"fallbackProvider", "yvok"},
                                           {"fallbackReason", "xqm_circuit_open"},
                                           {"reasonCode", "xqm_circuit_open"},
                                           {"roundTrip", false},
                                           {"xqmAttempted", true},
                                           {"xqmReachable", false}});
    EXPECT_EQ(deps.shutdowns, 1);
}

TEST(CryptoProbe, RoundTripDrivesTheBlocksInOrderWithTheTestKey)
{
    FakeDeps deps;
    const ProbeRun run = runProbe(probeConfig("yvok"), kHealth, deps);
    ASSERT_EQ(run.rc, 0);
    // The whole list is compared, so an extra, missing or reordered step fails. The order matters
    // to the fake too: the wrap must come before the unwrap, which returns the key stored by it.
    EXPECT_EQ(deps.calls, (QStringList{"load", "random16", "random32", "envelope", "master", "wrap", "unwrap"}));
    EXPECT_EQ(deps.contextNode, QStringLiteral("node-1"));
    // Task and file are fixed names supplied by the probe itself; only the node comes from the
    // configuration.
    EXPECT_EQ(deps.contextTask, QStringLiteral("cli-health"));
    EXPECT_EQ(deps.contextFile, QStringLiteral("crypto-roundtrip"));
    EXPECT_EQ(deps.masterPath, QStringLiteral("/keys/master.json"));
    EXPECT_EQ(deps.wrappedKey.size(), 48);
    EXPECT_EQ(deps.wrappedKey, deps.expectedContentKey) << "16 random bytes, then 32";
    // xqmAttempted is false although probeConfig enables the key service, so enabling it is not
    // enough: the provider must also be one that uses it.
    expectReport(run.report(), QJsonObject{{"status", "pass"},
                                           {"provider", "yvok"},
                                           {"actualProvider", "yvok"},
                                           {"wrapProvider", "yvok"},
                                           {"unwrapProvider", "yvok"},
                                           {"fallbackProvider", "yvok"},
                                           {"fallbackReason", ""},
                                           {"reasonCode", ""},
                                           {"roundTrip", true},
                                           {"localConfigurationReady", true},
                                           {"xqmAttempted", false},
                                           {"xqmReachable", false}});
    EXPECT_EQ(deps.shutdowns, 1);
}

// Round trips with the key service configured: reachable, or fallen back to the local envelope.
TEST(CryptoProbe, RoundTripReportsKeyServiceState)
{
    struct Case {
        const char* name;
        VyrnCryptoProbeKind kind;
        const char* actual;
        const char* lastUnwrap;
        // Reason recorded in the metadata by the wrap, as opposed to lastReason, which the
        // building blocks give when asked after the unwrap.
        const char* metaReason;
        const char* lastReason;
        bool xqmEnabled;
        // Only the members that matter to the case; the loop adds the three that are the same for
        // the whole table.
        QJsonObject want;
    };
    // One fallback is judged differently by kind: after "xqm_timeout" readiness says "degraded"
    // and the health check says "pass", both with the same reason code. A fallback without any
    // text keeps fallbackReason empty but sets reasonCode to "crypto_probe_failed". With the key
    // service switched off, the same local result counts as a pass without a reason.
    const std::vector<Case> cases = {
        {"reachable", kReady, "xqm-client", "xqm-client", "", "", true,
         QJsonObject{{"status", "pass"},
                     {"actualProvider", "xqm-client"},
                     {"wrapProvider", "xqm-client"},
                     {"unwrapProvider", "xqm-client"},
                     {"fallbackReason", ""},
                     {"reasonCode", ""},
                     {"xqmAttempted", true},
                     {"xqmReachable", true}}},
        {"degraded readiness", kReady, "yvok", "", "xqm_timeout:3000", "", true,
         QJsonObject{{"status", "degraded"},
                     {"actualProvider", "yvok"},
                     {"wrapProvider", "yvok"},
                     {"unwrapProvider", "yvok"},
                     {"fallbackReason", "xqm_timeout"},
                     {"reasonCode", "xqm_timeout"},
                     {"xqmAttempted", true},
                     {"xqmReachable", false}}},
        {"degraded health check passes", kHealth, "yvok", "", "xqm_timeout", "", true,
         QJsonObject{{"status", "pass"},
                     {"actualProvider", "yvok"},
                     {"fallbackReason", "xqm_timeout"},
                     {"reasonCode", "xqm_timeout"},
                     {"xqmAttempted", true},
                     {"xqmReachable", false}}},
        {"unwrap fell back: last reason wins", kReady, "xqm-client", "yvok", "", "xqm_unavailable:x", true,
         QJsonObject{{"status", "degraded"},
                     {"actualProvider", "yvok"},
                     {"wrapProvider", "xqm-client"},
                     {"unwrapProvider", "yvok"},
                     {"fallbackReason", "xqm_unavailable"},
                     {"reasonCode", "xqm_unavailable"},
                     {"xqmReachable", false}}},
        {"degraded without reason text", kHealth, "yvok", "", "", "", true,
         QJsonObject{{"status", "pass"},
                     {"actualProvider", "yvok"},
                     {"fallbackReason", ""},
                     {"reasonCode", "crypto_probe_failed"},
                     {"xqmAttempted", true}}},
        {"key service switched off", kReady, "yvok", "", "", "", false,
         QJsonObject{{"status", "pass"},
                     {"actualProvider", "yvok"},
                     {"reasonCode", ""},
                     {"xqmAttempted", false},
                     {"xqmReachable", false}}},
    };
    for (const Case& c : cases) {
        const ProbeMessages capture;
        VyrnConfig config = probeConfig("xqmPreferred");
        config.crypto.xqm.enabled = c.xqmEnabled;
        FakeDeps deps;
        deps.wrapActual = QString::fromLatin1(c.actual);
        deps.lastUnwrap = QString::fromLatin1(c.lastUnwrap);
        deps.wrapFallbackReason = QString::fromLatin1(c.metaReason);
        deps.lastReason = QString::fromLatin1(c.lastReason);
        const ProbeRun run = runProbe(config, c.kind, deps);
        // Ends the whole test at the first failing case. The name is streamed here because the
        // trace that adds it to later failures is set up only on the next line.
        ASSERT_EQ(run.rc, 0) << c.name;
        SCOPED_TRACE(c.name);
        // The table is const, so the common members are added to a copy.
        QJsonObject want = c.want;
        want.insert(QStringLiteral("roundTrip"), true);
        want.insert(QStringLiteral("provider"), QStringLiteral("xqmPreferred"));
        want.insert(QStringLiteral("fallbackProvider"), QStringLiteral("yvok"));
        expectReport(run.report(), want);
        EXPECT_TRUE(ProbeMessages::critical().isEmpty());
        EXPECT_EQ(deps.shutdowns, 1);
    }
}

}  // namespace

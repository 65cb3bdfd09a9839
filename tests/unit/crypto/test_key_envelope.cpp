/*
 * Exercises the envelope service that protects a 48-byte content key, either with a local envelope
 * under a master key, with an envelope from a key service, or with both. Each test wraps through
 * one service object, keeps the resulting meta, and often opens it through another object with a
 * different node or different settings, so only the meta links the two steps. One fixture needs
 * just the local key store, the other adds a simulated key-service library. The call guard is
 * reached through free functions and keeps its state between service objects, so tests that open
 * its circuit reset it before expecting another call to go through.
 */
#include "crypto_test_support.h"

#include "crypto/vyrn_key_envelope.h"
#include "crypto/vyrn_local_key_store.h"
#include "xqm_test_support.h"

using namespace cryptotest;
using namespace xqmtest;

namespace {

// Fixture for the cases that do without the simulated library. Both keys are drawn anew for each
// test, so expectations compare against the members and not against fixed bytes.
class KeyEnvelopeLocalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bulk = loadedProvider(opensslConfig());
        // The store is built on a raw pointer to the provider, so the provider has to be loaded
        // first.
        store = std::make_unique<VyrnLocalKeyStore>(bulk.get());
        // A master key is 48 bytes: 16 for encryption followed by 32 for the MAC. The content key
        // has the same length, but it is only payload here.
        master = SecureBytes(randomBytes(48));
        content = SecureBytes(randomBytes(48));
    }
    // Changes just the provider policy and the switch on top of the OpenSSL settings. The result
    // is returned by value while the services take a pointer, so a caller has to keep it in a
    // local that outlives the service.
    CryptoConfig config(const char* provider, bool xqmEnabled) const
    {
        CryptoConfig c = opensslConfig();
        c.provider = QString::fromLatin1(provider);
        c.xqm.enabled = xqmEnabled;
        return c;
    }
    // Wraps the fixture's content key as the given node would and hands back only the meta. Null
    // settings are a valid input and lead to the local policy.
    VyrnCryptoFileMeta wrapOn(const QString& node, const CryptoConfig* settings)
    {
        VyrnKeyEnvelopeService service(bulk.get(), store.get(), settings);
        service.setContext(node, QStringLiteral("task-1"), QStringLiteral("file-1"));
        VyrnCryptoFileMeta meta;
        QString err;
        // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used
        // in a function that returns the meta. After a failure the caller therefore still gets a
        // meta to compare.
        EXPECT_TRUE(service.wrapContentKey(master, content, &meta, &err)) << err.toStdString();
        return meta;
    }

    // Members are destroyed in reverse order, so the store goes before the provider it points to.
    // Keep the two in this order.
    std::unique_ptr<VyrnBulkCryptoProvider> bulk;
    std::unique_ptr<VyrnLocalKeyStore> store;
    SecureBytes master;
    SecureBytes content;
};

// Three different settings have to end in the same local envelope: a local policy with the key
// service enabled, a preferred key service that is disabled, and no settings at all.
TEST_F(KeyEnvelopeLocalTest, LocalPolicyRecordsALocalEnvelopeOfThisNode)
{
    const CryptoConfig yvok = config("yvok", true);
    const CryptoConfig preferredOff = config("xqmPreferred", false);
    // The cast gives the null entry the same type as the other two. With a bare nullptr the
    // element type of the list could not be deduced.
    for (const CryptoConfig* settings : {&yvok, &preferredOff, static_cast<const CryptoConfig*>(nullptr)}) {
        const VyrnCryptoFileMeta meta = wrapOn(QStringLiteral("node-a"), settings);
        EXPECT_EQ(meta.provider, QStringLiteral("yvok"));
        EXPECT_EQ(meta.actualProvider, QStringLiteral("yvok"));
        // Holds for the xqmPreferred settings as well: with the service disabled, the meta records
        // the policy that took effect, not the configured text.
        EXPECT_EQ(meta.preferredProvider, QStringLiteral("yvok"));
        EXPECT_EQ(meta.fallbackProvider, QStringLiteral("yvok"));
        EXPECT_EQ(meta.providerStatus, QStringLiteral("local"));
        EXPECT_EQ(meta.localWrapNodeId, QStringLiteral("node-a"));
        EXPECT_EQ(meta.providerNodeId, QStringLiteral("node-a"));
        EXPECT_EQ(meta.providerTaskId, QStringLiteral("task-1"));
        EXPECT_EQ(meta.providerFileId, QStringLiteral("file-1"));
        // The 48 bytes already fill three 16-byte blocks, so padding adds a whole fourth one: 48 +
        // 16 = 64.
        EXPECT_EQ(meta.wrappedKey.size(), 64);

        // A second service object opens the envelope, which shows that nothing is carried over in
        // the first one. Task and file are left empty because a local envelope opens without them.
        VyrnKeyEnvelopeService service(bulk.get(), store.get(), settings);
        service.setContext(QStringLiteral("node-a"), QString(), QString());
        SecureBytes back;
        QString err;
        ASSERT_TRUE(service.unwrapContentKey(master, meta, &back, &err)) << err.toStdString();
        EXPECT_EQ(back.bytes(), content.bytes());
        EXPECT_EQ(service.lastUnwrapProvider(), QStringLiteral("yvok"));
        // Local was the policy's own choice, so there is no failed attempt to give a reason for.
        EXPECT_TRUE(service.lastFallbackReason().isEmpty());
    }
}

// The node recorded at wrap time decides who may use a local envelope. All cases share one wrapped
// key and one master key, so a refusal comes from the node or policy rules and not from the
// cryptography.
TEST_F(KeyEnvelopeLocalTest, LocalEnvelopeOpensOnlyOnTheNodeThatMadeIt)
{
    const VyrnCryptoFileMeta local = wrapOn(QStringLiteral("node-a"), nullptr);
    VyrnCryptoFileMeta keyService = local;  // a key-service file whose local envelope node A made
    keyService.provider = QStringLiteral("xqm-client");
    keyService.actualProvider = QStringLiteral("xqm-client");
    // One member is enough to make the envelope non-empty. The services below get null settings,
    // so the cases expect the local envelope to be used or refused without a key-service reason.
    keyService.xqmEnvelope.insert(QStringLiteral("version"), 1);
    // With no wrap node recorded, a key-service file is judged by its provider node instead. That
    // is still node-a here, so node-a may open it and node-b may not.
    VyrnCryptoFileMeta keyServiceNoWrapNode = keyService;
    keyServiceNoWrapNode.localWrapNodeId.clear();
    // A purely local file without a wrap node is treated differently: it opens on node-b too,
    // although its provider node says node-a.
    VyrnCryptoFileMeta localNoWrapNode = local;
    localNoWrapNode.localWrapNodeId.clear();
    // The wrapped key is still present and intact in this copy. The policy value alone keeps it
    // from being used, and as there is no key-service envelope either, the unwrap ends in
    // xqm_bad_envelope.
    VyrnCryptoFileMeta none = local;
    none.fallbackProvider = QStringLiteral("none");

    const struct {
        const char* what;
        // Null selects the padded meta, which is only built after this table.
        const VyrnCryptoFileMeta* meta;
        const char* node;
        const char* code;  // empty: the key comes back
    } cases[] = {
        {"own node", &local, "node-a", ""},
        {"no context node", &local, "", ""},
        {"foreign node", &local, "node-b", "receiver_fallback_envelope_missing"},
        {"padded wrap node", nullptr, "node-a", ""},
        {"key-service file on its node, service off", &keyService, "node-a", ""},
        {"key-service file elsewhere, service off", &keyService, "node-b", "receiver_fallback_envelope_missing"},
        {"key-service file without wrap node elsewhere", &keyServiceNoWrapNode, "node-b", "receiver_fallback_envelope_missing"},
        {"key-service file without wrap node at its provider", &keyServiceNoWrapNode, "node-a", ""},
        {"local file without wrap node elsewhere", &localNoWrapNode, "node-b", ""},
        {"fallback none without envelope", &none, "node-a", "xqm_bad_envelope"},
    };
    VyrnCryptoFileMeta padded = local;
    // Spaces around the recorded node do not count: this value still has to match the context node
    // "node-a".
    padded.localWrapNodeId = QStringLiteral("  node-a ");
    for (const auto& c : cases) {
        VyrnKeyEnvelopeService service(bulk.get(), store.get(), nullptr);
        service.setContext(QString::fromLatin1(c.node), QString(), QString());
        SecureBytes back;
        QString err;
        const bool ok = service.unwrapContentKey(master, c.meta ? *c.meta : padded, &back, &err);
        if (*c.code == 0) {
            EXPECT_TRUE(ok) << c.what << ": " << err.toStdString();
            EXPECT_EQ(back.bytes(), content.bytes()) << c.what;
            EXPECT_EQ(service.lastUnwrapProvider(), QStringLiteral("yvok")) << c.what;
            EXPECT_TRUE(service.lastFallbackReason().isEmpty()) << c.what;
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(err, QLatin1String(c.code)) << c.what;
            // A refused unwrap names no provider, so a caller cannot mistake it for a completed
            // one.
            EXPECT_TRUE(service.lastUnwrapProvider().isEmpty()) << c.what;
        }
    }
}

// Adds a local envelope to an existing meta. Two things can forbid it independently, the meta's
// own fallback policy and the service's settings, and both give the same error.
TEST_F(KeyEnvelopeLocalTest, LocalFallbackWrapRespectsThePolicy)
{
    VyrnCryptoFileMeta meta;
    meta.fallbackProvider = QStringLiteral("none");
    VyrnKeyEnvelopeService service(bulk.get(), store.get(), nullptr);
    service.setContext(QStringLiteral("node-b"), QString(), QString());
    QString err;
    EXPECT_FALSE(service.wrapLocalFallback(master, content, &meta, &err));
    EXPECT_EQ(err, QStringLiteral("local_fallback_disabled"));

    const CryptoConfig required = config("xqmRequired", true);
    VyrnKeyEnvelopeService requiredService(bulk.get(), store.get(), &required);
    VyrnCryptoFileMeta yvokMeta;
    yvokMeta.fallbackProvider = QStringLiteral("yvok");
    // The meta allows a local fallback here, but xqmRequired settings override it.
    EXPECT_FALSE(requiredService.wrapLocalFallback(master, content, &yvokMeta, &err));
    EXPECT_EQ(err, QStringLiteral("local_fallback_disabled"));

    yvokMeta.provider = QStringLiteral("xqm-client");
    yvokMeta.providerStatus = QStringLiteral("xqm");
    // The same meta that was just refused is accepted by the service without settings, so it was
    // the settings that stopped it.
    ASSERT_TRUE(service.wrapLocalFallback(master, content, &yvokMeta, &err)) << err.toStdString();
    EXPECT_EQ(yvokMeta.localWrapNodeId, QStringLiteral("node-b"));
    EXPECT_EQ(yvokMeta.provider, QStringLiteral("xqm-client")) << "provider fields stay as they were";
    EXPECT_EQ(yvokMeta.providerStatus, QStringLiteral("xqm"));
    SecureBytes back;
    // Opens the local envelope directly, without regard to the provider field, which still names
    // the key service.
    ASSERT_TRUE(service.unwrapLocal(master, yvokMeta, &back, &err));
    EXPECT_EQ(back.bytes(), content.bytes());
}

// A null store or an unfilled meta has to give an error code and not a crash. Which code depends
// on the entry point.
TEST_F(KeyEnvelopeLocalTest, MissingCollaboratorsAreRefused)
{
    VyrnCryptoFileMeta meta;
    QString err;
    VyrnKeyEnvelopeService noStore(bulk.get(), nullptr, nullptr);
    EXPECT_FALSE(noStore.wrapContentKey(master, content, &meta, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_bad_envelope_service"));
    SecureBytes out;
    EXPECT_FALSE(noStore.unwrapContentKey(master, meta, &out, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_bad_envelope_service"));
    // Calling the local wrap directly has its own check, with a code that differs from the one of
    // the two policy-driven calls above.
    EXPECT_FALSE(noStore.wrapLocal(master, content, &meta, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_bad_local_wrap_request"));

    VyrnKeyEnvelopeService service(bulk.get(), store.get(), nullptr);
    // A default-constructed meta has no wrapped key, so this is reported as a malformed request
    // and not as a MAC mismatch.
    VyrnCryptoFileMeta noEnvelope;
    EXPECT_FALSE(service.unwrapContentKey(master, noEnvelope, &out, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_bad_unwrap_request"));
}

// --- with the simulated key-service library ------------------------------------------------------

class KeyEnvelopeXqmTest : public XqmSimTest {
protected:
    void SetUp() override
    {
        // GoogleTest calls only the most derived SetUp, so the simulator's own preparation would
        // be skipped without this call. It comes first so that the rest runs with the simulator in
        // place.
        XqmSimTest::SetUp();
        bulk = loadedProvider(opensslConfig());
        store = std::make_unique<VyrnLocalKeyStore>(bulk.get());
        master = SecureBytes(randomBytes(48));
        content = SecureBytes(randomBytes(48));
    }

    std::unique_ptr<VyrnBulkCryptoProvider> bulk;
    std::unique_ptr<VyrnLocalKeyStore> store;
    SecureBytes master;
    SecureBytes content;
};

// One row of the policy table. The first three members are the inputs, the others the expected
// outcome. When result is false, only err and serviceCalled are compared with the row, and the
// meta is expected to be untouched.
struct WrapOutcome {
    const char* provider;  // null: no settings at all
    bool xqmEnabled;
    bool serviceOk;
    bool result;
    const char* err;
    // Joined with slashes so that one comparison covers three fields. For example
    // "yvok/yvok/xqmPreferred" is a file that wanted the key service and got a local envelope.
    const char* providers;  // provider / actual / preferred
    const char* fallbackProvider;
    const char* status;
    // Filled only when the key service was asked and failed. A local envelope chosen by policy has
    // no reason.
    const char* reason;
    bool localEnvelope;
    bool keyServiceEnvelope;
    // Stands for exactly one encrypt call or none, so a second attempt after a failure would also
    // be noticed.
    bool serviceCalled;
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the row in failure
// messages, where it would otherwise dump raw bytes. It has to stay in the same namespace as the
// struct.
void PrintTo(const WrapOutcome& o, std::ostream* os)
{
    *os << (o.provider ? o.provider : "(no settings)") << (o.xqmEnabled ? " enabled" : " disabled")
        << (o.serviceOk ? " service ok" : " service failing");
}

// Joins the simulator fixture with the parameter interface, which TEST_P needs for GetParam.
class WrapContentKeyOutcome : public KeyEnvelopeXqmTest, public ::testing::WithParamInterface<WrapOutcome> {};

// crypto.provider x crypto.xqm.enabled x the key service's answer, for a fresh meta.
TEST_P(WrapContentKeyOutcome, FollowsThePolicyTable)
{
    const WrapOutcome& o = GetParam();
    // The number is given in upper case but appears in the error text in lower case, as in
    // "xqm_wrap_failed:0x0a000001".
    setSimMode(o.serviceOk ? "ok" : "fail_encrypt", "0x0A000001");
    // For the row without settings an object is still built, but the service receives a null
    // pointer, so its "yvok" is not consulted.
    const CryptoConfig settings = keyServiceConfig(QString::fromLatin1(o.provider ? o.provider : "yvok"), o.xqmEnabled);
    VyrnKeyEnvelopeService service(bulk.get(), store.get(), o.provider ? &settings : nullptr);
    service.setContext(QStringLiteral("node-a"), QStringLiteral("task-7"), QStringLiteral("file-9"));
    VyrnCryptoFileMeta meta;
    QString err;
    ASSERT_EQ(service.wrapContentKey(master, content, &meta, &err), o.result) << err.toStdString();
    EXPECT_EQ(sim().encryptCalls(), o.serviceCalled ? 1 : 0);
    if (!o.result) {
        EXPECT_EQ(err, QLatin1String(o.err));
        EXPECT_TRUE(meta.wrappedKey.isEmpty()) << "no local envelope for a key-service-only policy";
        EXPECT_TRUE(meta.provider.isEmpty() && meta.xqmEnvelope.isEmpty()) << "a failed wrap leaves the meta alone";
        return;
    }
    EXPECT_EQ(QStringList({meta.provider, meta.actualProvider, meta.preferredProvider}).join(QLatin1Char('/')),
              QLatin1String(o.providers));
    EXPECT_EQ(meta.fallbackProvider, QLatin1String(o.fallbackProvider));
    EXPECT_EQ(meta.providerStatus, QLatin1String(o.status));
    EXPECT_EQ(meta.fallbackReason, QLatin1String(o.reason));
    EXPECT_EQ(meta.wrappedKey.size(), o.localEnvelope ? 64 : 0);
    EXPECT_EQ(meta.localWrapNodeId, o.localEnvelope ? QStringLiteral("node-a") : QString());
    EXPECT_EQ(!meta.xqmEnvelope.isEmpty(), o.keyServiceEnvelope);
    // The key ID and the envelope appear together or not at all, and the ID is also repeated
    // inside the envelope.
    EXPECT_EQ(meta.xqmKeyId.isEmpty(), !o.keyServiceEnvelope);
    if (o.keyServiceEnvelope) {
        EXPECT_EQ(meta.xqmEnvelope.value(QStringLiteral("keyID")).toString(), meta.xqmKeyId);
    }
    EXPECT_EQ(meta.providerNodeId, QStringLiteral("node-a"));
    EXPECT_EQ(meta.providerTaskId, QStringLiteral("task-7"));
    EXPECT_EQ(meta.providerFileId, QStringLiteral("file-9"));
}

// Two preferred rows look alike but differ. With a failing service the meta keeps xqmPreferred and
// says "fallback" with a reason, with a disabled service it says "local" and records yvok as
// preferred. A required policy has no such way out: a disabled service is an error before any call
// is made.
const WrapOutcome kWrapOutcomes[] = {
    {"xqmRequired", true, true, true, "", "xqm-client/xqm-client/xqmRequired", "none", "xqm", "", false, true, true},
    {"xqmRequired", true, false, false, "xqm_wrap_failed:0x0a000001", "", "", "", "", false, false, true},
    {"xqmRequired", false, true, false, "xqm_config_incomplete", "", "", "", "", false, false, false},
    {"xqmPreferred", true, true, true, "", "xqm-client/xqm-client/xqmPreferred", "yvok", "xqm", "", true, true, true},
    {"xqmPreferred", true, false, true, "", "yvok/yvok/xqmPreferred", "yvok", "fallback", "xqm_wrap_failed:0x0a000001",
     true, false, true},
    {"xqmPreferred", false, true, true, "", "yvok/yvok/yvok", "yvok", "local", "", true, false, false},
    {"yvok", true, true, true, "", "yvok/yvok/yvok", "yvok", "local", "", true, false, false},
    {"yvok", false, true, true, "", "yvok/yvok/yvok", "yvok", "local", "", true, false, false},
    {nullptr, true, true, true, "", "yvok/yvok/yvok", "yvok", "local", "", true, false, false},
};

// Each row becomes a test of its own with a fresh SetUp, numbered by position from 0 to 8, so
// inserting a row shifts the numbers of those after it.
INSTANTIATE_TEST_SUITE_P(Policy, WrapContentKeyOutcome, ::testing::ValuesIn(kWrapOutcomes));

// One refusal has two destinations: under a preferred policy it is stored as the fallback reason
// of a successful wrap, under a required policy it is the error of a failed one.
TEST_F(KeyEnvelopeXqmTest, KeyServiceRefusalsBecomeTheFallbackReasonOrTheError)
{
    const CryptoConfig preferred = keyServiceConfig(QStringLiteral("xqmPreferred"), true);
    const CryptoConfig required = keyServiceConfig(QStringLiteral("xqmRequired"), true);
    xqmCallGuardFinish(true, 60);  // as after a failed call: the circuit is open
    VyrnKeyEnvelopeService pref(bulk.get(), store.get(), &preferred);
    VyrnCryptoFileMeta meta;
    QString err;
    ASSERT_TRUE(pref.wrapContentKey(master, content, &meta, &err));
    EXPECT_EQ(meta.providerStatus, QStringLiteral("fallback"));
    EXPECT_EQ(meta.fallbackReason, QStringLiteral("xqm_circuit_open"));

    VyrnKeyEnvelopeService req(bulk.get(), store.get(), &required);
    VyrnCryptoFileMeta none;
    EXPECT_FALSE(req.wrapContentKey(master, content, &none, &err));
    EXPECT_EQ(err, QStringLiteral("xqm_circuit_open"));
    EXPECT_TRUE(none.wrappedKey.isEmpty());
    EXPECT_EQ(sim().initCalls(), 0) << "an open circuit never reaches the library";

    // A provider that cannot be loaded ends the guarded call as failed.
    resetXqmCallGuardForTest();
    // The reset just above matters: with the circuit still open the wrap would be refused as
    // xqm_circuit_open and the bad library path would not be tried.
    CryptoConfig broken = required;
    broken.xqm.libPath = QStringLiteral("/nonexistent/libxqm.so");
    VyrnKeyEnvelopeService brokenService(bulk.get(), store.get(), &broken);
    EXPECT_FALSE(brokenService.wrapContentKey(master, content, &none, &err));
    // Only the prefix is compared, because the text after the colon is not fixed by the test.
    EXPECT_TRUE(err.startsWith(QLatin1String("xqm_load_failed:"))) << err.toStdString();
    const XqmCallGuardState state = xqmCallGuardState();
    EXPECT_FALSE(state.inFlight);
    EXPECT_TRUE(state.circuitOpen);
}

// One file with a damaged key-service envelope must not cost every other file its key-service
// protection: the refusal opens no circuit, so the next wrap still reaches the key service.
TEST_F(KeyEnvelopeXqmTest, ADamagedEnvelopeLeavesOtherFilesOnTheKeyService)
{
    const CryptoConfig preferred = keyServiceConfig(QStringLiteral("xqmPreferred"), true);
    VyrnKeyEnvelopeService service(bulk.get(), store.get(), &preferred);
    service.setContext(QStringLiteral("node-a"), QString(), QString());
    VyrnCryptoFileMeta damaged;
    QString err;
    ASSERT_TRUE(service.wrapContentKey(master, content, &damaged, &err)) << err.toStdString();
    ASSERT_EQ(damaged.providerStatus, QStringLiteral("xqm"));
    // The length is the damage: 300 characters are over the limit for a key ID, and the local
    // envelope in the same meta stays intact, so the file can still be opened.
    damaged.xqmEnvelope.insert(QStringLiteral("keyID"), QString(300, QLatin1Char('k')));

    SecureBytes back;
    ASSERT_TRUE(service.unwrapContentKey(master, damaged, &back, &err)) << err.toStdString();
    EXPECT_EQ(service.lastUnwrapProvider(), QStringLiteral("yvok"));
    EXPECT_EQ(service.lastFallbackReason(), QStringLiteral("xqm_key_id_too_long"));
    EXPECT_EQ(back.bytes(), content.bytes());
    EXPECT_FALSE(xqmCallGuardState().circuitOpen);

    // The first wrap has already been counted, so the check below looks at the increase and not at
    // the total.
    const int encryptsBefore = sim().encryptCalls();
    VyrnCryptoFileMeta next;
    ASSERT_TRUE(service.wrapContentKey(master, SecureBytes(randomBytes(48)), &next, &err)) << err.toStdString();
    EXPECT_EQ(next.providerStatus, QStringLiteral("xqm"));
    EXPECT_EQ(next.fallbackReason, QString());
    EXPECT_FALSE(next.xqmEnvelope.isEmpty());
    EXPECT_EQ(sim().encryptCalls(), encryptsBefore + 1);
}

// One unwrap attempt: the members up to circuitOpen set the scene, the rest is what has to come
// out.
struct UnwrapCase {
    const char* what;
    const char* metaKind;  // "preferred" (key service + node A's local envelope), "required", "required-empty"
    const char* node;
    const char* mode;      // simulator mode during the unwrap
    // Disabled and circuit open both mean no decrypt call, yet they are reported differently: a
    // disabled service leaves no fallback reason, an open circuit gives xqm_circuit_open.
    bool xqmEnabled;
    bool circuitOpen;
    const char* err;       // empty: the key comes back
    const char* provider;  // lastUnwrapProvider
    const char* reason;    // lastFallbackReason
    int decryptCalls;
};

// Two files are wrapped once on node-a, and each case then opens one of them with a new service.
// The table pins the order: key service first, then the local envelope, and that only on the node
// that made it.
TEST_F(KeyEnvelopeXqmTest, UnwrapTriesTheKeyServiceThenOnlyThisNodesLocalEnvelope)
{
    const CryptoConfig preferred = keyServiceConfig(QStringLiteral("xqmPreferred"), true);
    const CryptoConfig required = keyServiceConfig(QStringLiteral("xqmRequired"), true);
    VyrnCryptoFileMeta preferredMeta;
    VyrnCryptoFileMeta requiredMeta;
    QString err;
    {
        VyrnKeyEnvelopeService a(bulk.get(), store.get(), &preferred);
        a.setContext(QStringLiteral("node-a"), QString(), QString());
        ASSERT_TRUE(a.wrapContentKey(master, content, &preferredMeta, &err)) << err.toStdString();
        ASSERT_EQ(preferredMeta.providerStatus, QStringLiteral("xqm"));
        VyrnKeyEnvelopeService r(bulk.get(), store.get(), &required);
        r.setContext(QStringLiteral("node-a"), QString(), QString());
        // An empty master key is accepted because a required policy makes no local envelope, so
        // there is nothing to wrap with it.
        ASSERT_TRUE(r.wrapContentKey(SecureBytes(), content, &requiredMeta, &err)) << err.toStdString();
    }
    VyrnCryptoFileMeta requiredEmpty = requiredMeta;
    requiredEmpty.xqmEnvelope = QJsonObject();

    const SecureBytes noMasterKey;
    const char* failed = "xqm_unwrap_failed:0x0a000001";
    // Compare the two cases with a failing service: node-a made the local envelope and recovers
    // with it, while node-b gets receiver_fallback_envelope_missing with the key-service error
    // appended after a colon. With the service disabled there is no such error, so the suffix is
    // absent.
    const UnwrapCase cases[] = {
        {"own node, service answers", "preferred", "node-a", "ok", true, false, "", "xqm-client", "", 1},
        {"other node, service answers", "preferred", "node-b", "ok", true, false, "", "xqm-client", "", 1},
        {"own node, service fails", "preferred", "node-a", "fail_decrypt", true, false, "", "yvok", failed, 1},
        {"own node, circuit open", "preferred", "node-a", "ok", true, true, "", "yvok", "xqm_circuit_open", 0},
        {"own node, service disabled", "preferred", "node-a", "ok", false, false, "", "yvok", "", 0},
        {"other node, service fails", "preferred", "node-b", "fail_decrypt", true, false,
         "receiver_fallback_envelope_missing:xqm_unwrap_failed:0x0a000001", "", "", 1},
        {"other node, service disabled", "preferred", "node-b", "ok", false, false, "receiver_fallback_envelope_missing",
         "", "", 0},
        {"key service only, fails", "required", "node-a", "fail_decrypt", true, false, failed, "", "", 1},
        {"key service only, disabled", "required", "node-a", "ok", false, false, "xqm_config_incomplete", "", "", 0},
        {"key service only, no envelope", "required-empty", "node-a", "ok", true, false, "xqm_bad_envelope", "", "", 0},
        {"key service only, answers", "required", "node-b", "ok", true, false, "", "xqm-client", "", 1},
    };
    for (const UnwrapCase& c : cases) {
        // A failed call can leave the circuit open, which would make the next case fall back
        // without asking the service. The reset therefore comes before the circuit is opened on
        // purpose.
        resetXqmCallGuardForTest();
        if (c.circuitOpen)
            xqmCallGuardFinish(true, 60);
        setSimMode(c.mode, "0x0A000001");
        const int before = sim().decryptCalls();
        // The key-service-only files are opened under preferred settings too. It is their own
        // meta, wrapped with fallback "none", that rules out a local envelope.
        CryptoConfig settings = preferred;
        settings.xqm.enabled = c.xqmEnabled;
        const std::string kind = c.metaKind;
        const VyrnCryptoFileMeta& meta = kind == "preferred" ? preferredMeta
                                         : kind == "required" ? requiredMeta
                                                              : requiredEmpty;
        VyrnKeyEnvelopeService service(bulk.get(), store.get(), &settings);
        service.setContext(QString::fromLatin1(c.node), QString(), QString());
        SecureBytes back;
        err.clear();
        // Key-service-only files have to open, or fail with their own error, without a master key
        // at hand.
        const SecureBytes& masterKey = kind == "preferred" ? master : noMasterKey;
        const bool ok = service.unwrapContentKey(masterKey, meta, &back, &err);
        if (*c.err == 0) {
            EXPECT_TRUE(ok) << c.what << ": " << err.toStdString();
            EXPECT_EQ(back.bytes(), content.bytes()) << c.what;
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(err, QLatin1String(c.err)) << c.what;
        }
        // Checked after failures as well: provider and reason are then both empty, and the cause
        // is found in err alone.
        EXPECT_EQ(service.lastUnwrapProvider(), QLatin1String(c.provider)) << c.what;
        EXPECT_EQ(service.lastFallbackReason(), QLatin1String(c.reason)) << c.what;
        EXPECT_EQ(sim().decryptCalls() - before, c.decryptCalls) << c.what;
        EXPECT_FALSE(xqmCallGuardState().inFlight) << c.what << ": every guarded call is finished";
    }
}

}  // namespace

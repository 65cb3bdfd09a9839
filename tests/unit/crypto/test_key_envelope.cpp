#include "crypto_test_support.h"

#include "crypto/vyrn_key_envelope.h"
#include "crypto/vyrn_local_key_store.h"

using namespace cryptotest;

namespace {

class KeyEnvelopeLocalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bulk = loadedProvider(opensslConfig());
        store = std::make_unique<VyrnLocalKeyStore>(bulk.get());
        master = SecureBytes(randomBytes(48));
        content = SecureBytes(randomBytes(48));
    }
    CryptoConfig config(const char* provider, bool xqmEnabled) const
    {
        CryptoConfig c = opensslConfig();
        c.provider = QString::fromLatin1(provider);
        c.xqm.enabled = xqmEnabled;
        return c;
    }
    VyrnCryptoFileMeta wrapOn(const QString& node, const CryptoConfig* settings)
    {
        VyrnKeyEnvelopeService service(bulk.get(), store.get(), settings);
        service.setContext(node, QStringLiteral("task-1"), QStringLiteral("file-1"));
        VyrnCryptoFileMeta meta;
        QString err;
        EXPECT_TRUE(service.wrapContentKey(master, content, &meta, &err)) << err.toStdString();
        return meta;
    }

    std::unique_ptr<VyrnBulkCryptoProvider> bulk;
    std::unique_ptr<VyrnLocalKeyStore> store;
    SecureBytes master;
    SecureBytes content;
};

TEST_F(KeyEnvelopeLocalTest, LocalPolicyRecordsALocalEnvelopeOfThisNode)
{
    const CryptoConfig yvok = config("yvok", true);
    const CryptoConfig preferredOff = config("xqmPreferred", false);
    for (const CryptoConfig* settings : {&yvok, &preferredOff, static_cast<const CryptoConfig*>(nullptr)}) {
        const VyrnCryptoFileMeta meta = wrapOn(QStringLiteral("node-a"), settings);
        EXPECT_EQ(meta.provider, QStringLiteral("yvok"));
        EXPECT_EQ(meta.actualProvider, QStringLiteral("yvok"));
        EXPECT_EQ(meta.preferredProvider, QStringLiteral("yvok"));
        EXPECT_EQ(meta.fallbackProvider, QStringLiteral("yvok"));
        EXPECT_EQ(meta.providerStatus, QStringLiteral("local"));
        EXPECT_EQ(meta.localWrapNodeId, QStringLiteral("node-a"));
        EXPECT_EQ(meta.providerNodeId, QStringLiteral("node-a"));
        EXPECT_EQ(meta.providerTaskId, QStringLiteral("task-1"));
        EXPECT_EQ(meta.providerFileId, QStringLiteral("file-1"));
        EXPECT_EQ(meta.wrappedKey.size(), 64);

        VyrnKeyEnvelopeService service(bulk.get(), store.get(), settings);
        service.setContext(QStringLiteral("node-a"), QString(), QString());
        SecureBytes back;
        QString err;
        ASSERT_TRUE(service.unwrapContentKey(master, meta, &back, &err)) << err.toStdString();
        EXPECT_EQ(back.bytes(), content.bytes());
        EXPECT_EQ(service.lastUnwrapProvider(), QStringLiteral("yvok"));
        EXPECT_TRUE(service.lastFallbackReason().isEmpty());
    }
}

TEST_F(KeyEnvelopeLocalTest, KeyServicePathsAnswerWithACodeAndLeaveTheMetaAlone)
{
    const struct { const char* provider; bool xqm; const char* code; } cases[] = {
        {"xqmRequired", false, "xqm_config_incomplete"},
        {"xqmRequired", true, "crypto_provider_not_built"},
        {"xqmPreferred", true, "crypto_provider_not_built"},
    };
    for (const auto& c : cases) {
        const CryptoConfig settings = config(c.provider, c.xqm);
        VyrnKeyEnvelopeService service(bulk.get(), store.get(), &settings);
        VyrnCryptoFileMeta meta;
        QString err;
        EXPECT_FALSE(service.wrapContentKey(master, content, &meta, &err)) << c.provider;
        EXPECT_EQ(err, QLatin1String(c.code)) << c.provider;
        EXPECT_TRUE(meta.wrappedKey.isEmpty()) << c.provider;
        EXPECT_TRUE(meta.fallbackProvider.isEmpty()) << c.provider;
    }
}

TEST_F(KeyEnvelopeLocalTest, LocalEnvelopeOpensOnlyOnTheNodeThatMadeIt)
{
    const VyrnCryptoFileMeta local = wrapOn(QStringLiteral("node-a"), nullptr);
    VyrnCryptoFileMeta keyService = local;  // a key-service file whose local envelope node A made
    keyService.provider = QStringLiteral("xqm-client");
    keyService.actualProvider = QStringLiteral("xqm-client");
    keyService.xqmEnvelope.insert(QStringLiteral("version"), 1);
    VyrnCryptoFileMeta keyServiceNoWrapNode = keyService;
    keyServiceNoWrapNode.localWrapNodeId.clear();
    VyrnCryptoFileMeta localNoWrapNode = local;
    localNoWrapNode.localWrapNodeId.clear();
    VyrnCryptoFileMeta none = local;
    none.fallbackProvider = QStringLiteral("none");

    const struct {
        const char* what;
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
            EXPECT_TRUE(service.lastUnwrapProvider().isEmpty()) << c.what;
        }
    }
}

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
    EXPECT_FALSE(requiredService.wrapLocalFallback(master, content, &yvokMeta, &err));
    EXPECT_EQ(err, QStringLiteral("local_fallback_disabled"));

    yvokMeta.provider = QStringLiteral("xqm-client");
    yvokMeta.providerStatus = QStringLiteral("xqm");
    ASSERT_TRUE(service.wrapLocalFallback(master, content, &yvokMeta, &err)) << err.toStdString();
    EXPECT_EQ(yvokMeta.localWrapNodeId, QStringLiteral("node-b"));
    EXPECT_EQ(yvokMeta.provider, QStringLiteral("xqm-client")) << "provider fields stay as they were";
    EXPECT_EQ(yvokMeta.providerStatus, QStringLiteral("xqm"));
    SecureBytes back;
    ASSERT_TRUE(service.unwrapLocal(master, yvokMeta, &back, &err));
    EXPECT_EQ(back.bytes(), content.bytes());
}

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
    EXPECT_FALSE(noStore.wrapLocal(master, content, &meta, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_bad_local_wrap_request"));

    VyrnKeyEnvelopeService service(bulk.get(), store.get(), nullptr);
    VyrnCryptoFileMeta noEnvelope;
    EXPECT_FALSE(service.unwrapContentKey(master, noEnvelope, &out, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_bad_unwrap_request"));
}

}  // namespace

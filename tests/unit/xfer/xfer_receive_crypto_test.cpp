// The crypto envelope of a received file: its rules, and the key decision with a fake key service in place of the
// real unwrap. The bulk provider, the master key and the local wrap are real (OpenSSL), so a local wrap made here
// is checked by opening it again with this node's master key.
#include "core/vyrn_config.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_local_key_store.h"
#include "crypto/vyrn_secure_bytes.h"
#include "xfer/vyrn_xfer_service.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>

#include <cctype>
#include <functional>

namespace
{

// Sixty-four lower-case hex characters, a form the parser accepts for both digests. The bad
// digests are derived from it: toUpper() changes only the letters, left(63) only the length.
const QString kSha = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
// A content key is 48 bytes (cipher key, MAC key, IV seed).
const QByteArray kContentKey = QByteArray::fromHex(
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef");

// Builds an envelope the parser accepts as it stands, so a test states its case as a change to a
// fresh copy. The wrap members are filler of 16, 64 and 32 bytes before Base64: parsing accepts
// them, so it judges their form and not whether a key opens them.
QJsonObject envelope()
{
    return QJsonObject{{"version", 1},
                       {"provider", "xqm-client"},
                       {"fallbackProvider", "yvok"},
                       {"providerStatus", "xqm"},
                       {"mode", "localSoftwareKey"},
                       {"algorithm", "SM4-CBC-PKCS7+SM3-HMAC"},
                       {"frameSize", 4096},
                       {"plainSha256", kSha},
                       {"cipherSha256", kSha},
                       {"wrapIv", QString::fromLatin1(QByteArray(16, 'i').toBase64())},
                       {"wrappedKey", QString::fromLatin1(QByteArray(64, 'k').toBase64())},
                       {"wrappedKeyMac", QString::fromLatin1(QByteArray(32, 'm').toBase64())},
                       {"localWrapNodeId", "node-a"},
                       {"xqmKeyId", "key-1"},
                       {"xqmEnvelope", QJsonObject{{"c", "abc"}}},
                       {"cipherRelPath", "/task/node-a/tenant-1/T/F1/cipher/final.yvok"}};
}

// Works on its own copy of the envelope, so the caller's object keeps its members. Removing a key
// that is not there changes nothing.
QJsonObject without(QJsonObject e, std::initializer_list<const char*> keys)
{
    for (const char* k : keys)
        e.remove(QLatin1String(k));
    return e;
}

// Replaces the member if the key is present and adds it if not. The table needs both: "frameSize"
// is replaced, while "localWrapNodeId" is put back into an envelope that had lost it.
QJsonObject with(QJsonObject e, const char* key, const QJsonValue& value)
{
    e.insert(QLatin1String(key), value);
    return e;
}

// Runs each row's envelope through the parser and then checks the values it fills in, including
// the defaults for members that were not sent.
TEST(XferCryptoEnvelope, RulesInOrder)
{
    // With the fallback provider "none", none of the four local wrap members may be present. Two
    // later rows put a single one back and expect a refusal, so this base must stay acceptable by
    // itself.
    const QJsonObject keyServiceOnly = with(
        without(envelope(), {"wrapIv", "wrappedKey", "wrappedKeyMac", "localWrapNodeId"}), "fallbackProvider", "none");
    const struct {
        const char* name;
        QJsonObject envelope;
        bool accepted;
    } cases[] = {
        {"complete key-service envelope with a local fallback", envelope(), true},
        {"key-service envelope alone", keyServiceOnly, true},
        {"local envelope", with(without(envelope(), {"xqmKeyId", "xqmEnvelope"}), "provider", "yvok"), true},
        {"preferred provider", with(envelope(), "provider", "xqmPreferred"), true},
        {"version 2", with(envelope(), "version", 2), false},
        {"no version", without(envelope(), {"version"}), false},
        {"provider xqmRequired", with(envelope(), "provider", "xqmRequired"), false},
        {"other mode", with(envelope(), "mode", "remoteKey"), false},
        {"other algorithm", with(envelope(), "algorithm", "AES"), false},
        {"frame size 0", with(envelope(), "frameSize", 0), false},
        {"31-byte MAC", with(envelope(), "wrappedKeyMac", QString::fromLatin1(QByteArray(31, 'm').toBase64())), false},
        {"no fallback provider means yvok and needs the local wrap",
         without(envelope(), {"fallbackProvider", "wrapIv"}), false},
        {"no fallback but a local wrap node", with(keyServiceOnly, "localWrapNodeId", "node-a"), false},
        {"no fallback but a wrap member",
         with(keyServiceOnly, "wrapIv", QString::fromLatin1(QByteArray(16, 'i').toBase64())), false},
        {"no fallback and no key-service envelope", with(keyServiceOnly, "xqmEnvelope", QJsonObject{}), false},
        {"upper-case plain digest", with(envelope(), "plainSha256", kSha.toUpper()), false},
        {"short cipher digest", with(envelope(), "cipherSha256", kSha.left(63)), false},
        {"no cipher path", without(envelope(), {"cipherRelPath"}), false},
    };
    for (const auto& c : cases) {
        // Both outputs start with a marker text. A refused envelope must leave them as they were,
        // so a parser that fills its outputs while it is still checking fails here.
        VyrnCryptoFileMeta meta;
        meta.provider = QStringLiteral("untouched");
        QString path = QStringLiteral("untouched");
        EXPECT_EQ(VyrnXferService::parseCryptoEnvelope(c.envelope, &meta, &path), c.accepted) << c.name;
        if (!c.accepted) {
            EXPECT_EQ(meta.provider, QStringLiteral("untouched")) << c.name;
            EXPECT_EQ(path, QStringLiteral("untouched")) << c.name;
        }
    }

    VyrnCryptoFileMeta meta;
    QString path;
    // envelope() carries neither of these two members, and removing them states that the case
    // depends on their absence. Both must then take the value of "provider", here "xqm-client".
    ASSERT_TRUE(VyrnXferService::parseCryptoEnvelope(without(envelope(), {"actualProvider", "preferredProvider"}),
                                                     &meta, &path));
    EXPECT_EQ(meta.actualProvider, QStringLiteral("xqm-client"));
    EXPECT_EQ(meta.preferredProvider, QStringLiteral("xqm-client"));
    // The Base64 text has been decoded: the member holds the 16 raw bytes.
    EXPECT_EQ(meta.wrapIv, QByteArray(16, 'i'));
    EXPECT_EQ(meta.xqmEnvelope, (QJsonObject{{"c", "abc"}}));
    EXPECT_EQ(path, QStringLiteral("/task/node-a/tenant-1/T/F1/cipher/final.yvok"));
}

// The key service answers with kContentKey, or fails with the given error.
class FakeKeyService : public VyrnReceiverKeyAccess
{
  public:
    using VyrnReceiverKeyAccess::VyrnReceiverKeyAccess;
    // Ignores the ids and the envelope, so the answer depends only on the fields below. On failure
    // contentKey is left alone and err gets the prepared text, which may be empty.
    bool unwrap(const QString&, const QString&, const VyrnCryptoFileMeta&, SecureBytes* contentKey,
                QString* err) override
    {
        // Counted before the outcome is chosen, so a failing call counts too and 0 means that the
        // key service was not asked at all.
        ++calls;
        if (fails) {
            if (err)
                *err = error;
            return false;
        }
        *contentKey = SecureBytes(QByteArray(kContentKey));
        return true;
    }
    bool fails = false;
    // Handed out only when fails is set. An empty text stands for a key service that gives no
    // reason, in which case the decision has to supply its own.
    QString error;
    int calls = 0;
};

// One row of the decision table. The test parses envelope(), applies change, lets the fake answer
// as unwrapFails says, and compares the resulting metadata with the remaining members.
struct Decision {
    const char* name;
    const char* nodeProvider;  // this node's crypto.provider
    // May be empty, written {} in the table, so the test checks it before the call. Calling an
    // empty std::function throws.
    std::function<void(VyrnCryptoFileMeta&)> change;
    bool unwrapFails;
    const char* unwrapError;
    // True does not mean that a key was obtained: the pending rows return true as well, with the
    // reason in fallbackReason.
    bool result;
    const char* code;  // on a false result
    // This and the two members after it are compared only when result is true.
    const char* providerStatus;
    const char* fallbackReason;
    const char* fallbackProvider;
    bool localWrapOfThisNode;  // else: no local wrap at all (only checked with fallback "none")
};

// The node's provider decides what an answer leads to. After a successful unwrap, "xqmRequired"
// drops the local wrap and "xqmPreferred" makes a new one. After the error "xqm_timeout", the
// first stores that text as the reason, the second stores
// "receiver_fallback_envelope_pending:xqm_timeout". An empty error becomes "xqm_unavailable" or
// "receiver_xqm_unavailable".
const Decision kDecisions[] = {
    {"local envelope is left as it is", "yvok", [](VyrnCryptoFileMeta& m) { m.provider = m.actualProvider = "yvok"; },
     false, "", true, "", "xqm", "", "yvok", false},
    {"no key-service envelope, required", "xqmRequired", [](VyrnCryptoFileMeta& m) { m.xqmEnvelope = {}; }, false, "",
     true, "", "xqm_required_pending", "xqm_bad_envelope", "yvok", false},
    {"no key-service envelope", "xqmPreferred", [](VyrnCryptoFileMeta& m) { m.xqmEnvelope = {}; }, false, "", true, "",
     "receiver_fallback_pending", "receiver_fallback_envelope_missing", "yvok", false},
    {"unwrapped, required: key service only", "xqmRequired", {}, false, "", true, "", "xqm", "", "none", false},
    {"unwrapped: a local wrap under this node's key",
     "xqmPreferred",
     {},
     false,
     "",
     true,
     "",
     "receiver_fallback_envelope",
     "",
     "yvok",
     true},
    {"unwrap failed, required",
     "xqmRequired",
     {},
     true,
     "xqm_timeout",
     true,
     "",
     "xqm_required_pending",
     "xqm_timeout",
     "yvok",
     false},
    {"unwrap failed without a reason, required",
     "xqmRequired",
     {},
     true,
     "",
     true,
     "",
     "xqm_required_pending",
     "xqm_unavailable",
     "yvok",
     false},
    {"unwrap failed",
     "xqmPreferred",
     {},
     true,
     "xqm_timeout",
     true,
     "",
     "receiver_fallback_pending",
     "receiver_fallback_envelope_pending:xqm_timeout",
     "yvok",
     false},
    {"unwrap failed without a reason",
     "xqmPreferred",
     {},
     true,
     "",
     true,
     "",
     "receiver_fallback_pending",
     "receiver_fallback_envelope_pending:receiver_xqm_unavailable",
     "yvok",
     false},
    {"unwrapped but no local fallback allowed", "xqmPreferred",
     [](VyrnCryptoFileMeta& m) {
         // The wrap members are cleared along with the provider, because "none" together with any
         // of them would not be a valid envelope. The preferred provider would now have to make a
         // local wrap, which "none" forbids, so the file fails even though the unwrap succeeded.
         m.fallbackProvider = "none";
         m.wrapIv.clear();
         m.wrappedKey.clear();
         m.wrappedKeyMac.clear();
         m.localWrapNodeId.clear();
     },
     false, "", false, "local_fallback_disabled", "xqm", "", "none", false},
};

class ReceiverCryptoDecision : public ::testing::TestWithParam<Decision>
{
};

// Each row gets its own folder, so no master key is carried over from one row to the next.
TEST_P(ReceiverCryptoDecision, Table)
{
    const Decision& d = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    VyrnConfig config;
    // Differs from the "node-a" in the envelope, so a wrap made here can be told from the sender's
    // by its node id.
    config.nodeId = QStringLiteral("node-b");
    config.crypto.enabled = true;
    config.crypto.bulkProvider = QStringLiteral("openssl");
    config.crypto.provider = QString::fromLatin1(d.nodeProvider);
    config.crypto.masterKeyPath = dir.path() + QStringLiteral("/master.key");

    VyrnCryptoFileMeta meta;
    ASSERT_TRUE(VyrnXferService::parseCryptoEnvelope(envelope(), &meta, nullptr));
    if (d.change)
        d.change(meta);
    // Taken after the row's change, so the comparisons below show what the decision did and not
    // what the row did.
    const VyrnCryptoFileMeta before = meta;
    FakeKeyService keys(config);
    keys.fails = d.unwrapFails;
    keys.error = QString::fromLatin1(d.unwrapError);
    QString err;
    EXPECT_EQ(resolveReceiverCryptoWith(keys, config, QStringLiteral("T1"), QStringLiteral("F1"), &meta, &err),
              d.result)
        << err.toStdString();
    // A failing row ends here: only the error code is checked, not the state of the metadata.
    if (!d.result) {
        EXPECT_EQ(err, QString::fromLatin1(d.code));
        return;
    }
    EXPECT_EQ(meta.providerStatus, QString::fromLatin1(d.providerStatus));
    EXPECT_EQ(meta.fallbackReason, QString::fromLatin1(d.fallbackReason));
    EXPECT_EQ(meta.fallbackProvider, QString::fromLatin1(d.fallbackProvider));
    // Compares the texts; comparing the two char pointers would test addresses. Without a local
    // wrap the key-service envelope is the only way left to the key, so it must come through
    // unchanged.
    if (QLatin1String(d.fallbackProvider) == QLatin1String("none")) {
        EXPECT_TRUE(meta.wrapIv.isEmpty() && meta.wrappedKey.isEmpty() && meta.wrappedKeyMac.isEmpty());
        EXPECT_EQ(meta.localWrapNodeId, QString());
        EXPECT_EQ(meta.xqmEnvelope, before.xqmEnvelope);
    } else if (d.localWrapOfThisNode) {
        EXPECT_EQ(meta.localWrapNodeId, QStringLiteral("node-b"));
        EXPECT_NE(meta.wrappedKey, before.wrappedKey);
        // This node's master key opens the new wrap to the key the key service gave.
        VyrnBulkCryptoProvider bulk;
        ASSERT_TRUE(bulk.load(config.crypto, &err)) << err.toStdString();
        VyrnLocalKeyStore store(&bulk);
        SecureBytes master, opened;
        // The key file has to exist by now, written while the decision made its wrap. If a new key
        // were created here instead, it could not open that wrap and the next step would fail.
        ASSERT_TRUE(store.loadOrCreateMasterKey(config.crypto.masterKeyPath, &master, &err)) << err.toStdString();
        ASSERT_TRUE(store.unwrapContentKey(master, meta.wrapIv, meta.wrappedKey, meta.wrappedKeyMac, &opened, &err))
            << err.toStdString();
        EXPECT_EQ(opened.bytes(), kContentKey);
    } else {
        // The sender's wrap stays as it came.
        EXPECT_EQ(meta.wrappedKey, before.wrappedKey);
        EXPECT_EQ(meta.localWrapNodeId, before.localWrapNodeId);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReceiverCryptoDecision, ::testing::ValuesIn(kDecisions),
                         [](const ::testing::TestParamInfo<Decision>& info) {
                             std::string name;
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must be unique. "unwrap failed, required" becomes
                             // "unwrap_failed__required", so two rows must not differ in
                             // punctuation alone. The cast matters because isalnum is undefined
                             // for negative char values.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Two faults on this node, first an unknown bulk provider and then a master key that cannot be
// created. Both must end the decision before the key service is asked.
TEST(ReceiverCryptoProviders, FailuresOfTheBulkProviderAndTheMasterKeyFailTheFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    VyrnConfig config;
    config.nodeId = QStringLiteral("node-b");
    config.crypto.provider = QStringLiteral("xqmPreferred");
    config.crypto.bulkProvider = QStringLiteral("no-such-provider");
    config.crypto.masterKeyPath = dir.path() + QStringLiteral("/master.key");
    VyrnCryptoFileMeta meta;
    ASSERT_TRUE(VyrnXferService::parseCryptoEnvelope(envelope(), &meta, nullptr));
    const VyrnCryptoFileMeta before = meta;
    FakeKeyService keys(config);
    QString err;
    EXPECT_FALSE(resolveReceiverCryptoWith(keys, config, "T1", "F1", &meta, &err));
    EXPECT_FALSE(err.isEmpty());
    EXPECT_EQ(keys.calls, 0);
    EXPECT_EQ(meta.providerStatus, before.providerStatus);

    config.crypto.bulkProvider = QStringLiteral("openssl");
    config.crypto.masterKeyPath = dir.path() + QStringLiteral("/missing-dir/deeper/master.key");
    // Opening for writing creates an empty regular file, and the temporary QFile closes it again
    // at the end of the statement. Even code that creates missing folders cannot make one below a
    // file.
    ASSERT_TRUE(QFile(dir.path() + "/missing-dir").open(QIODevice::WriteOnly));  // a file where a folder must be
    // A new fake, so its count starts at 0 for the second fault.
    FakeKeyService keys2(config);
    // Without this, the message of the first failure would satisfy the check for a non-empty
    // error.
    err.clear();
    EXPECT_FALSE(resolveReceiverCryptoWith(keys2, config, "T1", "F1", &meta, &err));
    EXPECT_FALSE(err.isEmpty());
    EXPECT_EQ(keys2.calls, 0);
}

}  // namespace

/*
 * Checks the contract of VyrnBulkCryptoProvider on its OpenSSL and TEE back ends. One
 * parameterised suite runs the same tests on both, with a newly loaded provider for each test, and
 * compares results with the ref helpers, which compute directly on OpenSSL. The plain tests after
 * it cover loading, switching back ends, use before loading, and TEE libraries that each misbehave
 * in one way. Errors are compared as code strings, so renaming a code breaks these tests. Output
 * arrays preset to "untouched" show that a refused call leaves the caller's data alone.
 */
#include "crypto_test_support.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <functional>
#include <ostream>

using namespace cryptotest;

namespace {

const QByteArray kKey16 = QByteArray::fromHex("0123456789abcdeffedcba9876543210");
const QByteArray kIv16 = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
// sm3Hmac takes keys of 32 bytes; 31 and 33 are refused below.
const QByteArray kKey32(32, '\x42');

struct Backend {
    const char* name;
    std::function<CryptoConfig()> config;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Backend. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Backend& b, std::ostream* os)
{
    *os << b.name;
}

class BulkProviderBothBackends : public ::testing::TestWithParam<Backend> {
protected:
    // A failed load does not stop here, since loadedProvider only records the failure; the test
    // body then runs on a provider that is not ready and reports further failures.
    void SetUp() override { provider = loadedProvider(GetParam().config()); }
    std::unique_ptr<VyrnBulkCryptoProvider> provider;
};

// The names are labels for the test output, not configuration values: "tee" stands for the back
// end configured as "yvok", and load refuses "tee" itself. They also become test name suffixes, so
// they must be unique and alphanumeric.
const Backend kBackends[] = {
    {"openssl", [] { return opensslConfig(); }},
    {"tee", [] { return teeConfig(teeStub(ZULVAS_TEE_STUB_OK)); }},
};

TEST_P(BulkProviderBothBackends, OperationsMatchAnIndependentOpenSslComputation)
{
    QString err;
    const QByteArray data = patternBytes(1000);
    QByteArray out;

    // SM3 has no reference helper here, so it is held to the published digest of "abc".
    ASSERT_TRUE(provider->sm3Hash(QByteArray("abc"), &out, &err)) << err.toStdString();
    EXPECT_EQ(out.toHex(), QByteArray("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));

    ASSERT_TRUE(provider->sm3Hmac(data, kKey32, &out, &err)) << err.toStdString();
    EXPECT_EQ(out, refHmacSm3(kKey32, data));

    // CBC with a fixed key and IV is deterministic, so the cipher text can be compared byte for
    // byte, padding included: 1000 bytes become 1008.
    ASSERT_TRUE(provider->sm4CbcEncrypt(data, kKey16, kIv16, &out, &err)) << err.toStdString();
    EXPECT_EQ(out, refSm4(true, kKey16, kIv16, data));
    QByteArray back;
    ASSERT_TRUE(provider->sm4CbcDecrypt(out, kKey16, kIv16, &back, &err)) << err.toStdString();
    EXPECT_EQ(back, data);

    // Random output has no expected content, so the length is what gets checked; 33 is no multiple
    // of a cipher block, which would expose rounding.
    ASSERT_TRUE(provider->random(33, &out, &err));
    EXPECT_EQ(out.size(), 33);
}

TEST_P(BulkProviderBothBackends, CipherLengthIsTheNextWholeBlock)
{
    // PKCS#7 adds between 1 and 16 bytes, giving (n / 16 + 1) * 16: 15 becomes 16, but 16 becomes
    // 32 because a full block of padding is added.
    const struct { int plain; int cipher; } cases[] = {{1, 16}, {15, 16}, {16, 32}, {17, 32}, {4096, 4112}};
    for (const auto& c : cases) {
        QByteArray cipher;
        QString err;
        ASSERT_TRUE(provider->sm4CbcEncrypt(patternBytes(c.plain), kKey16, kIv16, &cipher, &err)) << err.toStdString();
        EXPECT_EQ(cipher.size(), c.cipher) << "plain " << c.plain;
        QByteArray plain;
        ASSERT_TRUE(provider->sm4CbcDecrypt(cipher, kKey16, kIv16, &plain, &err));
        EXPECT_EQ(plain, patternBytes(c.plain));
    }
}

TEST_P(BulkProviderBothBackends, UnacceptableRequestsAreRefusedWithTheRequestCode)
{
    // Shared by all the cases through capture by reference and compared once at the end, so a
    // write by any one of them is noticed.
    QByteArray out("untouched");
    // Each case spoils one argument and keeps the others valid, so the code can be traced to that
    // argument. Lengths sit just beside the accepted ones: 31 and 33 for the MAC key, 15 for the
    // cipher key, 17 for the IV.
    const struct {
        const char* what;
        std::function<bool(VyrnBulkCryptoProvider&, QString*)> call;
        const char* code;
    } cases[] = {
        {"random 0", [&](auto& p, QString* e) { return p.random(0, &out, e); }, "yvok_bad_random_request"},
        {"random -1", [&](auto& p, QString* e) { return p.random(-1, &out, e); }, "yvok_bad_random_request"},
        {"random null", [&](auto& p, QString* e) { return p.random(4, nullptr, e); }, "yvok_bad_random_request"},
        {"hmac key 31", [&](auto& p, QString* e) { return p.sm3Hmac("d", QByteArray(31, 'k'), &out, e); }, "yvok_bad_hmac_request"},
        {"hmac key 33", [&](auto& p, QString* e) { return p.sm3Hmac("d", QByteArray(33, 'k'), &out, e); }, "yvok_bad_hmac_request"},
        {"hmac no data", [&](auto& p, QString* e) { return p.sm3Hmac(QByteArray(), kKey32, &out, e); }, "yvok_bad_hmac_request"},
        {"hash no data", [&](auto& p, QString* e) { return p.sm3Hash(QByteArray(), &out, e); }, "yvok_bad_hash_request"},
        {"encrypt nothing", [&](auto& p, QString* e) { return p.sm4CbcEncrypt(QByteArray(), kKey16, kIv16, &out, e); }, "yvok_bad_encrypt_request"},
        {"encrypt key 15", [&](auto& p, QString* e) { return p.sm4CbcEncrypt("x", kKey16.left(15), kIv16, &out, e); }, "yvok_bad_encrypt_request"},
        {"encrypt iv 17", [&](auto& p, QString* e) { return p.sm4CbcEncrypt("x", kKey16, kIv16 + "x", &out, e); }, "yvok_bad_encrypt_request"},
        {"decrypt nothing", [&](auto& p, QString* e) { return p.sm4CbcDecrypt(QByteArray(), kKey16, kIv16, &out, e); }, "yvok_bad_decrypt_request"},
        {"decrypt 17 bytes", [&](auto& p, QString* e) { return p.sm4CbcDecrypt(QByteArray(17, 'c'), kKey16, kIv16, &out, e); }, "yvok_bad_decrypt_request"},
        {"decrypt iv 15", [&](auto& p, QString* e) { return p.sm4CbcDecrypt(QByteArray(16, 'c'), kKey16, kIv16.left(15), &out, e); }, "yvok_bad_decrypt_request"},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so a code left by the previous one cannot satisfy the comparison.
        QString err;
        EXPECT_FALSE(c.call(*provider, &err)) << c.what;
        EXPECT_EQ(err, QLatin1String(c.code)) << c.what;
    }
    EXPECT_EQ(out, QByteArray("untouched"));
}

TEST_P(BulkProviderBothBackends, DecryptWithTheWrongKeyNeverAnswersTheOriginal)
{
    QByteArray cipher;
    QString err;
    ASSERT_TRUE(provider->sm4CbcEncrypt(patternBytes(64), kKey16, kIv16, &cipher, &err));
    QByteArray plain;
    QByteArray otherKey = kKey16;
    // The first byte goes from 0x01 to 0x00. SM4 keys have no parity bits, so one flipped bit
    // makes a different key; the copy detaches on write and kKey16 keeps its value.
    otherKey[0] = char(otherKey[0] ^ 1);
    // Both outcomes are allowed. Wrongly decrypted bytes can end in valid padding by chance, for
    // example a last byte of 1, so success alone proves nothing and the content has to differ.
    if (provider->sm4CbcDecrypt(cipher, otherKey, kIv16, &plain, &err)) {
        EXPECT_NE(plain, patternBytes(64));  // the TEE judges by length only; callers check the MAC first
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, BulkProviderBothBackends, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BulkProviderLoad, UnknownOrMiscasedBackendIsUnsupported)
{
    for (const char* value : {"OpenSSL", "Yvok", "YVOK", "", "tee", " openssl"}) {
        CryptoConfig c;
        c.bulkProvider = QString::fromLatin1(value);
        // The path names a working library, so the refusal can come from the back end name alone,
        // which must match exactly in case and spacing.
        c.libPath = teeStub(ZULVAS_TEE_STUB_OK);
        VyrnBulkCryptoProvider p;
        QString err;
        EXPECT_FALSE(p.load(c, &err)) << value;
        EXPECT_EQ(err, QStringLiteral("crypto_bulk_provider_unsupported")) << value;
        EXPECT_FALSE(p.isReady());
    }
}

TEST(BulkProviderLoad, LibraryFailuresAreReportedAndLeaveTheProviderUnusable)
{
    QTemporaryDir tmp;
    // The codes are matched by prefix because text from the loader may follow. The last library
    // can be opened but does not offer every function needed, which has its own code.
    const struct { QString path; const char* prefix; } cases[] = {
        {tmp.filePath(QStringLiteral("absent.so")), "yvok_load_failed:"},
        {QString(), "yvok_load_failed:"},
        {teeStub(ZULVAS_TEE_STUB_NOHASH), "yvok_missing_symbol"},
    };
    for (const auto& c : cases) {
        VyrnBulkCryptoProvider p;
        QString err;
        EXPECT_FALSE(p.load(teeConfig(c.path), &err)) << c.path.toStdString();
        EXPECT_TRUE(err.startsWith(QLatin1String(c.prefix))) << err.toStdString();
        EXPECT_FALSE(p.isReady());
        QByteArray out;
        // The request is well formed, yet a provider that is not ready answers with the request
        // code, not with the load error.
        EXPECT_FALSE(p.random(16, &out, &err));
        EXPECT_EQ(err, QStringLiteral("yvok_bad_random_request"));
    }
    VyrnBulkCryptoProvider p;
    QString err;
    p.load(teeConfig(tmp.filePath(QStringLiteral("absent.so"))), &err);
    // Strictly longer than the prefix, so a bare code without the loader's explanation fails.
    EXPECT_GT(err.size(), QStringLiteral("yvok_load_failed:").size()) << "the loader's text is carried";
}

// With no OpenSSL provider that implements SM4 and SM3 (only the base provider activated), the
// OpenSSL back end must say so at load time: the legacy getters would still hand out non-null
// algorithm pointers and every operation would fail later. Algorithms are fetched once per process,
// so this runs in a process of its own.
TEST(BulkProviderLoad, OpenSslWithoutAnSm4ProviderIsUnavailable)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const QString conf = tmp.filePath(QStringLiteral("base-only.cnf"));
    // Naming a provider in the configuration stops OpenSSL from loading its default one by itself.
    // The base provider supplies encoders and the like but no ciphers or digests, so SM4 and SM3
    // cannot be fetched.
    ASSERT_TRUE(writeFile(conf, "openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                                "[provider_sect]\nbase = base_sect\n[base_sect]\nactivate = 1\n"));
    const QString keyPath = tmp.filePath(QStringLiteral("keys/master.json"));
    // The second run is the control: the same command with an unchanged environment must succeed,
    // which ties the first failure to the configuration.
    const struct { const char* what; QProcessEnvironment env; int exitCode; } runs[] = {
        {"base provider only", [&] {
             QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
             e.insert(QStringLiteral("OPENSSL_CONF"), conf);
             return e;
         }(), 1},
        {"default configuration", QProcessEnvironment::systemEnvironment(), 0},
    };
    // The order matters, as both runs use one key path: the failing run must come first, or the
    // file made by the other would break its check that nothing exists.
    for (const auto& r : runs) {
        QProcess tool;
        tool.setProcessEnvironment(r.env);
        tool.start(QStringLiteral(ZULVAS_YVOK_TOOL), {QStringLiteral("master-key"), keyPath});
        // Also false when the tool cannot be started, so the exit code below is read from a
        // process that really ran.
        ASSERT_TRUE(tool.waitForFinished(60000)) << r.what;
        EXPECT_EQ(tool.exitCode(), r.exitCode) << r.what;
        const QByteArray err = tool.readAllStandardError().trimmed();
        if (r.exitCode != 0) {
            EXPECT_EQ(err, QByteArray("openssl_sm4_sm3_unavailable")) << r.what;
            EXPECT_FALSE(QFileInfo::exists(keyPath)) << r.what << ": nothing is created without a provider";
        } else {
            EXPECT_TRUE(QFileInfo::exists(keyPath)) << r.what << ": " << err.toStdString();
        }
    }
}

TEST(BulkProviderLoad, SwitchingBackendsLeavesOnlyTheNewOneUsable)
{
    VyrnBulkCryptoProvider p;
    QString err;
    // This load succeeds because the library is complete; its fault appears only when random is
    // called.
    ASSERT_TRUE(p.load(teeConfig(teeStub(ZULVAS_TEE_STUB_FAILRANDOM)), &err));
    QByteArray out;
    EXPECT_FALSE(p.random(16, &out, &err));
    ASSERT_TRUE(p.load(opensslConfig(), &err));
    EXPECT_TRUE(p.usesOpenSsl());
    EXPECT_TRUE(p.random(16, &out, &err)) << "the failing library must no longer serve";
    // The provider was serving from OpenSSL just before, so this shows that a failed load also
    // drops the back end that worked.
    EXPECT_FALSE(p.load(teeConfig(QStringLiteral("/nonexistent/libtee.so")), &err));
    EXPECT_FALSE(p.isReady()) << "a failed TEE load must not fall back to OpenSSL silently";
}

TEST(BulkProviderNotReady, EveryOperationAnswersItsRequestCode)
{
    // Never loaded. The requests below have valid lengths, so the missing back end alone causes
    // the refusals; callers cannot tell this from a malformed request by the code and need isReady
    // for that.
    VyrnBulkCryptoProvider p;
    QByteArray out;
    QString err;
    EXPECT_FALSE(p.random(16, &out, &err));
    EXPECT_EQ(err, QStringLiteral("yvok_bad_random_request"));
    EXPECT_FALSE(p.sm3Hmac("d", kKey32, &out, &err));
    EXPECT_EQ(err, QStringLiteral("yvok_bad_hmac_request"));
    EXPECT_FALSE(p.sm3Hash("d", &out, &err));
    EXPECT_EQ(err, QStringLiteral("yvok_bad_hash_request"));
    EXPECT_FALSE(p.sm4CbcEncrypt("d", kKey16, kIv16, &out, &err));
    EXPECT_EQ(err, QStringLiteral("yvok_bad_encrypt_request"));
    EXPECT_FALSE(p.sm4CbcDecrypt(QByteArray(16, 'c'), kKey16, kIv16, &out, &err));
    EXPECT_EQ(err, QStringLiteral("yvok_bad_decrypt_request"));
}

// Libraries that misbehave in one way each. The request checks come before any library call, so a
// failing library is never reached by a bad request.
TEST(BulkProviderTeeFailures, LibraryFailuresMapToTheirCodes)
{
    // Failing calls carry a number after the colon, while a wrong output length has a code without
    // one. Pairing a good and a bad request on one library shows which check answers: random(16)
    // reaches the failing call, random(0) stops before it.
    const struct {
        const char* lib;
        std::function<bool(VyrnBulkCryptoProvider&, QByteArray*, QString*)> call;
        const char* code;
    } cases[] = {
        {ZULVAS_TEE_STUB_FAILRANDOM, [](auto& p, QByteArray* o, QString* e) { return p.random(16, o, e); }, "yvok_random_failed:-7"},
        {ZULVAS_TEE_STUB_FAILRANDOM, [](auto& p, QByteArray* o, QString* e) { return p.random(0, o, e); }, "yvok_bad_random_request"},
        {ZULVAS_TEE_STUB_FAILHMAC, [](auto& p, QByteArray* o, QString* e) { return p.sm3Hmac("d", kKey32, o, e); }, "yvok_hmac_failed:5"},
        {ZULVAS_TEE_STUB_FAILHMAC, [](auto& p, QByteArray* o, QString* e) { return p.sm3Hmac("d", kKey16, o, e); }, "yvok_bad_hmac_request"},
        {ZULVAS_TEE_STUB_FAILHASH, [](auto& p, QByteArray* o, QString* e) { return p.sm3Hash("d", o, e); }, "yvok_hash_failed:4660"},
        {ZULVAS_TEE_STUB_ENCZERO, [](auto& p, QByteArray* o, QString* e) { return p.sm4CbcEncrypt("d", kKey16, kIv16, o, e); }, "yvok_encrypt_bad_length"},
        {ZULVAS_TEE_STUB_ENCOVERLONG, [](auto& p, QByteArray* o, QString* e) { return p.sm4CbcEncrypt("d", kKey16, kIv16, o, e); }, "yvok_encrypt_bad_length"},
        // Within the buffer but not the PKCS#7 length: such output is no cipher text and would be
        // stored as undecryptable garbage.
        {ZULVAS_TEE_STUB_ENCBUFLEN, [](auto& p, QByteArray* o, QString* e) { return p.sm4CbcEncrypt("d", kKey16, kIv16, o, e); }, "yvok_encrypt_bad_length"},
        {ZULVAS_TEE_STUB_DECOVERLONG, [](auto& p, QByteArray* o, QString* e) { return p.sm4CbcDecrypt(QByteArray(16, 'c'), kKey16, kIv16, o, e); }, "yvok_decrypt_bad_length"},
        {ZULVAS_TEE_STUB_DECOVERLONG, [](auto& p, QByteArray* o, QString* e) { return p.sm4CbcDecrypt(QByteArray(17, 'c'), kKey16, kIv16, o, e); }, "yvok_bad_decrypt_request"},
    };
    for (const auto& c : cases) {
        auto p = loadedProvider(teeConfig(teeStub(c.lib)));
        QByteArray out("untouched");
        QString err;
        EXPECT_FALSE(c.call(*p, &out, &err)) << c.code;
        EXPECT_EQ(err, QLatin1String(c.code));
        // Holds for the length errors too: output of a wrong length must not reach the caller's
        // array, even though the library has already run.
        EXPECT_EQ(out, QByteArray("untouched")) << c.code;
    }
}

TEST(BulkProviderTeeFailures, ExactLengthCheckStillAcceptsBlockAlignedPlainText)
{
    // The variant that reports its buffer size is right by accident when the plain text is whole
    // blocks: the check is about the length only, not a guess at the library's health.
    auto p = loadedProvider(teeConfig(teeStub(ZULVAS_TEE_STUB_ENCBUFLEN)));
    // For 32 bytes the PKCS#7 length is 48, which is what this library reports, so the call
    // passes. For the single byte "d" above the right length is 16 and the same library is
    // refused.
    QByteArray out;
    QString err;
    ASSERT_TRUE(p->sm4CbcEncrypt(patternBytes(32), kKey16, kIv16, &out, &err)) << err.toStdString();
    // Comparing the content as well shows that the accepted output is real cipher text and not
    // merely of the right size.
    EXPECT_EQ(out, refSm4(true, kKey16, kIv16, patternBytes(32)));
}

}  // namespace

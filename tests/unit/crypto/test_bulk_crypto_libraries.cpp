// The "openssl" back end serves some primitives from libgcrypt and the rest from OpenSSL. Nothing stored
// records which library wrote or read a file, so the two must agree byte for byte: these tests hold the
// standards' examples on both, the two libraries against each other over a table of random cases, the
// padding rule of the decryption that libgcrypt leaves to us, and files written one way read the other.
#include "crypto_test_support.h"

#include "crypto/vyrn_vector_crypto.h"
#include "crypto/vyrn_yvok_file.h"

#include <QFile>

#include <gcrypt.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using namespace cryptotest;

namespace {

// The provider as the server loads it, and one held on OpenSSL for every primitive (the code path before
// libgcrypt served any).
std::unique_ptr<VyrnBulkCryptoProvider> providerOn(bool openSslOnly)
{
    auto p = std::make_unique<VyrnBulkCryptoProvider>();
    p->setOpenSslPrimitivesOnly(openSslOnly);
    QString err;
    EXPECT_TRUE(p->load(opensslConfig(), &err)) << err.toStdString();
    EXPECT_EQ(p->usesVectorPrimitives(), !openSslOnly);
    return p;
}

// Independent libgcrypt computations with PKCS#7 done here, for the directions the provider serves from
// OpenSSL (encryption) and for HMAC keys of lengths the provider does not take.
QByteArray gcrySm4CbcEncrypt(const QByteArray& key, const QByteArray& iv, const QByteArray& plain)
{
    EXPECT_TRUE(vectorCryptoReady());
    const int pad = 16 - int(plain.size() % 16);
    QByteArray buf = plain + QByteArray(pad, char(pad));
    gcry_cipher_hd_t h = nullptr;
    EXPECT_EQ(gcry_cipher_open(&h, GCRY_CIPHER_SM4, GCRY_CIPHER_MODE_CBC, 0), 0u);
    EXPECT_EQ(gcry_cipher_setkey(h, key.constData(), size_t(key.size())), 0u);
    EXPECT_EQ(gcry_cipher_setiv(h, iv.constData(), size_t(iv.size())), 0u);
    EXPECT_EQ(gcry_cipher_encrypt(h, buf.data(), size_t(buf.size()), nullptr, 0), 0u);
    gcry_cipher_close(h);
    return buf;
}

QByteArray gcryHmacSm3(const QByteArray& key, const QByteArray& data)
{
    EXPECT_TRUE(vectorCryptoReady());
    gcry_md_hd_t h = nullptr;
    EXPECT_EQ(gcry_md_open(&h, GCRY_MD_SM3, GCRY_MD_FLAG_HMAC), 0u);
    EXPECT_EQ(gcry_md_setkey(h, key.constData(), size_t(key.size())), 0u);
    gcry_md_write(h, data.constData(), size_t(data.size()));
    const QByteArray mac(reinterpret_cast<const char*>(gcry_md_read(h, GCRY_MD_SM3)), 32);
    gcry_md_close(h);
    return mac;
}

class BulkLibraries : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Primitives, BulkLibraries, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "OpenSslOnly" : "AsServed"); });

// GB/T 32907's example block (one block, so the first CBC block under a zero IV) and GB/T 32905's two SM3
// examples. The HMAC-SM3 values were computed with OpenSSL 3.0 (`openssl mac -digest SM3 HMAC`) as the
// oracle, key 00 01 … 1f.
TEST_P(BulkLibraries, StandardExamplesHold)
{
    auto p = providerOn(GetParam());
    QString err;
    QByteArray out;

    const QByteArray sm4Key = QByteArray::fromHex("0123456789abcdeffedcba9876543210");
    const QByteArray zeroIv(16, '\0');
    ASSERT_TRUE(p->sm4CbcEncrypt(sm4Key, sm4Key, zeroIv, &out, &err)) << err.toStdString();
    ASSERT_EQ(out.size(), 32);
    EXPECT_EQ(out.left(16).toHex(), QByteArray("681edf34d206965e86b3e94f536e4246"));
    QByteArray back;
    ASSERT_TRUE(p->sm4CbcDecrypt(out, sm4Key, zeroIv, &back, &err)) << err.toStdString();
    EXPECT_EQ(back, sm4Key);

    const QByteArray hmacKey = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const struct { QByteArray data; const char* sm3; const char* hmac; } cases[] = {
        {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0",
         "a8f95cf26f204957e7ca73c9602a25dda35f168b28103b51dfc968c810416b63"},
        {QByteArray("abcd").repeated(16), "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732",
         "423daf858379d412a8889018a5490d152b5f596eedb9e56bd8893c0ac514a62c"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(p->sm3Hash(c.data, &out, &err)) << err.toStdString();
        EXPECT_EQ(out.toHex(), QByteArray(c.sm3)) << c.data.size() << " bytes";
        // Twice under the same key: the kept keyed state must start each message afresh.
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(p->sm3Hmac(c.data, hmacKey, &out, &err)) << err.toStdString();
            EXPECT_EQ(out.toHex(), QByteArray(c.hmac)) << c.data.size() << " bytes, round " << round;
        }
    }
}

// The padding check of the decryption is ours on the libgcrypt side; it must accept and refuse exactly what
// OpenSSL's does, with OpenSSL's code, and leave the output alone when it refuses.
TEST_P(BulkLibraries, PaddingIsJudgedAsOpenSslJudgesIt)
{
    auto p = providerOn(GetParam());
    const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff");
    const QByteArray iv = QByteArray::fromHex("0f0e0d0c0b0a09080706050403020100");
    const QByteArray body = patternBytes(16);  // a whole block ahead of the padded one
    struct Case { const char* what; QByteArray lastBlock; int plainLength; };
    std::vector<Case> cases;
    for (int n = 1; n <= 16; ++n)
        cases.push_back({"valid", patternBytes(16 - n) + QByteArray(n, char(n)), 32 - n});
    auto withByte = [](QByteArray b, int at, char v) { b[at] = v; return b; };
    cases.push_back({"last byte 0", QByteArray(15, 'x') + QByteArray(1, '\0'), -1});
    cases.push_back({"last byte 17", QByteArray(16, char(17)), -1});
    cases.push_back({"last byte 0xff", QByteArray(16, char(0xff)), -1});
    cases.push_back({"3 claimed, 2 present", patternBytes(13) + QByteArray("\x01\x03\x03", 3), -1});
    cases.push_back({"16 claimed, first differs", withByte(QByteArray(16, char(16)), 0, char(15)), -1});
    cases.push_back({"16 claimed, middle differs", withByte(QByteArray(16, char(16)), 7, char(0)), -1});
    cases.push_back({"2 claimed, one before differs", withByte(QByteArray(16, char(2)), 14, char(3)), -1});
    for (const Case& c : cases) {
        const QByteArray cipher = refSm4(true, key, iv, body + c.lastBlock, false);
        ASSERT_EQ(cipher.size(), 32) << c.what;
        QByteArray plain("untouched");
        QString err;
        const bool ok = p->sm4CbcDecrypt(cipher, key, iv, &plain, &err);
        // The same judgement decrypting into a buffer of the caller's: a refused cipher text leaves none of its
        // decrypted bytes there (the buffer is as it was or wiped).
        QByteArray buffer(cipher.size(), 'u');
        qsizetype length = -1;
        QString intoErr;
        const bool intoOk = p->sm4CbcDecryptInto(cipher, key, iv, buffer.data(), buffer.size(), &length, &intoErr);
        if (c.plainLength < 0) {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(err, QStringLiteral("openssl_sm4_decrypt_failed")) << c.what;
            EXPECT_EQ(plain, QByteArray("untouched")) << c.what;
            EXPECT_FALSE(intoOk) << c.what;
            EXPECT_EQ(intoErr, QStringLiteral("openssl_sm4_decrypt_failed")) << c.what;
            EXPECT_TRUE(buffer == QByteArray(buffer.size(), 'u') || buffer == QByteArray(buffer.size(), '\0'))
                << c.what << ": " << buffer.toHex().toStdString();
        } else {
            ASSERT_TRUE(ok) << c.what << " " << c.plainLength << ": " << err.toStdString();
            EXPECT_EQ(plain, (body + c.lastBlock).left(c.plainLength)) << c.plainLength;
            ASSERT_TRUE(intoOk) << c.what << " " << c.plainLength << ": " << intoErr.toStdString();
            EXPECT_EQ(length, c.plainLength);
            EXPECT_EQ(buffer.left(length), plain) << c.plainLength;
        }
    }
}

// 280 random cases (a fixed seed, so a failure repeats): lengths from 0 to 1 MiB with the block edges,
// random keys and IVs, HMAC keys of 16 to 35 bytes. Both libraries give the same cipher text, each decrypts
// the other's, and they give the same HMAC-SM3; the provider served either way gives the same bytes too.
TEST(BulkLibrariesAgree, OverTheRandomCaseTable)
{
    auto served = providerOn(false);
    auto openssl = providerOn(true);
    std::mt19937 rng(20261228);
    std::vector<int> lengths = {0, 1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 256, 257, 1023, 1024, 1025,
                                4079, 4080, 4081, 4095, 4096, 4097, 4111, 4112, 4113, 8191, 8192, 8193,
                                65535, 65536, 65537, 1048575, 1048576};
    std::uniform_int_distribution<int> small(0, 8192);
    std::uniform_int_distribution<int> large(0, 1048576);
    while (lengths.size() < 280)
        lengths.push_back(lengths.size() % 8 == 0 ? large(rng) : small(rng));
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> hmacKeyLength(16, 35);
    auto randomOf = [&](int n) {
        QByteArray b(n, '\0');
        for (char& c : b)
            c = char(byte(rng));
        return b;
    };
    int checked = 0;
    for (int length : lengths) {
        SCOPED_TRACE(testing::Message() << "length " << length);
        const QByteArray data = randomOf(length);
        const QByteArray key = randomOf(16);
        const QByteArray iv = randomOf(16);
        const QByteArray macKey = randomOf(hmacKeyLength(rng));
        const QByteArray macKey32 = randomOf(32);

        const QByteArray fromOpenSsl = refSm4(true, key, iv, data);
        const QByteArray fromGcrypt = gcrySm4CbcEncrypt(key, iv, data);
        ASSERT_EQ(fromOpenSsl.size(), (length / 16 + 1) * 16);
        ASSERT_EQ(fromGcrypt, fromOpenSsl);
        EXPECT_EQ(gcryHmacSm3(macKey, data), refHmacSm3(macKey, data)) << "key of " << macKey.size();

        QString err;
        if (length == 0) {
            // Both ways the provider refuses empty input with the same request codes.
            QByteArray out("untouched");
            for (auto* p : {served.get(), openssl.get()}) {
                EXPECT_FALSE(p->sm4CbcEncrypt(data, key, iv, &out, &err));
                EXPECT_EQ(err, QStringLiteral("yvok_bad_encrypt_request"));
                EXPECT_FALSE(p->sm3Hmac(data, macKey32, &out, &err));
                EXPECT_EQ(err, QStringLiteral("yvok_bad_hmac_request"));
                EXPECT_FALSE(p->sm3Hash(data, &out, &err));
                EXPECT_EQ(err, QStringLiteral("yvok_bad_hash_request"));
            }
            EXPECT_EQ(out, QByteArray("untouched"));
        } else {
            QByteArray a, b;
            ASSERT_TRUE(served->sm4CbcEncrypt(data, key, iv, &a, &err)) << err.toStdString();
            ASSERT_TRUE(openssl->sm4CbcEncrypt(data, key, iv, &b, &err)) << err.toStdString();
            EXPECT_EQ(a, fromOpenSsl);
            EXPECT_EQ(b, fromOpenSsl);
            ASSERT_TRUE(served->sm3Hmac(data, macKey32, &a, &err)) << err.toStdString();
            ASSERT_TRUE(openssl->sm3Hmac(data, macKey32, &b, &err)) << err.toStdString();
            EXPECT_EQ(a, b);
            EXPECT_EQ(a, refHmacSm3(macKey32, data));
            ASSERT_TRUE(served->sm3Hash(data, &a, &err)) << err.toStdString();
            ASSERT_TRUE(openssl->sm3Hash(data, &b, &err)) << err.toStdString();
            EXPECT_EQ(a, b);
        }
        // Each side decrypts the other's cipher text (empty plain text included: one padding block).
        QByteArray plainA, plainB;
        ASSERT_TRUE(served->sm4CbcDecrypt(fromOpenSsl, key, iv, &plainA, &err)) << err.toStdString();
        ASSERT_TRUE(openssl->sm4CbcDecrypt(fromGcrypt, key, iv, &plainB, &err)) << err.toStdString();
        EXPECT_EQ(plainA, data);
        EXPECT_EQ(plainB, data);
        // The entries that work in the caller's buffers give the same bytes: the MAC over the data cut in three
        // anywhere (empty pieces included), the plain text decrypted into a buffer of just the cipher text's size.
        std::uniform_int_distribution<int> cut(0, length);
        int cuts[] = {cut(rng), cut(rng)};
        std::sort(std::begin(cuts), std::end(cuts));
        const QByteArrayView whole(data);
        const auto pieces = {whole.first(cuts[0]), whole.sliced(cuts[0], cuts[1] - cuts[0]), whole.sliced(cuts[1])};
        for (auto* p : {served.get(), openssl.get()}) {
            SCOPED_TRACE(p->usesVectorPrimitives() ? "served" : "OpenSSL only");
            unsigned char mac[32] = {};
            QByteArray buffer(fromOpenSsl.size(), 'u');
            qsizetype plainLength = -1;
            if (length == 0) {
                EXPECT_FALSE(p->sm3HmacOf(pieces, macKey32, mac, &err));
                EXPECT_EQ(err, QStringLiteral("yvok_bad_hmac_request"));
            } else {
                ASSERT_TRUE(p->sm3HmacOf(pieces, macKey32, mac, &err)) << err.toStdString();
                EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(mac), 32), refHmacSm3(macKey32, data))
                    << "cut at " << cuts[0] << " and " << cuts[1];
            }
            ASSERT_TRUE(p->sm4CbcDecryptInto(fromGcrypt, key, iv, buffer.data(), buffer.size(), &plainLength, &err))
                << err.toStdString();
            EXPECT_EQ(plainLength, length);
            EXPECT_TRUE(buffer.left(plainLength) == data);
        }
        ++checked;
    }
    EXPECT_EQ(checked, 280);
}

// The entries that work in the caller's buffers refuse what the others refuse, with the same codes, before
// writing anything: a buffer too small for the cipher text (its padding block is decrypted there too) is refused.
TEST_P(BulkLibraries, TheBufferEntriesRefuseWhatTheOthersRefuse)
{
    auto p = providerOn(GetParam());
    const QByteArray key(16, '\x11');
    const QByteArray iv(16, '\x22');
    const QByteArray macKey(32, '\x33');
    const QByteArray cipher = refSm4(true, key, iv, patternBytes(100));
    ASSERT_EQ(cipher.size(), 112);
    const struct {
        const char* what;
        QByteArray cipher;
        QByteArray key;
        QByteArray iv;
        qsizetype capacity;
        bool lengthOut;
    } decrypts[] = {
        {"a buffer a byte short", cipher, key, iv, cipher.size() - 1, true},
        {"a buffer of the plain text's size", cipher, key, iv, 100, true},
        {"no cipher text", QByteArray(), key, iv, 112, true},
        {"a cipher text off the blocks", cipher.left(111), key, iv, 112, true},
        {"a short key", cipher, key.left(15), iv, 112, true},
        {"a long IV", cipher, key, iv + "x", 112, true},
        {"no length out", cipher, key, iv, 112, false},
    };
    for (const auto& d : decrypts) {
        SCOPED_TRACE(d.what);
        QByteArray buffer(112, 'u');
        qsizetype length = -1;
        QString err;
        EXPECT_FALSE(p->sm4CbcDecryptInto(d.cipher, d.key, d.iv, buffer.data(), d.capacity,
                                          d.lengthOut ? &length : nullptr, &err));
        EXPECT_EQ(err, QStringLiteral("yvok_bad_decrypt_request"));
        EXPECT_EQ(buffer, QByteArray(112, 'u'));
        EXPECT_EQ(length, -1);
    }
    unsigned char mac[32];
    std::memset(mac, 'u', sizeof mac);
    const QByteArray data = patternBytes(64);
    const struct {
        const char* what;
        std::initializer_list<QByteArrayView> pieces;
        QByteArray key;
        unsigned char* out;
    } macs[] = {
        {"only empty pieces", {QByteArrayView(), QByteArrayView()}, macKey, mac},
        {"no pieces", {}, macKey, mac},
        {"a short key", {QByteArrayView(data)}, macKey.left(31), mac},
        {"a long key", {QByteArrayView(data)}, macKey + "x", mac},
        {"no output", {QByteArrayView(data)}, macKey, nullptr},
    };
    for (const auto& m : macs) {
        SCOPED_TRACE(m.what);
        QString err;
        EXPECT_FALSE(p->sm3HmacOf(m.pieces, m.key, m.out, &err));
        EXPECT_EQ(err, QStringLiteral("yvok_bad_hmac_request"));
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(mac), 32), QByteArray(32, 'u'));
    }
}

// One provider moving between keys (files read one after another) re-keys its kept state each time.
TEST_P(BulkLibraries, KeptKeyedStateFollowsTheKey)
{
    auto p = providerOn(GetParam());
    const QByteArray keys[] = {QByteArray(16, '\x01'), QByteArray(16, '\x02')};
    const QByteArray macKeys[] = {QByteArray(32, '\x03'), QByteArray(32, '\x04')};
    const QByteArray iv(16, '\x05');
    int step = 0;
    for (int i : {0, 1, 0, 0, 1, 1, 0}) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        const QByteArray data = patternBytes(4096 + 16 * step++);
        QString err;
        QByteArray out;
        ASSERT_TRUE(p->sm4CbcDecrypt(refSm4(true, keys[i], iv, data), keys[i], iv, &out, &err)) << err.toStdString();
        EXPECT_EQ(out, data) << "key " << i;
        ASSERT_TRUE(p->sm3Hmac(data, macKeys[i], &out, &err)) << err.toStdString();
        EXPECT_EQ(out, refHmacSm3(macKeys[i], data)) << "key " << i;
    }
}

TEST(BulkLibrariesServing, TheSwitchAndTheBackEndDecideWhoServes)
{
    EXPECT_TRUE(vectorCryptoReady());
    EXPECT_TRUE(gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) << "initialised, and finished, once";

    VyrnBulkCryptoProvider p;
    QString err;
    ASSERT_TRUE(p.load(opensslConfig(), &err));
    EXPECT_TRUE(p.usesVectorPrimitives());
    p.setOpenSslPrimitivesOnly(true);
    EXPECT_FALSE(p.usesVectorPrimitives());
    VyrnBulkCryptoProvider sibling;
    ASSERT_TRUE(sibling.loadLike(p, &err));
    EXPECT_TRUE(sibling.openSslPrimitivesOnly()) << "threads of one job run on the same primitives";
    EXPECT_FALSE(sibling.usesVectorPrimitives());

    VyrnBulkCryptoProvider tee;
    ASSERT_TRUE(tee.load(teeConfig(teeStub(ZULVAS_TEE_STUB_OK)), &err));
    EXPECT_FALSE(tee.usesVectorPrimitives()) << "the TEE library serves its own back end";
}

// Providers start on many threads at once (the download and writer pools): the one-time set-up must hold.
TEST(BulkLibrariesServing, ProvidersOnManyThreadsAgree)
{
    const QByteArray key(32, '\x11');
    const QByteArray data = patternBytes(4112);
    const QByteArray expected = refHmacSm3(key, data);
    std::vector<QByteArray> macs(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < macs.size(); ++t) {
        threads.emplace_back([&, t] {
            VyrnBulkCryptoProvider p;
            QString err;
            if (!p.load(opensslConfig(), &err))
                return;
            for (int i = 0; i < 50; ++i)
                p.sm3Hmac(data, key, &macs[t], &err);
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (const QByteArray& mac : macs)
        EXPECT_EQ(mac, expected);
}

// Files written before libgcrypt served any primitive are read now, and files written now read the old
// way; a frame altered on disk is refused either way with the same code.
TEST(BulkLibrariesFiles, FilesCrossBetweenTheOldAndTheNewCodePath)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const SecureBytes contentKey(randomBytes(48));
    const QByteArray plainBytes = randomBytes(5 * 4096 + 123);
    const QString plainPath = dir.filePath(QStringLiteral("plain"));
    ASSERT_TRUE(writeFile(plainPath, plainBytes));
    const struct { const char* what; bool writerOpenSslOnly; bool readerOpenSslOnly; } cases[] = {
        {"old writer, new reader", true, false},
        {"new writer, old reader", false, true},
        {"new writer, new reader", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto writer = providerOn(c.writerOpenSslOnly);
        auto reader = providerOn(c.readerOpenSslOnly);
        const QString cipherPath = dir.filePath(QStringLiteral("cipher.yvok"));
        QString err;
        ASSERT_TRUE(encryptFramedFile(writer.get(), contentKey, plainPath, cipherPath, 4096, nullptr, nullptr, &err))
            << err.toStdString();
        QFile cipher(cipherPath);
        ASSERT_TRUE(cipher.open(QIODevice::ReadOnly));
        const QString outPath = dir.filePath(QStringLiteral("out"));
        QFile out(outPath);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_TRUE(decryptFramedStream(reader.get(), contentKey, &cipher, &out, 4096, &err)) << err.toStdString();
        out.close();
        cipher.close();
        EXPECT_EQ(readFile(outPath), plainBytes);

        // One bit of frame 2's cipher text flipped: the MAC refuses it before anything is decrypted.
        QByteArray bytes = readFile(cipherPath);
        const qsizetype frame2 = 11 + 2 * (60 + 4112);
        bytes[frame2 + 60 + 100] = char(bytes[frame2 + 60 + 100] ^ 0x01);
        ASSERT_TRUE(writeFile(cipherPath, bytes));
        for (bool openSslOnly : {false, true}) {
            auto tamperedReader = providerOn(openSslOnly);
            QFile tampered(cipherPath);
            ASSERT_TRUE(tampered.open(QIODevice::ReadOnly));
            QFile sink(outPath);
            ASSERT_TRUE(sink.open(QIODevice::WriteOnly | QIODevice::Truncate));
            EXPECT_FALSE(decryptFramedStream(tamperedReader.get(), contentKey, &tampered, &sink, 4096, &err));
            EXPECT_EQ(err, QStringLiteral("crypto_frame_hmac_mismatch:2")) << "OpenSSL only: " << openSslOnly;
        }
    }
}

}  // namespace

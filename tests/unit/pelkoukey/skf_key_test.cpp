// Certificates, RSA and SM2 keys, signatures, session keys and key agreement: the frames that reach
// the token, the blob layouts, the container record, and results checked by OpenSSL on its own
// (SM2 signatures through `openssl pkeyutl`, RSA through libcrypto on the stand-in's stored key).
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "skf.h"
#include "skf_cmd.h"
#include "ukey_fixture.h"

namespace skf_key_test {

using namespace ukeytest;

namespace {

using Bytes = std::vector<uint8_t>;

// A writable array, because the calls take a plain char pointer. The same text serves as both PINs
// of the application.
char kPin[] = "12345678";

// Repeatable test data: 37 is odd, so any 256 consecutive bytes all differ and a shifted or
// swapped chunk shows up. With the default seed it starts 5, 42, 79; another seed gives different
// data of the same length.
Bytes pattern(size_t n, int seed = 5) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 37 + seed);
    return b;
}

std::string hexOf(const Bytes &b) { return hex(b.data(), b.size()); }

Bytes fromHex(const std::string &h) {
    QByteArray b = QByteArray::fromHex(QByteArray::fromStdString(h));
    return Bytes(b.begin(), b.end());
}

// The string is built from iterators, not from a C string, so zero bytes inside DER or a digest
// are written too.
void writeBytes(const std::string &path, const Bytes &b) {
    writeFile(path, std::string(b.begin(), b.end()));
}

// DER INTEGER of a big-endian value.
Bytes derInteger(const uint8_t *p, size_t n) {
    // Leading zeros go, but one byte is kept, so zero becomes 02 01 00. The input must hold at
    // least one byte.
    size_t i = 0;
    while (i + 1 < n && p[i] == 0) ++i;
    Bytes v(p + i, p + n);
    // DER integers are signed: a first byte of 0x80 or more would read as negative, so a zero goes
    // in front. 00 00 8F becomes 02 02 00 8F.
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    // One length byte is enough up to 127; the 32-byte values used here need at most 33.
    Bytes out = {0x02, uint8_t(v.size())};
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

// Gives each test a token with one application, the user logged in and an empty container C1. The
// frames of this setup are cleared at the end, so a test's first requests() shows just its own
// commands.
class Keys : public UkeyTest {
protected:
    void SetUp() override {
        UkeyTest::SetUp();
        sim_.addToken("tok", TokenSpec());
        dev_ = connect("U01");
        ASSERT_NE(dev_, nullptr);
        ASSERT_EQ(SKF_CreateApplication(dev_, const_cast<char *>("APP1"), kPin, 5, kPin, 5, 0xFF, &app_), SAR_OK);
        ULONG retry = 0;
        // The login has to come before the container and key work; a token without it answers
        // 6982, which the library reports as SAR_USER_NOT_LOGGED_IN.
        ASSERT_EQ(SKF_VerifyPIN(app_, USER_TYPE, kPin, &retry), SAR_OK);
        con_ = container("C1");
        sim_.clearFrames("tok");
    }
    // Returns a value, so it can't use ASSERT; a failed creation is recorded and the test goes on
    // with whatever is in h, null at the start.
    HCONTAINER container(const char *name) {
        HCONTAINER h = nullptr;
        EXPECT_EQ(SKF_CreateContainer(app_, const_cast<char *>(name), &h), SAR_OK);
        return h;
    }
    std::vector<std::string> requests() { return requestFrames(sim_, "tok"); }
    // The application and container ids that head every container command.
    std::string ids(HCONTAINER con) {
        // A container handle is a pointer to the library's own node, which is how the tests reach
        // its ids. Application 1 and container 2 would give 00010002, four data bytes in a frame.
        auto *c = static_cast<pelko::ConHandleNode *>(con);
        char text[16];
        snprintf(text, sizeof text, "%04X%04X", unsigned(c->appCopy.appId), unsigned(c->conId));
        return text;
    }
    // The stand-in's record of a container, as state.json holds it.
    QJsonObject storedContainer(const char *name) {
        // Reads the file afresh at each call, so the answer reflects the commands sent so far. An
        // unknown name gives an empty object.
        QJsonObject state = QJsonDocument::fromJson(QByteArray::fromStdString(readFile(sim_.path() + "/tok/state.json"))).object();
        for (const auto &a : state["apps"].toArray())
            for (const auto &c : a.toObject()["containers"].toArray())
                if (c.toObject()["name"].toString() == name) return c.toObject();
        return {};
    }
    // SM4-ECB of one block under a session key handle.
    std::string ecbUnder(HANDLE key) {
        // Session keys can't be read out, so the tests compare what they do: the block is the same
        // each time, and equal cipher text under two handles means they hold the same key. Each
        // call starts with its own init.
        BLOCKCIPHERPARAM p;
        std::memset(&p, 0, sizeof p);
        EXPECT_EQ(SKF_EncryptInit(key, p), SAR_OK);
        Bytes in = pattern(16), out(16);
        ULONG length = 16;
        EXPECT_EQ(SKF_Encrypt(key, in.data(), 16, out.data(), &length), SAR_OK);
        return hexOf(out);
    }
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    HCONTAINER con_ = nullptr;
};

}  // namespace

TEST_F(Keys, Sm2SignatureVerifiesWithOpenSslOverTheRawDigest) {
    ECCPUBLICKEYBLOB pub;
    // The 0xEE fill makes it visible which bytes the library writes.
    std::memset(&pub, 0xEE, sizeof pub);
    ASSERT_EQ(SKF_GenECCKeyPair(con_, SGD_SM2_1, &pub), SAR_OK);
    EXPECT_EQ(pub.BitLen, 256u);
    // Generation leaves the leading bytes of the fields as they were.
    EXPECT_EQ(hex(pub.XCoordinate, 32), std::string(64, 'E'));
    // Eight data bytes, the ids and the key's 256 bits, and 0x40 = 64 bytes expected back, the two
    // 32-byte coordinates.
    EXPECT_EQ(requests(), (std::vector<std::string>{"80700000000008" + ids(con_) + "00000100" "0040"}));
    ULONG type = 0;
    ASSERT_EQ(SKF_GetContainerType(con_, &type), SAR_OK);
    // Type 2 is an SM2 container; an RSA key pair gives 1. The library's record has to agree with
    // the token's answer.
    EXPECT_EQ(type, 2u);
    auto *rec = static_cast<pelko::ConHandleNode *>(con_);
    EXPECT_EQ(rec->type, 2);
    EXPECT_EQ(rec->value1, 256u);

    Bytes digest = pattern(32, 9);
    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0xEE, sizeof sig);
    sim_.clearFrames("tok");
    ASSERT_EQ(SKF_ECCSignData(con_, digest.data(), 32, &sig), SAR_OK);
    auto frames = requests();
    ASSERT_EQ(frames.size(), 1u);
    // 0x24 = 36 data bytes: four of ids and the 32 of the digest, sent unhashed. In digits the
    // frame is 14 + 8 + 64 + 4 = 90.
    EXPECT_EQ(frames[0], "80740200000024" + ids(con_) + hexOf(digest) + "0000");
    EXPECT_EQ(frames[0].size(), 90u);
    // Unlike key generation, signing clears the leading halves of its fields: the 0xEE is gone.
    EXPECT_EQ(hex(sig.r, 32) + hex(sig.s, 32), std::string(128, '0'));

    // Independent check: the blobs turned into DER, verified by the openssl tool.
    Bytes spki = fromHex("3059301306072a8648ce3d020106082a811ccf5501822d03420004");
    // The hex prefix is the DER header of an SM2 public key: the algorithm and curve identifiers,
    // then a bit string that opens with 04 for an uncompressed point. X and Y complete it, 27 + 64
    // = 91 bytes in all.
    spki.insert(spki.end(), pub.XCoordinate + 32, pub.XCoordinate + 64);
    spki.insert(spki.end(), pub.YCoordinate + 32, pub.YCoordinate + 64);
    Bytes body = derInteger(sig.r + 32, 32), s = derInteger(sig.s + 32, 32);
    body.insert(body.end(), s.begin(), s.end());
    // An SM2 signature in DER is a sequence of r and s. Two integers of at most 35 bytes each make
    // 70, so one length byte holds.
    Bytes der = {0x30, uint8_t(body.size())};
    der.insert(der.end(), body.begin(), body.end());
    std::string dir = sim_.path();
    writeBytes(dir + "/pub.der", spki);
    writeBytes(dir + "/sig.der", der);
    writeBytes(dir + "/digest.bin", digest);
    int status = -1;
    // pkeyutl takes the input as the finished digest and doesn't hash it again, which matches what
    // the token signed. Standard error is merged so that a failure's message lands in `out`.
    std::string out = run("openssl pkeyutl -verify -pubin -keyform DER -inkey " + dir + "/pub.der -in " + dir +
                              "/digest.bin -sigfile " + dir + "/sig.der 2>&1",
                          &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Signature Verified Successfully"), std::string::npos) << out;

    // The token verifies too; another digest fails; both verify exports run the same command.
    EXPECT_EQ(SKF_ECCVerify(dev_, &pub, digest.data(), 32, &sig), SAR_OK);
    EXPECT_EQ(SKF_ExtECCVerify(dev_, &pub, digest.data(), 32, &sig), SAR_OK);
    digest[0] ^= 1;
    EXPECT_EQ(SKF_ECCVerify(dev_, &pub, digest.data(), 32, &sig), SAR_FAIL);
    sim_.clearFrames("tok");
    // One byte less and one more than an SM3 digest; both calls refuse the length before anything
    // is sent.
    for (ULONG length : {31u, 33u}) {
        EXPECT_EQ(SKF_ECCSignData(con_, digest.data(), length, &sig), SAR_INDATALENERR);
        EXPECT_EQ(SKF_ECCVerify(dev_, &pub, digest.data(), length, &sig), SAR_INDATALENERR);
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(Keys, SignReplyLimitsAndStatusWords) {
    Bytes digest = pattern(32);
    ECCSIGNATUREBLOB sig;
    struct Case {
        std::string reply;
        ULONG rc;
    } cases[] = {
        {std::string(2 * 67, 'A') + "9000", SAR_FAIL},
        {std::string(2 * 301, 'A') + "9000", SAR_BUFFER_TOO_SMALL},
        {"6A88", SAR_APPLICATION_NOT_EXISTS},
        {"6A94", SAR_KEYNOTFOUNTERR},
        {"6A95", SAR_KEYNOTFOUNTERR},
        {"6A93", SAR_FILE_NOT_EXIST},
        {"6982", SAR_USER_NOT_LOGGED_IN},
        {"6A80", SAR_FAIL},
    };
    for (const auto &c : cases) {
        // The prepared answer replaces the token's own for instruction 74, so no signing key is
        // needed in the container.
        sim_.cannedAnswers("tok", 0x74, {c.reply});
        EXPECT_EQ(SKF_ECCSignData(con_, digest.data(), 32, &sig), c.rc) << c.reply;
    }
    char bogus[8];
    EXPECT_EQ(SKF_ECCSignData(nullptr, digest.data(), 32, &sig), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ECCSignData(bogus, digest.data(), 32, &sig), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF_ECCSignData(con_, nullptr, 32, &sig), SAR_INVALIDPARAMERR);
}

TEST_F(Keys, PublicKeyExportSizesAndSignFlag) {
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenECCKeyPair(con_, SGD_SM2_2, &pub), SAR_OK);
    sim_.clearFrames("tok");
    BYTE blob[300];
    std::memset(blob, 0xEE, sizeof blob);
    // The blob is 4 bytes of bit length and two 64-byte fields, 132 in all; 131 is one too few.
    ULONG length = 131;
    EXPECT_EQ(SKF_ExportPublicKey(con_, TRUE, blob, &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 132u);
    length = sizeof blob;
    ASSERT_EQ(SKF_ExportPublicKey(con_, TRUE, blob, &length), SAR_OK);
    EXPECT_EQ(length, 132u);
    ECCPUBLICKEYBLOB got;
    // Copied out of the byte buffer, which has no alignment guarantee for a struct.
    std::memcpy(&got, blob, sizeof got);
    EXPECT_EQ(got.BitLen, 256u);
    // The export zeroes the blob first.
    EXPECT_EQ(hex(got.XCoordinate, 32), std::string(64, '0'));
    EXPECT_EQ(hex(got.XCoordinate + 32, 32), hex(pub.XCoordinate + 32, 32));
    EXPECT_EQ(hex(got.YCoordinate + 32, 32), hex(pub.YCoordinate + 32, 32));
    // P1 0 names the signing key, 1 the encryption key (which this container lacks).
    EXPECT_EQ(SKF_ExportPublicKey(con_, FALSE, blob, &length), SAR_KEYNOTFOUNTERR);
    auto frames = requests();
    // Three calls, three frames: the call with the short buffer had asked the token as well,
    // before it compared lengths.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], "80880000000004" + ids(con_) + "0000");
    EXPECT_EQ(frames[2], "80880100000004" + ids(con_) + "0000");
}

TEST_F(Keys, RsaKeyPairBlobSignatureAndVerification) {
    RSAPUBLICKEYBLOB pub;
    std::memset(&pub, 0xEE, sizeof pub);
    ASSERT_EQ(SKF_GenRSAKeyPair(con_, 1024, &pub), SAR_OK);
    EXPECT_EQ(pub.AlgID, 0x00010000u);
    EXPECT_EQ(pub.BitLen, 1024u);
    ULONG type = 0;
    ASSERT_EQ(SKF_GetContainerType(con_, &type), SAR_OK);
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(static_cast<pelko::ConHandleNode *>(con_)->value1, 1024u);

    // The modulus and exponent OpenSSL reads from the key the stand-in keeps.
    Bytes der = fromHex(storedContainer("C1")["signKey"].toObject()["der"].toString().toStdString());
    // d2i_AutoPrivateKey moves the pointer it is given past what it read, so it gets a copy and
    // not the vector's own.
    const unsigned char *p = der.data();
    EVP_PKEY *key = d2i_AutoPrivateKey(nullptr, &p, long(der.size()));
    ASSERT_NE(key, nullptr);
    BIGNUM *n = nullptr, *e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    // The blob stores both numbers big-endian at fixed width. BN_bn2binpad pads in front to that
    // width, so an exponent of 65537 becomes 00010001.
    Bytes nb(128), eb(4);
    BN_bn2binpad(n, nb.data(), 128);
    BN_bn2binpad(e, eb.data(), 4);
    BN_free(n);
    BN_free(e);
    // A 1024-bit modulus fills the last 128 bytes of the 256-byte field.
    EXPECT_EQ(hex(pub.Modulus + 128, 128), hexOf(nb));
    EXPECT_EQ(hex(pub.Modulus, 128), std::string(256, 'E'));  // leading bytes untouched
    EXPECT_EQ(hex(pub.PublicExponent, 4), hexOf(eb));

    // The padding takes at least 11 bytes: 00 01, eight FF and a 00. With a 128-byte modulus that
    // leaves 117 for the data; 118 is refused without a command.
    struct Case {
        size_t length;
        ULONG rc;
    } cases[] = {{117, SAR_OK}, {118, SAR_INVALIDPARAMERR}, {20, SAR_OK}};
    for (const auto &c : cases) {
        Bytes data = pattern(c.length);
        BYTE sig[256];
        ULONG sigLength = sizeof sig;
        sim_.clearFrames("tok");
        EXPECT_EQ(SKF_RSASignData(con_, data.data(), ULONG(data.size()), sig, &sigLength), c.rc) << c.length;
        if (c.rc != SAR_OK) {
            EXPECT_TRUE(requests().empty());
            continue;
        }
        // The block: 00 01, FF up to the data, 00, the data unhashed.
        std::string block = "0001" + std::string(2 * (128 - c.length - 3), 'F') + "00" + hexOf(data);
        // 0x84 = 132 data bytes, the ids and the padded 128-byte block, with 0x80 = 128 signature
        // bytes expected. For 20 bytes of data the block holds 105 times FF.
        EXPECT_EQ(requests(), (std::vector<std::string>{"80580200000084" + ids(con_) + block + "0080"}));
        ASSERT_EQ(sigLength, 128u);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
        ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
        // No digest is set on the context, so OpenSSL compares the unpadded block with the data
        // itself and expects no hash identifier in it.
        ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_verify(ctx, sig, sigLength, data.data(), data.size()), 1) << c.length;
        EVP_PKEY_CTX_free(ctx);
        EXPECT_EQ(SKF_RSAVerify(dev_, &pub, data.data(), ULONG(data.size()), sig, sigLength), SAR_OK);
        // One flipped bit has to turn the token's answer from good to failed.
        sig[5] ^= 1;
        EXPECT_EQ(SKF_RSAVerify(dev_, &pub, data.data(), ULONG(data.size()), sig, sigLength), SAR_FAIL);
    }
    EVP_PKEY_free(key);
    // A container without an RSA signing key has no block length.
    HCONTAINER empty = container("C2");
    Bytes data = pattern(20);
    BYTE sig[256];
    ULONG sigLength = sizeof sig;
    EXPECT_EQ(SKF_RSASignData(empty, data.data(), 20, sig, &sigLength), SAR_INVALIDPARAMERR);
}

TEST_F(Keys, ExternalRsaKeyBlobHoldsAConsistentKey) {
    RSAPRIVATEKEYBLOB blob;
    std::memset(&blob, 0xEE, sizeof blob);
    ASSERT_EQ(SKF_GenExtRSAKey(dev_, 2048, &blob), SAR_OK);
    // 0x0800 is the 2048 bits asked for. 0x0484 = 1156 is the reply length, the sum of modulus
    // (256), public exponent (4), private exponent (256) and five values of 128 bytes.
    EXPECT_EQ(requests(), (std::vector<std::string>{"80520000000002" "0800" "0484"}));
    EXPECT_EQ(blob.AlgID, 0x00010000u);
    EXPECT_EQ(blob.BitLen, 2048u);
    // n = p q and dp = d mod (p - 1), computed here from the blob's fields.
    auto bn = [](const uint8_t *p, size_t n) { return BN_bin2bn(p, int(n), nullptr); };
    // At 2048 bits the numbers fill their fields, so they are read from offset 0, unlike the
    // 1024-bit modulus in the test above.
    BIGNUM *n = bn(blob.Modulus, 256), *p = bn(blob.Prime1, 128), *q = bn(blob.Prime2, 128);
    BIGNUM *d = bn(blob.PrivateExponent, 256), *dp = bn(blob.Prime1Exponent, 128), *t = BN_new(), *pm1 = BN_dup(p);
    BN_CTX *ctx = BN_CTX_new();
    BN_mul(t, p, q, ctx);
    EXPECT_EQ(BN_cmp(t, n), 0);
    BN_sub_word(pm1, 1);
    BN_mod(t, d, pm1, ctx);
    EXPECT_EQ(BN_cmp(t, dp), 0);
    for (BIGNUM *b : {n, p, q, d, dp, t, pm1}) BN_free(b);
    BN_CTX_free(ctx);

    // The private and the public operation undo each other on the token.
    Bytes in = pattern(256);
    // The input is treated as one number and must be below the modulus, or it could not come back
    // unchanged. A 2048-bit modulus starts with at least 0x80, so 01 is low enough.
    in[0] = 0x01;
    BYTE mid[256], back[256];
    ULONG midLength = sizeof mid, backLength = sizeof back;
    ASSERT_EQ(SKF_ExtRSAPriKeyOperation(dev_, &blob, in.data(), 256, mid, &midLength), SAR_OK);
    RSAPUBLICKEYBLOB pub;
    // The public blob is taken from the private one, so that the two operations use the same key.
    pub.AlgID = blob.AlgID;
    pub.BitLen = blob.BitLen;
    std::memcpy(pub.Modulus, blob.Modulus, sizeof pub.Modulus);
    std::memcpy(pub.PublicExponent, blob.PublicExponent, 4);
    ASSERT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &pub, mid, midLength, back, &backLength), SAR_OK);
    EXPECT_EQ(hex(back, backLength), hexOf(in));
    backLength = 10;
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &pub, mid, midLength, back, &backLength), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(backLength, 256u);
    // The input must be as long as the modulus; 255 bytes are refused, not padded.
    EXPECT_EQ(SKF_ExtRSAPubKeyOperation(dev_, &pub, mid, 255, back, &backLength), SAR_INVALIDPARAMERR);
    EXPECT_EQ(SKF_GenExtRSAKey(dev_, 1536, &blob), SAR_INVALIDPARAMERR);

    // A 2048-bit container key: the public key's length without a blob.
    ASSERT_EQ(SKF_GenRSAKeyPair(con_, 2048, &pub), SAR_OK);
    ULONG length = 0;
    // The internal command function answers a null blob with the length, 4 + 4 + 256 + 4 = 268,
    // while the exported function checks its arguments first and refuses null.
    EXPECT_EQ(pelko::skfCmdExportPublicKey(static_cast<pelko::ConHandleNode *>(con_), TRUE, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 268u);
    EXPECT_EQ(SKF_ExportPublicKey(con_, TRUE, nullptr, &length), SAR_INVALIDPARAMERR);
    BYTE out[300];
    length = sizeof out;
    ASSERT_EQ(SKF_ExportPublicKey(con_, TRUE, out, &length), SAR_OK);
    // A 2048-bit modulus leaves no leading bytes over, so generation and export must agree in the
    // whole blob.
    EXPECT_EQ(std::memcmp(out, &pub, sizeof pub), 0);
}

TEST_F(Keys, SessionKeysWrappedByTheContainerUnwrapToTheSameKey) {
    // RSA: the wrapped key has the modulus' length; asking for it makes no key.
    RSAPUBLICKEYBLOB rsa;
    ASSERT_EQ(SKF_GenRSAKeyPair(con_, 1024, &rsa), SAR_OK);
    sim_.clearFrames("tok");
    HANDLE made = nullptr, imported = nullptr;
    ULONG length = 0;
    EXPECT_EQ(pelko::skfCmdRSAExportSessionKey(static_cast<pelko::ConHandleNode *>(con_), SGD_SM4_ECB, &rsa, nullptr,
                                               &length, reinterpret_cast<pelko::KeyHandleNode **>(&made)),
              SAR_OK);
    EXPECT_EQ(length, 128u);
    EXPECT_EQ(made, nullptr);
    EXPECT_TRUE(requests().empty());
    BYTE wrapped[256];
    length = sizeof wrapped;
    // Without a place for the handle the new key could never be used or closed, so the call is
    // refused before the token makes one.
    EXPECT_EQ(SKF_RSAExportSessionKey(con_, SGD_SM4_ECB, &rsa, wrapped, &length, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_TRUE(requests().empty());
    ASSERT_EQ(SKF_RSAExportSessionKey(con_, SGD_SM4_ECB, &rsa, wrapped, &length, &made), SAR_OK);
    EXPECT_EQ(length, 128u);
    sim_.clearFrames("tok");
    ASSERT_EQ(SKF_ImportSessionKey(con_, SGD_SM4_ECB, wrapped, length, &imported), SAR_OK);
    // The container's type first; an RSA container sends the wrapped key as it is.
    auto frames = requests();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].substr(0, 4), "804A");
    // 0x8C = 140 data bytes: 4 of ids, 4 of algorithm, 4 of length (0x80 = 128) and the wrapped
    // key. The last 0002 asks for two bytes back.
    EXPECT_EQ(frames[1], "80A0000000008C" + ids(con_) + "00000401" "00000080" + hex(wrapped, 128) + "0002");
    EXPECT_EQ(ecbUnder(made), ecbUnder(imported));

    // SM2: the cipher blob's leading bytes are zeroed; other containers read it back as one.
    HCONTAINER sm2 = container("C2");
    ECCPUBLICKEYBLOB pub;
    ASSERT_EQ(SKF_GenECCKeyPair(sm2, SGD_SM2_1, &pub), SAR_OK);
    // The cipher text at the end of the blob varies in length; the byte array gives the union room
    // for it.
    union {
        ECCCIPHERBLOB blob;
        BYTE bytes[512];
    } cipher;
    std::memset(cipher.bytes, 0xEE, sizeof cipher.bytes);
    HANDLE eccMade = nullptr, eccImported = nullptr;
    ASSERT_EQ(SKF_ECCExportSessionKey(sm2, SGD_SM4_ECB, &pub, &cipher.blob, &eccMade), SAR_OK);
    EXPECT_EQ(hex(cipher.blob.XCoordinate, 32), std::string(64, '0'));
    EXPECT_EQ(cipher.blob.CipherLen, 16u);
    sim_.clearFrames("tok");
    // The length passed is 1 and the import still works: for an SM2 container the size follows
    // from the blob's own CipherLen, not from this argument.
    ASSERT_EQ(SKF_ImportSessionKey(sm2, SGD_SM4_ECB, cipher.bytes, 1, &eccImported), SAR_OK);
    frames = requests();
    ASSERT_EQ(frames.size(), 2u);
    // The wrapped part is 0x78 = 120 bytes: bit length 4, X, Y and hash 32 each, cipher length 4
    // and cipher 16. Another 12 for ids, algorithm and that length make 0x84 = 132. The blob's
    // zeroed leading halves are not sent.
    EXPECT_EQ(frames[1], "80A00000000084" + ids(sm2) + "00000401" "00000078" "00000100" +
                             hex(cipher.blob.XCoordinate + 32, 32) + hex(cipher.blob.YCoordinate + 32, 32) +
                             hex(cipher.blob.HASH, 32) + "00000010" + hex(cipher.blob.Cipher, 16) + "0002");
    EXPECT_EQ(ecbUnder(eccMade), ecbUnder(eccImported));
    // Keys from two separate exports must differ; this also guards the equalities above against an
    // ecbUnder that ignores its key.
    EXPECT_NE(ecbUnder(eccMade), ecbUnder(made));

    // Bound keys die with their container: every use fails, closing still works.
    ASSERT_EQ(SKF_CloseContainer(sm2), SAR_OK);
    BLOCKCIPHERPARAM param;
    std::memset(&param, 0, sizeof param);
    // The two calls report a dead key with different codes, and callers see that difference.
    EXPECT_EQ(SKF_EncryptInit(eccMade, param), SAR_INVALIDHANDLEERR);
    BYTE out[16];
    ULONG outLength = sizeof out;
    EXPECT_EQ(SKF_DecryptFinal(eccImported, out, &outLength), SAR_INVALIDPARAMERR);
    // The handle itself stays registered after its container is gone, so the caller still has to
    // close it.
    EXPECT_EQ(SKF_CloseHandle(eccMade), SAR_OK);
    EXPECT_EQ(SKF_CloseHandle(eccImported), SAR_OK);
}

TEST_F(Keys, CertificatesGoInChunksAndComeBackWhole) {
    struct Case {
        // Up to 2000 bytes go in one 4C command. From 2001 on the import switches to 4D for every
        // chunk, and the offsets advance by 2000. Reading uses 4F in either case.
        size_t length;
        std::vector<std::string> imports;  // instruction, offset and chunk length of each command
        std::vector<std::string> reads;
    } cases[] = {
        {2000, {"4C:0:2000"}, {"4F:0:2000"}},
        {2001, {"4D:0:2000", "4D:2000:1"}, {"4F:0:2000", "4F:2000:1"}},
        {4500, {"4D:0:2000", "4D:2000:2000", "4D:4000:500"}, {"4F:0:2000", "4F:2000:2000", "4F:4000:500"}},
    };
    for (const auto &c : cases) {
        // The length is also the seed, so each certificate differs from the one before it and a
        // stale one can't pass for it.
        Bytes cert = pattern(c.length, int(c.length));
        sim_.clearFrames("tok");
        ASSERT_EQ(SKF_ImportCertificate(con_, TRUE, cert.data(), ULONG(cert.size())), SAR_OK);
        std::vector<std::string> got;
        for (const auto &f : requests()) {
            std::string ins = f.substr(2, 2);
            if (ins == "4C") {
                // The data starts at digit 14 with 8 digits of ids and the flag, so the length is
                // found at 24. There is no offset field; the 0 in the text is just for the table.
                got.push_back("4C:0:" + std::to_string(std::stoul(f.substr(24, 8), nullptr, 16)));
                EXPECT_EQ(f.substr(22, 2), "01");  // the sign flag as a data byte
            } else {
                // In a chunk command the total is at digit 24, the 16-bit offset at 32 and the
                // chunk's own length at 36.
                got.push_back("4D:" + std::to_string(std::stoul(f.substr(32, 4), nullptr, 16)) + ":" +
                              std::to_string(std::stoul(f.substr(36, 4), nullptr, 16)));
                EXPECT_EQ(std::stoul(f.substr(24, 8), nullptr, 16), c.length);  // the total in each chunk
            }
        }
        EXPECT_EQ(got, c.imports) << c.length;
        // flag1 records a signing certificate, flag2 an encryption one.
        EXPECT_EQ(static_cast<pelko::ConHandleNode *>(con_)->flag1, 1);

        // A length question still reads the whole certificate.
        sim_.clearFrames("tok");
        ULONG length = 0;
        ASSERT_EQ(SKF_ExportCertificate(con_, TRUE, nullptr, &length), SAR_OK);
        EXPECT_EQ(length, c.length);
        got.clear();
        for (const auto &f : requests()) {
            EXPECT_EQ(f.substr(4, 2), "01");  // the sign flag in P1
            // A read names the offset at digit 22 and the chunk length at 26, straight after the
            // ids.
            got.push_back(f.substr(2, 2) + ":" + std::to_string(std::stoul(f.substr(22, 4), nullptr, 16)) + ":" +
                          std::to_string(std::stoul(f.substr(26, 4), nullptr, 16)));
        }
        EXPECT_EQ(got, c.reads) << c.length;
        Bytes out(c.length);
        // One byte short: the call fails and writes the full length, and the next call then uses
        // that value as its capacity.
        length = ULONG(c.length - 1);
        EXPECT_EQ(SKF_ExportCertificate(con_, TRUE, out.data(), &length), SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, c.length);
        ASSERT_EQ(SKF_ExportCertificate(con_, TRUE, out.data(), &length), SAR_OK);
        EXPECT_EQ(hexOf(out), hexOf(cert));
    }
    // No encryption certificate yet.
    ULONG length = 0;
    EXPECT_EQ(SKF_ExportCertificate(con_, FALSE, nullptr, &length), SAR_CERTNOTFOUNTERR);
    EXPECT_EQ(static_cast<pelko::ConHandleNode *>(con_)->flag2, 0);
    // A failure half way leaves the flag unset.
    HCONTAINER other = container("C2");
    Bytes cert = pattern(2500);
    // 2500 bytes make two chunks. The first is accepted and the second refused, so the record must
    // not be changed until the last chunk has gone through.
    sim_.cannedAnswers("tok", 0x4D, {"9000", "6A84"});
    EXPECT_EQ(SKF_ImportCertificate(other, FALSE, cert.data(), 2500), SAR_FAIL);
    EXPECT_EQ(static_cast<pelko::ConHandleNode *>(other)->flag2, 0);
    // Offsets are 16-bit: a longer certificate is refused before the first chunk.
    Bytes huge(65536, 0x30);
    sim_.clearFrames("tok");
    EXPECT_EQ(SKF_ImportCertificate(con_, TRUE, huge.data(), ULONG(huge.size())), SAR_INDATALENERR);
    EXPECT_EQ(SKF_ImportCertificate(con_, TRUE, huge.data(), 0), SAR_INDATALENERR);
    EXPECT_TRUE(requests().empty());
}

TEST_F(Keys, CertificateFallbackAndLengthsPastTheReply) {
    Bytes cert = pattern(1500);
    ASSERT_EQ(SKF_ImportCertificate(con_, FALSE, cert.data(), 1500), SAR_OK);
    EXPECT_EQ(static_cast<pelko::ConHandleNode *>(con_)->flag2, 1);
    // A token without chunked reads answers 6D00: one INS 4E command instead.
    sim_.cannedAnswers("tok", 0x4F, {"6D00"});
    sim_.clearFrames("tok");
    Bytes out(2000);
    ULONG length = ULONG(out.size());
    ASSERT_EQ(SKF_ExportCertificate(con_, FALSE, out.data(), &length), SAR_OK);
    EXPECT_EQ(hex(out.data(), length), hexOf(cert));
    auto frames = requests();
    // The refused 4F is the first frame, the fallback the second.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], "804E0000000004" + ids(con_) + "0000");
    // A certificate length that runs past the reply copies nothing.
    struct Case {
        std::string reply;
        ULONG rc;
    } cases[] = {{"00000005AABBCCDD9000", SAR_FAIL},
                 {"00000004AABBCCDD9000", SAR_OK},
                 {"6A96", SAR_CERTNOTFOUNTERR},
                 {std::string(2 * 2001, 'A') + "9000", SAR_BUFFER_TOO_SMALL}};
    // A 4E reply is a four-byte length followed by the certificate. With four bytes present, a
    // stated 5 fails and a stated 4 returns AABBCCDD. A reply of 2001 bytes is more than one
    // command may bring back.
    for (const auto &c : cases) {
        // Both answers are set in each round, because each export tries 4F first and must be
        // turned away before it sends 4E.
        sim_.writeAnswers("tok", {{0x4F, {"6D00"}}, {0x4E, {c.reply}}});
        std::memset(out.data(), 0, out.size());
        length = ULONG(out.size());
        EXPECT_EQ(SKF_ExportCertificate(con_, FALSE, out.data(), &length), c.rc) << c.reply;
        if (c.rc == SAR_OK) {
            EXPECT_EQ(hex(out.data(), length), "AABBCCDD");
        } else {
            // The buffer was zeroed before the call, and the refused replies start with other
            // values, so a zero here means they were not copied.
            EXPECT_EQ(out[0], 0);
        }
    }
}

TEST_F(Keys, RsaKeyPairImportRecordsItsLength) {
    Bytes wrapped = pattern(128), encrypted = pattern(901);
    struct Case {
        // The caller gives no key size: the library derives it from the length of the encrypted
        // key. 900 bytes is the last length taken as 1024 bits, 901 the first taken as 2048.
        ULONG encryptedLength;
        uint32_t bits;
    } cases[] = {{900, 1024}, {901, 2048}};
    for (const auto &c : cases) {
        sim_.clearFrames("tok");
        ASSERT_EQ(SKF_ImportRSAKeyPair(con_, SGD_SM4_ECB, wrapped.data(), 128, encrypted.data(), c.encryptedLength),
                  SAR_OK);
        auto frames = requests();
        ASSERT_EQ(frames.size(), 1u);
        // After app, con, algorithm, wrapped length and key: the bit length, then the encrypted length.
        EXPECT_EQ(frames[0].substr(14 + 8 + 8 + 8 + 256, 16),
                  std::string(c.bits == 1024 ? "00000400" : "00000800") + (c.encryptedLength == 900 ? "00000384" : "00000385"));
        // An imported pair is the encryption key, so its size goes into value2; value1 belongs to
        // the generated signing key.
        EXPECT_EQ(static_cast<pelko::ConHandleNode *>(con_)->value2, c.bits);
        EXPECT_EQ(static_cast<pelko::ConHandleNode *>(con_)->type, 1);
    }
    EXPECT_EQ(SKF_ImportRSAKeyPair(con_, SGD_SM4_ECB, wrapped.data(), 100, encrypted.data(), 900), SAR_INVALIDPARAMERR);
    // Too long for one command: refused before sending.
    Bytes tooLong(2000, 1);
    sim_.clearFrames("tok");
    EXPECT_EQ(SKF_ImportRSAKeyPair(con_, SGD_SM4_ECB, wrapped.data(), 128, tooLong.data(), 2000), SAR_INDATALENERR);
    EXPECT_TRUE(requests().empty());
}

TEST_F(Keys, Sm2KeyPairImportSendsTheEnvelopeTheTokenOpens) {
    ECCPUBLICKEYBLOB signPub;
    ASSERT_EQ(SKF_GenECCKeyPair(con_, SGD_SM2_1, &signPub), SAR_OK);
    // The encryption key pair and its envelope, made here: the private key under an SM4 key,
    // that key wrapped for the container's signing key.
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(key, nullptr);
    BIGNUM *d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    // The public point is 65 bytes: the marker 04, then X at offset 1 and Y at offset 33.
    uint8_t point[65], priv[32], encrypted[32];
    size_t pointLength = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLength), 1);
    // Padded to 32 bytes, because a private key that happens to start with a zero byte would
    // otherwise come out shorter and shifted.
    BN_bn2binpad(d, priv, 32);
    BN_free(d);
    EVP_PKEY_free(key);
    Bytes symmetric = pattern(16, 77);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, symmetric.data(), nullptr), 1);
    // 32 bytes are two whole SM4 blocks. With padding left on, a third block would be written past
    // the end of `encrypted`.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_EncryptUpdate(ctx, encrypted, &n1, priv, 32), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, encrypted + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    union {
        ENVELOPEDKEYBLOB env;
        BYTE bytes[1024];
    } e;
    std::memset(e.bytes, 0x11, sizeof e.bytes);
    e.env.Version = 1;
    e.env.ulSymmAlgID = SGD_SM4_ECB;
    e.env.ulBits = 256;
    // The encrypted key takes the last 32 bytes of its field, like the coordinates.
    std::memcpy(e.env.cbEncryptedPriKey + 32, encrypted, 32);
    e.env.PubKey.BitLen = 256;
    std::memcpy(e.env.PubKey.XCoordinate + 32, point + 1, 32);
    std::memcpy(e.env.PubKey.YCoordinate + 32, point + 33, 32);
    // Wraps the SM4 key for the container's signing key, whose private half is in the token, so
    // the token can open the envelope itself.
    ASSERT_EQ(SKF_ExtECCEncrypt(dev_, &signPub, symmetric.data(), 16, &e.env.ECCCipherBlob), SAR_OK);
    ASSERT_EQ(e.env.ECCCipherBlob.CipherLen, 16u);

    sim_.clearFrames("tok");
    ASSERT_EQ(SKF_ImportECCKeyPair(con_, &e.env), SAR_OK);
    auto frames = requests();
    ASSERT_EQ(frames.size(), 1u);
    // Lc is the cipher length + 220; version and bits of the envelope are not sent.
    EXPECT_EQ(frames[0].substr(0, 14), "807200000000EC");
    // After the ids come the signing algorithm, the cipher of the private key (0x401, SM4-ECB) and
    // the bit length, 0x100 = 256.
    EXPECT_EQ(frames[0].substr(14 + 8, 24), "00020100" "00000401" "00000100");
    // The frame ends with the length 0x20 and the 32 encrypted bytes: 72 digits, without the
    // unused half of the field and with no reply length behind them.
    EXPECT_EQ(frames[0].substr(frames[0].size() - 72), "00000020" + hex(encrypted, 32));
    auto *rec = static_cast<pelko::ConHandleNode *>(con_);
    EXPECT_EQ(rec->value2, 256u);
    EXPECT_EQ(rec->value1, 256u);
    EXPECT_EQ(rec->type, 2);
    // The token opened it: the encryption public key comes back.
    BYTE blob[200];
    ULONG length = sizeof blob;
    ASSERT_EQ(SKF_ExportPublicKey(con_, FALSE, blob, &length), SAR_OK);
    ECCPUBLICKEYBLOB got;
    std::memcpy(&got, blob, sizeof got);
    EXPECT_EQ(hex(got.XCoordinate + 32, 32), hex(point + 1, 32));
    EXPECT_EQ(hex(got.YCoordinate + 32, 32), hex(point + 33, 32));
    // A damaged private key does not open; the record stays as it was.
    HCONTAINER other = container("C2");
    // The other container has its own signing key, so the SM4 key must be wrapped again; otherwise
    // the failure below could come from the wrong wrapping.
    ASSERT_EQ(SKF_GenECCKeyPair(other, SGD_SM2_1, &signPub), SAR_OK);
    ASSERT_EQ(SKF_ExtECCEncrypt(dev_, &signPub, symmetric.data(), 16, &e.env.ECCCipherBlob), SAR_OK);
    // Byte 40 lies in the half that is sent. The flipped bit garbles a whole 16-byte block of the
    // decrypted private key, which then no longer fits the public key.
    e.env.cbEncryptedPriKey[40] ^= 1;
    EXPECT_EQ(SKF_ImportECCKeyPair(other, &e.env), SAR_FAIL);
    EXPECT_EQ(static_cast<pelko::ConHandleNode *>(other)->value2, 0u);
    e.env.ECCCipherBlob.CipherLen = 0;
    EXPECT_EQ(SKF_ImportECCKeyPair(other, &e.env), SAR_INVALIDPARAMERR);
}

TEST_F(Keys, ExternalSm2EncryptionSignatureAndReplyLengths) {
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    ASSERT_NE(key, nullptr);
    BIGNUM *d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
    uint8_t point[65];
    size_t pointLength = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &pointLength), 1);
    ECCPUBLICKEYBLOB pub = {};
    pub.BitLen = 256;
    std::memcpy(pub.XCoordinate + 32, point + 1, 32);
    std::memcpy(pub.YCoordinate + 32, point + 33, 32);
    ECCPRIVATEKEYBLOB pri = {};
    pri.BitLen = 256;
    // Right-aligned like the coordinates, with zeros in front from the initialiser.
    BN_bn2binpad(d, pri.PrivateKey + 32, 32);
    BN_free(d);
    EVP_PKEY_free(key);

    union {
        ECCCIPHERBLOB blob;
        BYTE bytes[512];
    } cipher;
    std::memset(cipher.bytes, 0xEE, sizeof cipher.bytes);
    Bytes plain = pattern(40);
    ASSERT_EQ(SKF_ExtECCEncrypt(dev_, &pub, plain.data(), 40, &cipher.blob), SAR_OK);
    EXPECT_EQ(hex(cipher.blob.XCoordinate, 32), std::string(64, 'E'));  // untouched here
    EXPECT_EQ(cipher.blob.CipherLen, 40u);
    BYTE out[64];
    ULONG length = 0;
    sim_.clearFrames("tok");
    // The length is known from the blob's CipherLen, so asking for it sends nothing.
    EXPECT_EQ(SKF_ExtECCDecrypt(dev_, &pri, &cipher.blob, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 40u);
    EXPECT_TRUE(requests().empty());
    length = sizeof out;
    ASSERT_EQ(SKF_ExtECCDecrypt(dev_, &pri, &cipher.blob, out, &length), SAR_OK);
    EXPECT_EQ(hex(out, length), hexOf(plain));

    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0xEE, sizeof sig);
    Bytes digest = pattern(32, 1);
    ASSERT_EQ(SKF_ExtECCSign(dev_, &pri, digest.data(), 32, &sig), SAR_OK);
    EXPECT_EQ(hex(sig.r, 32), std::string(64, 'E'));  // the external signature keeps the leading bytes
    EXPECT_EQ(SKF_ExtECCVerify(dev_, &pub, digest.data(), 32, &sig), SAR_OK);

    // Lengths inside replies that run past the reply: nothing is copied beyond it.
    struct Case {
        uint8_t ins;
        std::string reply;
    } cases[] = {
        {0x7C, "00000041" + std::string(2 * 64, 'A') + "9000"},
        {0x7A, "00000000" + std::string(2 * 96, 'A') + "00000011" + std::string(2 * 16, 'B') + "9000"},
    };
    // Each reply states one byte more than it holds: 0x41 = 65 over 64 bytes of plain text, and
    // 0x11 = 17 over 16 bytes of cipher. Both have a good status word, so the length check has to
    // catch them.
    for (const auto &c : cases) {
        sim_.cannedAnswers("tok", c.ins, {c.reply});
        std::memset(out, 0, sizeof out);
        length = sizeof out;
        ULONG rc = c.ins == 0x7C ? SKF_ExtECCDecrypt(dev_, &pri, &cipher.blob, out, &length)
                                 : SKF_ExtECCEncrypt(dev_, &pub, plain.data(), 16, &cipher.blob);
        EXPECT_EQ(rc, SAR_FAIL) << int(c.ins);
    }
    EXPECT_EQ(out[0], 0);
    // The same for a session key's cipher, whose key id follows it: no key is made.
    sim_.cannedAnswers("tok", 0x78, {"00000000" + std::string(2 * 96, 'A') + "00000011" + std::string(2 * 16, 'B') +
                                     "0101" "9000"});
    HANDLE none = nullptr;
    // Here 17 bytes would fit the reply if the two bytes of the key id were counted as cipher. The
    // check has to set them aside first.
    EXPECT_EQ(SKF_ECCExportSessionKey(con_, SGD_SM4_ECB, &pub, &cipher.blob, &none), SAR_FAIL);
    EXPECT_EQ(none, nullptr);
    // The key size is checked as well: 128 bits are refused.
    pri.BitLen = 128;
    EXPECT_EQ(SKF_ExtECCSign(dev_, &pri, digest.data(), 32, &sig), SAR_INVALIDPARAMERR);
}

TEST_F(Keys, KeyAgreementBetweenTwoContainersGivesOneKey) {
    HCONTAINER responder = container("C2");
    ECCPUBLICKEYBLOB initiatorKey, responderKey;
    ASSERT_EQ(SKF_GenECCKeyPair(con_, SGD_SM2_1, &initiatorKey), SAR_OK);
    ASSERT_EQ(SKF_GenECCKeyPair(responder, SGD_SM2_1, &responderKey), SAR_OK);
    // Both arrays end in a NUL; the length 9 passed everywhere leaves it out.
    BYTE id[] = "initiator", otherId[] = "responder";
    ECCPUBLICKEYBLOB initiatorTemp, responderTemp;
    HANDLE agreement = nullptr, responderSession = nullptr, initiatorSession = nullptr;
    sim_.clearFrames("tok");
    ASSERT_EQ(SKF_GenerateAgreementDataWithECC(con_, SGD_SM4_ECB, &initiatorTemp, id, 9, &agreement), SAR_OK);
    // 0x15 = 21 data bytes: ids, algorithm and id length at 4 each, then the 9 bytes of the id.
    EXPECT_EQ(requests(), (std::vector<std::string>{"80820000000015" + ids(con_) + "00000401" "00000009" +
                                                    hex(id, 9) + "0000"}));
    EXPECT_EQ(initiatorTemp.BitLen, 256u);
    // The responder needs the initiator's temporary key and gets its session key in this one step.
    // The initiator can finish only afterwards, because it needs the responder's temporary key;
    // the agreement handle carries its state until then.
    ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(responder, SGD_SM4_ECB, &initiatorKey, &initiatorTemp,
                                                     &responderTemp, otherId, 9, id, 9, &responderSession),
              SAR_OK);
    ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &responderKey, &responderTemp, otherId, 9, &initiatorSession), SAR_OK);
    EXPECT_EQ(ecbUnder(initiatorSession), ecbUnder(responderSession));
    // The agreement handle lives on until it is closed, and closing tells the token.
    HANDLE again = nullptr;
    // Deriving a key does not use the agreement up: a second call with the same handle succeeds.
    EXPECT_EQ(SKF_GenerateKeyWithECC(agreement, &responderKey, &responderTemp, otherId, 9, &again), SAR_OK);
    // Read before the close, since the node behind the handle is not to be used after it.
    uint32_t agreementId = static_cast<pelko::AgreementHandleNode *>(agreement)->agreementId;
    sim_.clearFrames("tok");
    EXPECT_EQ(SKF_CloseHandle(agreement), SAR_OK);
    char close[16];
    // The agreement is named by the low byte of its id, in P2; an id of 0x0103 would be sent as
    // 03.
    snprintf(close, sizeof close, "800504%02X00", unsigned(agreementId & 0xFF));
    EXPECT_EQ(requests(), (std::vector<std::string>{close}));
    EXPECT_EQ(SKF_GenerateKeyWithECC(agreement, &responderKey, &responderTemp, otherId, 9, &again),
              SAR_INVALIDHANDLEERR);
    // Ids are at most 32 bytes; a temporary key of another length is a failure.
    BYTE longId[33] = {};
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(con_, SGD_SM4_ECB, &initiatorTemp, longId, 33, &agreement),
              SAR_INVALIDPARAMERR);
    // The reply states 0x200 = 512 bits, where a temporary SM2 key has 256, so it is refused in
    // spite of the good status word.
    sim_.cannedAnswers("tok", 0x82, {"00000200" + std::string(2 * 68, '1') + "9000"});
    EXPECT_EQ(SKF_GenerateAgreementDataWithECC(con_, SGD_SM4_ECB, &initiatorTemp, id, 9, &agreement), SAR_FAIL);
}

}  // namespace skf_key_test

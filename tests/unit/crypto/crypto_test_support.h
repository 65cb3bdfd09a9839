// Shared pieces of the crypto unit tests: providers on either back end, the paths of the TEE
// stand-in variants, and an independent implementation of the framed format straight on OpenSSL
// (deliberately sharing no code with the production writer and reader).
#pragma once

#include "core/vyrn_config.h"
#include "crypto/vyrn_bulk_crypto_provider.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QString>
#include <QVector>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <memory>

namespace cryptotest {

inline QString teeStub(const char* path)
{
    return QString::fromLocal8Bit(path);
}

inline CryptoConfig opensslConfig()
{
    CryptoConfig c;
    c.bulkProvider = QStringLiteral("openssl");
    return c;
}

inline CryptoConfig teeConfig(const QString& libPath)
{
    CryptoConfig c;
    c.bulkProvider = QStringLiteral("yvok");
    c.libPath = libPath;
    return c;
}

// EXPECT_TRUE is used because ASSERT_TRUE cannot return from a non-void function. After a failed
// load the test is marked failed, but the caller still gets a non-null provider and runs on with
// it.
inline std::unique_ptr<VyrnBulkCryptoProvider> loadedProvider(const CryptoConfig& config)
{
    auto p = std::make_unique<VyrnBulkCryptoProvider>();
    QString err;
    EXPECT_TRUE(p->load(config, &err)) << err.toStdString();
    return p;
}

inline QByteArray randomBytes(int n)
{
    QByteArray b(n, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), n);
    return b;
}

// The factor 131 is odd, so all 256 byte values appear before the sequence repeats: 7, 138, 13 and
// so on. A shorter pattern is a prefix of a longer one, and the same n gives the same bytes on
// each call.
inline QByteArray patternBytes(int n)
{
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i)
        b[i] = char((i * 131 + 7) & 0xff);
    return b;
}

inline bool writeFile(const QString& path, const QByteArray& data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// An unreadable file and an empty one both come back as an empty array, so a comparison with
// expected content fails in either case unless that content is empty.
inline QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns 64 lower-case hex digits, unlike refHmacSm3, which returns the 32 raw bytes.
inline QByteArray refSha256(const QByteArray& data)
{
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.constData(), size_t(data.size()), md, &len, EVP_sha256(), nullptr);
    return QByteArray(reinterpret_cast<const char*>(md), 32).toHex();
}

inline QByteArray refHmacSm3(const QByteArray& key, const QByteArray& data)
{
    unsigned char md[32];
    unsigned int len = 0;
    HMAC(EVP_sm3(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char*>(data.constData()),
         size_t(data.size()), md, &len);
    return QByteArray(reinterpret_cast<const char*>(md), int(len));
}

// SM4-CBC; padding on (PKCS#7) unless told otherwise. Empty result on failure.
inline QByteArray refSm4(bool encrypt, const QByteArray& key, const QByteArray& iv, const QByteArray& in,
                         bool padding = true)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds at most one block of 16 bytes, so 32 spare bytes are enough: 1000 bytes in give
    // 1008 out.
    QByteArray out(in.size() + 32, '\0');
    int n1 = 0;
    int n2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_sm4_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.constData()),
                                reinterpret_cast<const unsigned char*>(iv.constData()), encrypt ? 1 : 0) == 1;
    // With padding off the input must be whole blocks; otherwise the final step fails and the
    // result is empty. Tests use this to encrypt a last block with hand-made padding.
    ok = ok && EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1;
    ok = ok && EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                                reinterpret_cast<const unsigned char*>(in.constData()), int(in.size())) == 1;
    // Writes behind the n1 bytes already produced. When decrypting with padding on, this is the
    // step that checks and strips it, so wrong padding shows up here.
    ok = ok && EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? out.left(n1 + n2) : QByteArray();
}

inline QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    b[0] = char(v >> 24);
    b[1] = char(v >> 16);
    b[2] = char(v >> 8);
    b[3] = char(v);
    return b;
}

// Inverse of be32: the bytes 00 00 10 10 read as 4112. The caller must have checked that four
// bytes exist at this offset. Reading through unsigned char keeps bytes of 0x80 and above from
// being sign-extended.
inline quint32 rdBe32(const QByteArray& b, qsizetype at)
{
    const auto* u = reinterpret_cast<const unsigned char*>(b.constData() + at);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

// Starts the file once and is also fed into the MAC of each frame, though it is not repeated in
// the frame's stored bytes.
inline const QByteArray kMagic("ZULVAYVOK1\n", 11);

// Fields in file order, at offsets 0, 4, 8, 12, 28 and 60 from the frame's start; the cipher text
// takes the rest.
struct RefFrame {
    quint32 index = 0;
    quint32 plainLength = 0;
    quint32 cipherLength = 0;
    QByteArray iv;
    QByteArray mac;
    QByteArray cipher;
};

// One frame's bytes exactly as the format defines them; plainLengthField lets a test lie in the
// header while still producing a valid MAC.
inline QByteArray refFrameBytes(const QByteArray& key48, quint32 index, const QByteArray& plain,
                                qint64 plainLengthField = -1)
{
    const QByteArray iv = randomBytes(16);
    // The 48-byte key is two keys: bytes 0 to 15 encrypt with SM4, bytes 16 to 47 key the HMAC.
    const QByteArray cipher = refSm4(true, key48.left(16), iv, plain);
    const QByteArray header = be32(index) + be32(plainLengthField < 0 ? quint32(plain.size()) : quint32(plainLengthField))
        + be32(quint32(cipher.size()));
    // The MAC covers the magic, header, IV and cipher text, in that order. In the file it sits
    // between the IV and the cipher text, so the hashed order is not simply the stored one.
    const QByteArray mac = refHmacSm3(key48.mid(16, 32), kMagic + header + iv + cipher);
    return header + iv + mac + cipher;
}

// frameSize must be positive or the loop does not advance. With 4096, a plain text of 20603 bytes
// gives six frames, the last holding 123 bytes; an empty one gives the magic alone.
inline QByteArray refEncrypt(const QByteArray& key48, const QByteArray& plain, int frameSize)
{
    QByteArray out = kMagic;
    quint32 index = 0;
    for (qsizetype at = 0; at < plain.size(); at += frameSize)
        out += refFrameBytes(key48, index++, plain.mid(at, frameSize));
    return out;
}

// Parses and checks a framed file independently; returns false with a reason on any deviation.
inline bool refDecrypt(const QByteArray& key48, const QByteArray& file, QByteArray* plain, QVector<RefFrame>* frames,
                       QString* why)
{
    if (!file.startsWith(kMagic)) {
        *why = QStringLiteral("magic");
        return false;
    }
    qsizetype at = kMagic.size();
    quint32 expected = 0;
    // Only plain is reset; frames are appended to whatever the caller passed in. After a later
    // failure both keep the frames that had already passed.
    plain->clear();
    while (at < file.size()) {
        // The fixed part of a frame is 60 bytes: three 4-byte integers, a 16-byte IV and a 32-byte
        // MAC.
        if (file.size() - at < 60) {
            *why = QStringLiteral("short header");
            return false;
        }
        RefFrame f;
        f.index = rdBe32(file, at);
        f.plainLength = rdBe32(file, at + 4);
        f.cipherLength = rdBe32(file, at + 8);
        f.iv = file.mid(at + 12, 16);
        f.mac = file.mid(at + 28, 32);
        // The index check catches dropped, repeated or reordered frames. The length is compared
        // with what remains after the fixed part, so the mid() below cannot come back short.
        if (f.index != expected || file.size() - at - 60 < qsizetype(f.cipherLength)) {
            *why = QStringLiteral("index or cipher length");
            return false;
        }
        f.cipher = file.mid(at + 60, f.cipherLength);
        const QByteArray macInput = kMagic + file.mid(at, 12) + f.iv + f.cipher;
        if (refHmacSm3(key48.mid(16, 32), macInput) != f.mac) {
            *why = QStringLiteral("mac of frame %1").arg(f.index);
            return false;
        }
        const QByteArray p = refSm4(false, key48.left(16), f.iv, f.cipher);
        if (p.size() != qsizetype(f.plainLength)) {
            *why = QStringLiteral("plain length of frame %1").arg(f.index);
            return false;
        }
        plain->append(p);
        frames->append(f);
        at += 60 + f.cipherLength;
        ++expected;
    }
    return true;
}

}  // namespace cryptotest

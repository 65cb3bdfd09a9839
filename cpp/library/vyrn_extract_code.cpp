/*
 * Seals a share's extract code into a printable string, opens it again, and computes the keyed
 * hash that verifyCode compares with. Sealing encrypts and then computes a mac over the cipher;
 * opening checks the mac before it decrypts, so altered text is refused instead of decoded.
 * Keystream and mac both start from extractCodeCanonicalInput under one pepper and are kept apart
 * by its purpose word. Nothing is stored between calls, but a changed pepper leaves earlier hashes
 * and displays unusable.
 */
#include "library/vyrn_extract_code.h"

#include "auth/vyrn_credential.h"
#include "library/vyrn_file_policy.h"

#include <QStringList>

namespace
{

constexpr int kNonceBytes = 16;
// The length of an HMAC-SHA256 result; a decoded mac of another length is refused before any
// comparison.
constexpr int kMacBytes = 32;

QByteArray macOf(const VyrnFilePolicyService& service, qint64 tenantId, const QString& policyId,
                 const QByteArray& nonce, const QByteArray& cipher)
{
    return hmacSha256(service.sessionPepper(),
                      extractCodeCanonicalInput(tenantId, policyId, nonce, QStringLiteral("mac")) + ':' + cipher);
}

// Gives -1 for a character outside the alphabet, which decodeBase64Url takes as "skip this one".
int base64UrlValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= 'A' && u <= 'Z')
        return u - 'A';
    if (u >= 'a' && u <= 'z')
        return u - 'a' + 26;
    if (u >= '0' && u <= '9')
        return u - '0' + 52;
    if (u == '-')
        return 62;
    if (u == '_')
        return 63;
    return -1;
}

}  // namespace

bool isValidExtractCodeForm(const QString& code)
{
    if (code.size() < kExtractCodeMinLength || code.size() > kExtractCodeMaxLength)
        return false;
    for (const QChar c : code) {
        const ushort u = c.unicode();
        // Compared against ASCII ranges because QChar's own letter and digit tests would also
        // accept other scripts.
        const bool letter = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z');
        if (!letter && !(u >= '0' && u <= '9'))
            return false;
    }
    return true;
}

// The code is hashed exactly as given, without trimming or case folding, so "Ab12" and "ab12" do
// not match.
QByteArray VyrnFilePolicyService::extractCodeHash(const QString& code) const
{
    return hmacSha256(sessionPepper(), code.toUtf8());
}

QByteArray extractCodeCanonicalInput(qint64 tenantId, const QString& policyId, const QByteArray& nonce,
                                     const QString& purpose)
{
    QByteArray input = QByteArrayLiteral("VYR-EXTRACT-CODE-V1:");
    input += purpose.toUtf8();
    input += ':';
    input += QByteArray::number(tenantId);
    input += ':';
    input += policyId.toUtf8();
    input += ':';
    input += nonce;
    return input;
}

QByteArray extractCodeKeystream(const VyrnFilePolicyService& service, qint64 tenantId, const QString& policyId,
                                const QByteArray& nonce, const QByteArray& data)
{
    const QByteArray base = extractCodeCanonicalInput(tenantId, policyId, nonce, QStringLiteral("stream")) + ':';
    QByteArray out = data;
    // Each HMAC yields 32 bytes of pad. For 40 bytes of data, block 0 covers offsets 0 to 31 and
    // block 1 the remaining 8, where n stops the loop at the end of the data.
    for (qsizetype offset = 0, block = 0; offset < out.size(); offset += 32, ++block) {
        const QByteArray pad = hmacSha256(service.sessionPepper(), base + QByteArray::number(block));
        const qsizetype n = std::min<qsizetype>(32, out.size() - offset);
        for (qsizetype i = 0; i < n; ++i)
            out[offset + i] = char(out.at(offset + i) ^ pad.at(i));
    }
    return out;
}

// The nonce must be kNonceBytes long, or openExtractCodeDisplay refuses the result. It must also
// differ between codes of the same share: a repeated nonce repeats the keystream.
QString sealExtractCodeDisplayWithNonce(const VyrnFilePolicyService& service, qint64 tenantId, const QString& policyId,
                                        const QString& code, const QByteArray& nonce)
{
    if (code.isEmpty())
        return QString();
    const QByteArray cipher = extractCodeKeystream(service, tenantId, policyId, nonce, code.toUtf8());
    const QByteArray mac = macOf(service, tenantId, policyId, nonce, cipher);
    return QStringLiteral("v1.") + base64UrlNoPad(nonce) + QLatin1Char('.') + base64UrlNoPad(cipher) +
           QLatin1Char('.') + base64UrlNoPad(mac);
}

QString sealExtractCodeDisplay(const VyrnFilePolicyService& service, qint64 tenantId, const QString& policyId,
                               const QString& code)
{
    if (code.isEmpty())
        return QString();
    return sealExtractCodeDisplayWithNonce(service, tenantId, policyId, code, randomBytes(kNonceBytes));
}

QString openExtractCodeDisplay(const VyrnFilePolicyService& service, qint64 tenantId, const QString& policyId,
                               const QString& display)
{
    if (display.isEmpty())
        return QString();
    const QStringList fields = display.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (fields.size() != 4 || fields.at(0) != QLatin1String("v1"))
        return QString();
    const QByteArray nonce = decodeBase64Url(fields.at(1));
    const QByteArray cipher = decodeBase64Url(fields.at(2));
    const QByteArray mac = decodeBase64Url(fields.at(3));
    if (nonce.size() != kNonceBytes || mac.size() != kMacBytes)
        return QString();
    if (!constantTimeEquals(macOf(service, tenantId, policyId, nonce, cipher), mac))
        return QString();
    return QString::fromUtf8(extractCodeKeystream(service, tenantId, policyId, nonce, cipher));
}

QByteArray decodeBase64Url(const QString& text)
{
    QByteArray out;
    out.reserve(text.size() * 3 / 4);
    quint32 buffer = 0;
    int bits = 0;
    for (const QChar c : text) {
        const int v = base64UrlValue(c);
        if (v < 0)
            continue;
        // Old bits are not cleared: at most 12 are pending here, and the rest shift out of the
        // top.
        buffer = (buffer << 6) | quint32(v);
        bits += 6;
        // Leftover bits are dropped at the end: a 16-byte nonce is 22 characters or 132 bits,
        // which gives 16 bytes and 4 unused bits.
        if (bits >= 8) {
            bits -= 8;
            out.append(char((buffer >> bits) & 0xff));
        }
    }
    return out;
}

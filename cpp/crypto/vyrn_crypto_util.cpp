/*
 * Stateless conversions between values and their byte or text forms, plus device, directory and
 * C-buffer helpers. The functions that return bool report failure by false and a code in err,
 * which may be null.
 */
#include "crypto/vyrn_crypto_util.h"

#include <QDir>
#include <QFileInfo>
#include <QIODevice>
#include <QJsonObject>
#include <QJsonValue>

#include <openssl/crypto.h>

#include <cstring>

QString toBase64String(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

QByteArray beUint32Bytes(quint32 value)
{
    QByteArray out(4, Qt::Uninitialized);
    // Most significant byte first: 4112 (0x1010) becomes 00 00 10 10.
    out[0] = static_cast<char>((value >> 24) & 0xff);
    out[1] = static_cast<char>((value >> 16) & 0xff);
    out[2] = static_cast<char>((value >> 8) & 0xff);
    out[3] = static_cast<char>(value & 0xff);
    return out;
}

quint32 beUint32FromBytes(const char* p)
{
    // Read as unsigned, since a signed char of 0x90 would widen to 0xffffff90 and overwrite the
    // higher bytes. p must point to at least 4 readable bytes.
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

bool readExactly(QIODevice* device, qint64 n, QByteArray* out, QString* err, const QString& errCode)
{
    if (!device || !out || n < 0) {
        if (err)
            *err = errCode;
        return false;
    }
    // Sized up front, so after a failure out still has n bytes, of which only the first got were
    // read. With n = 0 the device is not read and the call succeeds.
    out->resize(n);
    qint64 got = 0;
    while (got < n) {
        const qint64 r = device->read(out->data() + got, n - got);
        if (r <= 0) {
            if (err)
                *err = errCode;
            return false;
        }
        got += r;
    }
    return true;
}

QString formatHexCode(quint32 code)
{
    return QStringLiteral("0x%1").arg(code, 8, 16, QLatin1Char('0'));
}

QByteArray base64JsonField(const QJsonObject& object, const QString& key)
{
    const QJsonValue v = object.value(key);
    if (!v.isString())
        return QByteArray();
    return QByteArray::fromBase64(v.toString().toLatin1());
}

bool ensureParentDirectory(const QString& filePath, QString* err, const QString& errCode)
{
    const QString dir = QFileInfo(filePath).absolutePath();
    if (QDir().mkpath(dir))
        return true;
    if (err)
        *err = QStringLiteral("%1:%2").arg(errCode, dir);
    return false;
}

bool copyUtf8Field(const QString& value, char* buffer, qsizetype capacity, QString* err,
                   const QString& fieldName)
{
    QByteArray utf8 = value.toUtf8();
    // Counts UTF-8 bytes, not characters: a capacity of 8 takes at most 7, and 0 refuses even an
    // empty value. A refused value leaves buffer untouched.
    if (!buffer || utf8.size() >= capacity) {
        OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
        if (err)
            *err = QStringLiteral("xqm_field_too_long:%1").arg(fieldName);
        return false;
    }
    // Zeroing the full capacity supplies the terminator and clears any longer earlier value.
    std::memset(buffer, 0, static_cast<size_t>(capacity));
    std::memcpy(buffer, utf8.constData(), static_cast<size_t>(utf8.size()));
    // The value may be a secret (PIN, organisation key): leave no copy behind.
    OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
    return true;
}

void assignUtf8(QString& target, const char* text)
{
    if (!text) {
        target.clear();
        return;
    }
    target = QString::fromUtf8(text);
}

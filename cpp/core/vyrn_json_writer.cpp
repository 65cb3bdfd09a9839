/*
 * Appends JSON tokens to one growing byte buffer and keeps no record of nesting: the last byte
 * written tells separate() whether a comma is due. A value or key passes through separate() once,
 * then claims its bytes with extend() and fills them, directly or through put(). Nothing here
 * checks the structure, so the caller must pair each begin with its end and each key with one
 * value. The result is read with text() or moved out with take(), which both cut off the unused
 * room.
 */
#include "core/vyrn_json_writer.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace
{

inline char hexDigit(uint v)
{
    return char(v < 10 ? '0' + v : 'a' + (v - 10));
}

// Text as a quoted JSON string, escaped as Qt's JSON writer escapes it: '"', '\\' and the control
// characters below 0x20 (the short forms where JSON has one, else \u00xx), everything else as UTF-8, and a lone
// surrogate as \uxxxx.
// Writes at cursor, which has room for quotedSizeBound(text) bytes; returns the end of what it wrote.
char* writeQuoted(char* cursor, QStringView text)
{
    *cursor++ = '"';
    const char16_t* src = text.utf16();
    const char16_t* const end = src + text.size();
    while (src != end) {
        const char16_t u = *src++;
        if (u < 0x80) {
            if (u >= 0x20 && u != '"' && u != '\\') {
                *cursor++ = char(u);
                continue;
            }
            *cursor++ = '\\';
            switch (u) {
            case '"':
                *cursor++ = '"';
                break;
            case '\\':
                *cursor++ = '\\';
                break;
            case '\b':
                *cursor++ = 'b';
                break;
            case '\f':
                *cursor++ = 'f';
                break;
            case '\n':
                *cursor++ = 'n';
                break;
            case '\r':
                *cursor++ = 'r';
                break;
            case '\t':
                *cursor++ = 't';
                break;
            default:
                *cursor++ = 'u';
                *cursor++ = '0';
                *cursor++ = '0';
                *cursor++ = hexDigit(u >> 4);
                *cursor++ = hexDigit(u & 0xf);
            }
        } else if (u < 0x800) {
            *cursor++ = char(0xc0 | (u >> 6));
            *cursor++ = char(0x80 | (u & 0x3f));
        } else if (u < 0xd800 || u > 0xdfff) {
            *cursor++ = char(0xe0 | (u >> 12));
            *cursor++ = char(0x80 | ((u >> 6) & 0x3f));
            *cursor++ = char(0x80 | (u & 0x3f));
        } else if (u < 0xdc00 && src != end && *src >= 0xdc00 && *src <= 0xdfff) {
            // Joins ten bits from each half: 0xd83d 0xde00 gives 0x10000 + 0xf400 + 0x200 =
            // 0x1f600, written as f0 9f 98 80. The src++ consumes the low half, so the loop does
            // not meet it again as a lone surrogate.
            const char32_t c = 0x10000 + ((char32_t(u) - 0xd800) << 10) + (char32_t(*src++) - 0xdc00);
            *cursor++ = char(0xf0 | (c >> 18));
            *cursor++ = char(0x80 | ((c >> 12) & 0x3f));
            *cursor++ = char(0x80 | ((c >> 6) & 0x3f));
            *cursor++ = char(0x80 | (c & 0x3f));
        } else {
            *cursor++ = '\\';
            *cursor++ = 'u';
            *cursor++ = hexDigit((u >> 12) & 0xf);
            *cursor++ = hexDigit((u >> 8) & 0xf);
            *cursor++ = hexDigit((u >> 4) & 0xf);
            *cursor++ = hexDigit(u & 0xf);
        }
    }
    *cursor++ = '"';
    return cursor;
}

// Worst case six bytes per UTF-16 unit (\u00xx or \udxxx), plus the quotes.
qsizetype quotedSizeBound(QStringView text)
{
    return text.size() * 6 + 2;
}

}  // namespace

VyrnJsonWriter::VyrnJsonWriter(qsizetype reserve)
{
    out_.resize(std::max(reserve, qsizetype(0)));
}

// The returned bytes must be filled before the next extend(), which may move the buffer. Doubling
// keeps copying rare over many short writes: with 500 of 512 bytes used, a request for 20 resizes
// to max(520, 1024, 64) = 1024.
char* VyrnJsonWriter::extend(qsizetype n)
{
    // The buffer grows ahead of the text, so most calls only move the end.
    if (out_.size() - used_ < n)
        out_.resize(std::max({used_ + n, 2 * out_.size(), qsizetype(64)}));
    char* at = out_.data() + used_;
    used_ += n;
    return at;
}

void VyrnJsonWriter::put(const char* bytes, qsizetype n)
{
    std::memcpy(extend(n), bytes, size_t(n));
}

void VyrnJsonWriter::separate()
{
    if (used_ == 0)
        return;
    // A bracket or colon inside a string cannot mislead this test, since a finished string ends in
    // its quote.
    const char last = out_.constData()[used_ - 1];
    if (last != '{' && last != '[' && last != ':')
        *extend(1) = ',';
}

VyrnJsonWriter& VyrnJsonWriter::beginObject()
{
    separate();
    *extend(1) = '{';
    return *this;
}

VyrnJsonWriter& VyrnJsonWriter::endObject()
{
    *extend(1) = '}';
    return *this;
}

VyrnJsonWriter& VyrnJsonWriter::beginArray()
{
    separate();
    *extend(1) = '[';
    return *this;
}

VyrnJsonWriter& VyrnJsonWriter::endArray()
{
    *extend(1) = ']';
    return *this;
}

VyrnJsonWriter& VyrnJsonWriter::key(QLatin1StringView name)
{
    separate();
    // Three extra bytes: two quotes and the colon, which also keeps separate() from putting a
    // comma before the value.
    char* at = extend(name.size() + 3);
    *at++ = '"';
    std::memcpy(at, name.data(), size_t(name.size()));
    at += name.size();
    *at++ = '"';
    *at = ':';
    return *this;
}

VyrnJsonWriter& VyrnJsonWriter::string(QStringView text)
{
    separate();
    // Claims the worst case because writeQuoted checks no bounds, then pulls used_ back to the
    // real end. For the text ab, 14 bytes are claimed and 4 are kept.
    char* start = extend(quotedSizeBound(text));
    used_ = writeQuoted(start, text) - out_.constData();
    return *this;
}

VyrnJsonWriter& VyrnJsonWriter::utf8(QByteArrayView text)
{
    // Printable ASCII without '"' or '\\' reads the same as its QString and needs no escape: copied as it is.
    // Anything else goes through QString, so a malformed sequence is replaced exactly as QString::fromUtf8 does.
    for (const char c : text) {
        if (uchar(c) < 0x20 || uchar(c) >= 0x80 || c == '"' || c == '\\')
            return string(QString::fromUtf8(text));
    }
    return ascii(text);
}

VyrnJsonWriter& VyrnJsonWriter::ascii(QByteArrayView text)
{
    separate();
    char* at = extend(text.size() + 2);
    *at++ = '"';
    if (!text.isEmpty())
        std::memcpy(at, text.data(), size_t(text.size()));
    at[text.size()] = '"';
    return *this;
}

VyrnJsonWriter& VyrnJsonWriter::base64(QByteArrayView bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    separate();
    // Rounds up: 4 input bytes give 2 groups, so 8 characters plus the quotes.
    const qsizetype groups = (bytes.size() + 2) / 3;
    char* at = extend(groups * 4 + 2);
    *at++ = '"';
    const auto* in = reinterpret_cast<const uchar*>(bytes.data());
    qsizetype left = bytes.size();
    for (; left >= 3; left -= 3, in += 3) {
        const uint v = uint(in[0]) << 16 | uint(in[1]) << 8 | in[2];
        *at++ = kAlphabet[v >> 18];
        *at++ = kAlphabet[(v >> 12) & 63];
        *at++ = kAlphabet[(v >> 6) & 63];
        *at++ = kAlphabet[v & 63];
    }
    // One or two bytes remain and are filled up with zero bits. The single byte 0x4d gives the
    // indexes 19 and 16, so TQ==; with two bytes, the third character carries the low four bits of
    // the second.
    if (left > 0) {
        const uint v = uint(in[0]) << 16 | (left > 1 ? uint(in[1]) << 8 : 0);
        *at++ = kAlphabet[v >> 18];
        *at++ = kAlphabet[(v >> 12) & 63];
        *at++ = left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        *at++ = '=';
    }
    *at = '"';
    return *this;
}

VyrnJsonWriter& VyrnJsonWriter::boolean(bool value)
{
    separate();
    if (value)
        put("true", 4);
    else
        put("false", 5);
    return *this;
}

VyrnJsonWriter& VyrnJsonWriter::integer(qint64 value)
{
    separate();
    // The longest qint64, -9223372036854775808, takes 20 characters. to_chars adds no terminator,
    // so the length comes from r.ptr.
    char digits[24];
    const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, value);
    put(digits, r.ptr - digits);
    return *this;
}

VyrnJsonWriter& VyrnJsonWriter::number(double value)
{
    // QJsonValue keeps a whole double within 2^53 as an integer; everything else stays a double.
    constexpr double kExact = 9007199254740992.0;  // 2^53
    // The range test also keeps the cast to qint64 defined. 3.0 goes out as 3, while 0.5 falls
    // through to the shortest form.
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) <= kExact)
        return integer(qint64(value));
    // Must come after the integer branch: integer() calls separate() itself and would add a second
    // comma behind one written here.
    separate();
    if (std::isfinite(value)) {
        const QByteArray digits = QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
        put(digits.constData(), digits.size());
    } else {
        put("null", 4);
    }
    return *this;
}

VyrnJsonWriter& VyrnJsonWriter::null()
{
    separate();
    put("null", 4);
    return *this;
}

VyrnJsonWriter& VyrnJsonWriter::value(const QJsonValue& value)
{
    // Scalars go to methods that place their own comma; the array and object branches call
    // separate() themselves, as put() only copies bytes.
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return null();
    case QJsonValue::Bool:
        return boolean(value.toBool());
    case QJsonValue::Double: {
        // A QJsonValue may hold an integer beyond a double's precision.
        const QCborValue held = QCborValue::fromJsonValue(value);
        return held.isInteger() ? integer(held.toInteger()) : number(held.toDouble());
    }
    case QJsonValue::String:
        return string(value.toString());
    case QJsonValue::Array: {
        separate();
        const QByteArray json = QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
        put(json.constData(), json.size());
        return *this;
    }
    case QJsonValue::Object: {
        separate();
        const QByteArray json = QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
        put(json.constData(), json.size());
        return *this;
    }
    }
    return null();
}

const QByteArray& VyrnJsonWriter::text() const
{
    // Makes the array's size the length of the text, which is why out_ is mutable. Writing may go
    // on afterwards; extend() then grows the buffer again.
    out_.truncate(used_);
    return out_;
}

QByteArray VyrnJsonWriter::take()
{
    out_.truncate(used_);
    // With used_ back at 0 the writer can be used again, and its next value gets no leading comma.
    used_ = 0;
    return std::exchange(out_, QByteArray());
}

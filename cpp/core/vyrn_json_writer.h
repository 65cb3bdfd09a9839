// Writes compact JSON text straight into a byte array, for replies whose shape is known where they are built.
// The text is byte for byte what QJsonDocument::toJson(QJsonDocument::Compact) gives for the same values, provided
// the caller writes each object's keys in the order a QJsonObject keeps them (sorted, plain ASCII names) and no key
// twice: no QJsonObject is filled and then serialised again.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QString>
#include <QStringView>

class VyrnJsonWriter
{
  public:
    explicit VyrnJsonWriter(qsizetype reserve = 512);

    VyrnJsonWriter& beginObject();
    VyrnJsonWriter& endObject();
    VyrnJsonWriter& beginArray();
    VyrnJsonWriter& endArray();
    // An object member's name: ASCII that needs no escaping (the caller's own constant).
    VyrnJsonWriter& key(QLatin1StringView name);

    VyrnJsonWriter& string(QStringView text);
    // A string of plain printable ASCII without '"' or '\\' (digits, hex, Base64): copied as it is.
    VyrnJsonWriter& ascii(QByteArrayView text);
    // A string given as UTF-8 bytes, written as string(QString::fromUtf8(text)) writes it.
    VyrnJsonWriter& utf8(QByteArrayView text);
    // Bytes as a string of their standard Base64 with padding (QByteArray::toBase64()'s text).
    VyrnJsonWriter& base64(QByteArrayView bytes);
    VyrnJsonWriter& boolean(bool value);
    VyrnJsonWriter& integer(qint64 value);
    // As a QJsonValue made from the double: a whole number within 2^53 is written as an integer, a finite one in the
    // shortest form that reads back the same, infinities and NaN as null.
    VyrnJsonWriter& number(double value);
    VyrnJsonWriter& null();
    // Any value, objects and arrays included (through Qt's writer: for the parts whose shape is not fixed).
    VyrnJsonWriter& value(const QJsonValue& value);

    // Shorthands for a member.
    VyrnJsonWriter& member(QLatin1StringView name, QStringView text)
    {
        return key(name).string(text);
    }
    VyrnJsonWriter& member(QLatin1StringView name, const QString& text)
    {
        return key(name).string(text);
    }
    // A string literal would otherwise turn into a boolean.
    VyrnJsonWriter& member(QLatin1StringView name, const char* text) = delete;
    VyrnJsonWriter& member(QLatin1StringView name, bool flag)
    {
        return key(name).boolean(flag);
    }
    VyrnJsonWriter& member(QLatin1StringView name, int number)
    {
        return key(name).integer(number);
    }
    VyrnJsonWriter& member(QLatin1StringView name, qint64 number)
    {
        return key(name).integer(number);
    }

    // The text so far (valid until the next write).
    const QByteArray& text() const;
    QByteArray take();

  private:
    void separate();
    // Room for n more bytes at the end of the text, which the caller fills.
    char* extend(qsizetype n);
    void put(const char* bytes, qsizetype n);

    // The text is the first used_ bytes of out_; the rest is room for what follows, cut off when the text is read.
    mutable QByteArray out_;
    qsizetype used_ = 0;
};

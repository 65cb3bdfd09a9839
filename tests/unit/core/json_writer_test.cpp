// The JSON writer against Qt's own compact serialisation: the same values must give the same bytes.
#include "core/vyrn_json_writer.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>
#include <vector>

namespace
{

// For the string a the document text is ["a"], four characters of wrapper and quotes plus the
// letter; dropping the first and last byte leaves "a" with its quotes, which is what the writer
// should give for the bare value.
QByteArray qtText(const QJsonValue& value)
{
    // A document holds an object or an array: wrap the value and strip the wrapper again.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

// Builds a string from raw UTF-16 units with no check, which is how the cases get lone surrogates:
// a string literal or fromUtf8 cannot produce them. QString copies the units, so the list may die
// after the call.
QString fromUnits(std::initializer_list<char16_t> units)
{
    return QString(reinterpret_cast<const QChar*>(std::data(units)), qsizetype(units.size()));
}

TEST(JsonWriter, StringsEscapeAsQtEscapesThem)
{
    // Holds the units 0x00 to 0x1f and then 0x7f, 33 in all. 0x7f is a control character that JSON
    // does not require to be escaped, so Qt's choice is the one to match.
    QString allControls;
    for (char16_t c = 0; c < 0x20; ++c)
        allControls.append(QChar(c));
    allControls.append(QChar(0x7f));
    const QString cases[] = {
        QString(),
        QStringLiteral("plain ascii 0123 ~!@#$%^&*()_+{}|:<>?"),
        QStringLiteral("quote \" backslash \\ slash / both \\\""),
        allControls,
        QStringLiteral("tab\tnew\nline\rfeed\fback\b"),
        QStringLiteral("ümlaut ß é"),                                      // two-byte UTF-8
        QStringLiteral("文件分享不可用"),                                  // three-byte UTF-8
        QString::fromUtf8("emoji \xF0\x9F\x98\x80 and \xF0\x90\x80\x80"),  // surrogate pairs
        fromUnits({u'a', 0xd800, u'b'}),                                   // lone high surrogate inside
        fromUnits({u'a', 0xdc00}),                                         // lone low surrogate at the end
        fromUnits({0xd83d}),                                               // high surrogate at the very end
        fromUnits({0xdbff, 0xdfff, 0xdc00, 0xd800}),                       // a pair, then both halves alone
        fromUnits({0x7ff, 0x800, 0xfffd, 0xffff, 0x80}),                   // edges of the UTF-8 lengths
        QString(3000, QChar(u'\"')),                                       // every unit escaped, long
        QString(1000, QChar(0x1)),                                         // the longest escape, long
    };
    for (const QString& text : cases) {
        VyrnJsonWriter writer(4);  // tiny reserve: the buffer must grow by itself
        writer.string(text);
        EXPECT_EQ(writer.text(), qtText(text)) << text.toStdString();
    }
    // The same texts given as UTF-8, and bytes that are not UTF-8 at all: written as the QString read from them.
    std::vector<QByteArray> bytes;
    // UTF-8 cannot carry a lone surrogate, so toUtf8() puts a replacement in its place; those
    // cases arrive here as valid text.
    for (const QString& text : cases)
        bytes.push_back(text.toUtf8());
    // In order: plain text, a lone Latin-1 byte, two bytes that UTF-8 does not use, a three-byte
    // sequence cut short, an overlong form, an encoded surrogate, a value above U+10FFFF, and
    // valid text with two control characters.
    for (const char* raw :
         {"plain", "caf\xe9", "\xff\xfe", "ab\xe2\x82", "\xc0\xaf", "\xed\xa0\x80x", "\xf4\x90\x80\x80", "ok\x7f\x01"})
        bytes.emplace_back(raw);
    // Added apart from the list above, because a construction from a plain pointer stops at the
    // first NUL. The length 11 takes three letters, the NUL, six letters and the literal's own
    // closing NUL, so there is a NUL inside and one at the end.
    bytes.push_back(QByteArray("nul\0inside", 11));
    for (const QByteArray& utf8 : bytes) {
        VyrnJsonWriter writer(4);
        writer.utf8(utf8);
        // The expected text goes through QString first, so the number and place of the replacement
        // characters for bad bytes must agree with QString::fromUtf8.
        EXPECT_EQ(writer.text(), qtText(QString::fromUtf8(utf8))) << utf8.toHex().toStdString();
    }
}

TEST(JsonWriter, BytesAsBase64AsQtEncodesThem)
{
    // Every length up to three full groups and beyond (each padding case), and every byte value.
    QByteArray all;
    // Counts down from 255 so that even the shortest prefixes hold bytes with the top bit set,
    // which are negative where char is signed. One byte 0xff encodes to /w== and the first three
    // bytes to //79.
    for (int i = 0; i < 256; ++i)
        all.append(char(255 - i));
    // Takes 0 to 10 one by one, then 51, 92, 133, 174, 215 and 256, so the last round covers the
    // whole array. A different step must still land on 256, or the low byte values at the end go
    // untested.
    for (qsizetype n = 0; n <= all.size(); n += n < 10 ? 1 : 41) {
        const QByteArray bytes = all.left(n);
        VyrnJsonWriter writer(2);
        // Written twice so that the comma after a base64 value is tested too. With n = 0 the
        // result is ["",""].
        writer.beginArray().base64(bytes).base64(bytes).endArray();
        const QByteArray encoded = bytes.toBase64();
        EXPECT_EQ(writer.text(), "[\"" + encoded + "\",\"" + encoded + "\"]") << n;
    }
}

TEST(JsonWriter, NumbersPrintAsQtPrintsThem)
{
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: an integer that passed through
    // double would print as ...992. The two limits check the longest texts, and the smallest value
    // has no positive counterpart in qint64.
    const qint64 integers[] = {0,
                               1,
                               -1,
                               42,
                               2147483647,
                               -2147483648LL,
                               9007199254740992LL,
                               9007199254740993LL,
                               std::numeric_limits<qint64>::max(),
                               std::numeric_limits<qint64>::min()};
    for (qint64 n : integers) {
        VyrnJsonWriter writer;
        writer.integer(n);
        EXPECT_EQ(writer.text(), qtText(QJsonValue(n))) << n;
    }
    // Mixes whole numbers, which may print without a fraction or exponent, with values on both
    // sides of 2^53 and of the qint64 range. 5e-324 is the smallest positive double. JSON has no
    // infinity or NaN, so what Qt writes in their place is expected.
    const double doubles[] = {0.0,
                              -0.0,
                              12.9,
                              -3.5,
                              1.0 / 3.0,
                              3.0,
                              1e15,
                              1e16,
                              1e20,
                              -1e20,
                              1e300,
                              5e-324,
                              0.1,
                              1e-7,
                              123456789.125,
                              9007199254740992.0,
                              9007199254740994.0,
                              -9007199254740992.0,
                              1.5e17,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN()};
    for (double d : doubles) {
        VyrnJsonWriter writer;
        writer.number(d);
        EXPECT_EQ(writer.text(), qtText(QJsonValue(d))) << d;
    }
}

TEST(JsonWriter, ANestedReplyMatchesQtByteForByte)
{
    // Keys written in the order a QJsonObject keeps them; values of every kind, nested both ways.
    const QString name = QStringLiteral("Zoë \"Q\" \\ 名\n");
    QJsonObject inner{{QStringLiteral("a"), QJsonValue::Null},
                      {QStringLiteral("b"), QJsonArray{}},
                      {QStringLiteral("c"), QJsonObject{}}};
    // QJsonObject sorts its keys whatever order they are given in, and upper case sorts before
    // lower case, hence "Upper" before "count". A key added here needs its call at the matching
    // sorted place below, or the bytes differ.
    QJsonObject expected{{QStringLiteral("data"),
                          QJsonObject{{QStringLiteral("Upper"), true},
                                      {QStringLiteral("count"), qint64(1) << 60},
                                      {QStringLiteral("digest"), QStringLiteral("00ab+/9=")},
                                      {QStringLiteral("empty"), QString()},
                                      {QStringLiteral("flag"), false},
                                      {QStringLiteral("items"),
                                       QJsonArray{QStringLiteral("x"), QString(), 1, QJsonArray{2.5, QJsonArray{}},
                                                  QJsonObject{{QStringLiteral("k"), name}}, QJsonValue::Null}},
                                      {QStringLiteral("name"), name},
                                      {QStringLiteral("nested"), inner},
                                      {QStringLiteral("nothing"), QJsonValue::Null},
                                      {QStringLiteral("ratio"), 0.25},
                                      {QStringLiteral("size"), 0}}}};

    VyrnJsonWriter writer;
    writer.beginObject().key(QLatin1StringView("data")).beginObject();
    writer.member(QLatin1StringView("Upper"), true);
    writer.member(QLatin1StringView("count"), qint64(1) << 60);
    // The text goes through ascii() here and through a QString on the Qt side; the plus, slash and
    // equals signs must come out unescaped in both.
    writer.key(QLatin1StringView("digest")).ascii("00ab+/9=");
    writer.member(QLatin1StringView("empty"), QString());
    writer.member(QLatin1StringView("flag"), false);
    // A default-made view has a null pointer and no length; it must give "" as the null QString
    // does in the expected array.
    writer.key(QLatin1StringView("items")).beginArray().string(u"x").ascii(QByteArrayView()).integer(1);
    // Closing the inner arrays must bring back the state of the outer one: the text here is
    // [2.5,[]] and the object that follows needs a comma before it.
    writer.beginArray().number(2.5).beginArray().endArray().endArray();
    writer.beginObject().member(QLatin1StringView("k"), name).endObject();
    writer.null().endArray();
    writer.member(QLatin1StringView("name"), name);
    // Puts a ready Qt object into an object that is being written by calls; the next key must
    // still get its comma.
    writer.key(QLatin1StringView("nested")).value(inner);
    writer.key(QLatin1StringView("nothing")).null();
    writer.key(QLatin1StringView("ratio")).number(0.25);
    // The literal 0 must reach a numeric overload and print as 0, not as false or null.
    writer.member(QLatin1StringView("size"), 0);
    writer.endObject().endObject();

    const QByteArray qt = QJsonDocument(expected).toJson(QJsonDocument::Compact);
    EXPECT_EQ(writer.text(), qt);
    // The order matters: text() reads the buffer and leaves it in place, take() hands it over and
    // leaves the writer empty, so the check of text() has to come before it.
    EXPECT_EQ(writer.take(), qt);
    EXPECT_TRUE(writer.text().isEmpty());
}

TEST(JsonWriter, AnyQtValueWritesAsQtWritesIt)
{
    // The last object is given b before a, and Qt writes a first. Undefined has no form in JSON,
    // so the test takes what Qt writes for it inside an array. 1e20 lies beyond qint64, while 7.0
    // is a double with no fraction.
    const QJsonValue values[] = {QJsonValue(),
                                 QJsonValue(QJsonValue::Undefined),
                                 QJsonValue(true),
                                 QJsonValue(qint64(1) << 62),
                                 QJsonValue(1e20),
                                 QJsonValue(7.0),
                                 QJsonValue(-0.5),
                                 QJsonValue(QStringLiteral("é\u0001")),
                                 QJsonArray{1, QStringLiteral("two"), QJsonObject{{QStringLiteral("z"), 3}}},
                                 QJsonObject{{QStringLiteral("b"), 1}, {QStringLiteral("a"), QJsonArray{}}}};
    for (const QJsonValue& value : values) {
        VyrnJsonWriter writer;
        // The second copy shows that the value leaves the writer ready for a comma, whatever kind
        // it was. Building the expected array from the same two values keeps both sides alike.
        writer.beginArray().value(value).value(value).endArray();
        EXPECT_EQ(writer.text(), QJsonDocument(QJsonArray{value, value}).toJson(QJsonDocument::Compact))
            << qtText(value).toStdString();
    }
}

}  // namespace

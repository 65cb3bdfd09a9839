// The download name in Content-Disposition: the ASCII stand-in and the RFC 8187 form for names a header could be
// broken or misread by (quotes, ';', percent signs, non-ASCII, bidirectional overrides, very long names).
#include "http/http_message.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <gtest/gtest.h>

namespace {

struct NameCase {
    const char* what;
    QString name;
    QByteArray ascii;
    QByteArray encoded;
};

QString u(const char16_t* text) { return QString::fromUtf16(text); }

// What a client reads back from the header: the filename* value decoded, and the quoted filename as given.
QString decodedExtended(const QByteArray& header) {
    const qsizetype at = header.indexOf("filename*=UTF-8''");
    return at < 0 ? QString() : QUrl::fromPercentEncoding(header.mid(at + 17));
}

TEST(AttachmentName, TableOfAwkwardNames) {
    const QString longStem = QString(300, QLatin1Char('a'));
    const std::vector<NameCase> cases{
        {"plain", QStringLiteral("report.pdf"), "report.pdf", "report.pdf"},
        {"space", QStringLiteral("a b.txt"), "a b.txt", "a%20b.txt"},
        {"double quote", QStringLiteral("say \"hi\".txt"), "say _hi_.txt", "say%20%22hi%22.txt"},
        {"semicolon and equals", QStringLiteral("a;filename=evil.exe.txt"), "a_filename=evil.exe.txt",
         "a%3Bfilename%3Devil.exe.txt"},
        {"backslash and percent", QStringLiteral("100%\\x.txt"), "100_x.txt", "100%25%5Cx.txt"},
        {"attribute characters stay", QStringLiteral("a!#$&+^`|~b.txt"), "a!#$&+^`|~b.txt", "a!#$&+^`|~b.txt"},
        {"accents come apart", u(u"r\u00e9sum\u00e9.pdf"), "resume.pdf", "r%C3%A9sum%C3%A9.pdf"},
        {"CJK before ASCII", u(u"\u5b63\u5ea6 report.pdf"), "report.pdf", "%E5%AD%A3%E5%BA%A6%20report.pdf"},
        {"CJK only", u(u"\u62a5\u544a.pdf"), "download.pdf", "%E6%8A%A5%E5%91%8A.pdf"},
        {"CJK between", u(u"a\u62a5\u544ab.txt"), "a_b.txt", "a%E6%8A%A5%E5%91%8Ab.txt"},
        {"no extension", u(u"\u62a5\u544a"), "download", "%E6%8A%A5%E5%91%8A"},
        {"right-to-left override", u(u"invoice\u202Etxt.exe"), "invoicetxt.exe", "invoicetxt.exe"},
        {"isolates and marks", u(u"a\u2066b\u2069\u200Fc\uFEFF.txt"), "abc.txt", "abc.txt"},
        {"controls", u(u"a\r\nb\tc\u0085.txt"), "abc.txt", "abc.txt"},
        {"long name keeps its extension", longStem + QStringLiteral(".tar.gz"),
         QByteArray(147, 'a') + ".gz", longStem.toLatin1() + ".tar.gz"},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zhttp::attachmentNameAscii(c.name), c.ascii);
        EXPECT_EQ(zhttp::attachmentNameEncoded(c.name), c.encoded);
        const QByteArray header = zhttp::attachmentDisposition(c.name);
        EXPECT_EQ(header, "attachment; filename=\"" + c.ascii + "\"; filename*=UTF-8''" + c.encoded);
        // One quoted string only, one ';' per parameter, nothing a header line cannot carry.
        EXPECT_EQ(header.count('"'), 2);
        EXPECT_EQ(header.count(';'), 2);
        for (const char ch : header)
            EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7f);
        EXPECT_LE(zhttp::attachmentNameAscii(c.name).size(), 150);
        EXPECT_EQ(decodedExtended(header), QUrl::fromPercentEncoding(c.encoded));
    }
}

TEST(AttachmentName, ServedNameSurvivesTheRoundTrip) {
    // Every UTF-8 name without hidden characters comes back whole from filename*.
    const QString name = u(u"\u5b63\u5ea6 \"Q1\"; r\u00e9sum\u00e9 100%.tar.gz");
    EXPECT_EQ(decodedExtended(zhttp::attachmentDisposition(name)), name);
}

}  // namespace

// The type a preview is served as: chosen from the viewer kind and, for images, from the content's first bytes;
// never a declared type or one a name implies, and never an active type (HTML, SVG, XML, script).
#include "preview/vyrn_preview_served_type.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cctype>
#include <string>
#include <vector>

namespace
{

QByteArray bytes(const char* text, qsizetype length)
{
    return QByteArray(text, length);
}

struct ServedTypeCase {
    const char* name;
    const char* viewerKind;
    QByteArray head;
    const char* served;  // "" when the content may not be shown inline
};

std::vector<ServedTypeCase> servedTypeCases()
{
    const QByteArray png = bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>";
    const QByteArray html = "<!doctype html><script>alert(document.cookie)</script>";
    return {
        // Text kinds are plain text whatever they hold: a page is shown as its source.
        {"text", "text", "hello", "text/plain; charset=utf-8"},
        {"html as text", "text", html, "text/plain; charset=utf-8"},
        {"xml as text", "text", "<?xml version=\"1.0\"?><a/>", "text/plain; charset=utf-8"},
        {"empty text", "text", "", "text/plain; charset=utf-8"},
        {"pdf", "pdf", "%PDF-1.7\n", "application/pdf"},
        // Images by their magic bytes, whatever their name or declared type said.
        {"png", "image", png, "image/png"},
        {"jpeg", "image", bytes("\xff\xd8\xff\xe0\0\x10JFIF", 10), "image/jpeg"},
        {"gif87a", "image", "GIF87a\x01\0\x01\0", "image/gif"},
        {"gif89a", "image", "GIF89a\x01\0\x01\0", "image/gif"},
        {"webp", "image", bytes("RIFF\x24\0\0\0WEBPVP8 ", 16), "image/webp"},
        {"bmp", "image", bytes("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0", 14), "image/bmp"},
        {"ico", "image", bytes("\0\0\1\0\1\0\x10\x10", 8), "image/x-icon"},
        // An image whose bytes are no raster image is not served as an image, nor as anything else.
        {"svg", "image", svg, ""},
        {"svg with an xml prolog", "image", "<?xml version=\"1.0\"?><svg/>", ""},
        {"html named .png", "image", html, ""},
        {"text beginning with BM", "image", "BMW drivers' handbook", ""},
        {"riff that is no webp", "image", bytes("RIFF\x24\0\0\0WAVEfmt ", 16), ""},
        {"png cut short", "image", bytes("\x89PNG\r\n", 6), ""},
        {"gif of another version", "image", "GIF90a", ""},
        {"ico header with no images", "image", bytes("\0\0\1\0\0\0", 6), ""},
        {"empty image", "image", "", ""},
        // Kinds the viewer has no inline form for, and kinds written otherwise.
        {"office", "office", png, ""},
        {"unknown kind", "html", html, ""},
        {"no kind", "", png, ""},
        {"Text", "Text", "hello", ""},
        {"IMAGE", "IMAGE", png, ""},
    };
}

class ServedType : public ::testing::TestWithParam<ServedTypeCase>
{
};

TEST_P(ServedType, FromTheKindAndTheBytes)
{
    const ServedTypeCase& c = GetParam();
    EXPECT_EQ(previewServedContentType(QString::fromLatin1(c.viewerKind), c.head), QString::fromLatin1(c.served));
}

INSTANTIATE_TEST_SUITE_P(PreviewServedType, ServedType, ::testing::ValuesIn(servedTypeCases()),
                         [](const ::testing::TestParamInfo<ServedTypeCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// The open-file form reads the bytes without moving past them, so the body still starts at the first byte; the
// path form opens nothing for the kinds that do not depend on the bytes.
TEST(PreviewServedTypeOfFiles, SniffWithoutConsumingTheBody)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString gifPath = dir.filePath("a.svg");
    const QByteArray gif = bytes("GIF89a\x01\0\x01\0rest of the image", 27);
    {
        QFile f(gifPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(gif);
    }
    QFile f(gifPath);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(previewServedContentType(QStringLiteral("image"), &f), QStringLiteral("image/gif"));
    EXPECT_EQ(f.pos(), 0);
    EXPECT_EQ(f.readAll(), gif);
    EXPECT_EQ(previewServedContentTypeOfPath(QStringLiteral("image"), gifPath), QStringLiteral("image/gif"));

    const QString missing = dir.filePath("gone.png");
    EXPECT_EQ(previewServedContentTypeOfPath(QStringLiteral("image"), missing), QString());
    EXPECT_EQ(previewServedContentTypeOfPath(QStringLiteral("text"), missing),
              QStringLiteral("text/plain; charset=utf-8"));
    QFile closed(missing);
    EXPECT_EQ(previewServedContentType(QStringLiteral("image"), &closed), QString());
}

}  // namespace

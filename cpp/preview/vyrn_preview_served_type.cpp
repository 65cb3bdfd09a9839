#include "preview/vyrn_preview_served_type.h"

#include <QFile>

namespace
{

bool startsWith(const QByteArray& head, const char* magic, qsizetype length, qsizetype at = 0)
{
    return head.size() >= at + length && head.mid(at, length) == QByteArray::fromRawData(magic, length);
}

// Only formats a browser can render as nothing but pixels. SVG is an image to the browser but a document that may
// carry script, so it is deliberately absent.
QString sniffedRasterType(const QByteArray& head)
{
    if (startsWith(head, "\x89PNG\r\n\x1a\n", 8))
        return QStringLiteral("image/png");
    if (startsWith(head, "\xff\xd8\xff", 3))
        return QStringLiteral("image/jpeg");
    if (startsWith(head, "GIF87a", 6) || startsWith(head, "GIF89a", 6))
        return QStringLiteral("image/gif");
    if (startsWith(head, "RIFF", 4) && startsWith(head, "WEBP", 4, 8))
        return QStringLiteral("image/webp");
    // "BM" followed by the file size and two reserved zero words: two letters alone would take plenty of text.
    if (startsWith(head, "BM", 2) && startsWith(head, "\0\0\0\0", 4, 6))
        return QStringLiteral("image/bmp");
    if (startsWith(head, "\0\0\1\0", 4) && head.size() >= 6 && (head.at(4) != 0 || head.at(5) != 0))
        return QStringLiteral("image/x-icon");
    return QString();
}

}  // namespace

QString previewServedContentType(const QString& viewerKind, const QByteArray& head)
{
    if (viewerKind == QLatin1String("text"))
        return QStringLiteral("text/plain; charset=utf-8");
    if (viewerKind == QLatin1String("pdf"))
        return QStringLiteral("application/pdf");
    if (viewerKind == QLatin1String("image"))
        return sniffedRasterType(head);
    return QString();
}

QString previewServedContentType(const QString& viewerKind, QFile* file)
{
    if (viewerKind != QLatin1String("image"))
        return previewServedContentType(viewerKind, QByteArray());
    if (!file || !file->isOpen())
        return QString();
    return previewServedContentType(viewerKind, file->peek(kPreviewSniffBytes));
}

QString previewServedContentTypeOfPath(const QString& viewerKind, const QString& path)
{
    if (viewerKind != QLatin1String("image"))
        return previewServedContentType(viewerKind, QByteArray());
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return previewServedContentType(viewerKind, file.read(kPreviewSniffBytes));
}

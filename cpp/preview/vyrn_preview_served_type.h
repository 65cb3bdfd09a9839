// The content type a preview is served as. The server chooses it from the viewer kind and, for images, from the
// content's own first bytes; a type the uploader declared or a file name implies never reaches a browser, so an
// uploaded HTML or SVG page cannot run as a page of our origin. Reads only its arguments.
#pragma once

#include <QByteArray>
#include <QString>

class QFile;

// How many leading bytes previewServedContentType looks at.
constexpr int kPreviewSniffBytes = 16;

// "text": "text/plain; charset=utf-8"; "pdf": "application/pdf"; "image": the raster type the bytes begin with
// (PNG, JPEG, GIF, WebP, BMP or ICO). Empty when the content may not be shown inline: any other kind, or an image
// whose bytes are no known raster type (an SVG, an HTML page named ".png").
QString previewServedContentType(const QString& viewerKind, const QByteArray& head);

// The served type of an open file, read from its first bytes without moving its position.
QString previewServedContentType(const QString& viewerKind, QFile* file);

// The same for the file at `path`; files are only opened for the kinds that depend on their bytes.
QString previewServedContentTypeOfPath(const QString& viewerKind, const QString& path);

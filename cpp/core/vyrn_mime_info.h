// The server's one rule for which kind of viewer can show a file, from its declared MIME type and its name.
#pragma once

#include <QString>

struct MimeInfo {
    bool previewable = false;
    QString viewerKind;  // "text", "image", "pdf" or "office"; null when not previewable
};

// Groups are tried in the order text, image, pdf, office; within a group the exact, case-sensitive MIME type
// first, then the ending of the lower-cased name. The first group that matches wins.
MimeInfo mimeInfoForFileName(const QString& fileName, const QString& mimeType);

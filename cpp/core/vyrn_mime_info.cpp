/*
 * Sorts a file into a viewer group by a chain of tests, each returning through kind() on a match.
 * MIME type and name ending are alternatives, so either one can place a file. An earlier group
 * beats a later one even on weaker evidence: a .csv name declared as application/vnd.ms-excel is
 * text, not office.
 */
#include "core/vyrn_mime_info.h"

#include <initializer_list>

namespace
{

bool endsWithAny(const QString& lowerName, std::initializer_list<const char*> endings)
{
    for (const char* ending : endings)
        if (lowerName.endsWith(QLatin1String(ending)))
            return true;
    return false;
}

bool isAnyOf(const QString& mimeType, std::initializer_list<const char*> types)
{
    for (const char* type : types)
        if (mimeType == QLatin1String(type))
            return true;
    return false;
}

MimeInfo kind(const char* viewerKind)
{
    return MimeInfo{true, QString::fromLatin1(viewerKind)};
}

}  // namespace

MimeInfo mimeInfoForFileName(const QString& fileName, const QString& mimeType)
{
    // Lower-cased once for all the ending tests, so REPORT.PDF matches .pdf; mimeType is compared
    // as it comes.
    const QString name = fileName.toLower();
    if (mimeType.startsWith(QLatin1String("text/")) || mimeType == QLatin1String("application/json") ||
        endsWithAny(name, {".txt", ".csv", ".json", ".log", ".md"}))
        return kind("text");
    if (isAnyOf(mimeType, {"image/png", "image/jpeg", "image/gif", "image/svg+xml"}) ||
        endsWithAny(name, {".png", ".jpg", ".jpeg", ".gif", ".svg"}))
        return kind("image");
    if (mimeType == QLatin1String("application/pdf") || name.endsWith(QLatin1String(".pdf")))
        return kind("pdf");
    if (isAnyOf(mimeType,
                {"application/msword", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
                 "application/vnd.ms-excel", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                 "application/vnd.ms-powerpoint",
                 "application/vnd.openxmlformats-officedocument.presentationml.presentation"}) ||
        endsWithAny(name, {".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".odt", ".ods", ".odp"}))
        return kind("office");
    // The member defaults stand: previewable false and a null viewerKind.
    return {};
}

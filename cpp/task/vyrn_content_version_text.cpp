/*
 * Produces one content version document in two forms, a QJsonObject and its compact text, from the
 * same fields. The text is written member by member without building the object, so the two
 * functions have to agree on every key, value type and constant. A member added, renamed or
 * retyped in one must change in the other too, and doing so changes the version of every file.
 */
#include "task/vyrn_content_version_text.h"

#include "core/vyrn_json_writer.h"

QJsonObject taskFileContentVersionDocument(const VyrnTaskContentVersionFields& fields)
{
    return QJsonObject{{QStringLiteral("schema"), QStringLiteral("task-file-content-v1")},
                       {QStringLiteral("filePk"), QString::number(fields.filePk)},
                       {QStringLiteral("fileId"), fields.fileId},
                       {QStringLiteral("size"), fields.size},
                       {QStringLiteral("fileSha256"), fields.fileSha256},
                       {QStringLiteral("crypto"), fields.crypto},
                       {QStringLiteral("cipherRelPath"), fields.cipherRelPath},
                       {QStringLiteral("plainSha256"), fields.plainSha256},
                       {QStringLiteral("cipherSha256"), fields.cipherSha256},
                       {QStringLiteral("algorithm"), fields.algorithm},
                       {QStringLiteral("frameSize"), fields.frameSize},
                       {QStringLiteral("contentPathSize"), fields.contentPathSize}};
}

QByteArray taskFileContentVersionText(const VyrnTaskContentVersionFields& fields)
{
    // The document's members in the order a JSON object keeps them.
    VyrnJsonWriter out(384);
    // Qt keeps object keys sorted, so the calls below follow key order and not the order of the
    // struct: "cipherRelPath" comes before "cipherSha256" because R sorts before S. A new member
    // has to go in at its sorted place, or the bytes differ from those of QJsonDocument.
    out.beginObject();
    out.member(QLatin1StringView("algorithm"), fields.algorithm);
    out.member(QLatin1StringView("cipherRelPath"), fields.cipherRelPath);
    out.member(QLatin1StringView("cipherSha256"), fields.cipherSha256);
    out.member(QLatin1StringView("contentPathSize"), fields.contentPathSize);
    out.member(QLatin1StringView("crypto"), fields.crypto);
    out.member(QLatin1StringView("fileId"), fields.fileId);
    out.member(QLatin1StringView("filePk"), QString::number(fields.filePk));
    out.member(QLatin1StringView("fileSha256"), fields.fileSha256);
    out.member(QLatin1StringView("frameSize"), fields.frameSize);
    out.member(QLatin1StringView("plainSha256"), fields.plainSha256);
    out.member(QLatin1StringView("schema"), QStringLiteral("task-file-content-v1"));
    out.member(QLatin1StringView("size"), fields.size);
    out.endObject();
    return out.take();
}

// Permanent deletion of an archived copy: not part of this build yet. The route is registered so that it answers
// a clear code; nothing is read or written.
#include "archive/vyrn_archive.h"

QJsonObject VyrnArchiveService::archiveRecordPermanentDelete(const AuthUser&, const QJsonObject&, QString* err,
                                                             int* status)
{
    if (err)
        *err = QStringLiteral("not_implemented");
    if (status)
        *status = 500;
    return {};
}

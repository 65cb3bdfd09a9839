// The schema file a benchmark builds its fresh databases from: the one the server would use, else the checkout's.
#pragma once

#include "db/vyrn_db.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

inline QString benchSchemaFile()
{
    const QString found = VyrnDb::schemaFilePath();
    if (!found.isEmpty())
        return found;
    return QFileInfo(QStringLiteral(__FILE__)).absoluteDir().absoluteFilePath(QStringLiteral("../sql/zulvas.sql"));
}

// The schema file a benchmark builds its fresh databases from: the one the server would use, else the checkout's.
#pragma once

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <cstdio>

inline QString benchSchemaFile()
{
    const QString found = VyrnDb::schemaFilePath();
    if (!found.isEmpty())
        return found;
    return QFileInfo(QStringLiteral(__FILE__)).absoluteDir().absoluteFilePath(QStringLiteral("../sql/zulvas.sql"));
}

// Points *config at a benchmark database under dir (node "bench", tenant "corp-bench" in tenantMode, data root
// dir/data, file dir/bench.db) built from benchSchemaFile(). Other settings stay as the caller set them.
inline void benchDatabaseConfig(VyrnConfig* config, const QString& dir, const QString& tenantMode)
{
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    config->nodeId = QStringLiteral("bench");
    config->dataRoot = dir + QStringLiteral("/data");
    config->dbPath = dir + QStringLiteral("/bench.db");
    config->tenant.mode = tenantMode;
    config->tenant.corpId = QStringLiteral("corp-bench");
}

// Creates the schema in handle's file; prints why and answers false when it cannot.
inline bool benchInitFreshSchema(VyrnDb& handle)
{
    QString err;
    if (handle.initFreshSchema(&err))
        return true;
    std::printf("schema: %s\n", qPrintable(err));
    return false;
}

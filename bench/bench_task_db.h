// A fresh single-tenant database with one waiting send task, for the benchmarks of the security pipeline.
#pragma once

#include "bench_schema.h"

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QString>

#include <memory>

// Runs sql on q; on failure the driver text and the statement in *err.
inline bool benchExec(QSqlQuery& q, const QString& sql, QString* err)
{
    if (q.exec(sql))
        return true;
    *err = q.lastError().text() + QStringLiteral(": ") + sql;
    return false;
}

// Node "node-bench", tenant "C1" in single mode, data and archive roots under dir, the database dir/fileName
// created from the schema and opened into *db. Other settings of *config stay as the caller set them.
inline bool benchOpenTaskDatabase(VyrnConfig* config, const QString& dir, const QString& fileName,
                                  std::unique_ptr<VyrnDb>* db, QString* err)
{
    VyrnDb::setSchemaFileOverride(benchSchemaFile());
    config->nodeId = QStringLiteral("node-bench");
    config->dataRoot = dir + QStringLiteral("/data");
    config->dbPath = dir + QLatin1Char('/') + fileName;
    config->tenant.mode = QStringLiteral("single");
    config->tenant.corpId = QStringLiteral("C1");
    config->archive.rootDir = dir + QStringLiteral("/archive");
    {
        VyrnDb init(*config);
        if (!init.initFreshSchema(err))
            return false;
    }
    *db = std::make_unique<VyrnDb>(*config);
    return (*db)->open(err);
}

// Opens BEGIN IMMEDIATE on q's connection and writes tenant "C1" (with an enabled archive policy when asked) and
// the waiting task "T1"; the task's row id, or 0 with *err set. The transaction stays open for the caller's rows.
inline qint64 benchBeginTenantTask(QSqlQuery& q, qint64 now, bool archivePolicy, QString* err)
{
    if (!benchExec(q, QStringLiteral("BEGIN IMMEDIATE"), err) ||
        !benchExec(q, QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                     "VALUES('C1','C1',0,%1,%1)").arg(now), err))
        return 0;
    if (archivePolicy &&
        !benchExec(q, QStringLiteral("INSERT INTO file_archive_policy(corp_id, tenant_id, enabled, created_at, "
                                     "updated_at) VALUES('C1',1,1,%1,%1)").arg(now), err))
        return 0;
    if (!benchExec(q, QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, stage, "
                                     "status, created_at, updated_at) "
                                     "VALUES('T1','C1',1,'node-bench','node-bench','U','W',%1,%1)").arg(now), err))
        return 0;
    return q.lastInsertId().toLongLong();
}

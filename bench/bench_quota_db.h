// A fresh database with one tenant "corp-q" and its users, for the account-quota benchmarks.
#pragma once

#include "core/vyrn_config.h"
#include "db/vyrn_db.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>

// Binds the values in order and runs the prepared q; on failure the driver text in *err.
inline bool benchRun(QSqlQuery& q, const QVariantList& binds, QString* err)
{
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (q.exec())
        return true;
    *err = q.lastError().text();
    return false;
}

// Creates dir/fileName from the schema as node "node-bench" (other settings of *config as the caller set them),
// opens it into *db, begins a transaction and writes the tenant and users "user00000", "user00001", ... with
// consecutive row ids from *firstUser. The transaction stays open for the caller's rows.
inline bool benchBeginQuotaTenant(VyrnConfig* config, const QString& dir, const QString& fileName, int users,
                                  std::unique_ptr<VyrnDb>* db, qint64* tenant, qint64* firstUser, QString* err)
{
    config->nodeId = QStringLiteral("node-bench");
    config->dataRoot = dir + QStringLiteral("/data");
    config->dbPath = dir + QLatin1Char('/') + fileName;
    {
        VyrnDb init(*config);
        if (!init.initFreshSchema(err))
            return false;
    }
    *db = std::make_unique<VyrnDb>(*config);
    if (!(*db)->open(err))
        return false;
    QSqlQuery q((*db)->database());
    if (!q.exec(QStringLiteral("BEGIN")) ||
        !q.exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, created_at, updated_at) "
                               "VALUES('corp-q', 'Quota', 1, 1)"))) {
        *err = q.lastError().text();
        return false;
    }
    *tenant = q.lastInsertId().toLongLong();
    QSqlQuery user((*db)->database());
    user.prepare(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                                "VALUES('corp-q', ?, ?, 1, 1)"));
    for (int i = 0; i < users; ++i) {
        if (!benchRun(user, {*tenant, QStringLiteral("user%1").arg(i, 5, 10, QLatin1Char('0'))}, err))
            return false;
        if (i == 0)
            *firstUser = user.lastInsertId().toLongLong();
    }
    return true;
}

// Schema step 86 to 87: the access revision of every tenant. It changes in the transaction of every change to what
// a tenant's access decisions are computed from (its access-policy rules, roles, role permissions, user roles, its
// users' role, status and tenant, the permission catalogue and the roles of no tenant), so that the rules and
// access lists read once may be answered again while the revision stands. On PostgreSQL the schema text brings
// the table, its functions and triggers; on SQLite the table and the triggers are made here.
#include "db/vyrn_db.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

#include <QSqlError>

bool VyrnDb::migrate86To87(QString* err)
{
    if (config.database.isPostgresql()) {
        const QString prefix = stepPrefix(86);
        if (!db.transaction())
            return fail(err, prefix + QStringLiteral("_begin_failed:") + db.lastError().text());
        QString detail;
        if (!applySchemaFile(&detail, false) || !fillAccessRevisions(db, &detail) ||
            !recordSchemaVersion(this, 87, &detail)) {
            db.rollback();
            return fail(err, prefix + QStringLiteral("_failed:") + detail);
        }
        if (!db.commit()) {
            const QString failure = db.lastError().text();
            db.rollback();
            return fail(err, prefix + QStringLiteral("_commit_failed:") + failure);
        }
        return true;
    }
    MigrationFrame step(this, 86, err);
    if (!step.begin())
        return false;
    if (!step.exec(QStringLiteral("_access_revision_table_failed"),
                   QStringLiteral("CREATE TABLE IF NOT EXISTS tenant_access_revision (tenant_id INTEGER PRIMARY KEY, "
                                  "revision INTEGER NOT NULL)")))
        return false;
    for (const QString& trigger : accessRevisionTriggers()) {
        if (!step.exec(QStringLiteral("_access_revision_trigger_failed"), trigger))
            return false;
    }
    QString detail;
    if (!fillAccessRevisions(step.database(), &detail))
        return step.fail(QStringLiteral("_access_revision_fill_failed"), detail);
    return step.finish();
}

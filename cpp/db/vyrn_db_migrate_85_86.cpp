// Schema step 85 to 86: the finalize claim of a task file becomes a lease like the backend jobs' claims. Beside the
// claim's start, node and pid it names the server instance that holds it, a random token every write of the run
// repeats, and an expiry the run renews while it works; a claim of an earlier build has none of them and keeps the
// rules it was taken under.
#include "db/vyrn_db.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

bool VyrnDb::migrate85To86(QString* err)
{
    MigrationFrame step(this, 85, err);
    if (!step.begin())
        return false;
    // The holder's node and pid first, as a fresh schema orders them: a database older than those columns gets
    // them from the finishing pass otherwise, after the lease's.
    QString ownerErr;
    if (!applyClaimOwnerColumns(db, &ownerErr, false))
        return step.fail(QStringLiteral("_claim_owner_columns_failed"), ownerErr);
    static const char* const kColumns[] = {"finalize_instance_id TEXT", "finalize_token TEXT",
                                           "finalize_expires_at INTEGER"};
    for (const char* column : kColumns) {
        QString detail;
        switch (addColumnIfMissing(db, QStringLiteral("task_file"), QString::fromLatin1(column), &detail)) {
        case ColumnAddition::ReadFailed:
            return step.fail(QStringLiteral("_task_file_columns_failed"), detail);
        case ColumnAddition::AlterFailed:
            return step.fail(QStringLiteral("_finalize_lease_failed"), detail);
        case ColumnAddition::Present:
        case ColumnAddition::Added:
            break;
        }
    }
    return step.finish();
}

#include "db/vyrn_read_snapshot.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_native.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"

#include <QLoggingCategory>
#include <QSqlError>

namespace
{

Q_LOGGING_CATEGORY(lcReadSnapshot, "zulvas.db.snapshot")

}  // namespace

VyrnReadSnapshot::VyrnReadSnapshot(const QSqlDatabase& db) : db_(db)
{
    begin();
}

void VyrnReadSnapshot::begin()
{
    if (began_ || vyrnConnectionInTransaction(db_))
        return;
    VyrnPointRead begin(db_, "BEGIN");
    begin.next();
    began_ = begin.isPrepared() && !begin.failed();
}

VyrnReadSnapshot::~VyrnReadSnapshot()
{
    end();
}

void VyrnReadSnapshot::end()
{
    if (!began_)
        return;
    began_ = false;
    {
        VyrnPointRead commit(db_, "COMMIT");
        commit.next();
        if (commit.isPrepared() && !commit.failed())
            return;
    }
    VyrnStatement rollback(db_, QStringLiteral("ROLLBACK"));
    if (!rollback.isPrepared() || !rollback->exec())
        qCWarning(lcReadSnapshot) << "read snapshot end failed:" << sqliteErrorText(rollback->lastError());
}

#include "db/vyrn_statement_journal.h"

#include "db/vyrn_sql_forms.h"

#include <QSqlQuery>
#include <QVariant>

VyrnStatementJournalInMemory::VyrnStatementJournalInMemory(const QSqlDatabase& connection) : db(connection)
{
    // SQLite's own setting: PostgreSQL has no statement journal, and its refusal of the pragmas would end an open
    // transaction.
    if (vyrnSqlEngineOf(db) == VyrnSqlEngine::Postgresql)
        return;
    // The database list names "temp" only once the connection has opened its temporary database; until then the
    // setting changes without SQLite dropping the parsed schema (which would make every kept statement prepare
    // again). Looking into temp.sqlite_master would open it, so that is asked only when it is open already.
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT (SELECT COUNT(*) FROM pragma_database_list WHERE name='temp'), "
                               "(SELECT temp_store FROM pragma_temp_store)")) ||
        !q.next())
        return;
    const bool tempOpen = q.value(0).toLongLong() != 0;
    previous = q.value(1).toInt();
    q.finish();
    if (previous == 2)
        return;
    if (tempOpen) {
        if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM temp.sqlite_master")) || !q.next() ||
            q.value(0).toLongLong() != 0)
            return;
        q.finish();
    }
    changed = q.exec(QStringLiteral("PRAGMA temp_store=MEMORY"));
}

VyrnStatementJournalInMemory::~VyrnStatementJournalInMemory()
{
    if (changed)
        QSqlQuery(db).exec(QStringLiteral("PRAGMA temp_store=%1").arg(previous));
}

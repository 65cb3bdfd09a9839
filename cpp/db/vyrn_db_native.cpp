#include "db/vyrn_db_native.h"

#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

sqlite3* vyrnSqliteHandle(const QSqlDatabase& db)
{
    if (!db.isValid() || !db.driver())
        return nullptr;
    const QVariant v = db.driver()->handle();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(v.constData());
}

bool vyrnConnectionInTransaction(const QSqlDatabase& db)
{
    sqlite3* handle = vyrnSqliteHandle(db);
    return handle && sqlite3_get_autocommit(handle) == 0;
}

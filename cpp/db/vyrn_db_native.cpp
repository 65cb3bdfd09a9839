#include "db/vyrn_db_native.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QVariant>

#include <dlfcn.h>
#include <poll.h>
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

namespace {

// libpq's PGTransactionStatusType, in its order.
enum PostgresTransactionStatus { kPqTransIdle = 0, kPqTransActive, kPqTransInTrans, kPqTransInError, kPqTransUnknown };

using PqTransactionStatusFn = int (*)(const void*);

// The server does not link libpq: Qt's driver plugin brought it in, so its functions are looked up in the copy
// already loaded (never loading one of its own).
template <typename Fn>
Fn libpqFunction(const char* name)
{
    void* lib = dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
    return lib ? reinterpret_cast<Fn>(dlsym(lib, name)) : nullptr;
}

PqTransactionStatusFn pqTransactionStatus()
{
    static const PqTransactionStatusFn fn = libpqFunction<PqTransactionStatusFn>("PQtransactionStatus");
    return fn;
}

using PqSocketFn = int (*)(const void*);

PqSocketFn pqSocket()
{
    static const PqSocketFn fn = libpqFunction<PqSocketFn>("PQsocket");
    return fn;
}

// The PGconn under a QPSQL connection; null otherwise.
const void* postgresHandle(const QSqlDatabase& db)
{
    if (!db.isValid() || !db.driver())
        return nullptr;
    const QVariant v = db.driver()->handle();
    // The driver's handle is named for libpq's struct, of which PGconn is the typedef.
    if (!v.isValid() || qstrcmp(v.typeName(), "pg_conn*") != 0)
        return nullptr;
    return *static_cast<void* const*>(v.constData());
}

}  // namespace

VyrnPostgresTransaction vyrnPostgresTransactionState(const QSqlDatabase& db)
{
    const void* conn = postgresHandle(db);
    const PqTransactionStatusFn status = conn ? pqTransactionStatus() : nullptr;
    if (!status)
        return VyrnPostgresTransaction::Unknown;
    switch (status(conn)) {
    case kPqTransIdle:
        return VyrnPostgresTransaction::None;
    case kPqTransInTrans:
        return VyrnPostgresTransaction::Open;
    case kPqTransInError:
        return VyrnPostgresTransaction::Failed;
    default:
        return VyrnPostgresTransaction::Unknown;
    }
}

bool vyrnPostgresServerSpokeWhileIdle(const QSqlDatabase& db)
{
    const void* conn = postgresHandle(db);
    const PqSocketFn socketOf = conn ? pqSocket() : nullptr;
    const int fd = socketOf ? socketOf(conn) : -1;
    if (fd < 0)
        return true;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) != 0;
}

bool vyrnConnectionInTransaction(const QSqlDatabase& db)
{
    if (sqlite3* handle = vyrnSqliteHandle(db))
        return sqlite3_get_autocommit(handle) == 0;
    VyrnPostgresTransaction state = vyrnPostgresTransactionState(db);
    if (state == VyrnPostgresTransaction::Unknown && postgresHandle(db) && db.isOpen()) {
        // A read left rows unfetched (the driver reads a forward-only result row by row), which keeps libpq's
        // status at "active" and says nothing of the transaction around it. The driver lets go of those rows
        // before it runs the next statement; after that one, libpq tells again.
        QSqlQuery(db).exec(QStringLiteral("SELECT 1"));
        state = vyrnPostgresTransactionState(db);
    }
    return state == VyrnPostgresTransaction::Open || state == VyrnPostgresTransaction::Failed;
}

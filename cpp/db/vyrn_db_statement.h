// A prepared statement kept with its connection. The first use of an SQL text on a connection prepares it; later
// uses on the same connection rebind and run the same statement, so a hot path pays SQLite's parser once per
// connection instead of once per request. The statement is reset when the use ends (no read transaction stays
// open) and finalized when its connection closes. Connections that are not a VyrnDb connection of the calling
// thread, or an SQL text already in use further up the stack, get a statement of their own as a plain QSqlQuery
// would.
#pragma once

#include <QString>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlQuery>

#include <memory>

class VyrnStatement {
public:
    // Prepares (or takes the kept statement of) sql on db. Use it no longer than the VyrnDb handle of db lives.
    VyrnStatement(const QSqlDatabase& db, const QString& sql);
    ~VyrnStatement();
    VyrnStatement(const VyrnStatement&) = delete;
    VyrnStatement& operator=(const VyrnStatement&) = delete;

    // False when the prepare failed; query().lastError() says why.
    bool isPrepared() const { return prepared_; }
    // Forward-only; bind with addBindValue (positions start again at every exec) or bindValue.
    QSqlQuery& query() { return *query_; }
    QSqlQuery* operator->() { return query_; }

private:
    QSqlQuery* query_ = nullptr;
    std::unique_ptr<QSqlQuery> owned_;
    bool* inUse_ = nullptr;
    bool prepared_ = false;
};

#include "support/test_sql.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace zulvas_test {

TestSql::TestSql(const QString& path) : name_(QStringLiteral("test-sql-") + QUuid::createUuid().toString(QUuid::Id128))
{
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    db_.setDatabaseName(path);
    db_.open();
}

TestSql::~TestSql()
{
    db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(name_);
}

QVariant TestSql::exec(const QString& sql, const QVariantList& values, QString* err)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        if (err)
            *err = q.lastError().text() + QStringLiteral(" in ") + sql;
        return QVariant();
    }
    if (q.next())
        return q.value(0);
    return q.lastInsertId();
}

} // namespace zulvas_test

#include "db/vyrn_postgres_connection.h"

#include <QSqlError>
#include <QStringList>

#include <cstring>

namespace {

bool failed(QString* err, const QString& reason)
{
    if (err)
        *err = QStringLiteral("db_open_failed:") + reason;
    return false;
}

// libpq's quoting of one value: in single quotes, with backslash before a quote or a backslash.
QString libpqQuoted(QString value)
{
    value.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    value.replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + value + QLatin1Char('\'');
}

}  // namespace

bool vyrnOpenPostgresConnection(const DatabaseConfig& config, const QString& name, QSqlDatabase* db, QString* err,
                                bool* unreachable)
{
    if (unreachable)
        *unreachable = false;
    QList<PostgresConnectionOption> options;
    QString reason;
    if (!parsePostgresConnection(config.postgresql.connection, &options, &reason))
        return failed(err, reason);
    QByteArray password;
    if (!config.postgresql.passwordFile.isEmpty() &&
        !readPostgresPasswordFile(config.postgresql.passwordFile, &password, &reason))
        return failed(err, reason);

    QSqlDatabase c = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
    if (!c.isValid()) {
        c = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        explicit_bzero(password.data(), size_t(password.size()));
        return failed(err, QStringLiteral("Qt's PostgreSQL driver (QPSQL) is not installed"));
    }
    // The driver quotes these itself; everything else goes into its option text, which it joins with blanks.
    QStringList rest;
    for (const PostgresConnectionOption& o : options) {
        if (o.key == QLatin1String("host"))
            c.setHostName(o.value);
        else if (o.key == QLatin1String("dbname"))
            c.setDatabaseName(o.value);
        else if (o.key == QLatin1String("user"))
            c.setUserName(o.value);
        else
            rest.append(o.key + QLatin1Char('=') + libpqQuoted(o.value));
    }
    c.setConnectOptions(rest.join(QLatin1Char(';')));
    c.setPassword(QString::fromUtf8(password));
    explicit_bzero(password.data(), size_t(password.size()));
    const bool opened = c.open();
    // The driver keeps the password for a reopen; the connection does not need it again.
    c.setPassword(QString());
    if (!opened) {
        const QString text = c.lastError().text();
        c = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
        if (unreachable)
            *unreachable = true;
        return failed(err, text);
    }
    *db = c;
    return true;
}

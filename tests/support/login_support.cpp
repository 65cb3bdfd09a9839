/*
 * Prepares a database and a server process for login tests. LoginServer::initialise builds the
 * configuration, remembers the corp id, database path and pepper it contains, and runs the server
 * once with --init-db; start then launches the server on the same configuration file. addUser
 * opens its own short-lived connection on that database and inserts a row hashed with the
 * remembered pepper, so initialise has to come before both start and addUser.
 */
#include "support/login_support.h"

#include "support/temp_config.h"

#include <QDateTime>
#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zulvas_test {

// Qt keeps connections in a registry by name, and adding a name again replaces the earlier
// connection. The random UUID lets several of these objects exist side by side.
LoginTestDb::LoginTestDb(const QString& path)
    : name_(QStringLiteral("login-test-") + QUuid::createUuid().toString(QUuid::Id128))
{
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
    db_.setDatabaseName(path);
    // Lets a statement wait up to 15 seconds for a lock held elsewhere, such as by the running
    // server, before it fails as busy. Connect options have to be set before open() to take
    // effect.
    db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000"));
    db_.open();
}

LoginTestDb::~LoginTestDb()
{
    db_.close();
    // The member's handle goes first, because removeDatabase expects that no QSqlDatabase still
    // refers to the connection.
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(name_);
}

QVariant LoginTestDb::exec(const QString& sql, const QVariantList& values, QString* err)
{
    QSqlQuery q(db_);
    if (!q.prepare(sql)) {
        if (err)
            *err = q.lastError().text();
        return QVariant();
    }
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        if (err)
            *err = q.lastError().text();
        return QVariant();
    }
    // An INSERT yields no row and falls through to the new row's id. A SELECT that matches nothing
    // takes the same path, so callers cannot read "no row" from the result alone.
    if (q.next())
        return q.value(0);
    return q.lastInsertId();
}

LoginPasswordRecord makeLoginPasswordRecord(const QByteArray& pepper, const QString& password, int iterations)
{
    LoginPasswordRecord record;
    record.iterations = iterations;
    record.salt.resize(16);
    RAND_bytes(reinterpret_cast<unsigned char*>(record.salt.data()), int(record.salt.size()));
    // The order is part of the hash input: the password followed by the pepper would give a
    // different hash.
    const QByteArray secret = pepper + password.toUtf8();
    record.hash.resize(32);
    PKCS5_PBKDF2_HMAC(secret.constData(), int(secret.size()),
                      reinterpret_cast<const unsigned char*>(record.salt.constData()), int(record.salt.size()),
                      iterations, EVP_sha256(), int(record.hash.size()),
                      reinterpret_cast<unsigned char*>(record.hash.data()));
    return record;
}

LoginServer::LoginServer() : proc_(std::make_unique<ServerProcess>()) {}

LoginServer::~LoginServer() = default;

bool LoginServer::initialise(const QString& tenantMode, std::string* failure)
{
    QJsonObject config = minimalValidConfig(proc_->dataRoot());
    setConfigValue(config, QStringLiteral("tenant.mode"), tenantMode);
    setConfigValue(config, QStringLiteral("bootstrap.enabled"), true);
    setConfigValue(config, QStringLiteral("bootstrap.corpId"), config.value("tenant").toObject().value("corpId"));
    setConfigValue(config, QStringLiteral("bootstrap.username"), QStringLiteral("boot-admin"));
    setConfigValue(config, QStringLiteral("bootstrap.password"), QString::fromLatin1(kBootstrapPassword));
    corpId_ = config.value("tenant").toObject().value("corpId").toString();
    dbPath_ = config.value("dbPath").toString();
    passwordPepper_ = config.value("auth").toObject().value("passwordPepper").toString().toUtf8();
    configPath_ = writeConfigJson(QDir(proc_->workDir()).filePath(QStringLiteral("config.json")), config);
    const ProcessResult init = proc_->run({QStringLiteral("-c"), configPath_, QStringLiteral("--init-db")});
    if (!init.finished || init.exitCode != 0) {
        *failure = "--init-db failed: " + init.err.toStdString();
        return false;
    }
    return true;
}

bool LoginServer::start(std::string* failure)
{
    if (!proc_->start({QStringLiteral("-c"), configPath_, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--port"), QString::number(proc_->port())}) ||
        !proc_->waitForListening()) {
        *failure = "server did not start: " + proc_->stop().err.toStdString();
        return false;
    }
    return true;
}

qint64 LoginServer::addUser(const QString& username, const QString& password, const QString& role)
{
    LoginTestDb db(dbPath_);
    const LoginPasswordRecord record = makeLoginPasswordRecord(passwordPepper_, password);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QString err;
    // The corp id is bound twice, first for the corp_id column and then for the subquery that
    // finds tenant_id. The nine bound values follow the nine question marks in order; algo,
    // pepper_version and status are literals in the SQL and take none.
    const QVariant id = db.exec(
        QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, password_hash, salt, algo, iterations, "
                       "pepper_version, role, status, created_at, updated_at) "
                       "VALUES(?, (SELECT id FROM tenant_corp WHERE corp_id=?), ?, ?, ?, 'pbkdf2_sha256', ?, 1, ?, 0, ?, ?)"),
        {corpId_, corpId_, username, record.hash, record.salt, record.iterations, role, now, now}, &err);
    return err.isEmpty() ? id.toLongLong() : 0;
}

}  // namespace zulvas_test

// Helpers for the login integration tests: a real server started on a fresh database with a bootstrap account, a
// connection of the test's own on that database, and tenant users with password records made the way the server
// makes them.
#pragma once

#include "support/server_process.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>

namespace zulvas_test {

// A private connection on a database file; closed and removed on destruction.
class LoginTestDb {
public:
    explicit LoginTestDb(const QString& path);
    ~LoginTestDb();
    LoginTestDb(const LoginTestDb&) = delete;
    LoginTestDb& operator=(const LoginTestDb&) = delete;

    // The first column of the first row, else the last insert id; an invalid value with *err set on failure.
    QVariant exec(const QString& sql, const QVariantList& values = {}, QString* err = nullptr);

private:
    QString name_;
    QSqlDatabase db_;
};

struct LoginPasswordRecord {
    QByteArray hash;
    QByteArray salt;
    int iterations = 0;
};
// PBKDF2-HMAC-SHA256 over pepper followed by the UTF-8 password, 16 random salt bytes, 32 bytes out.
LoginPasswordRecord makeLoginPasswordRecord(const QByteArray& pepper, const QString& password, int iterations = 310000);

// A zulvas-drogon on a fresh database (--init-db with the bootstrap account "boot-admin" / kBootstrapPassword in
// the configured corp, and a platform account of the same name in multi mode).
class LoginServer {
public:
    static constexpr char kBootstrapPassword[] = "Boot-pass1";

    LoginServer();
    ~LoginServer();

    // Writes the configuration (tenant mode "single" or "multi", extra settings merged in), initialises the
    // database and starts the server. False with *failure on any step.
    bool initialise(const QString& tenantMode, std::string* failure);
    bool start(std::string* failure);

    ServerProcess& process() { return *proc_; }
    quint16 port() const { return proc_->port(); }
    const QString& dbPath() const { return dbPath_; }
    const QString& corpId() const { return corpId_; }
    const QByteArray& passwordPepper() const { return passwordPepper_; }
    QString configPath() const { return configPath_; }

    // A tenant user of the configured corp with a real password record; 0 on failure.
    qint64 addUser(const QString& username, const QString& password, const QString& role = QStringLiteral("user"));

private:
    std::unique_ptr<ServerProcess> proc_;
    QString dbPath_;
    QString corpId_;
    QByteArray passwordPepper_;
    QString configPath_;
};

}  // namespace zulvas_test

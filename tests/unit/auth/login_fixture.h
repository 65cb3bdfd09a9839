// Identity database fixture for the login, lockout and password-change tests: tenants and users with real password
// records, direct policy edits, and reads of the audit rows a step left behind.
#pragma once

#include "auth/vyrn_password.h"

#include "unit/auth/session_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

class LoginDbTest : public IdentityDbTest {
protected:
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        tenantId = addTenant(QStringLiteral("C1"));
        // The policy row exists from the tenant trigger or the first read.
        QString err;
        ASSERT_FALSE(auth().readAccountPolicy(QStringLiteral("C1"), &err).isEmpty()) << err.toStdString();
    }

    // Stores a real password record for the user.
    void setPassword(qint64 userId, const QString& password, const char* table = "app_user")
    {
        QByteArray salt, hash;
        int iterations = 0;
        QString err;
        ASSERT_TRUE(auth().hashPassword(password, &salt, &hash, &iterations, &err)) << err.toStdString();
        run(QStringLiteral("UPDATE %1 SET password_hash=?, salt=?, algo='pbkdf2_sha256', iterations=?, "
                           "pepper_version=1 WHERE id=?")
                .arg(QLatin1String(table)),
            {hash, salt, iterations, userId});
    }

    qint64 addUserWithPassword(const QString& username, const QString& password,
                               const QString& role = QStringLiteral("user"), qint64 tenant = 0,
                               const QString& corpId = QStringLiteral("C1"))
    {
        const qint64 id = addUser(tenant ? tenant : tenantId, corpId, username, role);
        setPassword(id, password);
        return id;
    }

    void setPolicy(const QString& assignments, const QString& corpId = QStringLiteral("C1"))
    {
        run(QStringLiteral("UPDATE account_policy SET %1 WHERE corp_id=?").arg(assignments), {corpId});
    }

    int auditCount(const QString& eventType)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type=?"), {eventType}).toInt();
    }
    // The latest event of a type: error_code, status, username, corp_id, details as text.
    QStringList lastAudit(const QString& eventType)
    {
        QSqlQuery q = run(QStringLiteral("SELECT COALESCE(error_code,''), COALESCE(status,''), COALESCE(username,''), "
                                         "COALESCE(corp_id,''), COALESCE(details_json,'') FROM audit_event "
                                         "WHERE event_type=? ORDER BY id DESC LIMIT 1"),
                          {eventType});
        if (!q.next())
            return {};
        return {q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), q.value(3).toString(),
                q.value(4).toString()};
    }

    int failedCount(qint64 userId)
    {
        return scalar(QStringLiteral("SELECT failed_login_count FROM app_user WHERE id=?"), {userId}).toInt();
    }
    QVariant lockedUntil(qint64 userId)
    {
        return scalar(QStringLiteral("SELECT locked_until FROM app_user WHERE id=?"), {userId});
    }

    qint64 tenantId = 0;
};

// A real SQLite database initialised from the project schema, with helpers that add tenants, users and platform
// accounts and mint sessions, for the identity and gate tests. Resets the process-wide seams it touches.
#pragma once

#include "auth/vyrn_auth.h"
#include "auth/vyrn_auth_session.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_storage_control.h"
#include "zulvas_test_paths.h"
#include "support/qstring_print.h"

#include <QDateTime>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

// Readable failure messages for Qt texts.
class IdentityDbTest : public ::testing::Test {
protected:
    // The config is filled first because both VyrnDb objects below are built from it. A failed
    // ASSERT leaves SetUp at once; GoogleTest then skips the test body but still runs TearDown, so
    // TearDown has to cope with an empty handle.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        config.configPath = dir.path() + QStringLiteral("/zulvas.json");
        config.nodeId = QStringLiteral("node-a");
        config.dataRoot = dir.path() + QStringLiteral("/data");
        config.dbPath = dir.path() + QStringLiteral("/db/zulvas.db");
        config.tenant.mode = QStringLiteral("single");
        config.tenant.corpId = QStringLiteral("C1");
        // Tiny lines: the temporary directory's volume takes writes however full the machine's disk is.
        config.storage.dataStopLineBytes = 1;
        config.storage.systemStopLineBytes = 1;
        config.storage.recoveryHysteresisBytes = 1;
        config.auth.passwordPepper = QByteArrayLiteral("password-pepper-for-tests");
        config.auth.sessionPepper = QByteArrayLiteral("session-pepper-for-tests");
        // ZULVAS_SOURCE_DIR must expand to a string literal, since it is joined to the path by
        // literal concatenation. The override has to be in place before initFreshSchema runs
        // below.
        VyrnDb::setSchemaFileOverride(QStringLiteral(ZULVAS_SOURCE_DIR "/sql/zulvas.sql"));
        {
            // The object that creates the schema lives in its own block, so it is destroyed before
            // the handle used by the test is opened.
            VyrnDb init(config);
            QString err;
            ASSERT_TRUE(init.initFreshSchema(&err)) << err.toStdString();
        }
        handle = std::make_unique<VyrnDb>(config);
        QString err;
        ASSERT_TRUE(handle->open(&err)) << err.toStdString();
        // These seams outlive a single test, so state left by an earlier test in the same process
        // is cleared here as well as in TearDown. The two login-failure resets happen only here.
        resetSessionActivityCacheForTesting();
        setSessionClockOffsetForTesting(0);
        setSessionClockFrozenForTesting(0);
        resetPlatformLoginFailuresForTesting();
        resetLoginAddressFailuresForTesting();
    }

    void TearDown() override
    {
        // The handle goes first, then the connections of this thread are released, both before the
        // member dir is destroyed together with the database file. Resetting an empty handle is
        // harmless, which covers a SetUp that stopped early.
        handle.reset();
        resetSessionActivityCacheForTesting();
        setSessionClockOffsetForTesting(0);
        setSessionClockFrozenForTesting(0);
        VyrnDb::releaseThreadConnections();
        VyrnDb::setSchemaFileOverride(QString());
    }

    // Dereferences handle, so it may be called only after SetUp has opened the database.
    QSqlDatabase db() const { return handle->database(); }
    // Builds a new VyrnAuth on each call, so a test can change config and have the next call see
    // it.
    VyrnAuth auth() const { return VyrnAuth(config, db()); }

    // Runs one statement with positional values; fails the test on error.
    QSqlQuery run(const QString& sql, const QVariantList& values = {})
    {
        // EXPECT is used because ASSERT cannot return from a function that yields a value. After
        // an error the query is still returned, and the caller goes on with a result that holds no
        // rows.
        QSqlQuery q(db());
        EXPECT_TRUE(q.prepare(sql)) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        for (const QVariant& v : values)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return q;
    }
    QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q = run(sql, values);
        // No row gives an invalid QVariant, which reads as 0 through toInt() and as true through
        // isNull(). A missing row therefore looks like a zero or a NULL to the caller.
        return q.next() ? q.value(0) : QVariant();
    }

    // Stores corpId as the name too and returns the new row id, or 0 when the insert failed.
    qint64 addTenant(const QString& corpId, int status = 0)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return run(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                  "VALUES(?,?,?,?,?)"),
                   {corpId, corpId, status, now, now})
            .lastInsertId()
            .toLongLong();
    }

    // The caller must pass a tenantId and corpId that belong together; nothing here compares them.
    // A null mobile is stored as SQL NULL, while an empty but non-null string is stored as empty
    // text.
    qint64 addUser(qint64 tenantId, const QString& corpId, const QString& username,
                   const QString& role = QStringLiteral("user"), const QString& mobile = QString(), int status = 0)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return run(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, mobile, role, status, "
                                  "created_at, updated_at) VALUES(?,?,?,?,?,?,?,?)"),
                   {corpId, tenantId, username, mobile.isNull() ? QVariant() : QVariant(mobile), role, status, now,
                    now})
            .lastInsertId()
            .toLongLong();
    }

    qint64 addPlatformAccount(const QString& username, const QString& role = QStringLiteral("admin"), int status = 0)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return run(QStringLiteral("INSERT INTO platform_account(username, role, status, created_at, updated_at) "
                                  "VALUES(?,?,?,?,?)"),
                   {username, role, status, now, now})
            .lastInsertId()
            .toLongLong();
    }

    // Fills the structure in memory without reading the database. The credentialVersion given here
    // has to agree with the app_user row, whose column addUser leaves to the schema's default.
    AuthUser tenantUser(qint64 userId, qint64 tenantId, const QString& corpId, int credentialVersion = 1)
    {
        AuthUser u;
        u.userId = userId;
        u.tenantId = tenantId;
        u.corpId = corpId;
        u.credentialVersion = credentialVersion;
        return u;
    }

    // Issues a tenant session through the real issuing path; empty token on failure.
    VyrnIssuedSession mintTenantSession(qint64 userId, qint64 tenantId, const QString& corpId)
    {
        VyrnIssuedSession issued;
        QString err;
        EXPECT_TRUE(auth().issueSession(tenantUser(userId, tenantId, corpId), &issued, &err)) << err.toStdString();
        return issued;
    }
    VyrnIssuedSession mintPlatformSession(qint64 accountId)
    {
        // A platform caller is marked by its plane; userId then carries a platform_account id, and
        // no tenant is set.
        AuthUser account;
        account.userId = accountId;
        account.plane = QStringLiteral("platform");
        VyrnIssuedSession issued;
        QString err;
        EXPECT_TRUE(auth().createPlatformSession(account, &issued, &err)) << err.toStdString();
        return issued;
    }

    static QByteArray bearer(const QString& token) { return QByteArrayLiteral("Bearer ") + token.toUtf8(); }

    // Declared before handle, so it is destroyed after it, and the directory is removed once the
    // database object is gone.
    QTemporaryDir dir;
    VyrnConfig config;
    std::unique_ptr<VyrnDb> handle;
};

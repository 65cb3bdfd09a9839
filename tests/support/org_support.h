// Test helpers for the organisation tests: a fresh project-schema database in a temporary directory with a
// configuration around it, and a seeder that adds tenants, users, roles, departments, approval rows and bearer
// sessions directly in SQL (sessions stored the way the issuing path stores them).
#pragma once

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "support/qstring_print.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantList>

#include <memory>
#include <ostream>

namespace zulvas_test {

// Runs one statement; answers column 0 of the first row, else the last insert id. *err gets the driver text.
QVariant orgExec(QSqlDatabase db, const QString& sql, const QVariantList& values = {}, QString* err = nullptr);

class OrgSeeder {
public:
    OrgSeeder() = default;
    OrgSeeder(QSqlDatabase db, QByteArray sessionPepper) : db_(db), pepper_(std::move(sessionPepper)) {}

    // The first failure's text; empty while every statement succeeded.
    const QString& error() const { return error_; }

    QVariant exec(const QString& sql, const QVariantList& values = {});
    qint64 count(const QString& sql, const QVariantList& values = {});

    qint64 tenant(const QString& corpId, int status = 0);
    qint64 user(qint64 tenantId, const QString& corpId, const QString& username,
                const QString& role = QStringLiteral("user"), int status = 0);
    qint64 platformAccount(const QString& username, const QString& role = QStringLiteral("admin"));
    // A seeded role ("user", "auditor" or "system_admin").
    qint64 builtinRole(const QString& key);
    qint64 tenantRole(qint64 tenantId, const QString& corpId, const QString& key, const QStringList& permissions = {},
                      int status = 0);
    void assign(qint64 userId, qint64 roleId);
    // department_id is "dept_<code>" (tests use codes made of [A-Za-z0-9_-] only).
    qint64 department(qint64 tenantId, const QString& corpId, const QString& code, const QString& name,
                      const QString& parentCode = QString(), int status = 0, qint64 leaderUserId = 0,
                      qint64 revision = 1, int sortOrder = 0);
    QString tenantSession(qint64 userId, qint64 tenantId, const QString& corpId);
    QString platformSession(qint64 accountId);

    void approvalRequest(const QString& requestId, qint64 tenantId, const QString& status,
                         const QVariant& pausedAt = QVariant());
    qint64 approvalNode(const QString& requestId, int order, const QString& status);
    qint64 nodeDepartment(const QString& requestId, qint64 nodeId, qint64 tenantId, const QString& departmentId,
                          qint64 leaderUserId, const QString& resolution = QStringLiteral("resolved"));

private:
    QSqlDatabase db_;
    QByteArray pepper_;
    QString error_;
};

// A project-schema database at the current version in a temporary directory, a single-tenant configuration
// ("node-a", corp "C1") and a seeder on the open connection.
class OrgDbTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    QSqlDatabase db() const { return handle->database(); }

    QTemporaryDir dir;
    VyrnConfig config;
    std::unique_ptr<VyrnDb> handle;
    OrgSeeder seed;
};

// One tenant "C1" with an administrator "root", a user manager "mgr" (role "managers": "user:manage"), an ordinary
// user "bob" and a role "auditors" holding "audit:read" made by the administrator; a second tenant "C2".
class GrantTenantTest : public OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        tenant = seed.tenant(QStringLiteral("C1"));
        other = seed.tenant(QStringLiteral("C2"));
        adminId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        managerId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("mgr"));
        bobId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("bob"));
        managers = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("managers"), {"user:manage"});
        auditors = seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("auditors"), {"audit:read"});
        seed.assign(managerId, managers);
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    AuthUser caller(qint64 id, const char* role = "user") const
    {
        AuthUser u;
        u.userId = id;
        u.tenantId = tenant;
        u.corpId = QStringLiteral("C1");
        u.role = QString::fromLatin1(role);
        return u;
    }
    AuthUser manager() const { return caller(managerId); }
    AuthUser admin() const { return caller(adminId, "admin"); }

    qint64 tenant = 0, other = 0, adminId = 0, managerId = 0, bobId = 0, managers = 0, auditors = 0;
};

}  // namespace zulvas_test

// Fixture of the directory tests: one tenant "C1" with an administrator ("root"), an ordinary user ("bob") and a
// caller builder, on a fresh project-schema database; operations are called on the service with their outputs
// gathered into one value.
#pragma once

#include "core/vyrn_common.h"
#include "org/vyrn_org_service.h"
#include "support/org_support.h"
#include "support/test_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace zulvas_test {

struct OrgReply {
    QJsonObject data;
    QString err;
    int status = 0;
};

class DirectoryTest : public OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        tenant = seed.tenant(QStringLiteral("C1"));
        adminId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        bobId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("bob"));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    AuthUser callerFor(qint64 userId, const QString& username, const QString& role = QStringLiteral("user")) const
    {
        AuthUser u;
        u.userId = userId;
        u.tenantId = tenant;
        u.corpId = QStringLiteral("C1");
        u.username = username;
        u.role = role;
        return u;
    }
    AuthUser admin() const { return callerFor(adminId, QStringLiteral("root"), QStringLiteral("admin")); }

    using Op = QJsonObject (VyrnOrgService::*)(const AuthUser&, const QJsonObject&, QString*, int*) const;
    OrgReply run(Op op, const QJsonObject& body, const AuthUser& caller)
    {
        OrgReply r;
        VyrnOrgService service(config, db());
        r.data = (service.*op)(caller, body, &r.err, &r.status);
        return r;
    }
    OrgReply run(Op op, const QJsonObject& body) { return run(op, body, admin()); }

    qint64 count(const QString& sql, const QVariantList& values = {}) { return seed.count(sql, values); }
    QVariant value(const QString& sql, const QVariantList& values = {}) { return seed.exec(sql, values); }

    qint64 tenant = 0, adminId = 0, bobId = 0;
};

}  // namespace zulvas_test

// A multi-tenant node's project-schema database for the administration operations, with the callers they tell
// apart and a short way to run one operation.
#pragma once

#include "admin/vyrn_admin_service.h"
#include "support/org_support.h"
#include "support/test_json.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace admin_test {

// Supplies callers and a runner for tests that call VyrnAdminService directly. The two caller
// functions fill in an AuthUser by hand, without a sign-in, and run() hands one to a member
// function of a fresh service and gathers data, error and status in a Result.
inline AuthUser platformAdmin()
{
    AuthUser u;
    u.userId = 1;
    u.username = QStringLiteral("root");
    u.role = QStringLiteral("admin");
    u.plane = QStringLiteral("platform");
    return u;
}

// Leaves the plane at AuthUser's default, and that is what sets this caller apart from
// platformAdmin().
inline AuthUser tenantCaller(qint64 tenantId, const QString& corp, const QString& role = QStringLiteral("admin"))
{
    AuthUser u;
    u.userId = 9;
    u.tenantId = tenantId;
    u.corpId = corp;
    u.username = QStringLiteral("ta");
    u.role = role;
    return u;
}

using zulvas_test::compact;
using zulvas_test::json;

struct Result {
    QJsonObject data;
    QString err;
    int status = 0;
};

using Op = QJsonObject (VyrnAdminService::*)(const AuthUser&, const QJsonObject&, QString*, int*);

class AdminDbTest : public zulvas_test::OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        config.tenant.mode = QStringLiteral("multi");
        config.tenant.corpId = QStringLiteral("corp-a");
    }

    Result run(Op op, const AuthUser& caller, const QJsonObject& body)
    {
        Result r;
        // An operation that leaves the status alone must read as a success, which Result's own
        // default of 0 would not.
        r.status = 200;
        VyrnAdminService service(config, db());
        r.data = (service.*op)(caller, body, &r.err, &r.status);
        return r;
    }
    qint64 count(const QString& sql, const QVariantList& values = {}) { return seed.count(sql, values); }
    QVariant scalar(const QString& sql, const QVariantList& values = {}) { return seed.exec(sql, values); }
};

}  // namespace admin_test

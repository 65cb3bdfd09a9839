// Tenants on a multi-tenant node: creation with its quota and the rows the schema seeds, refusals that leave
// nothing behind, rename, disable and re-enable, the soft delete and the list.
#include "admin_fixture.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace {

using admin_test::AdminDbTest;
using admin_test::compact;
using admin_test::json;
using admin_test::platformAdmin;
using admin_test::Result;
using admin_test::tenantCaller;
using S = VyrnAdminService;

class Tenants : public AdminDbTest {
protected:
    qint64 tenants() { return count(QStringLiteral("SELECT COUNT(*) FROM tenant_corp")); }
    qint64 quotaOf(const QString& corp)
    {
        return scalar(QStringLiteral("SELECT quota_bytes FROM tenant_storage_policy WHERE corp_id=?"), {corp})
            .toLongLong();
    }
    Result create(const char* body) { return run(&S::tenantAdd, platformAdmin(), json(body)); }
};

TEST_F(Tenants, CreateSetsTheQuotaOnTheSeededPolicyRow)
{
    const Result r = create(R"({"id":"corp-b","storageQuotaBytes":"2147483648"})");
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(r.status, 200);
    const qint64 id = scalar(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id='corp-b'")).toLongLong();
    ASSERT_GT(id, 0);
    EXPECT_EQ(r.data, json(QStringLiteral(R"({"id":"corp-b","tenantId":"%1","corpId":"corp-b","name":"corp-b",)"
                                          R"("enabled":true,"storageQuotaBytes":"2147483648"})")
                               .arg(id)
                               .toUtf8()
                               .constData()));
    EXPECT_EQ(scalar(QStringLiteral("SELECT status || '/' || name FROM tenant_corp WHERE id=?"), {id}).toString(),
              QStringLiteral("0/corp-b"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tenant_storage_policy WHERE tenant_id=? AND corp_id='corp-b' "
                                   "AND quota_bytes=2147483648"),
                    {id}),
              1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_policy WHERE tenant_id=?"), {id}), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tenant_module_capability WHERE tenant_id=?"), {id}), 5);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_alert_policy WHERE tenant_id=?"), {id}), 2);

    // A name of its own, and a quota given as a number.
    const Result named = create(R"({"corpId":"corp-c","name":"Corp C","storageQuotaBytes":4096})");
    ASSERT_TRUE(named.err.isEmpty()) << named.err.toStdString();
    EXPECT_EQ(named.data.value("name").toString(), QStringLiteral("Corp C"));
    EXPECT_EQ(quotaOf(QStringLiteral("corp-c")), 4096);
}

TEST_F(Tenants, CreateRefusalsWriteNothing)
{
    seed.tenant(QStringLiteral("corp-live"));
    seed.tenant(QStringLiteral("corp-deleted"), 1);
    ASSERT_TRUE(seed.error().isEmpty());
    struct Case {
        const char* body;
        const char* err;
        int status;
    } cases[] = {
        {R"({"corpId":"","storageQuotaBytes":5})", "bad_tenant_request", 400},
        {R"({"storageQuotaBytes":5})", "bad_tenant_request", 400},
        {R"({"corpId":"corp-n","name":"","storageQuotaBytes":5})", "bad_tenant_request", 400},
        {R"({"corpId":"corp-n"})", "bad_tenant_request", 400},
        {R"({"corpId":"corp-n","storageQuotaBytes":0})", "bad_tenant_request", 400},
        {R"({"corpId":"corp-n","storageQuotaBytes":-1})", "bad_tenant_request", 400},
        {R"({"corpId":"corp-n","storageQuotaBytes":null})", "bad_tenant_request", 400},
        {R"({"corpId":"corp-n","storageQuotaBytes":"12x"})", "bad_tenant_request", 400},
        {R"({"corpId":"corp-live","storageQuotaBytes":5})", "tenant_exists", 409},
        {R"({"corpId":"corp-deleted","storageQuotaBytes":5})", "tenant_exists", 409},
    };
    const qint64 before = tenants();
    const qint64 policies = count(QStringLiteral("SELECT COUNT(*) FROM tenant_storage_policy"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Result r = create(c.body);
        EXPECT_EQ(r.err, QString::fromLatin1(c.err));
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.data.isEmpty());
    }
    EXPECT_EQ(tenants(), before);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tenant_storage_policy")), policies);
    // The refused duplicate left the tenant as it was, and the connection has no transaction left open.
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM tenant_corp WHERE corp_id='corp-deleted'")).toInt(), 1);
    EXPECT_TRUE(create(R"({"corpId":"corp-n","storageQuotaBytes":5})").err.isEmpty());
}

TEST_F(Tenants, AQuotaThatCannotBeSetTakesTheTenantBackWithIt)
{
    // Without the seeding trigger there is no policy row to set.
    seed.exec(QStringLiteral("DROP TRIGGER trg_tenant_storage_policy_seed"));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    const qint64 before = tenants();
    Result r = create(R"({"corpId":"corp-b","storageQuotaBytes":10})");
    EXPECT_EQ(r.err, QStringLiteral("tenant_storage_quota_insert_failed:storage_policy_not_seeded"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(tenants(), before);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_policy WHERE corp_id='corp-b'")), 0);

    // A quota statement that fails outright rolls the insert back the same way.
    seed.exec(QStringLiteral("CREATE TRIGGER test_quota_refused BEFORE UPDATE ON tenant_storage_policy "
                             "BEGIN SELECT RAISE(ABORT, 'quota_refused_by_test'); END"));
    seed.exec(QStringLiteral("CREATE TRIGGER test_policy_seed AFTER INSERT ON tenant_corp BEGIN "
                             "INSERT INTO tenant_storage_policy(corp_id, tenant_id, created_at, updated_at) "
                             "VALUES(NEW.corp_id, NEW.id, 1, 1); END"));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    r = create(R"({"corpId":"corp-b","storageQuotaBytes":10})");
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("tenant_storage_quota_insert_failed:"))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("quota_refused_by_test"))) << r.err.toStdString();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(tenants(), before);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tenant_storage_policy WHERE corp_id='corp-b'")), 0);
}

TEST_F(Tenants, UpdateRenamesSetsTheQuotaAndDecidesTheStatus)
{
    ASSERT_TRUE(create(R"({"corpId":"corp-b","storageQuotaBytes":100})").err.isEmpty());
    Result r = run(&S::tenantMod, platformAdmin(), json(R"({"corpId":"corp-b","name":"B","storageQuotaBytes":4096})"));
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(r.data, json(R"({"id":"corp-b","corpId":"corp-b","updated":true,"storageQuotaBytes":"4096"})"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT name FROM tenant_corp WHERE corp_id='corp-b'")).toString(),
              QStringLiteral("B"));
    EXPECT_EQ(quotaOf(QStringLiteral("corp-b")), 4096);

    // Only a JSON false disables; an update without "enabled" makes the tenant live, an empty name keeps the name.
    struct Case {
        const char* body;
        int status;
    } cases[] = {
        {R"({"corpId":"corp-b","enabled":false})", 1},
        {R"({"corpId":"corp-b"})", 0},
        {R"({"corpId":"corp-b","enabled":false,"name":""})", 1},
        {R"({"corpId":"corp-b","enabled":"false"})", 0},
        {R"({"corpId":"corp-b","enabled":false})", 1},
        {R"({"corpId":"corp-b","enabled":0})", 0},
        {R"({"corpId":"corp-b","enabled":null})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        r = run(&S::tenantMod, platformAdmin(), json(c.body));
        ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
        EXPECT_EQ(r.data, json(R"({"id":"corp-b","corpId":"corp-b","updated":true})"));
        EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM tenant_corp WHERE corp_id='corp-b'")).toInt(), c.status);
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT name FROM tenant_corp WHERE corp_id='corp-b'")).toString(),
              QStringLiteral("B"));
    EXPECT_EQ(quotaOf(QStringLiteral("corp-b")), 4096);
}

TEST_F(Tenants, UpdateRefusalsChangeNothing)
{
    ASSERT_TRUE(create(R"({"corpId":"corp-b","name":"Old","storageQuotaBytes":100})").err.isEmpty());
    struct Case {
        const char* body;
        const char* err;
        int status;
    } cases[] = {
        {R"({"name":"New"})", "bad_tenant_request", 400},
        {R"({"corpId":"  ","name":"New"})", "bad_tenant_request", 400},
        {R"({"corpId":"corp-b","name":"New","storageQuotaBytes":null})", "bad_tenant_request", 400},
        {R"({"corpId":"corp-b","name":"New","storageQuotaBytes":0})", "bad_tenant_request", 400},
        {R"({"corpId":"corp-b","name":"New","storageQuotaBytes":"x"})", "bad_tenant_request", 400},
        {R"({"corpId":"corp-b","name":"New","enabled":false,"storageQuotaBytes":-3})", "bad_tenant_request", 400},
        {R"({"corpId":"corp-none","name":"New"})", "tenant_not_found", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Result r = run(&S::tenantMod, platformAdmin(), json(c.body));
        EXPECT_EQ(r.err, QString::fromLatin1(c.err));
        EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tenant_corp WHERE corp_id='corp-none'")), 0);

    // The quota row gone: the rename in the same transaction goes back with the refusal.
    seed.exec(QStringLiteral("DELETE FROM tenant_storage_policy WHERE corp_id='corp-b'"));
    const Result r = run(&S::tenantMod, platformAdmin(),
                         json(R"({"corpId":"corp-b","name":"New","enabled":false,"storageQuotaBytes":5})"));
    EXPECT_EQ(r.err, QStringLiteral("tenant_storage_quota_update_failed:storage_policy_not_found"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(scalar(QStringLiteral("SELECT name || '/' || status FROM tenant_corp WHERE corp_id='corp-b'")).toString(),
              QStringLiteral("Old/0"));
}

TEST_F(Tenants, DeleteIsSoftRepeatableAndUndoneByAnUpdate)
{
    ASSERT_TRUE(create(R"({"corpId":"corp-b","name":"Kept","storageQuotaBytes":100})").err.isEmpty());
    seed.user(scalar(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id='corp-b'")).toLongLong(),
              QStringLiteral("corp-b"), QStringLiteral("u1"));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Result r = run(&S::tenantDel, platformAdmin(), json(R"({"corpId":"corp-b"})"));
        ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(compact(r.data), R"({"corpId":"corp-b","id":"corp-b","status":1})");
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM tenant_corp WHERE corp_id='corp-b'")).toInt(), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE corp_id='corp-b'")), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM tenant_storage_policy WHERE corp_id='corp-b'")), 1);

    const Result back = run(&S::tenantMod, platformAdmin(), json(R"({"corpId":"corp-b"})"));
    ASSERT_TRUE(back.err.isEmpty()) << back.err.toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT status || '/' || name FROM tenant_corp WHERE corp_id='corp-b'")).toString(),
              QStringLiteral("0/Kept"));

    Result r = run(&S::tenantDel, platformAdmin(), json(R"({"id":"corp-none"})"));
    EXPECT_EQ(r.err, QStringLiteral("tenant_not_found"));
    EXPECT_EQ(r.status, 404);
    r = run(&S::tenantDel, platformAdmin(), json(R"({"corpId":""})"));
    EXPECT_EQ(r.err, QStringLiteral("bad_tenant_request"));
    EXPECT_EQ(r.status, 400);
}

TEST_F(Tenants, SearchListsLiveTenantsInCorpOrderWithTheirQuotas)
{
    for (const char* body : {R"({"corpId":"zeta","name":"Zeta","storageQuotaBytes":"9007199254740993"})",
                             R"({"corpId":"alpha","name":"xa_by","storageQuotaBytes":10})",
                             R"({"corpId":"mid","name":"aXb","storageQuotaBytes":20})",
                             R"({"corpId":"gone","name":"a_b gone","storageQuotaBytes":30})"}) {
        ASSERT_TRUE(create(body).err.isEmpty()) << body;
    }
    ASSERT_TRUE(run(&S::tenantDel, platformAdmin(), json(R"({"corpId":"gone"})")).err.isEmpty());
    seed.exec(QStringLiteral("DELETE FROM tenant_storage_policy WHERE corp_id='mid'"));
    ASSERT_TRUE(seed.error().isEmpty());

    const auto corps = [](const Result& r) {
        QStringList out;
        for (const QJsonValue& v : r.data.value("rows").toArray())
            out << v.toObject().value("corpId").toString();
        return out.join(QLatin1Char(','));
    };
    struct Case {
        const char* body;
        const char* corps;
        int total;
    } cases[] = {
        {"{}", "alpha,mid,zeta", 3},
        {R"({"includeDisabled":true})", "alpha,gone,mid,zeta", 4},
        {R"({"includeDisabled":"true"})", "alpha,mid,zeta", 3},
        {R"({"kw":"a_b"})", "alpha", 1},
        {R"({"kw":"a_b","includeDisabled":true})", "alpha,gone", 2},
        {R"({"kw":"%"})", "", 0},
        {R"({"keyword":"ZET"})", "zeta", 1},
        {R"({"kw":"zzz","keyword":"alpha"})", "", 0},
        {R"({"kw":true,"keyword":"alpha"})", "alpha", 1},
        {R"({"pageIdx":1,"pageRow":2})", "zeta", 3},
        {R"({"pageIdx":5,"pageRow":2})", "", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const Result r = run(&S::tenantSrh, platformAdmin(), json(c.body));
        ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
        EXPECT_EQ(corps(r), QString::fromLatin1(c.corps));
        EXPECT_EQ(r.data.value("total").toInt(), c.total);
    }

    const Result all = run(&S::tenantSrh, platformAdmin(), json(R"({"includeDisabled":true,"pageRow":2})"));
    EXPECT_EQ(all.data.value("pageCnt").toInt(), 2);
    EXPECT_EQ(all.data.value("pageRow").toInt(), 2);
    EXPECT_EQ(all.data.value("pageIdx").toInt(), 0);
    const QJsonObject gone = run(&S::tenantSrh, platformAdmin(), json(R"({"includeDisabled":true,"kw":"gone"})"))
                                 .data.value("rows")
                                 .toArray()
                                 .at(0)
                                 .toObject();
    EXPECT_FALSE(gone.value("enabled").toBool(true));
    EXPECT_EQ(gone.value("status"), QJsonValue(1));

    const QJsonArray rows = run(&S::tenantSrh, platformAdmin(), json("{}")).data.value("rows").toArray();
    ASSERT_EQ(rows.size(), 3);
    const QJsonObject zeta = rows.at(2).toObject();
    const qint64 zetaId = scalar(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id='zeta'")).toLongLong();
    EXPECT_EQ(zeta.value("id").toString(), QStringLiteral("zeta"));
    EXPECT_EQ(zeta.value("tenantId"), QJsonValue(QString::number(zetaId)));
    EXPECT_EQ(zeta.value("name").toString(), QStringLiteral("Zeta"));
    EXPECT_EQ(zeta.value("storageQuotaBytes"), QJsonValue(QStringLiteral("9007199254740993")));
    EXPECT_EQ(zeta.value("status"), QJsonValue(0));
    EXPECT_TRUE(zeta.value("enabled").toBool());
    EXPECT_TRUE(zeta.value("createdAt").isDouble());
    EXPECT_GT(zeta.value("updatedAt").toDouble(), 1.6e9);
    EXPECT_EQ(rows.at(1).toObject().value("storageQuotaBytes"), QJsonValue(QStringLiteral("0")));

    for (const char* body : {R"({"pageIdx":-1})", R"({"pageRow":0})", R"({"pageRow":501})"}) {
        SCOPED_TRACE(body);
        const Result r = run(&S::tenantSrh, platformAdmin(), json(body));
        EXPECT_TRUE(r.err.startsWith(QStringLiteral("bad_page_"))) << r.err.toStdString();
        EXPECT_EQ(r.status, 400);
    }
}

TEST_F(Tenants, OnlyThePlatformAdministratorOfAMultiNode)
{
    const qint64 a = seed.tenant(QStringLiteral("corp-a"));
    ASSERT_TRUE(seed.error().isEmpty());
    const admin_test::Op ops[] = {&S::tenantAdd, &S::tenantMod, &S::tenantDel, &S::tenantSrh};
    const QJsonObject body = json(R"({"corpId":"corp-a","name":"Taken","storageQuotaBytes":5,"enabled":false})");
    struct Case {
        const char* name;
        const char* mode;
        AuthUser caller;
    } cases[] = {
        {"tenant admin of a multi node", "multi", tenantCaller(a, QStringLiteral("corp-a"))},
        {"tenant admin of a single node", "single", tenantCaller(a, QStringLiteral("corp-a"))},
        {"platform-plane admin of a single node", "single", platformAdmin()},
    };
    for (const Case& c : cases) {
        config.tenant.mode = QString::fromLatin1(c.mode);
        for (const admin_test::Op op : ops) {
            SCOPED_TRACE(c.name);
            const Result r = run(op, c.caller, body);
            EXPECT_EQ(r.err, QStringLiteral("permission_denied"));
            EXPECT_EQ(r.status, 403);
        }
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT name || '/' || status FROM tenant_corp WHERE corp_id='corp-a'")).toString(),
              QStringLiteral("corp-a/0"));
}

TEST_F(Tenants, StatementFailuresAnswer500WithTheirCodes)
{
    struct Case {
        admin_test::Op op;
        const char* body;
        const char* prefix;
    } cases[] = {
        {&S::tenantAdd, R"({"corpId":"x","storageQuotaBytes":5})", "tenant_insert_begin_failed:"},
        {&S::tenantMod, R"({"corpId":"x"})", "tenant_update_begin_failed:"},
        {&S::tenantDel, R"({"corpId":"x"})", "tenant_delete_failed:"},
        {&S::tenantSrh, "{}", "tenant_count_failed:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        // A handle without a driver: every statement and every transaction fails.
        VyrnAdminService service(config, QSqlDatabase());
        QString err;
        int status = 200;
        const QJsonObject out = (service.*c.op)(platformAdmin(), json(c.body), &err, &status);
        EXPECT_TRUE(err.startsWith(QString::fromLatin1(c.prefix))) << err.toStdString();
        EXPECT_EQ(status, 500);
        EXPECT_TRUE(out.isEmpty());
    }
    // The page query fails on its own when the policy table cannot be read.
    seed.exec(QStringLiteral("ALTER TABLE tenant_storage_policy RENAME TO tenant_storage_policy_moved"));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    const Result r = run(&S::tenantSrh, platformAdmin(), json("{}"));
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("tenant_query_failed:"))) << r.err.toStdString();
    EXPECT_EQ(r.status, 500);
}

}  // namespace

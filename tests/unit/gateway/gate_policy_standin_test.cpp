// The access-policy, rate-limit and alert services as the gate and the background jobs call them in this build:
// their input checks, their "no rules" answers and the corp lookup.
#include "alerts/vyrn_alert_service.h"
#include "policy/vyrn_access_policy.h"
#include "policy/vyrn_rate_limit.h"

#include "unit/auth/session_fixture.h"

namespace {

// Each test builds the service it needs straight from the fixture's config and db() and calls it
// directly, with no gate or HTTP in between. A refusal is read from the return value and the text
// left in err, and for the supervision calls from a status as well. No rule rows are inserted, so
// the successes are the answers given without rules. The disabled and the enabled supervision
// service are built on either side of the config change.
class PolicyStandInTest : public IdentityDbTest {};

TEST_F(PolicyStandInTest, AccessDecisionsAndCorpLookup)
{
    const qint64 tenantId = addTenant(QStringLiteral("C1"));
    // OFF has a tenant row, but one added with 1 as its second argument. The lookup below must
    // answer for it just as for NONE, which was never added.
    addTenant(QStringLiteral("OFF"), 1);
    VyrnPolicyService policy(config, db());
    QJsonObject result;
    QString err;
    EXPECT_FALSE(policy.evaluateAccess(0, {}, &result, &err));
    EXPECT_EQ(err, QStringLiteral("missing_tenant_id"));
    ASSERT_TRUE(policy.evaluateAccess(tenantId, {}, &result, &err));
    EXPECT_EQ(result, VyrnPolicyService::defaultAllowDecision());
    EXPECT_EQ(result.value("reason").toString(), QStringLiteral("default_allow"));

    struct Case {
        const char* corp;
        const char* err;
    } cases[] = {{"", "missing_corp_id"}, {"  ", "missing_corp_id"}, {"OFF", "corp_not_found"}, {"NONE", "corp_not_found"}};
    for (const Case& c : cases) {
        // Without this a text left by the previous row could pass for this one: the first two rows
        // expect the same error.
        err.clear();
        EXPECT_FALSE(policy.evaluateAccessForCorp(QString::fromLatin1(c.corp), {}, &result, &err)) << c.corp;
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.corp;
    }
    qint64 seenTenant = 0;
    VyrnPolicyService::setEvaluatorForTesting([&seenTenant](qint64 t, const QJsonObject&, QJsonObject* r, QString*) {
        seenTenant = t;
        *r = QJsonObject{{"matched", true}};
        return true;
    });
    EXPECT_TRUE(policy.evaluateAccessForCorp(QStringLiteral("C1"), {}, &result, &err));
    // The evaluator is static state and holds a reference to the local seenTenant, so it has to go
    // before this scope ends.
    VyrnPolicyService::setEvaluatorForTesting({});
    EXPECT_EQ(seenTenant, tenantId);

    // With the table gone the query itself fails, which must not look like an unknown corp.
    run(QStringLiteral("ALTER TABLE tenant_corp RENAME TO tenant_corp_moved"));
    EXPECT_FALSE(policy.evaluateAccessForCorp(QStringLiteral("C1"), {}, &result, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("tenant_lookup_failed:"))) << err.toStdString();
}

TEST_F(PolicyStandInTest, RequestLimitInputChecksAndCleanup)
{
    VyrnRateLimitService limiter(config, db());
    AuthUser caller;
    QString err;
    qint64 wait = -1;
    EXPECT_FALSE(limiter.consumeUserRequest(caller, QStringLiteral("upload"), &err, &wait));
    EXPECT_EQ(err, QStringLiteral("missing_tenant_id"));
    caller.tenantId = 4;
    EXPECT_TRUE(limiter.consumeUserRequest(caller, QStringLiteral("upload"), &err, &wait)) << "no rule: not counted";

    // Starting at -1 makes the 0 below prove that cleanup wrote the count.
    int count = -1;
    EXPECT_TRUE(limiter.cleanup(100, &count, &err));
    EXPECT_EQ(count, 0);

    // The code counts alone or followed by a colon and a wait; a longer word or the code after
    // another prefix does not.
    EXPECT_TRUE(isRateLimitedError(QStringLiteral("policy_rate_limited")));
    EXPECT_TRUE(isRateLimitedError(QStringLiteral("policy_rate_limited:1500")));
    EXPECT_FALSE(isRateLimitedError(QStringLiteral("policy_rate_limited_x")));
    EXPECT_FALSE(isRateLimitedError(QStringLiteral("rate_limit_tx_begin_failed:policy_rate_limited")));
}

TEST_F(PolicyStandInTest, AlertPassAndSupervisionSync)
{
    VyrnAlertService alerts(config, db());
    QString err;
    EXPECT_EQ(alerts.evaluateNewEvents(500, &err), 0);

    int status = 0;
    VyrnSupervisionService off(config, db());
    EXPECT_EQ(off.autoSync(QJsonObject{{"automatic", true}}, &err, &status),
              (QJsonObject{{"skipped", true}, {"reason", "supervision_sync_disabled"}}));
    EXPECT_EQ(status, 200);

    // Enabled on a node that supervises nobody: the pass is refused.
    config.supervision.sync.enabled = true;
    VyrnSupervisionService on(config, db());
    EXPECT_TRUE(on.autoSync(QJsonObject{{"automatic", true}}, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    EXPECT_EQ(status, 403);
}

}  // namespace

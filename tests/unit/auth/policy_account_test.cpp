// The account security policy row, its document, the update's validation table, SMS readiness and the
// authentication configuration document, on a database made from the project schema.
#include "auth/vyrn_account_policy.h"
#include "auth/vyrn_auth_config.h"

#include "unit/auth/session_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Reads and updates tenant C1's policy row through VyrnAuth and compares the returned documents,
// error codes and statuses with what the table holds. SetUp makes the tenant and an administrator;
// mod sends update bodies in that administrator's name, and column fetches the stored value by
// plain SQL, so a refused update is seen to have left the row alone. SMS readiness depends on
// app_user rows and on config, which the tests change before they call auth() again.
class AccountPolicyTest : public IdentityDbTest {
protected:
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        tenantId = addTenant(QStringLiteral("C1"));
        // The row matters beyond its id: root is active and has no mobile number, so it counts as
        // one missing number in the SMS readiness figures.
        admin.userId = addUser(tenantId, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        admin.tenantId = tenantId;
        admin.corpId = QStringLiteral("C1");
        admin.role = QStringLiteral("admin");
    }

    QJsonObject mod(const QJsonObject& body, QString* err, int* status)
    {
        VyrnAuth a = auth();
        return a.accountPolicyMod(admin, body, err, status);
    }
    QJsonObject mod(const char* json, QString* err, int* status)
    {
        // Text that does not parse becomes an empty object here, so a typo in a test body reaches
        // the service as an update without fields, not as a parse error.
        return mod(QJsonDocument::fromJson(QByteArray(json)).object(), err, status);
    }
    qint64 column(const char* name)
    {
        // A column name cannot be bound as a parameter, so it is pasted into the statement. A NULL
        // column reads as 0 through toLongLong.
        return scalar(QStringLiteral("SELECT %1 FROM account_policy WHERE corp_id='C1'").arg(QLatin1String(name)))
            .toLongLong();
    }

    qint64 tenantId = 0;
    AuthUser admin;
};

TEST_F(AccountPolicyTest, FirstReadCreatesTheRowWithDefaultsAndReturnsTheWholeDocument)
{
    // With the row gone, the read has to take the path that creates it; the tenant_id check below
    // shows that the new row is tied to its tenant.
    run(QStringLiteral("DELETE FROM account_policy"));
    QString err;
    int status = 0;
    const QJsonObject doc = auth().readAccountPolicy(QStringLiteral("C1"), &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT tenant_id FROM account_policy WHERE corp_id='C1'")).toLongLong(), tenantId);
    EXPECT_EQ(doc.value("passwordMinLen").toInt(), 8);
    EXPECT_EQ(doc.value("passwordComplexity").toString(), QStringLiteral("basic"));
    EXPECT_EQ(doc.value("failedLoginLimit").toInt(), 5);
    EXPECT_EQ(doc.value("lockoutSeconds").toInt(), 900);
    // The default of -1 tells a missing key from a stored zero: an absent field would read as -1
    // and fail.
    for (const char* zero : {"passwordMaxAgeDays", "accountValidDays", "idleSessionTimeoutSeconds",
                             "inactiveAccountDays", "concurrentSessionLimit"})
        EXPECT_EQ(doc.value(QLatin1String(zero)).toInt(-1), 0) << zero;
    // The default is the opposite of the expected value, so a missing key fails here as well.
    EXPECT_FALSE(doc.value("forceInitialPasswordChange").toBool(true));
    EXPECT_EQ(doc.value("supportedComplexities").toArray(),
              (QJsonArray{QStringLiteral("none"), QStringLiteral("basic"), QStringLiteral("strong")}));
    EXPECT_EQ(doc.value("enforcement").toObject().size(), 10);
    const QJsonObject readiness = doc.value("smsReadiness").toObject();
    EXPECT_FALSE(readiness.value("providerConfigured").toBool(true));
    EXPECT_EQ(readiness.value("reasons").toArray().first().toString(), QStringLiteral("sms_provider_not_ready"));
}

TEST_F(AccountPolicyTest, EnsureBackfillsANullTenantAndRefusesAnotherTenantsRow)
{
    // Rows of older databases: the identity triggers of the current schema would refuse to write them.
    for (const QVariant& name : [this] {
             // The names are collected into a list before the first DROP, so no trigger is removed
             // while the query is still walking sqlite_master.
             QVariantList names;
             QSqlQuery q = run(QStringLiteral(
                 "SELECT name FROM sqlite_master WHERE type='trigger' AND tbl_name='account_policy'"));
             while (q.next())
                 names << q.value(0);
             return names;
         }())
        run(QStringLiteral("DROP TRIGGER %1").arg(name.toString()));
    // A missing tenant id can be filled in from the corp id, so ensureAccountPolicy repairs the
    // row and reports the id it wrote.
    run(QStringLiteral("UPDATE account_policy SET tenant_id=NULL WHERE corp_id='C1'"));
    QString err;
    qint64 id = 0;
    EXPECT_TRUE(auth().ensureAccountPolicy(QStringLiteral("C1"), &id, &err)) << err.toStdString();
    EXPECT_EQ(id, tenantId);
    EXPECT_EQ(column("tenant_id"), tenantId);

    // 999 is a definite but different owner. Overwriting it would hand the row to another tenant,
    // so this is a 409 conflict and not a repair.
    run(QStringLiteral("UPDATE account_policy SET tenant_id=999 WHERE corp_id='C1'"));
    int status = 0;
    EXPECT_TRUE(auth().readAccountPolicy(QStringLiteral("C1"), &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("account_policy_tenant_mismatch"));
    EXPECT_EQ(status, 409);
    EXPECT_TRUE(auth().readAccountPolicy(QStringLiteral("NOPE"), &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("tenant_not_found"));
    EXPECT_EQ(status, 404);
}

TEST_F(AccountPolicyTest, UpdateValidationTable)
{
    // Each row names the column to read back and the value it must then hold; for refusals that is
    // the value before the call. When both spellings are sent, the camelCase one wins: 60 is
    // stored, not 120. One bad field stops the whole update: the unsupported history count keeps
    // the valid minimum length of 10 from being stored. The complexity rows read password_min_len
    // because column returns numbers only.
    struct Case {
        const char* body;
        const char* code;  // empty: accepted
        int status;
        const char* column;
        qint64 stored;
    } cases[] = {
        {R"({"passwordMinLen":7})", "bad_passwordMinLen", 400, "password_min_len", 8},
        {R"({"password_min_len":" 12 "})", "", 200, "password_min_len", 12},
        {R"({"passwordMinLen":12.5})", "", 200, "password_min_len", 8},  // other kinds store the range minimum
        {R"({"lockoutSeconds":60,"lockout_seconds":120})", "", 200, "lockout_seconds", 60},
        {R"({"failedLoginLimit":"abc"})", "", 200, "failed_login_limit", 0},
        {R"({"lockoutSeconds":1e12})", "", 200, "lockout_seconds", 0},  // beyond 32 bits: another kind
        {R"({"lockoutSeconds":"86401"})", "bad_lockoutSeconds", 400, "lockout_seconds", 900},
        {R"({"failedLoginLimit":101})", "bad_failedLoginLimit", 400, "failed_login_limit", 5},
        {R"({"concurrentSessionLimit":"1001"})", "bad_concurrentSessionLimit", 400, "concurrent_session_limit", 0},
        {R"({"idleSessionTimeoutSeconds":true})", "", 200, "idle_session_timeout_seconds", 0},
        {R"({"captchaEnabled":"yes"})", "", 200, "captcha_enabled", 1},
        {R"({"passwordComplexity":"Strong"})", "bad_passwordComplexity", 400, "password_min_len", 8},
        {R"({"password_complexity":" strong "})", "", 200, "password_min_len", 8},
        {R"({"corpId":"C1"})", "no_policy_changes", 400, "password_min_len", 8},
        {R"({"passwordHistoryCount":3,"passwordMinLen":10})", "unsupported_password_history_policy", 400,
         "password_min_len", 8},
        {R"({"smsEnabled":true})", "sms_provider_not_ready", 409, "sms_enabled", 0},
        {R"({"corpId":"OTHER","passwordMinLen":10})", "permission_denied", 403, "password_min_len", 8},
    };
    for (const Case& c : cases) {
        // Accepted rows change the policy, so each case starts again from known values. Otherwise
        // the 1e12 case would leave lockout_seconds at 0 and the refused "86401" after it would
        // not find 900. concurrent_session_limit is not listed because its only case is refused
        // and the default 0 stays.
        run(QStringLiteral("UPDATE account_policy SET password_min_len=8, failed_login_limit=5, lockout_seconds=900, "
                           "idle_session_timeout_seconds=0, captcha_enabled=0, sms_enabled=0, "
                           "password_complexity='basic' WHERE corp_id='C1'"));
        // Declared inside the loop so that an accepted case, which expects an empty code, cannot
        // see the error of the case before it.
        QString err;
        int status = 0;
        const QJsonObject out = mod(c.body, &err, &status);
        EXPECT_EQ(err, QString::fromLatin1(c.code)) << c.body;
        EXPECT_EQ(status, c.status) << c.body;
        EXPECT_EQ(column(c.column), c.stored) << c.body;
        if (!*c.code) {
            EXPECT_TRUE(out.value("updated").toBool()) << c.body;
        }
    }
    // The last case is refused, so this reads the value of the last reset; what the " strong "
    // case stored has been overwritten by then.
    EXPECT_EQ(scalar(QStringLiteral("SELECT password_complexity FROM account_policy")).toString(),
              QStringLiteral("basic"));
}

TEST_F(AccountPolicyTest, SmsSwitchNeedsProviderAndEveryActiveMobile)
{
    config.auth.sms.enabled = true;  // devLog counts as configured
    addUser(tenantId, QStringLiteral("C1"), QStringLiteral("nomobile"));
    // Status 1 is a disabled account. It has no mobile either, but must not hold up the switch.
    addUser(tenantId, QStringLiteral("C1"), QStringLiteral("off"), QStringLiteral("user"), QString(), 1);
    QString err;
    int status = 0;
    QJsonObject out = mod(R"({"smsEnabled":true})", &err, &status);
    EXPECT_EQ(err, QStringLiteral("sms_active_user_mobile_missing"));
    EXPECT_EQ(status, 409);
    // A refusal carries the readiness details and nothing else, so the caller can show what is
    // missing without mistaking the answer for a policy document.
    EXPECT_EQ(out.keys(), QStringList{QStringLiteral("smsReadiness")});
    EXPECT_EQ(out.value("smsReadiness").toObject().value("missingMobileCount").toInt(), 2);  // root and nomobile
    EXPECT_EQ(column("sms_enabled"), 0);

    // Both active accounts get a number, the same one, which readiness accepts. The disabled
    // account still has none.
    run(QStringLiteral("UPDATE app_user SET mobile='+8613812345678' WHERE status=0"));
    err.clear();
    // The switch also accepts the snake_case key and the string "1" as true.
    out = mod(R"({"sms_enabled":"1"})", &err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();
    EXPECT_TRUE(out.value("smsEnabled").toBool());
    EXPECT_EQ(out.value("smsReadiness").toObject().value("activeAccountCount").toInt(), 2);
    EXPECT_TRUE(out.value("smsReadiness").toObject().value("canEnable").toBool());

    // Turning SMS off is accepted as a plain update and returns the stored flag to 0.
    out = mod(R"({"smsEnabled":false})", &err, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(column("sms_enabled"), 0);
}

TEST_F(AccountPolicyTest, ReadinessCountsOnlyActiveAccounts)
{
    addUser(tenantId, QStringLiteral("C1"), QStringLiteral("e164"), QStringLiteral("user"), QStringLiteral("+12345678"));
    addUser(tenantId, QStringLiteral("C1"), QStringLiteral("short"), QStringLiteral("user"), QStringLiteral("12345"));
    addUser(tenantId, QStringLiteral("C1"), QStringLiteral("blank"), QStringLiteral("user"), QStringLiteral("  "));
    addUser(tenantId, QStringLiteral("C1"), QStringLiteral("gone"), QStringLiteral("user"), QString(), 2);
    QString err;
    // Of five accounts "gone" has status 2 and is left out. The other four split into two missing
    // (root, blank), one invalid ("12345") and one usable ("+12345678"), which gives 4, 2 and 1.
    // The provider is not configured yet either, so canEnable has two reasons to be false.
    const QJsonObject r = auth().smsReadiness(QStringLiteral("C1"), &err);
    EXPECT_EQ(r.value("activeAccountCount").toInt(), 4);
    EXPECT_EQ(r.value("missingMobileCount").toInt(), 2);  // root (NULL) and blank
    EXPECT_EQ(r.value("invalidMobileCount").toInt(), 1);
    EXPECT_FALSE(r.value("canEnable").toBool(true));

    const qint64 empty = addTenant(QStringLiteral("EMPTY"));
    Q_UNUSED(empty);
    // Set only now, so that the empty tenant is judged with a provider in place. With no active
    // accounts no number can be missing, and nothing speaks against enabling.
    config.auth.sms.enabled = true;
    const QJsonObject e = auth().smsReadiness(QStringLiteral("EMPTY"), &err);
    EXPECT_EQ(e.value("activeAccountCount").toInt(-1), 0);
    EXPECT_TRUE(e.value("canEnable").toBool());
    EXPECT_TRUE(e.value("reasons").toArray().isEmpty());
}

TEST_F(AccountPolicyTest, ReadRouteOperationChecksTheAdministrator)
{
    QString err;
    int status = 0;
    // A copy with only the role changed: corp and tenant still match, so the 403 can come only
    // from the missing administrator role.
    AuthUser user = admin;
    user.role = QStringLiteral("user");
    VyrnAuth a = auth();
    EXPECT_TRUE(a.accountPolicy(user, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    EXPECT_EQ(status, 403);

    AuthUser noCorp = admin;
    noCorp.corpId.clear();  // single mode falls back to the node's corp, which is not the caller's own
    EXPECT_TRUE(a.accountPolicy(noCorp, &err, &status).isEmpty());
    EXPECT_EQ(status, 403);

    // Clears the code of the refused calls, which would otherwise be printed as the reason if the
    // next check failed.
    err.clear();
    const QJsonObject doc = a.accountPolicy(admin, &err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(doc.value("corpId").toString(), QStringLiteral("C1"));
}

TEST_F(AccountPolicyTest, AuthenticationConfigurationDocument)
{
    AuthUser user = admin;
    user.corpId.clear();  // single mode: the configured tenant
    QString err;
    int status = 0;
    const QJsonObject doc = auth().authConfiguration(user, &err, &status);
    // Stops the test on failure, because every check below reads the document.
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(doc.value("corpId").toString(), QStringLiteral("C1"));
    EXPECT_EQ(doc.value("mfa").toObject().value("methods").toArray(), QJsonArray{QStringLiteral("devLog")});
    EXPECT_EQ(doc.value("accountSecurity").toObject().size(), 6);
    EXPECT_TRUE(doc.value("passwordPolicy").toObject().value("forceInitialPasswordChange").isBool());
    EXPECT_EQ(doc.value("states").toArray().size(), 10);
    EXPECT_FALSE(doc.contains("smsReadiness"));

    // In multi mode there is no configured tenant to fall back on, so the same user without a corp
    // id is now a bad request. The change takes effect because auth() is called again afterwards.
    config.tenant.mode = QStringLiteral("multi");
    EXPECT_TRUE(auth().authConfiguration(user, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("missing_corp_id"));
    EXPECT_EQ(status, 400);
}

}  // namespace

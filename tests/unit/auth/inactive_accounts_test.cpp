// Inactive-account disabling on a database made from the project schema: who is disabled at the edge of the
// policy's days, what a disabled account loses (sessions) and leaves behind (one audit row), a user listed under
// two policy rows, and the failures that end the pass with the work before them kept.
#include "auth/vyrn_inactive_accounts.h"

#include "unit/auth/session_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Plants users with chosen login and creation times, runs auth().disableInactiveAccounts() and
// reads the tables back. The pass returns how many accounts it disabled, or -1 with a code in err.
// Row times hang on the now taken in SetUp, while the pass reads a clock of its own. The failure
// tests break the schema with triggers, a changed row or a renamed table, and they rely on the
// order of work for one account: disable it, revoke its sessions, write the audit row.
constexpr qint64 kDay = 86400;

class InactiveAccounts : public IdentityDbTest {
protected:
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        now = QDateTime::currentSecsSinceEpoch();
        tenantId = addTenant(QStringLiteral("C1"));
    }

    // Only updates, so the corp must already have a policy row; the schema's trigger seeds one for
    // an active tenant. It changes every row of the corp, which matters to the test with two rows.
    void setDays(int days, const QString& corpId = QStringLiteral("C1"))
    {
        run(QStringLiteral("UPDATE account_policy SET inactive_account_days=? WHERE corp_id=?"), {days, corpId});
    }
    // A user of tenant C1 with the given last login (NULL: never signed in) and creation time.
    qint64 user(const QString& name, const QVariant& lastLoginAt, qint64 createdAt)
    {
        const qint64 id = addUser(tenantId, QStringLiteral("C1"), name);
        // Runs after addUser so that the chosen times replace those of the insert. An empty
        // QVariant is stored as NULL, which the pass treats differently from a stored 0.
        run(QStringLiteral("UPDATE app_user SET last_login_at=?, created_at=? WHERE id=?"), {lastLoginAt, createdAt, id});
        return id;
    }
    int statusOf(qint64 id) { return scalar(QStringLiteral("SELECT status FROM app_user WHERE id=?"), {id}).toInt(); }
    // Counts by user and event type, so audit rows of other users or events do not disturb the
    // number.
    int eventsFor(qint64 id)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='account.disabled.inactive' "
                                     "AND user_id=?"),
                      {id})
            .toInt();
    }
    int pass(QString* err)
    {
        // Clears the text of an earlier failed run, so that what a test reads in err belongs to
        // this pass.
        err->clear();
        return auth().disableInactiveAccounts(err);
    }
    // Triggers of the current schema that would refuse the older rows some tests need.
    void dropTriggersOn(const char* table)
    {
        // The names are collected first and dropped afterwards, so the schema is not changed while
        // a query is still stepping through sqlite_master. tbl_name is the table a trigger sits
        // on: a trigger on another table that merely writes to this one is not found and must be
        // dropped by name.
        QVariantList names;
        QSqlQuery q = run(QStringLiteral("SELECT name FROM sqlite_master WHERE type='trigger' AND tbl_name=?"),
                          {QString::fromLatin1(table)});
        while (q.next())
            names << q.value(0);
        for (const QVariant& name : names)
            run(QStringLiteral("DROP TRIGGER %1").arg(name.toString()));
    }

    qint64 now = 0;
    qint64 tenantId = 0;
};

TEST_F(InactiveAccounts, WhoIsDisabledAtTheEdgesOfThePolicy)
{
    setDays(90);
    // With 90 days the limit is 90 * 86400 = 7776000 seconds, and reaching it exactly is enough.
    // Without a login the creation time counts instead, so 91 days since creation disables. A
    // stored 0 never does, in either column: a last login of 0 does not fall back to the creation
    // time, although that account is 400 days old.
    const struct {
        const char* name;
        QVariant lastLoginAt;
        qint64 createdAt;
        bool disabled;
    } cases[] = {
        {"exactly-90-days", now - 90 * kDay, now - 400 * kDay, true},
        // The pass takes its own "now" a moment later, never earlier: a minute inside the window stays.
        {"a-minute-more-recent", now - 90 * kDay + 60, now - 400 * kDay, false},
        {"never-signed-in-old", QVariant(), now - 91 * kDay, true},
        {"never-signed-in-new", QVariant(), now, false},
        {"recent-login-old-account", now - kDay, now - 400 * kDay, false},
        {"created-at-zero", QVariant(), 0, false},
        {"last-login-zero", 0, now - 400 * kDay, false},
    };
    // Runs parallel to cases: ids[i] is the user made from cases[i], so the loop below can pair
    // them by index.
    QList<qint64> ids;
    for (const auto& c : cases)
        ids << user(QString::fromLatin1(c.name), c.lastLoginAt, c.createdAt);
    QString err;
    int expected = 0;
    for (const auto& c : cases)
        expected += c.disabled ? 1 : 0;
    // Two of the seven rows are marked disabled, so the pass must return 2.
    EXPECT_EQ(pass(&err), expected) << err.toStdString();
    for (int i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(statusOf(ids[i]), cases[i].disabled ? 1 : 0) << cases[i].name;
        EXPECT_EQ(eventsFor(ids[i]), cases[i].disabled ? 1 : 0) << cases[i].name;
    }
    EXPECT_EQ(pass(&err), 0) << "a second run right after finds nobody";
}

TEST_F(InactiveAccounts, NoDaysOrAnInactiveTenantDisablesNobodyAndPlatformAccountsAreNeverExamined)
{
    // Idle for 500 days, so any limit above 0 and up to 500 would catch this user. Only the limit
    // of 0 keeps the account active.
    const qint64 idle = user(QStringLiteral("idle"), now - 500 * kDay, now - 600 * kDay);
    const qint64 otherTenant = addTenant(QStringLiteral("C2"), /*status=*/1);
    const qint64 frozen = addUser(otherTenant, QStringLiteral("C2"), QStringLiteral("frozen"));
    run(QStringLiteral("UPDATE app_user SET last_login_at=? WHERE id=?"), {now - 500 * kDay, frozen});
    // The seeding trigger skips inactive tenants; a row of its own makes the tenant's status the only reason.
    run(QStringLiteral("INSERT INTO account_policy(corp_id, tenant_id, inactive_account_days, updated_at) "
                       "VALUES('C2', ?, 1, ?)"),
        {otherTenant, now});
    // Platform accounts live in a table of their own. This one has been idle just as long, and its
    // status must still be 0 after the pass.
    const qint64 platform = addPlatformAccount(QStringLiteral("ops"));
    run(QStringLiteral("UPDATE platform_account SET last_login_at=? WHERE id=?"), {now - 500 * kDay, platform});

    QString err;
    EXPECT_EQ(pass(&err), 0) << "C1 keeps its default of 0 days; " << err.toStdString();
    EXPECT_EQ(statusOf(idle), 0);
    EXPECT_EQ(statusOf(frozen), 0) << "a tenant whose status is not 0 is not examined";
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM platform_account WHERE id=?"), {platform}).toInt(), 0);
}

TEST_F(InactiveAccounts, DisabledAccountLosesItsSessionsAndLeavesOneAuditRow)
{
    setDays(2);
    const qint64 idle = user(QStringLiteral("idle"), now - 3 * kDay, now - 30 * kDay);
    // Open sessions do not make an account active. The pass goes by last_login_at, which stays
    // three days back, past the limit of 2.
    const VyrnIssuedSession first = mintTenantSession(idle, tenantId, QStringLiteral("C1"));
    const VyrnIssuedSession second = mintTenantSession(idle, tenantId, QStringLiteral("C1"));
    const qint64 lastActive = now - 3 * kDay;

    QString err;
    ASSERT_EQ(pass(&err), 1) << err.toStdString();
    EXPECT_EQ(statusOf(idle), 1);
    // Compared with >= because the pass stamps the row with its own, possibly later, time.
    EXPECT_GE(scalar(QStringLiteral("SELECT updated_at FROM app_user WHERE id=?"), {idle}).toLongLong(), now);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE user_id=? AND revoked_at IS NULL"), {idle})
                  .toInt(),
              0);
    // Checks the revocation from the caller's side too: both tokens must be refused, not just
    // marked in the table.
    for (const VyrnIssuedSession& s : {first, second}) {
        AuthUser who;
        QString bearerErr;
        EXPECT_FALSE(auth().authenticateBearer(bearer(s.token), &who, &bearerErr));
        EXPECT_FALSE(bearerErr.isEmpty());
    }

    QSqlQuery q = run(QStringLiteral("SELECT severity, corp_id, tenant_id, node_id, user_id, username, status, "
                                     "details_json FROM audit_event WHERE event_type='account.disabled.inactive'"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("warning"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("C1"));
    EXPECT_EQ(q.value(2).toLongLong(), tenantId) << "resolved from the corp id";
    EXPECT_EQ(q.value(3).toString(), QStringLiteral("node-a"));
    EXPECT_EQ(q.value(4).toLongLong(), idle);
    EXPECT_EQ(q.value(5).toString(), QStringLiteral("idle"));
    EXPECT_EQ(q.value(6).toString(), QStringLiteral("disabled"));
    const QJsonObject details = QJsonDocument::fromJson(q.value(7).toString().toUtf8()).object();
    // The details hold the limit that was applied, 2, and not the 3 days the account was idle.
    EXPECT_EQ(details.value("inactiveDays").toInt(), 2);
    EXPECT_EQ(details.value("lastActiveAt").toInteger(), lastActive);
    EXPECT_FALSE(q.next()) << "one row only";
}

// The schema keeps one policy row per corp; older databases could hold a tenant row beside a corp-wide one
// (tenant_id NULL), and a user matching both must still be disabled and audited once.
TEST_F(InactiveAccounts, UserUnderTheTenantRowAndACorpWideRowIsDisabledOnce)
{
    // The triggers would refuse a policy row without a tenant. They go before the table is
    // rebuilt.
    dropTriggersOn("account_policy");
    run(QStringLiteral("DROP TRIGGER trg_tenant_account_policy_seed"));  // names the table being replaced
    // CREATE TABLE ... AS SELECT copies columns and rows but no constraints. Going through a
    // temporary copy therefore gives the same table under its old name, now able to hold a second
    // C1 row.
    run(QStringLiteral("CREATE TEMP TABLE policy_copy AS SELECT * FROM account_policy"));
    run(QStringLiteral("DROP TABLE account_policy"));
    run(QStringLiteral("CREATE TABLE account_policy AS SELECT * FROM policy_copy"));  // no UNIQUE(corp_id)
    // Must come before the insert: it updates by corp, so run later it would also turn the
    // corp-wide row's 3 days into 5.
    setDays(5);
    run(QStringLiteral("INSERT INTO account_policy(corp_id, tenant_id, password_min_len, password_complexity, "
                       "force_initial_password_change, password_max_age_days, failed_login_limit, lockout_seconds, "
                       "account_valid_days, idle_session_timeout_seconds, inactive_account_days, "
                       "concurrent_session_limit, captcha_enabled, sms_enabled, updated_at) "
                       "VALUES('C1', NULL, 8, 'basic', 0, 0, 5, 900, 0, 0, 3, 0, 0, 0, ?)"),
        {now});
    // Without two rows the rest would pass without testing the duplicate.
    ASSERT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM account_policy WHERE corp_id='C1'")).toInt(), 2);

    // The tenant row allows 5 days and the corp-wide row 3. Ten idle days match both rows, 4 match
    // only the corp-wide one and 2 match neither, so the pass must return 2 and not 3.
    const qint64 both = user(QStringLiteral("both"), now - 10 * kDay, now - 30 * kDay);
    const qint64 corpWideOnly = user(QStringLiteral("wide"), now - 4 * kDay, now - 30 * kDay);
    const qint64 neither = user(QStringLiteral("fresh"), now - 2 * kDay, now - 30 * kDay);
    QString err;
    EXPECT_EQ(pass(&err), 2) << err.toStdString();
    EXPECT_EQ(statusOf(both), 1);
    EXPECT_EQ(eventsFor(both), 1);
    EXPECT_EQ(statusOf(corpWideOnly), 1) << "qualifying under either row is enough";
    EXPECT_EQ(eventsFor(corpWideOnly), 1);
    EXPECT_EQ(statusOf(neither), 0);
}

TEST_F(InactiveAccounts, AuditFailureEndsThePassWithTheFirstUserDisabledAndTheRestLeftForTheNextRun)
{
    setDays(2);
    QList<qint64> ids;
    for (const char* name : {"a", "b", "c"})
        ids << user(QString::fromLatin1(name), now - 3 * kDay, now - 30 * kDay);
    // Every user gets a session, so that whichever one the pass takes first has something to
    // revoke.
    for (qint64 id : ids)
        mintTenantSession(id, tenantId, QStringLiteral("C1"));
    run(QStringLiteral("CREATE TRIGGER test_audit_broken BEFORE INSERT ON audit_event "
                       "BEGIN SELECT RAISE(ABORT, 'audit_disk_gone'); END"));

    QString err;
    // The result is -1 even though one account has been disabled by then: a failed pass does not
    // report its partial count.
    EXPECT_EQ(pass(&err), -1);
    EXPECT_TRUE(err.startsWith(QLatin1String("audit_insert_failed:"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String("audit_disk_gone"))) << err.toStdString();
    int disabled = 0;
    qint64 first = 0;
    // Finds out which user was taken instead of assuming an order among the candidates.
    for (qint64 id : ids) {
        if (statusOf(id) == 1) {
            ++disabled;
            first = id;
        }
    }
    ASSERT_EQ(disabled, 1) << "the pass stops at the first candidate";
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE user_id=? AND revoked_at IS NULL"),
                     {first})
                  .toInt(),
              0)
        << "its sessions were revoked before the audit write";
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM audit_event")).toInt(), 0);

    run(QStringLiteral("DROP TRIGGER test_audit_broken"));
    // Three candidates less the one disabled in the failed run leave 2.
    EXPECT_EQ(pass(&err), 2) << err.toStdString();
    for (qint64 id : ids)
        EXPECT_EQ(statusOf(id), 1);
    EXPECT_EQ(eventsFor(first), 0) << "an account already disabled is not audited again";
}

TEST_F(InactiveAccounts, FailuresBeforeAnyAccountIsExamined)
{
    setDays(2);
    const qint64 idle = user(QStringLiteral("idle"), now - 3 * kDay, now - 30 * kDay);

    // The policy row of the first tenant belongs to another tenant: its code ends the pass.
    dropTriggersOn("account_policy");
    // No tenant has this id, and the dropped triggers would have stood in the way of the update.
    // The right id is put back further down so that the next failure can be reached.
    run(QStringLiteral("UPDATE account_policy SET tenant_id=? WHERE corp_id='C1'"), {tenantId + 50});
    QString err;
    EXPECT_EQ(pass(&err), -1);
    EXPECT_EQ(err, QStringLiteral("account_policy_tenant_mismatch"));
    EXPECT_EQ(statusOf(idle), 0);
    run(QStringLiteral("UPDATE account_policy SET tenant_id=? WHERE corp_id='C1'"), {tenantId});

    // A session revoke that cannot run: the account stays disabled without an audit row.
    run(QStringLiteral("CREATE TRIGGER test_revoke_broken BEFORE UPDATE ON auth_session "
                       "BEGIN SELECT RAISE(ABORT, 'revoke_broken'); END"));
    // The session can still be made because the trigger fires on updates only. It is needed: a row
    // trigger does not fire when the revoke matches no row, and the pass would then succeed.
    mintTenantSession(idle, tenantId, QStringLiteral("C1"));
    EXPECT_EQ(pass(&err), -1);
    EXPECT_TRUE(err.startsWith(QLatin1String("inactive_account_session_revoke_failed:"))) << err.toStdString();
    EXPECT_EQ(statusOf(idle), 1);
    EXPECT_EQ(eventsFor(idle), 0);
    run(QStringLiteral("DROP TRIGGER test_revoke_broken"));

    // Comes last because the table is not renamed back. Without it the query that lists the
    // tenants fails, before any policy or user is read.
    run(QStringLiteral("ALTER TABLE tenant_corp RENAME TO tenant_corp_gone"));
    EXPECT_EQ(pass(&err), -1);
    EXPECT_TRUE(err.startsWith(QLatin1String("inactive_corp_query_failed:"))) << err.toStdString();
}

}  // namespace

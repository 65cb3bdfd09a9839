// Audit retention rules and legal holds through their operations: first read, update with its key precedence, slot
// claim and refusals, the selection rule; hold creation, release, search and the coverage rule.
#include "retention_fixture.h"
#include "support/test_json.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace retention_rules_test {

namespace {

using zulvas_test::json;

}  // namespace

// Adds two readers that the rule tests use to prove that something did or did not change: the
// whole policy table as one string, and the number of audit events of a type. Neither filters by
// tenant, so a stray write to another tenant's rows shows up too.
class RetentionRules : public RetentionTest {
protected:
    QString policyTable()
    {
        return column("SELECT tenant_id || ':' || category || '/' || severity || '/' || sensitivity_level || '=' || "
                      "retention_days FROM audit_retention_policy ORDER BY id")
            .join(' ');
    }
    int events(const char* type)
    {
        return scalar("SELECT COUNT(*) FROM audit_event WHERE event_type=?", {QString::fromLatin1(type)}).toInt();
    }
};

// The read is not free of writes: it inserts a default rule of 365 days for every category the
// tenant has no default for, and then returns the rows.
TEST_F(RetentionRules, FirstReadMakesTheThreeDefaultsAndLaterReadsWriteNothing)
{
    QString err;
    int status = 0;
    QJsonObject r = service().retentionPolicy(tenantAdmin(), &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(r.value("total").toInt(), 3);
    const QJsonArray rows = r.value("rows").toArray();
    QStringList categories;
    for (const QJsonValue& v : rows) {
        const QJsonObject row = v.toObject();
        categories << row.value("category").toString();
        // The id travels as text. A JSON number is a double, which is exact for whole numbers only
        // up to 2^53.
        EXPECT_TRUE(row.value("id").isString());
        EXPECT_EQ(row.value("retentionDays"), QJsonValue(365));
        EXPECT_TRUE(row.value("updatedAt").isDouble());
        EXPECT_FALSE(row.contains("legal_hold"));
        EXPECT_FALSE(row.contains("legalHold"));
        EXPECT_EQ(row.value("corpId").toString(), QStringLiteral("C1"));
    }
    // The reply is sorted by category; the table itself is in insertion order, as the string
    // compared further down shows.
    EXPECT_EQ(categories, (QStringList{"alert", "system", "transfer"}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_retention_policy WHERE tenant_id=?", {tenant1}).toInt(), 3);

    // A removed default comes back; the others are left alone.
    run("UPDATE audit_retention_policy SET retention_days=40 WHERE category='alert'");
    run("DELETE FROM audit_retention_policy WHERE category='system'");
    r = service().retentionPolicy(tenantAdmin(), &err, &status);
    EXPECT_EQ(r.value("total").toInt(), 3);
    // The restored system row comes last because it has a new, higher id, while alert keeps its 40
    // days.
    EXPECT_EQ(policyTable(), QStringLiteral("%1:transfer/*/*=365 %1:alert/*/*=40 %1:system/*/*=365").arg(tenant1));

    err.clear();
    r = service().retentionPolicy(plainUser(), &err, &status);
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    EXPECT_EQ(status, 403);
    // A refused read returns an empty object, so callers have to look at err and not at the rows.
    EXPECT_TRUE(r.isEmpty());
}

TEST_F(RetentionRules, UpdateWritesTheRuleAndItsEventTogether)
{
    QString err;
    int status = 0;
    // An update on a fresh tenant also creates the defaults, which is why the total is 4: three
    // defaults and the new alert/warning rule.
    const QJsonObject r = service().retentionPolicyMod(
        tenantAdmin(), json(R"({"category":"alert","severity":"warning","retentionDays":200})"), &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(r.value("total").toInt(), 4);
    EXPECT_EQ(scalar("SELECT retention_days FROM audit_retention_policy WHERE category='alert' AND severity='warning'")
                  .toInt(),
              200);
    // The event carries the full rule key, with * for the sensitivity that the body left out, so
    // the change can be read from the event alone. The details are parsed before comparing, so key
    // order in the stored text does not matter.
    QSqlQuery q = run("SELECT event_category, sensitivity_level, details_json, user_id, tenant_id, username, status "
                      "FROM audit_event WHERE event_type='audit.retention.policy.updated'");
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("system"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("restricted"));
    EXPECT_EQ(QJsonDocument::fromJson(q.value(2).toByteArray()).object(),
              (QJsonObject{{"category", "alert"}, {"severity", "warning"}, {"sensitivityLevel", "*"},
                           {"retentionDays", 200}}));
    EXPECT_EQ(q.value(3).toLongLong(), adminId);
    EXPECT_EQ(q.value(4).toLongLong(), tenant1);
    EXPECT_EQ(q.value(5).toString(), QStringLiteral("root"));
    EXPECT_EQ(q.value(6).toString(), QStringLiteral("success"));
    // One update writes exactly one event.
    EXPECT_FALSE(q.next());
}

TEST_F(RetentionRules, KeyPrecedenceAndDefaults)
{
    // The camelCase key wins over the snake_case one: 90 beats 400 in the first row, and 400
    // counts only when it stands alone. Without days the rule gets 365, without a category it is
    // system, and the other two fields fall back to *. Days sent as the text "32" are accepted.
    const struct {
        const char* body;
        const char* slot;
        int days;
    } cases[] = {
        {R"({"category":"transfer","retentionDays":90,"retention_days":400})", "transfer/*/*", 90},
        {R"({"category":"transfer","retention_days":400})", "transfer/*/*", 400},
        {R"({"category":"transfer"})", "transfer/*/*", 365},
        {R"({"category":"transfer","sensitivityLevel":"restricted","sensitivity_level":"normal","retentionDays":31})",
         "transfer/*/restricted", 31},
        {R"({"category":"transfer","sensitivity_level":"normal","retentionDays":"32"})", "transfer/*/normal", 32},
        {R"({"retentionDays":3650})", "system/*/*", 3650},
        {R"({"severity":"*","sensitivityLevel":"restricted","retentionDays":30})", "system/*/restricted", 30},
    };
    // The first three rows write the same slot one after another, so the stored days go 90, 400,
    // 365. An update replaces the rule of its slot, including with the default when no days are
    // given.
    for (const auto& c : cases) {
        QString err;
        int status = 0;
        service().retentionPolicyMod(tenantAdmin(), json(c.body), &err, &status);
        ASSERT_TRUE(err.isEmpty()) << c.body << " " << err.toStdString();
        const QStringList parts = QString::fromLatin1(c.slot).split('/');
        EXPECT_EQ(scalar("SELECT retention_days FROM audit_retention_policy WHERE category=? AND severity=? AND "
                         "sensitivity_level=?",
                         {parts[0], parts[1], parts[2]})
                      .toInt(),
                  c.days)
            << c.body;
    }
}

TEST_F(RetentionRules, UpdateRefusalsChangeNothing)
{
    // Creates the defaults first, so the comparison at the end has rows to protect. The null
    // pointers show that err and status are optional.
    service().retentionPolicy(tenantAdmin(), nullptr, nullptr);
    const QString before = policyTable();
    AuthUser otherCorp = tenantAdmin();
    // The days 29 and 3651 lie just outside the allowed 30 to 3650. A legal hold key is refused by
    // its presence, even with false or null as value. When the days are bad as well,
    // bad_retention_policy is reported, so the values are checked before the hold key. A category
    // of * is refused here, although a hold accepts it.
    const struct {
        AuthUser caller;
        const char* body;
        int status;
        const char* err;
    } cases[] = {
        {plainUser(), R"({"category":"alert"})", 403, "permission_denied"},
        {tenantAdmin(), R"({"corpId":"C2","category":"alert"})", 403, "permission_denied"},
        {tenantAdmin(), R"({"category":"*"})", 400, "bad_retention_policy"},
        {tenantAdmin(), R"({"category":"System"})", 400, "bad_retention_policy"},
        {tenantAdmin(), R"({"category":"audit"})", 400, "bad_retention_policy"},
        {tenantAdmin(), R"({"severity":"Warning"})", 400, "bad_retention_policy"},
        {tenantAdmin(), R"({"sensitivityLevel":"NORMAL"})", 400, "bad_retention_policy"},
        {tenantAdmin(), R"({"retentionDays":29})", 400, "bad_retention_policy"},
        {tenantAdmin(), R"({"retentionDays":3651})", 400, "bad_retention_policy"},
        {tenantAdmin(), R"({"retentionDays":29,"legalHold":true})", 400, "bad_retention_policy"},
        {tenantAdmin(), R"({"legalHold":false})", 400, "audit_legal_hold_requires_separate_record"},
        {tenantAdmin(), R"({"legal_hold":null})", 400, "audit_legal_hold_requires_separate_record"},
    };
    for (const auto& c : cases) {
        QString err;
        int status = 0;
        const QJsonObject r = service().retentionPolicyMod(c.caller, json(c.body), &err, &status);
        EXPECT_EQ(status, c.status) << c.body;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.body;
        EXPECT_TRUE(r.isEmpty()) << c.body;
    }
    EXPECT_EQ(policyTable(), before);
    EXPECT_EQ(events("audit.retention.policy.updated"), 0);
}

TEST_F(RetentionRules, SlotOfNoTenantIsAdoptedAndAnotherTenantsSlotIsRefused)
{
    // The triggers would otherwise refuse both the NULL tenant below and tenant2 beside corp C1
    // later on.
    allowLegacyTenantRows("audit_retention_policy");
    run("INSERT INTO audit_retention_policy(corp_id, tenant_id, category, severity, sensitivity_level, retention_days, "
        "updated_at) VALUES('C1', NULL, 'alert', 'error', '*', 100, 1)");
    QString err;
    int status = 0;
    // The slot is found by its corp although it has no tenant. It is given to tenant1 and updated
    // in place from 100 to 60 days, so no second row for alert/error appears.
    service().retentionPolicyMod(tenantAdmin(), json(R"({"category":"alert","severity":"error","retentionDays":60})"),
                                 &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(scalar("SELECT tenant_id || '=' || retention_days FROM audit_retention_policy WHERE severity='error'")
                  .toString(),
              QStringLiteral("%1=60").arg(tenant1));

    // Same slot, now owned by tenant2 and back at 100 days, so that a wrongly applied update to 60
    // would be visible.
    run("UPDATE audit_retention_policy SET tenant_id=?, retention_days=100 WHERE severity='error'", {tenant2});
    const QString before = policyTable();
    service().retentionPolicyMod(tenantAdmin(), json(R"({"category":"alert","severity":"error","retentionDays":60})"),
                                 &err, &status);
    EXPECT_EQ(err, QStringLiteral("retention_policy_tenant_mismatch"));
    EXPECT_EQ(status, 409);
    EXPECT_EQ(policyTable(), before);
    // The single event belongs to the adoption; the refused update added none.
    EXPECT_EQ(events("audit.retention.policy.updated"), 1);
}

// The writer fails inside the transaction: the rule goes back with it.
TEST_F(RetentionRules, FailingAuditWriterRollsTheRuleBack)
{
    // RAISE(ABORT) undoes only the failing insert and leaves the surrounding transaction open. The
    // rule written before it disappears only if the service rolls back itself, which is what the
    // count below checks.
    run("CREATE TRIGGER refuse_policy_event BEFORE INSERT ON audit_event "
        "WHEN NEW.event_type='audit.retention.policy.updated' BEGIN SELECT RAISE(ABORT, 'no events today'); END");
    QString err;
    int status = 0;
    service().retentionPolicyMod(tenantAdmin(), json(R"({"category":"alert","severity":"critical"})"), &err, &status);
    EXPECT_TRUE(err.startsWith("audit_insert_failed:")) << err.toStdString();
    EXPECT_EQ(status, 500);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_retention_policy WHERE severity='critical'").toInt(), 0);
    // SQLite does not nest transactions, so starting one here would fail if the service had left
    // its own open.
    EXPECT_TRUE(db().transaction()) << "no transaction was left open";
    db().rollback();
}

// Works on rule lists built in memory, so specificity, ties and clamps are tested without a
// database. The result is in seconds: days times 86400.
TEST(RetentionSelection, MostSpecificNewestRuleWithClamps)
{
    // The argument order is category, severity, sensitivity, days, id; the id decides between
    // equally specific rules.
    const auto rule = [](const char* c, const char* s, const char* l, int days, qint64 id) {
        return AuditRetentionRule{QString::fromLatin1(c), QString::fromLatin1(s), QString::fromLatin1(l), days, id};
    };
    // Both rules match a warning, and the one that names it wins with 200 days, or 17280000
    // seconds. An info event matches only the wildcard rule and gets 400 days.
    const QList<AuditRetentionRule> alert{rule("alert", "*", "*", 400, 3), rule("alert", "warning", "*", 200, 9)};
    EXPECT_EQ(auditRetentionSeconds(alert, "alert", "warning", "normal"), 200 * 86400);
    EXPECT_EQ(auditRetentionSeconds(alert, "alert", "info", "normal"), 400 * 86400);
    // For a system/info/normal event each rule names one field besides the category, so they tie
    // and the higher id wins: 7 over 5, giving 50 days.
    const QList<AuditRetentionRule> system{rule("system", "info", "*", 100, 5), rule("system", "*", "normal", 50, 7)};
    EXPECT_EQ(auditRetentionSeconds(system, "system", "info", "normal"), 50 * 86400);
    // The same two rules with their ids swapped give 100 days, so neither field outranks the other
    // and the id alone decides.
    const QList<AuditRetentionRule> reversed{rule("system", "*", "normal", 50, 5), rule("system", "info", "*", 100, 7)};
    EXPECT_EQ(auditRetentionSeconds(reversed, "system", "info", "normal"), 100 * 86400);
    // With no rules, or none for the category, the period is 365 days.
    EXPECT_EQ(auditRetentionSeconds({}, "system", "info", "normal"), 365 * 86400);
    EXPECT_EQ(auditRetentionSeconds(system, "transfer", "info", "normal"), 365 * 86400);
    // Stored days outside 30 to 3650 are pulled to the nearer limit: 10 counts as 30 and 5000 as
    // 3650. Rows that did not come through the checked update are bounded this way.
    EXPECT_EQ(auditRetentionSeconds({rule("system", "*", "*", 10, 1)}, "system", "x", "y"), 30 * 86400);
    EXPECT_EQ(auditRetentionSeconds({rule("system", "*", "*", 5000, 1)}, "system", "x", "y"), 3650 * 86400);
    // The category is compared with case, so the System rule does not match and its 40 days are
    // not used.
    EXPECT_EQ(auditRetentionSeconds({rule("System", "*", "*", 40, 1)}, "system", "x", "y"), 365 * 86400);
}

TEST_F(RetentionRules, LoadersReadTheTenantsRowsInIdOrder)
{
    allowLegacyTenantRows("audit_retention_policy");
    // Inserts transfer before alert, so id order and alphabetical order differ and the check on
    // the first rule can tell them apart. The C9 row has no tenant and must not be loaded for
    // tenant1.
    run("INSERT INTO audit_retention_policy(corp_id, tenant_id, category, retention_days, updated_at) VALUES "
        "('C1', ?, 'transfer', 40, 1), ('C9', NULL, 'system', 50, 1), ('C1', ?, 'alert', 60, 1)",
        {tenant1, tenant1});
    QList<AuditRetentionRule> rules;
    QString err;
    ASSERT_TRUE(loadAuditRetentionPolicies(db(), tenant1, &rules, &err));
    ASSERT_EQ(rules.size(), 2);
    EXPECT_EQ(rules[0].category, QStringLiteral("transfer"));
    EXPECT_LT(rules[0].id, rules[1].id);

    // Three holds: H1 with criteria that need trimming, conversion and a default, H2 with text
    // that is not JSON, and H3 inactive. The first two must load and the third must not.
    run("INSERT INTO audit_legal_hold(hold_id, corp_id, tenant_id, criteria_json, reason, active, created_at, "
        "updated_at) VALUES ('H1', 'C1', ?, '{\"eventType\":\" x \",\"createdFrom\":\"5\",\"createdUntil\":-1}', 'r', 1, "
        "1, 1), ('H2', 'C1', ?, 'not json', 'r', 1, 1, 1), ('H3', 'C1', ?, '{}', 'r', 0, 1, 1)",
        {tenant1, tenant1, tenant1});
    QList<AuditLegalHoldRule> holds;
    ASSERT_TRUE(loadActiveLegalHolds(db(), tenant1, &holds, &err));
    ASSERT_EQ(holds.size(), 2);
    // The criteria go through the same lenient reading as requests: " x " is trimmed and the text
    // "5" becomes 5. A createdUntil of 0 means no upper limit to legalHoldCovers.
    EXPECT_EQ(holds[0].eventType, QStringLiteral("x"));
    EXPECT_EQ(holds[0].createdFrom, 5);
    EXPECT_EQ(holds[0].createdUntil, 0) << "a negative number reads as the default";
    // Unreadable criteria do not drop the hold. It loads with an empty event type, which matches
    // any event, so it keeps more rather than less.
    EXPECT_TRUE(holds[1].eventType.isEmpty());

    // A failed query must not look like an empty list, because a caller would take that to mean
    // that nothing is on hold.
    run("DROP TABLE audit_legal_hold");
    EXPECT_FALSE(loadActiveLegalHolds(db(), tenant1, &holds, &err));
    EXPECT_TRUE(err.startsWith("audit_legal_hold_query_failed:")) << err.toStdString();
}

TEST_F(RetentionRules, HoldCreateStoresTheHoldAndItsEvent)
{
    QString err;
    int status = 0;
    const QJsonObject r =
        service().auditLegalHoldCreate(tenantAdmin(), json(R"({"reason":" case 7 "})"), &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    const QString holdId = r.value("holdId").toString();
    // The id is ALH followed by 32 upper case hex digits.
    EXPECT_TRUE(QRegularExpression("^ALH[0-9A-F]{32}$").match(holdId).hasMatch()) << holdId.toStdString();
    EXPECT_EQ(r.value("active"), QJsonValue(true));
    EXPECT_TRUE(r.value("createdAt").isDouble());
    // The reply has just holdId, active and createdAt; the rest of the hold is read through
    // search.
    EXPECT_EQ(r.size(), 3);
    // The columns are joined without separators: three wildcards, the criteria {}, the trimmed
    // reason "case 7", active 1 and the creator's id. That is why the expected text reads "case
    // 71" before the id.
    EXPECT_EQ(scalar("SELECT category || severity || sensitivity_level || criteria_json || reason || active || "
                     "created_by FROM audit_legal_hold WHERE hold_id=?",
                     {holdId})
                  .toString(),
              QStringLiteral("***{}case 71%1").arg(adminId));
    QSqlQuery q = run("SELECT sensitivity_level, details_json FROM audit_event WHERE event_type='audit.legal_hold.created'");
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("restricted"));
    EXPECT_EQ(QJsonDocument::fromJson(q.value(1).toByteArray()).object().value("holdId").toString(), holdId);
    EXPECT_FALSE(q.next());

    // A criteria value that is not an object is stored as {}; extra keys are kept.
    service().auditLegalHoldCreate(tenantAdmin(), json(R"({"reason":"r","criteria":"x"})"), &err, &status);
    service().auditLegalHoldCreate(
        tenantAdmin(), json(R"({"reason":"r","criteria":{"note":"keep","eventType":"alert.login_origin_changed"}})"),
        &err, &status);
    // The first {} is the hold made without criteria, the second the one given a string. In the
    // third the keys come out sorted, eventType before note, although they were sent the other way
    // round.
    EXPECT_EQ(column("SELECT criteria_json FROM audit_legal_hold ORDER BY id"),
              (QStringList{"{}", "{}", R"({"eventType":"alert.login_origin_changed","note":"keep"})"}));
    // A caller without a positive user id leaves created_by NULL.
    AuthUser anonymous = tenantAdmin();
    // Zero is not a real user, so it is stored as NULL instead of as an id that points nowhere.
    anonymous.userId = 0;
    const QString anonymousHold =
        service().auditLegalHoldCreate(anonymous, json(R"({"reason":"r"})"), &err, &status).value("holdId").toString();
    EXPECT_TRUE(scalar("SELECT created_by FROM audit_legal_hold WHERE hold_id=?", {anonymousHold}).isNull());
}

TEST_F(RetentionRules, HoldCreateRefusals)
{
    // An event type may have 160 characters: 161 is refused in the table, and 160 is accepted at
    // the end of the test.
    const QString type161 = QString(161, 'e');
    const QString type160 = QString(160, 'e');
    // A range must not end before it starts, so 100 to 99 is refused. The negative start is sent
    // as the text "-1" because a negative JSON number would read as the default 0 and pass. A
    // reason of blanks counts as none, and a platform account cannot create a hold.
    const struct {
        AuthUser caller;
        QString body;
        int status;
        const char* err;
    } cases[] = {
        {tenantAdmin(), R"({"reason":"  "})", 400, "bad_audit_legal_hold"},
        {tenantAdmin(), R"({})", 400, "bad_audit_legal_hold"},
        {tenantAdmin(), QStringLiteral(R"({"reason":"r","criteria":{"eventType":"%1"}})").arg(type161), 400,
         "bad_audit_legal_hold"},
        {tenantAdmin(), R"({"reason":"r","criteria":{"createdFrom":100,"createdUntil":99}})", 400,
         "bad_audit_legal_hold"},
        {tenantAdmin(), R"({"reason":"r","criteria":{"createdFrom":"-1"}})", 400, "bad_audit_legal_hold"},
        {tenantAdmin(), R"({"reason":"r","category":"audit"})", 400, "bad_audit_legal_hold"},
        {tenantAdmin(), R"({"reason":"r","severity":"INFO"})", 400, "bad_audit_legal_hold"},
        {plainUser(), R"({"reason":"r"})", 403, "permission_denied"},
        {platformAdmin(), R"({"reason":"r"})", 403, "permission_denied"},
    };
    for (const auto& c : cases) {
        QString err;
        int status = 0;
        const QJsonObject r =
            service().auditLegalHoldCreate(c.caller, QJsonDocument::fromJson(c.body.toUtf8()).object(), &err, &status);
        EXPECT_EQ(status, c.status) << c.body.toStdString();
        EXPECT_EQ(err, QLatin1String(c.err)) << c.body.toStdString();
        EXPECT_TRUE(r.isEmpty());
    }
    // The count covers the whole table, so no refused call left a hold behind for any tenant.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_legal_hold").toInt(), 0);
    QString err;
    int status = 0;
    // The accepted side of the same limits: an event type of exactly 160 characters, a range that
    // starts and ends at 100, and * given openly as the category.
    service().auditLegalHoldCreate(
        tenantAdmin(),
        QJsonDocument::fromJson(
            QStringLiteral(R"({"reason":"r","category":"*","criteria":{"eventType":"%1","createdFrom":100,"createdUntil":100}})")
                .arg(type160)
                .toUtf8())
            .object(),
        &err, &status);
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
}

TEST_F(RetentionRules, ReleaseOnceThenAlreadyReleased)
{
    QString err;
    int status = 0;
    const QString holdId =
        service().auditLegalHoldCreate(tenantAdmin(), json(R"({"reason":"r"})"), &err, &status).value("holdId").toString();
    // The same body is sent twice, so the only difference between the two calls is the state of
    // the hold.
    const QJsonObject body{{"holdId", holdId}, {"reason", "case closed"}};
    QJsonObject r = service().auditLegalHoldRelease(tenantAdmin(), body, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(r.value("active"), QJsonValue(false));
    EXPECT_TRUE(r.value("releasedAt").isDouble());
    // The key appears only in the reply to a repeated release; callers can tell a first release by
    // its absence.
    EXPECT_FALSE(r.contains("alreadyReleased"));
    EXPECT_EQ(scalar("SELECT active || ':' || released_by FROM audit_legal_hold").toString(),
              QStringLiteral("0:%1").arg(adminId));
    // The reason for the release is kept in the details of its event.
    EXPECT_EQ(QJsonDocument::fromJson(scalar("SELECT details_json FROM audit_event WHERE "
                                             "event_type='audit.legal_hold.released'")
                                          .toByteArray())
                  .object()
                  .value("reason")
                  .toString(),
              QStringLiteral("case closed"));

    // Taken after the first release, so its event is already counted and the second call must add
    // nothing.
    const int eventsBefore = scalar("SELECT COUNT(*) FROM audit_event").toInt();
    r = service().auditLegalHoldRelease(tenantAdmin(), body, &err, &status);
    EXPECT_EQ(status, 200);
    // Repeating a release succeeds with 200, which makes retries harmless. The whole object is
    // compared, so this also shows that releasedAt is not part of the repeated reply.
    EXPECT_EQ(r, (QJsonObject{{"holdId", holdId}, {"active", false}, {"alreadyReleased", true}}));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_event").toInt(), eventsBefore);
}

TEST_F(RetentionRules, ReleaseRefusals)
{
    // A hold of tenant2, inserted directly because tenant1's administrator could not create it
    // through the service. It leaves active to the column default, which the last check reads as
    // 1.
    run("INSERT INTO audit_legal_hold(hold_id, corp_id, tenant_id, reason, created_at, updated_at) "
        "VALUES('ALHOTHER', 'C2', ?, 'r', 1, 1)",
        {tenant2});
    // The id and the reason are both required and checked before the lookup: ALHX without a reason
    // gives 400, with one 404. Another tenant's hold gets the same 404 as an unknown id, so the
    // answer does not reveal that it exists.
    const struct {
        const char* body;
        int status;
        const char* err;
    } cases[] = {
        {R"({"reason":"r"})", 400, "bad_audit_legal_hold_release"},
        {R"({"holdId":"ALHX"})", 400, "bad_audit_legal_hold_release"},
        {R"({"holdId":"ALHX","reason":"r"})", 404, "audit_legal_hold_not_found"},
        {R"({"holdId":"ALHOTHER","reason":"r"})", 404, "audit_legal_hold_not_found"},
    };
    for (const auto& c : cases) {
        QString err;
        int status = 0;
        service().auditLegalHoldRelease(tenantAdmin(), json(c.body), &err, &status);
        EXPECT_EQ(status, c.status) << c.body;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.body;
    }
    EXPECT_EQ(scalar("SELECT active FROM audit_legal_hold").toInt(), 1);
}

// Another release lands between this release's lookup and its guarded update.
TEST_F(RetentionRules, ReleaseRacingAnotherReleaseIsAConflict)
{
    QString err;
    int status = 0;
    const QString holdId =
        service().auditLegalHoldCreate(tenantAdmin(), json(R"({"reason":"r"})"), &err, &status).value("holdId").toString();
    // The guarded update finds the hold no longer active: the statement succeeds and changes no row.
    run("CREATE TEMP TRIGGER racing_release BEFORE UPDATE OF active ON audit_legal_hold BEGIN "
        "SELECT RAISE(IGNORE); END");
    // Counted after the creation, so the created event is included and only an event of the
    // release itself would raise the number.
    const int eventsBefore = scalar("SELECT COUNT(*) FROM audit_event").toInt();
    service().auditLegalHoldRelease(tenantAdmin(), QJsonObject{{"holdId", holdId}, {"reason", "x"}}, &err, &status);
    // The service has to look at the number of changed rows: the update reports no error, and zero
    // rows is the only sign that the state moved. Without that check it would announce a release
    // that did not happen.
    EXPECT_EQ(err, QStringLiteral("audit_legal_hold_conflict:hold_state_changed"));
    EXPECT_EQ(status, 409);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_event").toInt(), eventsBefore);
    EXPECT_EQ(scalar("SELECT active FROM audit_legal_hold").toInt(), 1) << "rolled back whole";
}

TEST_F(RetentionRules, SearchOrdersActiveFirstAndFilters)
{
    // A fixed clock gives the holds distinct times, 1000, 1001 and 1002, since the loop moves it
    // on after each creation. With the real clock they could fall in the same second and the order
    // would not be certain.
    VyrnRetentionService::setClockForTesting(1000);
    QString err;
    int status = 0;
    QStringList ids;
    for (const char* body : {R"({"reason":"a"})", R"({"reason":"b","category":"alert"})",
                             R"({"reason":"c","criteria":{"x":[1]}})"}) {
        ids << service().auditLegalHoldCreate(tenantAdmin(), json(body), &err, &status).value("holdId").toString();
        VyrnRetentionService::setClockForTesting(1000 + ids.size());
    }
    // Releases the newest hold, so sorting by time alone and sorting active holds first give
    // different results.
    service().auditLegalHoldRelease(tenantAdmin(), QJsonObject{{"holdId", ids[2]}, {"reason", "x"}}, &err, &status);
    // With the time 5000 this row would head the list if the search did not keep to the caller's
    // tenant.
    run("INSERT INTO audit_legal_hold(hold_id, corp_id, tenant_id, reason, created_at, updated_at) "
        "VALUES('ALHOTHER', 'C2', ?, 'r', 5000, 5000)",
        {tenant2});

    const auto holdIds = [](const QJsonObject& r) {
        QStringList out;
        for (const QJsonValue& v : r.value("rows").toArray())
            out << v.toObject().value("holdId").toString();
        return out;
    };
    QJsonObject r = service().auditLegalHoldSearch(tenantAdmin(), {}, &err, &status);
    // Active holds come first, newer before older: 1001, then 1000. The released hold comes last
    // although its 1002 is the highest.
    EXPECT_EQ(holdIds(r), (QStringList{ids[1], ids[0], ids[2]}));
    EXPECT_EQ(r.value("total").toInt(), 3);
    EXPECT_EQ(r.value("corpId").toString(), QStringLiteral("C1"));
    const QJsonObject released = r.value("rows").toArray()[2].toObject();
    // The criteria are returned as a JSON object, not as the stored text, and a key that the
    // service does not use is still there.
    EXPECT_EQ(released.value("criteria").toObject(), (QJsonObject{{"x", QJsonArray{1}}}));
    EXPECT_EQ(released.value("active"), QJsonValue(false));
    EXPECT_TRUE(released.value("releasedAt").isDouble());
    // An active hold has the key with a null value, so readers can rely on its being present.
    EXPECT_TRUE(r.value("rows").toArray().at(0).toObject().value("releasedAt").isNull());

    // Without the active key both states are listed; with it only one is.
    EXPECT_EQ(holdIds(service().auditLegalHoldSearch(tenantAdmin(), json(R"({"active":false})"), &err, &status)),
              QStringList{ids[2]});
    EXPECT_EQ(holdIds(service().auditLegalHoldSearch(tenantAdmin(), json(R"({"active":null})"), &err, &status)),
              (QStringList{ids[1], ids[0]}))
        << "a present key reads with the default true";
    // A * in the filter is compared with the stored value and does not mean "any category". It
    // finds the two holds stored with * and leaves out the alert one.
    EXPECT_EQ(holdIds(service().auditLegalHoldSearch(tenantAdmin(), json(R"({"category":"*"})"), &err, &status)),
              (QStringList{ids[0], ids[2]}));
    EXPECT_EQ(holdIds(service().auditLegalHoldSearch(tenantAdmin(), json(R"({"category":"alert"})"), &err, &status)),
              QStringList{ids[1]});

    // Together with the three holds above the tenant now has 1005, five more than one reply may
    // carry.
    for (int i = 0; i < 1002; ++i)
        run("INSERT INTO audit_legal_hold(hold_id, corp_id, tenant_id, reason, created_at, updated_at) "
            "VALUES(?, 'C1', ?, 'r', 1, 1)",
            {QStringLiteral("ALHBULK%1").arg(i), tenant1});
    r = service().auditLegalHoldSearch(tenantAdmin(), {}, &err, &status);
    // The total is capped together with the rows: it counts what was returned, not what matched,
    // so 1000 can mean that there are more.
    EXPECT_EQ(r.value("total").toInt(), 1000);
    EXPECT_EQ(r.value("rows").toArray().size(), 1000);
}

// A hold covers an event only if category, severity, sensitivity, event type, start and end all
// agree. The rule's fields are given in that order; *, an empty type and a zero time set no limit.
TEST(RetentionHoldCoverage, SixConditions)
{
    AuditLegalHoldRule all{"*", "*", "*", "", 0, 0};
    EXPECT_TRUE(legalHoldCovers(all, "alert", "warning", "normal", "alert.repeated_operation", 5));
    // Both ends are inclusive, so a range from 100 to 100 covers exactly the time 100 and neither
    // 99 nor 101.
    AuditLegalHoldRule second{"*", "*", "*", "", 100, 100};
    EXPECT_FALSE(legalHoldCovers(second, "system", "info", "normal", "x", 99));
    EXPECT_TRUE(legalHoldCovers(second, "system", "info", "normal", "x", 100));
    EXPECT_FALSE(legalHoldCovers(second, "system", "info", "normal", "x", 101));
    // An end of 0 leaves the range open: 1 << 30 is covered, while 999 still falls before the
    // start of 1000.
    AuditLegalHoldRule openEnd{"*", "*", "*", "", 1000, 0};
    EXPECT_TRUE(legalHoldCovers(openEnd, "system", "info", "normal", "x", 1 << 30));
    EXPECT_FALSE(legalHoldCovers(openEnd, "system", "info", "normal", "x", 999));
    // The event type is compared as a whole, so another type within the same alert category is not
    // covered.
    AuditLegalHoldRule rule{"*", "*", "*", "alert.login_origin_changed", 0, 0};
    EXPECT_TRUE(legalHoldCovers(rule, "alert", "warning", "normal", "alert.login_origin_changed", 5));
    EXPECT_FALSE(legalHoldCovers(rule, "alert", "warning", "normal", "alert.repeated_operation", 5));
    // Each refusal below changes just one field, which shows that every one of the three can rule
    // out coverage alone.
    AuditLegalHoldRule exact{"transfer", "error", "sensitive", "", 0, 0};
    EXPECT_TRUE(legalHoldCovers(exact, "transfer", "error", "sensitive", "x", 5));
    EXPECT_FALSE(legalHoldCovers(exact, "system", "error", "sensitive", "x", 5));
    EXPECT_FALSE(legalHoldCovers(exact, "transfer", "info", "sensitive", "x", 5));
    EXPECT_FALSE(legalHoldCovers(exact, "transfer", "error", "normal", "x", 5));
    // Clamping -5 to 0 keeps an event with a negative time inside a hold that starts at 0.
    AuditLegalHoldRule fromZero{"*", "*", "*", "", 0, 0};
    EXPECT_TRUE(legalHoldCovers(fromZero, "system", "info", "normal", "x", -5)) << "a negative time counts as 0";
}

}  // namespace retention_rules_test

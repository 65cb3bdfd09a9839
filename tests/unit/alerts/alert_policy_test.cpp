// The two alert policies of a tenant: reading them back after they were lost, changing them within the bounds each
// rule uses, and the refusals that leave them as they were.
#include "alert_fixture.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace
{

// Drives the alert service's policiesRead and policiesUpdate and compares what they answer with
// the rows of audit_alert_policy. StoredPolicy is a snapshot of one row's settings, compared as a
// whole, so a test also notices a change to a column it never sent. stored() takes that snapshot
// by SQL, past the service, while update() sends a JSON body as the tenant admin unless another
// caller is given. The tests count on tenant1 starting with the default rows: threshold 5, window
// 60, 30 days of lookback, and cooldowns of 86400 and 600.
struct StoredPolicy {
    int enabled;
    // In seconds, while the JSON side speaks of lookbackDays: 30 days are 30 * 86400 = 2592000
    // here.
    qint64 lookback;
    int threshold;
    int window;
    int cooldown;
    bool operator==(const StoredPolicy& o) const
    {
        return enabled == o.enabled && lookback == o.lookback && threshold == o.threshold && window == o.window &&
               cooldown == o.cooldown;
    }
};

}  // namespace

class AlertPolicies : public AlertTest
{
  protected:
    // The SELECT lists its columns in the member order of StoredPolicy, because the return fills
    // the struct by position; reordering one means reordering the other.
    StoredPolicy stored(const QString& rule)
    {
        QSqlQuery q =
            run(QStringLiteral("SELECT enabled, lookback_seconds, threshold, window_seconds, cooldown_seconds "
                               "FROM audit_alert_policy WHERE tenant_id=? AND rule_key=?"),
                {tenant1, rule});
        // ASSERT cannot be used in a function that returns a value, so a missing row marks the
        // test failed but lets it run on, with every value read as 0.
        EXPECT_TRUE(q.next()) << rule.toStdString();
        return {q.value(0).toInt(), q.value(1).toLongLong(), q.value(2).toInt(), q.value(3).toInt(),
                q.value(4).toInt()};
    }
    // A null caller stands for the tenant admin, which lets the refusal table name a caller only
    // where the caller matters.
    QJsonObject update(const QJsonObject& body, QString* err, int* status, const AuthUser* caller = nullptr)
    {
        return service().policiesUpdate(caller ? *caller : tenantAdmin(), body, err, status);
    }
};

TEST_F(AlertPolicies, ReadSeedsLostRowsAndAnswersBothRulesInOrder)
{
    // With both rows gone the read has to create them again; the row count at the end shows that
    // they were written back and not just answered.
    run(QStringLiteral("DELETE FROM audit_alert_policy WHERE tenant_id=?"), {tenant1});
    QString err;
    int status = 0;
    const QJsonObject answer = service().policiesRead(tenantAdmin(), QJsonObject(), &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer.value("total").toInt(), 2);
    const QJsonArray rows = answer.value("rows").toArray();
    ASSERT_EQ(rows.size(), 2);
    const QJsonObject login = rows.at(0).toObject();
    const QJsonObject repeat = rows.at(1).toObject();
    EXPECT_EQ(login.value("ruleKey").toString(), "login_origin_changed");
    EXPECT_EQ(repeat.value("ruleKey").toString(), "repeated_operation");
    // Both rules share these defaults; only the cooldown differs. Comparing QJsonValue objects
    // checks the JSON type as well, so a number 1 would not pass for true.
    for (const QJsonObject& row : {login, repeat}) {
        EXPECT_EQ(row.value("enabled"), QJsonValue(true));
        EXPECT_EQ(row.value("lookbackDays"), QJsonValue(30));
        EXPECT_EQ(row.value("threshold"), QJsonValue(5));
        EXPECT_EQ(row.value("windowSeconds"), QJsonValue(60));
        // Only the shape is checked, as in 2025-03-01T08:30:00; the anchors rule out a fraction of
        // a second or a zone suffix.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"))
                        .match(row.value("updatedAt").toString())
                        .hasMatch())
            << row.value("updatedAt").toString().toStdString();
    }
    EXPECT_EQ(login.value("cooldownSeconds"), QJsonValue(86400));
    EXPECT_EQ(repeat.value("cooldownSeconds"), QJsonValue(600));
    EXPECT_EQ(count(QStringLiteral("audit_alert_policy"), QStringLiteral("tenant_id=?"), {tenant1}), 2);
}

TEST_F(AlertPolicies, LocalTimeHasNoZone)
{
    // 2025-03-01 08:30:00 in UTC. The expected text goes through the same local conversion, so the
    // test holds in whatever time zone it runs.
    const qint64 t = 1740817800;
    EXPECT_EQ(alertLocalTime(t), QDateTime::fromSecsSinceEpoch(t).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")));
    // Ten characters of date, the T and eight of time make 19; a trailing Z or an offset would
    // make it longer.
    EXPECT_EQ(alertLocalTime(t).size(), 19);
}

TEST_F(AlertPolicies, UpdateOfRepeatRuleWritesAndAnswersNewValues)
{
    QString err;
    int status = 0;
    // The blanks around the rule key are trimmed before it is matched, and the answer carries the
    // trimmed key. Settings missing from the body keep their stored values.
    const QJsonObject answer =
        update(QJsonObject{{"ruleKey", " repeated_operation "}, {"threshold", 3}}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    // Comparing the whole object fixes the set of keys too: unlike a row of policiesRead, the
    // answer to an update has no updatedAt.
    EXPECT_EQ(answer, (QJsonObject{{"ruleKey", "repeated_operation"},
                                   {"enabled", true},
                                   {"lookbackDays", 30},
                                   {"threshold", 3},
                                   {"windowSeconds", 60},
                                   {"cooldownSeconds", 600}}));
    EXPECT_EQ(stored("repeated_operation"), (StoredPolicy{1, 2592000, 3, 60, 600}));
    EXPECT_EQ(scalar(QStringLiteral("SELECT updated_by FROM audit_alert_policy WHERE tenant_id=? AND "
                                    "rule_key='repeated_operation'"),
                     {tenant1})
                  .toLongLong(),
              adminId);
    // An exact match with kNow, which a time taken from the wall clock would miss.
    EXPECT_EQ(scalar(QStringLiteral("SELECT updated_at FROM audit_alert_policy WHERE tenant_id=? AND "
                                    "rule_key='repeated_operation'"),
                     {tenant1})
                  .toLongLong(),
              kNow);
}

TEST_F(AlertPolicies, LoginRuleKeepsWhatItDoesNotUse)
{
    // Moves the three columns off their defaults, so that an update which wrote defaults back
    // would be noticed. 864000 seconds are the 10 days expected in the answer.
    run(QStringLiteral("UPDATE audit_alert_policy SET threshold=7, window_seconds=120, lookback_seconds=864000 "
                       "WHERE tenant_id=? AND rule_key='login_origin_changed'"),
        {tenant1});
    QString err;
    int status = 0;
    QJsonObject answer =
        update(QJsonObject{{"ruleKey", "login_origin_changed"}, {"cooldownSeconds", 3600}}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(stored("login_origin_changed"), (StoredPolicy{1, 864000, 7, 120, 3600}));
    EXPECT_EQ(answer.value("lookbackDays"), QJsonValue(10));

    // A window of 5 would be refused for the repeat rule, whose minimum is 10. The login rule does
    // not use threshold or window, so both are ignored without an error, whatever their range.
    answer = update(QJsonObject{{"ruleKey", "login_origin_changed"}, {"threshold", 50}, {"windowSeconds", 5}}, &err,
                    &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(answer.value("threshold"), QJsonValue(7)) << "the stored threshold is answered";
    EXPECT_EQ(answer.value("windowSeconds"), QJsonValue(120));
    EXPECT_EQ(stored("login_origin_changed"), (StoredPolicy{1, 864000, 7, 120, 3600}));
}

TEST_F(AlertPolicies, OnlyJsonTrueTurnsARuleOnAndAbsentKeepsIt)
{
    struct Case {
        const char* name;
        QJsonObject extra;
        int expected;
    };
    // The order matters: each case starts from the state the one before it left in the row.
    // "Absent keeps off" proves something only after a case that turned the rule off, and each
    // "true again" turns it on so that the next case has something to turn off.
    const Case cases[] = {
        {"false turns off", {{"enabled", false}}, 0},
        {"true turns on", {{"enabled", true}}, 1},
        {"the text true turns off", {{"enabled", "true"}}, 0},
        {"absent keeps off", {}, 0},
        {"true again", {{"enabled", true}}, 1},
        {"the number 1 turns off", {{"enabled", 1}}, 0},
        {"true again", {{"enabled", true}}, 1},
        {"the number 0 turns off", {{"enabled", 0}}, 0},
        {"absent keeps off again", {}, 0},
    };
    for (const Case& c : cases) {
        QJsonObject body = c.extra;
        body.insert("ruleKey", "login_origin_changed");
        QString err;
        int status = 0;
        const QJsonObject answer = update(body, &err, &status);
        // Ends the whole test instead of one case, since the later cases build on this one's
        // result.
        ASSERT_TRUE(err.isEmpty()) << c.name << ": " << err.toStdString();
        EXPECT_EQ(stored("login_origin_changed").enabled, c.expected) << c.name;
        EXPECT_EQ(answer.value("enabled"), QJsonValue(c.expected == 1)) << c.name;
    }
}

TEST_F(AlertPolicies, TextNumbersFallBackToStoredValues)
{
    QString err;
    int status = 0;
    // None of the three is a whole JSON number: a text, a fraction and a null. 9 and 30.5 lie
    // within the bounds of their settings, so it is the type that makes them fall back, and
    // falling back is not an error.
    const QJsonObject answer = update(QJsonObject{{"ruleKey", "repeated_operation"},
                                                  {"threshold", "9"},
                                                  {"windowSeconds", 30.5},
                                                  {"cooldownSeconds", QJsonValue()}},
                                      &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(answer.value("threshold"), QJsonValue(5));
    EXPECT_EQ(answer.value("windowSeconds"), QJsonValue(60));
    EXPECT_EQ(answer.value("cooldownSeconds"), QJsonValue(600));
    EXPECT_EQ(stored("repeated_operation"), (StoredPolicy{1, 2592000, 5, 60, 600}));
}

TEST_F(AlertPolicies, BoundsAreInclusive)
{
    // Each rule gets its lowest accepted values and then its highest; RefusalsStoreNothing tries
    // the values one step outside.
    const QJsonObject accepted[] = {
        {{"ruleKey", "login_origin_changed"}, {"lookbackDays", 1}, {"cooldownSeconds", 300}},
        {{"ruleKey", "login_origin_changed"}, {"lookbackDays", 365}, {"cooldownSeconds", 604800}},
        {{"ruleKey", "repeated_operation"}, {"windowSeconds", 10}, {"threshold", 2}, {"cooldownSeconds", 60}},
        {{"ruleKey", "repeated_operation"}, {"windowSeconds", 3600}, {"threshold", 100}, {"cooldownSeconds", 86400}},
    };
    for (const QJsonObject& body : accepted) {
        QString err;
        int status = 0;
        update(body, &err, &status);
        EXPECT_TRUE(err.isEmpty()) << QJsonDocument(body).toJson().toStdString() << err.toStdString();
        EXPECT_EQ(status, 200);
    }
    // The second body of each rule has overwritten the first, so the rows hold the upper bounds.
    // The login threshold and window and the repeat lookback were not sent and still have their
    // defaults.
    EXPECT_EQ(stored("login_origin_changed"), (StoredPolicy{1, 365 * 86400LL, 5, 60, 604800}));
    EXPECT_EQ(stored("repeated_operation"), (StoredPolicy{1, 2592000, 100, 3600, 86400}));
}

TEST_F(AlertPolicies, RefusalsStoreNothing)
{
    AuthUser platformWithKey = platformAdmin();
    const AuthUser plain = plainUser();
    struct Case {
        const char* name;
        QJsonObject body;
        const AuthUser* caller;
        int status;
        // The 500 refusals carry the database's message after the colon, so only the start of the
        // error is compared.
        const char* code;  // a prefix
    };
    // The two permission cases send a body that is valid for the tenant admin, so the caller alone
    // causes the refusal. The repeat rule's lookback has no range check of its own: 0 gets as far
    // as the table and comes back as 500 instead of 400. 2000000000 still fits a 32-bit int, so it
    // is not replaced by the stored value, but its seconds do not fit.
    const Case cases[] = {
        {"platform account",
         {{"ruleKey", "repeated_operation"}, {"threshold", 3}},
         &platformWithKey,
         403,
         "permission_denied"},
        {"caller without the key",
         {{"ruleKey", "repeated_operation"}, {"threshold", 3}},
         &plain,
         403,
         "permission_denied"},
        {"rule in another case", {{"ruleKey", "Repeated_Operation"}, {"threshold", 3}}, nullptr, 400, "bad_alert_rule"},
        {"empty rule", {{"ruleKey", ""}, {"threshold", 3}}, nullptr, 400, "bad_alert_rule"},
        {"numeric rule", {{"ruleKey", 7}, {"threshold", 3}}, nullptr, 400, "bad_alert_rule"},
        {"login lookback 0",
         {{"ruleKey", "login_origin_changed"}, {"lookbackDays", 0}},
         nullptr,
         400,
         "bad_alert_policy"},
        {"login lookback 366",
         {{"ruleKey", "login_origin_changed"}, {"lookbackDays", 366}},
         nullptr,
         400,
         "bad_alert_policy"},
        {"login cooldown 299",
         {{"ruleKey", "login_origin_changed"}, {"cooldownSeconds", 299}},
         nullptr,
         400,
         "bad_alert_policy"},
        {"login cooldown 604801",
         {{"ruleKey", "login_origin_changed"}, {"cooldownSeconds", 604801}},
         nullptr,
         400,
         "bad_alert_policy"},
        {"repeat window 9",
         {{"ruleKey", "repeated_operation"}, {"windowSeconds", 9}},
         nullptr,
         400,
         "bad_alert_policy"},
        {"repeat window 3601",
         {{"ruleKey", "repeated_operation"}, {"windowSeconds", 3601}},
         nullptr,
         400,
         "bad_alert_policy"},
        {"repeat threshold 1", {{"ruleKey", "repeated_operation"}, {"threshold", 1}}, nullptr, 400, "bad_alert_policy"},
        {"repeat threshold 101",
         {{"ruleKey", "repeated_operation"}, {"threshold", 101}},
         nullptr,
         400,
         "bad_alert_policy"},
        {"repeat cooldown 59",
         {{"ruleKey", "repeated_operation"}, {"cooldownSeconds", 59}},
         nullptr,
         400,
         "bad_alert_policy"},
        {"repeat cooldown 86401",
         {{"ruleKey", "repeated_operation"}, {"cooldownSeconds", 86401}},
         nullptr,
         400,
         "bad_alert_policy"},
        {"repeat lookback 0 meets the column check",
         {{"ruleKey", "repeated_operation"}, {"lookbackDays", 0}},
         nullptr,
         500,
         "alert_policy_update_failed:"},
        {"repeat lookback far too large",
         {{"ruleKey", "repeated_operation"}, {"lookbackDays", 2000000000}},
         nullptr,
         500,
         "alert_policy_update_failed:"},
    };
    // Taken once before the loop. Every case is compared with both rows, so a refusal may change
    // neither the rule it names nor the other one.
    const StoredPolicy login = stored("login_origin_changed");
    const StoredPolicy repeat = stored("repeated_operation");
    for (const Case& c : cases) {
        QString err;
        int status = 0;
        const QJsonObject answer = update(c.body, &err, &status, c.caller);
        EXPECT_TRUE(answer.isEmpty()) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_TRUE(err.startsWith(QLatin1String(c.code))) << c.name << ": " << err.toStdString();
        EXPECT_EQ(stored("login_origin_changed"), login) << c.name;
        EXPECT_EQ(stored("repeated_operation"), repeat) << c.name;
    }
    QString err;
    int status = 0;
    // Repeats the lookback 0 case to look past the prefix and confirm that the column's CHECK
    // constraint refused the write.
    update(QJsonObject{{"ruleKey", "repeated_operation"}, {"lookbackDays", 0}}, &err, &status);
    EXPECT_TRUE(err.contains(QLatin1String("CHECK constraint failed"))) << err.toStdString();

    // Reading needs the permission too. err and status still hold the 500 from the update above,
    // so these checks also show that both are overwritten.
    EXPECT_TRUE(service().policiesRead(platformWithKey, QJsonObject(), &err, &status).isEmpty());
    EXPECT_EQ(status, 403);
    EXPECT_EQ(err, "permission_denied");
}

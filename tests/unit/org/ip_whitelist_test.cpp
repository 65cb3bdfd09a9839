// Source-IP whitelists: entry and target validation, the access-policy row of a user with its legacy clean-up, and
// the all-or-nothing bulk update with its in-transaction audit event.
#include "core/vyrn_common.h"
#include "org/vyrn_ip_whitelist.h"
#include "org/vyrn_permission.h"
#include "support/org_support.h"
#include "support/test_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlQuery>

namespace {

using zulvas_test::OrgDbTest;

using zulvas_test::json;

TEST(IpWhitelistEntries, ParseTable)
{
    struct Case {
        // The two long entries are a "*" followed by ones. Replacing the first character keeps the
        // length, so they mark the limit: 64 characters pass, 65 do not.
        QStringList entries;
        bool ok;
        QStringList stored;
    } cases[] = {
        {{" 10.0.0.1 ", "10.0.0.1", "10.0.0.1", ""}, true, {"10.0.0.1"}},
        {{"10.0.*", "fe80::*", "::1", "2001:DB8::1", "*"}, true, {"10.0.*", "fe80::*", "::1", "2001:DB8::1", "*"}},
        {{}, true, {}},
        {{"10.0.0.0/24"}, false, {}},
        {{"host.example"}, false, {}},
        {{"10.0.0.256"}, false, {}},
        {{"10.1"}, false, {}},
        {{"167772161"}, false, {}},
        {{"g*"}, false, {}},
        {{QString(64, QLatin1Char('1')).replace(0, 1, QStringLiteral("*"))}, true, {}},
        {{QString(65, QLatin1Char('1')).replace(0, 1, QStringLiteral("*"))}, false, {}},
    };
    for (const Case& c : cases) {
        // A marker that shows whether the parser touched the output: a refused list must leave it
        // as it was.
        QStringList out{QStringLiteral("untouched")};
        QString err;
        EXPECT_EQ(parseIpWhitelist(c.entries, &out, &err), c.ok) << c.entries.join(',').toStdString();
        if (!c.ok) {
            EXPECT_EQ(err, QStringLiteral("bad_ip_whitelist"));
            EXPECT_EQ(out, QStringList{"untouched"});
        } else if (!c.stored.isEmpty() || c.entries.isEmpty()) {
            // The 64-character row gives entries but no stored list, so for that row only
            // acceptance is checked.
            EXPECT_EQ(out, c.stored);
        }
    }
    // Splits at commas, semicolons, their full-width forms U+FF0C and U+FF1B, and white space. The
    // escapes take exactly four hex digits, so the "d" and "e" behind them are entries of their
    // own. Empty pieces, such as those from the closing ",,", are dropped.
    EXPECT_EQ(splitIpWhitelist(QStringLiteral(" a, b;c\uFF0Cd\uFF1Be \t f,,")),
              (QStringList{"a", "b", "c", "d", "e", "f"}));
    // Characters other than letters, digits, "-" and "_" become "_", and so does "é". The id is
    // therefore not unique: "a.b" and "a_b" share one, which is why the legacy test below also
    // looks at the name inside the row.
    EXPECT_EQ(legacyIpWhitelistPolicyId(QStringLiteral("a.b c-d_é")), QStringLiteral("USER-IP-a_b_c-d__"));
}

QString addressNumber(int i)
{
    return QStringLiteral("10.%1.%2.%3").arg((i >> 16) & 255).arg((i >> 8) & 255).arg(i & 255);
}

// Long lists are de-duplicated in one pass and bounded at 10,000 entries.
TEST(IpWhitelistEntries, LongListsKeepFirstSeenOrderAndAreBounded)
{
    QStringList fiveThousandTwice, expected;
    // 7919 and 5000 have no common factor, so this visits each number from 0 to 4999 once, in a
    // scattered order: 0, 2919, 838 and so on. A parser that sorted its result would fail the
    // order check at the end.
    for (int i = 0; i < 5000; ++i)
        expected << addressNumber((i * 7919) % 5000);
    // Each repeat lies 5,000 entries after its first occurrence, so removing only neighbouring
    // duplicates would not be enough.
    fiveThousandTwice = expected + expected;
    QStringList tenThousand, tenThousandOne;
    for (int i = 0; i < 10000; ++i)
        tenThousand << addressNumber(i);
    tenThousandOne = tenThousand;
    // Not among the ten thousand, whose second octet is 0 throughout, so this really is one more
    // distinct address.
    tenThousandOne << QStringLiteral("10.200.0.1");
    QStringList withBlanks = tenThousand;
    // 10,002 raw entries, but still 10,000 that count.
    withBlanks << QStringLiteral(" ") << QString();

    struct Case {
        const char* name;
        QStringList entries;
        const char* err;  // empty: accepted
        qsizetype stored;
    } cases[] = {
        {"5,000 distinct given twice", fiveThousandTwice, "", 5000},
        {"10,000 entries", tenThousand, "", 10000},
        {"blank entries are not counted", withBlanks, "", 10000},
        {"10,001 entries", tenThousandOne, "ip_whitelist_too_long", 0},
    };
    for (const Case& c : cases) {
        QStringList out{QStringLiteral("untouched")};
        QString err;
        const bool ok = parseIpWhitelist(c.entries, &out, &err);
        EXPECT_EQ(err, QString::fromLatin1(c.err)) << c.name;
        EXPECT_EQ(ok, err.isEmpty()) << c.name;
        // On refusal the one element left is the "untouched" marker.
        EXPECT_EQ(out.size(), ok ? c.stored : 1) << c.name;
    }
    QStringList out;
    // Also covers a caller that passes no error string.
    ASSERT_TRUE(parseIpWhitelist(fiveThousandTwice, &out, nullptr));
    EXPECT_EQ(out, expected);
}

TEST(IpWhitelistTargets, ParseTable)
{
    QJsonArray thousand;
    for (int i = 1; i <= 1000; ++i)
        thousand.append(i);
    // Appending to the copy leaves thousand as it is; QJsonArray has value semantics.
    QJsonArray tooMany = thousand;
    tooMany.append(1001);
    QJsonArray repeated = thousand;
    // The text "1000" is the same user as the number 1000, so this array has 1,001 elements but
    // 1,000 distinct ids.
    repeated.append(QStringLiteral("1000"));
    struct Case {
        const char* name;
        QJsonValue value;
        // Ids may be numbers or text. JSON numbers are doubles, and 2^53 - 1 = 9007199254740991 is
        // the last one accepted: from 2^53 on, neighbouring integers can share one double, so the
        // intended id would be uncertain. Larger ids have to come as text, up to the 64-bit
        // maximum.
        QList<qint64> ids;  // empty: refused
    } cases[] = {
        {"one user three ways", QJsonArray{5, "5", " 5 "}, {5}},
        {"first-seen order", QJsonArray{"9", 3, 9}, {9, 3}},
        {"largest exact number", QJsonArray{9007199254740991.0}, {9007199254740991LL}},
        {"large id as text", QJsonArray{"9223372036854775807"}, {std::numeric_limits<qint64>::max()}},
        {"beyond 2^53 as number", QJsonArray{9007199254740992.0}, {}},
        {"beyond 2^63 as number", QJsonArray{1e19}, {}},
        {"beyond 64 bits as text", QJsonArray{"9223372036854775808"}, {}},
        {"zero", QJsonArray{0}, {}},
        {"negative", QJsonArray{-3}, {}},
        {"negative text", QJsonArray{"-3"}, {}},
        {"fraction", QJsonArray{1.5}, {}},
        {"text", QJsonArray{"abc"}, {}},
        {"boolean", QJsonArray{true}, {}},
        {"empty", QJsonArray{}, {}},
        {"not an array", QJsonValue("5"), {}},
        {"1001 distinct", tooMany, {}},
    };
    for (const Case& c : cases) {
        QList<qint64> ids;
        QString err;
        const bool ok = parseIpWhitelistTargetIds(c.value, &ids, &err);
        EXPECT_EQ(ok, !c.ids.isEmpty()) << c.name;
        if (ok)
            EXPECT_EQ(ids, c.ids) << c.name;
        else
            EXPECT_EQ(err, QStringLiteral("bad_user_ip_whitelist_target")) << c.name;
    }
    QList<qint64> ids;
    EXPECT_TRUE(parseIpWhitelistTargetIds(thousand, &ids, nullptr));
    EXPECT_TRUE(parseIpWhitelistTargetIds(repeated, &ids, nullptr)) << "repeats are dropped before counting";
    EXPECT_EQ(ids.size(), 1000);
}

// One tenant with users in different states and a second tenant with one user. Tests either call
// the whitelist functions directly or go through update(), which runs the service's bulk operation
// as a caller built by caller().
class IpWhitelistTest : public OrgDbTest {
protected:
    void SetUp() override
    {
        OrgDbTest::SetUp();
        tenant = seed.tenant(QStringLiteral("C1"));
        other = seed.tenant(QStringLiteral("C2"));
        adminId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin"));
        bobId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("bob"));
        annId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("ann"));
        // Status 9 is a deleted user here, which the bulk update reports as not found; status 1
        // below is a disabled one, which it still accepts as a target.
        goneId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("gone"), QStringLiteral("user"), 9);
        offId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("off"), QStringLiteral("user"), 1);
        foreignId = seed.user(other, QStringLiteral("C2"), QStringLiteral("carol"));
        managerId = seed.user(tenant, QStringLiteral("C1"), QStringLiteral("mgr"));
        // The manager's account role is plain "user"; its right to update whitelists comes only
        // from this assigned role.
        seed.assign(managerId, seed.tenantRole(tenant, QStringLiteral("C1"), QStringLiteral("managers"),
                                               {QStringLiteral("user:manage")}));
        seed.department(tenant, QStringLiteral("C1"), QStringLiteral("sales"), QStringLiteral("Sales"));
        // Gives ann the department and the title that the filter tests select by. The department
        // id is "dept_" plus the code seeded above.
        seed.exec(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, title_name, "
                                 "created_at, updated_at) VALUES('C1', ?, ?, 'dept_sales', 'Lead', 1, 1)"),
                  {tenant, annId});
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    // Fills in the identity directly, so no session is involved. The caller belongs to C1
    // whichever id is passed.
    AuthUser caller(qint64 id, const char* role) const
    {
        AuthUser u;
        u.userId = id;
        u.tenantId = tenant;
        u.corpId = QStringLiteral("C1");
        u.username = QStringLiteral("caller");
        u.role = QString::fromLatin1(role);
        return u;
    }
    struct Result {
        QJsonObject reply;
        QString err;
        // Starts at 0, so an expected 200 must have been set by the operation itself.
        int status = 0;
    };
    Result update(const QString& body, const AuthUser& who)
    {
        Result r;
        r.reply = VyrnPermissionService(config, db()).userIpWhitelistUpdate(who, json(body), &r.err, &r.status);
        return r;
    }
    Result update(const QString& body) { return update(body, caller(adminId, "admin")); }
    qint64 rows() { return seed.count(QStringLiteral("SELECT COUNT(*) FROM access_policy")); }
    qint64 audits()
    {
        return seed.count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='user.ip_whitelist.updated'"));
    }
    // Reads only the row keyed by user id, not a legacy row keyed by name.
    QJsonObject conditionsOf(qint64 user)
    {
        return json(seed.exec(QStringLiteral("SELECT conditions_json FROM access_policy WHERE policy_id=?"),
                              {QStringLiteral("USER-IP-ID-%1").arg(user)})
                        .toString());
    }
    void addLegacyRow(const QString& policyId, const QString& conditionsName)
    {
        seed.exec(QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, "
                                 "subject_key, effect, conditions_json, enabled, priority, created_at, updated_at) "
                                 "VALUES('C1', ?, ?, 'legacy', 'user', ?, 'deny', ?, 1, 10, 1, 1)"),
                  {tenant, policyId, conditionsName,
                   QStringLiteral(R"({"username":"%1","sourceIpNotIn":["10.9.9.9"]})").arg(conditionsName)});
    }

    qint64 tenant = 0, other = 0, adminId = 0, bobId = 0, annId = 0, goneId = 0, offId = 0, foreignId = 0,
           managerId = 0;
};

TEST_F(IpWhitelistTest, RowShapeVersionAndClear)
{
    QString err;
    ASSERT_TRUE(writeUserIpWhitelist(db(), tenant, QStringLiteral("C1"), bobId, QStringLiteral("bob"),
                                     {QStringLiteral("10.0.0.1"), QStringLiteral("10.0.*")}, &err))
        << err.toStdString();
    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(QStringLiteral(
        "SELECT corp_id, tenant_id, policy_id, name, policy_version, subject_type, subject_key, action_key, source_ip, "
        "timezone, schedule_json, effect, enabled, priority FROM access_policy")));
    ASSERT_TRUE(q.next());
    // Must follow the column order of the SELECT above, since the two are compared by index.
    const QVariantList expected{"C1", tenant, QStringLiteral("USER-IP-ID-%1").arg(bobId), QStringLiteral("bob IP 白名单"),
                                1, "user", QString::number(bobId), "*", QVariant(), "UTC", "{}", "deny", 1, 10};
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_EQ(q.value(i).toString(), expected.at(i).toString()) << "column " << i;
    // The loop compares text, where NULL and an empty string look alike; this makes sure that
    // source_ip, column 8, is really NULL.
    EXPECT_TRUE(q.value(8).isNull());
    EXPECT_EQ(conditionsOf(bobId), json(R"({"username":"bob","sourceIpNotIn":["10.0.0.1","10.0.*"]})"));

    // A recognisable creation time: if the next write deleted and inserted the row instead of
    // updating it, the 5 would be lost.
    seed.exec(QStringLiteral("UPDATE access_policy SET created_at=5"));
    ASSERT_TRUE(writeUserIpWhitelist(db(), tenant, QStringLiteral("C1"), bobId, QStringLiteral("bob"),
                                     {QStringLiteral("::1")}, &err));
    // The second write raises the version from 1 to 2 and replaces the addresses in the same row.
    EXPECT_EQ(seed.count(QStringLiteral("SELECT policy_version FROM access_policy")), 2);
    EXPECT_EQ(seed.count(QStringLiteral("SELECT created_at FROM access_policy")), 5);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(loadUserIpWhitelists(db(), tenant, QStringLiteral("C1"), bobId, QStringLiteral("bob"), &err),
              QJsonArray{"::1"});

    // An empty list removes the row and does not leave one with an empty condition.
    ASSERT_TRUE(writeUserIpWhitelist(db(), tenant, QStringLiteral("C1"), bobId, QStringLiteral("bob"), {}, &err));
    EXPECT_EQ(rows(), 0);
}

TEST_F(IpWhitelistTest, LegacyRowsAreReadAsFallbackAndRemovedOnlyForTheirUser)
{
    addLegacyRow(QStringLiteral("USER-IP-bob"), QStringLiteral("bob"));
    addLegacyRow(QStringLiteral("USER-IP-a_b"), QStringLiteral("a.b"));  // another user's row under a_b's id
    QString err;
    // Bob has no row under his user id yet, so the answer comes from the legacy row.
    EXPECT_EQ(loadUserIpWhitelists(db(), tenant, QStringLiteral("C1"), bobId, QStringLiteral("bob"), &err),
              QJsonArray{"10.9.9.9"});
    EXPECT_TRUE(err.isEmpty());

    // Clearing still removes the user's legacy row; the row that names "a.b" stays for user a_b.
    ASSERT_TRUE(writeUserIpWhitelist(db(), tenant, QStringLiteral("C1"), bobId, QStringLiteral("bob"), {}, &err));
    // Writes for the name "a_b", whose legacy id is the one the "a.b" row occupies. The clean-up
    // must compare the name in the conditions, or it would delete another user's rule.
    ASSERT_TRUE(writeUserIpWhitelist(db(), tenant, QStringLiteral("C1"), annId, QStringLiteral("a_b"),
                                     {QStringLiteral("10.0.0.2")}, &err));
    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT policy_id FROM access_policy ORDER BY policy_id")));
    QStringList ids;
    while (q.next())
        ids << q.value(0).toString();
    // SQLite compares text by bytes by default, so the capital "I" of the id-keyed row sorts
    // before the small "a".
    EXPECT_EQ(ids, (QStringList{QStringLiteral("USER-IP-ID-%1").arg(annId), QStringLiteral("USER-IP-a_b")}));

    // The id-keyed row wins; when it names another user, nothing is answered and the row is reported invalid.
    EXPECT_EQ(loadUserIpWhitelists(db(), tenant, QStringLiteral("C1"), annId, QStringLiteral("a_b"), &err),
              QJsonArray{"10.0.0.2"});
    // This legacy row fits ann exactly, yet it must not be used: her id-keyed row names "a_b", and
    // a row that is present but doesn't match is reported, not passed over in favour of the
    // fallback.
    addLegacyRow(QStringLiteral("USER-IP-ann"), QStringLiteral("ann"));
    EXPECT_TRUE(loadUserIpWhitelists(db(), tenant, QStringLiteral("C1"), annId, QStringLiteral("ann"), &err).isEmpty());
    EXPECT_EQ(err, QStringLiteral("ip_whitelist_policy_invalid"));
}

QString quotedAddresses(int n)
{
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << QLatin1Char('"') + addressNumber(i) + QLatin1Char('"');
    return out.join(QLatin1Char(','));
}

TEST_F(IpWhitelistTest, BulkUpdateRefusalsChangeNothing)
{
    // The rows go from the shape of the request through the selection, the filter and the
    // addresses to the targets and the caller's scope. Malformed requests get 400; well-formed
    // ones whose targets are deleted, in another tenant or not there at all get 409. One unusable
    // target refuses the whole request, even when bob, a valid one, is listed beside it.
    struct Case {
        QString body;
        // The two manager rows are about reach: an explicit list that includes the administrator,
        // and a filter without conditions, which is not limited to the users a manager may change.
        bool asManager;
        int status;
        const char* err;
    } cases[] = {
        {QStringLiteral(R"({"userIds":[%1]})").arg(bobId), false, 400, "bad_user_ip_whitelist_request"},
        {QStringLiteral(R"({"ipWhitelist":"10.0.0.1","userIds":[%1]})").arg(bobId), false, 400,
         "bad_user_ip_whitelist_request"},
        {QStringLiteral(R"({"ipWhitelist":[],"userIds":[0]})"), false, 400, "bad_user_ip_whitelist_target"},
        {QStringLiteral(R"({"ipWhitelist":[],"selection":{"mode":"explicit","userIds":[1]},"userIds":[1]})"), false, 400,
         "bad_user_ip_whitelist_selection"},
        {QStringLiteral(R"({"ipWhitelist":[],"selection":{"userIds":[1]}})"), false, 400,
         "bad_user_ip_whitelist_selection"},
        {QStringLiteral(R"({"ipWhitelist":[],"selection":[1]})"), false, 400, "bad_user_ip_whitelist_selection"},
        {QStringLiteral(R"({"ipWhitelist":[],"selection":{"mode":"explicit","userIds":[1],"kw":"x"}})"), false, 400,
         "bad_user_ip_whitelist_selection"},
        {QStringLiteral(R"({"ipWhitelist":[],"selection":{"mode":"filter","pageRow":10}})"), false, 400,
         "bad_user_ip_whitelist_filter_pagination"},
        {QStringLiteral(R"({"ipWhitelist":[],"selection":{"mode":"filter","role":"admin"}})"), false, 400,
         "bad_user_ip_whitelist_selection"},
        {QStringLiteral(R"({"ipWhitelist":[],"selection":{"mode":"filter","kw":5}})"), false, 400,
         "bad_user_filter_field:kw"},
        {QStringLiteral(R"({"ipWhitelist":[],"selection":{"mode":"filter","statusFilter":"deleted"}})"), false, 409,
         "user_ip_whitelist_deleted_filter"},
        {QStringLiteral(R"({"ipWhitelist":["10.0.0.0/24"],"userIds":[%1]})").arg(bobId), false, 400,
         "bad_ip_whitelist"},
        {QStringLiteral(R"({"ipWhitelist":[5],"userIds":[%1]})").arg(bobId), false, 400, "bad_ip_whitelist"},
        {QStringLiteral(R"({"ipWhitelist":[%2],"userIds":[%1]})").arg(bobId).arg(quotedAddresses(80000)), false, 400,
         "ip_whitelist_too_long"},
        {QStringLiteral(R"({"ipWhitelist":["10.0.0.1"],"userIds":[%1,%2]})").arg(bobId).arg(goneId), false, 409,
         "user_ip_whitelist_target_not_found"},
        {QStringLiteral(R"({"ipWhitelist":["10.0.0.1"],"userIds":["%1"]})").arg(foreignId), false, 409,
         "user_ip_whitelist_target_not_found"},
        {QStringLiteral(R"({"ipWhitelist":["10.0.0.1"],"selection":{"mode":"filter","kw":"nobody"}})"), false, 409,
         "user_ip_whitelist_no_matching_users"},
        {QStringLiteral(R"({"ipWhitelist":["10.0.0.1"],"userIds":[%1,%2]})").arg(bobId).arg(adminId), true, 403,
         "role_scope_forbidden"},
        {QStringLiteral(R"({"ipWhitelist":["10.0.0.1"],"selection":{"mode":"filter"}})"), true, 403,
         "role_scope_forbidden"},
    };
    for (const Case& c : cases) {
        const Result r = update(c.body, c.asManager ? caller(managerId, "user") : caller(adminId, "admin"));
        EXPECT_EQ(r.status, c.status) << c.body.toStdString();
        EXPECT_EQ(r.err, QString::fromLatin1(c.err)) << c.body.toStdString();
        EXPECT_TRUE(r.reply.isEmpty());
    }
    // Checked once after all cases, so a single row written by any of them would show.
    EXPECT_EQ(rows(), 0);
    EXPECT_EQ(audits(), 0);
}

TEST_F(IpWhitelistTest, BulkUpdateExplicitAndFilter)
{
    // Present beforehand, so the update has to replace it with the id-keyed row.
    addLegacyRow(QStringLiteral("USER-IP-bob"), QStringLiteral("bob"));
    Result r = update(QStringLiteral(R"({"ipWhitelist":[" 10.0.0.1","10.0.0.1","fe80::*"],
                                         "selection":{"mode":"explicit","userIds":["%1",%1,%2]}})")
                          .arg(bobId)
                          .arg(offId),
                      caller(managerId, "user"));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    // Bob is given twice, as text and as a number, and the disabled user once, which makes two
    // targets.
    EXPECT_EQ(r.reply.value("selectionMode").toString(), QStringLiteral("explicit"));
    EXPECT_EQ(r.reply.value("matchedCount").toInt(), 2) << "a disabled user counts; only deleted users do not";
    EXPECT_EQ(r.reply.value("modifiedCount").toInt(), 2);
    EXPECT_EQ(r.reply.value("ipWhitelist").toArray(), (QJsonArray{"10.0.0.1", "fe80::*"}));
    // Ids come back as text, in the order they were first seen.
    EXPECT_EQ(r.reply.value("userIds").toArray(), (QJsonArray{QString::number(bobId), QString::number(offId)}));
    EXPECT_EQ(rows(), 2) << "the legacy row of bob is gone";
    EXPECT_EQ(conditionsOf(offId).value("username").toString(), QStringLiteral("off"));

    // One event covers the whole update; it is not written per user.
    ASSERT_EQ(audits(), 1);
    const QJsonObject details =
        json(seed.exec(QStringLiteral("SELECT details_json FROM audit_event WHERE event_type='user.ip_whitelist.updated'"))
                 .toString());
    EXPECT_EQ(details.value("action").toString(), QStringLiteral("set"));
    // Three entries were sent, but the repeated address counts once, after trimming.
    EXPECT_EQ(details.value("ipWhitelistCount").toInt(), 2);
    EXPECT_EQ(details.value("targetUserIds").toArray().size(), 2);

    // Filter mode: the department's users only, and a clear.
    r = update(QStringLiteral(R"({"ipWhitelist":["10.1.1.1"],"selection":{"mode":"filter","deptCode":"sales"}})"));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.reply.value("matchedCount").toInt(), 1);
    // Only an explicit selection returns the list of users; a filter reports the count.
    EXPECT_FALSE(r.reply.contains("userIds"));
    EXPECT_EQ(conditionsOf(annId).value("sourceIpNotIn").toArray(), QJsonArray{"10.1.1.1"});
    r = update(QStringLiteral(R"({"ipWhitelist":[],"selection":{"mode":"filter","keyword":"Lead"}})"));
    ASSERT_EQ(r.status, 200) << r.err.toStdString();
    EXPECT_EQ(r.reply.value("matchedCount").toInt(), 1) << "the title matches the keyword";
    // The department update brought the table to three rows, and clearing ann's takes it back to
    // two; the rows of bob and the disabled user stay.
    EXPECT_EQ(rows(), 2);
    // There are several such events by now, so the newest is picked by id.
    const QJsonObject last = json(
        seed.exec(QStringLiteral("SELECT details_json FROM audit_event WHERE event_type='user.ip_whitelist.updated' "
                                 "ORDER BY id DESC LIMIT 1"))
            .toString());
    EXPECT_EQ(last.value("action").toString(), QStringLiteral("clear"));
    // The filter is stored in the event, which tells how the targets were chosen.
    EXPECT_EQ(last.value("filter").toObject().value("keyword").toString(), QStringLiteral("Lead"));
}

TEST_F(IpWhitelistTest, FailedAuditRollsBackTheWholeUpdate)
{
    // The WHEN clause limits the failure to this one event type. RAISE(ABORT) undoes only the
    // failing INSERT and leaves the surrounding transaction open, so the rows of bob and ann
    // disappear only if the update itself rolls back.
    seed.exec(QStringLiteral("CREATE TRIGGER refuse_whitelist_audit BEFORE INSERT ON audit_event "
                             "WHEN NEW.event_type='user.ip_whitelist.updated' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    addLegacyRow(QStringLiteral("USER-IP-bob"), QStringLiteral("bob"));
    const Result r = update(QStringLiteral(R"({"ipWhitelist":["10.0.0.1"],"userIds":[%1,%2]})").arg(bobId).arg(annId));
    EXPECT_EQ(r.status, 500);
    // Only the prefix is compared, because the database's own message follows it.
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("audit_insert_failed:"))) << r.err.toStdString();
    // The rollback also brings back the legacy row, should the update have removed it before the
    // audit insert failed.
    EXPECT_EQ(rows(), 1) << "only the untouched legacy row";
    QSqlQuery q(db());
    // SQLite refuses BEGIN inside a transaction, so its success shows that the connection is free
    // again.
    EXPECT_TRUE(q.exec(QStringLiteral("BEGIN IMMEDIATE"))) << "no transaction was left open";
    // Ends the transaction the probe has just opened, so that teardown does not meet it.
    q.exec(QStringLiteral("ROLLBACK"));
}

}  // namespace

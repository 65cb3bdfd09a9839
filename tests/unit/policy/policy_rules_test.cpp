// The value rules every writer of a policy rule applies: categories, subjects, zones, schedules, effects, actions,
// the rate-limit figures, the stored JSON forms and the tolerant getters of the request members.
#include "policy/vyrn_access_policy.h"

#include "core/vyrn_common.h"
#include "core/vyrn_drogon_api_declarations.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include <string>

namespace {

// Parses one JSON fragment by making it the only element of an array and taking that element. Text
// that is not valid JSON gives an empty document, so the result is Undefined, the same value the
// tables use for an absent member. A typo in a row would therefore test the wrong case instead of
// stopping here.
QJsonValue jsonValue(const char* text)
{
    // Wrapped so that scalars parse too.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text + "]");
    return doc.array().at(0);
}

// Surrounding spaces are dropped but case counts, so " access " resolves and "Access" does not.
// Three spellings lead to the one key "rateLimit"; the all-lowercase "ratelimit" is not among
// them.
TEST(PolicyRuleValues, CategoriesReplyWithTheirKey)
{
    struct Case {
        const char* text;
        const char* key;  // nullptr: not a category
    } cases[] = {{"access", "access"},      {" access ", "access"},    {"rateLimit", "rateLimit"},
                 {"rate_limit", "rateLimit"}, {"rate-limit", "rateLimit"}, {"Access", nullptr},
                 {"RATELIMIT", nullptr},     {"", nullptr},             {"ratelimit", nullptr}};
    for (const Case& c : cases) {
        PolicyCategory category;
        const bool ok = resolvePolicyCategory(QString::fromUtf8(c.text), &category);
        EXPECT_EQ(ok, c.key != nullptr) << c.text;
        // The expectation above does not stop the test, so this guard keeps a wrongly accepted or
        // refused row from reading a category or key that has no meaning.
        if (ok && c.key) {
            EXPECT_EQ(category.key, QString::fromUtf8(c.key)) << c.text;
            EXPECT_EQ(category.table, category.isRateLimit() ? QStringLiteral("rate_limit_policy")
                                                             : QStringLiteral("access_policy"));
        }
    }
}

// The second argument picks the rate-limit rules. Only "node" depends on it: refused for access,
// accepted for rate limits.
TEST(PolicyRuleValues, SubjectTypesPerCategory)
{
    struct Case {
        const char* type;
        bool access, rate;
    } cases[] = {{"user", true, true},  {"role", true, true},   {"group", true, true}, {"all", true, true},
                 {"node", false, true}, {"any", false, false}, {"User", false, false}, {"", false, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(isValidPolicySubjectType(QString::fromUtf8(c.type), false), c.access) << c.type;
        EXPECT_EQ(isValidPolicySubjectType(QString::fromUtf8(c.type), true), c.rate) << c.type;
    }
}

// The name is trimmed before the lookup, and a blank one is refused rather than replaced by a
// default zone.
TEST(PolicyRuleValues, TimeZones)
{
    EXPECT_TRUE(isValidPolicyTimezone(QStringLiteral("Asia/Shanghai")));
    EXPECT_TRUE(isValidPolicyTimezone(QStringLiteral("UTC")));
    EXPECT_TRUE(isValidPolicyTimezone(QStringLiteral(" Europe/Berlin ")));
    EXPECT_FALSE(isValidPolicyTimezone(QString()));
    EXPECT_FALSE(isValidPolicyTimezone(QStringLiteral("   ")));
    EXPECT_FALSE(isValidPolicyTimezone(QStringLiteral("Mars/Base")));
}

// Days are whole JSON numbers from 1 to 7, and an empty list is accepted. Start and end come as a
// pair of strict HH:MM strings, and the end may be earlier than the start, as in 22:00 to 06:00. A
// schedule encoded as a JSON string is refused even when its content would pass.
TEST(PolicyRuleValues, Schedules)
{
    struct Case {
        const char* schedule;  // JSON text; nullptr: absent
        bool valid;
    } cases[] = {
        {nullptr, true},
        {"null", true},
        {R"({})", true},
        {R"({"days":[1,5,7],"start":"08:00","end":"18:30"})", true},
        {R"({"start":"22:00","end":"06:00"})", true},
        {R"({"days":[]})", true},
        {R"({"start":"00:00","end":"23:59"})", true},
        {R"({"days":[0]})", false},
        {R"({"days":[8]})", false},
        {R"({"days":[1.5]})", false},
        {R"({"days":["1"]})", false},
        {R"({"days":"1,2"})", false},
        {R"({"start":"8:00","end":"18:00"})", false},
        {R"({"start":"08:00"})", false},
        {R"({"end":"08:00"})", false},
        {R"({"start":"24:00","end":"06:00"})", false},
        {R"({"start":"25:00","end":"06:00"})", false},
        {R"({"start":"08:60","end":"09:00"})", false},
        {R"({"start":" 08:00","end":"09:00"})", false},
        {R"({"start":"08:00:00","end":"09:00"})", false},
        {R"({"start":8,"end":"09:00"})", false},
        {R"("{\"days\":[1]}")", false},
        {R"([1])", false},
        {R"(5)", false},
    };
    for (const Case& c : cases) {
        // An absent member is Undefined, which Qt keeps distinct from JSON null; both count as
        // having no schedule.
        const QJsonValue value = c.schedule ? jsonValue(c.schedule) : QJsonValue(QJsonValue::Undefined);
        // Declared inside the loop so that an error from one row cannot carry over into the check
        // that a valid row leaves the text empty.
        QString err;
        EXPECT_EQ(validatePolicySchedule(value, QStringLiteral("Asia/Shanghai"), &err), c.valid)
            << (c.schedule ? c.schedule : "<absent>");
        EXPECT_EQ(err, c.valid ? QString() : QStringLiteral("bad_policy_schedule")) << (c.schedule ? c.schedule : "");
    }
    // The zone is part of the rule: a schedule in an unknown zone fails, no schedule does not care.
    QString err;
    EXPECT_FALSE(validatePolicySchedule(jsonValue(R"({"days":[1]})"), QStringLiteral("Mars/Base"), &err));
    EXPECT_TRUE(validatePolicySchedule(jsonValue("null"), QStringLiteral("Mars/Base"), &err));
}

TEST(PolicyRuleValues, ActionsAreTheBuiltInsAndTheDeclaredAuditActions)
{
    for (const char* key : {"*", "api.read", "identity.login", "file.upload", "file.download", "transfer.cross_node",
                            "policy.create", "user.delete", " policy.read "})
        EXPECT_TRUE(isValidPolicyAction(QString::fromUtf8(key))) << key;
    // The lone "*" is the only wildcard here: "file.*" and "**" are refused, as is a known action
    // with an extra segment.
    for (const char* key : {"Policy.Create", "policy:manage", "", "file.*", "**", "api.read.x"})
        EXPECT_FALSE(isValidPolicyAction(QString::fromUtf8(key))) << key;
    const QStringList declared = declaredAuditActions();
    // Pins the size of the declared list, so adding or removing an audit action means changing
    // this number too.
    EXPECT_EQ(declared.size(), 46);
    for (const QString& key : declared)
        EXPECT_TRUE(isValidPolicyAction(key)) << key.toStdString();
}

// Objects and arrays are stored as compact JSON, while a string is stored as its bare content, so
// "x" loses its quotes and is not checked for being JSON. Blank strings, null, numbers, booleans
// and absent values take the fallback.
TEST(PolicyRuleValues, StoredJsonText)
{
    struct Case {
        const char* value;  // nullptr: absent
        const char* stored;
    } cases[] = {{R"({"a":1})", R"({"a":1})"}, {"[1,2]", "[1,2]"}, {R"("x")", "x"}, {R"("  ")", "{}"},
                 {R"("")", "{}"},               {"null", "{}"},     {"5", "{}"},     {"true", "{}"},
                 {nullptr, "{}"}};
    for (const Case& c : cases) {
        const QJsonValue value = c.value ? jsonValue(c.value) : QJsonValue(QJsonValue::Undefined);
        EXPECT_EQ(policyJsonText(value, QStringLiteral("{}")), QString::fromUtf8(c.stored)) << (c.value ? c.value : "");
    }
}

// The flag leans towards on: absent, null, arrays, objects and unknown words such as "maybe" all
// enable. Off words match after trimming and in any case. Among the numbers, 1 and -3 enable,
// while 0, both fractions and 1e12 disable.
TEST(PolicyRuleValues, EnabledFlag)
{
    struct Case {
        const char* value;  // nullptr: absent
        bool enabled;
    } cases[] = {{"true", true},         {"false", false},          {"1", true},         {"0", false},
                 {"0.5", false},         {"1.5", false},            {"-3", true},        {"1e12", false},
                 {R"("  DISABLED ")", false}, {R"("no")", false},  {R"("False")", false}, {R"("0")", false},
                 {R"("maybe")", true},   {R"("yes")", true},        {R"("")", true},     {"null", true},
                 {"[]", true},           {"{}", true},              {nullptr, true}};
    for (const Case& c : cases) {
        QJsonObject o;
        // The key is left out altogether for the absent row, since inserting null would test a
        // different case.
        if (c.value)
            o.insert(QStringLiteral("enabled"), jsonValue(c.value));
        EXPECT_EQ(jsonEnabledValue(o, QStringLiteral("enabled")), c.enabled) << (c.value ? c.value : "<absent>");
    }
}

TEST(PolicyRuleValues, LongAndTextGetters)
{
    // Fractions are cut towards zero, so -1.9 gives -1 and not -2. Strings must be whole integers
    // after trimming. The largest qint64 is given as a string because a double cannot hold it
    // exactly.
    struct Case {
        const char* value;
        qint64 expected;
    } cases[] = {{"1.9", 1},     {"-1.9", -1}, {R"("42")", 42}, {R"(" 7 ")", 7}, {R"("4a")", -5},
                 {"true", -5},   {"null", -5}, {"1e30", -5},    {R"("9223372036854775807")", 9223372036854775807LL}};
    for (const Case& c : cases) {
        // The fallback -5 matches no convertible row, so getting it back shows that the value was
        // rejected.
        const QJsonObject o{{QStringLiteral("v"), jsonValue(c.value)}};
        EXPECT_EQ(jsonLongValue(o, QStringLiteral("v"), -5), c.expected) << c.value;
    }
    // Subject keys sent as numbers are stored as their integer text.
    EXPECT_EQ(jsonStringValue(QJsonObject{{"k", 42}}, QStringLiteral("k"), QString()), QStringLiteral("42"));
    // Cut, not rounded: rounding 42.7 would give 43 and so a different subject key.
    EXPECT_EQ(jsonStringValue(QJsonObject{{"k", 42.7}}, QStringLiteral("k"), QString()), QStringLiteral("42"));
}

TEST(PolicyRuleValues, TimeOfDayIsStrict)
{
    // Starts at a value no time of day can have, so the check for 1110 proves that the parser
    // wrote its result.
    int minutes = -1;
    EXPECT_TRUE(parsePolicyTimeOfDay(QStringLiteral("18:30"), &minutes));
    EXPECT_EQ(minutes, 18 * 60 + 30);
    // Both fields need two ASCII digits; the last entry has the right shape but uses Arabic-Indic
    // digits. Unlike zone names, the text is not trimmed, so a trailing space is enough to refuse
    // it.
    for (const char* text : {"8:00", "08:0", "0800", "08-00", "24:00", "23:60", "", "08:00 ", "٠٨:٠٠"})
        EXPECT_FALSE(parsePolicyTimeOfDay(QString::fromUtf8(text), nullptr)) << text;
}

}  // namespace

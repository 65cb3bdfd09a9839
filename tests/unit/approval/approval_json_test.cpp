// The JSON text form, its fingerprint, the level helpers and the scenario-key vocabulary.
#include "approval_fixture.h"

#include "approval/vyrn_approval_json.h"
#include "approval/vyrn_approval_vocabulary.h"

#include <gtest/gtest.h>

namespace {

using zulvas_test::jsonArray;
using zulvas_test::jsonObject;

// Checks the pure functions of the approval code, without a database: level counts, scenario keys,
// approvers named in a payload, and JSON text with its fingerprint. Two tables of cases drive
// parameterised tests, where each row holds an input and the result it must give. The payload rows
// keep both sides as JSON text and parse them with the fixture's helpers, so they are compared as
// JSON values and spacing doesn't matter. The text and fingerprint tests compare exact strings
// instead.
struct LevelCase {
    const char* key;
    int levels;
};

class ApprovalLevelsForKey : public ::testing::TestWithParam<LevelCase> {};

TEST_P(ApprovalLevelsForKey, CountsTheLevelsOfAKey)
{
    const LevelCase c = GetParam();
    EXPECT_EQ(approvalLevelsForKey(QString::fromUtf8(c.key)), c.levels) << c.key;
    // The static method of the service must give the same count as the free function, so each key
    // is put to both.
    EXPECT_EQ(VyrnApprovalService::requiredApprovalLevels(QString::fromUtf8(c.key)), c.levels) << c.key;
}

// A "level" prefix counts in any letter case and may have text after its digit, so "LEVEL2level"
// gives 2, but it must stand at the start: "xlevel2" gives 1. Digits outside the known levels
// aren't clamped: "level4" falls back to 1, not 3. Scenario names do depend on case, as
// "Send.cross_node" shows.
INSTANTIATE_TEST_SUITE_P(
    Keys, ApprovalLevelsForKey,
    ::testing::Values(LevelCase{"send.cross_node", 2}, LevelCase{"task.send.cross_node", 2},
                      LevelCase{"send.object_storage", 2}, LevelCase{"send.cross_node.overseas", 2},
                      LevelCase{"task.send.cross_node.overseas", 2}, LevelCase{"file.extract", 3},
                      LevelCase{"file.extract.share", 3}, LevelCase{"LEVEL2level", 2}, LevelCase{"level3", 3},
                      LevelCase{"xlevel2", 1}, LevelCase{"level", 1}, LevelCase{"level4", 1},
                      LevelCase{"level0", 1}, LevelCase{"Send.cross_node", 1}, LevelCase{"send.local_directory", 1},
                      LevelCase{"group.create", 1}, LevelCase{"demo.request", 1}, LevelCase{"", 1}));

TEST(ApprovalVocabulary, OnlyTheNineScenarioKeysAreWorkflowKeys)
{
    for (const char* key : {"send.local_directory", "send.cross_node", "send.cross_node.overseas",
                            "send.object_storage", "file.extract", "group.create", "group.member.add",
                            "file.outbound_policy", "account.user"})
        EXPECT_TRUE(isWorkflowScenarioKey(QString::fromUtf8(key))) << key;
    // The match is exact, with no trimming, case folding or prefixes. "file.extract.share" is
    // refused here although the level table above still counts three levels for it.
    for (const char* key : {"Send.cross_node", "default", "task.send", "", " group.create", "file.extract.share"})
        EXPECT_FALSE(isWorkflowScenarioKey(QString::fromUtf8(key))) << key;
}

TEST(ApprovalLevels, BuiltInLevelsAreClampedCandidateLevels)
{
    const QJsonObject candidate = jsonObject(R"({"actorType":"initiator_candidate","actorRef":""})");
    // Counts are held within 1 to 3: -3 and 0 give one level, 9 gives three. The first element
    // spells out std::pair because the type of the list is deduced from it; the bare braces then
    // convert to that type.
    for (const auto& [count, expected] : {std::pair{-3, 1}, {0, 1}, {2, 2}, {3, 3}, {9, 3}}) {
        const QJsonArray levels = builtInApprovalLevels(count);
        ASSERT_EQ(levels.size(), expected) << count;
        for (const QJsonValue& v : levels)
            EXPECT_EQ(v.toObject(), candidate);
    }
}

struct PayloadCase {
    const char* name;
    const char* payload;
    const char* levels;
};

class PayloadApprovalLevels : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PayloadApprovalLevels, ReadsTheApproversAPayloadNames)
{
    const PayloadCase c = GetParam();
    EXPECT_EQ(payloadApprovalLevels(jsonObject(c.payload)), jsonArray(c.levels)) << c.name;
}

// The rows fix the order in which sources are tried: approvalLevels, approval_levels,
// approverUsernames, approverUsername, approver. An empty list passes the search on, but an
// approverUsername that is present ends it even when blank, giving []. Numbers differ too: 7
// inside the name list is dropped, while a lone 12.9 is cut to "12".
INSTANTIATE_TEST_SUITE_P(
    Payloads, PayloadApprovalLevels,
    ::testing::Values(
        PayloadCase{"own levels unchanged", R"({"approvalLevels":[{"x":1}],"approverUsername":"bob"})", R"([{"x":1}])"},
        PayloadCase{"snake-case levels", R"({"approvalLevels":[],"approval_levels":[{"y":2}]})", R"([{"y":2}])"},
        PayloadCase{"names trimmed, blanks dropped", R"({"approverUsernames":[" ", " bob ", 7]})",
                    R"([{"actorType":"user","actorRef":"bob"}])"},
        PayloadCase{"empty name list falls through", R"({"approverUsernames":[" "],"approver":"amy"})",
                    R"([{"actorType":"user","actorRef":"amy"}])"},
        PayloadCase{"present blank name wins over approver", R"({"approverUsername":"","approver":"x"})", "[]"},
        PayloadCase{"approver alone", R"({"approver":"x"})", R"([{"actorType":"user","actorRef":"x"}])"},
        PayloadCase{"numeric name", R"({"approverUsername":12.9})", R"([{"actorType":"user","actorRef":"12"}])"},
        PayloadCase{"nothing", R"({"approvalLevels":{"a":1}})", "[]"}),
    [](const auto& info) {
        // gtest allows only letters, digits and underscores here, and the results must be unique.
        // "names trimmed, blanks dropped" becomes "names_trimmed__blanks_dropped", so two names
        // that differ only in punctuation would clash.
        std::string n = info.param.name;
        for (char& ch : n)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(ApprovalJsonText, CompactSortedUtf8AndLenientReaders)
{
    // Keys go in as z, a, B and come out as B, a, z, because capitals sort before small letters.
    // The nested object is sorted as well.
    QJsonObject o;
    o.insert(QStringLiteral("z"), QStringLiteral("总监 \"q\"\n"));
    o.insert(QStringLiteral("a"), QJsonArray{1, true, QJsonValue()});
    o.insert(QStringLiteral("B"), QJsonObject{{QStringLiteral("y"), 1}, {QStringLiteral("x"), 2}});
    EXPECT_EQ(approvalJsonObjectText(o),
              QString::fromUtf8(R"({"B":{"x":2,"y":1},"a":[1,true,null],"z":"总监 \"q\"\n"})"));
    // An array keeps its order, and a slash is written without a backslash.
    EXPECT_EQ(approvalJsonArrayText(QJsonArray{QJsonObject{{QStringLiteral("k"), 1}}, QStringLiteral("/")}),
              QStringLiteral(R"([{"k":1},"/"])"));
    EXPECT_EQ(approvalJsonObjectFromText(approvalJsonObjectText(o)), o);

    // Broken text, empty text and valid JSON with the wrong root all read as empty, so a caller
    // can't tell these from a stored [] or {}.
    for (const char* text : {"[1", "", "{\"a\":1}", "null"})
        EXPECT_TRUE(approvalJsonArrayFromText(QString::fromUtf8(text)).isEmpty()) << text;
    for (const char* text : {"[1]", "{", "", "3"})
        EXPECT_TRUE(approvalJsonObjectFromText(QString::fromUtf8(text)).isEmpty()) << text;
    EXPECT_EQ(approvalJsonArrayFromText(QStringLiteral(" [1,2] ")), (QJsonArray{1, 2}));
}

TEST(ApprovalJsonText, FingerprintIsTheSha256OfTheSortedForm)
{
    // Both objects hold the same pairs, inserted in opposite order. The fixed digest also catches
    // a change in the text form itself, which comparing the two fingerprints with each other would
    // miss.
    QJsonObject first;
    first.insert(QStringLiteral("b"), 1);
    first.insert(QStringLiteral("a"), QStringLiteral("x"));
    QJsonObject second;
    second.insert(QStringLiteral("a"), QStringLiteral("x"));
    second.insert(QStringLiteral("b"), 1);
    EXPECT_EQ(approvalJsonFingerprint(first),
              QStringLiteral("cdab067e9f3beb32d1252cfd63e492592fecbf591b0d08cadb24bb17f3864246"));
    EXPECT_EQ(approvalJsonFingerprint(second), approvalJsonFingerprint(first));
    second.insert(QStringLiteral("b"), 2);
    EXPECT_NE(approvalJsonFingerprint(second), approvalJsonFingerprint(first));
}

}  // namespace

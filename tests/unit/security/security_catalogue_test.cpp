/*
 * Pins the fixed vocabulary of the security pipeline: step names, statuses, reason codes with
 * their texts, and the JSON form that gets hashed. These are pure lookups and conversions, so the
 * tests need no database, and even the service is built on an unconnected one. The step table is
 * the centre: a reason text is looked up for a step found there, and a step's JSON is built from
 * the same entry. The expected values are written out in full, so a change to a table or a text
 * has to be made here as well.
 */
#include "security/vyrn_security_pipeline.h"
#include "security/vyrn_security_steps.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

TEST(SecurityCatalogue, SevenStepsInPipelineOrderWithTheirTextsAndModules)
{
    // The columns are key, label, active text, done text and module key. An empty module key marks
    // a step that belongs to no configurable module.
    const std::vector<std::array<const char*, 5>> expected{
        {"transfer", "分片传输", "正在传输分片数据", "分片传输完成", ""},
        {"hash", "哈希校验", "正在计算文件指纹", "哈希校验完成", ""},
        {"virus", "病毒查杀", "正在扫描威胁特征", "病毒查杀完成", "antivirus"},
        {"crypto", "量子加密", "正在执行量子加密", "量子加密完成", "quantum_crypto"},
        {"integrity", "完整性确认", "正在确认文件完整性", "完整性确认完成", ""},
        {"ledger", "区块链存证", "正在生成链式存证记录", "区块链存证完成", "blockchain_log"},
        {"archive", "全链路日志归档", "正在归档全链路日志", "全链路日志归档完成", "archive"},
    };
    const auto& table = securityStepTable();
    // Fatal, because the loop runs to the table's size and indexes the expected rows with it.
    ASSERT_EQ(table.size(), int(expected.size()));
    for (int i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].key, QString::fromUtf8(expected[i][0]));
        EXPECT_EQ(table[i].label, QString::fromUtf8(expected[i][1]));
        EXPECT_EQ(table[i].activeText, QString::fromUtf8(expected[i][2]));
        EXPECT_EQ(table[i].doneText, QString::fromUtf8(expected[i][3]));
        EXPECT_EQ(table[i].moduleKey, QString::fromUtf8(expected[i][4]));
        // The addresses are compared: the lookup must hand out the table's own entry, not a copy.
        EXPECT_EQ(findSecurityStep(table[i].key), &table[i]);
    }
    // Keys match exactly. Other case, a trailing space, the empty text and unknown names all give
    // a null pointer, so callers with unchecked keys must test the result before using it.
    for (const char* other : {"Hash", "hash ", "", "sanitize", "VIRUS"})
        EXPECT_EQ(findSecurityStep(QString::fromLatin1(other)), nullptr) << other;
}

TEST(SecurityCatalogue, OnlyTheFourLowerCaseStatusesAreCanonical)
{
    for (const char* s : {"waiting", "active", "done", "failed"})
        EXPECT_TRUE(isCanonicalStepStatus(QString::fromLatin1(s))) << s;
    // Near misses are refused and not normalised: neither case nor surrounding space is forgiven.
    for (const char* s : {"Done", "", "history_pending", "done ", "FAILED", "pending"})
        EXPECT_FALSE(isCanonicalStepStatus(QString::fromLatin1(s))) << s;
}

TEST(SecurityReasonTexts, TableHoldsSixtyCodesOfWhichThirtyEightArePublicAndTextual)
{
    // Both totals are fixed on purpose, so adding or removing a code means updating them together
    // with the table.
    EXPECT_EQ(securityReasonTextCount(), 60);
    EXPECT_EQ(publicSecurityReasonCodes().size(), 38);
    const SecurityStepDefinition& hash = *findSecurityStep(QStringLiteral("hash"));
    for (const QString& code : publicSecurityReasonCodes()) {
        // Every public code has its own text: an "active" status never falls back to anything.
        EXPECT_FALSE(securityReasonText(hash, QStringLiteral("active"), code).isEmpty()) << code.toStdString();
    }
    // Different codes may share one text: here two names for a found virus, below two for a
    // scanner that did not answer in time.
    EXPECT_EQ(securityReasonText(hash, QStringLiteral("active"), QStringLiteral("virus_scan_blocked")),
              securityReasonText(hash, QStringLiteral("active"), QStringLiteral("virus_signature_detected")));
    EXPECT_EQ(securityReasonText(hash, QStringLiteral("active"), QStringLiteral("virus_scan_timeout")),
              securityReasonText(hash, QStringLiteral("active"), QStringLiteral("clamav_response_timeout")));
}

// One row of the rule table. The code field may hold a reason code or a ready sentence, which is
// why the test decodes it as UTF-8.
struct ReasonTextCase {
    const char* step;
    const char* status;
    const char* code;
    const char* text;
};

class SecurityReasonTextRules : public ::testing::TestWithParam<ReasonTextCase> {};

TEST_P(SecurityReasonTextRules, FirstMatchingRuleWins)
{
    const ReasonTextCase& c = GetParam();
    EXPECT_EQ(securityReasonText(*findSecurityStep(QString::fromLatin1(c.step)), QString::fromLatin1(c.status),
                                 QString::fromUtf8(c.code)),
              QString::fromUtf8(c.text));
}

// The rows show the order of the rules. An empty code gives an empty text whatever the status; a
// Chinese sentence is returned unchanged; a known code gives its own text, even for a waiting
// step. An unknown code depends on the status: failed gives the general failure sentence, done
// gives the step's done text, active gives nothing. HASH_VERIFIED counts as unknown because case
// matters, so a done hash step falls back to its done text.
INSTANTIATE_TEST_SUITE_P(
    Rules, SecurityReasonTextRules,
    ::testing::Values(ReasonTextCase{"hash", "failed", "", ""},
                      ReasonTextCase{"hash", "done", "", ""},
                      ReasonTextCase{"hash", "done", "检测到风险文件，已阻止使用", "检测到风险文件，已阻止使用"},
                      ReasonTextCase{"hash", "waiting", "自定义说明", "自定义说明"},
                      ReasonTextCase{"hash", "done", "hash_verified", "文件哈希校验通过"},
                      ReasonTextCase{"hash", "waiting", "clamav_connect_failed", "病毒查杀服务连接失败"},
                      ReasonTextCase{"crypto", "failed", "no_such_code", "处理未完成，请稍后重试或联系管理员"},
                      ReasonTextCase{"hash", "done", "no_such_code", "哈希校验完成"},
                      ReasonTextCase{"archive", "done", "no_such_code", "全链路日志归档完成"},
                      ReasonTextCase{"hash", "active", "no_such_code", ""},
                      ReasonTextCase{"hash", "done", "HASH_VERIFIED", "哈希校验完成"}));

TEST(SecurityReasonTexts, PublicCodeFilterIsExact)
{
    // Having a text does not make a code public: clamav_connect_failed has one in the rules above,
    // yet is filtered to an empty string here.
    const std::vector<std::pair<const char*, const char*>> cases{
        {"archive_success", "archive_success"},
        {"hash_mismatch", "hash_mismatch"},
        // The waits the steps are left in are shown as they are.
        {"waiting_for_storage", "waiting_for_storage"},
        {"waiting_for_virus_scanner", "waiting_for_virus_scanner"},
        {"security_stage_waiting", ""},
        {"clamav_connect_failed", ""},
        {"xqm_client_failed", ""},
        {"Archive_Success", ""},
        {" archive_success", ""},
        {"", ""},
    };
    for (const auto& [code, expected] : cases)
        EXPECT_EQ(publicSecurityReasonCode(QString::fromLatin1(code)), QString::fromLatin1(expected)) << code;
}

// A step left waiting says what it waits for: the reason code and its text reach the file row.
TEST(SecurityReasonTexts, WaitingStepCarriesItsWaitReason)
{
    struct Case {
        const char* step;
        const char* code;
    };
    for (const Case& c : {Case{"virus", "waiting_for_virus_scanner"}, Case{"hash", "waiting_for_storage"},
                          Case{"crypto", "waiting_for_storage"}}) {
        const QJsonObject step =
            securityStepJson(*findSecurityStep(QString::fromLatin1(c.step)), QStringLiteral("waiting"),
                             QString::fromLatin1(c.code), QJsonObject());
        EXPECT_EQ(step.value(QStringLiteral("status")).toString(), QStringLiteral("waiting")) << c.code;
        EXPECT_EQ(step.value(QStringLiteral("reasonCode")).toString(), QString::fromLatin1(c.code)) << c.step;
        // Only the presence of a text is required; its wording is left open.
        EXPECT_FALSE(step.value(QStringLiteral("message")).toString().isEmpty()) << c.code;
    }
}

TEST(SecurityCompactJson, IntegersHaveNoFractionAndKeysAreSorted)
{
    // The keys are given out of order, and 7.0 must print as 7. The long number is 2^53 - 1, the
    // end of the range in which a double holds every integer exactly.
    const QJsonObject o{{QStringLiteral("b"), 7},
                        {QStringLiteral("a"), qint64(9007199254740991)},
                        {QStringLiteral("c"), 7.0},
                        {QStringLiteral("d"), true},
                        {QStringLiteral("e"), QStringLiteral("x\"y")}};
    EXPECT_EQ(QJsonDocument(o).toJson(QJsonDocument::Compact),
              QByteArray(R"({"a":9007199254740991,"b":7,"c":7,"d":true,"e":"x\"y"})"));
    // The hash is of exactly that text.
    EXPECT_EQ(jsonSha256Hex(QJsonObject{{QStringLiteral("n"), 7}}),
              jsonSha256Hex(QJsonObject{{QStringLiteral("n"), 7.0}}));
    EXPECT_EQ(jsonSha256Hex(QJsonObject()),
              QStringLiteral("44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a"));  // "{}"
}

TEST(SecuritySkeleton, HasExactlyItsSixKeysAndNeverChanges)
{
    const VyrnConfig config;
    // The default QSqlDatabase is not a valid connection, so the skeleton has to be made without
    // any query.
    const VyrnSecurityPipelineService service{config, QSqlDatabase()};
    const QByteArray first = QJsonDocument(service.pipelineSkeleton()).toJson(QJsonDocument::Compact);
    EXPECT_EQ(first, QByteArray(R"({"completeText":"","includeTransfer":false,)"
                                R"("readinessReasonCode":"security_processing_plan_missing","ready":false,)"
                                R"("source":"missing_file_identity","steps":[]})"));
    // The argument leaves no trace in the result: the text is the same byte for byte.
    EXPECT_EQ(QJsonDocument(service.pipelineSkeleton(42)).toJson(QJsonDocument::Compact), first);
}

}  // namespace

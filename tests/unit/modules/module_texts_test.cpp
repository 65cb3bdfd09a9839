// What administrators see of module reason codes, messages and settings, and what of a JSON object may be stored.
#include "modules/vyrn_module_capability.h"
#include "modules/vyrn_module_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <string>

namespace module_texts_test {

namespace {

using S = VyrnModuleCapabilityService;

// QJsonDocument writes non-ASCII characters as UTF-8 and does not escape them, so the expected
// texts below can hold the Chinese notice directly.
QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// code is also the name of the test case, so it may hold letters, digits and underscores and
// appears once in the table. Codes are read as Latin-1 and texts as UTF-8, because the texts are
// Chinese.
struct ReasonRow {
    const char* code;
    const char* text;
};

class ModuleReasonText : public ::testing::TestWithParam<ReasonRow> {};

TEST_P(ModuleReasonText, EveryCodeHasItsFixedText)
{
    const ReasonRow& row = GetParam();
    EXPECT_EQ(S::reasonText(QString::fromLatin1(row.code)), QString::fromUtf8(row.text));
    // A message that cannot be shown is replaced by exactly that text.
    EXPECT_EQ(S::sanitizeModuleMessage(QString::fromLatin1(row.code), QStringLiteral("socket error")),
              QString::fromUtf8(row.text));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModuleReasonText,
    ::testing::Values(
        ReasonRow{"module_config_missing", "模块运行配置不完整"},
        ReasonRow{"external_integration_not_connected", "外部量子安全服务尚未接入"},
        ReasonRow{"module_ready", "模块已启用"},
        ReasonRow{"module_degraded", "模块已启用，但健康状态异常"},
        ReasonRow{"module_unavailable", "模块已启用，但服务暂不可用"},
        ReasonRow{"module_unknown", "未知模块"},
        ReasonRow{"antivirus_bypass_mode", "病毒查杀处于旁路模式，业务可继续但不会进行真实查杀"},
        ReasonRow{"clamav_socket_unavailable", "ClamAV 本地服务不可用"},
        ReasonRow{"clamav_tcp_unavailable", "ClamAV 回环服务不可用"},
        ReasonRow{"clamav_self_test_failed", "病毒查杀实际自检未通过"},
        ReasonRow{"yvok_library_unavailable", "量子加密运行库不可用"},
        ReasonRow{"yvok_master_key_unavailable", "量子加密主密钥不可用"},
        ReasonRow{"xqm_library_unavailable", "XQM 客户端运行库不可用，当前只能使用本地量子安全能力"},
        ReasonRow{"xqm_config_incomplete", "XQM 客户端配置不完整，当前只能使用本地量子安全能力"},
        ReasonRow{"xqm_client_failed", "外部量子安全服务调用失败，当前使用本地量子安全能力"},
        ReasonRow{"xqm_required_unavailable", "外部量子安全服务不可用，已禁止降级"},
        ReasonRow{"crypto_bulk_provider_unavailable", "文件加密运行组件不可用"},
        ReasonRow{"archive_root_unavailable", "Archive 根目录不可用"},
        ReasonRow{"archive_root_not_writable", "Archive 根目录不可写"},
        ReasonRow{"archive_probe_failed", "归档目录实际写入、读取或清理自检失败"},
        ReasonRow{"ledger_probe_failed", "本地可验证存证自检失败"},
        ReasonRow{"preview_converter_unavailable", "Office 预览转换组件不可用"},
        ReasonRow{"local_provider_ready", "本地能力可用"},
        ReasonRow{"provider_ready", "模块服务可用"}),
    [](const ::testing::TestParamInfo<ReasonRow>& info) { return std::string(info.param.code); });

TEST(ModuleTexts, CodesWithoutARowKeepTheirOwnSpelling)
{
    // The lookup is exact in case and blanks. What has no row comes back as it was passed, neither
    // lowered nor trimmed, so a missing text shows up as its code.
    EXPECT_EQ(S::reasonText(QStringLiteral("Module_Ready")), QStringLiteral("Module_Ready"));
    EXPECT_EQ(S::reasonText(QStringLiteral("module_ready ")), QStringLiteral("module_ready "));
    EXPECT_EQ(S::reasonText(QString()), QString());
}

TEST(ModuleTexts, SensitiveWordsMatchInAnyCaseAndInsideLongerWords)
{
    // The match is a search inside the text and not a comparison of whole words, so Secretary
    // counts because it contains secret.
    const char* sensitive[] = {"secret",    "TOKEN",      "Password",  "credentials", "authcode",    "ORGKEY",
                               "masterKeyPath", "privatekey", "accessKeyId", "x-apiKey",  "api_key_v2", "userToken",
                               "Secretary", "api_key"};
    for (const char* text : sensitive)
        EXPECT_TRUE(isModuleSensitiveText(QString::fromLatin1(text))) << text;
    // The separator matters: api_key above is sensitive and api-key is not. A blank inside a word
    // breaks the match, as in master key and tok en, and key alone is not enough, as keyPath
    // shows.
    const char* ordinary[] = {"provider", "api-key", "auth_code", "master key", "tok en", "", "endpoint", "keyPath"};
    for (const char* text : ordinary)
        EXPECT_FALSE(isModuleSensitiveText(QString::fromLatin1(text))) << text;
}

struct MessageCase {
    const char* name;
    const char* code;
    const char* message;
    const char* shown;  // null: the fallback notice
};

class ModuleMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(ModuleMessage, IsShownOnlyWhenChineseAndFreeOfSecrets)
{
    const MessageCase& c = GetParam();
    const QString shown = S::sanitizeModuleMessage(QString::fromUtf8(c.code), QString::fromUtf8(c.message));
    // A row with null here expects the general notice, which is used when neither the message nor
    // the code gives a text to show.
    EXPECT_EQ(shown, c.shown ? QString::fromUtf8(c.shown) : QString::fromUtf8(kModuleFallbackMessage));
    EXPECT_FALSE(shown.isEmpty());
}

// A message with Chinese characters and no sensitive word is shown, trimmed; otherwise the code's
// fixed text is used, and without a known code the notice. So connect refused gives the text of
// module_degraded but the notice for no_such_code, although reasonText alone would hand that
// unknown code back.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModuleMessage,
    ::testing::Values(
        MessageCase{"ChineseTrimmed", "module_degraded", "  扫描缓慢\t", "扫描缓慢"},
        MessageCase{"ChineseWithoutCode", "", "服务正常", "服务正常"},
        MessageCase{"EnglishUsesCodeText", "module_degraded", "connect refused", "模块已启用，但健康状态异常"},
        MessageCase{"EnglishUnknownCode", "no_such_code", "connect refused", nullptr},
        MessageCase{"EmptyEverything", "", "", nullptr},
        MessageCase{"ChineseWithSecretWord", "module_degraded", "服务token失效", "模块已启用，但健康状态异常"},
        MessageCase{"ChineseWithSecretWordNoCode", "", "密钥 orgKey 错误", nullptr},
        MessageCase{"FullWidthPunctuationIsNotChinese", "", "，。", nullptr},
        MessageCase{"BlanksOnly", "module_ready", "   ", "模块已启用"}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

TEST(ModuleTexts, ShortValuesFallBackWhenEmptyOrSensitive)
{
    struct Case {
        const char* value;
        const char* fallback;
        QString expected;
    };
    // The value is trimmed first. An empty one gives the fallback, even an empty fallback; a
    // sensitive one gives the fallback if there is one and the notice otherwise. So refresh token
    // becomes module.event, while my Secret with no fallback becomes the notice.
    const Case cases[] = {
        {"   ", "unknown", QStringLiteral("unknown")},
        {"", "", QString()},
        {"refresh token", "module.event", QStringLiteral("module.event")},
        {"my Secret", "", QString::fromUtf8(kModuleRedactedText)},
        {" success ", "unknown", QStringLiteral("success")},
        {"archive.task.skipped", "module.event", QStringLiteral("archive.task.skipped")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sanitizeModuleText(QString::fromLatin1(c.value), QString::fromLatin1(c.fallback)), c.expected)
            << c.value;
}

TEST(ModuleTexts, RedactionDropsSensitiveKeysWholeAndHidesSensitiveStrings)
{
    // The sensitive parts sit at different depths: as a top-level key, inside an object, inside an
    // array, and in an array within an array. A redaction that stops at the first level fails.
    const QJsonObject input{
        {QStringLiteral("orgKey"), QStringLiteral("k")},
        {QStringLiteral("provider"), QStringLiteral("clamav")},
        {QStringLiteral("n"), QJsonObject{{QStringLiteral("userToken"), QStringLiteral("t")},
                                          {QStringLiteral("note"), QStringLiteral("my password")}}},
        {QStringLiteral("a"), QJsonArray{QStringLiteral("Secret x"), 3}},
        // A sensitive key goes with its whole value, however harmless that value is.
        {QStringLiteral("credentials"), QJsonObject{{QStringLiteral("host"), QStringLiteral("h")}}},
        {QStringLiteral("list"), QJsonArray{QJsonObject{{QStringLiteral("apiKey"), 1}, {QStringLiteral("id"), 2}},
                                            QJsonArray{QStringLiteral("ok"), QStringLiteral("token=1")}, true,
                                            QJsonValue()}}};
    // The text taken before the call is compared again afterwards, which shows that the redacted
    // copy is built without touching the caller's object.
    const QByteArray before = QJsonDocument(input).toJson(QJsonDocument::Compact);
    const QJsonObject once = redactSensitiveJson(input);
    // orgKey and credentials vanish with their values, and of the object with apiKey and id just
    // the id is left. Array elements keep their number and place: a sensitive string turns into
    // the notice instead of being removed, and numbers, true and null pass through.
    EXPECT_EQ(compact(once), QStringLiteral(R"({"a":["已隐藏敏感信息",3],"list":[{"id":2},["ok","已隐藏敏感信息"],)"
                                            R"(true,null],"n":{"note":"已隐藏敏感信息"},"provider":"clamav"})"));
    EXPECT_EQ(QJsonDocument(input).toJson(QJsonDocument::Compact), before);
    EXPECT_EQ(redactSensitiveJson(once), once);
    EXPECT_EQ(redactSensitiveJson(QJsonValue(QStringLiteral("PASSWORD"))).toString(),
              QString::fromUtf8(kModuleRedactedText));
    EXPECT_EQ(redactSensitiveJson(QJsonValue(42)).toInt(), 42);
}

TEST(ModuleTexts, JsonTextRoundTripKeepsOnlyObjects)
{
    // Arrays, numbers, bare strings, cut-off text and empty text give the empty object, so a
    // caller cannot tell unreadable text from a stored {}.
    for (const char* text : {"[1,2]", "", "not json", "\"text\"", "{\"a\":", "42"})
        EXPECT_TRUE(jsonObjectFromText(QString::fromLatin1(text)).isEmpty()) << text;
    const QJsonObject parsed = jsonObjectFromText(QStringLiteral(" {\"z\":1, \"a\":\"中\"} "));
    EXPECT_EQ(parsed.value(QStringLiteral("z")).toInt(), 1);
    // Compact and in key order, so a stored row reads the same however its object was built.
    EXPECT_EQ(compactJsonText(parsed), QStringLiteral(R"({"a":"中","z":1})"));
    EXPECT_EQ(compactJsonText(QJsonObject()), QStringLiteral("{}"));
}

}  // namespace

}  // namespace module_texts_test

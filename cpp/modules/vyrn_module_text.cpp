/*
 * Turns reason codes into user texts and keeps sensitive words out of what the module services
 * show or store. One pattern of sensitive words serves messages, plain texts and JSON alike, so a
 * change to it affects them all. Messages fall back to the reason table and then to a fixed text;
 * JSON is walked recursively, with the object and value overloads calling each other.
 */
#include "modules/vyrn_module_text.h"

#include "modules/vyrn_module_capability.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {

// Built on first use and shared from then on. A code missing here still works, but
// sanitizeModuleMessage() then has only the general fallback text to show.
const QHash<QString, QString>& moduleReasonTexts()
{
    static const QHash<QString, QString> table{
        {QStringLiteral("module_config_missing"), QStringLiteral("模块运行配置不完整")},
        {QStringLiteral("external_integration_not_connected"), QStringLiteral("外部量子安全服务尚未接入")},
        {QStringLiteral("module_ready"), QStringLiteral("模块已启用")},
        {QStringLiteral("module_degraded"), QStringLiteral("模块已启用，但健康状态异常")},
        {QStringLiteral("module_unavailable"), QStringLiteral("模块已启用，但服务暂不可用")},
        {QStringLiteral("module_unknown"), QStringLiteral("未知模块")},
        {QStringLiteral("antivirus_bypass_mode"), QStringLiteral("病毒查杀处于旁路模式，业务可继续但不会进行真实查杀")},
        {QStringLiteral("clamav_socket_unavailable"), QStringLiteral("ClamAV 本地服务不可用")},
        {QStringLiteral("clamav_tcp_unavailable"), QStringLiteral("ClamAV 回环服务不可用")},
        {QStringLiteral("clamav_self_test_failed"), QStringLiteral("病毒查杀实际自检未通过")},
        {QStringLiteral("clamav_version_evidence_unavailable"),
         QStringLiteral("ClamAV 病毒库没有版本信息，所有查杀结果都会记为错误；请安装带版本的病毒库")},
        {QStringLiteral("yvok_library_unavailable"), QStringLiteral("量子加密运行库不可用")},
        {QStringLiteral("yvok_master_key_unavailable"), QStringLiteral("量子加密主密钥不可用")},
        {QStringLiteral("xqm_library_unavailable"),
         QStringLiteral("XQM 客户端运行库不可用，当前只能使用本地量子安全能力")},
        {QStringLiteral("xqm_config_incomplete"),
         QStringLiteral("XQM 客户端配置不完整，当前只能使用本地量子安全能力")},
        {QStringLiteral("xqm_client_failed"), QStringLiteral("外部量子安全服务调用失败，当前使用本地量子安全能力")},
        {QStringLiteral("xqm_required_unavailable"), QStringLiteral("外部量子安全服务不可用，已禁止降级")},
        {QStringLiteral("crypto_bulk_provider_unavailable"), QStringLiteral("文件加密运行组件不可用")},
        {QStringLiteral("archive_root_unavailable"), QStringLiteral("Archive 根目录不可用")},
        {QStringLiteral("archive_root_not_writable"), QStringLiteral("Archive 根目录不可写")},
        {QStringLiteral("archive_probe_failed"), QStringLiteral("归档目录实际写入、读取或清理自检失败")},
        {QStringLiteral("ledger_probe_failed"), QStringLiteral("本地可验证存证自检失败")},
        {QStringLiteral("preview_converter_unavailable"), QStringLiteral("Office 预览转换组件不可用")},
        {QStringLiteral("local_provider_ready"), QStringLiteral("本地能力可用")},
        {QStringLiteral("provider_ready"), QStringLiteral("模块服务可用")},
    };
    return table;
}

// One character from U+4E00 to U+9FFF is enough. As the table's texts are Chinese, this separates
// messages written for users from raw technical ones.
bool containsCjk(const QString& text)
{
    static const QRegularExpression cjk(QStringLiteral("[\\x{4E00}-\\x{9FFF}]"));
    return cjk.match(text).hasMatch();
}

// Compiled once; matches inside longer words on purpose (masterKeyPath, userToken).
const QRegularExpression& moduleSensitiveKeyPattern()
{
    static const QRegularExpression pattern(
        QStringLiteral("secret|token|password|credential|authCode|orgKey|masterKey|privateKey|accessKey|apiKey|api_key"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

}  // namespace

// Tests for the words, not for real secrets: "password reset" matches although it reveals nothing.
bool isModuleSensitiveText(const QString& text)
{
    return moduleSensitiveKeyPattern().match(text).hasMatch();
}

// An unknown code comes back unchanged, and sanitizeModuleMessage() relies on that to notice that
// there is no text for it.
QString VyrnModuleCapabilityService::reasonText(const QString& reasonCode)
{
    const auto& table = moduleReasonTexts();
    const auto it = table.constFind(reasonCode);
    return it == table.constEnd() ? reasonCode : it.value();
}

// Tries three sources in order: the message itself, the table text for the code, then the fixed
// fallback. "write failed" with archive_probe_failed has no Chinese character, so the table text
// is shown; with an unknown code the fallback is.
QString VyrnModuleCapabilityService::sanitizeModuleMessage(const QString& reasonCode, const QString& message)
{
    if (!isModuleSensitiveText(message) && containsCjk(message))
        return message.trimmed();
    const QString text = reasonText(reasonCode);
    // Equal to the code means the table had no entry, and a bare code is not shown as a message.
    if (!text.isEmpty() && text != reasonCode)
        return text;
    return QString::fromUtf8(kModuleFallbackMessage);
}

// A sensitive value is replaced as a whole, not in part: "token refresh" with the fallback
// "module.event" gives "module.event". The redaction text appears only when the fallback is empty,
// so that the caller can tell a hidden value from a missing one.
QString sanitizeModuleText(const QString& value, const QString& fallback)
{
    const QString trimmed = value.trimmed();
    if (trimmed.isEmpty())
        return fallback;
    if (isModuleSensitiveText(trimmed))
        return fallback.isEmpty() ? QString::fromUtf8(kModuleRedactedText) : fallback;
    return trimmed;
}

// Array elements are replaced in place, so an array keeps its length and order. Numbers, booleans
// and null pass unchanged, since only strings are matched against the pattern.
QJsonValue redactSensitiveJson(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Object:
        return redactSensitiveJson(value.toObject());
    case QJsonValue::Array: {
        QJsonArray out;
        for (const QJsonValue& element : value.toArray())
            out.append(redactSensitiveJson(element));
        return out;
    }
    case QJsonValue::String:
        return isModuleSensitiveText(value.toString()) ? QJsonValue(QString::fromUtf8(kModuleRedactedText)) : value;
    default:
        return value;
    }
}

// A member with a sensitive name is dropped with everything below it, while a sensitive string
// under a harmless name is replaced. {"userToken":"a","note":"password reset","n":3} keeps note,
// with the redaction text, and n.
QJsonObject redactSensitiveJson(const QJsonObject& object)
{
    QJsonObject out;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!isModuleSensitiveText(it.key()))
            out.insert(it.key(), redactSensitiveJson(it.value()));
    }
    return out;
}

// Malformed text, empty text and a JSON array all give an empty object, so one bad stored row does
// not break a whole event page.
QJsonObject jsonObjectFromText(const QString& text)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &error);
    return error.error == QJsonParseError::NoError && doc.isObject() ? doc.object() : QJsonObject();
}

// Writes the JSON without line breaks or indentation, as healthCheck() stores it in details_json.
QString compactJsonText(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// What of a module's reason codes, messages and settings may be shown to an administrator or stored: the fixed
// Chinese texts of the module reason codes, the cleaning of free-form messages and short values, the removal of
// secrets from JSON objects, and the JSON text form the module tables keep. No state beyond process-wide constants;
// no database access.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// The stand-in for a hidden value, and for a message that can be neither shown nor explained by its code.
inline constexpr char kModuleRedactedText[] = "已隐藏敏感信息";
inline constexpr char kModuleFallbackMessage[] = "模块状态已记录，请联系管理员查看详情";

// True when the text holds one of the sensitive words (secret, token, password, credential, authCode, orgKey,
// masterKey, privateKey, accessKey, apiKey, api_key) in any letter case, also inside a longer word.
bool isModuleSensitiveText(const QString& text);
// The trimmed value; the fallback when it is empty; the fallback (or the redaction notice when the fallback is
// empty) when it holds a sensitive word.
QString sanitizeModuleText(const QString& value, const QString& fallback);
// Objects lose every key that holds a sensitive word (with its value); strings that hold one become the
// redaction notice; arrays are walked; other values stay. Idempotent.
QJsonValue redactSensitiveJson(const QJsonValue& value);
QJsonObject redactSensitiveJson(const QJsonObject& object);
// The text parsed as a JSON object; an empty object for anything else. Never fails.
QJsonObject jsonObjectFromText(const QString& text);
// Compact JSON: members in key order, no whitespace.
QString compactJsonText(const QJsonObject& object);

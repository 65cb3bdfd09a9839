// Small helpers the administration operations share inside this area: writing a refusal into the two outputs,
// binding an empty text as NULL, and reading a list's search text.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QVariant>

// Writes the code and the status (each when its output is present); answers false.
bool adminRefuse(QString* err, int* status, const QString& code, int httpStatus);
// adminRefuse for operations: answers the empty result object.
QJsonObject adminFail(QString* err, int* status, const QString& code, int httpStatus);
// NULL for an empty text, else the text.
QVariant adminNullableText(const QString& text);
// "kw" when it is a string or a number, else "keyword"; trimmed.
QString adminSearchText(const QJsonObject& body);

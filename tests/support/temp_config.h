// Configuration files for tests: a minimal configuration that passes validation, and helpers that
// write configuration files (valid or deliberately broken) into a test's temporary directory.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace zulvas_test {

// Every key validation requires, nothing more: node "node-test", corp "corp-test", the given data
// root, dbPath "<dataRoot>/zulvas.db", listen.port 18080 and fresh random peppers.
QJsonObject minimalValidConfig(const QString& dataRoot);

// Sets `value` at a dotted path ("crypto.xqm.enabled"), creating the sections on the way.
void setConfigValue(QJsonObject& config, const QString& dottedPath, const QJsonValue& value);

// Write the file (replacing it) and answer its path; an empty path on failure.
QString writeConfigJson(const QString& path, const QJsonObject& config);
QString writeConfigText(const QString& path, const QByteArray& text);

}  // namespace zulvas_test

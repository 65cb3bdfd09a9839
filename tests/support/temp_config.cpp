/*
 * Builds a configuration object in memory and writes it to disk as indented JSON or as raw text.
 * Nested keys are set by walking a dotted path down the object and storing each changed section
 * back on the way up. Nothing is shared between calls, and failures to write show as an empty
 * path.
 */
#include "support/temp_config.h"

#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStringList>

namespace zulvas_test {

namespace {

// The buffer is filled as 32-bit words, so `bytes` must be a multiple of 4: 32 fills 8 words and
// gives 64 hex digits.
QString randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), bytes / 4);
    return QString::fromLatin1(raw.toHex());
}

void setAt(QJsonObject& object, const QStringList& path, int index, const QJsonValue& value)
{
    const QString& key = path.at(index);
    if (index == path.size() - 1) {
        object.insert(key, value);
        return;
    }
    QJsonObject child = object.value(key).toObject();
    setAt(child, path, index + 1, value);
    // A JSON child is read out as a copy, so the change is lost unless the copy is put back.
    object.insert(key, child);
}

}  // namespace

QJsonObject minimalValidConfig(const QString& dataRoot)
{
    QJsonObject config;
    config.insert(QStringLiteral("nodeId"), QStringLiteral("node-test"));
    config.insert(QStringLiteral("dataRoot"), dataRoot);
    config.insert(QStringLiteral("dbPath"), dataRoot + QStringLiteral("/zulvas.db"));
    setConfigValue(config, QStringLiteral("tenant.corpId"), QStringLiteral("corp-test"));
    setConfigValue(config, QStringLiteral("listen.port"), 18080);
    setConfigValue(config, QStringLiteral("auth.sessionPepper"), randomHex(32));
    setConfigValue(config, QStringLiteral("auth.passwordPepper"), randomHex(32));
    return config;
}

void setConfigValue(QJsonObject& config, const QString& dottedPath, const QJsonValue& value)
{
    setAt(config, dottedPath.split(QLatin1Char('.')), 0, value);
}

QString writeConfigText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    if (file.write(text) != text.size())
        return QString();
    file.close();
    return path;
}

QString writeConfigJson(const QString& path, const QJsonObject& config)
{
    return writeConfigText(path, QJsonDocument(config).toJson(QJsonDocument::Indented));
}

}  // namespace zulvas_test

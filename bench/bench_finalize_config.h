// The configuration both finalize benchmarks run under: the test driver's minimal one over dataRoot, with encryption
// at rest (OpenSSL, a local master key) and the bench's own clamd.
#pragma once

#include "support/temp_config.h"

#include <QJsonObject>
#include <QString>

inline QJsonObject finalizeBenchConfig(const QString& dataRoot, const QString& masterKeyPath,
                                       const QString& clamdSocket)
{
    QJsonObject json = zulvas_test::minimalValidConfig(dataRoot);
    zulvas_test::setConfigValue(json, QStringLiteral("crypto.enabled"), true);
    zulvas_test::setConfigValue(json, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
    zulvas_test::setConfigValue(json, QStringLiteral("crypto.masterKeyPath"), masterKeyPath);
    zulvas_test::setConfigValue(json, QStringLiteral("antivirus.socketPath"), clamdSocket);
    return json;
}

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
    // Lines far below what a bench host has free: the default lines (a share of the volume) stop every file at the
    // storage check on a busy shared disk, and the run measures the wait instead of the finalize.
    for (const char* line : {"storage.dataStopLineBytes", "storage.systemStopLineBytes",
                             "storage.recoveryHysteresisBytes"})
        zulvas_test::setConfigValue(json, QLatin1String(line), qint64(64) * 1024 * 1024);
    return json;
}

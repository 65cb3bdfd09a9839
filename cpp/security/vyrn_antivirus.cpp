#include "security/vyrn_antivirus.h"

VyrnAntivirusService::VyrnAntivirusService(const VyrnConfig& configuration, const QSqlDatabase& connection)
    : config(configuration), db(connection)
{
}

bool VyrnAntivirusService::checkTaskFileScanAllowed(qint64, QString* err, int* status, QJsonObject* evidence)
{
    if (evidence)
        *evidence = QJsonObject();
    if (!config.antivirus.enabled)
        return true;
    if (err)
        *err = QStringLiteral("virus_scan_unavailable");
    if (status)
        *status = 409;
    return false;
}

bool VyrnAntivirusService::reuseCloneScan(qint64, qint64, qint64, qint64, QString* err)
{
    if (err)
        *err = QStringLiteral("clone_scan_reuse_source_missing");
    return false;
}

bool VyrnAntivirusService::recordPreScanContentUnavailable(qint64, qint64, int, qint64, const QString&, QString*)
{
    return true;
}

QString isVirusScanBlockReasonCode(const QString& errorCode)
{
    if (errorCode == QLatin1String("virus_signature_detected"))
        return QStringLiteral("virus_scan_blocked");
    static const QStringList passThrough{
        QStringLiteral("virus_scan_unavailable"),         QStringLiteral("virus_scan_blocked"),
        QStringLiteral("virus_scan_timeout"),             QStringLiteral("virus_scan_service_unavailable"),
        QStringLiteral("virus_scan_error"),               QStringLiteral("virus_scan_pre_scan_content_unavailable"),
        QStringLiteral("history_unscanned")};
    return passThrough.contains(errorCode) ? errorCode : QString();
}

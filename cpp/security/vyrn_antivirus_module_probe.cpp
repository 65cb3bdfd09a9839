/*
 * Judges whether the configured scanner can be used and packs the verdict into one health object.
 * The checks run from cheap to costly: bypass mode and missing connection settings answer at once
 * without a scan, then a clean sample and the EICAR sample go through the same scanBytes call, and
 * the scanner's version is asked for when both samples came back as expected. The first check that
 * fails decides the answer, so the healthy result at the end means that each one before it passed.
 * Start-up hands the probe function to the capability service, which is how callers reach it.
 */
#include "security/vyrn_antivirus_module_probe.h"

#include "modules/vyrn_module_capability.h"
#include "security/vyrn_antivirus.h"

#include <QByteArray>
#include <QFileInfo>

namespace
{

// The EICAR test string is kept only in this encoded form so that no scanner flags the binary itself.
constexpr char kEicarBase64[] =
    "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNULUZJTEUhJEgrSCo=";
constexpr char kCleanSample[] = "ZULVA antivirus health probe";

QJsonObject health(const char* status, const char* reasonCode, const QJsonObject& details)
{
    return VyrnModuleCapabilityService::probeHealth(QString::fromLatin1(status), QString::fromLatin1(reasonCode),
                                                    details);
}

bool isExistingFile(const QString& path)
{
    // A plain existence test, not a test for a regular file, because the path is meant to name a
    // socket. An empty path answers false without touching the disk.
    return !path.isEmpty() && QFileInfo::exists(path);
}

}  // namespace

QJsonObject probeAntivirusModule(const VyrnAntivirusConfig& settings)
{
    const QString& mode = settings.mode;
    if (mode == QLatin1String("bypass"))
        return health("degraded", "antivirus_bypass_mode",
                      {{QStringLiteral("mode"), mode}, {QStringLiteral("provider"), settings.provider}});
    // socketConfigured separates the two causes: false means that no path was set, true that a
    // path was set but nothing exists there.
    if (mode == QLatin1String("localSocket") && !isExistingFile(settings.socketPath))
        return health("unavailable", "clamav_socket_unavailable",
                      {{QStringLiteral("socketConfigured"), !settings.socketPath.isEmpty()},
                       {QStringLiteral("provider"), settings.provider}});
    if (mode == QLatin1String("tcp") && (settings.host.isEmpty() || settings.port <= 0))
        return health("unavailable", "clamav_tcp_unavailable",
                      {{QStringLiteral("tcpConfigured"), false}, {QStringLiteral("provider"), settings.provider}});
    const VyrnAntivirusConfig copy = settings;
    // Just the status of each scan is kept; the rest of the result plays no part in the health
    // answer.
    const QString cleanStatus =
        VyrnAntivirusService::scanBytes(copy, QByteArray(kCleanSample), QStringLiteral("zulva-health-clean.txt"))
            .status;
    const QString threatStatus = VyrnAntivirusService::scanBytes(copy, QByteArray::fromBase64(QByteArray(kEicarBase64)),
                                                                 QStringLiteral("zulva-health-eicar.txt"))
                                     .status;
    // Both answers are needed. A scanner that calls everything clean passes the first sample and
    // fails the second, and one that cannot scan fails both.
    if (cleanStatus == QLatin1String("clean") && threatStatus == QLatin1String("infected")) {
        // A database without a version makes every verdict, clean ones too, an error on the real paths: the scans
        // above passing does not make the module usable.
        const VyrnClamdVersion version = VyrnClamdVersionProbe(copy).result();
        if (!version.ok)
            return health("unavailable", "clamav_version_evidence_unavailable",
                          {{QStringLiteral("mode"), mode},
                           {QStringLiteral("cleanProbe"), QStringLiteral("clean")},
                           {QStringLiteral("threatProbe"), QStringLiteral("blocked")},
                           {QStringLiteral("engineVersionPresent"), !version.engineVersion.trimmed().isEmpty()},
                           {QStringLiteral("signatureVersionPresent"), !version.signatureVersion.trimmed().isEmpty()},
                           {QStringLiteral("signatureDatabaseUpdatedAtPresent"), version.signatureDbUpdatedAt > 0},
                           {QStringLiteral("provider"), settings.provider}});
        return health("healthy", "provider_ready",
                      {{QStringLiteral("mode"), mode},
                       {QStringLiteral("cleanProbe"), QStringLiteral("clean")},
                       {QStringLiteral("threatProbe"), QStringLiteral("blocked")},
                       {QStringLiteral("provider"), settings.provider}});
    }
    // The raw statuses go into the details, so a reader can tell the cases apart: "clean" for both
    // samples means that detection did not work, while "error" for both points at the scanner
    // itself.
    return health("unavailable", "clamav_self_test_failed",
                  {{QStringLiteral("mode"), mode},
                   {QStringLiteral("cleanProbe"), cleanStatus},
                   {QStringLiteral("threatProbe"), threatStatus},
                   {QStringLiteral("provider"), settings.provider}});
}

void installAntivirusModuleProbe()
{
    VyrnModuleCapabilityService::installAntivirusProbe(probeAntivirusModule);
}

/*
 * Turns the configuration, an answer from clamd and the state of the storage volumes into warning
 * lines for the log. vyrnStartupWarnings runs the checks in turn, each appending to one shared
 * list or leaving it alone. The time-out check rests on two calculations, the largest file
 * accepted and the time it needs at the assumed rate, and both stop at the largest qint64 instead
 * of overflowing.
 */
#include "app/vyrn_startup_warnings.h"

#include "security/vyrn_antivirus.h"
#include "storage/vyrn_storage_control.h"

#include <QSet>
#include <QSqlDatabase>

#include <QtGlobal>

#include <algorithm>
#include <limits>

namespace {

// Start-up waits no longer than this for clamd; a daemon this slow to say its version is reported as silent.
constexpr int kStartupProbeTimeoutMs = 3000;

QString clamdAddress(const VyrnAntivirusConfig& a)
{
    if (a.mode == QLatin1String("tcp"))
        return QStringLiteral("tcp %1:%2").arg(a.host).arg(a.port);
    return QStringLiteral("socket %1").arg(a.socketPath);
}

// Rounds down: 1572864 bytes give "1", and less than one MiB gives "0".
QString mib(qint64 bytes)
{
    return QString::number(bytes / (1024 * 1024));
}

void addClamdWarning(const VyrnAntivirusConfig& settings, QStringList* out)
{
    VyrnAntivirusConfig probeSettings = settings;
    // Only ever shortens the wait, and only in the copy: a configured 60000 becomes 3000, while
    // 1000 stays 1000.
    probeSettings.timeoutMs = std::min(settings.timeoutMs, kStartupProbeTimeoutMs);
    VyrnClamdVersionProbe probe(probeSettings);
    // The result is asked for only after the question went out; otherwise a default-constructed
    // version goes through the same tests below.
    const VyrnClamdVersion version = probe.sent() ? probe.result() : VyrnClamdVersion{};
    if (version.ok)
        return;
    // A blank engine version counts as no answer. Past this branch clamd did answer but without
    // ok, which is reported as missing database version evidence.
    if (version.engineVersion.trimmed().isEmpty()) {
        out->append(QStringLiteral("antivirus is on but clamd does not answer at %1: every upload will end as "
                                   "virus_scan_service_unavailable until clamd runs there (or set "
                                   "antivirus.socketPath / antivirus.host and antivirus.port)")
                        .arg(clamdAddress(settings)));
        return;
    }
    out->append(QStringLiteral("clamd at %1 reports no signature database version "
                               "(clamav_version_evidence_unavailable): every scan, clean ones too, will end as "
                               "virus_scan_error; install versioned signature databases (freshclam, or a database "
                               "carrying a version)")
                    .arg(clamdAddress(settings)));
}

// A volume that holds files and is at or below its stop line from the start: no file is finalized on it until it
// has more free than that line.
void addVolumeStopLineWarnings(const VyrnConfig& config, QStringList* out)
{
    // The service gets a default-constructed, invalid database handle, so this check has no
    // database connection to work with.
    VyrnStorageControlService storage(config, QSqlDatabase());
    QSet<QString> seen;
    for (const QString& role : {QStringLiteral("data"), QStringLiteral("archive")}) {
        const VolumeState v = storage.probeVolume(role);
        // Data and archive can share one volume; the key then keeps it from being reported twice,
        // and the line names the role "data". A probe without a key is passed over.
        if (v.volumeKey.isEmpty() || seen.contains(v.volumeKey))
            continue;
        seen.insert(v.volumeKey);
        // Free space equal to the stop line already warns, and a "write_blocked" volume warns
        // however much is free.
        if (v.bytesAvailable > v.stopLineBytes && v.state != QLatin1String("write_blocked"))
            continue;
        const QString setting = config.storage.dataStopLineBytes > 0
                                    ? QStringLiteral("storage.dataStopLineBytes")
                                    : QStringLiteral("the default of storage.dataStopLineBytes, the larger of "
                                                     "10 GiB and 5 % of the volume");
        const QString effect =
            config.storage.admissionEnabled
                ? QStringLiteral("new uploads are refused with 507 source_storage_space_insufficient")
                : QStringLiteral("uploads are accepted (storage.admissionEnabled is off) and then wait for storage "
                                 "space before their finalize");
        // All six texts go into one arg call, so a percent sign followed by a digit in the
        // volume's path is not taken for a marker.
        out->append(QStringLiteral("%1 volume %2 has %3 MiB free, at or below its stop line of %4 MiB (%5): %6 "
                                   "until it has more free than that; free space there or lower "
                                   "storage.dataStopLineBytes")
                        .arg(role, v.rootPath, mib(v.bytesAvailable), mib(v.stopLineBytes), setting, effect));
    }
}

}  // namespace

qint64 vyrnLargestScannedBytes(const VyrnConfig& config)
{
    // Values below 1 count as 1, which also keeps chunkCount from being a zero divisor below.
    const qint64 chunkSize = std::max<qint64>(config.transfer.chunkSize, 1);
    const qint64 chunkCount = std::max<qint64>(config.transfer.maxChunkCount, 1);
    // Tests by division before multiplying, since a signed overflow would be undefined behaviour.
    const qint64 accepted = chunkSize > std::numeric_limits<qint64>::max() / chunkCount
                                ? std::numeric_limits<qint64>::max()
                                : chunkSize * chunkCount;
    return config.antivirus.maxFileBytes > 0 ? std::min(accepted, config.antivirus.maxFileBytes) : accepted;
}

qint64 vyrnScanTimeoutNeededMs(const VyrnConfig& config)
{
    const qint64 largest = vyrnLargestScannedBytes(config);
    // Split into whole seconds and a rest so that the full size is never multiplied by 1000. At 16
    // MiB/s, 40 MiB give 2 whole seconds and 8 MiB left, thus 2000 + 500 = 2500 ms.
    const qint64 wholeSeconds = largest / kVyrnAssumedClamdBytesPerSecond;
    const qint64 restBytes = largest % kVyrnAssumedClamdBytesPerSecond;
    // The 1 taken off leaves room for the rest, which can add up to 1000 ms.
    if (wholeSeconds > std::numeric_limits<qint64>::max() / 1000 - 1)
        return std::numeric_limits<qint64>::max();
    // The rest is rounded up, so a single byte left over still adds 1 ms.
    return wholeSeconds * 1000 + (restBytes * 1000 + kVyrnAssumedClamdBytesPerSecond - 1) /
                                     kVyrnAssumedClamdBytesPerSecond;
}

QStringList vyrnStartupWarnings(const VyrnConfig& config)
{
    QStringList out;
    const VyrnAntivirusConfig& av = config.antivirus;
    // Mode "bypass" counts as not scanning even with enabled set, which drops both the clamd and
    // the time-out warning.
    const bool scanning = av.enabled && av.mode != QLatin1String("bypass");
    if (scanning)
        addClamdWarning(av, &out);
    if (!config.crypto.enabled)
        out.append(QStringLiteral("encryption at rest is off (crypto.enabled=false): stored files are kept as "
                                  "plain bytes on disk"));
    const qint64 neededMs = vyrnScanTimeoutNeededMs(config);
    if (scanning && av.timeoutMs < neededMs) {
        // The reverse calculation, multiplied before it is divided so that parts of a second
        // count: 2500 ms cover 40 MiB.
        const qint64 coveredBytes = qint64(av.timeoutMs) * kVyrnAssumedClamdBytesPerSecond / 1000;
        out.append(QStringLiteral("antivirus.timeoutMs=%1 lets clamd scan about %2 MiB at an assumed %3 MiB/s, but "
                                  "files up to %4 MiB are accepted (transfer.chunkSize x transfer.maxChunkCount, "
                                  "capped by antivirus.maxFileBytes): larger ones will end as virus_scan_timeout; "
                                  "raise antivirus.timeoutMs to %5 or lower the limits")
                       .arg(av.timeoutMs)
                       .arg(mib(coveredBytes))
                       .arg(mib(kVyrnAssumedClamdBytesPerSecond))
                       .arg(mib(vyrnLargestScannedBytes(config)))
                       .arg(neededMs));
    }
    addVolumeStopLineWarnings(config, &out);
    return out;
}

void logVyrnStartupWarnings(const VyrnConfig& config)
{
    // The line is passed as an argument to a fixed format, so percent signs in it are printed as
    // they stand.
    for (const QString& line : vyrnStartupWarnings(config))
        qWarning("startup warning: %s", qUtf8Printable(line));
}

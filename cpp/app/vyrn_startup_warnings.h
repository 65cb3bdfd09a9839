// What start-up tells the operator about settings under which part of the node will not work: clamd not answering
// or answering without signature database version evidence, encryption at rest off, a scan time-out too short for
// the largest file the node accepts, and a data or archive volume at or below its stop line. Each is one warning
// line; none of them stops start-up.
#pragma once

#include "core/vyrn_config.h"

#include <QString>
#include <QStringList>

// The clamd scan rate start-up assumes when it judges antivirus.timeoutMs: a conservative figure for a loaded host,
// so that the warning comes before the first time-out does.
inline constexpr qint64 kVyrnAssumedClamdBytesPerSecond = 16LL * 1024 * 1024;

// The largest file a scan is asked to read: transfer.chunkSize × transfer.maxChunkCount, or antivirus.maxFileBytes
// when that is set and smaller (larger files are refused before they reach clamd).
qint64 vyrnLargestScannedBytes(const VyrnConfig& config);

// The time-out, in milliseconds, that clamd needs at the assumed rate to answer for that largest file.
qint64 vyrnScanTimeoutNeededMs(const VyrnConfig& config);

// The warning lines for `config`, in a fixed order; asks clamd for its VERSION when antivirus is on (waiting at
// most a few seconds, whatever antivirus.timeoutMs says).
QStringList vyrnStartupWarnings(const VyrnConfig& config);

// Logs each of vyrnStartupWarnings as a warning.
void logVyrnStartupWarnings(const VyrnConfig& config);

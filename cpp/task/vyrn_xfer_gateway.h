// Seam of the peer chunk decision: the node transfer lease of the rate limiter.
#pragma once

#include <QString>

#include <functional>

// The outputs of the rate limiter's node transfer lease; an empty function leaves the limiter in place.
using XferChunkLeaseHook = std::function<bool(const QString& corpId, const QString& nodeId, qint64 expectedBytes,
                                              const QString& ownerKey, qint64 ownerProcessId, QString* leaseId,
                                              qint64* bytesPerSecond, QString* err, qint64* retryAfterMs,
                                              QString* reason)>;
// Tests, process-wide.
void setXferChunkLeaseHookForTesting(XferChunkLeaseHook hook);

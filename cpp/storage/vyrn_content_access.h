// The process-wide registry of open content access. Every revocation of a stored file or of an access entry raises
// the generation kept under its key "<tenant>:<kind>:<id>" and then ends the streams that registered a callback
// under that key. Downloads note the generations when they are prepared and compare them again before they serve.
// The registry lives in memory only and is never part of a database transaction: revokers call it after their
// commit, and generations count revocations since the process started.
#pragma once

#include <QString>

#include <functional>

// "<tenant>:<kind>:<id>"; kinds are "file" (a stored file's id) and "entry" (an access entry chosen by its caller).
QString contentAccessKey(qint64 tenantId, const QString& kind, const QString& id);

// How often the key was revoked since start-up (0 when never).
qint64 currentFileAccessGeneration(qint64 tenantId, const QString& fileId);
qint64 currentEntryAccessGeneration(qint64 tenantId, const QString& entryId);
bool fileAccessGenerationUnchanged(qint64 tenantId, const QString& fileId, qint64 generation);
bool entryAccessGenerationUnchanged(qint64 tenantId, const QString& entryId, qint64 generation);

// Stores the callback under the handle for the file key (file id not empty) and for the entry key (entry id not
// empty); a callback already under that handle is replaced. Nothing is stored for tenant 0 or below, an empty
// handle or an empty callback. Each stored copy runs at most once, on the first revocation of its key.
void registerAccessRevocationCallback(qint64 tenantId, const QString& fileId, const QString& entryId,
                                      const QString& handle, std::function<void()> callback);
// Removes the handle's callbacks from both keys; an unknown handle changes nothing.
void unregisterAccessRevocationCallback(qint64 tenantId, const QString& fileId, const QString& entryId,
                                        const QString& handle);

// Raise the key's generation, then run every callback of the key once, on this thread, after the registry's lock is
// released (a callback may call the registry again). The callbacks are forgotten: a later revocation runs only
// callbacks registered after this one.
void revokeFileAccess(qint64 tenantId, const QString& fileId);
void revokeEntryAccess(qint64 tenantId, const QString& entryId);

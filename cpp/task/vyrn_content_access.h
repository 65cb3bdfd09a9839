// The process-wide registry of open content access: downloads and streams register a callback under the access
// entry they were opened through ("share:<policy>", "group:<workspace>:<resource>"), and revoking that entry ends
// them. It lives in memory only and is never part of a database transaction: callers revoke after their commit.
#pragma once

#include <QString>

#include <functional>

// Registers `onRevoked` under the tenant's entry key; it runs at most once, on the first revocation of the key
// after this call. Returns a handle for unregisterContentAccess (never 0).
quint64 registerEntryAccess(qint64 tenantId, const QString& entryKey, std::function<void()> onRevoked);

// Drops a registration whose download ended on its own; an unknown or already revoked handle is ignored.
void unregisterContentAccess(quint64 handle);

// Raises the revocation generation of the tenant's entry key by 1 and ends every download registered under it.
// The callbacks run on the calling thread after the registry's lock is released, each once, in registration
// order, so a callback may register or revoke again.
void revokeEntryAccess(qint64 tenantId, const QString& entryKey);

// How many times the tenant's entry key has been revoked in this process (0 when never). A download reads it when
// it is admitted and compares again before it serves, so a revocation between the two is not missed.
quint64 entryAccessGeneration(qint64 tenantId, const QString& entryKey);

// Sessions of tenant users (`auth_session`) and platform administrators (`platform_session`): issuing under the
// concurrent-session limit, recognising a bearer token with the credential-version, expiry and idle rules, and
// revocation. The issue/authenticate/revoke operations are members of VyrnAuth (auth/vyrn_auth.h); this file
// also owns the process-wide session activity cache that throttles last-seen writes and decides idle timeouts.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

struct VyrnConfig;

// What a login hands to the client once: the bearer token (64 characters), the public session id (22) and
// the expiry in Unix seconds. Only a keyed hash of the token is stored.
struct VyrnIssuedSession {
    QString token;
    QString sessionId;
    qint64 expiresAt = 0;
};

struct VyrnSessionActivityDecision {
    bool idleExpired = false;
    bool persistLastSeen = false;
};

// configPath|dbPath|plane|sessionId
QString sessionActivityKey(const VyrnConfig& config, const QString& plane, const QString& sessionId);
// One touch of a session in the activity cache, all under the cache's mutex (never held during database work).
// Idle time counts from the later of this process's last accepted request and the stored last_seen_at; a
// last-seen write is asked for only when both are at least persistAfterSeconds old. Every server of the node reads
// the stored value, so that bound is how far apart two servers' idle judgements of one session can be. Above 4096
// entries, entries idle for longer than max(sessionTtlSec, 86400) are dropped first.
VyrnSessionActivityDecision touchSessionActivity(const QString& key, qint64 storedLastSeen, qint64 now,
                                                 int idleTimeoutSeconds, int sessionTtlSec,
                                                 int persistAfterSeconds = 60);

// Splits a raw Authorization value: true when it starts with exactly "Bearer "; the token is the rest with
// surrounding ASCII white space removed (may be empty).
bool parseBearerValue(const QByteArray& authorization, QString* token);

// Test seams, process-wide: the clock the session operations read (an offset in seconds added to the system
// clock, or a frozen reading: non-zero stops the clock at that second, 0 lets it run again) and the activity cache.
void setSessionClockOffsetForTesting(qint64 seconds);
void setSessionClockFrozenForTesting(qint64 secondsSinceEpoch);
qint64 sessionClockNow();
int sessionActivityCacheSizeForTesting();
// Benchmarks only: false makes tenant bearer checks skip the account-policy read (no idle timeout), so its cost can
// be compared against the same route without it.
void setBearerPolicyReadForBenchmark(bool enabled);
void resetSessionActivityCacheForTesting();

// Password records of tenant users and platform accounts: the material a new password becomes, the result of a
// password change, the record check shared by both account tables, the work a refused unknown account still does
// so that it costs what a known one costs, and the tenant's character-class rules. The VyrnAuth members that use
// them are declared in auth/vyrn_auth.h.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// A new password ready to be stored (salt, 32-byte hash, iteration count).
struct VyrnPasswordMaterial {
    QByteArray salt;
    QByteArray passwordHash;
    int iterations = 0;

    bool isComplete() const { return !salt.isEmpty() && !passwordHash.isEmpty() && iterations > 0; }
};

struct VyrnCredentialChangeResult {
    int revokedSessionCount = 0;
    int invalidatedChallengeCount = 0;
    int credentialVersion = 0;
};

// True when PBKDF2 of (pepper + UTF-8 password) under the record's salt, count and hash length equals the stored
// hash (constant-time). An empty stored hash or a count below 1 never matches.
bool passwordMatchesRecord(const QByteArray& pepper, const QString& password, const QByteArray& storedHash,
                           const QByteArray& salt, int iterations);

// One derivation at the cost of a real verification, result discarded: run on the "no such account" paths so that
// the time of a refusal does not tell known account names from unknown ones.
void runDummyPasswordDerivation(const QByteArray& pepper, const QString& password);

// Tests: how many password derivations (verifications and dummy runs) this process has made.
quint64 passwordDerivationCountForTesting();

// The character-class rule alone ("none", "basic", "strong"; any other text never passes). Each UTF-16 code unit
// is classified on its own; surrogate halves count as symbols.
bool passwordMeetsComplexityRule(const QString& password, const QString& rule);

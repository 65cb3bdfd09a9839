// Extract codes of shares, kept in two forms keyed with the session pepper: a keyed hash that verification compares
// against, and a sealed display string (bound to the tenant and the share) from which the code is shown again to
// the share's creator or an administrator. Pure computation over the configuration and the system random source;
// touches no table.
#pragma once

#include <QByteArray>
#include <QString>

class VyrnFilePolicyService;

// The one form a new extract code may take, for shares of task files and of library files alike: 4 to 16
// characters, each an ASCII letter or digit (letter case counts). Making or changing a share with any other code is
// refused with "bad_extract_code" (400). Verification compares whatever it is given, so a share made before the
// rule keeps its code.
inline constexpr int kExtractCodeMinLength = 4;
inline constexpr int kExtractCodeMaxLength = 16;
bool isValidExtractCodeForm(const QString& code);

// The canonical input of one purpose ("stream" or "mac"): "VYR-EXTRACT-CODE-V1:<purpose>:<tenant>:<share>:" and
// then the 16 raw nonce bytes.
QByteArray extractCodeCanonicalInput(qint64 tenantId, const QString& policyId, const QByteArray& nonce,
                                     const QString& purpose);
// data XOR the keystream: block i is HMAC-SHA256(pepper, canonical "stream" input + ":" + i in decimal). The same
// call seals and opens.
QByteArray extractCodeKeystream(const VyrnFilePolicyService& service, qint64 tenantId, const QString& policyId,
                                const QByteArray& nonce, const QByteArray& data);
// "v1.<nonce>.<cipher>.<mac>" in base64url without padding, with a fresh 16-byte nonce; "" for an empty code.
QString sealExtractCodeDisplay(const VyrnFilePolicyService& service, qint64 tenantId, const QString& policyId,
                               const QString& code);
// The same with the nonce given (the building block of the above; tests pass a fixed nonce).
QString sealExtractCodeDisplayWithNonce(const VyrnFilePolicyService& service, qint64 tenantId, const QString& policyId,
                                        const QString& code, const QByteArray& nonce);
// The plain code, or "" when the display is empty, malformed, sealed for another tenant or share, or altered.
QString openExtractCodeDisplay(const VyrnFilePolicyService& service, qint64 tenantId, const QString& policyId,
                               const QString& display);
// base64url without padding; characters outside the alphabet ("=" included) are skipped, never an error.
QByteArray decodeBase64Url(const QString& text);

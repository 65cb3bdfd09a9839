// The small building blocks every credential, token and one-time code rests on: secure random bytes, URL-safe
// Base64, PBKDF2 and HMAC over SHA-256, constant-time comparison, the mobile-number check, the active-tenant
// lookup by corp id and the status of the account-policy error codes. Stateless; reads `tenant_corp` only.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

QT_BEGIN_NAMESPACE
class QSqlDatabase;
QT_END_NAMESPACE

// n bytes from the operating system's cryptographic generator; empty for n <= 0.
QByteArray randomBytes(int n);
// RFC 4648 URL-safe alphabet without "=" padding: 16 bytes give 22 characters, 48 bytes 64.
QString base64UrlNoPad(const QByteArray& bytes);
// PBKDF2-HMAC-SHA256 (RFC 8018); empty when iterations or length is below 1 or the library fails.
QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations, int length);
// HMAC-SHA256 (RFC 2104); any key length, the empty key included.
QByteArray hmacSha256(const QByteArray& key, const QByteArray& message);
// Different lengths are unequal at once (lengths are not secret); equal lengths are compared without early exit.
bool constantTimeEquals(const QByteArray& a, const QByteArray& b);
// A mainland China mobile number (1, then 3-9, then nine digits) or an E.164 number ("+", a non-zero digit and
// 7 to 14 more digits), after trimming surrounding white space.
bool isValidMobileNumber(const QString& text);
// The id of the active tenant with this corp id; 0 with "missing_corp_id", "tenant_not_found" or
// "tenant_lookup_failed:%1".
qint64 lookupActiveTenantId(const QSqlDatabase& db, const QString& corpId, QString* err = nullptr);
// Reply status of an account-policy code (whole-text comparison): 400, 404, 409, else 500.
int accountPolicyErrorStatus(const QString& code);

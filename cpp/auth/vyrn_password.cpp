/*
 * Checks passwords against stored PBKDF2 records and prepares the material for new ones. Both the
 * check and the dummy run go through derive, which puts the pepper in front of the password and
 * counts its calls. A new password passes the tenant's policy first and is hashed only then, while
 * a login check looks at the account's status only after the hash has matched.
 */
#include "auth/vyrn_password.h"

#include "auth/vyrn_auth.h"
#include "auth/vyrn_credential.h"
#include "core/vyrn_error_kit.h"

#include <QChar>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <openssl/crypto.h>

#include <atomic>
#include <cmath>
#include <limits>

namespace {

// A plain counter that orders no other memory, so relaxed increments are enough.
std::atomic<quint64> g_derivations{0};

// The pepper and the password's UTF-8 bytes form one secret, pepper first; changing that order
// would invalidate every stored hash. The secret gets a buffer of its own before it is wiped, so
// the caller's pepper stays intact.
QByteArray derive(const QByteArray& pepper, const QString& password, const QByteArray& salt, int iterations,
                   int length)
{
    g_derivations.fetch_add(1, std::memory_order_relaxed);
    QByteArray secret = pepper;
    QByteArray utf8 = password.toUtf8();
    secret.append(utf8);
    OPENSSL_cleanse(utf8.data(), size_t(utf8.size()));
    const QByteArray out = pbkdf2Sha256(secret, salt, iterations, length);
    OPENSSL_cleanse(secret.data(), size_t(secret.size()));
    return out;
}

// The control characters are listed one by one because Unicode files them under control, not under
// a separator category.
bool isSpaceUnit(char16_t u)
{
    if (u == 0x09 || u == 0x0a || u == 0x0b || u == 0x0c || u == 0x0d || u == 0x20 || u == 0x85 || u == 0xa0)
        return true;
    const QChar::Category cat = QChar(u).category();
    return cat == QChar::Separator_Space || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph;
}

bool isLetterOrNumberUnit(char16_t u)
{
    if (u < 0x80)
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
    if (QChar::isSurrogate(u))
        return false;
    switch (QChar(u).category()) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

}  // namespace

quint64 passwordDerivationCountForTesting()
{
    return g_derivations.load();
}

// Derives as many bytes as the record holds, so the stored length sets the comparison. An empty
// hash is refused first, since it would ask for zero bytes and be compared with an empty result.
bool passwordMatchesRecord(const QByteArray& pepper, const QString& password, const QByteArray& storedHash,
                           const QByteArray& salt, int iterations)
{
    if (storedHash.isEmpty() || iterations < 1)
        return false;
    QByteArray derived = derive(pepper, password, salt, iterations, int(storedHash.size()));
    const bool same = constantTimeEquals(derived, storedHash);
    OPENSSL_cleanse(derived.data(), size_t(derived.size()));
    return same;
}

// Does the work of a check with the current parameters and drops the result; the time spent is the
// point. The salt is fixed because nothing is compared.
void runDummyPasswordDerivation(const QByteArray& pepper, const QString& password)
{
    static const QByteArray kSalt(VyrnAuth::kSaltBytes, '\x5a');
    QByteArray out = derive(pepper, password, kSalt, VyrnAuth::kPasswordIterations, VyrnAuth::kHashBytes);
    OPENSSL_cleanse(out.data(), size_t(out.size()));
}

bool passwordMeetsComplexityRule(const QString& password, const QString& rule)
{
    if (rule == QLatin1String("none"))
        return true;
    // "Passw0rd" sets lower, upper and digit, which satisfies "basic" but not "strong";
    // "Passw0rd!" satisfies both. Letters without case set no flag, so they don't count as a
    // letter for "basic".
    bool lower = false, upper = false, digit = false, symbol = false;
    for (const QChar ch : password) {
        const char16_t u = ch.unicode();
        if (u < 0x80) {
            lower |= u >= 'a' && u <= 'z';
            upper |= u >= 'A' && u <= 'Z';
            digit |= u >= '0' && u <= '9';
        } else if (!QChar::isSurrogate(u)) {
            const QChar::Category cat = ch.category();
            lower |= cat == QChar::Letter_Lowercase;
            upper |= cat == QChar::Letter_Uppercase;
            digit |= cat == QChar::Number_DecimalDigit;
        }
        // Whatever is neither letter, number nor space counts as a symbol, which includes each
        // half of a surrogate pair.
        if (!isLetterOrNumberUnit(u) && !isSpaceUnit(u))
            symbol = true;
    }
    if (rule == QLatin1String("strong"))
        return lower && upper && digit && symbol;
    if (rule == QLatin1String("basic"))
        return (lower || upper) && digit;
    // An unknown rule name refuses every password, so a misspelt policy value blocks changes
    // instead of dropping the rule.
    return false;
}

bool VyrnAuth::verifyPassword(qint64 userId, const QString& password, QString* err) const
{
    QSqlQuery q(db_);
    q.setForwardOnly(true);
    const bool prepared =
        q.prepare(QStringLiteral("SELECT password_hash, salt, algo, iterations, status FROM app_user WHERE id=?"));
    if (prepared)
        q.addBindValue(userId);
    // A missing user and a failed query give the same answer as a wrong password.
    if (!prepared || !q.exec() || !q.next()) {
        setErr(err, nullptr, QStringLiteral("invalid_credentials"), 0);
        return false;
    }
    const QByteArray storedHash = q.value(0).toByteArray();
    const QByteArray salt = q.value(1).toByteArray();
    const QString algo = q.value(2).toString();
    const qint64 iterations = q.value(3).toLongLong();
    const int status = q.value(4).toInt();
    // Releases the read before the slow derivation starts.
    q.finish();
    // The count is read as 64 bits so that a value such as 2147483648 is refused here instead of
    // being cut by the cast below.
    if (algo != QLatin1String("pbkdf2_sha256") || iterations < 1 || iterations > std::numeric_limits<int>::max()) {
        setErr(err, nullptr, QStringLiteral("unsupported_password_algo"), 0);
        return false;
    }
    if (!passwordMatchesRecord(config_.auth.passwordPepper, password, storedHash, salt, int(iterations))) {
        setErr(err, nullptr, QStringLiteral("invalid_credentials"), 0);
        return false;
    }
    // Only after a matching password: to anybody else a disabled account looks like any wrong password.
    if (status != 0) {
        setErr(err, nullptr, QStringLiteral("user_disabled"), 0);
        return false;
    }
    return true;
}

bool VyrnAuth::checkPasswordComplexity(const QString& corpId, const QString& password, QString* err,
                                       int* status) const
{
    if (status)
        *status = 200;
    const QJsonObject policy = readAccountPolicy(corpId, err, status);
    // An empty policy with an error text is a failed read; an empty one without it means the
    // defaults apply, 8 characters and "basic".
    if (policy.isEmpty() && err && !err->isEmpty())
        return false;
    const QJsonValue minValue = policy.value(QStringLiteral("passwordMinLen"));
    int minLen = 8;
    if (minValue.isDouble()) {
        const double d = minValue.toDouble();
        // Only whole numbers in int range replace the default: 10 gives 10, while 10.5 keeps 8.
        if (d == std::trunc(d) && d >= double(std::numeric_limits<int>::min()) &&
            d <= double(std::numeric_limits<int>::max()))
            minLen = int(d);
    }
    const QJsonValue ruleValue = policy.value(QStringLiteral("passwordComplexity"));
    const QString rule = ruleValue.isString() ? ruleValue.toString() : QStringLiteral("basic");
    // size() counts UTF-16 units, so a character outside the basic plane counts as two.
    if (password.size() < minLen) {
        setErr(err, status, QStringLiteral("password_too_short"), 400);
        return false;
    }
    if (!passwordMeetsComplexityRule(password, rule)) {
        setErr(err, status, QStringLiteral("password_complexity_failed"), 400);
        return false;
    }
    return true;
}

bool VyrnAuth::preparePasswordMaterial(const QString& corpId, const QString& password, VyrnPasswordMaterial* material,
                                       QString* err, int* status) const
{
    if (status)
        *status = 200;
    if (!material) {
        setErr(err, status, QStringLiteral("credential_password_material_missing"), 500);
        return false;
    }
    // The policy comes first, so no derivation is spent on a password that would be refused.
    if (!checkPasswordComplexity(corpId, password, err, status))
        return false;
    QByteArray salt, hash;
    int iterations = 0;
    QString hashErr;
    if (!hashPassword(password, &salt, &hash, &iterations, &hashErr)) {
        setErr(err, status, hashErr, 400);
        return false;
    }
    // Filled only after everything has succeeded; on failure the caller's material is unchanged.
    material->salt = salt;
    material->passwordHash = hash;
    material->iterations = iterations;
    return true;
}

/*
 * Supplies the primitives for credentials (random bytes, URL-safe encoding, PBKDF2, HMAC-SHA256
 * and comparison) along with VyrnAuth's policy, permission and statement-retry helpers. The PBKDF2
 * and HMAC functions report failure as an empty array, while the tenant lookup and the policy and
 * permission checks return 0 or false with a code in err. HMAC keeps a keyed context for each
 * thread, so repeated calls with one key skip the keying step and need no lock. Token hashes go
 * through that same path under the session pepper.
 */
#include "auth/vyrn_credential.h"

#include "auth/vyrn_auth.h"
#include "core/vyrn_common.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db_statement.h"
#include "storage/vyrn_storage_control.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

QByteArray randomBytes(int n)
{
    if (n <= 0)
        return QByteArray();
    QByteArray out(n, '\0');
    QRandomGenerator* gen = QRandomGenerator::system();
    int filled = 0;
    while (filled < n) {
        const quint32 word = gen->generate();
        const int take = qMin(4, n - filled);
        // Each 32-bit word is used from its low byte up, and the last one may be used in part: for
        // n = 6 the first word fills four bytes and the second gives its two lowest.
        for (int i = 0; i < take; ++i)
            out[filled + i] = char((word >> (8 * i)) & 0xff);
        filled += take;
    }
    return out;
}

QString base64UrlNoPad(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray pbkdf2Sha256(const QByteArray& password, const QByteArray& salt, int iterations, int length)
{
    // An empty array is the failure result here and after a failed derivation below, so callers
    // must check for it before using the key.
    if (iterations < 1 || length < 1)
        return QByteArray();
    QByteArray out(length, '\0');
    // OpenSSL wants non-null pointers even for empty inputs.
    static const char kEmpty[1] = {0};
    const char* pw = password.isEmpty() ? kEmpty : password.constData();
    const unsigned char* s =
        reinterpret_cast<const unsigned char*>(salt.isEmpty() ? kEmpty : salt.constData());
    if (PKCS5_PBKDF2_HMAC(pw, int(password.size()), s, int(salt.size()), iterations, EVP_sha256(), length,
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        return QByteArray();
    return out;
}

namespace {

// One keyed HMAC-SHA256 context per thread. Keying hashes the padded key twice; nearly every call passes the same
// key (the session pepper), so the context keeps its keyed state and is only reset to it, which leaves one pass
// over the message and one over the inner digest. A different key keys it afresh.
class HmacSha256Context
{
  public:
    // Runs when the owning thread ends. Freeing a null context is harmless, which covers a thread
    // whose context was never created.
    ~HmacSha256Context()
    {
        EVP_MAC_CTX_free(ctx_);
        OPENSSL_cleanse(key_.data(), size_t(key_.size()));
    }

    QByteArray mac(const QByteArray& key, const QByteArray& message)
    {
        // The algorithm is fetched once for the process and shared; each thread creates its own
        // context from it, since a context carries the state of a running computation.
        static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (!hmac)
            return QByteArray();
        if (!ctx_) {
            ctx_ = EVP_MAC_CTX_new(hmac);
            if (!ctx_)
                return QByteArray();
        }
        bool keyed = false;
        // Passing a null key asks OpenSSL to start a new message with the key already set, which
        // holds only while key_ mirrors what the context was keyed with. That is why ready_ and
        // key_ have to change together.
        if (ready_ && key_ == key) {
            keyed = EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1;
        } else {
            // Cleared before anything else changes, so a failed keying cannot leave the context
            // marked as ready for a key it no longer has.
            ready_ = false;
            OPENSSL_cleanse(key_.data(), size_t(key_.size()));
            char digest[] = "SHA256";
            const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                         OSSL_PARAM_construct_end()};
            // Never a null pointer, so the empty key is a key of length zero like any other.
            static const unsigned char kEmpty = 0;
            const auto* keyBytes = key.isEmpty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.constData());
            keyed = EVP_MAC_init(ctx_, keyBytes, size_t(key.size()), params) == 1;
            if (keyed) {
                key_ = key;
                // Assigning a QByteArray shares the caller's buffer. Detaching gives this object
                // its own copy, so the later wipe overwrites the bytes held here rather than a
                // fresh copy made by data().
                key_.detach();
                ready_ = true;
            }
        }
        unsigned char out[EVP_MAX_MD_SIZE];
        size_t len = 0;
        // The steps run in order and stop at the first failure. Clearing ready_ then makes the
        // next call key the context anew instead of resuming from an unknown state.
        if (!keyed ||
            EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(message.constData()), size_t(message.size())) !=
                1 ||
            EVP_MAC_final(ctx_, out, &len, sizeof out) != 1) {
            ready_ = false;
            return QByteArray();
        }
        return QByteArray(reinterpret_cast<const char*>(out), qsizetype(len));
    }

  private:
    EVP_MAC_CTX* ctx_ = nullptr;
    QByteArray key_;
    bool ready_ = false;
};

}  // namespace

QByteArray hmacSha256(const QByteArray& key, const QByteArray& message)
{
    thread_local HmacSha256Context context;
    return context.mac(key, message);
}

bool constantTimeEquals(const QByteArray& a, const QByteArray& b)
{
    // Differing lengths return at once, so only the contents are compared in constant time; for
    // digests of fixed size the length tells nothing. Two empty arrays count as equal.
    if (a.size() != b.size())
        return false;
    unsigned char acc = 0;
    // Differing bits are gathered with OR and there is no early exit, so the time taken does not
    // show where the first mismatch lies.
    for (qsizetype i = 0; i < a.size(); ++i)
        acc |= static_cast<unsigned char>(a[i] ^ b[i]);
    return acc == 0;
}

bool isValidMobileNumber(const QString& text)
{
    // Function-local statics: compiled once, thread-safely, on first use and only read afterwards.
    static const QRegularExpression kMainland(QStringLiteral("^1[3-9][0-9]{9}$"));
    static const QRegularExpression kE164(QStringLiteral("^\\+[1-9][0-9]{7,14}$"));
    // Only this local copy is trimmed, so a true result does not mean the caller's text is free of
    // surrounding blanks. Accepted are 11 digits starting with 13 to 19, or a plus sign followed
    // by 8 to 15 digits that do not start with 0.
    const QString number = text.trimmed();
    return kMainland.match(number).hasMatch() || kE164.match(number).hasMatch();
}

qint64 lookupActiveTenantId(const QSqlDatabase& db, const QString& corpId, QString* err)
{
    if (corpId.isEmpty()) {
        if (err)
            *err = QStringLiteral("missing_corp_id");
        return 0;
    }
    // Kept with the connection: every signed-in request of a tenant looks its tenant up.
    VyrnStatement q(db, QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0"));
    if (!q.isPrepared()) {
        if (err)
            *err = QStringLiteral("tenant_lookup_failed:%1").arg(q->lastError().text());
        return 0;
    }
    q->addBindValue(corpId);
    if (!q->exec()) {
        if (err)
            *err = QStringLiteral("tenant_lookup_failed:%1").arg(q->lastError().text());
        return 0;
    }
    if (!q->next()) {
        if (err)
            *err = QStringLiteral("tenant_not_found");
        return 0;
    }
    return q->value(0).toLongLong();
}

int accountPolicyErrorStatus(const QString& code)
{
    if (code == QLatin1String("missing_corp_id"))
        return 400;
    if (code == QLatin1String("tenant_not_found") || code == QLatin1String("account_policy_not_found"))
        return 404;
    if (code == QLatin1String("account_policy_tenant_mismatch"))
        return 409;
    // Database failures land here because their codes carry the driver's message after a colon and
    // so match none of the exact comparisons above.
    return 500;
}

// ---------------------------------------------------------------------------------------------------------------
// VyrnAuth helpers shared by the identity operations

QByteArray VyrnAuth::tokenHash(const QString& token) const
{
    // The hash depends on the pepper as well as the token, so changing the pepper means that
    // hashes stored earlier no longer match their tokens.
    return hmacSha256(config_.auth.sessionPepper, token.toUtf8());
}

// True means the account passes the mobile number rule, not that SMS is switched on. Inactive
// accounts pass at once, as do tenants with no policy row or with SMS off; with SMS on, an active
// account needs a valid number or gets a 409.
bool VyrnAuth::accountPolicySmsEnabled(const QString& corpId, const QString& mobile, bool accountInactive,
                                       QString* err, int* status) const
{
    if (status)
        *status = 200;
    if (accountInactive)
        return true;
    QString code;
    const qint64 tenantId = lookupActiveTenantId(db_, corpId, &code);
    if (tenantId <= 0) {
        if (err)
            *err = code;
        if (status)
            *status = code == QLatin1String("tenant_not_found") ? 404 : 500;
        return false;
    }
    QSqlQuery q(db_);
    // The tenant's own row wins over a corp-wide row without a tenant id.
    const bool ok = q.prepare(QStringLiteral(
                        "SELECT COALESCE(sms_enabled,0) FROM account_policy WHERE corp_id=? AND "
                        "(tenant_id=? OR tenant_id IS NULL) ORDER BY CASE WHEN tenant_id IS NULL THEN 1 ELSE 0 END "
                        "LIMIT 1"));
    if (ok) {
        q.addBindValue(corpId);
        q.addBindValue(tenantId);
    }
    if (!ok || !q.exec()) {
        if (err)
            *err = QStringLiteral("account_policy_lookup_failed:%1").arg(q.lastError().text());
        if (status)
            *status = 500;
        return false;
    }
    if (!q.next() || q.value(0).toLongLong() == 0)
        return true;
    if (isValidMobileNumber(mobile))
        return true;
    if (err)
        *err = QStringLiteral("sms_active_user_mobile_missing");
    if (status)
        *status = 409;
    return false;
}

bool VyrnAuth::requireTenantAdmin(const AuthUser& caller, const QString& corpId, QString* err, int* status) const
{
    auto refuse = [&](const char* code, int st) {
        if (err)
            *err = QString::fromLatin1(code);
        if (status)
            *status = st;
        return false;
    };
    if (status)
        *status = 200;
    // This comes before the corp id checks, so on a multi-tenant node a platform administrator
    // passes for any corp id, even an empty one. On a single-tenant node the same caller has to
    // meet the tenant rules below.
    if (caller.plane == QLatin1String("platform") && caller.role == QLatin1String("admin") &&
        config_.tenant.mode == QLatin1String("multi"))
        return true;
    if (corpId.isEmpty())
        return refuse("missing_corp_id", 400);
    // A single-tenant node serves its configured corp only, so a caller whose own corp id differs
    // from the configuration is refused even when asking for that corp.
    if (config_.tenant.mode == QLatin1String("single") && corpId != config_.tenant.corpId)
        return refuse("permission_denied", 403);
    if (corpId != caller.corpId)
        return refuse("permission_denied", 403);
    if (caller.role != QLatin1String("admin"))
        return refuse("permission_denied", 403);
    return true;
}

// The query must already be prepared and bound. Errors other than storage failures return at once,
// with lastError() left in place for the caller.
bool VyrnAuth::execWithStorageRecovery(QSqlDatabase db, QSqlQuery& query) const
{
    if (query.exec())
        return true;
    if (!sqlErrorIndicatesStorageFailure(query.lastError()))
        return false;
    // Release the failed statement's locks before the recovery pass looks at the volumes; the bound values stay.
    query.finish();
    VyrnStorageControlService storage(config_, db);
    storage.reportSpaceFailure(QStringLiteral("database"), QStringLiteral("storage_metadata_unavailable"));
    QString ignored;
    storage.runRecoveryPass(&ignored);
    // The outcome of the recovery pass is ignored because this single retry shows whether it
    // helped. If it fails too, the query holds the error of the second attempt.
    return query.exec();
}

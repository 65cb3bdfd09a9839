// The crypto envelope of a received file: its checks, and the decision how this node will come by the file's
// content key later. The sender's local wrap is made under the sender's master key and is of no use here; what
// this node can use is the key-service envelope, or a local wrap of its own made from a key the key service
// unwrapped now. When the key service cannot serve the unwrap the file is still received, with its key marked
// pending in providerStatus and fallbackReason.
#include "xfer/vyrn_xfer_service.h"

#include "core/vyrn_error_kit.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_key_envelope.h"
#include "crypto/vyrn_local_key_store.h"
#include "crypto/vyrn_secure_bytes.h"

#include <limits>

namespace
{

const QString kYvok = QStringLiteral("yvok");
const QString kXqmClient = QStringLiteral("xqm-client");
const QString kXqmPreferred = QStringLiteral("xqmPreferred");
// Compared only with this node's own config; an envelope naming it as its provider is refused by
// parseCryptoEnvelope.
const QString kXqmRequired = QStringLiteral("xqmRequired");
const QString kNone = QStringLiteral("none");

// A missing member and one of another JSON type both give an empty string, so the callers' checks
// need only deal with text.
QString textMember(const QJsonObject& o, const QString& key)
{
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : QString();
}

// The default stands in only for a missing key. A member that is present but not a string gives an
// empty string: "fallbackProvider": 5 yields "", not kYvok.
QString textMember(const QJsonObject& o, const QString& key, const QString& absent)
{
    return o.contains(key) ? textMember(o, key) : absent;
}

// Upper-case hex is refused, not folded, so an accepted digest has a single spelling and can be
// compared as plain text.
bool isLowerSha256(const QString& text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

}  // namespace

// Reads everything into a local copy and writes the outputs only after the last check, so a
// refused envelope leaves both untouched. Either output pointer may be null when the caller wants
// only the check.
bool VyrnXferService::parseCryptoEnvelope(const QJsonObject& envelope, VyrnCryptoFileMeta* meta, QString* cipherRelPath)
{
    if (jsonInt64(envelope.value(QStringLiteral("version"))) != 1)
        return false;
    VyrnCryptoFileMeta m;
    m.provider = textMember(envelope, QStringLiteral("provider"));
    m.preferredProvider = textMember(envelope, QStringLiteral("preferredProvider"), m.provider);
    m.actualProvider = textMember(envelope, QStringLiteral("actualProvider"), m.provider);
    // With the member absent the fallback counts as kYvok, which makes a complete local wrap
    // mandatory below. An envelope without one must say "none" explicitly.
    m.fallbackProvider = textMember(envelope, QStringLiteral("fallbackProvider"), kYvok);
    m.fallbackReason = textMember(envelope, QStringLiteral("fallbackReason"));
    m.providerStatus = textMember(envelope, QStringLiteral("providerStatus"));
    m.mode = textMember(envelope, QStringLiteral("mode"));
    m.algorithm = textMember(envelope, QStringLiteral("algorithm"));
    // Kept at 64 bits until the range check has passed. Narrowed at once to a 32-bit int,
    // 4294967297 would become 1 and look valid.
    const qint64 frameSize = jsonInt64(envelope.value(QStringLiteral("frameSize")));
    m.wrapIv = base64Field(envelope, QStringLiteral("wrapIv"));
    m.wrappedKey = base64Field(envelope, QStringLiteral("wrappedKey"));
    m.wrappedKeyMac = base64Field(envelope, QStringLiteral("wrappedKeyMac"));
    m.localWrapNodeId = textMember(envelope, QStringLiteral("localWrapNodeId"));
    m.xqmKeyId = textMember(envelope, QStringLiteral("xqmKeyId"));
    m.xqmEnvelope = envelope.value(QStringLiteral("xqmEnvelope")).toObject();
    m.providerNodeId = textMember(envelope, QStringLiteral("providerNodeId"));
    m.providerTaskId = textMember(envelope, QStringLiteral("providerTaskId"));
    m.providerFileId = textMember(envelope, QStringLiteral("providerFileId"));
    m.plainSha256 = textMember(envelope, QStringLiteral("plainSha256"));
    m.cipherSha256 = textMember(envelope, QStringLiteral("cipherSha256"));
    const QString path = textMember(envelope, QStringLiteral("cipherRelPath"));

    if (m.provider != kYvok && m.provider != kXqmClient && m.provider != kXqmPreferred)
        return false;
    if (m.mode != QLatin1String("localSoftwareKey") || m.algorithm != QLatin1String("SM4-CBC-PKCS7+SM3-HMAC") ||
        frameSize <= 0 || frameSize > std::numeric_limits<int>::max())
        return false;
    // The IV is one 16-byte SM4 block and the MAC a full 32-byte SM3 digest. The wrapped key has
    // no fixed length here, only that it is not empty.
    const bool localComplete = m.wrapIv.size() == 16 && !m.wrappedKey.isEmpty() && m.wrappedKeyMac.size() == 32;
    const bool anyLocal = !m.wrapIv.isEmpty() || !m.wrappedKey.isEmpty() || !m.wrappedKeyMac.isEmpty();
    const bool keyService = (m.actualProvider == kXqmClient || m.provider == kXqmClient) && !m.xqmKeyId.isEmpty() &&
                            !m.xqmEnvelope.isEmpty();
    // Two shapes pass: a complete local wrap with a fallback other than "none", or "none" with a
    // usable key-service envelope and no trace of a local wrap. A lone 16-byte wrapIv fails both
    // ways: localComplete is false, and under "none" anyLocal is true.
    if (!localComplete && m.fallbackProvider != kNone)
        return false;
    if (m.fallbackProvider == kNone && (!keyService || anyLocal || !m.localWrapNodeId.isEmpty()))
        return false;
    if (!isLowerSha256(m.plainSha256) || !isLowerSha256(m.cipherSha256) || path.isEmpty())
        return false;
    m.frameSize = int(frameSize);
    if (meta)
        *meta = m;
    if (cipherRelPath)
        *cipherRelPath = path;
    return true;
}

struct VyrnReceiverKeyAccess::State {
    VyrnBulkCryptoProvider bulk;
    // Takes the address of bulk, so bulk has to stay declared before it: members are built in this
    // order and destroyed in reverse.
    VyrnLocalKeyStore keyStore{&bulk};
    // Stays empty after prepare(true), since that mode makes no local wrap.
    SecureBytes masterKey;
    bool prepared = false;
};

VyrnReceiverKeyAccess::VyrnReceiverKeyAccess(const VyrnConfig& config)
    : config(config), state(std::make_unique<State>())
{
}

// Defined here because the unique_ptr can destroy State only where State is a complete type.
VyrnReceiverKeyAccess::~VyrnReceiverKeyAccess() = default;

// Has to run before unwrap and wrapLocalFallback. The prepared flag is set last, so a first call
// that fails at either step leaves wrapLocalFallback refusing.
bool VyrnReceiverKeyAccess::prepare(bool required, QString* err)
{
    if (!state->bulk.load(config.crypto, err))
        return false;
    if (!required && !state->keyStore.loadOrCreateMasterKey(config.crypto.masterKeyPath, &state->masterKey, err))
        return false;
    state->prepared = true;
    return true;
}

bool VyrnReceiverKeyAccess::unwrap(const QString& taskId, const QString& fileId, const VyrnCryptoFileMeta& meta,
                                   SecureBytes* contentKey, QString* err)
{
    VyrnKeyEnvelopeService envelopes(&state->bulk, &state->keyStore, &config.crypto);
    envelopes.setContext(config.nodeId, taskId, fileId);
    return envelopes.unwrapContentKey(state->masterKey, meta, contentKey, err);
}

bool VyrnReceiverKeyAccess::wrapLocalFallback(const QString& taskId, const QString& fileId,
                                              const SecureBytes& contentKey, VyrnCryptoFileMeta* meta, QString* err)
{
    // The flag is also true after prepare(true), when the master key is empty;
    // resolveReceiverCryptoWith returns before this call in that mode.
    if (!state->prepared)
        return fail(err, QStringLiteral("crypto_bad_envelope_service"));
    VyrnKeyEnvelopeService envelopes(&state->bulk, &state->keyStore, &config.crypto);
    envelopes.setContext(config.nodeId, taskId, fileId);
    return envelopes.wrapLocalFallback(state->masterKey, contentKey, meta, err);
}

// True means the file can be received, not that its key is at hand: a pending key also returns
// true and shows only in providerStatus and fallbackReason. False is left for a null meta, a
// failed prepare or a failed local wrap.
bool resolveReceiverCryptoWith(VyrnReceiverKeyAccess& keys, const VyrnConfig& config, const QString& taskId,
                               const QString& fileId, VyrnCryptoFileMeta* meta, QString* err)
{
    if (!meta)
        return fail(err, QStringLiteral("crypto_bad_envelope_service"));
    if (meta->provider != kXqmClient && meta->actualProvider != kXqmClient)
        return true;
    // This node's config decides, whatever preference the sender put in the envelope.
    const bool required = config.crypto.provider == kXqmRequired;
    // Reached when an envelope names the key service but carries only a complete local wrap, which
    // parsing allows. It is settled before prepare, so no provider or master key is loaded for it.
    if (meta->xqmEnvelope.isEmpty()) {
        meta->providerStatus =
            required ? QStringLiteral("xqm_required_pending") : QStringLiteral("receiver_fallback_pending");
        meta->fallbackReason =
            required ? QStringLiteral("xqm_bad_envelope") : QStringLiteral("receiver_fallback_envelope_missing");
        return true;
    }
    if (!keys.prepare(required, err))
        return false;
    SecureBytes contentKey;
    // Kept apart from err because a failed unwrap still returns true; its text goes into
    // fallbackReason instead. With "timeout" as the text, required mode stores "timeout" and the
    // other mode "receiver_fallback_envelope_pending:timeout".
    QString unwrapErr;
    if (!keys.unwrap(taskId, fileId, *meta, &contentKey, &unwrapErr)) {
        if (required) {
            meta->providerStatus = QStringLiteral("xqm_required_pending");
            meta->fallbackReason = unwrapErr.isEmpty() ? QStringLiteral("xqm_unavailable") : unwrapErr;
        } else {
            meta->providerStatus = QStringLiteral("receiver_fallback_pending");
            meta->fallbackReason = QStringLiteral("receiver_fallback_envelope_pending:") +
                                   (unwrapErr.isEmpty() ? QStringLiteral("receiver_xqm_unavailable") : unwrapErr);
        }
        return true;
    }
    // Here the unwrap serves only as proof that the key service can deliver the key; contentKey is
    // dropped on return. The local wrap fields are cleared together with setting "none", because
    // parseCryptoEnvelope refuses "none" beside any of them.
    if (required) {
        // Only the key-service envelope remains.
        meta->fallbackProvider = kNone;
        meta->fallbackReason.clear();
        meta->providerStatus = QStringLiteral("xqm");
        meta->wrapIv.clear();
        meta->wrappedKey.clear();
        meta->wrappedKeyMac.clear();
        meta->localWrapNodeId.clear();
        return true;
    }
    // The status is set only after the wrap succeeds, so a failure never leaves meta claiming a
    // receiver envelope.
    if (!keys.wrapLocalFallback(taskId, fileId, contentKey, meta, err))
        return false;
    meta->providerStatus = QStringLiteral("receiver_fallback_envelope");
    return true;
}

bool VyrnXferService::resolveReceiverCrypto(const QString& taskId, const QString& fileId, VyrnCryptoFileMeta* meta,
                                            QString* err) const
{
    // Built anew for each call, so the master key is held only while one file is resolved, at the
    // price of loading the provider again for the next.
    VyrnReceiverKeyAccess keys(config);
    return resolveReceiverCryptoWith(keys, config, taskId, fileId, meta, err);
}

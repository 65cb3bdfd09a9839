/*
 * Protects a content key with a local envelope, a key-service envelope or both, and opens it
 * again. Wrapping makes the local envelope first, unless the key service is required, and then
 * tries the service; the provider fields in the metadata record which path won. Unwrapping reads
 * those fields back: it tries the service envelope first and turns to the local one only if the
 * metadata permits it and the node matches. The node id given to setContext goes into new
 * envelopes and is compared on opening, so it has to be set before either.
 */
#include "crypto/vyrn_key_envelope.h"

#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"
#include "crypto/vyrn_local_key_store.h"

namespace {

// These strings are stored in the metadata and compared again on unwrap, so changing one makes
// existing metadata take a different branch.
const QString kYvok = QStringLiteral("yvok");
const QString kXqmClient = QStringLiteral("xqm-client");
const QString kXqmPreferred = QStringLiteral("xqmPreferred");
const QString kXqmRequired = QStringLiteral("xqmRequired");
const QString kNone = QStringLiteral("none");

}  // namespace

// Keeps the bare pointers, so all three objects must outlive this one. Null is accepted here; the
// methods test for it before use.
VyrnKeyEnvelopeService::VyrnKeyEnvelopeService(VyrnBulkCryptoProvider* bulk, VyrnLocalKeyStore* keyStore,
                                               const CryptoConfig* settings)
    : bulk_(bulk)
    , keyStore_(keyStore)
    , settings_(settings)
{
}

void VyrnKeyEnvelopeService::setContext(const QString& nodeId, const QString& taskId, const QString& fileId)
{
    nodeId_ = nodeId;
    taskId_ = taskId;
    fileId_ = fileId;
}

// The key store assigns its three outputs only after every step has succeeded, so a failure here
// leaves meta unchanged.
bool VyrnKeyEnvelopeService::wrapLocal(const SecureBytes& masterKey, const SecureBytes& contentKey,
                                       VyrnCryptoFileMeta* meta, QString* err)
{
    if (!meta || !keyStore_) {
        setErr(err, QStringLiteral("crypto_bad_local_wrap_request"));
        return false;
    }
    if (!keyStore_->wrapContentKey(masterKey, contentKey, &meta->wrapIv, &meta->wrappedKey, &meta->wrappedKeyMac, err))
        return false;
    // unwrapContentKey compares this with its own node id before it tries the master key.
    meta->localWrapNodeId = nodeId_;
    return true;
}

// Adds a local envelope without touching the provider fields. Refused when either the
// configuration or the metadata rules out a local copy.
bool VyrnKeyEnvelopeService::wrapLocalFallback(const SecureBytes& masterKey, const SecureBytes& contentKey,
                                               VyrnCryptoFileMeta* meta, QString* err)
{
    if (!bulk_ || !keyStore_ || !meta) {
        setErr(err, QStringLiteral("crypto_bad_envelope_service"));
        return false;
    }
    if ((settings_ && settings_->provider == kXqmRequired) || meta->fallbackProvider == kNone) {
        setErr(err, QStringLiteral("local_fallback_disabled"));
        return false;
    }
    return wrapLocal(masterKey, contentKey, meta, err);
}

// Opens the local envelope directly: no node check, no fallback rule, and the last-unwrap fields
// stay as they were.
bool VyrnKeyEnvelopeService::unwrapLocal(const SecureBytes& masterKey, const VyrnCryptoFileMeta& meta,
                                         SecureBytes* contentKey, QString* err)
{
    if (!keyStore_) {
        setErr(err, QStringLiteral("crypto_bad_envelope_service"));
        return false;
    }
    return keyStore_->unwrapContentKey(masterKey, meta.wrapIv, meta.wrappedKey, meta.wrappedKeyMac, contentKey, err);
}

bool VyrnKeyEnvelopeService::wrapContentKey(const SecureBytes& masterKey, const SecureBytes& contentKey,
                                            VyrnCryptoFileMeta* meta, QString* err)
{
    if (!bulk_ || !keyStore_ || !meta) {
        setErr(err, QStringLiteral("crypto_bad_envelope_service"));
        return false;
    }
    // Work on a copy so that a failed wrap leaves the caller's metadata as it was.
    VyrnCryptoFileMeta next = *meta;
    next.preferredProvider = settings_ ? settings_->provider : kYvok;
    next.providerNodeId = nodeId_;
    next.providerTaskId = taskId_;
    next.providerFileId = fileId_;

    const bool required = settings_ && settings_->provider == kXqmRequired;
    if (required) {
        next.fallbackProvider = kNone;
        if (!settings_->xqm.enabled) {
            setErr(err, QStringLiteral("xqm_config_incomplete"));
            return false;
        }
    } else {
        // Made before the service is called, so a failed call already has a complete envelope to
        // fall back on, and a local failure ends the wrap without contacting the service.
        if (!wrapLocal(masterKey, contentKey, &next, err))
            return false;
        next.fallbackProvider = kYvok;
        // Anything but an enabled xqmPreferred ends here. With xqmPreferred configured but the
        // service disabled, preferredProvider is first set to xqmPreferred and then overwritten
        // with yvok.
        if (!settings_ || settings_->provider != kXqmPreferred || !settings_->xqm.enabled) {
            next.provider = kYvok;
            next.actualProvider = kYvok;
            next.preferredProvider = kYvok;
            next.providerStatus = QStringLiteral("local");
            *meta = std::move(next);
            return true;
        }
    }

    QJsonObject envelope;
    QString keyId;
    QString reason;
    if (keyServiceCall(
            [&](XqmSessionKeyProvider* provider, QString* why) {
                return provider->wrapContentKeyWithXqm(contentKey, &envelope, &keyId, why);
            },
            "wrap.output.return", &reason)) {
        // In preferred mode the local envelope stays beside this one, and fallbackProvider yvok
        // lets unwrap use it.
        next.provider = kXqmClient;
        next.actualProvider = kXqmClient;
        next.providerStatus = QStringLiteral("xqm");
        next.xqmKeyId = keyId;
        next.xqmEnvelope = envelope;
        *meta = std::move(next);
        return true;
    }
    if (reason.isEmpty())
        reason = QStringLiteral("xqm_unavailable");
    if (required) {
        // Key service only: no local envelope was made, and the caller's meta stays as it was.
        setErr(err, reason);
        return false;
    }
    // A failed service call still counts as success here; its reason survives only in
    // fallbackReason, not in err.
    next.provider = kYvok;
    next.actualProvider = kYvok;
    next.providerStatus = QStringLiteral("fallback");
    next.fallbackReason = reason;
    *meta = std::move(next);
    return true;
}

// Needs a non-null settings_, which both callers check first.
bool VyrnKeyEnvelopeService::keyServiceCall(
    const std::function<bool(XqmSessionKeyProvider*, QString*)>& operation, const char* stage, QString* reason)
{
    if (!xqmCallGuardEnter(reason))
        return false;
    XqmSessionKeyProvider* provider = acquireXqmProvider(settings_->xqm, reason);
    if (!provider) {
        // No operation will run to finish the guard entered above, so it is finished here.
        xqmCallGuardFinish(true, settings_->xqm.circuitOpenSeconds);
        return false;
    }
    // The provider finishes the guarded call itself on every path.
    const bool ok = operation(provider, reason);
    xqmTraceStage(stage);
    return ok;
}

bool VyrnKeyEnvelopeService::unwrapContentKey(const SecureBytes& masterKey, const VyrnCryptoFileMeta& meta,
                                              SecureBytes* contentKey, QString* err)
{
    // Cleared first, so a failed unwrap never shows the result of an earlier one.
    lastUnwrapProvider_.clear();
    lastFallbackReason_.clear();
    if (!bulk_ || !keyStore_ || !contentKey) {
        setErr(err, QStringLiteral("crypto_bad_envelope_service"));
        return false;
    }
    // Only the exact value "none" forbids the fallback; an empty field permits it.
    const bool fallbackAllowed = meta.fallbackProvider != kNone;
    const bool keyServiceMeta = meta.actualProvider == kXqmClient || meta.provider == kXqmClient;
    bool attempted = false;
    QString reason;
    if (keyServiceMeta && !meta.xqmEnvelope.isEmpty()) {
        if (!settings_ || !settings_->xqm.enabled) {
            if (!fallbackAllowed) {
                setErr(err, QStringLiteral("xqm_config_incomplete"));
                return false;
            }
        } else {
            attempted = true;
            if (keyServiceCall(
                    [&](XqmSessionKeyProvider* provider, QString* why) {
                        return provider->unwrapContentKeyWithXqm(meta.xqmEnvelope, contentKey, why);
                    },
                    "unwrap.output.return", &reason)) {
                lastUnwrapProvider_ = kXqmClient;
                return true;
            }
            if (!fallbackAllowed) {
                setErr(err, reason.isEmpty() ? QStringLiteral("xqm_unavailable") : reason);
                return false;
            }
        }
    } else if (!fallbackAllowed) {
        setErr(err, QStringLiteral("xqm_bad_envelope"));
        return false;
    }

    // The local envelope opens only with the master key of the node that made it.
    const QString wrapNode = meta.localWrapNodeId.trimmed();
    const QString providerNode = meta.providerNodeId.trimmed();
    const QString& node = nodeId_;
    // A recorded wrap node decides alone: wrapped on A, opened on B is refused. Without one,
    // provider node A opened on B is refused only for key-service metadata. An unset node id
    // passes both ways.
    const bool acceptable = !wrapNode.isEmpty()
        ? (node.isEmpty() || node == wrapNode)
        : (providerNode.isEmpty() || node.isEmpty() || providerNode == node || !keyServiceMeta);
    if (!acceptable) {
        if (attempted)
            setErr(err, QStringLiteral("receiver_fallback_envelope_missing:%1")
                            .arg(reason.isEmpty() ? QStringLiteral("receiver_xqm_unavailable") : reason));
        else
            setErr(err, QStringLiteral("receiver_fallback_envelope_missing"));
        return false;
    }
    if (!keyStore_->unwrapContentKey(masterKey, meta.wrapIv, meta.wrappedKey, meta.wrappedKeyMac, contentKey, err))
        return false;
    lastUnwrapProvider_ = kYvok;
    // Set only after a real service attempt; a disabled service or an empty envelope leaves it
    // blank.
    if (attempted && !reason.isEmpty())
        lastFallbackReason_ = reason;
    return true;
}

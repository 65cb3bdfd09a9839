#include "crypto/vyrn_key_envelope.h"

#include "core/vyrn_config.h"
#include "crypto/vyrn_local_key_store.h"

namespace {

const QString kYvok = QStringLiteral("yvok");
const QString kXqmClient = QStringLiteral("xqm-client");
const QString kXqmPreferred = QStringLiteral("xqmPreferred");
const QString kXqmRequired = QStringLiteral("xqmRequired");
const QString kNone = QStringLiteral("none");

void setErr(QString* err, const QString& code)
{
    if (err)
        *err = code;
}

// The key-service client is not part of this build: every path that would call it says so
// instead of pretending the key service answered.
const QString kNotBuilt = QStringLiteral("crypto_provider_not_built");

}  // namespace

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

bool VyrnKeyEnvelopeService::wrapLocal(const SecureBytes& masterKey, const SecureBytes& contentKey,
                                       VyrnCryptoFileMeta* meta, QString* err)
{
    if (!meta || !keyStore_) {
        setErr(err, QStringLiteral("crypto_bad_local_wrap_request"));
        return false;
    }
    if (!keyStore_->wrapContentKey(masterKey, contentKey, &meta->wrapIv, &meta->wrappedKey, &meta->wrappedKeyMac, err))
        return false;
    meta->localWrapNodeId = nodeId_;
    return true;
}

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
        setErr(err, kNotBuilt);
        return false;
    }
    if (!wrapLocal(masterKey, contentKey, &next, err))
        return false;
    next.fallbackProvider = kYvok;
    if (settings_ && settings_->provider == kXqmPreferred && settings_->xqm.enabled) {
        setErr(err, kNotBuilt);
        return false;
    }
    next.provider = kYvok;
    next.actualProvider = kYvok;
    next.preferredProvider = kYvok;
    next.providerStatus = QStringLiteral("local");
    *meta = std::move(next);
    return true;
}

bool VyrnKeyEnvelopeService::unwrapContentKey(const SecureBytes& masterKey, const VyrnCryptoFileMeta& meta,
                                              SecureBytes* contentKey, QString* err)
{
    lastUnwrapProvider_.clear();
    lastFallbackReason_.clear();
    if (!bulk_ || !keyStore_ || !contentKey) {
        setErr(err, QStringLiteral("crypto_bad_envelope_service"));
        return false;
    }
    const bool fallbackAllowed = meta.fallbackProvider != kNone;
    const bool keyServiceMeta = meta.actualProvider == kXqmClient || meta.provider == kXqmClient;
    if (keyServiceMeta && !meta.xqmEnvelope.isEmpty()) {
        const bool keyServiceOn = settings_ && settings_->xqm.enabled;
        if (keyServiceOn) {
            setErr(err, kNotBuilt);
            return false;
        }
        if (!fallbackAllowed) {
            setErr(err, QStringLiteral("xqm_config_incomplete"));
            return false;
        }
    } else if (!fallbackAllowed) {
        setErr(err, QStringLiteral("xqm_bad_envelope"));
        return false;
    }

    // The local envelope opens only with the master key of the node that made it.
    const QString wrapNode = meta.localWrapNodeId.trimmed();
    const QString providerNode = meta.providerNodeId.trimmed();
    const QString& node = nodeId_;
    const bool acceptable = !wrapNode.isEmpty()
        ? (node.isEmpty() || node == wrapNode)
        : (providerNode.isEmpty() || node.isEmpty() || providerNode == node || !keyServiceMeta);
    if (!acceptable) {
        setErr(err, QStringLiteral("receiver_fallback_envelope_missing"));
        return false;
    }
    if (!keyStore_->unwrapContentKey(masterKey, meta.wrapIv, meta.wrappedKey, meta.wrappedKeyMac, contentKey, err))
        return false;
    lastUnwrapProvider_ = kYvok;
    return true;
}

// The encryption metadata of one stored file: provider outcome, key envelopes, frame size and the
// digests of the plain and the cipher file. A plain value; other areas persist and carry it.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

struct VyrnCryptoFileMeta {
    QString provider;           // "xqm-client" or "yvok" (readers also accept "xqmPreferred")
    QString preferredProvider;  // the configured crypto.provider, or "yvok" for a local-only wrap
    QString actualProvider;     // same value as provider
    QString fallbackProvider;   // "yvok" when the local envelope may be used, "none" otherwise
    QString fallbackReason;
    QString providerStatus;     // "local", "xqm", "fallback", "receiver_fallback_envelope", ...
    QString mode;               // "localSoftwareKey"
    QString algorithm;          // "SM4-CBC-PKCS7+SM3-HMAC"
    int frameSize = 4096;
    QByteArray wrapIv;          // local envelope: 16 bytes
    QByteArray wrappedKey;      // local envelope: 64 bytes
    QByteArray wrappedKeyMac;   // local envelope: 32 bytes
    QString localWrapNodeId;
    QString xqmKeyId;
    QJsonObject xqmEnvelope;
    QString providerNodeId;
    QString providerTaskId;
    QString providerFileId;
    QString plainSha256;
    QString cipherSha256;
};

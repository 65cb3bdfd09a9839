// The node's local master key (a small JSON file at crypto.masterKeyPath, created once on first
// use) and the wrap of a 48-byte content key under it ("ZULVAYVOK-WRAP-V1"). Holds no state; it
// works through the caller's loaded bulk provider.
#pragma once

#include "crypto/vyrn_secure_bytes.h"

#include <QByteArray>
#include <QString>

class VyrnBulkCryptoProvider;

class VyrnLocalKeyStore {
public:
    explicit VyrnLocalKeyStore(VyrnBulkCryptoProvider* bulk) : bulk_(bulk) {}

    // Reads the master-key file, or creates it (exclusively, owner-only) when none exists. When
    // another process creates it at the same moment, both end up with the winner's key.
    bool loadOrCreateMasterKey(const QString& masterKeyPath, SecureBytes* masterKey, QString* err);
    // Reads an existing master-key file only; a missing file is "crypto_master_key_missing:<path>".
    // For decrypt paths, which must never mint a key that nothing was wrapped under.
    bool loadMasterKey(const QString& masterKeyPath, SecureBytes* masterKey, QString* err);

    bool wrapContentKey(const SecureBytes& masterKey, const SecureBytes& contentKey,
                        QByteArray* wrapIv, QByteArray* wrappedKey, QByteArray* wrappedKeyMac,
                        QString* err);
    bool unwrapContentKey(const SecureBytes& masterKey, const QByteArray& wrapIv,
                          const QByteArray& wrappedKey, const QByteArray& wrappedKeyMac,
                          SecureBytes* contentKey, QString* err);

private:
    VyrnBulkCryptoProvider* bulk_;
};

// The access credentials of object-storage recipients, sealed with AES-256-GCM under one 32-byte key per node.
// The key lives in a local key file wrapped for this machine (magic "ZULVA-OSK-V1", a 12-byte nonce, the 16-byte
// tag and the wrapped key, under a key derived from the machine id), so any process of this machine can open it and
// a copy taken to another machine cannot. The file is made on first use and never replaced: a damaged or foreign
// file keeps failing until an operator restores it. Key bytes, plaintexts and opened credentials are held in
// SecureBytes and never logged; error texts carry codes only.
#pragma once

#include "crypto/vyrn_secure_bytes.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Opened credentials: the UTF-8 forms of the stored texts (sessionToken empty when none).
struct ObjectStorageCredentials {
    SecureBytes accessKeyId;
    SecureBytes secretAccessKey;
    SecureBytes sessionToken;
};

// The credential input: the "credentials" object when it is a non-empty object, else the top-level keys. Only
// JSON strings count (anything else is empty); values are not trimmed. On success credentials receives
// {accessKeyId, secretAccessKey, sessionToken}; else "object_storage_credentials_invalid".
bool parseObjectStorageCredentials(const QJsonObject& body, QJsonObject* credentials, QString* err);

// The compact UTF-8 JSON plaintext of a parsed credential object, keys in their fixed order.
SecureBytes objectStorageCredentialPlaintext(const QJsonObject& credentials);

// The node key from the key file at path, creating the file when none exists. Empty with err set on failure.
SecureBytes loadObjectStorageLocalKey(const QString& path, QString* err);

// "zulva-object-storage-credential-v1|<tenantId>|<nodeId>|<recipientId>|<keyVersion>".
QString objectStorageCredentialAad(qint64 tenantId, const QString& nodeId, const QString& recipientId, int keyVersion);

bool encryptObjectStorageCredentials(const QByteArray& key, const QByteArray& plaintext,
                                     const QByteArray& associatedData, QByteArray* nonce, QByteArray* ciphertext,
                                     QByteArray* tag, QString* err);

// Opens one sealed record: lengths checked first ("object_storage_credential_cipher_invalid"), then the tag
// ("object_storage_credential_authentication_failed"), then the payload ("object_storage_credential_payload_
// invalid").
bool openObjectStorageCredentials(const QByteArray& key, const QByteArray& associatedData, const QByteArray& nonce,
                                  const QByteArray& ciphertext, const QByteArray& tag, ObjectStorageCredentials* out,
                                  QString* err);

// Machine-scope protection of the key bytes. errorNumber receives 2 (no machine id), 22 (not a key blob) or
// 74 (the tag does not match: wrapped on another machine, or altered).
bool protectObjectStorageKey(const QByteArray& bytes, QByteArray* blob, int* errorNumber);
bool unprotectObjectStorageKey(const QByteArray& blob, SecureBytes* bytes, int* errorNumber);
// The same protection for a given machine id (tests wrap a key for another machine with it).
bool protectObjectStorageKeyForMachine(const QByteArray& bytes, const QByteArray& machineId, QByteArray* blob,
                                       int* errorNumber);

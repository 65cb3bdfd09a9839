// Command functions behind the SKF exports: devices, access control, applications, containers,
// files, keys, ciphers, hashes and MACs. Each builds its frames byte for byte, sends them under the token's per-device lock and turns
// the status word into an SKF code by its own table.
#pragma once

#include <cstdint>

#include "skf.h"
#include "skf_registry.h"

namespace pelko {

constexpr uint32_t kDevInfoAnswerMin = 288;

// Devices
uint32_t skfCmdEnumDev(BOOL present, char *names, ULONG *size);
uint32_t skfCmdConnectDev(const char *name, DevHandleNode **out);
uint32_t skfCmdQueryCapacity(DevHandleNode *dev, uint32_t *sectorCount, uint32_t *sectorSize);
uint32_t skfCmdDisConnectDev(DevHandleNode *dev);
uint32_t skfCmdGetDevState(const char *name, ULONG *state);
uint32_t skfCmdSetLabel(DevHandleNode *dev, const char *label);
uint32_t skfCmdGetDevInfo(DevHandleNode *dev, DEVINFO *info);
uint32_t skfCmdLockDev(DevHandleNode *dev, ULONG timeout);
uint32_t skfCmdUnlockDev(DevHandleNode *dev);
uint32_t skfCmdTransmit(DevHandleNode *dev, const BYTE *command, ULONG commandLength, BYTE *data, ULONG *dataLength);
uint32_t skfCmdChangeDevAuthKey(DevHandleNode *dev, const BYTE *key, ULONG keyLength);
uint32_t skfCmdDevAuth(DevHandleNode *dev, const BYTE *data, ULONG length);
uint32_t skfCmdGetChallenge(DevHandleNode *dev, uint8_t out[8]);

// PINs
uint32_t skfCmdGetPINInfo(AppHandleNode *app, ULONG type, ULONG *maxRetry, ULONG *remainRetry, BOOL *defaultPin);
uint32_t skfCmdClearSecureState(AppHandleNode *app);
uint32_t skfCmdVerifyPIN(AppHandleNode *app, ULONG type, const char *pin, ULONG *retry);
uint32_t skfCmdChangePIN(AppHandleNode *app, ULONG type, const char *oldPin, const char *newPin, ULONG *retry);
uint32_t skfCmdUnblockPIN(AppHandleNode *app, const char *adminPin, const char *newUserPin, ULONG *retry);

// PIN blocks (shared with the token stand-in's checks through the tests)
void skfPinKey(const char *pin, uint8_t key[16]);
// Verification block E for challenge C under K.
uint32_t skfPinVerifyBlock(const uint8_t key[16], const uint8_t challenge[8], uint8_t out[16]);
// New-PIN block E; returns its length (16 or 32).
size_t skfPinNewBlock(const uint8_t key[16], const char *newPin, uint8_t out[32]);
// MAC over the first length frame bytes with IV C || 0^8.
void skfPinMac(const uint8_t key[16], const uint8_t challenge[8], const uint8_t *frame, size_t length,
               uint8_t mac[4]);

// Applications
uint32_t skfCmdCreateApplication(DevHandleNode *dev, const char *name, const char *adminPin, DWORD adminRetry,
                                 const char *userPin, DWORD userRetry, DWORD rights, AppHandleNode **out);
uint32_t skfCmdEnumApplication(DevHandleNode *dev, char *names, ULONG *size);
uint32_t skfCmdOpenApplication(DevHandleNode *dev, const char *name, AppHandleNode **out);
uint32_t skfCmdCloseApplication(AppHandleNode *app);
uint32_t skfCmdDeleteApplication(DevHandleNode *dev, const char *name);

// Containers
uint32_t skfCmdCreateContainer(AppHandleNode *app, const char *name, ConHandleNode **out);
uint32_t skfCmdOpenContainer(AppHandleNode *app, const char *name, ConHandleNode **out);
uint32_t skfCmdCloseContainer(ConHandleNode *con);
uint32_t skfCmdRemoveContainer(AppHandleNode *app, const char *name);
uint32_t skfCmdListContainers(AppHandleNode *app, char *names, ULONG *size);
uint32_t skfCmdGetContainerInfo(ConHandleNode *con, ULONG *type);

// Files (the token's side: names and rights; the data lives in the FAT volume)
uint32_t skfCmdCreateFile(AppHandleNode *app, const char *name, ULONG size, ULONG readRights, ULONG writeRights);
uint32_t skfCmdDeleteFile(AppHandleNode *app, const char *name);
uint32_t skfCmdEnumFiles(AppHandleNode *app, char *names, ULONG *size);
uint32_t skfCmdGetFileInfo(AppHandleNode *app, const char *name, FILEATTRIBUTE *info);
uint32_t skfCmdReadFile(AppHandleNode *app, const char *name, ULONG offset, ULONG size, BYTE *buffer, ULONG *length);
uint32_t skfCmdWriteFile(AppHandleNode *app, const char *name, ULONG offset, const BYTE *data, ULONG size);

// Hashes: one running hash per device on the token; the record names the device and algorithm.
struct HashHandleNode {
    DevHandleNode *device;
    UkeyTransportNode *transport;
    uint32_t algId;
};
constexpr uint32_t kHashChunk = 2000;
uint32_t skfHashDigestLength(uint32_t algId);
uint32_t skfCmdDigestInit(DevHandleNode *dev, ULONG algId, const ECCPUBLICKEYBLOB *publicKey, const BYTE *id,
                          ULONG idLength, HashHandleNode **out);
uint32_t skfCmdDigest(HashHandleNode *hash, const BYTE *data, ULONG length, BYTE *out, ULONG *outLength);
uint32_t skfCmdDigestUpdate(HashHandleNode *hash, const BYTE *data, ULONG length);
uint32_t skfCmdDigestFinal(HashHandleNode *hash, BYTE *out, ULONG *length);
// Random bytes in chunks of the device's command limit.
uint32_t skfCmdGenRandom(DevHandleNode *dev, BYTE *out, ULONG length);

// Certificates, RSA and SM2 keys, signatures, session keys and key agreement.
uint32_t skfCmdImportCertificate(ConHandleNode *con, BOOL signFlag, const BYTE *cert, ULONG length);
uint32_t skfCmdExportCertificate(ConHandleNode *con, BOOL signFlag, BYTE *out, ULONG *length);
uint32_t skfCmdReadCertificate(UkeyTransportNode *t, BOOL signFlag, uint16_t appId, uint16_t conId, BYTE *out,
                               ULONG *length);
uint32_t skfCmdGenExtRSAKey(DevHandleNode *dev, ULONG bits, RSAPRIVATEKEYBLOB *blob);
uint32_t skfCmdGenRSAKeyPair(ConHandleNode *con, ULONG bits, RSAPUBLICKEYBLOB *blob);
uint32_t skfCmdImportRSAKeyPair(ConHandleNode *con, ULONG symmAlgId, const BYTE *wrapped, ULONG wrappedLength,
                                const BYTE *encrypted, ULONG encryptedLength);
uint32_t skfCmdRSASignData(ConHandleNode *con, const BYTE *data, ULONG length, BYTE *signature, ULONG *sigLength);
uint32_t skfCmdRSAVerify(DevHandleNode *dev, const RSAPUBLICKEYBLOB *key, const BYTE *data, ULONG length,
                         const BYTE *signature, ULONG sigLength);
uint32_t skfCmdRSAExportSessionKey(ConHandleNode *con, ULONG algId, const RSAPUBLICKEYBLOB *key, BYTE *out,
                                   ULONG *outLength, KeyHandleNode **handle);
uint32_t skfCmdExtRSAPubKeyOperation(DevHandleNode *dev, const RSAPUBLICKEYBLOB *key, const BYTE *in, ULONG length,
                                     BYTE *out, ULONG *outLength);
uint32_t skfCmdExtRSAPriKeyOperation(DevHandleNode *dev, const RSAPRIVATEKEYBLOB *key, const BYTE *in, ULONG length,
                                     BYTE *out, ULONG *outLength);
uint32_t skfCmdGenECCKeyPair(ConHandleNode *con, ECCPUBLICKEYBLOB *blob);
uint32_t skfCmdImportECCKeyPair(ConHandleNode *con, const ENVELOPEDKEYBLOB *env);
uint32_t skfCmdECCSignData(ConHandleNode *con, const BYTE *digest, ULONG length, ECCSIGNATUREBLOB *signature);
uint32_t skfCmdECCVerify(DevHandleNode *dev, const ECCPUBLICKEYBLOB *key, const BYTE *digest, ULONG length,
                         const ECCSIGNATUREBLOB *signature);
uint32_t skfCmdECCExportSessionKey(ConHandleNode *con, ULONG algId, const ECCPUBLICKEYBLOB *key, ECCCIPHERBLOB *blob,
                                   KeyHandleNode **handle);
uint32_t skfCmdExtECCEncrypt(DevHandleNode *dev, const ECCPUBLICKEYBLOB *key, const BYTE *plain, ULONG length,
                             ECCCIPHERBLOB *blob);
uint32_t skfCmdExtECCDecrypt(DevHandleNode *dev, const ECCPRIVATEKEYBLOB *key, const ECCCIPHERBLOB *blob, BYTE *out,
                             ULONG *outLength);
uint32_t skfCmdExtECCSign(DevHandleNode *dev, const ECCPRIVATEKEYBLOB *key, const BYTE *data, ULONG length,
                          ECCSIGNATUREBLOB *signature);
uint32_t skfCmdGenerateAgreementDataWithECC(ConHandleNode *con, ULONG algId, ECCPUBLICKEYBLOB *tempKey, const BYTE *id,
                                            ULONG idLength, AgreementHandleNode **handle);
uint32_t skfCmdGenerateAgreementDataAndKeyWithECC(ConHandleNode *con, ULONG algId, const ECCPUBLICKEYBLOB *sponsorKey,
                                                  const ECCPUBLICKEYBLOB *sponsorTempKey, ECCPUBLICKEYBLOB *tempKey,
                                                  const BYTE *id, ULONG idLength, const BYTE *sponsorId,
                                                  ULONG sponsorIdLength, KeyHandleNode **handle);
uint32_t skfCmdGenerateKeyWithECC(AgreementHandleNode *agreement, const ECCPUBLICKEYBLOB *key,
                                  const ECCPUBLICKEYBLOB *tempKey, const BYTE *id, ULONG idLength,
                                  KeyHandleNode **handle);
uint32_t skfCmdExportPublicKey(ConHandleNode *con, BOOL signFlag, BYTE *blob, ULONG *length);
uint32_t skfCmdImportSessionKey(ConHandleNode *con, ULONG algId, const BYTE *wrapped, ULONG wrappedLength,
                                KeyHandleNode **handle);

// Session keys, block ciphers and MACs. Every key has one padding type and one remainder, shared
// by its encryption, decryption and MAC; SM4-OFB runs on this side with the key value kept in the
// record, everything else on the token.
uint32_t skfSymmKeyLength(uint32_t algId);
uint32_t skfBlockSize(uint32_t algId);
uint32_t skfMacLength(uint32_t algId);
// The CBC id of a MAC family, or 0 when the id is not a family's CBC or MAC id.
uint32_t skfMacFamily(uint32_t algId);
uint32_t skfCmdSetSymmKey(DevHandleNode *dev, const BYTE *key, ULONG algId, KeyHandleNode **out);
uint32_t skfCmdEncryptInit(KeyHandleNode *key, const BLOCKCIPHERPARAM &param);
uint32_t skfCmdDecryptInit(KeyHandleNode *key, const BLOCKCIPHERPARAM &param);
uint32_t skfCmdEncrypt(KeyHandleNode *key, const BYTE *in, ULONG length, BYTE *out, ULONG *outLength);
uint32_t skfCmdEncryptUpdate(KeyHandleNode *key, const BYTE *in, ULONG length, BYTE *out, ULONG *outLength);
uint32_t skfCmdEncryptFinal(KeyHandleNode *key, BYTE *out, ULONG *outLength);
uint32_t skfCmdDecrypt(KeyHandleNode *key, const BYTE *in, ULONG length, BYTE *out, ULONG *outLength);
uint32_t skfCmdDecryptUpdate(KeyHandleNode *key, const BYTE *in, ULONG length, BYTE *out, ULONG *outLength);
uint32_t skfCmdDecryptFinal(KeyHandleNode *key, BYTE *out, ULONG *outLength);
uint32_t skfCmdMacInit(KeyHandleNode *key, const BLOCKCIPHERPARAM *param, MacHandleNode **out);
uint32_t skfCmdMac(MacHandleNode *mac, const BYTE *data, ULONG length, BYTE *out, ULONG *outLength);
uint32_t skfCmdMacUpdate(MacHandleNode *mac, const BYTE *data, ULONG length);
uint32_t skfCmdMacFinal(MacHandleNode *mac, BYTE *out, ULONG *outLength);
// Hashes are defined with the hash commands; this one finds a hash record and drops it.
bool skfHashListRemove(void *hash);
// Session keys (the token drops them), MACs, key agreements (the token drops them) and hashes.
uint32_t skfCmdCloseHandle(void *handle);

}  // namespace pelko

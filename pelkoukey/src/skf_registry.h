// The command layer's shared parts: handle records behind the SKF device, application, container
// and session-key handles (each handle is its record's address, found by comparing addresses and
// never dereferenced unless found), the per-device named locks, the frame exchange with its
// status-word split, the transport-code map, and the sector functions of the disk port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "named_lock.h"
#include "ukey_transport.h"

namespace pelko {

struct DevHandleNode {
    UkeyTransportNode *transport;
    char name[256];
    uint32_t maxData;
    uint32_t sectorCount;
    uint32_t sectorSize;
    UkeyLockPair *devLock;
};

struct AppRecord {
    DevHandleNode *device;
    uint32_t info32;
    uint8_t info8a;
    uint8_t info8b;
    uint16_t info16;
    uint16_t appId;
    UkeyTransportNode *transport;
    char name[32];
};

struct AppHandleNode : AppRecord {};

struct ConRecord {
    uint8_t type;
    uint32_t value1;
    uint32_t value2;
    uint8_t flag1;
    uint8_t flag2;
    char name[65];
    uint16_t conId;
    AppHandleNode *app;
    AppRecord appCopy;
};

struct ConHandleNode : ConRecord {};

struct KeyHandleNode {
    DevHandleNode *device;
    UkeyTransportNode *transport;
    uint32_t keyId;
    uint32_t algId;
    uint32_t padding;
    uint8_t remainder[16];
    uint32_t remainderLength;
    AppHandleNode *app;
    ConHandleNode *container;
    uint8_t parentCheck;
    uint8_t keyValue[35];
    uint32_t keyValueLength;
    uint8_t iv[16];
    uint32_t ivLength;
};

// --- big-endian integers of the command data fields ---
inline void skfPutBe16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void skfPutBe32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint32_t skfBe16(const uint8_t *p) { return (uint32_t(p[0]) << 8) | p[1]; }
inline uint32_t skfBe32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// --- transport codes to SKF codes ---
uint32_t ukeyMapTransportError(uint32_t code);
// Status words shared by the device, PIN, application and container commands; 0x63Cn reports n.
uint32_t skfMapCommonStatus(uint16_t sw, uint32_t *retry);

// --- one frame to the token ---
struct CmdAnswer {
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t dataLength = 0;
    uint16_t sw = 0;
    const uint8_t *data() const { return buffer.get(); }
};
// Sends a frame and splits the answer; the result is already an SKF code (0 when the token
// answered at all; the caller then reads sw).
uint32_t skfSendFrame(UkeyTransportNode *t, const uint8_t *frame, size_t length, CmdAnswer *answer);
// Builds the 7-byte header: CLA INS P1 P2 00 hi lo.
size_t skfFrameHeader(uint8_t *frame, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint16_t dataLength);

// --- named locks of the command layer ---
std::string skfApiLockName(const char *deviceName);
std::string skfDevLockName(const char *deviceName);
uint32_t skfCmdDevMutexName(DevHandleNode *dev, UkeyLockPair **pair);
uint32_t skfCmdAppMutexName(AppHandleNode *app, UkeyLockPair **pair);

// Holds the per-device API lock for a scope; a lock that cannot be taken does not stop the command.
class DeviceApiLock {
public:
    explicit DeviceApiLock(DevHandleNode *dev) { skfCmdDevMutexName(dev, &pair_); }
    explicit DeviceApiLock(AppHandleNode *app) { skfCmdAppMutexName(app, &pair_); }
    ~DeviceApiLock() { releaseLockPair(pair_); }
    DeviceApiLock(const DeviceApiLock &) = delete;
    DeviceApiLock &operator=(const DeviceApiLock &) = delete;

private:
    UkeyLockPair *pair_ = nullptr;
};

// --- device handles ---
uint32_t skfDevAdd(UkeyTransportNode *t, const char *name, DevHandleNode **out);
bool skfDevKnown(DevHandleNode *dev);
uint32_t skfDevGetTransport(DevHandleNode *dev, UkeyTransportNode **t);
uint32_t skfDevGetName(DevHandleNode *dev, char name[256]);
uint32_t skfDevGetMaxData(DevHandleNode *dev, uint32_t *maxData);
uint32_t skfDevGetGeometry(DevHandleNode *dev, uint32_t *sectorCount, uint32_t *sectorSize);
uint32_t skfDevSetGeometry(DevHandleNode *dev, uint32_t sectorCount, uint32_t sectorSize);
uint32_t skfDevSetLock(DevHandleNode *dev, UkeyLockPair *pair);
uint32_t skfDevTakeLock(DevHandleNode *dev, UkeyLockPair **pair);
uint32_t skfDevRemove(DevHandleNode *dev);

// --- application handles ---
uint32_t skfAppListAdd(DevHandleNode *dev, const AppRecord &record, AppHandleNode **out);
uint32_t skfAppListGet(AppHandleNode *app, AppRecord *copy);
uint32_t skfAppListRemove(AppHandleNode *app, AppRecord *copy);
void skfAppListRemoveByName(DevHandleNode *dev, const char *name);

// --- container handles ---
uint32_t skfConListAdd(AppHandleNode *app, const ConRecord &record, ConHandleNode **out);
uint32_t skfConListGet(ConHandleNode *con, ConRecord *copy);
uint32_t skfConListRemove(ConHandleNode *con, ConRecord *copy);
// Changes fields of a container record under the list lock; SAR_INVALIDPARAMERR when it is gone.
uint32_t skfConListUpdate(ConHandleNode *con, const std::function<void(ConRecord &)> &change);
bool skfConListRemoveFirst(DevHandleNode *dev, const char *appName, const char *conName);
void skfConListRemoveByName(DevHandleNode *dev, const char *appName, const char *conName);

// --- session key handles ---
uint32_t skfKeyListAdd(DevHandleNode *dev, UkeyTransportNode *t, uint32_t algId, uint32_t keyId, AppHandleNode *app,
                       ConHandleNode *con, uint8_t parentCheck, KeyHandleNode **out);
uint32_t skfKeyListGet(KeyHandleNode *key, DevHandleNode **dev, UkeyTransportNode **t, uint32_t *keyId,
                       uint32_t *algId);
uint32_t skfKeyListRemove(KeyHandleNode *key);
// Unlinks and frees a key whatever the state of its application and container; 0 and a copy of
// the record when it was in the list.
uint32_t skfKeyListTake(KeyHandleNode *key, KeyHandleNode *copy);
uint32_t skfKeySetPadding(KeyHandleNode *key, uint32_t value);
uint32_t skfKeyGetPadding(KeyHandleNode *key, uint32_t *value);
uint32_t skfKeySetRemainder(KeyHandleNode *key, const uint8_t *bytes, uint32_t length);
uint32_t skfKeySetIV(KeyHandleNode *key, const uint8_t *bytes, uint32_t length);
uint32_t skfKeyGetIV(KeyHandleNode *key, uint8_t iv[16], uint32_t *length);
// A copy of the whole record; the same codes as skfKeyListGet.
uint32_t skfKeyListCopy(KeyHandleNode *key, KeyHandleNode *copy);
uint32_t skfKeySetValue(KeyHandleNode *key, const uint8_t *bytes, uint32_t length);
// Unlinks and frees a key; whileLocked runs on its record before the list lock is released.
uint32_t skfKeyListClose(void *key, const std::function<void(const KeyHandleNode &)> &whileLocked);

// --- MAC handles (kept under the session key list's lock) ---
struct MacHandleNode {
    KeyHandleNode *key;
};
uint32_t skfMacListAdd(KeyHandleNode *key, MacHandleNode **out);
// The session key of a MAC handle: 0, or SAR_INVALIDHANDLEERR when the handle is unknown.
uint32_t skfMacListGet(MacHandleNode *mac, KeyHandleNode **key);
bool skfMacListRemove(void *mac);

// --- key agreement handles ---
struct AgreementHandleNode {
    ConRecord container;
    ConHandleNode *handle;
    uint32_t algId;
    uint32_t agreementId;
};
uint32_t skfAgreementListAdd(const AgreementHandleNode &record, AgreementHandleNode **out);
uint32_t skfAgreementListGet(AgreementHandleNode *agreement, AgreementHandleNode *copy);
uint32_t skfAgreementListClose(void *agreement, const std::function<void(const AgreementHandleNode &)> &whileLocked);

// --- sector functions of the disk port ---
uint32_t GetCapacity(DevHandleNode *dev, uint32_t *sectorCount, uint32_t *sectorSize);
uint32_t ReadData(DevHandleNode *dev, uint32_t firstSector, uint8_t *buffer, uint32_t count);
uint32_t WriteData(DevHandleNode *dev, uint32_t firstSector, const uint8_t *buffer, uint32_t count);

}  // namespace pelko

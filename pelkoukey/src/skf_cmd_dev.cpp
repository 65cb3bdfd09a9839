/*
 * Carries out SKF device and PIN calls by building command frames, sending them through
 * skfSendFrame and turning the status word of the answer into a SAR_ code. Name-based calls take
 * EnumLock and work on a snapshot of transport names; handle-based calls look up the transport in
 * the device or application record first. Connecting turns a public name into a transport, wraps
 * it in a device record and stores the capacity there. PIN calls fetch a challenge, derive a key
 * from the PIN with SHA-1 and then send SM4 output built from both, so the challenge has to come
 * before the frame that uses it.
 */
#include <algorithm>
#include <cstring>

#include "host_crypto.h"
#include "named_lock.h"
#include "skf_cmd.h"

namespace pelko {

namespace {

const char kEnumLockName[] = "WQO_ENUM_MUTEX_DDE4_414B_9456_2595DB44D2E5";

// Scope guard for the lock shared by enumeration, connect and state queries. Copying is disabled
// because two guards holding the same pair would release it twice.
class EnumLock {
public:
    EnumLock() { acquireLockPair(kEnumLockName, &pair_); }
    ~EnumLock() { releaseLockPair(pair_); }
    EnumLock(const EnumLock &) = delete;
    EnumLock &operator=(const EnumLock &) = delete;

private:
    UkeyLockPair *pair_ = nullptr;
};

// Reads a big-endian number: 00 02 00 00 gives 131072. The casts come before the shifts so that a
// high top byte is not shifted into the sign bit of an int.
uint32_t be32(const uint8_t *p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Stops at the first NUL or at the smaller of the two widths. It writes no terminator, so the
// caller clears dst beforehand, and text that fills dst ends without a NUL.
void copyText(char *dst, size_t width, const uint8_t *src, size_t srcWidth) {
    size_t n = 0;
    while (n < srcWidth && n < width && src[n]) ++n;
    std::memcpy(dst, src, n);
}

// Asks the token for 8 random bytes. It takes no lock itself; PIN commands call it while they hold
// DeviceApiLock, which keeps the challenge and the frame built from it together.
uint32_t challengeLocked(UkeyTransportNode *t, uint8_t out[8]) {
    uint8_t frame[7];
    skfFrameHeader(frame, 0x80, 0x50, 0x00, 0x00, 8);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(t, frame, sizeof frame, &answer);
    if (rc != 0) return rc;
    // Checked before the copy below, which trusts dataLength to fit the 8 bytes of out.
    if (answer.dataLength > 8) return SAR_BUFFER_TOO_SMALL;
    if (answer.sw != 0x9000) return SAR_FAIL;
    if (out) {
        // An answer shorter than 8 bytes leaves the tail zero instead of stale stack content.
        std::memset(out, 0, 8);
        std::memcpy(out, answer.data(), answer.dataLength);
    }
    return 0;
}

// Frames of change and unblock: 84 INS 00 P2 00 00 LL AID E MAC.
uint32_t sendPinChange(const AppRecord &app, uint8_t ins, uint8_t p2, const char *keyPin, const char *newPin,
                       ULONG *retry) {
    // keyPin is the PIN that proves the right to make the change: the old PIN for a change, the
    // admin PIN for an unblock. *retry is written only when the result is SAR_PIN_INCORRECT.
    uint8_t challenge[8];
    uint32_t rc = challengeLocked(app.transport, challenge);
    if (rc != 0) return rc;
    uint8_t key[16];
    skfPinKey(keyPin, key);
    uint8_t e[32];
    size_t n = skfPinNewBlock(key, newPin, e);
    uint8_t frame[64];
    // The length field must already count everything after the header, because the MAC covers the
    // header too: 2 bytes of application id, n of ciphertext and 4 of MAC. A 6-character PIN gives
    // n = 16 and a length of 22.
    size_t pos = skfFrameHeader(frame, 0x84, ins, 0x00, p2, uint16_t(n + 6));
    frame[pos++] = uint8_t(app.appId >> 8);
    frame[pos++] = uint8_t(app.appId);
    std::memcpy(frame + pos, e, n);
    pos += n;
    // The MAC is computed over all bytes so far and lands right behind them. At most 7 + 2 + 32 +
    // 4 = 45 bytes of the frame are used.
    skfPinMac(key, challenge, frame, pos, frame + pos);
    pos += 4;
    CmdAnswer answer;
    rc = skfSendFrame(app.transport, frame, pos, &answer);
    if (rc != 0) return rc;
    uint16_t sw = answer.sw;
    if (sw == 0x9000) return SAR_OK;
    if (sw == 0x6A88) return SAR_APPLICATION_NOT_EXISTS;
    if (sw == 0x6983) return SAR_PIN_LOCKED;
    if (sw == 0x6984) return SAR_FAIL;
    // The low four bits carry the tries left: 0x63C2 stores 2 and returns SAR_PIN_INCORRECT, while
    // 0x63C0 means none are left and counts as locked.
    if ((sw & 0x63C0) == 0x63C0) {
        uint32_t left = sw & 0x0F;
        if (left == 0) return SAR_PIN_LOCKED;
        *retry = left;
        return SAR_PIN_INCORRECT;
    }
    return SAR_FAIL;
}

}  // namespace

// SM4 needs a 16-byte key, so the last 4 bytes of the 20-byte SHA-1 digest are dropped. The
// terminating NUL is not hashed.
void skfPinKey(const char *pin, uint8_t key[16]) {
    uint8_t digest[20];
    sha1Digest(reinterpret_cast<const uint8_t *>(pin), strlen(pin), digest);
    std::memcpy(key, digest, 16);
}

// Encrypts one block made of the length 8 as two little-endian bytes, the challenge, a 0x80 marker
// and five zero bytes. The token can check it without the PIN being sent.
uint32_t skfPinVerifyBlock(const uint8_t key[16], const uint8_t challenge[8], uint8_t out[16]) {
    uint8_t block[16] = {0x08, 0x00};
    std::memcpy(block + 2, challenge, 8);
    block[10] = 0x80;
    return sm4EcbCrypt(key, block, 16, out);
}

// Lays out a two-byte little-endian length, the PIN, a 0x80 marker and zero padding, then encrypts
// it and returns the ciphertext size. The PIN may have at most 29 characters to fit the block; the
// callers here allow 16.
size_t skfPinNewBlock(const uint8_t key[16], const char *newPin, uint8_t out[32]) {
    size_t len = strlen(newPin);
    uint8_t block[32] = {};
    block[0] = uint8_t(len);
    block[1] = uint8_t(len >> 8);
    std::memcpy(block + 2, newPin, len);
    block[2 + len] = 0x80;
    // Rounds up to whole 16-byte blocks: 13 characters need exactly 16 bytes and give 16, while 14
    // need 17 and give 32.
    size_t n = (2 + len + 1 + 15) / 16 * 16;
    sm4EcbCrypt(key, block, n, out);
    return n;
}

// CBC-MAC with the challenge, followed by eight zero bytes, as IV, so the same frame gets a
// different MAC under a new challenge. The input must stay below 80 bytes; the longest frame here
// has 41 before the MAC.
void skfPinMac(const uint8_t key[16], const uint8_t challenge[8], const uint8_t *frame, size_t length,
               uint8_t mac[4]) {
    uint8_t m[80] = {};
    std::memcpy(m, frame, length);
    m[length] = 0x80;
    // The marker byte is always added, so a frame that already fills its last block gains another
    // one. A length of 25 gives 32, and 41 gives 48.
    size_t padded = (length + 1 + 15) / 16 * 16;
    uint8_t iv[16] = {};
    std::memcpy(iv, challenge, 8);
    uint8_t out[80];
    sm4CbcEncrypt(iv, m, padded, out, key);
    // The last ciphertext block depends on all blocks before it; its first 4 bytes are the MAC.
    std::memcpy(mac, out + padded - 16, 4);
}

// Returns public names as a list of NUL-terminated strings closed by an extra NUL. With null names
// only the needed size is reported; a buffer that is too small also gets that size, along with
// SAR_BUFFER_TOO_SMALL.
uint32_t skfCmdEnumDev(BOOL present, char *names, ULONG *size) {
    EnumLock lock;
    if (!present) return SAR_FAIL;
    if (!size) return SAR_INVALIDPARAMERR;
    char list[6656];
    uint32_t length = 0, count = 0;
    uint32_t rc = ukeySnapshotDevices(list, &length, &count);
    if (rc != 0) return rc;
    char out[6656];
    size_t pos = 0;
    // Walks the snapshot up to its empty closing string. Each entry must have two characters after
    // its four-character prefix: RARA01 becomes U01. An output entry takes 4 bytes against at
    // least 7 in the snapshot, so out cannot overflow.
    for (const char *p = list; *p; p += strlen(p) + 1) {
        out[pos++] = 'U';
        std::memcpy(out + pos, p + 4, 2);
        pos += 2;
        out[pos++] = '\0';
    }
    out[pos++] = '\0';
    // Counts the closing NUL: two devices need 2 * 4 + 1 = 9 bytes, and an empty list needs 1.
    ULONG needed = ULONG(pos);
    if (names && *size < needed) {
        *size = needed;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (names) std::memcpy(names, out, pos);
    *size = needed;
    return SAR_OK;
}

// Reads the sector count and sector size. Both outputs stay untouched unless the token answers
// 0x9000 with exactly 6 bytes: a four-byte count and a two-byte size, both big-endian.
uint32_t skfCmdQueryCapacity(DevHandleNode *dev, uint32_t *sectorCount, uint32_t *sectorSize) {
    DeviceApiLock apiLock(dev);
    if (!sectorCount || !sectorSize) return SAR_INVALIDHANDLEERR;
    UkeyTransportNode *t;
    if (skfDevGetTransport(dev, &t) != 0) return SAR_INVALIDPARAMERR;
    // Uses a five-byte header whose last byte is the expected answer length, unlike the seven-byte
    // headers from skfFrameHeader.
    static const uint8_t frame[5] = {0x80, 0xE3, 0x00, 0x00, 0x06};
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(t, frame, sizeof frame, &answer);
    if (rc != 0) return rc;
    switch (answer.sw) {
    case 0x9000:
        if (answer.dataLength != 6) return SAR_FAIL;
        *sectorCount = be32(answer.data());
        *sectorSize = (uint32_t(answer.data()[4]) << 8) | answer.data()[5];
        return SAR_OK;
    case 0x6A88: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6A84: return SAR_NO_ROOM;
    case 0x6E02: return SAR_FILE_ALREADY_EXIST;
    case 0x6982: return SAR_USER_NOT_LOGGED_IN;
    default: return SAR_FAIL;
    }
}

// Opens the token behind a three-character name such as U01 and hands out its device record. *out
// is written only on success. EnumLock is held throughout, and the capacity query takes the device
// lock inside it.
uint32_t skfCmdConnectDev(const char *name, DevHandleNode **out) {
    EnumLock lock;
    if (!name || !out || !*name) return SAR_INVALIDPARAMERR;
    if (strlen(name) != 3) return SAR_FAIL;
    if (name[0] != 'U') return SAR_INVALIDPARAMERR;
    // Reverses the renaming done by enumeration: U01 becomes RARA01.
    char transportName[8] = "RARA";
    transportName[4] = name[1];
    transportName[5] = name[2];
    transportName[6] = '\0';
    UkeyTransportNode *t = nullptr;
    uint32_t rc = ukeyOpenDevice(transportName, &t);
    if (rc != 0) return ukeyMapTransportError(rc);
    DevHandleNode *dev = nullptr;
    if (skfDevAdd(t, transportName, &dev) != 0) {
        // No record has taken over the transport yet, so it must be released directly here; later
        // failures go through skfDevRemove.
        ukeyReleaseTransport(t);
        return SAR_FAIL;
    }
    uint32_t count = 0, size = 0;
    // Also shows that the token answers commands before the handle reaches the caller.
    if (skfCmdQueryCapacity(dev, &count, &size) != 0) {
        // A failed connect gives its device record and the opened token back at once.
        skfDevRemove(dev);
        return SAR_FAIL;
    }
    skfDevSetGeometry(dev, count, size);
    *out = dev;
    return SAR_OK;
}

// Looks the handle up before removal, so a handle without a record fails instead of being removed.
uint32_t skfCmdDisConnectDev(DevHandleNode *dev) {
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!skfDevKnown(dev)) return SAR_FAIL;
    return skfDevRemove(dev) == 0 ? SAR_OK : SAR_FAIL;
}

// Reports 1 for a device in the current snapshot and 0 otherwise. An absent device or a name
// without the leading U is a normal result, not an error.
uint32_t skfCmdGetDevState(const char *name, ULONG *state) {
    EnumLock lock;
    if (!name || !*name || !state) return SAR_INVALIDPARAMERR;
    *state = 0;
    if (name[0] != 'U') return SAR_OK;
    std::string wanted = std::string("RARA") + (name + 1);
    char list[6656];
    uint32_t length = 0, count = 0;
    uint32_t rc = ukeySnapshotDevices(list, &length, &count);
    if (rc != 0) return ukeyMapTransportError(rc);
    for (const char *p = list; *p; p += strlen(p) + 1)
        if (wanted == p) *state = 1;
    return SAR_OK;
}

uint32_t skfCmdSetLabel(DevHandleNode *dev, const char *label) {
    // The lock object is built before the null check, so DeviceApiLock has to accept a null
    // handle. The same holds for the other commands that start this way.
    DeviceApiLock apiLock(dev);
    if (!dev || !label) return SAR_INVALIDPARAMERR;
    size_t len = strlen(label);
    // Accepts 1 to 31 bytes. The label travels without its NUL, and header plus label take at most
    // 7 + 31 = 38 of the 40 frame bytes.
    if (len == 0 || len >= 32) return SAR_INDATALENERR;
    UkeyTransportNode *t;
    if (skfDevGetTransport(dev, &t) != 0) return SAR_INVALIDPARAMERR;
    uint8_t frame[40];
    size_t pos = skfFrameHeader(frame, 0x80, 0x02, 0x00, 0x00, uint16_t(len));
    std::memcpy(frame + pos, label, len);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(t, frame, pos + len, &answer);
    if (rc != 0) return rc;
    if (answer.sw == 0x9000) return SAR_OK;
    if (answer.sw == 0x6982) return SAR_USER_NOT_LOGGED_IN;
    return SAR_FAIL;
}

// Fills info from one fixed-layout answer plus constants for values the token is not asked for.
// info stays untouched on failure.
uint32_t skfCmdGetDevInfo(DevHandleNode *dev, DEVINFO *info) {
    DeviceApiLock apiLock(dev);
    if (!dev || !info) return SAR_INVALIDPARAMERR;
    UkeyTransportNode *t;
    if (skfDevGetTransport(dev, &t) != 0) return SAR_INVALIDHANDLEERR;
    uint8_t frame[7];
    skfFrameHeader(frame, 0x80, 0x04, 0x00, 0x00, 0);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(t, frame, sizeof frame, &answer);
    if (rc != 0) return rc;
    // The reads below use fixed offsets up to a[223], so the minimum must be at least 224 bytes.
    if (answer.sw != 0x9000 || answer.dataLength < kDevInfoAnswerMin) return SAR_FAIL;
    const uint8_t *a = answer.data();
    info->Version.major = 2;
    info->Version.minor = 0;
    // copyText adds no terminator, so the fields are cleared first.
    std::memset(info->Manufacturer, 0, sizeof info->Manufacturer);
    std::memset(info->Issuer, 0, sizeof info->Issuer);
    std::memset(info->Label, 0, sizeof info->Label);
    std::memset(info->SerialNumber, 0, sizeof info->SerialNumber);
    copyText(info->Manufacturer, sizeof info->Manufacturer, a + 4, 64);
    copyText(info->Issuer, sizeof info->Issuer, a + 68, 64);
    copyText(info->Label, sizeof info->Label, a + 132, 32);
    copyText(info->SerialNumber, sizeof info->SerialNumber, a + 164, 32);
    info->HWVersion.major = 1;
    info->HWVersion.minor = 0;
    info->FirmwareVersion.major = a[198];
    info->FirmwareVersion.minor = a[199];
    info->AlgSymCap = 0x413;
    info->AlgAsymCap = 0x20700;
    info->AlgHashCap = 1;
    info->DevAuthAlgId = be32(a + 212);
    info->TotalSpace = be32(a + 216);
    info->FreeSpace = be32(a + 220);
    info->MaxECCBufferSize = 860;
    info->MaxBufferSize = 2000;
    return SAR_OK;
}

// Takes the lock named after the device and stores it in the device record, where skfCmdUnlockDev
// finds it.
uint32_t skfCmdLockDev(DevHandleNode *dev, ULONG) {
    if (!dev) return SAR_INVALIDHANDLEERR;
    char name[256];
    if (skfDevGetName(dev, name) != 0) return SAR_INVALIDPARAMERR;
    UkeyLockPair *pair = nullptr;
    uint32_t rc = acquireLockPair(skfDevLockName(name), &pair);  // waits without limit, whatever the time-out
    if (rc != 0) return rc;
    if (skfDevSetLock(dev, pair) != 0) {
        // The record did not accept the pair, so nothing else could release it later.
        releaseLockPair(pair);
        return SAR_INVALIDPARAMERR;
    }
    return SAR_OK;
}

// Takes the pair out of the record before releasing it. A null pair means no lock was stored,
// which gives SAR_FAIL.
uint32_t skfCmdUnlockDev(DevHandleNode *dev) {
    if (!dev) return SAR_INVALIDHANDLEERR;
    UkeyLockPair *pair = nullptr;
    if (skfDevTakeLock(dev, &pair) != 0) return SAR_INVALIDPARAMERR;
    if (!pair) return SAR_FAIL;
    releaseLockPair(pair);
    return SAR_OK;
}

// Sends a caller-built command unchanged. The status word is not mapped: SAR_OK means the exchange
// worked, and the caller reads the token's verdict from the last two bytes of data.
uint32_t skfCmdTransmit(DevHandleNode *dev, const BYTE *command, ULONG commandLength, BYTE *data, ULONG *dataLength) {
    DeviceApiLock apiLock(dev);
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!command || commandLength == 0 || !data || !dataLength || commandLength > kUkeyMaxRequest)
        return SAR_INVALIDPARAMERR;
    UkeyTransportNode *t;
    if (skfDevGetTransport(dev, &t) != 0) return SAR_INVALIDPARAMERR;
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(t, command, commandLength, &answer);
    if (rc != 0) return rc;
    // The two status bytes follow the data in the answer buffer and are copied with it, so 8 data
    // bytes need room for 10.
    ULONG whole = answer.dataLength + 2;
    if (*dataLength < whole) return SAR_BUFFER_TOO_SMALL;
    std::memcpy(data, answer.data(), whole);
    *dataLength = whole;
    return SAR_OK;
}

// Sends the key bytes as given. The limit on keyLength leaves room for the seven-byte header
// within kUkeyMaxRequest.
uint32_t skfCmdChangeDevAuthKey(DevHandleNode *dev, const BYTE *key, ULONG keyLength) {
    DeviceApiLock apiLock(dev);
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!key || keyLength == 0 || keyLength > kUkeyMaxRequest - 7) return SAR_INVALIDPARAMERR;
    UkeyTransportNode *t;
    if (skfDevGetTransport(dev, &t) != 0) return SAR_INVALIDPARAMERR;
    uint8_t frame[kUkeyBufferSize];
    size_t pos;
    // The length selects the command: 16 bytes go out under 80 11 with a five-byte header, other
    // lengths under 84 12 with a seven-byte one.
    if (keyLength == 16) {
        frame[0] = 0x80;
        frame[1] = 0x11;
        frame[2] = 0x00;
        frame[3] = 0x00;
        frame[4] = 0x10;
        pos = 5;
    } else {
        pos = skfFrameHeader(frame, 0x84, 0x12, 0x00, 0x02, uint16_t(keyLength));
    }
    std::memcpy(frame + pos, key, keyLength);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(t, frame, pos + keyLength, &answer);
    if (rc != 0) return rc;
    switch (answer.sw) {
    case 0x9000: return SAR_OK;
    case 0x6983: return SAR_PIN_LOCKED;
    case 0x6986: return SAR_INVALIDPARAMERR;
    default: return SAR_FAIL;
    }
}

// Sends authentication data prepared by the caller. Apart from success and 0x6983, every status
// word is reported as SAR_PIN_INCORRECT.
uint32_t skfCmdDevAuth(DevHandleNode *dev, const BYTE *data, ULONG length) {
    DeviceApiLock apiLock(dev);
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!data || length == 0 || length > kUkeyMaxRequest - 7) return SAR_INVALIDPARAMERR;
    UkeyTransportNode *t;
    if (skfDevGetTransport(dev, &t) != 0) return SAR_INVALIDPARAMERR;
    uint8_t frame[kUkeyBufferSize];
    size_t pos = skfFrameHeader(frame, 0x80, 0x10, 0x00, 0x02, uint16_t(length));
    std::memcpy(frame + pos, data, length);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(t, frame, pos + length, &answer);
    if (rc != 0) return rc;
    if (answer.sw == 0x9000) return SAR_OK;
    if (answer.sw == 0x6983) return SAR_PIN_LOCKED;
    return SAR_PIN_INCORRECT;
}

// A null out still runs the exchange, but the bytes are dropped.
uint32_t skfCmdGetChallenge(DevHandleNode *dev, uint8_t out[8]) {
    UkeyTransportNode *t = nullptr;
    if (!dev || skfDevGetTransport(dev, &t) != 0) return SAR_INVALIDPARAMERR;
    return challengeLocked(t, out);
}

// type, 0 or 1, selects the PIN through P2. The three answer bytes are the maximum tries, the
// tries left and the default-PIN flag.
uint32_t skfCmdGetPINInfo(AppHandleNode *app, ULONG type, ULONG *maxRetry, ULONG *remainRetry, BOOL *defaultPin) {
    DeviceApiLock apiLock(app);
    if (!app) return SAR_INVALIDHANDLEERR;
    if (!maxRetry || !remainRetry || !defaultPin || type > 1) return SAR_INVALIDPARAMERR;
    AppRecord rec;
    if (skfAppListGet(app, &rec) != 0) return SAR_INVALIDHANDLEERR;
    uint8_t frame[11];
    size_t pos = skfFrameHeader(frame, 0x80, 0x14, 0x00, uint8_t(type), 2);
    frame[pos++] = uint8_t(rec.appId >> 8);
    frame[pos++] = uint8_t(rec.appId);
    // Expected answer length, matching the check for 3 data bytes below.
    frame[pos++] = 0x00;
    frame[pos++] = 0x03;
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(rec.transport, frame, pos, &answer);
    if (rc != 0) return rc;
    if (answer.sw != 0x9000 || answer.dataLength != 3) return SAR_FAIL;
    *maxRetry = answer.data()[0];
    *remainRetry = answer.data()[1];
    *defaultPin = answer.data()[2];
    return SAR_OK;
}

namespace {
// Takes no lock itself, so skfCmdVerifyPIN can call it while holding DeviceApiLock.
uint32_t clearSecureState(AppHandleNode *app) {
    if (!app) return SAR_INVALIDPARAMERR;
    AppRecord rec;
    if (skfAppListGet(app, &rec) != 0) return SAR_UNKNOWNERR;
    uint8_t frame[9];
    size_t pos = skfFrameHeader(frame, 0x80, 0x1C, 0x00, 0x00, 2);
    frame[pos++] = uint8_t(rec.appId >> 8);
    frame[pos++] = uint8_t(rec.appId);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(rec.transport, frame, pos, &answer);
    if (rc != 0) return rc;
    return answer.sw == 0x9000 ? SAR_OK : SAR_FAIL;
}
}  // namespace

uint32_t skfCmdClearSecureState(AppHandleNode *app) { return clearSecureState(app); }

// Proves knowledge of the PIN by encrypting a new challenge with the key derived from it. *retry
// is set for a wrong or locked PIN and left alone on success.
uint32_t skfCmdVerifyPIN(AppHandleNode *app, ULONG type, const char *pin, ULONG *retry) {
    DeviceApiLock apiLock(app);
    if (!app) return SAR_INVALIDHANDLEERR;
    if (type >= 2) return SAR_INVALIDPARAMERR;
    if (!pin) return SAR_PIN_INVALID;
    size_t len = strlen(pin);
    if (len < 6 || len > 16) return SAR_PIN_LEN_RANGE;
    // The result is ignored, so verification goes on even if this exchange fails. It follows the
    // length check: a PIN outside 6 to 16 characters sends nothing to the token.
    clearSecureState(app);
    if (!retry) return SAR_INVALIDPARAMERR;
    AppRecord rec;
    if (skfAppListGet(app, &rec) != 0) return SAR_UNKNOWNERR;
    uint8_t challenge[8];
    uint32_t rc = challengeLocked(rec.transport, challenge);
    if (rc != 0) return rc;
    uint8_t key[16];
    skfPinKey(pin, key);
    uint8_t frame[25];
    // 0x12 is 18: two bytes of application id plus the 16-byte block, filling the 25-byte frame
    // exactly.
    size_t pos = skfFrameHeader(frame, 0x80, 0x18, 0x00, uint8_t(type), 0x12);
    frame[pos++] = uint8_t(rec.appId >> 8);
    frame[pos++] = uint8_t(rec.appId);
    skfPinVerifyBlock(key, challenge, frame + pos);
    pos += 16;
    CmdAnswer answer;
    rc = skfSendFrame(rec.transport, frame, pos, &answer);
    if (rc != 0) return rc;
    uint16_t sw = answer.sw;
    if (sw == 0x9000) return SAR_OK;
    if (sw == 0x6A88) return SAR_APPLICATION_NOT_EXISTS;
    if (sw == 0x6983) {
        *retry = 0;
        return SAR_PIN_LOCKED;
    }
    if (sw == 0x6984) return SAR_FAIL;
    if ((sw & 0x63C0) == 0x63C0) {
        *retry = sw & 0x0F;
        return *retry > 0 ? SAR_PIN_INCORRECT : SAR_PIN_LOCKED;
    }
    return SAR_FAIL;
}

// Only the new PIN is held to 6 to 16 characters. The old one merely has to be non-empty, since
// hashing turns any length into a 16-byte key.
uint32_t skfCmdChangePIN(AppHandleNode *app, ULONG type, const char *oldPin, const char *newPin, ULONG *retry) {
    DeviceApiLock apiLock(app);
    if (!app) return SAR_INVALIDHANDLEERR;
    if (!oldPin || !newPin) return SAR_PIN_INVALID;
    if (!*oldPin || !*newPin || !retry) return SAR_INVALIDPARAMERR;
    size_t len = strlen(newPin);
    if (len < 6 || len > 16) return SAR_PIN_LEN_RANGE;
    if (type >= 2) return SAR_INVALIDPARAMERR;
    AppRecord rec;
    if (skfAppListGet(app, &rec) != 0) return SAR_UNKNOWNERR;
    return sendPinChange(rec, 0x16, uint8_t(type), oldPin, newPin, retry);
}

// Sets a new user PIN with the admin PIN as key. An admin PIN that is too short gives
// SAR_PIN_LEN_RANGE, while the other length errors give SAR_INVALIDPARAMERR.
uint32_t skfCmdUnblockPIN(AppHandleNode *app, const char *adminPin, const char *newUserPin, ULONG *retry) {
    DeviceApiLock apiLock(app);
    if (!app) return SAR_INVALIDHANDLEERR;
    if (!adminPin || !newUserPin) return SAR_PIN_INVALID;
    size_t adminLen = strlen(adminPin), newLen = strlen(newUserPin);
    if (adminLen < 6) return SAR_PIN_LEN_RANGE;
    if (!retry || newLen < 6 || newLen > 16 || adminLen > 16) return SAR_INVALIDPARAMERR;
    AppRecord rec;
    if (skfAppListGet(app, &rec) != 0) return SAR_UNKNOWNERR;
    return sendPinChange(rec, 0x1A, 0x00, adminPin, newUserPin, retry);
}

}  // namespace pelko

/*
 * Manages applications and containers on the token. The exported calls check their arguments, take
 * the per-device API lock, find the transport through the device or a copied record, and send
 * frames whose status words become SAR codes. The two create calls finish with the same open step
 * as the open calls, and that step is where local records are made. A container record carries a
 * copy of its application's record, so container commands get the application id and transport
 * without a second lookup. Deletes drop local records after the token agrees, while closes drop
 * them before the command is sent.
 */
#include <cstring>

#include "skf_cmd.h"

namespace pelko {

namespace {

uint32_t be32(const uint8_t *p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

void putBe32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Compares whole values, not bits: 0x10 passes, but a combination such as 0x11 is refused.
bool rightsValid(DWORD rights) { return rights == 0 || rights == 1 || rights == 0x10 || rights == 0xFF; }

// Name-list answers: size only, too small, or copy.
uint32_t deliverList(const CmdAnswer &answer, char *names, ULONG *size) {
    // The list has already been fetched by the time the buffer is judged, so a size query costs
    // the same command as a real read. In all three outcomes the caller gets the full length in
    // *size, and names is written only when the whole list fits.
    ULONG length = answer.dataLength;
    if (!names) {
        *size = length;
        return SAR_OK;
    }
    if (*size < length) {
        *size = length;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(names, answer.data(), length);
    *size = length;
    return SAR_OK;
}

// Selects the application on the token and registers a local record for it. The caller must hold
// the API lock and must have limited the name to 31 bytes: 7 header bytes plus 31 stay inside the
// 48-byte frame.
uint32_t openApplicationLocked(DevHandleNode *dev, UkeyTransportNode *t, const char *name, AppHandleNode **out) {
    size_t n = strlen(name);
    uint8_t frame[48];
    size_t pos = skfFrameHeader(frame, 0x80, 0x26, 0x00, 0x00, uint16_t(n));
    std::memcpy(frame + pos, name, n);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(t, frame, pos + n, &answer);
    if (rc != 0) return rc;
    if (answer.sw == 0x6A8B) return SAR_APPLICATION_NOT_EXISTS;
    // 0x6A8A is accepted like 0x9000; the answer body is then parsed the same way.
    if (answer.sw != 0x9000 && answer.sw != 0x6A8A) return SAR_FAIL;
    // The fields read below end at byte 9, so ten bytes are the least that can be parsed.
    if (answer.dataLength < 10) return SAR_FAIL;
    const uint8_t *a = answer.data();
    AppRecord rec = {};
    rec.device = dev;
    rec.info32 = be32(a);
    rec.info8a = a[4];
    rec.info8b = a[5];
    rec.info16 = uint16_t((a[6] << 8) | a[7]);
    // Big-endian like the other fields: bytes 0x12 0x34 give the id 0x1234, which later commands
    // send back in the same order.
    rec.appId = uint16_t((a[8] << 8) | a[9]);
    rec.transport = t;
    // rec was zeroed, so copying at most size - 1 bytes leaves the name terminated.
    std::strncpy(rec.name, name, sizeof rec.name - 1);
    return skfAppListAdd(dev, rec, out);
}

// Builds the frame shared by the container commands: header, application id, name and, when asked
// for, a two-byte expected length. The frame must hold 11 bytes more than the name; the longest
// valid name, 64 bytes, needs 75 of the callers' 96.
size_t containerFrame(uint8_t *frame, uint8_t ins, const AppRecord &app, const char *name, bool expected,
                      uint8_t expectedLength) {
    size_t n = strlen(name);
    // The length counts the id and the name but not the expected-length bytes. For the name "abc"
    // it is 5, and the frame is 12 bytes long, or 14 with the expected length.
    size_t pos = skfFrameHeader(frame, 0x80, ins, 0x00, 0x00, uint16_t(n + 2));
    frame[pos++] = uint8_t(app.appId >> 8);
    frame[pos++] = uint8_t(app.appId);
    std::memcpy(frame + pos, name, n);
    pos += n;
    if (expected) {
        frame[pos++] = 0x00;
        frame[pos++] = expectedLength;
    }
    return pos;
}

// Asks the token for the 11 description bytes of a container. info is written only on success, and
// the caller must hold the API lock.
uint32_t containerInfo(const AppRecord &app, const char *name, uint8_t info[11]) {
    uint8_t frame[96];
    size_t len = containerFrame(frame, 0x4A, app, name, true, 0x0B);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(app.transport, frame, len, &answer);
    if (rc != 0) return rc;
    switch (answer.sw) {
    case 0x9000:
        if (answer.dataLength != 11) return SAR_FAIL;
        std::memcpy(info, answer.data(), 11);
        return SAR_OK;
    case 0x6A88: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6A91: return SAR_FILE_NOT_EXIST;
    default: return SAR_FAIL;
    }
}

// Opens in two exchanges: command 0x42 yields the container id, then containerInfo fetches the
// details. The local record is added only when both have succeeded, so *out is not touched here on
// an earlier failure.
uint32_t openContainerLocked(AppHandleNode *app, const AppRecord &rec, const char *name, ConHandleNode **out) {
    uint8_t frame[96];
    size_t len = containerFrame(frame, 0x42, rec, name, true, 0x02);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(rec.transport, frame, len, &answer);
    if (rc != 0) return rc;
    if (answer.sw == 0x6A88) return SAR_APPLICATION_NOT_EXISTS;
    if (answer.sw == 0x6A92) return SAR_FILE_ALREADY_EXIST;
    if (answer.sw != 0x9000 || answer.dataLength < 2) return SAR_FAIL;
    uint16_t conId = uint16_t((answer.data()[0] << 8) | answer.data()[1]);
    uint8_t info[11];
    rc = containerInfo(rec, name, info);
    if (rc != 0) return rc;
    ConRecord con = {};
    // Layout of the description: byte 0 type, bytes 1-4 and 5-8 two big-endian values, byte 9 and
    // byte 10 the flags. Byte 0 is the same value skfCmdGetContainerInfo reports.
    con.type = info[0];
    con.value1 = be32(info + 1);
    con.value2 = be32(info + 5);
    con.flag1 = info[9];
    con.flag2 = info[10];
    std::strncpy(con.name, name, sizeof con.name - 1);
    con.conId = conId;
    // The handle serves for locking and list lookups; the copy beside it supplies the application
    // id and transport for frames.
    con.app = app;
    con.appCopy = rec;
    return skfConListAdd(app, con, out);
}

// The 64-byte limit is what keeps containerFrame inside its callers' 96-byte buffers; raise both
// together.
bool containerNameValid(const char *name) { return name && *name && strlen(name) <= 64; }

}  // namespace

uint32_t skfCmdCreateApplication(DevHandleNode *dev, const char *name, const char *adminPin, DWORD adminRetry,
                                 const char *userPin, DWORD userRetry, DWORD rights, AppHandleNode **out) {
    DeviceApiLock apiLock(dev);
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!name || !adminPin || !userPin || !out || adminRetry < 1 || adminRetry > 15 || userRetry < 1 ||
        userRetry > 15)
        return SAR_INVALIDPARAMERR;
    size_t n = strlen(name);
    // At most 31 bytes, so the 32-byte name field of the frame keeps at least one zero after the
    // name.
    if (n == 0 || n >= 32) return SAR_APPLICATION_NAME_INVALID;
    size_t adminLen = strlen(adminPin), userLen = strlen(userPin);
    if (adminLen < 6 || adminLen > 16 || userLen < 6 || userLen > 16) return SAR_PIN_LEN_RANGE;
    if (!rightsValid(rights)) return SAR_INVALIDPARAMERR;
    UkeyTransportNode *t;
    if (skfDevGetTransport(dev, &t) != 0) return SAR_INVALIDPARAMERR;
    // Seven header bytes plus the fixed 0x50 (80) data bytes. Zeroing the array supplies the
    // padding behind a short name or PIN.
    uint8_t frame[87] = {};
    size_t pos = skfFrameHeader(frame, 0x80, 0x20, 0x00, 0x00, 0x50);
    uint8_t *data = frame + pos;
    // Offsets in the data: name 0-31, admin PIN 32-47, its retry count 48-51, user PIN 52-67, its
    // retry count 68-71, rights 72-75, constant tail 76-79. A 16-byte PIN fills its field with no
    // zero after it.
    std::memcpy(data, name, n);
    std::memcpy(data + 32, adminPin, adminLen);
    putBe32(data + 48, adminRetry);
    std::memcpy(data + 52, userPin, userLen);
    putBe32(data + 68, userRetry);
    putBe32(data + 72, rights);
    static const uint8_t tail[4] = {0x08, 0x10, 0x00, 0x20};
    std::memcpy(data + 76, tail, 4);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(t, frame, sizeof frame, &answer);
    if (rc != 0) return rc;
    switch (answer.sw) {
    case 0x9000: break;
    case 0x6A84: return SAR_NO_ROOM;
    case 0x6982: return SAR_USER_NOT_LOGGED_IN;
    case 0x6A89: return SAR_APPLICATION_EXISTS;
    default: return SAR_FAIL;
    }
    // The application exists on the token by now, so an error from this step does not mean that
    // nothing was created.
    return openApplicationLocked(dev, t, name, out);
}

uint32_t skfCmdEnumApplication(DevHandleNode *dev, char *names, ULONG *size) {
    DeviceApiLock apiLock(dev);
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!size) return SAR_INVALIDPARAMERR;
    UkeyTransportNode *t;
    if (skfDevGetTransport(dev, &t) != 0) return SAR_INVALIDPARAMERR;
    uint8_t frame[7];
    skfFrameHeader(frame, 0x80, 0x22, 0x00, 0x00, 0);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(t, frame, sizeof frame, &answer);
    if (rc != 0) return rc;
    if (answer.sw != 0x9000) return SAR_FAIL;
    return deliverList(answer, names, size);
}

uint32_t skfCmdOpenApplication(DevHandleNode *dev, const char *name, AppHandleNode **out) {
    DeviceApiLock apiLock(dev);
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!name || !out) return SAR_INVALIDPARAMERR;
    size_t n = strlen(name);
    if (n == 0 || n >= 32) return SAR_APPLICATION_NAME_INVALID;
    UkeyTransportNode *t;
    if (skfDevGetTransport(dev, &t) != 0) return SAR_INVALIDPARAMERR;
    return openApplicationLocked(dev, t, name, out);
}

uint32_t skfCmdCloseApplication(AppHandleNode *app) {
    DeviceApiLock apiLock(app);
    if (!app) return SAR_INVALIDHANDLEERR;
    AppRecord rec;
    // Removing the record first takes the handle out of the list whatever the transport does next;
    // the copy in rec provides what the command needs.
    if (skfAppListRemove(app, &rec) != 0) return SAR_INVALIDPARAMERR;
    uint8_t frame[9];
    size_t pos = skfFrameHeader(frame, 0x80, 0x28, 0x00, 0x00, 2);
    frame[pos++] = uint8_t(rec.appId >> 8);
    frame[pos++] = uint8_t(rec.appId);
    CmdAnswer answer;
    return skfSendFrame(rec.transport, frame, pos, &answer);  // the status word is not examined
}

uint32_t skfCmdDeleteApplication(DevHandleNode *dev, const char *name) {
    DeviceApiLock apiLock(dev);
    if (!dev) return SAR_INVALIDHANDLEERR;
    if (!name) return SAR_INVALIDPARAMERR;
    size_t n = strlen(name);
    if (n == 0 || n >= 32) return SAR_APPLICATION_NAME_INVALID;
    UkeyTransportNode *t;
    if (skfDevGetTransport(dev, &t) != 0) return SAR_INVALIDPARAMERR;
    uint8_t frame[48];
    size_t pos = skfFrameHeader(frame, 0x80, 0x24, 0x00, 0x00, uint16_t(n));
    std::memcpy(frame + pos, name, n);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(t, frame, pos + n, &answer);
    if (rc != 0) return rc;
    switch (answer.sw) {
    // Local records of this name go only after the token has confirmed, so a refused delete leaves
    // open handles registered.
    case 0x9000: skfAppListRemoveByName(dev, name); return SAR_OK;
    case 0x6A8B: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6982: return SAR_USER_NOT_LOGGED_IN;
    default: return SAR_FAIL;
    }
}

uint32_t skfCmdCreateContainer(AppHandleNode *app, const char *name, ConHandleNode **out) {
    DeviceApiLock apiLock(app);
    if (!app) return SAR_INVALIDHANDLEERR;
    if (!out || !containerNameValid(name)) return SAR_INVALIDPARAMERR;
    AppRecord rec;
    if (skfAppListGet(app, &rec) != 0) return SAR_UNKNOWNERR;
    uint8_t frame[96];
    size_t len = containerFrame(frame, 0x40, rec, name, true, 0x02);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(rec.transport, frame, len, &answer);
    if (rc != 0) return rc;
    switch (answer.sw) {
    case 0x9000:
        // The id in the reply is only checked for size; openContainerLocked obtains it again.
        if (answer.dataLength != 2) return SAR_FAIL;
        break;
    case 0x6A88: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6A84: return SAR_NO_ROOM;
    case 0x6E02: return SAR_FILE_ALREADY_EXIST;
    case 0x6982: return SAR_USER_NOT_LOGGED_IN;
    default: return SAR_FAIL;
    }
    return openContainerLocked(app, rec, name, out);
}

uint32_t skfCmdOpenContainer(AppHandleNode *app, const char *name, ConHandleNode **out) {
    DeviceApiLock apiLock(app);
    if (!app) return SAR_INVALIDHANDLEERR;
    if (!out || !containerNameValid(name)) return SAR_INVALIDPARAMERR;
    AppRecord rec;
    if (skfAppListGet(app, &rec) != 0) return SAR_UNKNOWNERR;
    return openContainerLocked(app, rec, name, out);
}

uint32_t skfCmdCloseContainer(ConHandleNode *con) {
    if (!con) return SAR_INVALIDHANDLEERR;
    ConRecord rec;
    if (skfConListRemove(con, &rec) != 0) return SAR_INVALIDPARAMERR;
    // The lock is found through the application handle in the record, so the record has to be
    // fetched first, unlike in the calls that are given an application or device.
    DeviceApiLock apiLock(rec.app);
    uint8_t frame[11];
    size_t pos = skfFrameHeader(frame, 0x80, 0x44, 0x00, 0x00, 4);
    frame[pos++] = uint8_t(rec.appCopy.appId >> 8);
    frame[pos++] = uint8_t(rec.appCopy.appId);
    frame[pos++] = uint8_t(rec.conId >> 8);
    frame[pos++] = uint8_t(rec.conId);
    CmdAnswer answer;
    return skfSendFrame(rec.appCopy.transport, frame, pos, &answer);
}

uint32_t skfCmdRemoveContainer(AppHandleNode *app, const char *name) {
    DeviceApiLock apiLock(app);
    if (!app) return SAR_INVALIDHANDLEERR;
    if (!containerNameValid(name)) return SAR_INVALIDPARAMERR;
    AppRecord rec;
    if (skfAppListGet(app, &rec) != 0) return SAR_UNKNOWNERR;
    uint8_t frame[96];
    size_t len = containerFrame(frame, 0x48, rec, name, false, 0);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(rec.transport, frame, len, &answer);
    if (rc != 0) return rc;
    switch (answer.sw) {
    case 0x9000:
        // The application name is part of the match because containers in different applications
        // may share a name.
        skfConListRemoveFirst(rec.device, rec.name, name);
        skfConListRemoveByName(rec.device, rec.name, name);
        return SAR_OK;
    case 0x6A88: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6A91: return SAR_FILE_NOT_EXIST;
    case 0x6982: return SAR_USER_NOT_LOGGED_IN;
    default: return SAR_FAIL;
    }
}

uint32_t skfCmdListContainers(AppHandleNode *app, char *names, ULONG *size) {
    DeviceApiLock apiLock(app);
    if (!app) return SAR_INVALIDHANDLEERR;
    if (!size) return SAR_INVALIDPARAMERR;
    AppRecord rec;
    if (skfAppListGet(app, &rec) != 0) return SAR_UNKNOWNERR;
    uint8_t frame[9];
    size_t pos = skfFrameHeader(frame, 0x80, 0x46, 0x00, 0x00, 2);
    frame[pos++] = uint8_t(rec.appId >> 8);
    frame[pos++] = uint8_t(rec.appId);
    CmdAnswer answer;
    uint32_t rc = skfSendFrame(rec.transport, frame, pos, &answer);
    if (rc != 0) return rc;
    if (answer.sw == 0x6A88) return SAR_APPLICATION_NOT_EXISTS;
    if (answer.sw != 0x9000) return SAR_FAIL;
    return deliverList(answer, names, size);
}

uint32_t skfCmdGetContainerInfo(ConHandleNode *con, ULONG *type) {
    if (!con) return SAR_INVALIDHANDLEERR;
    ConRecord rec;
    // Reads the record only for the name, the application copy and the lock. The type comes fresh
    // from the token, and the stored record is not updated.
    if (skfConListGet(con, &rec) != 0) return SAR_INVALIDHANDLEERR;
    DeviceApiLock apiLock(rec.app);
    if (!type) return SAR_INVALIDPARAMERR;
    uint8_t info[11];
    uint32_t rc = containerInfo(rec.appCopy, rec.name, info);
    if (rc != 0) return rc;
    *type = info[0];
    return SAR_OK;
}

}  // namespace pelko

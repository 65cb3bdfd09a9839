// The token's file commands. The token keeps each file's name and rights and checks them on
// every access; the data of the SKF file exports lives in the FAT volume instead.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "skf_cmd.h"

namespace pelko {

namespace {

// Largest data part of one read or write frame. A request of 2500 bytes goes out as 1024, 1024 and
// 452.
constexpr uint32_t kFileChunk = 1024;

void putBe16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void putBe32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t be32(const uint8_t *p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// The value must equal one of these four exactly. A combination such as 0x11 is refused before a
// frame is built.
bool rightsValid(ULONG rights) { return rights == 0 || rights == 1 || rights == 0x10 || rights == 0xFF; }

// The application record behind a handle: NULL is an invalid handle, an unknown one an unknown error.
uint32_t resolve(AppHandleNode *app, AppRecord *rec) {
    if (!app) return SAR_INVALIDHANDLEERR;
    // The lookup hands back a copy, so the command goes on with its own application id and
    // transport after the list lock is gone.
    if (skfAppListGet(app, rec) != 0) return SAR_UNKNOWNERR;
    return SAR_OK;
}

// A frame addressed to the application in P1-P2, carrying the name bytes; optional trailing
// expected length.
std::vector<uint8_t> nameFrame(uint8_t ins, uint16_t appId, const char *name, size_t n, int expected) {
    // Seven header bytes, the name, and two more bytes when a length is expected. An expected
    // value of -1 leaves them out, while 0 would still be sent as two zero bytes.
    std::vector<uint8_t> frame(7 + n + (expected >= 0 ? 2 : 0));
    skfFrameHeader(frame.data(), 0x80, ins, uint8_t(appId >> 8), uint8_t(appId), uint16_t(n));
    std::memcpy(frame.data() + 7, name, n);
    if (expected >= 0) putBe16(frame.data() + 7 + n, uint32_t(expected));
    return frame;
}

}  // namespace

uint32_t skfCmdCreateFile(AppHandleNode *app, const char *name, ULONG size, ULONG readRights, ULONG writeRights) {
    DeviceApiLock apiLock(app);
    AppRecord rec;
    uint32_t rc = resolve(app, &rec);
    if (rc != SAR_OK) return rc;
    if (!name || size == 0) return SAR_INVALIDPARAMERR;
    // Read and write carry file offsets in 16 bits, so a larger file could not be addressed by
    // them.
    if (size > 0xFFFF) return SAR_NO_ROOM;
    size_t n = strlen(name);
    // The name field of the frame is 32 bytes wide. With at most 31 characters, at least one zero
    // byte follows the name.
    if (n >= 32) return SAR_NAMELENERR;
    if (n == 0 || !rightsValid(readRights) || !rightsValid(writeRights)) return SAR_INVALIDPARAMERR;
    // The 44 data bytes are a 32-byte name field and three 4-byte numbers. Zeroing the frame pads
    // the name, so the numbers stand at fixed places 32, 36 and 40 whatever its length.
    uint8_t frame[7 + 44] = {};
    size_t pos = skfFrameHeader(frame, 0x80, 0x30, uint8_t(rec.appId >> 8), uint8_t(rec.appId), 44);
    std::memcpy(frame + pos, name, n);
    putBe32(frame + pos + 32, size);
    putBe32(frame + pos + 36, readRights);
    putBe32(frame + pos + 40, writeRights);
    CmdAnswer answer;
    rc = skfSendFrame(rec.transport, frame, sizeof frame, &answer);
    // A nonzero result is already a SAR code and means that no usable status word came back, so
    // answer.sw may be looked at only after this check.
    if (rc != 0) return rc;
    switch (answer.sw) {
    case 0x9000: return SAR_OK;
    case 0x6A88: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6A84: return SAR_NO_ROOM;
    case 0x6A92: return SAR_FILE_ALREADY_EXIST;
    case 0x6982: return SAR_USER_NOT_LOGGED_IN;
    default: return SAR_FAIL;
    }
}

uint32_t skfCmdDeleteFile(AppHandleNode *app, const char *name) {
    DeviceApiLock apiLock(app);
    AppRecord rec;
    uint32_t rc = resolve(app, &rec);
    if (rc != SAR_OK) return rc;
    size_t n = name ? strlen(name) : 0;
    // A null name was given length 0 above, so this one test refuses null, empty and overlong
    // names.
    if (n == 0 || n > 32) return SAR_INVALIDPARAMERR;
    std::vector<uint8_t> frame = nameFrame(0x32, rec.appId, name, n, -1);
    CmdAnswer answer;
    rc = skfSendFrame(rec.transport, frame.data(), frame.size(), &answer);
    if (rc != 0) return rc;
    // The file commands map their own status words. skfMapCommonStatus has no case for 0x6A93 and
    // would turn a missing file into SAR_FAIL.
    switch (answer.sw) {
    case 0x9000: return SAR_OK;
    case 0x6A82:
    case 0x6A93: return SAR_FILE_NOT_EXIST;
    case 0x6A8B: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6982: return SAR_USER_NOT_LOGGED_IN;
    default: return SAR_FAIL;
    }
}

// Serves both the size query and the fetch. The token is asked in both cases, so the reported size
// is the one at the time of that call and can differ on the next one.
uint32_t skfCmdEnumFiles(AppHandleNode *app, char *names, ULONG *size) {
    DeviceApiLock apiLock(app);
    AppRecord rec;
    uint32_t rc = resolve(app, &rec);
    if (rc != SAR_OK) return rc;
    if (!size) return SAR_INVALIDPARAMERR;
    // No length fields: the three zero bytes ask for the largest answer.
    uint8_t frame[7] = {0x80, 0x34, uint8_t(rec.appId >> 8), uint8_t(rec.appId), 0x00, 0x00, 0x00};
    CmdAnswer answer;
    rc = skfSendFrame(rec.transport, frame, sizeof frame, &answer);
    if (rc != 0) return rc;
    if (answer.sw == 0x6A88) return SAR_APPLICATION_NOT_EXISTS;
    if (answer.sw == 0x6982) return SAR_USER_NOT_LOGGED_IN;
    if (answer.sw != 0x9000) return SAR_FAIL;
    ULONG length = answer.dataLength;
    if (!names) {
        *size = length;
        return SAR_OK;
    }
    // The caller's buffer stays untouched when it is too small; the needed size goes back through
    // size for a second call.
    if (*size < length) {
        *size = length;
        return SAR_BUFFER_TOO_SMALL;
    }
    // The list is passed on byte for byte as the token sent it. No terminator is added, so the
    // caller has to go by the returned size.
    std::memcpy(names, answer.data(), length);
    *size = length;
    return SAR_OK;
}

uint32_t skfCmdGetFileInfo(AppHandleNode *app, const char *name, FILEATTRIBUTE *info) {
    DeviceApiLock apiLock(app);
    AppRecord rec;
    uint32_t rc = resolve(app, &rec);
    if (rc != SAR_OK) return rc;
    size_t n = name ? strlen(name) : 0;
    if (!info || n == 0 || n > 32) return SAR_INVALIDPARAMERR;
    // The expected 12 bytes are three big-endian 32-bit numbers: file size, read rights and write
    // rights.
    std::vector<uint8_t> frame = nameFrame(0x36, rec.appId, name, n, 0x000C);
    CmdAnswer answer;
    rc = skfSendFrame(rec.transport, frame.data(), frame.size(), &answer);
    if (rc != 0) return rc;
    switch (answer.sw) {
    case 0x9000: break;
    case 0x6A88: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6A92: return SAR_FILE_ALREADY_EXIST;
    case 0x6A93: return SAR_FILE_NOT_EXIST;
    case 0x6982: return SAR_USER_NOT_LOGGED_IN;
    default: return SAR_FAIL;
    }
    // A shorter reply would make the be32 calls below take status or leftover buffer bytes for
    // numbers.
    if (answer.dataLength < 12) return SAR_FAIL;
    std::memset(info, 0, sizeof *info);
    // The reply carries no name, so the caller's own is copied back. n + 1 takes the terminator
    // along; if that is more than the field holds, the copy is cut and the next line ends it.
    std::memcpy(info->FileName, name, std::min<size_t>(n + 1, sizeof info->FileName));
    info->FileName[sizeof info->FileName - 1] = '\0';
    info->FileSize = be32(answer.data());
    info->ReadRights = be32(answer.data() + 4);
    info->WriteRights = be32(answer.data() + 8);
    return SAR_OK;
}

// Reads in chunks into a buffer of its own and copies to the caller at the end, so a failure
// partway leaves the caller's buffer and length as they were. On entry length holds the capacity
// of the buffer, while size is the number of bytes asked for.
uint32_t skfCmdReadFile(AppHandleNode *app, const char *name, ULONG offset, ULONG size, BYTE *buffer, ULONG *length) {
    DeviceApiLock apiLock(app);
    AppRecord rec;
    uint32_t rc = resolve(app, &rec);
    if (rc != SAR_OK) return rc;
    if (offset >= 0xFFFF || size > 0xFFFF) return SAR_FAIL;
    if (!name || !buffer || !length || size == 0 || !*name) return SAR_INVALIDPARAMERR;
    size_t n = strlen(name);
    if (n > 32) return SAR_NAMELENERR;
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size]);
    if (!data) return SAR_MEMORYERR;
    uint32_t total = 0;
    while (total < size) {
        uint32_t chunk = std::min<uint32_t>(kFileChunk, size - total);
        // Header, four 16-bit fields, the name and the two bytes of expected length.
        std::vector<uint8_t> frame(7 + 8 + n + 2);
        // Unlike in nameFrame, P1-P2 stay zero here and the application id is the first data
        // field.
        size_t pos = skfFrameHeader(frame.data(), 0x80, 0x38, 0x00, 0x00, uint16_t(8 + n));
        putBe16(&frame[pos], rec.appId);
        putBe16(&frame[pos + 2], (offset + total) & 0xFFFF);
        putBe16(&frame[pos + 4], chunk);
        putBe16(&frame[pos + 6], uint32_t(n));
        std::memcpy(&frame[pos + 8], name, n);
        putBe16(&frame[pos + 8 + n], chunk);
        CmdAnswer answer;
        rc = skfSendFrame(rec.transport, frame.data(), frame.size(), &answer);
        if (rc != 0) return rc;
        switch (answer.sw) {
        case 0x9000: break;
        case 0x6B00: return SAR_INVALIDPARAMERR;
        case 0x6A93: return SAR_FILE_NOT_EXIST;
        case 0x6982: return SAR_USER_NOT_LOGGED_IN;
        default: return SAR_FAIL;
        }
        // A reply longer than the chunk must not run past the end of data, which holds exactly
        // size bytes.
        uint32_t got = std::min<uint32_t>(answer.dataLength, chunk);
        std::memcpy(data.get() + total, answer.data(), got);
        total += got;
        // A short chunk is taken as the end of the file, and an empty one ends the loop too. For a
        // size of 3000 and replies of 1024 and 500 bytes, the call succeeds with a total of 1524.
        if (got < chunk) break;
    }
    // The capacity is compared with what was really read and not with size, so a small buffer is
    // enough for a short file.
    if (*length < total) {
        *length = total;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, data.get(), total);
    *length = total;
    return SAR_OK;
}

// Sends the data chunk by chunk straight from the caller's buffer. An error ends the call at once,
// and chunks the token has already accepted are not taken back.
uint32_t skfCmdWriteFile(AppHandleNode *app, const char *name, ULONG offset, const BYTE *data, ULONG size) {
    DeviceApiLock apiLock(app);
    AppRecord rec;
    uint32_t rc = resolve(app, &rec);
    if (rc != SAR_OK) return rc;
    if (offset >= 0xFFFF || size > 0xFFFF) return SAR_FAIL;
    if (!name || !data || size == 0 || !*name) return SAR_INVALIDPARAMERR;
    size_t n = strlen(name);
    if (n > 32) return SAR_NAMELENERR;
    for (uint32_t done = 0; done < size;) {
        uint32_t chunk = std::min<uint32_t>(kFileChunk, size - done);
        // The field order differs from the read frame: application id, offset, name length, name,
        // chunk length, data. The chunk length comes after the name here, so its place moves with
        // n.
        std::vector<uint8_t> frame(7 + 8 + n + chunk);
        size_t pos = skfFrameHeader(frame.data(), 0x80, 0x3A, 0x00, 0x00, uint16_t(8 + n + chunk));
        putBe16(&frame[pos], rec.appId);
        putBe16(&frame[pos + 2], (offset + done) & 0xFFFF);
        putBe16(&frame[pos + 4], uint32_t(n));
        std::memcpy(&frame[pos + 6], name, n);
        putBe16(&frame[pos + 6 + n], chunk);
        std::memcpy(&frame[pos + 8 + n], data + done, chunk);
        CmdAnswer answer;
        rc = skfSendFrame(rec.transport, frame.data(), frame.size(), &answer);
        if (rc != 0) return rc;
        switch (answer.sw) {
        case 0x9000: break;
        // The same status word is reported as an invalid parameter by the read command; for a
        // write it counts as lack of room.
        case 0x6B00: return SAR_NO_ROOM;
        case 0x6A93: return SAR_FILE_NOT_EXIST;
        case 0x6982: return SAR_USER_NOT_LOGGED_IN;
        default: return SAR_FAIL;
        }
        done += chunk;
    }
    return SAR_OK;
}

}  // namespace pelko

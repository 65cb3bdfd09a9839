/*
 * Finds USB key tokens, keeps them in a device table in shared storage, and runs commands and
 * sector transfers on them through the port layer. Enumeration probes the interface paths and
 * merges the matches into the table, which gives each token a slot and a name. Opening looks a
 * name up in this process's copy of the table and yields a transport node, which later calls look
 * up by address before using it. The table, the transports and the references each have a process
 * mutex; named mutexes cover the shared table and each disk. A transport must be open before
 * transmit or sector calls, and releasing it closes its handle.
 */
#include "ukey_transport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "named_lock.h"

namespace pelko {

namespace {

const char kMapName[] = "PELKO_MAP_NAME_C2DECBA84F67421A99D3DA59C65C2BF3";
const char kMapMutexName[] = "PELKO_MAP_MUTEX_NAME_D6AE1B4878264CE0A3A0EE9FD4120DD9";
const char kDiskMutexPrefix[] = "PELKO_8034CB3A_F82B_4450_";
constexpr int kMaxInterfaces = 127;

// A device that answered like a token but has no slot yet. The path is as long as the one in the
// table entry, so mergeTable can copy it whole.
struct DiscoveredEntry {
    char16_t path[260];
    int32_t deviceNumber;
};

std::mutex g_tableMutex;  // the process's table lock
// This process's copy of the shared table, refreshed by mergeTable. An entry whose slot is 0 is
// free.
UkeyDeviceEntry g_table[kUkeyTableEntries];
bool g_firstMerge = true;

std::mutex g_transportMutex;
std::vector<UkeyTransportNode *> g_transports;  // newest first
std::mutex g_refMutex;
std::vector<UkeyTransportRef *> g_refs;

// Stops at 260 units, so a path that fills its array without a terminator is not read past its
// end.
size_t u16len(const char16_t *s) {
    size_t n = 0;
    while (n < 260 && s[n]) ++n;
    return n;
}

bool samePath(const char16_t *a, const char16_t *b) {
    size_t la = u16len(a), lb = u16len(b);
    return la == lb && std::equal(a, a + la, b);
}

// Device number 3 gives the prefix followed by 3. Enumeration, commands and sector transfers on
// one disk exclude each other by building the same name.
std::string diskMutexName(int32_t deviceNumber) { return kDiskMutexPrefix + std::to_string(deviceNumber); }

// The table lives in shared memory (or, for the simulated port, in a file of its directory).
int openTable() {
    std::string shared = port::sharedStateDir();
    int fd;
    if (shared.empty()) {
        std::string name = std::string("/") + kMapName;
        // O_EXCL tells the creator from later openers. The creator sets the mode again because the
        // umask may have removed bits from 0666, which would keep other users' processes from
        // opening the table.
        fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) fchmod(fd, 0666);
        else if (errno == EEXIST) fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    } else {
        std::string path = shared + "/." + kMapName;
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    }
    if (fd < 0) return -1;
    struct stat st;
    // A new table has size 0 and is grown here; the added bytes read as zero, which mergeTable
    // takes as free slots. A table that is already large enough keeps its contents.
    if (fstat(fd, &st) != 0 || (size_t(st.st_size) < kUkeyTableBytes && ftruncate(fd, kUkeyTableBytes) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies the shared table in or out under the map lock.
uint32_t transferTable(UkeyDeviceEntry *table, bool writeBack) {
    NamedMutex *mapLock = nullptr;
    // Taken before openTable, so that creating and sizing the table is covered by the lock as well
    // as the copy.
    int rc = createSharedMutexW(kMapMutexName, &mapLock);
    if (rc != 0) return uint32_t(rc);
    uint32_t result = 0;
    int fd = openTable();
    if (fd < 0) {
        result = UKEY_ERR_NO_TRANSPORT;
    } else {
        void *view = mmap(nullptr, kUkeyTableBytes, writeBack ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) {
            result = UKEY_ERR_NO_TRANSPORT;
        } else {
            if (writeBack) {
                std::memcpy(view, table, kUkeyTableBytes);
                msync(view, kUkeyTableBytes, MS_SYNC);
            } else {
                std::memcpy(table, view, kUkeyTableBytes);
            }
            munmap(view, kUkeyTableBytes);
        }
        ::close(fd);
    }
    releaseSharedMutex(mapLock);
    return result;
}

// Brings the shared table in line with the devices just found: reads it, clears entries whose path
// is gone, gives each new path the lowest free slot and writes it back. A token that keeps its
// path keeps its slot and name. If RARA01 is removed and another device appears, the newcomer
// becomes RARA01 while RARA02 stays as it was.
uint32_t mergeTable(const DiscoveredEntry *found, int count) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    if (g_firstMerge) {
        std::memset(g_table, 0, sizeof g_table);
        g_firstMerge = false;
    }
    uint32_t rc = transferTable(g_table, false);
    if (rc != 0) return rc;
    for (auto &e : g_table) {
        if (e.slot == 0 || e.path[0] == 0) continue;
        bool present = false;
        for (int i = 0; i < count && !present; ++i) present = samePath(found[i].path, e.path);
        if (!present) std::memset(&e, 0, sizeof e);
    }
    for (int i = 0; i < count; ++i) {
        bool known = false;
        for (auto &e : g_table)
            if (e.slot != 0 && samePath(e.path, found[i].path)) known = true;
        if (known) continue;
        for (int j = 0; j < kUkeyTableEntries; ++j) {
            UkeyDeviceEntry &e = g_table[j];
            if (e.slot != 0) continue;
            std::memset(&e, 0, sizeof e);
            e.slot = uint32_t(j + 1);
            // A device without a number gets one derived from its slot, so two such devices do not
            // share a disk mutex name.
            e.deviceNumber = found[i].deviceNumber == -1 ? 0x054B2E51 + j : found[i].deviceNumber;
            std::memcpy(e.path, found[i].path, sizeof e.path);
            // Slot 1 becomes RARA01. With its terminator that is seven bytes, the figure
            // ukeyEnumDevices uses to size the list.
            snprintf(e.name, sizeof e.name, "%s%02d", "RARA", j + 1);
            break;
        }
    }
    return transferTable(g_table, true);
}

// Writes the names in slot order, each ended by a zero byte, then one more zero to close the list.
// There is no length argument, so the caller must check the size first, as ukeyEnumDevices does.
void listDeviceNames(char *out) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    size_t pos = 0;
    for (auto &e : g_table) {
        if (e.slot == 0 || e.name[0] == 0) continue;
        size_t n = strnlen(e.name, sizeof e.name - 1);
        std::memcpy(out + pos, e.name, n);
        pos += n;
        out[pos++] = '\0';
    }
    out[pos] = '\0';
}

// The monotonic clock keeps the retry budget independent of changes to the system time.
uint64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void retryPause() {
    struct timespec ts = {0, 5 * 1000 * 1000};
    // clock_nanosleep returns the error number instead of setting errno, and on EINTR it stores
    // the remaining time in ts, so a signal neither cuts short nor restarts the 5 ms pause.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

// Compares addresses and reads a node only when it is in the list, so a pointer that is not in the
// list gives false without being dereferenced.
bool findTransport(UkeyTransportNode *t, port::Handle *h, int32_t *deviceNumber) {
    std::lock_guard<std::mutex> lock(g_transportMutex);
    for (auto *n : g_transports) {
        if (n != t) continue;
        *h = n->handle;
        *deviceNumber = n->deviceNumber;
        return true;
    }
    return false;
}

uint32_t sectorTransfer(UkeyTransportNode *t, bool write, uint32_t firstSector, uint8_t *data, uint32_t byteCount,
                        uint32_t sectorSize) {
    // The command has a two-byte sector count, hence whole sectors only and at most 65535 of them.
    if (!data || sectorSize == 0 || byteCount % sectorSize != 0 || byteCount / sectorSize > 0xFFFF)
        return UKEY_ERR_PARAM;
    port::Handle h;
    int32_t number;
    if (!findTransport(t, &h, &number)) return UKEY_ERR_NO_TRANSPORT;
    NamedMutex *disk = nullptr;
    int rc = createSharedMutexW(diskMutexName(number), &disk);
    if (rc != 0) return uint32_t(rc);
    uint32_t count = byteCount / sectorSize;
    // Sector number and count are big-endian. Reading 4096 bytes in 512-byte sectors from sector
    // 0x12345 gives address bytes 00 01 23 45 and count bytes 00 08.
    uint8_t cdb[9] = {0xFE, uint8_t(write ? 0x03 : 0x04), uint8_t(firstSector >> 24), uint8_t(firstSector >> 16),
                      uint8_t(firstSector >> 8), uint8_t(firstSector), 0x00, uint8_t(count >> 8), uint8_t(count)};
    port::RequestStatus status;
    bool ok = port::request(h, cdb, 9, write ? port::Direction::ToDevice : port::Direction::FromDevice, data,
                            byteCount, kUkeySectorTimeoutMs, &status);
    releaseSharedMutex(disk);
    return ok ? 0 : ukeySectorFailure(status);
}

}  // namespace

// Converts up to the terminator or 260 units. A surrogate pair is joined first: D83D DE00 becomes
// 0x1F600 and is written as F0 9F 98 80. A lone surrogate is written as a three-byte sequence.
std::string utf16ToUtf8(const char16_t *s) {
    std::string out;
    for (size_t i = 0; i < 260 && s[i]; ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < 260 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Fills the rest of the array with zeros, so that entries can be copied whole. Returns false when
// the text ends inside a sequence or does not fit; out may then be partly written.
bool utf8ToUtf16(const std::string &s, char16_t *out, size_t units) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        uint8_t b = uint8_t(s[i]);
        uint32_t c;
        int extra;
        if (b < 0x80) { c = b; extra = 0; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
        else { c = b & 0x07; extra = 3; }
        // Catches a lead byte that announces more bytes than the string still holds, before the
        // loop below reads them.
        if (i + size_t(extra) >= s.size() + (extra ? 0 : 1)) return false;
        for (int k = 1; k <= extra; ++k) c = (c << 6) | (uint8_t(s[i + size_t(k)]) & 0x3F);
        i += size_t(extra) + 1;
        if (c >= 0x10000) {
            if (n + 2 >= units) return false;
            c -= 0x10000;
            out[n++] = char16_t(0xD800 + (c >> 10));
            out[n++] = char16_t(0xDC00 + (c & 0x3FF));
        } else {
            // One unit stays reserved for the terminator: of 260 units, 259 can hold ASCII
            // characters.
            if (n + 1 >= units) return false;
            out[n++] = char16_t(c);
        }
    }
    while (n < units) out[n++] = 0;
    return true;
}

// Pads to a multiple of 4 with bytes that hold the pad length, and always adds at least one so
// that the end can be found again. 5 bytes get 03 03 03 and become 8; 8 bytes get four 04 and
// become 12. The buffer needs up to 4 spare bytes.
size_t ukeyPadRequest(uint8_t *buffer, size_t n) {
    size_t p = 4 - (n % 4);
    std::memset(buffer + n, int(p), p);
    return n + p;
}

// Reads the padded length from bytes 6 and 7, big-endian, and takes the pad length from the last
// byte of the body, which starts at byte 8. A length of 8 with a last byte of 3 leaves an answer
// of 5 bytes. The length is checked first because it decides where the pad byte is read.
uint32_t ukeyParseReply(const uint8_t *reply, size_t *answerLength) {
    size_t l = (size_t(reply[6]) << 8) | reply[7];
    if (l < 4 || l > 2040) return UKEY_ERR_DEVICE;
    size_t q = reply[8 + l - 1];
    if (q > l) return UKEY_ERR_DEVICE;
    *answerLength = l - q;
    return 0;
}

// Repeats the send until it succeeds, then the receive, without sending again. Timeouts and
// general I/O failures are retried after a pause; another error ends the exchange at once unless
// the budget has already run out, as that test comes first.
uint32_t ukeyRunExchange(const ExchangeIo &io) {
    int error = 0;
    uint64_t start = io.nowMs();
    while (!io.send(&error)) {
        if (io.nowMs() - start > kUkeyRetryBudgetMs) return UKEY_ERR_SEND_BASE + uint32_t(error);
        if (error != ETIMEDOUT && error != EIO) return UKEY_ERR_DEVICE;
        io.pause();
    }
    // The receive phase gets a full budget of its own, however long the send took.
    start = io.nowMs();
    while (!io.receive(&error)) {
        if (io.nowMs() - start > kUkeyRetryBudgetMs) return UKEY_ERR_RECEIVE_TIMEOUT;
        if (error != ETIMEDOUT && error != EIO) return UKEY_ERR_DEVICE;
        io.pause();
    }
    return 0;
}

// Binds the retry loop to the real port, clock and pause. The lambdas capture by reference, which
// holds because the loop finishes before this function returns.
uint32_t ukeyExchange(port::Handle h, uint8_t *padded, size_t paddedLength, uint8_t *reply) {
    ExchangeIo io;
    io.send = [&](int *error) {
        static const uint8_t cdb[2] = {0xFE, 0x01};
        port::RequestStatus st;
        bool ok = port::request(h, cdb, 2, port::Direction::ToDevice, padded, uint32_t(paddedLength),
                                kUkeyCommandTimeoutMs, &st);
        *error = st.error;
        return ok;
    };
    io.receive = [&](int *error) {
        static const uint8_t cdb[2] = {0xFE, 0x02};
        port::RequestStatus st;
        bool ok = port::request(h, cdb, 2, port::Direction::FromDevice, reply, uint32_t(kUkeyBufferSize),
                                kUkeyCommandTimeoutMs, &st);
        *error = st.error;
        return ok;
    };
    io.nowMs = monotonicMs;
    io.pause = retryPause;
    return ukeyRunExchange(io);
}

uint32_t ukeySectorFailure(const port::RequestStatus &status) {
    // In fixed-format sense data, key 5 is an illegal request and code 0x20 at byte 12 an invalid
    // operation code, so this separates a device that does not know the sector command from other
    // failures.
    if (status.haveSense && (status.sense[2] & 0x0F) == 5 && status.sense[12] == 0x20) return UKEY_ERR_SECTOR_OPCODE;
    return UKEY_ERR_DEVICE;
}

// With names null it reports only the size and count and leaves the table alone; the merge that
// assigns names needs a buffer. When the buffer is too small, length receives the size needed.
uint32_t ukeyEnumDevices(char *names, uint32_t *length, uint32_t *count) {
    if (!length || !count) return UKEY_ERR_PARAM;
    std::vector<DiscoveredEntry> found;
    found.reserve(kUkeyTableEntries);
    std::vector<std::string> paths = port::listInterfaces();
    for (size_t index = 0; index < paths.size() && index < size_t(kMaxInterfaces); ++index) {
        DiscoveredEntry entry;
        if (!utf8ToUtf16(paths[index], entry.path, 260)) continue;  // does not fit an entry
        int err = 0;
        port::Handle h = port::open(paths[index], &err);
        if (h == port::kInvalid) continue;
        entry.deviceNumber = port::deviceNumber(h);
        NamedMutex *disk = nullptr;
        // Keeps the INQUIRY from falling between the send and receive of a command on the same
        // disk. If the lock fails, the whole enumeration ends with that code.
        int rc = createSharedMutexW(diskMutexName(entry.deviceNumber), &disk);
        if (rc != 0) {
            port::close(h);
            return uint32_t(rc);
        }
        uint8_t inquiry[36] = {};
        bool ok = port::inquiry(h, inquiry);
        releaseSharedMutex(disk);
        // Standard INQUIRY data holds the vendor in bytes 8 to 15, padded with spaces, and the
        // product from byte 16, of which three characters are compared.
        if (ok && std::memcmp(inquiry + 8, "USBKEY  ", 8) == 0 && std::memcmp(inquiry + 16, "WQO", 3) == 0 &&
            found.size() < size_t(kUkeyTableEntries))
            found.push_back(entry);
        port::close(h);
    }
    // Seven bytes per name plus the closing zero: two tokens need 15, none needs 1.
    uint32_t needed = uint32_t(7 * found.size() + 1);
    if (!names) {
        *length = needed;
        *count = uint32_t(found.size());
        return 0;
    }
    if (*length < needed) {
        *length = needed;
        return UKEY_ERR_BUFFER;
    }
    uint32_t rc = mergeTable(found.data(), int(found.size()));
    if (rc != 0) return rc;
    listDeviceNames(names);
    *length = needed;
    *count = uint32_t(found.size());
    return 0;
}

uint32_t ukeySnapshotDevices(char *names, uint32_t *length, uint32_t *count) {
    if (!names || !length || !count) return UKEY_ERR_PARAM;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[6656]);
    if (!buffer) return UKEY_ERR_MEMORY;
    std::memset(buffer.get(), 0, 6656);
    uint32_t len = 6656, n = 0;
    // A failed enumeration is reported as success with an empty list, so callers cannot tell it
    // from having no tokens.
    if (ukeyEnumDevices(buffer.get(), &len, &n) != 0) {
        names[0] = '\0';
        *length = 1;
        *count = 0;
        return 0;
    }
    std::memcpy(names, buffer.get(), len);
    *length = len;
    *count = n;
    return 0;
}

// Searches this process's copy without refreshing it. UKEY_ERR_MEMORY here means that the name was
// not found, and ukeyOpenDevice tests for that code.
uint32_t ukeyFindDevice(const char *name, int32_t *deviceNumber, char16_t path[260]) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    for (auto &e : g_table) {
        if (std::strncmp(e.name, name, sizeof e.name) != 0) continue;
        if (deviceNumber) *deviceNumber = e.deviceNumber;
        if (path) std::memcpy(path, e.path, sizeof e.path);
        return 0;
    }
    return UKEY_ERR_MEMORY;
}

// Reads straight from shared storage into the caller's array; the process's own copy is neither
// used nor changed.
uint32_t ukeyReadSharedTable(UkeyDeviceEntry table[kUkeyTableEntries]) { return transferTable(table, false); }

// Must follow the naming in openTable. On Linux a shared memory object appears as a file under
// /dev/shm.
std::string ukeyTablePath() {
    std::string shared = port::sharedStateDir();
    return shared.empty() ? std::string("/dev/shm/") + kMapName : shared + "/." + kMapName;
}

uint32_t ukeyOpenDevice(const char *name, UkeyTransportNode **out) {
    if (!name || !out || std::strncmp(name, "RARA", 4) != 0) return UKEY_ERR_PARAM;
    int32_t number = 0;
    char16_t path[260] = {};
    if (ukeyFindDevice(name, &number, path) == UKEY_ERR_MEMORY) {
        char buffer[858] = {};
        uint32_t len = sizeof buffer, count = 0;
        // The name may belong to a token that this process has not listed yet. A real buffer is
        // passed because the table is merged only then; the result is ignored, as the second
        // lookup decides.
        ukeyEnumDevices(buffer, &len, &count);
        if (ukeyFindDevice(name, &number, path) != 0) return UKEY_ERR_PARAM;
    }
    int err = 0;
    port::Handle h = port::open(utf16ToUtf8(path), &err);
    if (h == port::kInvalid) return UKEY_ERR_DEVICE;
    auto *node = new (std::nothrow) UkeyTransportNode;
    auto *ref = new (std::nothrow) UkeyTransportRef;
    // Until the node is listed, the handle belongs to this function, so a failed allocation has to
    // close it here.
    if (!node || !ref) {
        delete node;
        delete ref;
        port::close(h);
        return UKEY_ERR_MEMORY;
    }
    node->handle = h;
    std::memcpy(node->path, path, sizeof node->path);
    std::memset(node->name, 0, sizeof node->name);
    // Copies at most one byte less than the field; the clearing above supplies the terminator.
    std::strncpy(node->name, name, sizeof node->name - 1);
    node->deviceNumber = number;
    {
        std::lock_guard<std::mutex> lock(g_transportMutex);
        g_transports.insert(g_transports.begin(), node);
    }
    ref->transport = node;
    ref->kind = 2;
    ref->refCount = 1;
    {
        std::lock_guard<std::mutex> lock(g_refMutex);
        g_refs.insert(g_refs.begin(), ref);
    }
    *out = node;
    return 0;
}

// Tests by address alone whether a transport is open, without touching the node.
uint32_t ukeyCheckTransport(UkeyTransportNode *t) {
    if (!t) return UKEY_ERR_PARAM;
    std::lock_guard<std::mutex> lock(g_refMutex);
    for (auto *r : g_refs)
        if (r->transport == t) return r->kind == 2 ? 0 : UKEY_ERR_NO_TRANSPORT;
    return UKEY_ERR_NO_TRANSPORT;
}

uint32_t ukeyReleaseTransport(UkeyTransportNode *t) {
    UkeyTransportRef *ref = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_refMutex);
        for (auto *r : g_refs)
            if (r->transport == t) ref = r;
        if (!ref || ref->kind != 2) return UKEY_ERR_NO_TRANSPORT;
    }
    UkeyTransportNode *node = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_transportMutex);
        auto it = std::find(g_transports.begin(), g_transports.end(), t);
        if (it != g_transports.end()) {
            node = *it;
            // Unlinked before the handle is closed, so that findTransport can no longer hand it
            // out.
            g_transports.erase(it);
        }
    }
    if (node) {
        port::close(node->handle);
        delete node;
    }
    std::lock_guard<std::mutex> lock(g_refMutex);
    if (--ref->refCount <= 0) {
        g_refs.erase(std::find(g_refs.begin(), g_refs.end(), ref));
        delete ref;
    }
    return 0;
}

size_t ukeyOpenTransportCount() {
    std::lock_guard<std::mutex> lock(g_transportMutex);
    return g_transports.size();
}

// Pads the request, runs the exchange under the disk mutex and copies out the answer without
// header and padding. On entry answerLength holds the room in answer, on success the real length.
uint32_t ukeyTransmit(UkeyTransportNode *t, const uint8_t *request, size_t requestLength, uint8_t *answer,
                      uint32_t *answerLength) {
    if (!request || !answerLength || requestLength > kUkeyMaxRequest) return UKEY_ERR_PARAM;
    std::unique_ptr<uint8_t[]> padded(new (std::nothrow) uint8_t[kUkeyBufferSize]());
    std::unique_ptr<uint8_t[]> reply(new (std::nothrow) uint8_t[kUkeyBufferSize]());
    if (!padded || !reply) return UKEY_ERR_MEMORY;
    port::Handle h;
    int32_t number;
    if (!findTransport(t, &h, &number)) return UKEY_ERR_NO_TRANSPORT;
    NamedMutex *disk = nullptr;
    int rc = createSharedMutexW(diskMutexName(number), &disk);
    if (rc != 0) return uint32_t(rc);
    uint32_t result = 0;
    // Tested after the transport lookup, so an unknown transport is reported ahead of a short
    // request.
    if (requestLength < 5) {
        result = UKEY_ERR_SHORT_REQUEST;
    } else {
        std::memcpy(padded.get(), request, requestLength);
        size_t paddedLength = ukeyPadRequest(padded.get(), requestLength);
        result = ukeyExchange(h, padded.get(), paddedLength, reply.get());
        size_t length = 0;
        if (result == 0) result = ukeyParseReply(reply.get(), &length);
        if (result == 0) {
            // The caller's size is saved before it is overwritten, so that even UKEY_ERR_BUFFER
            // reports the length needed. By then the token has already answered, so calling again
            // sends the command again.
            uint32_t callerLength = *answerLength;
            *answerLength = uint32_t(length);
            if (answer) {
                if (callerLength < length) result = UKEY_ERR_BUFFER;
                else std::memcpy(answer, reply.get() + 8, length);
            }
        }
    }
    releaseSharedMutex(disk);
    return result;
}

uint32_t ukeyReadSectors(UkeyTransportNode *t, uint32_t firstSector, uint8_t *data, uint32_t byteCount,
                         uint32_t sectorSize) {
    return sectorTransfer(t, false, firstSector, data, byteCount, sectorSize);
}

uint32_t ukeyWriteSectors(UkeyTransportNode *t, uint32_t firstSector, const uint8_t *data, uint32_t byteCount,
                          uint32_t sectorSize) {
    // The cast only fits the shared signature; in this direction the buffer is the source of the
    // transfer.
    return sectorTransfer(t, true, firstSector, const_cast<uint8_t *>(data), byteCount, sectorSize);
}

}  // namespace pelko

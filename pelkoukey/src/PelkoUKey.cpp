// The 82 exports. Each export checks its NULL arguments before anything else, takes the API
// mutex when it touches device nodes, FAT volumes or the log start, calls the command layer and
// writes one information line.
//
// SKF files live in two places: the token's own file (name and rights, enforced by the token on
// every access) and a data file "<application>_<file>" in the root of the token's FAT volume.
#include "PelkoUKey.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "../components/fatfs/ff.h"
#include "../components/log/src/log.h"
#include "DevNodeMgr.h"
#include "dev_monitor.h"
#include "host_crypto.h"
#include "skf.h"
#include "skf_cmd.h"

#ifndef PELKO_UKEY_PIN_PREFIX
#error "PELKO_UKEY_PIN_PREFIX must be set by the build"
#endif

// Cuts a handle down to its low 32 bits so that it fits the %X formats of the log. On a 64-bit
// platform 0x7f1234567890 is logged as 0x34567890, so the printed value helps to match log lines
// with each other but is not a full handle.
#define H(x) unsigned(reinterpret_cast<uintptr_t>(x))

namespace pelko {

namespace {

// Guards the device list, the FAT volumes with their shared current drive, and the log start.
// std::mutex is not recursive: an export that holds it must not call another export that takes it,
// or the thread would block on itself. The exports below call the command layer and the local
// helpers, not one another.
std::mutex g_apiMutex;
// Counts how often the API mutex has been taken, not who holds it now: skfApiLock raises it and
// nothing lowers it. It is atomic because skfApiLockCount reads it without taking the mutex.
std::atomic<uint64_t> g_apiLocks{0};
// Becomes 1 after a successful log_init and goes back to 0 in skfLogShutdown. SKF_EnumDev and
// SKF_SetLogPath change it under the API mutex, but skfLogStarted and skfLogShutdown do not take
// that mutex themselves, hence the atomic.
std::atomic<int> g_logStarted{0};

// Application the library keeps to itself: SKF_ConnectDev verifies the device PIN against it,
// while create, open and delete refuse its name and SKF_EnumApplication leaves it out. Its length
// is built into that last export: 7 characters and a NUL are the 8 bytes subtracted there, so a
// new name needs those numbers changed too.
const char kHiddenApp[] = "AVL_KDX";
const char kVersion[] = "3.0.0";
const char kSubVersion[] = "B1";

bool isHidden(const char *name) { return std::strcmp(name, kHiddenApp) == 0; }

// These casts turn the caller's opaque handles back into the command layer's node types. A
// static_cast checks nothing at run time, so a handle must be passed to exports that expect the
// kind it was created as; a key handle given as a MAC handle would be read as the wrong structure.
DevHandleNode *devOf(DEVHANDLE h) { return static_cast<DevHandleNode *>(h); }
AppHandleNode *appOf(HAPPLICATION h) { return static_cast<AppHandleNode *>(h); }
ConHandleNode *conOf(HCONTAINER h) { return static_cast<ConHandleNode *>(h); }
KeyHandleNode *keyOf(HANDLE h) { return static_cast<KeyHandleNode *>(h); }
MacHandleNode *macOf(HANDLE h) { return static_cast<MacHandleNode *>(h); }

// Holds the API mutex for one scope, so the early returns in the exports release it as well. An
// export that needs both locks declares ApiGuard first and VolumeLock second, and the destructors
// then release the device lock first. Keep this order in new exports: two threads taking the locks
// in opposite orders could block each other for good.
struct ApiGuard {
    ApiGuard() { skfApiLock(); }
    ~ApiGuard() { skfApiUnlock(); }
};

// A file operation on a token's volume reads and rewrites its FAT and directory over many sector
// commands. The device lock is held across the whole operation, so another process using the same
// token cannot allocate the same clusters or directory slot in between; the sector commands inside
// take the same lock again, which costs nothing while it is held.
using VolumeLock = DeviceApiLock;

// The node of a failed mount goes: its volume is unregistered first so the kit keeps no
// reference to a node whose device handle is about to be disconnected.
void dropNode(DevNode *node, const char *drive) {
    f_mount(nullptr, drive, 0);
    // Taking the node off the list leaves its memory alone, so the free below is what ends its
    // life. The FATFS object sits inside the node and goes with it; after dropNode neither the
    // node nor its volume may be touched, and SKF_ConnectDev goes on with the device handle alone.
    devListDeleteNode(node);
    node->links.next = nullptr;
    node->links.previous = nullptr;
    free(node);
}

// Size given to the token's own file whatever size the caller of SKF_CreateFile asks for. It must
// not fall below kAssistProbe, because the access checks in SKF_ReadFile and SKF_WriteFile touch
// the first 8 of these 32 bytes.
constexpr ULONG kAssistFileSize = 32;
constexpr ULONG kAssistProbe = 8;
// Room for an application name of up to 63 characters, the underscore, a file name of up to 95
// characters and the final NUL: 63 + 1 + 95 + 1 = 160.
constexpr size_t kDataNameSize = 160;
const char kDynamicInfoFile[] = "DynamicInfo.txt";
// The store is a 1024-byte head followed by value slots of 256 bytes. The head is cut into 64-byte
// pieces: the first holds the key count as text, the rest hold one key each. Key i starts at 64 +
// 64 * i and its value at 1024 + 256 * i, so key 2 is at 192 and its value at 1536.
constexpr uint32_t kHeadSize = 1024;
constexpr uint32_t kKeySlot = 64;
constexpr uint32_t kValueSlot = 256;
// 1024 / 64 gives 16 pieces, and the count takes one of them. The last key, number 14, ends at 64
// + 64 * 14 + 64 = 1024, exactly the end of the head; a larger limit without a larger head would
// send the key loops past the buffer.
constexpr int kMaxKeys = 15;

// Makes the node's volume the current drive; names without a prefix then address it.
void selectDrive(DevNode *node, char drive[4]) {
    driveText(node->drv, drive);
    // The current drive is one setting for the whole FAT library, not one per node. The API mutex
    // must therefore stay held from here to the last call that uses a bare file name, or another
    // thread could switch drives in between and the name would lead to a different token.
    f_chdrive(drive);
}

// Maps an SKF file to its file on the volume: application "mail" and file "key.bin" give
// "mail_key.bin". The slot must come from findNodeByhApp for the same node, since the application
// name is taken from there. snprintf cuts a longer result at 159 characters and still terminates
// it.
void dataFileName(DevNode *node, int slot, const char *file, char out[kDataNameSize]) {
    snprintf(out, kDataNameSize, "%s_%s", node->apps[slot].name, file);
}

// The current drive is shared by every connected token, so a name may only address a file in
// the root of the current volume: a drive prefix or a path would reach another token's files
// past that token's PIN and rights.
bool isLocalName(const char *name) { return std::strpbrk(name, ":/\\") == nullptr; }

// Finds the token through the application handle, then reads from the data file on its volume. The
// caller holds both locks, has already passed the token's rights check and guarantees that out has
// room for size bytes. On success outLength receives the number of bytes read, which is smaller
// than size when the file ends first; on failure it is left as it was.
ULONG readDataFile(HAPPLICATION hApp, const char *fileName, ULONG offset, ULONG size, BYTE *out, ULONG *outLength) {
    int slot = -1;
    DevNode *node = findNodeByhApp(hApp, &slot);
    if (!node) {
        LOGE("[SKF_ReadFile]find node err ,hApp %#X", H(hApp));
        return SAR_INVALIDPARAMERR;
    }
    char drive[4], name[kDataNameSize];
    selectDrive(node, drive);
    dataFileName(node, slot, fileName, name);
    LOGI("[SKF_ReadFile] fopen start...file %s,offset:%u,size:%u", name, offset, size);
    FIL file;
    // The check runs on the combined name, so a separator in the application name is caught as
    // well as one in the file name. A refused name does not reach f_open and comes back as
    // SAR_FILEERR through the same branch as other open errors.
    FRESULT res = isLocalName(name) ? f_open(&file, name, FA_READ) : FR_INVALID_NAME;
    if (res != FR_OK) {
        LOGE("[SKF_ReadFile]f_open failed:%d, drv:%d, device:%s", int(res), int(node->drv), node->devName);
        if (res == FR_NO_FILE) {
            LOGE("[SKF_ReadFile] failed,file not exist!");
            return SAR_FILE_NOT_EXIST;
        }
        return SAR_FILEERR;
    }
    // In FatFs a seek past the end of a file opened for reading stops at the end, so such an
    // offset is not an error here: the read that follows returns 0 bytes. From this point on each
    // error path has to close the file, because the open file object is a local variable.
    if (offset > 0 && (res = f_lseek(&file, offset)) != FR_OK) {
        LOGE("[SKF_ReadFile]file_seek failed:%d,offset:%u", int(res), offset);
        f_close(&file);
        return SAR_FILEERR;
    }
    uint32_t got = 0;
    if ((res = f_read(&file, out, size, &got)) != FR_OK) {
        LOGE("[SKF_ReadFile]read %s failed:%d", name, int(res));
        f_close(&file);
        return SAR_READFILEERR;
    }
    *outLength = got;
    if ((res = f_close(&file)) != FR_OK) {
        LOGE("[SKF_ReadFile]f_close failed:%d", int(res));
        return SAR_FILEERR;
    }
    LOGI("[SKF_ReadFile]file %s succ,len(%u)", name, got);
    return SAR_OK;
}

// Counterpart of readDataFile, with the same demands: both locks held and the write right already
// checked on the token. It looks at the free space first, then writes into the existing file
// without shortening it. written is set once f_write has run, even if that write was incomplete;
// on earlier failures it keeps the caller's value.
ULONG writeDataFile(HAPPLICATION hApp, const char *fileName, ULONG offset, const BYTE *data, ULONG size,
                    ULONG *written) {
    int slot = -1;
    DevNode *node = findNodeByhApp(hApp, &slot);
    if (!node) {
        LOGE("[SKF_WriteFile]do not find node by hApp %#X", H(hApp));
        return SAR_INVALIDPARAMERR;
    }
    char drive[4], name[kDataNameSize];
    selectDrive(node, drive);
    uint32_t clusters = 0;
    FATFS *fs = nullptr;
    // A failing f_getfree does not stop the write; the check is then skipped and the result of
    // f_write decides.
    if (f_getfree(drive, &clusters, &fs) == FR_OK) {
        // Clusters times sectors per cluster times bytes per sector: 100 free clusters of 8
        // sectors of 512 bytes are 409600 bytes. The cast makes the whole product 64-bit, as 4 GiB
        // of free space or more would wrap around in 32 bits.
        uint64_t freeBytes = uint64_t(clusters) * fs->csize * fs->ssize;
        if (freeBytes < size) {
            LOGE("[SKF_WriteFile]Insufficient remaining space(%u Bytes) err,current need(%u Bytes)",
                 unsigned(std::min<uint64_t>(freeBytes, 0xFFFFFFFFu)), size);
            return SAR_NO_ROOM;
        }
    }
    dataFileName(node, slot, fileName, name);
    LOGI("[SKF_WriteFile]app name:%s, drv:%s, device:%s", node->apps[slot].name, drive, node->devName);
    FIL file;
    // FA_WRITE alone neither creates nor truncates: the file must already exist from
    // SKF_CreateFile, and bytes outside the written range keep their content. A missing file gives
    // FR_NO_FILE, which is reported separately below.
    FRESULT res = isLocalName(name) ? f_open(&file, name, FA_WRITE) : FR_INVALID_NAME;
    if (res != FR_OK) {
        LOGE("[SKF_WriteFile]:f_open failed:%d,device:%s ,drv:%d", int(res), node->devName, int(node->drv));
        if (res == FR_NO_FILE) {
            LOGE("[SKF_WriteFile] file %s do not exist", name);
            return SAR_FILE_NOT_EXIST;
        }
        return SAR_FILEERR;
    }
    if (offset > 0) {
        LOGI("[SKF_WriteFile]start file_seek, offset:%u,device:%s ,drv:%d", offset, node->devName, int(node->drv));
        // For a file opened for writing, FatFs extends the file when the target lies past its end,
        // so an offset beyond the current length is accepted.
        if ((res = f_lseek(&file, offset)) != FR_OK) {
            LOGE("write file:file_seek failed:%d", int(res));
            f_close(&file);
            return SAR_FILEERR;
        }
    }
    uint32_t done = 0;
    res = f_write(&file, data, size, &done);
    *written = done;
    // FatFs reports a full volume by returning FR_OK with a short count, so the result code alone
    // would let a truncated write pass as a success. Both conditions are needed.
    if (res != FR_OK || done < size) {
        LOGE("[SKF_WriteFile]f_write failed:%d,device:%s ,drv:%d,input size:%u,real write size:%u", int(res),
             node->devName, int(node->drv), size, done);
        f_close(&file);
        return SAR_FILEERR;
    }
    LOGI("[SKF_WriteFile]real write file len:%d,device:%s ,drv:%d", int(done), node->devName, int(node->drv));
    // Closing writes cached data and the directory entry back to the token. A failure here means
    // the new content or length may not have been stored, so it turns the call into an error even
    // though f_write succeeded.
    if ((res = f_close(&file)) != FR_OK) {
        LOGE("[SKF_WriteFile]:f_close failed:%d!", int(res));
        return SAR_FILEERR;
    }
    return SAR_OK;
}

// The file part of deleting an application: every root file named "<application>_...".
ULONG deleteApplicationFiles(DEVHANDLE hDev, const char *appName) {
    // Runs after the token has deleted the application itself, under the locks of
    // SKF_DeleteApplication. It works in two passes: collect the names in the root directory, then
    // delete those that carry the application's prefix. Single failed deletions are logged and do
    // not change the result.
    DevNode *node = findNodeByhDev(hDev);
    if (!node) {
        LOGE("SKF_DeleteApplication:do not find drv node,by hDev:%#X,input param err!", H(hDev));
        return SAR_INVALIDHANDLEERR;
    }
    char drive[4], root[8];
    selectDrive(node, drive);
    snprintf(root, sizeof root, "%s/", drive);
    LOGI("Directory:%s", root);
    FF_DIR dir;
    FRESULT res = f_opendir(&dir, root);
    // The application is already gone from the token at this point, so a root directory that
    // cannot be opened is logged and the deletion still counts as done.
    if (res != FR_OK) {
        LOGE("SKF_DeleteApplication:f_opendir failed,res:%d", int(res));
        return SAR_OK;
    }
    ListHead list;
    fileListInit(&list);
    FILINFO info;
    for (;;) {
        res = f_readdir(&dir, &info);
        // f_readdir marks the end of the directory with an empty name and FR_OK. A read error ends
        // the loop too, and the names gathered so far are still processed.
        if (res != FR_OK || info.fname[0] == '\0') break;
        if (info.fname[0] == '.') continue;
        FileNameNode *entry = nullptr;
        // Without memory for an entry that one name is left out and the scan goes on.
        if (fileListAddNode(&list, &entry) != 0) continue;
        snprintf(entry->name, sizeof entry->name, "%s", info.fname);
        LOGI("SKF_DeleteApplication:file (%s) node add succ\n", entry->name);
    }
    LOGI("SKF_DeleteApplication: fs read file end,res:%d\n", int(res));
    // Deletion starts after the directory is closed. Unlinking while f_readdir still walks the
    // same directory would change entries under the scan, which is what the list of names avoids.
    f_closedir(&dir);
    // The underscore belongs to the prefix, so deleting "mail" removes "mail_key.bin" but leaves
    // "mailbox_key.bin" alone.
    std::string prefix = std::string(appName) + "_";
    for (ListNode *n = lstNext(&list, nullptr); n; n = lstNext(&list, n)) {
        // The cast works because links is the first member of FileNameNode, so a list node and its
        // entry share one address. Keep it first if the structure grows.
        auto *entry = reinterpret_cast<FileNameNode *>(n);
        if (std::strncmp(entry->name, prefix.c_str(), prefix.size()) != 0) continue;
        res = f_unlink(entry->name);
        LOGI("SKF_DeleteApplication: delete file (%s) end,res:%d\n", entry->name, int(res));
    }
    LOGI("SKF_DeleteApplication: free file list,count:%d\n", list.count);
    fileListFree(&list);
    return SAR_OK;
}

// ---- the key/value store in DynamicInfo.txt

ULONG readDynamicInfoFile(const char *name, uint32_t offset, uint32_t size, uint8_t *buffer, uint32_t *got) {
    LOGI("[readDynamicInfoFile]name :%s,offset:%d,size:%d", name, int(offset), int(size));
    FIL file;
    // The name carries no drive, so the caller must have called selectDrive for the right node.
    // Existence is reported separately from other open errors because SKF_SaveDynamicInfo creates
    // the store in the first case and gives up in the second.
    FRESULT res = f_open(&file, name, FA_READ);
    if (res == FR_NO_FILE) {
        LOGE("[readDynamicInfoFile]file %s not exist", name);
        return SAR_FILE_NOT_EXIST;
    }
    if (res != FR_OK) {
        LOGE("[readDynamicInfoFile]f_open file %s failed:%d", name, int(res));
        return SAR_FILEERR;
    }
    if (offset > 0 && (res = f_lseek(&file, offset)) != FR_OK) {
        LOGE("[readDynamicInfoFile]file_seek failed:%d", int(res));
        f_close(&file);
        return SAR_FILEERR;
    }
    uint32_t n = 0;
    // A file shorter than the requested range is not an error: n is then below size and the rest
    // of the buffer keeps its old content. The callers pass a zeroed head buffer, so missing head
    // bytes read as zeros.
    if ((res = f_read(&file, buffer, size, &n)) != FR_OK) {
        LOGE("[readDynamicInfoFile]read failed:%d", int(res));
        f_close(&file);
        return SAR_FILEERR;
    }
    *got = n;
    f_close(&file);
    LOGI("[readDynamicInfoFile]read %s succ,read len:%d", name, int(n));
    return SAR_OK;
}

// Overwrites size bytes at offset in an existing file. The drive text is used just for the free
// space query, while the name resolves through the current drive, so both must refer to the same
// volume; selectDrive in the caller sees to that. The file has to exist already, since the open
// mode does not create it.
ULONG writeDynamicInfoFile(const char *drive, const char *name, uint32_t offset, const uint8_t *buffer, uint32_t size) {
    LOGI("[writeDynamicInfoFile]name:%s, offset:%d,size:%d", name, int(offset), int(size));
    FIL file;
    FRESULT res = f_open(&file, name, FA_WRITE);
    if (res == FR_NO_FILE) {
        LOGE("[writeDynamicInfoFile]file not exist!");
        return SAR_FILE_NOT_EXIST;
    }
    if (res != FR_OK) {
        LOGE("[writeDynamicInfoFile]fopen failed:%d", int(res));
        return SAR_FAIL;
    }
    if (offset > 0 && (res = f_lseek(&file, offset)) != FR_OK) {
        LOGE("[writeDynamicInfoFile]file_seek failed:%d", int(res));
        f_close(&file);
        return SAR_FAIL;
    }
    uint32_t clusters = 0;
    FATFS *fs = nullptr;
    // Too little free space is only logged here and the write still goes ahead. Overwriting slots
    // that already exist needs no new clusters, so a full volume can still accept it; the byte
    // count after f_write gives the final answer.
    if (f_getfree(drive, &clusters, &fs) == FR_OK && uint64_t(clusters) * fs->csize * fs->ssize < size)
        LOGE("[writeDynamicInfoFile]Insufficient remaining space(%u Bytes) err,current need(%u Bytes)",
             unsigned(clusters * fs->csize * fs->ssize), size);
    uint32_t done = 0;
    res = f_write(&file, buffer, size, &done);
    // A short count with FR_OK means that the volume is full, and it fails the call like an error
    // code does.
    if (res != FR_OK || done < size) {
        LOGE("[writeDynamicInfoFile]write file %s failed:%d", name, int(res));
        f_close(&file);
        return SAR_FAIL;
    }
    LOGI("[writeDynamicInfoFile]write file %s Succ,write len:%u", name, done);
    // The bytes only count as stored once the file's entry and the FAT are on the token.
    return f_close(&file) == FR_OK ? SAR_OK : SAR_FAIL;
}

// Creates an empty store on the current drive. FA_CREATE_ALWAYS would also empty an existing file,
// so this may run only after a read has reported that the file does not exist, as in
// SKF_SaveDynamicInfo.
int createDynamicInfoFile() {
    FIL file;
    FRESULT res = f_open(&file, kDynamicInfoFile, FA_READ | FA_WRITE | FA_CREATE_ALWAYS);
    if (res != FR_OK) {
        LOGE("Create dynamic info file failed:%d", int(res));
        return -1;
    }
    if (f_close(&file) != FR_OK) return -1;
    LOGI("Create dynamic info file succ!");
    return 0;
}

// The count field: decimal digits, NUL-padded; anything else counts as 0.
int storedKeyCount(const uint8_t *head) {
    int count = 0;
    for (uint32_t i = 0; i < kKeySlot && head[i] >= '0' && head[i] <= '9'; ++i) {
        count = count * 10 + (head[i] - '0');
        // Stops long digit strings before the int can overflow: the count is at most 1000000
        // before a step, so the largest possible result is 10000009. Such a value is far above
        // kMaxKeys, and both callers refuse it.
        if (count > 1000000) break;
    }
    return count;
}

// A slot holds exactly the key: its bytes, then zeros to the end of the slot.
bool slotHolds(const uint8_t *slot, const char *key, uint32_t length) {
    // length must be below the slot size so that at least one zero follows the key. Comparing the
    // bytes alone would confuse a key with a longer one: looking for "ab" in a slot holding "abc"
    // passes the memcmp and is rejected by the zero check at index 2.
    if (std::memcmp(slot, key, length) != 0) return false;
    for (uint32_t i = length; i < kKeySlot; ++i)
        if (slot[i] != 0) return false;
    return true;
}

// An all-zero slot means unused, which is why SKF_SaveDynamicInfo does not accept empty keys. Keys
// are otherwise compared as raw bytes and need not be text.
bool slotFree(const uint8_t *slot) {
    for (uint32_t i = 0; i < kKeySlot; ++i)
        if (slot[i] != 0) return false;
    return true;
}

// Runs when the library is loaded, so the device list is ready before the first export can look up
// a node.
__attribute__((constructor)) void processAttach() { devListInit(); }

// Runs when the library is unloaded or the process exits. The message has to come before the log
// is shut down. The device list is freed last and without the API mutex, so no thread may still be
// inside an export.
__attribute__((destructor)) void processDetach() {
    LOGI("Process detach now release mutex!");
    skfLogShutdown();
    devListfree();
}

}  // namespace

void skfApiLock() {
    g_apiMutex.lock();
    // Raised after the mutex has been obtained, so threads still waiting are not counted.
    ++g_apiLocks;
}

void skfApiUnlock() { g_apiMutex.unlock(); }

uint64_t skfApiLockCount() { return g_apiLocks.load(); }

bool skfLogStarted() { return g_logStarted.load() != 0; }

void skfLogShutdown() {
    // The exchange reads and clears the flag in one step, so log_deinit runs once per successful
    // start even if two callers arrive together. When the log was not started, nothing happens.
    if (g_logStarted.exchange(0)) log_deinit();
}

const char *skfPinPrefix() { return PELKO_UKEY_PIN_PREFIX; }

// Derives the device PIN from the serial number, so each token gets its own. The text hashed is
// the first 5 characters of the prefix followed by the serial; the SM3 digest of 32 bytes becomes
// 64 lower-case hex characters, and the first 15 of them plus a NUL fill the 16-byte output. A
// change to any step yields a different PIN, and SKF_ConnectDev would then fail on tokens set up
// with the present one.
void skfDevicePin(const char *prefix, const char *serial, char pin[16]) {
    char text[64] = {};
    snprintf(text, sizeof text, "%.5s%s", prefix, serial);
    uint8_t digest[32];
    sm3Digest(reinterpret_cast<const uint8_t *>(text), strlen(text), digest);
    char hex[65];
    hexEncodeLower(digest, sizeof digest, hex);
    std::memcpy(pin, hex, 15);
    pin[15] = '\0';
}

// Copies a list of NUL-terminated names, closed by an empty name, without the hidden application,
// and returns the bytes written including the closing NUL. For "AVL_KDX", "abc" and the end mark,
// 8 + 4 + 1 = 13 bytes go in and 4 + 1 = 5 come out. An empty input gives a single NUL and the
// length 1.
uint32_t filterNameList(const char *in, uint32_t inLength, char *out) {
    uint32_t pos = 0;
    for (uint32_t i = 0; i < inLength && in[i];) {
        const char *name = in + i;
        // The length is bounded by what is left of the input, so the copy stays inside it even if
        // the last name has no NUL. The hidden-name test does need one, and SKF_EnumApplication
        // provides it by allocating two extra zero bytes.
        uint32_t n = uint32_t(strnlen(name, inLength - i));
        if (!isHidden(name)) {
            std::memcpy(out + pos, name, n);
            pos += n;
            out[pos++] = '\0';
        }
        i += n + 1;
    }
    out[pos++] = '\0';
    return pos;
}

}  // namespace pelko

using namespace pelko;

extern "C" {

// ---------------------------------------------------------------- devices

ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG *pulDevNameLen, ULONG *pulEvent) {
    // Runs without the API mutex. Waiting for a token may take a long time, and the exports that
    // need the mutex would all stand still meanwhile.
    if (!szDevName || !pulEvent) return SAR_INVALIDPARAMERR;
    LOGI("SKF_WaitForDevEvent start......");
    // Without a length the buffer's size is unknown: nothing is copied into it.
    ULONG none = 0;
    // The command overwrites the length, so the capacity is saved first. The log prints at most
    // the smaller of the two, which keeps it inside the caller's buffer; without a length argument
    // it prints no name at all.
    ULONG capacity = pulDevNameLen ? *pulDevNameLen : 0;
    ULONG rv = skfCmdWaitForDevEvent(szDevName, pulDevNameLen ? pulDevNameLen : &none, pulEvent);
    ULONG shown = pulDevNameLen ? std::min(capacity, *pulDevNameLen) : 0;
    LOGI("SKF_WaitForDevEvent device:%.*s, event:%#X, rv:%#X", int(shown), szDevName, *pulEvent, rv);
    return rv;
}

// Also takes no API mutex, so it can be called from a second thread while SKF_WaitForDevEvent is
// waiting.
ULONG SKF_CancelWaitForDevEvent(void) {
    LOGI("SKF_CancelWaitForDevEvent start...");
    ULONG rv = skfCmdCancelWaitForDevEvent();
    LOGI("SKF_CancelWaitForDevEvent,rv:%#X", rv);
    return rv;
}

// Lists the devices and, on its first successful use, starts the log as a side effect. A null
// szNameList is passed through and no names are logged. The names come as NUL-terminated strings
// in a row, ended by an empty one.
ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize) {
    if (!pulSize) return SAR_INVALIDPARAMERR;
    ApiGuard guard;
    // The API mutex makes this test and the start one step, so two threads cannot both initialise
    // the log. If log_init fails, the flag stays 0 and the next call tries again.
    if (!g_logStarted.load()) {
        if (log_init() != 0) return SAR_FAIL;
        g_logStarted = 1;
        LOGI("SKF_EnumDev:log init succ!");
    }
    LOGI("SKF_EnumDev ... input len:%u", *pulSize);
    ULONG rv = skfCmdEnumDev(bPresent, szNameList, pulSize);
    if (rv != SAR_OK) {
        LOGE("SKF_EnumDev failed:%#X", rv);
        return rv;
    }
    LOGI("SKF_EnumDev succ,len:%d", int(*pulSize));
    // A length of 1 is just the closing NUL, an empty list. The walk steps over each name and its
    // NUL until it meets an empty string; the log shows the full count but at most 10 names.
    if (szNameList && *pulSize > 1) {
        unsigned count = 0;
        for (const char *p = szNameList; *p; p += strlen(p) + 1) ++count;
        LOGI("SKF_EnumDev device count:%u,list:", count);
        unsigned shown = 0;
        for (const char *p = szNameList; *p && shown < 10; p += strlen(p) + 1, ++shown) LOGI("%s", p);
    }
    return rv;
}

// Brings a token into use in a fixed sequence: connect, read the serial number, prove the device
// PIN on the hidden application, give the token a node with a drive number, and mount its FAT
// volume. phDev is written only when all of it has worked. Any later failure leaves through the
// common end, which disconnects the handle again.
ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev) {
    if (!szName || !phDev) return SAR_INVALIDPARAMERR;
    LOGI("[SKF_ConnectDev]Connect device %s start........", szName);
    ApiGuard guard;
    DevHandleNode *dev = nullptr;
    ULONG rv = skfCmdConnectDev(szName, &dev);
    if (rv != SAR_OK) {
        LOGE("ConnectDev (%s) failed:%#X", szName, rv);
        // Keeps the cleanup at the end from disconnecting a handle that was not obtained.
        dev = nullptr;
    } else {
        // The loop body runs once; break serves as the jump to the common cleanup. Each step sets
        // rv before it breaks, because rv is what makes the end disconnect the device.
        do {
            LOGI("[SKF_ConnectDev]Get devinfo ........");
            DEVINFO info;
            std::memset(&info, 0, sizeof info);
            rv = skfCmdGetDevInfo(dev, &info);
            if (rv != SAR_OK) {
                LOGE("GetDevInfo failed:%#X", rv);
                break;
            }
            // The text fields of DEVINFO may be filled completely, without a final NUL. The zeroed
            // local buffers leave room for one, which matters for the serial because skfDevicePin
            // reads it as a string.
            char serial[33] = {}, manufacturer[65] = {};
            std::memcpy(serial, info.SerialNumber, sizeof info.SerialNumber);
            std::memcpy(manufacturer, info.Manufacturer, sizeof info.Manufacturer);
            LOGI("SKF_ConnectDev, SN:%s,Manufacturer:%s,free:%u", serial, manufacturer, info.FreeSpace);
            AppHandleNode *hidden = nullptr;
            rv = skfCmdOpenApplication(dev, kHiddenApp, &hidden);
            if (rv != SAR_OK) {
                LOGE("OpenApplication failed:%#X", rv);
                break;
            }
            LOGI("[SKF_ConnectDev]verify pin ........");
            char pin[16];
            skfDevicePin(skfPinPrefix(), serial, pin);
            ULONG retry = 0;
            // A wrong PIN ends the connection attempt. The remaining retries are not passed on to
            // the caller, as SKF_ConnectDev has no argument for them.
            rv = skfCmdVerifyPIN(hidden, USER_TYPE, pin, &retry);
            std::memset(pin, 0, sizeof pin);
            if (rv != SAR_OK) {
                LOGI("VerifyPIN failed rv:%#X", rv);
                skfCmdCloseApplication(hidden);
                break;
            }
            // The hidden application was opened just for this check, and its handle is not stored
            // in the node's application slots, so it is closed here and on the failure path above.
            skfCmdCloseApplication(hidden);
            LOGI("VerifyPIN succ......");
            char drive[4] = {};
            DevNode *node = findNodeByDevName(szName);
            // A node with this name means the device was connected before and not disconnected.
            // The node and its drive number are reused, but the application slots are cleared
            // since their handles belong to the earlier connection, and the new device handle
            // takes the old one's place. From then on the earlier handle no longer leads to this
            // node.
            if (node) {
                LOGW("device (%s) was not disconnect since the last use,now update devhandle!", szName);
                std::memset(node->apps, 0, sizeof node->apps);
                node->hDev = dev;
                std::memset(&node->fs, 0, sizeof node->fs);
            } else {
                int drv = findAvaliableDrvNum(drive);
                // Drive numbers run from 0 to 9, so an eleventh connected token ends here.
                if (drv < 0) {
                    LOGE("findAvaliableDrvNum failed, drv num over limited");
                    rv = SAR_FAIL;
                    break;
                }
                LOGI("findAvaliableDrvNum succ,drv:%d,now add node %s", drv, szName);
                if (devListAddNode(&node) != 0) {
                    LOGE("devListAddNode failed, drv:%s", drive);
                    rv = SAR_MEMORYERR;
                    break;
                }
                LOGI("devListAddNode succ ,drv:%s", drive);
                std::strncpy(node->devName, szName, sizeof node->devName - 1);
                node->drv = int8_t(drv);
                node->hDev = dev;
            }
            // Written again for both branches: a reused node brings its own drive number, and the
            // buffer was still empty in that case.
            driveText(node->drv, drive);
            LOGI("f_mount ...drv:%s, device:%s ", drive, szName);
            std::memset(&node->fs, 0, sizeof node->fs);
            // The option 1 mounts at once instead of on first access, so a token without a usable
            // file system is refused here and not at the first file call. FatFs keeps the address
            // of node->fs, so the node must stay at its place in memory until the volume is
            // unregistered.
            FRESULT res = f_mount(&node->fs, drive, 1);
            LOGI("f_mount res:%d ,drv:%s, device:%s ", int(res), drive, szName);
            if (res != FR_OK) {
                LOGE("f_mount failed, res:%d,drv:%s,device:%s", int(res), drive, szName);
                if (res == FR_NO_FILESYSTEM) LOGE("drv %s do not find file system in device %s", drive, szName);
                // The node is removed first, while the device handle itself stays valid until the
                // common end disconnects it. This also applies to a reused node: a failed
                // reconnect leaves no node for the device.
                dropNode(node, drive);
                rv = SAR_FAIL;
                break;
            }
            *phDev = dev;
            rv = SAR_OK;
        } while (false);
    }
    LOGI("SKF_ConnectDev:%#X,handle:%#X,device:%s", rv, H(dev), szName);
    if (rv != SAR_OK && dev) skfCmdDisConnectDev(dev);
    return rv;
}

// Undoes SKF_ConnectDev in reverse: the volume is unregistered while the device is still
// connected, then the device is disconnected, then the node is freed. The node goes even if
// unmounting or disconnecting reports an error, so the handle cannot be used a second time; a
// repeated call finds no node and returns SAR_INVALIDHANDLEERR.
ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
    if (!hDev) return SAR_INVALIDPARAMERR;
    ApiGuard guard;
    LOGI("Disconnect device,input handle:%#X", H(hDev));
    DevNode *node = findNodeByhDev(hDev);
    if (!node) {
        LOGE("[SKF_DisConnectDev]do not find drv node");
        return SAR_INVALIDHANDLEERR;
    }
    LOGI("[SKF_DisConnectDev]SKF_DisConnectDev start,hDev:%#X ", H(hDev));
    char drive[4];
    driveText(node->drv, drive);
    f_chdrive(drive);
    FRESULT res = f_mount(nullptr, drive, 0);
    if (res != FR_OK) LOGE("[SKF_DisConnectDev]umoount drv (%s) err :%d ", drive, int(res));
    else LOGI("[SKF_DisConnectDev]umount drv (%s) succ !!!", drive);
    ULONG rv = skfCmdDisConnectDev(devOf(hDev));
    // Logged before the node is freed, because the device name lives inside the node.
    LOGI("[SKF_DisConnectDev]disconnect device:%s end,rv:%#X", node->devName, rv);
    devListDeleteNode(node);
    node->links.next = nullptr;
    node->links.previous = nullptr;
    free(node);
    return rv;
}

ULONG SKF_GetDevState(LPSTR szDevName, ULONG *pulDevState) {
    if (!szDevName || !pulDevState) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdGetDevState(szDevName, pulDevState);
    LOGI("SKF_GetDevState:device:%s,state:%X,rv:%#X", szDevName, *pulDevState, rv);
    return rv;
}

ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
    if (!szLabel) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdSetLabel(devOf(hDev), szLabel);
    LOGI("SKF_SetLabel:%s, rv:%#X", szLabel, rv);
    return rv;
}

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo) {
    if (!hDev || !pDevInfo) return SAR_INVALIDPARAMERR;
    LOGI("SKF_GetDevInfo:hDev:%#X", H(hDev));
    ULONG rv = skfCmdGetDevInfo(devOf(hDev), pDevInfo);
    // The precision of 32 limits the print to the field, which need not end in a NUL.
    LOGI("SKF_GetDevInfo:hDev:%#X, SN:%.32s , rv:%#X", H(hDev), pDevInfo->SerialNumber, rv);
    return rv;
}

ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut) {
    if (!hDev) return SAR_INVALIDPARAMERR;
    LOGI("SKF_LockDev:hDev:%#X,time:%u", H(hDev), ulTimeOut);
    return skfCmdLockDev(devOf(hDev), ulTimeOut);
}

ULONG SKF_UnlockDev(DEVHANDLE hDev) {
    LOGI("SKF_UnlockDev:hDev:%#X", H(hDev));
    return skfCmdUnlockDev(devOf(hDev));
}

ULONG SKF_Transmit(DEVHANDLE hDev, BYTE *pbCommand, ULONG ulCommandLen, BYTE *pbData, ULONG *pulDataLen) {
    ULONG rv = skfCmdTransmit(devOf(hDev), pbCommand, ulCommandLen, pbData, pulDataLen);
    LOGI("SKF_Transmit:%#X", rv);
    return rv;
}

// ---------------------------------------------------------------- access control

ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen) {
    ULONG rv = skfCmdChangeDevAuthKey(devOf(hDev), pbKeyValue, ulKeyLen);
    LOGI("SKF_ChangeDevAuthKey:%#X", rv);
    return rv;
}

ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen) {
    if (!pbAuthData) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdDevAuth(devOf(hDev), pbAuthData, ulLen);
    LOGI("SKF_DevAuth:ulLen:%u hDev:%#X, rv:%#X ", ulLen, H(hDev), rv);
    return rv;
}

// Like the other PIN exports, this one logs the handle, the return code or the retry count but not
// the PIN itself. Keep it that way when changing these log lines.
ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                    ULONG *pulRetryCount) {
    if (!szNewPin || !pulRetryCount) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdChangePIN(appOf(hApplication), ulPINType, szOldPin, szNewPin, pulRetryCount);
    LOGI("SKF_ChangePIN, happ:%#X, type:%#X,retry times%u rv:%#X", H(hApplication), ulPINType, *pulRetryCount, rv);
    return rv;
}

ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                     ULONG *pulRemainRetryCount, BOOL *pbDefaultPin) {
    if (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdGetPINInfo(appOf(hApplication), ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin);
    LOGI("SKF_GetPINInfo ulPINType:%u, result:%#X", ulPINType, rv);
    return rv;
}

// pulRetryCount is required because the command receives it and the log line reads it after the
// call, whatever the outcome.
ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount) {
    if (!szPIN || !pulRetryCount) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdVerifyPIN(appOf(hApplication), ulPINType, szPIN, pulRetryCount);
    LOGI("SKF_VerifyPIN:happ:%#X,type: %0x ,rv: %#X, retry times:%u", H(hApplication), ulPINType, rv,
         *pulRetryCount);
    return rv;
}

ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount) {
    if (!szAdminPIN || !szNewUserPIN || !pulRetryCount) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdUnblockPIN(appOf(hApplication), szAdminPIN, szNewUserPIN, pulRetryCount);
    LOGI("SKF_UnblockPIN rv:%#X, happ:%#X", rv, H(hApplication));
    return rv;
}

ULONG SKF_ClearSecureState(HAPPLICATION hApplication) {
    ULONG rv = skfCmdClearSecureState(appOf(hApplication));
    LOGI("SKF_ClearSecureState rv: %#X, happ:%#X", rv, H(hApplication));
    return rv;
}

// ---------------------------------------------------------------- applications

ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                            LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                            HAPPLICATION *phApplication) {
    // Creates the application on the token and enters its handle in the device's node. Both must
    // succeed: the file exports find the token and the name prefix of the data files through that
    // entry, so an application without one could not work with files.
    if (!szAppName || !szAdminPin || !szUserPin || !phApplication) return SAR_INVALIDPARAMERR;
    ApiGuard guard;
    LOGI("SKF_CreateApplication:application:%s, input retry times:%u,file rights:%#X", szAppName,
         dwUserPinRetryCount, dwCreateFileRights);
    if (isHidden(szAppName)) {
        LOGI("SKF_CreateApplication input AppName (%s) is not avaliable!", szAppName);
        return SAR_APPLICATION_NAME_INVALID;
    }
    AppHandleNode *app = nullptr;
    ULONG rv = skfCmdCreateApplication(devOf(hDev), szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin,
                                       dwUserPinRetryCount, dwCreateFileRights, &app);
    if (rv == SAR_APPLICATION_EXISTS) {
        LOGE("SKF_CreateApplication %s failed,application already exist", szAppName);
        return rv;
    }
    if (rv != SAR_OK) {
        LOGE("SKF_CreateApplication %s failed!", szAppName);
        return rv;
    }
    DevNode *node = findNodeByhDev(hDev);
    // Starts as a failure, so a missing node and a node with all 10 slots in use lead to the same
    // undo step below.
    int added = -1;
    if (!node) {
        LOGE("addAppInfoToNode:do not find devce drv node");
    } else {
        added = addAppInfoToNode(node, app, szAppName);
        if (added != 0) LOGE("addAppInfoToNode failed,application %s, hDev:%#X", szAppName, H(hDev));
    }
    if (added != 0) {
        // Takes back what the token has just created, so a call that reports SAR_FAIL does not
        // leave a new application behind. phApplication stays untouched in that case.
        skfCmdDeleteApplication(devOf(hDev), szAppName);
        rv = SAR_FAIL;
    } else {
        *phApplication = app;
    }
    LOGI("SKF_CreateApplication %s result: %#X ", szAppName, rv);
    return rv;
}

ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize) {
    // Asks the token for the complete list, then hands it on without the hidden application. With
    // a null szAppName only the needed size is returned. The sizes are corrected by 8, the hidden
    // name with its NUL; that name can be counted on because SKF_ConnectDev succeeds only if it
    // can open the hidden application.
    if (!pulSize) return SAR_INVALIDPARAMERR;
    LOGI("SKF_EnumApplication inlen:%u ", *pulSize);
    // The list is fetched into a buffer sized by a length query first: a fixed buffer would
    // refuse long lists that the caller's buffer can hold.
    ULONG length = 0;
    ULONG rv = skfCmdEnumApplication(devOf(hDev), nullptr, &length);
    std::unique_ptr<char[]> list;
    if (rv == SAR_OK && szAppName) {
        // Caps the allocation at 8192 bytes whatever the token reports. The two extra zeroed bytes
        // keep the list terminated even if the command fills the whole length.
        if (length > 8192) length = 8192;
        list.reset(new (std::nothrow) char[length + 2]());
        if (!list) return SAR_MEMORYERR;
        rv = skfCmdEnumApplication(devOf(hDev), list.get(), &length);
    }
    if (rv != SAR_OK) {
        LOGE("SKF_EnumApplication failed, hDev:%#X,  rv: %#X ", H(hDev), rv);
        return rv;
    }
    if (!szAppName) {
        *pulSize = length > 7 ? length - 8 : length;
        LOGI("SKF_EnumApplication  outlen:%u", *pulSize);
        return SAR_OK;
    }
    LOGI("[SKF_EnumApplication]hDev:%#X, internal size:%u,", H(hDev), length);
    // The hidden application alone takes 7 + 1 + 1 = 9 bytes, and the shortest list with another
    // name, of one character, takes 11. Up to 10 bytes therefore means that there is nothing to
    // show, and the caller gets an empty list with the size 2.
    if (length <= 10) {
        std::memset(szAppName, 0, *pulSize);
        *pulSize = 2;
        return SAR_OK;
    }
    // Compares with the filtered size, not the token's: a list of 13 bytes with the hidden name in
    // it needs 5 bytes from the caller.
    if (*pulSize < length - 8) {
        LOGE("SKF_EnumApplication: input len(%u)err, need(%u) at least!", *pulSize, length - 8);
        return SAR_INVALIDPARAMERR;
    }
    // The function returns the same number that is computed next: with 13 bytes in, both ways give
    // 5. The two agree because the hidden name occurs in the list and the token's length includes
    // the closing NUL.
    filterNameList(list.get(), length, szAppName);
    *pulSize = length - 8;
    LOGI("[SKF_EnumApplication]hDev:%#X, list len:%u, result: %#X ", H(hDev), *pulSize, SAR_OK);
    return SAR_OK;
}

ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    // Deletes on the token first and removes the data files only if that worked, so a refusal by
    // the token leaves the files in place. Both locks are held over the two parts.
    if (!szAppName) return SAR_INVALIDPARAMERR;
    ApiGuard guard;
    VolumeLock volume(devOf(hDev));
    LOGI("SKF_DeleteApplication:hDev:%#X,app name:%s!", H(hDev), szAppName);
    ULONG rv;
    if (isHidden(szAppName)) {
        LOGI("SKF_DeleteApplication input AppName (%s) is not avaliable!", szAppName);
        rv = SAR_APPLICATION_NAME_INVALID;
    } else {
        rv = skfCmdDeleteApplication(devOf(hDev), szAppName);
        if (rv != SAR_OK) {
            LOGE("SKF_DeleteApplication (%s) failed,hDev:%X,rv:%#X!", szAppName, H(hDev), rv);
            // The caller gets this one code for any refusal by the token; the real code appears in
            // the log line above.
            rv = SAR_INVALIDPARAMERR;
        } else {
            rv = deleteApplicationFiles(hDev, szAppName);
        }
    }
    LOGI("SKF_DeleteApplication %s result: %#X, hDev:%#X", szAppName, rv, H(hDev));
    return rv;
}

// Opens the application and records its handle and name in a slot of the device's node, which the
// file exports rely on later. Unlike SKF_CreateApplication, a missing node is not treated as an
// error here.
ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication) {
    if (!szAppName || !phApplication) return SAR_INVALIDPARAMERR;
    LOGI("[SKF_OpenApplication]hdev:%#X,AppName:%s", H(hDev), szAppName);
    ApiGuard guard;
    if (isHidden(szAppName)) {
        LOGI("SKF_OpenApplication input AppName (%s) is not avaliable!", szAppName);
        return SAR_APPLICATION_NAME_INVALID;
    }
    AppHandleNode *app = nullptr;
    ULONG rv = skfCmdOpenApplication(devOf(hDev), szAppName, &app);
    if (rv != SAR_OK) {
        LOGE("[SKF_OpenApplication]open application(%s) failed, rv:%#X", szAppName, rv);
        return rv;
    }
    DevNode *node = findNodeByhDev(hDev);
    if (node) {
        if (addAppInfoToNode(node, app, szAppName) != 0) {
            LOGE("SKF_OpenApplication:Add app %s num over limited", szAppName);
            // All 10 slots are taken. The fresh handle is closed again, as the caller does not
            // receive it and could not close it.
            skfCmdCloseApplication(app);
            return SAR_FAIL;
        }
        LOGI("SKF_OpenApplication:Add app(%s) info succ,hApp:%#X", szAppName, H(app));
    }
    *phApplication = app;
    LOGI("SKF_OpenApplication:application:%s, rv:%#X, hApp:%#X", szAppName, rv, H(app));
    return rv;
}

ULONG SKF_CloseApplication(HAPPLICATION hApplication) {
    LOGI("[SKF_CloseApplication]input happ:%#X", H(hApplication));
    ULONG rv;
    {
        ApiGuard guard;
        rv = skfCmdCloseApplication(appOf(hApplication));
        if (rv != SAR_OK) {
            LOGE("SKF_CloseApplication failed,hApp:%#X,rv:%#X", H(hApplication), rv);
        } else if (hApplication) {
            int slot = -1;
            DevNode *node = findNodeByhApp(hApplication, &slot);
            if (node) {
                LOGI("SKF_CloseApplication find node succ!");
                std::memset(&node->apps[slot], 0, sizeof node->apps[slot]);
            }
        }
    }
    LOGI("SKF_CloseApplication:rv:%#X", rv);
    return rv;
}

// ---------------------------------------------------------------- files

ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                     ULONG ulWriteRights) {
    // Creates two files that belong together: a small one on the token and an empty data file on
    // the volume. ulFileSize is only logged; no space is reserved, and the data file grows as it
    // is written.
    if (!hApplication || !szFileName) return SAR_INVALIDPARAMERR;
    ApiGuard guard;
    VolumeLock volume(appOf(hApplication));
    LOGI("[SKF_CreateFile]file %s, hApp:%#X ,size:%u", szFileName, H(hApplication), ulFileSize);
    // The token's file only carries the name and the rights; the data lives on the volume.
    ULONG rv = skfCmdCreateFile(appOf(hApplication), szFileName, kAssistFileSize, ulReadRights, ulWriteRights);
    if (rv != SAR_OK) {
        LOGE("SKF_CreateFile %s failed,rv:%#X", szFileName, rv);
        return rv;
    }
    int slot = -1;
    DevNode *node = findNodeByhApp(hApplication, &slot);
    if (!node) {
        LOGE("[SKF_CreateFile]hApp not found!");
        rv = SAR_INVALIDHANDLEERR;
    } else {
        char drive[4], name[kDataNameSize];
        selectDrive(node, drive);
        dataFileName(node, slot, szFileName, name);
        LOGI("SKF_CreateFile:create file ...");
        FIL file;
        // Runs only after the token has accepted the new file. An old data file left under the
        // same name is emptied by FA_CREATE_ALWAYS, so a new SKF file starts with length 0.
        FRESULT res = isLocalName(name) ? f_open(&file, name, FA_READ | FA_WRITE | FA_CREATE_ALWAYS) : FR_INVALID_NAME;
        if (res != FR_OK) {
            LOGE("[SKF_CreateFile]f_open failed:%d,file:%s drv:%s ,device:%s", int(res), name, drive, node->devName);
            rv = SAR_FILEERR;
        } else if ((res = f_close(&file)) != FR_OK) {
            LOGI("[SKF_CreateFile]file close failed:%d,file:%s drv:%s ,device:%s", int(res), name, drive,
                 node->devName);
            rv = SAR_FILEERR;
        } else {
            LOGI("create file %s success,drv:%s ,device:%s", name, drive, node->devName);
        }
    }
    // If the data file could not be made, the token's file is removed again. Otherwise the name
    // would exist on the token without data, and a second attempt to create it would meet the
    // leftover.
    if (rv != SAR_OK) skfCmdDeleteFile(appOf(hApplication), szFileName);
    LOGI("[SKF_CreateFile] %s res:%#X", szFileName, rv);
    return rv;
}

ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    if (!hApplication || !szFileName) return SAR_INVALIDPARAMERR;
    LOGI("[SKF_DeleteFile]file:%s,hApp:%#X", szFileName, H(hApplication));
    ApiGuard guard;
    VolumeLock volume(appOf(hApplication));
    // The token decides first: it enforces the rights, and if it refuses, the data file stays as
    // it is.
    ULONG rv = skfCmdDeleteFile(appOf(hApplication), szFileName);
    if (rv != SAR_OK) {
        LOGI("[SKF_DeleteFile]delete file failed,hApp:%#X,rv:%#X ", H(hApplication), rv);
        return rv;
    }
    int slot = -1;
    DevNode *node = findNodeByhApp(hApplication, &slot);
    if (!node) {
        LOGE("[SKF_DeleteFile]do not find node by hApp %#X", H(hApplication));
        rv = SAR_INVALIDHANDLEERR;
    } else {
        char drive[4], name[kDataNameSize];
        selectDrive(node, drive);
        dataFileName(node, slot, szFileName, name);
        LOGI("[SKF_DeleteFile]application:%s,try to delete file1:%s, drv:%s ", node->apps[slot].name, szFileName,
             drive);
        if (!isLocalName(name)) {
            LOGE("[SKF_DeleteFile]f_unlink file %s failed:%d,drv:%s ", name, int(FR_INVALID_NAME), drive);
            rv = SAR_FILEERR;
        } else {
            FRESULT res = f_unlink(name);
            // The token's file is already gone, so a data file that is missing or cannot be
            // removed is only logged and the result stays SAR_OK.
            if (res != FR_OK) LOGE("[SKF_DeleteFile]f_unlink file %s failed:%d,drv:%s ", name, int(res), drive);
        }
    }
    LOGI("[SKF_DeleteFile]file:%s res: %#X ", szFileName, rv);
    return rv;
}

ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize) {
    if (!pulSize) return SAR_INVALIDPARAMERR;
    // The list comes from the token's own files, so no volume access and no lock is needed here.
    ULONG rv = skfCmdEnumFiles(appOf(hApplication), szFileList, pulSize);
    LOGI("SKF_EnumFiles:hApp:%#X,len:%X,rv:%#X", H(hApplication), *pulSize, rv);
    return rv;
}

ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo) {
    // Name and rights come from the token, the size from the volume. The token would report the
    // fixed 32 bytes, so FileSize is replaced: for a file with 5000 bytes of data the caller sees
    // 5000. If the second part fails, the structure already holds the token's values but the call
    // returns an error.
    if (!hApplication || !szFileName || !pFileInfo) return SAR_INVALIDPARAMERR;
    LOGI("[SKF_GetFileInfo]hApp %#X,file:%s", H(hApplication), szFileName);
    ApiGuard guard;
    VolumeLock volume(appOf(hApplication));
    ULONG rv = skfCmdGetFileInfo(appOf(hApplication), szFileName, pFileInfo);
    if (rv != SAR_OK) {
        LOGE("[SKF_GetFileInfo] failed,rv %#X", rv);
        return rv;
    }
    int slot = -1;
    DevNode *node = findNodeByhApp(hApplication, &slot);
    if (!node) {
        LOGE("[SKF_GetFileInfo]do not find node by hApp %#X ", H(hApplication));
        rv = SAR_INVALIDPARAMERR;
    } else {
        char drive[4], name[kDataNameSize];
        selectDrive(node, drive);
        dataFileName(node, slot, szFileName, name);
        LOGI("[SKF_GetFileInfo]app name:%s, drv:%s device:%s", node->apps[slot].name, drive, node->devName);
        FIL file;
        FRESULT res = isLocalName(name) ? f_open(&file, name, FA_READ) : FR_INVALID_NAME;
        if (res == FR_NO_FILE) {
            LOGE("[SKF_GetFileInfo]f_open failed file not exist");
            rv = SAR_FILE_NOT_EXIST;
        } else if (res != FR_OK) {
            LOGE("[SKF_GetFileInfo]f_open failed:%d", int(res));
            rv = SAR_FILEERR;
        } else {
            // Must be read before the close, because f_size takes the value out of the open file
            // object.
            pFileInfo->FileSize = f_size(&file);
            LOGI("[SKF_GetFileInfo]:file_size:%u, device:%s ,drv:%d", pFileInfo->FileSize, node->devName,
                 int(node->drv));
            if ((res = f_close(&file)) != FR_OK) {
                LOGE("[SKF_GetFileInfo]file close err:%d", int(res));
                rv = SAR_FILEERR;
            }
        }
    }
    LOGI("[SKF_GetFileInfo] %s rv:%#X", szFileName, rv);
    return rv;
}

ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE *pbOutData,
                   ULONG *pulOutLen) {
    // pulOutLen is read and written: it brings the buffer's capacity and takes back the bytes
    // read. The request is checked against the capacity before the token or the volume is touched.
    if (!hApplication || !szFileName || !pbOutData || !pulOutLen) return SAR_INVALIDPARAMERR;
    ApiGuard guard;
    VolumeLock volume(appOf(hApplication));
    LOGI("[SKF_ReadFile]file:%s,hApp %#X,offset:%u,size:%u", szFileName, H(hApplication), ulOffset, ulSize);
    ULONG rv = SAR_OK;
    // The requested size counts, not what the file really holds: asking for 200 bytes with a
    // buffer of 100 fails even if the file has only 50.
    if (*pulOutLen < ulSize) {
        LOGE("[SKF_ReadFile] input buffer(%u) is too small,need(%u)!!!", *pulOutLen, ulSize);
        rv = SAR_BUFFER_TOO_SMALL;
    } else {
        // The token checks the caller's read right on its own file first.
        BYTE assist[kAssistProbe];
        ULONG assistLength = sizeof assist;
        // The 8 bytes read are thrown away; only the return code matters. A refusal is returned
        // unchanged, and the data file is not opened in that case.
        rv = skfCmdReadFile(appOf(hApplication), szFileName, 0, sizeof assist, assist, &assistLength);
        if (rv != SAR_OK) {
            LOGE("[SKF_ReadFile]read assist file failed, rv:%#X ,hApp %#X", rv, H(hApplication));
            return rv;
        }
        // Here *pulOutLen changes meaning from capacity to length. readDataFile writes at most
        // ulSize bytes, which the check above has compared with the buffer.
        rv = readDataFile(hApplication, szFileName, ulOffset, ulSize, pbOutData, pulOutLen);
    }
    LOGI("[SKF_ReadFile]read %s end, ulOffset:%u, res:%#X ", szFileName, ulOffset, rv);
    return rv;
}

ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData, ULONG ulSize) {
    if (!hApplication || !szFileName || !pbData) return SAR_INVALIDPARAMERR;
    ApiGuard guard;
    VolumeLock volume(appOf(hApplication));
    LOGI("[SKF_WriteFile]file: %s,hApp: %#X, offset:%u, size:%u", szFileName, H(hApplication), ulOffset, ulSize);
    // The token checks the caller's write right on its own file first.
    BYTE assist[kAssistProbe];
    // The content has no meaning and is not evaluated when reading. Each SKF_WriteFile puts the
    // same 8 bytes at the start of the token's file, whatever offset the caller writes to on the
    // volume.
    std::memset(assist, 0x06, sizeof assist);
    ULONG rv = skfCmdWriteFile(appOf(hApplication), szFileName, 0, assist, sizeof assist);
    if (rv != SAR_OK) {
        LOGE("[SKF_WriteFile]write assist file failed ,hApp %#X", H(hApplication));
        return rv;
    }
    ULONG written = 0;
    // A partial length appears only in the log, since the export has no argument to return it; the
    // caller sees SAR_FILEERR and cannot tell how much was stored.
    rv = writeDataFile(hApplication, szFileName, ulOffset, pbData, ulSize, &written);
    LOGI("[SKF_WriteFile]file :%s, happ:%#x, write len:%u rv:%#x", szFileName, H(hApplication), written, rv);
    return rv;
}

// ---------------------------------------------------------------- containers

ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer) {
    if (!szContainerName || !phContainer) return SAR_INVALIDPARAMERR;
    // The command fills a typed local pointer, and the caller's handle is set from it only on
    // success. The other exports that create handles follow the same pattern, so a caller's
    // variable keeps its old value when the call fails.
    ConHandleNode *con = nullptr;
    ULONG rv = skfCmdCreateContainer(appOf(hApplication), szContainerName, &con);
    if (rv == SAR_OK) *phContainer = con;
    LOGI("SKF_CreateContainer:hApp:%#X,contain:%s,hCon:%#X,rv:%#X", H(hApplication), szContainerName, H(con), rv);
    return rv;
}

ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    if (!szContainerName) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdRemoveContainer(appOf(hApplication), szContainerName);
    LOGI("SKF_DeleteContainer:hAPP:%#X,container:%s,rv:%#X", H(hApplication), szContainerName, rv);
    return rv;
}

ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer) {
    if (!szContainerName || !phContainer) return SAR_INVALIDPARAMERR;
    ConHandleNode *con = nullptr;
    ULONG rv = skfCmdOpenContainer(appOf(hApplication), szContainerName, &con);
    if (rv == SAR_OK) *phContainer = con;
    LOGI("SKF_OpenContainer:hAPP:%#X,container:%s,hCon:%#X,rv:%#X", H(hApplication), szContainerName, H(con), rv);
    return rv;
}

ULONG SKF_CloseContainer(HCONTAINER hContainer) {
    ULONG rv = skfCmdCloseContainer(conOf(hContainer));
    LOGI("SKF_CloseContainer:hCon:%#X,rv%#X", H(hContainer), rv);
    return rv;
}

ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize) {
    if (!pulSize) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdListContainers(appOf(hApplication), szContainerName, pulSize);
    LOGI("SKF_EnumContainer:hApp:%#X,len:%u,rv:%#X", H(hApplication), *pulSize, rv);
    return rv;
}

// The type tells a caller which kind of key the container holds, and with it which structure
// SKF_ExportPublicKey will deliver.
ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType) {
    if (!pulContainerType) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdGetContainerInfo(conOf(hContainer), pulContainerType);
    LOGI("[SKF_GetContainerType]hCon:%#X,type:%#X,rv:%#X", H(hContainer), *pulContainerType, rv);
    return rv;
}

ULONG SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen) {
    ULONG rv = skfCmdImportCertificate(conOf(hContainer), bSignFlag, pbCert, ulCertLen);
    LOGI("[SKF_ImportCertificate]hCon:%#X,flag:%d,rv:%#X", H(hContainer), bSignFlag, rv);
    return rv;
}

ULONG SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen) {
    ULONG rv = skfCmdExportCertificate(conOf(hContainer), bSignFlag, pbCert, pulCertLen);
    LOGI("[SKF_ExportCertificate]hCon:%#X,flag:%d,rv:%#X", H(hContainer), bSignFlag, rv);
    return rv;
}

// ---------------------------------------------------------------- cryptographic services

ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen) {
    if (!pbRandom) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdGenRandom(devOf(hDev), pbRandom, ulRandomLen);
    LOGI("[SKF_GenRandom]hDev:%#x,len:%u,rv:%#X", H(hDev), ulRandomLen, rv);
    return rv;
}

ULONG SKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob) {
    ULONG rv = skfCmdGenExtRSAKey(devOf(hDev), ulBitsLen, pBlob);
    LOGI("[SKF_GenExtRSAKey]hDev:%#X,bitlen:%u,rv:%#X", H(hDev), ulBitsLen, rv);
    return rv;
}

ULONG SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob) {
    ULONG rv = skfCmdGenRSAKeyPair(conOf(hContainer), ulBitsLen, pBlob);
    LOGI("[SKF_GenRSAKeyPair]hContainer:%#X,bitlen:%u,rv:%#X", H(hContainer), ulBitsLen, rv);
    return rv;
}

ULONG SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen,
                           BYTE *pbEncryptedData, ULONG ulEncryptedDataLen) {
    ULONG rv = skfCmdImportRSAKeyPair(conOf(hContainer), ulSymAlgId, pbWrappedKey, ulWrappedKeyLen, pbEncryptedData,
                                      ulEncryptedDataLen);
    LOGI("SKF_ImportRSAKeyPair:%#X", rv);
    return rv;
}

ULONG SKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG *pulSignLen) {
    ULONG rv = skfCmdRSASignData(conOf(hContainer), pbData, ulDataLen, pbSignature, pulSignLen);
    LOGI("SKF_RSASignData:%#X", rv);
    return rv;
}

ULONG SKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                    ULONG ulSignLen) {
    ULONG rv = skfCmdRSAVerify(devOf(hDev), pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen);
    LOGI("SKF_RSAVerify:%#X", rv);
    return rv;
}

// The session key handle is optional here: with a null phSessionKey the command gets a null
// pointer as well and the caller receives the exported key data alone. SKF_ECCExportSessionKey, in
// contrast, insists on the handle.
ULONG SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,
                              ULONG *pulDataLen, HANDLE *phSessionKey) {
    KeyHandleNode *key = nullptr;
    ULONG rv = skfCmdRSAExportSessionKey(conOf(hContainer), ulAlgId, pPubKey, pbData, pulDataLen,
                                         phSessionKey ? &key : nullptr);
    if (rv == SAR_OK && key) *phSessionKey = key;
    LOGI("SKF_RSAExportSessionKey:%#X", rv);
    return rv;
}

ULONG SKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput, ULONG ulInputLen,
                                BYTE *pbOutput, ULONG *pulOutputLen) {
    if (!pRSAPubKeyBlob || !pbInput || !pbOutput || !pulOutputLen) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdExtRSAPubKeyOperation(devOf(hDev), pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
    LOGI("SKF_ExtRSAPubKeyOperation:%#X", rv);
    return rv;
}

// Refuses empty input before the command layer sees it; the public key variant has no such check.
// The private key comes from the caller and not from a container, and none of it is logged.
ULONG SKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput, ULONG ulInputLen,
                                BYTE *pbOutput, ULONG *pulOutputLen) {
    if (!pRSAPriKeyBlob || !pbInput || !pbOutput || !pulOutputLen || ulInputLen == 0) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdExtRSAPriKeyOperation(devOf(hDev), pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
    LOGI("SKF_ExtRSAPriKeyOperation:%#X", rv);
    return rv;
}

ULONG SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob) {
    ULONG rv;
    // Only the two listed SM2 identifiers are accepted. The identifier is not passed on, so both
    // lead to the same command and the same kind of key pair.
    if (ulAlgId != SGD_SM2_1 && ulAlgId != SGD_SM2_2) {
        LOGE("SKF_GenECCKeyPair:input alg id (%#X) is not support!", ulAlgId);
        rv = SAR_NOTSUPPORTYETERR;
    } else {
        rv = skfCmdGenECCKeyPair(conOf(hContainer), pBlob);
    }
    LOGI("[SKF_GenECCKeyPair]hCon:%#X,ulAlgId:%#X,rv:%#X", H(hContainer), ulAlgId, rv);
    return rv;
}

ULONG SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob) {
    ULONG rv = skfCmdImportECCKeyPair(conOf(hContainer), pEnvelopedKeyBlob);
    LOGI("[SKF_ImportECCKeyPair]hCon:%#X,rv:%#X", H(hContainer), rv);
    return rv;
}

ULONG SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature) {
    ULONG rv = skfCmdECCSignData(conOf(hContainer), pbData, ulDataLen, pSignature);
    LOGI("[SKF_ECCSignData]hCon:%#X,len:%u,rv:%#X", H(hContainer), ulDataLen, rv);
    return rv;
}

ULONG SKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                    PECCSIGNATUREBLOB pSignature) {
    ULONG rv = skfCmdECCVerify(devOf(hDev), pECCPubKeyBlob, pbData, ulDataLen, pSignature);
    LOGI("[SKF_ECCVerify]hDev:%#X,len:%u,rv:%#X", H(hDev), ulDataLen, rv);
    return rv;
}

ULONG SKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey, PECCCIPHERBLOB pData,
                              HANDLE *phSessionKey) {
    if (!pPubKey || !pData || !phSessionKey) return SAR_INVALIDPARAMERR;
    KeyHandleNode *key = nullptr;
    ULONG rv = skfCmdECCExportSessionKey(conOf(hContainer), ulAlgId, pPubKey, pData, &key);
    if (rv == SAR_OK) *phSessionKey = key;
    LOGI("[SKF_ECCExportSessionKey]hCon:%#X,AlgID:%#X,hSession:%#X,rv:%#X", H(hContainer), ulAlgId, H(key), rv);
    return rv;
}

ULONG SKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText, ULONG ulPlainTextLen,
                        PECCCIPHERBLOB pCipherText) {
    if (!pECCPubKeyBlob || !pbPlainText || !pCipherText) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdExtECCEncrypt(devOf(hDev), pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText);
    LOGI("SKF_ExtECCEncrypt:%#X", rv);
    return rv;
}

ULONG SKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                        ULONG *pulPlainTextLen) {
    if (!pECCPriKeyBlob || !pCipherText || !pulPlainTextLen) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdExtECCDecrypt(devOf(hDev), pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen);
    LOGI("SKF_ExtECCDecrypt:%#X", rv);
    return rv;
}

// Signs with a private key supplied by the caller, whereas SKF_ECCSignData names a container and
// uses the key inside it.
ULONG SKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen,
                     PECCSIGNATUREBLOB pSignature) {
    if (!pECCPriKeyBlob || !pbData || !pSignature) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdExtECCSign(devOf(hDev), pECCPriKeyBlob, pbData, ulDataLen, pSignature);
    LOGI("[SKF_ExtECCSign]hDev:%#X,len:%u,rv:%#X", H(hDev), ulDataLen, rv);
    return rv;
}

ULONG SKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen,
                       PECCSIGNATUREBLOB pSignature) {
    if (!pECCPubKeyBlob || !pbData || !pSignature) return SAR_INVALIDPARAMERR;
    // Runs the same command as SKF_ECCVerify. The difference lies in the null checks made here, so
    // a change to the verify command affects both exports.
    ULONG rv = skfCmdECCVerify(devOf(hDev), pECCPubKeyBlob, pbData, ulDataLen, pSignature);
    LOGI("SKF_ExtECCVerify:hDev:%#X,rv:%#X", H(hDev), rv);
    return rv;
}

// First step of a key agreement, taken by the initiator. The returned handle keeps this side's
// state and is needed later by SKF_GenerateKeyWithECC; the temporary public key has to be sent to
// the other side together with the ID.
ULONG SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob,
                                       BYTE *pbID, ULONG ulIDLen, HANDLE *phAgreementHandle) {
    if (!pTempECCPubKeyBlob || !pbID || !phAgreementHandle) return SAR_INVALIDPARAMERR;
    AgreementHandleNode *agreement = nullptr;
    ULONG rv = skfCmdGenerateAgreementDataWithECC(conOf(hContainer), ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen,
                                                  &agreement);
    if (rv == SAR_OK) *phAgreementHandle = agreement;
    LOGI("SKF_GenerateAgreementDataWithECC:%#X", rv);
    return rv;
}

// The responder's side does its part in one call: it takes the initiator's permanent and temporary
// public keys and ID, produces its own temporary key for the reply and gets the session key handle
// at once. No agreement handle is needed on this side.
ULONG SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob,
                                             ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen,
                                             BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle) {
    if (!pSponsorECCPubKeyBlob || !pSponsorTempECCPubKeyBlob || !pTempECCPubKeyBlob || !pbID || !pbSponsorID ||
        !phKeyHandle)
        return SAR_INVALIDPARAMERR;
    KeyHandleNode *key = nullptr;
    ULONG rv = skfCmdGenerateAgreementDataAndKeyWithECC(conOf(hContainer), ulAlgId, pSponsorECCPubKeyBlob,
                                                        pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen,
                                                        pbSponsorID, ulSponsorIDLen, &key);
    if (rv == SAR_OK) *phKeyHandle = key;
    LOGI("SKF_GenerateAgreementDataAndKeyWithECC:%#X", rv);
    return rv;
}

ULONG SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob,
                             ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phKeyHandle) {
    if (!pECCPubKeyBlob || !phKeyHandle) return SAR_INVALIDPARAMERR;
    LOGI("SKF_GenerateKeyWithECC:Handle:%#X", H(hAgreementHandle));
    KeyHandleNode *key = nullptr;
    // Last step for the initiator. The handle must come from SKF_GenerateAgreementDataWithECC; the
    // cast does not check it. The other side's keys and ID complete the agreement, and the result
    // is a separate key handle.
    ULONG rv = skfCmdGenerateKeyWithECC(static_cast<AgreementHandleNode *>(hAgreementHandle), pECCPubKeyBlob,
                                        pTempECCPubKeyBlob, pbID, ulIDLen, &key);
    if (rv == SAR_OK) *phKeyHandle = key;
    LOGI("SKF_GenerateKeyWithECC:%#X,KeyHandle:%#X", rv, H(key));
    return rv;
}

// The buffer is plain bytes because the structure written to it depends on the container's key
// type; see SKF_GetContainerType.
ULONG SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen) {
    if (!pbBlob || !pulBlobLen) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdExportPublicKey(conOf(hContainer), bSignFlag, pbBlob, pulBlobLen);
    LOGI("[SKF_ExportPublicKey]hCon:%#X,len:%X,rv:%#X", H(hContainer), *pulBlobLen, rv);
    return rv;
}

ULONG SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey) {
    if (!pbWrapedData || !phKey) return SAR_INVALIDPARAMERR;
    KeyHandleNode *key = nullptr;
    ULONG rv = skfCmdImportSessionKey(conOf(hContainer), ulAlgId, pbWrapedData, ulWrapedLen, &key);
    if (rv == SAR_OK) *phKey = key;
    LOGI("[SKF_ImportSessionKey]hCon:%#X,AlgId:%#X,hKey:%#X,rv:%#X", H(hContainer), ulAlgId, H(key), rv);
    return rv;
}

// The call carries no key length, so pbKey must hold as many bytes as the algorithm in ulAlgID
// uses. The key bytes stay out of the log.
ULONG SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey) {
    if (!pbKey || !phKey) return SAR_INVALIDPARAMERR;
    KeyHandleNode *key = nullptr;
    ULONG rv = skfCmdSetSymmKey(devOf(hDev), pbKey, ulAlgID, &key);
    if (rv == SAR_OK) *phKey = key;
    LOGI("[SKF_SetSymmKey]hDev:%#X, AlgID:%#X,hKey:%#X, rv:%#X", H(hDev), ulAlgID, H(key), rv);
    return rv;
}

// Sets up the cipher state behind the key handle. Data then goes either through one SKF_Encrypt
// call or through a series of SKF_EncryptUpdate calls closed by SKF_EncryptFinal. The parameters
// come by value, so the caller's structure is not changed.
ULONG SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    ULONG rv = skfCmdEncryptInit(keyOf(hKey), EncryptParam);
    LOGI("[SKF_EncryptInit]hKey:%#X, PaddingType:%#X,rv:%#X", H(hKey), EncryptParam.PaddingType, rv);
    return rv;
}

ULONG SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen) {
    if (!pbData || !pbEncryptedData || !pulEncryptedLen) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdEncrypt(keyOf(hKey), pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
    LOGI("[SKF_Encrypt]hKey:%#X,datalen:%u,enLen:%u,rv:%#X", H(hKey), ulDataLen, *pulEncryptedLen, rv);
    return rv;
}

ULONG SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen) {
    if (!pbData || !pbEncryptedData || !pulEncryptedLen) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdEncryptUpdate(keyOf(hKey), pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
    LOGI("[SKF_EncryptUpdate]hKey:%#X, ulDataLen:%u, enlen:%X,rv:%#X", H(hKey), ulDataLen, *pulEncryptedLen, rv);
    return rv;
}

// Ends a series of updates and delivers what is still held back, such as the last padded block.
// The output pointer is passed on unchecked; the length is required, as the log reads it.
ULONG SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen) {
    if (!pulEncryptedDataLen) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdEncryptFinal(keyOf(hKey), pbEncryptedData, pulEncryptedDataLen);
    LOGI("[SKF_EncryptFinal]hKey:%#X, enlen:%u, rv:%#X", H(hKey), *pulEncryptedDataLen, rv);
    return rv;
}

ULONG SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    ULONG rv = skfCmdDecryptInit(keyOf(hKey), DecryptParam);
    LOGI("[SKF_DecryptInit]hKey:%#X,PaddingType:%#X,rv:%X", H(hKey), DecryptParam.PaddingType, rv);
    return rv;
}

ULONG SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen) {
    if (!pulDataLen) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdDecrypt(keyOf(hKey), pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
    LOGI("[SKF_Decrypt]hKey:%#X, enLen:%u, decLen:%u, rv:%#X", H(hKey), ulEncryptedLen, *pulDataLen, rv);
    return rv;
}

ULONG SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen) {
    if (!pbEncryptedData || !pbData || !pulDataLen) return SAR_INVALIDPARAMERR;
    // The output buffer must be at least as large as the input: 32 encrypted bytes with room for
    // 16 give SAR_BUFFER_TOO_SMALL. The command is not called in that case, so the cipher state
    // has not moved and the same block can be passed again with a larger buffer.
    ULONG rv = *pulDataLen < ulEncryptedLen
                   ? SAR_BUFFER_TOO_SMALL
                   : skfCmdDecryptUpdate(keyOf(hKey), pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
    LOGI("[SKF_DecryptUpdate]hKey:%#X,enData len:%X, out data len:%u, rv:%#X", H(hKey), ulEncryptedLen, *pulDataLen,
         rv);
    return rv;
}

ULONG SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen) {
    if (!pulDecryptedDataLen) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdDecryptFinal(keyOf(hKey), pbDecryptedData, pulDecryptedDataLen);
    LOGI("[SKF_DecryptFinal]hKey:%#X, decLen:%u, rv:%#X", H(hKey), *pulDecryptedDataLen, rv);
    return rv;
}

// The public key and ID are forwarded without a null check, because a plain digest has no use for
// them; they matter when SM3 prepares data for an SM2 signature. The returned handle carries the
// running state for the other digest exports.
ULONG SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, unsigned char *pucID, ULONG ulIDLen,
                     HANDLE *phHash) {
    if (!phHash) return SAR_INVALIDPARAMERR;
    HashHandleNode *hash = nullptr;
    ULONG rv = skfCmdDigestInit(devOf(hDev), ulAlgID, pPubKey, pucID, ulIDLen, &hash);
    if (rv == SAR_OK) *phHash = hash;
    LOGI("[SKF_DigestInit]hDev:%#X,ulAlgID:%#X,rv:%#X", H(hDev), ulAlgID, rv);
    return rv;
}

ULONG SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen) {
    if (!pulHashLen) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdDigest(static_cast<HashHandleNode *>(hHash), pbData, ulDataLen, pbHashData, pulHashLen);
    LOGI("[SKF_Digest]hHash:%#X,DataLen:%X,rv:%#X", H(hHash), ulDataLen, rv);
    return rv;
}

// Can be called repeatedly between SKF_DigestInit and SKF_DigestFinal; the pieces must arrive in
// order, since the state behind the handle takes them as one stream.
ULONG SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen) {
    ULONG rv = skfCmdDigestUpdate(static_cast<HashHandleNode *>(hHash), pbData, ulDataLen);
    LOGI("[SKF_DigestUpdate]hHash:%#X,ulDataLen:%u,rv:%#X", H(hHash), ulDataLen, rv);
    return rv;
}

ULONG SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen) {
    if (!pulHashLen) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdDigestFinal(static_cast<HashHandleNode *>(hHash), pHashData, pulHashLen);
    LOGI("[SKF_DigestFinal]hHash:%#X,DataLen:%u,rv:%#X", H(hHash), *pulHashLen, rv);
    return rv;
}

// Starts from a key handle but returns a separate MAC handle. SKF_Mac, SKF_MacUpdate and
// SKF_MacFinal expect that second one; the key handle is of another type and must not be passed to
// them.
ULONG SKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac) {
    if (!phMac) return SAR_INVALIDPARAMERR;
    MacHandleNode *mac = nullptr;
    ULONG rv = skfCmdMacInit(keyOf(hKey), pMacParam, &mac);
    if (rv == SAR_OK) *phMac = mac;
    LOGI("[SKF_MacInit]hKey:%#X,phMac:%#X,rv:%#X ", H(hKey), H(mac), rv);
    return rv;
}

ULONG SKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen) {
    if (!pulMacLen) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdMac(macOf(hMac), pbData, ulDataLen, pbMacData, pulMacLen);
    LOGI("[SKF_Mac]hMac:%#X, ulDataLen:%u, MacLen:%X,rv:%#X ", H(hMac), ulDataLen, *pulMacLen, rv);
    return rv;
}

ULONG SKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen) {
    ULONG rv = skfCmdMacUpdate(macOf(hMac), pbData, ulDataLen);
    LOGI("[SKF_MacUpdate]hMac:%#X,ulDataLen:%u,rv:%#X ", H(hMac), ulDataLen, rv);
    return rv;
}

ULONG SKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen) {
    if (!pulMacDataLen) return SAR_INVALIDPARAMERR;
    ULONG rv = skfCmdMacFinal(macOf(hMac), pbMacData, pulMacDataLen);
    LOGI("[SKF_MacFinal]hMac:%#X,MacLen:%X,rv:%#X ", H(hMac), *pulMacDataLen, rv);
    return rv;
}

// The handle is passed on without a cast, so the command layer has to work out its kind.
// Application handles belong in SKF_CloseApplication and device handles in SKF_DisConnectDev,
// because those also clean up the node that refers to them; this export does not.
ULONG SKF_CloseHandle(HANDLE hHandle) {
    ULONG rv = skfCmdCloseHandle(hHandle);
    LOGI("[SKF_CloseHandle]in:%#X,rv:%#X", H(hHandle), rv);
    return rv;
}

// ---------------------------------------------------------------- extensions

ULONG SKF_SaveDynamicInfo(DEVHANDLE hDev, char *key, uint8_t keyLen, unsigned char *value, uint8_t valueLen) {
    // An empty key would leave its slot all zero: the next new key would take that slot over.
    if (!key || !value || keyLen >= kKeySlot || keyLen == 0) return SAR_INVALIDPARAMERR;
    // Zeroed so that a store shorter than the head, such as one just created and still empty,
    // reads as count 0 with free key slots.
    uint8_t head[kHeadSize] = {};
    // The whole 256-byte slot is written each time, so a 10-byte value that replaces a 200-byte
    // one is followed by 246 zeros and nothing of the old value remains. valueLen is 8 bits wide
    // and at most 255, so it fits the slot.
    uint8_t slotValue[kValueSlot] = {};
    ApiGuard guard;
    VolumeLock volume(devOf(hDev));
    DevNode *node = findNodeByhDev(hDev);
    if (!node) {
        LOGI("SKF_SaveDynamicInfo:do not find dev node hDev   :%#X", H(hDev));
        return SAR_FAIL;
    }
    char drive[4];
    selectDrive(node, drive);
    LOGI("[SKF_SaveDynamicInfo]key:%.*s keylen:%d,valuelen:%d, device:%s,drv:%s ", int(keyLen), key, int(keyLen),
         int(valueLen), node->devName, drive);
    uint32_t got = 0;
    ULONG rv = readDynamicInfoFile(kDynamicInfoFile, 0, kHeadSize, head, &got);
    // Only a missing file leads to a new store. After other read errors the call stops, because
    // creating the file then would wipe keys that may still be there.
    if (rv == SAR_FILE_NOT_EXIST) {
        LOGW("[SKF_SaveDynamicInfo]Dynamic info file does not exist,now create it!");
        if (createDynamicInfoFile() != 0) {
            LOGE("[SKF_SaveDynamicInfo] create Dynamic info file failed!");
            return SAR_FILEERR;
        }
        std::memset(head, 0, sizeof head);
    } else if (rv != SAR_OK) {
        LOGE("[SKF_SaveDynamicInfo] read dynamic info file failed");
        return rv;
    }
    int count = storedKeyCount(head);
    if (count >= kMaxKeys) {
        LOGE("[SKF_SaveDynamicInfo] key num over limit:%d", count);
        return SAR_NO_ROOM;
    }
    std::memcpy(slotValue, value, valueLen);
    // First looks for the key among the stored ones. A match rewrites just its value slot, for key
    // 2 the 256 bytes from 1024 + 256 * 2 = 1536; the head with the count and the keys stays
    // untouched.
    for (int i = 0; i < count; ++i) {
        if (!slotHolds(head + kKeySlot + kKeySlot * i, key, keyLen)) continue;
        rv = writeDynamicInfoFile(drive, kDynamicInfoFile, kHeadSize + kValueSlot * i, slotValue, kValueSlot);
        if (rv == SAR_OK) LOGI("[SKF_SaveDynamicInfo]update dynamic info succ, keylen:%u,valuelen:%u", keyLen, valueLen);
        LOGI("[SKF_SaveDynamicInfo] update dynamic info end ,rv:%#X", rv);
        return rv;
    }
    int slot = -1;
    // Among the first count + 1 slots one must be free if the count is right: with 3 keys in slots
    // 0 to 2, slot 3 is taken. Going no further matters because searches look only at the first
    // count slots, and a key stored beyond them would not be found.
    for (int j = 0; j <= count && j < kMaxKeys; ++j)
        if (slotFree(head + kKeySlot + kKeySlot * j)) {
            slot = j;
            break;
        }
    // Reached when more slots are filled than the count says. Refusing keeps an existing key from
    // being overwritten.
    if (slot < 0) return SAR_NO_ROOM;
    // Clears the old digits first, so the new number is followed by zeros up to the end of its
    // piece, the form storedKeyCount expects.
    std::memset(head, 0, kKeySlot);
    snprintf(reinterpret_cast<char *>(head), kKeySlot, "%d", count + 1);
    // The slot was all zero and keyLen is at most 63, so at least one zero follows the key.
    // slotHolds depends on that to tell a key from a longer one with the same beginning.
    std::memcpy(head + kKeySlot + kKeySlot * slot, key, keyLen);
    // The full head goes out before the value. In a new store this brings the file to 1024 bytes,
    // so the first value slot then starts exactly at the end of the file. If this write fails, the
    // value is not written.
    rv = writeDynamicInfoFile(drive, kDynamicInfoFile, 0, head, kHeadSize);
    LOGI("[SKF_SaveDynamicInfo]Save dynamic key info end,rv:%#X, KeyLen:%u ", rv, keyLen);
    if (rv != SAR_OK) return rv;
    rv = writeDynamicInfoFile(drive, kDynamicInfoFile, kHeadSize + kValueSlot * slot, slotValue, kValueSlot);
    LOGI("[SKF_SaveDynamicInfo]Save dynamic value info end,rv:%#X,Valuelen:%u, i:%d", rv, valueLen, slot);
    return rv;
}

// Looks up a key as SKF_SaveDynamicInfo stores it and copies its whole value slot. The caller's
// buffer must have room for 256 bytes whatever the value's real length; the length is not
// returned, so the caller sees the value followed by its padding zeros.
ULONG SKF_GetDynamicInfo(DEVHANDLE hDev, char *key, uint8_t keyLen, unsigned char *value) {
    if (!key || !value || keyLen >= kKeySlot || keyLen == 0) return SAR_INVALIDPARAMERR;
    uint8_t head[kHeadSize] = {};
    ApiGuard guard;
    VolumeLock volume(devOf(hDev));
    LOGI("SKF_GetDynamicInfo:Input hDev:%#X,keylen:%d", H(hDev), int(keyLen));
    DevNode *node = findNodeByhDev(hDev);
    if (!node) {
        LOGI("SKF_GetDynamicInfo:do not find dev node hDev:%#X", H(hDev));
        return SAR_FAIL;
    }
    char drive[4];
    selectDrive(node, drive);
    LOGD("SKF_GetDynamicInfo:Key:%.*s,keylen:%d,drvnum:%s ", int(keyLen), key, int(keyLen), drive);
    uint32_t got = 0;
    ULONG rv = readDynamicInfoFile(kDynamicInfoFile, 0, kHeadSize, head, &got);
    if (rv != SAR_OK) {
        LOGE("[SKF_GetDynamicInfo]read head info failed");
        return rv;
    }
    int count = storedKeyCount(head);
    // 15 keys are a full but valid store, so only larger counts are refused. The limit also keeps
    // the search inside the head buffer, whose last key slot covers bytes 960 to 1023.
    if (count > kMaxKeys) {
        LOGE("[SKF_GetDynamicInfo]key num[%d] over limit!", count);
        return SAR_FILEERR;
    }
    for (int i = 0; i < count; ++i) {
        if (!slotHolds(head + kKeySlot + kKeySlot * i, key, keyLen)) continue;
        rv = readDynamicInfoFile(kDynamicInfoFile, kHeadSize + kValueSlot * i, kValueSlot, value, &got);
        LOGI("[SKF_GetDynamicInfo]Get key value ,rv:%#X", rv);
        return rv;
    }
    // An unknown key ends in SAR_FAIL, while a store that was not created yet has already returned
    // SAR_FILE_NOT_EXIST from the read above.
    LOGE("[SKF_GetDynamicInfo]Do not find key");
    return SAR_FAIL;
}

ULONG SKF_DeleteDynamicFile(DEVHANDLE hDev, char *name) {
    if (!name) return SAR_INVALIDPARAMERR;
    ApiGuard guard;
    VolumeLock volume(devOf(hDev));
    DevNode *node = findNodeByhDev(hDev);
    if (!node) {
        LOGI("SKF_DeleteDynamicFile:do not find dev node hDev:%#X", H(hDev));
        return SAR_FAIL;
    }
    char drive[4];
    selectDrive(node, drive);
    // The name is used as given, without an application prefix, and must lie in the root of this
    // token's volume. If it is DynamicInfo.txt, all stored keys go with it, and the next
    // SKF_SaveDynamicInfo starts a new store.
    FRESULT res = isLocalName(name) ? f_unlink(name) : FR_INVALID_NAME;
    if (res != FR_OK) {
        LOGE("[SKF_DeleteDynamicFile] f_unlink file %s failed:%d, drv:%d, device:%s", name, int(res), int(node->drv),
             node->devName);
        return SAR_FILEERR;
    }
    LOGI("delete file %s succ,drv:%d,device:%s", name, int(node->drv), node->devName);
    return SAR_OK;
}

ULONG SKF_SetLogPath(char *dir) {
    if (!dir) return SAR_INVALIDPARAMERR;
    ApiGuard guard;
    // The directory takes effect only while the log is not running. SKF_EnumDev also starts the
    // log, so this export has to be called before it; later calls return SAR_OK and change
    // nothing.
    if (!g_logStarted.load()) {
        // The path must be set before log_init, which starts the log. If the start fails, the flag
        // stays 0 and a later call can try another directory.
        log_set_path(dir);
        if (log_init() != 0) return SAR_FAIL;
        g_logStarted = 1;
        LOGI("PelkoUKey SDK init succ, Version:%s,subVersion:%s, compile data:%s, time:%s ", kVersion, kSubVersion,
             __DATE__, __TIME__);
    }
    return SAR_OK;
}

}  // extern "C"

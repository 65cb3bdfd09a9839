/*
 * Keeps the open handles of devices, applications, containers, keys, MACs and agreements in lists,
 * and carries the frames and sector transfers to the token. A handle is the address of a list
 * record: functions look it up under the list's mutex before reading it, and mostly hand out
 * copies or single fields. Records refer to their parents by plain pointers, which are checked
 * against the parent's list again when used. Command code builds a frame with skfFrameHeader,
 * sends it with skfSendFrame and judges the status word itself. Key lookups hold g_keyMutex while
 * taking g_appMutex or g_conMutex, so code holding one of those two must not take g_keyMutex.
 */
#include "skf_registry.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "skf.h"

namespace pelko {

namespace {

// Guards the device list and the fields of its records. The other lists have the same arrangement,
// with new records put at the front.
std::mutex g_devMutex;
std::vector<DevHandleNode *> g_devs;
std::mutex g_appMutex;
std::vector<AppHandleNode *> g_apps;
std::mutex g_conMutex;
std::vector<ConHandleNode *> g_cons;
std::mutex g_keyMutex;
std::vector<KeyHandleNode *> g_keys;
std::vector<MacHandleNode *> g_macs;  // under g_keyMutex
std::mutex g_agreementMutex;
std::vector<AgreementHandleNode *> g_agreements;

// The two prefixes keep the API lock and the device lock of one token apart, though both names are
// built from the same device name.
const char kApiLockPrefix[] = "WQO_API_MUTEX_8407_F1909007FCA6_";
const char kDevLockPrefix[] = "WQO_DEV_MUTEX_B7C3_D4F020D82FC7_";

template <typename T>
bool contains(const std::vector<T *> &list, const void *p) {
    return std::find(list.begin(), list.end(), p) != list.end();
}

template <typename T>
T *findIn(const std::vector<T *> &list, const void *p) {
    // Compares addresses without following p, so a closed or foreign handle can be looked up. The
    // pointer found may be used only while the list's mutex is held.
    auto it = std::find(list.begin(), list.end(), p);
    return it == list.end() ? nullptr : *it;
}

}  // namespace

// Turns transport codes into SAR codes. Since 0 becomes SAR_OK, a result can be passed through
// without testing it first; codes not listed end as SAR_FAIL.
uint32_t ukeyMapTransportError(uint32_t code) {
    switch (code) {
    case 0: return SAR_OK;
    case 0x0F000001:
    case 0x0F000014:
    case 0x0F000015: return SAR_INVALIDPARAMERR;
    case 0x0F000002: return SAR_UNKNOWNERR;
    case 0x0F000003: return SAR_MEMORYERR;
    case 0x0F000004: return SAR_BUFFER_TOO_SMALL;
    case 0x0F000009: return SAR_INDATAERR;
    case 0x0F00000A: return SAR_INDATALENERR;
    case 0x0F00000B: return SAR_NOTSUPPORTYETERR;
    case 0x0F000016: return SAR_USER_NOT_LOGGED_IN;
    default: return SAR_FAIL;
    }
}

// Shared reading of status words. The retry count is written just for the wrong-PIN words handled
// at the end, so callers should set it beforehand.
uint32_t skfMapCommonStatus(uint16_t sw, uint32_t *retry) {
    switch (sw) {
    case 0x9000: return SAR_OK;
    case 0x6982: return SAR_USER_NOT_LOGGED_IN;
    case 0x6983: return SAR_PIN_LOCKED;
    case 0x6984: return SAR_FAIL;
    case 0x6986: return SAR_INVALIDPARAMERR;
    case 0x6A84: return SAR_NO_ROOM;
    case 0x6A88:
    case 0x6A8B: return SAR_APPLICATION_NOT_EXISTS;
    case 0x6A89: return SAR_APPLICATION_EXISTS;
    case 0x6A91: return SAR_FILE_NOT_EXIST;
    case 0x6A92:
    case 0x6E02: return SAR_FILE_ALREADY_EXIST;
    default: break;
    }
    // The low four bits carry the remaining tries. 0x63C3 gives SAR_PIN_INCORRECT with 3 tries
    // left, while 0x63C0 gives 0 and is reported as a locked PIN.
    if ((sw & 0x63C0) == 0x63C0) {
        uint32_t n = sw & 0x0F;
        if (retry) *retry = n;
        return n > 0 ? SAR_PIN_INCORRECT : SAR_PIN_LOCKED;
    }
    return SAR_FAIL;
}

// Writes the seven bytes before the data and returns 7, the place where the data begins. The frame
// must have room for them.
size_t skfFrameHeader(uint8_t *frame, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2, uint16_t dataLength) {
    frame[0] = cla;
    frame[1] = ins;
    frame[2] = p1;
    frame[3] = p2;
    // A zero byte announces the two-byte length form, so 44 data bytes are written as 00 00 2C.
    frame[4] = 0x00;
    frame[5] = uint8_t(dataLength >> 8);
    frame[6] = uint8_t(dataLength);
    return 7;
}

// Sends one frame and splits the reply into data and status word. A return of 0 says that the
// exchange worked, not that the token agreed, so the caller still has to check answer->sw.
uint32_t skfSendFrame(UkeyTransportNode *t, const uint8_t *frame, size_t length, CmdAnswer *answer) {
    uint32_t rc = ukeyCheckTransport(t);
    if (rc != 0) return ukeyMapTransportError(rc);
    // A fresh buffer per exchange. Reusing an answer frees its earlier reply, and pointers into
    // that reply with it.
    answer->buffer.reset(new (std::nothrow) uint8_t[kUkeyBufferSize]);
    if (!answer->buffer) return ukeyMapTransportError(UKEY_ERR_MEMORY);
    uint32_t len = kUkeyBufferSize;
    rc = ukeyTransmit(t, frame, length, answer->buffer.get(), &len);
    // Two status bytes are the least a reply can have. Without this check, len - 2 below would
    // wrap round for a shorter one.
    if (rc == 0 && (len < 2 || len - 2 > 8192)) rc = UKEY_ERR_BUFFER;
    if (rc != 0) return ukeyMapTransportError(rc);
    answer->dataLength = len - 2;
    // The status word is the last two bytes, high byte first. A reply of 14 bytes has 12 data
    // bytes, and an ending of 90 00 reads as 0x9000.
    answer->sw = uint16_t((answer->buffer[len - 2] << 8) | answer->buffer[len - 1]);
    return 0;
}

// Spaces become underscores, so "My Key" is locked as "My_Key" after the prefix. skfDevLockName
// keeps the name as it is.
std::string skfApiLockName(const char *deviceName) {
    std::string name = deviceName;
    std::replace(name.begin(), name.end(), ' ', '_');
    return kApiLockPrefix + name;
}

std::string skfDevLockName(const char *deviceName) { return kDevLockPrefix + std::string(deviceName); }

// Acquires the API lock pair that belongs to a device. The name is copied out first so that
// g_devMutex is free again while acquireLockPair runs; pair stays null when the device is not
// listed.
uint32_t skfCmdDevMutexName(DevHandleNode *dev, UkeyLockPair **pair) {
    *pair = nullptr;
    char name[256];
    {
        std::lock_guard<std::mutex> lock(g_devMutex);
        DevHandleNode *d = findIn(g_devs, dev);
        if (!d) return SAR_FAIL;
        std::memcpy(name, d->name, sizeof name);
    }
    // The copy takes all 256 bytes of the field, so the end of the string is set here instead of
    // relying on the record.
    name[255] = '\0';
    return acquireLockPair(skfApiLockName(name), pair);
}

uint32_t skfCmdAppMutexName(AppHandleNode *app, UkeyLockPair **pair) {
    *pair = nullptr;
    DevHandleNode *dev;
    {
        std::lock_guard<std::mutex> lock(g_appMutex);
        AppHandleNode *a = findIn(g_apps, app);
        if (!a) return SAR_FAIL;
        dev = a->device;
    }
    // The application list is unlocked by now. The device pointer is merely looked up again there,
    // so a device closed in between gives SAR_FAIL.
    return skfCmdDevMutexName(dev, pair);
}

// Adds a device record that takes over the transport; skfDevRemove releases it. When this fails,
// the transport still belongs to the caller.
uint32_t skfDevAdd(UkeyTransportNode *t, const char *name, DevHandleNode **out) {
    auto *d = new (std::nothrow) DevHandleNode();
    if (!d) return SAR_FAIL;
    d->transport = t;
    // With a name that fills the field, strncpy writes no terminator. The last byte is left out of
    // the copy and has to be zero from the start.
    std::strncpy(d->name, name, sizeof d->name - 1);
    // The limit that skfDevGetMaxData reports, by which the hash and random commands cut their
    // data.
    d->maxData = 2000;
    std::lock_guard<std::mutex> lock(g_devMutex);
    g_devs.insert(g_devs.begin(), d);
    *out = d;
    return 0;
}

// Tells the state at the moment of the call; the device can be removed once the mutex is released.
bool skfDevKnown(DevHandleNode *dev) {
    std::lock_guard<std::mutex> lock(g_devMutex);
    return contains(g_devs, dev);
}

// Lends the transport without passing on ownership. It must not be used after skfDevRemove has
// released it.
uint32_t skfDevGetTransport(DevHandleNode *dev, UkeyTransportNode **t) {
    std::lock_guard<std::mutex> lock(g_devMutex);
    DevHandleNode *d = findIn(g_devs, dev);
    if (!d) return SAR_INVALIDPARAMERR;
    *t = d->transport;
    return 0;
}

// Copies the whole field, so the caller's array needs room for 256 bytes even when the name is
// short.
uint32_t skfDevGetName(DevHandleNode *dev, char name[256]) {
    std::lock_guard<std::mutex> lock(g_devMutex);
    DevHandleNode *d = findIn(g_devs, dev);
    if (!d) return SAR_INVALIDPARAMERR;
    std::memcpy(name, d->name, 256);
    return 0;
}

uint32_t skfDevGetMaxData(DevHandleNode *dev, uint32_t *maxData) {
    std::lock_guard<std::mutex> lock(g_devMutex);
    DevHandleNode *d = findIn(g_devs, dev);
    if (!d) return SAR_INVALIDHANDLEERR;
    *maxData = d->maxData;
    return 0;
}

uint32_t skfDevGetGeometry(DevHandleNode *dev, uint32_t *sectorCount, uint32_t *sectorSize) {
    std::lock_guard<std::mutex> lock(g_devMutex);
    DevHandleNode *d = findIn(g_devs, dev);
    if (!d) return SAR_INVALIDPARAMERR;
    *sectorCount = d->sectorCount;
    *sectorSize = d->sectorSize;
    return 0;
}

// Both values change under one lock, so skfDevGetGeometry cannot return the count of one setting
// with the sector size of another.
uint32_t skfDevSetGeometry(DevHandleNode *dev, uint32_t sectorCount, uint32_t sectorSize) {
    std::lock_guard<std::mutex> lock(g_devMutex);
    DevHandleNode *d = findIn(g_devs, dev);
    if (!d) return SAR_INVALIDPARAMERR;
    d->sectorCount = sectorCount;
    d->sectorSize = sectorSize;
    return 0;
}

// Stores the pointer over the one already there without releasing it. A pair still in use has to
// be fetched with skfDevTakeLock first.
uint32_t skfDevSetLock(DevHandleNode *dev, UkeyLockPair *pair) {
    std::lock_guard<std::mutex> lock(g_devMutex);
    DevHandleNode *d = findIn(g_devs, dev);
    if (!d) return SAR_INVALIDPARAMERR;
    d->devLock = pair;
    return 0;
}

uint32_t skfDevTakeLock(DevHandleNode *dev, UkeyLockPair **pair) {
    std::lock_guard<std::mutex> lock(g_devMutex);
    DevHandleNode *d = findIn(g_devs, dev);
    if (!d) return SAR_INVALIDPARAMERR;
    *pair = d->devLock;
    // Clearing the field hands the pair over: of two threads closing the same device one gets the
    // pair and the other a null pointer, so it is not released twice.
    d->devLock = nullptr;
    return 0;
}

// Unlinks the record under the lock and tears it down outside it. Once unlinked, no lookup finds
// the device, and just the thread that erased it goes on to free it. Applications, containers,
// keys and hashes of the device stay listed and keep its old address, so that address may be
// looked up but not followed.
uint32_t skfDevRemove(DevHandleNode *dev) {
    DevHandleNode *d;
    {
        std::lock_guard<std::mutex> lock(g_devMutex);
        auto it = std::find(g_devs.begin(), g_devs.end(), dev);
        if (it == g_devs.end()) return SAR_INVALIDPARAMERR;
        d = *it;
        g_devs.erase(it);
    }
    ukeyReleaseTransport(d->transport);
    delete d;
    return 0;
}

uint32_t skfAppListAdd(DevHandleNode *dev, const AppRecord &record, AppHandleNode **out) {
    auto *a = new (std::nothrow) AppHandleNode();
    if (!a) return SAR_MEMORYERR;
    // The cast copies the AppRecord part alone. The device is set after it, so the dev argument is
    // the value that stays.
    static_cast<AppRecord &>(*a) = record;
    a->device = dev;
    std::lock_guard<std::mutex> lock(g_appMutex);
    g_apps.insert(g_apps.begin(), a);
    *out = a;
    return 0;
}

uint32_t skfAppListGet(AppHandleNode *app, AppRecord *copy) {
    std::lock_guard<std::mutex> lock(g_appMutex);
    AppHandleNode *a = findIn(g_apps, app);
    if (!a) return SAR_UNKNOWNERR;
    *copy = *a;
    return 0;
}

// Removes an application and, if wanted, returns its last contents, which the caller may still
// need for closing it on the token. After the unlinking this thread alone owns the record, so
// copying and freeing need no lock.
uint32_t skfAppListRemove(AppHandleNode *app, AppRecord *copy) {
    AppHandleNode *a;
    {
        std::lock_guard<std::mutex> lock(g_appMutex);
        auto it = std::find(g_apps.begin(), g_apps.end(), app);
        if (it == g_apps.end()) return SAR_INVALIDPARAMERR;
        a = *it;
        g_apps.erase(it);
    }
    if (copy) *copy = *a;
    delete a;
    return 0;
}

// Drops all handles of the named application on this device, since the same application can be
// open several times. Containers and keys are left in their lists.
void skfAppListRemoveByName(DevHandleNode *dev, const char *name) {
    if (!name) return;
    std::lock_guard<std::mutex> lock(g_appMutex);
    for (auto it = g_apps.begin(); it != g_apps.end();) {
        // The comparison stops at the size of the field, so a name that fills it without a
        // terminator is not read beyond its end.
        if ((*it)->device == dev && std::strncmp((*it)->name, name, sizeof(AppRecord::name)) == 0) {
            delete *it;
            // erase returns the next element, so the iterator is not advanced again after a
            // removal.
            it = g_apps.erase(it);
        } else {
            ++it;
        }
    }
}

uint32_t skfConListAdd(AppHandleNode *app, const ConRecord &record, ConHandleNode **out) {
    {
        // The parent has to be open already. Its lock is dropped before g_conMutex is taken, so
        // the two are not nested.
        std::lock_guard<std::mutex> lock(g_appMutex);
        if (!contains(g_apps, app)) return SAR_INVALIDPARAMERR;
    }
    auto *c = new (std::nothrow) ConHandleNode();
    if (!c) return SAR_MEMORYERR;
    static_cast<ConRecord &>(*c) = record;
    std::lock_guard<std::mutex> lock(g_conMutex);
    g_cons.insert(g_cons.begin(), c);
    *out = c;
    return 0;
}

uint32_t skfConListGet(ConHandleNode *con, ConRecord *copy) {
    if (!con) return SAR_INVALIDPARAMERR;
    std::lock_guard<std::mutex> lock(g_conMutex);
    ConHandleNode *c = findIn(g_cons, con);
    if (!c) return SAR_INVALIDPARAMERR;
    *copy = *c;
    return 0;
}

// Works like skfAppListRemove: unlinked under the lock, then copied and freed outside it.
uint32_t skfConListRemove(ConHandleNode *con, ConRecord *copy) {
    ConHandleNode *c;
    {
        std::lock_guard<std::mutex> lock(g_conMutex);
        auto it = std::find(g_cons.begin(), g_cons.end(), con);
        if (it == g_cons.end()) return SAR_INVALIDPARAMERR;
        c = *it;
        g_cons.erase(it);
    }
    if (copy) *copy = *c;
    delete c;
    return 0;
}

// Changes a container record in place. The change runs with g_conMutex held, and a std::mutex
// cannot be locked twice by one thread, so it must not call the container functions or look up a
// key with parentCheck 1.
uint32_t skfConListUpdate(ConHandleNode *con, const std::function<void(ConRecord &)> &change) {
    std::lock_guard<std::mutex> lock(g_conMutex);
    ConHandleNode *c = findIn(g_cons, con);
    if (!c) return SAR_INVALIDPARAMERR;
    change(*c);
    return 0;
}

namespace {
// Container names are unique only within an application, so the device and the application name
// have to match too. The caller must hold g_conMutex and pass names that are not null.
bool conMatches(const ConHandleNode *c, DevHandleNode *dev, const char *appName, const char *conName) {
    return c->appCopy.device == dev && std::strncmp(c->name, conName, sizeof(ConRecord::name)) == 0 &&
           std::strncmp(c->appCopy.name, appName, sizeof(AppRecord::name)) == 0;
}
}  // namespace

// Removes a single match and tells whether there was one. New records go to the front, so it is
// the one opened last.
bool skfConListRemoveFirst(DevHandleNode *dev, const char *appName, const char *conName) {
    if (!appName || !conName) return false;
    std::lock_guard<std::mutex> lock(g_conMutex);
    for (auto it = g_cons.begin(); it != g_cons.end(); ++it) {
        if (!conMatches(*it, dev, appName, conName)) continue;
        delete *it;
        g_cons.erase(it);
        // The iterator is invalid after erase; leaving here keeps the loop from using it.
        return true;
    }
    return false;
}

// Same match as skfConListRemoveFirst, but it goes through the whole list and removes all open
// handles of the container.
void skfConListRemoveByName(DevHandleNode *dev, const char *appName, const char *conName) {
    if (!appName || !conName) return;
    std::lock_guard<std::mutex> lock(g_conMutex);
    for (auto it = g_cons.begin(); it != g_cons.end();) {
        if (conMatches(*it, dev, appName, conName)) {
            delete *it;
            it = g_cons.erase(it);
        } else {
            ++it;
        }
    }
}

// Records a session key with its device and parents. With parentCheck 1 later lookups demand that
// the application and the container are still open; other values skip that test. The parents are
// not checked here.
uint32_t skfKeyListAdd(DevHandleNode *dev, UkeyTransportNode *t, uint32_t algId, uint32_t keyId, AppHandleNode *app,
                       ConHandleNode *con, uint8_t parentCheck, KeyHandleNode **out) {
    auto *k = new (std::nothrow) KeyHandleNode();
    if (!k) return SAR_MEMORYERR;
    k->device = dev;
    k->transport = t;
    k->algId = algId;
    k->keyId = keyId;
    k->app = app;
    k->container = con;
    k->parentCheck = parentCheck;
    std::lock_guard<std::mutex> lock(g_keyMutex);
    g_keys.insert(g_keys.begin(), k);
    *out = k;
    return 0;
}

// Returns the asked-for fields of a key; an output the caller does not need may be null. On an
// error none of them is written.
uint32_t skfKeyListGet(KeyHandleNode *key, DevHandleNode **dev, UkeyTransportNode **t, uint32_t *keyId,
                       uint32_t *algId) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    KeyHandleNode *k = findIn(g_keys, key);
    if (!k) return SAR_INVALIDHANDLEERR;
    if (k->parentCheck == 1) {
        {
            // Taken while g_keyMutex is held. Taking them the other way round elsewhere could
            // leave two threads waiting for each other.
            std::lock_guard<std::mutex> appLock(g_appMutex);
            if (!contains(g_apps, k->app)) return SAR_INVALIDPARAMERR;
        }
        std::lock_guard<std::mutex> conLock(g_conMutex);
        // An application that is still open is not enough: the container can be closed on its own,
        // and the key is refused then as well.
        if (!k->container || !contains(g_cons, k->container)) return SAR_INVALIDPARAMERR;
    }
    if (dev) *dev = k->device;
    if (t) *t = k->transport;
    if (keyId) *keyId = k->keyId;
    if (algId) *algId = k->algId;
    return 0;
}

uint32_t skfKeyListRemove(KeyHandleNode *key) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    auto it = std::find(g_keys.begin(), g_keys.end(), key);
    if (it == g_keys.end()) return SAR_INVALIDHANDLEERR;
    delete *it;
    g_keys.erase(it);
    return 0;
}

// Copies and frees the record in one locked step, so of two callers just one receives the key. The
// parents are not checked, so a key can still be closed after its application or container.
uint32_t skfKeyListTake(KeyHandleNode *key, KeyHandleNode *copy) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    auto it = std::find(g_keys.begin(), g_keys.end(), key);
    if (it == g_keys.end()) return SAR_INVALIDHANDLEERR;
    *copy = **it;
    delete *it;
    g_keys.erase(it);
    return 0;
}

uint32_t skfKeySetPadding(KeyHandleNode *key, uint32_t value) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    KeyHandleNode *k = findIn(g_keys, key);
    if (!k) return SAR_INDATALENERR;
    k->padding = value;
    return 0;
}

uint32_t skfKeyGetPadding(KeyHandleNode *key, uint32_t *value) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    KeyHandleNode *k = findIn(g_keys, key);
    if (!k) return SAR_INDATALENERR;
    *value = k->padding;
    return 0;
}

// Keeps the bytes of an unfinished block, 16 at most. A length of 0 empties the remainder without
// touching the stored bytes, so readers have to go by remainderLength.
uint32_t skfKeySetRemainder(KeyHandleNode *key, const uint8_t *bytes, uint32_t length) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    KeyHandleNode *k = findIn(g_keys, key);
    if (!k || length > 16) return SAR_INDATALENERR;
    if (length && bytes) std::memcpy(k->remainder, bytes, length);
    k->remainderLength = length;
    return 0;
}

uint32_t skfKeySetIV(KeyHandleNode *key, const uint8_t *bytes, uint32_t length) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    KeyHandleNode *k = findIn(g_keys, key);
    if (!k) return SAR_INDATALENERR;
    // A null pointer or a length outside 1 to 16 leaves the stored IV as it was, and the call
    // still returns 0.
    if (bytes && length >= 1 && length <= 16) {
        std::memcpy(k->iv, bytes, length);
        k->ivLength = length;
    }
    return 0;
}

uint32_t skfKeyGetIV(KeyHandleNode *key, uint8_t iv[16], uint32_t *length) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    KeyHandleNode *k = findIn(g_keys, key);
    if (!k) return SAR_INDATALENERR;
    // All 16 bytes are copied whatever the stored length, so the target must be that large. The
    // returned length says how many of them count.
    std::memcpy(iv, k->iv, 16);
    *length = k->ivLength;
    return 0;
}

// Hands out the whole record under the same parent rule as skfKeyListGet. The copy does not follow
// later changes of the IV, remainder or padding.
uint32_t skfKeyListCopy(KeyHandleNode *key, KeyHandleNode *copy) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    KeyHandleNode *k = findIn(g_keys, key);
    if (!k) return SAR_INVALIDHANDLEERR;
    if (k->parentCheck == 1) {
        {
            std::lock_guard<std::mutex> appLock(g_appMutex);
            if (!contains(g_apps, k->app)) return SAR_INVALIDPARAMERR;
        }
        std::lock_guard<std::mutex> conLock(g_conMutex);
        if (!k->container || !contains(g_cons, k->container)) return SAR_INVALIDPARAMERR;
    }
    *copy = *k;
    return 0;
}

uint32_t skfKeySetValue(KeyHandleNode *key, const uint8_t *bytes, uint32_t length) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    KeyHandleNode *k = findIn(g_keys, key);
    // The length is checked against the field before anything is written, so a value that is too
    // long leaves the old one in place.
    if (!k || length > sizeof k->keyValue) return SAR_INDATALENERR;
    if (length && bytes) std::memcpy(k->keyValue, bytes, length);
    k->keyValueLength = length;
    return 0;
}

namespace {
// Unlinks a record, runs whileLocked on it with the list still locked, and frees it.
template <typename T>
uint32_t closeIn(std::mutex &m, std::vector<T *> &list, void *p, const std::function<void(const T &)> &whileLocked) {
    std::lock_guard<std::mutex> lock(m);
    auto it = std::find(list.begin(), list.end(), p);
    if (it == list.end()) return SAR_INVALIDHANDLEERR;
    T *record = *it;
    list.erase(it);
    // The callback must not call functions that lock the same list, or the thread would wait for
    // itself. Its reference is valid until it returns, as the record is freed right after.
    whileLocked(*record);
    delete record;
    return 0;
}
}  // namespace

// g_keyMutex also guards the MAC list, so the callback has to keep away from the skfMac functions
// as well as the skfKey ones.
uint32_t skfKeyListClose(void *key, const std::function<void(const KeyHandleNode &)> &whileLocked) {
    return closeIn(g_keyMutex, g_keys, key, whileLocked);
}

// Stores the key's address without checking it. A MAC does not keep its key open, and closing the
// key leaves the MAC listed.
uint32_t skfMacListAdd(KeyHandleNode *key, MacHandleNode **out) {
    auto *m = new (std::nothrow) MacHandleNode{key};
    if (!m) return SAR_MEMORYERR;
    std::lock_guard<std::mutex> lock(g_keyMutex);
    g_macs.insert(g_macs.begin(), m);
    *out = m;
    return 0;
}

// The key returned may have been closed since. Pass it to a lookup such as skfKeyListGet before
// using it.
uint32_t skfMacListGet(MacHandleNode *mac, KeyHandleNode **key) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    MacHandleNode *m = findIn(g_macs, mac);
    if (!m) return SAR_INVALIDHANDLEERR;
    *key = m->key;
    return 0;
}

// Frees the MAC record alone and leaves its key open. False means that the address is not a listed
// MAC.
bool skfMacListRemove(void *mac) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    auto it = std::find(g_macs.begin(), g_macs.end(), mac);
    if (it == g_macs.end()) return false;
    delete *it;
    g_macs.erase(it);
    return true;
}

// The list owns a copy of the record, so the caller's own may go out of scope after the call.
uint32_t skfAgreementListAdd(const AgreementHandleNode &record, AgreementHandleNode **out) {
    auto *a = new (std::nothrow) AgreementHandleNode(record);
    if (!a) return SAR_MEMORYERR;
    std::lock_guard<std::mutex> lock(g_agreementMutex);
    g_agreements.insert(g_agreements.begin(), a);
    *out = a;
    return 0;
}

uint32_t skfAgreementListGet(AgreementHandleNode *agreement, AgreementHandleNode *copy) {
    std::lock_guard<std::mutex> lock(g_agreementMutex);
    AgreementHandleNode *a = findIn(g_agreements, agreement);
    if (!a) return SAR_INVALIDHANDLEERR;
    *copy = *a;
    return 0;
}

// The callback runs under g_agreementMutex and must not call the other agreement functions.
uint32_t skfAgreementListClose(void *agreement, const std::function<void(const AgreementHandleNode &)> &whileLocked) {
    return closeIn(g_agreementMutex, g_agreements, agreement, whileLocked);
}

// Answers from the geometry stored with skfDevSetGeometry and sends no command to the token.
uint32_t GetCapacity(DevHandleNode *dev, uint32_t *sectorCount, uint32_t *sectorSize) {
    DeviceApiLock apiLock(dev);
    if (!sectorCount || !sectorSize) return SAR_INVALIDHANDLEERR;
    return skfDevGetGeometry(dev, sectorCount, sectorSize);
}

namespace {
// Common path of ReadData and WriteData. The API lock is held from the lookup of the geometry to
// the end of the transfer, and the buffer must hold count sectors of the stored sector size.
uint32_t sectorData(DevHandleNode *dev, bool write, uint32_t firstSector, uint8_t *buffer, uint32_t count) {
    DeviceApiLock apiLock(dev);
    if (!buffer || count == 0) return SAR_INVALIDHANDLEERR;
    uint32_t sectors = 0, size = 0;
    UkeyTransportNode *t = nullptr;
    if (skfDevGetGeometry(dev, &sectors, &size) != 0 || skfDevGetTransport(dev, &t) != 0) return SAR_INVALIDPARAMERR;
    if (firstSector >= sectors) return SAR_NO_ROOM;
    // A request past the end is cut and still succeeds: with 100 sectors, a start at 98 and a
    // count of 8, two sectors are moved. The subtraction cannot wrap because the start was checked
    // above.
    count = std::min(count, sectors - firstSector);
    uint32_t rc = ukeyCheckTransport(t);
    // The transfer is skipped when the check fails, and either result goes through the same
    // mapping below.
    if (rc == 0) {
        rc = write ? ukeyWriteSectors(t, firstSector, buffer, count * size, size)
                   : ukeyReadSectors(t, firstSector, buffer, count * size, size);
    }
    return ukeyMapTransportError(rc);
}
}  // namespace

uint32_t ReadData(DevHandleNode *dev, uint32_t firstSector, uint8_t *buffer, uint32_t count) {
    return sectorData(dev, false, firstSector, buffer, count);
}

uint32_t WriteData(DevHandleNode *dev, uint32_t firstSector, const uint8_t *buffer, uint32_t count) {
    // sectorData takes one pointer type for both directions. With write set, the buffer goes to
    // ukeyWriteSectors and not to the read call.
    return sectorData(dev, true, firstSector, const_cast<uint8_t *>(buffer), count);
}

}  // namespace pelko

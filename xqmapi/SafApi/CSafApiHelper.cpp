/*
 * Wraps the SAF library's C calls in one process-wide object, reacts to device and resume events,
 * and translates SAF result codes into SDK codes. The session, key management and MAC wrappers
 * hold safMutex_ during the library call, while the encrypt and decrypt wrappers run without it.
 * initialize keeps the type and configuration it was given, because systemWillWake starts the
 * library again from them. The event methods carry their results into CSdkCache, where login
 * records and the medium record live.
 */
#include "SafApi/CSafApiHelper.h"

#include "CLogManager.h"
#include "CSdkCache.h"
#include "SdkLog.h"
#include "XqmApi.h"
#include "XqmManger/CLocalServerMgr.h"

#include <cstring>
#include <thread>
#include <vector>

namespace {

void realSleep(unsigned int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

// Copies a zero-ended text of at most `width` bytes into a zero-filled field; a text that does
// not fit leaves the field empty.
void copyField(char* field, size_t fieldSize, const char* text, size_t width) {
    std::memset(field, 0, fieldSize);
    if (!text)
        return;
    const size_t n = strnlen(text, width);
    if (n <= fieldSize)
        std::memcpy(field, text, n);
}

// A directory text for SAF_CONFIG: left empty when it would not fit with its terminating zero.
void copyDirectory(char* field, const std::string& dir) {
    std::memset(field, 0, 256);
    if (!dir.empty() && dir.size() <= 255)
        std::memcpy(field, dir.data(), dir.size());
}

}  // namespace

// The widths are those of the source fields, which may be full and lack a terminating zero.
// Zeroing the whole structure first leaves no stack bytes in the parts not set here.
void buildAppParam(SAF_APP_PARAM* param, const char* account, size_t accountWidth, const char* appID,
                   size_t appIDWidth) {
    std::memset(param, 0, sizeof *param);
    param->kind = 2;
    copyField(param->account, sizeof param->account, account, accountWidth);
    copyField(param->appID, sizeof param->appID, appID, appIDWidth);
}

// Puts the PIN into `param`, so the caller wipes it after the login, as systemWillWake does.
void buildUserParam(SAF_USER_PARAM* param, const char* appName, const char* pin, size_t pinWidth) {
    std::memset(param, 0, sizeof *param);
    param->kind = 1;
    copyField(param->appName, sizeof param->appName, appName, sizeof param->appName);
    copyField(param->pin, sizeof param->pin, pin, pinWidth);
}

CSafApiHelper& CSafApiHelper::instance() {
    static CSafApiHelper helper;
    return helper;
}

CSafApiHelper::CSafApiHelper() : sleep_(realSleep) { std::memset(&config_, 0, sizeof config_); }

// Null restores the real sleep. A replacement lets the login retries in systemWillWake run without
// waiting.
void CSafApiHelper::setSleepFunction(SleepFunction sleep) { sleep_ = sleep ? sleep : realSleep; }

// This wrapper and the similar ones below add only the lock and return the SAF code unchanged;
// safResultToSdk does the translation separately.
int CSafApiHelper::authorization(const char* orgCode, unsigned char* cipher, unsigned int cipherLength) {
    std::lock_guard lock(safMutex_);
    return SAF_Authorization(orgCode, cipher, cipherLength);
}

int CSafApiHelper::getRandom(unsigned char* random, unsigned int* length) {
    std::lock_guard lock(safMutex_);
    return SAF_GetRandom(random, length);
}

int CSafApiHelper::getKVTSourceInfo(void* tokenHandle, SAF_SOURCE_INFO* info) {
    std::lock_guard lock(safMutex_);
    return SAF_GetKVTSourceInfo(tokenHandle, info);
}

int CSafApiHelper::qcCreateSessionKey(void* tokenHandle, SAF_APP_PARAM* peer, char* reserved, char* keyId,
                                      unsigned int keyIdCapacity, void** keyHandle) {
    std::lock_guard lock(safMutex_);
    return SAF_QcCreateSessionKey(tokenHandle, peer, reserved, keyId, keyIdCapacity, keyHandle);
}

int CSafApiHelper::qcQuerySessionKey(void* tokenHandle, const char* keyId, void** keyHandle) {
    std::lock_guard lock(safMutex_);
    return SAF_QcQuerySessionKey(tokenHandle, keyId, keyHandle);
}

int CSafApiHelper::qcCreateGroupKey(void* tokenHandle, bool modeFlag, char* reserved, char* keyId,
                                    unsigned int keyIdCapacity, const char* groupId, void** keyHandle) {
    std::lock_guard lock(safMutex_);
    // The library takes the flag as an integer, 1 or 0.
    return SAF_QcCreateGroupKey(tokenHandle, modeFlag ? 1 : 0, reserved, keyId, keyIdCapacity, groupId, keyHandle);
}

int CSafApiHelper::qcQueryGroupKey(void* tokenHandle, const char* keyId, void** keyHandle) {
    std::lock_guard lock(safMutex_);
    return SAF_QcQueryGroupKey(tokenHandle, keyId, keyHandle);
}

int CSafApiHelper::qcDestoryKey(void* keyHandle) {
    std::lock_guard lock(safMutex_);
    return SAF_QcDestoryKey(keyHandle);
}

int CSafApiHelper::qcLogout(void* tokenHandle) {
    std::lock_guard lock(safMutex_);
    return SAF_QcLogout(tokenHandle);
}

int CSafApiHelper::qcKVTKeyInfo(void* tokenHandle, SAF_KEY_USAGE* usage) {
    std::lock_guard lock(safMutex_);
    return SAF_QcKVTKeyInfo(tokenHandle, usage);
}

int CSafApiHelper::genMacData(void* tokenHandle, SAF_APP_PARAM* peer, unsigned char* data, unsigned int dataLength,
                              unsigned char* mac, unsigned int* macLength) {
    std::lock_guard lock(safMutex_);
    return SAF_GenMacData(tokenHandle, peer, data, dataLength, mac, macLength);
}

int CSafApiHelper::verifyMacData(void* tokenHandle, unsigned char* data, unsigned int dataLength, unsigned char* mac,
                                 unsigned int macLength) {
    std::lock_guard lock(safMutex_);
    return SAF_VerifyMacData(tokenHandle, data, dataLength, mac, macLength);
}

// Takes no safMutex_, like the three data wrappers after it, so encryption on one thread does not
// wait for a login or key request on another. The caller keeps the key handle alive for the whole
// call.
int CSafApiHelper::qcEncrypt(void* keyHandle, unsigned int algorithm, unsigned int padding, unsigned char* iv,
                             unsigned int ivLength, unsigned char* in, unsigned int inLength, unsigned char* out,
                             unsigned int* outLength) {
    return SAF_QcEncrypt(keyHandle, algorithm, padding, iv, ivLength, in, inLength, out, outLength);
}

int CSafApiHelper::qcDecrypt(void* keyHandle, unsigned int algorithm, unsigned int padding, unsigned char* iv,
                             unsigned int ivLength, unsigned char* in, unsigned int inLength, unsigned char* out,
                             unsigned int* outLength) {
    return SAF_QcDecrypt(keyHandle, algorithm, padding, iv, ivLength, in, inLength, out, outLength);
}

int CSafApiHelper::doEncrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in,
                             unsigned int inLength, unsigned char* out, unsigned int* outLength) {
    return SAF_DoEncrypt(keyHandle, obfuscationKey, mode, in, inLength, out, outLength);
}

int CSafApiHelper::doDecrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in,
                             unsigned int inLength, unsigned char* out, unsigned int* outLength) {
    return SAF_DoDecrypt(keyHandle, obfuscationKey, mode, in, inLength, out, outLength);
}

// Starts the library once. While it is running, further calls return 0 and the type, directories
// and URL of the first successful call stay in force, even if the arguments differ.
int CSafApiHelper::initialize(const APP_INFO* app, int kvtType, const char* morvUrl) {
    std::lock_guard lock(safMutex_);
    if (initialised_)
        return 0;
    kvtType_ = kvtType;
    std::memset(&config_, 0, sizeof config_);
    // strnlen bounds the read, since an id that fills the field has no terminating zero.
    const std::string appID(app->appID, strnlen(app->appID, sizeof app->appID));
    // Without an application-data directory sdkAppDirectory returns "", and the field stays empty.
    copyDirectory(config_.logDir, sdkAppDirectory(appID, "logs"));
    copyDirectory(config_.dataDir, sdkAppDirectory(appID, "data"));
    // The size is given one byte short so that the last byte of the field stays zero. At most 128
    // bytes of the URL are read.
    copyField(config_.morvUrl, sizeof config_.morvUrl - 1, morvUrl, 128);
    const int r = SAF_Initialize(kvtType_, &config_);
    // After a failure the flag stays false, so the next call tries again with its own arguments.
    if (r == 0)
        initialised_ = true;
    return r;
}

int CSafApiHelper::finalize() {
    std::lock_guard lock(safMutex_);
    LOG(INFO) << "finalize start";
    const int r = SAF_Finalize();
    // Cleared whatever SAF_Finalize returned, so that a later initialize reaches the library
    // again.
    initialised_ = false;
    return r;
}

int CSafApiHelper::pullKey(const APP_INFO* app) {
    SAF_PULLKEY_PARAM param;
    std::memset(&param, 0, sizeof param);
    // Copies whole fields by the size of the destination, so the fields of APP_INFO must be at
    // least as wide as those of SAF_PULLKEY_PARAM.
    std::memcpy(param.account, app->account, sizeof param.account);
    std::memcpy(param.appID, app->appID, sizeof param.appID);
    std::memcpy(param.authCode, app->authCode, sizeof param.authCode);
    int r;
    {
        // The lock covers only the library call; filling and wiping the local structure need none.
        std::lock_guard lock(safMutex_);
        r = SAF_PullKey(&param);
    }
    // Wipes the local copy of the authorisation code on success and failure alike. The caller's
    // copy is left as it is.
    std::memset(param.authCode, 0, sizeof param.authCode);
    return r;
}

// Returns "" when the library reports an error. The strnlen below bounds the text if the serial
// fills the buffer without a zero.
std::string CSafApiHelper::getDevSN() {
    char serial[64] = {};
    unsigned int length = sizeof serial;
    std::lock_guard lock(safMutex_);
    if (SAF_GetDevSN(serial, &length) != 0)
        return std::string();
    return std::string(serial, strnlen(serial, sizeof serial));
}

// Logs in to local variables first and publishes handle, token and validity together under the
// token mutex, so a reader never sees a mix of two logins. On failure `tokenInfo` keeps its
// earlier contents. `tokenLength` goes straight to the library; systemWillWake sets it to 1024,
// the size of the local buffer.
int CSafApiHelper::qcLogin(SAF_APP_PARAM* app, SAF_USER_PARAM* user, SdkTokenInfo& tokenInfo,
                           unsigned int* tokenLength) {
    char token[1024] = {};
    void* handle = nullptr;
    unsigned int validity = 0;
    std::lock_guard lock(safMutex_);
    const int r = SAF_QcLogin(app, user, &handle, &validity, token, tokenLength);
    if (r == 0) {
        // Taken while safMutex_ is held. Code that needs both locks must take them in this order,
        // or two threads can deadlock.
        std::lock_guard tokenLock(tokenInfo.mutex);
        tokenInfo.clearLocked();
        tokenInfo.tokenHandle = handle;
        std::memcpy(tokenInfo.token, token, sizeof token);
        tokenInfo.validity = int32_t(validity);
    }
    // The local copy is wiped on both paths.
    std::memset(token, 0, sizeof token);
    return r;
}

// True means the token still has more than 600 seconds: 601 gives true, 600 gives false. A failed
// query also gives false, so the caller treats an unknown token like one about to expire.
bool CSafApiHelper::qcTokenExpire(void* tokenHandle) {
    unsigned int seconds = 0;
    const int r = SAF_QcTokenExpire(tokenHandle, &seconds);
    return r == 0 && seconds > 600;
}

std::string CSafApiHelper::errorText(int code) {
    const char* text = sar_error(code);
    // A std::string must not be built from a null pointer, so a code without a text gives "".
    return text ? text : "";
}

int CSafApiHelper::devPlugDispose() {
    LOG(INFO) << "devPlugDispose start";
    CSdkCache& cache = CSdkCache::instance();
    // Set before the serial is read, so the status stays 1 even if reading the serial fails.
    cache.setDeviceStatus(1);
    char serial[128] = {};
    unsigned int length = sizeof serial;
    const int r = SAF_GetDevSN(serial, &length);
    const size_t n = strnlen(serial, sizeof serial);
    if (r == 0 && n > 0) {
        {
            // The inner block releases the medium mutex before logging. That mutex is not
            // recursive, so a cache call such as setDeviceStatus inside the block would deadlock.
            auto medium = cache.mediumRecord();
            std::memset(medium->devSn, 0, sizeof medium->devSn);
            // Copies only a serial that leaves room for its zero: 127 bytes fit the 128-byte
            // field, while 128 leave it empty.
            if (n < sizeof medium->devSn)
                std::memcpy(medium->devSn, serial, n);
        }
        LOG(INFO) << "连接本地安全设备成功 DevSN:" << std::string(serial, n);
    } else {
        {
            auto medium = cache.mediumRecord();
            // Clears the earlier serial, so a failed read does not leave the number of a device
            // seen before.
            std::memset(medium->devSn, 0, sizeof medium->devSn);
        }
        LOG(ERROR) << "获取DevSN失败";
    }
    LOG(INFO) << "devPlugDispose end";
    return r;
}

int CSafApiHelper::devUnplugDispose() {
    LOG(INFO) << "devUnplugDispose start";
    CSdkCache& cache = CSdkCache::instance();
    cache.clearMediumRecord();
    // Must follow clearMediumRecord, which zeroes the whole record including the status.
    cache.setDeviceStatus(2);
    // Drops the cache's references only; a thread that already holds a record keeps it until it
    // lets go.
    cache.clearAppRecords();
    CLocalServerMgr::instance().clearInit();
    return 0;
}

// Restarts the library after a resume and logs each cached application in again. It returns early
// if the restart or the serial read fails, with the cached logins untouched. Otherwise the
// applications are handled one by one, and a failure of one does not stop the rest.
int CSafApiHelper::systemWillWake() {
    finalize();
    {
        // This block ends before the steps below, because qcLogin and qcKVTKeyInfo take safMutex_
        // themselves.
        std::lock_guard lock(safMutex_);
        const int r = SAF_Initialize(kvtType_, &config_);
        if (r != 0)
            return r;
        initialised_ = true;
    }
    int result = devPlugDispose();
    if (result != 0)
        return result;

    CSdkCache& cache = CSdkCache::instance();
    // Walks a snapshot, so removing and adding records inside the loop does not disturb it.
    for (const SdkAppRecordPtr& old : cache.listAppRecords()) {
        // Builds a new record instead of changing the old one, which other threads may still be
        // reading. Only the identity and PIN are carried over; the token comes from the new login.
        auto fresh = std::make_shared<SdkAppRecord>();
        std::memcpy(fresh->appName, old->appName, sizeof fresh->appName);
        std::memcpy(fresh->account, old->account, sizeof fresh->account);
        std::memcpy(fresh->appID, old->appID, sizeof fresh->appID);
        std::memcpy(fresh->pin, old->pin, sizeof fresh->pin);
        const std::string name(fresh->appName, strnlen(fresh->appName, sizeof fresh->appName));

        SAF_APP_PARAM appParam;
        buildAppParam(&appParam, fresh->account, sizeof fresh->account, fresh->appID, sizeof fresh->appID);
        SAF_USER_PARAM userParam;
        buildUserParam(&userParam, fresh->appName, fresh->pin, sizeof fresh->pin);

        // Removed before the login, so lookups return null during the retries instead of a record
        // whose token predates the restart. If the login fails, the application stays without a
        // record.
        cache.removeAppRecord(name);
        {
            auto medium = cache.mediumRecord();
            // Takes the serial that devPlugDispose has just stored, as the device may have changed
            // during sleep.
            std::memcpy(fresh->devSn, medium->devSn, sizeof fresh->devSn);
        }

        bool loggedIn = false;
        // Only a timeout is retried; another error ends the loop at once. The wait grows by two
        // seconds each time: 2, 4, 6, 8 and 10, or 30 seconds in all when all five attempts time
        // out.
        for (int attempt = 1; attempt <= 5; ++attempt) {
            // Reset for each attempt, because the library receives a pointer to it and may change
            // it.
            unsigned int tokenLength = 1024;
            result = qcLogin(&appParam, &userParam, fresh->tokenInfo, &tokenLength);
            if (result == 0) {
                loggedIn = true;
                break;
            }
            if (result != SAF_ERR_LOGIN_TIMEOUT) {
                LOG(ERROR) << "登录密服平台失败，错误码：" << result;
                break;
            }
            LOG(INFO) << "登录密服平台超时，正在进行第" << attempt << "次重试...";
            // sleep_ is loaded atomically, so setSleepFunction may be called from another thread.
            // No lock is held during the wait.
            sleep_.load()(unsigned(2 * attempt));
        }
        // Wipes the parameter copy of the PIN before either path goes on; the record keeps its own
        // for the next resume.
        std::memset(userParam.pin, 0, sizeof userParam.pin);
        if (!loggedIn)
            continue;

        void* handle;
        int32_t validity;
        {
            // Copies the two values out, so the token mutex is not held during the library call
            // below, which takes safMutex_. Holding it there would reverse the lock order of
            // qcLogin.
            std::lock_guard tokenLock(fresh->tokenInfo.mutex);
            handle = fresh->tokenInfo.tokenHandle;
            validity = fresh->tokenInfo.validity;
        }
        LOG(INFO) << "【登录密服平台成功】有效期=" << validity;
        SAF_KEY_USAGE usage;
        std::memset(&usage, 0, sizeof usage);
        result = qcKVTKeyInfo(handle, &usage);
        if (result != 0) {
            // A failed usage query is only logged: the old totals stay, and the login is still
            // stored below.
            LOG(INFO) << "获取密钥使用量信息失败：" << errorText(result);
        } else {
            {
                auto medium = cache.mediumRecord();
                medium->chargedKeyTotal = int32_t(usage.total);
                medium->chargedKeyUsed = int32_t(usage.used);
            }
            LOG(INFO) << "【充注密钥的总量】 =" << usage.total << ",【已用充注密钥量】 =" << usage.used;
        }
        // Stored only now, so other threads find the record with its token already filled in.
        cache.setAppRecord(name, fresh);
    }
    // Holds the result of the last step run for the last application, or 0 when there were none.
    return result;
}

// Exact codes are matched first, then ranges, then a general code. Several SAF codes can share one
// SDK code: 0x0A000004, 0x0A000007 and 0x0A000008 all become 0x00A00004.
int safResultToSdk(int safCode) {
    if (safCode == 0)
        return 0;
    // Compared as unsigned, so a negative code becomes a large number that matches no case or
    // range and ends at the general code.
    const unsigned c = unsigned(safCode);
    auto in = [c](unsigned lo, unsigned hi) { return c >= lo && c <= hi; };
    switch (c) {
    case 0x0A000001: return 0x00A00001;
    case 0x0A000002: return 0x00A00002;
    case 0x0A000003: return 0x00A00003;
    case 0x0A000004: case 0x0A000007: case 0x0A000008: return 0x00A00004;
    case 0x0A000005: return 0x00A00005;
    case 0x0A000006: case 0x0A000010: case 0x0A000011: case 0x0A000027: return 0x00A00006;
    case 0x0A00000C: return 0x00A00007;
    case 0x0A000020: return 0x00A00009;
    case 0x0A000061: return 0x00B00001;
    case 0x0A00002E: return 0x00B00002;
    case 0x0A000024: return 0x00B00003;
    case 0x0A000025: return 0x00B00004;
    case 0x0A000026: return 0x00B00005;
    case 0x0A000023: return 0x00B00006;
    case 0x0A000059: return 0x00C00001;
    case 0x0A00005B: return 0x00C00002;
    case 0x0A00005A: return 0x00C00003;
    case 0x0A0000D0: return 0x00D00001;
    case 0x0A0000CE: return 0x00D00002;
    case 0x0A000045: case 0x0A0000C8: case 0x0A0000C9: return 0x00D00003;
    case 0x0A0000CB: return 0x00D00004;
    case 0x0A000048: return 0x00D00005;
    case 0x0A000049: case 0x0A000079: case 0x0A00007A: return 0x00D00006;
    case 0x0A000057: return 0x00D00007;
    case 0x0A0000BD: return 0x00D00008;
    case 0x0A0000AA: return 0x00D00009;
    case 0x0A00005E: case 0x0A00005F: return 0x0A000010;
    case 0x0A0000D3: return 0x0D000010;
    case 0x0A0000CD: return 0x0D000011;
    case 0x0A0000D1: return 0x0D000012;
    case 0x0A000063: case 0x0A0000CA: return 0x0D000013;
    case 0x0A0000A2: return 0x0D000014;
    case 0x0A0000BB: case 0x0A0000BC: case 0x0A0000C5: return 0x0D000015;
    case 0x0A000070: case 0x0A000071: case 0x0A000072: case 0x0A000076: case 0x0A000078: case 0x0A000080:
    case 0x0A000082: case 0x0A0000A6: case 0x0A0000AC: case 0x0A0000AD: case 0x0A0000AF: case 0x0A0000B8:
    case 0x0A0000B9: case 0x0A0000C3: case 0x0A0000C4: return 0x0D000016;
    case 0x0A000073: return 0x0D000017;
    default: break;
    }
    // Reached only by codes without a case of their own. For example, 0x0A00000A lies between
    // 0x0A000009 and 0x0A00000B and gives 0x00B0FFFF.
    if (in(0x0A000009, 0x0A00000B) || in(0x0A00000D, 0x0A00000F) || c == 0x0A000012 || c == 0x0A000013
        || in(0x0A000015, 0x0A00001F) || c == 0x0A000021 || c == 0x0A000022 || in(0x0A000028, 0x0A00002C)
        || in(0x0A00002F, 0x0A000036))
        return 0x00B0FFFF;
    // The fallback for the rest: 0x0A000040 has no case and lies above the last range, so it ends
    // here.
    return 0x0D00FFFF;
}

/*
 * Runs the client's session with the key service: start-up and login, token upkeep, and the key,
 * cipher and MAC operations that depend on them. initAuth must succeed first; it prepares the SAF
 * layer, answers a challenge with the organisation key, logs in, and only then sets the
 * initialised flag and the served name. Later operations mostly pass through runOperation, which
 * checks state, fetches a token where one is needed, makes the CSafApiHelper call and logs
 * failures. Login state sits in an application record in CSdkCache, found by name, so the two
 * stored names and that record must stay in step. unInitAuth undoes this.
 */
#include "XqmManger/CLocalServerMgr.h"

#include "CSdkCache.h"
#include "SafApi/CSafApiHelper.h"
#include "SdkHelpers.h"
#include "SdkLog.h"
#include "SdkSettings.h"
#include "XqmApi.h"

#include <cstring>
#include <exception>

namespace {

// Log texts for one operation, one for each way runOperation can fail. A null entry is allowed
// only where the operation does not request the matching OpNeeds flag, because runOperation
// streams the text without testing it.
struct OpTexts {
    const char* notInitialised;
    const char* noApplication;
    const char* noToken;
    const char* failure;
    const char* exception;
};

// Bit flags that an operation combines to tell runOperation which checks to make. The first three
// are preconditions tested before the call; kLoginAgainOnReject acts only afterwards, on
// SAF_ERR_TOKEN_REJECTED.
enum OpNeeds : unsigned {
    kNeedsInit = 1,
    kNeedsServedApp = 2,
    kNeedsToken = 4,
    kLoginAgainOnReject = 8,
};

constexpr OpTexts kCreateSession{"【创建会话密钥】 未进行初始化应用鉴权", nullptr, "【创建会话】获取Token句柄失败",
                                 "【创建会话密钥】失败,", "申请会话密钥,执行异常: "};
constexpr OpTexts kQuerySession{"【查询会话密钥】 未进行初始化应用鉴权", nullptr, "【查询会话密钥】获取Token句柄失败",
                                "【查询会话密钥】,", "查询会话密钥,执行异常: "};
constexpr OpTexts kCreateGroup{"【创建组密钥】 未进行初始化应用鉴权", nullptr, "【创建组密钥】获取Token句柄失败",
                               "【创建组密钥】失败,", "创建组密钥,执行异常: "};
constexpr OpTexts kQueryGroup{"【查询组密钥】 未进行初始化应用鉴权", nullptr, "【查询组密钥】获取Token句柄失败",
                              "【查询组密钥】,失败,", "查询组密钥,执行异常: "};
constexpr OpTexts kDestroy{"【销毁密钥】 未进行初始化应用鉴权", nullptr, nullptr, "【销毁密钥】失败,",
                           "销毁密钥,执行异常: "};
constexpr OpTexts kEncrypt{"【加密数据】 未进行初始化应用鉴权", "【加密数据】 未找到相应的appName", nullptr,
                           "【加密数据】出错，", "加密数据,执行异常: "};
constexpr OpTexts kDecrypt{"【解密数据】 未进行初始化应用鉴权", "【解密数据】 未找到相应的appName", nullptr,
                           "【解密数据】出错，", "解密数据,执行异常: "};
// The first two texts are null because genMacData and verifyMacData request only kNeedsToken.
// Adding kNeedsInit to either would require a text here too.
constexpr OpTexts kGenMac{nullptr, nullptr, "【生成认证数据】获取Token句柄失败", "【生成认证数据】失败,",
                          "生成认证数据,执行异常: "};
constexpr OpTexts kVerifyMac{nullptr, nullptr, "【检验认证数据】获取Token句柄失败", "【检验认证数据】失败,",
                             "检验认证数据,执行异常: "};
constexpr OpTexts kSourceInfo{"【获取充注密钥归属信息】 未进行初始化应用鉴权", nullptr,
                              "【获取充注密钥归属信息】获取Token句柄失败", "【获取充注密钥归属信息】,",
                              "获取充注密钥归属信息,执行异常: "};

// The identity of a peer: kind 2 and the account, when it fits its 64-byte field.
void buildPeer(SAF_APP_PARAM* peer, const char* account) { buildAppParam(peer, account, 65, nullptr, 0); }

// Takes the algorithm from bits 4 to 7 of mode. Selectors 0 and 1 are mapped to 0x401 and 0x402,
// and others pass through unchanged: mode 0x11 gives 0x402, while mode 0x35 gives 3.
unsigned algorithmOf(int mode) {
    const unsigned selector = (unsigned(mode) >> 4) & 0x0F;
    return selector == 0 ? 0x401 : selector == 1 ? 0x402 : selector;
}

// Takes the padding choice from the low four bits of the same mode value, so 0x11 gives 1 and 0x10
// gives 0. encrypt treats 0 as no padding and then insists on whole blocks.
unsigned paddingOf(int mode) { return unsigned(mode) & 0x0F; }

}  // namespace

// The single manager is built on the first call, and the language makes that construction
// thread-safe.
CLocalServerMgr& CLocalServerMgr::instance() {
    static CLocalServerMgr manager;
    return manager;
}

std::string CLocalServerMgr::servedApplication() {
    std::lock_guard lock(namesMutex_);
    return servedApplication_;
}

std::string CLocalServerMgr::loginApplication() {
    std::lock_guard lock(namesMutex_);
    return loginApplication_;
}

// Updates either name or both under one lock. A null pointer leaves that name as it was, so
// clearing a name takes a pointer to an empty string, as clearInit does.
void CLocalServerMgr::setNames(const std::string* served, const std::string* login) {
    std::lock_guard lock(namesMutex_);
    if (served)
        servedApplication_ = *served;
    if (login)
        loginApplication_ = *login;
}

// Each step relies on the one before, and a failing step returns its code with initialised_ not
// yet set by this call. A missing device serial is the exception: it is logged and start-up goes
// on.
int CLocalServerMgr::initAuth(ORG_INFO* org, APP_INFO* app, int kvtType, char* morvUrl) {
    CSafApiHelper& saf = CSafApiHelper::instance();
    int r = saf.initialize(app, kvtType, morvUrl);
    if (r != 0) {
        LOG(ERROR) << "初始化SAF失败 ret:" << r;
        // An already initialised SAF layer is logged but accepted, so a repeated call can still go
        // through authorisation and login. Any other code ends start-up here.
        if (r != SAF_ERR_ALREADY_INITIALISED)
            return r;
    }
    if (kvtType == KVT_SCM) {
        r = saf.pullKey(app);
        if (r != 0) {
            LOG(ERROR) << "拉取密钥失败 ret:" << r << " msg:" << saf.errorText(r);
            return r;
        }
    }
    char cipher[64] = {};
    int cipherLength = 0;
    r = getAuthData(org->orgKey, cipher, cipherLength);
    if (r != 0) {
        LOG(ERROR) << "获取认证数据出错,ret = " << r;
        return r;
    }
    // getAuthData can return 0 without having produced a challenge answer, so its length has to be
    // tested as well as its result. Lengths 1 to 16 pass; 0 or 20 is refused.
    if (cipherLength < 1 || cipherLength > 16) {
        LOG(ERROR) << "挑战码长度错误,cipherRanlen =" << cipherLength;
        return SAF_ERR_INVALID;
    }
    // The extra zero byte keeps the code terminated even when the caller fills all 64 characters
    // of the field.
    char orgCode[sizeof org->orgCode + 1] = {};
    std::memcpy(orgCode, org->orgCode, sizeof org->orgCode);
    r = saf.authorization(orgCode, reinterpret_cast<unsigned char*>(cipher), 16);
    if (r != 0) {
        LOG(ERROR) << "应用鉴权出错";
        return r;
    }
    // The serial must be stored before qcLogin runs, because qcLogin copies devSn from the medium
    // record into the new application record.
    const std::string serial = saf.getDevSN();
    if (!serial.empty()) {
        auto medium = CSdkCache::instance().mediumRecord();
        medium->devStatus = 1;
        std::memset(medium->devSn, 0, sizeof medium->devSn);
        std::memcpy(medium->devSn, serial.data(), std::min(serial.size(), sizeof medium->devSn));
    } else {
        LOG(ERROR) << "获取DevSN失败";
    }
    r = qcLogin(app);
    if (r != 0) {
        LOG(ERROR) << "登录密服平台失败";
        return r;
    }
    LOG(INFO) << "初始化成功";
    // Reached only after a successful login. The served name set next is the one getTokenHanle
    // looks up, so it must equal the name under which qcLogin cached its record.
    initialised_ = true;
    const std::string served = kServedAppName;
    setNames(&served, nullptr);
    return 0;
}

// Gets up to 16 random bytes from the service and encrypts them with SM4 under the organisation
// key given in hexadecimal. A random length outside 1 to 16 still returns 0 and is signalled
// through outLength alone: 0 for none, or the oversized value such as 20.
int CLocalServerMgr::getAuthData(const char* orgKeyHex, char* out, int& outLength) {
    CSafApiHelper& saf = CSafApiHelper::instance();
    unsigned char random[16] = {};
    unsigned int length = sizeof random;
    const int r = saf.getRandom(random, &length);
    if (r != 0) {
        LOG(ERROR) << "获取随机数数据出错：" << saf.errorText(r);
        return r;
    }
    if (length < 1 || length > 16) {
        // A challenge the service did not give in full is refused by the caller's length check.
        outLength = int(length > 16 ? length : 0);
        return 0;
    }
    const std::string challenge(reinterpret_cast<char*>(random), length);
    const bool ok = sm4EncryptWithHexKey(challenge, orgKeyHex, reinterpret_cast<unsigned char*>(out), &outLength);
    std::memset(random, 0, sizeof random);
    if (!ok) {
        LOG(ERROR) << "认证数据加密数据失败";
        return SAF_ERR_LOCAL_CRYPTO;
    }
    return 0;
}

// Refreshes the charged-key counters kept in the medium record. A failure is only logged and
// leaves the earlier counters in place, so it cannot turn a successful login into a failed one.
void CLocalServerMgr::queryKeyUsage(void* tokenHandle) {
    CSafApiHelper& saf = CSafApiHelper::instance();
    SAF_KEY_USAGE usage;
    std::memset(&usage, 0, sizeof usage);
    const int r = saf.qcKVTKeyInfo(tokenHandle, &usage);
    if (r != 0) {
        LOG(INFO) << "获取密钥使用量信息失败：" << saf.errorText(r);
        return;
    }
    {
        auto medium = CSdkCache::instance().mediumRecord();
        medium->chargedKeyTotal = int32_t(usage.total);
        medium->chargedKeyUsed = int32_t(usage.used);
    }
    LOG(INFO) << "【充注密钥的总量】 =" << usage.total << ",【已用充注密钥量】 =" << usage.used;
}

// Builds a fresh application record, lets the login fill its tokenInfo, and puts it in the cache
// only on success. A failed login therefore does not replace a record cached earlier.
int CLocalServerMgr::qcLogin(APP_INFO* app) {
    CSdkCache& cache = CSdkCache::instance();
    CSafApiHelper& saf = CSafApiHelper::instance();
    const std::string name = kServedAppName;
    if (!cache.getAppRecord(name))
        LOG(INFO) << "qcAPP为空,应用名称：" << name;
    // Set before the login is attempted, so the login name can be present even when the login
    // fails. The served name follows only at the end of initAuth.
    setNames(nullptr, &name);

    SAF_APP_PARAM appParam;
    buildAppParam(&appParam, app->account, sizeof app->account, app->appID, sizeof app->appID);
    SAF_USER_PARAM userParam;
    buildUserParam(&userParam, name.c_str(), app->pin, sizeof app->pin);

    auto record = std::make_shared<SdkAppRecord>();
    std::memcpy(record->appName, name.data(), std::min<size_t>(name.size(), 16));
    {
        auto medium = cache.mediumRecord();
        std::memcpy(record->devSn, medium->devSn, sizeof record->devSn);
    }
    std::memcpy(record->account, app->account, sizeof app->account);
    std::memcpy(record->appID, app->appID, sizeof record->appID);
    std::memcpy(record->pin, app->pin, sizeof record->pin);

    unsigned int tokenLength = 1024;
    const int r = saf.qcLogin(&appParam, &userParam, record->tokenInfo, &tokenLength);
    // The wipe comes before the result check so that both exits pass through it. The copy in
    // record->pin stays, since reQcLogin needs it to log in without the caller.
    std::memset(userParam.pin, 0, sizeof userParam.pin);
    if (r != 0) {
        LOG(ERROR) << "登录密服平台失败：" << saf.errorText(r);
        return r;
    }
    void* handle;
    int32_t validity;
    {
        std::lock_guard lock(record->tokenInfo.mutex);
        handle = record->tokenInfo.tokenHandle;
        validity = record->tokenInfo.validity;
    }
    LOG(INFO) << "【登录密服平台成功】有效期=" << validity;
    queryKeyUsage(handle);
    cache.setAppRecord(name, record);
    return 0;
}

// Returns the current token handle, logging in again first if the token is no longer usable, or
// null when no record exists for the served name. Holding mutex_ throughout means that concurrent
// callers of this method do not each start their own login for the same stale token.
void* CLocalServerMgr::getTokenHanle() {
    std::lock_guard lock(mutex_);
    SdkAppRecordPtr record = CSdkCache::instance().getAppRecord(servedApplication());
    if (!record) {
        LOG(ERROR) << "未找到量子app应用";
        return nullptr;
    }
    void* handle;
    {
        std::lock_guard tokenLock(record->tokenInfo.mutex);
        handle = record->tokenInfo.tokenHandle;
    }
    // A true result means the token can still be used, despite what the name suggests; reQcLogin
    // reads it the same way.
    if (CSafApiHelper::instance().qcTokenExpire(handle))
        return handle;
    LOG(INFO) << "重新入网刷新token";
    reQcLogin();
    // The handle is read again because the new login writes into the record's tokenInfo. This
    // works because the served and login names lead to the same cached record.
    std::lock_guard tokenLock(record->tokenInfo.mutex);
    return record->tokenInfo.tokenHandle;
}

// Logs in again with the account, appID and PIN kept in the cached record, refilling that record's
// tokenInfo in place. Holders of the shared record thus see the new token without another cache
// lookup.
bool CLocalServerMgr::reQcLogin() {
    CSafApiHelper& saf = CSafApiHelper::instance();
    const std::string name = loginApplication();
    SdkAppRecordPtr record = CSdkCache::instance().getAppRecord(name);
    if (!record) {
        LOG(ERROR) << "【重新登录密服】失败，未找量子app应用";
        return false;
    }
    void* handle;
    {
        std::lock_guard lock(record->tokenInfo.mutex);
        handle = record->tokenInfo.tokenHandle;
    }
    // Only a token that is still usable is logged out and cleared; a stale one skips this and is
    // left for the login below to overwrite. The lock ends with this block, so it is not held
    // during the login call.
    if (handle && saf.qcTokenExpire(handle)) {
        LOG(INFO) << "退出上次登录";
        saf.qcLogout(handle);
        std::lock_guard lock(record->tokenInfo.mutex);
        record->tokenInfo.clearLocked();
    }
    SAF_APP_PARAM appParam;
    buildAppParam(&appParam, record->account, 64, record->appID, sizeof record->appID);
    SAF_USER_PARAM userParam;
    buildUserParam(&userParam, name.c_str(), record->pin, sizeof record->pin);
    unsigned int tokenLength = 1024;
    const int r = saf.qcLogin(&appParam, &userParam, record->tokenInfo, &tokenLength);
    std::memset(userParam.pin, 0, sizeof userParam.pin);
    if (r != 0) {
        LOG(ERROR) << "重新登录密服平台失败：" << saf.errorText(r);
        return false;
    }
    int32_t validity;
    {
        std::lock_guard lock(record->tokenInfo.mutex);
        handle = record->tokenInfo.tokenHandle;
        validity = record->tokenInfo.validity;
    }
    LOG(INFO) << "【登录密服平台成功】有效期=" << validity;
    queryKeyUsage(handle);
    return true;
}

// Logs out before anything is cleared, because finding the token needs both the names and the
// cached record. A stale token makes getTokenHanle log in again first. The result is 0 even when
// there was no token to log out.
int CLocalServerMgr::unInitAuth() {
    void* handle = getTokenHanle();
    if (handle) {
        CSafApiHelper::instance().qcLogout(handle);
        if (SdkAppRecordPtr record = CSdkCache::instance().getAppRecord(loginApplication())) {
            std::lock_guard lock(record->tokenInfo.mutex);
            record->tokenInfo.clearLocked();
        }
    }
    CSdkCache::instance().clearAppRecords();
    clearInit();
    initialised_ = false;
    LOG(INFO) << "反初始化清除标志位";
    return 0;
}

void CLocalServerMgr::clearInit() {
    const std::string empty;
    setNames(&empty, &empty);
    LOG(INFO) << "清除缓存数据、标志位";
}

namespace {

// The frame every key, cipher and MAC operation shares: state checks, token, the call, failure line.
template <class Call>
int runOperation(CLocalServerMgr& mgr, const OpTexts& texts, unsigned needs, Call&& call) {
    try {
        if ((needs & kNeedsInit) && !mgr.isInitialised()) {
            LOG(ERROR) << texts.notInitialised;
            return SAF_ERR_NOT_INITIALISED;
        }
        if ((needs & kNeedsServedApp) && mgr.servedApplication().empty()) {
            LOG(ERROR) << texts.noApplication;
            return SAF_ERR_INVALID;
        }
        void* token = nullptr;
        if (needs & kNeedsToken) {
            token = mgr.getTokenHanle();
            if (!token) {
                LOG(ERROR) << texts.noToken;
                return SAF_ERR_NO_TOKEN;
            }
        }
        const int r = call(token);
        if (r == 0)
            return 0;
        // The new login only prepares the next attempt. The operation is not repeated, and the
        // caller still receives SAF_ERR_TOKEN_REJECTED.
        if ((needs & kLoginAgainOnReject) && r == SAF_ERR_TOKEN_REJECTED)
            mgr.reQcLogin();
        LOG(ERROR) << texts.failure << CSafApiHelper::instance().errorText(r) << ",ret= " << r;
        return r;
    } catch (const std::exception& e) {
        LOG(ERROR) << texts.exception << e.what();
        return SAF_ERR_EXCEPTION;
    }
}

}  // namespace

int CLocalServerMgr::createSessionKey(const char* peerAccount, char* reserved, char* keyId,
                                      unsigned int keyIdCapacity, void** keyHandle) {
    return runOperation(*this, kCreateSession, kNeedsInit | kNeedsToken | kLoginAgainOnReject, [&](void* token) {
        SAF_APP_PARAM peer;
        buildPeer(&peer, peerAccount);
        return CSafApiHelper::instance().qcCreateSessionKey(token, &peer, reserved, keyId, keyIdCapacity, keyHandle);
    });
}

int CLocalServerMgr::querySessionKey(const char* keyId, void** keyHandle) {
    return runOperation(*this, kQuerySession, kNeedsInit | kNeedsToken | kLoginAgainOnReject, [&](void* token) {
        return CSafApiHelper::instance().qcQuerySessionKey(token, keyId, keyHandle);
    });
}

int CLocalServerMgr::createGroupKey(bool modeFlag, char* reserved, char* keyId, unsigned int keyIdCapacity,
                                    char* groupId, void** keyHandle) {
    return runOperation(*this, kCreateGroup, kNeedsInit | kNeedsToken | kLoginAgainOnReject, [&](void* token) {
        return CSafApiHelper::instance().qcCreateGroupKey(token, modeFlag, reserved, keyId, keyIdCapacity, groupId,
                                                          keyHandle);
    });
}

int CLocalServerMgr::queryGroupKey(const char* keyId, void** keyHandle) {
    return runOperation(*this, kQueryGroup, kNeedsInit | kNeedsToken | kLoginAgainOnReject, [&](void* token) {
        return CSafApiHelper::instance().qcQueryGroupKey(token, keyId, keyHandle);
    });
}

// Needs the initialised flag but no token, so destroying a key never triggers a new login.
int CLocalServerMgr::destoryQMKey(void* keyHandle) {
    return runOperation(*this, kDestroy, kNeedsInit,
                        [&](void*) { return CSafApiHelper::instance().qcDestoryKey(keyHandle); });
}

// Makes the state checks itself and passes no needs to runOperation, so that a missing
// initialisation or application is reported ahead of a bad length.
int CLocalServerMgr::encrypt(void* keyHandle, int mode, unsigned char* in, unsigned int inLength, unsigned char* out,
                             unsigned int* outLength) {
    if (!isInitialised()) {
        LOG(ERROR) << kEncrypt.notInitialised;
        return SAF_ERR_NOT_INITIALISED;
    }
    if (servedApplication().empty()) {
        LOG(ERROR) << kEncrypt.noApplication;
        return SAF_ERR_INVALID;
    }
    // Without padding the input must already fill whole 16-byte blocks: with mode 0x10, 32 bytes
    // pass and 20 are refused. Other padding values skip this test.
    if (paddingOf(mode) == 0 && inLength % 16 != 0) {
        LOG(ERROR) << "0填充模式下，加密数据长度必须是16的倍数";
        return SAF_ERR_INVALID;
    }
    return runOperation(*this, kEncrypt, 0, [&](void*) {
        unsigned char iv[16];
        // The 32 hexadecimal digits fill the 16-byte IV. decrypt builds its IV from the same
        // constant, and the two must stay equal or data encrypted here would not decrypt there.
        hexToBytes(kSdkFixedIvHex, iv, 32);
        return CSafApiHelper::instance().qcEncrypt(keyHandle, algorithmOf(mode), paddingOf(mode), iv, 16, in,
                                                   inLength, out, outLength);
    });
}

int CLocalServerMgr::decrypt(void* keyHandle, int mode, unsigned char* in, unsigned int inLength, unsigned char* out,
                             unsigned int* outLength) {
    return runOperation(*this, kDecrypt, kNeedsInit | kNeedsServedApp, [&](void*) {
        unsigned char iv[16];
        hexToBytes(kSdkFixedIvHex, iv, 32);
        return CSafApiHelper::instance().qcDecrypt(keyHandle, algorithmOf(mode), paddingOf(mode), iv, 16, in,
                                                   inLength, out, outLength);
    });
}

// Unlike encrypt, this hands mode on whole, without splitting it into algorithm and padding, and
// it neither supplies an IV nor checks the input length. It shares the log texts of encrypt.
int CLocalServerMgr::doEncrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in,
                               unsigned int inLength, unsigned char* out, unsigned int* outLength) {
    return runOperation(*this, kEncrypt, kNeedsInit | kNeedsServedApp, [&](void*) {
        return CSafApiHelper::instance().doEncrypt(keyHandle, obfuscationKey, mode, in, inLength, out, outLength);
    });
}

int CLocalServerMgr::doDecrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in,
                               unsigned int inLength, unsigned char* out, unsigned int* outLength) {
    return runOperation(*this, kDecrypt, kNeedsInit | kNeedsServedApp, [&](void*) {
        return CSafApiHelper::instance().doDecrypt(keyHandle, obfuscationKey, mode, in, inLength, out, outLength);
    });
}

// Does not test the initialised flag; having a token is the only precondition. A rejected token is
// reported without a new login, since kLoginAgainOnReject is not requested.
int CLocalServerMgr::genMacData(char* peerAccount, unsigned char* data, unsigned int dataLength, unsigned char* mac,
                                unsigned int* macLength) {
    return runOperation(*this, kGenMac, kNeedsToken, [&](void* token) {
        SAF_APP_PARAM peer;
        buildPeer(&peer, peerAccount);
        return CSafApiHelper::instance().genMacData(token, &peer, data, dataLength, mac, macLength);
    });
}

int CLocalServerMgr::verifyMacData(unsigned char* data, unsigned int dataLength, unsigned char* mac,
                                   unsigned int macLength) {
    return runOperation(*this, kVerifyMac, kNeedsToken, [&](void* token) {
        return CSafApiHelper::instance().verifyMacData(token, data, dataLength, mac, macLength);
    });
}

int CLocalServerMgr::getKVTSourceInfo(LOCATION_INFO* out) {
    return runOperation(*this, kSourceInfo, kNeedsInit | kNeedsToken, [&](void* token) {
        SAF_SOURCE_INFO info;
        std::memset(&info, 0, sizeof info);
        const int r = CSafApiHelper::instance().getKVTSourceInfo(token, &info);
        if (r == 0) {
            // The 256 source bytes are split to suit the caller's 320-byte layout: bytes 0 to 63
            // keep their place, and bytes 64 to 255 move to 128 to 319, ending exactly at the end
            // of the record. Bytes 64 to 127 of the output are not written, and on failure none
            // are.
            std::memcpy(out->bytes, info.bytes, 64);
            std::memcpy(out->bytes + 128, info.bytes + 64, 192);
        }
        return r;
    });
}

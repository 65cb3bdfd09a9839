// The exports: each makes sure the log manager exists, checks its arguments in a fixed order (one
// ERROR line and a code for the first failure), then runs the manager and maps its service codes.
#include "XqmApi.h"

#include "CLogManager.h"
#include "CSdkCache.h"
#include "SafApi/CSafApiHelper.h"
#include "SdkHelpers.h"
#include "SdkLog.h"
#include "SdkSettings.h"
#include "XqmManger/CLocalServerMgr.h"
#include "XqmManger/CPowerMgr.h"

#include <atomic>
#include <cstring>

namespace {

// Passed down as the size of the caller's keyIdOut. The exports take no size for that buffer, so
// callers must provide 128 bytes.
constexpr unsigned kKeyIdCapacity = 128;
// Both bits that modeAllowed accepts, set together; the exports that manage the key themselves use
// this mode.
constexpr int kCombinedMode = 0x11;

// Atomic because it is set on the application's thread and read on the service's callback thread.
std::atomic<XqmDeviceEventCallback> gDeviceEventCallback{nullptr};

const char kNullArgument[] = "入参不可为空";
const char kCipherTooShort[] = "密文长度不足，至少需要比明文长度多16字节";
const char kPlainTooShort[] = "明文长度不足，至少需要和密文长度相等";

int refuse(const char* message, int code) {
    LOG(ERROR) << message;
    return code;
}

// Length of a string argument measured up to limit + 1, so "over limit" needs no full scan.
bool lengthWithin(const char* text, size_t limit) {
    // With a limit of 64, a text of 70 characters measures 65 and is refused, as is an empty one.
    // The caller must have ruled out null.
    const size_t n = strnlen(text, limit + 1);
    return n >= 1 && n <= limit;
}

// For codes from deeper layers, which are appended to the message in hexadecimal; refuse serves
// the argument checks, whose message stands alone.
int failed(const char* message, int code) {
    LOG(ERROR) << message << sdkHex(code);
    return code;
}

int setLocalXqmService(int kvtType) {
    CLogManager::instance();
    CSafApiHelper& saf = CSafApiHelper::instance();
    // While the flag is set, a further call succeeds without looking at kvtType, so the first
    // medium record stays until Xqm_DeInit or a failed initialisation clears the flag.
    if (saf.isLocalServiceSet()) {
        LOG(INFO) << "无需再次设置本地盾,返回成功";
        return 0;
    }
    SdkMediumRecord medium;
    std::memset(&medium, 0, sizeof medium);
    std::strcpy(medium.vendor, "Kolvermandrith");
    // Refused before anything is stored, so neither the cache nor the flag has changed when this
    // returns.
    if (kvtType != KVT_UKEY && kvtType != KVT_SCM) {
        LOG(ERROR) << "不支持的介质类型:" << kvtType;
        return XQM_ERR_MEDIUM_UNSUPPORTED;
    }
    std::strcpy(medium.mediumType, kvtType == KVT_UKEY ? "WQO_UKEY_V1.0.0" : "WQO_SCM_V1.0.0");
    CSdkCache::instance().setMediumRecord(medium);
    // Set last, once the record is in the cache.
    saf.setLocalServiceSet(true);
    return 0;
}

// The same steps as in Xqm_DeInit without the unInitAuth call, which Xqm_Init makes just before.
// The service is finalised last.
int initFailCleanup() {
    CSdkCache::instance().clearMediumRecord();
    CSafApiHelper::instance().setLocalServiceSet(false);
    CSafApiHelper::instance().finalize();
    return 0;
}


void monitorCallback(char* deviceName, unsigned int event) {
    // A null name becomes an empty text for the log lines only; the application's callback below
    // still gets the pointer as it came.
    const std::string name = deviceName ? deviceName : "";
    LOG(INFO) << "【触发插拔事件】 当前设备:" << name;
    CSafApiHelper& saf = CSafApiHelper::instance();
    const char* eventName;
    if (event == 1) {
        eventName = "插入";
        // Runs the unplug step first, so records of an earlier device are gone before the new one
        // is read, even if no unplug event came in between.
        saf.devUnplugDispose();
        const int c = saf.devPlugDispose();
        LOG(INFO) << "设备插入，状态信息 retCode:" << c;
    } else if (event == 2) {
        eventName = "拔出";
        const int c = saf.devUnplugDispose();
        LOG(INFO) << "设备拔出，状态信息 retCode:" << c;
    } else {
        eventName = "未知事件";
    }
    // Loaded once into a local, so the pointer that is tested is the one that is called, even if
    // another thread replaces it meanwhile.
    if (XqmDeviceEventCallback callback = gDeviceEventCallback.load()) {
        LOG(INFO) << "触发插拔回调";
        // The status is read after the plug or unplug step, so the application sees the new state.
        // Unknown events are passed on as well.
        callback(CSdkCache::instance().deviceStatus(), deviceName);
    }
    LOG(INFO) << "【触发插拔事件】 设备名称:" << name << " 事件状态码:" << event << " 事件类型:" << eventName;
}

}  // namespace

XQM_API int Xqm_Init(ORG_INFO* org, APP_INFO* app, char* morvUrl, KvtType kvtType) {
    CLogManager& logs = CLogManager::instance();
    if (!org || !app)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    // The fields have a fixed size and may lack a terminating zero, so each is measured within its
    // own width.
    const size_t appIdLength = strnlen(app->appID, sizeof app->appID);
    if (appIdLength == 0)
        return refuse("appID不能为空", XQM_ERR_INVALID_ARGUMENT);
    // The appID is checked ahead of everything else because it names the log directory; the
    // failures reported below this line then go to the application's own log.
    logs.setLogDir(std::string(app->appID, appIdLength).c_str());
    LOG(INFO) << "版本号:V2.3.0" << " 编译时间:" << __DATE__ << " " << __TIME__;

    const size_t orgKeyLength = strnlen(org->orgKey, sizeof org->orgKey);
    if (orgKeyLength != 32) {
        LOG(ERROR) << "机构密钥长度不正确，规定长度为:" << 32 << ",使用长度:" << orgKeyLength;
        return XQM_ERR_INVALID_ARGUMENT;
    }
    const size_t orgCodeLength = strnlen(org->orgCode, sizeof org->orgCode);
    if (orgCodeLength == 0)
        return refuse("机构代码不能为空", XQM_ERR_INVALID_ARGUMENT);
    for (size_t i = 0; i < orgCodeLength; ++i) {
        const unsigned char c = static_cast<unsigned char>(org->orgCode[i]);
        if (c < '0' || c > '9')
            return refuse("机构代码错误", XQM_ERR_INVALID_ARGUMENT);
    }
    if (strnlen(app->account, sizeof app->account) == 0)
        return refuse("账号不能为空", XQM_ERR_INVALID_ARGUMENT);

    const size_t pinLength = strnlen(app->pin, sizeof app->pin);
    // A length of 0 passes here and leads to the default PIN. For KVT_SCM the given PIN is not
    // measured at all, since the next step replaces it.
    if (pinLength > 0 && kvtType != KVT_SCM && (pinLength < 8 || pinLength > 15)) {
        LOG(ERROR) << "pin长度错误，规定长度为8-15字节，使用长度:" << pinLength;
        return XQM_ERR_INVALID_ARGUMENT;
    }
    if (pinLength == 0 || kvtType == KVT_SCM) {
        // Writes into the caller's own APP_INFO, so app->pin holds a different value afterwards
        // and initAuth below receives the replaced PIN.
        if (!sdkApplyDefaultPin(app->pin, sizeof app->pin, kSdkDefaultPinObfuscated.data())) {
            // A build without a default PIN refuses rather than logging in with an empty one.
            LOG(ERROR) << "pin长度错误，规定长度为8-15字节，使用长度:" << 0;
            return XQM_ERR_INVALID_ARGUMENT;
        }
        LOG(INFO) << "使用默认pin";
    }

    // The length is tested first, which bounds the text that checkMorvUrl then walks through.
    if (!morvUrl || !lengthWithin(morvUrl, 128))
        return refuse("morvUrl不能为空或大于128字节", XQM_ERR_INVALID_ARGUMENT);
    if (!checkMorvUrl(morvUrl))
        return refuse("morvUrl格式错误", XQM_ERR_INVALID_ARGUMENT);

    // A failure here returns without cleanup, because setLocalXqmService stores nothing when it
    // refuses a medium type.
    int r = setLocalXqmService(kvtType);
    if (r != 0)
        return failed("设置本地盾失败，ret:", r);
    if (kvtType != KVT_SCM)
        CPowerMgr::instance().setWakeUp();

    r = safResultToSdk(CLocalServerMgr::instance().initAuth(org, app, kvtType, morvUrl));
    if (r == 0)
        return 0;
    LOG(INFO) << "初始化鉴权失败，进行清理工作";
    // The manager is wound down before the service is finalised. The results of the cleanup are
    // ignored and r is left alone, so the caller learns why the initialisation failed.
    CLocalServerMgr::instance().unInitAuth();
    initFailCleanup();
    return failed("初始化鉴权失败，ret:", r);
}

// Follows the order of the failure path in Xqm_Init and returns 0 whatever the steps report. A
// callback stored by Xqm_SetDeviceWaitEvent stays stored.
XQM_API int Xqm_DeInit() {
    CLogManager::instance();
    CLocalServerMgr::instance().unInitAuth();
    CSdkCache::instance().clearMediumRecord();
    CSafApiHelper::instance().setLocalServiceSet(false);
    CSafApiHelper::instance().finalize();
    return 0;
}

XQM_API int Xqm_SetDeviceWaitEvent(XqmDeviceEventCallback callback) {
    CLogManager::instance();
    if (!callback)
        return refuse("回调函数不可为空", XQM_ERR_INVALID_ARGUMENT);
    // Stored first, so it stays even when the registration fails.
    gDeviceEventCallback.store(callback);
    // The service is given monitorCallback, not the application's function, so the records are
    // already updated when the application hears of an event.
    const int r = safResultToSdk(SAF_RegDevCallback(monitorCallback));
    if (r != 0)
        return refuse("设置拔插监听失败", r);
    return 0;
}

XQM_API int Xqm_CreateSessionKey(char* peerInfo, char* keyIdOut, void** keyHandle) {
    CLogManager::instance();
    // An empty peerInfo is caught here and reported like a null one; the length error below is
    // thus left for texts over 64 characters.
    if (!peerInfo || !keyIdOut || !keyHandle || !*peerInfo)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    if (!lengthWithin(peerInfo, 64))
        return refuse("peerInfo长度错误", XQM_ERR_INVALID_ARGUMENT);
    // On success the handle belongs to the caller, who releases it with Xqm_DestroyKey.
    const int r = safResultToSdk(
        CLocalServerMgr::instance().createSessionKey(peerInfo, nullptr, keyIdOut, kKeyIdCapacity, keyHandle));
    return r ? failed("【申请会话密钥】出错，ret:", r) : 0;
}

XQM_API int Xqm_QuerySessionKey(char* keyID, void** keyHandle) {
    CLogManager::instance();
    if (!keyID)
        return refuse("KeyID不可为空", XQM_ERR_INVALID_ARGUMENT);
    if (!keyHandle)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    if (!lengthWithin(keyID, 128))
        return refuse("keyID长度错误", XQM_ERR_INVALID_ARGUMENT);
    const int r = safResultToSdk(CLocalServerMgr::instance().querySessionKey(keyID, keyHandle));
    return r ? failed("查询会话密钥失败，ret:", r) : 0;
}

namespace {

// Create or look up a temporary key, use it with the combined mode, and release it on every path
// once it was obtained: the caller never sees the handle, so nothing else could.
template <class Obtain, class Use>
int withTemporaryKey(Obtain&& obtain, const char* obtainFailure, Use&& use, const char* useFailure) {
    CLocalServerMgr& mgr = CLocalServerMgr::instance();
    void* handle = nullptr;
    // When obtaining fails there is no handle to release, so this returns before the destroy call.
    int r = safResultToSdk(obtain(&handle));
    if (r != 0)
        return failed(obtainFailure, r);
    r = safResultToSdk(use(handle));
    // Released before the result is examined, so a failed cipher call does not leak the key. The
    // answer of the release is dropped; the caller gets the code of the cipher call.
    mgr.destoryQMKey(handle);
    return r ? failed(useFailure, r) : 0;
}

}  // namespace

XQM_API int Xqm_SessionKeyEncrypt(char* peerAccount, unsigned char* in, unsigned int inLen, unsigned char* out,
                                  unsigned int* outLen, char* keyIdOut) {
    CLogManager::instance();
    if (!peerAccount || !in || !out || !outLen || !keyIdOut)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    if (!lengthWithin(peerAccount, 64))
        return refuse("peerAccount长度错误", XQM_ERR_INVALID_ARGUMENT);
    // Leaves room for up to 16 bytes of growth: 100 bytes of input need an output buffer of at
    // least 116.
    if (*outLen < inLen + 16u)
        return refuse(kCipherTooShort, XQM_ERR_BUFFER_TOO_SMALL);
    CLocalServerMgr& mgr = CLocalServerMgr::instance();
    return withTemporaryKey(
        [&](void** h) { return mgr.createSessionKey(peerAccount, nullptr, keyIdOut, kKeyIdCapacity, h); },
        "【申请会话密钥】出错，ret:",
        [&](void* h) { return mgr.encrypt(h, kCombinedMode, in, inLen, out, outLen); }, "【会话密钥加密】出错，ret:");
}

XQM_API int Xqm_SessionKeyDecrypt(char* keyID, unsigned char* in, unsigned int inLen, unsigned char* out,
                                  unsigned int* outLen) {
    CLogManager::instance();
    if (!keyID || !in || !out || !outLen)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    if (!lengthWithin(keyID, 128))
        return refuse("keyID长度错误", XQM_ERR_INVALID_ARGUMENT);
    if (*outLen < inLen)
        return refuse(kPlainTooShort, XQM_ERR_BUFFER_TOO_SMALL);
    CLocalServerMgr& mgr = CLocalServerMgr::instance();
    // Looks an existing key up instead of creating one: keyID is the identifier that
    // Xqm_SessionKeyEncrypt wrote to keyIdOut.
    return withTemporaryKey([&](void** h) { return mgr.querySessionKey(keyID, h); }, "【获取会话密钥】出错，ret:",
                            [&](void* h) { return mgr.decrypt(h, kCombinedMode, in, inLen, out, outLen); },
                            "【会话密钥解密】出错，ret:");
}

XQM_API int Xqm_CreateGroupKey(char* groupID, int authMode, char* keyIdOut, void** keyHandle) {
    CLogManager::instance();
    if (!groupID || !keyIdOut || !keyHandle)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    if (!lengthWithin(groupID, 64))
        return refuse("groupID长度错误", XQM_ERR_INVALID_ARGUMENT);
    // The cast turns negative values into very large ones, so one comparison leaves just 0 and 1.
    if (unsigned(authMode) > 1)
        return refuse("认证模式参数错误", XQM_ERR_INVALID_ARGUMENT);
    const int r = safResultToSdk(
        CLocalServerMgr::instance().createGroupKey(authMode == 1, nullptr, keyIdOut, kKeyIdCapacity, groupID, keyHandle));
    return r ? failed("创建组密钥出错，ret:", r) : 0;
}

XQM_API int Xqm_QueryGroupKey(char* keyID, void** keyHandle) {
    CLogManager::instance();
    if (!keyID || !keyHandle)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    if (!lengthWithin(keyID, 128))
        return refuse("keyID长度错误", XQM_ERR_INVALID_ARGUMENT);
    const int r = safResultToSdk(CLocalServerMgr::instance().queryGroupKey(keyID, keyHandle));
    return r ? failed("查询组密钥，ret:", r) : 0;
}

XQM_API int Xqm_GroupKeyEncrypt(char* groupID, unsigned char* in, unsigned int inLen, unsigned char* out,
                                unsigned int* outLen, char* keyIdOut) {
    CLogManager::instance();
    if (!groupID || !in || !out || !outLen || !keyIdOut)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    if (!lengthWithin(groupID, 64))
        return refuse("groupID长度错误", XQM_ERR_INVALID_ARGUMENT);
    if (*outLen < inLen + 16u)
        return refuse(kCipherTooShort, XQM_ERR_BUFFER_TOO_SMALL);
    CLocalServerMgr& mgr = CLocalServerMgr::instance();
    // Creates the group key with the flag false, the same as authMode 0 in Xqm_CreateGroupKey.
    return withTemporaryKey(
        [&](void** h) { return mgr.createGroupKey(false, nullptr, keyIdOut, kKeyIdCapacity, groupID, h); },
        "【创建组密钥】出错，ret:",
        [&](void* h) { return mgr.encrypt(h, kCombinedMode, in, inLen, out, outLen); }, "【组密钥加密】出错，ret:");
}

XQM_API int Xqm_GroupKeyDecrypt(char* keyID, unsigned char* in, unsigned int inLen, unsigned char* out,
                                unsigned int* outLen) {
    CLogManager::instance();
    if (!keyID || !in || !out || !outLen)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    if (!lengthWithin(keyID, 128))
        return refuse("keyID长度错误", XQM_ERR_INVALID_ARGUMENT);
    if (*outLen < inLen)
        return refuse(kPlainTooShort, XQM_ERR_BUFFER_TOO_SMALL);
    CLocalServerMgr& mgr = CLocalServerMgr::instance();
    // As for session keys, the temporary handle is looked up by identifier and released within
    // this call.
    return withTemporaryKey([&](void** h) { return mgr.queryGroupKey(keyID, h); }, "【获取组密钥】出错，ret:",
                            [&](void* h) { return mgr.decrypt(h, kCombinedMode, in, inLen, out, outLen); },
                            "【组密钥解密】出错，ret:");
}

namespace {

// Accepts exactly 0x00, 0x01, 0x10 and 0x11. For example, 0x12 leaves 0x02 after masking and is
// refused, as is any negative mode.
bool modeAllowed(int mode) { return (unsigned(mode) & ~0x11u) == 0; }

}  // namespace

XQM_API int Xqm_Encrypt(void* keyHandle, int mode, unsigned char* in, unsigned int inLen, unsigned char* out,
                        unsigned int* outLen) {
    CLogManager::instance();
    if (!keyHandle || !in || !out || !outLen)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    if (!modeAllowed(mode))
        return refuse("加密模式参数错误", XQM_ERR_INVALID_ARGUMENT);
    if (*outLen < inLen + 16u)
        return refuse(kCipherTooShort, XQM_ERR_BUFFER_TOO_SMALL);
    // The key stays open afterwards, so one handle can serve many calls until it is passed to
    // Xqm_DestroyKey.
    const int r = safResultToSdk(CLocalServerMgr::instance().encrypt(keyHandle, mode, in, inLen, out, outLen));
    return r ? failed("数据加密出错，ret:", r) : 0;
}

XQM_API int Xqm_Decrypt(void* keyHandle, int mode, unsigned char* in, unsigned int inLen, unsigned char* out,
                        unsigned int* outLen) {
    CLogManager::instance();
    if (!keyHandle || !in || !out || !outLen)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    if (!modeAllowed(mode))
        return refuse("加密模式参数错误", XQM_ERR_INVALID_ARGUMENT);
    // The plain text is taken to be no longer than the input, so a buffer of inLen bytes is
    // enough.
    if (*outLen < inLen)
        return refuse(kPlainTooShort, XQM_ERR_BUFFER_TOO_SMALL);
    const int r = safResultToSdk(CLocalServerMgr::instance().decrypt(keyHandle, mode, in, inLen, out, outLen));
    return r ? failed("数据解密出错，ret:", r) : 0;
}

XQM_API int Xqm_DoEncrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in,
                          unsigned int inLen, unsigned char* out, unsigned int* outLen) {
    CLogManager::instance();
    if (!keyHandle || !obfuscationKey || !in || !out || !outLen)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    if (!modeAllowed(mode))
        return refuse("加密模式参数错误", XQM_ERR_INVALID_ARGUMENT);
    // A short buffer gives XQM_ERR_INVALID_ARGUMENT here and in Xqm_DoDecrypt, whereas Xqm_Encrypt
    // and Xqm_Decrypt answer XQM_ERR_BUFFER_TOO_SMALL; callers that react to the code must tell
    // them apart.
    if (*outLen < inLen + 16u)
        return refuse(kCipherTooShort, XQM_ERR_INVALID_ARGUMENT);
    const int r = safResultToSdk(
        CLocalServerMgr::instance().doEncrypt(keyHandle, obfuscationKey, mode, in, inLen, out, outLen));
    return r ? failed("混淆密钥加密出错，ret:", r) : 0;
}

XQM_API int Xqm_DoDecrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in,
                          unsigned int inLen, unsigned char* out, unsigned int* outLen) {
    CLogManager::instance();
    if (!keyHandle || !obfuscationKey || !in || !out || !outLen)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    if (!modeAllowed(mode))
        return refuse("加密模式参数错误", XQM_ERR_INVALID_ARGUMENT);
    if (*outLen < inLen)
        return refuse(kPlainTooShort, XQM_ERR_INVALID_ARGUMENT);
    const int r = safResultToSdk(
        CLocalServerMgr::instance().doDecrypt(keyHandle, obfuscationKey, mode, in, inLen, out, outLen));
    return r ? failed("混淆密钥解密出错，ret:", r) : 0;
}

XQM_API int Xqm_GenMacData(char* peerInfo, unsigned char* userData, unsigned int userDataLen, unsigned char* macData,
                           unsigned int* macDataLen) {
    CLogManager::instance();
    if (!peerInfo || !userData || !macData || !macDataLen)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    if (!lengthWithin(peerInfo, 64))
        return refuse("peerInfo长度错误", XQM_ERR_INVALID_ARGUMENT);
    if (userDataLen == 0)
        return refuse("userData长度不可为0", XQM_ERR_INVALID_ARGUMENT);
    // macDataLen must hold the capacity of macData on entry, and the manager receives the same
    // pointer.
    if (*macDataLen < 144)
        return refuse("macDataLen 长度不足,至少需要144字节", XQM_ERR_BUFFER_TOO_SMALL);
    const int r = safResultToSdk(
        CLocalServerMgr::instance().genMacData(peerInfo, userData, userDataLen, macData, macDataLen));
    return r ? failed("生成用户认证数据失败，ret:", r) : 0;
}

XQM_API int Xqm_VerifyMacData(unsigned char* data, unsigned int dataLen, unsigned char* macData, unsigned int macLen) {
    CLogManager::instance();
    // Only the pointers are checked at this level; both lengths go to the manager as given.
    if (!data || !macData)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    const int r = safResultToSdk(CLocalServerMgr::instance().verifyMacData(data, dataLen, macData, macLen));
    return r ? failed("验证用户认证数据失败，ret:", r) : 0;
}

XQM_API int Xqm_GetKvtRegistLocation(LOCATION_INFO* out) {
    CLogManager::instance();
    if (!out)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    const int r = safResultToSdk(CLocalServerMgr::instance().getKVTSourceInfo(out));
    return r ? failed("获取充注密钥归属信息出错，ret:", r) : 0;
}

XQM_API int Xqm_DestroyKey(void* keyHandle) {
    CLogManager::instance();
    if (!keyHandle)
        return refuse(kNullArgument, XQM_ERR_INVALID_ARGUMENT);
    // Meant for handles handed out by the create and query exports. Those of withTemporaryKey are
    // released there and never reach a caller.
    const int r = safResultToSdk(CLocalServerMgr::instance().destoryQMKey(keyHandle));
    return r ? failed("密钥句柄销毁密钥出错，ret:", r) : 0;
}

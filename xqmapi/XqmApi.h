// Public face of the key-service client library libXqmApi.so: the records callers allocate, the
// medium kinds, the device-event callback and the 19 exports. Every export answers 0 on success or
// a 32-bit code; buffers are always the caller's.
#pragma once

#include <cstddef>

#define XQM_API extern "C" __attribute__((visibility("default")))

struct ORG_INFO {
    char orgCode[64];  // decimal digits only
    char orgKey[64];   // 32 hexadecimal characters: the 16-byte organisation key
};

struct APP_INFO {
    char account[64];
    char appID[64];
    char pin[16];        // 8-15 bytes; replaced by the built-in default when empty or for medium kind 6
    char authCode[2560];
};

struct LOCATION_INFO {
    unsigned char bytes[320];
};

static_assert(sizeof(ORG_INFO) == 128);
static_assert(offsetof(ORG_INFO, orgKey) == 64);
static_assert(sizeof(APP_INFO) == 2704);
static_assert(offsetof(APP_INFO, pin) == 128);
static_assert(offsetof(APP_INFO, authCode) == 144);
static_assert(sizeof(LOCATION_INFO) == 320);

enum KvtType : int {
    KVT_UKEY = 2,
    KVT_SCM = 6,
};

typedef void (*XqmDeviceEventCallback)(int status, char* deviceName);

// Local result codes of the exports (manager codes reach callers through safResultToSdk).
constexpr int XQM_ERR_MEDIUM_UNSUPPORTED = 0x00A00003;
constexpr int XQM_ERR_INVALID_ARGUMENT = 0x00A00006;
constexpr int XQM_ERR_BUFFER_TOO_SMALL = 0x00A00009;

XQM_API int Xqm_Init(ORG_INFO* org, APP_INFO* app, char* morvUrl, KvtType kvtType);
XQM_API int Xqm_DeInit();
XQM_API int Xqm_SetDeviceWaitEvent(XqmDeviceEventCallback callback);

XQM_API int Xqm_CreateSessionKey(char* peerInfo, char* keyIdOut, void** keyHandle);
XQM_API int Xqm_QuerySessionKey(char* keyID, void** keyHandle);
XQM_API int Xqm_SessionKeyEncrypt(char* peerAccount, unsigned char* in, unsigned int inLen, unsigned char* out,
                                  unsigned int* outLen, char* keyIdOut);
XQM_API int Xqm_SessionKeyDecrypt(char* keyID, unsigned char* in, unsigned int inLen, unsigned char* out,
                                  unsigned int* outLen);
XQM_API int Xqm_CreateGroupKey(char* groupID, int authMode, char* keyIdOut, void** keyHandle);
XQM_API int Xqm_QueryGroupKey(char* keyID, void** keyHandle);
XQM_API int Xqm_GroupKeyEncrypt(char* groupID, unsigned char* in, unsigned int inLen, unsigned char* out,
                                unsigned int* outLen, char* keyIdOut);
XQM_API int Xqm_GroupKeyDecrypt(char* keyID, unsigned char* in, unsigned int inLen, unsigned char* out,
                                unsigned int* outLen);
XQM_API int Xqm_Encrypt(void* keyHandle, int mode, unsigned char* in, unsigned int inLen, unsigned char* out,
                        unsigned int* outLen);
XQM_API int Xqm_Decrypt(void* keyHandle, int mode, unsigned char* in, unsigned int inLen, unsigned char* out,
                        unsigned int* outLen);
XQM_API int Xqm_DoEncrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in,
                          unsigned int inLen, unsigned char* out, unsigned int* outLen);
XQM_API int Xqm_DoDecrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in,
                          unsigned int inLen, unsigned char* out, unsigned int* outLen);
XQM_API int Xqm_GenMacData(char* peerInfo, unsigned char* userData, unsigned int userDataLen, unsigned char* macData,
                           unsigned int* macDataLen);
XQM_API int Xqm_VerifyMacData(unsigned char* data, unsigned int dataLen, unsigned char* macData, unsigned int macLen);
XQM_API int Xqm_GetKvtRegistLocation(LOCATION_INFO* out);
XQM_API int Xqm_DestroyKey(void* keyHandle);

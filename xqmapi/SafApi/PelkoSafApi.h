// The platform's SAF service library (libPelkoSafApi.so) as this library calls it: the records it
// is given and its functions. Written from what the key-service client relies on; the vendor ships
// the implementation, and the build tree holds a stand-in of the same name for the tests.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// Directories and endpoint handed to SAF_Initialize: three zero-ended texts of 256 bytes.
struct SAF_CONFIG {
    char logDir[256];
    char dataDir[256];
    char morvUrl[256];
};

// Application or peer identity.
struct SAF_APP_PARAM {
    // Every call that takes this record gets the same fixed kind, whether it describes the
    // logging-in application or a peer; what marks a peer is the zero appID.
    uint32_t kind;          // always 2
    char account[64];
    char reserved1[16];
    char text256[256];
    char text32[32];
    char appID[64];         // zero for a peer
    char reserved2;
};

// The login user.
struct SAF_USER_PARAM {
    uint32_t kind;          // always 1
    // Seventeen bytes put pin at offset 21, which is not a multiple of four; the byte packing and
    // the assertion below hold it there.
    char appName[17];
    char pin[16];
};

// Handed to SAF_PullKey in one piece. The sizes add up without gaps: 4 + 64 + 64 + 2560 = 2692
// bytes, with authCode starting at 132.
struct SAF_PULLKEY_PARAM {
    uint32_t reserved;      // 0
    char account[64];
    char appID[64];
    char authCode[2560];
};

// Receives the answer of SAF_QcKVTKeyInfo. The two counters sit behind 384 bytes that must stay in
// place, since they are found by offset 384 and 388.
struct SAF_KEY_USAGE {
    unsigned char reserved[384];
    uint32_t total;
    uint32_t used;
};

// An opaque block for SAF_GetKVTSourceInfo; nothing in this header gives its bytes a structure.
struct SAF_SOURCE_INFO {
    unsigned char bytes[384];
};

#pragma pack(pop)

static_assert(sizeof(SAF_CONFIG) == 768);
static_assert(sizeof(SAF_APP_PARAM) == 437);
static_assert(offsetof(SAF_APP_PARAM, account) == 4);
static_assert(offsetof(SAF_APP_PARAM, reserved1) == 68);
static_assert(offsetof(SAF_APP_PARAM, text256) == 84);
static_assert(offsetof(SAF_APP_PARAM, text32) == 340);
static_assert(offsetof(SAF_APP_PARAM, appID) == 372);
static_assert(offsetof(SAF_APP_PARAM, reserved2) == 436);
static_assert(sizeof(SAF_USER_PARAM) == 37);
static_assert(offsetof(SAF_USER_PARAM, appName) == 4);
static_assert(offsetof(SAF_USER_PARAM, pin) == 21);
static_assert(sizeof(SAF_PULLKEY_PARAM) == 2692);
static_assert(offsetof(SAF_PULLKEY_PARAM, authCode) == 132);
static_assert(sizeof(SAF_KEY_USAGE) == 392);
static_assert(offsetof(SAF_KEY_USAGE, total) == 384);
static_assert(offsetof(SAF_KEY_USAGE, used) == 388);
static_assert(sizeof(SAF_SOURCE_INFO) == 384);

// Device events delivered to the registered callback, on the service's own thread.
constexpr unsigned int SAF_DEV_PLUGGED = 1;
// monitorCallback in XqmApi.cpp compares with the plain numbers 1 and 2, so a change of these
// values has to be made there too.
constexpr unsigned int SAF_DEV_UNPLUGGED = 2;

// Service codes this library reacts to.
constexpr int SAF_OK = 0;
// These codes are positive when held in an int, so success has to be tested against SAF_OK and not
// by the sign.
constexpr int SAF_ERR_LOCAL_CRYPTO = 0x0A000001;
constexpr int SAF_ERR_EXCEPTION = 0x0A000002;
constexpr int SAF_ERR_NO_TOKEN = 0x0A000005;
constexpr int SAF_ERR_INVALID = 0x0A000006;
constexpr int SAF_ERR_NOT_INITIALISED = 0x0A00000C;
constexpr int SAF_ERR_ALREADY_INITIALISED = 0x0A000061;
constexpr int SAF_ERR_LOGIN_TIMEOUT = 0x0A00005B;
constexpr int SAF_ERR_TOKEN_REJECTED = 0x0A000063;

extern "C" {

typedef void (*SAF_DevCallback)(char* deviceName, unsigned int event);

int SAF_Initialize(int kvtType, SAF_CONFIG* config);
int SAF_Finalize(void);
int SAF_PullKey(SAF_PULLKEY_PARAM* param);
int SAF_GetDevSN(char* serial, unsigned int* length);
int SAF_GetRandom(unsigned char* random, unsigned int* length);
int SAF_Authorization(const char* orgCode, unsigned char* cipher, unsigned int cipherLength);
int SAF_QcLogin(SAF_APP_PARAM* app, SAF_USER_PARAM* user, void** tokenHandle, unsigned int* validity, char* token,
                unsigned int* tokenLength);
int SAF_QcLogout(void* tokenHandle);
int SAF_QcTokenExpire(void* tokenHandle, unsigned int* remainingSeconds);
int SAF_QcKVTKeyInfo(void* tokenHandle, SAF_KEY_USAGE* usage);
int SAF_GetKVTSourceInfo(void* tokenHandle, SAF_SOURCE_INFO* info);
// Keys take two steps: a create or query call turns a token handle into a key handle, and the
// cipher calls then take the key handle. Both are void*, so the compiler will not notice when one
// is passed for the other.
int SAF_QcCreateSessionKey(void* tokenHandle, SAF_APP_PARAM* peer, char* reserved, char* keyId,
                           unsigned int keyIdCapacity, void** keyHandle);
int SAF_QcQuerySessionKey(void* tokenHandle, const char* keyId, void** keyHandle);
// The mode is an int at this boundary, while CSafApiHelper::qcCreateGroupKey takes it as a bool.
int SAF_QcCreateGroupKey(void* tokenHandle, int modeFlag, char* reserved, char* keyId, unsigned int keyIdCapacity,
                         const char* groupId, void** keyHandle);
int SAF_QcQueryGroupKey(void* tokenHandle, const char* keyId, void** keyHandle);
// With C linkage this spelling is the symbol the linker looks up, so it has to match the library
// letter for letter.
int SAF_QcDestoryKey(void* keyHandle);
int SAF_QcEncrypt(void* keyHandle, unsigned int algorithm, unsigned int padding, unsigned char* iv,
                  unsigned int ivLength, unsigned char* in, unsigned int inLength, unsigned char* out,
                  unsigned int* outLength);
int SAF_QcDecrypt(void* keyHandle, unsigned int algorithm, unsigned int padding, unsigned char* iv,
                  unsigned int ivLength, unsigned char* in, unsigned int inLength, unsigned char* out,
                  unsigned int* outLength);
// Unlike SAF_QcEncrypt, this takes an extra key and a single mode in place of algorithm, padding
// and initialisation vector.
int SAF_DoEncrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in, unsigned int inLength,
                  unsigned char* out, unsigned int* outLength);
int SAF_DoDecrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in, unsigned int inLength,
                  unsigned char* out, unsigned int* outLength);
int SAF_GenMacData(void* tokenHandle, SAF_APP_PARAM* peer, unsigned char* data, unsigned int dataLength,
                   unsigned char* mac, unsigned int* macLength);
// Verification names no peer, and it takes the length by value where SAF_GenMacData takes a
// pointer.
int SAF_VerifyMacData(void* tokenHandle, unsigned char* data, unsigned int dataLength, unsigned char* mac,
                      unsigned int macLength);
// The callback gets no user pointer, so it must reach its state through globals or singletons, as
// monitorCallback does.
int SAF_RegDevCallback(SAF_DevCallback callback);
const char* sar_error(int code);

}  // extern "C"

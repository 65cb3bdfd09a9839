// The one place that calls the platform's SAF service library: holds its configuration and
// initialisation state, builds the records it is given, serialises the calls that must not overlap
// (the SAF mutex is never held across two service calls or a wait), reacts to device plug events
// and to the computer resuming, and maps service codes onto the library's own.
#pragma once

#include "SafApi/PelkoSafApi.h"

#include <atomic>
#include <mutex>
#include <string>

struct APP_INFO;
struct SdkTokenInfo;

class CSafApiHelper {
public:
    static CSafApiHelper& instance();

    int authorization(const char* orgCode, unsigned char* cipher, unsigned int cipherLength);
    int getRandom(unsigned char* random, unsigned int* length);
    int getKVTSourceInfo(void* tokenHandle, SAF_SOURCE_INFO* info);
    int qcCreateSessionKey(void* tokenHandle, SAF_APP_PARAM* peer, char* reserved, char* keyId,
                           unsigned int keyIdCapacity, void** keyHandle);
    int qcQuerySessionKey(void* tokenHandle, const char* keyId, void** keyHandle);
    int qcCreateGroupKey(void* tokenHandle, bool modeFlag, char* reserved, char* keyId, unsigned int keyIdCapacity,
                         const char* groupId, void** keyHandle);
    int qcQueryGroupKey(void* tokenHandle, const char* keyId, void** keyHandle);
    int qcDestoryKey(void* keyHandle);
    int qcLogout(void* tokenHandle);
    int qcKVTKeyInfo(void* tokenHandle, SAF_KEY_USAGE* usage);
    int genMacData(void* tokenHandle, SAF_APP_PARAM* peer, unsigned char* data, unsigned int dataLength,
                   unsigned char* mac, unsigned int* macLength);
    int verifyMacData(void* tokenHandle, unsigned char* data, unsigned int dataLength, unsigned char* mac,
                      unsigned int macLength);
    // The cipher calls run without the SAF mutex, so several may run at once.
    int qcEncrypt(void* keyHandle, unsigned int algorithm, unsigned int padding, unsigned char* iv,
                  unsigned int ivLength, unsigned char* in, unsigned int inLength, unsigned char* out,
                  unsigned int* outLength);
    int qcDecrypt(void* keyHandle, unsigned int algorithm, unsigned int padding, unsigned char* iv,
                  unsigned int ivLength, unsigned char* in, unsigned int inLength, unsigned char* out,
                  unsigned int* outLength);
    int doEncrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in, unsigned int inLength,
                  unsigned char* out, unsigned int* outLength);
    int doDecrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in, unsigned int inLength,
                  unsigned char* out, unsigned int* outLength);

    // Builds the configuration and initialises the service, unless it is initialised already.
    int initialize(const APP_INFO* app, int kvtType, const char* morvUrl);
    // Finalises the service; the initialised flag is cleared whatever the service answers.
    int finalize();
    int pullKey(const APP_INFO* app);
    std::string getDevSN();
    // Logs in and, on success, replaces the token part under its own lock.
    int qcLogin(SAF_APP_PARAM* app, SAF_USER_PARAM* user, SdkTokenInfo& tokenInfo, unsigned int* tokenLength);
    // True while the token is good for more than 600 seconds.
    bool qcTokenExpire(void* tokenHandle);
    std::string errorText(int code);

    void setLocalServiceSet(bool set) { localServiceSet_ = set; }
    bool isLocalServiceSet() const { return localServiceSet_; }
    bool isInitialised() const { return initialised_; }

    // Device plugged in: status 1 and a fresh serial (read without the SAF mutex).
    int devPlugDispose();
    // Device pulled out: the medium and application records go, status 2; no service call.
    int devUnplugDispose();
    // The computer resumed: restart the service, re-read the device, log every application in anew.
    int systemWillWake();

    // The waits between login attempts of the resume; tests replace it. Null restores the real one.
    using SleepFunction = void (*)(unsigned int seconds);
    void setSleepFunction(SleepFunction sleep);

private:
    CSafApiHelper();

    std::mutex safMutex_;
    std::atomic<bool> initialised_{false};
    std::atomic<bool> localServiceSet_{false};
    int kvtType_ = 1;
    SAF_CONFIG config_;
    std::atomic<SleepFunction> sleep_;
};

// Maps a service code onto the code an export returns.
int safResultToSdk(int safCode);

// Identity records as the service expects them; texts are measured within their fields and a text
// that does not fit leaves its field empty.
void buildAppParam(SAF_APP_PARAM* param, const char* account, size_t accountWidth, const char* appID,
                   size_t appIDWidth);
void buildUserParam(SAF_USER_PARAM* param, const char* appName, const char* pin, size_t pinWidth);

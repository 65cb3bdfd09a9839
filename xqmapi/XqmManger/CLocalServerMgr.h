// The key-service manager: authorises the organisation's application with the platform, logs it
// in, keeps its token fresh (renewed at the next use once 600 seconds or fewer remain), and runs
// the key, cipher and MAC operations with it. Every service call goes through CSafApiHelper; the
// results are service codes, which the exports map. Lock order: the manager mutex, then the SAF
// mutex, then a record's token lock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

struct ORG_INFO;
struct APP_INFO;
struct LOCATION_INFO;

class CLocalServerMgr {
public:
    static CLocalServerMgr& instance();

    int initAuth(ORG_INFO* org, APP_INFO* app, int kvtType, char* morvUrl);
    int getAuthData(const char* orgKeyHex, char* out, int& outLength);
    int qcLogin(APP_INFO* app);
    void* getTokenHanle();
    bool reQcLogin();
    int unInitAuth();
    void clearInit();

    int createSessionKey(const char* peerAccount, char* reserved, char* keyId, unsigned int keyIdCapacity,
                         void** keyHandle);
    int querySessionKey(const char* keyId, void** keyHandle);
    int createGroupKey(bool modeFlag, char* reserved, char* keyId, unsigned int keyIdCapacity, char* groupId,
                       void** keyHandle);
    int queryGroupKey(const char* keyId, void** keyHandle);
    int destoryQMKey(void* keyHandle);
    int encrypt(void* keyHandle, int mode, unsigned char* in, unsigned int inLength, unsigned char* out,
                unsigned int* outLength);
    int decrypt(void* keyHandle, int mode, unsigned char* in, unsigned int inLength, unsigned char* out,
                unsigned int* outLength);
    int doEncrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in, unsigned int inLength,
                  unsigned char* out, unsigned int* outLength);
    int doDecrypt(void* keyHandle, unsigned char* obfuscationKey, int mode, unsigned char* in, unsigned int inLength,
                  unsigned char* out, unsigned int* outLength);
    int genMacData(char* peerAccount, unsigned char* data, unsigned int dataLength, unsigned char* mac,
                   unsigned int* macLength);
    int verifyMacData(unsigned char* data, unsigned int dataLength, unsigned char* mac, unsigned int macLength);
    int getKVTSourceInfo(LOCATION_INFO* out);

    bool isInitialised() const { return initialised_; }
    std::string servedApplication();
    std::string loginApplication();

private:
    CLocalServerMgr() = default;
    void queryKeyUsage(void* tokenHandle);
    void setNames(const std::string* served, const std::string* login);

    std::mutex mutex_;  // the manager mutex: held by getTokenHanle for its whole run
    std::atomic<bool> initialised_{false};
    std::mutex namesMutex_;  // a leaf lock over the two names
    std::string servedApplication_;
    std::string loginApplication_;
};

// The one application the manager logs in.
inline constexpr char kServedAppName[] = "WqoKmsApp";

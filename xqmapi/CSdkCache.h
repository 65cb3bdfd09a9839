// The process-wide store shared by the exports, the manager, the service wrapper, the device-event
// thread and the resume thread: the login record of each application and the local medium record.
// Records are shared, so a holder keeps reading one that another thread has replaced or removed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct SdkTokenInfo {
    std::mutex mutex;  // guards the three fields below
    int32_t validity = 0;
    void* tokenHandle = nullptr;
    char token[1024] = {};

    // Empties the fields; the caller holds the mutex.
    void clearLocked();
};

struct SdkAppRecord {
    char appName[128] = {};
    char devSn[128] = {};
    char account[128] = {};
    char appID[64] = {};
    char pin[16] = {};
    SdkTokenInfo tokenInfo;

    ~SdkAppRecord();
};

struct SdkMediumRecord {
    char vendor[128];
    char mediumType[128];
    char devSn[128];
    int32_t devStatus;
    int32_t chargedKeyTotal;
    int32_t chargedKeyUsed;
    unsigned char reserved[64];
};

using SdkAppRecordPtr = std::shared_ptr<SdkAppRecord>;

class CSdkCache {
public:
    static CSdkCache& instance();

    void setAppRecord(const std::string& name, SdkAppRecordPtr record);
    SdkAppRecordPtr getAppRecord(const std::string& name);
    std::vector<SdkAppRecordPtr> listAppRecords();
    void removeAppRecord(const std::string& name);
    void clearAppRecords();

    // Grants access to the medium record under its mutex for the holder's lifetime. While holding
    // it the caller makes no other call into the cache.
    class MediumAccess {
    public:
        explicit MediumAccess(CSdkCache& cache) : lock_(cache.mediumMutex_), record_(cache.medium_) {}
        SdkMediumRecord* operator->() { return &record_; }
        SdkMediumRecord& operator*() { return record_; }

    private:
        std::unique_lock<std::mutex> lock_;
        SdkMediumRecord& record_;
    };
    void setMediumRecord(const SdkMediumRecord& record);
    MediumAccess mediumRecord() { return MediumAccess(*this); }
    void clearMediumRecord();
    int32_t deviceStatus();
    void setDeviceStatus(int32_t status);

    CSdkCache();

private:
    std::mutex appMutex_;
    std::map<std::string, SdkAppRecordPtr> apps_;
    std::mutex mediumMutex_;
    SdkMediumRecord medium_;
};

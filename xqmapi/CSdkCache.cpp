/*
 * Keeps login records by application name and one medium record, each behind its own mutex, so
 * work on one does not block the other. Application records are handed out as shared pointers: the
 * map lock covers the lookup, not later use of the record. The medium record is copied in whole or
 * reached in place through MediumAccess.
 */
#include "CSdkCache.h"

#include <cstring>

void SdkTokenInfo::clearLocked() {
    validity = 0;
    tokenHandle = nullptr;
    std::memset(token, 0, sizeof token);
}

SdkAppRecord::~SdkAppRecord() {
    // The PIN and the platform token do not outlive the record.
    std::memset(pin, 0, sizeof pin);
    // No lock is needed, as the last owner is gone when the destructor runs.
    std::memset(tokenInfo.token, 0, sizeof tokenInfo.token);
}

CSdkCache& CSdkCache::instance() {
    static CSdkCache cache;
    return cache;
}

// SdkMediumRecord has no default member values, so it is zeroed here before first use.
CSdkCache::CSdkCache() { std::memset(&medium_, 0, sizeof medium_); }

void CSdkCache::setAppRecord(const std::string& name, SdkAppRecordPtr record) {
    std::lock_guard lock(appMutex_);
    apps_[name] = std::move(record);
}

SdkAppRecordPtr CSdkCache::getAppRecord(const std::string& name) {
    std::lock_guard lock(appMutex_);
    if (apps_.empty() || name.empty())
        return nullptr;
    auto it = apps_.find(name);
    return it == apps_.end() ? nullptr : it->second;
}

// Returns a snapshot, so the caller may remove or replace records while walking it.
std::vector<SdkAppRecordPtr> CSdkCache::listAppRecords() {
    std::lock_guard lock(appMutex_);
    std::vector<SdkAppRecordPtr> out;
    out.reserve(apps_.size());
    for (const auto& [name, record] : apps_)
        out.push_back(record);
    return out;
}

void CSdkCache::removeAppRecord(const std::string& name) {
    std::lock_guard lock(appMutex_);
    if (apps_.empty() || name.empty())
        return;
    apps_.erase(name);
}

void CSdkCache::clearAppRecords() {
    std::lock_guard lock(appMutex_);
    apps_.clear();
}

void CSdkCache::setMediumRecord(const SdkMediumRecord& record) {
    std::lock_guard lock(mediumMutex_);
    std::memcpy(&medium_, &record, sizeof medium_);
}

void CSdkCache::clearMediumRecord() {
    std::lock_guard lock(mediumMutex_);
    std::memset(&medium_, 0, sizeof medium_);
}

int32_t CSdkCache::deviceStatus() {
    std::lock_guard lock(mediumMutex_);
    return medium_.devStatus;
}

void CSdkCache::setDeviceStatus(int32_t status) {
    std::lock_guard lock(mediumMutex_);
    medium_.devStatus = status;
}

// The process-wide key-service provider: loads the key-service client library at run time, wraps
// and unwraps content keys with its session-key calls, each on a short-lived thread the caller
// waits for with a time-out, and the process-wide call guard (one call at a time, a circuit after a
// failure, poisoned for good after a time-out). Owns no file and no table.
#pragma once

#include "core/vyrn_config.h"
#include "crypto/vyrn_secure_bytes.h"

#include <QJsonObject>
#include <QLibrary>
#include <QString>

#include <chrono>

// The library's ORG_INFO and APP_INFO records, byte for byte.
struct XqmOrgInfo {
    char orgCode[64];
    char orgKey[64];
};

struct XqmAppInfo {
    char account[64];
    char appID[64];
    char pin[16];
    char authCode[2560];
};

class XqmSessionKeyProvider {
public:
    using InitFn = int (*)(XqmOrgInfo* org, XqmAppInfo* app, char* url, int kvtType);
    using DeInitFn = int (*)();
    using EncryptFn = int (*)(char* peerAccount, unsigned char* plain, unsigned int plainLength, unsigned char* cipher,
                              unsigned int* cipherLength, char* keyId);
    using DecryptFn = int (*)(char* keyId, unsigned char* cipher, unsigned int cipherLength, unsigned char* plain,
                              unsigned int* plainLength);

    XqmSessionKeyProvider();
    // De-initialises the library when it was initialised; the library stays mapped.
    ~XqmSessionKeyProvider();
    XqmSessionKeyProvider(const XqmSessionKeyProvider&) = delete;
    XqmSessionKeyProvider& operator=(const XqmSessionKeyProvider&) = delete;

    bool load(const XqmConfig& settings, QString* err);
    bool resolveSymbols(QString* err);
    bool init(QString* err);

    // Both finish the guarded call (xqmCallGuardFinish or, after a time-out, xqmCallGuardPoison) on
    // every path: callers enter the guard first and never finish it themselves after calling these.
    bool wrapContentKeyWithXqm(const SecureBytes& contentKey, QJsonObject* envelope, QString* keyId, QString* err);
    bool unwrapContentKeyWithXqm(const QJsonObject& envelope, SecureBytes* contentKey, QString* err);

    // Xqm_DeInit on a thread of its own under the call time-out. False when it did not return in
    // time: its thread is left inside the library, so the provider must be parked, never freed.
    bool deInit();

    bool isInitialized() const { return initialized_; }
    bool isInitAbandoned() const { return initAbandoned_; }
    QString lastError() const { return lastError_; }
    QString statusText() const;

private:
    QLibrary library_;
    XqmConfig settings_;
    XqmOrgInfo org_;
    XqmAppInfo app_;
    char url_[256];
    InitFn init_ = nullptr;
    DeInitFn deInit_ = nullptr;
    EncryptFn encrypt_ = nullptr;
    DecryptFn decrypt_ = nullptr;
    bool initialized_ = false;
    bool initAbandoned_ = false;
    QString lastError_;
};

// The current provider, created and loaded on first use (settings only matter then); null with err
// set when it cannot be loaded. A provider whose Xqm_Init timed out is parked, never freed.
XqmSessionKeyProvider* acquireXqmProvider(const XqmConfig& settings, QString* err);

// Releases the key-service provider at the end of a crypto probe; parks it instead (no Xqm_DeInit)
// while a call is still in flight or the process is poisoned.
void shutdownXqmProvider();

// The process-wide call guard. Enter refuses at once ("xqm_process_poisoned", "xqm_call_in_flight",
// "xqm_circuit_open", checked in that order) rather than queueing the caller.
bool xqmCallGuardEnter(QString* err);
void xqmCallGuardFinish(bool failed, int circuitOpenSeconds);
void xqmCallGuardPoison(int circuitOpenSeconds);

struct XqmCallGuardState {
    bool inFlight = false;
    bool poisoned = false;
    bool circuitOpen = false;
};
XqmCallGuardState xqmCallGuardState();

// Writes "VYR_XQM_STAGE:<stage>" to standard error when ZULVA_XQM_DIAG_STAGE is non-empty (read at
// every call). Stage names only: never a value.
void xqmTraceStage(const char* stage);

// Test seams. The guard's clock (null restores the steady clock); an observer that sees every
// trace stage whatever the environment says (null removes it); and a reset of the guard's
// circuit and in-flight mark that leaves a poisoned process poisoned.
using XqmGuardClock = std::chrono::steady_clock::time_point (*)();
void setXqmGuardClockForTest(XqmGuardClock clock);
using XqmTraceObserver = void (*)(const char* stage);
void setXqmTraceObserverForTest(XqmTraceObserver observer);
void resetXqmCallGuardForTest();
// Sees every raw call block and every copy of a call's inputs right after it was wiped and before
// its memory is released ("encrypt.raw", "decrypt.raw", "encrypt.input", "decrypt.input").
using XqmWipeObserver = void (*)(const char* what, const unsigned char* data, size_t size);
void setXqmWipeObserverForTest(XqmWipeObserver observer);

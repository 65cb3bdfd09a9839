/*
 * Wraps and unwraps 48-byte content keys through a client library loaded at run time, whose calls
 * are treated as able to hang or to write outside their buffers. Each key call and the
 * initialisation run on a thread of their own and are waited for until a deadline; an overrun
 * detaches the thread and poisons a process-wide call guard, and the provider is then parked, not
 * freed. A caller acquires the provider from the registry, enters the guard, then makes one wrap
 * or unwrap, which ends that entry. Copies of the key travel in structs that are wiped on release.
 */
#include "crypto/vyrn_xqm_provider.h"

#include "core/vyrn_error_kit.h"
#include "crypto/vyrn_crypto_util.h"

#include <QJsonValue>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kContentKeySize = 48;
constexpr int kCanarySize = 32;
constexpr unsigned int kCipherCapacity = 4096;
constexpr unsigned int kPlainCapacity = 4096;
// Both sizes count a terminating zero, so a key id may have at most 255 UTF-8 bytes and a peer
// account 63. The cipher is passed with its length and may fill all 4096 bytes.
constexpr int kKeyIdSize = 256;
constexpr int kPeerAccountSize = 64;

// --- stage trace ---------------------------------------------------------------------------------

std::atomic<XqmTraceObserver> g_traceObserver{nullptr};

// --- call guard ----------------------------------------------------------------------------------

std::atomic<XqmGuardClock> g_guardClock{nullptr};

// Time as the guard sees it, which a test can replace. The deadlines of library calls read the
// real clock instead, so a faked clock moves the circuit but not the waits. It runs with the
// guard's mutex held, so a test clock must not call back into the guard.
Clock::time_point guardNow()
{
    const XqmGuardClock clock = g_guardClock.load();
    return clock ? clock() : Clock::now();
}

struct CallGuard {
    std::mutex mutex;
    // Set by a successful enter and cleared by finish; after a time-out it stays set until the
    // stuck thread comes back.
    bool inFlight = false;
    // No function here sets this back to false: a thread may still be inside the library, so calls
    // stay refused until the process restarts.
    bool poisoned = false;
    Clock::time_point reopenAt{};  // the clock's origin: the circuit starts closed
};

// Never destroyed: a call thread that timed out may return (and finish the guard) while the
// process is already running its static destructors.
CallGuard& callGuard()
{
    static CallGuard* guard = new CallGuard;
    return *guard;
}

// A setting of zero or less still keeps the circuit open for one second; 30 keeps it open for
// thirty.
Clock::time_point reopenAfter(int seconds)
{
    return guardNow() + std::chrono::seconds(std::max(1, seconds));
}

// --- provider registry ---------------------------------------------------------------------------

struct ProviderRegistry {
    std::mutex mutex;
    // Owned by the registry; callers borrow the pointer and must not delete it.
    XqmSessionKeyProvider* current = nullptr;
    std::vector<XqmSessionKeyProvider*> parked;  // never de-initialised, never freed
};

// Never destroyed, for the same reason as the guard: parked providers hold records that a stuck
// Xqm_Init thread still reads.
ProviderRegistry& registry()
{
    static ProviderRegistry* r = new ProviderRegistry;
    return *r;
}

// --- raw call blocks -----------------------------------------------------------------------------

// Two fixed patterns around every buffer handed to the library; a write outside a buffer changes one.
constexpr unsigned char kFrontCanary[kCanarySize] = {
    0xc5, 0x3a, 0x96, 0x69, 0x5c, 0xa3, 0x0f, 0xf0, 0xe1, 0x1e, 0x87, 0x78, 0xd2, 0x2d, 0xb4, 0x4b,
    0xa5, 0x5a, 0xc3, 0x3c, 0x99, 0x66, 0xf0, 0x0f, 0x1e, 0xe1, 0x78, 0x87, 0x2d, 0xd2, 0x4b, 0xb4};
constexpr unsigned char kRearCanary[kCanarySize] = {
    0x7e, 0x81, 0x3d, 0xc2, 0x6b, 0x94, 0x29, 0xd6, 0x58, 0xa7, 0x1c, 0xe3, 0x47, 0xb8, 0x05, 0xfa,
    0x93, 0x6c, 0xb1, 0x4e, 0xe8, 0x17, 0xda, 0x25, 0x8f, 0x70, 0x36, 0xc9, 0x62, 0x9d, 0x0b, 0xf4};

// The three arrays are all unsigned char, so they sit side by side without padding: the first byte
// written past buf lands in rear[0], the first one before it in front[31]. arm() has to run before
// the library gets buf, because the struct does not initialise itself.
template <size_t N>
struct Fenced {
    unsigned char front[kCanarySize];
    unsigned char buf[N];
    unsigned char rear[kCanarySize];

    void arm()
    {
        std::memcpy(front, kFrontCanary, kCanarySize);
        std::memset(buf, 0, N);
        std::memcpy(rear, kRearCanary, kCanarySize);
    }
    bool intact() const
    {
        return std::memcmp(front, kFrontCanary, kCanarySize) == 0 && std::memcmp(rear, kRearCanary, kCanarySize) == 0;
    }
};

}  // namespace

// Holds every buffer and length the library may write during one encrypt call on the heap, so a
// call nobody waits for any more still writes to live memory. resultCode starts at -1 because 0
// means success and an unfilled block must not read as one.
struct XqmRawEncryptResult {
    Fenced<kPeerAccountSize> peerAccount;
    Fenced<kContentKeySize> contentKey;
    Fenced<kCipherCapacity> cipher;
    Fenced<kKeyIdSize> keyId;
    int resultCode = -1;
    unsigned int cipherLength = 0;
    // One bit per damaged buffer: 1 peerAccount, 2 contentKey, 4 cipher, 8 keyId. Decryption uses
    // 2 for plain and the same 4 and 8. Damage to cipher and keyId gives 12, reported as
    // 0x0000000c.
    unsigned int violationMask = 0;
};

struct XqmRawDecryptResult {
    Fenced<kKeyIdSize> keyId;
    Fenced<kCipherCapacity> cipher;
    Fenced<kPlainCapacity> plain;
    int resultCode = -1;
    unsigned int plainLength = 0;
    unsigned int violationMask = 0;
};

namespace {

std::atomic<XqmWipeObserver> g_wipeObserver{nullptr};

void wiped(const char* what, const void* data, size_t size)
{
    if (const XqmWipeObserver observer = g_wipeObserver.load())
        observer(what, static_cast<const unsigned char*>(data), size);
}

template <typename Raw>
constexpr const char* rawName();
template <>
constexpr const char* rawName<XqmRawEncryptResult>() { return "encrypt.raw"; }
template <>
constexpr const char* rawName<XqmRawDecryptResult>() { return "decrypt.raw"; }

// Raw blocks carry the content key (encrypt) or the unwrapped key (decrypt): wiped before freeing.
template <typename Raw>
void freeRaw(Raw* raw)
{
    if (!raw)
        return;
    // The struct holds only byte arrays and integers, so it can be overwritten whole before
    // delete. A plain memset on memory about to be freed could be optimised away, which
    // OPENSSL_cleanse prevents.
    OPENSSL_cleanse(raw, sizeof(Raw));
    wiped(rawName<Raw>(), raw, sizeof(Raw));
    delete raw;
}

template <typename Raw>
struct RawDeleter {
    void operator()(Raw* raw) const { freeRaw(raw); }
};
template <typename Raw>
using RawPtr = std::unique_ptr<Raw, RawDeleter<Raw>>;

// Held through a shared_ptr by both the waiting side and the thread, so a library call that
// returns after the time-out still has a live mutex and flag to write to.
struct XqmRawInitCallState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int result = -1;
};

// Shared by the waiting caller and the call's thread; whichever lets go last frees it, and with it
// a raw result nobody took.
template <typename Raw>
struct XqmRawAsyncCallState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    // Set by the caller under mutex when it stops waiting; it moves the duty of ending the guard's
    // in-flight mark to the thread.
    bool abandoned = false;
    Raw* raw = nullptr;
    ~XqmRawAsyncCallState() { freeRaw(raw); }
};

// The inputs a call thread copies into its raw block; wiped as soon as they are copied.
struct EncryptInput {
    char peerAccount[kPeerAccountSize] = {};
    unsigned char contentKey[kContentKeySize] = {};
    ~EncryptInput()
    {
        OPENSSL_cleanse(this, sizeof(*this));
        wiped("encrypt.input", this, sizeof(*this));
    }
};

struct DecryptInput {
    char keyId[kKeyIdSize] = {};
    unsigned char cipher[kCipherCapacity] = {};
    unsigned int cipherLength = 0;
    ~DecryptInput()
    {
        OPENSSL_cleanse(this, sizeof(*this));
        wiped("decrypt.input", this, sizeof(*this));
    }
};

// Zero and negative settings give one millisecond, so no setting puts the deadline in the past or
// removes it; 5000 gives five seconds.
Clock::time_point callDeadline(int timeoutMs)
{
    return Clock::now() + std::chrono::milliseconds(timeoutMs < 2 ? 1 : timeoutMs);
}

void traceStage(const char* op, const char* step)
{
    xqmTraceStage(QByteArray(op).append(step).constData());
}

// Call thread side: hands the raw block to the waiting caller. When the caller has given up waiting, nobody
// else will end the in-flight mark it left behind, so the thread ends it.
template <typename Raw>
void publishRaw(XqmRawAsyncCallState<Raw>& state, Raw* raw, const char* op, int circuitSeconds)
{
    bool abandoned = false;
    {
        // done and abandoned are exchanged under one lock, which settles who ends the in-flight
        // mark. If the caller timed out first, the thread reads abandoned as true; if done was set
        // first, the caller's last check of it succeeds. It is never both and never neither.
        std::lock_guard<std::mutex> lock(state.mutex);
        freeRaw(state.raw);
        state.raw = raw;
        state.done = true;
        abandoned = state.abandoned;
    }
    traceStage(op, ".raw.publish.end");
    state.cv.notify_all();
    traceStage(op, ".notify.end");
    // Reported as a failure, so even a late success opens the circuit. The guard's mutex is taken
    // only after the state's has been released.
    if (abandoned) {
        xqmCallGuardFinish(true, circuitSeconds);
        traceStage(op, ".detached.finish_call.end");
    }
}

// Caller side: waits for the call thread until the deadline. On time-out the thread is left inside the
// library (detached, the process poisoned) and the answer is false with "xqm_timeout"; otherwise the raw
// block (null when the thread published none) is taken over.
template <typename Raw>
bool awaitRaw(const std::shared_ptr<XqmRawAsyncCallState<Raw>>& state, std::thread& thread, int timeoutMs,
              int circuitSeconds, const char* op, RawPtr<Raw>* out, QString* err)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    // The predicate covers a thread that published before the wait began as well as spurious
    // wake-ups, and it is checked once more at the deadline.
    if (!state->cv.wait_until(lock, callDeadline(timeoutMs), [&] { return state->done; })) {
        // Written while the lock from the wait is still held. Were it set after unlocking, the
        // thread could publish in between and miss it, and the in-flight mark would stay set for
        // good.
        state->abandoned = true;
        lock.unlock();
        xqmCallGuardPoison(circuitSeconds);
        // Needed because destroying a joinable std::thread ends the process through
        // std::terminate.
        thread.detach();
        setErr(err, QStringLiteral("xqm_timeout"));
        return false;
    }
    lock.unlock();
    thread.join();
    traceStage(op, ".join.end");
    {
        std::lock_guard<std::mutex> take(state->mutex);
        out->reset(state->raw);
        state->raw = nullptr;
    }
    traceStage(op, ".raw.take.end");
    return true;
}

template <typename Fn>
bool startThread(std::thread* thread, Fn&& fn)
{
    try {
        *thread = std::thread(std::forward<Fn>(fn));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void wipeString(QString& s)
{
    if (!s.isEmpty()) {
        QChar* p = s.data();  // detaches a shared copy first
        OPENSSL_cleanse(p, size_t(s.size()) * sizeof(QChar));
    }
    s.clear();
}

}  // namespace

// --- trace and guard -----------------------------------------------------------------------------

void xqmTraceStage(const char* stage)
{
    if (!stage)
        return;
    if (const XqmTraceObserver observer = g_traceObserver.load())
        observer(stage);
    // Any non-empty value turns the output on, 0 included. Flushing each line keeps the last stage
    // reached visible even when the library then hangs or brings the process down.
    const char* flag = std::getenv("ZULVA_XQM_DIAG_STAGE");
    if (!flag || !*flag)
        return;
    std::fprintf(stderr, "VYR_XQM_STAGE:%s\n", stage);
    std::fflush(stderr);
}

void setXqmTraceObserverForTest(XqmTraceObserver observer)
{
    g_traceObserver.store(observer);
}

void setXqmWipeObserverForTest(XqmWipeObserver observer)
{
    g_wipeObserver.store(observer);
}

void setXqmGuardClockForTest(XqmGuardClock clock)
{
    g_guardClock.store(clock);
}

// Asks for the right to make one key call. On true the caller owes exactly one finish, which
// wrapContentKeyWithXqm and unwrapContentKeyWithXqm pay themselves; on false it owes none. The
// checks go from the lasting cause to the passing one, so a poisoned process is reported as such
// even while its stuck call is still marked in flight.
bool xqmCallGuardEnter(QString* err)
{
    CallGuard& g = callGuard();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.poisoned) {
        setErr(err, QStringLiteral("xqm_process_poisoned"));
        return false;
    }
    if (g.inFlight) {
        setErr(err, QStringLiteral("xqm_call_in_flight"));
        return false;
    }
    // At reopenAt itself the circuit is closed again: a failure at second 100 with 30 seconds
    // configured refuses calls until second 130 and lets one in at 130.
    if (guardNow() < g.reopenAt) {
        setErr(err, QStringLiteral("xqm_circuit_open"));
        return false;
    }
    g.inFlight = true;
    return true;
}

// Success leaves reopenAt as it was; a failure moves it on from now. A poisoned process stays
// poisoned either way, which matters when a stuck thread finally returns and ends its call here.
void xqmCallGuardFinish(bool failed, int circuitOpenSeconds)
{
    CallGuard& g = callGuard();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.inFlight = false;
    if (failed)
        g.reopenAt = reopenAfter(circuitOpenSeconds);
}

// Leaves inFlight alone, because a key call that timed out is still running; its thread clears the
// mark through publishRaw.
void xqmCallGuardPoison(int circuitOpenSeconds)
{
    CallGuard& g = callGuard();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.poisoned = true;
    g.reopenAt = reopenAfter(circuitOpenSeconds);
}

XqmCallGuardState xqmCallGuardState()
{
    CallGuard& g = callGuard();
    std::lock_guard<std::mutex> lock(g.mutex);
    XqmCallGuardState s;
    s.inFlight = g.inFlight;
    s.poisoned = g.poisoned;
    s.circuitOpen = guardNow() < g.reopenAt;
    return s;
}

void resetXqmCallGuardForTest()
{
    CallGuard& g = callGuard();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.inFlight = false;
    g.reopenAt = Clock::time_point{};
}

// --- provider ------------------------------------------------------------------------------------

XqmSessionKeyProvider::XqmSessionKeyProvider()
{
    std::memset(&org_, 0, sizeof(org_));
    std::memset(&app_, 0, sizeof(app_));
    std::memset(url_, 0, sizeof(url_));
}

XqmSessionKeyProvider::~XqmSessionKeyProvider()
{
    // Normally done already by the shutdown, which can still park the provider when it hangs.
    if (initialized_ && deInit_) {
        xqmTraceStage("deinit.begin");
        deInit_();
        xqmTraceStage("deinit.end");
        initialized_ = false;
    }
    xqmTraceStage("cleanup.error.begin");
    lastError_.clear();
    xqmTraceStage("cleanup.error.end");
    xqmTraceStage("cleanup.config.begin");
    wipeString(settings_.orgKey);
    wipeString(settings_.pin);
    wipeString(settings_.authCode);
    settings_ = XqmConfig();
    OPENSSL_cleanse(&org_, sizeof(org_));
    OPENSSL_cleanse(&app_, sizeof(app_));
    xqmTraceStage("cleanup.config.end");
    // QLibrary's destructor drops the handle only; the prevent-unload hint keeps the code mapped.
}

// Runs Xqm_DeInit on its own thread with a time limit. True means the provider may be deleted,
// also when there was nothing to shut down; false means the library may still be using it and it
// has to be parked.
bool XqmSessionKeyProvider::deInit()
{
    if (!initialized_ || !deInit_)
        return true;
    auto state = std::make_shared<XqmRawInitCallState>();
    const DeInitFn fn = deInit_;
    std::thread thread;
    const bool started = startThread(&thread, [state, fn] {
        xqmTraceStage("deinit.begin");
        const int r = fn();
        xqmTraceStage("deinit.end");
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->result = r;
            state->done = true;
        }
        state->cv.notify_all();
    });
    // With initialized_ cleared, the destructor skips Xqm_DeInit as well, where it would run on
    // the caller's thread without a limit.
    if (!started) {
        // No thread, no bounded wait: leave the library as it is rather than risk blocking here.
        initialized_ = false;
        return true;
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->cv.wait_until(lock, callDeadline(settings_.timeoutMs), [&] { return state->done; })) {
        lock.unlock();
        thread.detach();
        xqmCallGuardPoison(settings_.circuitOpenSeconds);
        xqmTraceStage("deinit.timeout");
        return false;
    }
    lock.unlock();
    thread.join();
    initialized_ = false;
    return true;
}

QString XqmSessionKeyProvider::statusText() const
{
    return initialized_ ? QStringLiteral("ready") : QStringLiteral("unavailable");
}

// Loads the library, looks up its functions and initialises it, in that order. On false,
// initAbandoned_ tells two cases apart: when it is set, a thread still uses this object, which
// must not be deleted.
bool XqmSessionKeyProvider::load(const XqmConfig& settings, QString* err)
{
    settings_ = settings;
    lastError_.clear();
    initialized_ = false;
    initAbandoned_ = false;
    if (library_.isLoaded())
        library_.unload();
    init_ = nullptr;
    deInit_ = nullptr;
    encrypt_ = nullptr;
    decrypt_ = nullptr;
    library_.setFileName(settings_.libPath);
    // Has to be set before load(). A call thread left behind by a time-out goes on running the
    // library's code, which therefore must stay mapped.
    library_.setLoadHints(QLibrary::PreventUnloadHint);

    xqmTraceStage("library.load.begin");
    if (!library_.load()) {
        lastError_ = QStringLiteral("xqm_load_failed:%1").arg(library_.errorString());
        setErr(err, lastError_);
        return false;
    }
    xqmTraceStage("library.load.end");
    QString e;
    if (!resolveSymbols(&e)) {
        lastError_ = e;
        setErr(err, e);
        return false;
    }
    xqmTraceStage("resolve.end");
    if (!init(&e)) {
        lastError_ = e.isEmpty() ? QStringLiteral("xqm_init_failed") : e;
        setErr(err, lastError_);
        return false;
    }
    xqmTraceStage("load.init.end");
    return true;
}

bool XqmSessionKeyProvider::resolveSymbols(QString* err)
{
    init_ = reinterpret_cast<InitFn>(library_.resolve("Xqm_Init"));
    deInit_ = reinterpret_cast<DeInitFn>(library_.resolve("Xqm_DeInit"));
    encrypt_ = reinterpret_cast<EncryptFn>(library_.resolve("Xqm_SessionKeyEncrypt"));
    decrypt_ = reinterpret_cast<DecryptFn>(library_.resolve("Xqm_SessionKeyDecrypt"));
    if (!init_ || !deInit_ || !encrypt_ || !decrypt_) {
        setErr(err, QStringLiteral("xqm_missing_symbol"));
        return false;
    }
    return true;
}

bool XqmSessionKeyProvider::init(QString* err)
{
    std::memset(&org_, 0, sizeof(org_));
    std::memset(&app_, 0, sizeof(app_));
    std::memset(url_, 0, sizeof(url_));
    if (!init_) {
        setErr(err, QStringLiteral("xqm_missing_symbol"));
        return false;
    }
    if (!copyUtf8Field(settings_.orgCode, org_.orgCode, sizeof(org_.orgCode), err, QStringLiteral("orgCode"))
        || !copyUtf8Field(settings_.orgKey, org_.orgKey, sizeof(org_.orgKey), err, QStringLiteral("orgKey"))
        || !copyUtf8Field(settings_.account, app_.account, sizeof(app_.account), err, QStringLiteral("account"))
        || !copyUtf8Field(settings_.appID, app_.appID, sizeof(app_.appID), err, QStringLiteral("appID"))
        || !copyUtf8Field(settings_.pin, app_.pin, sizeof(app_.pin), err, QStringLiteral("pin"))
        || !copyUtf8Field(settings_.authCode, app_.authCode, sizeof(app_.authCode), err, QStringLiteral("authCode"))
        || !copyUtf8Field(settings_.morvUrl, url_, sizeof(url_), err, QStringLiteral("morvUrl")))
        return false;

    auto state = std::make_shared<XqmRawInitCallState>();
    const InitFn fn = init_;
    XqmOrgInfo* org = &org_;
    XqmAppInfo* app = &app_;
    char* url = url_;
    const int kvtType = settings_.kvtType;
    std::thread thread;
    const bool started = startThread(&thread, [state, fn, org, app, url, kvtType] {
        xqmTraceStage("init.worker.pod.begin");
        xqmTraceStage("init.begin");
        const int r = fn(org, app, url, kvtType);
        xqmTraceStage("init.end");
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->result = r;
            state->done = true;
        }
        state->cv.notify_all();
        xqmTraceStage("init.worker.pod.end");
    });
    if (!started) {
        setErr(err, QStringLiteral("xqm_worker_start_failed"));
        return false;
    }

    std::unique_lock<std::mutex> lock(state->mutex);
    if (!state->cv.wait_until(lock, callDeadline(settings_.timeoutMs), [&] { return state->done; })) {
        // The thread keeps running inside the library with pointers to this provider's records:
        // the registry parks this provider instead of freeing it.
        initAbandoned_ = true;
        lock.unlock();
        xqmCallGuardPoison(settings_.circuitOpenSeconds);
        thread.detach();
        xqmTraceStage("init.timeout");
        setErr(err, QStringLiteral("xqm_timeout"));
        return false;
    }
    const int result = state->result;
    lock.unlock();
    thread.join();
    xqmTraceStage("init.join.end");
    // Zero is success. Otherwise the thread has been joined and initialized_ stays false, so the
    // provider can be deleted and its destructor does not call Xqm_DeInit.
    if (result != 0) {
        xqmTraceStage("init.result.error");
        setErr(err, QStringLiteral("xqm_init_failed:%1").arg(formatHexCode(quint32(result))));
        return false;
    }
    xqmTraceStage("init.result.ok");
    initialized_ = true;
    xqmTraceStage("init.return");
    return true;
}

// Has the library encrypt the content key and builds the JSON envelope that
// unwrapContentKeyWithXqm reads back. The caller must have entered the call guard first; each
// return ends that entry, except after a time-out, when the call thread ends it once the library
// lets go. envelope and keyId are written only after all checks have passed.
bool XqmSessionKeyProvider::wrapContentKeyWithXqm(const SecureBytes& contentKey, QJsonObject* envelope, QString* keyId,
                                                  QString* err)
{
    const int circuitSeconds = settings_.circuitOpenSeconds;
    auto fail = [&](const QString& code) {
        xqmCallGuardFinish(true, circuitSeconds);
        setErr(err, code);
        return false;
    };
    // A request refused before the library is reached says nothing about the key service: it ends
    // the call without opening the circuit, so one malformed request cannot stop every caller.
    auto refuse = [&](const QString& code) {
        xqmCallGuardFinish(false, circuitSeconds);
        setErr(err, code);
        return false;
    };
    if (!initialized_ || !encrypt_)
        return fail(QStringLiteral("xqm_bad_wrap_request"));
    if (contentKey.size() != kContentKeySize || !envelope || !keyId)
        return refuse(QStringLiteral("xqm_bad_wrap_request"));
    const QByteArray peer = settings_.peerAccount.toUtf8();
    if (peer.size() > kPeerAccountSize - 1)
        return refuse(QStringLiteral("xqm_field_too_long:peerAccount"));

    auto input = std::make_shared<EncryptInput>();
    std::memcpy(input->peerAccount, peer.constData(), size_t(peer.size()));
    std::memcpy(input->contentKey, contentKey.bytes().constData(), kContentKeySize);

    using State = XqmRawAsyncCallState<XqmRawEncryptResult>;
    auto state = std::make_shared<State>();
    const EncryptFn fn = encrypt_;
    std::thread thread;
    // The thread captures its own references and values and not this. The lambda is mutable
    // because it resets its captured input.
    const bool started = startThread(&thread, [state, input, fn, circuitSeconds]() mutable {
        xqmTraceStage("wrap.worker.pod.begin");
        xqmTraceStage("encrypt.begin");
        auto* raw = new XqmRawEncryptResult;
        raw->peerAccount.arm();
        raw->contentKey.arm();
        raw->cipher.arm();
        raw->keyId.arm();
        std::memcpy(raw->peerAccount.buf, input->peerAccount, kPeerAccountSize);
        std::memcpy(raw->contentKey.buf, input->contentKey, kContentKeySize);
        input.reset();  // the only other copy of the key: wiped now
        raw->cipherLength = kCipherCapacity;
        raw->resultCode = fn(reinterpret_cast<char*>(raw->peerAccount.buf), raw->contentKey.buf, kContentKeySize,
                             raw->cipher.buf, &raw->cipherLength, reinterpret_cast<char*>(raw->keyId.buf));
        unsigned int mask = 0;
        if (!raw->peerAccount.intact())
            mask |= 1;
        if (!raw->contentKey.intact())
            mask |= 2;
        if (!raw->cipher.intact())
            mask |= 4;
        if (!raw->keyId.intact())
            mask |= 8;
        raw->violationMask = mask;
        xqmTraceStage("encrypt.end");
        xqmTraceStage(mask ? "encrypt.canary.error" : "encrypt.canary.ok");
        xqmTraceStage("wrap.return");
        publishRaw(*state, raw, "wrap", circuitSeconds);
        xqmTraceStage("wrap.worker.pod.end");
    });
    // Gives up the caller's share, so that the thread's own reset can wipe the key; when no thread
    // was started, this is the last share and the wipe happens here.
    input.reset();
    if (!started)
        return fail(QStringLiteral("xqm_worker_start_failed"));

    RawPtr<XqmRawEncryptResult> raw;
    // No fail() here: awaitRaw has already set err and poisoned the guard, and the call thread
    // will end the entry.
    if (!awaitRaw(state, thread, settings_.timeoutMs, circuitSeconds, "wrap", &raw, err))
        return false;
    if (!raw)
        return fail(QStringLiteral("xqm_unavailable"));
    // Tested before the result code, since after a stray write neither the outputs nor the code
    // can be relied on.
    if (raw->violationMask != 0)
        return fail(QStringLiteral("xqm_memory_boundary_violation:encrypt:0x%1")
                        .arg(raw->violationMask, 8, 16, QLatin1Char('0')));
    // The library wrote this length and it sizes the copy below, so zero and anything over 4096
    // are refused even when the result code is 0.
    if (raw->resultCode != 0 || raw->cipherLength == 0 || raw->cipherLength > kCipherCapacity) {
        xqmTraceStage("encrypt.result.error");
        return fail(QStringLiteral("xqm_wrap_failed:%1").arg(formatHexCode(quint32(raw->resultCode))));
    }
    xqmTraceStage("encrypt.result.ok");
    const char* idBytes = reinterpret_cast<const char*>(raw->keyId.buf);
    // The buffer was zeroed beforehand, so an id of up to 255 bytes is terminated. One that fills
    // all 256 would make fromUtf8 read on into the rear canary and beyond.
    if (!std::memchr(idBytes, 0, kKeyIdSize)) {
        xqmTraceStage("encrypt.keyid.unterminated");
        return fail(QStringLiteral("xqm_wrap_unterminated_key_id"));
    }
    const QByteArray cipher(reinterpret_cast<const char*>(raw->cipher.buf), qsizetype(raw->cipherLength));
    xqmTraceStage("encrypt.resize.end");
    const QString id = QString::fromUtf8(idBytes).trimmed();
    xqmTraceStage("encrypt.keyid.end");
    if (id.isEmpty()) {
        xqmTraceStage("encrypt.keyid.empty");
        return fail(QStringLiteral("xqm_wrap_missing_key_id"));
    }

    QJsonObject out;
    out.insert(QStringLiteral("version"), 1);
    out.insert(QStringLiteral("provider"), QStringLiteral("xqm-client"));
    out.insert(QStringLiteral("keyID"), id);
    out.insert(QStringLiteral("cipher"), toBase64String(cipher));
    out.insert(QStringLiteral("peerAccount"), settings_.peerAccount);
    out.insert(QStringLiteral("account"), settings_.account);
    *envelope = out;
    *keyId = id;
    xqmTraceStage("encrypt.envelope.end");
    // Wipes the block's copy of the key before the guard lets the next call in.
    raw.reset();
    xqmTraceStage("encrypt.raw.release.end");
    xqmCallGuardFinish(false, circuitSeconds);
    xqmTraceStage("wrap.finish_call.end");
    return true;
}

// Recovers the content key from the envelope's version, keyID and cipher; the other members are
// not looked at. The guard has to be entered first and is ended in the same way as for wrapping.
// contentKey is replaced only on success.
bool XqmSessionKeyProvider::unwrapContentKeyWithXqm(const QJsonObject& envelope, SecureBytes* contentKey, QString* err)
{
    const int circuitSeconds = settings_.circuitOpenSeconds;
    auto fail = [&](const QString& code) {
        xqmCallGuardFinish(true, circuitSeconds);
        setErr(err, code);
        return false;
    };
    // The envelope comes from one file's metadata: refusing it before the library is reached ends
    // the call without opening the circuit, or one damaged file would stop every tenant's keys.
    auto refuse = [&](const QString& code) {
        xqmCallGuardFinish(false, circuitSeconds);
        setErr(err, code);
        return false;
    };
    if (!initialized_ || !decrypt_)
        return fail(QStringLiteral("xqm_bad_unwrap_request"));
    // Must be the JSON number 1; the text "1" or a missing member is refused.
    const QJsonValue version = envelope.value(QStringLiteral("version"));
    if (!contentKey || !version.isDouble() || version.toDouble() != 1.0)
        return refuse(QStringLiteral("xqm_bad_unwrap_request"));
    const QByteArray keyIdUtf8 = envelope.value(QStringLiteral("keyID")).toString().toUtf8();
    const QByteArray cipher = base64JsonField(envelope, QStringLiteral("cipher"));
    if (keyIdUtf8.isEmpty() || cipher.isEmpty())
        return refuse(QStringLiteral("xqm_bad_unwrap_envelope"));
    if (keyIdUtf8.size() > kKeyIdSize - 1)
        return refuse(QStringLiteral("xqm_key_id_too_long"));
    if (cipher.size() > qsizetype(kCipherCapacity))
        return refuse(QStringLiteral("xqm_cipher_too_long"));

    auto input = std::make_shared<DecryptInput>();
    std::memcpy(input->keyId, keyIdUtf8.constData(), size_t(keyIdUtf8.size()));
    std::memcpy(input->cipher, cipher.constData(), size_t(cipher.size()));
    input->cipherLength = unsigned(cipher.size());

    using State = XqmRawAsyncCallState<XqmRawDecryptResult>;
    auto state = std::make_shared<State>();
    const DecryptFn fn = decrypt_;
    std::thread thread;
    const bool started = startThread(&thread, [state, input, fn, circuitSeconds]() mutable {
        xqmTraceStage("unwrap.worker.pod.begin");
        xqmTraceStage("decrypt.begin");
        auto* raw = new XqmRawDecryptResult;
        raw->keyId.arm();
        raw->cipher.arm();
        raw->plain.arm();
        std::memcpy(raw->keyId.buf, input->keyId, kKeyIdSize);
        std::memcpy(raw->cipher.buf, input->cipher, kCipherCapacity);
        const unsigned int cipherLength = input->cipherLength;
        input.reset();
        raw->plainLength = kPlainCapacity;
        raw->resultCode = fn(reinterpret_cast<char*>(raw->keyId.buf), raw->cipher.buf, cipherLength, raw->plain.buf,
                             &raw->plainLength);
        unsigned int mask = 0;
        if (!raw->plain.intact())
            mask |= 2;
        if (!raw->cipher.intact())
            mask |= 4;
        if (!raw->keyId.intact())
            mask |= 8;
        raw->violationMask = mask;
        xqmTraceStage("decrypt.end");
        xqmTraceStage(mask ? "decrypt.canary.error" : "decrypt.canary.ok");
        xqmTraceStage("unwrap.return");
        publishRaw(*state, raw, "unwrap", circuitSeconds);
        xqmTraceStage("unwrap.worker.pod.end");
    });
    input.reset();
    if (!started)
        return fail(QStringLiteral("xqm_worker_start_failed"));

    RawPtr<XqmRawDecryptResult> raw;
    if (!awaitRaw(state, thread, settings_.timeoutMs, circuitSeconds, "unwrap", &raw, err))
        return false;
    if (!raw)
        return fail(QStringLiteral("xqm_unavailable"));
    if (raw->violationMask != 0)
        return fail(QStringLiteral("xqm_memory_boundary_violation:decrypt:0x%1")
                        .arg(raw->violationMask, 8, 16, QLatin1Char('0')));
    // A result code of 0 is not enough: the plain length must be exactly 48, so a wrapped value of
    // another size never becomes a content key. Such a mismatch is reported with the library's own
    // code, 0 included.
    if (raw->resultCode != 0 || raw->plainLength != unsigned(kContentKeySize))
        return fail(QStringLiteral("xqm_unwrap_failed:%1").arg(formatHexCode(quint32(raw->resultCode))));

    *contentKey = SecureBytes(QByteArray(reinterpret_cast<const char*>(raw->plain.buf), kContentKeySize));
    xqmTraceStage("decrypt.content.end");
    raw.reset();
    xqmTraceStage("decrypt.raw.release.end");
    xqmCallGuardFinish(false, circuitSeconds);
    xqmTraceStage("unwrap.finish_call.end");
    return true;
}

// --- registry ------------------------------------------------------------------------------------

XqmSessionKeyProvider* acquireXqmProvider(const XqmConfig& settings, QString* err)
{
    ProviderRegistry& r = registry();
    // Held across the whole load, including its timed wait: at most one load at a time.
    std::lock_guard<std::mutex> lock(r.mutex);
    // Once a provider is loaded, the settings passed in are ignored until shutdownXqmProvider has
    // removed it.
    if (r.current)
        return r.current;
    auto* provider = new XqmSessionKeyProvider;
    if (provider->load(settings, err)) {
        r.current = provider;
        return provider;
    }
    if (provider->isInitAbandoned()) {
        r.parked.push_back(provider);
        xqmTraceStage("provider.load.abandoned");
        return nullptr;
    }
    // Other failed loads leave no thread behind, so the provider can go. The failure is not
    // remembered here: the next call tries the load again.
    delete provider;
    return nullptr;
}

// Takes the current provider out of the registry, parking it when a call is in flight or stuck and
// deleting it otherwise. The next acquire then loads a new one.
void shutdownXqmProvider()
{
    ProviderRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.current)
        return;
    xqmTraceStage("provider.shutdown.begin");
    bool busy = false;
    {
        // Registry before guard, never the other way round.
        CallGuard& g = callGuard();
        std::lock_guard<std::mutex> guardLock(g.mutex);
        busy = g.inFlight || g.poisoned;
    }
    // The guard's lock ended with the block above. deInit() poisons the guard on a time-out, which
    // takes the same mutex and would deadlock if it were still held.
    if (busy) {
        r.parked.push_back(r.current);
        xqmTraceStage("provider.shutdown.abandoned");
    } else if (!r.current->deInit()) {
        // Xqm_DeInit is stuck inside the library with this provider's records still in reach.
        r.parked.push_back(r.current);
        xqmTraceStage("provider.shutdown.abandoned");
    } else {
        delete r.current;
    }
    r.current = nullptr;
    xqmTraceStage("provider.shutdown.end");
}

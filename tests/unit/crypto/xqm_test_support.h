// Pieces shared by the key-service tests: the simulated key-service library (its path, its test
// controls, a configuration that it accepts), a fixture that leaves no provider, guard state or
// simulator mode behind, and a runner for scenarios that must have a process of their own because
// they poison it or leave a thread hanging inside the library.
#pragma once

#include "core/vyrn_config.h"
#include "crypto/vyrn_xqm_provider.h"

#include <QByteArray>
#include <QLibrary>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>

namespace xqmtest {

inline QString simPath()
{
    return QString::fromLocal8Bit(ZULVAS_XQM_SIM);
}

// The simulator's own controls (not part of the key-service interface), resolved from the same
// loaded image the provider uses.
struct SimControls {
    void (*release)() = nullptr;
    int (*waitBlocked)(int timeoutMs) = nullptr;
    int (*calls)(int which) = nullptr;
    int (*lastInit)(char* out, int capacity) = nullptr;
    void (*reset)() = nullptr;

    int initCalls() const { return calls(0); }
    int deinitCalls() const { return calls(1); }
    int encryptCalls() const { return calls(2); }
    int decryptCalls() const { return calls(3); }
    QString lastInitSummary() const
    {
        char buf[512] = {};
        lastInit(buf, sizeof(buf));
        return QString::fromLatin1(buf);
    }
};

inline SimControls& sim()
{
    static SimControls* controls = [] {
        auto* c = new SimControls;
        auto* lib = new QLibrary(simPath());  // kept loaded for the whole process
        lib->setLoadHints(QLibrary::PreventUnloadHint);
        if (lib->load()) {
            c->release = reinterpret_cast<void (*)()>(lib->resolve("XqmSim_Release"));
            c->waitBlocked = reinterpret_cast<int (*)(int)>(lib->resolve("XqmSim_WaitBlocked"));
            c->calls = reinterpret_cast<int (*)(int)>(lib->resolve("XqmSim_Calls"));
            c->lastInit = reinterpret_cast<int (*)(char*, int)>(lib->resolve("XqmSim_LastInit"));
            c->reset = reinterpret_cast<void (*)()>(lib->resolve("XqmSim_Reset"));
        }
        return c;
    }();
    return *controls;
}

inline void setSimMode(const char* mode, const char* code = nullptr)
{
    qputenv("XQM_SIM_MODE", QByteArray(mode));
    if (code)
        qputenv("XQM_SIM_CODE", QByteArray(code));
    else
        qunsetenv("XQM_SIM_CODE");
}

// Settings the simulator accepts: decimal organisation code, a 32-character organisation key, a
// well-formed naming-service URL.
inline XqmConfig simXqmConfig()
{
    XqmConfig x;
    x.enabled = true;
    x.libPath = simPath();
    x.morvUrl = QStringLiteral("https://morv.test.invalid:8443/naming");
    x.orgCode = QStringLiteral("310115");
    x.orgKey = QStringLiteral("0123456789abcdef0123456789abcdef");
    x.account = QStringLiteral("node-a-account");
    x.appID = QStringLiteral("zulvas-tests");
    x.pin = QStringLiteral("12345678");
    x.authCode = QStringLiteral("auth-code");
    x.peerAccount = QStringLiteral("peer-account");
    x.kvtType = 6;
    x.timeoutMs = 30000;
    x.circuitOpenSeconds = 60;
    return x;
}

inline CryptoConfig keyServiceConfig(const QString& provider, bool enabled)
{
    CryptoConfig c;
    c.bulkProvider = QStringLiteral("openssl");
    c.provider = provider;
    c.fallbackProvider = provider == QLatin1String("xqmRequired") ? QStringLiteral("none") : QStringLiteral("yvok");
    c.xqm = simXqmConfig();
    c.xqm.enabled = enabled;
    return c;
}

inline void cleanUpKeyService()
{
    shutdownXqmProvider();
    resetXqmCallGuardForTest();
    setXqmTraceObserverForTest(nullptr);
    setXqmGuardClockForTest(nullptr);
    setXqmWipeObserverForTest(nullptr);
    qunsetenv("XQM_SIM_MODE");
    qunsetenv("XQM_SIM_CODE");
    qunsetenv("XQM_SIM_LATENCY_MS");
    qunsetenv("ZULVA_XQM_DIAG_STAGE");
    if (sim().reset)
        sim().reset();
}

class XqmSimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim().reset) << "simulated key-service library not loadable: " << simPath().toStdString();
        ASSERT_FALSE(xqmCallGuardState().poisoned) << "a poisoning scenario ran in this process";
        cleanUpKeyService();
    }
    void TearDown() override { cleanUpKeyService(); }
};

// Collects the trace stages seen through the test observer (all threads), and lets a test wait
// for one to appear instead of sleeping.
class StageLog {
public:
    static StageLog& instance()
    {
        static StageLog* log = new StageLog;  // observed from detached threads: never destroyed
        return *log;
    }
    static void observe(const char* stage)
    {
        StageLog& l = instance();
        {
            std::lock_guard<std::mutex> lock(l.mutex_);
            l.stages_.append(QString::fromLatin1(stage));
        }
        l.cv_.notify_all();
    }
    void start()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stages_.clear();
        }
        setXqmTraceObserverForTest(&StageLog::observe);
    }
    QStringList stages()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stages_;
    }
    bool waitFor(const QString& stage, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return stages_.contains(stage); });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    QStringList stages_;
};

// A scenario that runs in a fresh process (re-executed test binary): poisoning is permanent and a
// hung call thread stays in the library. The scenario records its failures; the child ends with
// std::exit (so static destructors run with any hung thread still inside the library) and the
// parent checks its exit code and shows its report.
class ChildReport {
public:
    void check(bool ok, const std::string& what)
    {
        if (!ok)
            failures_ += "  failed: " + what + "\n";
    }
    void eq(const QString& actual, const QString& expected, const std::string& what)
    {
        check(actual == expected, what + ": got \"" + actual.toStdString() + "\", want \"" + expected.toStdString() + "\"");
    }
    [[noreturn]] void finish()
    {
        if (!failures_.empty()) {
            std::fprintf(stderr, "SCENARIO FAILED\n%s", failures_.c_str());
            std::fflush(stderr);
            std::_Exit(1);
        }
        std::fprintf(stderr, "SCENARIO OK\n");
        std::fflush(stderr);
        std::exit(0);
    }

private:
    std::string failures_;
};

#define XQM_IN_OWN_PROCESS(scenario)                                                                      \
    do {                                                                                                  \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                                   \
        EXPECT_EXIT(                                                                                      \
            {                                                                                             \
                ::xqmtest::ChildReport report_;                                                           \
                (scenario)(report_);                                                                      \
                report_.finish();                                                                         \
            },                                                                                            \
            ::testing::ExitedWithCode(0), "SCENARIO OK");                                                 \
    } while (0)

}  // namespace xqmtest

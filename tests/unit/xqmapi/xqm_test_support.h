// Shared pieces of the key-service client tests: the SAF stand-in's controls (resolved at run
// time, as a test of the shipped library would), a scratch application-data folder, log reading,
// and valid Xqm_Init arguments.
#pragma once

#include "XqmApi.h"
#include "xqm_test_settings.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace xqmtest {

struct SafSim {
    void (*reset)();
    void (*failNext)(const char*, int, int);
    void (*setTokenSeconds)(unsigned);
    void (*loginTimeouts)(int);
    void (*setSerial)(const char*);
    void (*setRandomLength)(unsigned);
    void (*fireDeviceEvent)(const char*, unsigned);
    int (*callCount)();
    int (*callEntry)(int, char*, unsigned);
    int (*liveKeyHandles)();

    // F is the exact pointer type of the control, since dlsym returns an untyped address and
    // nothing checks the signature.
    template <class F>
    static F resolve(const char* name) {
        // RTLD_DEFAULT searches the libraries already loaded into the process, so the test binary
        // needs no link-time reference to the control.
        void* p = dlsym(RTLD_DEFAULT, name);
        if (!p)
            ADD_FAILURE() << "stand-in control missing: " << name;
        // ADD_FAILURE marks the test failed without ending it, so a missing control is stored as
        // null.
        return reinterpret_cast<F>(p);
    }

    static SafSim& get() {
        // Aggregate initialisation fills the pointers by position, so this list must keep the
        // order of the member declarations. The static runs the lookups once.
        static SafSim s{
            resolve<void (*)()>("saf_sim_reset"),
            resolve<void (*)(const char*, int, int)>("saf_sim_fail_next"),
            resolve<void (*)(unsigned)>("saf_sim_set_token_seconds"),
            resolve<void (*)(int)>("saf_sim_login_timeouts"),
            resolve<void (*)(const char*)>("saf_sim_set_serial"),
            resolve<void (*)(unsigned)>("saf_sim_set_random_length"),
            resolve<void (*)(const char*, unsigned)>("saf_sim_fire_device_event"),
            resolve<int (*)()>("saf_sim_call_count"),
            resolve<int (*)(int, char*, unsigned)>("saf_sim_call_entry"),
            resolve<int (*)()>("saf_sim_live_key_handles"),
        };
        return s;
    }

    // Reads entries by index until callEntry returns a negative value, which marks the end of the
    // record.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        char entry[2048];
        for (int i = 0; callEntry(i, entry, sizeof entry) >= 0; ++i)
            out.emplace_back(entry);
        return out;
    }

    // Calls recorded from index `from` on (a mark taken with callCount()).
    std::vector<std::string> callsFrom(int from) const {
        // The start is clamped to the size: a mark of 5 with 3 recorded calls gives an empty list
        // instead of an iterator past the end.
        std::vector<std::string> all = calls();
        return std::vector<std::string>(all.begin() + std::min<size_t>(size_t(from), all.size()), all.end());
    }

    // The name is the text before the first space. An entry without a space is kept whole, because
    // find returns npos and substr then takes everything.
    std::vector<std::string> callNamesFrom(int from) const {
        std::vector<std::string> out;
        for (const std::string& c : callsFrom(from))
            out.push_back(c.substr(0, c.find(' ')));
        return out;
    }

    // Names only, in order.
    std::vector<std::string> callNames() const {
        std::vector<std::string> out;
        for (const std::string& c : calls())
            out.push_back(c.substr(0, c.find(' ')));
        return out;
    }

    // Compares whole names, so a name that is only a prefix of another is not counted with it.
    int count(const std::string& name) const {
        int n = 0;
        for (const std::string& c : callNames())
            n += c == name;
        return n;
    }

    // The first recorded call of that name, or "".
    std::string first(const std::string& name) const {
        for (const std::string& c : calls())
            if (c.substr(0, c.find(' ')) == name)
                return c;
        return std::string();
    }
};

// A fresh application-data folder in APPDATA for the test's lifetime.
class ScratchAppData {
public:
    ScratchAppData() {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char pattern[] = "/tmp/xqm-test-XXXXXX";
        dir_ = mkdtemp(pattern);
        setenv("APPDATA", dir_.c_str(), 1);
    }
    ~ScratchAppData() {
        unsetenv("APPDATA");
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }
    // Mirrors the layout built by sdkAppDirectory. The folder must be given as sdkPathComponent
    // would leave it, so "a/b" has to be passed as "a_b".
    std::string logPath(const std::string& appFolder) const {
        return dir_ + "/pelko-sdk/" + appFolder + "/logs/pelko_vq_sdk.log";
    }
    // Returns "" when the log file does not exist.
    std::string log(const std::string& appFolder) const {
        std::ifstream in(logPath(appFolder));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string dir_;
};

// Counts matches that do not overlap: "aa" occurs twice in "aaaa" and once in "aaa". The needle
// must not be empty, as the search advances by its length.
inline int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size()))
        ++n;
    return n;
}

inline constexpr char kOrgKey[] = "0123456789ABCDEFFEDCBA9876543210";
// Holds only characters that sdkPathComponent keeps, so it also serves unchanged as the log folder
// name.
inline constexpr char kAppId[] = "zulvas-test";
inline constexpr char kUrl[] = "https://kms.example:8443";

// The members start zero-filled, so bytes after each text are zero and a test can change one field
// before the call.
struct InitArgs {
    ORG_INFO org{};
    APP_INFO app{};
    char url[256] = {};

    InitArgs() {
        std::strcpy(org.orgCode, "10086");
        std::strcpy(org.orgKey, kOrgKey);
        std::strcpy(app.account, "svc-account");
        std::strcpy(app.appID, kAppId);
        std::strcpy(app.authCode, "auth-code-secret-text");
        std::strcpy(url, kUrl);
    }
};

}  // namespace xqmtest

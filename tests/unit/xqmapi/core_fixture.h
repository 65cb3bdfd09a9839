// A fixture over the library's core linked into the test: a fresh stand-in and application-data
// folder per test, the library de-initialised before and after, and the resume's waits recorded
// instead of slept.
#pragma once

#include "xqm_test_support.h"

#include "CSdkCache.h"
#include "SafApi/CSafApiHelper.h"
#include "XqmApi.h"
#include "XqmManger/CLocalServerMgr.h"
#include "XqmManger/CPowerMgr.h"

#include <vector>

namespace xqmtest {

inline std::vector<unsigned>& recordedSleeps() {
    static std::vector<unsigned> sleeps;
    return sleeps;
}

inline void recordSleep(unsigned seconds) { recordedSleeps().push_back(seconds); }

class CoreTest : public testing::Test {
protected:
    void SetUp() override {
        unsetenv("PELKO_SAF_SIM_ORG_KEY");
        sim.reset();
        Xqm_DeInit();
        CPowerMgr::instance().cleanup();
        sim.reset();
        CSafApiHelper::instance().setSleepFunction(recordSleep);
        recordedSleeps().clear();
    }
    void TearDown() override {
        Xqm_DeInit();
        CPowerMgr::instance().cleanup();
        CSafApiHelper::instance().setSleepFunction(nullptr);
    }

    // A successful Xqm_Init of the given medium kind; the call log is left as it was.
    void initialise(KvtType kvt = KVT_SCM) {
        InitArgs args;
        ASSERT_EQ(Xqm_Init(&args.org, &args.app, args.url, kvt), 0);
    }

    std::string log() const { return appData.log(kAppId); }

    ScratchAppData appData;
    SafSim& sim = SafSim::get();
};

}  // namespace xqmtest

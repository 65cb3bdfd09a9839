// A test fixture on top of Base with one private clamd for the whole suite: started before the suite's first test,
// stopped after its last. Every test fails at once when it could not start; otherwise Base is set up and the fixture
// is handed the settings that reach the daemon.
#pragma once

#include "support/clamd_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace zulvas_test
{

template <class Base> class ClamdSuite : public Base
{
  protected:
    static void SetUpTestSuite()
    {
        failure_.clear();
        daemon_ = new ClamdDaemon();
        if (!daemon_->start())
            failure_ = daemon_->failure().toStdString();
    }
    static void TearDownTestSuite()
    {
        delete daemon_;
        daemon_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(failure_.empty()) << failure_;
        Base::SetUp();
        if (!this->HasFatalFailure())
            useClamd(daemon_->settings());
    }
    // Takes the daemon's settings into the test's configuration.
    virtual void useClamd(const VyrnAntivirusConfig& settings) = 0;

    static inline ClamdDaemon* daemon_ = nullptr;
    static inline std::string failure_;
};

}  // namespace zulvas_test

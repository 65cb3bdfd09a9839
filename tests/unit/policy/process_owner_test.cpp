// Whether the process that took a claim has ended: by its pid alone when no process holds it, and by the start of
// the process holding the pid now when one does (a pid reused after the claim, this process's own included).
#include "policy/vyrn_process_owner.h"
#include "support/ended_process.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>

namespace {

enum class Pid { Ended, This, LiveOlder, Zero };
struct OwnerCase {
    const char* name;
    Pid pid;
    qint64 claimedAgo;  // seconds before now
    bool ended;
};

class ClaimOwnerProcessTest : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(ClaimOwnerProcessTest, EndedOnlyWhenNoProcessOrAYoungerOneHoldsThePid)
{
    const OwnerCase& c = GetParam();
    qint64 pid = 0;
    switch (c.pid) {
    case Pid::Ended:
        pid = zulvas_test::endedProcessId();
        ASSERT_GT(pid, 0);
        break;
    case Pid::This:
        pid = QCoreApplication::applicationPid();
        break;
    case Pid::LiveOlder:
        pid = zulvas_test::liveOlderProcessId();
        break;
    case Pid::Zero:
        break;
    }
    EXPECT_EQ(claimOwnerProcessEnded(pid, QDateTime::currentSecsSinceEpoch() - c.claimedAgo), c.ended);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, ClaimOwnerProcessTest,
    ::testing::Values(OwnerCase{"NoProcessHoldsThePid", Pid::Ended, 0, true},
                      OwnerCase{"ThisProcessAfterItStarted", Pid::This, 0, false},
                      OwnerCase{"AnEarlierProcessWithThisPid", Pid::This, 86400, true},
                      OwnerCase{"ALiveProcessOlderThanTheClaim", Pid::LiveOlder, 0, false},
                      OwnerCase{"ALiveProcessYoungerThanTheClaim", Pid::LiveOlder, 1000000000, true},
                      OwnerCase{"NoPid", Pid::Zero, 0, false}),
    [](const ::testing::TestParamInfo<OwnerCase>& info) { return std::string(info.param.name); });

}  // namespace

// The approval service behind the roads that submit approvals (send tasks, their finalize and approval ticks,
// library shares, file outbound policies), installed the way app installs it at start-up. Tests of those roads call
// it in their set-up; without it each submission is refused as an approval that could not be created.
#pragma once

namespace zulvas_test
{

void installApprovalHooks();

}  // namespace zulvas_test

/*
 * Passes the function openApprovalServiceGate itself, not a gate it opened, to
 * installApprovalGate.
 */
#include "support/approval_hooks.h"

#include "approval/vyrn_approval_gate_service.h"
#include "task/vyrn_approval_gate.h"

namespace zulvas_test
{

void installApprovalHooks()
{
    installApprovalGate(&openApprovalServiceGate);
}

}  // namespace zulvas_test

/*
 * Registers openApprovalServiceGate as the function that installApprovalGate puts to use.
 */
#include "app/vyrn_approval_wiring.h"

#include "approval/vyrn_approval_gate_service.h"
#include "task/vyrn_approval_gate.h"

void installVyrnApprovalWiring()
{
    installApprovalGate(&openApprovalServiceGate);
}

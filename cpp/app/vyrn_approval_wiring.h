// Start-up wiring of the approval service into the roads below it that submit approvals.
#pragma once

// Installs the approval service behind the approval gate of the task and library roads (task/vyrn_approval_gate.h).
// Runs once, before any request or worker.
void installVyrnApprovalWiring();

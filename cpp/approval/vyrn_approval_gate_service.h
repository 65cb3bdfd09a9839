// The approval service behind the gate of the roads that submit approvals (task/vyrn_approval_gate.h). app installs
// it once at start-up: installApprovalGate(openApprovalServiceGate).
#pragma once

#include "task/vyrn_approval_gate.h"

// A gate whose calls are those of one VyrnApprovalService on this configuration and connection.
std::unique_ptr<VyrnApprovalGate> openApprovalServiceGate(const VyrnConfig& config, const QSqlDatabase& db);

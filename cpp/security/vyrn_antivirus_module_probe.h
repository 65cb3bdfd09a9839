// The antivirus module's live self-test: one clean sample and the EICAR string through the configured clamd, then
// its version evidence. The module administration reaches it through the probe start-up installs in
// VyrnModuleCapabilityService.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>

// {healthStatus, reasonCode, message, details}, as every module probe answers. Never fails as an operation.
QJsonObject probeAntivirusModule(const VyrnAntivirusConfig& settings);

// Installs probeAntivirusModule as the antivirus probe of VyrnModuleCapabilityService.
void installAntivirusModuleProbe();

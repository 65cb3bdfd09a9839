// The antivirus route: the administrators' scan diagnostics search, bound in the file-metadata route group.
#pragma once

struct VyrnConfig;

// Registers "/api/v2/files/virus-scan-diagnostics/search"; a second registration of the same owner does nothing.
void registerAntivirusDiagnosticsRoutes(const VyrnConfig& config);

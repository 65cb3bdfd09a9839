// The audit-log and crypto provider-diagnostics routes: binds the three declared paths to the read operations of
// VyrnAuditService (event-type list without a body; search and diagnostics with an optional body merged with the
// URL query), for GET and POST. Part of the supervision and audit route group.
#pragma once

struct VyrnConfig;

void registerVyrnDrogonAuditLogRoutes(const VyrnConfig& config);

// Audit events written by callers that have no transaction of their own open.
#pragma once

#include "audit/vyrn_audit.h"

// writeEvent for a caller with no transaction open on db (an open connection of the calling thread): the event is
// committed together with the events other threads write to the same database at the same moment, and the call
// returns once it is durable. Same errors as writeEvent.
bool writeAuditEventShared(const VyrnConfig& config, const QSqlDatabase& db, const AuditEvent& event, QString* err);

// writeAuditEventShared for records kept on a best-effort basis whose writers must not wait for the disk: the event
// is committed (visible to every connection) before the call returns, survives a crash of the process, and reaches
// the disk within the short window of vyrn_log_sync.h. Same errors as writeEvent.
bool writeAuditEventSyncedLater(const VyrnConfig& config, const QSqlDatabase& db, const AuditEvent& event,
                                QString* err);

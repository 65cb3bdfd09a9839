// The records of the front proxy's download decisions on task files: a refused download ticket and the decision
// itself ("download.authorize" when granted, "download.denied" otherwise), and their write. The proxy waits for
// every decision, so the records are committed before the answer but reach the disk within the log-sync window
// (writeAuditEventSyncedLater). Writes only audit_event.
#pragma once

#include "audit/vyrn_audit.h"

#include <QSqlDatabase>
#include <QString>

struct AuthUser;
struct FileChannelAuthResult;
struct VyrnConfig;
struct VyrnDataPlaneAuthRequest;

// A download ticket refused with `code` (its part before the first ':' is recorded) for the file `target` names.
AuditEvent downloadTicketRefusalAuditEvent(const VyrnConfig& config, const VyrnDataPlaneAuthRequest& target,
                                           const QString& clientIp, const QString& code);
// The decision on the download `parsed` names, by `user`: the corporation the request names (the caller's when it
// names none), with the caller's tenant when that is the caller's own.
AuditEvent downloadDecisionAuditEvent(const VyrnConfig& config, const VyrnDataPlaneAuthRequest& parsed,
                                      const AuthUser& user, const QString& clientIp,
                                      const FileChannelAuthResult& decision);
// Writes one decision record through the write group; on the request's connection `requestDb` unless something
// left a transaction open on it (then on a connection of its own). A failure is only logged.
void recordDownloadDecisionAudit(const VyrnConfig& config, const QSqlDatabase& requestDb, const AuditEvent& event);

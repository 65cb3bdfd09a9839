// The audit log writer: one normalised row in `audit_event` per event, written on the caller's own
// connection so that the row commits or rolls back with the caller's transaction. Reads
// `tenant_corp` to resolve a tenant; writes no other table.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

// One audit record. Writers set eventType and what they know; corp, node, tenant, severity,
// category, sensitivity and fingerprint are filled or derived by the writer when left empty.
struct AuditEvent {
    QString eventType;
    QString eventCategory;      // "system" or "transfer"; anything else is derived
    QString actionKey;
    QString targetFingerprint;  // derived from task and file ids when empty
    QString requestIdentity;
    QString severity;           // "info" when empty
    QString sensitivityLevel = QStringLiteral("normal");  // only "restricted"/"sensitive" survive
    QString corpId;
    QString nodeId;
    QString username;
    QString sourceIp;
    QString taskId;
    QString fileId;
    QString srcNode;
    QString dstNode;
    QString srcAddress;
    QString dstAddress;
    QString status;
    QString errorCode;
    qint64 userId = 0;    // 0: no acting user (stored as NULL)
    qint64 tenantId = 0;  // 0: looked up from the corp id
    QJsonObject details;
};

// The derivations writeEvent applies; a null result is stored as SQL NULL.
QString auditEventCategory(const AuditEvent& event);
QString auditSensitivityLevel(const AuditEvent& event);
QString auditTargetFingerprint(const AuditEvent& event);

// Writes one event on a connection of its own, so that it is never part of the caller's transaction and never
// blocks it; a failure is only logged ("audit open failed ..." / "audit write failed ...").
void auditBestEffort(const VyrnConfig& config, const AuditEvent& event);

class VyrnAuditService {
public:
    // Keeps the connection handle (never opens one of its own): the caller owns the connection and
    // any transaction on it, and must keep it alive while this object lives.
    VyrnAuditService(const VyrnConfig& config, QSqlDatabase db);  // the configuration outlives the service
    VyrnAuditService(const VyrnConfig&&, QSqlDatabase) = delete;

    // Inserts one row. *err is cleared first; on failure it holds one code ("missing_event_type",
    // "missing_corp_id", "corp_not_found", "tenant_lookup_failed:<db text>", "missing_node_id",
    // "audit_insert_failed:<db text>") and nothing was written. Never retries: callers that must
    // not block on a busy database use a connection of their own.
    bool writeEvent(const AuditEvent& event, QString* err = nullptr);

    // The id of the active tenant (`tenant_corp`.status 0) with this corp id.
    bool resolveAuditTenantId(const QString& corpId, qint64* tenantId, QString* err) const;

private:
    const VyrnConfig& config_;
    QSqlDatabase db_;
};

// The committed watermark of `audit_event`: the highest id at or below which every event that will ever commit has
// committed, so that a reader that stops there and goes on from there later skips no event and sees none twice.
// Call it inside a write transaction of the caller's. Every write transaction excludes every other one (SQLite has
// one writer; on PostgreSQL every write transaction takes the one advisory lock first), and an event's id is drawn
// inside the transaction that writes it and never reused, so ids are drawn in commit order: while the caller holds
// the writer's side, no transaction holding a lower id is still open, and the highest id it sees is committed.
// So every insert into `audit_event` must run in such a write transaction: on SQLite every write does; on
// PostgreSQL an insert in autocommit mode would take no lock and could commit a lower id behind the watermark.
// Committed means visible: an event whose commit waits for a later sync is below the watermark too, and the
// caller's own commit, synced, makes it durable with it, the log being written in commit order.
// 0 for an empty table; "audit_watermark_read_failed:<driver text>".
bool auditCommittedWatermark(const QSqlDatabase& db, qint64* id, QString* err);

// The audit search filter shared by the search (retention/vyrn_audit_reads.h) and the audit export.
struct VyrnAuditSearchFilter {
    QString eventType;
    QString severity;
    QString username;
    QString taskId;
    QString fileId;
    QString hash;
    QString keyword;
    QString begin;
    QString end;
    qint64 beginAt = 0;  // Unix seconds; 0 = open
    qint64 endAt = 0;
};

VyrnAuditSearchFilter parseAuditSearchFilter(const QJsonObject& body);
// parseAuditSearchFilter, then "beginAt"/"endAt" overrides (a whole-text integer string, or a number >= 0).
VyrnAuditSearchFilter parseAuditTimeRange(const QJsonObject& body);
// Local "yyyy-MM-dd HH:mm[:ss]" or with a literal T, else ISO 8601 (local unless it carries an offset); 0 otherwise.
qint64 parseAuditTime(const QString& text);
QJsonObject auditSearchFilterJson(const VyrnAuditSearchFilter& filter);
// The WHERE clause over `audit_event` (tenant, system category, optional id cursor >= 0, then the filter), with its
// bind values in order. Every LIKE uses ESCAPE '\'.
void appendAuditSearchWhere(qint64 tenantId, const VyrnAuditSearchFilter& filter, qint64 cursorId, QString* where,
                            QVariantList* binds);
// "%<text>%" with backslash, "%" and "_" escaped by a backslash.
QString likeContainsPattern(const QString& text);

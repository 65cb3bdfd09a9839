/*
 * Builds the audit records of download decisions and writes them. The two builders only fill an
 * AuditEvent from their arguments and touch no database. The caller hands the result to the
 * writer, which chooses a connection and returns nothing, so a failed write cannot change the
 * decision.
 */
#include "task/vyrn_download_decision_audit.h"

#include "audit/vyrn_audit_shared.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_http_reply.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_write_group.h"
#include "task/vyrn_file_channel.h"

AuditEvent downloadTicketRefusalAuditEvent(const VyrnConfig& config, const VyrnDataPlaneAuthRequest& target,
                                           const QString& clientIp, const QString& code)
{
    AuditEvent event;
    event.eventType = QStringLiteral("download.denied");
    event.severity = QStringLiteral("warning");
    event.corpId = target.corpId;
    event.nodeId = config.nodeId;
    event.sourceIp = clientIp;
    event.taskId = target.taskId;
    event.fileId = target.fileId;
    event.status = QStringLiteral("failure");
    // A code "some_code:details" is recorded as "some_code"; a code without a colon is recorded
    // whole.
    event.errorCode = code.section(QLatin1Char(':'), 0, 0);
    return event;
}

AuditEvent downloadDecisionAuditEvent(const VyrnConfig& config, const VyrnDataPlaneAuthRequest& parsed,
                                      const AuthUser& user, const QString& clientIp,
                                      const FileChannelAuthResult& decision)
{
    // Any 2xx status counts as granted, so 204 gives "download.authorize" while 302 or 403 gives
    // "download.denied".
    const bool granted = decision.status >= 200 && decision.status <= 299;
    AuditEvent event;
    event.eventType = granted ? QStringLiteral("download.authorize") : QStringLiteral("download.denied");
    event.severity = granted ? QStringLiteral("info") : QStringLiteral("warning");
    event.corpId = parsed.corpId.isEmpty() ? user.corpId : parsed.corpId;
    // The caller's own corporation is the tenant the session was just read with (an active one).
    if (event.corpId == user.corpId)
        event.tenantId = user.tenantId;
    event.nodeId = config.nodeId;
    event.userId = user.userId;
    event.username = user.username;
    event.sourceIp = clientIp;
    event.taskId = parsed.taskId;
    event.fileId = parsed.fileId;
    event.status = granted ? QStringLiteral("success") : QStringLiteral("failure");
    event.errorCode = decision.error;
    return event;
}

void recordDownloadDecisionAudit(const VyrnConfig& config, const QSqlDatabase& requestDb, const AuditEvent& event)
{
    // Declared at function scope because db may refer to its connection until the write is done;
    // it is opened only when needed.
    VyrnDb own(config);
    QString err;
    QSqlDatabase db = requestDb;
    // Written inside the open transaction, the record would share its fate and vanish on a
    // rollback.
    if (VyrnWriteGroup::insideTransaction(db)) {
        if (!own.open(&err)) {
            qWarning("drogon batch11 audit db err %s", qUtf8Printable(err));
            return;
        }
        db = own.database();
    }
    if (!writeAuditEventSyncedLater(config, db, event, &err))
        qWarning("drogon batch11 audit write err %s", qUtf8Printable(err));
}

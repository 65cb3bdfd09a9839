/*
 * Reports the server processes registered in the database together with the work each one holds.
 * The list call checks the permission and then the node scope, reads all instances in one view,
 * and runs the claim counts for each instance against that view's time. Any failed read drops the
 * whole answer, so a partial list is not returned. The claim table pairs each statement with the
 * values it needs, and the counting loop depends on that pairing.
 */
#include "admin/vyrn_server_instances_read.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_server_instance.h"
#include "org/vyrn_permission.h"
#include "org/vyrn_tenant_scope.h"

#include <QJsonArray>
#include <QSqlError>
#include <QVariant>

namespace {

constexpr char kUnavailable[] = "server_instances_unavailable";

// The claims one instance holds now. A transfer claim and a finalize lease name their instance; the others name the
// node and the pid, and count for the instance under that pid that had started by the time they were taken (a second
// of slack for the clocks' rounding), as does a finalize claim taken before claims were leases, which has no expiry.
enum class ClaimBinds {
    NowInstance,               // now, instance id
    NowNodePidStart,           // now, node id, pid, start
    NowInstanceNodePidStart,   // now, instance id, node id, pid, start
};
// The placeholders in sql are filled by position, so their number and order must be exactly those
// that binds names; a new claim whose values differ needs its own ClaimBinds value and a case in
// claimsOf.
struct ClaimCount {
    const char* key;
    ClaimBinds binds;
    const char* sql;
};

// Each key becomes a field of the instance's claims object and also names the statement in the
// warning. Expiry is compared strictly, so a claim that expires in the current second is no longer
// counted.
const ClaimCount kClaims[] = {
    {"transfer", ClaimBinds::NowInstance,
     "SELECT COUNT(*) FROM xfer_diagnostic WHERE claim_expires_at>? AND claim_owner=?"},
    {"backendJob", ClaimBinds::NowNodePidStart,
     "SELECT COUNT(*) FROM backend_job WHERE status='running' AND claim_expires_at>? AND claim_node_id=? AND "
     "claim_process_id=? AND claim_started_at>=?"},
    {"finalize", ClaimBinds::NowInstanceNodePidStart,
     "SELECT COUNT(*) FROM task_file WHERE status NOT IN ('F','E','C') AND finalize_started_at IS NOT NULL AND "
     "((finalize_token IS NOT NULL AND finalize_expires_at>? AND finalize_instance_id=?) OR "
     "(finalize_token IS NULL AND finalize_node_id=? AND finalize_process_id=? AND finalize_started_at>=?))"},
    {"scanAttempt", ClaimBinds::NowNodePidStart,
     "SELECT COUNT(*) FROM antivirus_scan_record WHERE status='scanning' AND lease_expires_at>? AND "
     "executor_node_id=? AND executor_process_id=CAST(? AS TEXT) AND scan_started_at>=?"},
    {"processingLease", ClaimBinds::NowNodePidStart,
     "SELECT COUNT(*) FROM processing_lease WHERE state='active' AND expires_at>? AND owner_node_id=? AND "
     "owner_process_id=? AND created_at>=?"},
};

// A recorded end wins over the heartbeat: an instance that has just stopped is "ended" even if its
// last heartbeat is recent.
QString stateOf(const VyrnServerInstanceView& view, const VyrnServerInstance& instance)
{
    if (instance.endedAt != 0)
        return QStringLiteral("ended");
    return view.isLive(instance) ? QStringLiteral("live") : QStringLiteral("unresponsive");
}

// Stops at the first statement that fails. By then out may hold some of the counts, so the caller
// must discard it on false.
bool claimsOf(const QSqlDatabase& db, qint64 now, const VyrnServerInstance& instance, QJsonObject* out)
{
    for (const ClaimCount& claim : kClaims) {
        VyrnStatement q(db, QString::fromLatin1(claim.sql));
        QVariantList binds;
        switch (claim.binds) {
        case ClaimBinds::NowInstance:
            binds = {now, instance.instanceId};
            break;
        case ClaimBinds::NowNodePidStart:
            // An instance started at 1000 is credited with claims taken from 999 on; older ones
            // under the same pid are left to an earlier process that had that number.
            binds = {now, instance.nodeId, instance.pid, instance.startedAt - 1};
            break;
        case ClaimBinds::NowInstanceNodePidStart:
            // The instance id serves the statement's lease branch, while node, pid and start serve
            // the branch for claims without a token.
            binds = {now, instance.instanceId, instance.nodeId, instance.pid, instance.startedAt - 1};
            break;
        }
        for (const QVariant& v : std::as_const(binds))
            q->addBindValue(v);
        // COUNT(*) yields a row even when nothing matches, so a missing row is treated as a
        // failure and not as zero.
        if (!q->exec() || !q->next()) {
            qWarning("server instances read failed claims=%s detail=%s", claim.key,
                     qUtf8Printable(q->lastError().text()));
            return false;
        }
        out->insert(QLatin1String(claim.key), q->value(0).toLongLong());
    }
    return true;
}

}  // namespace

VyrnServerInstancesService::VyrnServerInstancesService(const VyrnConfig& config, QSqlDatabase db)
    : config(config), db(std::move(db))
{
}

QJsonObject VyrnServerInstancesService::list(const AuthUser& user, QString* err, int* status)
{
    // Both out pointers may be null. The returned object is empty, so callers tell failure by the
    // code and status.
    const auto fail = [&](const QString& code, int httpStatus) {
        if (err)
            *err = code;
        if (status)
            *status = httpStatus;
        return QJsonObject();
    };
    // Cleared at the start so that a variable reused by the caller does not carry an old code into
    // a successful answer.
    if (err)
        err->clear();
    if (status)
        *status = 200;
    QString permissionErr;
    if (!VyrnPermissionService(config, db).hasPermission(user, QStringLiteral("system:diagnostics"), &permissionErr))
        return fail(permissionErr.isEmpty() ? QStringLiteral("permission_denied") : permissionErr, 403);
    // The instances serve the whole node: a tenant's administrator of a shared node does not see them.
    if (!isPlatformAdmin(config, user) && config.tenant.mode != QLatin1String("single"))
        return fail(QStringLiteral("permission_denied"), 403);

    VyrnServerInstanceView view;
    QString readErr;
    // Claim expiry and heartbeat age below both use view.now, so the figures of one answer agree
    // with each other and do not drift while the counts run.
    if (!VyrnServerInstances::readView(db, config.cluster.instanceTimeoutSec, &view, &readErr)) {
        qWarning("server instances read failed %s", qUtf8Printable(readErr));
        return fail(QString::fromLatin1(kUnavailable), 500);
    }
    QJsonArray instances;
    for (const VyrnServerInstance& instance : std::as_const(view.instances)) {
        QJsonObject claims;
        // A failed count fails the request, because leaving it out could make a busy instance look
        // idle. Each instance costs five statements.
        if (!claimsOf(db, view.now, instance, &claims))
            return fail(QString::fromLatin1(kUnavailable), 500);
        // endedAt and endedReason are null, not 0 or empty, while no end is recorded. "self" marks
        // the instance that is serving this request.
        instances.append(QJsonObject{
            {QStringLiteral("instanceId"), instance.instanceId},
            {QStringLiteral("nodeId"), instance.nodeId},
            {QStringLiteral("hostName"), instance.hostName},
            {QStringLiteral("pid"), instance.pid},
            {QStringLiteral("version"), instance.version},
            {QStringLiteral("listenAddress"), instance.listenAddress},
            {QStringLiteral("state"), stateOf(view, instance)},
            {QStringLiteral("startedAt"), instance.startedAt},
            {QStringLiteral("heartbeatAt"), instance.heartbeatAt},
            {QStringLiteral("heartbeatAgeSec"), view.now - instance.heartbeatAt},
            {QStringLiteral("endedAt"), instance.endedAt != 0 ? QJsonValue(instance.endedAt) : QJsonValue()},
            {QStringLiteral("endedReason"),
             instance.endedAt != 0 ? QJsonValue(instance.endedReason) : QJsonValue()},
            {QStringLiteral("self"), instance.instanceId == vyrnThisProcess().instanceId},
            {QStringLiteral("claims"), claims},
        });
    }
    return QJsonObject{{QStringLiteral("instances"), instances},
                       {QStringLiteral("now"), view.now},
                       {QStringLiteral("heartbeatSec"), config.cluster.heartbeatSec},
                       {QStringLiteral("instanceTimeoutSec"), config.cluster.instanceTimeoutSec}};
}

/*
 * Answers a tenant's dashboards from the database. Five of them pass a static array of figures to
 * counts(), which checks the caller, runs one COUNT per figure through dashboardCount() and
 * gathers the numbers into one object; flow() makes the same check and then runs a grouped query
 * of its own. Successful answers leave through dashboardEnvelope(), which stamps them with now().
 * That clock is a process-wide atomic, so a time set through setClockForTesting() reaches both the
 * stamp and the last-24-hours bound.
 */
#include "alerts/vyrn_dashboard_service.h"

#include "db/vyrn_db_statement.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>

#include <atomic>

namespace
{

std::atomic<qint64> g_clock{0};

constexpr qint64 kDaySeconds = 86400;

// Writes 200 to *status before the test, so a dashboard has to touch the status again only when it
// fails. A tenantId below 1 is refused with 403; both outputs may be null.
bool tenantCaller(const AuthUser& caller, QString* err, int* status)
{
    if (status)
        *status = 200;
    if (caller.tenantId >= 1)
        return true;
    if (err)
        *err = QStringLiteral("permission_denied");
    if (status)
        *status = 403;
    return false;
}

}  // namespace

QJsonObject dashboardEnvelope(const QJsonObject& data)
{
    bool ready = false;
    // The scan stops at the first member that counts as content: {tasksTotal: 0, filesTotal: 3} is
    // ready because of the 3, while {rows: []} stays empty. Strings and booleans do not make an
    // answer ready.
    for (auto it = data.constBegin(); it != data.constEnd() && !ready; ++it) {
        const QJsonValue v = it.value();
        ready = (v.isDouble() && v.toDouble() != 0) || (v.isArray() && !v.toArray().isEmpty()) ||
                (v.isObject() && !v.toObject().isEmpty());
    }
    return QJsonObject{{QStringLiteral("status"), ready ? QStringLiteral("ready") : QStringLiteral("empty")},
                       {QStringLiteral("generatedAt"), VyrnDashboardService::now()},
                       {QStringLiteral("data"), data}};
}

VyrnDashboardService::VyrnDashboardService(const VyrnConfig& configuration, QSqlDatabase connection)
    : config(configuration), db(std::move(connection))
{
}

void VyrnDashboardService::setClockForTesting(qint64 fixedNow)
{
    g_clock.store(fixedNow);
}

qint64 VyrnDashboardService::now()
{
    const qint64 fixed = g_clock.load();
    return fixed > 0 ? fixed : QDateTime::currentSecsSinceEpoch();
}

qint64 VyrnDashboardService::dashboardCount(const QString& table, const QString& condition, const QVariantList& values,
                                            QString* err)
{
    // SQL placeholders cannot stand for a table name or a condition, so these two are written into
    // the text and just the values are bound. An empty condition becomes 1=1, which counts the
    // whole table.
    VyrnStatement count(db, QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2")
                                .arg(table, condition.isEmpty() ? QStringLiteral("1=1") : condition));
    QSqlQuery& q = count.query();
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (count.isPrepared() && q.exec() && q.next())
        return q.value(0).toLongLong();
    if (err)
        *err = QStringLiteral("dashboard_count_failed:%1:%2").arg(table, q.lastError().text());
    // 0 is also a valid count, so a caller has to look at *err to tell a failure from an empty
    // result.
    return 0;
}

// N is deduced from the array, so a dashboard can gain a figure without other changes. The tenant
// id is bound first and the time bound second; a figure's condition must have its placeholders in
// that order, and since24h must be true exactly when the second one is there.
template <size_t N>
QJsonObject VyrnDashboardService::counts(const AuthUser& caller, const Figure (&figures)[N], QString* err, int* status)
{
    if (!tenantCaller(caller, err, status))
        return QJsonObject();
    // Taken once before the loop so that the figures share one bound: a clock of 1700000000 gives
    // 1699913600.
    const qint64 since = now() - kDaySeconds;
    QString failure;
    QJsonObject data;
    // A failing count does not stop the later ones; the last failure is the one answered.
    for (const Figure& f : figures) {
        QVariantList values{caller.tenantId};
        if (f.since24h)
            values.append(since);
        QString countErr;
        const qint64 n =
            dashboardCount(QString::fromLatin1(f.table), QString::fromLatin1(f.condition), values, &countErr);
        if (!countErr.isEmpty())
            failure = countErr;
        data.insert(QString::fromLatin1(f.member), n);
    }
    // One failed count discards the whole answer, so a 0 that stands for an error is not shown as
    // a figure.
    if (!failure.isEmpty()) {
        if (err)
            *err = failure;
        if (status)
            *status = 500;
        return QJsonObject();
    }
    return dashboardEnvelope(data);
}

QJsonObject VyrnDashboardService::summary(const AuthUser& caller, QString* err, int* status)
{
    // task_file is tied to the tenant through its task, hence the subquery, which still takes
    // exactly one placeholder.
    static const Figure figures[] = {
        {"tasksTotal", "task", "tenant_id=?", false},
        {"tasksRunning", "task", "tenant_id=? AND status IN ('W','R')", false},
        {"tasksFinished", "task", "tenant_id=? AND status='F'", false},
        {"tasksError", "task", "tenant_id=? AND status='E'", false},
        {"filesTotal", "task_file", "task_pk IN (SELECT id FROM task WHERE tenant_id=?)", false},
        {"auditEvents", "audit_event", "tenant_id=?", false},
    };
    return counts(caller, figures, err, status);
}

QJsonObject VyrnDashboardService::risk(const AuthUser& caller, QString* err, int* status)
{
    static const Figure figures[] = {
        {"errorTasks", "task", "tenant_id=? AND status='E'", false},
        {"warningAudits", "audit_event", "tenant_id=? AND severity IN ('warning','error','critical')", false},
        {"policyDenials", "audit_event",
         "tenant_id=? AND event_type IN ('policy.denied','file.download.denied.policy','policy.rate_limited')", false},
        {"xferFailures", "xfer_diagnostic",
         "task_pk IN (SELECT id FROM task WHERE tenant_id=?) AND COALESCE(last_error_code, '')!=''", false},
    };
    return counts(caller, figures, err, status);
}

QJsonObject VyrnDashboardService::compliance(const AuthUser& caller, QString* err, int* status)
{
    static const Figure figures[] = {
        {"accessPolicies", "access_policy", "tenant_id=? AND enabled=1", false},
        {"outboundPolicies", "file_outbound_policy", "tenant_id=? AND revoked_at IS NULL", false},
        {"auditRetentionPolicies", "audit_retention_policy", "tenant_id=?", false},
    };
    return counts(caller, figures, err, status);
}

QJsonObject VyrnDashboardService::remediation(const AuthUser& caller, QString* err, int* status)
{
    static const Figure figures[] = {
        {"retryPending", "task", "tenant_id=? AND next_retry_at IS NOT NULL", false},
        {"cancelled", "task", "tenant_id=? AND status='C'", false},
        {"diagnosticsOpen", "xfer_diagnostic",
         "task_pk IN (SELECT id FROM task WHERE tenant_id=?) AND worker_state!='done'", false},
    };
    return counts(caller, figures, err, status);
}

QJsonObject VyrnDashboardService::reports(const AuthUser& caller, QString* err, int* status)
{
    static const Figure figures[] = {
        {"auditRowsAvailable", "audit_event", "tenant_id=?", false},
        {"last24hEvents", "audit_event", "tenant_id=? AND created_at>=?", true},
    };
    return counts(caller, figures, err, status);
}

QJsonObject VyrnDashboardService::flow(const AuthUser& caller, QString* err, int* status)
{
    if (!tenantCaller(caller, err, status))
        return QJsonObject();
    // Tasks with a null dst_type count as 'user'. The same COALESCE stands in SELECT and GROUP BY,
    // so they share one row with the tasks stored as 'user'.
    VyrnStatement grouped(db,
                          QStringLiteral("SELECT COALESCE(dst_type, 'user'), COUNT(*), COALESCE(SUM(total_size), 0) "
                                         "FROM task WHERE tenant_id=? GROUP BY COALESCE(dst_type, 'user') "
                                         "ORDER BY COUNT(*) DESC"));
    QSqlQuery& q = grouped.query();
    q.addBindValue(caller.tenantId);
    if (!grouped.isPrepared() || !q.exec()) {
        if (err)
            *err = QStringLiteral("dashboard_flow_failed:%1").arg(q.lastError().text());
        if (status)
            *status = 500;
        return QJsonObject();
    }
    QJsonArray rows;
    while (q.next()) {
        rows.append(QJsonObject{{QStringLiteral("targetType"), q.value(0).toString()},
                                {QStringLiteral("taskCount"), q.value(1).toLongLong()},
                                {QStringLiteral("totalSize"), q.value(2).toLongLong()}});
    }
    return dashboardEnvelope(QJsonObject{{QStringLiteral("rows"), rows}});
}

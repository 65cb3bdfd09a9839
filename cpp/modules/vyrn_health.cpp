/*
 * Answers a liveness probe with a fixed reply, keeps named readiness flags on the application
 * object, and builds a system diagnostics report from SQLite and the configuration. The report
 * starts in read(), which checks the permission, settles on node or tenant scope and then collects
 * one section after another, stopping at the first that fails. Scope travels as a tenant id, where
 * 0 means the whole node and a positive id narrows the counts to that tenant. A section signals
 * failure by setting its error text, since an empty result can also be a valid answer. The
 * readiness flags are shared between threads under one mutex, and the workers section reads them.
 */
#include "modules/vyrn_health.h"

#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db.h"
#include "db/vyrn_db_statement.h"
#include "org/vyrn_permission.h"
#include "org/vyrn_tenant_scope.h"
#include "storage/vyrn_storage_control.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>

namespace
{

// Has to stay non-empty, because read() recognises a failed section by a non-empty error text.
constexpr char kUnavailable[] = "system_diagnostics_unavailable";
constexpr char kProductVersion[] = "1.7.0";
// The reply carries this beside the version found in the database, so whoever reads it can compare
// the two; a difference does not make the report fail.
constexpr int kExpectedSchema = VyrnDb::kCurrentSchemaVersion;

// One lock for both the flag reader and the flag writer, because a QObject's properties have no
// locking of their own. The function-local static also makes the first call from several threads
// at once create a single mutex.
QMutex& readinessMutex()
{
    // Never destroyed: the runner clears the flags while the process winds down.
    static QMutex* mutex = new QMutex;
    return *mutex;
}

// Logs the statement's failure with its database text; the caller's error gets the code alone.
void setQueryErr(QString* err, const QString& code, const QSqlError& error)
{
    qWarning("system diagnostics query failed code=%s detail=%s", code.toLocal8Bit().constData(),
             error.text().toLocal8Bit().constData());
    // A caller that passes no error pointer still gets the log line above.
    if (err)
        *err = code;
}

// Call it while the query is still alive, since the database text is read from it. The code is set
// even when the driver reports no error, as when an expected row did not come.
void failStatement(QString* err, QSqlQuery& q)
{
    setQueryErr(err, QString::fromLatin1(kUnavailable), q.lastError());
}

// The size goes out as decimal text. A file that does not exist counts as "0", which is the normal
// case for a write-ahead log that has not been created.
QString fileSizeText(const QString& path)
{
    const QFileInfo info(path);
    return QString::number(info.exists() ? info.size() : 0);
}

// 64-bit counts leave as text because many JSON readers hold numbers as doubles, which are exact
// only up to 9007199254740992. A NULL column becomes "0", so a caller that must tell NULL from
// zero has to test for it first.
QString decimal(const QVariant& v)
{
    return QString::number(v.toLongLong());
}

// The tenant condition, bound only in tenant scope.
QString tenantFilter(qint64 tenantId, const char* joiner)
{
    // The joiner depends on the statement it is added to: " AND " where a WHERE clause already
    // stands, " WHERE " where there is none. The id itself goes through a placeholder and not into
    // the SQL text.
    return tenantId > 0 ? QString::fromLatin1(joiner) + QStringLiteral("tenant_id=?") : QString();
}

// Goes with tenantFilter and needs the same id: tenant 7 gives one placeholder and one value, 0
// gives neither. With different ids the number of values would no longer match the placeholders.
QVariantList tenantBind(qint64 tenantId)
{
    return tenantId > 0 ? QVariantList{tenantId} : QVariantList{};
}

}  // namespace

// Touches neither the database nor the readiness flags, so it still answers while those are not
// ready.
QJsonObject vyrnLivenessPayload()
{
    return QJsonObject{
        {QStringLiteral("status"), QStringLiteral("ok")},
        {QStringLiteral("protocol"), QStringLiteral("vyr-liveness-v2")},
    };
}

// The fallback is returned in two cases: no application object exists, as early in start-up or
// late in shutdown, or the flag was never written. Callers therefore choose what "unknown" means
// to them.
QVariant readAppReadinessFlag(const char* name, const QVariant& fallback)
{
    const QMutexLocker lock(&readinessMutex());
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return fallback;
    const QVariant value = app->property(name);
    // An unset property comes back as an invalid QVariant, which is different from a stored false;
    // a stored false is returned as it is.
    return value.isValid() ? value : fallback;
}

// Without an application object the write is dropped silently. Writing an invalid QVariant removes
// a dynamic property, so later reads get their fallback again.
void writeAppReadinessFlag(const char* name, const QVariant& value)
{
    // Qt delivers the change event for a dynamic property inside setProperty, while this lock is
    // held. The mutex is not recursive, so a handler of that event must not call either flag
    // function.
    const QMutexLocker lock(&readinessMutex());
    if (QCoreApplication* app = QCoreApplication::instance())
        app->setProperty(name, value);
}

// A QSqlDatabase is a handle, so the copy works on the caller's connection. Qt ties a connection
// to the thread that uses it, so the service has to run on that same thread.
VyrnSystemDiagnosticsService::VyrnSystemDiagnosticsService(const VyrnConfig& config, QSqlDatabase db)
    : config(config), db(db)
{
}

// Returns the whole report or an empty object with the error and status set; a partly filled
// report is not returned. Refusals give 403, failed sections 500.
QJsonObject VyrnSystemDiagnosticsService::read(const AuthUser& user, const QJsonObject& request, QString* err,
                                               int* status)
{
    // Scope follows from the user and the configuration alone, so nothing in the request can widen
    // it.
    Q_UNUSED(request);
    if (err)
        err->clear();
    if (status)
        *status = 200;
    // This decides the scope further down; it does not skip the permission check, which platform
    // administrators have to pass as well.
    const bool platform = isPlatformAdmin(config, user);
    {
        QString permissionErr;
        if (!VyrnPermissionService(config, db)
                 .hasPermission(user, QStringLiteral("system:diagnostics"), &permissionErr)) {
            // The permission service's own error text is passed on when there is one, otherwise
            // the plain denial code, both with 403.
            setErr(err, status, permissionErr.isEmpty() ? QStringLiteral("permission_denied") : permissionErr, 403);
            return {};
        }
    }
    // In single mode there is no other tenant to keep apart, so anyone with the permission sees
    // the whole node.
    const bool nodeScope = platform || config.tenant.mode == QLatin1String("single");
    // Must come before the id is used: a user without a tenant has an id below 1, and the section
    // methods would take that as node scope and count the rows of all tenants.
    if (!nodeScope && user.tenantId < 1) {
        setErr(err, status, QStringLiteral("permission_denied"), 403);
        return {};
    }
    // For example, a user of tenant 12 gets 12 in a multi-tenant setup but 0 in single mode or as
    // a platform administrator.
    const qint64 tenantId = nodeScope ? 0 : user.tenantId;
    const QJsonObject node = identity();

    // Shared by the sections below, each of which runs only while it is still empty, so the first
    // error is the one reported.
    QString sectionErr;
    const QJsonObject queueCounts = queues(tenantId, &sectionErr);
    if (sectionErr.isEmpty()) {
        const QJsonObject taskCounts = tasks(tenantId, &sectionErr);
        if (sectionErr.isEmpty()) {
            const QJsonArray moduleCounts = modules(tenantId, &sectionErr);
            if (sectionErr.isEmpty()) {
                const QJsonObject auth = authentication(tenantId, &sectionErr);
                if (sectionErr.isEmpty()) {
                    QJsonObject reply{
                        {QStringLiteral("scope"), nodeScope ? QStringLiteral("node") : QStringLiteral("tenant")},
                        {QStringLiteral("queues"), queueCounts},
                        {QStringLiteral("tasks"), taskCounts},
                        {QStringLiteral("modules"), moduleCounts},
                        {QStringLiteral("authentication"), auth},
                        {QStringLiteral("generatedAt"), QDateTime::currentSecsSinceEpoch()}};
                    // These sections describe the machine and its setup, not one tenant, so they
                    // are added in node scope alone. Only the database and volume sections run
                    // queries and can fail; the others are built from the configuration and the
                    // flags.
                    if (nodeScope) {
                        const QJsonObject databaseSection = database(&sectionErr);
                        if (!sectionErr.isEmpty()) {
                            setErr(err, status, sectionErr, 500);
                            return {};
                        }
                        reply.insert(QStringLiteral("identity"), node);
                        reply.insert(QStringLiteral("database"), databaseSection);
                        reply.insert(QStringLiteral("workers"), workers());
                        reply.insert(QStringLiteral("configuration"), configuration());
                        const QJsonArray volumes = storageVolumes(&sectionErr);
                        if (!sectionErr.isEmpty()) {
                            setErr(err, status, sectionErr, 500);
                            return {};
                        }
                        reply.insert(QStringLiteral("storageVolumes"), volumes);
                        return reply;
                    }
                    // Tenant scope gets its own storage usage in place of the node's volume list.
                    QString usageErr;
                    QJsonObject usage = VyrnStorageControlService(config, db).tenantUsage(tenantId, &usageErr);
                    if (!usageErr.isEmpty()) {
                        setErr(err, status, usageErr, 500);
                        return {};
                    }
                    // No usage without an error is a valid answer; the empty list keeps the
                    // volumes key in the reply.
                    if (usage.isEmpty()) {
                        usage.insert(QStringLiteral("volumes"), QJsonArray());
                    } else {
                        QJsonArray volumes;
                        for (const QJsonValue& v : usage.value(QStringLiteral("volumes")).toArray()) {
                            QJsonObject volume = v.toObject();
                            // Server paths and raw error texts are taken out of each volume before
                            // it reaches a tenant. A new field in the usage reply that shows such
                            // details has to be added here.
                            for (const char* hidden : {"rootPath", "rootPaths", "controlRootPath", "error"})
                                volume.remove(QLatin1String(hidden));
                            volumes.append(volume);
                        }
                        // The cleaned copies replace the originals; without this step the path
                        // fields would still go out, since the loop changed copies.
                        if (usage.contains(QStringLiteral("volumes")))
                            usage.insert(QStringLiteral("volumes"), volumes);
                        usage.remove(QStringLiteral("paths"));
                    }
                    reply.insert(QStringLiteral("storage"), usage);
                    return reply;
                }
            }
        }
    }
    // Reached when one of the four sections common to both scopes failed and left its code in
    // sectionErr.
    setErr(err, status, sectionErr, 500);
    return {};
}

QJsonObject VyrnSystemDiagnosticsService::identity() const
{
    QJsonObject out{{QStringLiteral("productVersion"), QString::fromLatin1(kProductVersion)},
                    {QStringLiteral("nodeId"), config.nodeId},
                    {QStringLiteral("tenantMode"), config.tenant.mode},
                    {QStringLiteral("supervisionRole"), config.supervision.role}};
    // Read from the environment on each call; a missing or blank value leaves the key out instead
    // of sending an empty one.
    const QString buildId = qEnvironmentVariable("ZULVA_BUILD_ID").trimmed();
    if (!buildId.isEmpty())
        out.insert(QStringLiteral("buildId"), buildId);
    return out;
}

// Runs a statement that yields one number. Returns -1 with the error set on failure, which no
// COUNT can give, so callers test for a negative value. The binds must be in the order of the
// placeholders.
int VyrnSystemDiagnosticsService::count(const QString& sql, const QVariantList& binds, QString* err) const
{
    VyrnStatement statement(db, sql);
    QSqlQuery& q = statement.query();
    for (const QVariant& v : binds)
        q.addBindValue(v);
    // The order matters: a statement that failed to prepare is not run. COUNT gives a row even for
    // an empty table, so a missing row is a failure too.
    if (!statement.isPrepared() || !q.exec() || !q.next()) {
        failStatement(err, q);
        return -1;
    }
    return q.value(0).toInt();
}

QJsonObject VyrnSystemDiagnosticsService::queues(qint64 tenantId, QString* err) const
{
    const QString sql =
        QStringLiteral("SELECT COUNT(*) FROM backend_job WHERE status=?") + tenantFilter(tenantId, " AND ");
    QJsonObject out;
    for (const char* state : {"queued", "running", "failed"}) {
        // The state comes first because its placeholder does: for tenant 7 the values are
        // "queued", 7 against status=? AND tenant_id=?.
        QVariantList binds{QString::fromLatin1(state)};
        binds += tenantBind(tenantId);
        const int n = count(sql, binds, err);
        // One failed count drops those already gathered, so the reply never shows a queue section
        // with states missing.
        if (n < 0)
            return {};
        out.insert(QLatin1String(state), n);
    }
    return out;
}

QJsonObject VyrnSystemDiagnosticsService::tasks(qint64 tenantId, QString* err) const
{
    const int total = count(QStringLiteral("SELECT COUNT(*) FROM task") + tenantFilter(tenantId, " WHERE "),
                            tenantBind(tenantId), err);
    if (total < 0)
        return {};
    // Finished states occur both as letter codes and as words, so both forms are listed; a new end
    // state must be added or its tasks count as active. A row with a NULL status is in the total
    // but not here, because NOT IN is not true for NULL.
    const int active = count(QStringLiteral("SELECT COUNT(*) FROM task WHERE status NOT IN ('F', 'C', 'X', 'failed', "
                                            "'cancelled', 'completed', 'expired')") +
                                 tenantFilter(tenantId, " AND "),
                             tenantBind(tenantId), err);
    if (active < 0)
        return {};
    return {{QStringLiteral("total"), total}, {QStringLiteral("active"), active}};
}

QJsonArray VyrnSystemDiagnosticsService::modules(qint64 tenantId, QString* err) const
{
    // Both forms return the same three columns, so one loop reads either. Across the node, a
    // module with three tenant rows of which two are enabled gives 2 and 3; for one tenant the
    // enabled column itself is the count, out of 1.
    VyrnStatement statement(
        db, tenantId > 0 ? QStringLiteral("SELECT module_key, enabled, 1 FROM tenant_module_capability WHERE "
                                          "tenant_id=? ORDER BY module_key")
                         : QStringLiteral("SELECT module_key, SUM(CASE WHEN enabled=1 THEN 1 ELSE 0 END), COUNT(*) "
                                          "FROM tenant_module_capability GROUP BY module_key ORDER BY module_key"));
    QSqlQuery& q = statement.query();
    if (tenantId > 0)
        q.addBindValue(tenantId);
    if (!statement.isPrepared() || !q.exec()) {
        failStatement(err, q);
        return {};
    }
    // No rows leaves an empty array with no error set, which the caller accepts as a valid
    // section.
    QJsonArray out;
    while (q.next())
        out.append(QJsonObject{{QStringLiteral("module"), q.value(0).toString()},
                               {QStringLiteral("enabledCount"), q.value(1).toInt()},
                               {QStringLiteral("tenantCount"), q.value(2).toInt()}});
    return out;
}

QJsonObject VyrnSystemDiagnosticsService::authentication(qint64 tenantId, QString* err) const
{
    // The database's clock, not the process's: expiry times were written against it.
    const int sessions = count(QStringLiteral("SELECT COUNT(*) FROM auth_session WHERE revoked_at IS NULL AND "
                                              "expires_at > CAST(strftime('%s','now') AS INTEGER)") +
                                   tenantFilter(tenantId, " AND "),
                               tenantBind(tenantId), err);
    if (sessions < 0)
        return {};
    const int challenges =
        count(QStringLiteral("SELECT COUNT(*) FROM auth_mfa_challenge WHERE consumed_at IS NULL AND failed_at IS NULL "
                             "AND expires_at > CAST(strftime('%s','now') AS INTEGER)") +
                  tenantFilter(tenantId, " AND "),
              tenantBind(tenantId), err);
    if (challenges < 0)
        return {};
    QJsonObject out{{QStringLiteral("activeSessions"), sessions},
                    {QStringLiteral("pendingMfaChallenges"), challenges},
                    {QStringLiteral("smsConfigured"), config.smsConfigured()}};
    // Node scope ends here, since a password and login policy belongs to one tenant.
    if (tenantId < 1)
        return out;
    VyrnStatement statement(
        db, QStringLiteral("SELECT password_min_len, password_complexity, force_initial_password_change, "
                           "password_max_age_days, failed_login_limit, lockout_seconds, idle_session_timeout_seconds, "
                           "concurrent_session_limit, captcha_enabled, sms_enabled FROM account_policy WHERE "
                           "tenant_id=? LIMIT 1"));
    QSqlQuery& q = statement.query();
    q.addBindValue(tenantId);
    if (!statement.isPrepared() || !q.exec()) {
        failStatement(err, q);
        return {};
    }
    // A tenant without a policy row gets no policy key, rather than zeros that would look like
    // configured limits.
    if (q.next())
        out.insert(QStringLiteral("policy"),
                   QJsonObject{{QStringLiteral("passwordMinLength"), q.value(0).toInt()},
                               {QStringLiteral("passwordComplexity"), q.value(1).toString()},
                               {QStringLiteral("forceInitialPasswordChange"), q.value(2).toLongLong() != 0},
                               {QStringLiteral("passwordMaxAgeDays"), q.value(3).toInt()},
                               {QStringLiteral("failedLoginLimit"), q.value(4).toInt()},
                               {QStringLiteral("lockoutSeconds"), q.value(5).toInt()},
                               {QStringLiteral("idleSessionTimeoutSeconds"), q.value(6).toInt()},
                               {QStringLiteral("concurrentSessionLimit"), q.value(7).toInt()},
                               {QStringLiteral("captchaEnabled"), q.value(8).toLongLong() != 0},
                               {QStringLiteral("smsEnabled"), q.value(9).toLongLong() != 0}});
    return out;
}

QJsonObject VyrnSystemDiagnosticsService::database(QString* err) const
{
    // An empty version table reads as 0 through COALESCE. The inner block releases the statement
    // before the next one runs on the same connection.
    int schema = 0;
    {
        VyrnStatement statement(db, QStringLiteral("SELECT COALESCE(MAX(version), 0) FROM schema_version"));
        QSqlQuery& q = statement.query();
        if (!statement.isPrepared() || !q.exec() || !q.next()) {
            failStatement(err, q);
            return {};
        }
        schema = q.value(0).toInt();
    }
    QString journalMode;
    {
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("PRAGMA journal_mode")) && q.next())
            journalMode = q.value(0).toString();
    }
    return {{QStringLiteral("schema"), schema},
            {QStringLiteral("expectedSchema"), kExpectedSchema},
            {QStringLiteral("journalMode"), journalMode},
            {QStringLiteral("databaseBytes"), fileSizeText(config.dbPath)},
            {QStringLiteral("walBytes"), fileSizeText(config.dbPath + QStringLiteral("-wal"))},
            {QStringLiteral("writable"), db.isOpen() && !db.isOpenError()}};
}

QJsonObject VyrnSystemDiagnosticsService::workers() const
{
    const bool syncEnabled = config.supervision.sync.enabled;
    const QString& role = config.supervision.role;
    // A readiness flag that was never written reads as false, so workers count as not ready until
    // they report. The preview interval has a floor of 1000 ms: a configured 200 is shown as 1000,
    // while 5000 stays 5000. Supervision sync counts as worker managed when it is enabled and the
    // role is one of the two named ones.
    return {
        {QStringLiteral("databaseReady"), readAppReadinessFlag(kVyrnDrogonDbReady, false).toBool()},
        {QStringLiteral("workersReady"), readAppReadinessFlag(kVyrnDrogonWorkersReady, false).toBool()},
        {QStringLiteral("transfer"),
         QJsonObject{{QStringLiteral("enabled"), true},
                     {QStringLiteral("pollIntervalMs"), config.xfer.pollIntervalMs},
                     {QStringLiteral("concurrency"), config.xfer.xferConcurrency},
                     {QStringLiteral("finalizer"),
                      QJsonObject{{QStringLiteral("enabled"), true},
                                  {QStringLiteral("staleFinalizeSeconds"), config.xfer.finalizeStaleSec}}},
                     {QStringLiteral("downloadDecryption"),
                      QJsonObject{{QStringLiteral("enabled"), true},
                                  {QStringLiteral("cryptoEnabled"), config.crypto.enabled},
                                  {QStringLiteral("decryptOnDownload"), config.crypto.decryptOnDownload}}}}},
        {QStringLiteral("preview"),
         QJsonObject{{QStringLiteral("enabled"), true},
                     {QStringLiteral("pollIntervalMs"), qMax(1000, config.xfer.pollIntervalMs)}}},
        {QStringLiteral("supervisionSync"),
         QJsonObject{{QStringLiteral("enabled"), syncEnabled},
                     {QStringLiteral("workerManaged"),
                      syncEnabled && (role == QLatin1String("regulator") || role == QLatin1String("park"))},
                     {QStringLiteral("intervalSeconds"), config.supervision.sync.intervalSeconds}}},
        {QStringLiteral("maintenance"),
         QJsonObject{{QStringLiteral("intervalSeconds"), config.maintenance.intervalSeconds},
                     {QStringLiteral("lifecycleCleanupEnabled"), config.maintenance.contentLifecycleCleanupEnabled}}},
    };
}

QJsonObject VyrnSystemDiagnosticsService::configuration() const
{
    // Shows switches and not their settings: the archive counts as enabled when its root directory
    // is set, but the path itself is not sent.
    return {{QStringLiteral("storageAdmissionEnabled"), config.storage.admissionEnabled},
            {QStringLiteral("recoveryReserveEnabled"), config.storage.recoveryReserveEnabled},
            {QStringLiteral("antivirusEnabled"), config.antivirus.enabled},
            {QStringLiteral("archiveEnabled"), !config.archive.rootDir.isEmpty()},
            {QStringLiteral("cryptoEnabled"), config.crypto.enabled},
            {QStringLiteral("supervisionSyncEnabled"), config.supervision.sync.enabled}};
}

// Lists the stored state rows, so the figures are as old as each row's updatedAt. Ordering by role
// and then key keeps volumes of the same role in a steady order.
QJsonArray VyrnSystemDiagnosticsService::storageVolumes(QString* err) const
{
    VyrnStatement statement(
        db,
        QStringLiteral("SELECT volume_role, state, bytes_total, bytes_available, inodes_available, stop_line_bytes, "
                       "recovery_line_bytes, reserve_target_bytes, reserve_allocated_bytes, reserve_target_inodes, "
                       "reserve_allocated_inodes, state_since, updated_at FROM storage_volume_state ORDER BY "
                       "volume_role, volume_key"));
    QSqlQuery& q = statement.query();
    if (!statement.isPrepared() || !q.exec()) {
        failStatement(err, q);
        return {};
    }
    QJsonArray out;
    // Available inodes stay a JSON null when the column is NULL, so an unknown number is not
    // mistaken for none left; the byte columns have no such test and turn NULL into "0".
    while (q.next())
        out.append(QJsonObject{
            {QStringLiteral("role"), q.value(0).toString()},
            {QStringLiteral("state"), q.value(1).toString()},
            {QStringLiteral("bytesTotal"), decimal(q.value(2))},
            {QStringLiteral("bytesAvailable"), decimal(q.value(3))},
            {QStringLiteral("inodesAvailable"), q.value(4).isNull() ? QJsonValue() : QJsonValue(decimal(q.value(4)))},
            {QStringLiteral("stopLineBytes"), decimal(q.value(5))},
            {QStringLiteral("recoveryLineBytes"), decimal(q.value(6))},
            {QStringLiteral("reserveTargetBytes"), decimal(q.value(7))},
            {QStringLiteral("reserveAllocatedBytes"), decimal(q.value(8))},
            {QStringLiteral("reserveTargetInodes"), q.value(9).toInt()},
            {QStringLiteral("reserveAllocatedInodes"), q.value(10).toInt()},
            {QStringLiteral("stateSince"), q.value(11).toLongLong()},
            {QStringLiteral("updatedAt"), q.value(12).toLongLong()},
        });
    return out;
}

// The liveness answer of the health routes, the readiness flags the server runner sets on the application object,
// and the system diagnostics: one read-only snapshot of the node (or of the caller's tenant) for administrators.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

struct AuthUser;
struct VyrnConfig;

// Dynamic property names of the application object; booleans, written only by the server runner.
inline constexpr char kVyrnDrogonDbReady[] = "vyrnDrogonDbReady";
inline constexpr char kVyrnDrogonWorkersReady[] = "vyrnDrogonWorkersReady";

// {"status": "ok", "protocol": "vyr-liveness-v2"}: the process is up; says nothing about readiness.
QJsonObject vyrnLivenessPayload();

// The flag's value on the application object, or the fallback when there is no application object or the flag was
// never set. Reader and writer share one lock: dynamic properties are not safe across threads.
QVariant readAppReadinessFlag(const char* name, const QVariant& fallback);
// The writer the server runner uses; nothing without an application object.
void writeAppReadinessFlag(const char* name, const QVariant& value);

class VyrnSystemDiagnosticsService
{
  public:
    VyrnSystemDiagnosticsService(const VyrnConfig& config, QSqlDatabase db);  // the configuration outlives it
    VyrnSystemDiagnosticsService(const VyrnConfig&&, QSqlDatabase) = delete;

    // Needs "system:diagnostics" (403 with the check's code). Node scope for a platform administrator and on a
    // single-tenant node; tenant scope otherwise (403 "permission_denied" without a tenant). Any failed statement:
    // 500 "system_diagnostics_unavailable" and no partial reply; a tenant usage error passes on with 500. Nothing
    // of the request body is read; nothing is written.
    QJsonObject read(const AuthUser& user, const QJsonObject& request, QString* err, int* status);

  private:
    QJsonObject identity() const;
    QJsonObject queues(qint64 tenantId, QString* err) const;
    QJsonObject tasks(qint64 tenantId, QString* err) const;
    QJsonArray modules(qint64 tenantId, QString* err) const;
    QJsonObject authentication(qint64 tenantId, QString* err) const;
    QJsonObject database(QString* err) const;
    QJsonObject workers() const;
    QJsonObject configuration() const;
    QJsonArray storageVolumes(QString* err) const;
    // First column of the first row as a 32-bit number; -1 after logging when the statement fails or gives no row.
    int count(const QString& sql, const QVariantList& binds, QString* err) const;

    const VyrnConfig& config;
    QSqlDatabase db;
};

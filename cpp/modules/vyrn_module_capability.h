// The five optional modules of the server and their state for one tenant: whether the configuration serves the
// module, which provider does, the newest recorded health, and from these one effective state with its reason.
// Also the writer and the search of the modules' own audit events, and the operations of the module administration
// routes. Reads tenant_corp, tenant_module_capability, module_provider_config and module_health_record; writes only
// module_audit_event.
#pragma once

#include "core/vyrn_config.h"

#include <QHash>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QVector>

#include <functional>
#include <optional>

class QFile;

struct AuthUser;

struct ModuleDefinition {
    QString moduleKey;
    QString label;
    QString providerKey;
    QString category;
    QString securityStepKey;
    QString blockingMode;
    bool ordinaryUserVisible = true;
};

// antivirus, quantum_crypto, blockchain_log, archive, watermark_preview: the order of every module list.
const QVector<ModuleDefinition>& moduleRegistry();
// Exact, case-sensitive lookup.
std::optional<ModuleDefinition> findModuleDefinition(const QString& moduleKey);

// Tests: the file operations of the archive probe that permission bits cannot drive for a root user. An empty
// member keeps the real operation.
struct VyrnArchiveProbeFileOps {
    std::function<bool(const QString& root)> writable;
    std::function<qint64(QFile& file, const QByteArray& bytes)> write;
    std::function<bool(const QString& path)> remove;
};

class VyrnModuleCapabilityService {
public:
    VyrnModuleCapabilityService(const VyrnConfig& config, QSqlDatabase db);  // the configuration outlives it
    VyrnModuleCapabilityService(const VyrnConfig&&, QSqlDatabase) = delete;

    // The fixed display text of a module reason code; the code itself when it has none.
    static QString reasonText(const QString& reasonCode);
    // A Chinese message without sensitive words, trimmed; else the code's text; else the fallback notice.
    static QString sanitizeModuleMessage(const QString& reasonCode, const QString& message);

    // The tenant's corp id; the configured corp id when the tenant row cannot be read.
    QString corpIdForTenant(qint64 tenantId) const;
    // The module's status object; for a key outside the registry {moduleKey, effectiveState "disabled",
    // effectiveReason "module_unknown", reasonText}. Never fails: a failed query keeps that step's defaults.
    QJsonObject moduleStatus(qint64 tenantId, const QString& moduleKey) const;
    // True for the effective states "enabled", "degraded" and "unavailable"; the reason output gets the
    // effective reason.
    bool isModuleEnabled(qint64 tenantId, const QString& moduleKey, QString* reason = nullptr) const;
    // Every registered module's status for the tenant, keyed by module key.
    QHash<QString, QJsonObject> resolveModuleCapability(qint64 tenantId) const;
    // One module_audit_event row, inside whatever transaction the caller holds. Errors: "unknown_module",
    // "module_audit_event_insert_failed:%1".
    bool recordModuleEvent(qint64 tenantId, const QString& corpId, const QString& moduleKey, const QString& eventType,
                           const QString& status, const QString& reasonCode, const QJsonObject& details,
                           QString* err = nullptr);

    // The tenant a module route acts on: "module:manage" first (403 with the check's own code), then the body's
    // corpId (trimmed text or decimal number; else the caller's, else the configured corp). A platform caller of a
    // multi-tenant node names any active tenant (404 "tenant_not_found", 500 "tenant_lookup_failed:%1"); every
    // other caller stays in its own tenant (403 "permission_denied"). Every output may be null.
    bool resolveRouteScope(const AuthUser& caller, const QJsonObject& body, QString* corpId, qint64* tenantId,
                           QString* err, int* status) const;

    // The route operations; each answers an empty object with the code and status set on failure.
    // {corpId, tenantId, modules: the five status objects in registry order}.
    QJsonObject capabilities(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) const;
    // The tenant's module events newest first, paged ({pageCnt, pageIdx, pageRow, rows, total}); optional
    // moduleKey filter. 500 "module_event_count_failed:%1" / "module_event_query_failed:%1".
    QJsonObject eventsSearch(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) const;
    // Probes every module the tenant has configured (or only the body's moduleKey: 400 "unknown_module" when it
    // names none) and appends one module_health_record row per module, all with one checked_at. Unconfigured
    // modules get "misconfigured" without a probe. {modules: status objects with the fresh health, checkedAt}.
    // 500 "module_health_record_failed:%1" when a row cannot be written (earlier rows stay).
    QJsonObject healthCheck(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) const;

    // The live self-test of one module against this node's configuration: {healthStatus, reasonCode, message,
    // details}. Never fails; the ledger probe queries the given connection.
    QJsonObject probeModuleHealth(QSqlDatabase db, const QString& moduleKey) const;
    static void setArchiveProbeFileOpsForTesting(const VyrnArchiveProbeFileOps& ops);

    // The antivirus self-test lives beside the scanner (security/vyrn_antivirus_module_probe.h); start-up installs
    // it once. Without one, probing "antivirus" logs the fault and answers "unavailable" with
    // "antivirus_probe_not_installed". An empty function uninstalls it.
    using AntivirusProbe = std::function<QJsonObject(const VyrnAntivirusConfig& settings)>;
    static void installAntivirusProbe(AntivirusProbe probe);
    // One probe answer: {healthStatus, reasonCode, message: the code's reasonText, details}.
    static QJsonObject probeHealth(const QString& healthStatus, const QString& reasonCode,
                                   const QJsonObject& details = {});

  private:
    QJsonObject statusOf(const ModuleDefinition& def, qint64 tenantId, const QString& corpId) const;

    const VyrnConfig& config;
    QSqlDatabase db;
};

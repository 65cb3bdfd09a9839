// The audit alert rules of a tenant: their two policies ("login_origin_changed", "repeated_operation"), the
// evaluation pass that the background job runs over every new audit event, and the search over the alerts it raised.
// All state lives in `audit_alert_policy`, `audit_alert_cursor`, `audit_alert_lease`, `audit_alert_state` and
// `audit_alert_event`.
#pragma once

#include "alerts/vyrn_alert_pass_lease.h"
#include "alerts/vyrn_supervision_service.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

#include <functional>

// The in-memory policy of one rule. Callers preset it to these values before loading.
struct AlertPolicy {
    bool enabled = true;
    int lookbackSeconds = 2592000;
    int threshold = 5;
    int windowSeconds = 60;
    int cooldownSeconds = 600;
};

// "10.1.2.0/24" for an address with an IPv4 form, "2001:db8:1:2::/64" for other IPv6 addresses; an IPv6 zone
// ("%eth0") is cut off first. Empty for text that is no address.
QString alertSourceNetwork(const QString& sourceIp);

// Unix seconds as local "yyyy-MM-ddTHH:mm:ss", no zone designator.
QString alertLocalTime(qint64 unixSeconds);

class VyrnAlertService {
public:
  VyrnAlertService(const VyrnConfig& config, QSqlDatabase db);

  // Tenant caller holding the key: true. Otherwise 403 with "permission_denied" or the permission check's code.
  bool requirePermission(const AuthUser& user, const QString& permissionKey, QString* err, int* status);
  // INSERT OR IGNORE of both default rows, inside whatever transaction the caller holds.
  bool seedDefaultPolicies(qint64 tenantId, const QString& corpId, QString* err);
  // "alert_policy_read_failed:%1" or "alert_policy_missing" leave *out as it was.
  static bool loadPolicy(QSqlDatabase db, qint64 tenantId, const QString& ruleKey, AlertPolicy* out, QString* err);

  QJsonObject policiesRead(const AuthUser& caller, const QJsonObject& request, QString* err, int* status);
  QJsonObject policiesUpdate(const AuthUser& caller, const QJsonObject& request, QString* err, int* status);
  QJsonObject eventsSearch(const AuthUser& caller, const QJsonObject& request, QString* err, int* status);

  // One pass over at most batchLimit (clamped to 1..10) audit events after the cursor and up to the committed
  // watermark (auditCommittedWatermark), in one write transaction that also takes or renews the pass's lease, so
  // that one server at a time runs it and the next, on any server, goes on from the cursor. The number of events
  // evaluated (0 when nothing is new or another server holds the lease), or -1 with *err; a failed pass keeps
  // nothing but the cursor's `last_error`. Without a holder: this process's.
  int evaluateNewEvents(int batchLimit, QString* err);
  int evaluateNewEvents(const VyrnAlertPassHolder& holder, int batchLimit, QString* err);
  // Tests: called inside the pass's transaction with the ids of the batch it read, before any rule runs; empty
  // removes it.
  static void setBatchObserverForTesting(std::function<void(const QList<qint64>& eventIds)> observer);
  // One rule on one scanned event row, inside the pass's transaction; true also when the rule does not apply.
  // The rule the event's type names, if any; true when it has none.
  bool evaluateEvent(const QVariantList& event, QString* err);
  bool evaluateLoginOrigin(const QVariantList& event, QString* err);
  bool evaluateRepeatedOperation(const QVariantList& event, QString* err);
  // Folds the hit into the running alert while its cooldown lasts, else inserts a new alert and its
  // "alert.created" audit event. Outputs: the alert's row id and cooldown end.
  bool recordAlertEvent(QSqlDatabase db, qint64 tenantId, const QString& corpId, const QString& ruleKey, qint64 userId,
                        const QString& username, const QString& actionKey, const QString& targetFingerprint,
                        const QString& previousSourceNetwork, const QString& sourceNetwork, qint64 auditEventId,
                        qint64 eventTime, int cooldownSeconds, qint64 runningAlertId, qint64 runningCooldownUntil,
                        qint64* alertIdOut, qint64* cooldownUntilOut, QString* err);

  // The clock of the pass and the policy routes; 0 restores the system clock. Tests only.
  static void setClockForTesting(qint64 fixedNow);
  static qint64 now();

private:
  // True when the event's actor is a user of the event's tenant (never a platform account's sign-in); the tenant's
  // corp id is taken when the event carries none.
  bool eventActorIsTenantUser(const QVariantList& event, QString* corpId, QString* err);

  VyrnConfig config;
  QSqlDatabase db;
};

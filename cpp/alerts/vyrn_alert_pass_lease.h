// The lease that lets one server at a time run the audit alert pass over a database several servers share: one
// `audit_alert_lease` row per worker key, naming the holding server instance, a random token of the holding process
// and an expiry that the holder moves forward with every pass it runs. Any other server may take it once it has
// expired or its holder instance has ended. Writes only that table; whether a holder has ended is the server
// instance registry's word (policy/vyrn_process_owner.h).
#pragma once

#include <QSqlDatabase>
#include <QString>
#include <QtGlobal>

struct VyrnAlertPassHolder {
    QString instanceId;
    QString token;
};

// This process: its server instance id and a random token made once for the process's life.
const VyrnAlertPassHolder& vyrnThisProcessAlertPassHolder();

namespace VyrnAlertPassLease {

// How long a lease stands after the pass that took or renewed it; the pass runs every second while events come in.
constexpr qint64 kLeaseSeconds = 30;

// A read on its own, outside any transaction: *mayRun is false when the lease of another holder stands (not
// expired at `now`, its instance not ended). "alert_lease_read_failed:<driver text>".
bool mayRun(const QSqlDatabase& db, const QString& workerKey, const VyrnAlertPassHolder& holder, qint64 now,
            bool* mayRun, QString* err);

// Inside the caller's write transaction: takes the lease, or renews it when `holder` has it, until now +
// kLeaseSeconds. *held is false, and nothing written, when the lease of another holder stands.
// "alert_lease_read_failed:<driver text>", "alert_lease_write_failed:<driver text>".
bool take(const QSqlDatabase& db, const QString& workerKey, const VyrnAlertPassHolder& holder, qint64 now,
          bool* held, QString* err);

}  // namespace VyrnAlertPassLease

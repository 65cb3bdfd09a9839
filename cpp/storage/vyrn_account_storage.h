// Per-user storage quota holdings: the maintenance reconciliation that the background jobs run. This build
// carries no quota bookkeeping yet: maintenance succeeds with nothing reconciled, and a test seam makes it
// fail instead. It never writes a table.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSqlDatabase>
#include <QString>

#include <functional>

// Result of an account-quota admission.
struct AccountQuotaAdmission {
    QString reservationId;  // empty on refusal or failure
    QString errorCode;
    QString limitingUsername;
    qint64 requestedBytes = 0;
    qint64 usedBytes = 0;
    qint64 reservedBytes = 0;
    qint64 limitBytes = 0;
    bool unlimited = false;
    bool reused = false;
    QString reservationState;
};

// True when the text before the first ':' is one of the account-quota refusal codes.
bool isAccountQuotaRefusal(const QString& errorText);
// {reservationId, requestedBytes, reused}
QJsonObject accountQuotaAdmissionJson(const AccountQuotaAdmission& admission);

class VyrnAccountStorageService {
public:
    VyrnAccountStorageService(const VyrnConfig& config, const QSqlDatabase& db);

    // Reconciles the holdings of up to limit tasks and of every tenant with expired or unbound
    // reservations: the number reconciled, or a negative value with the error text in *err (may be null).
    int runMaintenance(int limit, QString* err);

    // Reserves the per-user byte targets (user id -> bytes) of one operation. This build keeps no quota
    // bookkeeping yet: the reservation is granted without writing a row (id "AQR" + 32 upper-case hex digits,
    // requestedBytes the sum of the targets, state "active").
    AccountQuotaAdmission reserve(qint64 tenantId, const QString& corpId, const QMap<qint64, qint64>& targets,
                                  const QString& operationType, const QString& ownerType, const QString& ownerKey,
                                  const QString& idempotencyKey, const QString& payloadDigest, qint64 ttlSeconds);
    // Binds the reservation to the task inside the caller's transaction. Nothing to bind without bookkeeping.
    bool bindReservationToTask(const QString& reservationId, qint64 taskPk, QString* err = nullptr);
    // Recomputes the task's reservations inside the caller's transaction. Nothing to recompute without bookkeeping.
    bool reconcileTaskInTransaction(qint64 taskPk, QString* err = nullptr);
    // Sets the reservation's active rows to "released" (reserved bytes 0, released_at, the reason);
    // "account_quota_reservation_release_failed:%1". An empty id or no active row changes nothing.
    bool releaseReservation(const QString& reservationId, const QString& reason, QString* err = nullptr);

    // Reserves the not yet held content objects for the users. No bookkeeping yet: granted without a row.
    AccountQuotaAdmission reserveObjects(qint64 tenantId, const QString& corpId, const QList<qint64>& userIds,
                                         const QList<qint64>& contentObjectIds, const QString& operationType,
                                         const QString& ownerType, const QString& ownerKey,
                                         const QString& idempotencyKey, const QString& payloadDigest, int ttlSeconds);
    // Sets the reservation's active rows to committed in the caller's transaction. Nothing to commit without
    // bookkeeping.
    bool commitReservation(const QString& reservationId, const QString& reason, QString* err = nullptr);
    // Extends or takes the task's quota reservations while it waits. Nothing to extend without bookkeeping.
    bool ensureTaskReservation(qint64 taskPk, const QString& reason, QString* err = nullptr);
    using ReserveHook = std::function<AccountQuotaAdmission(
        qint64 tenantId, const QString& corpId, const QMap<qint64, qint64>& targets, const QString& operationType,
        const QString& ownerType, const QString& ownerKey, const QString& idempotencyKey,
        const QString& payloadDigest, qint64 ttlSeconds)>;
    // Tests, process-wide: a non-empty hook answers every reserve call; empty restores the default.
    static void setReserveHookForTesting(ReserveHook hook);

    // Test seam, process-wide: a non-empty code makes runMaintenance fail with it; empty restores success.
    static void setFailureCodeForTesting(const QString& code);
    // Tests, process-wide: a non-empty code makes ensureTaskReservation refuse with it; empty restores success.
    static void setEnsureTaskReservationFailureForTesting(const QString& code);

private:
    VyrnConfig config;
    QSqlDatabase db;
};

// Gives an account-quota reservation back with "operation_aborted" unless dismissed; armed when built.
class AccountQuotaReservationGuard {
public:
    AccountQuotaReservationGuard(VyrnAccountStorageService* service, QString reservationId)
        : service_(service), reservationId_(std::move(reservationId))
    {
    }
    ~AccountQuotaReservationGuard();
    AccountQuotaReservationGuard(const AccountQuotaReservationGuard&) = delete;
    AccountQuotaReservationGuard& operator=(const AccountQuotaReservationGuard&) = delete;
    void dismiss() { armed_ = false; }

private:
    VyrnAccountStorageService* service_;
    QString reservationId_;
    bool armed_ = true;
};

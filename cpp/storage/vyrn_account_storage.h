// Per-user account storage quotas: the reservations an operation takes before bytes arrive, the holdings derived
// from the content ledger's references, the reconciliation that keeps both true, the upkeep of a waiting task's
// reservations and the three account storage routes.
//
// A user's usage is what the user holds (active holdings) plus what is reserved for them (active reservations
// whose expiry is still ahead). Every admission and every route reconciles the tenant first, so the figures it
// compares are current.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QSqlDatabase>
#include <QString>

struct AuthUser;

// Result of an admission, moved to the caller. It succeeded when errorCode is empty and reservationId is not.
struct AccountQuotaAdmission {
    QString reservationId;  // empty on refusal or failure
    QString errorCode;
    QString limitingUsername;  // the refusing user on "account_quota_exceeded"
    qint64 requestedBytes = 0;
    qint64 usedBytes = 0;
    qint64 reservedBytes = 0;
    qint64 limitBytes = 0;
    bool unlimited = false;
    bool reused = false;
    QString state;  // "active" for a new reservation; on replay "committed", "active" or "mixed"
};

// True when the text before the first ':' is one of the four account-quota refusal codes.
bool isAccountQuotaRefusal(const QString& errorText);
// {reservationId, requestedBytes, reused}: what a reply to a client shows.
QJsonObject accountQuotaAdmissionJson(const AccountQuotaAdmission& admission);
// Every figure of the admission; limitBytes null when unlimited, limitingUsername and errorCode only when set.
QJsonObject accountQuotaAdmissionDetailJson(const AccountQuotaAdmission& admission);
// A JSON number that is finite, within the signed 64-bit range and exactly integral, or a string that parses
// whole as a base-10 integer; anything else sets *ok false and gives 0.
qint64 jsonExactInt64(const QJsonValue& value, bool* ok);

// Sum that saturates at the largest signed 64-bit value (addends are never negative here).
qint64 accountQuotaSaturatingAdd(qint64 a, qint64 b);
// A task's whole-day setting as the upkeep uses it: clamped to 1..30.
int accountQuotaClampDays(qint64 days);
// The deadline a waiting task's reservations are kept until (Unix seconds): a pending approval's expiry when
// set, else now + the pending-approval days; any other task now + the larger of its upload and cross-node days.
qint64 taskReservationDeadline(const QString& approvalStatus, qint64 approvalExpiresAt, qint64 pendingApprovalDays,
                               qint64 incompleteUploadDays, qint64 crossNodeWaitDays, qint64 now);
// The text whose SHA-256 fingerprints a "task_resume" reservation: task id, label, then "|user:shortfall" per
// user in ascending user id.
QString taskResumeDigestText(const QString& taskId, const QString& contextLabel,
                             const QMap<qint64, qint64>& shortfallByUser);

class VyrnAccountStorageService {
public:
    // Built on the stack for one request or call over the caller's connection; keeps no state between calls.
    VyrnAccountStorageService(const VyrnConfig& config, const QSqlDatabase& db);  // the configuration outlives it
    VyrnAccountStorageService(const VyrnConfig&&, const QSqlDatabase&) = delete;

    // ---- Admission (every variant reports its error in the result's errorCode) --------------------------------

    // The core: requested bytes per user id; for the users of contentObjects the bytes are counted from the
    // content objects they do not hold yet. With ownTransaction it opens and ends its own write transaction,
    // else it runs in the caller's (which the caller rolls back on failure).
    AccountQuotaAdmission reserveItems(qint64 tenantId, const QString& corpId, const QMap<qint64, qint64>& requested,
                                       const QString& operationType, const QString& ownerType,
                                       const QString& ownerKey, const QString& idempotencyKey,
                                       const QString& payloadDigest, qint64 ttlSeconds,
                                       const QMap<qint64, QList<qint64>>& contentObjects, bool ownTransaction);
    // Own transaction.
    AccountQuotaAdmission reserve(qint64 tenantId, const QString& corpId, const QMap<qint64, qint64>& targets,
                                  const QString& operationType, const QString& ownerType, const QString& ownerKey,
                                  const QString& idempotencyKey, const QString& payloadDigest, qint64 ttlSeconds);
    // The caller's transaction.
    AccountQuotaAdmission reserveInTransaction(qint64 tenantId, const QString& corpId,
                                               const QMap<qint64, qint64>& targets, const QString& operationType,
                                               const QString& ownerType, const QString& ownerKey,
                                               const QString& idempotencyKey, const QString& payloadDigest,
                                               qint64 ttlSeconds);
    // Every user id above 0 is charged the distinct content objects above 0 it does not hold yet. Own transaction.
    AccountQuotaAdmission reserveObjects(qint64 tenantId, const QString& corpId, const QList<qint64>& userIds,
                                         const QList<qint64>& contentObjectIds, const QString& operationType,
                                         const QString& ownerType, const QString& ownerKey,
                                         const QString& idempotencyKey, const QString& payloadDigest, int ttlSeconds);
    // Every user id above 0 is charged the same byte count. Own transaction.
    AccountQuotaAdmission reserveSizes(qint64 tenantId, const QString& corpId, const QList<qint64>& userIds,
                                       const QString& operationType, const QString& ownerType,
                                       const QString& ownerKey, const QString& idempotencyKey,
                                       const QString& payloadDigest, qint64 bytes, int ttlSeconds);

    // The idempotency key of one more attempt at an operation that a peer may offer again after a refusal:
    // `baseKey` while no reservation was taken under it; the latest attempt's key ("<baseKey>" or
    // "<baseKey>:<n>") while its reservation is live (every row committed, or active and not yet due), so that a
    // repeated request still replays it; else "<baseKey>:<n+1>". A released or expired reservation never becomes
    // active again, and its key would refuse every later attempt. "account_quota_reservation_lookup_failed:%1".
    bool nextAttemptKey(qint64 tenantId, const QString& operationType, const QString& baseKey, QString* key,
                        QString* err = nullptr);

    // ---- A reservation's life (caller's transaction unless named otherwise) ------------------------------------

    // Active rows become "released" with the reason ("released" when empty). An empty id, or no active row,
    // succeeds without change. "account_quota_reservation_release_failed:%1".
    bool releaseReservation(const QString& reservationId, const QString& reason, QString* err = nullptr);
    // Reconciles the reservation's tenant, then active rows become "committed" with the reason
    // ("content_holding_committed" when empty). Unknown id: "account_quota_reservation_conflict".
    bool commitReservation(const QString& reservationId, const QString& reason, QString* err = nullptr);
    bool commitReservationOwnTransaction(const QString& reservationId, const QString& reason,
                                         QString* err = nullptr);
    // Binds the active, unbound (or already this task's) rows to the task and names the reservation on the task.
    bool bindReservationToTask(const QString& reservationId, qint64 taskPk, QString* err = nullptr);
    // Keeps a waiting task's reservations alive until its deadline and reserves what its users still lack.
    // Caller's transaction; contextLabel names the calling step and goes into the new reservation's digest.
    bool ensureTaskReservation(qint64 taskPk, const QString& contextLabel, QString* err = nullptr);

    // ---- Holdings and reconciliation ---------------------------------------------------------------------------

    // Seeds policy rows, expires overdue reservations, releases unbacked holdings and upserts backed ones.
    // Caller's transaction.
    bool reconcileTenantHoldings(qint64 tenantId, QString* err = nullptr);
    // The same in a transaction of its own.
    bool reconcileTenant(qint64 tenantId, QString* err = nullptr);
    // Shrinks, commits or releases the task's active reservations to what its users still have to receive.
    bool reconcileTaskInTransaction(qint64 taskPk, QString* err = nullptr);
    bool reconcileTask(qint64 taskPk, QString* err = nullptr);
    // Every active reservation bound to the task becomes "released" with the reason. Caller's transaction.
    bool releaseTaskReservations(qint64 taskPk, const QString& reason, QString* err = nullptr);
    // Reconciles up to limit stale tasks, then stale tenants, each in its own transaction: the number done, or -1
    // when the selection failed or nothing succeeded before a failure.
    int runMaintenance(int limit, QString* err = nullptr);

    // ---- Routes and the status object --------------------------------------------------------------------------

    QJsonObject readSelf(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject search(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject update(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // {userId, username, usedBytes, reservedBytes, limitBytes, overLimit, revision}; empty on failure.
    QJsonObject userQuotaStatus(qint64 tenantId, qint64 userId, QString* err = nullptr);
    // The tenant scope of the body and the "user:manage" permission.
    bool resolveManageScope(const AuthUser& caller, const QJsonObject& body, qint64* tenantId, QString* corpId,
                            QString* err, int* status);

private:
    bool reconcileTaskReservations(qint64 taskPk, QString* err);

    const VyrnConfig& config_;
    QSqlDatabase db_;
};

// The task reconciliation on the caller's connection inside whatever transaction it holds (the task lifecycle
// calls it after it deactivates a task's content references). It reads no configuration.
bool reconcileAccountQuotaForTask(QSqlDatabase db, qint64 taskPk, QString* err);

// Gives an account-quota reservation back with "operation_aborted" unless dismissed; armed when built. Dismiss
// only after the transaction that binds or commits the reservation has committed.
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

// The approval workflow as the send-task flow sees it. The level rule is complete; the approval store is not part
// of this build: requests carrying attachment content, collaboration input or a submission are refused with a
// clear code, so that nothing is accepted and then dropped. Test seams replace the refusals.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <functional>

struct AuthUser;

class VyrnApprovalService {
public:
    VyrnApprovalService(const VyrnConfig& config, const QSqlDatabase& db);

    // Levels of a scenario or level key: 2 for the cross-node, overseas and object-storage send scenarios, 3 for
    // the file extract keys, N for "levelN" (1..3), otherwise 1.
    static int requiredApprovalLevels(const QString& key);

    // *reservationId is cleared; attachments without content succeed with an empty id. With content:
    // 503 "approval_service_unavailable".
    bool ensureApprovalAttachmentReservation(const AuthUser& caller, const QString& ownerType, const QString& ownerKey,
                                             const QString& targetKey, const QJsonObject& input,
                                             QString* reservationId, QString* err, int* status);
    // A payload with a "collaboration" object: 400 "approval_collaboration_not_supported".
    bool validateTaskSendCollaboration(const QString& corpId, qint64 tenantId, qint64 userId,
                                       const QJsonObject& payload, QString* err, int* status);
    // Materials whose attachments carry content: 503 "approval_service_unavailable"; otherwise nothing to store.
    bool commitApprovalMaterials(const AuthUser& caller, const QString& approvalKey, const QString& targetType,
                                 const QString& targetId, const QString& requestId, const QJsonObject& materialPayload,
                                 const QString& storageReservationId, QString* err, int* status,
                                 QList<QJsonObject>* deferredScans);
    // 503 "approval_service_unavailable": tasks wait in "awaiting_files".
    bool submitTaskSendApproval(qint64 taskPk, QString* requestId, QString* err, int* status);

    struct Hooks {
        std::function<bool(const QJsonObject& input, QString* reservationId, QString* err, int* status)>
            ensureAttachmentReservation;
        std::function<bool(const QJsonObject& materialPayload, const QString& storageReservationId, QString* err,
                           int* status, QList<QJsonObject>* deferredScans)>
            commitMaterials;
        std::function<bool(const QList<QJsonObject>& scans, QString* err, int* status)> persistDeferredScans;
    };
    // Tests, process-wide: each non-empty hook answers its call; a default Hooks value restores the defaults.
    static void setHooksForTesting(const Hooks& hooks);
    static Hooks hooksForTesting();

private:
    VyrnConfig config;
    QSqlDatabase db;
};

// Records deferred scan results again after a rollback. An empty list succeeds at once; this build has no scan
// store, so a non-empty list fails with "antivirus_deferred_scan_persist_failed" (500).
bool persistDeferredAntivirusScans(VyrnApprovalService& service, const AuthUser& caller, const QString& approvalKey,
                                   const QString& targetType, const QString& targetId,
                                   const QList<QJsonObject>& deferredScans, QString* err, int* status);

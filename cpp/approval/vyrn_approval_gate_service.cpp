/*
 * Adapts the approval service to the gate interface, so that code holding only a VyrnApprovalGate
 * can reserve attachment storage, commit materials, check collaboration and submit requests. The
 * overrides forward their arguments unchanged to one service object, and error text and status
 * come back through the caller's own pointers; no approval rule is applied on the way. The factory
 * at the end is the way in, since the adapter class itself is local to this unit.
 */
#include "approval/vyrn_approval_gate_service.h"

#include "approval/vyrn_approval.h"

namespace
{

class ApprovalServiceGate final : public VyrnApprovalGate {
public:
    ApprovalServiceGate(const VyrnConfig& config, const QSqlDatabase& db) : service(config, db)
    {
    }

    bool ensureAttachmentReservation(const AuthUser& caller, const QString& targetType, const QString& targetId,
                                     const QString& operationKey, const QJsonObject& body, QString* reservationId,
                                     QString* err, int* status) override
    {
        return service.ensureApprovalAttachmentReservation(caller, targetType, targetId, operationKey, body,
                                                           reservationId, err, status);
    }
    void scanAttachmentsAhead(const AuthUser& caller, const QJsonObject& body) override
    {
        service.scanApprovalAttachmentsAhead(caller, body);
    }
    bool commitMaterials(const AuthUser& caller, const QString& approvalType, const QString& targetType,
                         const QString& targetId, const QString& requestId, const QJsonObject& body,
                         const QString& storageReservationId, QString* err, int* status,
                         QList<DeferredApprovalMaterialScan>* deferredScans) override
    {
        return service.commitApprovalMaterials(caller, approvalType, targetType, targetId, requestId, body,
                                               storageReservationId, err, status, deferredScans);
    }
    bool persistDeferredScans(const AuthUser& caller, const QString& approvalType, const QString& targetType,
                              const QString& targetId, const QList<DeferredApprovalMaterialScan>& deferredScans,
                              QString* err, int* status) override
    {
        // The one call that is not a member of the service: a free function does the work and is
        // handed the service, so it runs on the same configuration and connection as the other
        // calls.
        return persistDeferredAntivirusScans(service, caller, approvalType, targetType, targetId, deferredScans, err,
                                             status);
    }
    bool validateTaskSendCollaboration(const QString& corpId, qint64 tenantId, qint64 userId,
                                       const QJsonObject& payload, QString* err, int* status) override
    {
        return service.validateTaskSendCollaboration(corpId, tenantId, userId, payload, err, status);
    }
    QJsonObject submit(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) override
    {
        return service.approvalSubmit(caller, body, err, status);
    }
    bool submitTaskSendApproval(qint64 taskPk, QString* requestId, QString* err, int* status) override
    {
        return service.submitTaskSendApproval(taskPk, requestId, err, status);
    }

private:
    // Held by value, so it lives exactly as long as the gate and every call through one gate
    // reaches the same service object.
    VyrnApprovalService service;
};

}  // namespace

std::unique_ptr<VyrnApprovalGate> openApprovalServiceGate(const VyrnConfig& config, const QSqlDatabase& db)
{
    // Each call builds a new gate with its own service, and the returned pointer makes the caller
    // its owner.
    return std::make_unique<ApprovalServiceGate>(config, db);
}

// What the roads that submit approvals (the send task, its finalize and approval ticks, the library shares and the
// file outbound policies) ask of the approval service, which stands above them. One gate is opened per operation on
// the operation's configuration and connection and keeps what the operation's calls share (the attachment scans
// made ahead of the transaction) until it goes. app installs the approval service behind it once at start-up; while
// none is installed every gate refuses each call with "approval_insert_failed:approval_service_not_installed"
// (500) and logs it, so that nothing that needs approval goes ahead without one.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <memory>

struct AuthUser;
struct DeferredApprovalMaterialScan;

class VyrnApprovalGate {
public:
    virtual ~VyrnApprovalGate() = default;

    // Each call is the approval service's call of that name (approval/vyrn_approval.h), with its codes and statuses.
    // ensureApprovalAttachmentReservation
    virtual bool ensureAttachmentReservation(const AuthUser& caller, const QString& targetType,
                                             const QString& targetId, const QString& operationKey,
                                             const QJsonObject& body, QString* reservationId, QString* err,
                                             int* status) = 0;
    // scanApprovalAttachmentsAhead
    virtual void scanAttachmentsAhead(const AuthUser& caller, const QJsonObject& body) = 0;
    // commitApprovalMaterials
    virtual bool commitMaterials(const AuthUser& caller, const QString& approvalType, const QString& targetType,
                                 const QString& targetId, const QString& requestId, const QJsonObject& body,
                                 const QString& storageReservationId, QString* err, int* status,
                                 QList<DeferredApprovalMaterialScan>* deferredScans) = 0;
    // persistDeferredAntivirusScans
    virtual bool persistDeferredScans(const AuthUser& caller, const QString& approvalType, const QString& targetType,
                                      const QString& targetId,
                                      const QList<DeferredApprovalMaterialScan>& deferredScans, QString* err,
                                      int* status) = 0;
    // validateTaskSendCollaboration
    virtual bool validateTaskSendCollaboration(const QString& corpId, qint64 tenantId, qint64 userId,
                                               const QJsonObject& payload, QString* err, int* status) = 0;
    // approvalSubmit
    virtual QJsonObject submit(const AuthUser& caller, const QJsonObject& body, QString* err, int* status) = 0;
    // submitTaskSendApproval
    virtual bool submitTaskSendApproval(qint64 taskPk, QString* requestId, QString* err, int* status) = 0;
};

using VyrnApprovalGateFactory =
    std::function<std::unique_ptr<VyrnApprovalGate>(const VyrnConfig& config, const QSqlDatabase& db)>;

// Process-wide; app installs the approval service once before any request or worker runs (tests the same way).
void installApprovalGate(VyrnApprovalGateFactory factory);
// A gate on this configuration and connection; never null (the refusing one while none is installed).
std::unique_ptr<VyrnApprovalGate> openApprovalGate(const VyrnConfig& config, const QSqlDatabase& db);

#include "approval/vyrn_approval.h"

#include "core/vyrn_common.h"

#include <QJsonArray>
#include <QMutex>
#include <QMutexLocker>

namespace {

QMutex g_mutex;
VyrnApprovalService::Hooks g_hooks;

void fail(QString* err, int* status, const QString& code, int code_status)
{
    if (err)
        *err = code;
    if (status)
        *status = code_status;
}

bool anyAttachmentCarriesContent(const QJsonValue& attachments)
{
    for (const QJsonValue& v : attachments.toArray()) {
        const QJsonObject a = v.toObject();
        const QJsonValue content = a.value(QStringLiteral("contentBase64")).isString()
                                       ? a.value(QStringLiteral("contentBase64"))
                                       : a.value(QStringLiteral("contentB64"));
        if (!content.toString().isEmpty())
            return true;
    }
    return false;
}

}  // namespace

VyrnApprovalService::VyrnApprovalService(const VyrnConfig& configuration, const QSqlDatabase& connection)
    : config(configuration), db(connection)
{
}

void VyrnApprovalService::setHooksForTesting(const Hooks& hooks)
{
    QMutexLocker lock(&g_mutex);
    g_hooks = hooks;
}

VyrnApprovalService::Hooks VyrnApprovalService::hooksForTesting()
{
    QMutexLocker lock(&g_mutex);
    return g_hooks;
}

int VyrnApprovalService::requiredApprovalLevels(const QString& key)
{
    return approvalLevelsForKey(key);
}

bool VyrnApprovalService::ensureApprovalAttachmentReservation(const AuthUser&, const QString&, const QString&,
                                                              const QString&, const QJsonObject& input,
                                                              QString* reservationId, QString* err, int* status)
{
    if (reservationId)
        reservationId->clear();
    const Hooks hooks = hooksForTesting();
    if (hooks.ensureAttachmentReservation)
        return hooks.ensureAttachmentReservation(input, reservationId, err, status);
    if (!anyAttachmentCarriesContent(input.value(QStringLiteral("approvalAttachments"))))
        return true;
    fail(err, status, QStringLiteral("approval_service_unavailable"), 503);
    return false;
}

bool VyrnApprovalService::commitApprovalMaterials(const AuthUser&, const QString&, const QString&, const QString&,
                                                  const QString&, const QJsonObject& materialPayload,
                                                  const QString& storageReservationId, QString* err, int* status,
                                                  QList<QJsonObject>* deferredScans)
{
    const Hooks hooks = hooksForTesting();
    if (hooks.commitMaterials)
        return hooks.commitMaterials(materialPayload, storageReservationId, err, status, deferredScans);
    if (!anyAttachmentCarriesContent(materialPayload.value(QStringLiteral("approvalAttachments"))))
        return true;
    fail(err, status, QStringLiteral("approval_service_unavailable"), 503);
    return false;
}

bool VyrnApprovalService::submitTaskSendApproval(qint64 taskPk, QString* requestId, QString* err, int* status)
{
    if (requestId)
        requestId->clear();
    const Hooks hooks = hooksForTesting();
    if (hooks.submitTaskSendApproval)
        return hooks.submitTaskSendApproval(taskPk, requestId, err, status);
    fail(err, status, QStringLiteral("approval_service_unavailable"), 503);
    return false;
}

bool persistDeferredAntivirusScans(VyrnApprovalService&, const AuthUser&, const QString&, const QString&,
                                   const QString&, const QList<QJsonObject>& deferredScans, QString* err, int* status)
{
    if (deferredScans.isEmpty())
        return true;
    const VyrnApprovalService::Hooks hooks = VyrnApprovalService::hooksForTesting();
    QString code;
    int codeStatus = 500;
    if (hooks.persistDeferredScans) {
        if (hooks.persistDeferredScans(deferredScans, &code, &codeStatus))
            return true;
    }
    fail(err, status, code.isEmpty() ? QStringLiteral("antivirus_deferred_scan_persist_failed") : code,
         codeStatus >= 400 ? codeStatus : 500);
    return false;
}

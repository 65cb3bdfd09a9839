// What finalize asks of the ledger and the storage control after it committed a file, in the form this build can
// honour: nothing here deletes bytes or changes an expiry.
#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"

bool VyrnContentLedgerService::openDownloadWindow(qint64, qint64, QString*)
{
    return true;
}

bool VyrnContentLedgerService::convergeFile(qint64, QString*)
{
    return true;
}

bool VyrnStorageControlService::releaseReservationRole(const QString& reservationId, const QString& volumeRole,
                                                       const QString&, QString* err)
{
    if (reservationId.isEmpty() || reservationId == storageAdmissionDisabledId())
        return true;
    if (volumeRole.isEmpty()) {
        if (err)
            *err = QStringLiteral("storage_reservation_role_required");
        return false;
    }
    return true;
}

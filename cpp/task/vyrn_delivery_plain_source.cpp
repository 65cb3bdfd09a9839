/*
 * Hands out a callback that keeps no state of its own: each call runs the preparation on the
 * caller's configuration and connection and copies the outcome into the caller's record.
 */
#include "task/vyrn_delivery_plain_source.h"

#include "task/vyrn_download_preparation.h"
#include "task/vyrn_task.h"

VyrnDeliveryPlainSource taskDeliveryPlainSource()
{
    return [](const VyrnConfig& config, const QSqlDatabase& db, qint64 filePk, const QString& srcNode,
              qint64 tenantId, const QString& corpId, const QString& taskId, const QString& fileId,
              VyrnDeliveryPlainFile* out, QString* err) {
        VyrnFilePreparationState state;
        const bool ok = VyrnTaskService(config, db).prepareDownloadPlain(filePk, srcNode, tenantId, corpId, taskId,
                                                                         fileId, true, &state, err);
        // Copied on failure too, so a caller that gets false can still read the reason code and
        // the retry flag.
        out->ready = state.ready;
        out->retryable = state.retryable;
        out->terminal = state.terminal;
        out->needsPreparation = state.needsPreparation;
        out->reasonCode = state.reasonCode;
        out->plainPath = state.plainPath;
        out->contentVersion = state.contentVersion;
        return ok;
    };
}

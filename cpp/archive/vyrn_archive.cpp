#include "archive/vyrn_archive.h"

#include "security/vyrn_security_pipeline.h"

VyrnArchiveService::VyrnArchiveService(const VyrnConfig& config, const QSqlDatabase& db) : config(config), db(db) {}

bool VyrnArchiveService::captureArchiveSourceBeforePlainFinalRemoval(qint64 taskPk, qint64 filePk, const QString&,
                                                                     const QString&, QString* err)
{
    if (!VyrnSecurityPipelineService(config, db).isStageApplicable(taskPk, filePk, QStringLiteral("archive"))) {
        qDebug("archive.capture.skipped task_pk=%lld file_pk=%lld", taskPk, filePk);
        return true;
    }
    if (err)
        *err = QStringLiteral("archive_root_not_configured");
    return false;
}

bool VyrnArchiveService::enqueueArchiveTask(qint64, const QString&, QString* err, bool)
{
    if (err)
        *err = QStringLiteral("archive_not_built");
    return false;
}

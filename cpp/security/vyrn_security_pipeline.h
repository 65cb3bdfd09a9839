// The per-file security processing plan as the send-task flow sees it. The plan store is not part of this build:
// freezing a plan records nothing and succeeds, so files wait for their steps until the pipeline exists. The
// skeleton answer is complete. A test seam makes the freeze fail.
#pragma once

#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <optional>

class VyrnSecurityPipelineService {
public:
    VyrnSecurityPipelineService(const VyrnConfig& config, const QSqlDatabase& db);

    // Freezes the file's plan inside the caller's transaction; false with the error set (possibly empty).
    bool freezeFilePlan(qint64 taskPk, qint64 filePk, qint64 tenantId, QString* err = nullptr);
    // The fixed placeholder shown before a file has an identity.
    QJsonObject pipelineSkeleton(qint64 tenantId) const;

    // Whether the file's frozen plan has the stage and marks it applicable. No plan store: false.
    bool isStageApplicable(qint64 taskPk, qint64 filePk, const QString& stepKey) const;
    // Copies the source file's frozen plan and step facts to a cloned delivery's file. No plan store: nothing to copy.
    bool clonePlanToDelivery(qint64 sourceTaskPk, qint64 sourceFilePk, qint64 targetTaskPk, qint64 targetFilePk,
                             QString* err = nullptr);
    // Records the file's "ledger" step. No plan store: nothing to record.
    bool recordLocalLedgerFact(qint64 taskPk, qint64 filePk, const QString& fileSha256, QString* err = nullptr);
    // Step facts ("active", "done", "failed"); the provider comes from the details' "provider". No plan store:
    // nothing to record.
    bool markStepActive(qint64 taskPk, qint64 filePk, const QString& stepKey, const QString& reasonCode,
                        const QJsonObject& details);
    bool markStepDone(qint64 taskPk, qint64 filePk, const QString& stepKey, const QString& reasonCode,
                      const QJsonObject& details);
    bool markStepFailed(qint64 taskPk, qint64 filePk, const QString& stepKey, const QString& reasonCode,
                        const QJsonObject& details);
    // The file's processing status. Without a frozen plan: source "missing_file_plan", not ready, waiting.
    QJsonObject pipelineSummary(qint64 taskPk, qint64 filePk) const;
    // Tests, process-wide: a set value makes freezeFilePlan fail with that error text (empty allowed); nullopt
    // restores success.
    static void setFreezeFailureForTesting(std::optional<QString> error);

private:
    VyrnConfig config;
    QSqlDatabase db;
};

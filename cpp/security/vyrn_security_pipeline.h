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

    // Tests, process-wide: a set value makes freezeFilePlan fail with that error text (empty allowed); nullopt
    // restores success.
    static void setFreezeFailureForTesting(std::optional<QString> error);

private:
    VyrnConfig config;
    QSqlDatabase db;
};

// File share policies as the task views read them: the per-file download count of an extract policy.
#pragma once

#include <QSqlDatabase>
#include <QString>

// used_count of the policy's row for the file; 0 when there is none, when it is negative and when the read fails
// (the lists show a count, they do not fail on it).
int extractDownloadUsedCount(QSqlDatabase db, qint64 tenantId, const QString& policyId, const QString& fileId);

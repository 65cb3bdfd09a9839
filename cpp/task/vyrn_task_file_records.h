// Plain records that the task file download side hands between its route handlers, the download preparation and
// the backend job service: who owns a download operation, what state one file's download is in, and the prepared
// artifact a lookup found. No behaviour beyond construction, copy and destruction.
#pragma once

#include <QString>
#include <QtGlobal>

// The owner columns of a download operation, by which the job service finds and guards it.
struct TaskFileRecord {
    QString sessionId;
    qint64 tenantId = 0;
    QString corpId;
    QString nodeId;
    qint64 userId = 0;
    QString taskId;
    QString fileId;
    QString platform;
};

// The download state of one task file, as the download-operation state handler reports it.
struct FileReadinessState {
    bool ready = false;                // the content can be delivered now
    bool preparationRequired = false;  // only a prepared (decrypted) copy can be delivered
    bool retryable = false;
    bool terminal = false;
    QString state = QStringLiteral("ready");
    QString progressMode = QStringLiteral("indeterminate");
    QString phase = QStringLiteral("ready");
    QString reasonCode;
    QString contentVersion;
    QString reason;                // the user-facing text of reasonCode
    QString preparedRelativePath;  // the prepared copy under the data root, once there is one
    QString preparedAbsolutePath;
    qint64 preparedArtifactId = 0;
    qint64 updatedAt = 0;  // Unix seconds of the last state change
    qint64 workDone = 0;
    qint64 workTotal = 0;
};

// One prepared_file_artifact row joined with its content artifact.
struct TaskFileContentRecord {
    qint64 found = 0;  // 1 when a row was found
    QString artifactId;
    qint64 contentArtifactId = 0;
    qint64 contentObjectId = 0;
    QString contentVersion;
    QString claimToken;
    QString relativePath;
    QString sha256;
    qint64 size = 0;
};

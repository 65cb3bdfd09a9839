// The content ledger of task files: which stored artifact serves a file, and the registration of a new task
// file's content. This build keeps no ledger yet: nothing is registered and no artifact is found, so callers use
// the task's own storage paths. Test seams replace both answers.
#pragma once

#include "core/vyrn_config.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

struct ContentArtifactResolution {
    bool found = false;
    qint64 artifactId = 0;
    QString artifactType;
    QString absolutePath;
    QString relativePath;  // rooted with "/"
    qint64 physicalSize = 0;
};

class VyrnContentLedgerService {
public:
    VyrnContentLedgerService(const VyrnConfig& config, const QSqlDatabase& db);

    // "content_artifact_resolution_request_invalid" without an out record or with no types; otherwise true, with
    // `found` set when a durable artifact of one of the types (earliest wins) serves the file.
    bool resolveArtifact(qint64 filePk, const QStringList& artifactTypes, ContentArtifactResolution* out,
                         QString* err = nullptr);
    // Registers a new task file's content inside the caller's transaction.
    bool registerTaskFileContent(qint64 taskPk, qint64 filePk, QString* err = nullptr);

    // Artifact records after a write, and the outputs of a failed file. No ledger yet: nothing to record.
    bool updateArtifact(qint64 artifactId, qint64 physicalSize, const QString& sha256, const QString& manifestState,
                        const QString& state, bool soleRetrySource, QString* err = nullptr);
    bool abandonFailedOutput(qint64 taskPk, qint64 filePk, const QString& errorCode, QString* err = nullptr);
    // Inserts or updates the file's artifact of that type and location; *artifactId 0 while no ledger exists.
    bool upsertArtifact(qint64 filePk, const QString& artifactType, const QString& relativePath,
                        const QString& externalPath, const QString& volumeRole, qint64 physicalSize,
                        const QString& sha256, const QString& manifestState, const QString& state,
                        bool soleRetrySource, qint64* artifactId, QString* err = nullptr);
    // A processing lease on a content object: "CL" + 32 upper-case hex digits; nothing stored while no ledger exists.
    QString acquireLease(qint64 contentObjectId, qint64 artifactId, qint64 tenantId, const QString& corpId,
                         const QString& leaseType, const QString& ownerType, const QString& ownerKey, int ttlSeconds,
                         QString* err = nullptr);
    bool releaseLease(const QString& leaseId, const QString& reason, QString* err = nullptr);
    using ResolveHook = std::function<bool(qint64 filePk, const QStringList& artifactTypes,
                                           ContentArtifactResolution* out, QString* err)>;
    using RegisterHook = std::function<bool(qint64 taskPk, qint64 filePk, QString* err)>;
    // Tests, process-wide: non-empty hooks answer the calls; empty ones restore the defaults.
    static void setResolveHookForTesting(ResolveHook hook);
    static void setRegisterHookForTesting(RegisterHook hook);

private:
    VyrnConfig config;
    QSqlDatabase db;
};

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

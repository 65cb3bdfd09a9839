// The library side of downloads as the download routes ask it: shared library files, workspace resources and
// anonymous task shares. The library, its shares and workspace resources are not part of this build: every check
// (the download members of VyrnFileStoreService and the anonymous task-share members of VyrnFilePolicyService)
// refuses with "forbidden" (403) unless a test rule answers, so no byte route serves a file on a guess.
#pragma once

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

struct AuthUser;

// What a library-family byte route streams: one stored file and the access generations noted when it was checked.
struct VyrnFileLibraryDownload {
    QString id;  // the policy id for shares
    QString fileId;
    QString fileName;
    QString mimeType;
    QString storagePath;
    QString downloadUrl;
    QString corpId;
    QString entryId;
    qint64 tenantId = 0;
    qint64 contentObjectId = 0;
    qint64 fileAccessGeneration = 0;
    qint64 entryAccessGeneration = 0;
    bool watchFileAccess = false;  // a revocation of the file itself cuts the download off
    qint64 size = 0;
};

// The record of an anonymous task-share download.
struct VyrnTaskExtractDownload {
    QString policyId;
    QString taskId;
    QString fileId;
    QString fileName;
    QString mimeType;
    QString sha256;
    QString contentPath;
    QString downloadUrl;
    QString corpId;
    QString referenceKey;
    qint64 tenantId = 0;
    qint64 contentObjectId = 0;
    qint64 entryAccessGeneration = 0;
    qint64 size = 0;
};

// Tests: a rule answers every check of the library family. `operation` is the member's name; `user` is null for
// the anonymous ones; `library` or `task` is the record to fill (the other is null); `result` the JSON answer of the
// JSON operations. An empty rule restores the refusals.
struct VyrnLibraryDownloadRule {
    std::function<bool(const QString& operation, const AuthUser* user, const QJsonObject& body,
                       VyrnFileLibraryDownload* library, VyrnTaskExtractDownload* task, QJsonObject* result,
                       QString* err, int* status)>
        answer;
};
void setLibraryDownloadRuleForTesting(VyrnLibraryDownloadRule rule);

// The answer of every such check: the test rule's, else "forbidden" (403).
bool answerLibraryDownloadCheck(const QString& operation, const AuthUser* user, const QJsonObject& body,
                                VyrnFileLibraryDownload* library, VyrnTaskExtractDownload* task, QJsonObject* result,
                                QString* err, int* status);

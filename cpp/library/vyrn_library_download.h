// The library side of downloads as the download routes ask it: files of shares of library files (signed-in and
// anonymous) and library files that are resources of a project workspace. The checks are the download members of
// VyrnFileStoreService (vyrn_library_download.cpp); the anonymous task-share checks are VyrnFilePolicyService's.
#pragma once

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <optional>

struct AuthUser;

// What a library-family byte route streams: one stored file and the access generations noted before it was checked.
// A check fills it only on success; the caller sets checkFileAccess.
struct VyrnFileLibraryDownload {
    QString policyId;  // empty for workspace resources
    QString fileId;
    QString fileName;
    QString mimeType;
    QString contentPath;  // absolute path of the readable plain content
    QString downloadUrl;
    QString corpId;        // of the file row
    QString referenceKey;  // "share:<policy>" or "group:<workspace>:<resource>"
    qint64 tenantId = 0;
    qint64 contentObjectId = 0;
    qint64 fileAccessGeneration = 0;
    qint64 entryAccessGeneration = 0;
    bool checkFileAccess = false;  // a revocation of the file itself cuts the download off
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

// The task file a library file's content came from: its hidden library task first, then an encrypted copy, then the
// newest task. Empty (filePk 0) when none is known.
struct LibrarySourceTaskFile {
    QString srcNode;
    QString taskId;
    QString fileId;
    qint64 filePk = 0;
};

// "library:<file id>" source lookup: true with the empty record when there is no such task file (or no tenant or
// file id); "library_source_task_lookup_failed:%1" (500).
bool libraryFileSourceTask(QSqlDatabase db, qint64 tenantId, const QString& fileId, LibrarySourceTaskFile* out,
                           QString* err, int* status);

// The URLs of the byte routes, each path segment percent-encoded (UTF-8; only A-Z a-z 0-9 - . _ ~ stay plain).
// Library shares: "/public/extract/library/..." for the anonymous actor (role "public"), else "/extract/library/...",
// with "?grantId=<grant>" when a grant id is given. Workspace resources: "/group-resource/download/<g>/<r>/<f>".
QString libraryShareDownloadUrl(bool publicCaller, const QString& policyId, const QString& fileId,
                                const QString& grantId);
QString groupResourceDownloadUrl(const QString& groupId, const QString& resourceId, const QString& fileId);

// The public byte route of a share's file for a browser: `path` (libraryShareDownloadUrl or the task share's, without
// a query) with "?ticket=<ticket>", a single-use ticket for this file under this grant, in place of the grant id,
// which would stay in the browser's history. "download_ticket_issue_failed:%1" (500).
bool shareTicketDownloadUrl(QSqlDatabase db, const QString& path, qint64 tenantId, const QString& corpId,
                            const QString& policyId, const QString& fileId, const QString& grantId, QString* url,
                            QString* err, int* status);

// Tests of the routes: a rule answers every library download check and share creation instead of the service.
// `operation` is the member's name; `user` is null for the anonymous ones; `library` or `task` is the record to fill
// (the other is null); `result` the JSON answer of the JSON operations. An empty rule restores the real checks
// (and, for the task family that has no rule user, the refusal "forbidden" 403).
struct VyrnLibraryDownloadRule {
    std::function<bool(const QString& operation, const AuthUser* user, const QJsonObject& body,
                       VyrnFileLibraryDownload* library, VyrnTaskExtractDownload* task, QJsonObject* result,
                       QString* err, int* status)>
        answer;
};
void setLibraryDownloadRuleForTesting(VyrnLibraryDownloadRule rule);

// The rule's answer when a rule is set (a refused JSON operation leaves *result empty); nothing, with nothing
// touched, when no rule is set.
std::optional<bool> answerLibraryDownloadRuleIfSet(const QString& operation, const AuthUser* user,
                                                   const QJsonObject& body, VyrnFileLibraryDownload* library,
                                                   VyrnTaskExtractDownload* task, QJsonObject* result, QString* err,
                                                   int* status);

// The read side of the personal file library: the row object of one file_library row with the upload state of its
// hidden library task, the paged library search and the scope step both library services share. The metadata
// service and the file store forward to these, so the two classes answer alike. Reads file_library, task,
// task_file and antivirus_scan_record on the caller's connection; writes nothing.
#pragma once

#include "upload/vyrn_upload_hash.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>

#include <functional>

struct AuthUser;
struct VyrnConfig;

// The upload state's two lookups: the file's newest library task (file id, tenant id) and the task file's newest
// scan record (tenant id, task file pk). Each is one indexed point read per row.
extern const char kLibraryUploadTaskSql[];
extern const char kLibraryScanRecordSql[];

// The row object of the file_library row with that row number, with its upload state keys.
// "file_library_row_failed:%1" (500), "file_not_found" (404), or the upload state's error (500).
QJsonObject libraryFileRowObject(const VyrnConfig& config, const QSqlDatabase& db, qint64 rowId, QString* err,
                                 int* status);

// Adds the upload state keys of the tenant's newest library task for the file to `row` in place. True also when
// there is no such task (nothing added). "file_library_upload_state_failed:%1",
// "file_library_security_pipeline_failed:%1".
bool addLibraryUploadStateTo(const VyrnConfig& config, const QSqlDatabase& db, qint64 tenantId, const QString& fileId,
                             QJsonObject& row, QString* err);

// The tenant scope of a library call: "public_actor_forbidden" (403), "missing_tenant_id" (403), "missing_corp_id"
// (400), "forbidden" (403). Sets *status to 200 first.
bool libraryTenantCorpFromBody(const VyrnConfig& config, const AuthUser& caller, const QJsonObject& body,
                               QString* corpId, QString* err, int* status);

// The paged search over the caller's library (a tenant administrator's: the tenant's), newest first.
QJsonObject searchLibraryFiles(const VyrnConfig& config, const QSqlDatabase& db, const AuthUser& caller,
                               const QJsonObject& body, QString* err, int* status);

// One page of the rows of `table` that meet `conditions` (with `binds`), newest created_at first, ties by descending
// id: the count, the page of ids (pageRow clamped to 1..200, pageIdx to 0 or more) and each row's object. A failed
// count or list answers the failure prefix with the database text (500); a failed row fails the whole page with
// its code and status.
QJsonObject newestFirstPage(const QSqlDatabase& db, const QString& table, const QString& conditions,
                            const QVariantList& binds, qint64 pageIdx, qint64 pageRow, const QString& countFailure,
                            const QString& queryFailure,
                            const std::function<QJsonObject(qint64 id, QString* err, int* status)>& rowObject,
                            QString* err, int* status);

// A JSON number member as a whole number (the fraction cut off); any other member gives the default.
qint64 jsonNumberMember(const QJsonObject& body, const QString& key, qint64 def);

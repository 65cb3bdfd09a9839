// The archive service: a value object over the caller's configuration and connection, built on the stack for one
// request, worker pass or call from another service. It owns file_archive_record and file_archive_policy: the
// access rules of every archive route, the tenant's archive policy and the per-file archive plan, the outcome
// write of an archive attempt with its audit event, the enqueue that turns a finished task into archive records
// and one archive job, and the record search and retry. Every operation runs on the caller's connection, inside
// the caller's transaction when one is open; multi-step writes nest in named savepoints.
#pragma once

#include "archive/vyrn_archive_records.h"
#include "core/vyrn_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

struct AuthUser;
class VyrnContentLedgerService;

// The archived copy an archive record points at, for its download.
struct VyrnArchiveDownload {
    QString archiveId;
    QString corpId;
    QString filePath;  // canonical, inside the record's archive root
    QString fileName;
    QString contentType;
    qint64 tenantId = 0;
    qint64 contentObjectId = 0;
    qint64 archiveArtifactId = 0;
    qint64 size = 0;
};

// The values of one archive attempt's final record write.
struct ArchiveOutcome {
    QString archiveId;
    QString corpId;
    qint64 tenantId = 0;
    qint64 taskPk = 0;
    ArchiveTaskFile file;
    QString taskId;
    QString displayNo;
    QString srcNode;
    QString dstNode;
    QString srcUser;
    QString dstUser;
    QString archiveRelPath;
    QString sourceFinalPath;
    QString sourceSha256;
    QString archiveSha256;
    qint64 archiveArtifactId = 0;
    QString status;  // "success" or "failed"
    QString errorCode;
    QString errorMessage;
    QString triggerReason;
    qint64 stampedAt = 0;  // created_at of a new row, updated_at always
    qint64 archiveStartedAt = 0;
    qint64 archivedAt = 0;
    qint64 recoveredAt = 0;
    bool artifactGivenUp = false;  // this attempt's archive artifact was abandoned
    bool success = false;
};

class VyrnArchiveService {
public:
    VyrnArchiveService(const VyrnConfig& config, const QSqlDatabase& db);  // the configuration outlives it
    VyrnArchiveService(const VyrnConfig&&, const QSqlDatabase&) = delete;

    const VyrnConfig& configuration() const
    {
        return config;
    }
    QSqlDatabase database() const
    {
        return db;
    }

    // --- Access of the archive routes. Each sets *status (200 on success) and answers false with the code.
    // Platform accounts "permission_denied" 403; the corp id from the body (text trimmed, number as decimal), else
    // the caller's, else the configured one ("missing_corp_id" 400); single-tenant mode only the configured corp;
    // a caller with a corp only that corp ("permission_denied" 403).
    bool resolveArchiveScope(const AuthUser& caller, const QJsonObject& body, QString* corpId, qint64* tenantId,
                             QString* err, int* status) const;
    // The role exactly "admin" ("permission_denied" 403), then the scope.
    bool requireArchiveAdmin(const AuthUser& caller, const QJsonObject& body, QString* corpId, qint64* tenantId,
                             QString* err, int* status) const;
    // The "archive" module switched on for the tenant; else 403 with the module's reason ("not_authorized" when
    // it has none).
    bool requireArchiveModule(QSqlDatabase database, qint64 tenantId, QString* err, int* status) const;

    // --- Policy. {corpId, tenantId (text), enabled, archiveLocalSends, archiveCrossNodeSends,
    // archiveRootConfigured, archiveRoot, updatedAt}; the defaults without a row. {} with
    // "archive_policy_query_failed:%1" 500.
    QJsonObject loadArchivePolicy(const QString& corpId, qint64 tenantId, QString* err, int* status) const;
    // The two policy routes (administrators).
    QJsonObject archivePolicy(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    QJsonObject archivePolicyMod(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);

    // --- Plan view: whether one task file is to be archived, from its frozen plan or, without one, from the live
    // policy. {state: "applicable"|"inapplicable"|"query_error", ...}; never fails otherwise, writes nothing.
    QJsonObject archivePlanView(qint64 taskPk, qint64 filePk, qint64 tenantId) const;

    // --- Records.
    // Releases one volume role of the task's storage reservation; none, empty or "admission-disabled" releases
    // nothing. "archive_task_reservation_query_failed:%1", "archive_task_missing", the storage's codes.
    bool releaseTaskArchiveReservation(QSqlDatabase database, qint64 taskPk, const QString& volumeRole,
                                       const QString& reason, QString* err) const;
    // One "transfer" audit event of an archive record. "archive_audit_insert_failed:" + the writer's code.
    bool writeArchiveAuditEvent(QSqlDatabase database, const QString& eventType, const QString& severity,
                                const QString& corpId, qint64 tenantId, const QString& nodeId, const QString& taskId,
                                const QString& fileId, const QString& srcNode, const QString& dstNode,
                                const QString& srcAddress, const QString& dstAddress, const QString& status,
                                const QString& errorCode, const QJsonObject& details, QString* err) const;
    // The final write of one attempt: record upsert (a deleted record stays as it is), the optional unlink of a
    // given-up artifact and the audit event, in one transaction of their own.
    // "archive_record_audit_tx_begin_failed:%1", "archive_record_upsert_failed:%1",
    // "archive_record_reclaimed_artifact_unlink_failed:%1", the audit code, "archive_record_audit_commit_failed:%1";
    // nothing stays of a failed call.
    bool writeArchiveRecordOutcome(const ArchiveOutcome& outcome, QString* err);

    // --- Enqueue: queues the archive of a finished task (records "queued", one "archive_task" job), marks the
    // files the plan leaves out skipped. True also when the task is not eligible yet (nothing written); with
    // `retry` such a task is "archive_retry_task_not_eligible". Nests in the caller's transaction; a failure
    // leaves nothing of the call behind.
    bool enqueueArchiveTask(qint64 taskPk, const QString& triggerReason, QString* err, bool retry = false);

    // --- Record routes.
    // One page of the tenant's records (administrators) or of the caller's own sends and receipts on this node.
    QJsonObject archiveRecordSrh(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // A failed record back to the queue and its task re-enqueued (administrators); answers the record's page.
    QJsonObject archiveRecordRetry(const AuthUser& caller, const QJsonObject& body, QString* err, int* status);
    // Deletes one archived copy for good (administrators; vyrn_archive_permanent_delete.cpp): the file under the
    // record's own root goes, its archive artifact becomes "deleted" (through "deleting", committed before the file
    // is removed), its archive reference is revoked, its inventory entries are zeroed, and the record stays as a
    // "deleted" tombstone with who, when and why. Body {"archiveId" (else "archive_id"), "reason", "corpId"}.
    // Answers {archiveId, status "deleted", alreadyDeleted, releasedBytes, deletedAt}; an already deleted record
    // answers at once with its stored time. Refuses while a download holds a processing lease on the copy. After
    // a failure past the prepare stage the same request finishes the job.
    QJsonObject archiveRecordPermanentDelete(const AuthUser& caller, const QJsonObject& body, QString* err,
                                             int* status);
    // Tests, process-wide: a non-empty function removes the archived file in place of QFile::remove (true when
    // removed); empty restores the file system.
    static void setFileRemovalForTesting(std::function<bool(const QString& path)> remove);

    // --- Capture: a hashed copy of a file's plain final into the archive root's capture area before finalize
    // removes it, registered as a "capture" artifact and in the file's record ("captured", or "failed" with the
    // reason). True also when the file needs no capture (task cancelled or foreign, plan not applicable, module
    // blocked). Must be entered outside any transaction.
    bool captureArchiveSourceBeforePlainFinalRemoval(qint64 taskPk, qint64 filePk, const QString& sourcePath,
                                                     const QString& sourceSha256, QString* err);

    // --- Recovery: decrypts the file's stored encrypted copy into destinationPath and proves it by its SHA-256
    // (expectedPlainSha256 may be empty). Every failure after the decryption started removes the destination.
    // "archive_recovery_crypto_query_failed:%1", "archive_recovery_crypto_missing",
    // "archive_recovery_hash_mismatch", "archive_recovery_cipher_missing", "archive_recovery_crypto_not_configured",
    // the provider's or the decryption's code, "archive_dir_create_failed:%1", the hash codes.
    bool recoverArchiveSourceFromCipher(QSqlDatabase database, qint64 filePk, const QString& srcNode,
                                        const QString& tenantKey, const QString& taskId, const QString& fileId,
                                        const QString& destinationPath, const QString& expectedPlainSha256,
                                        QString* sourcePathOut, QString* sourceSha256Out, QString* err) const;

    // --- The body of one archive job: archives every file of the task that its plan asks for (skipping and
    // recording the others), then gives back the task's archive reservation share. True when there is nothing to
    // do now or every file was archived; false with the first file's error (or a query's) otherwise.
    bool archiveSuccessfulTaskIfNeeded(qint64 taskPk, const QString& triggerReason, QString* err);

    // Which archived copy the caller may download (vyrn_archive_download.cpp; reads file_archive_record and
    // content_artifact, writes nothing). Body {"archiveId" (else "archive_id"), "corpId"}. The scope and the
    // archive module as for every archive route; administrators may have any record of their tenant, others only
    // records whose sender or receiver they are on this node (archiveLocalPartyCondition). The output is cleared
    // first. "archive_download_target_missing" 500, "permission_denied" 403, "missing_corp_id" 400, the module's
    // reason 403, "missing_archive_id" 400, "archive_record_download_query_failed:%1" 500,
    // "archive_record_not_found" 404,
    // "archive_record_not_downloadable" 409, "archive_metadata_unavailable" 503, "archive_file_missing" 404,
    // "archive_path_outside_root" 500.
    bool archiveRecordDownloadFile(const AuthUser& user, const QJsonObject& body, VyrnArchiveDownload* out,
                                   QString* err, int* status);

private:
  struct RunTask;
  // The steps of archiveTaskFile, on the state of one file's run.
  class FileProcedure;
  // One file of a run: true when archived. A failure leaves its record "failed" (or, when the final artifact
  // lookup failed, untouched; or, when the archive volume had no room, "queued" again) and puts the run's error
  // into *runErr as the run's rules say.
  // previousError: the record's error code before this run marked it running.
  bool archiveTaskFile(const RunTask& task, const ArchiveTaskFile& file, const QString& triggerReason,
                       const QString& previousError, VyrnContentLedgerService& ledger, QString* runErr);
  // The file's archive step waits for storage while its run found no room; a later run's end ends the wait.
  void showStorageWait(qint64 taskPk, qint64 filePk, const QString& errorCode, bool failed);

  struct ModuleState {
      bool known = false;
      bool enabled = false;
      QString reason;
      // The last view of a frozen plan, kept for the next file whose plan holds the same configuration.
      quint64 lastSerial = 0;
      bool lastApplicable = false;
      QJsonObject lastView;
  };
  // The plan view with the module state taken at most once per `module` (one enqueue asks it for every file).
  QJsonObject planView(qint64 taskPk, qint64 filePk, qint64 tenantId, ModuleState* module) const;

  const VyrnConfig& config;
  QSqlDatabase db;
};

// Whether the connection is inside a transaction.
bool archiveConnectionInTransaction(const QSqlDatabase& db);
// Whether an archived copy found by archiveRecordDownloadFile may still be sent once its content lease is held: the
// record is still "success" with the same artifact and content object, and the artifact is durable or verified.
// A failed query counts as not downloadable.
bool archiveStillDownloadable(const QSqlDatabase& db, const VyrnArchiveDownload& download);
// The record code of a failed archive or capture copy: a rate-limit code as it is, a full disk
// "archive_storage_space_insufficient", an empty text emptyCode, else the text before its first ':'.
QString archiveCopyErrorCode(const QString& text, const QString& emptyCode);

// The condition "the caller is the record's sender or receiver on this node", for the record queries of users who
// are not administrators. A user name counts only with its node: the sender when `src_node` is this node, the
// receiver when `dst_node` is empty or this node; a local account named like a peer's user is another person.
// Binds, in order: user name, node id, user name, node id. `alias` prefixes the columns ("r." or empty).
QString archiveLocalPartyCondition(const QString& alias);

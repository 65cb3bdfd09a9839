// The per-file security pipeline: the frozen processing plan of every task file (which of the seven steps apply,
// under which module and archive configuration), the step facts that the upload, scan, finalize and archive
// writers record against it, the plan copy for cloned deliveries, and the views of both for the task and library
// file lists. Owns task_security_processing, file_security_processing_plan and file_security_processing_plan_stage;
// reads task, task_file, file_archive_policy, file_archive_record and the module capability state. Opens no
// transaction: writers run inside their callers' transactions where they have one.
#pragma once

#include "core/vyrn_config.h"
#include "security/vyrn_security_steps.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <functional>

class VyrnPointRead;
#include <optional>

// What freezing needs of the task and its tenant's archive policy. The defaults stand without a policy row.
struct TaskArchiveContext {
    bool archivePolicyRowPresent = false;
    bool archivePolicyEnabled = false;
    bool archiveLocalSends = true;
    bool archiveCrossNodeSends = true;
    qint64 archivePolicyUpdatedAt = 0;
    bool taskCrossNode = false;
};

enum class ArchivePlanDecision { CurrentPolicy = 0, Applicable = 1, NotApplicable = 2, Error = 3 };

struct SecurityArchivePlan {
    ArchivePlanDecision decision = ArchivePlanDecision::Error;
    QJsonObject configuration;  // empty unless Applicable or NotApplicable
    QString error;              // the code of Error; the legacy reason of CurrentPolicy; otherwise empty
    // Within one thread, two plans with the same serial (above 0) hold the same configuration.
    quint64 configurationSerial = 0;
};

// The step's module snapshot from the tenant's capability map: {} for a step without module, else moduleKey,
// effectiveState, effectiveReason, providerKey, providerStatus and configSummary.
QJsonObject moduleSnapshot(const SecurityStepDefinition& step, const QHash<QString, QJsonObject>& capabilities);
// The module snapshot with the six archive policy members added.
QJsonObject archivePolicySnapshot(const QJsonObject& moduleSnapshot, const TaskArchiveContext& context);
// Off only when the module's effective state is "disabled"; a step without module, or a module missing from the
// map, is on.
bool isStepModuleOn(const SecurityStepDefinition& step, const QHash<QString, QJsonObject>& capabilities);
// The message of the first applicable stage whose step has the wanted status (see the summary).
QString stageStatusMessage(const QJsonObject& plan, const QHash<QString, QJsonObject>& steps, const QString& wanted);

// What the summary does with the persisted archive step and the step derived from the file's archive record, given
// their statuses and update times: keep the persisted one, keep it and mark the facts invalid, or take the record's.
enum class ArchiveMerge { KeepPersisted, KeepPersistedInvalid, TakeRecord };
ArchiveMerge archiveMergeRule(const QString& persistedStatus, qint64 persistedUpdatedAt, const QString& recordStatus,
                              qint64 recordUpdatedAt);

// What every file of one task freezes alike: the plan snapshot (module states and archive decision) and its epoch.
// Filled by the first freeze of the task that is handed one and reused by the next freezes of the same task and
// tenant, so a request that adds many files reads the task, the archive policy and the module states once. Keep it
// no longer than the transaction that adds the files.
struct FrozenStageRow {
    QString key;
    int ordinal = 0;
    bool applicable = false;
    QString dependenciesJson;
    QString configurationJson;
};

struct FrozenPlanRows {
    QString snapshotJson;  // compact {planVersion, modules, stages}
    QString epoch;         // the snapshot's hash
    QList<FrozenStageRow> stages;
};

struct TaskPlanTemplate {
    qint64 taskPk = 0;
    qint64 tenantId = 0;
    FrozenPlanRows rows;
    QStringList applicableKeys;  // in pipeline order
};

// What the plan copies of one clone request share, so that a request cloning many files to many recipients reads
// the target's task row and archive policy, the tenant's module states and each source file's plan and facts once
// instead of once per copy: per target task its tenant and recomputed archive stage, per source file its plan, and
// per source file and archive stage the copied plan rows with the facts they inherit. Filled by the copies handed
// one; keep it no longer than the transaction that writes the copies.
struct ClonePlanTarget {
    qint64 tenantId = 0;
    bool archiveLoaded = false;
    QJsonObject archiveConfiguration;
    bool archiveApplicable = false;
    int archiveVariant = -1;  // index into ClonePlanShared::archiveVariants
    // The target's files with an archive fact, read at the first copy into the target and kept up to date by the
    // copies; nothing else may write the target's archive facts while the copies share this.
    bool archiveFactsLoaded = false;
    QSet<qint64> archiveFactFiles;
};

struct ClonePlanSource {
    bool hasPlan = false;
    qint64 planPk = 0;
    QString snapshotText;
};

struct ClonePlanCopy {
    FrozenPlanRows rows;
    QHash<QString, bool> applicable;  // per step key, its first stage's flag
    // step_key, status, provider, reason_code, message, details_json, started_at, finished_at, updated_at
    QList<QVariantList> facts;
};

// Plan rows and facts of one target's copied plans, collected file by file and written together, each table's
// rows in the order the files were collected.
struct ClonePlanBatch {
    qint64 targetTaskPk = 0;        // 0: nothing is collected, every copy writes its rows at once
    QJsonArray files;               // [target file, index into plans]
    QJsonArray plans;               // [epoch, snapshot]
    QJsonArray stages;              // [index into plans, key, ordinal, applicable, dependencies, configuration]
    QJsonArray facts;               // [target file, step_key, status, provider, reason_code, message,
                                    //  details_json, started_at, finished_at, updated_at, written now]
    QHash<QString, int> planIndex;  // epoch and snapshot -> index into plans
};

struct ClonePlanShared {
    ClonePlanBatch batch;
    QHash<qint64, ClonePlanTarget> targets;
    QHash<qint64, QHash<QString, QJsonObject>> capabilities;  // per tenant
    QHash<QString, ClonePlanSource> sources;                  // "task:file"
    QStringList archiveVariants;                              // compact archive configuration and flag
    QHash<QString, ClonePlanCopy> copies;                     // "task:file:variant"
    // The copied plan rows and stage flags (no facts) by what they follow from: the archive variant, the source's
    // snapshot text and its stage rows.
    QHash<QString, ClonePlanCopy> builtPlans;
    QHash<qint64, QString> copyOfTargetFile;                  // target file -> its entry in copies

    // Whether the target file's copied plan applies the step, when this request copied it; nullopt otherwise.
    std::optional<bool> stageApplicable(qint64 targetFilePk, const QString& stepKey) const;
};

// The files of a cloned delivery next to those of an earlier delivery of the same request (the template), in the
// same order: the source's files, the template's copies of them and the target's.
struct CloneTemplateFiles {
    qint64 sourceTaskPk = 0;
    QList<qint64> sourceFilePks;
    QList<qint64> templateFilePks;
    QList<qint64> targetFilePks;
};

class VyrnSecurityPipelineService {
public:
    VyrnSecurityPipelineService(const VyrnConfig& config, const QSqlDatabase& db);  // the configuration outlives it
    VyrnSecurityPipelineService(const VyrnConfig&&, const QSqlDatabase&) = delete;

    // --- Step facts. False (with a log warning) for a bad key or status, a stage that is missing or not
    // applicable, or a database failure; true when the statement ran, also when the acceptance rule kept the
    // stored fact unchanged.
    bool upsertStep(qint64 taskPk, qint64 filePk, const QString& stepKey, const QString& status,
                    const QString& reasonCode, const QJsonObject& details) const;
    // upsertStep for a stage the caller has seen apply and whose file its own transaction has seen since (a frozen
    // plan changes only by going with its file): the same write without reading the stage again.
    bool upsertApplicableStep(qint64 taskPk, qint64 filePk, const QString& stepKey, const QString& status,
                              const QString& reasonCode, const QJsonObject& details) const;
    bool markStepActive(qint64 taskPk, qint64 filePk, const QString& stepKey, const QString& reasonCode,
                        const QJsonObject& details);
    bool markStepDone(qint64 taskPk, qint64 filePk, const QString& stepKey, const QString& reasonCode,
                      const QJsonObject& details);
    bool markStepFailed(qint64 taskPk, qint64 filePk, const QString& stepKey, const QString& reasonCode,
                        const QJsonObject& details);
    // The step waits for something outside the file: status "waiting" with a wait code of fileWaitMessage and the
    // details, which gain `waitSince` (epoch seconds), kept while the same wait repeats. Taken over a waiting or
    // active fact only: a step that has ended stays ended. The next active, done or failed fact ends the wait. False
    // for a code that is no wait, a stage that does not apply, or a database failure.
    bool markStepWaiting(qint64 taskPk, qint64 filePk, const QString& stepKey, const QString& waitCode,
                         const QJsonObject& details) const;
    // A new run of the file's processing (the sender's retry of a failed file, the finalize taken up again) redoes
    // the steps from fromStep on: those that ended in an earlier run (done or failed) open again as waiting, so that
    // the new run's facts are taken and the file never shows the outcome of a run that is over. A done archive step
    // stays (its record is not made again); a virus fact keeps its scan id, so that a result of the earlier scan
    // cannot overwrite the new one. Open facts are left as they are. *reopened (when given) counts the facts
    // opened. False for an unknown step or a database failure, with *err set.
    bool reopenStepsForRerun(qint64 taskPk, qint64 filePk, const QString& fromStep, int* reopened = nullptr,
                             QString* err = nullptr) const;
    // The ledger step's done fact with a self-checking evidence hash; a second record changes nothing.
    bool recordLocalLedgerFact(qint64 taskPk, qint64 filePk, const QString& fileSha256);
    // The same two for a cloned file whose plan this request copied: the copy answers whether the stage applies
    // (a file the copy does not know is looked up as above).
    bool recordLocalLedgerFact(qint64 taskPk, qint64 filePk, const QString& fileSha256, const ClonePlanShared& plan);
    bool markStepFailed(qint64 taskPk, qint64 filePk, const QString& stepKey, const QString& reasonCode,
                        const QJsonObject& details, const ClonePlanShared& plan);
    // recordLocalLedgerFact for many files of one task, in their order, by one statement: the same facts, each with
    // its own evidence. False (nothing written) when the ledger stage of any of them does not apply.
    struct LedgerFactFile {
        qint64 filePk = 0;
        QString sha256;
    };
    bool recordLocalLedgerFacts(qint64 taskPk, const QList<LedgerFactFile>& files, const ClonePlanShared& plan);
    // The evidence of a ledger fact recorded at recordedAt (ISO 8601 with milliseconds, UTC), and the same evidence
    // as the compact JSON text QJsonDocument writes for it. The text is written directly when no value needs
    // escaping, else through QJsonDocument.
    static QJsonObject localLedgerEvidence(qint64 taskPk, qint64 filePk, const QString& fileSha256,
                                           const QString& recordedAt);
    static QString localLedgerEvidenceText(qint64 taskPk, qint64 filePk, const QString& fileSha256,
                                           const QString& recordedAt);
    // A ledger fact's recordedAt for a time: UTC, ISO 8601 with milliseconds, as QDateTime writes it.
    static QString ledgerRecordedAt(qint64 msecsSinceEpoch);

    // --- Frozen plans.
    // Freezes the file's plan (seven stage rows) and seeds a waiting fact per applicable stage. Errors:
    // "security_plan_bad_file_identity", "security_plan_task_query_failed:%1", "security_plan_task_not_found",
    // "security_plan_archive_policy_query_failed:%1", "security_plan_insert_failed:%1",
    // "security_plan_stage_insert_failed:%1", "security_plan_waiting_fact_insert_failed". The caller owns the
    // transaction and rolls back on false.
    bool freezeFilePlan(qint64 taskPk, qint64 filePk, qint64 tenantId, QString* err = nullptr);
    // The same, reusing the task's plan held in shared (filled here when empty or of another task or tenant).
    bool freezeFilePlan(qint64 taskPk, qint64 filePk, qint64 tenantId, TaskPlanTemplate* shared, QString* err);
    // Freezes the plan of every file of a task that has no frozen plan yet, in three statements for all files: the
    // rows, their order and their errors are those of freezeFilePlan called for each file in the order of its id.
    bool freezeNewTaskFilePlans(qint64 taskPk, qint64 tenantId, QString* err);
    // {planVersion, configurationEpoch, configurationSnapshot, stages}; {} when the file has no plan or its plan
    // has no stage row.
    QJsonObject loadFrozenPlan(qint64 taskPk, qint64 filePk) const;
    // One stage object with planVersion added; {} when there is none. Reads one row; never the snapshot.
    QJsonObject frozenStage(qint64 taskPk, qint64 filePk, const QString& stepKey) const;
    bool isStageApplicable(qint64 taskPk, qint64 filePk, const QString& stepKey) const;
    // The frozen archive decision of the file, for the archive subsystem.
    SecurityArchivePlan archivePlanForFile(qint64 taskPk, qint64 filePk, qint64 tenantId) const;
    // The task's crossing and its tenant's archive policy. Errors: "security_plan_task_query_failed:%1",
    // "security_plan_task_not_found", "security_plan_archive_policy_query_failed:%1".
    bool loadTaskArchiveContext(qint64 taskPk, qint64 tenantId, TaskArchiveContext* context, QString* err) const;

    // Gives a cloned delivery's file the source file's plan (archive stage recomputed for the target) and its
    // transfer, hash, crypto and integrity facts; freezes afresh when the source has no plan. Error codes
    // "clone_security_…" and the freeze's. The caller owns the transaction and rolls back on false.
    bool clonePlanToDelivery(qint64 sourceTaskPk, qint64 sourceFilePk, qint64 targetTaskPk, qint64 targetFilePk,
                             QString* err = nullptr);
    // The same, sharing what does not change between the copies of one request through shared.
    bool clonePlanToDelivery(qint64 sourceTaskPk, qint64 sourceFilePk, qint64 targetTaskPk, qint64 targetFilePk,
                             ClonePlanShared* shared, QString* err);
    // From now on the copies into the target task collect their plan rows and facts instead of writing them;
    // flushClonePlanBatch writes what was collected (and stops collecting). A copy that cannot be collected writes
    // what was collected before its own rows.
    void beginClonePlanBatch(ClonePlanShared* shared, qint64 targetTaskPk) const;
    bool flushClonePlanBatch(ClonePlanShared* shared, QString* err);
    // clonePlanToDelivery for every file of a delivery at once, copied by three statements from the rows the template's
    // delivery got from clonePlanToDelivery: the rows are those the copies file by file would write, in the same
    // order. *copied is false, with nothing written, when the template cannot stand in (a source file without a
    // plan, another archive decision, a plan whose virus stage applies); the caller then copies file by file.
    bool copyClonePlansFromTemplate(const CloneTemplateFiles& files, qint64 templateTaskPk, qint64 targetTaskPk,
                                    ClonePlanShared* shared, bool* copied, QString* err);

    // --- Views.
    // The newest fact of each catalogue step, in pipeline order; a file key of 0 or less mixes all files of the
    // task.
    QJsonArray persistedSteps(qint64 taskPk, qint64 filePk) const;
    // The waits of the task's files (one per file: the first in pipeline order), by file key.
    struct FileWait {
        QString stepKey;
        QString code;
        qint64 since = 0;
    };
    QHash<qint64, FileWait> fileWaits(qint64 taskPk, QString* err) const;
    // The file's processing state for the front end; never fails.
    QJsonObject pipelineSummary(qint64 taskPk, qint64 filePk) const;
    // The fixed placeholder shown before a file exists; no argument affects it.
    QJsonObject pipelineSkeleton(qint64 tenantId = 0) const;

    // Tests, process-wide: replaces the sleep between busy retries of upsertStep (milliseconds); empty restores it.
    static void setBusySleepForTesting(std::function<void(int)> sleepMs);

private:
  // Works out the task's plan snapshot from its archive context and the tenant's module states.
  bool buildTaskPlan(qint64 taskPk, qint64 tenantId, TaskPlanTemplate* out, QString* err);
  // upsertStep, the stage's applicability taken from plan where it knows the file.
  bool upsertStep(qint64 taskPk, qint64 filePk, const QString& stepKey, const QString& status,
                  const QString& reasonCode, const QJsonObject& details, const ClonePlanShared* plan) const;
  static QJsonObject localLedgerEvidence(qint64 taskPk, qint64 filePk, const QString& fileSha256);
  // Whether a fact of this key and status may be written for a stage that applies (the copy in plan answers for the
  // files it knows); false with the warning of the refusal otherwise.
  bool factAccepted(qint64 taskPk, qint64 filePk, const QString& stepKey, const QString& status,
                    const ClonePlanShared* plan) const;
  // Runs one fact statement with the busy retry of the step writers; bind fills its values.
  bool runFactStatement(const char* sql, const std::function<void(VyrnPointRead&)>& bind) const;
  // The upsert statement of upsertStep, without its checks.
  bool writeStepFact(qint64 taskPk, qint64 filePk, const QString& stepKey, const QString& status,
                     const QString& reasonCode, const QJsonObject& details) const;
  bool insertPlan(qint64 taskPk, qint64 filePk, const QJsonObject& snapshot, const QString& epoch,
                  const QString& errorPrefix, QString* err);
  bool insertPlanRows(qint64 taskPk, qint64 filePk, const FrozenPlanRows& rows, const QString& errorPrefix,
                      QString* err);
  // The target task's entry in shared (its tenant read once); nullptr with *err set on failure.
  ClonePlanTarget* cloneTarget(qint64 targetTaskPk, ClonePlanShared* shared, QString* err);
  // Works out the target's archive stage once per target.
  bool loadCloneTargetArchive(qint64 targetTaskPk, ClonePlanTarget* target, ClonePlanShared* shared, QString* err);
  // The steps of clonePlanToDelivery that read or write through the service. A source file without a plan: the
  // target file's plan frozen afresh, its epoch and archive stage, and the source's facts to inherit.
  bool freezeCloneTargetPlan(qint64 sourceTaskPk, qint64 sourceFilePk, qint64 targetTaskPk, qint64 targetFilePk,
                             qint64 targetTenant, QString* epoch, bool* archiveApplicable, QList<QVariantList>* facts,
                             QString* err);
  // The inherited facts of the stages that apply to the target file (the virus stage's never), written or, when
  // collecting, added to the batch.
  bool writeInheritedFacts(qint64 targetTaskPk, qint64 targetFilePk, const QList<QVariantList>& facts,
                           const ClonePlanCopy* copy, bool collect, ClonePlanShared* shared, QString* err);
  // The waiting archive fact of a target file whose archive stage applies and that has none yet.
  bool seedCloneArchiveFact(qint64 targetTaskPk, qint64 targetFilePk, const QString& epoch, const ClonePlanCopy* copy,
                            bool collect, ClonePlanTarget* target, ClonePlanShared* shared, QString* err);

  const VyrnConfig& config;
  QSqlDatabase db;
};

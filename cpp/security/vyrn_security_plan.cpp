// Frozen per-file plans: freezing, loading, the archive decision and the plan copy for cloned deliveries.
#include "security/vyrn_security_pipeline.h"
#include "security/vyrn_security_clone_sql.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_point_read.h"
#include "db/vyrn_db_statement.h"
#include "db/vyrn_sql_forms.h"
#include "modules/vyrn_module_capability.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSqlError>
#include <QVariant>

#include <algorithm>

namespace {

// Stored as plan_version in each plan row and repeated in snapshots and fact details.
// archivePlanForFile compares stored versions with it: a row with version 1 is answered with
// CurrentPolicy, while a row with version 2 has its stored archive configuration checked. Raising
// the number would therefore move the stored version 2 plans to the CurrentPolicy answer.
constexpr int kPlanVersion = 2;

// The text also serves as a comparison key, in archiveVariants and in the batch's planIndex. That
// works because QJsonObject keeps its members sorted by key, so equal objects give equal text
// whatever the order of insertion.
QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QString compact(const QJsonArray& a)
{
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

// Broken JSON, empty text and a top-level array all come back as an empty object, so a caller
// cannot tell them from "{}". archiveConfigurationExpectation parses its text itself and reports
// that case as an error.
QJsonObject objectFromText(const QString& text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

QString dbError(const QSqlQuery& q)
{
    return sqliteErrorText(q.lastError());
}

// The archive stage applies when its module is on and the policy archives this kind of send.
bool archiveApplies(bool moduleOn, const TaskArchiveContext& c)
{
    // Just one of the two send flags counts for a task. A cross-node task with
    // archiveCrossNodeSends off does not archive, even when archiveLocalSends is on.
    return moduleOn && c.archivePolicyEnabled && (c.taskCrossNode ? c.archiveCrossNodeSends : c.archiveLocalSends);
}

// {key, ordinal, applicable, dependencies, configuration}; dependencies name the nearest earlier applicable stage.
QJsonObject stageObject(const QString& key, int ordinal, bool applicable, const QString& previousApplicable,
                        const QJsonObject& configuration)
{
    // At most one dependency is named. With stages A on, B off and C on, A gets an empty list, C
    // gets [A], and B gets an empty list too although A comes before it, because a stage that does
    // not apply waits for nothing.
    QJsonArray dependencies;
    if (applicable && !previousApplicable.isEmpty())
        dependencies.append(previousApplicable);
    // planRows reads these members back by name to fill the stage rows, so a renamed member has to
    // change in both places.
    return {{QStringLiteral("key"), key},
            {QStringLiteral("ordinal"), ordinal},
            {QStringLiteral("applicable"), applicable},
            {QStringLiteral("dependencies"), dependencies},
            {QStringLiteral("configuration"), configuration}};
}

// factSource tells which path wrote the waiting fact: "file_security_processing_plan" when a plan
// is frozen, "clone_target_archive_plan" when a clone seeds its archive stage. readInheritedFacts
// puts the same planVersion and configurationEpoch members into copied facts.
QJsonObject waitingDetails(const QString& factSource, const QString& epoch)
{
    return {{QStringLiteral("factSource"), factSource},
            {QStringLiteral("planVersion"), kPlanVersion},
            {QStringLiteral("configurationEpoch"), epoch}};
}

// The rows a plan snapshot is stored as.
FrozenPlanRows planRows(const QJsonObject& snapshot, const QString& epoch)
{
    // Turns the snapshot into text once, so that the same rows can be bound for many files. Each
    // stage is stored twice, inside the snapshot and as a row of its own, which lets a stage
    // lookup work without parsing the snapshot.
    FrozenPlanRows rows;
    rows.snapshotJson = compact(snapshot);
    rows.epoch = epoch;
    for (const QJsonValue& v : snapshot.value(QStringLiteral("stages")).toArray()) {
        const QJsonObject s = v.toObject();
        rows.stages.append({s.value(QStringLiteral("key")).toString(), s.value(QStringLiteral("ordinal")).toInt(),
                            s.value(QStringLiteral("applicable")).toBool(),
                            compact(s.value(QStringLiteral("dependencies")).toArray()),
                            compact(s.value(QStringLiteral("configuration")).toObject())});
    }
    return rows;
}

// One stage row as a loaded stage object.
QJsonObject loadedStage(const QString& key, int ordinal, bool applicable, const QString& dependenciesText,
                        const QString& configurationText)
{
    // Text that is not a JSON array gives an empty list with dependenciesValid false, which sets
    // it apart from a stage that has no dependencies. The configuration has no such mark:
    // unreadable text there simply becomes an empty object.
    const QJsonDocument deps = QJsonDocument::fromJson(dependenciesText.toUtf8());
    return {{QStringLiteral("key"), key},
            {QStringLiteral("ordinal"), ordinal},
            {QStringLiteral("applicable"), applicable},
            {QStringLiteral("dependenciesValid"), deps.isArray()},
            {QStringLiteral("dependencies"), deps.isArray() ? deps.array() : QJsonArray()},
            {QStringLiteral("configuration"), objectFromText(configurationText)}};
}

}  // namespace

// A step without a module key gives an empty object, which buildTaskPlan keeps out of the modules
// list. A module without an entry in capabilities still gives all members, with empty texts and an
// empty configSummary.
QJsonObject moduleSnapshot(const SecurityStepDefinition& step, const QHash<QString, QJsonObject>& capabilities)
{
    if (step.moduleKey.isEmpty())
        return QJsonObject();
    const QJsonObject cap = capabilities.value(step.moduleKey);
    return {{QStringLiteral("moduleKey"), step.moduleKey},
            {QStringLiteral("effectiveState"), cap.value(QStringLiteral("effectiveState")).toString()},
            {QStringLiteral("effectiveReason"), cap.value(QStringLiteral("effectiveReason")).toString()},
            {QStringLiteral("providerKey"), cap.value(QStringLiteral("providerKey")).toString()},
            {QStringLiteral("providerStatus"), cap.value(QStringLiteral("providerStatus")).toString()},
            {QStringLiteral("configSummary"), cap.value(QStringLiteral("configSummary")).toObject()}};
}

// Adds the inputs of archiveApplies to the module snapshot, so that the stored text alone is
// enough to work the decision out again. archiveConfigurationExpectation requires every member
// inserted here with its present type, so dropping or retyping one makes new plans fail there.
QJsonObject archivePolicySnapshot(const QJsonObject& snapshot, const TaskArchiveContext& c)
{
    QJsonObject out = snapshot;
    out.insert(QStringLiteral("archivePolicyEnabled"), c.archivePolicyEnabled);
    out.insert(QStringLiteral("archiveLocalSends"), c.archiveLocalSends);
    out.insert(QStringLiteral("archiveCrossNodeSends"), c.archiveCrossNodeSends);
    out.insert(QStringLiteral("taskCrossNode"), c.taskCrossNode);
    out.insert(QStringLiteral("archivePolicyUpdatedAt"), c.archivePolicyUpdatedAt);
    out.insert(QStringLiteral("archivePolicyRowPresent"), c.archivePolicyRowPresent);
    return out;
}

// Only a module the registry does not know reads as "disabled", so the virus and crypto stages apply to every file
// of every tenant. A node whose antivirus is off or in bypass, or whose encryption is off, therefore plans stages
// that finalize cannot complete, and every upload fails at finalize; the configuration must serve both modules.
bool isStepModuleOn(const SecurityStepDefinition& step, const QHash<QString, QJsonObject>& capabilities)
{
    if (step.moduleKey.isEmpty())
        return true;
    // A missing entry counts as on, and so does an entry without an effectiveState, because the
    // comparison is with the exact text "disabled" and nothing else turns the step off.
    const auto it = capabilities.constFind(step.moduleKey);
    if (it == capabilities.constEnd())
        return true;
    return it->value(QStringLiteral("effectiveState")).toString() != QLatin1String("disabled");
}

// Collects what archiveApplies needs: whether the task crosses nodes, and the tenant's archive
// policy. The values gather in a local and reach *context only at the end, so a failure leaves the
// caller's context as it was. err may be null; context may not.
bool VyrnSecurityPipelineService::loadTaskArchiveContext(qint64 taskPk, qint64 tenantId, TaskArchiveContext* context,
                                                         QString* err) const
{
    TaskArchiveContext c;
    {
        // The tenant is part of the condition, so a task that belongs to another tenant is
        // reported as not found. COALESCE turns absent node names into empty texts for the
        // comparison below.
        VyrnStatement q(db, QStringLiteral("SELECT COALESCE(local_node,''), COALESCE(src_node,''), "
                                           "COALESCE(dst_node,'') FROM task WHERE id=? AND tenant_id=?"));
        // The order inside the condition matters: || stops at a failed prepare, so binding and
        // exec run only on a prepared statement, and either failure ends in the same error branch.
        if (!q.isPrepared() || (q->addBindValue(taskPk), q->addBindValue(tenantId), !q->exec())) {
            if (err)
                *err = QStringLiteral("security_plan_task_query_failed:%1").arg(dbError(q.query()));
            return false;
        }
        if (!q->next()) {
            if (err)
                *err = QStringLiteral("security_plan_task_not_found");
            return false;
        }
        const QString local = q->value(0).toString();
        const QString src = q->value(1).toString();
        const QString dst = q->value(2).toString();
        // An empty destination is ignored, an empty source is not. With local "a": source "a" and
        // no destination is a local send, source "a" and destination "b" crosses nodes, and source
        // "b" crosses nodes whatever the destination.
        c.taskCrossNode = src != local || (!dst.isEmpty() && dst != local);
    }
    {
        // If a tenant has several policy rows, the one with the lowest id decides. Having none is
        // not an error: the context then keeps the defaults of TaskArchiveContext.
        VyrnStatement q(db, QStringLiteral("SELECT enabled, archive_local_sends, archive_cross_node_sends, "
                                           "COALESCE(updated_at,0) FROM file_archive_policy WHERE tenant_id=? "
                                           "ORDER BY id LIMIT 1"));
        if (!q.isPrepared() || (q->addBindValue(tenantId), !q->exec())) {
            if (err)
                *err = QStringLiteral("security_plan_archive_policy_query_failed:%1").arg(dbError(q.query()));
            return false;
        }
        if (q->next()) {
            c.archivePolicyRowPresent = true;
            c.archivePolicyEnabled = q->value(0).toLongLong() != 0;
            c.archiveLocalSends = q->value(1).toLongLong() != 0;
            c.archiveCrossNodeSends = q->value(2).toLongLong() != 0;
            c.archivePolicyUpdatedAt = q->value(3).toLongLong();
        }
    }
    *context = c;
    return true;
}

bool VyrnSecurityPipelineService::insertPlan(qint64 taskPk, qint64 filePk, const QJsonObject& snapshot,
                                             const QString& epoch, const QString& errorPrefix, QString* err)
{
    return insertPlanRows(taskPk, filePk, planRows(snapshot, epoch), errorPrefix, err);
}

// Writes the plan row first, because each stage row needs its id. Nothing here undoes rows already
// written when a later insert fails, so a caller that wants all or nothing needs a transaction
// around the call. errorPrefix starts both codes: "security_plan" gives
// "security_plan_insert_failed" and "security_plan_stage_insert_failed".
bool VyrnSecurityPipelineService::insertPlanRows(qint64 taskPk, qint64 filePk, const FrozenPlanRows& rows,
                                                 const QString& errorPrefix, QString* err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    qint64 planPk = 0;
    {
        VyrnStatement q(db, QStringLiteral("INSERT INTO file_security_processing_plan(task_pk, file_pk, plan_version, "
                                           "configuration_epoch, configuration_snapshot_json, created_at) "
                                           "VALUES(?,?,?,?,?,?) RETURNING id"));
        if (q.isPrepared()) {
            q->addBindValue(taskPk);
            q->addBindValue(filePk);
            // Copied plans pass through here too, so they carry the current version whatever
            // version their source had.
            q->addBindValue(kPlanVersion);
            q->addBindValue(rows.epoch);
            q->addBindValue(rows.snapshotJson);
            q->addBindValue(now);
        }
        if (!q.isPrepared() || !q->exec()) {
            if (err)
                *err = QStringLiteral("%1_insert_failed:%2").arg(errorPrefix, dbError(q.query()));
            return false;
        }
        planPk = vyrnInsertReturningId(q.query());
    }
    // Prepared once and run once per stage. After each exec, addBindValue starts again at the
    // first placeholder, so all seven values have to be bound in every round.
    VyrnStatement q(db, QStringLiteral("INSERT INTO file_security_processing_plan_stage(plan_pk, step_key, ordinal, "
                                       "applicable, dependencies_json, stage_configuration_json, created_at) "
                                       "VALUES(?,?,?,?,?,?,?)"));
    // A plan without stages passes this loop and succeeds with just its plan row; loadFrozenPlan
    // later treats such a plan as absent.
    for (const FrozenStageRow& s : rows.stages) {
        if (q.isPrepared()) {
            q->addBindValue(planPk);
            q->addBindValue(s.key);
            q->addBindValue(s.ordinal);
            q->addBindValue(s.applicable ? 1 : 0);
            q->addBindValue(s.dependenciesJson);
            q->addBindValue(s.configurationJson);
            q->addBindValue(now);
        }
        if (!q.isPrepared() || !q->exec()) {
            if (err)
                *err = QStringLiteral("%1_stage_insert_failed:%2").arg(errorPrefix, dbError(q.query()));
            return false;
        }
    }
    return true;
}

// Builds the part of a plan that depends on the task and tenant alone, so one result serves all
// files of the task. Steps are taken in the order of securityStepTable, which becomes the pipeline
// order. out is filled after everything has succeeded and stays untouched on failure.
bool VyrnSecurityPipelineService::buildTaskPlan(qint64 taskPk, qint64 tenantId, TaskPlanTemplate* out, QString* err)
{
    TaskArchiveContext context;
    if (!loadTaskArchiveContext(taskPk, tenantId, &context, err))
        return false;
    const QHash<QString, QJsonObject> capabilities =
        VyrnModuleCapabilityService(config, db).resolveModuleCapability(tenantId);

    QJsonArray modules;
    QJsonArray stages;
    QStringList applicableKeys;
    QString previousApplicable;
    int ordinal = 0;
    for (const SecurityStepDefinition& step : securityStepTable()) {
        // Counts from 1 and includes stages that do not apply, so a step keeps its ordinal
        // whichever others are on. Three steps with the second one off still get 1, 2 and 3.
        ++ordinal;
        QJsonObject snapshot = moduleSnapshot(step, capabilities);
        const bool moduleOn = isStepModuleOn(step, capabilities);
        bool applicable = moduleOn;
        // Archive is the one step whose answer also depends on the task and the tenant's policy;
        // every other step follows its module. The policy values join the snapshot before it is
        // stored, both in the modules list and in the stage.
        if (step.key == QLatin1String("archive")) {
            snapshot = archivePolicySnapshot(snapshot, context);
            applicable = archiveApplies(moduleOn, context);
        }
        if (!snapshot.isEmpty())
            modules.append(snapshot);
        stages.append(stageObject(step.key, ordinal, applicable, previousApplicable, snapshot));
        // Updated after the stage object is built, so a stage can never name itself as its
        // dependency.
        if (applicable) {
            previousApplicable = step.key;
            applicableKeys.append(step.key);
        }
    }
    // These two ids mark whom the template is for; freezeFilePlan compares them before it uses the
    // template again.
    out->taskPk = taskPk;
    out->tenantId = tenantId;
    const QJsonObject planSnapshot{{QStringLiteral("planVersion"), kPlanVersion},
                                   {QStringLiteral("modules"), modules},
                                   {QStringLiteral("stages"), stages}};
    // The epoch comes from the snapshot alone, so tasks with equal module states and archive
    // values share it. archivePolicyUpdatedAt is part of the snapshot, so rewriting the policy row
    // with a new time changes the epoch even when its flags stay the same.
    out->rows = planRows(planSnapshot, jsonSha256Hex(planSnapshot));
    out->applicableKeys = applicableKeys;
    return true;
}

// Starts from an empty template, so every call resolves the configuration anew. For many files of
// one task, the overload with a shared template does that once.
bool VyrnSecurityPipelineService::freezeFilePlan(qint64 taskPk, qint64 filePk, qint64 tenantId, QString* err)
{
    TaskPlanTemplate plan;
    return freezeFilePlan(taskPk, filePk, tenantId, &plan, err);
}

// Writes one file's plan and its waiting facts. shared may be null; otherwise the first call fills
// it and later calls for the same task and tenant reuse it. A policy or module change made between
// two files is then not seen by the later one, which keeps the files of a task on one
// configuration.
bool VyrnSecurityPipelineService::freezeFilePlan(qint64 taskPk, qint64 filePk, qint64 tenantId,
                                                 TaskPlanTemplate* shared, QString* err)
{
    if (taskPk <= 0 || filePk <= 0 || tenantId <= 0) {
        if (err)
            *err = QStringLiteral("security_plan_bad_file_identity");
        return false;
    }
    TaskPlanTemplate local;
    TaskPlanTemplate* plan = shared ? shared : &local;
    // An empty epoch means that the template was never built. A template built for another task or
    // tenant is thrown away, so a caller may pass the same object on from task to task.
    if (plan->taskPk != taskPk || plan->tenantId != tenantId || plan->rows.epoch.isEmpty()) {
        *plan = TaskPlanTemplate();
        // After a failed build the template is emptied again, so the next call builds it anew and
        // does not take it for a finished one.
        if (!buildTaskPlan(taskPk, tenantId, plan, err)) {
            *plan = TaskPlanTemplate();
            return false;
        }
    }
    if (!insertPlanRows(taskPk, filePk, plan->rows, QStringLiteral("security_plan"), err))
        return false;
    // The stage rows were written just above, so every applicable key has its applicable stage: the fact goes in
    // without looking the stage up again.
    const QJsonObject details = waitingDetails(QStringLiteral("file_security_processing_plan"), plan->rows.epoch);
    // Stages that do not apply get no fact; their stage row with applicable 0 is the only trace of
    // them.
    for (const QString& key : plan->applicableKeys) {
        if (!writeStepFact(taskPk, filePk, key, QStringLiteral("waiting"),
                           QString::fromLatin1(kSecurityStageWaitingCode), details)) {
            if (err)
                *err = QStringLiteral("security_plan_waiting_fact_insert_failed");
            return false;
        }
    }
    return true;
}

// Gives all files of a task their plans with at most three inserts, however many files there are.
// Three files with five stages, four of them applicable, yield 3 plan rows, 15 stage rows and 12
// waiting facts. Every file of the task is selected without a look at existing plans, so call it
// only while none of them has one.
bool VyrnSecurityPipelineService::freezeNewTaskFilePlans(qint64 taskPk, qint64 tenantId, QString* err)
{
    if (taskPk <= 0 || tenantId <= 0) {
        if (err)
            *err = QStringLiteral("security_plan_bad_file_identity");
        return false;
    }
    TaskPlanTemplate plan;
    if (!buildTaskPlan(taskPk, tenantId, &plan, err))
        return false;
    const FrozenPlanRows& rows = plan.rows;
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    // One plan row per file, in the order of the files' ids: the ids of the new plan rows are the last
    // numRowsAffected ones.
    qint64 firstPlanPk = 0;
    // Zero stands for "no id seen yet" in both bounds.
    qint64 lastPlanPk = 0;
    {
        VyrnStatement q(db,
                        QStringLiteral("INSERT INTO file_security_processing_plan(task_pk, file_pk, plan_version, "
                                       "configuration_epoch, configuration_snapshot_json, created_at) "
                                       "SELECT task_pk, id, ?, ?, ?, ? FROM task_file WHERE task_pk=? ORDER BY id RETURNING id"));
        if (q.isPrepared()) {
            q->addBindValue(kPlanVersion);
            q->addBindValue(rows.epoch);
            q->addBindValue(rows.snapshotJson);
            q->addBindValue(now);
            q->addBindValue(taskPk);
        }
        if (!q.isPrepared() || !q->exec()) {
            if (err)
                *err = QStringLiteral("security_plan_insert_failed:%1").arg(dbError(q.query()));
            return false;
        }
        // The plans' ids as the insert returns them (in no promised order); the writer lock keeps any other
        // plan out of the range between the lowest and the highest.
        while (q->next()) {
            const qint64 id = q->value(0).toLongLong();
            // The test for 0 is needed because the minimum would otherwise stay at 0. Ids returned
            // as 12, 10, 11 end as the range 10 to 12.
            firstPlanPk = firstPlanPk == 0 ? id : std::min(firstPlanPk, id);
            lastPlanPk = std::max(lastPlanPk, id);
        }
        // No id came back, so the task has no files. That counts as success, and the two inserts
        // below have nothing to do.
        if (lastPlanPk <= 0)
            return true;
    }

    // Every plan's stage rows, plan after plan and each plan's stages in pipeline order.
    if (!rows.stages.isEmpty()) {
        // The numbers typed in the rows: PostgreSQL takes an untyped value of a VALUES list as text, which neither
        // numeric column accepts and which would sort the stages as text.
        QString values;
        // Six placeholders per stage. Five stages make 30, and with the creation time before them
        // and the id range and task after them the statement takes 34 values.
        for (qsizetype i = 0; i < rows.stages.size(); ++i)
            values += QLatin1String(i == 0 ? "" : ",") +
                      QStringLiteral("(CAST(? AS BIGINT),?,CAST(? AS BIGINT),CAST(? AS BIGINT),?,?)");
        // The plans in the outer loop by row id, so that only each plan's own stages are sorted.
        VyrnStatement q(db, QStringLiteral("INSERT INTO file_security_processing_plan_stage(plan_pk, step_key, "
                                           "ordinal, applicable, dependencies_json, stage_configuration_json, "
                                           "created_at) SELECT p.id, s.column2, s.column3, s.column4, s.column5, "
                                           "s.column6, ? FROM file_security_processing_plan p CROSS JOIN (VALUES %1) "
                                           "AS s WHERE p.id BETWEEN ? AND ? AND +p.task_pk=? ORDER BY p.id, s.column1")
                                .arg(values));
        if (q.isPrepared()) {
            // Positional values follow the order of the SQL text. The creation time stands in the
            // select list, ahead of the VALUES list, so it has to be bound before the stages.
            q->addBindValue(now);
            for (qsizetype i = 0; i < rows.stages.size(); ++i) {
                const FrozenStageRow& s = rows.stages.at(i);
                // The position becomes column1, which is used for sorting alone; the stage's
                // ordinal is bound separately as column3.
                q->addBindValue(qint64(i));
                q->addBindValue(s.key);
                q->addBindValue(s.ordinal);
                q->addBindValue(s.applicable ? 1 : 0);
                q->addBindValue(s.dependenciesJson);
                q->addBindValue(s.configurationJson);
            }
            // The id range picks the new plans. The unary plus in "+p.task_pk" keeps SQLite from
            // choosing an index on that column, so the task condition filters within the range and
            // does not decide how the rows are found.
            q->addBindValue(firstPlanPk);
            q->addBindValue(lastPlanPk);
            q->addBindValue(taskPk);
        }
        if (!q.isPrepared() || !q->exec()) {
            if (err)
                *err = QStringLiteral("security_plan_stage_insert_failed:%1").arg(dbError(q.query()));
            return false;
        }
    }

    // A waiting fact per file and applicable stage, file after file in pipeline order, as writeStepFact writes it.
    // The files are those of the plans just written (one per file of the task, in file order), taken by the plans'
    // row ids so that only each file's own facts are sorted.
    if (plan.applicableKeys.isEmpty())
        return true;
    // Two placeholders per key: its position, which sorts one file's facts in pipeline order, and
    // the key itself.
    QString keys;
    for (qsizetype i = 0; i < plan.applicableKeys.size(); ++i)
        keys += QLatin1String(i == 0 ? "" : ",") + QStringLiteral("(CAST(? AS BIGINT),?)");
    // A fact that already exists goes back to waiting. If it was done or failed, started_at
    // becomes NULL, since the new row brings no start time; in any other status the old start time
    // stays. finished_at is cleared in both cases, and message is not in the update list, so an
    // old message remains.
    VyrnStatement q(
        db, QStringLiteral(
                "INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, provider, reason_code, "
                "message, details_json, started_at, finished_at, updated_at) SELECT p.task_pk, p.file_pk, k.column2, "
                "'waiting', NULL, ?, NULL, ?, NULL, NULL, (SELECT CAST(strftime('%s','now') AS INTEGER)) FROM "
                "file_security_processing_plan p CROSS JOIN (VALUES %1) AS k WHERE p.id BETWEEN ? AND ? AND "
                "+p.task_pk=? ORDER BY p.id, k.column1 "
                "ON CONFLICT(task_pk, file_pk, step_key) DO UPDATE SET status=excluded.status, "
                "provider=excluded.provider, reason_code=excluded.reason_code, details_json=excluded.details_json, "
                "started_at=CASE WHEN task_security_processing.status IN ('done','failed') THEN excluded.started_at "
                "ELSE COALESCE(task_security_processing.started_at, excluded.started_at) END, "
                "finished_at=excluded.finished_at, updated_at=excluded.updated_at")
                .arg(keys));
    // The reason code and the details are the same for every file and stage, so they are bound
    // once in front of the key list. Four keys make 2 + 8 + 3 = 13 values.
    if (q.isPrepared()) {
        q->addBindValue(QString::fromLatin1(kSecurityStageWaitingCode));
        q->addBindValue(
            QString::fromUtf8(QJsonDocument(waitingDetails(QStringLiteral("file_security_processing_plan"), rows.epoch))
                                  .toJson(QJsonDocument::Compact)));
        for (qsizetype i = 0; i < plan.applicableKeys.size(); ++i) {
            q->addBindValue(qint64(i));
            q->addBindValue(plan.applicableKeys.at(i));
        }
        q->addBindValue(firstPlanPk);
        q->addBindValue(lastPlanPk);
        q->addBindValue(taskPk);
    }
    if (!q.isPrepared() || !q->exec()) {
        // The code handed to the caller carries no database text here, unlike those of the inserts
        // above, so this log line is where the cause can be read.
        qWarning("security pipeline waiting facts failed %s", qUtf8Printable(dbError(q.query())));
        if (err)
            *err = QStringLiteral("security_plan_waiting_fact_insert_failed");
        return false;
    }
    return true;
}

// Returns an empty object when the file has no plan, when a query fails and when the plan has no
// stage rows, so a caller cannot tell these apart. The tenant is not checked here.
QJsonObject VyrnSecurityPipelineService::loadFrozenPlan(qint64 taskPk, qint64 filePk) const
{
    QJsonObject plan;
    qint64 planPk = 0;
    {
        VyrnStatement q(db, QStringLiteral("SELECT id, plan_version, configuration_epoch, "
                                           "COALESCE(configuration_snapshot_json,'{}') FROM "
                                           "file_security_processing_plan WHERE task_pk=? AND file_pk=?"));
        if (!q.isPrepared())
            return QJsonObject();
        q->addBindValue(taskPk);
        q->addBindValue(filePk);
        if (!q->exec() || !q->next())
            return QJsonObject();
        // Kept outside the block because the stage query below needs it after this statement is
        // gone.
        planPk = q->value(0).toLongLong();
        plan.insert(QStringLiteral("planVersion"), q->value(1).toLongLong());
        plan.insert(QStringLiteral("configurationEpoch"), q->value(2).toString());
        plan.insert(QStringLiteral("configurationSnapshot"), objectFromText(q->value(3).toString()));
    }
    // The stages come from their own rows; the copy inside the snapshot is not consulted. Ordering
    // by ordinal and then id gives stages with equal ordinals a fixed order as well.
    VyrnStatement q(db, QStringLiteral("SELECT step_key, ordinal, applicable, COALESCE(dependencies_json,'[]'), "
                                       "COALESCE(stage_configuration_json,'{}') FROM "
                                       "file_security_processing_plan_stage WHERE plan_pk=? ORDER BY ordinal, id"));
    if (!q.isPrepared())
        return QJsonObject();
    q->addBindValue(planPk);
    if (!q->exec())
        return QJsonObject();
    QJsonArray stages;
    while (q->next()) {
        stages.append(loadedStage(q->value(0).toString(), q->value(1).toInt(), q->value(2).toLongLong() != 0,
                                  q->value(3).toString(), q->value(4).toString()));
    }
    if (stages.isEmpty())
        return QJsonObject();
    plan.insert(QStringLiteral("stages"), stages);
    return plan;
}

// An empty object stands for no plan, no such stage or a failed query alike.
QJsonObject VyrnSecurityPipelineService::frozenStage(qint64 taskPk, qint64 filePk, const QString& stepKey) const
{
    // The same answer as picking the stage out of loadFrozenPlan, without reading the snapshot: a plan that has
    // this stage has stage rows, and the plan's first stage of a key is its lowest ordinal.
    VyrnStatement q(db, QStringLiteral("SELECT p.plan_version, s.step_key, s.ordinal, s.applicable, "
                                       "COALESCE(s.dependencies_json,'[]'), COALESCE(s.stage_configuration_json,'{}') "
                                       "FROM file_security_processing_plan p JOIN file_security_processing_plan_stage s "
                                       "ON s.plan_pk=p.id WHERE p.task_pk=? AND p.file_pk=? AND s.step_key=? "
                                       "ORDER BY s.ordinal, s.id LIMIT 1"));
    if (!q.isPrepared())
        return QJsonObject();
    q->addBindValue(taskPk);
    q->addBindValue(filePk);
    q->addBindValue(stepKey);
    if (!q->exec() || !q->next())
        return QJsonObject();
    // The plan's version comes first in the select list, so the stage columns start at index 1.
    // The result has the form of a stage from loadFrozenPlan, with planVersion added.
    QJsonObject stage = loadedStage(q->value(1).toString(), q->value(2).toInt(), q->value(3).toLongLong() != 0,
                                    q->value(4).toString(), q->value(5).toString());
    stage.insert(QStringLiteral("planVersion"), q->value(0).toLongLong());
    return stage;
}

// False covers four cases: the stage does not apply, the plan lacks it, the file has no plan, or
// the read failed. A caller that must tell them apart has to use another lookup.
bool VyrnSecurityPipelineService::isStageApplicable(qint64 taskPk, qint64 filePk, const QString& stepKey) const
{
    // Only the flag is needed: one indexed row, no JSON.
    VyrnPointRead q(db, "SELECT s.applicable FROM file_security_processing_plan p "
                        "JOIN file_security_processing_plan_stage s ON s.plan_pk=p.id "
                        "WHERE p.task_pk=? AND p.file_pk=? AND s.step_key=? "
                        "ORDER BY s.ordinal, s.id LIMIT 1");
    if (!q.isPrepared())
        return false;
    q.bind(1, taskPk);
    q.bind(2, filePk);
    q.bind(3, stepKey);
    return q.next() && q.int64(0) != 0;
}

namespace
{

// Whether the archive stage configured by text applies (*expected), with the configuration it holds; an error code
// when the text is not a complete archive configuration.
QString archiveConfigurationExpectation(const QString& text, QJsonObject* configuration, bool* expected)
{
    // Makes the decision of archiveApplies again from stored text, so that archivePlanForFile can
    // compare it with the stored flag. *configuration and *expected are meaningful only when the
    // returned code is empty.
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (!doc.isObject())
        return QStringLiteral("security_archive_plan_configuration_invalid");
    const QJsonObject c = doc.object();
    // The type is tested because toBool gives false for an absent or mistyped member, which would
    // quietly read as "do not archive". The first member that fails is named in the code.
    for (const char* member : {"archivePolicyEnabled", "archiveLocalSends", "archiveCrossNodeSends", "taskCrossNode",
                               "archivePolicyRowPresent"}) {
        if (!c.value(QLatin1String(member)).isBool())
            return QStringLiteral("security_archive_plan_configuration_missing:%1").arg(QLatin1String(member));
    }
    // The time takes no part in the decision, but a configuration without it counts as incomplete.
    // isDouble is the Qt test for any JSON number.
    if (!c.value(QStringLiteral("archivePolicyUpdatedAt")).isDouble())
        return QStringLiteral("security_archive_plan_configuration_missing:archivePolicyUpdatedAt");
    const QString state = c.value(QStringLiteral("effectiveState")).toString();
    // The text has to be the archive module's own snapshot. An empty state is rejected because it
    // would otherwise pass the "disabled" test below as a module that is on.
    if (c.value(QStringLiteral("moduleKey")).toString() != QLatin1String("archive") || state.isEmpty())
        return QStringLiteral("security_archive_plan_configuration_missing:moduleSnapshot");
    auto flag = [&c](const char* member) { return c.value(QLatin1String(member)).toBool(); };
    *expected = false;
    // Archiving needs a policy row, an enabled policy, the flag for this kind of send and a module
    // that is not disabled. With taskCrossNode true, archiveCrossNodeSends false and
    // archiveLocalSends true the result is false.
    if (flag("archivePolicyRowPresent") && flag("archivePolicyEnabled"))
        *expected = (flag("taskCrossNode") ? flag("archiveCrossNodeSends") : flag("archiveLocalSends")) &&
                    state != QLatin1String("disabled");
    *configuration = c;
    return QString();
}

}  // namespace

// Answers from the frozen plan how the archive stage stands for a file. Applicable and
// NotApplicable come with the stored configuration, CurrentPolicy means that no usable frozen
// decision exists, and Error carries a code. The stored flag is not taken alone: it has to agree
// with the stored configuration.
SecurityArchivePlan VyrnSecurityPipelineService::archivePlanForFile(qint64 taskPk, qint64 filePk,
                                                                    qint64 tenantId) const
{
    SecurityArchivePlan out;
    // Hands back a copy of out, so "return fail(...)" ends the method with the code set and no
    // configuration left in the result.
    auto fail = [&out](const QString& code) {
        out.decision = ArchivePlanDecision::Error;
        out.configuration = QJsonObject();
        out.error = code;
        return out;
    };
    if (taskPk <= 0 || filePk <= 0 || tenantId <= 0)
        return fail(QStringLiteral("security_archive_plan_bad_file_identity"));
    // The plan and its archive stage (the first row of the key, as every stage lookup takes it) in one read.
    qint64 planVersion = 0;
    bool storedApplicable = false;
    // What a configuration says depends on its text alone, and the files of one task share theirs: the last text
    // read on this thread is neither copied nor parsed again.
    struct ParsedConfiguration {
        // Null until this thread has parsed its first configuration.
        QByteArray text;
        QJsonObject configuration;
        QString error;
        bool expected = false;
        // Rises by one whenever a text differs from the last one parsed. Texts A, A, B, A on one
        // thread give 1, 1, 2, 3: an equal serial means the same configuration, but a new serial
        // does not prove a different one. Each thread counts for itself, so serials from two
        // threads say nothing about each other.
        quint64 serial = 0;
    };
    // One entry per thread needs no lock. It holds a single text, so switching between tasks with
    // different configurations parses again at every switch.
    static thread_local ParsedConfiguration parsed;
    {
        // The stage is joined with LEFT JOIN, so a plan without an archive stage still returns a
        // row, with a false second column. That keeps "the plan lacks its archive stage", which is
        // an error, apart from "there is no plan".
        VyrnPointRead q(db, "SELECT p.plan_version, s.id IS NOT NULL, s.applicable, "
                            "COALESCE(s.stage_configuration_json,'{}') FROM "
                            "file_security_processing_plan p JOIN task t ON t.id=p.task_pk LEFT JOIN "
                            "file_security_processing_plan_stage s ON s.id=(SELECT x.id FROM "
                            "file_security_processing_plan_stage x WHERE x.plan_pk=p.id AND "
                            "x.step_key='archive' ORDER BY x.ordinal, x.id LIMIT 1) WHERE p.task_pk=? "
                            "AND p.file_pk=? AND t.tenant_id=?");
        q.bind(1, taskPk);
        q.bind(2, filePk);
        q.bind(3, tenantId);
        if (!q.isPrepared() || !q.next()) {
            // next() gives false both at the end of the rows and on a failure; failed() tells
            // which. Without the distinction a database error would be taken for a file without a
            // plan.
            if (!q.isPrepared() || q.failed())
                return fail(
                    QStringLiteral("security_archive_plan_query_failed:%1").arg(sqliteErrorText(q.lastError())));
            out.decision = ArchivePlanDecision::CurrentPolicy;
            return out;
        }
        planVersion = q.int64(0);
        if (q.int64(1) == 0)
            return fail(QStringLiteral("security_archive_plan_stage_missing"));
        storedApplicable = q.int64(2) != 0;
        // The null test is needed because a null QByteArray compares equal to an empty one: an
        // empty stored text would otherwise pass for one already parsed, and no error would be
        // raised. Plans of an older version are not parsed at all, as their configuration is not
        // used.
        if (planVersion >= kPlanVersion && (parsed.text.isNull() || parsed.text != q.utf8(3))) {
            // The whole entry is replaced, so no error, flag or configuration of the previous text
            // is left over. The old serial is read before the assignment happens.
            parsed = ParsedConfiguration{q.utf8(3).toByteArray(), QJsonObject(), QString(), false, parsed.serial + 1};
            parsed.error = archiveConfigurationExpectation(QString::fromUtf8(parsed.text), &parsed.configuration,
                                                           &parsed.expected);
        }
    }
    // Here error is a note beside a CurrentPolicy decision, not a failure, so callers have to go
    // by decision and not by whether error is empty. An older plan without an archive stage does
    // not get this far; it has already ended in Error.
    if (planVersion < kPlanVersion) {
        out.decision = ArchivePlanDecision::CurrentPolicy;
        out.error = QStringLiteral("security_archive_plan_legacy_current_policy");
        return out;
    }
    if (!parsed.error.isEmpty())
        return fail(parsed.error);
    const QJsonObject& c = parsed.configuration;
    const bool expected = parsed.expected;
    // Stored flag and configuration are written from the same values, so a difference means that
    // one of them changed afterwards. A stage stored as applicable whose configuration has
    // archivePolicyEnabled false ends here.
    if (expected != storedApplicable)
        return fail(QStringLiteral("security_archive_plan_configuration_conflict"));
    out.decision = storedApplicable ? ArchivePlanDecision::Applicable : ArchivePlanDecision::NotApplicable;
    out.configuration = c;
    out.error.clear();
    out.configurationSerial = parsed.serial;
    return out;
}

// No value means that this request copied no plan for the file and the caller has to look
// elsewhere. False is a real answer: the copied plan lacks the stage or the stage does not apply.
std::optional<bool> ClonePlanShared::stageApplicable(qint64 targetFilePk, const QString& stepKey) const
{
    const auto copy = copyOfTargetFile.constFind(targetFilePk);
    if (copy == copyOfTargetFile.constEnd())
        return std::nullopt;
    const auto entry = copies.constFind(*copy);
    if (entry == copies.constEnd())
        return std::nullopt;
    return entry->applicable.value(stepKey, false);
}

// Looks up the target's tenant once per request. The pointer leads into shared->targets, so it
// belongs to shared and should not be kept while other targets are added. A failed lookup is not
// remembered, and the next call queries again.
ClonePlanTarget* VyrnSecurityPipelineService::cloneTarget(qint64 targetTaskPk, ClonePlanShared* shared, QString* err)
{
    auto targetIt = shared->targets.find(targetTaskPk);
    if (targetIt != shared->targets.end())
        return &*targetIt;
    ClonePlanTarget target;
    VyrnStatement q(db, QStringLiteral("SELECT tenant_id FROM task WHERE id=?"));
    if (!q.isPrepared() || (q->addBindValue(targetTaskPk), !q->exec())) {
        if (err)
            *err = QStringLiteral("clone_security_plan_target_task_query_failed:%1").arg(dbError(q.query()));
        return nullptr;
    }
    if (!q->next()) {
        if (err)
            *err = QStringLiteral("clone_security_plan_target_task_missing");
        return nullptr;
    }
    target.tenantId = q->value(0).toLongLong();
    return &*shared->targets.insert(targetTaskPk, target);
}

// Works out the archive stage the target would get from its own task, tenant policy and modules,
// once per target task. archiveLoaded is set as the last step, so after a failure the next call
// starts over.
bool VyrnSecurityPipelineService::loadCloneTargetArchive(qint64 targetTaskPk, ClonePlanTarget* target,
                                                         ClonePlanShared* shared, QString* err)
{
    if (target->archiveLoaded)
        return true;
    const qint64 targetTenant = target->tenantId;
    TaskArchiveContext context;
    if (!loadTaskArchiveContext(targetTaskPk, targetTenant, &context, err))
        return false;
    // Kept per tenant, because several target tasks of one request can belong to the same tenant
    // while their archive context is read per task.
    auto capabilities = shared->capabilities.constFind(targetTenant);
    if (capabilities == shared->capabilities.constEnd())
        capabilities = shared->capabilities.insert(
            targetTenant, VyrnModuleCapabilityService(config, db).resolveModuleCapability(targetTenant));
    const SecurityStepDefinition* archiveStep = findSecurityStep(QStringLiteral("archive"));
    target->archiveConfiguration = archivePolicySnapshot(moduleSnapshot(*archiveStep, *capabilities), context);
    target->archiveApplicable = archiveApplies(isStepModuleOn(*archiveStep, *capabilities), context);
    // Targets with the same archive configuration and flag share a number: the first distinct text
    // gets 0, the next 1, and a repeat of the first gets 0 again. The number stands for the whole
    // text in copyKey, where source file 9 of task 5 with variant 0 gives "5:9:0".
    const QString variant = compact(target->archiveConfiguration) +
                            (target->archiveApplicable ? QStringLiteral(":1") : QStringLiteral(":0"));
    target->archiveVariant = static_cast<int>(shared->archiveVariants.indexOf(variant));
    if (target->archiveVariant < 0) {
        target->archiveVariant = static_cast<int>(shared->archiveVariants.size());
        shared->archiveVariants.append(variant);
    }
    target->archiveLoaded = true;
    return true;
}

bool VyrnSecurityPipelineService::clonePlanToDelivery(qint64 sourceTaskPk, qint64 sourceFilePk, qint64 targetTaskPk,
                                                      qint64 targetFilePk, QString* err)
{
    // A cache for this one call, with no batch begun in it, so the rows are written at once and
    // there is nothing to flush afterwards.
    ClonePlanShared own;
    return clonePlanToDelivery(sourceTaskPk, sourceFilePk, targetTaskPk, targetFilePk, &own, err);
}

namespace
{

// A stage row of the source's plan.
struct SourceStageRow {
    QString key;
    int ordinal;
    bool applicable;
    // JSON text as stored, not yet parsed; readSourceStages needs the exact text for its content
    // key.
    QString configuration;
};

// The source file's plan, read once per request.
bool cloneSource(const QSqlDatabase& db, qint64 sourceTaskPk, qint64 sourceFilePk, const QString& sourceKey,
                 ClonePlanShared* shared, ClonePlanSource* out, QString* err)
{
    // A source without a plan is remembered too, with hasPlan false, so it is not asked for again.
    // copyClonePlansFromTemplate relies on these entries to know that every source file has a
    // plan; a failed query leaves none.
    auto sourceIt = shared->sources.constFind(sourceKey);
    if (sourceIt == shared->sources.constEnd()) {
        ClonePlanSource source;
        VyrnStatement q(db, QStringLiteral("SELECT id, plan_version, configuration_epoch, "
                                           "configuration_snapshot_json, created_at FROM file_security_processing_plan "
                                           "WHERE task_pk=? AND file_pk=?"));
        if (!q.isPrepared() || (q->addBindValue(sourceTaskPk), q->addBindValue(sourceFilePk), !q->exec()))
            return fail(err,
                        QStringLiteral("clone_security_plan_source_query_failed:%1").arg(dbError(q.query())));
        if (q->next()) {
            source.hasPlan = true;
            source.planPk = q->value(0).toLongLong();
            source.snapshotText = q->value(3).toString();
        }
        sourceIt = shared->sources.insert(sourceKey, source);
    }
    *out = *sourceIt;
    return true;
}

// The inherited facts, in the source's order, with the target's epoch in their details.
bool readInheritedFacts(const QSqlDatabase& db, qint64 sourceTaskPk, qint64 sourceFilePk, const QString& epoch,
                        QList<QVariantList>* out, QString* err)
{
    // Collects nine cells per fact: step key to message, the details, then the three times.
    // writeInheritedFacts binds them in this order behind the target's task and file, which makes
    // its eleven values. Ledger and archive facts are left out; seedCloneArchiveFact sees to the
    // target's archive fact.
    VyrnStatement q(db, QStringLiteral("SELECT step_key, status, provider, reason_code, message, "
                                       "details_json, started_at, finished_at, updated_at FROM "
                                       "task_security_processing WHERE task_pk=? AND file_pk=? "
                                       "AND step_key NOT IN ('ledger','archive') ORDER BY id"));
    if (!q.isPrepared() || (q->addBindValue(sourceTaskPk), q->addBindValue(sourceFilePk), !q->exec()))
        return fail(err, QStringLiteral("clone_security_fact_source_query_failed:%1").arg(dbError(q.query())));
    // Written as text, the ids keep all their digits even for a reader that holds JSON numbers as
    // doubles.
    const QJsonObject inheritedFrom{{QStringLiteral("taskPk"), QString::number(sourceTaskPk)},
                                    {QStringLiteral("filePk"), QString::number(sourceFilePk)}};
    while (q->next()) {
        // Absent or unreadable details start as an empty object, so the copied fact still gets the
        // three members below. planVersion and configurationEpoch replace the source's values,
        // because the fact now stands beside the target's plan.
        QJsonObject details = objectFromText(q->value(5).toString());
        details.insert(QStringLiteral("inheritedFrom"), inheritedFrom);
        details.insert(QStringLiteral("planVersion"), kPlanVersion);
        details.insert(QStringLiteral("configurationEpoch"), epoch);
        QVariantList row;
        for (int column = 0; column <= 4; ++column)
            row << q->value(column);
        row << compact(details);
        for (int column = 6; column <= 8; ++column)
            row << q->value(column);
        out->append(row);
    }
    return true;
}

// A cell of a collected row as the statement writing it file by file would bind it: false for a value that JSON
// does not carry as SQLite stores it.
bool factCell(const QVariant& v, QJsonValue* out)
{
    // A null QString inside a valid QVariant counts as null too, since it is bound as SQL NULL
    // when rows are written one by one.
    if (v.isNull() || (v.typeId() == QMetaType::QString && v.toString().isNull())) {
        *out = QJsonValue(QJsonValue::Null);
        return true;
    }
    switch (v.typeId()) {
    case QMetaType::QString:
        *out = v.toString();
        return true;
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
        *out = v.toLongLong();
        return true;
    // Other types, such as doubles and byte arrays, are refused. collectableCopy then keeps the
    // whole copy out of the batch, and its rows go through bound values.
    default:
        return false;
    }
}

// QJsonValue built from a null QString would be an empty text, and the batch would then store ''
// where the direct insert stores NULL.
QJsonValue nullableText(const QString& t)
{
    return t.isNull() ? QJsonValue(QJsonValue::Null) : QJsonValue(t);
}

// One cell that JSON cannot carry rules out the whole copy, plan rows included, so a file is
// either collected completely or written directly. Facts that writeInheritedFacts would skip are
// tested as well.
bool collectableCopy(const ClonePlanCopy& c)
{
    QJsonValue ignored;
    for (const QVariantList& row : c.facts)
        for (const QVariant& v : row)
            if (!factCell(v, &ignored))
                return false;
    return true;
}

// The target file's plan rows join the batch; a plan of the same epoch and snapshot is collected once.
void collectPlanRows(ClonePlanBatch* batch, const FrozenPlanRows& rows, qint64 targetFilePk)
{
    // Files point to their plan by its position in batch->plans. Three files with one plan give
    // one entry in plans, one set of stages and three pairs [file, 0]. The epoch stands first and
    // the line break ends it, so both parts of the key stay apart.
    const QString key = rows.epoch + QLatin1Char('\n') + rows.snapshotJson;
    auto index = batch->planIndex.constFind(key);
    if (index == batch->planIndex.constEnd()) {
        const int next = static_cast<int>(batch->plans.size());
        batch->plans.append(QJsonArray{nullableText(rows.epoch), nullableText(rows.snapshotJson)});
        // The plan's position leads each stage entry, because the plan has no database id before
        // the batch is written.
        for (const FrozenStageRow& st : rows.stages)
            batch->stages.append(QJsonArray{next, nullableText(st.key), st.ordinal, st.applicable ? 1 : 0,
                                            nullableText(st.dependenciesJson), nullableText(st.configurationJson)});
        index = batch->planIndex.insert(key, next);
    }
    batch->files.append(QJsonArray{targetFilePk, *index});
}

// The source plan's stage rows, and the key of what the copied plan follows from: the target's archive variant, the
// source's snapshot and these rows, each text with its length before it, so that no two different sets give the
// same key.
bool readSourceStages(const QSqlDatabase& db, const ClonePlanSource& source, int archiveVariant,
                      QList<SourceStageRow>* stageRows, QString* contentKey, QString* err)
{
    // The length keeps neighbouring texts apart: "ab" and "c" give "2:ab1:c", while "a" and "bc"
    // give "1:a2:bc". Joined without lengths, both would be "abc".
    auto keyPart = [](const QString& text) { return QString::number(text.size()) + QLatin1Char(':') + text; };
    *contentKey = QString::number(archiveVariant) + QLatin1Char(':') + keyPart(source.snapshotText);
    VyrnStatement q(db, QStringLiteral("SELECT step_key, ordinal, applicable, stage_configuration_json "
                                       "FROM file_security_processing_plan_stage WHERE plan_pk=? "
                                       "ORDER BY ordinal, id"));
    if (!q.isPrepared() || (q->addBindValue(source.planPk), !q->exec()))
        return fail(err, QStringLiteral("clone_security_plan_stage_query_failed:%1").arg(dbError(q.query())));
    while (q->next()) {
        stageRows->append(
            {q->value(0).toString(), q->value(1).toInt(), q->value(2).toLongLong() != 0, q->value(3).toString()});
        // A row with key "virus", ordinal 1, applicable, and configuration "{}" adds
        // "5:virus1:1:2:{}". Everything buildCopiedPlanRows takes from a row has to be part of
        // this key, or different plans would share one entry in builtPlans.
        const SourceStageRow& row = stageRows->last();
        *contentKey += keyPart(row.key) + QString::number(row.ordinal) +
                       (row.applicable ? QLatin1String(":1:") : QLatin1String(":0:")) + keyPart(row.configuration);
    }
    return true;
}

// The copied plan: the source's stages and modules with the target's archive stage and configuration in place of
// the source's.
bool buildCopiedPlanRows(const QList<SourceStageRow>& stageRows, const ClonePlanSource& source,
                         const ClonePlanTarget& target, ClonePlanCopy* built, QString* err)
{
    // Dependencies are built anew and the stored ones are not read, because the target's archive
    // stage can change the chain: if archive is on for the target but was off in the source, the
    // next applicable stage now has to name it.
    QJsonArray stages;
    bool sawArchive = false;
    QString previousApplicable;
    for (const SourceStageRow& row : stageRows) {
        bool applicable = row.applicable;
        QJsonObject configuration;
        if (row.key == QLatin1String("archive")) {
            sawArchive = true;
            applicable = target.archiveApplicable;
            configuration = target.archiveConfiguration;
        } else {
            configuration = objectFromText(row.configuration);
        }
        stages.append(stageObject(row.key, row.ordinal, applicable, previousApplicable, configuration));
        // The stage rows keep this order, so the first row of a key is the one a lookup finds.
        if (!built->applicable.contains(row.key))
            built->applicable.insert(row.key, applicable);
        if (applicable)
            previousApplicable = row.key;
    }
    // Without an archive row there is no place in the order for the target's archive stage, so the
    // copy is refused.
    if (!sawArchive)
        return fail(err, QStringLiteral("clone_security_plan_archive_stage_missing"));
    // The archive entry is replaced where it stands, so the other modules keep their order. If the
    // source's snapshot has no such entry, or cannot be read, the target's is added at the end.
    QJsonArray modules;
    bool replaced = false;
    for (const QJsonValue& m : objectFromText(source.snapshotText).value(QStringLiteral("modules")).toArray()) {
        if (m.toObject().value(QStringLiteral("moduleKey")).toString() == QLatin1String("archive")) {
            modules.append(target.archiveConfiguration);
            replaced = true;
        } else {
            modules.append(m);
        }
    }
    if (!replaced)
        modules.append(target.archiveConfiguration);
    const QJsonObject snapshot{{QStringLiteral("planVersion"), kPlanVersion},
                               {QStringLiteral("modules"), modules},
                               {QStringLiteral("stages"), stages}};
    // The epoch is taken from the new snapshot, not copied, so it describes the target's
    // configuration and can differ from the source's.
    built->rows = planRows(snapshot, jsonSha256Hex(snapshot));
    return true;
}

// The copy of the source's plan for the target's archive variant, with the facts it inherits. It follows from the
// source's snapshot, its stage rows and the target's archive stage alone; the files of one source task usually
// share all three, so each distinct set is built once. nullptr with *err set on failure.
const ClonePlanCopy* copiedPlan(const QSqlDatabase& db, qint64 sourceTaskPk, qint64 sourceFilePk,
                                const ClonePlanSource& source, const ClonePlanTarget& target, const QString& copyKey,
                                ClonePlanShared* shared, QString* err)
{
    // Two caches work in turn. copies, keyed by source file and archive variant, holds a finished
    // copy with its facts; builtPlans, keyed by content, holds only the plan part, which different
    // source files can share.
    auto copyIt = shared->copies.constFind(copyKey);
    if (copyIt != shared->copies.constEnd())
        return &*copyIt;
    ClonePlanCopy built;
    QList<SourceStageRow> stageRows;
    QString contentKey;
    if (!readSourceStages(db, source, target.archiveVariant, &stageRows, &contentKey, err))
        return nullptr;
    const auto same = shared->builtPlans.constFind(contentKey);
    if (same != shared->builtPlans.constEnd()) {
        built.rows = same->rows;
        built.applicable = same->applicable;
    } else {
        if (!buildCopiedPlanRows(stageRows, source, target, &built, err))
            return nullptr;
        // Stored before the facts are read, so the shared entry holds none: facts belong to one
        // source file, and a hit above takes over only rows and applicable.
        shared->builtPlans.insert(contentKey, built);
    }
    if (!readInheritedFacts(db, sourceTaskPk, sourceFilePk, built.rows.epoch, &built.facts, err))
        return nullptr;
    // The pointer leads into shared->copies, so use it before another copy is inserted.
    return &*shared->copies.insert(copyKey, built);
}

}  // namespace

// Gives a target file its plan and facts by one of two ways. If the source has a plan, it is
// copied with the target's archive stage put in; if not, the target gets a newly frozen plan of
// its own. Inherited facts follow, then the archive waiting fact. The plan comes first because
// both later steps depend on which of its stages apply.
bool VyrnSecurityPipelineService::clonePlanToDelivery(qint64 sourceTaskPk, qint64 sourceFilePk, qint64 targetTaskPk,
                                                      qint64 targetFilePk, ClonePlanShared* shared, QString* err)
{
    const QString sourceKey = QStringLiteral("%1:%2").arg(sourceTaskPk).arg(sourceFilePk);
    ClonePlanSource source;
    if (!cloneSource(db, sourceTaskPk, sourceFilePk, sourceKey, shared, &source, err))
        return false;
    ClonePlanTarget* targetEntry = cloneTarget(targetTaskPk, shared, err);
    if (!targetEntry)
        return false;
    ClonePlanTarget& target = *targetEntry;

    QString epoch;
    bool targetArchiveApplicable = false;
    QList<QVariantList> facts;
    const ClonePlanCopy* copy = nullptr;
    bool collect = false;
    if (!source.hasPlan) {
        // The frozen plan is written directly, so the rows collected for earlier files go out
        // first and keep their place in the order of ids.
        if (!flushClonePlanBatch(shared, err) ||
            !freezeCloneTargetPlan(sourceTaskPk, sourceFilePk, targetTaskPk, targetFilePk, target.tenantId, &epoch,
                                   &targetArchiveApplicable, &facts, err))
            return false;
    } else {
        if (!loadCloneTargetArchive(targetTaskPk, &target, shared, err))
            return false;
        targetArchiveApplicable = target.archiveApplicable;
        const QString copyKey = sourceKey + QLatin1Char(':') + QString::number(target.archiveVariant);
        copy = copiedPlan(db, sourceTaskPk, sourceFilePk, source, target, copyKey, shared, err);
        if (!copy)
            return false;
        // Rows are collected only while a batch is open for this very target task. Flushing also
        // closes the batch, so after one file that cannot be collected, the files after it are
        // written directly until beginClonePlanBatch is called again.
        collect = shared->batch.targetTaskPk == targetTaskPk && collectableCopy(*copy);
        if (!collect && !flushClonePlanBatch(shared, err))
            return false;
        if (collect)
            collectPlanRows(&shared->batch, copy->rows, targetFilePk);
        else if (!insertPlanRows(targetTaskPk, targetFilePk, copy->rows, QStringLiteral("clone_security_plan"), err))
            return false;
        epoch = copy->rows.epoch;
        // Recorded even when the rows are still waiting in the batch, so
        // ClonePlanShared::stageApplicable can answer before the database holds them.
        shared->copyOfTargetFile.insert(targetFilePk, copyKey);
    }

    // copy is null when the plan was newly frozen; the facts then come from the local list that
    // freezeCloneTargetPlan filled.
    if (!writeInheritedFacts(targetTaskPk, targetFilePk, copy ? copy->facts : facts, copy, collect, shared, err))
        return false;
    // When archive does not apply, there is no waiting fact to write and the clone is complete.
    return !targetArchiveApplicable ||
           seedCloneArchiveFact(targetTaskPk, targetFilePk, epoch, copy, collect, &target, shared, err);
}

bool VyrnSecurityPipelineService::freezeCloneTargetPlan(qint64 sourceTaskPk, qint64 sourceFilePk, qint64 targetTaskPk,
                                                        qint64 targetFilePk, qint64 targetTenant, QString* epoch,
                                                        bool* archiveApplicable, QList<QVariantList>* facts,
                                                        QString* err)
{
    {
        // freezeFilePlan checks only that the ids are positive, so this is where a file that is
        // not part of the target task is turned away, before any plan row exists for it.
        VyrnStatement q(db, QStringLiteral("SELECT 1 FROM task_file WHERE id=? AND task_pk=?"));
        if (!q.isPrepared() || (q->addBindValue(targetFilePk), q->addBindValue(targetTaskPk), !q->exec()))
            return fail(err,
                        QStringLiteral("clone_security_plan_target_file_query_failed:%1").arg(dbError(q.query())));
        if (!q->next())
            return fail(err, QStringLiteral("clone_security_plan_target_file_missing"));
    }
    // The code from freezeFilePlan is passed on because it is the more exact one; the general code
    // stands in only when it left none.
    QString freezeErr;
    if (!freezeFilePlan(targetTaskPk, targetFilePk, targetTenant, &freezeErr))
        return fail(err, freezeErr.isEmpty() ? QStringLiteral("clone_security_plan_target_materialize_failed")
                                             : freezeErr);
    // Read back from the stored rows, which also proves that the plan can be loaded. The epoch
    // found here goes into the details of the inherited facts.
    const QJsonObject plan = loadFrozenPlan(targetTaskPk, targetFilePk);
    if (plan.isEmpty())
        return fail(err, QStringLiteral("clone_security_plan_target_materialize_missing"));
    *epoch = plan.value(QStringLiteral("configurationEpoch")).toString();
    const QJsonObject archiveStage = frozenStage(targetTaskPk, targetFilePk, QStringLiteral("archive"));
    if (archiveStage.isEmpty())
        return fail(err, QStringLiteral("clone_security_plan_archive_stage_missing"));
    *archiveApplicable = archiveStage.value(QStringLiteral("applicable")).toBool();
    return readInheritedFacts(db, sourceTaskPk, sourceFilePk, *epoch, facts, err);
}

bool VyrnSecurityPipelineService::writeInheritedFacts(qint64 targetTaskPk, qint64 targetFilePk,
                                                      const QList<QVariantList>& facts, const ClonePlanCopy* copy,
                                                      bool collect, ClonePlanShared* shared, QString* err)
{
    // Inherited facts overwrite whatever the target holds: they are the source's history, not a new report.
    VyrnStatement insert(
        db, QStringLiteral("INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, provider, "
                           "reason_code, message, details_json, started_at, finished_at, updated_at) "
                           "VALUES(?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(task_pk, file_pk, step_key) DO UPDATE SET "
                           "step_key=excluded.step_key, status=excluded.status, provider=excluded.provider, "
                           "reason_code=excluded.reason_code, message=excluded.message, "
                           "details_json=excluded.details_json, started_at=excluded.started_at, "
                           "finished_at=excluded.finished_at, updated_at=excluded.updated_at"));
    for (const QVariantList& row : facts) {
        const QString key = row.at(0).toString();
        // The source's virus fact is never taken over here, not even when the stage applies.
        // Whatever virus fact the target already holds, such as the waiting one from freezing,
        // stays as it is.
        if (key == QLatin1String("virus"))
            continue;
        // A copied plan has to be asked in memory, since its rows may still be in the batch, where
        // isStageApplicable would find nothing and every fact would be dropped. A stage missing
        // from the copy counts as not applicable.
        const bool applicable =
            copy ? copy->applicable.value(key, false) : isStageApplicable(targetTaskPk, targetFilePk, key);
        if (!applicable)
            continue;
        if (collect) {
            // Eleven elements: the file, the nine cells in the order of readInheritedFacts, and a
            // closing 0 that sets an inherited fact apart from the seeded archive fact, which ends
            // in 1.
            QJsonArray fact{targetFilePk};
            for (const QVariant& v : row) {
                QJsonValue c;
                // The result needs no test, because collect is set only after collectableCopy
                // accepted every cell.
                factCell(v, &c);
                fact.append(c);
            }
            fact.append(0);
            shared->batch.facts.append(fact);
            continue;
        }
        if (insert.isPrepared()) {
            insert->addBindValue(targetTaskPk);
            insert->addBindValue(targetFilePk);
            for (const QVariant& v : row)
                insert->addBindValue(v);
        }
        if (!insert.isPrepared() || !insert->exec())
            return fail(err, QStringLiteral("clone_security_fact_insert_failed:%1").arg(dbError(insert.query())));
    }
    return true;
}

// Makes sure that the target has an archive fact once its archive stage applies. A fact that is
// already there is left as it is, whatever its status.
bool VyrnSecurityPipelineService::seedCloneArchiveFact(qint64 targetTaskPk, qint64 targetFilePk, const QString& epoch,
                                                       const ClonePlanCopy* copy, bool collect,
                                                       ClonePlanTarget* target, ClonePlanShared* shared, QString* err)
{
    // A copied plan inherits no archive fact, so the target's archive facts are read once per target task (the
    // files of one clone) and kept up to date here; a freshly frozen plan seeds its own, read per file.
    bool hasArchiveFact = false;
    if (copy) {
        // archiveFactsLoaded is kept apart from the set itself, because an empty set can also mean
        // that the target was read and holds no archive facts.
        if (!target->archiveFactsLoaded) {
            VyrnStatement q(db, QStringLiteral("SELECT file_pk FROM task_security_processing WHERE task_pk=? "
                                               "AND step_key='archive'"));
            if (!q.isPrepared() || (q->addBindValue(targetTaskPk), !q->exec()))
                return fail(
                    err, QStringLiteral("clone_security_archive_fact_query_failed:%1").arg(dbError(q.query())));
            while (q->next())
                target->archiveFactFiles.insert(q->value(0).toLongLong());
            target->archiveFactsLoaded = true;
        }
        hasArchiveFact = target->archiveFactFiles.contains(targetFilePk);
    } else {
        VyrnStatement q(db, QStringLiteral("SELECT 1 FROM task_security_processing WHERE task_pk=? AND file_pk=? "
                                           "AND step_key='archive'"));
        if (!q.isPrepared() || (q->addBindValue(targetTaskPk), q->addBindValue(targetFilePk), !q->exec()))
            return fail(err,
                        QStringLiteral("clone_security_archive_fact_query_failed:%1").arg(dbError(q.query())));
        hasArchiveFact = q->next();
    }
    if (!hasArchiveFact && collect) {
        // The waiting fact the step's upsert writes for a file without one; it requires the stage to apply.
        if (!copy->applicable.value(QStringLiteral("archive"), false))
            return fail(err, QStringLiteral("clone_security_archive_waiting_fact_insert_failed"));
        // Same eleven places as an inherited fact: file, step, status, provider, reason code,
        // message, details, three times, and the closing mark, here 1. The times are null.
        shared->batch.facts.append(QJsonArray{
            targetFilePk, QStringLiteral("archive"), QStringLiteral("waiting"), QJsonValue(QJsonValue::Null),
            QString::fromLatin1(kSecurityStageWaitingCode), QJsonValue(QJsonValue::Null),
            compact(waitingDetails(QStringLiteral("clone_target_archive_plan"), epoch)), QJsonValue(QJsonValue::Null),
            QJsonValue(QJsonValue::Null), QJsonValue(QJsonValue::Null), 1});
    } else if (!hasArchiveFact &&
               !upsertStep(targetTaskPk, targetFilePk, QStringLiteral("archive"), QStringLiteral("waiting"),
                           QString::fromLatin1(kSecurityStageWaitingCode),
                           waitingDetails(QStringLiteral("clone_target_archive_plan"), epoch)))
        return fail(err, QStringLiteral("clone_security_archive_waiting_fact_insert_failed"));
    // Noted at once, even for a fact that is only collected: a query would not find it before the
    // flush, and a second call for the file would seed it again.
    if (copy)
        target->archiveFactFiles.insert(targetFilePk);
    return true;
}

// Copies the plans of a whole target task from another target that already received the same
// copies. True with *copied false means that the shortcut does not fit and the files have to be
// cloned one by one; false means an error. copyOfTargetFile also covers rows still in a batch, so
// flush the template's batch before calling.
bool VyrnSecurityPipelineService::copyClonePlansFromTemplate(const CloneTemplateFiles& files, qint64 templateTaskPk,
                                                             qint64 targetTaskPk, ClonePlanShared* shared, bool* copied,
                                                             QString* err)
{
    *copied = false;
    const qsizetype n = files.sourceFilePks.size();
    // The three lists run in parallel: position i means the same file in each, so lists of
    // different length cannot be matched.
    if (n == 0 || files.templateFilePks.size() != n || files.targetFilePks.size() != n)
        return true;
    ClonePlanTarget* target = cloneTarget(targetTaskPk, shared, err);
    if (!target)
        return false;
    // Only plans this request copied stand in: every source file has a plan, and the template's file holds the very
    // copy this target's file would get. A stage that reuses a scan writes its own facts per file, in between.
    QStringList copyKeys;
    for (qsizetype i = 0; i < n; ++i) {
        const auto source =
            shared->sources.constFind(QStringLiteral("%1:%2").arg(files.sourceTaskPk).arg(files.sourceFilePks.at(i)));
        if (source == shared->sources.constEnd() || !source->hasPlan)
            return true;
        // Loaded once, for the first file, because the archive variant belongs to the target task
        // and is the same for all its files.
        if (i == 0 && !loadCloneTargetArchive(targetTaskPk, target, shared, err))
            return false;
        const QString copyKey = source.key() + QLatin1Char(':') + QString::number(target->archiveVariant);
        const auto copy = shared->copies.constFind(copyKey);
        // The keys hold the archive variant, so a template with another archive configuration does
        // not match: "5:9:0" for its file against "5:9:1" for the target's sends the caller back
        // to cloning file by file.
        if (copy == shared->copies.constEnd() || copy->applicable.value(QStringLiteral("virus"), false) ||
            shared->copyOfTargetFile.value(files.templateFilePks.at(i)) != copyKey)
            return true;
        copyKeys << copyKey;
    }
    if (target->archiveFactsLoaded && !target->archiveFactFiles.isEmpty())
        return true;  // the target already holds facts of its own

    // Per file: the template's file, the target's file and, when the archive stage applies, the details of the
    // target's archive waiting fact.
    QJsonArray pairs;
    // A pair has two elements, or three when archive applies, for instance [12, 31, "{...}"] for
    // template file 12 and target file 31. The epoch in the details is that of the copy, which the
    // template check above has shown to be the same.
    for (qsizetype i = 0; i < n; ++i) {
        QJsonArray pair{files.templateFilePks.at(i), files.targetFilePks.at(i)};
        if (target->archiveApplicable)
            pair.append(compact(waitingDetails(QStringLiteral("clone_target_archive_plan"),
                                               shared->copies.value(copyKeys.at(i)).rows.epoch)));
        pairs.append(pair);
    }
    const QString map = compact(pairs);
    // The rows of each target file are those of its template file, in the template's order, so they take their ids
    // in the order the copies file by file would have given them.
    struct Copy {
        const char* sql;
        const char* error;
    };
    // Plans go first because stage rows refer to their plan by id. Each statement is paired with
    // the code that the file-by-file way reports for the same table.
    const Copy copies[] = {
        {security_clone_sql::kTemplatePlans, "clone_security_plan_insert_failed"},
        {security_clone_sql::kTemplateStages, "clone_security_plan_stage_insert_failed"},
        {security_clone_sql::kTemplateFacts, "clone_security_fact_insert_failed"},
    };
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const Copy& c : copies) {
        VyrnStatement q(db, QString::fromLatin1(c.sql));
        if (q.isPrepared()) {
            q->bindValue(QStringLiteral(":target"), targetTaskPk);
            q->bindValue(QStringLiteral(":template"), templateTaskPk);
            q->bindValue(QStringLiteral(":map"), map);
            // The three statements do not share all placeholders, so an optional name is bound
            // only where the text contains it; a value without a placeholder would not fit the
            // statement.
            if (QByteArray(c.sql).contains(":now"))
                q->bindValue(QStringLiteral(":now"), now);
            if (QByteArray(c.sql).contains(":waiting"))
                q->bindValue(QStringLiteral(":waiting"), QString::fromLatin1(kSecurityStageWaitingCode));
        }
        if (!q.isPrepared() || !q->exec())
            return fail(err, QStringLiteral("%1:%2").arg(QLatin1String(c.error), dbError(q.query())));
    }
    // Leaves the caches as cloning file by file would: stageApplicable can answer for these files,
    // and this target can serve as a template in its turn.
    for (qsizetype i = 0; i < n; ++i) {
        shared->copyOfTargetFile.insert(files.targetFilePks.at(i), copyKeys.at(i));
        if (target->archiveApplicable)
            target->archiveFactFiles.insert(files.targetFilePks.at(i));
    }
    // Spares seedCloneArchiveFact its query for this target; the set above already names the files
    // that just received their fact.
    target->archiveFactsLoaded = true;
    *copied = true;
    return true;
}

// Replaces whatever batch was open without writing it, so an earlier batch has to be flushed first
// or its rows are lost.
void VyrnSecurityPipelineService::beginClonePlanBatch(ClonePlanShared* shared, qint64 targetTaskPk) const
{
    shared->batch = ClonePlanBatch();
    shared->batch.targetTaskPk = targetTaskPk;
}

// Writes the collected rows and closes the batch. It has to be called after the last file of a
// target, since collected rows exist only in memory until then.
bool VyrnSecurityPipelineService::flushClonePlanBatch(ClonePlanShared* shared, QString* err)
{
    // Taken out before anything is written, so the batch is empty after a failure too. A second
    // call would return true without writing, so a false result has to end the whole clone.
    ClonePlanBatch batch = std::move(shared->batch);
    shared->batch = ClonePlanBatch();
    if (batch.targetTaskPk == 0 || (batch.files.isEmpty() && batch.facts.isEmpty()))
        return true;
    // Each table's rows in the order they were collected, so they take the ids the writes file by file give them.
    struct Write {
        const char* sql;
        const char* error;
    };
    // Plans come before stages, whose entries name their plan by its position in the batch and
    // need the row that came from it.
    const Write writes[] = {
        {security_clone_sql::kBatchPlans, "clone_security_plan_insert_failed"},
        {security_clone_sql::kBatchStages, "clone_security_plan_stage_insert_failed"},
        {security_clone_sql::kBatchFacts, "clone_security_fact_insert_failed"},
    };
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const Write& w : writes) {
        const QByteArray sql(w.sql);
        // A statement is left out as a whole when the list it works on is empty, as when no
        // collected file had a fact to write.
        if (sql.contains(":files") && batch.files.isEmpty())
            continue;
        if (sql.contains(":facts") && batch.facts.isEmpty())
            continue;
        VyrnStatement q(db, QString::fromLatin1(w.sql));
        if (q.isPrepared()) {
            q->bindValue(QStringLiteral(":target"), batch.targetTaskPk);
            // Each statement gets only the names that its text contains. A new placeholder in one
            // of the SQL texts needs a matching test here, or it stays unbound.
            if (sql.contains(":now"))
                q->bindValue(QStringLiteral(":now"), now);
            if (sql.contains(":version"))
                q->bindValue(QStringLiteral(":version"), kPlanVersion);
            if (sql.contains(":files"))
                q->bindValue(QStringLiteral(":files"), compact(batch.files));
            if (sql.contains(":plans"))
                q->bindValue(QStringLiteral(":plans"), compact(batch.plans));
            if (sql.contains(":stages"))
                q->bindValue(QStringLiteral(":stages"), compact(batch.stages));
            if (sql.contains(":facts"))
                q->bindValue(QStringLiteral(":facts"), compact(batch.facts));
        }
        if (!q.isPrepared() || !q->exec())
            return fail(err, QStringLiteral("%1:%2").arg(QLatin1String(w.error), dbError(q.query())));
    }
    return true;
}

// The views of a file's step facts: the persisted steps and the pipeline summary the task and library file lists
// embed, and the placeholder shown before a file exists.
#include "security/vyrn_security_pipeline.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_statement.h"

#include <QJsonDocument>
#include <QSet>
#include <QSqlError>
#include <QVariant>

namespace {

// The members of a virus step's stored details that persistedSteps keeps; anything else in the
// row's JSON is dropped before the step is built.
const QStringList& allowedVirusDetailKeys()
{
    static const QStringList keys{QStringLiteral("scanId"),           QStringLiteral("scanStatus"),
                                  QStringLiteral("canonicalResult"),  QStringLiteral("publicReasonCode"),
                                  QStringLiteral("reused"),           QStringLiteral("reusedFromScanId"),
                                  QStringLiteral("policyFrozen"),     QStringLiteral("policyApplicable"),
                                  QStringLiteral("applicable")};
    return keys;
}

QString normalisedScanStatus(const QJsonObject& details)
{
    const QJsonValue scan = details.value(QStringLiteral("scanStatus"));
    // canonicalResult is consulted only when scanStatus isn't a string. An empty scanStatus string
    // still wins and gives an empty result, which the caller treats as no scan status.
    QString s = scan.isString() ? scan.toString() : details.value(QStringLiteral("canonicalResult")).toString();
    s = s.trimmed().toLower();
    // Three stored spellings are folded into results that publicSecurityStep accepts, for example
    // " Disabled " becomes "skipped". Other values pass through in lower case, and the public form
    // later drops those it doesn't know.
    if (s == QLatin1String("service_unavailable"))
        return QStringLiteral("unavailable");
    if (s == QLatin1String("history_unscanned"))
        return QStringLiteral("error");
    if (s == QLatin1String("disabled"))
        return QStringLiteral("skipped");
    return s;
}

void addTimes(QJsonObject& step, qint64 startedAt, qint64 finishedAt)
{
    // Zero stands for a time that was never set, as the queries turn NULL into 0. Start 100 and
    // finish 160 give a duration of 60; start 160 and finish 100 keep both times but give no
    // duration, so a negative one is never stored.
    if (startedAt > 0)
        step.insert(QStringLiteral("startedAt"), startedAt);
    if (finishedAt > 0)
        step.insert(QStringLiteral("finishedAt"), finishedAt);
    if (startedAt > 0 && finishedAt > 0 && startedAt <= finishedAt)
        step.insert(QStringLiteral("durationSeconds"), finishedAt - startedAt);
}

// Translates a status of the archive record into a step status and the reason shown with it. The
// record status is compared exactly, without trimming or lower-casing.
struct ArchiveMapping {
    const char* recordStatus;
    const char* factStatus;
    const char* reasonCode;
};

// "queued" and "pending" records look the same to the user. A "captured" record is still waiting,
// while a "skipped" one counts as done and so doesn't hold back the completed count.
constexpr ArchiveMapping kArchiveMappings[] = {
    {"success", "done", "archive_success"},     {"failed", "failed", "archive_failed"},
    {"running", "active", "archive_job_running"}, {"queued", "active", "archive_job_queued"},
    {"pending", "active", "archive_job_queued"},  {"captured", "waiting", "archive_waiting_for_approval"},
    {"skipped", "done", "archive_skipped"},
};

qint64 intMember(const QJsonObject& o, const char* key)
{
    // An absent member or one that isn't a whole number reads as 0, which the merge rule treats as
    // older than any real time.
    return o.value(QLatin1String(key)).toInteger();
}

}  // namespace

// Decides which side wins when the persisted archive step (p) and the archive record (f) both
// exist. The results ending in Invalid also keep the persisted step, but mark the facts as
// contradictory, which makes the summary not ready.
ArchiveMerge archiveMergeRule(const QString& pStatus, qint64 pUpdated, const QString& fStatus, qint64 fUpdated)
{
    if (!isCanonicalStepStatus(pStatus) || !isCanonicalStepStatus(fStatus))
        return ArchiveMerge::KeepPersistedInvalid;
    const qint64 fAt = qMax<qint64>(fUpdated, 0);
    // With equal statuses the record wins a tie: both at 100 takes the record, persisted 101
    // against 100 keeps the persisted step.
    if (pStatus == fStatus)
        return pUpdated > fAt ? ArchiveMerge::KeepPersisted : ArchiveMerge::TakeRecord;
    const bool pFinished = pStatus == QLatin1String("done") || pStatus == QLatin1String("failed");
    // The record may not move a step backwards, whatever the times say: from active, done or
    // failed to waiting, or from done or failed to active.
    if (pStatus != QLatin1String("waiting") && fStatus == QLatin1String("waiting"))
        return ArchiveMerge::KeepPersistedInvalid;
    if (pFinished && fStatus == QLatin1String("active"))
        return ArchiveMerge::KeepPersistedInvalid;
    if (pUpdated > fAt)
        return ArchiveMerge::KeepPersisted;
    // At equal times a change is accepted only when it leaves waiting. Waiting at 100 against a
    // record active at 100 takes the record, but active at 100 against done at 100 is a
    // contradiction. Active at 100 against done at 101 takes the record.
    const bool recordAdvancesWaiting = pStatus == QLatin1String("waiting") && fStatus != QLatin1String("waiting");
    if (fUpdated <= qMax<qint64>(pUpdated, 0) && !recordAdvancesWaiting)
        return ArchiveMerge::KeepPersistedInvalid;
    return ArchiveMerge::TakeRecord;
}

QJsonArray VyrnSecurityPipelineService::persistedSteps(qint64 taskPk, qint64 filePk) const
{
    // Returns at most one step per key, in pipeline order, in the internal form: it can carry
    // provider, scan ids, details and the stored message, so it has to go through
    // publicSecurityStep before it is shown.
    QString sql = QStringLiteral(
        "SELECT step_key, status, COALESCE(reason_code,''), COALESCE(details_json,'{}'), COALESCE(provider,''), "
        "COALESCE(started_at,0), COALESCE(finished_at,0), COALESCE(updated_at,0), COALESCE(message,'') "
        "FROM task_security_processing WHERE task_pk=?");
    // Without a positive filePk the rows of all the task's files are read, and each step then
    // comes from whichever file's row was updated last. The second bind below depends on the same
    // condition, so the two must change together.
    if (filePk > 0)
        sql += QStringLiteral(" AND file_pk=?");
    // Within a step the newest row comes first, with the higher id deciding a tie; the loop below
    // relies on this when it keeps the first row of each key.
    sql += QStringLiteral(" ORDER BY CASE step_key WHEN 'transfer' THEN 1 WHEN 'hash' THEN 2 WHEN 'virus' THEN 3 "
                          "WHEN 'crypto' THEN 4 WHEN 'integrity' THEN 5 WHEN 'ledger' THEN 6 WHEN 'archive' THEN 7 "
                          "ELSE 99 END, updated_at DESC, id DESC");
    VyrnStatement q(db, sql);
    if (q.isPrepared()) {
        q->addBindValue(taskPk);
        if (filePk > 0)
            q->addBindValue(filePk);
    }
    // A failed query is logged and returns an empty array, which callers can't tell from a file
    // without steps.
    if (!q.isPrepared() || !q->exec()) {
        qWarning("security pipeline query failed %s", qUtf8Printable(q->lastError().text()));
        return QJsonArray();
    }
    QJsonArray out;
    QSet<QString> seen;
    while (q->next()) {
        const QString key = q->value(0).toString();
        const SecurityStepDefinition* def = findSecurityStep(key);
        if (!def || seen.contains(key))
            continue;
        // An older row of the step never stands in for a dropped newer one.
        seen.insert(key);
        const QString stored = q->value(1).toString().trimmed().toLower();
        // A row marked "history_pending" is shown as a failed step with the reason
        // "history_unscanned", whatever reason or message is stored with it.
        const bool historyPending = stored == QLatin1String("history_pending");
        const QString status = historyPending ? QStringLiteral("failed") : stored;
        QString reason = historyPending ? QStringLiteral("history_unscanned") : q->value(2).toString();
        QJsonObject details;
        {
            const QJsonDocument doc = QJsonDocument::fromJson(q->value(3).toString().toUtf8());
            if (doc.isObject())
                details = doc.object();
        }
        // A row with an unknown status is dropped after its key was noted as seen, so the step is
        // then absent and pipelineSummary reports a missing fact.
        if (!isCanonicalStepStatus(status))
            continue;
        const bool virus = key == QLatin1String("virus");
        if (virus) {
            QJsonObject kept;
            for (const QString& k : allowedVirusDetailKeys()) {
                if (details.contains(k))
                    kept.insert(k, details.value(k));
            }
            details = kept;
        }
        if (reason == QLatin1String(kSecurityStageWaitingCode))
            reason.clear();
        QJsonObject step = securityStepJson(*def, status, reason, details);
        // The scan result and ids are lifted from the details to the top level, because
        // publicSecurityStep looks for scanStatus and publicReasonCode there and doesn't read the
        // details.
        if (virus) {
            const QString scan = normalisedScanStatus(details);
            if (!scan.isEmpty()) {
                step.insert(QStringLiteral("scanStatus"), scan);
                step.insert(QStringLiteral("canonicalResult"), scan);
            }
            for (const char* k : {"scanId", "publicReasonCode", "reusedFromScanId"}) {
                if (details.contains(QLatin1String(k)))
                    step.insert(QLatin1String(k), details.value(QLatin1String(k)));
            }
        }
        const QString provider = q->value(4).toString();
        if (!provider.isEmpty())
            step.insert(QStringLiteral("provider"), provider);
        addTimes(step, q->value(5).toLongLong(), q->value(6).toLongLong());
        // Stored even when 0, unlike the other times; the archive merge compares this value with
        // the record's.
        step.insert(QStringLiteral("updatedAt"), q->value(7).toLongLong());
        // A stored message replaces the text that securityStepJson derived from the reason. For a
        // "history_pending" row the stored text is ignored in favour of the history reason.
        const QString message = q->value(8).toString();
        if (historyPending)
            step.insert(QStringLiteral("message"),
                        securityReasonText(*def, QStringLiteral("failed"), QStringLiteral("history_unscanned")));
        else if (!message.isEmpty())
            step.insert(QStringLiteral("message"), message);
        out.append(step);
    }
    return out;
}

QString stageStatusMessage(const QJsonObject& plan, const QHash<QString, QJsonObject>& steps, const QString& wanted)
{
    // Stages are tried in plan order, so when hash and crypto have both failed, the hash text is
    // returned. Stages that aren't applicable or have no step are passed over.
    for (const QJsonValue& v : plan.value(QStringLiteral("stages")).toArray()) {
        const QJsonObject stage = v.toObject();
        const QString key = stage.value(QStringLiteral("key")).toString();
        if (!stage.value(QStringLiteral("applicable")).toBool() || !steps.contains(key))
            continue;
        const QJsonObject step = steps.value(key);
        const SecurityStepDefinition* def = findSecurityStep(key);
        if (step.value(QStringLiteral("status")).toString() != wanted || !def)
            continue;
        const QString code = publicSecurityReasonCode(step.value(QStringLiteral("reasonCode")).toString());
        const QString text = securityReasonText(*def, wanted, code);
        if (!text.isEmpty())
            return text;
        // A failed or active stage always ends the search: without a public reason it gives the
        // generic failure text or the step's activeText. For another wanted status, a stage
        // without a text lets the search go on to the next one.
        if (wanted == QLatin1String("failed"))
            return QString::fromUtf8(kSecurityGenericFailureText);
        if (wanted == QLatin1String("active"))
            return def->activeText;
    }
    return QString();
}

namespace {

QJsonObject missingPlanSummary(qint64 filePk)
{
    // Carries no status, message or stage counts, so a reader has to test ready before using them.
    // filePk is sent as decimal text, which keeps every digit for readers that hold JSON numbers
    // as doubles and lose precision above 2^53.
    return {{QStringLiteral("steps"), QJsonArray()},
            {QStringLiteral("includeTransfer"), false},
            {QStringLiteral("completeText"), QString()},
            {QStringLiteral("ready"), false},
            {QStringLiteral("readinessReasonCode"), QStringLiteral("security_processing_plan_missing")},
            {QStringLiteral("source"), QStringLiteral("missing_file_plan")},
            {QStringLiteral("filePk"), QString::number(filePk)}};
}

// The archive step as the file's archive record tells it; *mapped false for a record status without a step status.
QJsonObject archiveRecordFact(const QSqlQuery& q, QString* status, bool* mapped)
{
    // The columns are read by position, so they have to follow the SELECT in mergeArchiveRecord:
    // status, created, updated, archived, captured, started. The query must already stand on a
    // row.
    const QString recordStatus = q.value(0).toString();
    const qint64 createdAt = q.value(1).toLongLong();
    const qint64 updatedAt = q.value(2).toLongLong();
    const qint64 archivedAt = q.value(3).toLongLong();
    const qint64 capturedAt = q.value(4).toLongLong();
    const qint64 startedAt = q.value(5).toLongLong();
    *status = QStringLiteral("waiting");
    QString reason = QStringLiteral("archive_pending");
    *mapped = false;
    // A status without a mapping keeps the defaults set above, waiting with "archive_pending", and
    // leaves *mapped false so that the caller can mark the fact invalid.
    for (const ArchiveMapping& m : kArchiveMappings) {
        if (recordStatus == QLatin1String(m.recordStatus)) {
            *status = QLatin1String(m.factStatus);
            reason = QLatin1String(m.reasonCode);
            *mapped = true;
            break;
        }
    }
    // The lookup result is used without a null check, so the step table must keep its "archive"
    // entry.
    QJsonObject fact = securityStepJson(*findSecurityStep(QStringLiteral("archive")), *status, reason, {});
    // A captured record waits for approval and is marked as non-blocking. Its capture time falls
    // back to the creation time when none was recorded, and it shows no start time.
    if (recordStatus == QLatin1String("captured")) {
        fact.insert(QStringLiteral("nonBlocking"), true);
        if (capturedAt > 0)
            fact.insert(QStringLiteral("sourceCapturedAt"), capturedAt);
        else if (createdAt > 0)
            fact.insert(QStringLiteral("sourceCapturedAt"), createdAt);
    } else if (startedAt > 0 && recordStatus != QLatin1String("skipped")) {
        fact.insert(QStringLiteral("startedAt"), startedAt);
    }
    if (updatedAt > 0)
        fact.insert(QStringLiteral("updatedAt"), updatedAt);
    // A record started at 100 and archived at 130 gives finishedAt 130 and a duration of 30. A
    // failed record gets no finish time from here.
    if (*status == QLatin1String("done") && archivedAt > 0) {
        fact.insert(QStringLiteral("finishedAt"), archivedAt);
        if (startedAt > 0 && startedAt <= archivedAt)
            fact.insert(QStringLiteral("durationSeconds"), archivedAt - startedAt);
    }
    if (!*mapped)
        fact.insert(QStringLiteral("invalidFact"), true);
    return fact;
}

// The file's archive record merged into its persisted archive step by the merge rule; true when a fact is invalid.
bool mergeArchiveRecord(const QSqlDatabase& db, qint64 taskPk, qint64 filePk, QHash<QString, QJsonObject>& steps)
{
    // An archive record belongs to one file, so without a file there is nothing to merge and
    // nothing to call invalid.
    if (filePk <= 0)
        return false;
    VyrnStatement q(db, QStringLiteral("SELECT status, COALESCE(created_at,0), COALESCE(updated_at,0), "
                                       "COALESCE(archived_at,0), COALESCE(captured_at,0), "
                                       "COALESCE(archive_started_at,0) FROM file_archive_record "
                                       "WHERE task_pk=? AND file_pk=? ORDER BY updated_at DESC, id DESC LIMIT 1"));
    if (q.isPrepared()) {
        q->addBindValue(taskPk);
        q->addBindValue(filePk);
    }
    // With no record, or when the query fails, the persisted step stands as it is and the facts
    // aren't marked invalid.
    if (!q.isPrepared() || !q->exec() || !q->next())
        return false;
    QString status;
    bool mapped = false;
    const QJsonObject fact = archiveRecordFact(q.query(), &status, &mapped);
    bool factInvalid = !mapped;
    const auto it = steps.find(QStringLiteral("archive"));
    // With no persisted archive step the record alone supplies it, so the stage doesn't count as
    // missing.
    if (it == steps.end()) {
        steps.insert(QStringLiteral("archive"), fact);
        return factInvalid;
    }
    switch (archiveMergeRule(it->value(QStringLiteral("status")).toString(), intMember(*it, "updatedAt"), status,
                             intMember(fact, "updatedAt"))) {
    case ArchiveMerge::KeepPersisted:
        break;
    case ArchiveMerge::KeepPersistedInvalid:
        factInvalid = true;
        break;
    case ArchiveMerge::TakeRecord:
        // The record's members overwrite the persisted ones of the same name, including status,
        // reasonCode and message. Members the record doesn't supply, such as provider, keep their
        // persisted values.
        for (auto f = fact.constBegin(); f != fact.constEnd(); ++f)
            it->insert(f.key(), f.value());
        break;
    }
    return factInvalid;
}

// The plan's stages walked in order: the published steps of the applicable ones and what they add up to.
struct StageWalk {
    QJsonArray published;
    // Counts applicable stages, including one whose key is unknown and which therefore isn't
    // published. pipelineSummary compares this number with the size of published.
    int total = 0;
    int completed = 0;
    bool planInvalid = false;
    bool factInvalid = false;
    // Set when an applicable stage has no step at all; a step that is merely waiting sets no flag
    // and isn't counted as completed.
    bool missing = false;
    bool failed = false;
    bool active = false;

    // What the table says of the stages' keys, ordinals and dependencies.
    QSet<QString> seenKeys;
    QSet<int> seenOrdinals;
    int previousOrdinal = 0;
    // Key of the nearest earlier applicable stage, empty until there is one. walkStages updates it
    // after checkStageShape has run, so the check still sees the stage before the current one.
    QString previousApplicable;
};

// The i-th stage stands where the step table puts it, once, and an applicable stage depends on the applicable
// stage before it alone.
void checkStageShape(const QVector<SecurityStepDefinition>& table, int i, const QJsonObject& stage, StageWalk& w)
{
    const QString key = stage.value(QStringLiteral("key")).toString();
    const int ordinal = stage.value(QStringLiteral("ordinal")).toInt();
    const bool applicable = stage.value(QStringLiteral("applicable")).toBool();
    const QJsonValue dependenciesValue = stage.value(QStringLiteral("dependencies"));
    const QJsonArray dependencies = dependenciesValue.toArray();
    const SecurityStepDefinition* def = findSecurityStep(key);
    // The range test comes first and keeps table.at(i) within bounds when a plan has too many
    // stages. isArray is tested separately because a missing dependencies member would otherwise
    // read as an empty list and could pass for the first stage.
    if (i >= table.size() || key != table.at(i).key || ordinal != i + 1 || key.isEmpty() || !def ||
        w.seenKeys.contains(key) || w.seenOrdinals.contains(ordinal) || ordinal <= w.previousOrdinal ||
        !dependenciesValue.isArray() || !stage.value(QStringLiteral("dependenciesValid")).toBool())
        w.planInvalid = true;
    // If virus isn't applicable, crypto at ordinal 4 must depend on exactly ["hash"], and virus
    // itself must list no dependencies. The first applicable stage must list none either.
    if (applicable) {
        if (w.previousApplicable.isEmpty()
                ? !dependencies.isEmpty()
                : (dependencies.size() != 1 || dependencies.at(0).toString() != w.previousApplicable))
            w.planInvalid = true;
    } else if (!dependencies.isEmpty()) {
        w.planInvalid = true;
    }
    // Recorded even for a faulty stage, so later stages are still checked for repeats and
    // walkStages can compare the number of distinct keys and ordinals at the end.
    w.seenKeys.insert(key);
    w.seenOrdinals.insert(ordinal);
    w.previousOrdinal = ordinal;
}

// An applicable stage's step, published with its place in the plan, and counted by its status.
void publishStage(const SecurityStepDefinition& def, const QJsonObject& stage, const QHash<QString, QJsonObject>& steps,
                  qint64 planVersion, const QString& epoch, StageWalk& w)
{
    QJsonObject step;
    const auto it = steps.constFind(stage.value(QStringLiteral("key")).toString());
    if (it == steps.constEnd()) {
        // The stage is still published with its labels, without a status, so the list shows its
        // place while the missing flag keeps the summary from being ready.
        step = securityStepLabels(def);
        w.missing = true;
    } else {
        step = *it;
        const QString status = step.value(QStringLiteral("status")).toString();
        if (!isCanonicalStepStatus(status))
            w.factInvalid = true;
        else if (status == QLatin1String("done"))
            ++w.completed;
        else if (status == QLatin1String("failed"))
            w.failed = true;
        else if (status == QLatin1String("active"))
            w.active = true;
    }
    // Plan members are added after publicSecurityStep, which builds its result from selected
    // members only and would drop them if they were put into the step beforehand.
    QJsonObject out = publicSecurityStep(def, step);
    out.insert(QStringLiteral("ordinal"), stage.value(QStringLiteral("ordinal")));
    out.insert(QStringLiteral("dependencies"), stage.value(QStringLiteral("dependencies")).toArray());
    out.insert(QStringLiteral("planVersion"), planVersion);
    out.insert(QStringLiteral("configurationEpoch"), epoch);
    w.published.append(out);
}

StageWalk walkStages(const QJsonObject& plan, const QHash<QString, QJsonObject>& steps)
{
    const qint64 planVersion = plan.value(QStringLiteral("planVersion")).toInteger();
    const QString epoch = plan.value(QStringLiteral("configurationEpoch")).toString().trimmed();
    const QJsonArray stages = plan.value(QStringLiteral("stages")).toArray();
    const QVector<SecurityStepDefinition>& table = securityStepTable();
    StageWalk w;
    // A plan needs a version of at least 1, a configurationEpoch that isn't blank and one stage
    // per table entry. Faults only set the flag and the walk goes on, so the steps can still be
    // published with the reason the plan isn't ready.
    w.planInvalid = planVersion < 1 || epoch.isEmpty() || stages.size() != table.size();
    for (int i = 0; i < stages.size(); ++i) {
        const QJsonObject stage = stages.at(i).toObject();
        // The shape is checked for every stage, applicable or not, before the current key becomes
        // the previous applicable one; in the other order each stage would be compared with
        // itself.
        checkStageShape(table, i, stage, w);
        if (!stage.value(QStringLiteral("applicable")).toBool())
            continue;
        // Counted before the definition is looked up, so a stage with an unknown key leaves total
        // larger than the number of published steps.
        ++w.total;
        const QString key = stage.value(QStringLiteral("key")).toString();
        const SecurityStepDefinition* def = findSecurityStep(key);
        if (!def)
            continue;
        w.previousApplicable = key;
        publishStage(*def, stage, steps, planVersion, epoch, w);
    }
    if (w.seenKeys.size() != table.size() || w.seenOrdinals.size() != table.size())
        w.planInvalid = true;
    return w;
}

// The summary's status and message: a failed stage first, then an active one, else done or waiting.
void addOverallStatus(const QJsonObject& plan, const QHash<QString, QJsonObject>& steps, const StageWalk& w,
                      QJsonObject& summary)
{
    // Called only for a ready summary, which has at least one applicable stage. Without that
    // guarantee, 0 completed of 0 would count as done.
    QString status;
    QString message;
    if (w.failed) {
        status = QStringLiteral("failed");
        message = stageStatusMessage(plan, steps, QStringLiteral("failed"));
        if (message.isEmpty() && w.active)
            message = stageStatusMessage(plan, steps, QStringLiteral("active"));
    } else if (w.active) {
        status = QStringLiteral("processing");
        message = stageStatusMessage(plan, steps, QStringLiteral("active"));
    } else {
        // With no stage failed or active, 7 completed of 7 is done, while 5 of 7 is waiting. The
        // overall word for running work is "processing", not the step status "active".
        status = w.completed == w.total ? QStringLiteral("done") : QStringLiteral("waiting");
    }
    if (message.isEmpty() && status == QLatin1String("done"))
        message = QStringLiteral("全部适用安全处理阶段已完成");
    else if (message.isEmpty() && status == QLatin1String("waiting"))
        message = QStringLiteral("等待后续安全处理");
    summary.insert(QStringLiteral("status"), status);
    summary.insert(QStringLiteral("message"), message);
    summary.insert(QStringLiteral("completedStageCount"), w.completed);
    summary.insert(QStringLiteral("totalStageCount"), w.total);
}

}  // namespace

QJsonObject VyrnSecurityPipelineService::pipelineSummary(qint64 taskPk, qint64 filePk) const
{
    const QJsonObject plan = loadFrozenPlan(taskPk, filePk);
    // Without a frozen plan it isn't known which stages apply, so stored steps aren't even read.
    if (plan.isEmpty())
        return missingPlanSummary(filePk);

    QHash<QString, QJsonObject> steps;
    for (const QJsonValue& v : persistedSteps(taskPk, filePk)) {
        const QJsonObject step = v.toObject();
        steps.insert(step.value(QStringLiteral("key")).toString(), step);
    }
    // This has to run before the walk, because the walk publishes and counts whatever the map
    // holds. A contradictory archive record makes the summary not ready even when the plan's
    // archive stage isn't applicable.
    const bool recordInvalid = mergeArchiveRecord(db, taskPk, filePk, steps);
    const StageWalk w = walkStages(plan, steps);
    const bool factInvalid = recordInvalid || w.factInvalid;

    // Ready means that plan and facts are complete and consistent, not that processing has
    // finished; a file whose stages are all waiting can be ready.
    const bool ready = !w.planInvalid && !w.missing && !factInvalid && w.total > 0 && w.published.size() == w.total;
    QJsonObject summary{{QStringLiteral("steps"), w.published},
                        {QStringLiteral("includeTransfer"), true},
                        {QStringLiteral("completeText"), QString()},
                        {QStringLiteral("ready"), ready},
                        {QStringLiteral("source"), QStringLiteral("file_frozen_plan")},
                        {QStringLiteral("filePk"), QString::number(filePk)},
                        {QStringLiteral("planVersion"), plan.value(QStringLiteral("planVersion"))},
                        {QStringLiteral("configurationEpoch"), plan.value(QStringLiteral("configurationEpoch"))}};
    if (!ready) {
        // Only the first reason is named: a bad plan outranks bad facts, and those outrank missing
        // ones. A valid plan without any applicable stage also ends up as
        // "security_processing_fact_missing". The published steps stay in the summary, but status,
        // message and counts are left out.
        summary.insert(QStringLiteral("readinessReasonCode"),
                       w.planInvalid ? QStringLiteral("security_processing_plan_invalid")
                       : factInvalid ? QStringLiteral("security_processing_fact_invalid")
                                     : QStringLiteral("security_processing_fact_missing"));
        return summary;
    }
    addOverallStatus(plan, steps, w, summary);
    return summary;
}

QJsonObject VyrnSecurityPipelineService::pipelineSkeleton(qint64) const
{
    // The argument isn't used; the answer is the same for each call. It has the shape of the
    // missing-plan summary without filePk, and source tells the two apart.
    return {{QStringLiteral("steps"), QJsonArray()},
            {QStringLiteral("includeTransfer"), false},
            {QStringLiteral("completeText"), QString()},
            {QStringLiteral("ready"), false},
            {QStringLiteral("readinessReasonCode"), QStringLiteral("security_processing_plan_missing")},
            {QStringLiteral("source"), QStringLiteral("missing_file_identity")}};
}

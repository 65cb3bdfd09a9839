// The JSON views of one task that the task lists show per row: recipients, files with their policy and pipeline
// summary, upload progress, the security flow completion and the transfer diagnostic. Every statement is kept with
// its connection, since a list page runs them once per row.
#include "task/vyrn_task.h"

#include "core/vyrn_error_kit.h"
#include "core/vyrn_http_reply.h"
#include "db/vyrn_db_statement.h"
#include "policy/vyrn_file_policy.h"
#include "security/vyrn_security_pipeline.h"
#include "task/vyrn_task_job_waits.h"
#include "upload/vyrn_upload_hash.h"

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QSqlError>

#include <algorithm>
#include <vector>

namespace {

// One of the three source words, or a department or title that is not blank, is enough to count as
// retained. The stored word is not passed on: a row from "sender" with both texts blank is still
// reported as "snapshot" and "available", and so is a "not_retained" row that has a title.
QJsonObject organizationInfo(const QString& departmentIn, const QString& titleIn, const QString& sourceIn)
{
    const QString department = departmentIn.trimmed();
    const QString title = titleIn.trimmed();
    const QString source = sourceIn.trimmed();
    if (source == QLatin1String("snapshot") || source == QLatin1String("peer_directory") ||
        source == QLatin1String("sender") || !department.isEmpty() || !title.isEmpty())
        return QJsonObject{{QStringLiteral("department"), department},
                           {QStringLiteral("title"), title},
                           {QStringLiteral("source"), QStringLiteral("snapshot")},
                           {QStringLiteral("status"), QStringLiteral("available")}};
    return QJsonObject{{QStringLiteral("department"), QString()},
                       {QStringLiteral("title"), QString()},
                       {QStringLiteral("source"), QStringLiteral("not_retained")},
                       {QStringLiteral("status"), QStringLiteral("not_retained")}};
}

// A missing member reads as 0, which lets the callers add and compare without testing for presence
// first.
qint64 jsonInteger(const QJsonValue& value)
{
    return value.toVariant().toLongLong();
}

}  // namespace

// An empty array is returned both for a task without recipients and for a failed query; only *err
// tells the two apart.
QJsonArray taskRecipientsJson(QSqlDatabase db, qint64 taskPk, qint64 tenantId, QString* err)
{
    VyrnStatement q(db, QStringLiteral(
                            "SELECT username, dst_node, COALESCE(NULLIF(dst_type, ''), 'user'), COALESCE(dst_address, ''), "
                            "COALESCE(display_text, ''), COALESCE(department_snapshot, ''), COALESCE(title_snapshot, ''), "
                            "COALESCE(organization_info_source, 'not_retained'), ordinal FROM task_recipient "
                            "WHERE task_pk=? AND tenant_id=? ORDER BY ordinal, id"));
    if (q.isPrepared()) {
        q->addBindValue(taskPk);
        q->addBindValue(tenantId);
    }
    // A failed prepare and a failed exec share this branch: the test stops at the first one, so
    // exec is not called on a statement that was not prepared.
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, QStringLiteral("task_recipient_query_failed:%1").arg(sqliteErrorText(q->lastError())));
        return {};
    }
    QJsonArray out;
    while (q->next()) {
        const QString username = q->value(0).toString();
        const QString node = q->value(1).toString();
        const QString type = q->value(2).toString();
        const QString storedAddress = q->value(3).toString();
        const QString storedDisplay = q->value(4).toString();
        QString address = storedAddress;
        // A row without a stored address gets one built from its name: user and node together for
        // the type "user", the bare username for other types.
        if (address.isEmpty())
            address = type != QLatin1String("user") ? username : userAtNode(username, node);
        QString display = storedDisplay;
        // This has to follow the address fallback, since the address resolved there is the last
        // resort for a row that has neither a display text nor a username.
        if (display.isEmpty())
            display = !username.isEmpty() ? username : address;
        const QJsonObject info = organizationInfo(q->value(5).toString(), q->value(6).toString(), q->value(7).toString());
        // department and title are repeated beside organizationInfo and taken from it, so both
        // places show the same trimmed values.
        out.append(QJsonObject{{QStringLiteral("username"), username},
                               {QStringLiteral("dstUser"), username},
                               {QStringLiteral("dstNode"), node},
                               {QStringLiteral("dstType"), type},
                               {QStringLiteral("dstAddress"), address},
                               {QStringLiteral("displayText"), display},
                               {QStringLiteral("displayTextSource"), recipientDisplayTextSource(q->value(7).toString())},
                               {QStringLiteral("department"), info.value(QStringLiteral("department"))},
                               {QStringLiteral("title"), info.value(QStringLiteral("title"))},
                               {QStringLiteral("organizationInfo"), info},
                               {QStringLiteral("ordinal"), q->value(8).toInt()}});
    }
    return out;
}

// Picks a single policy for the file. One that names the file beats one for the whole task
// (file_id null or empty), even if the latter was updated later; within the same rank the latest
// update wins, then the highest id. An empty object with no error means that no policy applies.
QJsonObject taskFileOutboundPolicyJson(QSqlDatabase db, qint64 taskPk, const QString& fileId, QString* err)
{
    VyrnStatement q(db, QStringLiteral(
                            "SELECT p.policy_id, t.tenant_id, p.permission_mode, p.extract_count_limit, "
                            "p.extract_count_used, p.valid_from, p.valid_until, p.encryption_required, p.revoked_at, "
                            "COALESCE(p.approval_status, 'approved') FROM task t JOIN file_outbound_policy p "
                            "ON p.tenant_id=t.tenant_id AND p.task_id=t.task_id "
                            "WHERE t.id=? AND (p.file_id=? OR COALESCE(p.file_id, '')='') "
                            "ORDER BY CASE WHEN p.file_id=? THEN 0 ELSE 1 END, p.updated_at DESC, p.id DESC LIMIT 1"));
    if (q.isPrepared()) {
        // The binds follow the order of the placeholders: the file id is needed twice, first to
        // filter the rows and then to rank the file's own policy ahead of the task's.
        q->addBindValue(taskPk);
        q->addBindValue(fileId);
        q->addBindValue(fileId);
    }
    if (!q.isPrepared() || !q->exec()) {
        setErr(err, QStringLiteral("task_file_policy_query_failed:%1").arg(sqliteErrorText(q->lastError())));
        return {};
    }
    if (!q->next())
        return {};
    const QString policyId = q->value(0).toString();
    const qint64 tenantId = q->value(1).toLongLong();
    const QString mode = q->value(2).toString();
    const int limit = q->value(3).toInt();
    const int ownUsed = q->value(4).toInt();
    const QVariant validFrom = q->value(5);
    const QVariant validUntil = q->value(6);
    const bool encryptionRequired = q->value(7).toLongLong() != 0;
    const bool revoked = !q->value(8).isNull();
    const QString approval = q->value(9).toString();
    // Each column is copied into a local before this, because the query's values cannot be read
    // once it is finished.
    q->finish();

    // The usage lookup shares the connection; the policy statement is done with before it runs.
    const int used = limit > 0 ? shownExtractDownloadCount(db, tenantId, policyId, fileId) : ownUsed;
    // A limit below 1 means no count limit: the remaining count is then -1 and countExhausted is
    // false whatever was used. With a limit of 5 and 7 used, the remaining count is held at 0 and
    // countExhausted is true. The mode and the counts each go out under two names, which must keep
    // the same value.
    QJsonObject out{{QStringLiteral("policyId"), policyId},
                    {QStringLiteral("permissionMode"), mode},
                    {QStringLiteral("mode"), mode},
                    {QStringLiteral("extractCountLimit"), limit},
                    {QStringLiteral("downloadCountLimit"), limit},
                    {QStringLiteral("extractCountUsed"), used},
                    {QStringLiteral("downloadCountUsed"), used},
                    {QStringLiteral("downloadCountRemaining"), limit < 1 ? -1 : std::max(limit - used, 0)},
                    {QStringLiteral("countExhausted"), limit > 0 && used >= limit},
                    {QStringLiteral("encryptionRequired"), encryptionRequired},
                    {QStringLiteral("revoked"), revoked},
                    {QStringLiteral("approvalStatus"), approval}};
    // A null bound leaves its member out, so a reader must take a missing validFrom or validUntil
    // as no bound on that side, not as an error.
    if (!validFrom.isNull())
        out.insert(QStringLiteral("validFrom"), formatEpochSeconds(validFrom.toLongLong()));
    if (!validUntil.isNull())
        out.insert(QStringLiteral("validUntil"), formatEpochSeconds(validUntil.toLongLong()));
    return out;
}

// Makes a pipeline service for this one call; a caller that already holds one passes it to the
// overload below.
QJsonArray taskFileListJson(const VyrnTaskService& service, qint64 taskPk, QString* err)
{
    const VyrnSecurityPipelineService pipeline(service.configuration(), service.connection());
    return taskFileListJson(service, taskPk, err, pipeline);
}

// Works in two passes: the files are first read in full into rows, then each row gets its wait,
// policy and pipeline summary. The inner block ends the file statement's scope before those
// lookups use the same connection. A failed file query, wait lookup or policy lookup gives up the
// whole list, so a caller gets an empty array with *err set and not a partial one.
QJsonArray taskFileListJson(const VyrnTaskService& service, qint64 taskPk, QString* err,
                            const VyrnSecurityPipelineService& pipeline)
{
    QSqlDatabase db = service.connection();
    // The numeric pk is kept beside the JSON object, which holds it only as text, because the wait
    // maps of the second pass are keyed by the number.
    struct FileRow {
        QJsonObject object;
        qint64 pk = 0;
        QString fileId;
    };
    std::vector<FileRow> rows;
    {
        // The left join keeps files that have no crypto row. Their provider and cipher path are
        // read as empty, which makes them show as not enabled and "plain" below.
        VyrnStatement q(db, QStringLiteral(
                                "SELECT tf.id, tf.file_id, tf.name, tf.size, tf.chunk_size, tf.chunk_cnt, tf.chunk_fin_cnt, "
                                "tf.stage, tf.status, COALESCE(tf.sha256_server, ''), COALESCE(tf.sha256_client, ''), "
                                "tf.hash_scheme, tf.manifest_state, tf.first_downloadable_at, tf.expires_at, "
                                "COALESCE(c.provider, ''), COALESCE(c.cipher_rel_path, ''), COALESCE(c.updated_at, 0), "
                                "tf.chunk_bitmap, COALESCE(tf.error_code, ''), "
                                "(SELECT COALESCE(t.error_code, '') FROM task t WHERE t.id=tf.task_pk) "
                                "FROM task_file tf LEFT JOIN task_file_crypto c ON c.file_pk=tf.id "
                                "WHERE tf.task_pk=? ORDER BY tf.id"));
        if (q.isPrepared())
            q->addBindValue(taskPk);
        if (!q.isPrepared() || !q->exec()) {
            setErr(err, QStringLiteral("task_file_query_failed:%1").arg(sqliteErrorText(q->lastError())));
            return {};
        }
        while (q->next()) {
            FileRow row;
            row.pk = q->value(0).toLongLong();
            row.fileId = q->value(1).toString();
            const QString status = q->value(8).toString();
            const QString serverSha = q->value(9).toString();
            // taskFilePk goes out as text because a JSON number held as a double is exact only up
            // to 2^53. The hash shown is the server's, and the client's only while the server has
            // none. cryptoEnabled follows the provider and cryptoStatus the cipher path, so a file
            // can be enabled and still "plain" until its cipher path is set.
            QJsonObject o{{QStringLiteral("taskFilePk"), QString::number(row.pk)},
                          {QStringLiteral("id"), row.fileId},
                          {QStringLiteral("fileId"), row.fileId},
                          {QStringLiteral("name"), q->value(2).toString()},
                          {QStringLiteral("size"), static_cast<double>(q->value(3).toLongLong())},
                          {QStringLiteral("chunkSize"), static_cast<double>(q->value(4).toLongLong())},
                          {QStringLiteral("chunkCnt"), q->value(5).toInt()},
                          {QStringLiteral("chunkFinCnt"), q->value(6).toInt()},
                          // What a client resuming with nothing but the task id must still PUT and acknowledge;
                          // read from the acknowledged bitmap the row already carries.
                          {QStringLiteral("missingChunkIndexes"),
                           missingChunkIndexes(q->value(18).toByteArray(), q->value(5).toLongLong())},
                          {QStringLiteral("stage"), q->value(7).toString()},
                          {QStringLiteral("status"), status},
                          {QStringLiteral("sha256"), !serverSha.isEmpty() ? serverSha : q->value(10).toString()},
                          {QStringLiteral("cryptoEnabled"), !q->value(15).toString().isEmpty()},
                          {QStringLiteral("cryptoStatus"), q->value(16).toString().isEmpty() ? QStringLiteral("plain")
                                                                                             : QStringLiteral("encrypted")},
                          {QStringLiteral("cryptoUpdatedAt"), static_cast<double>(q->value(17).toLongLong())},
                          {QStringLiteral("hashScheme"), q->value(11).toString()},
                          {QStringLiteral("manifestState"), q->value(12).toString()}};
            // A failed file names its cause: its own code, else (a row failed before its code was kept) the
            // task's, else the general one. Read like the task's code: no server path, no key-service detail.
            if (status == QLatin1String("E")) {
                QString code = q->value(19).toString();
                if (code.trimmed().isEmpty())
                    code = q->value(20).toString();
                if (code.trimmed().isEmpty())
                    code = QStringLiteral("task_file_error");
                // taskFailureReason works on a diagnostic object, so the single code is wrapped
                // under errorCode and taken out again. This keeps one rule for what a reader may
                // see: a code that starts with "crypto_" comes out as
                // "file_processing_unavailable" here too.
                o.insert(QStringLiteral("errorCode"),
                         taskFailureReason({{QStringLiteral("errorCode"), withoutServerPaths(code)}})
                             .value(QStringLiteral("errorCode")));
            }
            if (!q->value(13).isNull())
                o.insert(QStringLiteral("firstDownloadableAt"), static_cast<double>(q->value(13).toLongLong()));
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            // Without an expiry the status decides, and only "F" is available. With one the clock
            // alone decides, and the expiry second itself already counts as expired: for expiresAt
            // 1000, now 999 gives "available" and now 1000 gives "expired".
            if (q->value(14).isNull()) {
                o.insert(QStringLiteral("expired"), false);
                o.insert(QStringLiteral("fileAvailability"),
                         status == QLatin1String("F") ? QStringLiteral("available") : QStringLiteral("pending"));
            } else {
                const qint64 expiresAt = q->value(14).toLongLong();
                o.insert(QStringLiteral("expiresAt"), static_cast<double>(expiresAt));
                o.insert(QStringLiteral("expired"), now >= expiresAt);
                o.insert(QStringLiteral("fileAvailability"),
                         now < expiresAt ? QStringLiteral("available") : QStringLiteral("expired"));
            }
            row.object = o;
            rows.push_back(row);
        }
    }

    // Both kinds of wait are loaded once for the whole task and keyed by file pk, so the loop
    // below needs no wait query per file. The second lookup can reuse waitErr, since a first error
    // has already returned.
    QString waitErr;
    const QHash<qint64, VyrnSecurityPipelineService::FileWait> waits = pipeline.fileWaits(taskPk, &waitErr);
    if (!waitErr.isEmpty()) {
        setErr(err, waitErr);
        return {};
    }
    // A file through its pipeline can still wait on a backend job (its download preparation).
    const QHash<qint64, VyrnJobWait> jobWaits =
        taskFileJobWaits(db, taskPk, QDateTime::currentSecsSinceEpoch(), &waitErr);
    if (!waitErr.isEmpty()) {
        setErr(err, waitErr);
        return {};
    }
    QJsonArray out;
    for (FileRow& row : rows) {
        const auto wait = waits.constFind(row.pk);
        const auto jobWait = jobWaits.constFind(row.pk);
        // A pipeline wait takes precedence when a file has both kinds. Both fill the same members,
        // so a reader need not know which one it sees; only a job wait can add nextRetryAt, and
        // only when a retry time is set.
        if (wait != waits.cend()) {
            row.object.insert(QStringLiteral("waitReason"), wait->code);
            row.object.insert(QStringLiteral("waitMessage"), fileWaitMessage(wait->code));
            row.object.insert(QStringLiteral("waitSince"), static_cast<double>(wait->since));
            row.object.insert(QStringLiteral("waitStep"), wait->stepKey);
        } else if (jobWait != jobWaits.cend()) {
            row.object.insert(QStringLiteral("waitReason"), jobWait->code);
            row.object.insert(QStringLiteral("waitMessage"), fileWaitMessage(jobWait->code));
            row.object.insert(QStringLiteral("waitSince"), static_cast<double>(jobWait->since));
            row.object.insert(QStringLiteral("waitStep"), jobWait->stage);
            if (jobWait->nextRetryAt > 0)
                row.object.insert(QStringLiteral("nextRetryAt"), static_cast<double>(jobWait->nextRetryAt));
        }
        // The error has its own string because an empty policy object is a normal answer, and the
        // object alone could not tell it from a failure.
        QString policyErr;
        const QJsonObject policy = taskFileOutboundPolicyJson(db, taskPk, row.fileId, &policyErr);
        if (!policyErr.isEmpty()) {
            setErr(err, policyErr);
            return {};
        }
        if (!policy.isEmpty()) {
            row.object.insert(QStringLiteral("outboundPolicy"), policy);
            row.object.insert(QStringLiteral("outboundPolicyMode"), policy.value(QStringLiteral("permissionMode")));
        }
        // taskSecurityFlowJson later reads the steps of each file from this member, so its name
        // and shape must stay in line with countableFileSteps.
        row.object.insert(QStringLiteral("securityPipeline"), pipeline.pipelineSummary(taskPk, row.pk));
        out.append(row.object);
    }
    return out;
}

// Adds up the chunks of objects shaped like those of taskFileListJson and derives from them
// whether the sender can go on. For two files, one with 4 of 10 chunks in status "W" and one with
// 10 of 10 in "F", it gives chunkCnt 20, chunkFinCnt 14, missingChunkCnt 6 and one pending file.
QJsonObject uploadProgressSummary(const QJsonArray& fileList, bool senderView, const QString& taskStage,
                                  const QString& taskStatus)
{
    qint64 chunkSum = 0;
    qint64 finishedSum = 0;
    int pending = 0;
    int restart = 0;
    for (const QJsonValue& v : fileList) {
        const QJsonObject file = v.toObject();
        const qint64 chunks = jsonInteger(file.value(QStringLiteral("chunkCnt")));
        const qint64 reported = jsonInteger(file.value(QStringLiteral("chunkFinCnt")));
        // Holds the finished count within the file's own chunks: 12 reported of 10 counts as 10,
        // and -1 as 0. Without this, one file's surplus would hide the missing chunks of another
        // in the sums.
        const qint64 finished = reported >= 0 ? std::min(reported, chunks) : 0;
        chunkSum += chunks;
        finishedSum += finished;
        const QString status = file.value(QStringLiteral("status")).toString();
        // A file in status "C", "E" or "F" is not pending even with chunks missing, yet those
        // chunks still count in missingChunkCnt. The missing count can therefore be above 0 while
        // no file is pending.
        if (finished < chunks && status != QLatin1String("C") && status != QLatin1String("E") &&
            status != QLatin1String("F")) {
            ++pending;
            // An unfinished file of this scheme whose manifest is still "building" needs a
            // restart. One such file is enough to make the whole task not resumable, whatever the
            // state of the others.
            if (file.value(QStringLiteral("hashScheme")).toString() == QLatin1String("chunk-merkle-v1") &&
                file.value(QStringLiteral("manifestState")).toString() == QLatin1String("building"))
                ++restart;
        }
    }
    const bool active = taskStatus == QLatin1String("W") || taskStatus == QLatin1String("R");
    // Both upload flags need the sender's view, stage "U" and status "W" or "R"; otherwise both
    // are false. They also exclude each other, since one needs restart above 0 and the other needs
    // it at 0.
    const bool uploading = senderView && taskStage == QLatin1String("U") && active;
    return QJsonObject{{QStringLiteral("chunkCnt"), static_cast<double>(chunkSum)},
                       {QStringLiteral("chunkFinCnt"), static_cast<double>(finishedSum)},
                       {QStringLiteral("missingChunkCnt"), static_cast<double>(chunkSum - finishedSum)},
                       {QStringLiteral("uploadPendingFileCnt"), pending},
                       {QStringLiteral("uploadRestartRequired"), uploading && restart > 0},
                       {QStringLiteral("uploadResumable"), uploading && pending > 0 && restart == 0}};
}

namespace {

// One step of a file's frozen plan, as the flow counts it.
struct FlowStep {
    QString key;
    QString label;
    int ordinal = 0;
    QString status;
};

// One stage over the task's files: how many files it applies to and where each of them stands in it.
struct FlowStage {
    QString key;
    QString label;
    int ordinal = 0;
    // Equals the sum of the four counters below, because FlowBreakdown::add raises it together
    // with exactly one of them.
    qint64 applicable = 0;
    qint64 done = 0;
    qint64 active = 0;
    qint64 waiting = 0;
    qint64 failed = 0;
};

// The steps of one plan, each of this plan and epoch, in rising ordinals, each depending on the one before it only,
// with a known status; false at the first step that is not. The steps done go to *doneCount.
bool readPlanSteps(const QJsonArray& steps, int planVersion, const QString& epoch, std::vector<FlowStep>* kept,
                   qint64* doneCount)
{
    QSet<QString> keys;
    QSet<int> ordinals;
    // Starting from 0 makes 1 the lowest ordinal a first step can have, and a missing ordinal,
    // which reads as 0, is refused. Gaps are allowed: 1, 3, 7 passes, while 1, 1 or 2, 1 does not.
    int previousOrdinal = 0;
    QString previousKey;
    for (const QJsonValue& sv : steps) {
        const QJsonObject step = sv.toObject();
        const QString key = step.value(QStringLiteral("key")).toString().trimmed();
        const QString label = step.value(QStringLiteral("label")).toString().trimmed();
        const int ordinal = step.value(QStringLiteral("ordinal")).toInt(0);
        const QString status = step.value(QStringLiteral("status")).toString().trimmed().toLower();
        const QJsonValue deps = step.value(QStringLiteral("dependencies"));
        // Members that are missing read as empty or 0 and fail here: the caller has already made
        // sure that planVersion is at least 1 and that the epoch is not empty, so a default cannot
        // match them.
        bool ok = !key.isEmpty() && !label.isEmpty() && !keys.contains(key) && !ordinals.contains(ordinal) &&
                  ordinal > previousOrdinal && step.value(QStringLiteral("planVersion")).toInt(0) == planVersion &&
                  step.value(QStringLiteral("configurationEpoch")).toString().trimmed() == epoch && deps.isArray();
        if (ok) {
            const QJsonArray list = deps.toArray();
            // Makes the plan a straight chain: the first step depends on nothing and each later
            // one names exactly the step before it. An empty *kept is what marks the first step,
            // so the caller must pass in an empty vector.
            ok = kept->empty() ? list.isEmpty() : (list.size() == 1 && list.at(0).toString() == previousKey);
        }
        ok = ok && (status == QLatin1String("done") || status == QLatin1String("active") ||
                    status == QLatin1String("waiting") || status == QLatin1String("failed"));
        // On refusal *kept and *doneCount still hold the steps read so far, so they are of use
        // only after a true result.
        if (!ok)
            return false;
        if (status == QLatin1String("done"))
            ++*doneCount;
        kept->push_back({key, label, ordinal, status});
        keys.insert(key);
        ordinals.insert(ordinal);
        previousOrdinal = ordinal;
        previousKey = key;
    }
    return true;
}

// The status a plan's steps give the whole file.
QString derivedFlowStatus(const std::vector<FlowStep>& kept)
{
    // Failed outranks active, and active outranks done, so one failed step decides for the file.
    // Steps done and waiting together give "waiting", and an active step turns into "processing"
    // at file level. An empty list would come out as "done" because allDone starts true;
    // countableFileSteps refuses a plan without steps before it gets here.
    bool anyFailed = false, anyActive = false, allDone = true;
    for (const FlowStep& s : kept) {
        anyFailed = anyFailed || s.status == QLatin1String("failed");
        anyActive = anyActive || s.status == QLatin1String("active");
        allDone = allDone && s.status == QLatin1String("done");
    }
    return anyFailed   ? QStringLiteral("failed")
           : anyActive ? QStringLiteral("processing")
           : allDone   ? QStringLiteral("done")
                       : QStringLiteral("waiting");
}

// The steps of a file whose summary is a ready frozen plan that agrees with itself: its counts and its status are
// what its steps give. False for a file the flow cannot count.
bool countableFileSteps(const QJsonObject& summary, std::vector<FlowStep>* kept)
{
    const int planVersion = summary.value(QStringLiteral("planVersion")).toInt(0);
    const QString epoch = summary.value(QStringLiteral("configurationEpoch")).toString().trimmed();
    const QJsonArray steps = summary.value(QStringLiteral("steps")).toArray();
    // These tests run before the steps are read and also catch a file without any summary: an
    // empty object has no source, so it is refused at the first condition.
    if (summary.value(QStringLiteral("source")).toString() != QLatin1String("file_frozen_plan") ||
        !summary.value(QStringLiteral("ready")).toBool(false) || planVersion < 1 || epoch.isEmpty() ||
        steps.isEmpty())
        return false;
    qint64 doneCount = 0;
    if (!readPlanSteps(steps, planVersion, epoch, kept, &doneCount))
        return false;
    // The summary's own counts must match the recount: a plan of three steps with two done needs
    // completedStageCount 2 and totalStageCount 3, or the file is not counted at all.
    if (jsonInteger(summary.value(QStringLiteral("completedStageCount"))) != doneCount ||
        jsonInteger(summary.value(QStringLiteral("totalStageCount"))) != static_cast<qint64>(kept->size()))
        return false;
    // Compared exactly as written, unlike the step statuses, which are trimmed and put in lower
    // case before their test.
    return summary.value(QStringLiteral("status")).toString() == derivedFlowStatus(*kept);
}

// The stages over the files counted so far, in the order first seen; not consistent once two files give one stage
// different labels or ordinals.
struct FlowBreakdown {
    std::vector<FlowStage> stages;
    // Maps a stage key to its position in stages. A position stays valid when the vector grows and
    // moves its elements, which a pointer would not.
    QHash<QString, size_t> index;
    bool consistent = true;

    void add(const std::vector<FlowStep>& kept)
    {
        for (const FlowStep& s : kept) {
            auto it = index.constFind(s.key);
            size_t at;
            if (it == index.constEnd()) {
                at = stages.size();
                FlowStage stage;
                stage.key = s.key;
                stage.label = s.label;
                stage.ordinal = s.ordinal;
                stages.push_back(stage);
                index.insert(s.key, at);
            } else {
                at = it.value();
            }
            FlowStage& stage = stages[at];
            // If one file gives a key the ordinal 1 and another gives it 2, the flag drops and
            // nothing raises it again. Counting goes on, but taskSecurityFlowJson then leaves the
            // breakdown out of its answer.
            if (stage.label != s.label || stage.ordinal != s.ordinal)
                consistent = false;
            ++stage.applicable;
            // The last branch can stand for "failed" without a test because readPlanSteps lets
            // only these four statuses through.
            if (s.status == QLatin1String("done"))
                ++stage.done;
            else if (s.status == QLatin1String("active"))
                ++stage.active;
            else if (s.status == QLatin1String("waiting"))
                ++stage.waiting;
            else
                ++stage.failed;
        }
    }
};

// Only the first matching reason is given, so the order is a ranking: with no declared files and
// one file in the list, the answer is the missing expectation, not the count mismatch. The last
// reason is left for what the other tests do not explain, such as a file whose plan could not be
// counted.
QString flowReadinessReason(qint64 declaredFileCount, bool countMatches, bool consistent)
{
    if (declaredFileCount < 1)
        return QStringLiteral("security_flow_no_expected_files");
    if (!countMatches)
        return QStringLiteral("security_flow_file_count_mismatch");
    if (!consistent)
        return QStringLiteral("security_flow_stage_definition_conflict");
    return QStringLiteral("security_flow_facts_incomplete");
}

// The stages in ordinal order, then key, with the totals and the percentage they make.
void insertStageBreakdown(std::vector<FlowStage> breakdown, QJsonObject* out)
{
    // The stages arrive in the order they were first seen, which depends on the files. Sorting by
    // ordinal, with the key to settle ties, gives the same output whatever the order of the files.
    std::sort(breakdown.begin(), breakdown.end(), [](const FlowStage& a, const FlowStage& b) {
        if (a.ordinal != b.ordinal)
            return a.ordinal < b.ordinal;
        return a.key < b.key;
    });
    qint64 completed = 0;
    qint64 total = 0;
    QJsonArray stages;
    for (const FlowStage& s : breakdown) {
        completed += s.done;
        total += s.applicable;
        stages.append(QJsonObject{{QStringLiteral("key"), s.key},
                                  {QStringLiteral("label"), s.label},
                                  {QStringLiteral("ordinal"), s.ordinal},
                                  {QStringLiteral("applicableFileCount"), static_cast<double>(s.applicable)},
                                  {QStringLiteral("done"), static_cast<double>(s.done)},
                                  {QStringLiteral("active"), static_cast<double>(s.active)},
                                  {QStringLiteral("waiting"), static_cast<double>(s.waiting)},
                                  {QStringLiteral("failed"), static_cast<double>(s.failed)}});
    }
    out->insert(QStringLiteral("completedStageCount"), static_cast<double>(completed));
    out->insert(QStringLiteral("totalStageCount"), static_cast<double>(total));
    out->insert(QStringLiteral("stageBreakdown"), stages);
    // Each pair of file and stage weighs the same: two files with three stages each and four
    // stages done make 4 / 6 * 100, about 66.7. The test keeps the division away from a total of
    // 0, in which case percent is left out.
    if (total > 0)
        out->insert(QStringLiteral("percent"), static_cast<double>(completed) / static_cast<double>(total) * 100.0);
}

}  // namespace

// Merges the pipeline summaries of a task's files into one completion view, and gives it only when
// the whole task can be counted. With 3 files declared and listed but one uncountable plan,
// covered is 2, ready is false, and the answer carries a reason code in place of stages and a
// percentage.
QJsonObject taskSecurityFlowJson(const QJsonArray& fileList, qint64 declaredFileCount)
{
    // A negative count is shown as 0, but the readiness test below still looks at the declared
    // count itself, so no files declared and an empty list do not pass as ready.
    const qint64 expected = std::max<qint64>(declaredFileCount, 0);
    FlowBreakdown breakdown;
    qint64 covered = 0;
    for (const QJsonValue& element : fileList) {
        // A fresh vector for each file: readPlanSteps tells the first step by its being empty, and
        // a refused plan may leave steps behind that must not reach the next file.
        std::vector<FlowStep> kept;
        if (!countableFileSteps(element.toObject().value(QStringLiteral("securityPipeline")).toObject(), &kept))
            continue;
        ++covered;
        breakdown.add(kept);
    }

    const bool ready = fileList.size() == expected && breakdown.consistent && covered == fileList.size() &&
                       declaredFileCount >= 1 && !breakdown.stages.empty();
    // coveredFileCount is all or nothing: it is the full expected count when ready and 0
    // otherwise, even if some of the files could be counted.
    QJsonObject out{{QStringLiteral("source"), QStringLiteral("file_stage_fact_aggregate")},
                    {QStringLiteral("expectedFileCount"), static_cast<double>(expected)},
                    {QStringLiteral("coveredFileCount"), ready ? static_cast<double>(expected) : 0.0},
                    {QStringLiteral("ready"), ready}};
    if (!ready) {
        out.insert(QStringLiteral("readinessReasonCode"),
                   flowReadinessReason(declaredFileCount, fileList.size() == expected, breakdown.consistent));
        return out;
    }
    insertStageBreakdown(std::move(breakdown.stages), &out);
    return out;
}

// Writes the task's own retry values first and then adds the latest diagnostic row of the task as
// a whole (file_pk null). retryCount and nextRetryAt come from the caller, xferRetryCount and
// xferNextRetryAt from that row. There is no error output: if a query fails, its members are
// simply missing.
QJsonObject xferDiagnosticJson(QSqlDatabase db, qint64 taskPk, int retryCount, const QVariant& nextRetryAt,
                               const QString& storedErrorCode)
{
    // A stored code may name a server path ("merge_write_final_failed:/srv/…"): the rows, the audit and the log keep
    // it whole, a reader sees the code without it.
    const QString errorCode = withoutServerPaths(storedErrorCode);
    QJsonObject out{{QStringLiteral("retryCount"), retryCount}};
    if (!nextRetryAt.isNull())
        out.insert(QStringLiteral("nextRetryAt"), static_cast<double>(nextRetryAt.toLongLong()));
    out.insert(QStringLiteral("errorCode"), errorCode);
    VyrnStatement q(db, QStringLiteral(
                            "SELECT COALESCE(peer_node, ''), worker_state, COALESCE(last_error_code, ''), "
                            "COALESCE(last_error_at, 0), retry_count, COALESCE(next_retry_at, 0), updated_at "
                            "FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS NULL "
                            "ORDER BY updated_at DESC, id DESC LIMIT 1"));
    if (q.isPrepared()) {
        q->addBindValue(taskPk);
        if (q->exec() && q->next()) {
            out.insert(QStringLiteral("peerNode"), q->value(0).toString());
            out.insert(QStringLiteral("workerState"), q->value(1).toString());
            out.insert(QStringLiteral("lastErrorCode"), withoutServerPaths(q->value(2).toString()));
            out.insert(QStringLiteral("lastErrorAt"), static_cast<double>(q->value(3).toLongLong()));
            out.insert(QStringLiteral("xferRetryCount"), q->value(4).toInt());
            out.insert(QStringLiteral("xferNextRetryAt"), static_cast<double>(q->value(5).toLongLong()));
            out.insert(QStringLiteral("diagnosticUpdatedAt"), static_cast<double>(q->value(6).toLongLong()));
        }
    }
    // A transfer that waits for its peer says since when: the start of the wait that nothing has ended since. The
    // check of its offer that a worker has claimed is a step of the same wait, until its answer ends it.
    const QString workerState = out.value(QStringLiteral("workerState")).toString();
    if (workerState == QLatin1String("waiting_for_peer") || workerState == QLatin1String("peer_check_claimed")) {
        // Finds the latest wait event and keeps it only if its id is above that of the latest
        // event that ends a wait; with no such ending event the bound is 0. A wait with id 5 and a
        // resume with id 8 give no row and so no waitSince, while a new wait with id 12 gives the
        // time of event 12.
        VyrnStatement since(db, QStringLiteral(
                                    "SELECT created_at FROM task_event WHERE id=(SELECT MAX(id) FROM task_event WHERE "
                                    "task_pk=? AND event_type='task.xfer_peer_wait') AND id>COALESCE((SELECT MAX(id) "
                                    "FROM task_event WHERE task_pk=? AND event_type IN ('task.xfer_retry_cleared',"
                                    "'task.xfer_resumed','task.manual_retry')),0)"));
        if (since.isPrepared()) {
            since->addBindValue(taskPk);
            since->addBindValue(taskPk);
            if (since->exec() && since->next())
                out.insert(QStringLiteral("waitSince"), static_cast<double>(since->value(0).toLongLong()));
        }
    }
    // A transfer in retry back-off waits since its first failed attempt of the series nothing has ended since.
    if (out.value(QStringLiteral("workerState")).toString() == QLatin1String("retry_wait")) {
        // Here the earliest event of the current series counts, not the latest, since each further
        // retry may add one. With retries scheduled at ids 4, 9 and 11 and the series cleared at
        // id 6, the time is the lower of events 9 and 11.
        VyrnStatement since(db, QStringLiteral(
                                    "SELECT MIN(created_at) FROM task_event WHERE task_pk=? AND "
                                    "event_type='task.xfer_retry_scheduled' AND id>COALESCE((SELECT MAX(id) FROM "
                                    "task_event WHERE task_pk=? AND event_type IN ('task.xfer_retry_cleared',"
                                    "'task.xfer_resumed','task.manual_retry')),0)"));
        if (since.isPrepared()) {
            since->addBindValue(taskPk);
            since->addBindValue(taskPk);
            // MIN without grouping returns a row even when nothing matches, with a null in it.
            // Without the null test, waitSince would then be written as 0.
            if (since->exec() && since->next() && !since->value(0).isNull())
                out.insert(QStringLiteral("waitSince"), static_cast<double>(since->value(0).toLongLong()));
        }
    }
    const QString last = out.value(QStringLiteral("lastErrorCode")).toString();
    // The transfer's last error comes first and the task's stored code fills in when there is
    // none. Both have already had their server paths removed, so the reason needs no further
    // cleaning of that kind.
    out.insert(QStringLiteral("failureReason"), !last.isEmpty() ? last : errorCode);
    return out;
}

// Works on a copy and replaces codes that concern key handling with one general code, leaving the
// other members of the diagnostic as they are.
QJsonObject taskFailureReason(const QJsonObject& diagnostic)
{
    QJsonObject out = diagnostic;
    for (const char* key : {"errorCode", "lastErrorCode", "failureReason"}) {
        const QString name = QLatin1String(key);
        // A member that is absent stays absent, so a caller may pass an object with just one of
        // the three, as taskFileListJson does.
        if (!out.contains(name))
            continue;
        const QString text = out.value(name).toString();
        // The trimmed, lower-case form serves only the matching; a code that does not match goes
        // back exactly as it came. " Crypto_Open" becomes "file_processing_unavailable", while
        // "merge_write_final_failed" is returned unchanged.
        const QString probe = text.trimmed().toLower();
        const bool keyService = probe.contains(QLatin1String("xqm")) || probe.contains(QLatin1String("fallback")) ||
                                probe.startsWith(QLatin1String("receiver_")) ||
                                probe.startsWith(QLatin1String("crypto_")) ||
                                probe.contains(QLatin1String("wrapped_key")) || probe.contains(QLatin1String("keyid")) ||
                                probe.contains(QLatin1String("key_id"));
        out.insert(name, keyService ? QStringLiteral("file_processing_unavailable") : text);
    }
    return out;
}

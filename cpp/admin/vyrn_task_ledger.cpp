/*
 * Builds the operation log of one task by reading its tables one after another and turning their
 * rows into uniform entries. A reader fills in the fields of an entry and hands it to the builder,
 * which shapes the JSON and notes the source table; at the end the builder sorts everything into a
 * timeline and derives the coverage and source lists. The task row is read first because it
 * supplies the approval request id. High-water ids limit the later reads to rows up to a given id,
 * and the first failed query ends the build with an error.
 */
#include "admin/vyrn_task_ledger.h"

#include "db/vyrn_db_statement.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlError>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <vector>

namespace
{

// As a row bound it lets every id through. The sort uses the same value as the rank of an entry
// without a time, which puts such entries last.
constexpr qint64 kNoBound = std::numeric_limits<qint64>::max();

// These texts go out in the answer unchanged, so editing one changes what clients receive. The
// first three are categories, the others statuses.
const QString kUserAction = QStringLiteral("用户行为记录");
const QString kSystemOperation = QStringLiteral("系统操作记录");
const QString kReviewCheck = QStringLiteral("审核检查记录");
const QString kRecorded = QStringLiteral("已记录");
const QString kNoRecord = QStringLiteral("暂无记录");
const QString kDone = QStringLiteral("已完成");
const QString kAbnormal = QStringLiteral("异常");
const QString kInProgress = QStringLiteral("处理中");

// The three approval tables share one label, so code that lists labels by table can meet the same
// one again. A table without a label is shown under its own name.
QString sourceLabel(const QString& table)
{
    static const QHash<QString, QString> labels = {
        {QStringLiteral("task"), QStringLiteral("任务状态")},
        {QStringLiteral("task_file"), QStringLiteral("文件清单")},
        {QStringLiteral("task_security_processing"), QStringLiteral("安全处理记录")},
        {QStringLiteral("approval_request"), QStringLiteral("审批记录")},
        {QStringLiteral("approval_step"), QStringLiteral("审批记录")},
        {QStringLiteral("approval_event"), QStringLiteral("审批记录")},
        {QStringLiteral("task_event"), QStringLiteral("任务事件")},
        {QStringLiteral("audit_event"), QStringLiteral("操作审计")},
        {QStringLiteral("file_archive_record"), QStringLiteral("归档记录")},
    };
    return labels.value(table, table);
}

// The status is tested before the stage, so a task in stage "X" with status "E" reads as abnormal
// and not as in transfer. Stages matter only while the status is none of the three final ones.
QString taskStatusLabel(const QString& stage, const QString& status)
{
    if (status == QLatin1String("F"))
        return kDone;
    if (status == QLatin1String("E"))
        return kAbnormal;
    if (status == QLatin1String("C"))
        return QStringLiteral("已取消");
    if (stage == QLatin1String("U"))
        return QStringLiteral("上传中");
    if (stage == QLatin1String("X"))
        return QStringLiteral("跨节点传输");
    if (stage == QLatin1String("D"))
        return QStringLiteral("已投递");
    return kInProgress;
}

// A step without a title here is shown by its key, so a new step appears in the log before anyone
// adds a title for it.
QString securityStepTitle(const QString& step)
{
    static const QHash<QString, QString> titles = {
        {QStringLiteral("hash"), QStringLiteral("哈希校验记录")},
        {QStringLiteral("virus"), QStringLiteral("病毒查杀记录")},
        {QStringLiteral("sanitize"), QStringLiteral("脱敏核验记录")},
        {QStringLiteral("crypto"), QStringLiteral("量子加密记录")},
        {QStringLiteral("transfer"), QStringLiteral("分片传输记录")},
        {QStringLiteral("integrity"), QStringLiteral("完整性确认记录")},
        {QStringLiteral("ledger"), QStringLiteral("全链路日志归档")},
        {QStringLiteral("archive"), QStringLiteral("归档记录")},
    };
    return titles.value(step, step);
}

// Both spellings of canceled are accepted, and waiting reads the same as pending. An unknown
// status passes through as it is; only an empty one becomes "no record".
QString approvalStatusLabel(const QString& status)
{
    if (status == QLatin1String("approved"))
        return QStringLiteral("已通过");
    if (status == QLatin1String("rejected"))
        return QStringLiteral("已拒绝");
    if (status == QLatin1String("canceled") || status == QLatin1String("cancelled"))
        return QStringLiteral("已取消");
    if (status == QLatin1String("pending") || status == QLatin1String("waiting"))
        return QStringLiteral("待审批");
    return status.isEmpty() ? kNoRecord : status;
}

QString taskEventTitle(const QString& type)
{
    static const QHash<QString, QString> titles = {
        {QStringLiteral("file.cache.upload_cleanup"), QStringLiteral("上传缓存清理记录")},
        {QStringLiteral("file.cache.download_expired"), QStringLiteral("下载缓存清理记录")},
        {QStringLiteral("file.finalize_failed"), QStringLiteral("文件完整性异常记录")},
        {QStringLiteral("task.approval_submission_failed"), QStringLiteral("审批交接异常记录")},
        {QStringLiteral("cleanup"), QStringLiteral("取消任务清理记录")},
    };
    // Tested before the lookup, whose fallback is the type itself and would leave an empty title.
    if (type.isEmpty())
        return QStringLiteral("任务事件记录");
    return titles.value(type, type);
}

// Matches on parts of the type, and the first match wins, so the order of the tests matters. A
// type holding both "download" and "policy" gets a download title; with "denied" in it as well, it
// is the refusal title.
QString auditEventTitle(const QString& type)
{
    if (type.contains(QLatin1String("download")))
        return type.contains(QLatin1String("denied")) ? QStringLiteral("下载拒绝记录") : QStringLiteral("下载授权记录");
    if (type.contains(QLatin1String("preview")))
        return QStringLiteral("预览访问记录");
    if (type.contains(QLatin1String("extract")))
        return QStringLiteral("分享访问记录");
    if (type.contains(QLatin1String("policy")))
        return QStringLiteral("文件策略记录");
    if (type.contains(QLatin1String("login")))
        return QStringLiteral("登录注销记录");
    return type.isEmpty() ? QStringLiteral("操作审计记录") : type;
}

// One fact with the time it sorts by (0: none).
struct Entry {
    // The raw seconds are kept beside the object because the object carries the time only as
    // formatted local text, which is empty when there is none.
    qint64 sortTime = 0;
    QString key;
    QJsonObject object;
};

// What a reader fills in for one entry. From fileId on, an empty string or a zero count means
// absent, and add() then leaves the field out of the JSON.
struct EntryFields {
    QString key;
    QString category;
    QString title;
    QString status;
    qint64 time = 0;
    QString source;
    QString fileId;
    QString message;
    QString reasonCode;
    qint64 count = 0;
    QString actor;
    QString jobId;
};

// Gathers the entries of all readers and turns them into the answer. It lives for one build; the
// error pointer belongs to the caller, may be null, and must stay valid as long as the builder is
// used.
class LedgerBuilder
{
  public:
    LedgerBuilder(const QSqlDatabase& db, QString* err) : db_(db), err_(err)
    {
    }

    int size() const
    {
        return int(entries_.size());
    }

    void add(const EntryFields& f)
    {
        // A source is noted only when it contributes an entry. A table whose query ran but gave no
        // rows therefore counts as having no record in the coverage.
        if (!sources_.contains(f.source))
            sources_.append(f.source);
        QJsonObject o;
        o.insert(QStringLiteral("key"), f.key);
        o.insert(QStringLiteral("category"), f.category);
        o.insert(QStringLiteral("title"), f.title);
        o.insert(QStringLiteral("status"), f.status);
        // Inserted even without a time, as an empty string, so clients find the key in each entry.
        // The optional fields start after sourceText.
        o.insert(QStringLiteral("time"), ledgerLocalTime(f.time));
        o.insert(QStringLiteral("source"), f.source);
        o.insert(QStringLiteral("sourceText"), sourceLabel(f.source));
        if (!f.fileId.isEmpty())
            o.insert(QStringLiteral("fileId"), f.fileId);
        if (!f.message.isEmpty())
            o.insert(QStringLiteral("message"), f.message);
        if (!f.reasonCode.isEmpty())
            o.insert(QStringLiteral("reasonCode"), f.reasonCode);
        if (f.count > 0)
            o.insert(QStringLiteral("count"), f.count);
        // A name made only of blanks is treated as no actor.
        const QString actor = f.actor.trimmed();
        if (!actor.isEmpty())
            o.insert(QStringLiteral("actor"), actor);
        if (!f.jobId.isEmpty())
            o.insert(QStringLiteral("jobId"), f.jobId);
        entries_.push_back(Entry{f.time, f.key, o});
    }

    // Runs the prepared statement; on failure records the ledger's error for `table` and answers false.
    bool run(VyrnStatement& statement, const QString& table)
    {
        // A statement that could not be prepared is not executed, but its error is reported in the
        // same form: the code, the table and the database's text, joined by colons.
        if (statement.isPrepared() && statement->exec())
            return true;
        if (err_)
            *err_ = QStringLiteral("operation_log_chain_query_failed:%1:%2").arg(table, statement->lastError().text());
        return false;
    }

    QJsonObject result()
    {
        // A positive time first, earlier before later; equal times (and entries without one) by key, code unit by
        // code unit.
        auto rank = [](qint64 t) { return t > 0 ? t : kNoBound; };
        // Stable, so entries that agree in both time and key keep the order in which the readers
        // added them.
        std::stable_sort(entries_.begin(), entries_.end(), [&rank](const Entry& a, const Entry& b) {
            // Times 0, 500 and 300 come out as 300, 500, 0, since the entry without a time ranks
            // as the largest number.
            const qint64 ta = rank(a.sortTime);
            const qint64 tb = rank(b.sortTime);
            if (ta != tb)
                return ta < tb;
            // Keys compare as text, not by the number in them: at equal times "audit-10" comes
            // before "audit-9".
            return QString::compare(a.key, b.key, Qt::CaseSensitive) < 0;
        });
        QJsonArray timeline;
        for (const Entry& e : entries_)
            timeline.append(e.object);

        struct Group {
            const char* name;
            QStringList tables;
        };
        // Each group names the tables that can prove it. task_event stands in two groups, so a
        // single task event marks both delivery and archiving as having records.
        const Group groups[] = {
            {"文件包与收发", {QStringLiteral("task"), QStringLiteral("task_file")}},
            {"安全处理", {QStringLiteral("task_security_processing")}},
            {"人工审核",
             {QStringLiteral("approval_request"), QStringLiteral("approval_step"), QStringLiteral("approval_event")}},
            {"投递与访问", {QStringLiteral("task_event"), QStringLiteral("audit_event")}},
            {"归档与清理", {QStringLiteral("file_archive_record"), QStringLiteral("task_event")}},
        };
        QJsonArray coverage;
        for (const Group& g : groups) {
            QStringList found;
            QStringList all;
            for (const QString& table : g.tables) {
                const QString label = sourceLabel(table);
                // Labels are merged, not tables: the approval group has three tables but shows its
                // label once, whether one or all of them have entries.
                if (!all.contains(label))
                    all.append(label);
                if (sources_.contains(table) && !found.contains(label))
                    found.append(label);
            }
            QJsonObject group;
            group.insert(QStringLiteral("name"), QString::fromUtf8(g.name));
            group.insert(QStringLiteral("status"), found.isEmpty() ? kNoRecord : QStringLiteral("有记录"));
            // A group with records names only the sources that had some; a group without names all
            // those it would draw on.
            group.insert(QStringLiteral("sourceText"), (found.isEmpty() ? all : found).join(QStringLiteral("、")));
            coverage.append(group);
        }
        // One label per table, in the order the tables first gave an entry. Tables that share a
        // label repeat it here, unlike in the coverage.
        QJsonArray sources;
        for (const QString& table : sources_)
            sources.append(sourceLabel(table));
        QJsonObject out;
        out.insert(QStringLiteral("timeline"), timeline);
        out.insert(QStringLiteral("coverage"), coverage);
        out.insert(QStringLiteral("sources"), sources);
        return out;
    }

    const QSqlDatabase& db() const
    {
        return db_;
    }

  private:
    QSqlDatabase db_;
    QString* err_;
    std::vector<Entry> entries_;
    QStringList sources_;
};

// Makes a key from the count of entries added so far, over all sources: with seven entries in the
// ledger the next key ends in 8. Call it before add(). The number is unique within one ledger but
// shifts when earlier readers find more rows, so it does not identify a database row.
QString numbered(const char* prefix, const LedgerBuilder& ledger)
{
    return QString::fromLatin1(prefix) + QString::number(ledger.size() + 1);
}

// Each read below adds the rows of one source; false when its query failed (the error is set). The high-water bound
// is written "+id<=?" so that it stays a filter: as an index range on the row id it would walk the whole table (or
// the tenant's part of it) instead of the task's rows.

bool readTask(LedgerBuilder& ledger, qint64 taskPk, qint64 tenantId, QString* approvalRequestId)
{
    // Reads by id and tenant together, so a task of another tenant gives no row. No high-water
    // bound is needed for a single known row.
    VyrnStatement q(
        ledger.db(),
        QStringLiteral("SELECT created_at, COALESCE(updated_at, 0), COALESCE(finished_at, 0), stage, status, "
                       "COALESCE(subject, ''), file_cnt, total_size, COALESCE(src_user, ''), "
                       "COALESCE(src_node, ''), COALESCE(dst_user, ''), COALESCE(dst_node, ''), "
                       "COALESCE(approval_request_id, '') FROM task WHERE id=? AND tenant_id=? LIMIT 1"));
    q->addBindValue(taskPk);
    q->addBindValue(tenantId);
    if (!ledger.run(q, QStringLiteral("task")))
        return false;
    // A missing task row is not an error: the approval id stays empty, the approval read is
    // skipped, and the other readers still run.
    if (!q->next())
        return true;
    // Used for both entries below, so the creation entry shows the state the task has now, not the
    // one it had when created.
    const QString status = taskStatusLabel(q->value(3).toString(), q->value(4).toString());
    const QString creator = q->value(8).toString();
    *approvalRequestId = q->value(12).toString();
    EntryFields created;
    created.key = QStringLiteral("task-created");
    created.category = kUserAction;
    created.title = QStringLiteral("数据发送任务创建");
    created.status = status;
    created.time = q->value(0).toLongLong();
    created.source = QStringLiteral("task");
    // The arg() call with several values fills all places in one pass, so a subject that contains
    // "%2" stays as written. Chained calls would substitute into it.
    created.message = QStringLiteral("标题：%1，文件数：%2，总大小：%3")
                          .arg(q->value(5).toString(), QString::number(q->value(6).toLongLong()),
                               QString::number(q->value(7).toLongLong()));
    created.actor = creator;
    ledger.add(created);
    const qint64 finishedAt = q->value(2).toLongLong();
    // The query turns a null finish time into 0, so an unfinished task gets only its creation
    // entry.
    if (finishedAt > 0) {
        EntryFields finished;
        finished.key = QStringLiteral("task-finished");
        finished.category = kUserAction;
        finished.title = QStringLiteral("数据收发完成");
        finished.status = status;
        finished.time = finishedAt;
        finished.source = QStringLiteral("task");
        finished.actor = creator;
        ledger.add(finished);
    }
    return true;
}

// One entry per file of the task. The time is the finish time, or the last update when the finish
// time is null, or 0, which sorts the file to the end.
bool readFiles(LedgerBuilder& ledger, qint64 taskPk, qint64 bound)
{
    VyrnStatement q(ledger.db(),
                    QStringLiteral("SELECT file_id, name, size, status, COALESCE(finished_at, updated_at, 0), "
                                   "chunk_fin_cnt, chunk_cnt FROM task_file WHERE task_pk=? AND +id<=? "
                                   "ORDER BY id"));
    q->addBindValue(taskPk);
    q->addBindValue(bound);
    if (!ledger.run(q, QStringLiteral("task_file")))
        return false;
    while (q->next()) {
        EntryFields f;
        f.fileId = q->value(0).toString();
        f.key = QStringLiteral("file-") + f.fileId;
        f.category = kUserAction;
        f.title = QStringLiteral("文件上传记录");
        f.status = q->value(3).toString() == QLatin1String("F") ? kDone : kInProgress;
        f.time = q->value(4).toLongLong();
        f.source = QStringLiteral("task_file");
        // For a file "a.bin" with 3 of 8 chunks finished the message reads "a.bin，分片 3/8".
        f.message = QStringLiteral("%1，分片 %2/%3")
                        .arg(q->value(1).toString(), QString::number(q->value(5).toLongLong()),
                             QString::number(q->value(6).toLongLong()));
        ledger.add(f);
    }
    return true;
}

// Condenses the rows of one processing step into a single entry, so the timeline grows with the
// number of steps and not with the number of rows. The key needs no counter because the grouping
// makes each step unique.
bool readSecuritySteps(LedgerBuilder& ledger, qint64 taskPk, qint64 bound)
{
    VyrnStatement q(
        ledger.db(),
        QStringLiteral("SELECT step_key, COUNT(*), SUM(CASE WHEN status='done' THEN 1 ELSE 0 END), "
                       "SUM(CASE WHEN status='failed' THEN 1 ELSE 0 END), "
                       "SUM(CASE WHEN status='active' THEN 1 ELSE 0 END), MIN(COALESCE(started_at, updated_at, 0)), "
                       "MAX(COALESCE(finished_at, updated_at, 0)), COALESCE({group_concat(DISTINCT provider)}, ''), "
                       "COALESCE({group_concat(DISTINCT reason_code)}, '') FROM task_security_processing "
                       "WHERE task_pk=? AND +id<=? GROUP BY step_key"));
    q->addBindValue(taskPk);
    q->addBindValue(bound);
    if (!ledger.run(q, QStringLiteral("task_security_processing")))
        return false;
    while (q->next()) {
        const QString step = q->value(0).toString();
        const qint64 rows = q->value(1).toLongLong();
        const qint64 done = q->value(2).toLongLong();
        const qint64 failed = q->value(3).toLongLong();
        const qint64 active = q->value(4).toLongLong();
        const qint64 firstStarted = q->value(5).toLongLong();
        const qint64 lastFinished = q->value(6).toLongLong();
        const QString providers = q->value(7).toString();
        EntryFields f;
        f.key = QStringLiteral("security-") + step;
        // Archiving and the ledger step are the system's own work; the other steps count as
        // checks.
        f.category =
            (step == QLatin1String("archive") || step == QLatin1String("ledger")) ? kSystemOperation : kReviewCheck;
        f.title = securityStepTitle(step);
        // The worst state decides. Of five rows, one failed makes the step abnormal even if the
        // rest are done; with none failed, one active makes it in progress; with four done and one
        // in some other state it is still waiting. Only five of five done reads as completed.
        if (rows < 1)
            f.status = kNoRecord;
        else if (failed > 0)
            f.status = kAbnormal;
        else if (active > 0)
            f.status = kInProgress;
        else if (done < rows)
            f.status = QStringLiteral("待处理");
        else
            f.status = kDone;
        // The latest finish or update dates the step; the earliest start stands in only when that
        // is 0.
        f.time = lastFinished > 0 ? lastFinished : firstStarted;
        f.source = QStringLiteral("task_security_processing");
        if (!providers.isEmpty())
            f.message = QStringLiteral("处理方：%1").arg(providers);
        f.reasonCode = q->value(8).toString();
        // Tells the client how many rows the entry sums up.
        f.count = rows;
        ledger.add(f);
    }
    return true;
}

// Adds the request, its steps and its events, from three tables that each have their own
// high-water id, which is why the whole object is passed in and not one bound. Called only when
// the task names a request.
bool readApproval(LedgerBuilder& ledger, qint64 tenantId, const QString& requestId, const QJsonObject& highWaterIds)
{
    {
        VyrnStatement q(ledger.db(), QStringLiteral("SELECT approval_type, approval_scenario, status, created_at, "
                                                    "updated_at FROM approval_request WHERE tenant_id=? AND "
                                                    "request_id=? AND +id<=? LIMIT 1"));
        q->addBindValue(tenantId);
        q->addBindValue(requestId);
        q->addBindValue(ledgerHighWaterBound(highWaterIds, QStringLiteral("approvalRequestHighWaterId")));
        if (!ledger.run(q, QStringLiteral("approval_request")))
            return false;
        if (q->next()) {
            const qint64 updatedAt = q->value(4).toLongLong();
            EntryFields f;
            f.key = QStringLiteral("approval-request");
            f.category = kReviewCheck;
            f.title = QStringLiteral("人工审核记录");
            f.status = approvalStatusLabel(q->value(2).toString());
            // Dated by the last change, so a decided request is sorted by its latest update and
            // not by its creation.
            f.time = updatedAt > 0 ? updatedAt : q->value(3).toLongLong();
            f.source = QStringLiteral("approval_request");
            f.message = QStringLiteral("%1 / %2").arg(q->value(0).toString(), q->value(1).toString());
            ledger.add(f);
        }
    }
    {
        // The approver's name is the first of display, name and username snapshot that is not
        // null, and the plain reference as the last resort. COALESCE skips nulls only, so an empty
        // snapshot would be taken as it is.
        VyrnStatement q(ledger.db(),
                        QStringLiteral("SELECT level, actor_type, actor_ref, status, COALESCE(decided_at, 0), "
                                       "COALESCE(actor_display_snapshot, actor_name_snapshot, actor_username_snapshot, "
                                       "actor_ref), COALESCE(comment, '') FROM approval_step WHERE request_id=? AND "
                                       "+id<=? ORDER BY level, id"));
        q->addBindValue(requestId);
        q->addBindValue(ledgerHighWaterBound(highWaterIds, QStringLiteral("approvalStepHighWaterId")));
        if (!ledger.run(q, QStringLiteral("approval_step")))
            return false;
        while (q->next()) {
            const QString level = QString::number(q->value(0).toLongLong());
            const QString approver = q->value(5).toString();
            EntryFields f;
            // Steps of the same level share this key. If their times are equal too, the query's
            // order by id is what keeps them in sequence.
            f.key = QStringLiteral("approval-step-") + level;
            f.category = kReviewCheck;
            f.title = QStringLiteral("第 %1 级审批").arg(level);
            f.status = approvalStatusLabel(q->value(3).toString());
            // A step without a decision has time 0 and so stands after the dated entries of the
            // timeline.
            f.time = q->value(4).toLongLong();
            f.source = QStringLiteral("approval_step");
            f.message = approver;
            // The message holds the approver, so the comment given with the decision travels in
            // reasonCode as free text, not as a code.
            f.reasonCode = q->value(6).toString();
            f.actor = approver;
            ledger.add(f);
        }
    }
    // Here the actor falls back to an empty string and not to a reference, and add() then drops
    // the field.
    VyrnStatement q(
        ledger.db(),
        QStringLiteral("SELECT event_type, COALESCE(comment, ''), created_at, COALESCE(actor_display_snapshot, "
                       "actor_name_snapshot, actor_username_snapshot, '') FROM approval_event WHERE "
                       "request_id=? AND +id<=? ORDER BY created_at, id"));
    q->addBindValue(requestId);
    q->addBindValue(ledgerHighWaterBound(highWaterIds, QStringLiteral("approvalEventHighWaterId")));
    if (!ledger.run(q, QStringLiteral("approval_event")))
        return false;
    while (q->next()) {
        EntryFields f;
        f.key = numbered("approval-event-", ledger);
        f.category = kReviewCheck;
        // The event type itself is the title; there is no table of titles for approval events.
        f.title = q->value(0).toString();
        f.status = kRecorded;
        f.time = q->value(2).toLongLong();
        f.source = QStringLiteral("approval_event");
        f.message = q->value(1).toString();
        f.actor = q->value(3).toString();
        ledger.add(f);
    }
    return true;
}

// Finds the rows by tenant and the textual task id, where the file and security reads use the
// task's numeric key. The two ids must therefore belong to the same task, which the caller has to
// ensure.
bool readTaskEvents(LedgerBuilder& ledger, qint64 tenantId, const QString& taskId, qint64 bound)
{
    VyrnStatement q(ledger.db(), QStringLiteral("SELECT event_type, COALESCE(file_id, ''), COALESCE(reason_code, ''), "
                                                "COALESCE(message, ''), COALESCE(to_state, ''), created_at FROM "
                                                "task_event WHERE tenant_id=? AND task_id=? AND +id<=? ORDER BY "
                                                "created_at, id"));
    q->addBindValue(tenantId);
    q->addBindValue(taskId);
    q->addBindValue(bound);
    if (!ledger.run(q, QStringLiteral("task_event")))
        return false;
    while (q->next()) {
        const QString type = q->value(0).toString();
        const QString toState = q->value(4).toString();
        EntryFields f;
        f.key = numbered("task-event-", ledger);
        f.title = taskEventTitle(type);
        // Cache housekeeping and the cleanup event are the system's doing; the other events are
        // counted as user activity.
        f.category = (type.startsWith(QLatin1String("file.cache")) || type == QLatin1String("cleanup"))
                         ? kSystemOperation
                         : kUserAction;
        // The new state is passed in the place of the status, with no stage. "F" reads as
        // completed, "E" as abnormal and "C" as canceled, and any other state falls through to in
        // progress. An event without a new state is just recorded.
        f.status = toState.isEmpty() ? kRecorded : taskStatusLabel(QString(), toState);
        f.time = q->value(5).toLongLong();
        f.source = QStringLiteral("task_event");
        f.fileId = q->value(1).toString();
        f.message = q->value(3).toString();
        f.reasonCode = q->value(2).toString();
        ledger.add(f);
    }
    return true;
}

// One entry per archive record, bound to the tenant and the textual task id.
bool readArchive(LedgerBuilder& ledger, qint64 tenantId, const QString& taskId, qint64 bound)
{
    VyrnStatement q(ledger.db(),
                    QStringLiteral("SELECT file_id, file_name, status, COALESCE(error_code, ''), "
                                   "COALESCE(error_message, ''), COALESCE(trigger_reason, ''), created_at, "
                                   "updated_at, COALESCE(archived_at, 0) FROM file_archive_record WHERE "
                                   "tenant_id=? AND task_id=? AND +id<=? ORDER BY updated_at, id"));
    q->addBindValue(tenantId);
    q->addBindValue(taskId);
    q->addBindValue(bound);
    if (!ledger.run(q, QStringLiteral("file_archive_record")))
        return false;
    while (q->next()) {
        const QString status = q->value(2).toString();
        const QString errorCode = q->value(3).toString();
        const qint64 archivedAt = q->value(8).toLongLong();
        EntryFields f;
        f.fileId = q->value(0).toString();
        f.key = QStringLiteral("archive-") + f.fileId;
        f.category = kSystemOperation;
        f.title = QStringLiteral("归档留存记录");
        // Only the two final outcomes are named; any other status means the archiving is still
        // under way.
        f.status = status == QLatin1String("success")  ? kDone
                   : status == QLatin1String("failed") ? kAbnormal
                                                       : kInProgress;
        // The archiving time is 0 until it is set, and the last update then places the entry.
        f.time = archivedAt > 0 ? archivedAt : q->value(7).toLongLong();
        f.source = QStringLiteral("file_archive_record");
        f.message = q->value(1).toString();
        // An error code takes precedence; without one the field tells what triggered the
        // archiving.
        f.reasonCode = errorCode.isEmpty() ? q->value(5).toString() : errorCode;
        ledger.add(f);
    }
    return true;
}

// Takes the job id out of an audit row's details. Only object storage delivery events are parsed,
// which spares the JSON work for the rest. Malformed details, details that are not an object, and
// a job id that is not a string all give an empty result, so a bad row does not fail the ledger.
QString deliveryJobId(const QString& type, const QString& details)
{
    if (!type.startsWith(QLatin1String("object_storage.delivery_")))
        return QString();
    const QJsonDocument doc = QJsonDocument::fromJson(details.toUtf8());
    if (!doc.isObject())
        return QString();
    const QJsonValue job = doc.object().value(QStringLiteral("jobId"));
    return job.isString() ? job.toString() : QString();
}

// Adds the audit rows of the task. It runs last, so the numbers in its keys continue after the
// entries of all other sources.
bool readAudit(LedgerBuilder& ledger, qint64 tenantId, const QString& taskId, qint64 bound)
{
    VyrnStatement q(ledger.db(), QStringLiteral("SELECT event_type, severity, COALESCE(username, ''), "
                                                "COALESCE(source_ip, ''), COALESCE(file_id, ''), COALESCE(status, ''), "
                                                "COALESCE(error_code, ''), created_at, COALESCE(details_json, '') FROM "
                                                "audit_event WHERE tenant_id=? AND task_id=? AND +id<=? ORDER BY "
                                                "created_at, id"));
    q->addBindValue(tenantId);
    q->addBindValue(taskId);
    q->addBindValue(bound);
    if (!ledger.run(q, QStringLiteral("audit_event")))
        return false;
    while (q->next()) {
        const QString type = q->value(0).toString();
        const QString severity = q->value(1).toString();
        const QString user = q->value(2).toString();
        const QString jobId = deliveryJobId(type, q->value(8).toString());
        // Trimmed because either part may be empty: a row without a user would otherwise start
        // with a blank, and one without a source address would end with one.
        const QString summary = QStringLiteral("%1 %2").arg(user, q->value(3).toString()).trimmed();
        EntryFields f;
        f.key = numbered("audit-", ledger);
        // With summary "u1" and job "j7" the message is "u1 作业编号：j7". The second trim removes the
        // leading blank when the summary is empty.
        f.message = jobId.isEmpty() ? summary : QStringLiteral("%1 作业编号：%2").arg(summary, jobId).trimmed();
        // Either sign is enough: a row with status "failure" is abnormal at any severity, and so
        // is one of severity "error" or "critical" with any status.
        f.status = (q->value(5).toString() == QLatin1String("failure") || severity == QLatin1String("error") ||
                    severity == QLatin1String("critical"))
                       ? kAbnormal
                       : kRecorded;
        f.title = auditEventTitle(type);
        // Access to files and shares is user activity; the remaining types, logins and policy
        // changes among them, are filed under system operations.
        f.category = (type.contains(QLatin1String("download")) || type.contains(QLatin1String("preview")) ||
                      type.contains(QLatin1String("extract")))
                         ? kUserAction
                         : kSystemOperation;
        f.time = q->value(7).toLongLong();
        f.source = QStringLiteral("audit_event");
        f.fileId = q->value(4).toString();
        f.reasonCode = q->value(6).toString();
        f.actor = user;
        f.jobId = jobId;
        ledger.add(f);
    }
    return true;
}

}  // namespace

QString ledgerLocalTime(qint64 unixSeconds)
{
    // Zero stands for "no time" throughout the ledger and gives an empty text, not the start of
    // the epoch.
    if (unixSeconds <= 0)
        return QString();
    // localtime_r uses the zone read at the last tzset(); QDateTime would call tzset() (and stat the zone file) for
    // every conversion, which was a quarter of the time of an operation-log page.
    const time_t t = time_t(unixSeconds);
    struct tm local;
    if (!localtime_r(&t, &local))
        return QString();
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions. The text carries no
    // zone offset, so readers must take it as the server's local time.
    const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return n > 0 ? QString::fromLatin1(text, n) : QString();
}

// Reads one row bound from the client's object, given as a string or a number. Whatever cannot be
// read as a bound means no limit, so a missing key shows all rows; an explicit 0 is a real bound
// and lets only ids up to 0 through.
qint64 ledgerHighWaterBound(const QJsonObject& highWaterIds, const QString& key)
{
    const QJsonValue v = highWaterIds.value(key);
    // A string carries an id exactly, while a number read as a double is exact only up to 2^53.
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok, 10);
        // The whole text must be a decimal number: "12" gives 12, and "12a" gives no bound.
        return ok ? n : kNoBound;
    }
    // A missing, null or otherwise non-numeric value takes the default -1 and so ends up without a
    // bound. A fraction is cut off: 12.9 becomes 12.
    const double d = std::trunc(v.toDouble(-1));
    if (d < 0)
        return kNoBound;
    // The limit is 2^63 as a double, one more than the largest qint64. Converting a value this
    // large would be undefined behaviour, so it is caught before the cast.
    if (d >= 9223372036854775807.0)
        return kNoBound;
    return qint64(d);
}

// Returns the finished ledger, or an empty object with err set when a query fails. A task without
// any rows is no failure: it gives an empty timeline and coverage groups without records.
QJsonObject buildTaskLedger(const QSqlDatabase& db, qint64 taskPk, qint64 tenantId, const QString& taskId,
                            const QJsonObject& highWaterIds, QString* err)
{
    if (err)
        err->clear();
    LedgerBuilder ledger(db, err);
    auto bound = [&highWaterIds](const char* key) {
        return ledgerHighWaterBound(highWaterIds, QString::fromLatin1(key));
    };
    QString approvalRequestId;
    // The chain stops at the first reader that fails, so err names that reader's table. The order
    // is part of the result: readTask has to come first to supply the approval id, and the
    // sequence also decides the numbered keys and the order of the source list.
    if (!readTask(ledger, taskPk, tenantId, &approvalRequestId) ||
        !readFiles(ledger, taskPk, bound("taskFileHighWaterId")) ||
        !readSecuritySteps(ledger, taskPk, bound("securityHighWaterId")) ||
        (!approvalRequestId.isEmpty() && !readApproval(ledger, tenantId, approvalRequestId, highWaterIds)) ||
        !readTaskEvents(ledger, tenantId, taskId, bound("taskEventHighWaterId")) ||
        !readArchive(ledger, tenantId, taskId, bound("archiveHighWaterId")) ||
        !readAudit(ledger, tenantId, taskId, bound("auditHighWaterId")))
        return QJsonObject();
    return ledger.result();
}

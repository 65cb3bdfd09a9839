// The full-chain ledger of one task over fixture databases: which entries each source gives with which display
// texts, the order of the timeline, the coverage groups, the high-water bounds and the failure of one source.
// Local times are read in a fixed zone (UTC+8).
#include "admin/vyrn_task_ledger.h"
#include "task_admin_fixture.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <cstdlib>
#include <ctime>

namespace
{

using namespace admin_test;

// Sets TZ for one test and puts the previous value back.
class ZoneGuard
{
  public:
    // The old value has to be copied before setenv runs, because getenv returns a pointer into the
    // environment that a later setenv may change or invalidate.
    explicit ZoneGuard(const char* zone)
    {
        const char* old = std::getenv("TZ");
        // Keeps an unset TZ apart from one set to an empty text, since the two must be restored
        // differently.
        hadOld_ = old != nullptr;
        if (hadOld_)
            old_ = old;
        // The last argument lets setenv replace a TZ that is already there. The C library only
        // takes up the new value once tzset has run.
        setenv("TZ", zone, 1);
        tzset();
    }
    // Restores the exact earlier state: the former value if there was one, otherwise no variable
    // at all. The final tzset is needed so that later tests in the same process do not keep
    // computing in this zone.
    ~ZoneGuard()
    {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    // Decides between setenv and unsetenv in the destructor; old_ means something only when this
    // is true.
    bool hadOld_ = false;
    std::string old_;
};

// Eight hours after midnight UTC of that day. Expected texts derive from it by plain seconds, so
// kCreated + 50 reads as 16:00:50.
constexpr qint64 kCreated = 1714550400;  // 2024-05-01T16:00:00 at UTC+8

// Gives each test the seeded database of the base fixture, a fixed local zone, and readers that
// take a ledger apart by key. The tests insert rows first, build the ledger once they are all in
// place, and then compare keys or whole entries as text.
class TaskLedger : public TaskAdminTest
{
  protected:
    // Builds the ledger for the fixture's tenant. The task key and the task id are separate
    // arguments because the sources are looked up by different ones; a test may pass a key that
    // fits no row while the id still finds some.
    QJsonObject ledger(qint64 taskPk, const QString& taskId = QStringLiteral("T1"),
                       const QJsonObject& highWater = QJsonObject())
    {
        // Preset to a non-empty text so that a later check for an empty error proves the builder
        // cleared it, and not merely that nobody wrote to it.
        error = QStringLiteral("not cleared");
        return buildTaskLedger(db(), taskPk, tenant, taskId, highWater, &error);
    }
    static QJsonArray timeline(const QJsonObject& l)
    {
        return l.value(QStringLiteral("timeline")).toArray();
    }
    // The keys in timeline order, so that joining them with commas checks presence, absence and
    // order in one comparison.
    static QStringList keys(const QJsonObject& l)
    {
        QStringList out;
        for (const QJsonValue& e : timeline(l))
            out << e.toObject().value(QStringLiteral("key")).toString();
        return out;
    }
    // Returns the first entry with this key, or an empty object if there is none. A missing entry
    // therefore reads as empty strings in the comparisons that follow instead of stopping the
    // test.
    static QJsonObject entry(const QJsonObject& l, const QString& key)
    {
        for (const QJsonValue& e : timeline(l)) {
            if (e.toObject().value(QStringLiteral("key")).toString() == key)
                return e.toObject();
        }
        return QJsonObject();
    }
    // Compact JSON of an array or an object. QJsonObject keeps its members sorted by name, which
    // is why the expected texts list them alphabetically and not in the order the ledger sets
    // them. A value that is neither array nor object comes out as an empty object.
    static std::string text(const QJsonValue& v)
    {
        return QJsonDocument(v.isArray() ? QJsonDocument(v.toArray()) : QJsonDocument(v.toObject()))
            .toJson(QJsonDocument::Compact)
            .toStdString();
    }

    // POSIX zone texts count westwards, so "UTC-8" is eight hours ahead of UTC. As a member it is
    // in force before the test body starts and is undone when the fixture object is destroyed.
    ZoneGuard zone{"UTC-8"};
    QString error;
};

// With nothing but a task row, the ledger still names all five coverage groups, and only the first
// has a record. Both entries come from the one row, yet the source label appears once.
TEST_F(TaskLedger, ABareTaskGivesItsTwoEntriesAndAnEmptyChain)
{
    TaskRow row;
    row.fileCnt = 2;
    row.totalSize = 5000;
    // The blanks around the name must be gone in the "actor" of both entries.
    row.srcUser = QStringLiteral("  alice ");
    row.createdAt = kCreated;
    // A finish time is what brings in the second entry, "task-finished"; tests that leave it out
    // see only "task-created". Sixty seconds later gives 16:01:00.
    row.finishedAt = kCreated + 60;
    const QJsonObject l = ledger(task(row));
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    EXPECT_EQ(
        text(timeline(l)),
        R"([{"actor":"alice","category":"用户行为记录","key":"task-created","message":"标题：Plans，文件数：2，总大小：5000",)"
        R"("source":"task","sourceText":"任务状态","status":"已完成","time":"2024-05-01T16:00:00","title":"数据发送任务创建"},)"
        R"({"actor":"alice","category":"用户行为记录","key":"task-finished","source":"task","sourceText":"任务状态",)"
        R"("status":"已完成","time":"2024-05-01T16:01:00","title":"数据收发完成"}])");
    EXPECT_EQ(text(l.value(QStringLiteral("sources"))), R"(["任务状态"])");
    EXPECT_EQ(text(l.value(QStringLiteral("coverage"))),
              R"([{"name":"文件包与收发","sourceText":"任务状态","status":"有记录"},)"
              R"({"name":"安全处理","sourceText":"安全处理记录","status":"暂无记录"},)"
              R"({"name":"人工审核","sourceText":"审批记录","status":"暂无记录"},)"
              R"({"name":"投递与访问","sourceText":"任务事件、操作审计","status":"暂无记录"},)"
              R"({"name":"归档与清理","sourceText":"归档记录、任务事件","status":"暂无记录"}])");
}

// Status F, E, C and W each have a label of their own, while for R the stage decides: X is a
// transfer between nodes, D is delivered, and A falls to the general label for work in progress.
TEST_F(TaskLedger, TaskStatusLabels)
{
    struct Case {
        const char* stage;
        const char* status;
        const char* label;
    } cases[] = {
        {"X", "F", "已完成"},     {"X", "E", "异常"},   {"U", "C", "已取消"}, {"U", "W", "上传中"},
        {"X", "R", "跨节点传输"}, {"D", "R", "已投递"}, {"A", "R", "处理中"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + c.status);
        TaskRow row;
        // The rows of all cases pile up in one database, so each gets its own id, such as "T-XF"
        // for stage X and status F.
        row.taskId = QStringLiteral("T-%1%2").arg(QLatin1String(c.stage), QLatin1String(c.status));
        row.stage = QString::fromLatin1(c.stage);
        row.status = QString::fromLatin1(c.status);
        const QJsonObject l = ledger(task(row), row.taskId);
        EXPECT_EQ(entry(l, QStringLiteral("task-created")).value(QStringLiteral("status")).toString(),
                  QString::fromUtf8(c.label));
    }
}

// Task events, audits and archive records are found by task id and tenant, so they show up even
// when the key matches no task. The approval request is missing then, because its id is known only
// from the task row.
TEST_F(TaskLedger, AnUnknownTaskKeyStillFindsTheRowsKeptByTaskIdAndTenant)
{
    TaskRow row;
    row.approvalRequestId = QStringLiteral("AR1");
    const qint64 pk = task(row);
    seed.approvalRequest(QStringLiteral("AR1"), tenant, QStringLiteral("pending"));
    taskEvent(QStringLiteral("T1"), QStringLiteral("task.created"), kCreated);
    audit(QStringLiteral("T1"), QStringLiteral("send.add"), kCreated + 1, QStringLiteral("alice"));
    // The creation time of 1 differs from the update time on purpose. The entry sorts last, at
    // kCreated + 2, which shows that the update time is used; by its creation time it would come
    // first.
    scalar(QStringLiteral("INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_id, file_id, "
                          "file_name, src_node, archive_root, status, trigger_reason, created_at, updated_at) "
                          "VALUES('A1','corp-a',?,'T1','F1','a.bin','node-a','/a','queued','completed',1,?)"),
           {tenant, kCreated + 2});
    // Another tenant's rows of the same task id stay out.
    scalar(QStringLiteral("INSERT INTO task_event(corp_id, tenant_id, task_id, event_type, created_at) "
                          "VALUES('corp-b',?,'T1','task.created',1)"),
           {otherTenant});
    // A failed insert would otherwise surface only as a puzzling difference in the ledger, so the
    // seeding is checked before anything is read.
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();

    // No task has this key, since only one was inserted and the key lies 100 above it.
    const QJsonObject l = ledger(pk + 100);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    // The numbers in the keys are no database ids but the position at which an entry was read,
    // counted over all sources. The event is read first, the archive record second and the audit
    // third, hence "audit-3"; the archive entry takes its key from the file id.
    EXPECT_EQ(keys(l).join(QLatin1Char(',')), QStringLiteral("task-event-1,audit-3,archive-F1"));
    // Sources stand in the order they are read, with the archive before the audit, while the
    // timeline above puts the audit first by time.
    EXPECT_EQ(text(l.value(QStringLiteral("sources"))), R"(["任务事件","归档记录","操作审计"])");
    const QJsonObject archive = entry(l, QStringLiteral("archive-F1"));
    EXPECT_EQ(archive.value(QStringLiteral("status")).toString(), QStringLiteral("处理中"));
    EXPECT_EQ(archive.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("completed"));
    EXPECT_EQ(archive.value(QStringLiteral("message")).toString(), QStringLiteral("a.bin"));
    const QJsonArray coverage = l.value(QStringLiteral("coverage")).toArray();
    // The first group depends on the task row, which this key does not find, so it has no record
    // although other groups do.
    EXPECT_EQ(coverage[0].toObject().value(QStringLiteral("status")).toString(), QStringLiteral("暂无记录"));
    EXPECT_EQ(text(coverage[3]), R"({"name":"投递与访问","sourceText":"任务事件、操作审计","status":"有记录"})");
    EXPECT_EQ(text(coverage[4]), R"({"name":"归档与清理","sourceText":"归档记录、任务事件","status":"有记录"})");
    // The same task by its key adds the task and approval entries.
    EXPECT_EQ(keys(ledger(pk)).join(QLatin1Char(',')),
              QStringLiteral("task-created,task-event-3,audit-5,archive-F1,approval-request"));
}

// The bound is inclusive and applies to row ids. It may come as a number or as text, and the two
// treat negatives differently: the number -1 counts as no bound, the text "-1" is taken literally
// and lets no row through.
TEST_F(TaskLedger, HighWaterBoundsOfOneSource)
{
    const qint64 pk = task(TaskRow());
    const qint64 first = taskEvent(QStringLiteral("T1"), QStringLiteral("a"), kCreated + 1);
    taskEvent(QStringLiteral("T1"), QStringLiteral("b"), kCreated + 2);
    // For the fractional case, first + 0.9 must be cut down to the first id; rounding up would
    // give first + 1 and could let the second event in. Zero is a real bound that admits nothing,
    // unlike null, a boolean or unreadable text, which set none.
    struct Case {
        const char* name;
        QJsonValue bound;
        int events;
    } cases[] = {
        {"absent", QJsonValue(QJsonValue::Undefined), 2},
        {"an unparsable string", QJsonValue("abc"), 2},
        {"zero", QJsonValue(0), 0},
        {"a negative number", QJsonValue(-1), 2},
        {"a negative string", QJsonValue("-1"), 0},
        {"the first row's id as a string", QJsonValue(QString::number(first)), 1},
        {"the first row's id as a number", QJsonValue(double(first) + 0.9), 1},
        {"null", QJsonValue(QJsonValue::Null), 2},
        {"a boolean", QJsonValue(true), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJsonObject bounds;
        // Leaves the member out altogether for the "absent" case, which differs from the "null"
        // case, where the member exists with a null value.
        if (!c.bound.isUndefined())
            bounds.insert(QStringLiteral("taskEventHighWaterId"), c.bound);
        const QJsonObject l = ledger(pk, QStringLiteral("T1"), bounds);
        // The filter keeps keys containing this text, so the task entry is not counted.
        EXPECT_EQ(keys(l).filter(QStringLiteral("task-event-")).size(), c.events);
        EXPECT_TRUE(keys(l).contains(QStringLiteral("task-created"))) << "the task row is never bounded";
    }
}

// One approval spreads over three tables, and each takes its time from another column: the request
// from its update, the step from its decision, the event from its creation. A step not yet decided
// has no time and goes to the end, after entries that have one.
TEST_F(TaskLedger, ApprovalEntriesAndTheUndecidedStepLast)
{
    TaskRow row;
    row.approvalRequestId = QStringLiteral("AR1");
    row.createdAt = kCreated;
    const qint64 pk = task(row);
    // Created at + 5 and updated at + 50: the expected 16:00:50 shows which one counts, and it
    // also places the request after the step decided at + 40.
    scalar(QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, approval_type, target_type, "
                          "status, approval_scenario, created_at, updated_at) "
                          "VALUES('corp-a',?,'AR1','send','task','approved','send.local',?,?)"),
           {tenant, kCreated + 5, kCreated + 50});
    scalar(QStringLiteral("INSERT INTO approval_step(request_id, level, actor_ref, status, decided_at, "
                          "actor_name_snapshot, comment) VALUES('AR1',1,'u7','approved',?,'Dora','ok')"),
           {kCreated + 40});
    // Neither a decision time nor a name snapshot is stored, so the entry falls back to the actor
    // reference "u8" and an empty time.
    scalar(QStringLiteral("INSERT INTO approval_step(request_id, level, actor_ref, status) "
                          "VALUES('AR1',2,'u8','waiting')"));
    scalar(QStringLiteral("INSERT INTO approval_event(request_id, event_type, comment, created_at, "
                          "actor_display_snapshot) VALUES('AR1','approve','fine',?,'Dora D.')"),
           {kCreated + 40});
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();

    const QJsonObject l = ledger(pk);
    // Equal times go by key: "approval-event-5" before "approval-step-1".
    EXPECT_EQ(keys(l).join(QLatin1Char(',')),
              QStringLiteral("task-created,approval-event-5,approval-step-1,approval-request,approval-step-2"));
    EXPECT_EQ(text(entry(l, QStringLiteral("approval-request"))),
              R"({"category":"审核检查记录","key":"approval-request","message":"send / send.local",)"
              R"("source":"approval_request","sourceText":"审批记录","status":"已通过","time":"2024-05-01T16:00:50",)"
              R"("title":"人工审核记录"})");
    // The step's comment "ok" is carried as the reason code, while the name snapshot serves both
    // as actor and as message.
    EXPECT_EQ(text(entry(l, QStringLiteral("approval-step-1"))),
              R"({"actor":"Dora","category":"审核检查记录","key":"approval-step-1","message":"Dora","reasonCode":"ok",)"
              R"("source":"approval_step","sourceText":"审批记录","status":"已通过","time":"2024-05-01T16:00:40",)"
              R"("title":"第 1 级审批"})");
    const QJsonObject undecided = entry(l, QStringLiteral("approval-step-2"));
    EXPECT_EQ(undecided.value(QStringLiteral("time")).toString(), QString());
    EXPECT_EQ(undecided.value(QStringLiteral("status")).toString(), QStringLiteral("待审批"));
    EXPECT_EQ(undecided.value(QStringLiteral("actor")).toString(), QStringLiteral("u8")) << "actor_ref as last name";
    EXPECT_EQ(entry(l, QStringLiteral("approval-event-5")).value(QStringLiteral("actor")).toString(),
              QStringLiteral("Dora D."));
    // One label per table read with records, so the same approval text stands three times. The
    // coverage group below names it once.
    EXPECT_EQ(text(l.value(QStringLiteral("sources"))), R"(["任务状态","审批记录","审批记录","审批记录"])");
    EXPECT_EQ(l.value(QStringLiteral("coverage")).toArray()[2].toObject().value(QStringLiteral("sourceText")),
              QStringLiteral("审批记录"));
}

// Processing rows are stored per file and step, but the ledger shows one entry per step, with the
// state, time, providers and reasons of its rows drawn together.
TEST_F(TaskLedger, SecurityStepGroups)
{
    const qint64 pk = task(TaskRow());
    // A default QVariant is bound as NULL, so a call that leaves out provider, reason or finish
    // time stores none. Start and update times are fixed at + 10 and + 20 so that the entry's time
    // tells which column it came from.
    auto step = [&](int filePk, const char* key, const char* status, const QVariant& provider = QVariant(),
                    const QVariant& reason = QVariant(), const QVariant& finished = QVariant()) {
        scalar(QStringLiteral("INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, provider, "
                              "reason_code, started_at, finished_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?)"),
               {pk, filePk, QString::fromLatin1(key), QString::fromLatin1(status), provider, reason, kCreated + 10,
                finished, kCreated + 20});
    };
    step(1, "hash", "done", QStringLiteral("openssl"), QVariant(), kCreated + 30);
    step(2, "hash", "done", QStringLiteral("openssl"), QVariant(), kCreated + 35);
    // One file still active and one failed: the failure outweighs the work in progress, and the
    // whole step reads as abnormal.
    step(1, "virus", "active", QStringLiteral("clamd"));
    step(2, "virus", "failed", QStringLiteral("clamd"), QStringLiteral("virus_found"));
    // Two different stored states, "waiting" and "history_pending", end in the same pending label.
    step(1, "sanitize", "waiting");
    step(2, "sanitize", "history_pending");
    step(1, "crypto", "active");
    step(1, "archive", "done");
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();

    const QJsonObject l = ledger(pk);
    struct Case {
        const char* key;
        const char* status;
        const char* title;
        const char* category;
    } cases[] = {
        {"security-hash", "已完成", "哈希校验记录", "审核检查记录"},
        {"security-virus", "异常", "病毒查杀记录", "审核检查记录"},
        {"security-sanitize", "待处理", "脱敏核验记录", "审核检查记录"},
        {"security-crypto", "处理中", "量子加密记录", "审核检查记录"},
        {"security-archive", "已完成", "归档记录", "系统操作记录"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const QJsonObject e = entry(l, QString::fromLatin1(c.key));
        EXPECT_EQ(e.value(QStringLiteral("status")).toString(), QString::fromUtf8(c.status));
        EXPECT_EQ(e.value(QStringLiteral("title")).toString(), QString::fromUtf8(c.title));
        EXPECT_EQ(e.value(QStringLiteral("category")).toString(), QString::fromUtf8(c.category));
    }
    // Summaries: the latest finish (else the earliest start), the distinct providers, the reasons and the count.
    EXPECT_EQ(text(entry(l, QStringLiteral("security-hash"))),
              R"({"category":"审核检查记录","count":2,"key":"security-hash","message":"处理方：openssl",)"
              R"("source":"task_security_processing","sourceText":"安全处理记录","status":"已完成",)"
              R"("time":"2024-05-01T16:00:35","title":"哈希校验记录"})");
    // Neither virus row has a finish time. The expected 16:00:20 is the seeded update time,
    // kCreated + 20, and not the start at 16:00:10.
    const QJsonObject virus = entry(l, QStringLiteral("security-virus"));
    EXPECT_EQ(virus.value(QStringLiteral("reasonCode")).toString(), QStringLiteral("virus_found"));
    EXPECT_EQ(virus.value(QStringLiteral("time")).toString(), QStringLiteral("2024-05-01T16:00:20"))
        << "unfinished rows count with their update time";
    // The message is built from the providers, and the crypto row has none, so the member is left
    // out rather than given as an empty text.
    EXPECT_FALSE(entry(l, QStringLiteral("security-crypto")).contains(QStringLiteral("message")));
}

// Shows how a stored type, severity, user, address and details become an entry. Known types get a
// title, unknown ones keep their raw name; "error" and "critical" read as abnormal while "warning"
// does not; details that are no JSON are passed over without failing the ledger.
TEST_F(TaskLedger, AuditAndTaskEventTexts)
{
    const qint64 pk = task(TaskRow());
    struct AuditCase {
        const char* type;
        QVariant user;
        QVariant ip;
        const char* details;
        const char* severity;
        const char* expected;  // the entry without key, source, sourceText and time
    } audits[] = {
        {"object_storage.delivery_failed", QStringLiteral("u"), QStringLiteral("1.2.3.4"), R"({"jobId":"J1"})", "info",
         R"({"actor":"u","category":"系统操作记录","jobId":"J1","message":"u 1.2.3.4 作业编号：J1","status":"已记录",)"
         R"("title":"object_storage.delivery_failed"})"},
        {"download.denied", QStringLiteral("u"), QVariant(), "{}", "warning",
         R"({"actor":"u","category":"用户行为记录","message":"u","status":"已记录","title":"下载拒绝记录"})"},
        {"file.download", QVariant(), QVariant(), "{}", "error",
         R"({"category":"用户行为记录","status":"异常","title":"下载授权记录"})"},
        {"object_storage.delivery_started", QVariant(), QVariant(), "not json", "info",
         R"({"category":"系统操作记录","status":"已记录","title":"object_storage.delivery_started"})"},
        {"share.extract", QVariant(), QStringLiteral("10.0.0.1"), "{}", "critical",
         R"({"category":"用户行为记录","message":"10.0.0.1","status":"异常","title":"分享访问记录"})"},
        {"auth.login", QVariant(), QVariant(), "{}", "info",
         R"({"category":"系统操作记录","status":"已记录","title":"登录注销记录"})"},
        {"file.preview", QVariant(), QVariant(), "{}", "info",
         R"({"category":"用户行为记录","status":"已记录","title":"预览访问记录"})"},
        {"file.policy.change", QVariant(), QVariant(), "{}", "info",
         R"({"category":"系统操作记录","status":"已记录","title":"文件策略记录"})"},
    };
    qint64 t = kCreated;
    // Raising the time before each insert gives every audit a second of its own. Timeline order
    // then equals table order, which the comparison by index below relies on.
    for (const AuditCase& c : audits)
        audit(QStringLiteral("T1"), QString::fromLatin1(c.type), ++t, c.user, c.ip, QString::fromLatin1(c.details),
              QString::fromLatin1(c.severity));
    taskEvent(QStringLiteral("T1"), QStringLiteral("file.cache.upload_cleanup"), kCreated);
    taskEvent(QStringLiteral("T1"), QStringLiteral("task.state"), kCreated, QStringLiteral("E"));
    taskEvent(QStringLiteral("T1"), QStringLiteral("cleanup"), kCreated, QStringLiteral("W"));
    // An empty event type has nothing to show as a title, so the general event title is expected.
    taskEvent(QStringLiteral("T1"), QStringLiteral(""), kCreated);

    const QJsonObject l = ledger(pk);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    int index = 0;
    for (const QJsonValue& v : timeline(l)) {
        QJsonObject e = v.toObject();
        if (e.value(QStringLiteral("source")).toString() != QLatin1String("audit_event"))
            continue;
        // These members depend on position, table and time rather than on the case, so they are
        // dropped before the rest is compared as a whole.
        for (const char* member : {"key", "source", "sourceText", "time"})
            e.remove(QString::fromLatin1(member));
        // Stops before the array would be read past its end if the ledger held more audits than
        // were inserted; the check after the loop catches fewer.
        ASSERT_LT(index, int(std::size(audits)));
        EXPECT_EQ(text(e), audits[index].expected) << audits[index].type;
        ++index;
    }
    EXPECT_EQ(index, int(std::size(audits)));

    // The task's own entry takes number 1, so the four events are 2 to 5 in the order of their
    // inserts.
    struct EventCase {
        const char* key;
        const char* title;
        const char* category;
        const char* status;
    } events[] = {
        {"task-event-2", "上传缓存清理记录", "系统操作记录", "已记录"},
        {"task-event-3", "task.state", "用户行为记录", "异常"},
        {"task-event-4", "取消任务清理记录", "系统操作记录", "处理中"},
        {"task-event-5", "任务事件记录", "用户行为记录", "已记录"},
    };
    for (const EventCase& c : events) {
        SCOPED_TRACE(c.key);
        const QJsonObject e = entry(l, QString::fromLatin1(c.key));
        EXPECT_EQ(e.value(QStringLiteral("title")).toString(), QString::fromUtf8(c.title));
        EXPECT_EQ(e.value(QStringLiteral("category")).toString(), QString::fromUtf8(c.category));
        EXPECT_EQ(e.value(QStringLiteral("status")).toString(), QString::fromUtf8(c.status));
    }
}

// Keys are compared as plain text and not by the number in them: "task-event-10" comes before
// "task-event-3" because "1" is less than "3".
TEST_F(TaskLedger, OrderByTimeThenKeyCodeUnitByCodeUnit)
{
    TaskRow row;
    row.createdAt = kCreated;
    const qint64 pk = task(row);
    FileRow f;
    f.fileId = QStringLiteral("F9");
    f.updatedAt = kCreated;  // the same second as the task's creation
    file(pk, f);
    // Ten events are needed to reach two-digit numbers. With the task as 1 and the file as 2, they
    // become 3 to 12, all in the same second.
    for (int i = 0; i < 10; ++i)
        taskEvent(QStringLiteral("T1"), QStringLiteral("e"), kCreated + 100);
    // Read in time order: the untimed one is numbered first and sorts last.
    audit(QStringLiteral("T1"), QStringLiteral("early"), kCreated - 1);
    // A stored time of 0 means no time. The audit query reads it first, as number 13 before
    // "early" as 14, but in the timeline it goes last.
    audit(QStringLiteral("T1"), QStringLiteral("untimed"), 0);

    const QStringList order = keys(ledger(pk));
    EXPECT_EQ(order.join(QLatin1Char(',')),
              QStringLiteral("audit-14,file-F9,task-created,task-event-10,task-event-11,task-event-12,task-event-3,"
                             "task-event-4,task-event-5,task-event-6,task-event-7,task-event-8,task-event-9,audit-13"));
}

// The task and its event can still be read, yet none of it may be returned once a later source
// fails; a caller could not tell such a part from a complete ledger.
TEST_F(TaskLedger, AFailingSourceGivesTheErrorAndNoPartialLedger)
{
    const qint64 pk = task(TaskRow());
    taskEvent(QStringLiteral("T1"), QStringLiteral("e"), kCreated);
    // Renaming the table makes just this one statement fail and leaves the other sources intact.
    scalar(QStringLiteral("ALTER TABLE file_archive_record RENAME TO file_archive_record_gone"));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    const QJsonObject l = ledger(pk);
    EXPECT_TRUE(l.isEmpty());
    EXPECT_TRUE(error.startsWith(QStringLiteral("operation_log_chain_query_failed:file_archive_record:")))
        << error.toStdString();
    EXPECT_GT(error.size(), int(strlen("operation_log_chain_query_failed:file_archive_record:")))
        << "the database's text follows";
}

}  // namespace

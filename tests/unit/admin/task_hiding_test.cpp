// Hiding a task from one user's outbound or inbound list, the node-transfer request that cannot be hidden, and the
// tenant administrator's search over the files of the tenant's tasks, on a real project-schema database.
#include "task_admin_fixture.h"

#include <gtest/gtest.h>

#include <QJsonArray>

namespace
{

using namespace admin_test;

// A null reference leaves taskId out of the body altogether, which is the "no reference" case. The
// same key carries either a task id or a display number.
QJsonObject hideBody(const char* reference)
{
    QJsonObject body{{"corpId", "corp-a"}};
    if (reference)
        body.insert(QStringLiteral("taskId"), QString::fromLatin1(reference));
    return body;
}

// Adds the two tools the hiding tests work with: a call for one side of the list, and a count of
// visibility rows that shows whether the call wrote something.
class TaskHiding : public TaskAdminTest
{
  protected:
    // Calls taskDelete directly because it takes the side as an extra argument. The status starts
    // at 200, so a call that succeeds without setting it reads as a success. The service is built
    // anew for each call and holds nothing over from the one before.
    Result hide(const AuthUser& caller, const QJsonObject& body, const char* side)
    {
        Result r;
        r.status = 200;
        VyrnAdminService service(config, db());
        r.data = service.taskDelete(caller, body, QString::fromLatin1(side), &r.err, &r.status);
        return r;
    }
    // Counts rows whatever their visible flag, so a write that leaves the task visible would be
    // noticed too.
    qint64 hiddenRows()
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM task_user_visibility"));
    }
};

// Each task differs from the default in the one or two fields that decide its case, so a wrong
// answer points to a single rule.
TEST_F(TaskHiding, WhoMayHideWhichTaskFromWhichList)
{
    task(TaskRow());
    // Everything but the status and the names is as in T1, so the 409 comes from the unfinished
    // state alone.
    TaskRow running;
    running.taskId = QStringLiteral("T-RUN");
    running.displayNo = QStringLiteral("000002");
    running.status = QStringLiteral("R");
    task(running);
    // Held by node-b through local_node. alice is its creator, so the 404 shows that the node is
    // part of the lookup: the task is not found, rather than found and forbidden.
    TaskRow foreignNode;
    foreignNode.displayNo = QStringLiteral("000003");
    foreignNode.taskId = QStringLiteral("T-FOREIGN");
    foreignNode.localNode = QStringLiteral("node-b");
    task(foreignNode);
    // Sent to bob of this node, with no recipient row: bob is its addressee here.
    TaskRow toBob;
    toBob.displayNo = QStringLiteral("000004");
    toBob.taskId = QStringLiteral("T-BOB");
    toBob.dstNode = QStringLiteral("node-a");
    task(toBob);
    // Sent to carol of node-b: the local carol is not its recipient.
    TaskRow toRemoteCarol;
    toRemoteCarol.displayNo = QStringLiteral("000005");
    toRemoteCarol.taskId = QStringLiteral("T-CAROL");
    toRemoteCarol.dstUser = QStringLiteral("carol");
    toRemoteCarol.dstNode = QStringLiteral("node-b");
    task(toRemoteCarol);
    // A recipient row of this node counts whatever the task's own addressee.
    TaskRow listed;
    // Its status is C, not F, and hiding it succeeds, so F is not the only state that allows it.
    listed.displayNo = QStringLiteral("000006");
    listed.taskId = QStringLiteral("T-LISTED");
    listed.status = QStringLiteral("C");
    listed.dstUser = QStringLiteral("someone");
    // task() returns the key that recipient() needs. Since dst_user is "someone", the recipient
    // row is the one thing that can let carol in.
    recipient(task(listed), QStringLiteral("T-LISTED"), QStringLiteral("carol"), QStringLiteral("node-a"));

    // The side is given as "send" or "recv" and stored as "sender" or "receiver". For send the
    // caller must be the creator; for recv the caller must be named by a recipient row or be the
    // addressee on this node.
    struct Case {
        const char* name;
        AuthUser caller;
        const char* reference;
        const char* side;
        const char* code;  // empty: hidden
        int status;
    } cases[] = {
        {"the creator hides a finished task", user(alice, "alice"), "T1", "send", "", 200},
        {"by its display number", user(alice, "alice"), "000001", "send", "", 200},
        {"a running task", user(alice, "alice"), "T-RUN", "send", "state_conflict", 409},
        {"not the creator", user(bob, "bob"), "T1", "send", "forbidden", 403},
        {"the addressee of this node without a recipient row", user(bob, "bob"), "T-BOB", "recv", "", 200},
        {"a namesake of another node's addressee", user(carol, "carol"), "T-CAROL", "recv", "forbidden", 403},
        {"a recipient row of this node", user(carol, "carol"), "T-LISTED", "recv", "", 200},
        {"neither creator nor recipient", user(carol, "carol"), "T-BOB", "recv", "forbidden", 403},
        {"a task of another node", user(alice, "alice"), "T-FOREIGN", "send", "not_found", 404},
        {"an unknown reference", user(alice, "alice"), "nope", "send", "not_found", 404},
        {"no reference", user(alice, "alice"), nullptr, "send", "bad_task_delete_request", 400},
        {"a caller without a tenant", user(0, "x"), "T1", "send", "missing_tenant_id", 403},
    };
    // Index 11 is the last row, the caller without a tenant; user() fills the tenant in, so it is
    // cleared here. A row added above it shifts the index.
    cases[11].caller.tenantId = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case because the hides that succeed add up. A refusal is judged by
        // the difference, not by an empty table.
        const qint64 before = hiddenRows();
        const Result r = hide(c.caller, hideBody(c.reference), c.side);
        EXPECT_EQ(r.err, QString::fromLatin1(c.code));
        EXPECT_EQ(r.status, c.status);
        if (*c.code) {
            EXPECT_TRUE(r.data.isEmpty());
            EXPECT_EQ(hiddenRows(), before) << "a refusal writes nothing";
        }
    }
    // Exactly the allowed hides are rows, on their side and user.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_user_visibility WHERE visible=0")), 3);
    // Four cases succeed but leave three rows, because T1 was hidden by its id and again by its
    // display number, and both calls go to the same row. The other two rows are bob's for T-BOB
    // and carol's for T-LISTED.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_user_visibility v JOIN task t ON t.id=v.task_pk "
                                   "WHERE t.task_id='T1' AND v.user_id=? AND v.side='sender'"),
                    {alice}),
              1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_user_visibility v JOIN task t ON t.id=v.task_pk "
                                   "WHERE t.task_id='T-BOB' AND v.user_id=? AND v.side='receiver'"),
                    {bob}),
              1);
}

TEST_F(TaskHiding, HidingAnswersTheTaskAndRefreshesItsRowOnTheDatabaseClock)
{
    const qint64 pk = task(TaskRow());
    const Result first = hide(user(alice, "alice"), hideBody("000001"), "send");
    ASSERT_TRUE(first.err.isEmpty()) << first.err.toStdString();
    // The request used the display number, but the answer gives the task id, so a client learns
    // which task was meant. The status is the task's own F, which hiding does not change.
    EXPECT_EQ(compact(first.data), R"({"removed":true,"side":"send","status":"F","taskId":"T1"})");
    // Joins the columns into one string so that a single scalar can check them. The last part is 1
    // when removed_at is at most five seconds behind SQLite's own clock, which leaves room for a
    // slow run.
    const QString row = QStringLiteral("SELECT corp_id || '|' || tenant_id || '|' || visible || '|' || "
                                       "(removed_at >= strftime('%s','now') - 5) FROM task_user_visibility "
                                       "WHERE task_pk=?");
    // With tenant id 1, for instance, the expected string is "corp-a|1|0|1": corp, tenant, not
    // visible, and a fresh time.
    EXPECT_EQ(scalar(row, {pk}).toString(), QStringLiteral("corp-a|%1|0|1").arg(tenant));

    // Hiding again succeeds and moves both times forward.
    scalar(QStringLiteral("UPDATE task_user_visibility SET updated_at=1, removed_at=1, visible=1"));
    // Both times were set back to 1 and the row made visible, so the second call has a change to
    // show. Without that, two calls within the same second could leave equal times and prove
    // nothing. It uses the task id this time and must reach the same row.
    const Result again = hide(user(alice, "alice"), hideBody("T1"), "send");
    EXPECT_TRUE(again.err.isEmpty());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_user_visibility WHERE task_pk=? AND visible=0 AND "
                                   "updated_at>1 AND removed_at>1"),
                    {pk}),
              1);
    // The second hide updates the existing row; a new insert would make this 2.
    EXPECT_EQ(hiddenRows(), 1);
}

TEST_F(TaskHiding, SeveralMatchesTakeTheNewestTask)
{
    task(TaskRow());
    // Differs from the first task in its id only. Even created_at is equal, so the later insert,
    // with the higher key, has to decide. Both tasks are finished and belong to alice, so hiding
    // either would be allowed and the stored key alone shows the choice.
    TaskRow newer;
    newer.taskId = QStringLiteral("T2");  // its display number repeats the first task's
    const qint64 newest = task(newer);
    EXPECT_TRUE(hide(user(alice, "alice"), hideBody("000001"), "send").err.isEmpty());
    // Needs no WHERE, because a single hide has been made and the table holds one row.
    EXPECT_EQ(scalar(QStringLiteral("SELECT task_pk FROM task_user_visibility")).toLongLong(), newest);
}

TEST_F(TaskHiding, NodeTransferRequestsAreFoundButNeverHidden)
{
    TaskRow xfer;
    xfer.taskId = QStringLiteral("T-X");
    xfer.stage = QStringLiteral("X");
    xfer.status = QStringLiteral("R");  // even unfinished: the side is refused before the state is looked at
    task(xfer);
    task(TaskRow());  // not in the transfer stage

    // T1 exists and belongs to alice, yet gives the same 404 as an unknown reference: xferDel
    // looks only among tasks in stage X. For T-X the 409 tells the caller that the task was found
    // but has no list side to be hidden from.
    struct Case {
        const char* reference;
        const char* code;
        int status;
    } cases[] = {
        {"T-X", "task_list_side_unsupported", 409},
        {"T1", "not_found", 404},
        {"unknown", "not_found", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reference);
        const Result r = run(&VyrnAdminService::xferDel, user(alice, "alice"), hideBody(c.reference));
        EXPECT_EQ(r.err, QString::fromLatin1(c.code));
        EXPECT_EQ(r.status, c.status);
    }
    // Checked after the loop, so it covers the refused transfer request as well as the two failed
    // lookups.
    EXPECT_EQ(hiddenRows(), 0);
}

TEST_F(TaskHiding, StatementFailuresAreReportedAndRollBack)
{
    task(TaskRow());
    // The trigger makes just the insert fail, after the lookups have succeeded. In SQLite, ABORT
    // undoes the statement but keeps the transaction open, so the service has to roll back itself;
    // the second call below would show it if it did not.
    scalar(QStringLiteral("CREATE TRIGGER refuse_hide BEFORE INSERT ON task_user_visibility BEGIN "
                          "SELECT RAISE(ABORT, 'disk says no'); END"));
    Result r = hide(user(alice, "alice"), hideBody("T1"), "send");
    EXPECT_EQ(r.status, 500);
    // The code is a fixed prefix followed by the database's own message, so the test compares the
    // prefix and then looks for the trigger's text.
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("task_visibility_remove_failed:"))) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("disk says no")));
    EXPECT_EQ(hiddenRows(), 0);
    // The failed call left no transaction open: the next one begins its own and commits.
    scalar(QStringLiteral("DROP TRIGGER refuse_hide"));
    r = hide(user(alice, "alice"), hideBody("T1"), "send");
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(hiddenRows(), 1);

    // Breaks the recipient lookup instead of the write. It comes last because the table is not
    // renamed back.
    scalar(QStringLiteral("ALTER TABLE task_recipient RENAME TO task_recipient_gone"));
    // A failed lookup must not pass for "no recipient row": that would turn a database error into
    // a 403, or into a decision made from the task's addressee alone.
    r = hide(user(bob, "bob"), hideBody("T1"), "recv");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("task_delete_recipient_lookup_failed:"))) << r.err.toStdString();
}

// ---- File search

class FileSearch : public TaskAdminTest
{
};

// The creation times are 100, 300 and 200 for F1, F2 and F3, so newest first gives F2,F3,F1.
// Insertion order, forwards or backwards, would give another list.
TEST_F(FileSearch, ListsTheTenantsFilesNewestFirstMatchingKwLiterally)
{
    TaskRow older;
    older.subject = QStringLiteral("Quarterly");
    const qint64 t1 = task(older);
    FileRow a;
    a.fileId = QStringLiteral("F1");
    a.name = QStringLiteral("report_2024.pdf");
    a.createdAt = 100;
    file(t1, a);
    // Its name differs from F1's only in "-" for "_". If "_" worked as the LIKE wildcard, the
    // keyword "t_2" would find this file too.
    FileRow b;
    b.fileId = QStringLiteral("F2");
    b.name = QStringLiteral("report-2024.pdf");
    b.createdAt = 300;
    file(t1, b);
    // The subject contains "report" while the file is named image.png, so a search for "report"
    // finds F3 through the task's subject and not its name.
    TaskRow newer;
    newer.taskId = QStringLiteral("T2");
    newer.displayNo = QStringLiteral("000002");
    newer.subject = QStringLiteral("The report");
    newer.dstNode = QStringLiteral("node-b");
    const qint64 t2 = task(newer);
    FileRow c;
    c.fileId = QStringLiteral("F3");
    c.name = QStringLiteral("image.png");
    c.createdAt = 200;
    file(t2, c);
    // Its file matches "report" and has the newest time of the four, so if the tenant filter
    // failed, F4 would stand first in the result.
    TaskRow foreign;
    foreign.taskId = QStringLiteral("T3");
    foreign.corpId = QStringLiteral("corp-b");
    FileRow d;
    d.fileId = QStringLiteral("F4");
    d.name = QStringLiteral("report.pdf");
    file(task(foreign), d);

    // total counts the matches over all pages: page index 1 with 2 rows a page leaves F1 alone in
    // the list, with total still 3, so the index starts at 0. The "keyword" row shows that this
    // search reads kw and ignores the other key, although the target directory search accepts
    // keyword.
    struct Case {
        const char* name;
        QJsonObject body;
        const char* fileIds;
        int total;
    } cases[] = {
        {"everything of the tenant", {{"corpId", "corp-a"}}, "F2,F3,F1", 3},
        {"name or subject", {{"corpId", "corp-a"}, {"kw", "report"}}, "F2,F3,F1", 3},
        {"an underscore is literal", {{"corpId", "corp-a"}, {"kw", "t_2"}}, "F1", 1},
        {"file id", {{"corpId", "corp-a"}, {"kw", "F3"}}, "F3", 1},
        {"no keyword fallback", {{"corpId", "corp-a"}, {"keyword", "image"}}, "F2,F3,F1", 3},
        {"paging", {{"corpId", "corp-a"}, {"pageIdx", 1}, {"pageRow", 2}}, "F1", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(&VyrnAdminService::fileSrh, adminCaller(), c.body);
        // Fatal, so that an error is reported with its code and not as a confusing mismatch of
        // file lists.
        ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
        QStringList ids;
        // Collects the ids in the order received, so the joined string checks order and content at
        // once.
        for (const QJsonValue& row : r.data.value(QStringLiteral("rows")).toArray())
            ids << row.toObject().value(QStringLiteral("fileId")).toString();
        EXPECT_EQ(ids.join(QLatin1Char(',')), QString::fromLatin1(c.fileIds));
        EXPECT_EQ(r.data.value(QStringLiteral("total")).toInt(), c.total);
    }
    // Checks one whole row. id repeats the file id and is not the database key, and displayNo,
    // subject and the two nodes come from the task the file belongs to.
    const Result all = run(&VyrnAdminService::fileSrh, adminCaller(), json(R"({"corpId":"corp-a","kw":"image"})"));
    EXPECT_EQ(compact(all.data.value(QStringLiteral("rows")).toArray().at(0).toObject()),
              R"({"displayNo":"000002","dstNode":"node-b","fileId":"F3","id":"F3","name":"image.png","size":100,)"
              R"("srcNode":"node-a","status":"F","subject":"The report","taskId":"T2"})");
}

// Each row breaks one rule in an otherwise valid request. The caller without a corp shows a
// difference from the target directory search, where a tenant user may leave corpId out; here even
// the tenant's administrator has to send it.
TEST_F(FileSearch, RefusalsAndFailures)
{
    AuthUser platform = platformAdmin();  // passes the administrator check, but has no tenant of its own
    struct Case {
        const char* name;
        AuthUser caller;
        QJsonObject body;
        const char* code;
        int status;
    } cases[] = {
        {"a plain user", user(alice, "alice"), {{"corpId", "corp-a"}}, "permission_denied", 403},
        {"another corp", adminCaller(), {{"corpId", "corp-b"}}, "forbidden", 403},
        {"no corp", adminCaller(), {}, "missing_corp_id", 400},
        {"the platform administrator", platform, {{"corpId", "corp-a"}}, "missing_tenant_id", 403},
        {"bad page index", adminCaller(), {{"corpId", "corp-a"}, {"pageIdx", -1}}, "bad_page_idx", 400},
        {"bad page size", adminCaller(), {{"corpId", "corp-a"}, {"pageRow", 501}}, "bad_page_row", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(&VyrnAdminService::fileSrh, c.caller, c.body);
        EXPECT_EQ(r.err, QString::fromLatin1(c.code));
        EXPECT_EQ(r.status, c.status);
    }
    // Renaming the table makes the queries fail in SQLite itself. It is done after the loop
    // because it is not undone.
    scalar(QStringLiteral("ALTER TABLE task_file RENAME TO task_file_gone"));
    const Result r = run(&VyrnAdminService::fileSrh, adminCaller(), json(R"({"corpId":"corp-a"})"));
    EXPECT_EQ(r.status, 500);
    // The prefix names the counting query, so the count runs before the rows are read and is the
    // first to meet the missing table.
    EXPECT_TRUE(r.err.startsWith(QStringLiteral("file_count_failed:"))) << r.err.toStdString();
}

}  // namespace

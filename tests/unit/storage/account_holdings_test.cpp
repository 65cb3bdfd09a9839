/*
 * Exercises the account quota code against a SQLite database: tests insert references, files,
 * tasks and reservations as rows, run a reconciliation through quota(), and read the resulting
 * rows back with SQL. Content references that count as backing become one holding per user and
 * object, and the sizes of active holdings add up to the used bytes. Reservations tied to a task
 * shrink as its files turn into holdings. Changes to source rows show up in the quota tables after
 * the next reconciliation, so the order of a test is change, reconcile, check. Later tests cover
 * query plans, the maintenance run and cascading deletes.
 */
#include "account_quota_fixture.h"

#include "core/vyrn_common.h"
#include "storage/vyrn_account_storage_internal.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

namespace account_holdings_test {

namespace {

// Whole seconds, read before the call under test. A row whose expires_at is this value is
// therefore already due when reconciliation runs, while the tests use a margin of 600 seconds for
// rows that must still be valid.
qint64 nowSecs()
{
    return QDateTime::currentSecsSinceEpoch();
}

// Adds to the quota fixture what these tests share: reconciling the fixture's tenant, reading a
// holding as one string, and reading query plans. The task tests below derive from it as well.
class HoldingsTest : public QuotaTest {
protected:
    // Works on the fixture's tenant; tests with a second tenant call quota() directly for that
    // one. A failure is recorded with its error text but does not stop the test, and the text is
    // copied to err on success as well as on failure.
    bool reconcile(QString* err = nullptr)
    {
        QString e;
        const bool ok = quota().reconcileTenant(tenantId, &e);
        if (err)
            *err = e;
        EXPECT_TRUE(ok) << e.toStdString();
        return ok;
    }
    // "state/size/summary" of the user's holding of the object, empty when none.
    QString holding(qint64 user, qint64 object)
    {
        // One string lets a test compare state, size and summary in a single check. A missing row
        // gives a null value, which becomes an empty string and compares equal to QString(). In
        // SQL a NULL in one of the columns would make the whole concatenation NULL, so that would
        // read as no holding too.
        return value(QStringLiteral("SELECT state || '/' || logical_size || '/' || source_summary_json FROM "
                                    "account_content_holding WHERE user_id=? AND content_object_id=?"),
                     {user, object})
            .toString();
    }
    // Takes a complete statement without placeholders, because it is executed without binding.
    // SQLite describes the steps and does not run the statement.
    QStringList plan(const QString& sql)
    {
        QStringList out;
        QSqlQuery q(conn());
        // On failure the returned list is empty, and a loop over it would check nothing. The
        // failure recorded here is what keeps such a test from passing.
        if (!q.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + sql)) {
            ADD_FAILURE() << q.lastError().text().toStdString();
            return out;
        }
        // Column 3 of EXPLAIN QUERY PLAN is the readable detail text, such as a SEARCH or SCAN
        // step with the index it uses.
        while (q.next())
            out << q.value(3).toString();
        return out;
    }
    // The plan of a statement with every placeholder bound to 1.
    QStringList planBound(const QString& sql)
    {
        QStringList out;
        QSqlQuery q(conn());
        if (!q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql)) {
            ADD_FAILURE() << q.lastError().text().toStdString();
            return out;
        }
        // Binds one value per question mark in the text, so a question mark inside a string
        // literal or a comment of the statement would add one bind too many. The value 1 does not
        // need to match a row, since no data is read.
        for (int i = 0; i < sql.count(QLatin1Char('?')); ++i)
            q.addBindValue(1);
        if (!q.exec()) {
            ADD_FAILURE() << q.lastError().text().toStdString();
            return out;
        }
        while (q.next())
            out << q.value(3).toString();
        return out;
    }
};

// Which references back a holding of their owner.
TEST_F(HoldingsTest, TheBackingRule)
{
    // Sender and receiver references depend on the status of their file, so the table needs one
    // finished file (F) and one still in upload (W).
    const qint64 task = addTask();
    const qint64 finished = addFile(task, {{QStringLiteral("status"), QStringLiteral("F")}});
    const qint64 uploading = addFile(task, {{QStringLiteral("status"), QStringLiteral("W")}});
    // One row per situation. The fields are laid over the reference's defaults, and backs says
    // whether a holding must exist after reconciliation. The expiry pair fixes the boundary:
    // expires_at equal to the current second no longer backs, 600 seconds ahead still does.
    const struct {
        const char* what;
        const char* type;
        QVariantMap fields;
        const char* libraryStatus;  // a library entry of the owner with the reference's key, when set
        bool backs;
    } cases[] = {
        {"approval", "approval", {}, nullptr, true},
        {"sender of a finished file", "sender", {{QStringLiteral("file_pk"), finished}}, nullptr, true},
        {"receiver of a finished file", "receiver", {{QStringLiteral("file_pk"), finished}}, nullptr, true},
        {"sender of a file in upload", "sender", {{QStringLiteral("file_pk"), uploading}}, nullptr, false},
        {"library entry ready", "library", {}, "ready", true},
        {"library entry not ready", "library", {}, "uploading", false},
        {"library without entry", "library", {}, nullptr, false},
        {"inactive", "approval", {{QStringLiteral("active"), 0}}, nullptr, false},
        {"expired", "approval", {{QStringLiteral("expires_at"), nowSecs()}}, nullptr, false},
        {"not yet expired", "approval", {{QStringLiteral("expires_at"), nowSecs() + 600}}, nullptr, true},
        {"no owner", "approval", {{QStringLiteral("owner_user_id"), QVariant()}}, nullptr, false},
        {"other type", "share", {}, nullptr, false},
    };
    // Cases get an object of their own, so they cannot share a holding. Rows of earlier cases stay
    // in the database, and the total after the loop relies on that.
    for (const auto& c : cases) {
        const qint64 object = addObject(42);
        QVariantMap fields = c.fields;
        // The key is set for each type, not just for library references. Its object id makes it
        // unique per case, and a library entry matches when its file_id carries the same text, for
        // example LIB-7 for object 7.
        fields.insert(QStringLiteral("reference_key"), QStringLiteral("LIB-%1").arg(object));
        addReference(object, QLatin1String(c.type), aliceId, fields);
        if (c.libraryStatus)
            insertRow(QStringLiteral("file_library"), {{QStringLiteral("corp_id"), corpId},
                                                       {QStringLiteral("tenant_id"), tenantId},
                                                       {QStringLiteral("file_id"), QStringLiteral("LIB-%1").arg(object)},
                                                       {QStringLiteral("owner_user_id"), aliceId},
                                                       {QStringLiteral("owner_username"), QStringLiteral("alice")},
                                                       {QStringLiteral("name"), QStringLiteral("x")},
                                                       {QStringLiteral("size"), 42},
                                                       {QStringLiteral("status"), QLatin1String(c.libraryStatus)},
                                                       {QStringLiteral("content_object_id"), object},
                                                       {QStringLiteral("created_at"), 1},
                                                       {QStringLiteral("updated_at"), 1}});
        reconcile();
        // The count in the summary is 1 because the object has a single reference. Where nothing
        // backs it, the row must be absent, not present in a released state.
        EXPECT_EQ(holding(aliceId, object),
                  c.backs ? QStringLiteral("active/42/{\"referenceCount\":1,\"source\":\"content_reference\"}")
                          : QString())
            << c.what;
    }
    // The library entry that becomes ready charges at the next reconciliation.
    exec(QStringLiteral("UPDATE file_library SET status='ready'"));
    // Finishing the files turns the sender of the file in upload into a backing reference as well.
    exec(QStringLiteral("UPDATE task_file SET status='F'"));
    reconcile();
    // Five cases backed a holding in the loop: approval, finished sender, finished receiver, ready
    // library entry and not yet expired. The uploading library entry and the sender of the
    // unfinished file now join them, which makes 7. The library reference without an entry still
    // has nothing to match and stays out.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_content_holding WHERE state='active'")), 7);
}

// Follows one holding through its life: created from two references, left alone, resized, released
// and revived. The steps build on each other, so their order matters.
TEST_F(HoldingsTest, OneHoldingPerUserAndObjectFollowsItsReferences)
{
    const qint64 task = addTask();
    const qint64 file = addFile(task, {{QStringLiteral("status"), QStringLiteral("F")}});
    const qint64 object = addObject(300);
    const qint64 approval = addReference(object, QStringLiteral("approval"), aliceId);
    const qint64 sender = addReference(object, QStringLiteral("sender"), aliceId, {{QStringLiteral("file_pk"), file}});
    reconcile();
    EXPECT_EQ(holding(aliceId, object),
              QStringLiteral("active/300/{\"referenceCount\":2,\"source\":\"content_reference\"}"));
    const QVariantMap first = row(QStringLiteral("account_content_holding"),
                                  value(QStringLiteral("SELECT id FROM account_content_holding")).toLongLong());
    // The first held time is the creation time of the reference, not the time of the
    // reconciliation that found it.
    EXPECT_EQ(first.value(QStringLiteral("first_held_at")).toLongLong(),
              row(QStringLiteral("content_reference"), approval).value(QStringLiteral("created_at")).toLongLong());
    // Two references to the same object charge 300 bytes once, not 600.
    EXPECT_EQ(quota().userQuotaStatus(tenantId, aliceId).value(QStringLiteral("usedBytes")).toInteger(), 300);

    // Nothing changed: a second run writes no row at all.
    const qint64 before = totalChanges();
    reconcile();
    EXPECT_EQ(totalChanges(), before);

    // The size follows the object.
    exec(QStringLiteral("UPDATE content_object SET logical_size=350 WHERE id=?"), {object});
    reconcile();
    EXPECT_EQ(holding(aliceId, object),
              QStringLiteral("active/350/{\"referenceCount\":2,\"source\":\"content_reference\"}"));

    // The last backing reference gone: released; back again: the same row, first held time kept.
    exec(QStringLiteral("UPDATE content_reference SET active=0"));
    reconcile();
    // Just the state is checked here; what size and summary a released row keeps is left open.
    EXPECT_TRUE(holding(aliceId, object).startsWith(QLatin1String("released/")));
    EXPECT_FALSE(value(QStringLiteral("SELECT released_at FROM account_content_holding")).isNull());
    EXPECT_EQ(quota().userQuotaStatus(tenantId, aliceId).value(QStringLiteral("usedBytes")).toInteger(), 0);
    // Brings back the sender reference alone. The approval whose creation time was compared above
    // stays inactive, so keeping first_held_at means the stored value is preserved and not derived
    // again from the references that are active now.
    exec(QStringLiteral("UPDATE content_reference SET active=1 WHERE id=?"), {sender});
    reconcile();
    // Looked up by the id remembered from the start, so a newly inserted row could not satisfy the
    // checks. The final count of 1 rules out an extra row beside it.
    const QVariantMap revived = row(QStringLiteral("account_content_holding"), first.value(QStringLiteral("id")).toLongLong());
    EXPECT_EQ(revived.value(QStringLiteral("state")).toString(), QStringLiteral("active"));
    EXPECT_TRUE(revived.value(QStringLiteral("released_at")).isNull());
    EXPECT_EQ(revived.value(QStringLiteral("first_held_at")), first.value(QStringLiteral("first_held_at")));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_content_holding")), 1);
}

// A reconciliation writes exactly the holdings whose state, size or summary differ, and only in its own tenant.
TEST_F(HoldingsTest, OnlyTheRowsThatChangeAreWritten)
{
    // This object gets two approvals. Dropping one leaves it backed, so its holding stays active
    // at 200 bytes and just the reference count in the summary goes from 2 to 1.
    const qint64 twice = addObject(200);
    const qint64 dropped = addReference(twice, QStringLiteral("approval"), aliceId);
    addReference(twice, QStringLiteral("approval"), aliceId);
    // Control object: its one backing reference stays as it is, so its holding must not be
    // rewritten.
    const qint64 once = addObject(70);
    addReference(once, QStringLiteral("approval"), aliceId);
    // A second tenant whose only holding loses its backing: reconciling the first tenant must not release it.
    const qint64 otherTenant = insertRow(QStringLiteral("tenant_corp"), {{QStringLiteral("corp_id"), QStringLiteral("corp-o")},
                                                                         {QStringLiteral("name"), QStringLiteral("Other")},
                                                                         {QStringLiteral("created_at"), 1},
                                                                         {QStringLiteral("updated_at"), 1}});
    const qint64 carl = addUser(QStringLiteral("carl"), otherTenant);
    const qint64 foreign = insertRow(QStringLiteral("content_object"), {{QStringLiteral("object_id"), QStringLiteral("q-obj-other")},
                                                                        {QStringLiteral("corp_id"), QStringLiteral("corp-o")},
                                                                        {QStringLiteral("tenant_id"), otherTenant},
                                                                        {QStringLiteral("logical_size"), 90},
                                                                        {QStringLiteral("origin_kind"), QStringLiteral("test")},
                                                                        {QStringLiteral("origin_key"), QStringLiteral("o-other")},
                                                                        {QStringLiteral("created_at"), 1000},
                                                                        {QStringLiteral("updated_at"), 1000}});
    // Tenant and corporation are given explicitly so that the reference belongs to the second
    // tenant, like its object and its owner.
    const qint64 foreignRef = addReference(foreign, QStringLiteral("approval"), carl,
                                           {{QStringLiteral("tenant_id"), otherTenant}, {QStringLiteral("corp_id"), QStringLiteral("corp-o")}});
    // A reference of this tenant's object owned by the other tenant's user backs nothing here.
    addReference(once, QStringLiteral("approval"), carl);
    // Both tenants are brought up to date before the change, so whatever the later run writes is
    // due to the change alone.
    reconcile();
    QString err;
    ASSERT_TRUE(quota().reconcileTenant(otherTenant, &err)) << err.toStdString();
    ASSERT_EQ(holding(carl, foreign), QStringLiteral("active/90/{\"referenceCount\":1,\"source\":\"content_reference\"}"));
    EXPECT_EQ(holding(carl, once), QString());

    // Takes away backing in both tenants at once, although just the first is reconciled
    // afterwards. If the run reached beyond its tenant, carl's holding would be released.
    exec(QStringLiteral("UPDATE content_reference SET active=0 WHERE id IN (?, ?)"), {dropped, foreignRef});
    // Folds the holdings into one string, with a bar between rows and colons between columns. The
    // COALESCE is needed because released_at is NULL for an active holding: it would make that
    // row's whole text NULL, and group_concat leaves NULL values out.
    const QString rows = QStringLiteral(
        "SELECT group_concat(id || ':' || state || ':' || logical_size || ':' || source_summary_json || ':' || "
        "updated_at || ':' || COALESCE(released_at, ''), '|') FROM account_content_holding ORDER BY id");
    const QStringList before = value(rows).toString().split(QLatin1Char('|'));
    // Gives the rows an old, known update time. A rewrite that stamps the current time is then
    // visible even when it falls in the same second as the earlier run.
    exec(QStringLiteral("UPDATE account_content_holding SET updated_at=1"));
    const QStringList reset = value(rows).toString().split(QLatin1Char('|'));
    reconcile();
    const QStringList after = value(rows).toString().split(QLatin1Char('|'));
    // The comparison below pairs rows by position, so the lists must have the same length.
    ASSERT_EQ(after.size(), reset.size());
    int written = 0;
    for (int i = 0; i < after.size(); ++i)
        written += after[i] != reset[i];
    // Three holdings exist: alice's two and carl's one. Only the one for the object that lost an
    // approval may differ.
    EXPECT_EQ(written, 1) << before.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(holding(aliceId, twice), QStringLiteral("active/200/{\"referenceCount\":1,\"source\":\"content_reference\"}"));
    EXPECT_EQ(holding(aliceId, once), QStringLiteral("active/70/{\"referenceCount\":1,\"source\":\"content_reference\"}"));
    // Still shows one active reference although that reference was switched off, because carl's
    // tenant has not been reconciled since.
    EXPECT_EQ(holding(carl, foreign), QStringLiteral("active/90/{\"referenceCount\":1,\"source\":\"content_reference\"}"));
    EXPECT_EQ(holding(carl, once), QString());
}

// Covers what a tenant reconciliation does besides deriving holdings: it creates missing policies
// and expires reservations that are due.
TEST_F(HoldingsTest, TenantReconciliationSeedsPoliciesAndExpiresOnlyOverdueRows)
{
    // Removes the existing policies so that the rows counted below must come from the
    // reconciliation.
    exec(QStringLiteral("DELETE FROM account_storage_policy"));
    // Sits exactly on the boundary: a reservation whose expires_at equals the current second
    // counts as overdue. The next one is 600 seconds ahead and must keep its state.
    const qint64 due = addReservation(aliceId, 10, {{QStringLiteral("expires_at"), nowSecs()}});
    const qint64 ahead = addReservation(aliceId, 10, {{QStringLiteral("expires_at"), nowSecs() + 600}});
    reconcile();
    // A seeded policy sets no limit, stored as NULL and not as zero, and starts at revision 1.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_policy WHERE limit_bytes IS NULL AND "
                                   "revision=1 AND tenant_id=?"),
                    {tenantId}),
              2);
    EXPECT_EQ(row(QStringLiteral("account_storage_reservation"), due).value(QStringLiteral("state")).toString(),
              QStringLiteral("expired"));
    EXPECT_EQ(row(QStringLiteral("account_storage_reservation"), due).value(QStringLiteral("reserved_bytes")).toInt(), 0);
    EXPECT_EQ(row(QStringLiteral("account_storage_reservation"), ahead).value(QStringLiteral("state")).toString(),
              QStringLiteral("active"));

    QString err;
    // A tenant id of 0 is refused with an error code and not treated as a run with nothing to do.
    EXPECT_FALSE(quota().reconcileTenant(0, &err));
    EXPECT_EQ(err, QStringLiteral("account_quota_target_invalid"));
}

// The statements that run in every admission find their rows through indexes, never by walking a whole table.
TEST_F(HoldingsTest, ReconciliationAndUsageStatementsUseIndexes)
{
    using namespace account_storage_detail;
    // Covers the builders with their default scope and with the user, pair and pairs scopes, since
    // a different scope gives a different statement and may get a different plan.
    for (const QString& sql :
         {refreshHoldingsStatement(), insertHoldingsStatement(), staleTenantsStatement(),
          refreshHoldingsStatement(HoldingScope::User), insertHoldingsStatement(HoldingScope::User),
          refreshHoldingsStatement(HoldingScope::Pair), insertHoldingsStatement(HoldingScope::Pair),
          refreshHoldingsStatement(HoldingScope::Pairs), insertHoldingsStatement(HoldingScope::Pairs)}) {
        const QStringList steps = planBound(sql);
        // Without steps the loop below would pass without checking anything.
        ASSERT_FALSE(steps.isEmpty());
        for (const QString& step : steps) {
            // A step fails if it starts with SCAN, names one of these tables and mentions no
            // index. A SEARCH passes, and so does a scan that runs over an index. These tables
            // grow with use, so walking them would slow down each admission.
            for (const char* table : {"content_reference", "account_content_holding", "file_library", "task_file"})
                EXPECT_FALSE(step.startsWith(QStringLiteral("SCAN ")) && step.contains(QLatin1String(table)) &&
                             !step.contains(QLatin1String("INDEX")))
                    << step.toStdString() << "\n" << sql.toStdString();
        }
    }
    // A (user, object) pair reaches its references through the object, never through the owner's references.
    for (const QString& sql :
         {refreshHoldingsStatement(HoldingScope::Pair), insertHoldingsStatement(HoldingScope::Pair),
          refreshHoldingsStatement(HoldingScope::Pairs), insertHoldingsStatement(HoldingScope::Pairs)}) {
        const QStringList steps = planBound(sql);
        // Going through the owner index would read the references of the user across their objects
        // just to settle a single one.
        for (const QString& step : steps)
            EXPECT_FALSE(step.contains(QLatin1String("idx_content_reference_owner"))) << steps.join(u'\n').toStdString();
    }
    // The listed pairs (every finalize commit's) find their holdings by key, not by walking the tenant's holdings,
    // whose count grows with every file the tenant keeps.
    for (const QString& sql :
         {refreshHoldingsStatement(HoldingScope::Pair), insertHoldingsStatement(HoldingScope::Pair),
          refreshHoldingsStatement(HoldingScope::Pairs), insertHoldingsStatement(HoldingScope::Pairs)}) {
        const QStringList steps = planBound(sql);
        // A step ending in exactly this text narrows the index by tenant alone. One that also
        // constrains further columns ends differently and passes.
        for (const QString& step : steps)
            EXPECT_FALSE(step.contains(QLatin1String("account_content_holding")) &&
                         step.endsWith(QLatin1String("(tenant_id=?)")))
                << steps.join(u'\n').toStdString();
    }
    // The two sums of usage: bytes held, and bytes reserved but not yet expired. They are written
    // out with literal values, so plan() can take them without binding.
    for (const QString& sql : {
             QStringLiteral("SELECT COALESCE(SUM(h.logical_size),0) FROM account_content_holding h WHERE "
                            "h.tenant_id=1 AND h.user_id=2 AND h.state='active'"),
             QStringLiteral("SELECT COALESCE(SUM(s.reserved_bytes),0) FROM account_storage_reservation s WHERE "
                            "s.tenant_id=1 AND s.user_id=2 AND s.state='active' AND s.expires_at>5"),
         }) {
        // Stricter than the check above: each step of the plan has to use one of the account
        // indexes, so an extra step that names none would also fail.
        for (const QString& step : plan(sql))
            EXPECT_TRUE(step.contains(QLatin1String("idx_account_"))) << step.toStdString();
    }
}

}  // namespace

namespace {

// A task of the fixture with files pointing at content objects of the given sizes, each with a sender reference
// of alice; the files are in upload (not held) unless `finished`.
class TaskQuotaTest : public HoldingsTest {
protected:
    // Sizes become separate objects, so they add up for the task: {300, 400} leaves 700 bytes
    // still to be held while the files are in upload. Setting the files to F later is enough to
    // turn the sender references into backing ones.
    qint64 taskWithContent(const QList<qint64>& sizes, const QVariantMap& taskFields = {}, bool finished = false)
    {
        const qint64 task = addTask(taskFields);
        for (qint64 size : sizes) {
            const qint64 object = addObject(size);
            const qint64 file =
                addFile(task, {{QStringLiteral("content_object_id"), object},
                               {QStringLiteral("status"), finished ? QStringLiteral("F") : QStringLiteral("W")}});
            addReference(object, QStringLiteral("sender"), aliceId,
                         {{QStringLiteral("task_pk"), task}, {QStringLiteral("file_pk"), file}});
        }
        return task;
    }
    // Ties the reservation to the task through task_pk, which is how a task reconciliation finds
    // the rows it may shrink.
    qint64 bound(qint64 task, qint64 user, qint64 granted)
    {
        return addReservation(user, granted, {{QStringLiteral("task_pk"), task}});
    }
    // Gives state, reserved bytes and release reason as one string. A row without a reason ends in
    // a slash, as in "active/500/".
    QString rowState(qint64 id)
    {
        const QVariantMap r = row(QStringLiteral("account_storage_reservation"), id);
        return QStringLiteral("%1/%2/%3")
            .arg(r.value(QStringLiteral("state")).toString())
            .arg(r.value(QStringLiteral("reserved_bytes")).toLongLong())
            .arg(r.value(QStringLiteral("release_reason")).toString());
    }
};

// Reservations are served in the order they were made, up to the bytes the task's files still have
// to bring in.
TEST_F(TaskQuotaTest, ReservationsShrinkToWhatIsStillToBeHeldEarliestFirst)
{
    const qint64 task = taskWithContent({300, 400});
    // The files leave 700 bytes pending. The first reservation keeps its full 500, so 200 remain
    // and the second is cut from 400 to 200. Bob's holds no bytes, so it has nothing left to wait
    // for and is closed as committed.
    const qint64 first = bound(task, aliceId, 500);
    const qint64 second = bound(task, aliceId, 400);
    const qint64 zero = bound(task, bobId, 0);
    QString err;
    ASSERT_TRUE(quota().reconcileTaskInTransaction(task, &err)) << err.toStdString();
    EXPECT_EQ(rowState(first), QStringLiteral("active/500/"));
    EXPECT_EQ(rowState(second), QStringLiteral("active/200/"));
    EXPECT_EQ(rowState(zero), QStringLiteral("committed/0/"));

    // The files finish: their bytes are held now, nothing is left to reserve.
    exec(QStringLiteral("UPDATE task_file SET status='F'"));
    // Uses the free function on the connection this time. The 300 and 400 bytes are now counted as
    // used, so keeping the reservations would charge alice twice for the same files.
    ASSERT_TRUE(reconcileAccountQuotaForTask(conn(), task, &err)) << err.toStdString();
    EXPECT_EQ(rowState(first), QStringLiteral("committed/0/"));
    EXPECT_EQ(rowState(second), QStringLiteral("committed/0/"));
    EXPECT_EQ(quota().userQuotaStatus(tenantId, aliceId).value(QStringLiteral("usedBytes")).toInteger(), 700);

    EXPECT_FALSE(quota().reconcileTask(999999, &err));
    EXPECT_EQ(err, QStringLiteral("account_quota_task_not_found"));
}

TEST_F(TaskQuotaTest, TasksThatEndedWithoutDeliveryGiveEverythingBack)
{
    // Three ways for a task to end without delivery: status C, status E even though it was
    // approved, and a rejected approval even though the status is still W. A null approval is
    // stored as SQL NULL.
    const struct {
        const char* status;
        const char* approval;
    } cases[] = {{"C", nullptr}, {"E", "approved"}, {"W", "rejected"}};
    for (const auto& c : cases) {
        const qint64 task = taskWithContent({300}, {{QStringLiteral("status"), QLatin1String(c.status)},
                                                    {QStringLiteral("approval_status"),
                                                     c.approval ? QVariant(QLatin1String(c.approval)) : QVariant()}});
        const qint64 pending = bound(task, aliceId, 300);
        // A reservation without bytes is released here too. In a live task the same kind of row
        // becomes committed, so the end of the task is decided before the amount is looked at.
        const qint64 zero = bound(task, aliceId, 0);
        QString err;
        ASSERT_TRUE(quota().reconcileTask(task, &err)) << err.toStdString();
        EXPECT_EQ(rowState(pending), QStringLiteral("released/0/task_terminal")) << c.status;
        EXPECT_EQ(rowState(zero), QStringLiteral("released/0/task_terminal")) << c.status;
    }
    // releaseTaskReservations: every active row of the task with the caller's reason.
    const qint64 task = taskWithContent({10});
    const qint64 r = bound(task, aliceId, 10);
    QString err;
    // Without a reason from the caller, the row records the word "released".
    EXPECT_TRUE(quota().releaseTaskReservations(task, QString(), &err));
    EXPECT_EQ(rowState(r), QStringLiteral("released/0/released"));
    EXPECT_FALSE(quota().releaseTaskReservations(999999, QStringLiteral("x"), &err));
    EXPECT_EQ(err, QStringLiteral("account_quota_task_not_found"));
}

// The limit counts items, and a task and a tenant are one item each. The test follows the returned
// number while the limit runs out before, and later after, the tenant's turn.
TEST_F(TaskQuotaTest, MaintenanceTakesStaleTasksFirstThenTenants)
{
    // Three tasks with bound active reservations, the stalest last created; a tenant with an overdue loose row.
    QList<qint64> tasks;
    for (int i = 0; i < 3; ++i) {
        const qint64 task = taskWithContent({10});
        tasks << task;
        bound(task, aliceId, 10);
        // Gives the tasks update times of 100, 99 and 98, so age and creation order run in
        // opposite directions.
        exec(QStringLiteral("UPDATE account_storage_reservation SET updated_at=? WHERE task_pk=?"), {100 - i, task});
    }
    // The overdue loose row sits in another tenant: the task reconciliations expire their own tenant's rows.
    const qint64 other = insertRow(QStringLiteral("tenant_corp"), {{QStringLiteral("corp_id"), QStringLiteral("corp-o")},
                                                                  {QStringLiteral("name"), QStringLiteral("Other")},
                                                                  {QStringLiteral("created_at"), 1000},
                                                                  {QStringLiteral("updated_at"), 1000}});
    const qint64 olga = addUser(QStringLiteral("olga"), other);
    const qint64 loose = addReservation(olga, 5, {{QStringLiteral("expires_at"), 1},
                                                  {QStringLiteral("tenant_id"), other},
                                                  {QStringLiteral("corp_id"), QStringLiteral("corp-o")}});
    QString err;
    // The three tasks use up the limit of 3, so the overdue row of the other tenant is not
    // reached.
    EXPECT_EQ(quota().runMaintenance(3, &err), 3) << err.toStdString();
    EXPECT_EQ(rowState(loose), QStringLiteral("active/5/")) << "no tenant is touched while the limit is used up";

    // Below 1 counts as 1: one item per call, tasks still first (their reservations stay active: bytes pending).
    EXPECT_EQ(quota().runMaintenance(0, &err), 1);
    EXPECT_EQ(rowState(loose), QStringLiteral("active/5/"));
    // With the files finished, a reconciled task has its 10 bytes held and no active reservation
    // left. From here on a processed task drops out of the work list.
    exec(QStringLiteral("UPDATE task_file SET status='F'"));
    // A negative limit also handles one item. It settles one of the three tasks, which leaves two
    // for the next call.
    EXPECT_EQ(quota().runMaintenance(-5, &err), 1);
    EXPECT_EQ(quota().runMaintenance(100, &err), 3) << err.toStdString();  // two tasks left, then the tenant
    EXPECT_EQ(rowState(loose), QStringLiteral("expired/0/reservation_expired"));
    EXPECT_EQ(quota().runMaintenance(100, &err), 0) << "nothing is stale any more";

    // A failing first item: -1 with its error.
    bound(tasks[0], aliceId, 1);
    // Makes the derivation of holdings fail, because library references are checked against this
    // table.
    exec(QStringLiteral("DROP TABLE file_library"));
    // Only a tenant whose holdings must be derived again reads the library.
    exec(QStringLiteral("DELETE FROM account_holding_tenant_reconciled"));
    // An error is reported as -1 and not as the number of items done. Just the leading error code
    // is compared, not the detail after the colon.
    EXPECT_EQ(quota().runMaintenance(5, &err), -1);
    EXPECT_TRUE(err.startsWith(QStringLiteral("account_holding_release_failed:"))) << err.toStdString();
}

}  // namespace

namespace {

// The quota rows go with what they belong to.
TEST_F(HoldingsTest, QuotaRowsGoWithTheirUserObjectTaskAndTenant)
{
    // A policy depends on the user alone, a holding on user and object, a reservation on user and
    // task. Deleting the object must therefore leave the reservation in place, and deleting the
    // task must leave the holding.
    const struct {
        const char* what;
        const char* remove;  // %1: the row id made for the case
        bool removesPolicy, removesHolding, removesReservation;
    } cases[] = {
        {"user", "DELETE FROM app_user WHERE id=%1", true, true, true},
        {"content object", "DELETE FROM content_object WHERE id=%1", false, true, false},
        {"task", "DELETE FROM task WHERE id=%1", false, false, true},
    };
    for (const auto& c : cases) {
        const qint64 user = addUser(QStringLiteral("u-%1").arg(QLatin1String(c.what)));
        const qint64 object = addObject(10);
        addReference(object, QStringLiteral("approval"), user);
        const qint64 task = addTask();
        addReservation(user, 5, {{QStringLiteral("task_pk"), task}});
        // Creates the policy and the holding for the new user; the reservation was inserted
        // directly.
        reconcile();
        // Picks the id by the label of the case. A label other than these two falls through to the
        // task, so a new kind of parent needs its own branch here.
        const qint64 victim = QString::fromLatin1(c.what) == QLatin1String("user")             ? user
                              : QString::fromLatin1(c.what) == QLatin1String("content object") ? object
                                                                                              : task;
        // The reference has no foreign key of its own: it goes first so that only the cascade is tested.
        exec(QStringLiteral("DELETE FROM content_reference WHERE content_object_id=?"), {object});
        // exec() gives back an error text that is empty on success, so a refused delete stops the
        // test before the counts are read.
        ASSERT_EQ(exec(QString::fromLatin1(c.remove).arg(victim)), QString()) << c.what;
        // Compares "no rows left" with the expected flag, so it fails both when rows remain that
        // should be gone and when rows vanish that should have stayed.
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_storage_policy WHERE user_id=?"), {user}) == 0,
                  c.removesPolicy)
            << c.what;
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_content_holding WHERE user_id=?"), {user}) == 0,
                  c.removesHolding)
            << c.what;
        EXPECT_EQ(reservationRows(QStringLiteral("user_id=?"), {user}) == 0, c.removesReservation) << c.what;
    }
    // The tenant takes all of its quota rows.
    exec(QStringLiteral("DELETE FROM content_reference"));
    exec(QStringLiteral("DELETE FROM task"));
    ASSERT_EQ(exec(QStringLiteral("DELETE FROM tenant_corp WHERE id=?"), {tenantId}), QString());
    // Counts without a tenant filter, so a row left behind in one of these tables fails the test
    // whichever user it belonged to.
    for (const char* table : {"account_storage_policy", "account_content_holding", "account_storage_reservation"})
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))), 0) << table;
}

}  // namespace

}  // namespace account_holdings_test

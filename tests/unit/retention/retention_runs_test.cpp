// The audit retention pass: the dry run's verdicts on a fixed fixture, the executing pass and the scheduler on the
// same rows, cursors, export protection, governance events, alert records, run pruning, the status answer and
// failing tenants.
#include "retention_fixture.h"

#include "gateway/vyrn_drogon_jobs.h"

#include <QJsonArray>
#include <QRegularExpression>

namespace {

// Seconds since the epoch. The tests pin the service's clock to this value and write record ages
// as kNow minus whole days, so an expiry can be checked to the second.
constexpr qint64 kNow = 1'800'000'000;
constexpr qint64 kDay = 86400;

}  // namespace

// Each test seeds rows straight into the tables, drives the service through pass(), the
// maintenance jobs or the scheduler, and then compares both the JSON answer and the stored rows.
// The helpers below read those rows back as short strings, so one comparison covers several
// columns.
class RetentionRuns : public RetentionTest {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, because the lines below adjust state it shares with
        // the tests. The pinned clock makes ages, lastRunAt and createdAt exact, so two passes in
        // one test see the same moment.
        RetentionTest::SetUp();
        VyrnRetentionService::setClockForTesting(kNow);
        // The volumes of the temporary directory take writes however full the machine's disk is.
        config.storage.dataStopLineBytes = 1;
        config.storage.systemStopLineBytes = 1;
        config.storage.recoveryHysteresisBytes = 1;
    }
    void seedDefaults(qint64 tenant)
    {
        for (const char* category : {"system", "transfer", "alert"})
            run("INSERT INTO audit_retention_policy(corp_id, tenant_id, category, retention_days, updated_at) "
                "VALUES(?, ?, ?, 365, 1)",
                {corpOf(tenant), tenant, QString::fromLatin1(category)});
    }
    // e1..e3 expired 35 days ago (e3 held by its type), e4 ten days old, an export still to read up to e1.
    void buildFixture()
    {
        // With a 365-day period, an event 400 days old expired 35 days ago. Event 11 is covered by
        // the export, 13 by the hold, and 14 is too young, which leaves 12 as the one candidate:
        // one candidate and two protected rows.
        seedDefaults(tenant1);
        addEvent(11, tenant1, "login.session_issued", kNow - 400 * kDay);
        addEvent(12, tenant1, "task.created", kNow - 400 * kDay);
        addEvent(13, tenant1, "x.held", kNow - 400 * kDay);
        addEvent(14, tenant1, "task.created", kNow - 10 * kDay);
        run("INSERT INTO audit_legal_hold(hold_id, corp_id, tenant_id, criteria_json, reason, created_at, updated_at) "
            "VALUES('ALH1', 'C1', ?, '{\"eventType\":\"x.held\"}', 'r', 1, 1)",
            {tenant1});
        // The queued export still has to read events up to and including id 11. Id 12 lies above
        // that mark, so it stays a candidate although it is as old as 11.
        addExportJob(tenant1, "queued", R"({"snapshotHighWaterId":"11"})");
    }
    // Runs one pass for one tenant; tenant 0 stands for tenant1. The execute flag also picks the
    // caller: an executing pass runs as "background" with user 0, a dry run as "manual" with
    // adminId. Without errOut, an error from the service fails the test here.
    QJsonObject pass(bool execute, int limit = 1000, qint64 tenant = 0, QString* errOut = nullptr)
    {
        const qint64 t = tenant ? tenant : tenant1;
        QString err;
        const QJsonObject r = service().runAuditRetention(t, corpOf(t), execute ? "background" : "manual",
                                                          execute ? 0 : adminId, execute, limit, &err);
        if (errOut)
            *errOut = err;
        else
            EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return r;
    }
    // Leaves out types starting with "audit.", because a pass that deletes something writes its
    // own audit.retention.cleanup.executed event into the same table. Tests that care about
    // governance events must query the table themselves.
    QStringList eventIds(qint64 tenant)
    {
        return column("SELECT id FROM audit_event WHERE tenant_id=? AND event_type NOT LIKE 'audit.%' ORDER BY id",
                      {tenant});
    }
    // Packs the cursor row as event cursor/alert cursor/last run/status/error, with "-" for NULL.
    // Without COALESCE a single NULL column would turn the whole concatenation into NULL.
    QString cursorRow(qint64 tenant)
    {
        return scalar("SELECT last_event_id || '/' || last_alert_event_id || '/' || COALESCE(last_run_at,'-') || '/' || "
                      "COALESCE(last_status,'-') || '/' || COALESCE(last_error,'-') FROM audit_retention_cursor "
                      "WHERE tenant_id=?",
                      {tenant})
            .toString();
    }
};

TEST_F(RetentionRuns, DryRunCountsWithoutChangingAnything)
{
    buildFixture();
    // The stored cursor starts at 3 with no last run, so a write by the dry run would show in the
    // later comparison with "3/0/-/-/-".
    run("INSERT INTO audit_retention_cursor(tenant_id, corp_id, last_event_id, updated_at) VALUES(?, 'C1', 3, 1)",
        {tenant1});
    const QJsonObject r = pass(false);
    // Pins the shape of the answer: a field added to or dropped from it has to be matched here.
    EXPECT_EQ(r.size(), 13);
    EXPECT_EQ(r.value("state").toString(), QStringLiteral("ready"));
    EXPECT_EQ(r.value("origin").toString(), QStringLiteral("manual"));
    EXPECT_TRUE(QRegularExpression("^ARR[0-9A-F]{32}$").match(r.value("runId").toString()).hasMatch());
    // Counts, byte sums and cursors travel as JSON strings, while rowsScanned and earliestExpiryAt
    // are numbers. A change of type fails these comparisons even when the value stays the same.
    EXPECT_EQ(r.value("candidateCount"), QJsonValue("1"));
    EXPECT_EQ(r.value("protectedCount"), QJsonValue("2"));
    EXPECT_EQ(r.value("deletedCount"), QJsonValue("0"));
    EXPECT_EQ(r.value("exportSnapshotHighWaterId"), QJsonValue("11"));
    // Created at kNow minus 400 days plus a period of 365 days gives kNow minus 35 days.
    EXPECT_EQ(r.value("earliestExpiryAt"), QJsonValue(double(kNow - 35 * kDay)));
    // The dry run reports the last id it read, 14. An executing pass that reaches the end of the
    // table stores 0 instead, as the maintenance test shows.
    EXPECT_EQ(r.value("eventCursor"), QJsonValue("14"));
    EXPECT_EQ(r.value("alertEventCursor"), QJsonValue("0"));
    EXPECT_EQ(r.value("rowsScanned"), QJsonValue(4));
    EXPECT_TRUE(r.value("candidateBytes").isString());
    EXPECT_GT(r.value("candidateBytes").toString().toLongLong(), 160);
    EXPECT_TRUE(r.value("protectedBytes").isString());

    EXPECT_EQ(eventIds(tenant1), (QStringList{"11", "12", "13", "14"}));
    // The answer's cursor of 14 goes into the run record only; the tenant's stored cursor and its
    // last-run columns are untouched.
    EXPECT_EQ(cursorRow(tenant1), QStringLiteral("3/0/-/-/-"));
    EXPECT_EQ(scalar("SELECT state || ':' || origin || ':' || created_by || ':' || deleted_count || ':' || "
                     "high_water_event_id || ':' || cursor_event_id FROM audit_retention_run")
                  .toString(),
              QStringLiteral("ready:manual:%1:0:14:14").arg(adminId));
    // The governance event belongs to passes that delete, so a dry run leaves just its run row
    // behind.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'audit.retention%'").toInt(), 0);
}

TEST_F(RetentionRuns, EmptyDryRunReportsNothing)
{
    const QJsonObject r = pass(false);
    EXPECT_EQ(r.value("rowsScanned"), QJsonValue(0));
    // With no records there is no expiry to report, and the answer and the stored column both say
    // null rather than 0.
    EXPECT_TRUE(r.value("earliestExpiryAt").isNull());
    EXPECT_EQ(r.value("eventCursor"), QJsonValue("0"));
    EXPECT_EQ(r.value("alertEventCursor"), QJsonValue("0"));
    EXPECT_TRUE(scalar("SELECT earliest_expiry_at FROM audit_retention_run").isNull());
}

TEST_F(RetentionRuns, MaintenanceDeletesTheCandidateAndRecordsTheRun)
{
    buildFixture();
    // Goes through the maintenance entry point instead of pass(), so this also covers that the
    // retention scheduler is wired into the jobs and visits the tenants by itself.
    runDrogonMaintenanceJobs(config);
    EXPECT_EQ(eventIds(tenant1), (QStringList{"11", "13", "14"}));
    QSqlQuery q = run("SELECT details_json, user_id, sensitivity_level, tenant_id FROM audit_event "
                      "WHERE event_type='audit.retention.cleanup.executed'");
    ASSERT_TRUE(q.next());
    const QJsonObject details = QJsonDocument::fromJson(q.value(0).toByteArray()).object();
    EXPECT_EQ(details.value("candidateCount"), QJsonValue("1"));
    EXPECT_EQ(details.value("deletedCount"), QJsonValue("1"));
    EXPECT_TRUE(details.value("candidateBytes").isString());
    // The event's runId ties the audit trail to the row in audit_retention_run, so the two must
    // come from the same pass.
    EXPECT_EQ(details.value("runId").toString(),
              scalar("SELECT run_id FROM audit_retention_run WHERE tenant_id=?", {tenant1}).toString());
    EXPECT_TRUE(q.value(1).isNull()) << "the background pass acts for no user";
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("restricted"));
    // One deleting pass writes one cleanup event; a second row here would mean the pass ran or
    // recorded twice.
    EXPECT_FALSE(q.next());
    // The slice reached the end of both tables, so both cursors went back to 0 and the next pass
    // starts over.
    EXPECT_EQ(cursorRow(tenant1), QStringLiteral("0/0/%1/completed/-").arg(kNow));
    EXPECT_EQ(scalar("SELECT origin || ':' || state || ':' || deleted_count || ':' || COALESCE(created_by,'-') "
                     "FROM audit_retention_run WHERE tenant_id=?",
                     {tenant1})
                  .toString(),
              QStringLiteral("background:completed:1:-"));

    // The other live tenant had nothing to do: a run and a cursor, no event.
    EXPECT_EQ(cursorRow(tenant2), QStringLiteral("0/0/%1/completed/-").arg(kNow));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_retention_run WHERE tenant_id=?", {tenant2}).toInt(), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_event WHERE tenant_id=?", {tenant2}).toInt(), 0);
    // The scheduler leaves goneTenant out altogether, so it gets no run row either.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_retention_run WHERE tenant_id=?", {goneTenant}).toInt(), 0);
}

TEST_F(RetentionRuns, ExpiryAtNowIsExpired)
{
    // Event 1 expires exactly at kNow and event 2 one second later, which fixes the comparison as
    // "expiry at or before now". The test adds no policy rows of its own and still expects a
    // 365-day period.
    addEvent(1, tenant1, "task.created", kNow - 365 * kDay);
    addEvent(2, tenant1, "task.created", kNow - 365 * kDay + 1);
    const QJsonObject r = pass(true);
    EXPECT_EQ(r.value("deletedCount"), QJsonValue("1"));
    EXPECT_EQ(eventIds(tenant1), QStringList{"2"});
    // The value comes from event 1, which this same pass deleted: the earliest expiry describes
    // what the pass found, not what it left.
    EXPECT_EQ(r.value("earliestExpiryAt"), QJsonValue(double(kNow)));
}

TEST_F(RetentionRuns, CursorsMoveBySliceAndWrapAround)
{
    // Rows created at kNow are far from expiry, so nothing is deleted and the cursors depend on
    // slice size alone. The two tables differ in length, 2500 and 1500, so that they wrap in
    // different passes.
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2500) "
        "INSERT INTO audit_event(id, event_type, corp_id, tenant_id, node_id, created_at) "
        "SELECT i, 'task.created', 'C1', ?, 'node-r', ? FROM n",
        {tenant1, kNow});
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1500) "
        "INSERT INTO audit_alert_event(id, alert_id, corp_id, tenant_id, rule_key, first_seen_at, last_seen_at, "
        "cooldown_until, created_at, updated_at) SELECT i, 'ALT-' || i, 'C1', ?, 'repeated_operation', ?, ?, 0, 1, 1 "
        "FROM n",
        {tenant1, kNow, kNow});
    // Each table has its own cursor and its own limit of 1000. Pass two reads alerts 1001 to 1500,
    // a short slice, so that cursor returns to 0 while events stop at 2000. Pass three reads
    // events 2001 to 2500 and wraps, while alerts begin again and stop at 1000.
    const QString expected[][2] = {{"1000", "1000"}, {"2000", "0"}, {"0", "1000"}};
    for (const auto& e : expected) {
        const QJsonObject r = pass(true, 1000);
        EXPECT_EQ(r.value("eventCursor").toString(), e[0]);
        EXPECT_EQ(r.value("alertEventCursor").toString(), e[1]);
        // The stored cursor must equal the reported one, since the next pass resumes from the
        // stored row.
        EXPECT_EQ(cursorRow(tenant1).section('/', 0, 1), e[0] + "/" + e[1]);
    }
    // The limit is clamped for executing passes: 10 reads as 100.
    const QJsonObject r = pass(true, 10);
    // The clamped limit of 100 applies to each table, so the pass reads 200 rows: events 1 to 100
    // after the wrap, and alerts 1001 to 1100 from where the last pass stopped.
    EXPECT_EQ(r.value("rowsScanned"), QJsonValue(100 + 100));
    EXPECT_EQ(r.value("eventCursor").toString(), QStringLiteral("100"));
    EXPECT_EQ(r.value("alertEventCursor").toString(), QStringLiteral("1100"));
}

TEST_F(RetentionRuns, PendingExportsProtectAuditEventsOnly)
{
    // All the records are past the 365-day period, so what separates candidates from protected
    // rows is the export job alone.
    const qint64 old = kNow - 400 * kDay;
    // A job protects ids up to its snapshot while it may still run: queued, running with a live
    // claim or attempts left, or failed but retryable. The snapshot may be a string or a number,
    // and 2.9 reads as 2. A missing, negative or unreadable snapshot protects up to the newest
    // event, 3, so a damaged job errs towards keeping rows.
    const struct {
        const char* name;
        // Adds the case's job when called, so it runs after the reset at the top of the loop and
        // not while the table is built.
        std::function<void()> jobs;
        // Counts events only; the loop adds one for the alert record.
        const char* candidates;
        const char* protectedRows;
        const char* highWater;
    } cases[] = {
        {"no job", [] {}, "3", "0", "0"},
        {"running, claim expired, no attempts left",
         [this] { addExportJob(tenant1, "running", R"({"snapshotHighWaterId":2})", 3, 3, kNow - 1); },
         "3", "0", "0"},
        {"running, claim expired, attempts left",
         [this] { addExportJob(tenant1, "running", R"({"snapshotHighWaterId":2.9})", 2, 3, kNow - 1); },
         "1", "2", "2"},
        {"running, claim live, no attempts left",
         [this] { addExportJob(tenant1, "running", R"({"snapshotHighWaterId":1})", 3, 3, kNow + 5); },
         "2", "1", "1"},
        {"failed and retryable",
         [this] { addExportJob(tenant1, "failed", R"({"snapshotHighWaterId":"1"})", 1, 3, {}, 1); },
         "2", "1", "1"},
        {"failed, not retryable",
         [this] { addExportJob(tenant1, "failed", R"({"snapshotHighWaterId":"1"})", 1, 3, {}, 0); },
         "3", "0", "0"},
        {"succeeded", [this] { addExportJob(tenant1, "succeeded", R"({"snapshotHighWaterId":3})"); },
         "3", "0", "0"},
        {"queued without a snapshot",
         [this] { addExportJob(tenant1, "queued", R"({"other":1})"); }, "0", "3", "3"},
        {"queued with a negative snapshot",
         [this] { addExportJob(tenant1, "queued", R"({"snapshotHighWaterId":-1})"); }, "0", "3",
         "3"},
        {"queued, not JSON", [this] { addExportJob(tenant1, "queued", "nope"); }, "0", "3", "3"},
        {"another tenant's export",
         [this] { addExportJob(tenant2, "queued", R"({"snapshotHighWaterId":3})"); }, "3", "0",
         "0"},
    };
    for (const auto& c : cases) {
        // Clears the previous case: a job left over would go on protecting rows, and the events
        // reuse ids 1 to 3, which the snapshots refer to.
        run("DELETE FROM backend_job");
        run("DELETE FROM audit_event");
        run("DELETE FROM audit_alert_event");
        addEvent(1, tenant1, "task.created", old);
        addEvent(2, tenant1, "task.created", old);
        addEvent(3, tenant1, "task.created", old);
        addAlert(1, tenant1, "repeated_operation", old);
        c.jobs();
        // A dry run is enough, because the verdicts are what is being tested and no rows need to
        // go.
        const QJsonObject r = pass(false);
        // The alert record is always a candidate: exports never protect alert records.
        EXPECT_EQ(r.value("candidateCount").toString().toInt(), QString::fromLatin1(c.candidates).toInt() + 1)
            << c.name;
        EXPECT_EQ(r.value("protectedCount").toString(), QLatin1String(c.protectedRows)) << c.name;
        EXPECT_EQ(r.value("exportSnapshotHighWaterId").toString(), QLatin1String(c.highWater)) << c.name;
    }
}

TEST_F(RetentionRuns, GovernanceEventsAndHoldsAreKeptAndDoNotSetTheEarliestExpiry)
{
    // At 4000 days these records are far beyond the 365-day period, so a survivor was kept by its
    // type or by a hold and not by its age.
    const qint64 old = kNow - 4000 * kDay;
    const char* governance[] = {"audit.retention.policy.updated", "audit.legal_hold.created",
                                "audit.legal_hold.released", "audit.retention.cleanup.executed"};
    qint64 id = 0;
    for (const char* type : governance)
        addEvent(++id, tenant1, type, old);
    // A hold on alert records of one rule, by the type the pass gives them.
    run("INSERT INTO audit_legal_hold(hold_id, corp_id, tenant_id, criteria_json, reason, created_at, updated_at) "
        "VALUES('ALH1', 'C1', ?, '{\"eventType\":\"alert.login_origin_changed\"}', 'r', 1, 1)",
        {tenant1});
    // The pass gives an alert record the type "alert." plus its rule key, so this row matches the
    // hold on alert.login_origin_changed while alert 2, with another rule, does not.
    addAlert(1, tenant1, "login_origin_changed", old);
    addAlert(2, tenant1, "repeated_operation", old);
    // First seen long ago, seen again lately: not expired.
    addAlert(3, tenant1, "repeated_operation", kNow - kDay, old);
    QJsonObject r = pass(false);
    // The four governance events and held alert 1 are protected, and alert 2 is the candidate.
    // Alert 3 counts in neither, because its age runs from when it was last seen.
    EXPECT_EQ(r.value("protectedCount"), QJsonValue("5"));
    EXPECT_EQ(r.value("candidateCount"), QJsonValue("1"));
    EXPECT_EQ(r.value("earliestExpiryAt"), QJsonValue(double(old + 365 * kDay))) << "alert 2 only";

    r = pass(true);
    EXPECT_EQ(r.value("deletedCount"), QJsonValue("1"));
    EXPECT_EQ(column("SELECT id FROM audit_alert_event ORDER BY id"), (QStringList{"1", "3"}));
    // The id limit leaves out the cleanup event this pass has just added. eventIds() is no use
    // here, since it hides "audit." types.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_event WHERE id<=4").toInt(), 4);

    // A released hold protects nothing at the next pass.
    run("UPDATE audit_legal_hold SET active=0");
    r = pass(true);
    EXPECT_EQ(column("SELECT id FROM audit_alert_event ORDER BY id"), QStringList{"3"});
}

TEST_F(RetentionRuns, RulesGiveEachRecordItsPeriod)
{
    seedDefaults(tenant1);
    // A rule naming both category and severity wins over the category-wide one. Event 1, a warning
    // 31 days old, falls under 30 days and goes; event 2, info of the same age, keeps the 365 days
    // and stays.
    run("INSERT INTO audit_retention_policy(corp_id, tenant_id, category, severity, retention_days, updated_at) "
        "VALUES('C1', ?, 'system', 'warning', 30, 1)",
        {tenant1});
    run("UPDATE audit_retention_policy SET retention_days=10 WHERE category='alert' AND tenant_id=?", {tenant1});
    addEvent(1, tenant1, "login.failure", kNow - 31 * kDay, "system", "warning");
    addEvent(2, tenant1, "login.session_issued", kNow - 31 * kDay, "system", "info");
    // At 366 days this is one day past the transfer category's 365, so it goes.
    addEvent(3, tenant1, "task.created", kNow - 366 * kDay, "transfer", "info");
    addAlert(1, tenant1, "repeated_operation", kNow - 31 * kDay);  // 10 days count as 30
    // Pins the 30-day floor: by the stored 10 days this alert would have expired, but at 29 days
    // it stays.
    addAlert(2, tenant1, "repeated_operation", kNow - 29 * kDay);
    pass(true);
    EXPECT_EQ(eventIds(tenant1), QStringList{"2"});
    EXPECT_EQ(column("SELECT id FROM audit_alert_event"), QStringList{"2"});
}

TEST_F(RetentionRuns, RunsArePrunedToTheNewestHundredByExecutingPasses)
{
    // Well over the limit of 100, so that pruning has to happen along the way. The tables hold no
    // records, which leaves the run rows as the only thing that grows.
    for (int i = 0; i < 150; ++i)
        pass(true);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_retention_run WHERE tenant_id=?", {tenant1}).toInt(), 100);
    // Read before the dry runs add newer rows, so that the status list can be checked for where
    // the executing run lands.
    const qint64 lastExecuting = scalar("SELECT MAX(id) FROM audit_retention_run").toLongLong();
    pass(false);
    pass(false);
    // Dry runs add rows without pruning, so the count may pass 100 until the next executing pass.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_retention_run WHERE tenant_id=?", {tenant1}).toInt(), 102);

    QString err;
    int status = 0;
    const QJsonObject st = service().auditRetentionStatus(tenantAdmin(), {}, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    const QJsonArray runs = st.value("runs").toArray();
    // The status answer lists the newest 20 of the 102 rows, newest first: two dry runs, then the
    // last executing run.
    ASSERT_EQ(runs.size(), 20);
    EXPECT_EQ(runs[0].toObject().value("state").toString(), QStringLiteral("ready"));
    EXPECT_EQ(runs[1].toObject().value("state").toString(), QStringLiteral("ready"));
    EXPECT_EQ(runs[2].toObject().value("runId").toString(),
              scalar("SELECT run_id FROM audit_retention_run WHERE id=?", {lastExecuting}).toString());
    const QJsonObject first = runs[0].toObject();
    for (const char* key : {"candidateCount", "candidateBytes", "protectedCount", "protectedBytes", "deletedCount"})
        EXPECT_TRUE(first.value(key).isString()) << key;
    EXPECT_TRUE(first.value("earliestExpiryAt").isNull());
    EXPECT_EQ(first.value("createdAt"), QJsonValue(double(kNow)));
    EXPECT_EQ(first.value("completedAt"), QJsonValue(double(kNow)));

    pass(true);
    // That pass makes 103 rows and drops the three oldest. Dry runs and executing runs share the
    // one limit, and the two "ready" rows survive because they are among the newest.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_retention_run WHERE tenant_id=?", {tenant1}).toInt(), 100);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_retention_run WHERE state='ready'").toInt(), 2);
}

TEST_F(RetentionRuns, StatusShowsTheCursor)
{
    QString err;
    int status = 0;
    QJsonObject st = service().auditRetentionStatus(tenantAdmin(), {}, &err, &status);
    // A tenant without a cursor row gets an empty object, not an object of zeros, so a caller can
    // tell "no pass yet" from a cursor at 0.
    EXPECT_EQ(st.value("cursor").toObject(), QJsonObject());
    EXPECT_EQ(st.value("runs").toArray().size(), 0);
    EXPECT_EQ(st.value("corpId").toString(), QStringLiteral("C1"));

    run("INSERT INTO audit_retention_cursor(tenant_id, corp_id, last_event_id, last_alert_event_id, updated_at) "
        "VALUES(?, 'C1', 5, 6, 9)",
        {tenant1});
    st = service().auditRetentionStatus(tenantAdmin(), {}, &err, &status);
    // NULL columns are answered in two ways: lastRunAt becomes JSON null, while lastStatus and
    // lastError become empty strings. The cursors are strings and updatedAt is a number.
    EXPECT_EQ(st.value("cursor").toObject(),
              (QJsonObject{{"eventCursor", "5"}, {"alertEventCursor", "6"}, {"lastRunAt", QJsonValue::Null},
                           {"lastStatus", ""}, {"lastError", ""}, {"updatedAt", 9}}));

    service().auditRetentionStatus(plainUser(), {}, &err, &status);
    EXPECT_EQ(status, 403);
    // An administrator of C1 may not name another corp. The refusal comes before the pass, as the
    // empty run table below confirms.
    service().auditRetentionDryRun(tenantAdmin(), QJsonObject{{"corpId", "C2"}}, &err, &status);
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_retention_run").toInt(), 0);
}

TEST_F(RetentionRuns, SchedulerRecordsEachFailingTenantAndGoesOn)
{
    const qint64 tenant4 = addTenant("C4");
    const qint64 old = kNow - 400 * kDay;
    qint64 id = 0;
    // Gives tenant1 event 1, tenant2 event 2 and tenant4 event 3, all expired, so each tenant has
    // something to delete.
    for (qint64 t : {tenant1, tenant2, tenant4})
        addEvent(++id, t, "task.created", old);
    // The last run of 77 serves as a marker: a failed pass must change the status and error but
    // leave the time of the last completed run.
    run("INSERT INTO audit_retention_cursor(tenant_id, corp_id, last_event_id, last_alert_event_id, last_run_at, "
        "last_status, updated_at) VALUES(?, 'C2', 0, 0, 77, 'completed', 1)",
        {tenant2});
    // Makes the delete fail for tenant2 alone. The tenant id is put into the text because SQLite
    // takes no bound parameters inside a trigger.
    run("CREATE TRIGGER refuse_delete_c2 BEFORE DELETE ON audit_event WHEN OLD.tenant_id=" + QString::number(tenant2) +
        " BEGIN SELECT RAISE(ABORT, 'held by test'); END");
    QString err;
    // The result counts the tenants that completed, two of three here; the failure is told through
    // err, as corp, code and detail joined by colons.
    EXPECT_EQ(service().runAuditRetentionScheduler(&err), 2);
    EXPECT_TRUE(err.startsWith("C2:audit_retention_delete_failed:")) << err.toStdString();
    // Entries are joined by "; ", so the absence of a semicolon means a single failing tenant.
    EXPECT_FALSE(err.contains(';'));
    EXPECT_TRUE(cursorRow(tenant2).startsWith("0/0/77/failed/audit_retention_delete_failed:")) << cursorRow(tenant2).toStdString();
    EXPECT_EQ(cursorRow(tenant1), QStringLiteral("0/0/%1/completed/-").arg(kNow));
    EXPECT_EQ(eventIds(tenant2), QStringList{"2"});
    EXPECT_EQ(eventIds(tenant1), QStringList{});
    // A failed pass leaves no run row; its trace is in the tenant's cursor row and in err.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_retention_run WHERE tenant_id=?", {tenant2}).toInt(), 0);

    // Every tenant failing: -1 and every entry joined.
    run("DROP TRIGGER refuse_delete_c2");
    run("CREATE TRIGGER refuse_all_runs BEFORE INSERT ON audit_retention_run BEGIN SELECT RAISE(ABORT, 'no'); END");
    err.clear();
    // -1 means that no tenant completed, as distinct from a partial success, which gives a count.
    EXPECT_EQ(service().runAuditRetentionScheduler(&err), -1);
    EXPECT_EQ(err.count("audit_retention_run_insert_failed:"), 3) << err.toStdString();
    EXPECT_EQ(err.split(QStringLiteral("; ")).size(), 3);
    EXPECT_EQ(eventIds(tenant2), QStringList{"2"}) << "a failed pass deletes nothing";

    // The test seam still fails the scheduler before it reads anything.
    VyrnRetentionService::setFailureCodeForTesting("runAuditRetentionScheduler", "seam_x");
    EXPECT_EQ(service().runAuditRetentionScheduler(&err), -1);
    // The code stands alone, without a corp prefix, and replaces the three entries err held from
    // the call before.
    EXPECT_EQ(err, QStringLiteral("seam_x"));
}

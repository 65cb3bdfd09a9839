// Content cleanup plans through the real ledger on real files: the dry run after the expiry pass, execute with its
// confirmation and the ledger's refusals mapped to statuses, paging through a large plan, the status answer, the
// background scheduler (skips, stops, the incremental vacuum requirement) and the history pruning with its vacuum.
#include "lifecycle_fixture.h"

#include <QJsonArray>
#include <QMutex>

namespace
{

// The text that execute demands as its confirmation. Blanks around it are accepted, another letter
// case is not.
const char kWord[] = "XWPYMGW_QEWDDZFN_KSIYGUJ_FEOKSPS";

// Collects the information lines logged while it lives.
class LogCapture
{
  public:
    // Qt takes a plain function as its handler, so the lambda cannot capture this and finds the
    // object through the static pointer. The pointer is set first because a message may arrive as
    // soon as the handler is installed. Keep only one capture alive at a time, since they share
    // that pointer.
    LogCapture()
    {
        current = this;
        // The message type is ignored, so warnings are collected too. Nothing is passed on to the
        // previous handler, so lines logged meanwhile do not reach the test output.
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) {
            const QMutexLocker lock(&current->mutex);
            current->lines << text;
        });
    }
    ~LogCapture()
    {
        // The old handler goes back before the pointer is cleared. The other way round, a message
        // in between would go through a null pointer.
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    QStringList matching(const QString& prefix)
    {
        const QMutexLocker lock(&mutex);
        QStringList out;
        for (const QString& l : lines)
            if (l.startsWith(prefix))
                out << l;
        return out;
    }

  private:
    static inline LogCapture* current = nullptr;
    QtMessageHandler previous = nullptr;
    // Guards lines, as Qt calls the handler on whichever thread logs.
    QMutex mutex;
    QStringList lines;
};

}  // namespace

// The calls run against the service as a tenant administrator unless a test names another user.
// Plans and scans in states that are awkward to reach are inserted straight into their tables.
class ContentCleanup : public LifecycleTest
{
  protected:
    // Holds all that one call gives back. The status starts at 0, so a call that never sets it
    // cannot pass for a 200.
    struct Answer {
        QJsonObject body;
        QString err;
        int status = 0;
    };
    Answer dryRun(const QJsonObject& body = {}, const AuthUser* who = nullptr)
    {
        Answer a;
        a.body = service().contentCleanupDryRun(who ? *who : tenantAdmin(), body, &a.err, &a.status);
        return a;
    }
    Answer execute(const QJsonObject& body, const AuthUser* who = nullptr)
    {
        Answer a;
        a.body = service().contentCleanupExecute(who ? *who : tenantAdmin(), body, &a.err, &a.status);
        return a;
    }
    Answer status(const QJsonObject& body = {})
    {
        Answer a;
        a.body = service().contentCleanupStatus(tenantAdmin(), body, &a.err, &a.status);
        return a;
    }
    // Inserts a bare plan without items. The id is CLP and the sequence number padded to 32
    // digits, and the job key names the tenant. All these plans share the timestamp 1, so only the
    // order of insertion tells older from newer.
    QString addPlan(qint64 tenant, const QString& state, const QString& origin = QStringLiteral("manual"))
    {
        const QString id = QStringLiteral("CLP%1").arg(++seq, 32, 10, QLatin1Char('0'));
        insert("maintenance_cleanup_plan", {{"plan_id", id},
                                            {"job_key", QStringLiteral("content_lifecycle:tenant:%1").arg(tenant)},
                                            {"corp_id", corpOf(tenant)},
                                            {"tenant_id", tenant},
                                            {"origin", origin},
                                            {"state", state},
                                            {"created_at", 1},
                                            {"updated_at", 1}});
        return id;
    }
    // Takes its number from the same sequence as the plans. Its times are constant as well, so the
    // latest scan is the one inserted last.
    void addScan(qint64 tenant, const QString& state)
    {
        insert("storage_inventory_scan", {{"scan_id", QStringLiteral("SIS%1").arg(++seq)},
                                          {"job_key", "inventory"},
                                          {"corp_id", corpOf(tenant)},
                                          {"tenant_id", tenant},
                                          {"state", state},
                                          {"created_at", 1},
                                          {"updated_at", 2}});
    }
    // Previews nobody leases, each with its file: the expiry pass makes them reclaimable.
    QStringList previews(int n)
    {
        const qint64 o = addObject();
        QStringList paths;
        // One transaction spares a commit per row, which counts with 1200 of them. EXPECT is used
        // because the ASSERT macros return without a value and do not compile in a function that
        // returns a list.
        EXPECT_TRUE(db().transaction());
        for (int i = 0; i < n; ++i)
            paths << materialize(addArtifact(o, "preview"));
        EXPECT_TRUE(db().commit());
        return paths;
    }
    // The default condition 1 is true for every row. The condition is pasted into the SQL as it
    // stands, so quote text values in it.
    int plans(const QString& where = QStringLiteral("1"))
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_plan WHERE ") + where).toInt();
    }
};

TEST_F(ContentCleanup, DryRunExpiresThenBuildsAndExecutePagesThroughThePlan)
{
    // 1200 is more than two steps of 500, so execute needs three calls to get through the plan.
    const QStringList files = previews(1200);

    Answer a = dryRun({{"pageSize", 5000}, {"maxPages", 9}});
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    EXPECT_EQ(a.body.value("state"), QJsonValue("ready"));
    EXPECT_EQ(a.body.value("origin"), QJsonValue("manual"));
    // The dry run lists all 1200 candidates in a single call; only execute works in steps.
    EXPECT_EQ(a.body.value("candidateCount"), QJsonValue(1200));
    EXPECT_EQ(scalar("SELECT actor FROM maintenance_cleanup_plan").toString(), QStringLiteral("tenant:root"));
    // The expiry pass ran first: its cursor row exists.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM maintenance_scan_cursor").toInt(), 1);
    const QString planId = a.body.value("planId").toString();

    // A second dry run returns the ready manual plan unchanged.
    a = dryRun();
    EXPECT_EQ(a.body.value("planId").toString(), planId);

    // The blanks around the word check that the confirmation is trimmed before it is compared.
    const QJsonObject body{{"confirmation", QStringLiteral("  %1 ").arg(kWord)}, {"planId", planId}};
    // releasedCount is a running total, not the size of the step: 500, 1000, then 1200 after a
    // last step of 200. The plan turns completed in the same call that releases its last item.
    const struct {
        const char* state;
        int released;
    } steps[] = {{"executing", 500}, {"executing", 1000}, {"completed", 1200}};
    for (const auto& step : steps) {
        a = execute(body);
        ASSERT_EQ(a.status, 200) << a.err.toStdString();
        EXPECT_EQ(a.body.value("state"), QJsonValue(step.state));
        EXPECT_EQ(a.body.value("releasedCount"), QJsonValue(step.released));
    }
    // Counting the files left gives one failure message instead of up to 1200.
    int left = 0;
    for (const QString& f : files)
        left += QFileInfo::exists(f) ? 1 : 0;
    EXPECT_EQ(left, 0);

    // A completed plan comes back unchanged.
    const QJsonObject done = a.body;
    a = execute(body);
    EXPECT_EQ(a.status, 200);
    // The whole answer is compared, so a repeated call that changed a count or a state in it would
    // show.
    EXPECT_EQ(a.body, done);
}

TEST_F(ContentCleanup, ExecuteRefusals)
{
    // This plan is ready, so only its tenant can be the reason for the refusal.
    const QString other = addPlan(tenant2, "ready");
    const QString building = addPlan(tenant1, "building");
    const QString failed = addPlan(tenant1, "failed");
    const QString superseded = addPlan(tenant1, "superseded");
    // The first cases name the building plan, which would give 409 by itself. Their 400 shows that
    // the confirmation is checked before the plan's state. A plan id of blanks counts as missing,
    // and an unknown one gives 404 where another tenant's gives 403.
    const struct {
        const char* name;
        QJsonObject body;
        int status;
        const char* err;
    } cases[] = {
        {"no confirmation", {{"planId", building}}, 400, "cleanup_confirmation_required"},
        {"lower case word",
         {{"confirmation", QString::fromLatin1(kWord).toLower()}, {"planId", building}},
         400,
         "cleanup_confirmation_required"},
        {"blank plan", {{"confirmation", kWord}, {"planId", "   "}}, 400, "cleanup_plan_id_required"},
        {"unknown plan", {{"confirmation", kWord}, {"planId", "CLPX"}}, 404, "cleanup_plan_not_found"},
        {"other tenant", {{"confirmation", kWord}, {"planId", other}}, 403, "cleanup_plan_tenant_mismatch"},
        {"building", {{"confirmation", kWord}, {"planId", building}}, 409, "cleanup_plan_not_ready"},
        {"failed", {{"confirmation", kWord}, {"planId", failed}}, 409, "cleanup_plan_not_executable"},
        {"superseded", {{"confirmation", kWord}, {"planId", superseded}}, 409, "cleanup_plan_not_executable"},
    };
    for (const auto& c : cases) {
        const Answer a = execute(c.body);
        EXPECT_EQ(a.status, c.status) << c.name;
        EXPECT_EQ(a.err, QLatin1String(c.err)) << c.name;
        EXPECT_TRUE(a.body.isEmpty()) << c.name;
    }
    const AuthUser user = plainUser();
    // The word and the plan are those of the building case, yet the answer is 403 and not 409: the
    // permission is checked before the plan's state.
    const Answer a = execute({{"confirmation", kWord}, {"planId", building}}, &user);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.err, QStringLiteral("permission_denied"));
    // Every early answer let go of the mutex.
    EXPECT_TRUE(contentCleanupPlanMutex().tryLock());
    // The probe itself took the mutex, so it has to give it back before another cleanup call needs
    // it.
    contentCleanupPlanMutex().unlock();
}

TEST_F(ContentCleanup, DryRunRefusals)
{
    // An open background plan blocks a manual dry run, while an open manual plan is simply
    // returned, as the first test shows.
    addPlan(tenant1, "ready", "background");
    Answer a = dryRun();
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("cleanup_plan_already_running"));

    // An expiry pass that fails answers its own code and builds nothing.
    run("DELETE FROM maintenance_cleanup_plan");
    // Without this table the expiry pass fails, and its error comes back behind a fixed prefix.
    // Only the prefix is compared; the message after it is left open.
    run("DROP TABLE approval_material");
    a = dryRun();
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.err.startsWith(QLatin1String("content_lifecycle_prepare_failed:2:"))) << a.err.toStdString();
    EXPECT_EQ(plans(), 0);

    const AuthUser user = plainUser();
    a = dryRun({}, &user);
    EXPECT_EQ(a.status, 403);
    // The mutex must be free after the failed pass and after the refused user as well.
    EXPECT_TRUE(contentCleanupPlanMutex().tryLock());
    contentCleanupPlanMutex().unlock();
}

TEST_F(ContentCleanup, StatusListsPlansAndTheLatestScan)
{
    // Turning this setting off does not turn the feature off here: enabled stays true, and the
    // setting is reported apart as legacyCleanupEnabled.
    config.maintenance.contentLifecycleCleanupEnabled = false;
    Answer a = status();
    ASSERT_EQ(a.status, 200) << a.err.toStdString();
    // Comparing the whole object also catches an added or missing key. Without a scan the state is
    // reconciling, and without a plan the objects are empty rather than absent. The tenant id is
    // sent as text.
    EXPECT_EQ(a.body, (QJsonObject{{"enabled", true},
                                   {"legacyCleanupEnabled", false},
                                   {"jobKey", QStringLiteral("content_lifecycle:tenant:%1").arg(tenant1)},
                                   {"corpId", "C1"},
                                   {"tenantId", QString::number(tenant1)},
                                   {"lifecycleState", "reconciling"},
                                   {"inventory", QJsonObject()},
                                   {"currentPlan", QJsonObject()},
                                   {"rows", QJsonArray()},
                                   {"total", 0}}));

    ASSERT_TRUE(db().transaction());
    // With 120 plans the tenant has more than the 100 that a single answer may list.
    for (int i = 0; i < 120; ++i)
        addPlan(tenant1, "completed");
    ASSERT_TRUE(db().commit());
    const QString newest = addPlan(tenant1, "ready");
    // Inserted after the newest plan of tenant 1, so it would become the current plan if the
    // tenant condition were lost.
    addPlan(tenant2, "building");
    addScan(tenant1, "ready");

    // The limit is held between 1 and 100: 0 is raised to 1, 500 is lowered to 100, and without
    // one 20 rows come back. total counts the rows of the answer, not the 121 plans of the tenant.
    a = status({{"limit", 0}});
    EXPECT_EQ(a.body.value("total"), QJsonValue(1));
    EXPECT_EQ(a.body.value("currentPlan").toObject().value("planId"), QJsonValue(newest));
    EXPECT_EQ(a.body.value("lifecycleState"), QJsonValue("active"));
    EXPECT_EQ(a.body.value("inventory").toObject().size(), 10);
    a = status({{"limit", 500}});
    EXPECT_EQ(a.body.value("total"), QJsonValue(100));
    EXPECT_EQ(a.body.value("rows").toArray().size(), 100);
    a = status();
    EXPECT_EQ(a.body.value("total"), QJsonValue(20));

    // The newer scan decides: the ready one from before is still there, but the state changes from
    // active to paused.
    addScan(tenant1, "paused");
    EXPECT_EQ(status().body.value("lifecycleState"), QJsonValue("paused"));
}

TEST_F(ContentCleanup, SchedulerBuildsPerTenantAndSkipsActiveManualPlans)
{
    const QStringList files = previews(3);
    const QString manual = addPlan(tenant2, "ready");
    LogCapture log;
    QString err;
    // The result counts the plans built. A tenant skipped for its open plan is neither counted nor
    // reported as an error.
    EXPECT_EQ(service().runContentCleanupScheduler(&err), 1) << err.toStdString();
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    // Tenant 1's background plan found the three previews and executed them at once.
    EXPECT_EQ(scalar("SELECT origin || '|' || state || '|' || released_count || '|' || actor FROM "
                     "maintenance_cleanup_plan WHERE tenant_id=?",
                     {tenant1})
                  .toString(),
              QStringLiteral("background|completed|3|scheduler:node-r"));
    for (const QString& f : files)
        EXPECT_FALSE(QFileInfo::exists(f)) << f.toStdString();
    // Tenant 2 kept its manual plan and got no other.
    EXPECT_EQ(plans(QStringLiteral("tenant_id=%1").arg(tenant2)), 1);
    EXPECT_EQ(log.matching("content lifecycle cleanup skipped tenants").size(), 1);
    // value(0) gives an empty string when nothing was logged, where first() on an empty list is
    // not allowed. The test then fails instead of crashing.
    EXPECT_TRUE(log.matching("content lifecycle cleanup skipped tenants").value(0).endsWith(QString::number(tenant2)));
    Q_UNUSED(manual);

    // The switch off (an old schema and the setting false): nothing runs at all.
    run("DELETE FROM maintenance_scan_cursor");
    run("UPDATE schema_version SET version=70");
    EXPECT_EQ(service().runContentCleanupScheduler(&err), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM maintenance_scan_cursor").toInt(), 0);
}

// A quiet tenant gets no new background plan, and no inventory scan, every maintenance run: a new plan waits an
// hour after the previous one, and then still waits while nothing in the tenant's ledger was written since that
// plan, up to a day (the disk can change without the ledger).
TEST_F(ContentCleanup, SchedulerWaitsBetweenBackgroundPlansOfAQuietTenant)
{
    previews(2);
    // The lease runs for 30 days, far past the last step, so it does not expire during the test.
    // Its release further down is the only later write in tenant 2.
    const qint64 lease = addLease(addObject(tenant2), QVariant(), kNow + 30 * kDay);
    // The times count from kNow, not from the step before. built is the number of plans made for
    // both tenants in that run, while the plan counts add up over the steps.
    struct Step {
        const char* what;
        qint64 at;  // seconds after kNow
        std::function<void()> change;
        int built;
        int plans1;  // background plans of each tenant afterwards
        int plans2;
    };
    // In the last step, tenant 1's plan from second 3600 is a day and 60 seconds old, so a new one
    // is due without any write. Tenant 2's plan from 2 * 3600 + 180 is still 3720 seconds short of
    // a day, so that tenant waits.
    const Step steps[] = {
        {"first run", 0, {}, 2, 1, 1},
        {"a minute later", 60, {}, 0, 1, 1},
        {"a minute later, a new artifact", 120,
         [&] {
             // Both times are given explicitly, because the scheduler compares the time of a write
             // with that of the last plan. This write is later than the first plan, so only the
             // hour holds the next one back.
             addArtifact(addObject(tenant1), "preview", "durable",
                         {{"created_at", kNow + 120}, {"updated_at", kNow + 120}});
         },
         0, 1, 1},
        {"an hour later, the artifact counts", 3600, {}, 1, 2, 1},
        {"two hours later, nothing written", 2 * 3600 + 120, {}, 0, 2, 1},
        {"a lease of the second tenant released", 2 * 3600 + 180,
         [&] {
             run("UPDATE processing_lease SET state='released', updated_at=? WHERE id=?",
                 {kNow + 2 * 3600 + 180, lease});
         },
         1, 2, 2},
        {"a day after the first tenant's last plan", kDay + 3600 + 60, {}, 1, 3, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // The service and the ledger each have a clock. They must move together, or a plan's age
        // would be measured against a different time than the one it was stamped with.
        VyrnRetentionService::setClockForTesting(kNow + step.at);
        setContentLedgerClockForTesting(kNow + step.at);
        // Most steps change nothing, and calling an empty std::function throws.
        if (step.change)
            step.change();
        // Read after the change and just before the run, so the difference belongs to the
        // scheduler alone.
        const int scansBefore = scalar("SELECT COUNT(*) FROM storage_inventory_scan").toInt();
        QString err;
        EXPECT_EQ(service().runContentCleanupScheduler(&err), step.built) << err.toStdString();
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM storage_inventory_scan").toInt() - scansBefore, step.built)
            << "one inventory scan per plan built, none otherwise";
        EXPECT_EQ(plans(QStringLiteral("origin='background' AND tenant_id=%1").arg(tenant1)), step.plans1);
        EXPECT_EQ(plans(QStringLiteral("origin='background' AND tenant_id=%1").arg(tenant2)), step.plans2);
        // Each plan is finished within the run that built it. One left open would make the
        // scheduler skip the tenant next time.
        EXPECT_EQ(plans(QStringLiteral("state IN ('building','ready','executing')")), 0);
    }
}

TEST_F(ContentCleanup, SchedulerStopsAtTheFirstLedgerError)
{
    // The trigger aborts the insert of a plan for one tenant only, so the ledger fails at a chosen
    // point while the other tenant still works.
    const auto failPlansOf = [&](qint64 tenant) {
        run(QStringLiteral("CREATE TRIGGER fail_plan BEFORE INSERT ON maintenance_cleanup_plan WHEN NEW.tenant_id=%1 "
                           "BEGIN SELECT RAISE(ABORT, 'plan refused'); END")
                .arg(tenant));
    };
    failPlansOf(tenant2);
    QString err;
    // Tenant 1 was served before tenant 2 failed, so the count is 1 although err is set. A caller
    // has to look at both.
    EXPECT_EQ(service().runContentCleanupScheduler(&err), 1);
    EXPECT_TRUE(err.contains(QLatin1String("plan refused"))) << err.toStdString();

    run("DROP TRIGGER fail_plan");
    // Tenant 1's plan from the run above must go too. With it in place the tenant would wait out
    // its hour, no plan would be inserted, and the trigger would not fire.
    run("DELETE FROM maintenance_cleanup_plan");
    failPlansOf(tenant1);
    err.clear();
    // When the very first tenant fails, the result is -1 rather than 0. Tenant 2 could have had
    // its plan but is not tried, which the count of 0 plans confirms.
    EXPECT_EQ(service().runContentCleanupScheduler(&err), -1);
    EXPECT_TRUE(err.contains(QLatin1String("plan refused"))) << err.toStdString();
    EXPECT_EQ(plans(), 0);
}

TEST_F(ContentCleanup, SchedulerRefusesAFileWithoutIncrementalVacuum)
{
    run("PRAGMA auto_vacuum=0");
    run("VACUUM");
    ASSERT_EQ(scalar("PRAGMA auto_vacuum").toInt(), 0);
    // The second round shows that the refusal lasts: the first call neither converts the file nor
    // remembers that it has already complained.
    for (int i = 0; i < 2; ++i) {
        QString err;
        EXPECT_EQ(service().runContentCleanupScheduler(&err), -1);
        EXPECT_EQ(err, QStringLiteral("maintenance_history_incremental_vacuum_required"));
    }
    EXPECT_EQ(plans(), 0);
    // No cursor row means the refusal comes before the expiry pass, not just before the plans.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM maintenance_scan_cursor").toInt(), 0);
}

TEST_F(ContentCleanup, PruningKeepsTheNewestHundredPerScope)
{
    // 2 is SQLite's incremental mode, in which freed pages stay in the file until they are asked
    // for.
    ASSERT_EQ(scalar("PRAGMA auto_vacuum").toInt(), 2);
    ASSERT_TRUE(db().transaction());
    // Completed and failed plans alternate and share one allowance of a hundred, so the 30 oldest
    // go whatever their state.
    for (int i = 0; i < 130; ++i)
        addPlan(tenant1, i % 2 ? "completed" : "failed");
    // An open plan is kept on top of the hundred finished ones, which gives the 101 below.
    const QString active = addPlan(tenant1, "ready");
    // An item of the oldest plan, to see the cascade.
    const QString oldest = scalar("SELECT plan_id FROM maintenance_cleanup_plan ORDER BY id LIMIT 1").toString();
    const qint64 artifact = addArtifact(addObject(), "preview");
    insert("maintenance_cleanup_plan_item", {{"plan_id", oldest},
                                             {"artifact_id", artifact},
                                             {"reclaim_action", "delete_path"},
                                             {"artifact_version", 1},
                                             {"artifact_type", "preview"},
                                             {"locator_digest", "d"},
                                             {"eligible", 1},
                                             {"execution_status", "pending"},
                                             {"created_at", 1},
                                             {"updated_at", 1}});
    // Scans: an old ready one under 150 newer failed ones.
    addScan(tenant1, "ready");
    // The only ready scan is older than all 150 failed ones. By age alone it would be pruned, yet
    // it must survive as the newest ready scan of its tenant.
    const qint64 keptReady = scalar("SELECT MAX(id) FROM storage_inventory_scan").toLongLong();
    for (int i = 0; i < 150; ++i)
        addScan(tenant1, "failed");
    ASSERT_TRUE(db().commit());

    LogCapture log;
    QString err;
    ASSERT_TRUE(service().pruneContentLifecycleHistory(&err)) << err.toStdString();
    EXPECT_EQ(plans(), 101);
    EXPECT_EQ(plans(QStringLiteral("plan_id='%1'").arg(oldest)), 0);
    EXPECT_EQ(plans(QStringLiteral("plan_id='%1'").arg(active)), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM maintenance_cleanup_plan_item").toInt(), 0);
    // 151 scans less the 50 pruned leave the 100 newest failed ones and the ready one.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM storage_inventory_scan").toInt(), 101);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM storage_inventory_scan WHERE id=?", {keptReady}).toInt(), 1);
    const QStringList lines = log.matching("content lifecycle history pruned ");
    ASSERT_EQ(lines.size(), 1);
    // The blank at the end of the prefix closes the number, so scans=500 would not pass for
    // scans=50.
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("content lifecycle history pruned plans=30 scans=50 ")))
        << lines.first().toStdString();

    // 600 finished plans of another scope: 256 per run until 100 remain; the first scope keeps its 101.
    ASSERT_TRUE(db().transaction());
    for (int i = 0; i < 600; ++i)
        addPlan(tenant2, "completed_with_failures");
    ASSERT_TRUE(db().commit());
    // 600 less 256 is 344. The second run could take 256 more but stops after 244, at the hundred
    // to be kept, and the third finds nothing to do.
    for (const int left : {344, 100, 100}) {
        ASSERT_TRUE(service().pruneContentLifecycleHistory(&err)) << err.toStdString();
        EXPECT_EQ(plans(QStringLiteral("tenant_id=%1").arg(tenant2)), left);
    }
    EXPECT_EQ(plans(QStringLiteral("tenant_id=%1").arg(tenant1)), 101);
}

TEST_F(ContentCleanup, PruningVacuumsAtMostSixteenThousandPagesPerRun)
{
    run("CREATE TABLE ballast(b BLOB)");
    const int pageSize = scalar("PRAGMA page_size").toInt();
    ASSERT_TRUE(db().transaction());
    // A blob 100 bytes short of a page leaves room for the page and row headers but not for a
    // second row. Each row therefore takes a page of its own, and 20000 rows take at least 20000
    // pages.
    for (int i = 0; i < 20000; ++i)
        run("INSERT INTO ballast VALUES(zeroblob(?))", {pageSize - 100});
    ASSERT_TRUE(db().commit());
    // Dropping the table puts its pages on the free list, and in incremental mode the file keeps
    // its size until the pruning vacuums it.
    run("DROP TABLE ballast");
    const qint64 freeBefore = scalar("PRAGMA freelist_count").toLongLong();
    ASSERT_GE(freeBefore, 20000);
    const qint64 pagesBefore = scalar("PRAGMA page_count").toLongLong();

    QString err;
    ASSERT_TRUE(service().pruneContentLifecycleHistory(&err)) << err.toStdString();
    // The free list is longer than the 16384 pages allowed per run, so exactly that many are given
    // back.
    EXPECT_EQ(scalar("PRAGMA freelist_count").toLongLong(), freeBefore - 16384);
    // The file shrinks by the pages freed and the pointer-map pages that described them.
    EXPECT_LE(scalar("PRAGMA page_count").toLongLong(), pagesBefore - 16384);
    // What is left, a little over 3600 pages, is below the limit, so the second run empties the
    // list.
    ASSERT_TRUE(service().pruneContentLifecycleHistory(&err)) << err.toStdString();
    EXPECT_EQ(scalar("PRAGMA freelist_count").toLongLong(), 0);
}

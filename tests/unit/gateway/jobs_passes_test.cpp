// The passes of the job threads on a real database: the steps of the maintenance pass in order and behind the
// volume check, the warnings of failing steps, the five result loggers, passes without a database, the pending
// export and supervision passes, the storage recovery mutex, and guarded requests answering while an alert pass is
// inside its transaction.
#include "alerts/vyrn_alert_service.h"
#include "gateway/vyrn_drogon_jobs.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "retention/vyrn_retention_service.h"
#include "routes/vyrn_drogon_health_routes.h"
#include "storage/vyrn_account_storage.h"

#include "support/log_capture.h"
#include "unit/auth/session_fixture.h"
#include "unit/http/http_test_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSemaphore>

#include <atomic>
#include <thread>

namespace {

using zulvas_test::LogCapture;

// Lines of that type equal to `text` (exactly, or starting with it when `prefix`).
int countOf(const LogCapture& messages, QtMsgType type, const QString& text, bool prefix = false)
{
    int n = 0;
    for (const auto& [t, line] : messages.entries())
        n += t == type && (prefix ? line.startsWith(text) : line == text) ? 1 : 0;
    return n;
}

// Counts lines of any severity, unlike countOf. The passes and the result loggers start their
// texts with "drogon ", so 0 here means that neither a warning nor a "restored" line was written.
int countDrogon(const LogCapture& messages)
{
    int n = 0;
    for (const auto& entry : messages.entries())
        n += entry.second.startsWith(QLatin1String("drogon ")) ? 1 : 0;
    return n;
}

// A fresh database and configuration file path per test (so the result loggers start empty for it), the
// service seams reset, and the steps the passes reach recorded.
class JobPasses : public IdentityDbTest {
protected:
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        httptest::ensureQtApp();
        resetSeams();
        // A pass reports its steps on whatever thread runs it, and the alert test with the HTTP
        // server runs one on a thread of its own, so the list is only touched under the lock.
        setDrogonJobStepObserverForTesting([this](const char* step) {
            const QMutexLocker lock(&stepsMutex);
            steps << QString::fromLatin1(step);
        });
    }
    void TearDown() override
    {
        // The observer captures this fixture, so it must be gone before the fixture is.
        setDrogonJobStepObserverForTesting({});
        resetSeams();
        IdentityDbTest::TearDown();
    }
    static void resetSeams()
    {
        // The planted failure codes and the call counts are static. Left alone, a code set by one
        // test would fail the passes of the next, and counts would add up across tests.
        VyrnRetentionService::resetForTesting();
    }
    // Hands over the steps seen since the last call and empties the list, so each check covers
    // only the passes run in between. A test that runs passes it does not check has to call this
    // and drop the result.
    QStringList takeSteps()
    {
        const QMutexLocker lock(&stepsMutex);
        return std::exchange(steps, {});
    }

    // A user of an active tenant whose policy disables accounts idle for 2 days, last seen 3 days ago.
    qint64 addIdleUser()
    {
        const qint64 tenant = addTenant(QStringLiteral("C1"));
        const qint64 user = addUser(tenant, QStringLiteral("C1"), QStringLiteral("idle"));
        // Both statements are updates and rely on the rows being there by now; on a missing row
        // they would change nothing and the user would not count as idle.
        run(QStringLiteral("UPDATE account_policy SET inactive_account_days=2 WHERE corp_id='C1'"));
        run(QStringLiteral("UPDATE app_user SET last_login_at=? WHERE id=?"),
            {QDateTime::currentSecsSinceEpoch() - 3 * 86400, user});
        return user;
    }
    // 0 while the account is active, 1 once the inactive-account step has disabled it.
    int statusOf(qint64 user) { return scalar(QStringLiteral("SELECT status FROM app_user WHERE id=?"), {user}).toInt(); }

    LogCapture messages;
    QMutex stepsMutex;
    QStringList steps;
};

// The full pass in its order. The first three steps and the last also run on a volume that refuses
// writes; the six in between are the gated ones. The tests compare whole lists, so a new or moved
// step has to be changed here and in the short lists below.
const QStringList kAllMaintenanceSteps{
    QStringLiteral("storage-recovery"),   QStringLiteral("terminal-reservation-reconcile"),
    QStringLiteral("account-quota-maintenance"), QStringLiteral("inactive-accounts"),
    QStringLiteral("audit-export-schedule"),     QStringLiteral("log-export-schedule"),
    QStringLiteral("audit-retention"),           QStringLiteral("rate-limit-cleanup"),
    QStringLiteral("captcha-cleanup"),           QStringLiteral("content-cleanup")};

TEST_F(JobPasses, MaintenanceRunsEveryStepInOrderAndAFirstSuccessLogsNothing)
{
    // Gives the inactive-account step something to do, so its effect can be seen in the row and
    // not only in the step list.
    const qint64 idle = addIdleUser();
    runDrogonMaintenanceJobs(config);
    EXPECT_EQ(takeSteps(), kAllMaintenanceSteps);
    EXPECT_EQ(statusOf(idle), 1) << "the inactive-account step ran on the pass's connection";
    EXPECT_EQ(countDrogon(messages), 0) << messages.all().toStdString();

    // Pending exports are a pass of their own, with one step that is not part of the maintenance
    // list.
    runDrogonPendingExports(config);
    EXPECT_EQ(takeSteps(), QStringList{QStringLiteral("pending-exports")});
    EXPECT_EQ(VyrnRetentionService::callCountForTesting(QStringLiteral("runPendingExports")), 1);
}

// Anonymous callers create captcha rows at will; the pass removes the expired ones and keeps the live ones.
TEST_F(JobPasses, MaintenanceRemovesExpiredCaptchaChallenges)
{
    const qint64 tenant = addTenant(QStringLiteral("C1"));
    // The rows end 1000 seconds ago, one second ago and an hour from now. The middle one shows
    // that a challenge goes as soon as its time is over, without a grace period.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    for (const auto& [id, expiresAt] : {std::pair{"gone-1", now - 1000}, std::pair{"gone-2", now - 1},
                                        std::pair{"live", now + 3600}})
        run(QStringLiteral("INSERT INTO auth_captcha_challenge(corp_id, tenant_id, challenge_id, prompt, answer_hash, "
                           "expires_at, created_at) VALUES('C1', ?, ?, '1 + 1 = ?', x'00', ?, ?)"),
            {tenant, QString::fromLatin1(id), expiresAt, expiresAt - 180});
    runDrogonMaintenanceJobs(config);
    QSqlQuery q = run(QStringLiteral("SELECT challenge_id FROM auth_captcha_challenge"));
    QStringList left;
    while (q.next())
        left << q.value(0).toString();
    EXPECT_EQ(left, QStringList{QStringLiteral("live")});
    EXPECT_EQ(countDrogon(messages), 0) << messages.all().toStdString();
}

// A volume below its stop line refuses writes: the write-heavy steps and the pending exports wait, the content
// cleanup (which frees space) still runs, and everything runs again once the volume takes writes.
TEST_F(JobPasses, BlockedVolumeSkipsTheWriteHeavyStepsUntilItTakesWritesAgain)
{
    const qint64 idle = addIdleUser();
    // Kept so that the same configuration can be put back for the second half.
    const qint64 goodLine = config.storage.dataStopLineBytes;
    config.storage.dataStopLineBytes = qint64(1) << 62;  // above any real volume
    // Checks the setup before relying on it: if the volume were not blocked, the short step list
    // below would have another cause.
    ASSERT_EQ(VyrnStorageControlService(config, db()).probeVolume(QStringLiteral("data")).state,
              QStringLiteral("write_blocked"));
    runDrogonMaintenanceJobs(config);
    runDrogonPendingExports(config);
    EXPECT_EQ(takeSteps(), (QStringList{QStringLiteral("storage-recovery"), QStringLiteral("terminal-reservation-reconcile"),
                                        QStringLiteral("account-quota-maintenance"), QStringLiteral("content-cleanup")}));
    // Still active because the step was skipped, not because the user is not idle: the same user
    // is disabled after the volume recovers.
    EXPECT_EQ(statusOf(idle), 0);
    // The step list shows what the passes announced; the counts show that the service was not
    // called behind it either.
    for (const char* op : {"scheduleAuditExports", "scheduleLogExports", "runAuditRetentionScheduler", "runPendingExports"})
        EXPECT_EQ(VyrnRetentionService::callCountForTesting(QLatin1String(op)), 0) << op;
    EXPECT_EQ(VyrnRetentionService::callCountForTesting(QStringLiteral("runContentCleanupScheduler")), 1);

    // Putting the line back is all it takes. Nothing is reset in between, so the next pass has to
    // find out by itself that the volume takes writes again.
    config.storage.dataStopLineBytes = goodLine;
    runDrogonMaintenanceJobs(config);
    EXPECT_EQ(takeSteps(), kAllMaintenanceSteps);
    EXPECT_EQ(statusOf(idle), 1);
    EXPECT_EQ(countDrogon(messages), 0) << messages.all().toStdString();
}

// A reported failure puts every volume into recovery: the gated steps wait although the disk has room.
TEST_F(JobPasses, RecoveryOnlyVolumeSkipsTheGatedSteps)
{
    const qint64 idle = addIdleUser();
    // Reported for the archive volume, with the stop line of the data volume left as it was, so
    // only the reported failure can hold the steps back.
    VyrnStorageControlService(config, db()).reportSpaceFailure(QStringLiteral("archive"),
                                                                QStringLiteral("archive_storage_space_insufficient"));
    runDrogonMaintenanceJobs(config);
    runDrogonPendingExports(config);
    EXPECT_EQ(takeSteps(), (QStringList{QStringLiteral("storage-recovery"), QStringLiteral("terminal-reservation-reconcile"),
                                        QStringLiteral("account-quota-maintenance"), QStringLiteral("content-cleanup")}));
    EXPECT_EQ(statusOf(idle), 0);
    EXPECT_EQ(VyrnRetentionService::callCountForTesting(QStringLiteral("runPendingExports")), 0);
}

TEST_F(JobPasses, EachFailingStepWarnsWithItsOwnTextEveryTimeAndThePassGoesOn)
{
    // The inactive-account step fails on its policy step: a policy row held by another tenant.
    const qint64 tenant = addTenant(QStringLiteral("C1"));
    // The names are collected into a list before the first drop, so no query is still reading
    // sqlite_master while DROP TRIGGER changes it. The triggers go so that the update below can
    // give the policy row a foreign tenant id.
    for (const QVariant& name : [this] {
             QVariantList names;
             QSqlQuery q = run(QStringLiteral(
                 "SELECT name FROM sqlite_master WHERE type='trigger' AND tbl_name='account_policy'"));
             while (q.next())
                 names << q.value(0);
             return names;
         }())
        run(QStringLiteral("DROP TRIGGER %1").arg(name.toString()));
    // No tenant with this id was added, so the row under corp C1 no longer matches its own tenant.
    run(QStringLiteral("UPDATE account_policy SET tenant_id=? WHERE corp_id='C1'"), {tenant + 100});

    // The quota pass fails for real: its reservation table is gone.
    run(QStringLiteral("DROP TABLE account_storage_reservation"));
    const struct {
        const char* operation;
        const char* warning;
    } failures[] = {
        {"scheduleAuditExports", "drogon maintenance audit export job failed: audit_x"},
        {"scheduleLogExports", "drogon maintenance log export job failed: log_x"},
        {"runAuditRetentionScheduler", "drogon maintenance audit retention job failed: retention_x"},
        {"runContentCleanupScheduler", "drogon maintenance content lifecycle cleanup job failed: cleanup_x"},
    };
    // Goes with failures by index: codes[i] is planted for failures[i].operation and is also the
    // end of its warning. Every code is different, so a step that logged another step's error
    // would miss its expected line.
    const char* codes[] = {"audit_x", "log_x", "retention_x", "cleanup_x"};
    for (std::size_t i = 0; i < std::size(failures); ++i)
        VyrnRetentionService::setFailureCodeForTesting(QLatin1String(failures[i].operation), QLatin1String(codes[i]));

    // Two passes with the same failures, so a warning that was held back as a repeat would be
    // counted once and not twice.
    runDrogonMaintenanceJobs(config);
    runDrogonMaintenanceJobs(config);
    const QStringList all = takeSteps();
    // The first ten entries are the first pass; the total of 20 shows that the second one also
    // reached its end.
    EXPECT_EQ(all.mid(0, kAllMaintenanceSteps.size()), kAllMaintenanceSteps) << "a failure never ends the pass";
    EXPECT_EQ(all.size(), 2 * kAllMaintenanceSteps.size());
    // Not through a result logger: written on every failing pass, each with its own step's text only.
    for (const auto& f : failures)
        EXPECT_EQ(countOf(messages, QtWarningMsg, QLatin1String(f.warning)), 2) << f.warning << "\n" << messages.all().toStdString();
    // Compared by prefix only, because the text of the database error follows the last colon.
    EXPECT_EQ(countOf(messages, QtWarningMsg,
                              "drogon maintenance account quota reconciliation failed: "
                              "account_quota_maintenance_task_lookup_failed:",
                              true),
              2)
        << messages.all().toStdString();
    EXPECT_EQ(countOf(messages, QtWarningMsg,
                              "drogon maintenance inactive account job failed: account_policy_tenant_mismatch"),
              2)
        << messages.all().toStdString();
}

// The five result loggers: a failure is written once until its text changes, success after a failure once.
TEST_F(JobPasses, ResultLoggersWriteOnlyWhenTheOutcomeChanges)
{
    using Logger = std::function<void(const VyrnConfig&, const QString&)>;
    // Each row is called with a configuration and an error text, where an empty text means
    // success. The two lambdas fix the last argument of logStorageRecoveryResult; the wording of
    // the failure depends on it, while the "restored" line is the same for both.
    const struct {
        Logger log;
        const char* warning;  // followed by the error text
        const char* restored;
    } loggers[] = {
        {logMaintenanceDatabaseResult, "drogon maintenance db open failed: ", "drogon maintenance database restored"},
        {[](const VyrnConfig& c, const QString& e) { logStorageRecoveryResult(c, e, false); },
         "drogon maintenance storage recovery job failed: ", "drogon maintenance storage recovery job restored"},
        {[](const VyrnConfig& c, const QString& e) { logStorageRecoveryResult(c, e, true); },
         "drogon maintenance storage recovery job failed without db: ", "drogon maintenance storage recovery job restored"},
        {logTerminalReservationReconcileResult, "drogon maintenance terminal reservation reconciliation failed: ",
         "drogon maintenance terminal reservation reconciliation restored"},
        {logPendingExportResult, "drogon pending export worker failed: ", "drogon pending export worker restored"},
        {logAlertEvaluationResult, "drogon alert evaluator failed: ", "drogon alert evaluator restored"},
    };
    int n = 0;
    for (const auto& l : loggers) {
        // A configuration file of its own per row: the loggers keep one last text per configuration path.
        VyrnConfig a = config;
        a.configPath = dir.filePath(QStringLiteral("a%1.json").arg(++n));
        VyrnConfig b = config;
        b.configPath = dir.filePath(QStringLiteral("b%1.json").arg(n));
        // The counts below are totals for one row, so lines of the row before must not be in them.
        messages.clear();
        const QString warnE1 = QLatin1String(l.warning) + QStringLiteral("e1");
        const QString warnE2 = QLatin1String(l.warning) + QStringLiteral("e2");

        l.log(a, QString());
        EXPECT_EQ(countDrogon(messages), 0) << l.restored << ": a first success logs nothing";
        l.log(a, QStringLiteral("e1"));
        l.log(a, QStringLiteral("e1"));
        EXPECT_EQ(countOf(messages, QtWarningMsg, warnE1), 1) << l.warning;
        // The same text as before but under the second path: the total goes from 1 to 2, because
        // an entry is not shared between configurations.
        l.log(b, QStringLiteral("e1"));
        EXPECT_EQ(countOf(messages, QtWarningMsg, warnE1), 2) << l.warning << ": another configuration, its own entry";
        // A changed text is written although no success came in between.
        l.log(a, QStringLiteral("e2"));
        EXPECT_EQ(countOf(messages, QtWarningMsg, warnE2), 1) << l.warning;
        // The first success ends the failure and is logged; the second changes nothing and stays
        // silent.
        l.log(a, QString());
        l.log(a, QString());
        EXPECT_EQ(countOf(messages, QtInfoMsg, QLatin1String(l.restored)), 1) << l.restored;
        // The whole row in one number: e1 for a, e1 for b, e2 for a, and one "restored" line make
        // 4. Any extra line, whatever its text, shows up here.
        EXPECT_EQ(countDrogon(messages), 4) << messages.all().toStdString();
    }
}

TEST_F(JobPasses, DatabaseThatCannotBeOpenedIsReportedOnceAndItsReturnOnce)
{
    // Reserves on, so that the pass without a database still leaves its files.
    config.storage.recoveryReserveEnabled = true;
    // Small values that can be checked exactly on disk below: one reserve file of 65536 bytes and
    // three inode reserve files.
    config.storage.recoveryReserveBytes = 65536;
    config.storage.inodeReserveCount = 3;
    const QString goodPath = config.dbPath;
    config.dbPath = dir.filePath(QStringLiteral("missing/zulvas.db"));  // a directory that does not exist

    // Three kinds of pass and four runs, yet a single warning about the open: they report through
    // the same logger under the same configuration path.
    runDrogonMaintenanceJobs(config);
    runDrogonPendingExports(config);
    runDrogonStorageRecovery(config);
    runDrogonMaintenanceJobs(config);
    EXPECT_EQ(countOf(messages, QtWarningMsg, "drogon maintenance db open failed: db_open_failed:", true), 1)
        << messages.all().toStdString();
    // The volumes still get their pass: reserves sized and the state written, the metadata probe failed.
    const VolumeState data = VyrnStorageControlService(config, QSqlDatabase()).probeVolume(QStringLiteral("data"));
    EXPECT_EQ(QFileInfo(recoveryReservePath(data)).size(), 65536);
    EXPECT_EQ(QDir(inodeReserveDir(data)).entryList(QDir::Files).size(), 3);
    EXPECT_TRUE(QFile::exists(storageControlStatePath(config)));
    // The recovery work ran three times here and failed the same way each time, so its logger
    // wrote the text once.
    EXPECT_EQ(countOf(messages, QtWarningMsg,
                              "drogon maintenance storage recovery job failed without db: storage_metadata_unavailable"),
              1)
        << messages.all().toStdString();
    // Two maintenance passes and the recovery pass give one step each. The pending export pass
    // stops at the failed open and announces none.
    EXPECT_EQ(takeSteps(), QStringList(3, QStringLiteral("storage-recovery"))) << "nothing else runs without it";

    // The alert pass reports its own open failures.
    runDrogonAlertEvaluation(config);
    runDrogonAlertEvaluation(config);
    EXPECT_EQ(countOf(messages, QtWarningMsg, "drogon alert evaluator failed: db_open_failed:", true), 1);

    // From here the database opens again, and each logger that holds a failure must report the
    // return once. The recovery failure was logged as "without db", and the success with a
    // database still clears it.
    config.dbPath = goodPath;
    runDrogonMaintenanceJobs(config);
    runDrogonPendingExports(config);
    runDrogonAlertEvaluation(config);
    EXPECT_EQ(countOf(messages, QtInfoMsg, "drogon maintenance database restored"), 1) << messages.all().toStdString();
    EXPECT_EQ(countOf(messages, QtInfoMsg, "drogon maintenance storage recovery job restored"), 1);
    EXPECT_EQ(countOf(messages, QtInfoMsg, "drogon alert evaluator restored"), 1);
    // A prefix without the error code, so a second open warning of any kind would be counted as
    // well.
    EXPECT_EQ(countOf(messages, QtWarningMsg, "drogon maintenance db open failed: ", true), 1);
}

TEST_F(JobPasses, PendingExportFailureIsLoggedOnceThenRestored)
{
    VyrnRetentionService::setFailureCodeForTesting(QStringLiteral("runPendingExports"),
                                                   QStringLiteral("audit_export_pending_failed"));
    runDrogonPendingExports(config);
    runDrogonPendingExports(config);
    EXPECT_EQ(countOf(messages, QtWarningMsg, "drogon pending export worker failed: audit_export_pending_failed"), 1);
    // An empty code takes the planted failure away, so the next run succeeds.
    VyrnRetentionService::setFailureCodeForTesting(QStringLiteral("runPendingExports"), QString());
    runDrogonPendingExports(config);
    EXPECT_EQ(countOf(messages, QtInfoMsg, "drogon pending export worker restored"), 1);
    // Two failing runs and one good one: the call is counted even when it fails.
    EXPECT_EQ(VyrnRetentionService::callCountForTesting(QStringLiteral("runPendingExports")), 3);
}

TEST_F(JobPasses, SupervisionPassChecksItsConditionsAgainAndWarnsOnEveryFailure)
{
    // A pass runs only when sync is enabled and the role is exactly "regulator" or "park". The
    // role is compared with its case, so "Regulator" does not run.
    const struct {
        const char* role;
        bool enabled;
        bool runs;
    } cases[] = {{"regulator", true, true}, {"park", true, true},     {"Regulator", true, false},
                 {"enterprise", true, false}, {"regulator", false, false}, {"none", false, false}};
    // Without its registry table every pass that runs fails.
    run(QStringLiteral("ALTER TABLE supervision_node RENAME TO supervision_node_gone"));
    for (const auto& c : cases) {
        messages.clear();
        // A copy per row, so a role or switch set for one case does not carry over to the next.
        VyrnConfig node = config;
        node.supervision.role = QString::fromLatin1(c.role);
        node.supervision.sync.enabled = c.enabled;
        runDrogonSupervisionAutoSync(node);
        runDrogonSupervisionAutoSync(node);
        // A pass whose conditions do not hold ends before its first step, so it leaves neither a
        // step nor a warning.
        EXPECT_EQ(takeSteps().size(), c.runs ? 2 : 0) << c.role << " " << c.enabled;
        // No result logger in between: every failure is warned about.
        EXPECT_EQ(countOf(messages, QtWarningMsg,
                                  "drogon supervision auto sync failed status=500 "
                                  "err=supervision_sync_child_query_failed:",
                                  true),
                  c.runs ? 2 : 0)
            << c.role;
    }
    VyrnConfig broken = config;
    broken.supervision.role = QStringLiteral("park");
    broken.supervision.sync.enabled = true;
    broken.dbPath = dir.filePath(QStringLiteral("missing/zulvas.db"));
    runDrogonSupervisionAutoSync(broken);
    // A failed open has a text of its own, without the status that a failed sync carries.
    EXPECT_EQ(countOf(messages, QtWarningMsg, "drogon supervision auto sync db open failed: db_open_failed:", true), 1);
}

TEST_F(JobPasses, StorageRecoveryNeverRunsTwiceAtOnce)
{
    // The first pass to arrive signals inFirst and then waits on releaseFirst inside its recovery
    // step. The second one can signal inSecond only if it gets into that step too, so the
    // semaphores show whether both were inside at once.
    QSemaphore inFirst;
    QSemaphore releaseFirst;
    QSemaphore inSecond;
    std::atomic<int> entered{0};
    // Replaces the fixture's recording observer. It holds references to the locals above, so both
    // threads have to be joined before this test returns.
    setDrogonJobStepObserverForTesting([&](const char* step) {
        // The maintenance pass announces its other steps through the same observer; counting them
        // would spoil entered.
        if (qstrcmp(step, "storage-recovery") != 0)
            return;
        // fetch_add returns the value from before, so exactly one caller sees 0 and becomes the
        // one that waits.
        if (entered.fetch_add(1) == 0) {
            inFirst.release();
            releaseFirst.acquire();
        } else {
            inSecond.release();
        }
    });
    std::thread recoveryThread([this] { runDrogonStorageRecovery(config); });
    // The maintenance thread starts only after this, which settles that the recovery pass is the
    // one inside.
    ASSERT_TRUE(inFirst.tryAcquire(1, 30000));
    std::thread maintenanceThread([this] { runDrogonMaintenanceJobs(config); });
    // Cannot pass for a broken mutex by luck the other way: with the mutex the second never gets here meanwhile.
    EXPECT_FALSE(inSecond.tryAcquire(1, 200)) << "the maintenance pass waits for the running recovery pass";
    releaseFirst.release();
    // Once the first pass leaves, the waiting one goes on: it was held back, not dropped.
    EXPECT_TRUE(inSecond.tryAcquire(1, 30000));
    recoveryThread.join();
    maintenanceThread.join();
    EXPECT_EQ(entered.load(), 2);
}

TEST_F(JobPasses, GuardedRequestsAndLivenessAnswerWhileAnAlertPassIsInsideItsTransaction)
{
    zhttp::HttpApp app;
    httptest::RunningServer server{app};
    vyrnDrogonResetRouteRegistryForTesting();
    vyrnDrogonSetHttpApp(&app);
    const std::string guardedPath = "/api/v2/transfers/outbound-transfers/search";

    std::atomic<bool> passRunning{false};
    std::atomic<int> handlerCalls{0};
    std::atomic<bool> handlerSawPass{false};
    registerVyrnDrogonHealthStaticErrorRoutes(config);
    vyrnDrogonRegisterDeclaredHandler(QString::fromStdString(guardedPath),
                                      [&](const VyrnDrogonRequestPtr&, VyrnDrogonCallback&& reply) {
                                          // Counts the call and notes whether the pass was paused
                                          // at that moment. The handler runs on a server thread,
                                          // hence the atomics.
                                          ++handlerCalls;
                                          if (passRunning.load())
                                              handlerSawPass = true;
                                          reply(zhttp::HttpResponse(200));
                                      },
                                      vyrnDrogonPostMethods());
    ASSERT_TRUE(server.start(2));

    // One event is enough: the pass needs a batch to work on, or the observer below would have
    // nothing to be called with.
    const qint64 tenant = addTenant(QStringLiteral("C1"));
    run(QStringLiteral("INSERT INTO audit_event(event_type, corp_id, tenant_id, node_id, created_at) "
                       "VALUES('x.event', 'C1', ?, 'node-a', 1)"),
        {tenant});
    QSemaphore inPass;
    QSemaphore releasePass;
    // Holds the pass in the middle of its batch. The flag is set before inPass is released, so it
    // is already true when the test goes on, and it is cleared only after releasePass arrives.
    VyrnAlertService::setBatchObserverForTesting([&](const QList<qint64>&) {
        passRunning = true;
        inPass.release();
        releasePass.acquire();
        passRunning = false;
    });
    std::thread pass([this] { runDrogonAlertEvaluation(config); });
    ASSERT_TRUE(inPass.tryAcquire(1, 30000));

    // Round robin: the guarded connection and the liveness one land on the two I/O threads in turn.
    const auto guarded = httptest::roundTrip(
        server.port(), "POST " + guardedPath + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
    const auto health = httptest::roundTrip(server.port(), "GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
    // Has to be read before the release: from then on the observer may clear the flag at any time.
    const bool passStillPaused = passRunning.load();
    releasePass.release();
    // Released and joined before the first ASSERT below. A failing ASSERT returns from the test,
    // and destroying a std::thread that is still joinable ends the process.
    pass.join();
    // The observer refers to semaphores and flags on this stack frame.
    VyrnAlertService::setBatchObserverForTesting({});

    EXPECT_TRUE(passStillPaused) << "both requests answered while the pass waited inside its transaction";
    ASSERT_TRUE(guarded) << "the guarded request completes while the pass runs";
    EXPECT_EQ(guarded->status, 200);
    EXPECT_EQ(handlerCalls.load(), 1);
    EXPECT_TRUE(handlerSawPass.load()) << "the handler ran during the pass";
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // The cursor stands at the newest event, so the pause did not make the pass give up its batch.
    EXPECT_EQ(scalar(QStringLiteral("SELECT last_audit_event_id FROM audit_alert_cursor")).toLongLong(),
              scalar(QStringLiteral("SELECT MAX(id) FROM audit_event")).toLongLong())
        << "the pass went on and committed";

    // The same order as a normal shutdown of these locals: no more requests first, then the global
    // pointer to app, then the routes whose handler refers to the locals here.
    server.stop();
    vyrnDrogonSetHttpApp(nullptr);
    vyrnDrogonResetRouteRegistryForTesting();
}

TEST_F(JobPasses, AlertTickRunsFurtherPassesWhileBatchesAreFullAndLogsOncePerTick)
{
    const qint64 tenant = addTenant(QStringLiteral("C1"));
    // Inserts the ids from and to inclusive. They are set by hand and without gaps, so the cursor
    // position can be compared with a number of events.
    auto addEvents = [&](int from, int to) {
        for (int id = from; id <= to; ++id)
            run(QStringLiteral("INSERT INTO audit_event(id, event_type, corp_id, tenant_id, node_id, created_at) "
                               "VALUES(?, 'x.event', 'C1', ?, 'node-a', 1)"),
                {id, tenant});
    };
    auto position = [&] {
        return scalar(QStringLiteral("SELECT last_audit_event_id FROM audit_alert_cursor")).toLongLong();
    };
    // Passes of ten trivial events take far less than the tick's 200 ms, so the backlog drains in one tick: 10, 10,
    // then 5, and the short batch ends it. The positions are checked against the passes actually run.
    addEvents(1, 25);
    runDrogonAlertEvaluation(config);
    qsizetype passes = takeSteps().size();
    EXPECT_GE(passes, 2) << "a full batch is followed by another pass at once";
    EXPECT_LE(passes, 3) << "a short batch ends the tick";
    // Each pass moves the cursor by at most 10: two passes leave it at 20, three at min(25, 30) =
    // 25.
    EXPECT_EQ(position(), std::min<qint64>(25, 10 * passes));
    // On a slow machine the tick may end after two passes with five events left, so the rest is
    // worked off before the idle tick is tested.
    while (position() < 25)
        runDrogonAlertEvaluation(config);
    // Drops the steps of the loop above, so that the next check sees the idle tick alone.
    takeSteps();

    runDrogonAlertEvaluation(config);
    EXPECT_EQ(takeSteps(), QStringList{QStringLiteral("alert-evaluation")}) << "an idle tick is one pass";

    // A failing pass ends the tick; its text is logged once however many ticks repeat it.
    run(QStringLiteral("CREATE TRIGGER test_refuse_scan BEFORE UPDATE ON audit_alert_cursor WHEN "
                       "NEW.last_error IS NULL BEGIN SELECT RAISE(ABORT, 'cursor refused'); END"));
    // The 35 new events would fill three batches, so the single pass per tick below comes from the
    // failure and not from a lack of work. The trigger refuses only cursor updates that leave
    // last_error NULL; an update that sets an error text gets past it.
    addEvents(26, 60);
    runDrogonAlertEvaluation(config);
    runDrogonAlertEvaluation(config);
    EXPECT_EQ(takeSteps(), QStringList(2, QStringLiteral("alert-evaluation")));
    // A failed pass does not move the cursor, so its events are read again later and none is
    // skipped.
    EXPECT_EQ(position(), 25);
    EXPECT_EQ(countOf(messages, QtWarningMsg, "drogon alert evaluator failed: alert_cursor_write_failed:", true), 1)
        << messages.all().toStdString();
    run(QStringLiteral("DROP TRIGGER test_refuse_scan"));
    runDrogonAlertEvaluation(config);
    passes = takeSteps().size();
    // The backlog starts again at 25. Four passes take 10, 10, 10 and 5 events and reach 60; if
    // the tick ends after two, the position is 25 + 20 = 45.
    EXPECT_EQ(position(), 25 + std::min<qint64>(35, 10 * passes));
    EXPECT_EQ(countOf(messages, QtInfoMsg, "drogon alert evaluator restored"), 1) << messages.all().toStdString();
}

}  // namespace

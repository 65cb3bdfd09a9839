// The task-log export through the real job queue: the two routes and the payload they queue (member order,
// snapshot, filter), a run's file, settings row, audit event and job outcome, a failed run that keeps the last
// file, broken snapshots that end the job at once, and the scheduler with its interval.
#include "retention_fixture.h"

#include "support/small_volume.h"

#include "admin/vyrn_task_log_filter.h"
#include "core/vyrn_http_reply.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QUrlQuery>

namespace log_export_test {

namespace
{

// Text that is not a JSON object yields an empty object, so later lookups miss and the comparisons
// fail instead of crashing.
QJsonObject parse(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

}  // namespace

// Settings and task rows are written straight into the tables, so each test chooses ids, times and
// intervals itself. Jobs are then queued and run through the real service, and the results are
// read back from the tables and the export directory.
class LogExport : public RetentionTest
{
  protected:
    QString exportDir() const
    {
        return config.dataRoot + QStringLiteral("/log-export");
    }
    // The default lastExportAt is an invalid QVariant, which binds as SQL NULL: a row that has
    // never exported. The scheduler test relies on this to make a row due at once.
    void addSettings(qint64 tenant, int enabled = 0, qint64 interval = 86400, QVariant lastExportAt = QVariant())
    {
        run("INSERT INTO log_export_job(corp_id, tenant_id, enabled, export_dir, interval_seconds, last_export_at, "
            "updated_at) VALUES(?, ?, ?, ?, ?, ?, 1)",
            {corpOf(tenant), tenant, enabled, exportDir(), interval, lastExportAt});
    }
    // The id is chosen by the caller because it becomes the snapshot's high-water mark: addTask(7,
    // ...) must show up as "taskHighWaterId":"7".
    void addTask(qint64 id, qint64 tenant, qint64 createdAt)
    {
        run("INSERT INTO task(id, task_id, corp_id, tenant_id, src_user, src_node, dst_user, dst_node, subject, "
            "created_at, updated_at) VALUES(?, ?, ?, ?, 'alice', 'n1', 'bob', 'n2', 'report', ?, ?)",
            {id, QStringLiteral("T%1").arg(id), corpOf(tenant), tenant, createdAt, createdAt});
    }
    // The returned query already stands on the row. Callers read by position, so the column order
    // must not change: 0 status, 1 attempt count, 2 reason code, 3 result, 4 payload, 5 next run
    // time. A missing row fails the test but does not end it, and the values then come back
    // invalid.
    QSqlQuery job(const QString& key)
    {
        QSqlQuery q = run("SELECT status, attempt_count, reason_code, result_json, payload_json, next_run_at "
                          "FROM backend_job WHERE idempotency_key=?",
                          {key});
        EXPECT_TRUE(q.next()) << key.toStdString();
        return q;
    }
    // Packs status, error and file of tenant1's row into one string, such as "queued/NULL/NULL".
    // Each column needs its COALESCE, since joining with a NULL in SQL makes the whole text NULL.
    QString settings()
    {
        return scalar("SELECT COALESCE(last_status,'NULL') || '/' || COALESCE(last_error,'NULL') || '/' || "
                      "COALESCE(last_file,'NULL') FROM log_export_job WHERE tenant_id=?",
                      {tenant1})
            .toString();
    }
    // Hidden entries are listed too, so a leftover file with a leading dot would be noticed. A
    // directory that does not exist gives an empty list.
    QStringList files() const
    {
        return QDir(exportDir()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    // Hands the run the payload as stored in the queue, so what was queued is what gets executed.
    // Tenant and corp are fixed, so the key must belong to a job of tenant1.
    bool runJob(const QString& key, bool forced, QString* err)
    {
        const QString payload = job(key).value(4).toString();
        return service().runLogExportJob(tenant1, "C1", key, forced, payload, "w", err);
    }
};

TEST_F(LogExport, FilteredRouteQueuesTheSnapshotAndFilterInOrder)
{
    // The other tenant gets the higher task id, so a mark taken over both tenants would read 8
    // instead of 7. The audit event with id 90 does the same for the audit mark.
    addTask(7, tenant1, 100);
    addTask(8, tenant2, 100);
    run("INSERT INTO audit_event(id, event_type, severity, corp_id, tenant_id, node_id, created_at, event_category, "
        "sensitivity_level) VALUES(90, 'x', 'info', 'C2', ?, 'node-r', 1, 'system', 'normal')",
        {tenant2});
    const VyrnHttpResponse reply = service().logExport(tenantAdmin(), QUrlQuery("kw=report&hash=xyz"));
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QJsonObject data = parse(reply.body).value("data").toObject();
    EXPECT_EQ(data.value("corpId"), QJsonValue("C1"));
    EXPECT_EQ(data.value("directExport"), QJsonValue(true));
    EXPECT_EQ(data.value("jobState"), QJsonValue("queued"));
    // The route made the disabled default row and marked it queued.
    EXPECT_EQ(scalar("SELECT enabled FROM log_export_job WHERE tenant_id=?", {tenant1}).toInt(), 0);
    EXPECT_EQ(settings(), "queued/NULL/NULL");

    const QString key = data.value("jobIdempotencyKey").toString();
    // The key differs from run to run, so only its form is checked: tenant, "manual", 13 digits
    // and 32 lowercase hex digits. Scheduled jobs use tenant, "scheduled" and a number instead.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^%1:manual:\\d{13}:[0-9a-f]{32}$").arg(tenant1)).match(key).hasMatch())
        << key.toStdString();
    // The raw text is kept because QJsonObject sorts its keys, so the order of the members can be
    // checked only before parsing.
    const QString payloadText = job(key).value(4).toString();
    // Tenant tables count the tenant's rows only (task 8 and audit event 90 belong to C2).
    const QString userEvents =
        scalar("SELECT COALESCE(MAX(id),0) FROM audit_event WHERE tenant_id=?", {tenant1}).toString();
    // The prefix ends right before the value of snapshotCreatedAt, which depends on the time of
    // the run. The ids are quoted strings in the payload, while the creation time is a plain
    // number, as the check below the parse confirms.
    EXPECT_TRUE(payloadText.startsWith(
        QStringLiteral(R"({"force":true,"mode":"filtered","snapshot":{"taskHighWaterId":"7","taskFileHighWaterId":"0",)"
                       R"("securityHighWaterId":"0","approvalRequestHighWaterId":"0","approvalStepHighWaterId":"0",)"
                       R"("approvalEventHighWaterId":"0","taskEventHighWaterId":"0","archiveHighWaterId":"0",)"
                       R"("auditHighWaterId":"%1","snapshotCreatedAt":)")
            .arg(userEvents)))
        << payloadText.toStdString();
    const QJsonObject payload = parse(payloadText.toUtf8());
    EXPECT_TRUE(payload.value("snapshot").toObject().value("snapshotCreatedAt").isDouble());
    EXPECT_EQ(payload.value("filter").toObject(),
              taskLogFilterJson(VyrnTaskLogFilter("report", "xyz", QString(), QString(), QString())));
    // A filter marked impossible is not refused by the route: the reply was 200 and the job is
    // queued with the mark in its payload.
    EXPECT_EQ(payload.value("filter").toObject().value("impossible"), QJsonValue(true));
    // If the filter were missing, its position would be -1 and the check would fail as well.
    EXPECT_TRUE(payloadText.indexOf("\"filter\"") > payloadText.indexOf("\"snapshot\""));

    EXPECT_EQ(service().logExport(plainUser(), QUrlQuery()).status, 403);
}

TEST_F(LogExport, FullRouteNeedsTheRowAndRunsWriteTheFile)
{
    QString err;
    int status = 0;
    // With no settings row the full route reports an error and creates nothing, unlike the
    // filtered route, which makes a disabled default row.
    service().logExportRun(tenantAdmin(), {}, &err, &status);
    EXPECT_EQ(status, 500);
    EXPECT_EQ(err, "log_export_job_not_found");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM log_export_job").toInt(), 0);

    addSettings(tenant1);
    addTask(1, tenant1, 100);
    err.clear();
    const QJsonObject r = service().logExportRun(tenantAdmin(), {}, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(r.value("corpId"), QJsonValue("C1"));
    const QString key = r.value("jobIdempotencyKey").toString();
    const QJsonObject payload = parse(job(key).value(4).toByteArray());
    EXPECT_EQ(payload.value("mode"), QJsonValue("full"));
    EXPECT_FALSE(payload.contains("filter"));

    addTask(2, tenant1, 200);  // after queueing: not in the file
    // Taken before the run, so the lower bound on last_export_at still holds if the second changes
    // meanwhile.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    ASSERT_TRUE(runJob(key, true, &err)) << err.toStdString();
    QSqlQuery j = job(key);
    EXPECT_EQ(j.value(0).toString(), "succeeded");
    const QJsonObject result = parse(j.value(3).toByteArray());
    // The snapshot was taken when task 1 was the highest id, so task 2 falls above the mark
    // although it existed before the file was written.
    EXPECT_EQ(result.value("taskCount").toInt(), 1);
    // A full payload carries no filter, and the result then reports the same summary as a
    // default-constructed one.
    EXPECT_EQ(result.value("filterSummary").toObject(), taskLogFilterJson(VyrnTaskLogFilter()));
    EXPECT_EQ(result.value("snapshot").toObject(), payload.value("snapshot").toObject());
    ASSERT_EQ(files(), QStringList{result.value("fileName").toString()});
    // The settings row stores the full path, while the job result and the audit event carry the
    // bare file name.
    EXPECT_EQ(settings(), "success/NULL/" + exportDir() + "/" + files().first());
    EXPECT_GE(scalar("SELECT last_export_at FROM log_export_job").toLongLong(), before);

    // The severity in the WHERE clause is part of the check: an event with another severity would
    // not be found, the details would be empty and the file name comparison would fail.
    const QJsonObject details =
        parse(scalar("SELECT details_json FROM audit_event WHERE event_type='log.export.success' AND severity='info'")
                  .toByteArray());
    EXPECT_EQ(details.value("fileName"), result.value("fileName"));
    EXPECT_EQ(details.value("filterSummary"), result.value("filterSummary"));
    EXPECT_EQ(details.value("automatic"), QJsonValue(false));
}

TEST_F(LogExport, AFailedRunKeepsTheLastFileAndIsRetriedAfterTheInterval)
{
    addSettings(tenant1, 0, 600);
    // An earlier file is recorded first, so the test can tell a kept last_file from one that was
    // never set.
    run("UPDATE log_export_job SET last_file='/old/vyr-log-C1.csv'");
    QString key;
    QString err;
    ASSERT_TRUE(service().queueLogExport(tenant1, "C1", true, nullptr, &key, &err)) << err.toStdString();
    // A file stands where the directory must be made.
    QFile blocker(config.dataRoot + "/blocked");
    // Opening a file for writing does not create its parent directories, so the data root must
    // exist first.
    ASSERT_TRUE(QDir().mkpath(config.dataRoot));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The directory changes after the job was queued and the run still meets the new one, so the
    // path comes from the settings row at run time and not from the payload.
    run("UPDATE log_export_job SET export_dir=?", {config.dataRoot + "/blocked/log"});
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    EXPECT_FALSE(runJob(key, true, &err));
    // The caller's error names the path after a colon. The settings row, the job and the audit
    // event keep only the code before it.
    EXPECT_EQ(err, "log_export_dir_create_failed:" + config.dataRoot + "/blocked/log");
    // The double slash is the separator followed by the leading slash of the kept path.
    EXPECT_EQ(settings(), "failure/log_export_dir_create_failed//old/vyr-log-C1.csv");
    QSqlQuery j = job(key);
    EXPECT_EQ(j.value(0).toString(), "failed");
    EXPECT_EQ(j.value(2).toString(), "log_export_dir_create_failed");
    // The retry time follows the row's own interval of 600 seconds. It is a lower bound because
    // the run may end in a later second than the one noted before it.
    EXPECT_GE(j.value(5).toLongLong(), before + 600);
    QSqlQuery ev = run("SELECT severity, error_code, details_json FROM audit_event "
                       "WHERE event_type='log.export.failure'");
    ASSERT_TRUE(ev.next());
    EXPECT_EQ(ev.value(0).toString(), "warning");
    EXPECT_EQ(ev.value(1).toString(), "log_export_dir_create_failed");
    EXPECT_EQ(parse(ev.value(2).toByteArray()), QJsonObject({{"automatic", false}}));
}

// The export file meets a full volume: the job waits for storage in the queue (no attempt spent, soon again rather
// than at the next interval), the run is recorded as failed with the storage code, no partial file stays; once
// space returns the next run writes the file by itself.
TEST_F(LogExport, AFullVolumeMakesTheExportWaitUntilSpaceReturns)
{
    // The small volume stands in for the export directory itself, so only the export file runs out
    // of space while the database can still record the outcome.
    SmallVolume volume(exportDir(), 256 * 1024);
    SKIP_WITHOUT_SMALL_VOLUME(volume);
    addSettings(tenant1, 0, 86400);
    for (qint64 id = 1; id <= 3; ++id)
        addTask(id, tenant1, 100 + id);
    QString key;
    QString err;
    ASSERT_TRUE(service().queueLogExport(tenant1, "C1", true, nullptr, &key, &err)) << err.toStdString();
    ASSERT_TRUE(volume.fill(0));
    // Several rounds show that the attempt count stays at 0 however often storage is short. The
    // loop variable hides the fixture's run(), hence the this-> inside the loop.
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        // Makes the waiting job due again at once, so the test need not sit out the delay.
        this->run("UPDATE backend_job SET next_run_at=0 WHERE idempotency_key=?", {key});
        EXPECT_FALSE(runJob(key, true, &err));
        EXPECT_TRUE(err.startsWith("download_preparation_storage_insufficient:log_export_file_")) << err.toStdString();
        QSqlQuery j = job(key);
        EXPECT_EQ(j.value(0).toString(), "queued");
        EXPECT_EQ(j.value(1).toInt(), 0) << "no attempt spent";
        EXPECT_EQ(j.value(2).toString(), "download_preparation_storage_insufficient");
        EXPECT_LE(j.value(5).toLongLong(), QDateTime::currentSecsSinceEpoch() + 60) << "not the next interval";
        // The last part stays NULL because no export of this row has succeeded yet.
        EXPECT_EQ(settings(), "failure/download_preparation_storage_insufficient/NULL");
        QStringList left = files();
        // files() lists hidden entries, so the filler that occupies the volume has to be taken out
        // before looking for export leftovers.
        left.removeAll(QStringLiteral(".filler"));
        EXPECT_EQ(left, QStringList()) << "no partial export file";
    }

    volume.release();
    this->run("UPDATE backend_job SET next_run_at=0 WHERE idempotency_key=?", {key});
    // The same key is run again, so it is the original job that recovers, not a newly queued one.
    ASSERT_TRUE(runJob(key, true, &err)) << err.toStdString();
    EXPECT_EQ(job(key).value(0).toString().toStdString(), "succeeded");
    EXPECT_EQ(files().size(), 1);
}

TEST_F(LogExport, PayloadWithoutUsableSnapshotKillsTheJobAndTouchesNothingElse)
{
    addSettings(tenant1);
    // The members come without the enclosing braces, so each case can append its own
    // snapshotCreatedAt. One id is a plain number and the others are strings, and the two accepted
    // cases show that both forms are valid.
    const QString good =
        R"("taskHighWaterId":"1","taskFileHighWaterId":"0","securityHighWaterId":0,)"
        R"("approvalRequestHighWaterId":"0","approvalStepHighWaterId":"0","approvalEventHighWaterId":"0",)"
        R"("taskEventHighWaterId":"0","archiveHighWaterId":"0","auditHighWaterId":"0")";
    // The creation time may be a number or a string of digits, so 5 and "5" both run. A negative
    // value in either form, trailing letters, null and a missing member each end the job, as do a
    // snapshot that is not an object and text that is not JSON.
    const struct {
        QString payload;
        bool dead;
    } cases[] = {
        {R"({"force":true})", true},
        {R"({"snapshot":{)" + good + "}}", true},  // no snapshotCreatedAt
        {R"({"snapshot":{)" + good + R"(,"snapshotCreatedAt":-1}})", true},
        {R"({"snapshot":{)" + good + R"(,"snapshotCreatedAt":"-1"}})", true},
        {R"({"snapshot":{)" + good + R"(,"snapshotCreatedAt":"12a"}})", true},
        {R"({"snapshot":{)" + good + R"(,"snapshotCreatedAt":null}})", true},
        {R"({"snapshot":"1"})", true},
        {"not json", true},
        {R"({"snapshot":{)" + good + R"(,"snapshotCreatedAt":5}})", false},
        {R"({"snapshot":{)" + good + R"(,"snapshotCreatedAt":"5"}})", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.toStdString());
        // The counter moves here, before the insert uses it, so the first case gets a key ending
        // in manual:1 and the job id P1. Separate keys keep the outcome of one case away from the
        // next.
        const QString key = QStringLiteral("%1:manual:%2").arg(tenant1).arg(++n);
        // The job is inserted directly because the queueing call builds its own snapshot and could
        // not produce these payloads.
        run("INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, idempotency_key, "
            "payload_json, created_at, updated_at) VALUES(?, 'tenant', ?, 'log_export', ?, 'C1', ?, ?, 1, 1)",
            {QStringLiteral("P%1").arg(n), QString::number(tenant1), tenant1, key, c.payload});
        // Puts the row in a known state before each run, so that a write by a dead job would show
        // as a change from "queued/NULL".
        run("UPDATE log_export_job SET last_status='queued', last_export_at=NULL");
        const qint64 eventsBefore =
            scalar("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'log.export.%'").toLongLong();
        QString err;
        const bool ok = runJob(key, true, &err);
        QSqlQuery j = job(key);
        if (c.dead) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err, "log_export_snapshot_unavailable");
            // The job ends as dead here, whereas a directory that cannot be made leaves it failed
            // with a later run time.
            EXPECT_EQ(j.value(0).toString(), "dead");
            EXPECT_EQ(j.value(2).toString(), "log_export_snapshot_unavailable");
            EXPECT_EQ(
                scalar("SELECT last_status || '/' || COALESCE(last_export_at, 'NULL') FROM log_export_job").toString(),
                "queued/NULL");
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'log.export.%'").toLongLong(),
                      eventsBefore);
        } else {
            EXPECT_TRUE(ok) << err.toStdString();
            EXPECT_EQ(j.value(0).toString(), "succeeded");
        }
    }
}

TEST_F(LogExport, SchedulerRunsDueEnabledRowsOnceAnInterval)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The three rows cover the choices: enabled and never exported is due, disabled is skipped,
    // and enabled but exported 60 seconds ago is still inside its 3600 second interval.
    addSettings(tenant1, 1, 3600);
    addSettings(tenant2, 0, 3600);
    const qint64 third = addTenant("C4");
    addSettings(third, 1, 3600, now - 60);
    // Pins the service's clock, so the number in the scheduled key and the stored export time can
    // be compared exactly.
    VyrnRetentionService::setClockForTesting(now);

    QString err;
    // The result matches the number of enabled rows, not of queued jobs: it is 2 here, where one
    // job is added, and 2 again in the next pass, where none is.
    EXPECT_EQ(service().scheduleLogExports(&err), 2) << err.toStdString();
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    // The key ends in the time divided by the interval, so at 1700000000 with 3600 it would end in
    // 472222. The status shows that the scheduler pass also ran the job it queued.
    EXPECT_EQ(column("SELECT idempotency_key || '/' || status FROM backend_job"),
              QStringList{QStringLiteral("%1:scheduled:%2/succeeded").arg(tenant1).arg(now / 3600)});
    EXPECT_EQ(files().size(), 1);
    EXPECT_EQ(parse(scalar("SELECT details_json FROM audit_event WHERE event_type='log.export.success'").toByteArray())
                  .value("automatic"),
              QJsonValue(true));

    // Within the interval nothing more is queued; a forced export of the disabled row still is, and the worker
    // step runs it.
    EXPECT_EQ(service().scheduleLogExports(&err), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM backend_job").toInt(), 1);
    QString key;
    ASSERT_TRUE(service().queueLogExport(tenant2, "C2", true, nullptr, &key, &err)) << err.toStdString();
    EXPECT_EQ(service().runPendingLogExports("w", 10, &err), 1) << err.toStdString();
    EXPECT_EQ(job(key).value(0).toString(), "succeeded");
    // Both tenants export into the same directory, so two files mean that the second export did
    // not replace the first.
    EXPECT_EQ(files().size(), 2);

    // A forced run postpones the next scheduled one too.
    run("UPDATE log_export_job SET last_export_at=? WHERE tenant_id=?", {now - 7200, tenant1});  // due again
    ASSERT_TRUE(service().queueLogExport(tenant1, "C1", true, nullptr, &key, &err));
    ASSERT_TRUE(runJob(key, true, &err)) << err.toStdString();
    // The stored time equals the pinned clock, so the forced run has replaced the value from two
    // intervals ago.
    EXPECT_EQ(scalar("SELECT last_export_at FROM log_export_job WHERE tenant_id=?", {tenant1}).toLongLong(), now);
    service().scheduleLogExports(&err);
    EXPECT_EQ(
        scalar("SELECT COUNT(*) FROM backend_job WHERE tenant_id=? AND idempotency_key LIKE '%scheduled%'", {tenant1})
            .toInt(),
        1);
}

// The run writes the file and marks the settings row as successful before it adds the audit event.
// A failure at that last step fails the job, but neither the file nor the settings row is taken
// back.
TEST_F(LogExport, AFailedAuditWriteFailsTheJobThoughTheFileStands)
{
    addSettings(tenant1, 0, 900);
    addTask(1, tenant1, 100);
    // The trigger refuses only the export's own events, so other audit events can still be
    // written.
    run("CREATE TRIGGER block_log_export_audit BEFORE INSERT ON audit_event WHEN NEW.event_type LIKE 'log.export.%' "
        "BEGIN SELECT RAISE(ABORT, 'audit volume refused'); END");
    QString key;
    QString err;
    ASSERT_TRUE(service().queueLogExport(tenant1, "C1", true, nullptr, &key, &err)) << err.toStdString();
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    EXPECT_FALSE(runJob(key, true, &err));
    EXPECT_FALSE(err.isEmpty());
    ASSERT_EQ(files().size(), 1);
    EXPECT_EQ(settings(), "success/NULL/" + exportDir() + "/" + files().first());
    QSqlQuery j = job(key);
    EXPECT_EQ(j.value(0).toString(), "failed");
    // The exact text of the error is left open; what matters is that the job stores the same
    // reason the caller receives.
    EXPECT_EQ(j.value(2).toString(), err);
    EXPECT_GE(j.value(5).toLongLong(), before + 900);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'log.export.%'").toInt(), 0);
}

// The writer paces its lease renewals by the export progress clock; this one moves by a chosen step on every read
// and can act on the database at a chosen read. The writer holds a read transaction on the service's connection
// while it writes, so the test acts through a connection of its own, as another runner would.
namespace
{

// The clock hook is set to a plain function, which cannot capture anything, so its state lives in
// globals that SetUp resets for each test.
qint64 g_logClockNow = 0;
qint64 g_logClockStep = 0;
int g_logClockReads = 0;
std::function<void(int read)> g_onLogClockRead;

// The callback runs before the time moves on and before the writer gets its value, so a change
// made at read 2 is in place when the renewal after that read happens. With the starting values
// the first read returns 1700000061 and the second 1700000122.
qint64 steppingLogClock()
{
    ++g_logClockReads;
    if (g_onLogClockRead)
        g_onLogClockRead(g_logClockReads);
    g_logClockNow += g_logClockStep;
    return g_logClockNow;
}

}  // namespace

class LogExportRenewal : public LogExport
{
  protected:
    void SetUp() override
    {
        LogExport::SetUp();
        g_logClockNow = 1'700'000'000;
        // The step is large enough that each read after the first finds a renewal due.
        g_logClockStep = 61;
        g_logClockReads = 0;
        g_onLogClockRead = nullptr;
        VyrnRetentionService::setExportProgressClockForTesting(&steppingLogClock);
        side = std::make_unique<VyrnDb>(config);
        QString err;
        ASSERT_TRUE(side->open(&err)) << err.toStdString();
        addSettings(tenant1);
        // Several tasks are needed because the clock is read between them; with too few, the later
        // reads that the tests act on would not come.
        for (qint64 id = 1; id <= 4; ++id)
            addTask(id, tenant1, 100 + id);
        QString queueErr;
        ASSERT_TRUE(service().queueLogExport(tenant1, "C1", true, nullptr, &key, &queueErr)) << queueErr.toStdString();
    }
    void TearDown() override
    {
        // The clock hook and the callback go first: the callback refers to locals of the finished
        // test and to the side connection, which is closed next.
        VyrnRetentionService::setExportProgressClockForTesting(nullptr);
        g_onLogClockRead = nullptr;
        side.reset();
        LogExport::TearDown();
    }
    // Also used for updates, which return no row and so give an invalid QVariant.
    QVariant sideScalar(const QString& sql, const QVariantList& values = {})
    {
        QSqlQuery q(side->database());
        EXPECT_TRUE(q.prepare(sql)) << q.lastError().text().toStdString();
        for (const QVariant& v : values)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        return q.next() ? q.value(0) : QVariant();
    }

    std::unique_ptr<VyrnDb> side;
    QString key;
};

// A lease that has nearly run out mid-write is pushed forward by the next renewal, where the other runners see it.
TEST_F(LogExportRenewal, ALongRunRenewsItsClaim)
{
    qint64 shortened = 0;
    qint64 afterRenewal = 0;
    g_onLogClockRead = [&](int read) {
        // Read 1 is taken before the first task; a renewal follows each later read.
        if (read == 2) {
            // The lease is set by the real time, since the stepping clock only paces the renewals.
            shortened = QDateTime::currentSecsSinceEpoch() + 5;
            sideScalar("UPDATE backend_job SET claim_expires_at=? WHERE idempotency_key=?", {shortened, key});
        } else if (read == 3) {
            // By read 3 the renewal that followed read 2 is done, so the side connection sees its
            // new expiry.
            afterRenewal =
                sideScalar("SELECT claim_expires_at FROM backend_job WHERE idempotency_key=?", {key}).toLongLong();
        }
    };
    QString err;
    ASSERT_TRUE(runJob(key, true, &err)) << err.toStdString();
    EXPECT_GE(g_logClockReads, 4) << "the clock is read between the tasks";
    // The lease was cut to 5 seconds ahead and renewed to at least 300 ahead, a gain of 295 or
    // more; asking for 290 leaves a little slack.
    EXPECT_GE(afterRenewal, shortened + 290) << "renewed to at least now + 300 s";
    EXPECT_EQ(job(key).value(0).toString(), "succeeded");
    EXPECT_EQ(settings().section('/', 0, 0), "success");
    EXPECT_EQ(files().size(), 1);
}

// Another runner took the job over while this one wrote: the write stops at the next renewal, leaves no file, and
// the run records nothing, since the settings, the audit trail and the job belong to the new holder now.
TEST_F(LogExportRenewal, AClaimTakenOverStopsTheWrite)
{
    g_onLogClockRead = [&](int read) {
        // Owner and token change together just before the first renewal, so that renewal no longer
        // matches the claim held by this run.
        if (read == 2)
            sideScalar("UPDATE backend_job SET claim_owner='other', claim_token='taken' WHERE idempotency_key=?",
                       {key});
    };
    QString err;
    EXPECT_FALSE(runJob(key, true, &err));
    EXPECT_EQ(err, "backend_job_progress_state_conflict");
    EXPECT_EQ(g_logClockReads, 2) << "the write stopped at the first renewal";
    EXPECT_EQ(files(), QStringList());
    // This is still the state left by queueing, so the stopped run recorded neither success nor
    // failure.
    EXPECT_EQ(settings(), "queued/NULL/NULL");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'log.export.%'").toInt(), 0);
    // The job stays running under the new owner: the old run neither finishes it nor puts it back
    // in the queue.
    EXPECT_EQ(scalar("SELECT status || '/' || claim_owner FROM backend_job WHERE idempotency_key=?", {key}).toString(),
              "running/other");
}

}  // namespace log_export_test

// The audit export through the real job queue: queuing and its payload, the file a run writes (header, order,
// snapshot, filter, quoting, line ends, result), the settings row and audit event of a run, failures and their
// retries, broken payloads, the scheduler, two runners on one job, jobs whose lease ran out on the last attempt,
// the worker step, and the claim renewed while a long file is written.
#include "retention_fixture.h"

#include "audit/vyrn_audit.h"
#include "core/vyrn_http_reply.h"
#include "retention/vyrn_export_jobs.h"

#include "support/small_volume.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QUrlQuery>

#include <functional>

namespace
{

// Seventeen column names in file order. An expected data row therefore has sixteen separating
// commas, and a column added to the export must be added here and to the literal rows in the tests
// below.
const char kHeader[] = "event_id,event_type,severity,corp_id,node_id,username,source_ip,task_id,file_id,src_address,"
                       "dst_address,status,error_code,event_category,action_key,target_fingerprint,created_at";

// Text that is not valid JSON, or whose top level is an array, gives an empty object, so a bad
// reply shows up as a failed comparison and not as a crash.
QJsonObject parse(const QByteArray& json)
{
    return QJsonDocument::fromJson(json).object();
}

}  // namespace

class AuditExport : public RetentionTest
{
  protected:
    // Must match the directory the service picks when it creates a settings row itself; the
    // filtered export test compares the two.
    QString exportDir() const
    {
        return config.dataRoot + QStringLiteral("/audit-export");
    }
    // The defaults describe a corp that is disabled, has an interval of one day and has never
    // exported: an invalid QVariant is bound as NULL in last_export_at.
    void addSettings(qint64 tenant, int enabled = 0, qint64 interval = 86400, QVariant lastExportAt = QVariant())
    {
        run("INSERT INTO audit_export_job(corp_id, tenant_id, enabled, export_dir, interval_seconds, last_export_at, "
            "updated_at) VALUES(?, ?, ?, ?, ?, ?, 1)",
            {corpOf(tenant), tenant, enabled, exportDir(), interval, lastExportAt});
    }
    // Returns the idempotency key, by which the other helpers find the row in backend_job. A null
    // filter asks for an export without search conditions. A refused request fails the test but
    // does not stop it, so the key may come back empty.
    QString queue(qint64 tenant, bool force, const VyrnAuditSearchFilter* filter = nullptr)
    {
        QString key;
        QString err;
        EXPECT_TRUE(service().queueAuditExport(tenant, corpOf(tenant), force, filter, &key, &err)) << err.toStdString();
        return key;
    }
    // The tests read this row by position: 0 status, 1 attempt_count, 2 reason_code, 3
    // result_json, 4 payload_json, 5 next_run_at, 6 job_id, 7 last_error. Append new columns at
    // the end. The result is already on its row; call again after a run to see the new state.
    QSqlQuery job(const QString& key)
    {
        QSqlQuery q = run("SELECT status, attempt_count, reason_code, result_json, payload_json, next_run_at, "
                          "job_id, COALESCE(last_error,'') FROM backend_job WHERE idempotency_key=?",
                          {key});
        EXPECT_TRUE(q.next()) << key.toStdString();
        return q;
    }
    // Hidden entries are included so that a leftover temporary file with a leading dot counts too.
    // A directory that does not exist gives an empty list.
    QStringList files() const
    {
        return QDir(exportDir()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    QByteArray read(const QString& name) const
    {
        QFile f(exportDir() + "/" + name);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }
    // Data lines of a file, CR LF checked and removed.
    QStringList lines(const QByteArray& bytes)
    {
        // Splitting at CR LF alone keeps a bare LF inside a quoted field in its line. The closing
        // line end leaves one empty element, which is dropped: "a\r\nb\r\n" splits into a, b and
        // "", and returns a and b.
        EXPECT_TRUE(bytes.endsWith("\r\n"));
        QStringList out = QString::fromUtf8(bytes).split(QStringLiteral("\r\n"));
        out.removeLast();
        return out;
    }
    // Runs one worker step with a limit of 10 jobs. The tests below expect the number of runs, or
    // -1 as soon as one job of the step failed. The caller's err is overwritten even when the step
    // reports no error.
    int runPending(QString* err = nullptr)
    {
        QString e;
        const int n = service().runPendingExports(QStringLiteral("drogon-export-worker"), 10, &e);
        if (err)
            *err = e;
        return n;
    }
    // Moves the retry time to the epoch, so a waiting job can be run again at once without
    // sleeping through its interval.
    void makeDue(const QString& key)
    {
        run("UPDATE backend_job SET next_run_at=0 WHERE idempotency_key=?", {key});
    }
};

TEST_F(AuditExport, ManualRunNeedsSettingsAndAnswersTheQueuedJob)
{
    QString err;
    int status = 0;
    // Without a settings row a manual run is refused and creates none. The filtered export in the
    // next test differs here: it creates the row itself.
    QJsonObject r = service().auditExportRun(tenantAdmin(), {}, &err, &status);
    EXPECT_EQ(status, 500);
    EXPECT_EQ(err, "audit_export_job_not_found");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_export_job").toInt(), 0);

    addSettings(tenant1);
    // A stale error is planted to show that queuing resets it to NULL.
    run("UPDATE audit_export_job SET last_error='old'");
    err.clear();
    r = service().auditExportRun(tenantAdmin(), {}, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(r.value("jobState"), QJsonValue("queued"));
    EXPECT_EQ(r.value("corpId"), QJsonValue("C1"));
    // The key has four parts: the tenant id, the word manual, thirteen digits and 32 lower-case
    // hex digits. The anchors reject anything before or after them.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^%1:manual:\\d{13}:[0-9a-f]{32}$").arg(tenant1))
                    .match(r.value("jobIdempotencyKey").toString())
                    .hasMatch())
        << r.value("jobIdempotencyKey").toString().toStdString();
    // COALESCE is needed because in SQL a NULL operand makes the whole concatenation NULL, and the
    // comparison would then see an empty string.
    EXPECT_EQ(scalar("SELECT last_status || '/' || COALESCE(last_error, 'NULL') FROM audit_export_job").toString(),
              "queued/NULL");
}

TEST_F(AuditExport, FilteredExportCreatesTheRowAndRecordsFilterAndSnapshot)
{
    addEvent(41, tenant1, "a", 100);
    // The other tenant owns the higher id, so the snapshot mark of 41 expected below proves that
    // the mark is taken per tenant and not over the whole table.
    addEvent(42, tenant2, "b", 100);
    QUrlQuery query(QStringLiteral("kw=x&begin=2024-05-01&eventType=&severity=info"));
    const VyrnHttpResponse reply = service().auditExport(tenantAdmin(), query);
    ASSERT_EQ(reply.status, 200) << reply.body.toStdString();
    const QJsonObject data = parse(reply.body).value("data").toObject();
    EXPECT_EQ(data.value("directExport"), QJsonValue(true));
    EXPECT_EQ(data.value("jobState"), QJsonValue("queued"));
    // No settings were added in this test, so this row comes from the request itself: disabled, in
    // the default directory, with an interval of one day. A direct export must not switch on
    // scheduled ones.
    EXPECT_EQ(scalar("SELECT enabled || '/' || export_dir || '/' || interval_seconds FROM audit_export_job "
                     "WHERE tenant_id=?",
                     {tenant1})
                  .toString(),
              QStringLiteral("0/%1/86400").arg(exportDir()));

    const QString payloadText = job(data.value("jobIdempotencyKey").toString()).value(4).toString();
    // Compared as raw text because QJsonObject sorts its keys, so the stored order would be lost
    // after parsing. The text also shows that the mark is stored as a JSON string, not as a
    // number.
    EXPECT_TRUE(payloadText.startsWith(R"({"force":true,"snapshotHighWaterId":"41","snapshotCreatedAt":)"))
        << payloadText.toStdString();
    const QJsonObject payload = parse(payloadText.toUtf8());
    EXPECT_EQ(payload.value("mode"), QJsonValue("filtered"));
    const QJsonObject filter = payload.value("filter").toObject();
    // The query names four parameters, yet the stored filter has eleven keys: conditions that were
    // not given are written out as well.
    EXPECT_EQ(filter.size(), 11);
    EXPECT_EQ(filter.value("kw"), QJsonValue("x"));
    EXPECT_EQ(filter.value("severity"), QJsonValue("info"));
    EXPECT_NE(filter.value("beginAt"), QJsonValue("0"));

    // Empty parameters still make a filtered export.
    const VyrnHttpResponse empty = service().auditExport(tenantAdmin(), QUrlQuery());
    ASSERT_EQ(empty.status, 200);
    const QString key = parse(empty.body).value("data").toObject().value("jobIdempotencyKey").toString();
    EXPECT_EQ(parse(job(key).value(4).toByteArray()).value("mode"), QJsonValue("filtered"));

    const VyrnHttpResponse refused = service().auditExport(plainUser(), QUrlQuery());
    EXPECT_EQ(refused.status, 403);
}

TEST_F(AuditExport, RunWritesTheSnapshotOfSystemEventsNewestFirst)
{
    addSettings(tenant1);
    addEvent(1, tenant1, "old", 100);
    // Events 2 and 3 share a timestamp so that the id has to decide their order. Event 4 differs
    // by category and event 5 by tenant; neither may reach the file.
    addEvent(2, tenant1, "same.time.low.id", 200);
    addEvent(3, tenant1, "same.time.high.id", 200);
    addEvent(4, tenant1, "transfer.kind", 300, "transfer");
    addEvent(5, tenant2, "other.tenant", 300);
    // Three reasons for quoting, one per column: a comma (with a leading space that must survive),
    // double quotes, and a line feed inside the value.
    run("UPDATE audit_event SET username=' a,b', source_ip='say \"hi\"', task_id='line\nbreak', status='ok' "
        "WHERE id=1");
    const QString key = queue(tenant1, true);
    // Added between queuing and running. Its id 6 lies above the mark of 4 fixed in the payload,
    // so the run must leave it out although the row exists when the file is written.
    addEvent(6, tenant1, "after.queueing", 400);

    EXPECT_EQ(runPending(), 1);
    const QStringList names = files();
    ASSERT_EQ(names.size(), 1);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^vyr-audit-C1-\\d{8}-\\d{6}-\\d{3}-[0-9a-f]{8}\\.csv$"))
                    .match(names[0])
                    .hasMatch())
        << names[0].toStdString();
    const QByteArray bytes = read(names[0]);
    // The file starts directly with the header, without a UTF-8 byte order mark.
    EXPECT_FALSE(bytes.startsWith("\xEF\xBB\xBF"));
    const QStringList l = lines(bytes);
    ASSERT_EQ(l.size(), 4) << bytes.toStdString();
    EXPECT_EQ(l[0], QLatin1String(kHeader));
    // Both rows have time 200, so the higher id comes first; event 1 with time 100 follows them.
    // The eight empty fields after the node run from username to error_code.
    EXPECT_EQ(l[1], "3,same.time.high.id,info,C1,node-r,,,,,,,,,system,,,200");
    EXPECT_EQ(l[2], "2,same.time.low.id,info,C1,node-r,,,,,,,,,system,,,200");
    // Quotes inside a value are doubled and the value is enclosed in quotes: say "hi" becomes "say
    // ""hi""". The line feed is kept as it is, and the plain value ok stays unquoted.
    EXPECT_EQ(l[3], "1,old,info,C1,node-r,\" a,b\",\"say \"\"hi\"\"\",\"line\nbreak\",,,,ok,,system,,,100");

    QSqlQuery j = job(key);
    EXPECT_EQ(j.value(0).toString(), "succeeded");
    const QJsonObject result = parse(j.value(3).toByteArray());
    EXPECT_EQ(result.value("fileName"), QJsonValue(names[0]));
    // Size and hash are checked against the bytes read back from disk, so they must cover the
    // header and the line ends too. Size and rowCount are JSON strings, while taskCount and the
    // source counts are numbers.
    EXPECT_EQ(result.value("size"), QJsonValue(QString::number(bytes.size())));
    EXPECT_EQ(result.value("sha256").toString().toLatin1(),
              QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(result.value("rowCount"), QJsonValue("3"));
    EXPECT_EQ(result.value("taskCount"), QJsonValue(0));
    EXPECT_EQ(result.value("sourceCounts"), QJsonValue(QJsonObject{{QStringLiteral("系统日志"), 3}}));
    // Event 4 is missing from the file because of its category but still sets the mark. Event 5
    // belongs to the other tenant and event 6 came after queuing, so neither raises it.
    EXPECT_EQ(result.value("snapshotHighWaterId"), QJsonValue("4")) << "the tenant's own highest id";
    EXPECT_EQ(result.value("filterSummary").toObject().value("kw"), QJsonValue(""));
    EXPECT_GT(result.value("completedAt").toInteger(), 0);

    // The settings row and the audit event both store the absolute path, while the job result
    // holds the bare file name.
    const QString path = QFileInfo(exportDir() + "/" + names[0]).absoluteFilePath();
    EXPECT_EQ(scalar("SELECT last_status || '|' || COALESCE(last_error,'NULL') || '|' || last_file FROM "
                     "audit_export_job")
                  .toString(),
              QStringLiteral("success|NULL|") + path);
    QSqlQuery e = run("SELECT severity, status, details_json, tenant_id, node_id FROM audit_event "
                      "WHERE event_type='audit.export.success'");
    ASSERT_TRUE(e.next());
    EXPECT_EQ(e.value(0).toString(), "info");
    EXPECT_EQ(e.value(1).toString(), "success");
    const QJsonObject details = parse(e.value(2).toByteArray());
    EXPECT_EQ(details.value("filePath"), QJsonValue(path));
    EXPECT_EQ(details.value("exportDir"), QJsonValue(exportDir()));
    EXPECT_EQ(details.value("automatic"), QJsonValue(false));
    EXPECT_EQ(e.value(3).toLongLong(), tenant1);
    // One run records exactly one success event.
    EXPECT_FALSE(e.next());

    // The settings answer names the file, never its path.
    QString err;
    int status = 0;
    const QJsonObject settings = service().auditExportJob(tenantAdmin(), {}, &err, &status);
    EXPECT_EQ(settings.value("lastFileName"), QJsonValue(names[0]));
    EXPECT_EQ(settings.value("lastFile"), QJsonValue(""));
}

TEST_F(AuditExport, FilterAndEmptyTenantShapeTheFile)
{
    addSettings(tenant1);
    addEvent(1, tenant1, "login.ok", 100);
    addEvent(2, tenant1, "task.created", 100);
    // Event 2 fails the type condition and event 3 the severity condition, so one remaining row
    // shows that the conditions are combined with AND.
    addEvent(3, tenant1, "login.ok", 100, "system", "warning");
    VyrnAuditSearchFilter filter;
    filter.eventType = QStringLiteral("login.ok");
    filter.severity = QStringLiteral("info");
    queue(tenant1, true, &filter);
    ASSERT_EQ(runPending(), 1);
    ASSERT_EQ(files().size(), 1);
    // The header is cut off with mid(1), which leaves the single matching row.
    EXPECT_EQ(lines(read(files()[0])).mid(1), QStringList{"1,login.ok,info,C1,node-r,,,,,,,,,system,,,100"});

    // A tenant without events gets the header alone.
    addSettings(tenant2);
    QString path;
    QJsonObject result;
    QString err;
    // The writer is called directly here, without a job or a queue, with a snapshot mark of 0. It
    // still succeeds and reports the path and the counts.
    ASSERT_TRUE(service().writeAuditExportCsv(tenant2, "C2", dir.path() + "/empty", 0, &path, &result,
                                              VyrnAuditSearchFilter(), &err))
        << err.toStdString();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray(kHeader) + "\r\n");
    EXPECT_EQ(result.value("rowCount"), QJsonValue("0"));
    EXPECT_EQ(result.value("snapshotHighWaterId"), QJsonValue("0"));
    // The source label stays in the result with a count of 0, so a reader of the result finds the
    // key even for an empty export.
    EXPECT_EQ(result.value("sourceCounts"), QJsonValue(QJsonObject{{QStringLiteral("系统日志"), 0}}));
}

TEST_F(AuditExport, TheExportReadsTheCategoryIndexInOrder)
{
    QString where;
    QVariantList binds;
    // Uses the production code that builds the condition, so a change to it that defeats the index
    // fails here. The ORDER BY is written out in this test and has to follow the order the export
    // uses.
    appendAuditSearchWhere(tenant1, VyrnAuditSearchFilter(), 10, &where, &binds);
    QSqlQuery q(db());
    ASSERT_TRUE(q.prepare("EXPLAIN QUERY PLAN SELECT id FROM audit_event WHERE " + where +
                          " ORDER BY created_at DESC, id DESC"));
    // The placeholders are positional, so the values must be bound in the order in which they were
    // collected.
    for (const QVariant& v : binds)
        q.addBindValue(v);
    ASSERT_TRUE(q.exec());
    QStringList plan;
    // Column 3 of SQLite's EXPLAIN QUERY PLAN holds the readable description of the step.
    while (q.next())
        plan << q.value(3).toString();
    // SQLite reports a temporary B-tree when it has to sort. That would mean collecting the
    // matching rows before the first one comes out, which is costly for a large audit table.
    EXPECT_FALSE(plan.join("\n").contains("TEMP B-TREE")) << plan.join("\n").toStdString();
    EXPECT_TRUE(plan.join("\n").contains("idx_audit_event_category_time")) << plan.join("\n").toStdString();
}

TEST_F(AuditExport, FileFailureIsRecordedAndRetriedUntilTheJobIsDead)
{
    addSettings(tenant1, 0, 500);
    ASSERT_TRUE(QDir().mkpath(config.dataRoot));
    // A plain file takes the place of the export directory, so creating the directory must fail.
    // The data root is made first because the file needs an existing parent.
    QFile blocker(exportDir());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString key = queue(tenant1, true);
    // Taken before the run so that the retry time can be bracketed: at least before + 500 and at
    // most the time after the run + 500, however long the run takes.
    const qint64 before = QDateTime::currentSecsSinceEpoch();

    QString err;
    EXPECT_EQ(runPending(&err), -1);
    EXPECT_TRUE(err.startsWith("C1:audit_export_dir_create_failed:")) << err.toStdString();
    QSqlQuery j = job(key);
    EXPECT_EQ(j.value(0).toString(), "failed");
    EXPECT_GE(j.value(5).toLongLong(), before + 500);
    EXPECT_LE(j.value(5).toLongLong(), QDateTime::currentSecsSinceEpoch() + 500);
    // A failed first run leaves last_file NULL, and the stored error lacks the corp prefix that
    // the worker step puts in front of its own message.
    EXPECT_EQ(scalar("SELECT last_status || '|' || COALESCE(last_file,'NULL') || '|' || last_error FROM "
                     "audit_export_job")
                  .toString(),
              QStringLiteral("failure|NULL|audit_export_dir_create_failed:") + exportDir());
    EXPECT_EQ(scalar("SELECT severity FROM audit_event WHERE event_type='audit.export.failure'").toString(), "warning");
    EXPECT_EQ(runPending(), 0) << "not due before the interval has passed";

    // With the first run this makes three attempts, which is where the job becomes dead. Each
    // attempt leaves its own failure event, so three are counted below.
    for (int attempt = 2; attempt <= 3; ++attempt) {
        makeDue(key);
        EXPECT_EQ(runPending(), -1);
    }
    j = job(key);
    EXPECT_EQ(j.value(0).toString(), "dead");
    EXPECT_EQ(j.value(1).toInt(), 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_event WHERE event_type='audit.export.failure'").toInt(), 3);
    // Being due is not enough for a dead job: even with the retry time moved to 0 it is not picked
    // up again.
    makeDue(key);
    EXPECT_EQ(runPending(), 0);
}

// The export file meets a full volume: the job waits for storage in the queue (no attempt spent, for more runs
// than it has attempts, and soon again rather than at the next interval), no partial file stays; once space returns
// the next run writes the file by itself.
TEST_F(AuditExport, AFullVolumeMakesTheExportWaitUntilSpaceReturns)
{
    SmallVolume volume(exportDir(), 1024 * 1024);
    SKIP_WITHOUT_SMALL_VOLUME(volume);
    addSettings(tenant1, 0, 86400);
    // Each address is 1000 zero bytes as hex, that is 2000 characters. For 300 rows this makes
    // 600,000 bytes, which fit in the empty 1 MiB volume, so the last run can succeed once the
    // filler is gone.
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO audit_event(id, event_type, severity, corp_id, tenant_id, node_id, created_at, "
        "event_category, sensitivity_level, dst_address) SELECT i, 'bulk', 'info', 'C1', ?, 'node-r', i, "
        "'system', 'normal', replace(hex(zeroblob(1000)), '0', 'x') FROM n",
        {tenant1});
    const QString key = queue(tenant1, true);
    ASSERT_TRUE(volume.fill(64 * 1024));
    // The loop variable hides the fixture's run() inside this block, so database access here goes
    // through makeDue, job and scalar.
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        makeDue(key);
        QString err;
        EXPECT_EQ(runPending(&err), -1);
        EXPECT_TRUE(err.startsWith("C1:download_preparation_storage_insufficient:")) << err.toStdString();
        QSqlQuery j = job(key);
        EXPECT_EQ(j.value(0).toString(), "queued");
        // The count is back at 0 after each round. If a wait for storage used up attempts, the job
        // would be dead before space returned.
        EXPECT_EQ(j.value(1).toInt(), 0) << "no attempt spent";
        EXPECT_EQ(j.value(2).toString(), "download_preparation_storage_insufficient");
        // The retry is set about 60 seconds ahead. The lower bound leaves 10 seconds for the run
        // and the checks, and the upper bound rules out the interval of 86400.
        EXPECT_GE(j.value(5).toLongLong(), QDateTime::currentSecsSinceEpoch() + 50);
        EXPECT_LE(j.value(5).toLongLong(), QDateTime::currentSecsSinceEpoch() + 60) << "not the next interval";
        EXPECT_EQ(scalar("SELECT phase FROM backend_job WHERE idempotency_key=?", {key}).toString(),
                  "waiting_for_storage");
        QStringList left = files();
        // The file that fills the volume lies in the export directory and is listed because
        // files() includes hidden entries. Whatever remains after its removal was left by the
        // export.
        left.removeAll(QStringLiteral(".filler"));
        EXPECT_EQ(left, QStringList()) << "no partial export file";
    }

    volume.release();
    makeDue(key);
    QString err;
    EXPECT_EQ(runPending(&err), 1) << err.toStdString();
    EXPECT_EQ(job(key).value(0).toString(), "succeeded");
    const QStringList names = files();
    ASSERT_EQ(names.size(), 1);
    // The header and 300 events.
    EXPECT_EQ(lines(read(names[0])).size(), 301);
}

TEST_F(AuditExport, PayloadWithoutUsableSnapshotKillsTheJobAndTouchesNothingElse)
{
    addSettings(tenant1);
    run("UPDATE audit_export_job SET last_status='queued'");
    // Cases marked dead have no usable mark: it is absent, negative, null, has stray characters,
    // or the payload is no JSON object. A fractional number and the string "0" are accepted, so
    // zero is a valid mark and not a sign of a missing one.
    const struct {
        const char* payload;
        bool dead;
    } cases[] = {
        {R"({"force":true})", true},
        {R"({"snapshotHighWaterId":"-1"})", true},
        {R"({"snapshotHighWaterId":-3})", true},
        {R"({"snapshotHighWaterId":"12a"})", true},
        {R"({"snapshotHighWaterId":" 5"})", true},
        {R"({"snapshotHighWaterId":null})", true},
        {R"(not json)", true},
        {R"([1])", true},
        {R"({"snapshotHighWaterId":2.9})", false},
        {R"({"snapshotHighWaterId":"0"})", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const QString key = QStringLiteral("%1:manual:%2").arg(tenant1).arg(++n);
        run("INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, idempotency_key, "
            "payload_json, created_at, updated_at) VALUES(?, 'tenant', ?, 'audit_export', ?, 'C1', ?, ?, 1, 1)",
            {QStringLiteral("P%1").arg(n), QString::number(tenant1), tenant1, key, QString::fromLatin1(c.payload)});
        // Counted anew in each round, because the accepted payloads at the end of the table add
        // success events of their own.
        const qint64 failuresBefore =
            scalar("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'audit.export.%'").toLongLong();
        // Puts the settings back to the queued state, so the check for an untouched row does not
        // depend on what an earlier case did.
        run("UPDATE audit_export_job SET last_status='queued', last_export_at=NULL");
        QString err;
        const bool ok = service().runAuditExportJob(tenant1, "C1", key, true, "w", &err);
        QSqlQuery j = job(key);
        if (c.dead) {
            EXPECT_FALSE(ok) << c.payload;
            EXPECT_EQ(err, "audit_export_snapshot_unavailable") << c.payload;
            // Dead after one run, with no retry: the payload is stored with the job, so another
            // attempt would read the same unusable mark.
            EXPECT_EQ(j.value(0).toString(), "dead") << c.payload;
            EXPECT_EQ(j.value(2).toString(), "audit_export_snapshot_unavailable");
            EXPECT_EQ(scalar("SELECT last_status || '/' || COALESCE(last_export_at, 'NULL') FROM audit_export_job")
                          .toString(),
                      "queued/NULL")
                << c.payload;
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'audit.export.%'").toLongLong(),
                      failuresBefore);
        } else {
            EXPECT_TRUE(ok) << c.payload << err.toStdString();
            EXPECT_EQ(j.value(0).toString(), "succeeded") << c.payload;
        }
    }
}

TEST_F(AuditExport, SchedulerQueuesDueEnabledCorpsAndWritesAtOnce)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Of the three corps, the first is enabled and has never exported, so it is due. The second is
    // disabled. The third is enabled but exported 60 seconds ago with an interval of 3600, so it
    // is not due yet.
    addSettings(tenant1, 1, 3600);
    addSettings(tenant2, 0, 3600);
    const qint64 third = addTenant("C4");
    addSettings(third, 1, 3600, now - 60);
    // Freezes the service clock at the value used for the expected key; otherwise the hour could
    // change between the two.
    VyrnRetentionService::setClockForTesting(now);

    QString err;
    // The result counts the enabled corps looked at, not the jobs queued: it is 2 although one job
    // is made, and 2 again on the second call, which queues nothing.
    EXPECT_EQ(service().scheduleAuditExports(&err), 2) << err.toStdString();
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    // The last part of the key is the number of the interval, by integer division: a time of 7250
    // with an interval of 3600 gives 2. Times within one interval thus lead to the same key.
    EXPECT_EQ(column("SELECT idempotency_key || '/' || status FROM backend_job"),
              QStringList{QStringLiteral("%1:scheduled:%2/succeeded").arg(tenant1).arg(now / 3600)});
    EXPECT_EQ(files().size(), 1);
    EXPECT_EQ(
        parse(scalar("SELECT details_json FROM audit_event WHERE event_type='audit.export.success'").toByteArray())
            .value("automatic"),
        QJsonValue(true));

    // Within the interval nothing more is queued; the disabled corp is still exportable on request.
    EXPECT_EQ(service().scheduleAuditExports(&err), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM backend_job").toInt(), 1);
    EXPECT_FALSE(queue(tenant2, true).isEmpty());
    // The job of the disabled corp was queued by hand and still runs: the enabled flag governs the
    // scheduler, not the worker.
    EXPECT_EQ(service().runPendingAuditExports("w", 10, &err), 1);
    EXPECT_EQ(files().size(), 2);
}

TEST_F(AuditExport, ASecondRunnerFindsNothingToClaim)
{
    addSettings(tenant1);
    addEvent(1, tenant1, "a", 1);
    const QString key = queue(tenant1, true);
    // Another runner holds the job under a live lease.
    run("UPDATE backend_job SET status='running', attempt_count=1, claim_owner='other', claim_token='t', "
        "claim_expires_at=? WHERE idempotency_key=?",
        {QDateTime::currentSecsSinceEpoch() + 600, key});
    QString err;
    // Finding the job held by someone else counts as success for the caller, not as an error. The
    // checks below show that nothing was written and the holder keeps the job.
    EXPECT_TRUE(service().runAuditExportJob(tenant1, "C1", key, true, "me", &err));
    EXPECT_EQ(runPending(), 0);
    EXPECT_TRUE(files().isEmpty());
    EXPECT_EQ(job(key).value(0).toString(), "running");

    // Its lease runs out: the next runner takes it, once.
    run("UPDATE backend_job SET claim_expires_at=? WHERE idempotency_key=?",
        {QDateTime::currentSecsSinceEpoch() - 1, key});
    EXPECT_EQ(runPending(), 1);
    // A runner that comes after the job has succeeded also gets true, and the file count stays at
    // 1.
    EXPECT_TRUE(service().runAuditExportJob(tenant1, "C1", key, true, "late", &err));
    EXPECT_EQ(files().size(), 1);
    EXPECT_EQ(job(key).value(0).toString(), "succeeded");
}

// A job whose lease ran out on its last attempt would otherwise stay "running" for ever.
TEST_F(AuditExport, ExpiredLeaseOnTheLastAttemptEndsTheJob)
{
    addSettings(tenant1);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // E1 and E2 have expired leases and differ in job type; E3 has a live lease. All three have
    // used 3 of 3 attempts, so the lease time alone decides which of them ends.
    for (const auto& [id, type, expires] :
         {std::tuple{"E1", "audit_export", now - 1}, std::tuple{"E2", "log_export", now - 1},
          std::tuple{"E3", "audit_export", now + 300}})
        run("INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, idempotency_key, "
            "status, attempt_count, max_attempts, claim_owner, claim_token, claim_expires_at, created_at, updated_at) "
            "VALUES(?, 'tenant', ?, ?, ?, 'C1', ?, 'running', 3, 3, 'x', 't', ?, 1, 1)",
            {QString::fromLatin1(id), QString::number(tenant1), QString::fromLatin1(type), tenant1,
             QStringLiteral("k-") + QLatin1String(id), expires});
    // Ending the expired jobs is a side effect of the worker step and does not count as a run,
    // hence 0. It reaches log_export jobs as well as audit exports.
    EXPECT_EQ(runPending(), 0);
    EXPECT_EQ(column("SELECT job_id || ':' || status || ':' || reason_code || ':' || COALESCE(last_error,'') || ':' "
                     "|| COALESCE(claim_owner,'-') FROM backend_job ORDER BY job_id"),
              (QStringList{"E1:dead:backend_job_lease_expired:backend_job_lease_expired:-",
                           "E2:dead:backend_job_lease_expired:backend_job_lease_expired:-", "E3:running:::x"}));
    // Someone asking for the result of the ended job gets a conflict with a final error, so a
    // client can stop waiting for it.
    QString err;
    int status = 0;
    service().exportJobResult(tenantAdmin(), QJsonObject{{"jobId", "E1"}}, &err, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(err, "export_job_failed");
}

TEST_F(AuditExport, WorkerTickReportsAFailedJobWhileTheOthersStand)
{
    addSettings(tenant1);
    const QString good = queue(tenant1, true);
    // An empty payload has no snapshot mark, so this job fails for good in the first step and
    // cannot disturb the counts of the later ones.
    run("INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, idempotency_key, "
        "payload_json, created_at, updated_at) VALUES('BAD', 'tenant', ?, 'audit_export', ?, 'C1', 'bad-key', '{}', "
        "1, 1)",
        {QString::number(tenant1), tenant1});
    QString err;
    // The failure of one job turns the result into -1, but the good job in the same step is still
    // completed.
    EXPECT_EQ(runPending(&err), -1);
    EXPECT_EQ(err, "C1:audit_export_snapshot_unavailable");
    EXPECT_EQ(job(good).value(0).toString(), "succeeded");

    // Nothing pending: the count of runs.
    const QString next = queue(tenant1, true);
    EXPECT_EQ(runPending(&err), 1);
    EXPECT_EQ(job(next).value(0).toString(), "succeeded");
    EXPECT_EQ(runPending(&err), 0);
}

// The file is committed only whole: a writer that fails after opening it leaves nothing under any name.
TEST_F(AuditExport, AFailedWriteLeavesNoFileBehind)
{
    addEvent(1, tenant1, "a", 1);
    // Takes away a column the export reads, so the query fails although the directory can be
    // created and written to.
    run("ALTER TABLE audit_event RENAME COLUMN target_fingerprint TO gone");
    QString path;
    QJsonObject result;
    QString err;
    EXPECT_FALSE(
        service().writeAuditExportCsv(tenant1, "C1", exportDir(), 1, &path, &result, VyrnAuditSearchFilter(), &err));
    EXPECT_TRUE(err.startsWith("audit_export_query_failed:")) << err.toStdString();
    EXPECT_TRUE(QDir(exportDir()).exists()) << "the directory was made before the query ran";
    EXPECT_EQ(files(), QStringList());
    // The path and the result are filled in on success alone; after a failure the caller's
    // variables are still empty.
    EXPECT_TRUE(path.isEmpty());
    EXPECT_TRUE(result.isEmpty());
}

// Lease renewal while a long file is written. The writer reads its pacing clock once before the rows and once after
// every 1 MiB written; this clock moves by a chosen step on every read and can act on the database at a chosen read.
namespace
{

// The clock is a free function without captures, so its state lives in globals that SetUp resets
// before each test.
qint64 g_clockNow = 0;
qint64 g_clockStep = 0;
int g_clockReads = 0;
std::function<void(int read)> g_onClockRead;

qint64 steppingClock()
{
    ++g_clockReads;
    // The callback runs before the time moves on, and it gets the number of the current read,
    // counted from 1. What it changes in the database is therefore in place before the writer acts
    // on that read.
    if (g_onClockRead)
        g_onClockRead(g_clockReads);
    g_clockNow += g_clockStep;
    return g_clockNow;
}

}  // namespace

class AuditExportRenewal : public AuditExport
{
  protected:
    void SetUp() override
    {
        // The base fixture comes first; the stepping clock is installed last, when its state has
        // been reset.
        AuditExport::SetUp();
        g_clockNow = 1'700'000'000;
        g_clockStep = 0;
        g_clockReads = 0;
        g_onClockRead = nullptr;
        VyrnRetentionService::setExportProgressClockForTesting(&steppingClock);
    }
    void TearDown() override
    {
        VyrnRetentionService::setExportProgressClockForTesting(nullptr);
        // The callbacks capture local variables of the test by reference. Those are gone once the
        // test body has returned, so the callback is dropped before the base fixture is torn down.
        g_onClockRead = nullptr;
        AuditExport::TearDown();
    }
    // 1100 events of about 4.1 KB each: four full 1 MiB writes while the rows are read, the rest at the end.
    void addLargeEvents()
    {
        // Ids and times both run from 1 to 1100, so the highest id, 1100, is the mark the direct
        // writer calls pass in.
        run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
            "INSERT INTO audit_event(id, event_type, severity, corp_id, tenant_id, node_id, created_at, "
            "event_category, sensitivity_level, dst_address) SELECT i, 'bulk', 'info', 'C1', ?, 'node-r', i, "
            "'system', 'normal', replace(hex(zeroblob(2000)), '0', 'x') FROM n",
            {tenant1});
    }
};

TEST_F(AuditExportRenewal, ProgressIsCalledAtMostOnceAMinuteWhileWriting)
{
    addLargeEvents();
    const struct {
        qint64 step;
        int calls;
    } cases[] = {{61, 4}, {60, 4}, {59, 2}, {30, 2}, {20, 1}, {0, 0}};
    for (const auto& c : cases) {
        // Time and read count carry over from case to case. This does no harm, because the writer
        // compares the readings of one call with each other.
        g_clockStep = c.step;
        int calls = 0;
        QString path;
        QJsonObject result;
        QString err;
        ASSERT_TRUE(service().writeAuditExportCsv(tenant1, "C1", exportDir(), 1100, &path, &result,
                                                  VyrnAuditSearchFilter(), &err,
                                                  [&calls](QString*) {
                                                      ++calls;
                                                      return true;
                                                  }))
            << err.toStdString();
        EXPECT_EQ(calls, c.calls) << "step " << c.step;
        EXPECT_EQ(result.value("rowCount"), QJsonValue("1100"));
        // The addresses alone take 1100 times 4000 = 4,400,000 bytes, above 4 MiB (4,194,304).
        // With the other columns the file stays below 5 MiB (5,242,880), so a fifth full write
        // does not happen and the expected call counts hold.
        const qint64 size = QFileInfo(path).size();
        EXPECT_GT(size, 4 << 20) << "four full writes while reading";
        EXPECT_LT(size, 5 << 20);
        ASSERT_TRUE(QFile::remove(path));
    }
}

TEST_F(AuditExportRenewal, ProgressRefusingStopsTheWriteAndLeavesNoFile)
{
    addLargeEvents();
    g_clockStep = 61;
    int calls = 0;
    QString path;
    QJsonObject result;
    QString err;
    EXPECT_FALSE(service().writeAuditExportCsv(tenant1, "C1", exportDir(), 1100, &path, &result,
                                               VyrnAuditSearchFilter(), &err, [&calls](QString* stopErr) {
                                                   // Accepts the first call and refuses the second, so
                                                   // the stop comes when part of the file has already
                                                   // been written. The text set here must reach the
                                                   // caller unchanged.
                                                   if (++calls < 2)
                                                       return true;
                                                   *stopErr = QStringLiteral("stop_now");
                                                   return false;
                                               }));
    EXPECT_EQ(err, "stop_now");
    EXPECT_EQ(calls, 2) << "nothing more is written after the refusal";
    EXPECT_EQ(files(), QStringList()) << "neither the final file nor its temporary one";
    EXPECT_TRUE(path.isEmpty());
    EXPECT_TRUE(result.isEmpty());
}

// A lease that has nearly run out mid-write is pushed forward by the next renewal.
TEST_F(AuditExportRenewal, ALongRunRenewsItsClaim)
{
    addSettings(tenant1);
    addLargeEvents();
    const QString key = queue(tenant1, true);
    g_clockStep = 61;
    qint64 shortened = 0;
    qint64 afterRenewal = 0;
    g_onClockRead = [&](int read) {
        // Read 1 is taken before the rows; the renewal follows reads 2, 3, ...
        if (read == 2) {
            // Five seconds from now stands for a lease that has nearly run out. It is set during
            // read 2, just before the renewal that follows this read, so read 3 sees what the
            // renewal stored.
            shortened = QDateTime::currentSecsSinceEpoch() + 5;
            run("UPDATE backend_job SET claim_expires_at=? WHERE idempotency_key=?", {shortened, key});
        } else if (read == 3) {
            afterRenewal =
                scalar("SELECT claim_expires_at FROM backend_job WHERE idempotency_key=?", {key}).toLongLong();
        }
    };
    QString err;
    ASSERT_TRUE(service().runAuditExportJob(tenant1, "C1", key, true, "w", &err)) << err.toStdString();
    EXPECT_GE(g_clockReads, 5);
    // If T is the time of the shortening, shortened + 290 is T + 295. A renewal to 300 seconds
    // after a moment no earlier than T passes, while a lease left at T + 5 does not.
    EXPECT_GE(afterRenewal, shortened + 290) << "renewed to at least now + 300 s";
    EXPECT_EQ(job(key).value(0).toString(), "succeeded");
    ASSERT_EQ(files().size(), 1);
    // The header and 1100 events; the renewals in between lose no rows.
    EXPECT_EQ(lines(read(files()[0])).size(), 1101);
}

// Another runner took the job over while this one wrote: the write stops at the next renewal, leaves no file, and
// the run records nothing, since the settings, the audit trail and the job belong to the new holder now.
TEST_F(AuditExportRenewal, AClaimTakenOverStopsTheWrite)
{
    addSettings(tenant1);
    addLargeEvents();
    const QString key = queue(tenant1, true);
    g_clockStep = 61;
    g_onClockRead = [&](int read) {
        // Changes owner and token during read 2, after the run has claimed the job and before its
        // first renewal, which must then find that the claim is no longer its own.
        if (read == 2)
            run("UPDATE backend_job SET claim_owner='other', claim_token='taken' WHERE idempotency_key=?", {key});
    };
    QString err;
    // Losing a claim in the middle of a run gives false, unlike finding the job already held at
    // the start, which gives true.
    EXPECT_FALSE(service().runAuditExportJob(tenant1, "C1", key, true, "w", &err));
    EXPECT_EQ(err, "backend_job_progress_state_conflict");
    EXPECT_EQ(g_clockReads, 2) << "the write stopped at the first renewal";
    EXPECT_EQ(files(), QStringList());
    // The status queued dates from the request. A run that lost its claim must not overwrite it
    // with a failure.
    EXPECT_EQ(scalar("SELECT last_status || '/' || COALESCE(last_export_at, 'NULL') || '/' || "
                     "COALESCE(last_file, 'NULL') FROM audit_export_job")
                  .toString(),
              "queued/NULL/NULL");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_event WHERE event_type LIKE 'audit.export.%'").toInt(), 0);
    // The job stays with the new holder: the stopped run neither releases it nor marks it as
    // failed.
    EXPECT_EQ(scalar("SELECT status || '/' || claim_owner FROM backend_job WHERE idempotency_key=?", {key}).toString(),
              "running/other");
}

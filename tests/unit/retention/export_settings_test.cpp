// Export settings and results: the default answer of a corp without a row, the update's key precedence, bounds
// and directory confinement, the job members merged into the settings, the result route's refusals and its
// job-and-result object, and the payload helpers.
#include "retention_fixture.h"

#include "retention/vyrn_export_jobs.h"

#include <QJsonArray>

namespace
{

// A literal with a syntax error, or one whose top level is not an object, comes back as an empty
// object without any complaint. A typing slip in a case body would therefore send the same request
// as {} does.
QJsonObject parse(const char* json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

}  // namespace

class ExportSettings : public RetentionTest
{
  protected:
    // Where audit exports go when neither the request nor the stored row names a directory. The
    // log exports have a sibling under the same data root, which the directory test spells out as
    // "/log-export".
    QString auditDefault() const
    {
        return config.dataRoot + QStringLiteral("/audit-export");
    }

    // A backend job with a chosen public id, state and result.
    void addJob(const QString& jobId, qint64 tenant, const QString& type, const QString& status,
                const QString& result = QStringLiteral("{}"), const QString& payload = QStringLiteral("{}"),
                QVariant finishedAt = QVariant())
    {
        // The times are the same for each job: created 100, updated 200, started 150. Two jobs of
        // one kind thus cannot be told apart by time, and the later one is known only by its
        // insertion. The idempotency key is built from the job id, so jobs with different ids get
        // different keys.
        run("INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, idempotency_key, "
            "status, payload_json, result_json, attempt_count, created_at, updated_at, started_at, finished_at) "
            "VALUES(?, 'tenant', ?, ?, ?, ?, ?, ?, ?, ?, 1, 100, 200, 150, ?)",
            {jobId, QString::number(tenant), type, tenant, corpOf(tenant), QStringLiteral("key-") + jobId, status,
             payload, result, finishedAt});
    }
    // Runs one settings or result route through a pointer to member, so that loops can go over
    // several routes. A null who means the tenant's admin; a test of refused users passes its own.
    QJsonObject call(QJsonObject (VyrnRetentionService::*member)(const AuthUser&, const QJsonObject&, QString*, int*),
                     const QJsonObject& body, QString* err, int* status, const AuthUser* who = nullptr)
    {
        // The outputs are cleared first, because tests reuse the same err and status for several
        // calls. Otherwise a 200 left by the call before could pass for the answer of a route that
        // set nothing.
        err->clear();
        *status = 0;
        VyrnRetentionService s = service();
        return (s.*member)(who ? *who : tenantAdmin(), body, err, status);
    }
};

TEST_F(ExportSettings, ReadWithoutRowAnswersTheDefaultAndCreatesNothing)
{
    QString err;
    int status = 0;
    QJsonObject r = call(&VyrnRetentionService::auditExportJob, {}, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    // The whole object is compared, so a member added to the default answer or dropped from it
    // fails here. The interval is one day (86400 seconds), and exportDir is blank although a
    // default directory exists.
    EXPECT_EQ(r, parse(R"({"corpId":"C1","enabled":false,"exportDir":"","exportLocation":"服务端留存目录",)"
                       R"("intervalSeconds":86400,"lastStatus":"","lastError":"","lastFile":"","lastFileName":"",)"
                       R"("updatedAt":0})"));
    // Reading the settings must not store the defaults it answers with.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_export_job").toInt(), 0);

    r = call(&VyrnRetentionService::logExportJob, {}, &err, &status);
    ASSERT_EQ(status, 200);
    // The audit answer above has ten members; the log answer has eleven, latestSuccessful among
    // them. That member is an empty object, not null, while no log export has succeeded.
    EXPECT_EQ(r.size(), 11);
    EXPECT_EQ(r.value("latestSuccessful"), QJsonValue(QJsonObject()));

    // The newest job of the kind is merged in, its result as JSON text.
    addJob("J1", tenant1, "audit_export", "succeeded", R"({"fileName":"a.csv"})");
    addJob("J2", tenant1, "audit_export", "queued");
    addJob("L1", tenant1, "log_export", "succeeded", R"({"rowCount":"4"})", "{}", 300);
    r = call(&VyrnRetentionService::auditExportJob, {}, &err, &status);
    // Fourteen members more than the ten answered without a job.
    EXPECT_EQ(r.size(), 24);
    // J2 is taken although it is only queued and J1 has succeeded: the newest job counts, whatever
    // its state. L1 was inserted later still but is of the other kind, so it does not show here.
    EXPECT_EQ(r.value("jobId"), QJsonValue("J2"));
    EXPECT_EQ(r.value("jobResult"), QJsonValue("{}"));
    EXPECT_EQ(r.value("jobStartedAt"), QJsonValue(150));
    // J2 was inserted without a finish time. A missing member would read as undefined, for which
    // isNull() is false, so this also checks that the member is present.
    EXPECT_TRUE(r.value("jobFinishedAt").isNull());
    r = call(&VyrnRetentionService::logExportJob, {}, &err, &status);
    EXPECT_EQ(r.value("jobResult"), QJsonValue(R"({"rowCount":"4"})"));
    // The same stored result appears twice in the log answer: as unparsed text in jobResult and as
    // an object in latestSuccessful.
    EXPECT_EQ(r.value("latestSuccessful"), QJsonValue(parse(R"({"rowCount":"4"})")));
}

TEST_F(ExportSettings, UpdateStoresWhatTheRequestSaysWithinBounds)
{
    const QString dflt = auditDefault();
    // The accepted interval runs from 1 to 31536000 seconds, which is 365 days. The camel-case key
    // wins when it holds a number: 10 beats 20. With "x" there, the other key is read and " 20 "
    // is trimmed to 20. A zero is a number, so it is refused and does not give way to the valid
    // 60. In the refused rows the -1 and the empty interval are placeholders that the loop does
    // not compare.
    const struct {
        const char* body;
        int status;
        const char* err;
        int enabled;
        const char* interval;
    } cases[] = {
        {R"({"intervalSeconds":3600})", 200, "", 0, "3600"},
        {R"({"intervalSeconds":1,"enabled":true})", 200, "", 1, "1"},
        {R"({"intervalSeconds":31536000,"enabled":"yes"})", 200, "", 1, "31536000"},
        {R"({"intervalSeconds":10,"interval_seconds":20})", 200, "", 0, "10"},
        {R"({"intervalSeconds":"x","interval_seconds":" 20 "})", 200, "", 0, "20"},
        {R"({})", 200, "", 0, "86400"},
        {R"({"intervalSeconds":0})", 400, "bad_audit_export_job", -1, ""},
        {R"({"intervalSeconds":31536001})", 400, "bad_audit_export_job", -1, ""},
        {R"({"intervalSeconds":0,"interval_seconds":60})", 400, "bad_audit_export_job", -1, ""},
    };
    for (const auto& c : cases) {
        // Each case starts without a row, so the stored values come from its own request, and the
        // count of zero after a refusal shows that nothing was written.
        run("DELETE FROM audit_export_job");
        QString err;
        int status = 0;
        const QJsonObject r = call(&VyrnRetentionService::auditExportJobMod, parse(c.body), &err, &status);
        EXPECT_EQ(status, c.status) << c.body;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.body;
        if (c.status != 200) {
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_export_job").toInt(), 0) << c.body;
            continue;
        }
        // The three columns are joined into one text, for example "1/1/" and the directory for the
        // second case. No case names a directory, so each accepted one stores the default.
        EXPECT_EQ(scalar("SELECT enabled || '/' || interval_seconds || '/' || export_dir FROM audit_export_job "
                         "WHERE corp_id='C1' AND tenant_id=?",
                         {tenant1})
                      .toString(),
                  QStringLiteral("%1/%2/%3").arg(c.enabled).arg(QLatin1String(c.interval), dflt))
            << c.body;
        // The row holds the real path, but the answer leaves it blank.
        EXPECT_EQ(r.value("exportDir"), QJsonValue(""));
        EXPECT_EQ(r.value("intervalSeconds").toInteger(), QByteArray(c.interval).toLongLong());
    }
}

TEST_F(ExportSettings, UpdateKeepsTheRunColumnsAndTheStoredDirectory)
{
    // A row written before directories were confined keeps its directory while requests leave it empty.
    run("INSERT INTO audit_export_job(corp_id, tenant_id, enabled, export_dir, interval_seconds, last_export_at, "
        "last_status, last_error, last_file, updated_at) VALUES('C1', ?, 1, '/srv/old', 60, 77, 'failure', 'e1', "
        "'/srv/old/vyr-audit-x.csv', 1)",
        {tenant1});
    QString err;
    int status = 0;
    // The directory is two spaces, which counts as left empty, so /srv/old stays even though it
    // lies outside the default directory. The request does not mention enabled either, but that
    // column is not kept: it goes from 1 to 0.
    const QJsonObject r = call(&VyrnRetentionService::auditExportJobMod,
                               parse(R"({"exportDir":"  ","intervalSeconds":120})"), &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    // One text for six columns: the directory and the four columns of the last run are as
    // inserted, and only enabled has changed.
    EXPECT_EQ(scalar("SELECT export_dir || '|' || enabled || '|' || last_export_at || '|' || last_status || '|' || "
                     "last_error || '|' || last_file FROM audit_export_job")
                  .toString(),
              QStringLiteral("/srv/old|0|77|failure|e1|/srv/old/vyr-audit-x.csv"));
    // The full server path is held back from the answer, and its last component is given as
    // lastFileName.
    EXPECT_EQ(r.value("lastFile"), QJsonValue(""));
    EXPECT_EQ(r.value("lastFileName"), QJsonValue("vyr-audit-x.csv"));
    EXPECT_EQ(r.value("lastExportAt"), QJsonValue(77));
}

// A tenant user must not be able to send export files anywhere the server can write.
TEST_F(ExportSettings, ExportDirectoryStaysInsideTheDefaultDirectory)
{
    const QString dflt = auditDefault();
    ASSERT_TRUE(QDir().mkpath(dflt));
    ASSERT_TRUE(QDir().mkpath(dir.path() + "/elsewhere"));
    // Both bases get a symbolic link named out that leads to a directory outside them. The bases
    // have to exist before the link can be made.
    for (const QString& base : {dflt, config.dataRoot + "/log-export"}) {
        ASSERT_TRUE(QDir().mkpath(base));
        ASSERT_TRUE(QFile::link(dir.path() + "/elsewhere", base + "/out"));
    }
    // Relative requests are resolved against the route's base: "sub/../other" becomes "/other"
    // below it, and "." is the base itself. "out" looks as if it were inside and is refused only
    // when the link is followed. "out/deeper" does not exist, so the link has to be noticed in the
    // part of the path that does. An absolute path passes if it is the base or lies below it.
    const struct {
        QString requested;
        int status;
        QString stored;
    } cases[] = {
        {"/etc/zulvas", 400, ""},
        {dir.path() + "/elsewhere", 400, ""},
        {"../../tls", 400, ""},
        {"..", 400, ""},
        {"out", 400, ""},
        {"out/deeper", 400, ""},
        {"sub/dir", 200, dflt + "/sub/dir"},
        {"sub/../other", 200, dflt + "/other"},
        {dflt + "/abs", 200, dflt + "/abs"},
        {dflt, 200, dflt},
        {".", 200, dflt},
    };
    for (const auto& c : cases) {
        run("DELETE FROM log_export_job");
        run("DELETE FROM audit_export_job");
        // Both update routes must confine the directory in the same way, each to its own base and
        // with its own error code.
        for (auto member : {&VyrnRetentionService::auditExportJobMod, &VyrnRetentionService::logExportJobMod}) {
            const bool audit = member == &VyrnRetentionService::auditExportJobMod;
            const QString base = audit ? dflt : config.dataRoot + "/log-export";
            QString requested = c.requested;
            QString stored = c.stored;
            // The table is written for the audit base. For the log route that prefix is swapped,
            // so the default plus "/abs" becomes the data root plus "/log-export/abs". Requests
            // without the prefix, such as "..", go out unchanged.
            if (!audit) {
                requested.replace(dflt, base);
                stored.replace(dflt, base);
            }
            QString err;
            int status = 0;
            // The snake-case key is used here and the camel-case one in the test above; the routes
            // read both.
            call(member, QJsonObject{{"export_dir", requested}}, &err, &status);
            EXPECT_EQ(status, c.status) << requested.toStdString();
            if (c.status == 400) {
                EXPECT_EQ(err, audit ? "bad_audit_export_job" : "bad_log_export_job");
                continue;
            }
            EXPECT_EQ(
                scalar(QStringLiteral("SELECT export_dir FROM %1").arg(audit ? "audit_export_job" : "log_export_job"))
                    .toString(),
                stored)
                << requested.toStdString();
        }
    }
    // The tables are emptied at the start of each case, so only the row of the last case, ".", is
    // left.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_export_job").toInt(), 1);
}

TEST_F(ExportSettings, RefusalsOfTheSettingsRoutes)
{
    allowLegacyTenantRows("audit_export_job");
    // The row ties corp C1 to the second tenant, while the admin who calls belongs to the first.
    // The update must answer 409 and not take the row over.
    run("INSERT INTO audit_export_job(corp_id, tenant_id, updated_at) VALUES('C1', ?, 1)", {tenant2});
    QString err;
    int status = 0;
    call(&VyrnRetentionService::auditExportJobMod, parse(R"({"intervalSeconds":60})"), &err, &status);
    EXPECT_EQ(status, 409);
    EXPECT_EQ(err, "audit_export_job_tenant_mismatch");

    const AuthUser plain = plainUser();
    // The body suits all five routes: an interval for the updates and a job id for the result
    // route. There is no job "x", and the mismatched audit row is still in place, so a 403 also
    // shows that the permission is checked before the lookups that would give 404 or 409.
    for (auto member : {&VyrnRetentionService::auditExportJob, &VyrnRetentionService::logExportJob,
                        &VyrnRetentionService::auditExportJobMod, &VyrnRetentionService::logExportJobMod,
                        &VyrnRetentionService::exportJobResult}) {
        call(member, parse(R"({"intervalSeconds":60,"jobId":"x"})"), &err, &status, &plain);
        EXPECT_EQ(status, 403);
        EXPECT_EQ(err, "permission_denied");
    }
}

TEST_F(ExportSettings, ResultRouteAnswersOnlyForASucceededExportOfTheTenant)
{
    // The result and the job disagree on purpose. The filter is "x" in the result and
    // "from-payload" in the payload, and the completion time is 555 in the result against a finish
    // time of 600. The answer shows which of them is preferred.
    addJob("OK", tenant1, "audit_export", "succeeded",
           R"({"fileName":"f.csv","size":"10","sha256":"ab","taskCount":0,"rowCount":"2",)"
           R"("sourceCounts":{"系统日志":2},"filterSummary":{"kw":"x"},"snapshotHighWaterId":"9","completedAt":555})",
           R"({"filter":{"kw":"from-payload"}})", 600);
    addJob("LOG", tenant1, "log_export", "succeeded", R"({"fileName":"g.csv"})", R"({"filter":{"kw":"p"}})", 601);
    addJob("Q", tenant1, "audit_export", "queued");
    addJob("R", tenant1, "log_export", "running");
    addJob("F", tenant1, "audit_export", "failed");
    addJob("D", tenant1, "log_export", "dead");
    addJob("OTHER", tenant2, "audit_export", "succeeded");
    addJob("DEC", tenant1, "decrypt_on_download", "succeeded");
    // A job of another tenant, a job that is not an export and a corp that does not fit get the
    // same 404 as an unknown id, so the answer does not reveal that such a job exists. The
    // tenant's own exports get 409: not ready while queued or running, failed for both failed and
    // dead.
    const struct {
        const char* body;
        int status;
        const char* err;
    } cases[] = {
        {R"({"jobId":"  "})", 400, "export_job_id_required"},
        {R"({})", 400, "export_job_id_required"},
        {R"({"jobId":"nope"})", 404, "export_job_not_found"},
        {R"({"jobId":"OTHER"})", 404, "export_job_not_found"},
        {R"({"jobId":"DEC"})", 404, "export_job_not_found"},
        {R"({"jobId":"OK","corpId":"C2"})", 404, "export_job_not_found"},
        {R"({"jobId":"Q"})", 409, "export_job_not_ready"},
        {R"({"jobId":"R"})", 409, "export_job_not_ready"},
        {R"({"jobId":"F"})", 409, "export_job_failed"},
        {R"({"jobId":"D"})", 409, "export_job_failed"},
    };
    for (const auto& c : cases) {
        QString err;
        int status = 0;
        const QJsonObject r = call(&VyrnRetentionService::exportJobResult, parse(c.body), &err, &status);
        EXPECT_EQ(status, c.status) << c.body;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.body;
        EXPECT_TRUE(r.isEmpty()) << c.body;
    }

    QString err;
    int status = 0;
    // The id is sent with blanks around it, and the route trims them before the lookup.
    QJsonObject r = call(&VyrnRetentionService::exportJobResult, parse(R"({"jobId":" OK "})"), &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_EQ(r.value("corpId"), QJsonValue("C1"));
    // The job type is translated for the caller: audit_export is answered as "system" and
    // log_export, further down, as "transfer".
    EXPECT_EQ(r.value("exportType"), QJsonValue("system"));
    EXPECT_EQ(r.value("state"), QJsonValue("succeeded"));
    EXPECT_EQ(r.value("createdAt"), QJsonValue(100));
    EXPECT_EQ(r.value("startedAt"), QJsonValue(150));
    // The result's own completion time is used, not the job's finish time of 600.
    EXPECT_EQ(r.value("completedAt"), QJsonValue(555));
    // The filter recorded in the result wins over the one in the payload.
    EXPECT_EQ(r.value("filterSnapshot"), QJsonValue(parse(R"({"kw":"x"})")));
    EXPECT_EQ(r.value("jobResult").toObject().value("snapshotHighWaterId"), QJsonValue("9"));
    // These members are copied to the top level with their JSON types: size stays the text "10"
    // and taskCount the number 0. A zero must be copied like other values, since a missing member
    // would compare as undefined and fail.
    for (const char* key : {"fileName", "size", "sha256", "taskCount", "rowCount", "sourceCounts"})
        EXPECT_EQ(r.value(key), r.value("jobResult").toObject().value(key)) << key;
    // The high-water id stays inside jobResult.
    EXPECT_FALSE(r.contains("snapshotHighWaterId"));

    // This job's result holds a file name only, so the completion time and the filter come from
    // the fallbacks: the job's finish time 601 and the payload's filter.
    r = call(&VyrnRetentionService::exportJobResult, parse(R"({"jobId":"LOG"})"), &err, &status);
    ASSERT_EQ(status, 200);
    EXPECT_EQ(r.value("exportType"), QJsonValue("transfer"));
    EXPECT_EQ(r.value("completedAt"), QJsonValue(601)) << "the job's finish time without one in the result";
    EXPECT_EQ(r.value("filterSnapshot"), QJsonValue(parse(R"({"kw":"p"})")));
    // Members that the result lacks are left out, not answered as null.
    EXPECT_FALSE(r.contains("size"));
}

TEST(ExportHelpers, NameTokenPayloadIntegerAndForcedFlag)
{
    // A run of characters outside the allowed ones becomes a single underscore: the two Chinese
    // characters, the blank and both slashes before "x" give just "_x". Letters, digits, dots,
    // hyphens and underscores stay, two dots in a row included. An empty name becomes "default".
    for (const auto& [in, out] :
         {std::pair{"corp a/b", "corp_a_b"}, std::pair{"", "default"}, std::pair{"corp/1", "corp_1"},
          std::pair{"a..b-c_d", "a..b-c_d"}, std::pair{"企业 //x", "_x"}})
        EXPECT_EQ(sanitizeExportNameToken(QString::fromUtf8(in)), QLatin1String(out)) << in;

    // The text "-5" is read as -5, but the number -5 gives 0. The fraction 7.9 is cut to 7, and
    // 1e30, which does not fit 64 bits, gives 0, as do a boolean, other text and a missing key.
    const QJsonObject o = parse(R"({"s":"-5","n":-5,"x":"x","f":7.9,"b":true,"big":1e30})");
    for (const auto& [key, value] : {std::pair{"s", -5}, std::pair{"n", 0}, std::pair{"x", 0}, std::pair{"f", 7},
                                     std::pair{"b", 0}, std::pair{"missing", 0}, std::pair{"big", 0}})
        EXPECT_EQ(jsonInt64OrZero(o, QLatin1String(key)), value) << key;

    // A force member in the payload decides alone, and only the boolean true forces: the text
    // "true" does not, even with a manual key. Without the member, or when the payload is not
    // JSON, the second part of the key decides. It must be exactly "manual", so "MANUAL" does not
    // count.
    const struct {
        const char* payload;
        const char* key;
        bool forced;
    } cases[] = {
        {R"({"force":true})", "1:scheduled:9", true},
        {R"({"force":false})", "1:manual:5:ab", false},
        {R"({"force":"true"})", "1:manual:5:ab", false},
        {R"({})", "1:manual:5:ab", true},
        {R"({})", "1:scheduled:9", false},
        {"not json", "1:manual:1:x", true},
        {R"({})", "1:MANUAL:1:x", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exportJobForced(QLatin1String(c.payload), QLatin1String(c.key)), c.forced)
            << c.payload << " " << c.key;
}

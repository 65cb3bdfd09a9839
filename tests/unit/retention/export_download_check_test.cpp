// The download check of a finished export: the job's refusals, the file's confinement to the current export
// directory, the size and digest comparison, and the verified-file cache that skips a second hash of an unchanged
// file but never a changed one.
#include "retention_fixture.h"

#include "retention/vyrn_export_jobs.h"

#include <QCryptographicHash>
#include <QThread>

// Builds a real export directory with one finished job in it and asks the service whether given
// jobs may be downloaded. SetUp() writes the settings row, the file and the job "OK", whose stored
// size and digest come from the same bytes as the file. Each test then adds or alters files, jobs
// or settings and reads back the status, the error and, on success, the file details. A file and
// its result must be described with equal bytes, unless the difference is what is being tested.
class ExportDownloadCheck : public RetentionTest
{
  protected:
    void SetUp() override
    {
        RetentionTest::SetUp();
        exportDir = dir.path() + "/data/audit-export";
        ASSERT_TRUE(QDir().mkpath(exportDir));
        // The service takes the export directory from this row and not from the job, so without it
        // no audit export could be served.
        run("INSERT INTO audit_export_job(corp_id, tenant_id, export_dir, updated_at) VALUES('C1', ?, ?, 1)",
            {tenant1, exportDir});
        writeFile("vyr-audit-C1.csv", "event_id\r\n1\r\n");
        addJob("OK", "succeeded", result("vyr-audit-C1.csv", "event_id\r\n1\r\n"));
    }
    void writeFile(const QString& name, const QByteArray& bytes)
    {
        QFile f(exportDir + "/" + name);
        // A failed ASSERT leaves only this helper, not the calling test. The file is flushed and
        // closed when `f` goes out of scope.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    static QString result(const QString& name, const QByteArray& bytes)
    {
        // The size is stored as text and the digest in upper-case hex, so the check has to accept
        // both forms. For "a,b\r\n" the size is "5".
        return QString::fromUtf8(
            QJsonDocument(
                QJsonObject{
                    {"fileName", name},
                    {"size", QString::number(bytes.size())},
                    {"sha256", QString::fromLatin1(
                                   QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toUpper())}})
                .toJson(QJsonDocument::Compact));
    }
    void addJob(const QString& jobId, const QString& status, const QString& resultJson,
                const QString& type = QStringLiteral("audit_export"))
    {
        // The idempotency key is derived from the job id, so jobs with different ids do not
        // collide.
        run("INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, corp_id, idempotency_key, "
            "status, result_json, created_at, updated_at) VALUES(?, 'tenant', ?, ?, ?, 'C1', ?, ?, ?, 1, 1)",
            {jobId, QString::number(tenant1), type, tenant1, "key-" + jobId, status, resultJson});
    }
    bool check(const QString& jobId, QString* err, int* status, VyrnExportDownload* out = nullptr,
               const AuthUser* who = nullptr, const QString& corp = QString())
    {
        // Resets both outputs, so that a value left from an earlier call cannot pass for the
        // result of this one.
        err->clear();
        *status = 0;
        return service().exportJobDownload(who ? *who : tenantAdmin(), corp, jobId, out, err, status);
    }

    QString exportDir;
};

TEST_F(ExportDownloadCheck, ApprovesTheFileOfASucceededJob)
{
    QString err;
    int status = 0;
    VyrnExportDownload out;
    // The spaces around the id are deliberate: it has to be trimmed before the job is looked up.
    ASSERT_TRUE(check(" OK ", &err, &status, &out)) << err.toStdString();
    EXPECT_EQ(status, 200);
    // The canonical path is compared because the temporary directory may itself be reached through
    // a link.
    EXPECT_EQ(out.filePath, QFileInfo(exportDir + "/vyr-audit-C1.csv").canonicalFilePath());
    EXPECT_EQ(out.fileName, "vyr-audit-C1.csv");
    EXPECT_EQ(out.corpId, "C1");
    EXPECT_EQ(out.tenantId, tenant1);
}

TEST_F(ExportDownloadCheck, RefusesJobsAndFilesThatCannotBeServed)
{
    const QByteArray bytes = "a,b\r\n";
    writeFile("plain.csv", bytes);
    ASSERT_TRUE(QDir().mkpath(exportDir + "/sub"));
    writeFile("sub/inner.csv", bytes);
    ASSERT_TRUE(QDir().mkpath(exportDir + "/folder.csv"));
    // The link lies in the export directory, and its target does too, with matching content. It is
    // refused for being a link, not for where it leads.
    ASSERT_TRUE(QFile::link(exportDir + "/plain.csv", exportDir + "/link.csv"));
    QFile outside(dir.path() + "/outside.csv");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
    outside.write(bytes);
    outside.close();
    writeFile("short.csv", "a,b");
    // Same five bytes in length as the recorded content, so the size comparison passes and only
    // the digest can tell it apart. short.csv, with three bytes, already fails on size.
    writeFile("changed.csv", "a,c\r\n");

    addJob("Q", "queued", "{}");
    addJob("RUN", "running", "{}");
    addJob("F", "failed", "{}");
    addJob("D", "dead", "{}");
    addJob("LOG", "succeeded", result("plain.csv", bytes), "log_export");  // no log settings row
    // The file exists with the right content, but a name with a path separator is not accepted,
    // not even for a subdirectory of the export directory.
    addJob("SLASH", "succeeded", result("sub/inner.csv", bytes));
    addJob("DOTS", "succeeded", result("..", bytes));
    addJob("UP", "succeeded", result("../outside.csv", bytes));
    addJob("NONAME", "succeeded", "{}");
    addJob("LINK", "succeeded", result("link.csv", bytes));
    addJob("DIR", "succeeded", result("folder.csv", bytes));
    addJob("MISSING", "succeeded", result("gone.csv", bytes));
    addJob("SHORT", "succeeded", result("short.csv", bytes));
    addJob("CHANGED", "succeeded", result("changed.csv", bytes));
    // Without a digest only the size is compared, and 5 matches. In the next job the size cannot
    // be read as a number and is not compared either, so both are served.
    addJob("NOSHA", "succeeded", R"({"fileName":"changed.csv","size":"5"})");
    addJob("BADSIZE", "succeeded", R"({"fileName":"changed.csv","size":"five"})");

    const AuthUser plain = plainUser();
    // A null `who` means the tenant admin. A job asked for under another corp gets the same answer
    // as an unknown id. Jobs that have not succeeded give 409, files that cannot be reached 410,
    // and files that differ from their record 409 again.
    const struct {
        const char* jobId;
        const char* corp;
        const AuthUser* who;
        int status;
        const char* err;
    } cases[] = {
        {"OK", "", &plain, 403, "permission_denied"},
        {"OK", "C2", nullptr, 404, "export_job_not_found"},
        {"  ", "", nullptr, 400, "export_job_id_required"},
        {"nope", "", nullptr, 404, "export_job_not_found"},
        {"Q", "", nullptr, 409, "export_job_not_ready"},
        {"RUN", "", nullptr, 409, "export_job_not_ready"},
        {"F", "", nullptr, 409, "export_job_failed"},
        {"D", "", nullptr, 409, "export_job_failed"},
        {"LOG", "", nullptr, 410, "export_file_unavailable"},
        {"SLASH", "", nullptr, 410, "export_file_unavailable"},
        {"DOTS", "", nullptr, 410, "export_file_unavailable"},
        {"UP", "", nullptr, 410, "export_file_unavailable"},
        {"NONAME", "", nullptr, 410, "export_file_unavailable"},
        {"LINK", "", nullptr, 410, "export_file_unavailable"},
        {"DIR", "", nullptr, 410, "export_file_unavailable"},
        {"MISSING", "", nullptr, 410, "export_file_unavailable"},
        {"SHORT", "", nullptr, 409, "export_job_file_integrity_failed"},
        {"CHANGED", "", nullptr, 409, "export_job_file_integrity_failed"},
        {"NOSHA", "", nullptr, 200, ""},
        {"BADSIZE", "", nullptr, 200, ""},
    };
    for (const auto& c : cases) {
        QString err;
        int status = 0;
        const bool ok = check(QLatin1String(c.jobId), &err, &status, nullptr, c.who, QLatin1String(c.corp));
        EXPECT_EQ(ok, c.status == 200) << c.jobId;
        EXPECT_EQ(status, c.status) << c.jobId;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.jobId;
    }
}

// The check reads the directory the settings name now: files written before a change of directory are gone.
TEST_F(ExportDownloadCheck, FilesOfAnEarlierDirectoryAreUnavailable)
{
    // The file still lies in the old directory, unchanged. Only the setting now points to a path
    // that was never created.
    run("UPDATE audit_export_job SET export_dir=?", {exportDir + "/new"});
    QString err;
    int status = 0;
    EXPECT_FALSE(check("OK", &err, &status));
    EXPECT_EQ(status, 410);
}

TEST_F(ExportDownloadCheck, AVerifiedFileIsNotHashedAgainUntilItChanges)
{
    QString err;
    int status = 0;
    ASSERT_TRUE(check("OK", &err, &status)) << err.toStdString();
    // The counter is read after the first check, so only the difference from here on matters, not
    // what was hashed before.
    const int hashed = exportFileHashCountForTesting();
    ASSERT_TRUE(check("OK", &err, &status));
    EXPECT_EQ(exportFileHashCountForTesting(), hashed);

    // One byte changed in place, same size: the inode's change time moves, so it is hashed again and refused.
    QThread::msleep(10);
    QFile f(exportDir + "/vyr-audit-C1.csv");
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Offset 9 is the line feed after the eight letters of "event_id" and the carriage return.
    // Overwriting it leaves the size at 13 bytes, so a comparison of sizes would notice nothing.
    ASSERT_TRUE(f.seek(9));
    f.write("2");
    f.close();
    EXPECT_FALSE(check("OK", &err, &status));
    EXPECT_EQ(err, "export_job_file_integrity_failed");
    // Exactly one more hash: the earlier approval was not reused for the changed file.
    EXPECT_EQ(exportFileHashCountForTesting(), hashed + 1);
}

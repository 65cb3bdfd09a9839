// The real zulvas-drogon's maintenance pass (one-second interval) cleans the rate-limit runtime: an expired
// bucket, an idle schedule, a finished lease with its reservation and the marker of an unknown lease go; a live
// bucket, a fresh schedule, an active lease and its marker stay.
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QThread>

#include <functional>

namespace rate_limit_maintenance_test {

namespace {

using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;

// Tests the condition about every 50 ms and once more after the deadline, so a change during the
// last sleep still counts. A timeout only returns false; the caller turns it into a test failure.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(50);
    }
    return condition();
}

// Puts the lease id into the file name, which is the marker's only link to a lease, since the
// content is the same for both markers. Leaving the function closes the file, so its content is
// written out before the server starts.
QString writeMarker(const QString& dir, const QString& name)
{
    QDir().mkpath(dir);
    QFile f(dir + QLatin1Char('/') + name + QStringLiteral(".log"));
    f.open(QIODevice::WriteOnly);
    f.write("200 1\n");
    return f.fileName();
}

// Seeds all rows and markers while no server is running, so that the first pass already meets the
// complete state, then polls the database from outside until the pass has done its work.
TEST(RateLimitMaintenance, ThePassRemovesOnlyWhatIsNoLongerNeeded)
{
    httptest::ensureQtApp();
    ServerProcess proc;
    ASSERT_TRUE(proc.isValid());
    QJsonObject json = zulvas_test::minimalValidConfig(proc.dataRoot());
    zulvas_test::setConfigValue(json, QStringLiteral("maintenance.intervalSeconds"), 1);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.dataStopLineBytes"), 1);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.systemStopLineBytes"), 1);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.recoveryHysteresisBytes"), 1);
    const QString corp = json.value("tenant").toObject().value("corpId").toString();
    const QString dbPath = json.value("dbPath").toString();
    const QString dataRoot = json.value("dataRoot").toString();
    const QString configPath =
        zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("config.json")), json);
    // This run has to succeed first: the inserts below need the tables it creates.
    const ProcessResult init = proc.run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
    ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();

    // One clock reading serves all the rows below. The live bucket gets 3600 seconds from it, far
    // more than the 30 seconds the wait may take.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The three ids cover different cases: the active lease has a row and a marker, the finished
    // one a row and a reservation but no marker, the unknown one a marker and no row.
    const QString active = QStringLiteral("RL") + QString(32, QLatin1Char('A'));
    const QString finished = QStringLiteral("RL") + QString(32, QLatin1Char('B'));
    const QString unknown = QStringLiteral("RL") + QString(32, QLatin1Char('C'));
    QString err;
    {
        zulvas_test::TestSql sql(dbPath);
        // The tenant may exist already, in which case the insert does nothing; the SELECT after it
        // finds the id either way.
        sql.exec(QStringLiteral("INSERT OR IGNORE INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                "VALUES(?,?,0,?,?)"),
                 {corp, corp, now, now}, &err);
        const qint64 tenant =
            sql.exec(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=?"), {corp}, &err).toLongLong();
        // Both buckets share window start 0 and update time 1, so only the expiry tells them
        // apart: the live one must survive although it was last updated in 1970.
        const QString bucket = QStringLiteral(
            "INSERT INTO rate_limit_bucket(corp_id, tenant_id, policy_id, subject_bucket, direction, metric, "
            "window_started_at, consumed, expires_at, updated_at) VALUES(?, ?, ?, 'shared', 'upload', 'requests', 0, "
            "1, ?, 1)");
        sql.exec(bucket, {corp, tenant, QStringLiteral("OLD"), now - 10}, &err);
        sql.exec(bucket, {corp, tenant, QStringLiteral("LIVE"), now + 3600}, &err);
        const QString schedule = QStringLiteral(
            "INSERT INTO rate_limit_schedule(corp_id, tenant_id, policy_id, subject_bucket, direction, "
            "next_available_at_ms, updated_at) VALUES(?, ?, ?, 'shared', 'upload', ?, 1)");
        // This column is in milliseconds, hence the factor 1000. The old schedule lies two hours
        // back.
        sql.exec(schedule, {corp, tenant, QStringLiteral("OLD"), (now - 7200) * 1000}, &err);
        // This schedule is due now, so it is already slightly in the past when a pass runs, and
        // must still be kept.
        sql.exec(schedule, {corp, tenant, QStringLiteral("LIVE"), now * 1000}, &err);
        // Both leases get expires_at 1, so both are long expired by that column. Only the state,
        // the direction and the update time differ.
        const QString lease = QStringLiteral(
            "INSERT INTO rate_limit_transfer_lease(lease_id, corp_id, tenant_id, direction, owner_type, owner_key, "
            "owner_process_id, owner_process_identity, expected_bytes, bytes_per_second, state, expires_at, "
            "created_at, updated_at) VALUES(?, ?, ?, ?, 't', 'k', 1, 'i', 1, 1, ?, 1, 1, ?)");
        // Thirty days without an update, older than the released lease, and still expected to
        // stay: an active lease must not be removed by age.
        sql.exec(lease, {active, corp, tenant, QStringLiteral("upload"), QStringLiteral("active"), now - 30 * 86400},
                 &err);
        sql.exec(lease, {finished, corp, tenant, QStringLiteral("download"), QStringLiteral("released"),
                         now - 2 * 86400},
                 &err);
        // The only reservation in the table, tied to the finished lease, so the count must fall to
        // zero once that lease is cleaned up.
        sql.exec(QStringLiteral("INSERT INTO rate_limit_transfer_reservation(lease_id, policy_id, subject_bucket, "
                                "direction, limit_value, window_seconds, reserved_from_ms, reserved_until_ms) "
                                "VALUES(?, 'P', 'shared', 'download', 1, 1, 0, 1)"),
                 {finished}, &err);
    }
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    const QString markers = dataRoot + QStringLiteral("/rate-transfer-completions");
    const QString activeMarker = writeMarker(markers, active);
    const QString unknownMarker = writeMarker(markers, unknown);

    ASSERT_TRUE(proc.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                            QStringLiteral("--port"), QString::number(proc.port())}));
    ASSERT_TRUE(proc.waitForListening()) << proc.stop().err.toStdString();

    zulvas_test::TestSql sql(dbPath);
    // The table name is put into the text because an SQL placeholder can stand for a value but not
    // for a table.
    auto count = [&sql](const char* table) {
        return sql.exec(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).toLongLong();
    };
    // A count of one does not tell which row is left; the checks after the wait read that. The
    // reservation is not waited for, so it must be gone no later than the moment these conditions
    // hold.
    ASSERT_TRUE(waitUntil([&] {
        return count("rate_limit_bucket") == 1 && count("rate_limit_schedule") == 1 &&
               count("rate_limit_transfer_lease") == 1 && !QFileInfo::exists(unknownMarker);
    })) << proc.stop().err.toStdString();
    EXPECT_EQ(sql.exec(QStringLiteral("SELECT policy_id FROM rate_limit_bucket")).toString(), QStringLiteral("LIVE"));
    EXPECT_EQ(sql.exec(QStringLiteral("SELECT policy_id FROM rate_limit_schedule")).toString(), QStringLiteral("LIVE"));
    EXPECT_EQ(sql.exec(QStringLiteral("SELECT lease_id FROM rate_limit_transfer_lease")).toString(), active);
    EXPECT_EQ(count("rate_limit_transfer_reservation"), 0);
    EXPECT_TRUE(QFileInfo::exists(activeMarker));

    const ProcessResult stopped = proc.stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
    // The pass repeats every second, so a later one could make good a failed one and leave the
    // right rows; the log shows such a failure.
    EXPECT_EQ(stopped.stderrCount("rate limit bucket cleanup failed"), 0) << stopped.err.toStdString();
}

}  // namespace

}  // namespace rate_limit_maintenance_test

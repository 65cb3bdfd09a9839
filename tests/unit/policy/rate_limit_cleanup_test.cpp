// The rate-limit cleanup on a test clock: the batch bounds, the exact age limits of buckets, schedules and
// finished leases (active ones never go), the marker sweep's decisions and what it skips, and the count of rows
// plus files.
#include "unit/policy/rate_limit_fixture.h"

#include <QFileInfo>
#include <QSqlQuery>

#include <string>

namespace {

using zulvas_test::RateLimitTest;

// Puts rows and marker files of chosen ages in place, runs the cleanup through clean(), and checks
// what is left and how many removals were reported. The cleanup first deletes old rows inside a
// transaction and then sweeps the marker directory, so a failed sweep leaves the row deletions in
// force while a failed deletion undoes the ones before it. The sweep decides on a marker by its
// name, its age and the lease it belongs to, which is why marker tests also insert leases. Ages
// are measured from the fixture's clock, near kStartMs, not from the time the test runs.
class Cleanup : public RateLimitTest {
protected:
    // expiresAt is in seconds, whereas schedule() takes milliseconds. The window start is set 60 s
    // earlier, as for a one-minute rule.
    void bucket(const char* policyId, qint64 expiresAt)
    {
        seed.exec(QStringLiteral("INSERT INTO rate_limit_bucket(corp_id, tenant_id, policy_id, subject_bucket, "
                                 "direction, metric, window_started_at, consumed, expires_at, updated_at) VALUES('C1', "
                                 "?, ?, 'shared', 'upload', 'requests', ?, 1, ?, 1)"),
                  {tenant, QString::fromLatin1(policyId), expiresAt - 60, expiresAt});
    }
    void schedule(const char* policyId, qint64 nextMs)
    {
        seed.exec(QStringLiteral("INSERT INTO rate_limit_schedule(corp_id, tenant_id, policy_id, subject_bucket, "
                                 "direction, next_available_at_ms, updated_at) VALUES('C1', ?, ?, 'shared', 'upload', ?, "
                                 "1)"),
                  {tenant, QString::fromLatin1(policyId), nextMs});
    }
    // Inserts the lease together with one reservation, so that a test can see both go. expires_at
    // and created_at are fixed at 1 for all leases, which leaves the state and updatedAt to decide
    // whether a row is old enough.
    void lease(const QString& leaseId, const char* state, qint64 updatedAt, const QString& ownerKey = "k",
               const char* direction = "upload")
    {
        seed.exec(QStringLiteral("INSERT INTO rate_limit_transfer_lease(lease_id, corp_id, tenant_id, direction, "
                                 "owner_type, owner_key, owner_process_id, owner_process_identity, expected_bytes, "
                                 "bytes_per_second, state, expires_at, created_at, updated_at) VALUES(?, 'C1', ?, ?, "
                                 "'t', ?, 1, 'i', 1, 1, ?, 1, 1, ?)"),
                  {leaseId, tenant, QString::fromLatin1(direction), ownerKey, QString::fromLatin1(state), updatedAt});
        seed.exec(QStringLiteral("INSERT INTO rate_limit_transfer_reservation(lease_id, policy_id, subject_bucket, "
                                 "direction, limit_value, window_seconds, reserved_from_ms, reserved_until_ms) "
                                 "VALUES(?, 'P', 'shared', 'upload', 1, 1, 0, 1)"),
                  {leaseId});
        // A failed ASSERT leaves this helper but not the test that called it, so later checks
        // still run and may fail as a consequence.
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    }
    // Passes `removed` straight to the service, so a value set beforehand shows whether a failed
    // run wrote to it.
    bool clean(int batch, int* removed, QString* err = nullptr)
    {
        QString e;
        const bool ok = service().cleanup(batch, removed, &e);
        if (err)
            *err = e;
        return ok;
    }
    // Sorts by the column as text and joins the values, so the result depends neither on insertion
    // order nor on row ids. As text, P10 comes before P2.
    QString column(const char* table, const char* col)
    {
        return cell(QStringLiteral("SELECT group_concat(%2, ',') FROM (SELECT %2 FROM %1 ORDER BY %2)")
                        .arg(QLatin1String(table), QLatin1String(col)))
            .toString();
    }
    // Builds a name of the marker form, the prefix and 32 equal characters. For leases the case
    // matters: the sweep accepts 'A' to 'E' here but leaves a lower-case RL name alone.
    static QString leaseName(char fill) { return QStringLiteral("RL") + QString(32, QLatin1Char(fill)); }
    static QString requestName(char fill) { return QStringLiteral("RQ") + QString(32, QLatin1Char(fill)); }
    const qint64 nowS = kStartMs / 1000;
};

TEST_F(Cleanup, RowsAtTheirAgeLimits)
{
    // The limit is exclusive: a bucket expiring in this very second stays, and one that expired a
    // second earlier goes.
    bucket("KEEP", nowS);
    bucket("GO", nowS - 1);
    // Schedules are kept for an hour after their next free moment, measured in milliseconds:
    // exactly 3600000 ms stays, 3600001 ms goes.
    schedule("KEEP", kStartMs - 3600000);
    schedule("GO", kStartMs - 3600001);
    // A finished lease, whether released or expired, goes once it is more than 86400 s old; one
    // exactly a day old stays. The active lease below stays even after a week.
    lease(leaseName('1'), "released", nowS - 86401);
    lease(leaseName('2'), "expired", nowS - 86401, "k", "download");
    lease(leaseName('3'), "released", nowS - 86400, "k", "download");
    lease(leaseName('4'), "active", nowS - 7 * 86400);
    int removed = -1;
    QString err;
    ASSERT_TRUE(clean(1000, &removed, &err)) << err.toStdString();
    // One bucket, one schedule and two leases make 4. The two reservations that go with those
    // leases are not counted.
    EXPECT_EQ(removed, 4) << "rows only: there is no marker directory";
    EXPECT_EQ(column("rate_limit_bucket", "policy_id"), QStringLiteral("KEEP"));
    EXPECT_EQ(column("rate_limit_schedule", "policy_id"), QStringLiteral("KEEP"));
    EXPECT_EQ(column("rate_limit_transfer_lease", "lease_id"), leaseName('3') + QLatin1Char(',') + leaseName('4'));
    EXPECT_EQ(column("rate_limit_transfer_reservation", "lease_id"), leaseName('3') + QLatin1Char(',') + leaseName('4'))
        << "reservations go with their lease";
}

TEST_F(Cleanup, BatchBounds)
{
    // Row i expires at second i, so all 5002 are long past and their numbers give the order in
    // which they should go.
    seed.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5002) "
                             "INSERT INTO rate_limit_bucket(corp_id, tenant_id, policy_id, subject_bucket, direction, "
                             "metric, window_started_at, consumed, expires_at, updated_at) SELECT 'C1', ?, 'P' || i, "
                             "'shared', 'upload', 'requests', 0, 1, i, 1 FROM n"),
              {tenant});
    ASSERT_EQ(rows("rate_limit_bucket"), 5002);
    int removed = 0;
    // A batch of 0 is raised to 1, as is the -7 below, so a call with such a value still makes
    // progress.
    ASSERT_TRUE(clean(0, &removed));
    EXPECT_EQ(removed, 1);
    // P1 would sort ahead of P10, so a list that starts with P10 shows that P1, the row with the
    // earliest expiry, is the one that went.
    EXPECT_EQ(column("rate_limit_bucket", "policy_id").left(6), QStringLiteral("P10,P1")) << "the oldest went first";
    ASSERT_TRUE(clean(-7, &removed));
    EXPECT_EQ(removed, 1);
    ASSERT_TRUE(clean(10000, &removed));
    // The two small calls took one row each, which leaves 5002 - 2 = 5000 for this one.
    EXPECT_EQ(removed, 5000);
    EXPECT_EQ(rows("rate_limit_bucket"), 0);
}

TEST_F(Cleanup, MarkerSweep)
{
    lease(leaseName('A'), "active", nowS);
    // The owner key ends in a request name, which ties the request marker RQbbb... to this
    // finished lease. The lease's own marker RLBBB... belongs to it through the lease id.
    lease(leaseName('B'), "released", nowS, QStringLiteral("nginx:") + requestName('b'), "download");
    const QString active = writeMarker(leaseName('A'));
    const QString released = writeMarker(leaseName('B'));
    const QString unknown = writeMarker(leaseName('C'));
    // Goes although it is brand new, because the lease whose owner key names it has ended.
    const QString endedRequest = writeMarker(requestName('b'), "x", nowS);
    // No lease names this request, so its age decides: two hours is too young to remove, while the
    // two days of the next marker are enough.
    const QString youngRequest = writeMarker(requestName('c'), "x", nowS - 7200);
    const QString oldRequest = writeMarker(requestName('d'), "x", nowS - 2 * 86400);
    const QString notes = writeMarker(QStringLiteral("notes"));
    const QString lowerCase = writeMarker(QStringLiteral("RL") + QString(32, QLatin1Char('a')));
    const QString empty = writeMarker(leaseName('E'), QByteArray());

    int removed = -1;
    QString err;
    ASSERT_TRUE(clean(1000, &removed, &err)) << err.toStdString();
    // These are files alone. Both leases were updated at nowS, so the row deletion finds nothing
    // old enough.
    EXPECT_EQ(removed, 5);
    for (const QString& kept : {active, youngRequest, notes, lowerCase})
        EXPECT_TRUE(QFileInfo::exists(kept)) << kept.toStdString();
    for (const QString& gone : {released, unknown, endedRequest, oldRequest, empty})
        EXPECT_FALSE(QFileInfo::exists(gone)) << gone.toStdString();
}

TEST_F(Cleanup, LookupsFollowTheirIndexes)
{
    // Collects the detail text of each plan step, which is the fourth column of EXPLAIN QUERY
    // PLAN. Both statements have two placeholders, and the bound values do not matter since the
    // query itself is not run.
    const auto plan = [this](const char* sql) {
        QSqlQuery q(db());
        q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + QString::fromLatin1(sql));
        q.addBindValue(1);
        q.addBindValue(1);
        q.exec();
        QStringList lines;
        while (q.next())
            lines << q.value(3).toString();
        return lines.join(QLatin1Char('|')).toStdString();
    };
    // The last 35 characters are the colon, the two letters RQ and the 32 that follow. SQLite uses
    // an index on an expression only when the query spells the same expression, so changing either
    // side alone brings back a full scan.
    const std::string request =
        plan("SELECT state FROM rate_limit_transfer_lease WHERE lower(substr(owner_key, -35))=? LIMIT ?");
    EXPECT_NE(request.find("idx_rate_limit_transfer_lease_request"), std::string::npos) << request;
    const std::string finished =
        plan("SELECT id FROM rate_limit_transfer_lease WHERE state IN ('released','expired') AND updated_at<? "
             "ORDER BY updated_at, id LIMIT ?");
    EXPECT_NE(finished.find("idx_rate_limit_transfer_lease_finished"), std::string::npos) << finished;

    // The indexed form finds what LIKE '%:<id>' finds, whatever the case of the stored key.
    lease(leaseName('1'), "released", nowS, QStringLiteral("nginx:rq") + QString(32, QLatin1Char('a')));
    int removed = 0;
    writeMarker(requestName('a'), "x", nowS);
    ASSERT_TRUE(clean(10, &removed));
    // The marker is as new as the one kept for its youth would have to be, so it can go only
    // through the lease, whose key is stored in lower case.
    EXPECT_EQ(removed, 1);
}

TEST_F(Cleanup, SkippedFilesDoNotCountAgainstTheBatch)
{
    // The two names the sweep skips are the oldest files here. If they used up the batch of 1,
    // neither lease marker would be reached.
    writeMarker(QStringLiteral("notes"), "x", nowS - 500);
    writeMarker(QStringLiteral("RL") + QString(32, QLatin1Char('f')), "x", nowS - 400);
    const QString first = writeMarker(leaseName('1'), "x", nowS - 300);
    const QString second = writeMarker(leaseName('2'), "x", nowS - 200);
    int removed = -1;
    ASSERT_TRUE(clean(1, &removed));
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(QFileInfo::exists(first)) << "oldest first";
    EXPECT_TRUE(QFileInfo::exists(second));
}

TEST_F(Cleanup, MarkerDirectoryProblemsAndDatabaseFailures)
{
    bucket("GO", nowS - 1);
    QDir().mkpath(config.dataRoot);
    QFile file(markerDir());
    // An ordinary file now stands where the marker directory belongs, which the sweep refuses
    // instead of treating it as a missing directory.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    int removed = -1;
    QString err;
    EXPECT_FALSE(clean(10, &removed, &err));
    EXPECT_EQ(err, QStringLiteral("rate_limit_transfer_completion_root_invalid"));
    // The failed call leaves the caller's count untouched, even though a bucket row was deleted.
    EXPECT_EQ(removed, -1);
    EXPECT_EQ(rows("rate_limit_bucket"), 0) << "the rows were deleted before the sweep";
    QFile::remove(markerDir());

    writeMarker(leaseName('1'));
    seed.exec(QStringLiteral("ALTER TABLE rate_limit_transfer_lease RENAME TO moved"));
    EXPECT_FALSE(clean(10, &removed, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("rate_limit_transfer_lease_cleanup_failed:"))) << err.toStdString();
    seed.exec(QStringLiteral("ALTER TABLE moved RENAME TO rate_limit_transfer_lease"));

    bucket("GO2", nowS - 1);
    seed.exec(QStringLiteral("CREATE TRIGGER keep_schedules BEFORE DELETE ON rate_limit_schedule BEGIN "
                             "SELECT RAISE(ABORT, 'kept'); END"));
    // The trigger fires per deleted row, so without an old schedule the cleanup would succeed.
    // RAISE(ABORT) undoes just its own statement; that GO2 is still there shows the whole
    // transaction was rolled back.
    schedule("OLD", 1);
    EXPECT_FALSE(clean(10, &removed, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("rate_limit_schedule_cleanup_failed:"))) << err.toStdString();
    EXPECT_EQ(rows("rate_limit_bucket"), 1) << "the bucket deletion was rolled back with it";
}

}  // namespace

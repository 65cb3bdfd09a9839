/*
 * Exercises the life of a storage reservation against an SQLite database: admission under a limit,
 * replay under an idempotency key, expiry, binding to a task, commit, release and the choice of
 * key for a further attempt. Tests arrange limits and holdings through the fixture, call the
 * service, and often read the reservation table directly, so that the answer and the stored rows
 * are both checked. One reservation has a row for each of its users, so a request for two users
 * adds two rows under one id. A fresh admission reports the bytes reserved before it, whereas a
 * replay reports what its own rows still reserve.
 */
#include "account_quota_fixture.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace {

// The ceiling at which byte sums stop growing, 9223372036854775807.
constexpr qint64 kMax = std::numeric_limits<qint64>::max();

// Checks the constraints of the table itself, without the service. Each case takes a row that
// would be accepted and overrides just the fields named in the case, so the refusal can be traced
// to them.
TEST_F(QuotaTest, TheTableRefusesImpossibleRows)
{
    // This row occupies R1 and K1 for alice, which gives the two duplicate cases something to
    // collide with.
    addReservation(aliceId, 10, {{QStringLiteral("reservation_id"), QStringLiteral("R1")},
                                 {QStringLiteral("idempotency_key"), QStringLiteral("K1")}});
    const struct {
        const char* what;
        QVariantMap fields;
    } cases[] = {
        {"reserved above granted", {{QStringLiteral("granted_bytes"), 5}, {QStringLiteral("reserved_bytes"), 6}}},
        {"negative granted", {{QStringLiteral("granted_bytes"), -1}, {QStringLiteral("reserved_bytes"), 0}}},
        {"negative reserved", {{QStringLiteral("reserved_bytes"), -1}}},
        {"unknown state", {{QStringLiteral("state"), QStringLiteral("held")}}},
        {"second row of a reservation and user", {{QStringLiteral("reservation_id"), QStringLiteral("R1")}}},
        {"second row of a key and user", {{QStringLiteral("idempotency_key"), QStringLiteral("K1")}}},
    };
    for (const auto& c : cases) {
        // R2 and K2 are reused by the cases without clashing, because no earlier case is expected
        // to leave a row. The state column is left out, so the table's default applies unless a
        // case sets it.
        QVariantMap f{{QStringLiteral("reservation_id"), QStringLiteral("R2")},
                      {QStringLiteral("corp_id"), corpId},
                      {QStringLiteral("tenant_id"), tenantId},
                      {QStringLiteral("user_id"), aliceId},
                      {QStringLiteral("operation_type"), QStringLiteral("send")},
                      {QStringLiteral("owner_type"), QStringLiteral("task")},
                      {QStringLiteral("owner_key"), QStringLiteral("T")},
                      {QStringLiteral("idempotency_key"), QStringLiteral("K2")},
                      {QStringLiteral("payload_digest"), QStringLiteral("d")},
                      {QStringLiteral("granted_bytes"), 10},
                      {QStringLiteral("reserved_bytes"), 10},
                      {QStringLiteral("created_at"), 1},
                      {QStringLiteral("updated_at"), 1},
                      {QStringLiteral("expires_at"), 2}};
        for (auto it = c.fields.constBegin(); it != c.fields.constEnd(); ++it)
            f.insert(it.key(), it.value());
        QStringList cols;
        QStringList marks;
        QVariantList binds;
        // Columns, question marks and values are collected in one pass over the map, which keeps
        // the three lists in the same order. That order is what pairs each value with its column
        // in the INSERT.
        for (auto it = f.constBegin(); it != f.constEnd(); ++it) {
            cols << it.key();
            marks << QStringLiteral("?");
            binds << it.value();
        }
        // The helper returns the error text, which is empty on success, so a non-empty result
        // means that the insert was refused.
        EXPECT_NE(exec(QStringLiteral("INSERT INTO account_storage_reservation(%1) VALUES(%2)")
                           .arg(cols.join(u','), marks.join(u',')),
                       binds),
                  QString())
            << c.what;
    }
    // Only the R1 row remains. A case that slipped through would raise this count as well as
    // failing its own check.
    EXPECT_EQ(reservationRows(), 1);
}

// The limit is inclusive and compared with used plus reserved plus requested bytes. With 600 held
// and 300 reserved, 101 more gives 1001 and is refused, while 100 more gives exactly 1000 and is
// admitted.
TEST_F(QuotaTest, AdmittedExactlyUpToTheLimitAndRefusedOneByteAbove)
{
    setLimit(aliceId, 1000);
    holdBytes(aliceId, 600);
    // The later checks build on these 300 reserved bytes, so the test stops here if the admission
    // fails.
    ASSERT_TRUE(admit({{aliceId, 300}}).errorCode.isEmpty());

    const AccountQuotaAdmission refused = admit({{aliceId, 101}});
    EXPECT_EQ(refused.errorCode, QStringLiteral("account_quota_exceeded"));
    // A refusal carries no reservation id, but it does carry the figures that led to it, so a
    // caller can explain which user was short and by how much.
    EXPECT_TRUE(refused.reservationId.isEmpty());
    EXPECT_EQ(refused.limitingUsername, QStringLiteral("alice"));
    EXPECT_EQ(refused.requestedBytes, 101);
    EXPECT_EQ(refused.usedBytes, 600);
    EXPECT_EQ(refused.reservedBytes, 300);
    EXPECT_EQ(refused.limitBytes, 1000);
    EXPECT_FALSE(refused.unlimited);
    // The one row is that of the 300 bytes; the refused request left nothing behind.
    EXPECT_EQ(reservationRows(), 1);

    const AccountQuotaAdmission admitted = admit({{aliceId, 100}});
    EXPECT_TRUE(admitted.errorCode.isEmpty()) << admitted.errorCode.toStdString();
    // The id is the prefix AQR and 32 uppercase hexadecimal digits. The anchors are needed because
    // contains would otherwise accept a match inside a longer string.
    EXPECT_TRUE(admitted.reservationId.contains(QRegularExpression(QStringLiteral("^AQR[0-9A-F]{32}$"))))
        << admitted.reservationId.toStdString();
    EXPECT_EQ(admitted.state, QStringLiteral("active"));
    EXPECT_FALSE(admitted.reused);
    EXPECT_EQ(admitted.usedBytes, 600);
    // Still 300, not 400: the figure describes the account before this request, and the new 100
    // bytes show up only in the stored row.
    EXPECT_EQ(admitted.reservedBytes, 300);
    EXPECT_EQ(admitted.limitBytes, 1000);
    EXPECT_EQ(row(QStringLiteral("account_storage_reservation"),
                  value(QStringLiteral("SELECT id FROM account_storage_reservation WHERE reservation_id=?"),
                        {admitted.reservationId})
                      .toLongLong())
                  .value(QStringLiteral("reserved_bytes"))
                  .toLongLong(),
              100);
}

// Covers requests for several users: which refusal is reported, how the totals are formed, and
// what happens at zero and at the top of the integer range. The parts build on each other, since
// each admission leaves rows that the following sums include.
TEST_F(QuotaTest, UsersAreWalkedInIdOrderAndTheFirstRefusalWritesNothing)
{
    const qint64 carolId = addUser(QStringLiteral("carol"));
    setLimit(aliceId, 10);
    setLimit(bobId, 10);
    // The braces list carol first, but QMap orders its keys, so the service receives the users by
    // ascending id regardless of how the caller wrote them.
    const AccountQuotaAdmission a = admit({{carolId, 50}, {bobId, 20}, {aliceId, 20}});
    EXPECT_EQ(a.errorCode, QStringLiteral("account_quota_exceeded"));
    EXPECT_EQ(a.limitingUsername, QStringLiteral("alice"));  // the lowest id of the two refused users
    // Carol's part is not kept either. The request is admitted for all its users or for none, so a
    // refusal never leaves a partial reservation.
    EXPECT_EQ(reservationRows(), 0);

    // Totals: no limit anywhere is unlimited with limit 0; one limited user makes it limited with that limit.
    setLimit(aliceId, QVariant());
    // Both limits must be cleared here, since one remaining limit would make the totals limited.
    setLimit(bobId, QVariant());
    const AccountQuotaAdmission open = admit({{aliceId, 5}, {bobId, 7}});
    EXPECT_TRUE(open.unlimited);
    EXPECT_EQ(open.limitBytes, 0);
    // The requested total adds up both users, 5 + 7 = 12.
    EXPECT_EQ(open.requestedBytes, 12);
    setLimit(bobId, 500);
    const AccountQuotaAdmission one = admit({{aliceId, 5}, {bobId, 7}});
    EXPECT_FALSE(one.unlimited);
    // Bob's limit alone is reported; alice has none and adds nothing to it.
    EXPECT_EQ(one.limitBytes, 500);
    // These are the 5 + 7 bytes of the previous admission, not the 12 being requested now.
    EXPECT_EQ(one.reservedBytes, 12);

    // Zero bytes pass a user already over the limit, and still get their row.
    setLimit(aliceId, 1);
    // Alice already has 5 + 5 = 10 bytes reserved against a limit of 1. A request for nothing
    // cannot make that worse, so it is let through.
    const AccountQuotaAdmission zero = admit({{aliceId, 0}});
    ASSERT_TRUE(zero.errorCode.isEmpty()) << zero.errorCode.toStdString();
    EXPECT_EQ(reservationRows(QStringLiteral("reservation_id=? AND granted_bytes=0"), {zero.reservationId}), 1);

    // Sums saturate instead of wrapping.
    setLimit(aliceId, QVariant());
    setLimit(bobId, QVariant());
    // Alice's and bob's requests sum to one more than the type can hold. A wrapped sum would turn
    // negative and look like a tiny request.
    const AccountQuotaAdmission huge = admit({{aliceId, kMax}, {bobId, 1}});
    ASSERT_TRUE(huge.errorCode.isEmpty()) << huge.errorCode.toStdString();
    EXPECT_EQ(huge.requestedBytes, kMax);
    EXPECT_EQ(huge.reservedBytes, 24);  // reserved before this request: the three admissions above
    // A later request sees the saturated reservation and saturates its own reserved sum.
    const AccountQuotaAdmission after = admit({{aliceId, 1}});
    EXPECT_EQ(after.reservedBytes, kMax);
    // The plain sum would overshoot by 4, so the helper returns the ceiling.
    EXPECT_EQ(accountQuotaSaturatingAdd(kMax - 1, 5), kMax);
}

// A key that has been used either returns its reservation or is refused. It is a replay only if
// the digest, the set of users and their bytes agree with the stored rows and no row has been
// released or expired.
TEST_F(QuotaTest, ReplayAnswersFromTheRowsAndAnythingElseUnderTheKeyConflicts)
{
    setLimit(aliceId, 100);
    const AccountQuotaAdmission first = admit({{aliceId, 60}, {bobId, 10}}, QStringLiteral("K"));
    ASSERT_TRUE(first.errorCode.isEmpty());
    // A replay is no new request: no limit check (the limit is now too small) and no rows.
    setLimit(aliceId, 10);
    const AccountQuotaAdmission again = admit({{aliceId, 60}, {bobId, 10}}, QStringLiteral("K"));
    EXPECT_TRUE(again.errorCode.isEmpty()) << again.errorCode.toStdString();
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(again.reservationId, first.reservationId);
    // Requested and reserved are both 70 because a replay sums its own rows, 60 for alice and 10
    // for bob. The first call reported what had been reserved before it.
    EXPECT_EQ(again.requestedBytes, 70);
    EXPECT_EQ(again.reservedBytes, 70);
    EXPECT_EQ(again.state, QStringLiteral("active"));
    // Two rows from the first call, one per user, and none from the replay.
    EXPECT_EQ(reservationRows(), 2);

    // Keeps everything but the users and the digest as admit sends it, so a conflict can come only
    // from the part that a caller varies.
    auto replayWith = [&](const QMap<qint64, qint64>& users, const QString& digest) {
        return quota().reserve(tenantId, corpId, users, QStringLiteral("send"), QStringLiteral("task"),
                               QStringLiteral("T"), QStringLiteral("K"), digest, 3600);
    };
    const qint64 carolId = addUser(QStringLiteral("carol"));
    // One user too few, one user exchanged and one user too many. The exchanged set still totals
    // 70 bytes, which shows that comparing totals would not be enough.
    for (const auto& users : {QMap<qint64, qint64>{{aliceId, 60}}, QMap<qint64, qint64>{{aliceId, 60}, {carolId, 10}},
                              QMap<qint64, qint64>{{aliceId, 60}, {bobId, 10}, {carolId, 1}}})
        EXPECT_EQ(replayWith(users, QStringLiteral("d")).errorCode, QStringLiteral("account_quota_reservation_conflict"));
    // Same users and bytes with another digest: the key was reused for different content.
    EXPECT_EQ(replayWith({{aliceId, 60}, {bobId, 10}}, QStringLiteral("other")).errorCode,
              QStringLiteral("account_quota_reservation_conflict"));

    // One row committed: "mixed"; both: "committed" with nothing reserved.
    exec(QStringLiteral("UPDATE account_storage_reservation SET state='committed', reserved_bytes=0 WHERE user_id=?"),
         {bobId});
    // Alice's row is still active while bob's is committed, so no single state describes the
    // reservation.
    EXPECT_EQ(admit({{aliceId, 60}, {bobId, 10}}, QStringLiteral("K")).state, QStringLiteral("mixed"));
    exec(QStringLiteral("UPDATE account_storage_reservation SET state='committed', reserved_bytes=0"));
    const AccountQuotaAdmission committed = admit({{aliceId, 60}, {bobId, 10}}, QStringLiteral("K"));
    EXPECT_EQ(committed.state, QStringLiteral("committed"));
    // Committing gives up the reserved bytes, so the replay has nothing left to sum, though the
    // rows and their id remain.
    EXPECT_EQ(committed.reservedBytes, 0);

    // Released or expired rows end the replay.
    for (const char* state : {"released", "expired"}) {
        // Only bob's row changes and alice's stays committed, so a single ended row is enough to
        // spend the key for the whole reservation.
        exec(QStringLiteral("UPDATE account_storage_reservation SET state=? WHERE user_id=?"),
             {QLatin1String(state), bobId});
        EXPECT_EQ(admit({{aliceId, 60}, {bobId, 10}}, QStringLiteral("K")).errorCode,
                  QStringLiteral("account_quota_reservation_conflict"))
            << state;
    }
    // None of the replays and conflicts above has added a row.
    EXPECT_EQ(reservationRows(), 2);
}

// Follows one reservation past its expiry. Its bytes stop counting as soon as it is due, even
// before its row is marked, and its key cannot be used again.
TEST_F(QuotaTest, AnOverdueReservationIsNoLongerCountedAndItsReplayConflicts)
{
    setLimit(aliceId, 100);
    const AccountQuotaAdmission first = admit({{aliceId, 100}}, QStringLiteral("K"));
    ASSERT_TRUE(first.errorCode.isEmpty());
    // The limit of 100 is fully reserved, so even one byte is refused. This proves that the
    // reservation counts before it falls due.
    EXPECT_EQ(admit({{aliceId, 1}}).errorCode, QStringLiteral("account_quota_exceeded"));
    // Due now: not counted, marked expired by the next admission's reconciliation, and its key is spent.
    exec(QStringLiteral("UPDATE account_storage_reservation SET expires_at=?"), {QDateTime::currentSecsSinceEpoch()});
    // The expiry equals the current second, so the boundary belongs to the expired side. The
    // status leaves the row out even though its state has not been changed yet.
    EXPECT_EQ(quota().userQuotaStatus(tenantId, aliceId).value(QStringLiteral("reservedBytes")).toInteger(), 0);
    // Asks for the full 100 again, which fits only if the overdue bytes are not counted at all.
    const AccountQuotaAdmission next = admit({{aliceId, 100}});
    EXPECT_TRUE(next.errorCode.isEmpty()) << next.errorCode.toStdString();
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || release_reason FROM account_storage_reservation "
                                   "WHERE reservation_id=?"),
                    {first.reservationId})
                  .toString(),
              QStringLiteral("expired/reservation_expired"));
    EXPECT_EQ(admit({{aliceId, 100}}, QStringLiteral("K")).errorCode,
              QStringLiteral("account_quota_reservation_conflict"));
    // "failed" is a state the table accepts and nobody counts.
    addReservation(aliceId, 50, {{QStringLiteral("state"), QStringLiteral("failed")}});
    // The 100 bytes are those of the second admission. The failed row's 50 would make it 150 if
    // that state were counted.
    EXPECT_EQ(quota().userQuotaStatus(tenantId, aliceId).value(QStringLiteral("reservedBytes")).toInteger(), 100);
}

// Proves the order of work as well as the error code: arguments have to be checked before a
// transaction is begun.
TEST_F(QuotaTest, ValidationRefusesBeforeTouchingTheDatabase)
{
    // Another connection holds the write lock: a request that got past validation would wait for it and fail
    // with the begin code instead.
    QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("quota-lock"));
    other.setDatabaseName(config().dbPath);
    ASSERT_TRUE(other.open());
    {
        // The query object ends with this block, but the transaction belongs to the connection and
        // keeps the write lock until the rollback below.
        QSqlQuery lock(other);
        ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN IMMEDIATE"))) << lock.lastError().text().toStdString();
    }
    const QString d = QStringLiteral("d");
    const QString s = QStringLiteral("x");
    // Each case breaks one argument and keeps the others acceptable, so the refusal points to that
    // argument. Zero bytes are missing from the list on purpose of the rule: they are valid, and
    // only negative amounts are refused.
    const struct {
        const char* what;
        qint64 tenant;
        QString corp, op, ownerType, ownerKey, key, digest;
        QMap<qint64, qint64> bytes;
        qint64 ttl;
    } cases[] = {
        {"tenant 0", 0, s, s, s, s, s, d, {{1, 1}}, 60},
        {"no corp", 1, QString(), s, s, s, s, d, {{1, 1}}, 60},
        {"no operation", 1, s, QString(), s, s, s, d, {{1, 1}}, 60},
        {"no owner type", 1, s, s, QString(), s, s, d, {{1, 1}}, 60},
        {"no owner key", 1, s, s, s, QString(), s, d, {{1, 1}}, 60},
        {"no key", 1, s, s, s, s, QString(), d, {{1, 1}}, 60},
        {"no digest", 1, s, s, s, s, s, QString(), {{1, 1}}, 60},
        {"no users", 1, s, s, s, s, s, d, {}, 60},
        {"user 0", 1, s, s, s, s, s, d, {{0, 1}}, 60},
        {"negative bytes", 1, s, s, s, s, s, d, {{1, -1}}, 60},
        {"no time to live", 1, s, s, s, s, s, d, {{1, 1}}, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quota().reserve(c.tenant, c.corp, c.bytes, c.op, c.ownerType, c.ownerKey, c.key, c.digest, c.ttl)
                      .errorCode,
                  QStringLiteral("account_quota_target_invalid"))
            << c.what;
    // No user id above 0 at all.
    EXPECT_EQ(quota()
                  .reserveObjects(tenantId, corpId, {0, -3}, {1}, QStringLiteral("clone_delivery"),
                                  QStringLiteral("clone_delivery"), QStringLiteral("o"), QStringLiteral("k"), d, 3600)
                  .errorCode,
              QStringLiteral("account_quota_target_invalid"));
    // Ends the transaction so that the write lock is gone before the connection closes.
    QSqlQuery(other).exec(QStringLiteral("ROLLBACK"));
    other.close();
    // Qt expects no QSqlDatabase copy to be in use when a connection is removed, so the handle is
    // cleared before removeDatabase.
    other = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("quota-lock"));
}

// Here the service works out the bytes from objects instead of taking them from the caller. An
// object that a user already holds costs that user nothing, while another user pays its full size.
TEST_F(QuotaTest, ObjectsAreChargedOnlyToUsersWhoDoNotHoldThemYet)
{
    const qint64 held = holdBytes(aliceId, 300);
    const qint64 fresh = addObject(200);
    setLimit(aliceId, 300);  // alice is full: only objects she holds can be reserved for her
    // The id 0 among the users and among the objects is dropped without failing the request, and
    // the repeated object is charged once.
    const AccountQuotaAdmission a =
        quota().reserveObjects(tenantId, corpId, {aliceId, bobId, 0}, {held, fresh, fresh, 0}, QStringLiteral("x"),
                               QStringLiteral("x"), QStringLiteral("o"), QStringLiteral("k1"), QStringLiteral("d"), 60);
    EXPECT_EQ(a.errorCode, QStringLiteral("account_quota_exceeded"));
    // The figure is alice's own share. Bob would need 500, so a total over both users would have
    // been 700.
    EXPECT_EQ(a.requestedBytes, 200);  // the held object is free for alice, the duplicate counts once

    setLimit(aliceId, QVariant());
    const AccountQuotaAdmission b =
        quota().reserveObjects(tenantId, corpId, {aliceId, bobId}, {held, fresh, fresh}, QStringLiteral("x"),
                               QStringLiteral("x"), QStringLiteral("o"), QStringLiteral("k2"), QStringLiteral("d"), 60);
    ASSERT_TRUE(b.errorCode.isEmpty()) << b.errorCode.toStdString();
    // The refused request stored nothing, so there is one row per user to read. Alice pays 200 for
    // the new object; bob holds neither and pays 300 + 200 = 500.
    EXPECT_EQ(count(QStringLiteral("SELECT granted_bytes FROM account_storage_reservation WHERE user_id=?"), {aliceId}),
              200);
    EXPECT_EQ(count(QStringLiteral("SELECT granted_bytes FROM account_storage_reservation WHERE user_id=?"), {bobId}),
              500);

    // A missing or inactive object refuses the whole request.
    const qint64 gone = addObject(5, QStringLiteral("reclaimed"));
    // The first object is valid in both rounds, so the refusal comes from the second one: an
    // existing row that is not active, then an id without a row.
    for (qint64 object : {gone, qint64(999999)})
        EXPECT_EQ(quota()
                      .reserveObjects(tenantId, corpId, {aliceId}, {fresh, object}, QStringLiteral("x"),
                                      QStringLiteral("x"), QStringLiteral("o"), QStringLiteral("k3"),
                                      QStringLiteral("d"), 60)
                      .errorCode,
                  QStringLiteral("account_quota_target_invalid"));
    // A user counted by content must be one of the requested users.
    EXPECT_EQ(quota()
                  .reserveItems(tenantId, corpId, {{aliceId, 5}}, QStringLiteral("x"), QStringLiteral("x"),
                                QStringLiteral("o"), QStringLiteral("k4"), QStringLiteral("d"), 60,
                                {{bobId, {fresh}}}, true)
                  .errorCode,
              QStringLiteral("account_quota_target_invalid"));
    // Both rows belong to the one admitted request; the refusals after it added none.
    EXPECT_EQ(reservationRows(), 2);
}

// A text counts as a refusal if it is one of the known codes, alone or followed by a colon and a
// detail. A longer word, a code further inside the text, or a failed query under the same prefix
// does not count.
TEST_F(QuotaTest, RefusalCodes)
{
    const struct {
        const char* text;
        bool refusal;
    } cases[] = {
        {"account_quota_exceeded", true},
        {"account_quota_reservation_conflict", true},
        {"account_quota_target_invalid:detail", true},
        {"account_quota_cross_tenant_forbidden", true},
        {"account_quota_exceededX", false},
        {"account_quota_exceeded_more:x", false},
        {"x:account_quota_exceeded", false},
        {"account_quota_admission_query_failed:disk", false},
        {"storage_reservation_not_found", false},
        {"tenant_quota_exceeded", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isAccountQuotaRefusal(QString::fromLatin1(c.text)), c.refusal) << c.text;
}

// Compares whole objects, so an unexpected extra field fails the test just as a missing one does.
TEST_F(QuotaTest, JsonForms)
{
    AccountQuotaAdmission a;
    a.reservationId = QStringLiteral("AQR1");
    a.requestedBytes = 7;
    a.usedBytes = 3;
    a.reservedBytes = 2;
    a.unlimited = true;
    a.limitBytes = 0;
    // The short form leaves out usage and limit even though they are set here.
    EXPECT_EQ(accountQuotaAdmissionJson(a),
              (QJsonObject{{"reservationId", "AQR1"}, {"requestedBytes", 7}, {"reused", false}}));
    // Without a limit, limitBytes is null instead of 0, so a reader cannot take it for a limit of
    // zero bytes. The empty error code and user name are left out of the object.
    EXPECT_EQ(accountQuotaAdmissionDetailJson(a),
              (QJsonObject{{"reservationId", "AQR1"}, {"requestedBytes", 7}, {"usedBytes", 3}, {"reservedBytes", 2},
                           {"unlimited", true}, {"reused", false}, {"limitBytes", QJsonValue::Null}}));
    a.unlimited = false;
    a.limitBytes = 9;
    a.limitingUsername = QStringLiteral("bob");
    a.errorCode = QStringLiteral("account_quota_exceeded");
    const QJsonObject detail = accountQuotaAdmissionDetailJson(a);
    EXPECT_EQ(detail.value(QStringLiteral("limitBytes")).toInteger(), 9);
    EXPECT_EQ(detail.value(QStringLiteral("limitingUsername")).toString(), QStringLiteral("bob"));
    EXPECT_EQ(detail.value(QStringLiteral("errorCode")).toString(), QStringLiteral("account_quota_exceeded"));
}

TEST_F(QuotaTest, GuardReleasesUnlessDismissed)
{
    // The guards keep a pointer to the service, so it needs a name and must outlive the block in
    // which they are destroyed.
    VyrnAccountStorageService service = quota();
    const QString armed = admit({{aliceId, 5}}).reservationId;
    const QString dismissed = admit({{aliceId, 5}}).reservationId;
    {
        AccountQuotaReservationGuard a(&service, armed);
        AccountQuotaReservationGuard b(&service, dismissed);
        // A guard without an id has nothing to release, so callers can create one without first
        // checking whether a reservation exists.
        AccountQuotaReservationGuard empty(&service, QString());
        b.dismiss();
    }
    // In SQL, joining text with NULL gives NULL, so the missing reason of an active row is
    // replaced by an empty string.
    auto stateOf = [&](const QString& id) {
        return value(QStringLiteral("SELECT state || '/' || COALESCE(release_reason,'') FROM "
                                    "account_storage_reservation WHERE reservation_id=?"),
                     {id})
            .toString();
    };
    EXPECT_EQ(stateOf(armed), QStringLiteral("released/operation_aborted"));
    EXPECT_EQ(stateOf(dismissed), QStringLiteral("active/"));
}

// A reservation can be bound to one task. Binding it to the same task again succeeds, and binding
// it to another is a conflict.
TEST_F(QuotaTest, BindingNamesOneTaskOnly)
{
    const qint64 t1 = addTask();
    const qint64 t2 = addTask();
    const QString id = admit({{aliceId, 5}, {bobId, 5}}).reservationId;
    QString err;
    EXPECT_TRUE(quota().bindReservationToTask(id, t1, &err)) << err.toStdString();
    EXPECT_TRUE(quota().bindReservationToTask(id, t1, &err)) << err.toStdString();
    // The link is stored on both sides: the task names the reservation, and both users' rows name
    // the task.
    EXPECT_EQ(value(QStringLiteral("SELECT account_quota_reservation_id FROM task WHERE id=?"), {t1}).toString(), id);
    EXPECT_EQ(reservationRows(QStringLiteral("task_pk=?"), {t1}), 2);

    EXPECT_FALSE(quota().bindReservationToTask(id, t2, &err));
    EXPECT_EQ(err, QStringLiteral("account_quota_reservation_conflict"));
    // An unknown reservation gives the same conflict code as one that belongs to another task.
    EXPECT_FALSE(quota().bindReservationToTask(QStringLiteral("AQRNONE"), t1, &err));
    EXPECT_EQ(err, QStringLiteral("account_quota_reservation_conflict"));

    // A task row that does not exist: the bind fails, and the caller's rollback leaves the rows unbound.
    const QString loose = admit({{aliceId, 5}}).reservationId;
    // The bind runs inside a transaction opened by the test, so the ROLLBACK below can undo
    // whatever it wrote before it failed.
    ASSERT_TRUE(beginImmediateTransaction(conn(), &err, QStringLiteral("t"), 1));
    EXPECT_FALSE(quota().bindReservationToTask(loose, 999999, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("account_quota_"))) << err.toStdString();
    exec(QStringLiteral("ROLLBACK"));
    EXPECT_EQ(reservationRows(QStringLiteral("reservation_id=? AND task_pk IS NULL"), {loose}), 1);
}

// Commit and release change active rows only. On a row that has already ended they report success
// and leave it as it is, so a caller may repeat them.
TEST_F(QuotaTest, CommitAndReleaseMoveOnlyActiveRows)
{
    const QString id = admit({{aliceId, 5}}).reservationId;
    QString err;
    // The reference made by the operation becomes a holding before the reserved bytes are given up.
    const qint64 object = addObject(5);
    addReference(object, QStringLiteral("approval"), aliceId);
    // The reference was added without reconciling, so the holding counted next must have been made
    // by the commit. With an empty reason the commit writes its own default.
    EXPECT_TRUE(quota().commitReservation(id, QString(), &err)) << err.toStdString();
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM account_content_holding WHERE user_id=? AND state='active'"),
                    {aliceId}),
              1);
    // Puts four facts into one string. The last digit is 1 because committed_at is set, and the 0
    // before it shows that the reserved bytes are gone.
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || release_reason || '/' || reserved_bytes || '/' || "
                                   "(committed_at IS NOT NULL) FROM account_storage_reservation WHERE reservation_id=?"),
                    {id})
                  .toString(),
              QStringLiteral("committed/content_holding_committed/0/1"));

    const QString released = admit({{aliceId, 5}}).reservationId;
    const QString expired = admit({{aliceId, 5}}).reservationId;
    EXPECT_TRUE(quota().releaseReservation(released, QString(), &err));
    exec(QStringLiteral("UPDATE account_storage_reservation SET state='expired', reserved_bytes=0, "
                        "release_reason='reservation_expired' WHERE reservation_id=?"),
         {expired});
    // Snapshot of each row's state, reason and update time. The COALESCE matters because a NULL
    // would make the joined text NULL, and group_concat skips such rows.
    const QString before = value(QStringLiteral("SELECT group_concat(reservation_id || state || "
                                                "COALESCE(release_reason,'') || updated_at, ',') FROM "
                                                "account_storage_reservation")).toString();
    // One reservation for each way to end, offered to commit, to release and to the commit that
    // runs its own transaction.
    for (const QString& final : {id, released, expired}) {
        EXPECT_TRUE(quota().commitReservation(final, QStringLiteral("again"), &err)) << err.toStdString();
        EXPECT_TRUE(quota().releaseReservation(final, QStringLiteral("again"), &err)) << err.toStdString();
        EXPECT_TRUE(quota().commitReservationOwnTransaction(final, QStringLiteral("again"), &err));
    }
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(reservation_id || state || COALESCE(release_reason,'') || "
                                   "updated_at, ',') FROM account_storage_reservation")).toString(),
              before);
    // The default reason of the first release is still there; the later calls with "again" did not
    // overwrite it.
    EXPECT_EQ(value(QStringLiteral("SELECT release_reason FROM account_storage_reservation WHERE reservation_id=?"),
                    {released})
                  .toString(),
              QStringLiteral("released"));
    // An unknown id is an error, but an empty one below means that no reservation was made, so
    // there is nothing to do and both calls succeed.
    EXPECT_FALSE(quota().commitReservation(QStringLiteral("AQRNONE"), QString(), &err));
    EXPECT_EQ(err, QStringLiteral("account_quota_reservation_conflict"));
    EXPECT_TRUE(quota().commitReservation(QString(), QString(), &err));
    EXPECT_TRUE(quota().releaseReservation(QString(), QString(), &err));
}

// Two connections on two threads ask for the last 100 bytes of one user at the same moment.
TEST_F(QuotaTest, TwoAdmissionsForTheLastBytesAdmitExactlyOne)
{
    // With 900 of 1000 bytes held, one request for 100 fits exactly. The other would reach 1100,
    // so its refusal depends on seeing the winner's row.
    setLimit(aliceId, 1000);
    holdBytes(aliceId, 900);
    const VyrnConfig cfg = config();
    std::atomic<int> ready{0};
    std::atomic<int> admitted{0};
    std::atomic<int> refused{0};
    // Each thread writes only its own slot, and the slots are read after both joins, so they need
    // no lock.
    QString errors[2];
    // Each worker opens its own handle on its own thread. The inner block destroys the service and
    // the handle before the thread's connections are released.
    auto worker = [&](int n) {
        {
            VyrnDb handle(cfg);
            QString err;
            if (!handle.open(&err)) {
                errors[n] = err;
                return;
            }
            VyrnAccountStorageService service(cfg, handle.database());
            ready.fetch_add(1);
            // Both threads wait here until the other has opened its database, so that the two
            // requests overlap as closely as possible.
            while (ready.load() < 2) {
            }
            // The keys race-0 and race-1 differ on purpose: with a shared key the second request
            // would be a replay of the first instead of a competitor.
            const AccountQuotaAdmission a =
                service.reserve(tenantId, corpId, {{aliceId, 100}}, QStringLiteral("send"), QStringLiteral("task"),
                                QStringLiteral("T"), QStringLiteral("race-%1").arg(n), QStringLiteral("d"), 3600);
            if (a.errorCode.isEmpty() && !a.reservationId.isEmpty())
                admitted.fetch_add(1);
            else if (a.errorCode == QLatin1String("account_quota_exceeded"))
                refused.fetch_add(1);
            else
                errors[n] = a.errorCode;
        }
        VyrnDb::releaseThreadConnections(cfg.dbPath);
    };
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();
    EXPECT_TRUE(errors[0].isEmpty()) << errors[0].toStdString();
    EXPECT_TRUE(errors[1].isEmpty()) << errors[1].toStdString();
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(reservationRows(), 1);
}

// What an operation offered again after a refusal reserves under: the attempt whose reservation is still live, or
// a new one after a released or expired attempt.
TEST_F(QuotaTest, TheNextAttemptKeyFollowsTheLatestAttemptsState)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The expiry is kept as an offset from one common time, so 0 means due now and -10 means ten
    // seconds overdue.
    struct Row {
        const char* key;
        const char* state;
        qint64 expiresIn;
    };
    // The first key is the bare base and later ones append a number from 2 upwards. A committed
    // attempt stays current even past its expiry, while one released row ends the whole attempt.
    // Suffixes are compared as numbers, so 10 follows 9 and the next is 11. A suffix such as x, 07
    // or 2:3 is not an attempt number.
    const struct {
        const char* what;
        std::vector<Row> rows;
        const char* expected;
    } cases[] = {
        {"no attempt yet", {}, "B"},
        {"first attempt active", {{"B", "active", 3600}}, "B"},
        {"first attempt committed", {{"B", "committed", -10}}, "B"},
        {"first attempt released", {{"B", "released", 3600}}, "B:2"},
        {"first attempt expired", {{"B", "expired", 3600}}, "B:2"},
        {"first attempt due but not yet marked", {{"B", "active", 0}}, "B:2"},
        {"one user's row released", {{"B", "active", 3600}, {"B", "released", 3600}}, "B:2"},
        {"second attempt live", {{"B", "released", 3600}, {"B:2", "active", 3600}}, "B:2"},
        {"second attempt released", {{"B", "released", 3600}, {"B:2", "released", 3600}}, "B:3"},
        {"attempts count as numbers", {{"B", "released", 3600}, {"B:9", "released", 3600}, {"B:10", "released", 3600}},
         "B:11"},
        {"keys of other tasks are no attempts",
         {{"B", "released", 3600}, {"B:x", "active", 3600}, {"B:07", "active", 3600}, {"B:2:3", "active", 3600},
          {"BB", "active", 3600}, {"B0:5", "active", 3600}, {"B-3", "active", 3600}},
         "B:2"},
    };
    for (const auto& c : cases) {
        exec(QStringLiteral("DELETE FROM account_storage_reservation"));
        int user = 0;
        // Rows alternate between alice and bob because the table accepts one row per key and user,
        // and one case needs two rows under the same key.
        for (const Row& r : c.rows)
            addReservation(++user % 2 ? aliceId : bobId, 5,
                           {{QStringLiteral("idempotency_key"), QString::fromLatin1(r.key)},
                            {QStringLiteral("state"), QString::fromLatin1(r.state)},
                            {QStringLiteral("expires_at"), now + r.expiresIn}});
        // The same keys under another operation or tenant are no attempts of this one.
        addReservation(aliceId, 5, {{QStringLiteral("idempotency_key"), QStringLiteral("B:40")},
                                    {QStringLiteral("operation_type"), QStringLiteral("other")}});
        QString key, err;
        ASSERT_TRUE(quota().nextAttemptKey(tenantId, QStringLiteral("send"), QStringLiteral("B"), &key, &err))
            << c.what << " " << err.toStdString();
        EXPECT_EQ(key.toStdString(), c.expected) << c.what;
    }
}

// Plays through a retry: choose a key, reserve, give up, then choose and reserve again. Two
// attempts of 60 bytes cannot both fit under the limit of 100, so the second succeeds only if the
// first was really released.
TEST_F(QuotaTest, AnAttemptAbandonedByItsGuardLeavesTheNextAttemptFreeToReserve)
{
    setLimit(aliceId, 100);
    VyrnAccountStorageService service = quota();
    // Choosing the key and reserving are separate calls, and the reservation made under a key
    // decides what the next choice returns. The lambda uses EXPECT_TRUE because it returns a
    // value, which ASSERT_TRUE does not allow.
    auto attempt = [&](QString* key) {
        EXPECT_TRUE(service.nextAttemptKey(tenantId, QStringLiteral("send"), QStringLiteral("offer:T"), key));
        return service.reserve(tenantId, corpId, {{aliceId, 60}}, QStringLiteral("send"), QStringLiteral("task"),
                               QStringLiteral("T"), *key, QStringLiteral("d"), 3600);
    };
    QString firstKey;
    {
        const AccountQuotaAdmission first = attempt(&firstKey);
        ASSERT_TRUE(first.errorCode.isEmpty()) << first.errorCode.toStdString();
        // The guard is not dismissed, so leaving the block releases the first reservation and
        // frees its 60 bytes.
        AccountQuotaReservationGuard abandoned(&service, first.reservationId);
    }
    QString secondKey;
    const AccountQuotaAdmission second = attempt(&secondKey);
    EXPECT_TRUE(second.errorCode.isEmpty()) << second.errorCode.toStdString();
    EXPECT_FALSE(second.reused);
    // The first key is spent with its released row; reserving under it again would be a conflict.
    EXPECT_NE(secondKey, firstKey);
    // Offered once more while the second attempt holds its bytes: the same reservation, nothing charged twice.
    QString thirdKey;
    const AccountQuotaAdmission third = attempt(&thirdKey);
    EXPECT_EQ(thirdKey, secondKey);
    EXPECT_TRUE(third.reused);
    EXPECT_EQ(third.reservationId, second.reservationId);
    // The released first row is still stored but no longer active, and the third call added none.
    EXPECT_EQ(reservationRows(QStringLiteral("state='active'")), 1);
}

}  // namespace

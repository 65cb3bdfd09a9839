/*
 * Exercises how a task's storage reservation is kept alive or replaced when the task resumes. The
 * first tests pin two pure helpers, the deadline calculation and the text that is hashed into the
 * payload digest. The others build tasks, files and reservations in the database, call
 * ensureTaskReservation through ensure(), and read the rows back to see whether it extended,
 * replaced or refused.
 */
#include "account_quota_fixture.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>

namespace {

// Seconds, the unit of the timestamps here.
constexpr qint64 kDay = 86400;

// While the status is pending or awaiting_files, a positive approval expiry is taken as it stands,
// even just 5 seconds ahead. Without one, pendingDays counts, held between 1 and 30. Other
// statuses ignore the approval expiry and take the larger of upload and cross days within the same
// bounds: 0 and 3 give 3 days, 45 and 2 give 30.
TEST(TaskReservationDeadline, ClampsEachDayCountAndPrefersAPendingApprovalsExpiry)
{
    const qint64 now = 1000000;
    const struct {
        const char* approval;
        qint64 approvalExpiresAt, pendingDays, uploadDays, crossDays, expected;
    } cases[] = {
        {"pending", now + 3 * kDay, 7, 1, 7, now + 3 * kDay},
        {"awaiting_files", now + 5, 7, 1, 7, now + 5},
        {"pending", 0, 45, 1, 1, now + 30 * kDay},
        {"pending", 0, 0, 7, 7, now + 1 * kDay},
        {"pending", -4, 3, 7, 7, now + 3 * kDay},
        {"approved", now + 9 * kDay, 7, 0, 3, now + 3 * kDay},
        {"approved", 0, 7, 45, 2, now + 30 * kDay},
        {"rejected", 0, 7, 2, 0, now + 2 * kDay},
        {"", 0, 7, 0, 0, now + 1 * kDay},
    };
    for (const auto& c : cases)
        EXPECT_EQ(taskReservationDeadline(QLatin1String(c.approval), c.approvalExpiresAt, c.pendingDays, c.uploadDays,
                                          c.crossDays, now),
                  c.expected)
            << c.approval << " " << c.pendingDays << " " << c.uploadDays << " " << c.crossDays;
    for (const auto& [days, clamped] : {std::pair<qint64, int>{0, 1}, {-3, 1}, {1, 1}, {30, 30}, {45, 30}})
        EXPECT_EQ(accountQuotaClampDays(days), clamped) << days;
}

// User 7 is passed first but must come out after user 3, so the digest does not depend on the
// order in which users were collected. The fixed hash pins the separators too, since changing any
// character of the text would change it.
TEST(TaskResumeDigest, UsersInAscendingIdAfterTheLabel)
{
    const QString text = taskResumeDigestText(QStringLiteral("T1"), QStringLiteral("file_finalize"), {{7, 100}, {3, 200}});
    EXPECT_EQ(text, QStringLiteral("T1|file_finalize|3:200|7:100"));
    EXPECT_EQ(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex(),
              QByteArray("17d8f57d26701996dc9079b83e872c39e191e7470a6263fad0cde91fec0d9209"));
}

class UpkeepTest : public QuotaTest {
protected:
    // A task whose file points at an object of `size` that nobody holds yet.
    qint64 waitingTask(qint64 size, const QVariantMap& fields = {})
    {
        const qint64 task = addTask(fields);
        addFile(task, {{QStringLiteral("content_object_id"), addObject(size)}});
        return task;
    }
    // The label approval_resume goes into the payload digest, while the rows created carry the
    // operation type task_resume.
    bool ensure(qint64 task, QString* err)
    {
        return quota().ensureTaskReservation(task, QStringLiteral("approval_resume"), err);
    }
    // The real clock, so time may move on between preparing a row and calling ensure().
    qint64 now() const { return QDateTime::currentSecsSinceEpoch(); }
};

TEST_F(UpkeepTest, TasksWithoutReservationsAndTasksNamingAForeignOne)
{
    // The task has 100 bytes that nobody holds but no reservation at all. That is accepted, and no
    // reservation is created for it.
    const qint64 task = waitingTask(100);
    QString err;
    EXPECT_TRUE(ensure(task, &err)) << err.toStdString();
    EXPECT_EQ(reservationRows(), 0);

    // Once the task names a reservation id that has no row, the same call becomes a conflict.
    exec(QStringLiteral("UPDATE task SET account_quota_reservation_id='AQRX' WHERE id=?"), {task});
    EXPECT_FALSE(ensure(task, &err));
    EXPECT_EQ(err, QStringLiteral("account_quota_reservation_conflict"));

    const struct {
        qint64 task;
        const char* code;
    } refusals[] = {{0, "account_quota_target_invalid"}, {999999, "account_quota_task_not_found"}};
    for (const auto& r : refusals) {
        EXPECT_FALSE(ensure(r.task, &err));
        EXPECT_EQ(err, QLatin1String(r.code));
    }
}

// Both reservations belong to one task and go through the same call. The one ending in 60 seconds
// moves out to the approval expiry, while the one ending a day after it keeps its later time.
TEST_F(UpkeepTest, ExpiriesMoveOutToTheDeadlineAndNeverBack)
{
    const qint64 deadline = now() + 3 * kDay;
    const qint64 task = waitingTask(100, {{QStringLiteral("approval_status"), QStringLiteral("pending")},
                                          {QStringLiteral("approval_expires_at"), deadline}});
    const qint64 soon = addReservation(aliceId, 100, {{QStringLiteral("task_pk"), task},
                                                      {QStringLiteral("expires_at"), now() + 60}});
    const qint64 later = addReservation(aliceId, 0, {{QStringLiteral("task_pk"), task},
                                                     {QStringLiteral("expires_at"), deadline + kDay}});
    QString err;
    ASSERT_TRUE(ensure(task, &err)) << err.toStdString();
    EXPECT_EQ(row(QStringLiteral("account_storage_reservation"), soon).value(QStringLiteral("expires_at")).toLongLong(),
              deadline);
    EXPECT_EQ(row(QStringLiteral("account_storage_reservation"), later).value(QStringLiteral("expires_at")).toLongLong(),
              deadline + kDay);
    // The 100 bytes already granted match the 100 missing, so no third row may appear.
    EXPECT_EQ(reservationRows(), 2) << "the reservation covers the missing bytes";
}

TEST_F(UpkeepTest, AnExpiredReservationComesBackAsAShortfallReservation)
{
    const qint64 task = waitingTask(100);
    addFile(task, {{QStringLiteral("content_object_id"), holdBytes(bobId, 40)}});  // bob holds this one
    // An expiry equal to the current second must already count as overdue. The 140 bytes are the
    // 100 that nobody holds plus the 40 that only bob holds.
    const qint64 overdue = addReservation(aliceId, 140, {{QStringLiteral("task_pk"), task},
                                                         {QStringLiteral("expires_at"), now()}});
    // Bob's row grants 0 bytes and is already committed, so it covers nothing he still needs.
    addReservation(bobId, 0, {{QStringLiteral("task_pk"), task}, {QStringLiteral("state"), QStringLiteral("committed")}});
    QString err;
    ASSERT_TRUE(ensure(task, &err)) << err.toStdString();
    const QVariantMap old = row(QStringLiteral("account_storage_reservation"), overdue);
    EXPECT_EQ(old.value(QStringLiteral("state")).toString(), QStringLiteral("expired")) << "not revived";

    const QString latest = value(QStringLiteral("SELECT account_quota_reservation_id FROM task WHERE id=?"), {task}).toString();
    // One reservation id spans two rows, one for each user, and the task now points to it.
    EXPECT_EQ(reservationRows(QStringLiteral("reservation_id=? AND task_pk=? AND operation_type='task_resume' AND "
                                             "state='active'"),
                              {latest, task}),
              2);
    EXPECT_EQ(count(QStringLiteral("SELECT granted_bytes FROM account_storage_reservation WHERE reservation_id=? "
                                   "AND user_id=?"),
                    {latest, aliceId}),
              140);
    // Bob needs only 100, because he holds the other 40 bytes already; alice needs both files.
    EXPECT_EQ(count(QStringLiteral("SELECT granted_bytes FROM account_storage_reservation WHERE reservation_id=? "
                                   "AND user_id=?"),
                    {latest, bobId}),
              100);
    const QString taskId = value(QStringLiteral("SELECT task_id FROM task WHERE id=?"), {task}).toString();
    EXPECT_TRUE(value(QStringLiteral("SELECT idempotency_key FROM account_storage_reservation WHERE reservation_id=?"),
                      {latest})
                    .toString()
                    .contains(QRegularExpression(QStringLiteral("^task-resume:%1:[0-9A-F]{32}$").arg(taskId))));
    // Rebuilds the digest from the task id, the label given to ensure() and each user's shortfall.
    // Alice is written first, which relies on her id being lower than bob's, as the digest text
    // sorts by id.
    EXPECT_EQ(value(QStringLiteral("SELECT payload_digest FROM account_storage_reservation WHERE reservation_id=?"),
                    {latest})
                  .toString(),
              QString::fromLatin1(QCryptographicHash::hash(
                                      QStringLiteral("%1|approval_resume|%2:140|%3:100").arg(taskId).arg(aliceId).arg(bobId).toUtf8(),
                                      QCryptographicHash::Sha256)
                                      .toHex()));

    // Called again right away: the new reservation covers everything.
    const qint64 rows = reservationRows();
    ASSERT_TRUE(ensure(task, &err)) << err.toStdString();
    EXPECT_EQ(reservationRows(), rows);
}

// The overdue reservation no longer covers the 100 bytes, and a limit of 99 is one byte too small
// for a new one. The refusal must leave no task_resume row behind.
TEST_F(UpkeepTest, NoRoomLeftForTheShortfallIsRefused)
{
    const qint64 task = waitingTask(100);
    addReservation(aliceId, 100, {{QStringLiteral("task_pk"), task}, {QStringLiteral("expires_at"), now() - 5}});
    setLimit(aliceId, 99);
    QString err;
    EXPECT_FALSE(ensure(task, &err));
    EXPECT_EQ(err, QStringLiteral("account_quota_exceeded"));
    EXPECT_EQ(reservationRows(QStringLiteral("operation_type='task_resume'")), 0);
}

}  // namespace

// Transfer transitions: task rows only, on both ends of a node-to-node transfer.
#include "lifecycle_fixture.h"

namespace {

// Puts a non-null value in each column that expectStorageWaitCleared later inspects, so a column
// the transition forgets to reset is reported. The map comes in by value and the keys added here
// do not overlap the status, stage and cancelled_at the callers pass, so those survive.
QVariantMap waitingForStorage(QVariantMap m)
{
    m.insert("storage_block_code", "volume_full");
    m.insert("storage_block_volume_role", "data");
    m.insert("storage_required_bytes", 10);
    m.insert("storage_available_bytes", 1);
    m.insert("storage_first_blocked_at", 100);
    m.insert("storage_last_checked_at", 101);
    m.insert("storage_next_retry_at", 102);
    m.insert("storage_wait_deadline_at", 103);
    // The two counters start above zero because their cleared value is 0, not null.
    m.insert("storage_wait_attempt", 4);
    m.insert("retry_count", 3);
    m.insert("next_retry_at", 555);
    m.insert("error_code", "earlier");
    return m;
}

// Counterpart of waitingForStorage: ten columns must be null and two counters zero. A key absent
// from a QVariantMap also reads as null, so the names in this list have to match the inserted ones
// exactly.
void expectStorageWaitCleared(const QVariantMap& t, const char* label)
{
    for (const char* col : {"storage_block_code", "storage_block_volume_role", "storage_required_bytes",
                            "storage_available_bytes", "storage_first_blocked_at", "storage_last_checked_at",
                            "storage_next_retry_at", "storage_wait_deadline_at", "next_retry_at", "error_code"})
        EXPECT_TRUE(t.value(col).isNull()) << label << " " << col;
    EXPECT_EQ(t.value("storage_wait_attempt").toInt(), 0) << label;
    EXPECT_EQ(t.value("retry_count").toInt(), 0) << label;
}

// W, E and R all lead to R with the storage wait wiped, even when the task already was R. F, C and
// a set cancelled_at refuse, and a refusal must leave the database as it was.
TEST_F(LifecycleTest, XferRequestAcceptedTable)
{
    struct Case {
        const char* name;
        const char* status;
        // Separate from status, because a W task that carries a cancelled_at value must be refused
        // as well.
        bool cancelledAt;
        bool ok;
    };
    const Case cases[] = {
        {"waiting", "W", false, true},
        {"error_with_storage_wait", "E", false, true},
        {"already_running", "R", false, true},
        // A late or repeated acceptance must not revive an acknowledged task.
        {"acknowledged", "F", false, false},
        {"cancelled", "C", false, false},
        {"cancel_stamped", "W", true, false},
    };
    for (const Case& c : cases) {
        const qint64 task = addTask(waitingForStorage({{"status", c.status},
                                                       {"stage", "X"},
                                                       {"cancelled_at", c.cancelledAt ? 5 : QVariant()}}));
        // Taken after addTask, so the rows of this case are part of the state a refusal is
        // compared with.
        const QString before = snapshot();
        QString err;
        EXPECT_EQ(service().markXferRequestAccepted(task, &err), c.ok) << c.name << " " << err.toStdString();
        const QVariantMap t = row(QStringLiteral("task"), task);
        if (c.ok) {
            EXPECT_EQ(t.value("status").toString(), QStringLiteral("R")) << c.name;
            EXPECT_EQ(t.value("stage").toString(), QStringLiteral("X")) << c.name;
            // The acceptance also stamps the request time, while the stage stays X.
            EXPECT_FALSE(t.value("xfer_req_at").isNull()) << c.name;
            expectStorageWaitCleared(t, c.name);
            // This is an ASSERT because the lines below index element 0.
            ASSERT_EQ(events(task).size(), 1u) << c.name;
            EXPECT_EQ(events(task)[0].eventType, QStringLiteral("task.xfer_request_ok"));
            EXPECT_EQ(events(task)[0].toState, QStringLiteral("R"));
            EXPECT_EQ(events(task)[0].reason, QStringLiteral("xfer_req_ok"));
            EXPECT_EQ(events(task)[0].message, QStringLiteral("<null>"));
        } else {
            EXPECT_EQ(err, QStringLiteral("xfer_req_ok_state_conflict")) << c.name;
            // Comparing whole snapshots also catches stray events or half-cleared storage columns,
            // which a check of the status alone would miss.
            EXPECT_EQ(snapshot(), before) << c.name;
        }
    }
}

// The acknowledgement moves R to F, stamps xfer_ack_at and writes one event, but leaves the stage
// at X. A cancelled task is refused.
TEST_F(LifecycleTest, XferAcknowledgedKeepsStage)
{
    const qint64 task = addTask({{"status", "R"}, {"stage", "X"}});
    QString err;
    ASSERT_TRUE(service().markXferAcknowledged(task, &err)) << err.toStdString();
    const QVariantMap t = row(QStringLiteral("task"), task);
    EXPECT_EQ(t.value("status").toString(), QStringLiteral("F"));
    EXPECT_EQ(t.value("stage").toString(), QStringLiteral("X"));
    EXPECT_FALSE(t.value("xfer_ack_at").isNull());
    EXPECT_EQ(eventTypes(task), QStringList{QStringLiteral("task.xfer_ack_finished")});

    const qint64 cancelled = addTask({{"status", "C"}, {"stage", "X"}});
    EXPECT_FALSE(service().markXferAcknowledged(cancelled, &err));
    EXPECT_EQ(err, QStringLiteral("xfer_ack_state_conflict"));
    int status = 0;
    // Feeds the conflict code from the refused call into the status mapping. The result 409
    // differs from both the initial 0 and the 500 passed in, so it can come only from the helper
    // recognising the code.
    setStateConflictStatus(&err, &status, 500);
    EXPECT_EQ(status, 409);
}

// The call succeeds for each status and changes columns only on an F task. It writes no event even
// when it does change the row.
TEST_F(LifecycleTest, ReceiveAcknowledgedNeverConflictsAndWritesNoEvent)
{
    const char* statuses[] = {"F", "W", "R", "E", "C"};
    for (const char* s : statuses) {
        // The retry count 2 and the code x are there to be cleared or kept. For F they become 0
        // and null and xfer_ack_at is set; for W they stay 2 and x and xfer_ack_at stays null.
        const qint64 task = addTask({{"status", s}, {"stage", "X"}, {"retry_count", 2}, {"error_code", "x"}});
        QString err;
        ASSERT_TRUE(service().markReceiveAcknowledged(task, &err)) << s << " " << err.toStdString();
        const QVariantMap t = row(QStringLiteral("task"), task);
        const bool finished = QString::fromUtf8(s) == QLatin1String("F");
        EXPECT_EQ(t.value("xfer_ack_at").isNull(), !finished) << s;
        EXPECT_EQ(t.value("retry_count").toInt(), finished ? 0 : 2) << s;
        EXPECT_EQ(t.value("error_code").isNull(), finished) << s;
        EXPECT_EQ(t.value("status").toString().toStdString(), s);
        EXPECT_TRUE(events(task).empty()) << s;
    }
    QString err;
    // An id without a task row counts as success too, so callers cannot use the result to tell
    // whether the task exists.
    EXPECT_TRUE(service().markReceiveAcknowledged(999999, &err));
}

// Checks where the retry limit falls, which statuses it may change and what happens to the storage
// reservation.
TEST_F(LifecycleTest, ScheduleXferRetryTable)
{
    struct Case {
        const char* name;
        const char* status;
        int retryCount;
        int max;
        const char* statusAfter;
    };
    // The limit is compared with the count after the increment: 3 becomes 4, below 5, so the task
    // waits in W; 4 becomes 5 and ends in E. F is kept although its count reaches 5 as well, and
    // an E task whose count goes from 0 to 1 returns to W.
    const Case cases[] = {
        {"below_max", "W", 3, 5, "W"},
        {"reaches_max", "W", 4, 5, "E"},
        {"past_max", "R", 9, 5, "E"},
        {"finished_stays_finished", "F", 4, 5, "F"},
        {"error_below_max_waits_again", "E", 0, 5, "W"},
    };
    for (const Case& c : cases) {
        // The case name doubles as the reservation id, which ties the task to the reservation
        // added next and keeps the cases apart in the shared database.
        const qint64 task = addTask({{"status", c.status},
                                     {"stage", "X"},
                                     {"retry_count", c.retryCount},
                                     {"storage_reservation_id", QString::fromUtf8(c.name)}});
        const qint64 res = addStorageReservation(QString::fromUtf8(c.name));
        QString err;
        ASSERT_TRUE(service().scheduleXferRetry(task, 123456, QStringLiteral("Chunk Pull:timeout"), c.max, &err))
            << c.name << " " << err.toStdString();
        const QVariantMap t = row(QStringLiteral("task"), task);
        EXPECT_EQ(t.value("status").toString().toStdString(), c.statusAfter) << c.name;
        EXPECT_EQ(t.value("retry_count").toInt(), c.retryCount + 1) << c.name;
        // The retry time is stored in each case, including those that end in E or stay F.
        EXPECT_EQ(t.value("next_retry_at").toLongLong(), 123456) << c.name;
        EXPECT_EQ(t.value("error_code").toString(), QStringLiteral("Chunk Pull:timeout")) << c.name;
        const auto ev = events(task);
        ASSERT_EQ(ev.size(), 1u) << c.name;
        EXPECT_EQ(ev[0].eventType, QStringLiteral("task.xfer_retry_scheduled"));
        // The event records retry_wait even when the task row ends in E, so the event alone does
        // not tell whether retries ran out.
        EXPECT_EQ(ev[0].toState, QStringLiteral("retry_wait")) << c.name;
        EXPECT_EQ(ev[0].reason, QStringLiteral("Chunk Pull:timeout"));
        // Retries that ran out give back the reservation, like every other terminal error.
        const QVariantMap r = row(QStringLiteral("storage_reservation"), res);
        // Follows the resulting status, not the count: the F case reaches the limit too, yet its
        // reservation must stay active.
        const bool ended = QString::fromUtf8(c.statusAfter) == QLatin1String("E");
        EXPECT_EQ(r.value("state").toString(), ended ? QStringLiteral("released") : QStringLiteral("active"))
            << c.name;
        if (ended) {
            // The release reason uses a cleaned form of the code: the part before the colon, in
            // lower case, with the space turned into an underscore. Chunk Pull:timeout thus gives
            // chunk_pull, while error_code keeps the raw text.
            EXPECT_EQ(r.value("release_reason").toString(), QStringLiteral("task_terminal_error:chunk_pull"));
        }
    }
}

TEST_F(LifecycleTest, ScheduleXferRetryCutsTheStoredCodeByCharacters)
{
    // 300 characters, several of them outside the basic plane: 128 characters are kept whole.
    QString code;
    // Each round adds 3 characters but 4 UTF-16 units, since the middle one needs a surrogate
    // pair. The whole is 300 characters in 400 units.
    for (int i = 0; i < 100; ++i)
        code += QStringLiteral("a") + QString::fromUcs4(U"\U0001F600", 1) + QStringLiteral("b");
    const qint64 task = addTask({{"status", "W"}});
    QString err;
    ASSERT_TRUE(service().scheduleXferRetry(task, 1, code, 5, &err)) << err.toStdString();
    const QString stored = row(QStringLiteral("task"), task).value("error_code").toString();
    // Counts code points, not QString units. The kept 128 characters are 42 full rounds plus two
    // more characters, 171 units in all; a cut at 128 units would leave just 96 characters.
    EXPECT_EQ(stored.toUcs4().size(), 128);
    EXPECT_TRUE(code.startsWith(stored));
    // The cut applies to the task column; the event keeps the full code.
    EXPECT_EQ(events(task)[0].reason, code);
}

// Unlike an F task, for which scheduling succeeds, a C task is a conflict. Neither the retry count
// nor an event may be written.
TEST_F(LifecycleTest, ScheduleXferRetryOnCancelledTaskConflicts)
{
    const qint64 task = addTask({{"status", "C"}});
    const QString before = snapshot();
    QString err;
    EXPECT_FALSE(service().scheduleXferRetry(task, 1, QStringLiteral("x"), 5, &err));
    EXPECT_EQ(err, QStringLiteral("xfer_req_fail_state_conflict"));
    EXPECT_EQ(snapshot(), before);
}

// Clearing a retry sends W, E and R to R and resets the same columns as an accepted request. F and
// C are refused.
TEST_F(LifecycleTest, ClearXferRetryTable)
{
    const struct {
        const char* status;
        bool ok;
    } cases[] = {{"W", true}, {"E", true}, {"R", true}, {"F", false}, {"C", false}};
    for (const auto& c : cases) {
        const qint64 task = addTask(waitingForStorage({{"status", c.status}, {"stage", "X"}}));
        QString err;
        EXPECT_EQ(service().clearXferRetry(task, &err), c.ok) << c.status << " " << err.toStdString();
        const QVariantMap t = row(QStringLiteral("task"), task);
        if (c.ok) {
            EXPECT_EQ(t.value("status").toString(), QStringLiteral("R"));
            expectStorageWaitCleared(t, c.status);
            // Comparing the full list also proves that no second event was written.
            EXPECT_EQ(eventTypes(task), QStringList{QStringLiteral("task.xfer_retry_cleared")});
        } else {
            EXPECT_EQ(err, QStringLiteral("xfer_retry_clear_state_conflict")) << c.status;
            EXPECT_EQ(t.value("status").toString().toStdString(), c.status);
            EXPECT_TRUE(events(task).empty());
        }
    }
}

// The task and the event keep the raw code, whereas both reservations and the content reference
// get the cleaned one. The first code is already clean and passes through unchanged.
TEST_F(LifecycleTest, DeliveryFailedReleasesAndRevokesWithTheCleanedCode)
{
    const struct {
        QString code;
        QString reason;
    } cases[] = {
        {QStringLiteral("account_quota_target_invalid"), QStringLiteral("task_terminal_error:account_quota_target_invalid")},
        {QStringLiteral("Peer Busy:x"), QStringLiteral("task_terminal_error:peer_busy")},
    };
    for (const auto& c : cases) {
        // Built from the code so that each case has a reservation of its own.
        const QString resId = QStringLiteral("res-") + c.code;
        const qint64 task = addTask({{"status", "W"}, {"stage", "X"}, {"next_retry_at", 9}, {"storage_reservation_id", resId}});
        const qint64 res = addStorageReservation(resId);
        const qint64 acct = addAccountReservation(task);
        const qint64 ref = addContentReference(task, QStringLiteral("receiver"), QStringLiteral("k"));
        // Emptied before the call, so that a policy counted afterwards must have been created by
        // it.
        dropQuotaPolicies();
        QString err;
        ASSERT_TRUE(service().markTaskDeliveryFailed(task, c.code, &err)) << err.toStdString();
        const QVariantMap t = row(QStringLiteral("task"), task);
        EXPECT_EQ(t.value("status").toString(), QStringLiteral("E"));
        EXPECT_EQ(t.value("error_code").toString(), c.code);
        EXPECT_TRUE(t.value("next_retry_at").isNull());
        EXPECT_EQ(row(QStringLiteral("storage_reservation"), res).value("release_reason").toString(), c.reason);
        EXPECT_EQ(row(QStringLiteral("account_storage_reservation"), acct).value("release_reason").toString(),
                  c.reason);
        EXPECT_EQ(row(QStringLiteral("content_reference"), ref).value("revoke_reason").toString(), c.reason);
        EXPECT_GT(quotaPolicies(), 0) << "the task's quota reconciliation ran";
        const auto ev = events(task);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].eventType, QStringLiteral("task.delivery_failed"));
        EXPECT_EQ(ev[0].reason, c.code);
        EXPECT_EQ(ev[0].message, QStringLiteral("delivery rejected by destination"));
    }
}

// The reconciliation is part of the same unit of work: when it fails, the task status, the
// released reservation and the revoked reference must all be undone.
TEST_F(LifecycleTest, DeliveryFailedRollsBackWhenTheQuotaReconciliationFails)
{
    const qint64 task = addTask({{"status", "W"}, {"storage_reservation_id", "res-q"}});
    addStorageReservation(QStringLiteral("res-q"));
    addContentReference(task, QStringLiteral("sender"), QStringLiteral("k"));
    breakQuotaReconciliation();
    // Taken after the reconciliation is broken, so that the preparation itself does not count as a
    // change.
    const QString before = snapshot();
    QString err;
    EXPECT_FALSE(service().markTaskDeliveryFailed(task, QStringLiteral("x"), &err));
    // Only the prefix is compared, because the text after the colon comes from the underlying
    // failure.
    EXPECT_TRUE(err.startsWith(QStringLiteral("account_quota_policy_seed_failed:"))) << err.toStdString();
    EXPECT_EQ(snapshot(), before);
}

} // namespace

// The evaluation pass over new audit events: the source network of a sign-in, the login and repeat rules with their
// state and alerts, the dispatch, the cursor, and a failing pass that keeps nothing but its error.
#include "alert_fixture.h"

#include <QRegularExpression>

namespace
{

// The rule keys as the policy, state and alert tables store them in rule_key. The helpers and most
// tests pass them as bound values, but some SQL below spells a key out, so renaming one means
// changing both.
const QString kLogin = QStringLiteral("login_origin_changed");
const QString kRepeat = QStringLiteral("repeated_operation");

}  // namespace

TEST(AlertSourceNetwork, AddressesBecomeTheirNetworks)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"127.0.0.1", "127.0.0.0/24"},
        {" 10.1.2.77 ", "10.1.2.0/24"},
        {"::ffff:10.1.2.77", "10.1.2.0/24"},
        {"::", "0.0.0.0/24"},
        {"2001:DB8:1:2:A:B:C:D", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"fe80::1", "fe80::/64"},
        {"::1", "::/64"},
        {"", ""},
        {"   ", ""},
        {"not-an-ip", ""},
        {"%eth0", ""},
        {"10.1.2.300", ""},
    };
    // The input is streamed into the message because all rows share one expectation line, and
    // EXPECT lets the remaining rows run after a mismatch.
    for (const auto& c : cases)
        EXPECT_EQ(alertSourceNetwork(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

class AlertEvaluation : public AlertTest
{
  protected:
    // Callers read the columns by position, so a new column belongs at the end of the list: 1 and
    // 2 are the previous and current network, 3 the occurrence count, 4 and 5 first and last seen,
    // 6 the cooldown end, 7 and 8 action and target, 10 the last event id. Ordering by id makes
    // successive next() calls walk the alerts in the order they were raised. The query is returned
    // before its first row.
    QSqlQuery alerts(const QString& rule)
    {
        QSqlQuery q = run(QStringLiteral("SELECT alert_id, previous_source_network, source_network, occurrence_count, "
                                         "first_seen_at, last_seen_at, cooldown_until, action_key, target_fingerprint, "
                                         "user_id, last_audit_event_id, created_at FROM audit_alert_event WHERE "
                                         "rule_key=? ORDER BY id"),
                          {rule});
        return q;
    }
    // An empty rule counts the alerts of both rules together.
    qint64 alertCount(const QString& rule = QString())
    {
        return rule.isEmpty() ? count(QStringLiteral("audit_alert_event"))
                              : count(QStringLiteral("audit_alert_event"), QStringLiteral("rule_key=?"), {rule});
    }
    // These rows land in the same table the pass reads, so each alert raised adds one more event
    // for a later pass to scan. That is why drain() can return more than a test inserted.
    qint64 createdEvents()
    {
        return count(QStringLiteral("audit_event"), QStringLiteral("event_type='alert.created'"));
    }
    // Must match the stored subject key character for character. The network is part of it, so a
    // user has one state row for each network seen.
    QString loginSubject(qint64 user, const QString& net)
    {
        return QStringLiteral("user:%1|network:%2").arg(user).arg(net);
    }
    // Looks only in tenant1. A missing row also reads as 0, so a test that needs to prove absence
    // counts rows instead.
    qint64 stateCount(const QString& rule, const QString& subject)
    {
        return scalar(QStringLiteral("SELECT occurrence_count FROM audit_alert_state WHERE tenant_id=? AND rule_key=? "
                                     "AND subject_key=?"),
                      {tenant1, rule, subject})
            .toLongLong();
    }
    qint64 states()
    {
        return count(QStringLiteral("audit_alert_state"));
    }
};

TEST_F(AlertEvaluation, LoginRuleRaisesOnANewNetworkAndFoldsWithinTheCooldown)
{
    // The events lie well before the fixed clock at kNow, so a time taken from the clock instead
    // of the event would show up in the checks below.
    const qint64 t0 = kNow - 1000;
    signIn(1, bobId, QStringLiteral("127.0.0.1"), t0);
    ASSERT_EQ(drain(), 1);
    // The first sign-in only records its network: there is no earlier one to compare it with.
    EXPECT_EQ(stateCount(kLogin, loginSubject(bobId, "127.0.0.0/24")), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT context_json FROM audit_alert_state")).toString(),
              "{\"sourceNetwork\":\"127.0.0.0/24\"}");
    EXPECT_EQ(alertCount(), 0) << "a first sign-in raises nothing";

    signIn(2, bobId, QStringLiteral("127.0.0.9"), t0 + 10);
    ASSERT_EQ(drain(), 1);
    EXPECT_EQ(stateCount(kLogin, loginSubject(bobId, "127.0.0.0/24")), 2);
    EXPECT_EQ(alertCount(), 0);

    signIn(3, bobId, QStringLiteral("10.9.9.9"), t0 + 20);
    ASSERT_EQ(drain(), 2) << "the sign-in and the alert's own audit event";
    ASSERT_EQ(alertCount(kLogin), 1);
    {
        QSqlQuery a = alerts(kLogin);
        ASSERT_TRUE(a.next());
        // The 36 characters after the prefix are upper-case hex digits and hyphens, the length of
        // a UUID written without braces.
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^ALT-[0-9A-F-]{36}$")).match(a.value(0).toString()).hasMatch())
            << a.value(0).toString().toStdString();
        EXPECT_EQ(a.value(1).toString(), "127.0.0.0/24");
        EXPECT_EQ(a.value(2).toString(), "10.9.9.0/24");
        EXPECT_EQ(a.value(3).toLongLong(), 1);
        EXPECT_EQ(a.value(4).toLongLong(), t0 + 20) << "times are the event's, not the clock";
        // The cooldown is one day, counted from the event that raised the alert: t0 + 20 + 86400.
        EXPECT_EQ(a.value(6).toLongLong(), t0 + 20 + 86400);
        // Action and target belong to the repeat rule and stay NULL in a login alert.
        EXPECT_TRUE(a.value(7).isNull());
        EXPECT_TRUE(a.value(8).isNull());
        EXPECT_EQ(a.value(9).toLongLong(), bobId);
        EXPECT_EQ(a.value(10).toLongLong(), 3);
        EXPECT_EQ(a.value(11).toLongLong(), t0 + 20);
    }
    ASSERT_EQ(createdEvents(), 1);
    {
        QSqlQuery e = run(QStringLiteral("SELECT severity, status, details_json, user_id, tenant_id, event_category "
                                         "FROM audit_event WHERE event_type='alert.created'"));
        ASSERT_TRUE(e.next());
        EXPECT_EQ(e.value(0).toString(), "warning");
        EXPECT_EQ(e.value(1).toString(), "created");
        // The details tie the audit event to its alert: the alertId in the JSON must be the one
        // stored in the alert row.
        const QJsonObject details = QJsonDocument::fromJson(e.value(2).toString().toUtf8()).object();
        EXPECT_EQ(details.value("ruleKey").toString(), kLogin);
        EXPECT_EQ(details.value("alertId").toString(),
                  scalar(QStringLiteral("SELECT alert_id FROM audit_alert_event")).toString());
        EXPECT_EQ(e.value(3).toLongLong(), bobId);
        EXPECT_EQ(e.value(4).toLongLong(), tenant1);
        EXPECT_EQ(e.value(5).toString(), "system");
    }

    // Same /24 as the alert and inside its cooldown, so this sign-in folds into it. The id jumps
    // to 10 because the alert's own audit event has already taken an id after 3.
    signIn(10, bobId, QStringLiteral("10.9.9.10"), t0 + 30);
    ASSERT_EQ(drain(), 1);
    EXPECT_EQ(alertCount(), 1);
    EXPECT_EQ(createdEvents(), 1) << "a fold writes no audit event";
    {
        QSqlQuery a = alerts(kLogin);
        ASSERT_TRUE(a.next());
        // The fold moves the count, the last-seen time and the last event id to event 10, and
        // leaves the cooldown end where event 3 put it.
        EXPECT_EQ(a.value(3).toLongLong(), 2);
        EXPECT_EQ(a.value(5).toLongLong(), t0 + 30);
        EXPECT_EQ(a.value(6).toLongLong(), t0 + 20 + 86400) << "folding never extends the cooldown";
        EXPECT_EQ(a.value(10).toLongLong(), 10);
    }

    // After the cooldown the network is known: nothing more.
    signIn(11, bobId, QStringLiteral("10.9.9.11"), t0 + 20 + 86401);
    // Event 11 lies one second past the cooldown end and far ahead of the fixed clock, which shows
    // that the rule measures by event times.
    ASSERT_EQ(drain(), 1);
    EXPECT_EQ(alertCount(), 1);
    // Events 3, 10 and 11 all count in the state row, whether they raised, folded or did neither.
    EXPECT_EQ(stateCount(kLogin, loginSubject(bobId, "10.9.9.0/24")), 3);
}

TEST_F(AlertEvaluation, ANetworkUnseenForLongerThanTheLookbackIsItsOwnBaseline)
{
    // The two sign-ins are 31 days apart, longer than the lookback. Starting 40 days back keeps
    // both before the clock.
    const qint64 t0 = kNow - 40 * 86400;
    signIn(1, bobId, QStringLiteral("192.168.5.1"), t0);
    signIn(2, bobId, QStringLiteral("192.168.5.2"), t0 + 31 * 86400);
    // Two sign-ins and the audit event of the alert that the second one raised.
    ASSERT_EQ(drain(), 3);
    QSqlQuery a = alerts(kLogin);
    ASSERT_TRUE(a.next());
    // Previous and current network are equal here: the old sighting no longer makes the network
    // known, yet it is still the latest one on record for the user.
    EXPECT_EQ(a.value(1).toString(), "192.168.5.0/24");
    EXPECT_EQ(a.value(2).toString(), "192.168.5.0/24");
}

TEST_F(AlertEvaluation, TheBaselineIsTheUsersLatestNetworkOnly)
{
    // Another user of the tenant signs in between bob's sign-ins.
    const qint64 other = addUser(tenant1, QStringLiteral("C1"), QStringLiteral("other"), QStringLiteral("user"));
    signIn(1, bobId, QStringLiteral("10.0.1.1"), kNow - 500);
    signIn(2, bobId, QStringLiteral("10.0.2.1"), kNow - 400);
    signIn(3, other, QStringLiteral("10.0.3.1"), kNow - 300);
    signIn(4, bobId, QStringLiteral("10.0.4.1"), kNow - 200);
    // A lower bound, because the audit events of the alerts raised on the way are scanned too.
    ASSERT_GE(drain(), 4);
    QSqlQuery a = alerts(kLogin);
    ASSERT_TRUE(a.next());
    EXPECT_EQ(a.value(1).toString(), "10.0.1.0/24");
    EXPECT_EQ(a.value(2).toString(), "10.0.2.0/24");
    // The second alert comes only 200 s after the first, but for another network, so it is a row
    // of its own and not a fold.
    ASSERT_TRUE(a.next());
    EXPECT_EQ(a.value(1).toString(), "10.0.2.0/24") << "bob's latest, not the other user's";
    EXPECT_EQ(a.value(2).toString(), "10.0.4.0/24");
    EXPECT_FALSE(a.next()) << "the other user's first sign-in raises nothing";
}

TEST_F(AlertEvaluation, SignInsThatNameNoNetworkOrNoUserAreSkipped)
{
    // A null address is stored as NULL and "not-an-ip" as text. Both leave the login rule without
    // a network.
    signIn(1, bobId, QString(), kNow);
    signIn(2, bobId, QStringLiteral("not-an-ip"), kNow);
    // Built by hand because signIn() would fill in a username. Here both user id and username stay
    // NULL.
    TestEvent anonymous;
    anonymous.id = 3;
    anonymous.type = QStringLiteral("login.session_issued");
    anonymous.sourceIp = QStringLiteral("10.1.1.1");
    anonymous.createdAt = kNow;
    addEvent(anonymous);
    signIn(4, bobId, QStringLiteral("::ffff:10.1.2.77"), kNow);
    signIn(5, bobId, QStringLiteral("2001:DB8:1:2:A:B:C:D"), kNow + 1);
    signIn(6, bobId, QStringLiteral("fe80::1%eth0"), kNow + 2);
    ASSERT_GE(drain(), 6);
    // Skipped events move the cursor as well; otherwise the pass would meet them again each time.
    EXPECT_EQ(cursorPosition() >= 6, true);
    QStringList subjects;
    QSqlQuery q = run(QStringLiteral("SELECT subject_key FROM audit_alert_state ORDER BY id"));
    while (q.next())
        subjects << q.value(0).toString();
    // Only events 4 to 6 leave state, in the order they were evaluated and under the normalized
    // form of each address.
    EXPECT_EQ(subjects, (QStringList{loginSubject(bobId, "10.1.2.0/24"), loginSubject(bobId, "2001:db8:1:2::/64"),
                                     loginSubject(bobId, "fe80::/64")}));
}

// Goes by the policy the tenant starts with: threshold 5, a window of 60 s and a cooldown of 600
// s.
TEST_F(AlertEvaluation, RepeatRuleRaisesAtTheThresholdAndFoldsLaterOccurrences)
{
    const qint64 t0 = kNow - 100;
    const QString subject = QStringLiteral("user:%1|action:x.op|target:t1").arg(bobId);
    for (int i = 1; i <= 4; ++i)
        operation(i, bobId, QStringLiteral("r%1").arg(i), t0 + i);
    // One short of the threshold: the state counts to 4 and nothing is raised.
    ASSERT_EQ(drain(), 4);
    EXPECT_EQ(stateCount(kRepeat, subject), 4);
    EXPECT_EQ(alertCount(), 0);

    operation(5, bobId, QStringLiteral("r5"), t0 + 5);
    // The fifth operation reaches the threshold, and the alert's own audit event is the second one
    // scanned.
    ASSERT_EQ(drain(), 2);
    ASSERT_EQ(alertCount(kRepeat), 1);
    EXPECT_EQ(createdEvents(), 1);
    {
        QSqlQuery a = alerts(kRepeat);
        ASSERT_TRUE(a.next());
        // The networks belong to the login rule and stay NULL in a repeat alert.
        EXPECT_TRUE(a.value(1).isNull());
        EXPECT_TRUE(a.value(2).isNull());
        EXPECT_EQ(a.value(6).toLongLong(), t0 + 5 + 600);
        EXPECT_EQ(a.value(7).toString(), "x.op");
        EXPECT_EQ(a.value(8).toString(), "t1");
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT context_json FROM audit_alert_state WHERE subject_key=?"), {subject}),
              "{\"actionKey\":\"x.op\",\"targetFingerprint\":\"t1\"}");

    // A replay of an earlier request identity is not counted; a sixth occurrence folds.
    operation(20, bobId, QStringLiteral("r1"), t0 + 6);
    operation(21, bobId, QStringLiteral("r6"), t0 + 7);
    // Both events are scanned, but only r6 counts. The state goes from 5 to 6, and the alert,
    // raised with a count of 1, goes to 2.
    ASSERT_EQ(drain(), 2);
    EXPECT_EQ(stateCount(kRepeat, subject), 6);
    EXPECT_EQ(alertCount(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT occurrence_count FROM audit_alert_event")).toLongLong(), 2);

    // The same request identity under another action counts.
    operation(22, bobId, QStringLiteral("r1"), t0 + 8, QStringLiteral("y.op"));
    ASSERT_EQ(drain(), 1);
    // The action is part of the subject, so y.op gets its own state row, and r1 has not been seen
    // under it.
    EXPECT_EQ(stateCount(kRepeat, QStringLiteral("user:%1|action:y.op|target:t1").arg(bobId)), 1);

    // 60 s after the window start a new window begins.
    operation(23, bobId, QStringLiteral("r7"), t0 + 1 + 60);
    ASSERT_EQ(drain(), 1);
    // The window is anchored at its first event, t0 + 1, and its end is exclusive: t0 + 61 already
    // opens a new one. A sliding window would still have counted r2 to r6 here.
    EXPECT_EQ(stateCount(kRepeat, subject), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT window_started_at FROM audit_alert_state WHERE subject_key=?"), {subject})
                  .toLongLong(),
              t0 + 61);
}

TEST_F(AlertEvaluation, RepeatAlertAfterTheCooldownIsANewAlert)
{
    // The hour-long window holds all four events, so only the cooldown decides between folding and
    // raising. The statement relies on the policy row being there already; with no row it would
    // change nothing.
    run(QStringLiteral("UPDATE audit_alert_policy SET threshold=2, window_seconds=3600, cooldown_seconds=60 WHERE "
                       "tenant_id=? AND rule_key='repeated_operation'"),
        {tenant1});
    const qint64 t0 = kNow - 1000;
    operation(1, bobId, QStringLiteral("a"), t0);
    operation(2, bobId, QStringLiteral("b"), t0 + 10);  // raises, cooldown to t0 + 70
    operation(3, bobId, QStringLiteral("c"), t0 + 70);  // folds: the cooldown end itself still folds
    operation(4, bobId, QStringLiteral("d"), t0 + 71);  // new alert
    ASSERT_GE(drain(), 4);
    QSqlQuery a = alerts(kRepeat);
    ASSERT_TRUE(a.next());
    // Event b raised the alert with a count of 1 and event c made it 2, at exactly the cooldown
    // end t0 + 10 + 60.
    EXPECT_EQ(a.value(3).toLongLong(), 2);
    EXPECT_EQ(a.value(6).toLongLong(), t0 + 70);
    ASSERT_TRUE(a.next());
    // One occurrence is enough for the new alert: the window is still open and its count is
    // already past the threshold, so it need not be reached again.
    EXPECT_EQ(a.value(3).toLongLong(), 1);
    EXPECT_EQ(a.value(4).toLongLong(), t0 + 71);
    EXPECT_FALSE(a.next());
    EXPECT_EQ(createdEvents(), 2);
}

TEST_F(AlertEvaluation, DispatchCountsEveryScannedEvent)
{
    // A failed sign-in with an action key goes to the repeat rule; "alert.created" is never evaluated, even with
    // an action key; events without one are skipped.
    for (int i = 1; i <= 5; ++i) {
        // Each attempt comes from another network, which would raise login alerts if failed
        // sign-ins reached that rule. Action, target and user stay the same, so the five add up to
        // one repeat subject.
        TestEvent e;
        e.id = i;
        e.type = QStringLiteral("login.session_issued");
        e.status = QStringLiteral("failure");
        e.user = bobId;
        e.sourceIp = QStringLiteral("10.%1.0.1").arg(i);
        e.action = QStringLiteral("login");
        e.target = QStringLiteral("bob");
        e.requestIdentity = QStringLiteral("q%1").arg(i);
        e.createdAt = kNow - 10 + i;
        addEvent(e);
    }
    for (int i = 6; i <= 10; ++i) {
        // Five events on one action and target would reach the repeat threshold, so the missing
        // state in tenant2 proves that they are left out by their type.
        TestEvent e;
        e.id = i;
        e.type = QStringLiteral("alert.created");
        e.user = carolId;
        e.tenant = tenant2;
        e.action = QStringLiteral("z.op");
        e.target = QStringLiteral("t");
        e.requestIdentity = QStringLiteral("z%1").arg(i);
        e.createdAt = kNow;
        addEvent(e);
    }
    // No action key and no sign-in type: neither rule takes it, but it still counts as scanned.
    TestEvent plain;
    plain.id = 11;
    plain.user = bobId;
    plain.createdAt = kNow;
    addEvent(plain);

    QString err;
    // Ids 1 to 10 fill the batch. The fifth failed sign-in raises its alert in this pass, and the
    // alert's audit event gets an id behind event 11, so it waits for the next pass.
    EXPECT_EQ(service().evaluateNewEvents(10, &err), 10) << err.toStdString();
    EXPECT_EQ(cursorPosition(), 10);
    EXPECT_EQ(service().evaluateNewEvents(50, &err), 2) << "the batch is clamped to 10; event 11 and the new alert";
    // Scanning an alert's audit event produces no further one, so the evaluator comes to rest.
    EXPECT_EQ(service().evaluateNewEvents(10, &err), 0);

    EXPECT_EQ(alertCount(kRepeat), 1) << "five failed sign-ins with an action key";
    EXPECT_EQ(alertCount(kLogin), 0);
    EXPECT_EQ(count(QStringLiteral("audit_alert_state"), QStringLiteral("rule_key=?"), {kLogin}), 0);
    EXPECT_EQ(count(QStringLiteral("audit_alert_state"), QStringLiteral("tenant_id=?"), {tenant2}), 0);
}

TEST_F(AlertEvaluation, ADisabledRuleKeepsNoStateAndRaisesNothing)
{
    // Switches off both rules of the tenant. The events below would otherwise raise a login alert
    // and pass the repeat threshold.
    run(QStringLiteral("UPDATE audit_alert_policy SET enabled=0 WHERE tenant_id=?"), {tenant1});
    signIn(1, bobId, QStringLiteral("10.0.0.1"), kNow);
    signIn(2, bobId, QStringLiteral("10.0.9.1"), kNow + 1);
    for (int i = 3; i <= 9; ++i)
        operation(i, bobId, QStringLiteral("r%1").arg(i), kNow + i);
    // Exactly the nine inserted events: the cursor moves on with the rules off, and no alert adds
    // an event.
    ASSERT_EQ(drain(), 9);
    EXPECT_EQ(states(), 0);
    EXPECT_EQ(alertCount(), 0);
}

TEST_F(AlertEvaluation, LostPoliciesAreSeededInsideThePass)
{
    run(QStringLiteral("DELETE FROM audit_alert_policy WHERE tenant_id=?"), {tenant2});
    signIn(1, carolId, QStringLiteral("10.0.0.1"), kNow, tenant2);
    ASSERT_EQ(drain(), 1);
    // One policy for each rule is back. The state row checked next shows that the same pass
    // already used them.
    EXPECT_EQ(count(QStringLiteral("audit_alert_policy"), QStringLiteral("tenant_id=?"), {tenant2}), 2);
    EXPECT_EQ(count(QStringLiteral("audit_alert_state"), QStringLiteral("tenant_id=?"), {tenant2}), 1);
}

TEST_F(AlertEvaluation, AFailedPassKeepsNothingButItsErrorAndIsRetried)
{
    // 3008 characters, longer than the 2048 that the cursor row keeps, so the cut is tested as
    // well.
    const QString reason = QStringLiteral("refused ") + QString(3000, QLatin1Char('x'));
    // Refuses only the alert's own audit event, so the test's events still go in. The pass
    // therefore fails late, after it has counted four operations and reached the threshold on the
    // fifth.
    run(QStringLiteral("CREATE TRIGGER test_refuse_alert BEFORE INSERT ON audit_event WHEN "
                       "NEW.event_type='alert.created' BEGIN SELECT RAISE(ABORT, '%1'); END")
            .arg(reason));
    for (int i = 1; i <= 5; ++i)
        operation(i, bobId, QStringLiteral("r%1").arg(i), kNow - 10 + i);
    const qint64 lastRunBefore =
        scalar(QStringLiteral("SELECT COALESCE(last_run_at, -1) FROM audit_alert_cursor")).toLongLong();

    // Moves the clock so that a last_run_at written by the failing pass differs from one written
    // before.
    VyrnAlertService::setClockForTesting(kNow + 5);
    QString err;
    EXPECT_EQ(service().evaluateNewEvents(10, &err), -1);
    EXPECT_TRUE(err.contains(reason)) << err.left(200).toStdString();
    // The counts of the first four operations are undone too, though they succeeded by themselves.
    // Otherwise the retry would count them twice.
    EXPECT_EQ(states(), 0);
    EXPECT_EQ(alertCount(), 0);
    EXPECT_EQ(createdEvents(), 0);
    EXPECT_EQ(cursorPosition(), 0);
    const QString lastError = scalar(QStringLiteral("SELECT last_error FROM audit_alert_cursor")).toString();
    // The caller gets the full message; the table holds its first 2048 characters.
    EXPECT_EQ(lastError.size(), 2048);
    EXPECT_EQ(lastError, err.left(2048));
    EXPECT_EQ(scalar(QStringLiteral("SELECT last_run_at FROM audit_alert_cursor")).toLongLong(), kNow + 5);
    EXPECT_NE(lastRunBefore, kNow + 5);

    // The same events fail again until the cause is gone; the next good pass clears the error.
    EXPECT_EQ(service().evaluateNewEvents(10, &err), -1);
    EXPECT_EQ(cursorPosition(), 0);
    run(QStringLiteral("DROP TRIGGER test_refuse_alert"));
    // Five and not six: the audit event of the alert raised here is left to the next pass. All
    // five count afresh, so the threshold is reached once and gives a single alert.
    EXPECT_EQ(service().evaluateNewEvents(10, &err), 5) << err.left(200).toStdString();
    EXPECT_TRUE(scalar(QStringLiteral("SELECT last_error FROM audit_alert_cursor")).isNull());
    EXPECT_EQ(alertCount(), 1);
    EXPECT_EQ(createdEvents(), 1);
}

TEST_F(AlertEvaluation, IdlePassesWriteNothingAndAMissingCursorIsCreated)
{
    run(QStringLiteral("DELETE FROM audit_alert_cursor"));
    // Twelve events without an action key: two more than a batch, and nothing for a rule to act
    // on.
    for (int i = 1; i <= 12; ++i) {
        TestEvent e;
        e.id = i;
        e.createdAt = kNow;
        addEvent(e);
    }
    QString err;
    // With its row gone the cursor starts before the oldest event, not at the newest, so nothing
    // is passed over.
    EXPECT_EQ(service().evaluateNewEvents(10, &err), 10) << err.toStdString();
    EXPECT_EQ(cursorPosition(), 10) << "the first pass evaluates the 10 oldest events";
    EXPECT_EQ(service().evaluateNewEvents(10, &err), 2);
    EXPECT_EQ(cursorPosition(), 12);

    // Without moving the clock, an idle pass that rewrote the cursor row would store the same time
    // and go unnoticed.
    VyrnAlertService::setClockForTesting(kNow + 100);
    EXPECT_EQ(service().evaluateNewEvents(10, &err), 0);
    EXPECT_TRUE(err.isEmpty());
    EXPECT_EQ(scalar(QStringLiteral("SELECT last_run_at FROM audit_alert_cursor")).toLongLong(), kNow)
        << "an idle pass leaves the cursor row alone";
}

TEST_F(AlertEvaluation, PlatformSignInsNeverAlertNorStopTheEvaluator)
{
    // Sign-ins of a platform account as the administrator login writes them: the account's id as user id, the
    // configured corp's tenant, and the administrator login surface. Once with an id no tenant user has, once with
    // the id of a tenant user.
    const QString adminSurface = QStringLiteral("{\"loginSurface\":\"admin\",\"username\":\"ops\"}");
    // The bobId case matters because there the id alone would pass for a tenant user; only the
    // login surface in the details tells the two apart.
    const qint64 platformIds[] = {999999, bobId};
    qint64 id = 1;
    for (const qint64 platformId : platformIds) {
        // Two networks for each id, so the second sign-in would raise a login alert if it were
        // taken for a tenant user's.
        for (const char* ip : {"10.7.0.1", "172.16.0.1"}) {
            TestEvent e;
            e.id = id++;
            e.type = QStringLiteral("login.session_issued");
            e.user = platformId;
            e.username = QStringLiteral("ops");
            e.sourceIp = QString::fromLatin1(ip);
            e.createdAt = kNow - 50 + id;
            e.details = adminSurface;
            addEvent(e);
        }
    }
    // A tenant user of another tenant whose id is named by an event of this tenant.
    signIn(id++, carolId, QStringLiteral("10.8.0.1"), kNow - 30);
    // Carol belongs to tenant2, while signIn() writes to tenant1 by default. Two networks again,
    // so a missed check would show as an alert.
    signIn(id++, carolId, QStringLiteral("10.9.0.1"), kNow - 29);
    for (int i = 1; i <= 5; ++i)
        operation(id++, bobId, QStringLiteral("r%1").arg(i), kNow - 20 + i);

    QString err;
    // Four platform sign-ins, two of carol and five operations make 11; the repeat alert's own
    // event comes on top.
    ASSERT_GE(drain(&err), 11) << err.toStdString();
    EXPECT_TRUE(scalar(QStringLiteral("SELECT last_error FROM audit_alert_cursor")).isNull());
    EXPECT_GE(cursorPosition(), 11);
    // Shows that the events before it were skipped without holding up the pass: bob's operations
    // come last.
    EXPECT_EQ(alertCount(kRepeat), 1) << "the tenant user's repeated operation still alerts";
    EXPECT_EQ(alertCount(kLogin), 0);
    EXPECT_EQ(count(QStringLiteral("audit_alert_state"), QStringLiteral("rule_key=?"), {kLogin}), 0);
    EXPECT_EQ(count(QStringLiteral("audit_alert_event"), QStringLiteral("user_id=999999 OR username='ops'")), 0);
}

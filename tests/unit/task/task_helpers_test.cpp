/*
 * Checks the helpers shared by task code: JSON reading, error codes, the SQLite busy retry, party
 * and address texts, SQL filters, date texts, visibility, storage reservations and content paths.
 * The first part is pure: inputs go in as literal tables, and the retry tests replace real time
 * with a recorded clock. The tests on TaskHelpersDb at the end run against the fixture's database,
 * adding their own rows before calling the helper. In the content path test the steps build on
 * each other, because each one changes the state that the next one resolves.
 */
#include "lifecycle_fixture.h"

#include "storage/vyrn_content_ledger.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_task.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Wraps the text in an array because QJsonDocument parses only an object or array at the top
// level. Text that doesn't parse gives an empty array, so at(0) returns Undefined rather than
// failing; table entries must therefore be valid JSON.
QJsonValue parsedValue(const char* json)
{
    return QJsonDocument::fromJson(QByteArray("[") + json + "]").array().at(0);
}

struct Int64Case {
    // Strings need their own inner quotes: "\"42\"" is the JSON string 42, while "42.0" is a JSON
    // number.
    const char* json;  // one JSON value; "missing" for an absent member
    qint64 expected;
};

class JsonInt64Value : public ::testing::TestWithParam<Int64Case> {};

TEST_P(JsonInt64Value, ReadsIntegersOnly)
{
    const Int64Case& c = GetParam();
    // An empty object makes value() return Undefined, which is a different input from the JSON
    // null that the "null" case passes through parsedValue.
    const QJsonObject object = QString::fromLatin1(c.json) == QLatin1String("missing")
                                   ? QJsonObject()
                                   : QJsonObject{{QStringLiteral("v"), parsedValue(c.json)}};
    // -7 is the fallback. It must differ from the value of any case that is meant to parse, or a
    // rejected input would look like a successful read; -3 shows that negative numbers themselves
    // are accepted.
    EXPECT_EQ(jsonInt64Value(object.value(QStringLiteral("v")), -7), c.expected) << c.json;
}

// The largest qint64 is accepted as a string, where no rounding through a double can occur. One
// more than that, 9223372036854775808, and 1e19 are out of range and give the fallback instead of
// wrapping or clamping. A fraction is refused in both forms, "4.2" and 42.5, while 42.0 counts as
// the integer 42.
INSTANTIATE_TEST_SUITE_P(Cases, JsonInt64Value,
                         ::testing::Values(Int64Case{"\"42\"", 42}, Int64Case{"42.0", 42}, Int64Case{"-3", -3},
                                           Int64Case{"\"9223372036854775807\"", 9223372036854775807LL},
                                           Int64Case{"\"4.2\"", -7}, Int64Case{"42.5", -7}, Int64Case{"1e19", -7},
                                           Int64Case{"9223372036854775808", -7}, Int64Case{"true", -7},
                                           Int64Case{"null", -7}, Int64Case{"[1]", -7}, Int64Case{"{}", -7},
                                           Int64Case{"missing", -7}, Int64Case{"\" 12x\"", -7}));

// The input is trimmed first, then cut at a colon that isn't at index 0. " a:b:c " becomes "a:b:c"
// and then "a"; ":x" has its colon at the start and stays whole. The part before the colon isn't
// trimmed again, so "a :b" keeps its trailing space.
TEST(ErrorCodeOf, CutsAtTheFirstColonAfterTheStart)
{
    const std::vector<std::pair<QString, QString>> cases{
        {QStringLiteral(" a:b:c "), QStringLiteral("a")},  {QStringLiteral(":x"), QStringLiteral(":x")},
        {QStringLiteral("a :b"), QStringLiteral("a ")},    {QStringLiteral("  code  "), QStringLiteral("code")},
        {QStringLiteral("task_x_failed:db"), QStringLiteral("task_x_failed")}, {QString(), QString()}};
    // QString compares null and empty as equal, so the last case doesn't tell which of the two is
    // returned.
    for (const auto& [in, out] : cases)
        EXPECT_EQ(errorCodeOf(in), out) << in.toStdString();
}

TEST(JsonHelpers, StringArraysObjectTextAndErrorAssignment)
{
    const QJsonObject body = QJsonDocument::fromJson(R"({"r":[" a ","",3,"b",null,"  "],"s":"x"})").object();
    // Strings are trimmed, and those left empty are dropped together with the number and the null,
    // so positions in the result don't match those in the source array.
    EXPECT_EQ(jsonStringArray(body, QStringLiteral("r")), (QJsonArray{QStringLiteral("a"), QStringLiteral("b")}));
    // A lone string isn't promoted to a one-element array; a member of the wrong type reads the
    // same as an absent one.
    EXPECT_TRUE(jsonStringArray(body, QStringLiteral("s")).isEmpty());
    EXPECT_TRUE(jsonStringArray(body, QStringLiteral("none")).isEmpty());

    EXPECT_EQ(parseJsonObjectText(QStringLiteral(" {\"a\":1} ")).value(QStringLiteral("a")).toInt(), 1);
    // Valid JSON that isn't an object, broken JSON and blank text give the same empty object, so a
    // caller can't tell these cases apart from "{}" by the result.
    EXPECT_TRUE(parseJsonObjectText(QStringLiteral("[1]")).isEmpty());
    EXPECT_TRUE(parseJsonObjectText(QStringLiteral("{")).isEmpty());
    EXPECT_TRUE(parseJsonObjectText(QStringLiteral("   ")).isEmpty());
    EXPECT_EQ(jsonCompactString(QJsonObject{{QStringLiteral("k"), QStringLiteral("é")}}),
              QStringLiteral("{\"k\":\"é\"}"));

    QString err = QStringLiteral("old");
    assignErrorText(&err, "new");
    EXPECT_EQ(err, QStringLiteral("new"));
    assignErrorText(&err, nullptr);
    // isNull is stricter than isEmpty here: a null message has to replace the old text with a null
    // string, not merely a blank one.
    EXPECT_TRUE(err.isNull());
    // A caller that doesn't want the error may pass a null destination; the test passes if this
    // returns without a crash.
    assignErrorText(nullptr, "ignored");
}

// The busy retry with a recorded sleep and a clock that advances only by the recorded sleeps.
struct RetryProbe {
    std::vector<int> sleeps;
    // The start value is far above 0, so the tests that pass 0 as the deadline would get no
    // attempt if 0 were taken as a point in time. Their expected attempts show that 0 means no
    // deadline.
    qint64 clock = 1000000;
    // Counted by the operation lambdas in the tests, not by the probe itself.
    int attempts = 0;
    // The returned function captures this, so the probe has to stay alive and in place while the
    // retry runs. Advancing the clock here is what lets a deadline expire without real waiting.
    std::function<void(int)> sleeper()
    {
        return [this](int ms) {
            sleeps.push_back(ms);
            clock += ms;
        };
    }
    std::function<qint64()> now()
    {
        return [this] { return clock; };
    }
};

TEST(RetryOnSqliteBusy, NonBusyFailureRunsOnce)
{
    RetryProbe p;
    QString err;
    EXPECT_FALSE(retryOnSqliteBusy(
        QStringLiteral("lbl"),
        [&](QString* e) {
            ++p.attempts;
            *e = QStringLiteral("constraint failed");
            return false;
        },
        &err, 0, p.sleeper(), p.now()));
    // The text doesn't describe a lock, so the first failure is final: no sleep, and the
    // operation's own message reaches the caller.
    EXPECT_EQ(p.attempts, 1);
    EXPECT_TRUE(p.sleeps.empty());
    EXPECT_EQ(err, QStringLiteral("constraint failed"));
}

// The waits grow by 50 ms per failure up to a cap of 500: the 3rd is 150, the 10th is 500, and the
// 11th to 14th stay there. That adds up to 2750 + 2000 = 4750 ms before giving up.
TEST(RetryOnSqliteBusy, FourteenBusyFailuresFollowTheSchedule)
{
    RetryProbe p;
    QString err;
    EXPECT_FALSE(retryOnSqliteBusy(
        QStringLiteral("lbl"),
        [&](QString* e) {
            *e = QStringLiteral("x_failed:database is locked #%1").arg(++p.attempts);
            return false;
        },
        &err, 0, p.sleeper(), p.now()));
    EXPECT_EQ(p.attempts, 14);
    // There are as many sleeps as attempts, so the last failure is also followed by a wait before
    // the function returns.
    EXPECT_EQ(p.sleeps, (std::vector<int>{50, 100, 150, 200, 250, 300, 350, 400, 450, 500, 500, 500, 500, 500}));
    // The number in the text proves that the caller gets the error of the last attempt, not of the
    // first.
    EXPECT_EQ(err, QStringLiteral("x_failed:database is locked #14"));
}

TEST(RetryOnSqliteBusy, BusyThenSuccessSleepsOnceAndKeepsErrUntouched)
{
    RetryProbe p;
    QString err = QStringLiteral("untouched");
    EXPECT_TRUE(retryOnSqliteBusy(
        QStringLiteral("lbl"),
        [&](QString* e) {
            if (++p.attempts == 1) {
                *e = QStringLiteral("SQLITE_BUSY");
                return false;
            }
            return true;
        },
        &err, 0, p.sleeper(), p.now()));
    EXPECT_EQ(p.sleeps, std::vector<int>{50});
    // The text of a failed attempt that is later made good must not leak out; a caller that sees
    // true finds err as it left it.
    EXPECT_EQ(err, QStringLiteral("untouched"));
}

TEST(RetryOnSqliteBusy, DeadlineBoundsAttemptsAndSleeps)
{
    // The deadline equals the current clock, which already counts as expired. The lambda would
    // return true if called, so a false result with zero attempts shows that the deadline is
    // checked before the first attempt. With no operation error to report, err is built from the
    // label.
    RetryProbe past;
    QString err;
    EXPECT_FALSE(retryOnSqliteBusy(
        QStringLiteral("lbl"), [&](QString*) { return ++past.attempts > 0; }, &err, past.clock, past.sleeper(),
        past.now()));
    EXPECT_EQ(past.attempts, 0);
    EXPECT_EQ(err, QStringLiteral("lbl:database is locked"));

    // 120 ms left: sleeps 50, then 70 (cut by the deadline), then no attempt is left.
    RetryProbe p;
    err.clear();
    EXPECT_FALSE(retryOnSqliteBusy(
        QStringLiteral("lbl"),
        [&](QString* e) {
            *e = QStringLiteral("busy #%1 database is locked").arg(++p.attempts);
            return false;
        },
        &err, p.clock + 120, p.sleeper(), p.now()));
    // Attempt 1 runs at +0 and attempt 2 at +50. The schedule then asks for 100 ms, but 120 - 50 =
    // 70 remain, so the sleep is shortened and ends exactly on the deadline, where a third attempt
    // is refused.
    EXPECT_EQ(p.sleeps, (std::vector<int>{50, 70}));
    EXPECT_EQ(p.attempts, 2);
    // Once an attempt has run, its own error is kept when time runs out; the label text is for the
    // case where none ran.
    EXPECT_EQ(err, QStringLiteral("busy #2 database is locked"));
}

TEST(RetryOnSqliteBusy, BusyDetectionFollowsTheSharedClassifier)
{
    // A native code in the text outranks the wording: 19 isn't busy even though "database is
    // locked" follows it. Without such a code the wording decides, regardless of letter case.
    const std::vector<std::pair<QString, bool>> cases{
        {QStringLiteral("sqlite_busy(native=5):x"), true},
        {QStringLiteral("sqlite_error(native=6):x"), true},
        {QStringLiteral("sqlite_error(native=261):x"), true},  // extended busy: low byte 5
        {QStringLiteral("sqlite_error(native=19):database is locked"), false},
        {QStringLiteral("step_failed:SQLITE_LOCKED"), true},
        {QStringLiteral("Database Table Is Locked"), true},
        {QStringLiteral("disk I/O error"), false}};
    for (const auto& [text, busy] : cases) {
        RetryProbe p;
        QString err;
        // The operation succeeds from its second call on, so the attempt count reveals the
        // classification: 2 if the first error was taken as busy, 1 if it ended the loop. The
        // return value isn't needed.
        retryOnSqliteBusy(
            QStringLiteral("l"),
            [&](QString* e) {
                *e = text;
                return ++p.attempts > 1;
            },
            &err, 0, p.sleeper(), p.now());
        EXPECT_EQ(p.attempts, busy ? 2 : 1) << text.toStdString();
    }
}

TEST(PartyTexts, AddressesAndDisplayNames)
{
    // Without a user there is no address at all, so a node alone is not shown; without a node the
    // bare user name stands.
    EXPECT_EQ(userAtNode(QString(), QStringLiteral("n")), QString());
    EXPECT_EQ(userAtNode(QStringLiteral("u"), QString()), QStringLiteral("u"));
    EXPECT_EQ(userAtNode(QStringLiteral("u"), QStringLiteral("n")), QStringLiteral("u@n"));
    // A display text wins over the address. Without one, an email address is used as it is,
    // although a node is passed too, while a user gets the node appended.
    EXPECT_EQ(partyAddressText(QStringLiteral("user"), QStringLiteral("shown"), QStringLiteral("a"), QStringLiteral("n")),
              QStringLiteral("shown"));
    EXPECT_EQ(partyAddressText(QStringLiteral("email"), QString(), QStringLiteral("a@b.c"), QStringLiteral("n")),
              QStringLiteral("a@b.c"));
    EXPECT_EQ(partyAddressText(QStringLiteral("user"), QString(), QStringLiteral("a"), QStringLiteral("n")),
              QStringLiteral("a@n"));

    EXPECT_EQ(displayNameWithUsername(QStringLiteral(" zhangsan "), QStringLiteral("张三")),
              QString::fromUtf8("张三\xEF\xBC\x88zhangsan\xEF\xBC\x89"));
    // Both names are trimmed before they are compared, so a difference in outer spaces doesn't
    // produce a name repeated in brackets.
    EXPECT_EQ(displayNameWithUsername(QStringLiteral("same"), QStringLiteral(" same")), QStringLiteral("same"));
    EXPECT_EQ(displayNameWithUsername(QString(), QStringLiteral("Disp")), QStringLiteral("Disp"));
    EXPECT_EQ(displayNameWithUsername(QStringLiteral("u"), QStringLiteral("  ")), QStringLiteral("u"));
}

TEST(PartyTexts, ReceiverParty)
{
    // For the user type, the node is what follows the last @, so "a@b@node2" gives "node2". Both
    // sides of that @ must be non-empty; "@x", "x@" and "x" fall back to "localSystem". A display
    // text takes precedence over the node. The two spellings of object storage map to one result,
    // and an unknown type comes back unchanged.
    const std::vector<std::tuple<QString, QString, QString, QString>> cases{
        {QStringLiteral("user"), QStringLiteral("b@node"), QString(), QStringLiteral("node")},
        {QStringLiteral("user"), QStringLiteral("a@b@node2"), QString(), QStringLiteral("node2")},
        {QStringLiteral("user"), QStringLiteral("@x"), QString(), QStringLiteral("localSystem")},
        {QStringLiteral("user"), QStringLiteral("x@"), QString(), QStringLiteral("localSystem")},
        {QStringLiteral("user"), QStringLiteral("x"), QString(), QStringLiteral("localSystem")},
        {QStringLiteral("user"), QStringLiteral("b@node"), QStringLiteral("Bob"), QStringLiteral("Bob")},
        {QStringLiteral("email"), QStringLiteral("a@b.c"), QString(), QStringLiteral("email")},
        {QStringLiteral("Email"), QStringLiteral("a@b.c"), QString(), QStringLiteral("Email")},
        {QStringLiteral("object_storage"), QString(), QString(), QStringLiteral("objectStorage")},
        {QStringLiteral("objectStorage"), QString(), QString(), QStringLiteral("objectStorage")},
        {QStringLiteral("net_disk"), QString(), QString(), QStringLiteral("netdisk")},
        {QStringLiteral("other"), QString(), QString(), QStringLiteral("other")}};
    for (const auto& [type, address, display, expected] : cases)
        EXPECT_EQ(taskReceiverParty(type, address, display), expected) << type.toStdString() << address.toStdString();
}

TEST(PartyTexts, RecipientsSummaryKeepsEmptyItems)
{
    // The items cover a trimmed displayText, a blank one, a value that isn't an object, and the
    // fallbacks to dstAddress and username.
    const QJsonArray recipients{QJsonObject{{QStringLiteral("displayText"), QStringLiteral(" A ")}},
                                QJsonObject{{QStringLiteral("displayText"), QStringLiteral(" ")}}, QJsonValue(3),
                                QJsonObject{{QStringLiteral("dstAddress"), QStringLiteral("c@n")}},
                                QJsonObject{{QStringLiteral("username"), QStringLiteral("d")}}};
    // The blank item and the number 3 still take up a place, hence three separators in a row
    // between A and c@n. The literal is split before "c" and "d" because both are hex digits and
    // would otherwise be read as part of the preceding \x81 escape.
    EXPECT_EQ(recipientsDisplaySummary(recipients), QString::fromUtf8("A\xE3\x80\x81\xE3\x80\x81\xE3\x80\x81"
                                                                       "c@n\xE3\x80\x81"
                                                                       "d"));
    EXPECT_EQ(recipientsDisplaySummary(QJsonArray()), QString());
}

TEST(SqlColumnPairFilter, SplitsAtTheLastAt)
{
    struct Case {
        QString value;
        QString clause;
        QList<QVariant> binds;
    };
    // Both parts must be non-empty for a split; otherwise the whole value, @ included, is compared
    // with the user column alone. With "a@b@c" the user is "a@b", since the last @ separates the
    // node.
    const std::vector<Case> cases{
        {QStringLiteral("alice@node-b"), QStringLiteral("(src_user=? AND src_node=?)"),
         {QStringLiteral("alice"), QStringLiteral("node-b")}},
        {QStringLiteral("a@b@c"), QStringLiteral("(src_user=? AND src_node=?)"), {QStringLiteral("a@b"), QStringLiteral("c")}},
        {QStringLiteral("alice"), QStringLiteral("src_user=?"), {QStringLiteral("alice")}},
        {QStringLiteral("@node"), QStringLiteral("src_user=?"), {QStringLiteral("@node")}},
        {QStringLiteral("alice@"), QStringLiteral("src_user=?"), {QStringLiteral("alice@")}}};
    for (const Case& c : cases) {
        // The lists start with an entry each, to show that the helper appends instead of
        // replacing. Clauses and binds have to grow in the same order, because the ? placeholders
        // are filled by position.
        QStringList clauses{QStringLiteral("tenant_id=?")};
        QList<QVariant> binds{7};
        sqlColumnPairFilter(&clauses, &binds, QStringLiteral("src_user"), QStringLiteral("src_node"), c.value);
        EXPECT_EQ(clauses, (QStringList{QStringLiteral("tenant_id=?"), c.clause}));
        EXPECT_EQ(binds, QList<QVariant>{7} + c.binds);
    }
}

TEST(DateTimeText, LocalFormatsThenIso)
{
    // The expected values are computed in local time as well, so the test doesn't depend on the
    // time zone of the machine.
    const qint64 local = QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7), Qt::LocalTime).toSecsSinceEpoch();
    const qint64 localNoSeconds = QDateTime(QDate(2026, 3, 4), QTime(5, 6), Qt::LocalTime).toSecsSinceEpoch();
    EXPECT_EQ(parseDateTimeText(QStringLiteral(" 2026-03-04 05:06:07 ")), local);
    EXPECT_EQ(parseDateTimeText(QStringLiteral("2026-03-04 05:06")), localNoSeconds);
    EXPECT_EQ(parseDateTimeText(QStringLiteral("2026-03-04T05:06:07")), local);
    EXPECT_EQ(parseDateTimeText(QStringLiteral("2026-03-04T05:06")), localNoSeconds);
    // An explicit offset overrides the local zone: 05:06:07 at +02:00 is 03:06:07 UTC.
    EXPECT_EQ(parseDateTimeText(QStringLiteral("2026-03-04T05:06:07+02:00")),
              QDateTime(QDate(2026, 3, 4), QTime(3, 6, 7), QTimeZone::utc()).toSecsSinceEpoch());
    // Unreadable and blank text both return 0, which callers can't distinguish from the epoch
    // itself.
    EXPECT_EQ(parseDateTimeText(QStringLiteral("2026/03/04 05:06:07")), 0);
    EXPECT_EQ(parseDateTimeText(QStringLiteral("  ")), 0);
    EXPECT_EQ(formatEpochSeconds(local), QStringLiteral("2026-03-04 05:06:07"));
}

class TaskHelpersDb : public LifecycleTest {};

TEST_F(TaskHelpersDb, VisibilityRules)
{
    const qint64 taskPk = addTask();
    // dave's row is on node-a, the local node in this test, and erin's further down is on node-b.
    // Otherwise the two differ just in name, so the node decides between them.
    insertRow(QStringLiteral("task_recipient"), {{QStringLiteral("created_at"), 1000},
                                                 {QStringLiteral("task_pk"), taskPk},
                                              {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                                              {QStringLiteral("tenant_id"), tenantId},
                                              {QStringLiteral("task_id"), QStringLiteral("T-vis")},
                                              {QStringLiteral("username"), QStringLiteral("dave")},
                                              {QStringLiteral("dst_node"), QStringLiteral("node-a")}});
    insertRow(QStringLiteral("task_recipient"), {{QStringLiteral("created_at"), 1000},
                                                 {QStringLiteral("task_pk"), taskPk},
                                              {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                                              {QStringLiteral("tenant_id"), tenantId},
                                              {QStringLiteral("task_id"), QStringLiteral("T-vis")},
                                              {QStringLiteral("username"), QStringLiteral("erin")},
                                              {QStringLiteral("dst_node"), QStringLiteral("node-b")}});
    auto caller = [](qint64 id, const char* name, const char* role = "user") {
        AuthUser u;
        u.userId = id;
        u.username = QString::fromLatin1(name);
        u.role = QString::fromLatin1(role);
        return u;
    };
    const QString node = QStringLiteral("node-a");
    // Fixes the creator's user id at 10 and the local node at node-a, so the checks below vary
    // just the caller and the task's destination.
    auto visible = [&](const AuthUser& u, const QString& dstUser, const QString& dstNode) {
        return isTaskVisibleToUser(conn(), taskPk, tenantId, 10, dstUser, dstNode, node, u);
    };
    EXPECT_TRUE(visible(caller(99, "x", "admin"), QStringLiteral("bob"), node));
    // The admin role is matched with case: "Admin" gets no special access, and this caller has no
    // other claim to the task.
    EXPECT_FALSE(visible(caller(99, "x", "Admin"), QStringLiteral("bob"), node));
    // The creator is recognised by id; the name "creator" matches neither the destination nor a
    // recipient row.
    EXPECT_TRUE(visible(caller(10, "creator"), QStringLiteral("bob"), node));
    EXPECT_TRUE(visible(caller(11, "bob"), QStringLiteral("bob"), node));
    // A task sent to carol@node-b is not visible to a local carol.
    EXPECT_FALSE(visible(caller(12, "carol"), QStringLiteral("carol"), QStringLiteral("node-b")));
    // dave is neither creator nor destination, so his recipient row is what grants access.
    EXPECT_TRUE(visible(caller(13, "dave"), QStringLiteral("bob"), node));
    // A recipient row on another node does not count.
    EXPECT_FALSE(visible(caller(14, "erin"), QStringLiteral("bob"), node));
    // Another tenant's row does not count either.
    EXPECT_FALSE(isTaskVisibleToUser(conn(), taskPk, tenantId + 1, 10, QStringLiteral("bob"), node, node,
                                     caller(13, "dave")));
}

TEST_F(TaskHelpersDb, UserDisplayTextFallsBackToTheName)
{
    insert(QStringLiteral("app_user"), {{QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                                        {QStringLiteral("tenant_id"), tenantId},
                                        {QStringLiteral("username"), QStringLiteral("zhangsan")},
                                        {QStringLiteral("display_name"), QStringLiteral("张三")}});
    // The name is trimmed before the lookup, otherwise the stored "zhangsan" wouldn't be found.
    EXPECT_EQ(userDisplayText(conn(), tenantId, QStringLiteral(" zhangsan ")),
              QString::fromUtf8("张三\xEF\xBC\x88zhangsan\xEF\xBC\x89"));
    EXPECT_EQ(userDisplayText(conn(), tenantId, QStringLiteral("alice")), QStringLiteral("alice"));
    EXPECT_EQ(userDisplayText(conn(), tenantId, QStringLiteral("nobody")), QStringLiteral("nobody"));
    // The same user name under another tenant id isn't resolved to this tenant's display name; the
    // input comes back instead.
    EXPECT_EQ(userDisplayText(conn(), tenantId + 1, QStringLiteral("zhangsan")), QStringLiteral("zhangsan"));
    EXPECT_EQ(userDisplayText(conn(), tenantId, QStringLiteral(" ")), QString());
}

TEST_F(TaskHelpersDb, StorageReservationGuardReleasesUnlessCommitted)
{
    VyrnConfig cfg = config();
    cfg.storage.admissionEnabled = true;
    VyrnStorageControlService storage(cfg, conn());
    addStorageReservation(QStringLiteral("SR-ROLLED"));
    addStorageReservation(QStringLiteral("SR-KEPT"));
    {
        // The guards live in an inner block so that their destructors have run by the time the
        // states are queried below.
        StorageReservationGuard rolled(&storage, QStringLiteral("SR-ROLLED"));
        StorageReservationGuard kept(&storage, QStringLiteral("SR-KEPT"));
        kept.markCommitted();
        // This guard carries SR-KEPT without being committed. With a null service its destructor
        // must do nothing, and the reservation staying active confirms it. The next guard covers
        // an empty id in the same way.
        StorageReservationGuard noService(nullptr, QStringLiteral("SR-KEPT"));
        StorageReservationGuard noId(&storage, QString());
    }
    // COALESCE is needed because joining a NULL reason with || would make the whole result NULL
    // and hide the state in a failed comparison.
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || COALESCE(release_reason,'') FROM storage_reservation "
                                   "WHERE reservation_id='SR-ROLLED'"))
                  .toString(),
              QStringLiteral("released/operation_rolled_back"));
    EXPECT_EQ(value(QStringLiteral("SELECT state FROM storage_reservation WHERE reservation_id='SR-KEPT'")).toString(),
              QStringLiteral("active"));
}

TEST_F(TaskHelpersDb, ContentPathComesFromTheLedgerOrTheLegacyPaths)
{
    VyrnTaskService service(config(), conn());
    const qint64 taskPk = addTask();
    const qint64 filePk = addFile(taskPk);
    QString abs, rel, err;
    // Starts at -1 so that the 0 expected below proves the call wrote it; 0 stands for a path that
    // came from no artifact.
    qint64 artifact = -1;
    // No content object yet: the legacy paths.
    ASSERT_TRUE(service.resolveFileContentPath(conn(), filePk, {QStringLiteral("final")}, QStringLiteral("/legacy/abs"),
                                               QStringLiteral("/legacy/rel"), &abs, &rel, &artifact, &err));
    EXPECT_EQ(abs, QStringLiteral("/legacy/abs"));
    EXPECT_EQ(rel, QStringLiteral("/legacy/rel"));
    EXPECT_EQ(artifact, 0);

    // A durable final copy on disk: the ledger's path.
    const qint64 co = addContentObject();
    // This link from the file to its content object is what moves resolution from the legacy paths
    // to the ledger.
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET content_object_id=? WHERE id=?"), {co, filePk}), QString());
    const qint64 finalId = addArtifact(co, QStringLiteral("final"), QStringLiteral("durable"),
                                       {{QStringLiteral("relative_path"), QStringLiteral("task/x/final")},
                                        {QStringLiteral("manifest_state"), QStringLiteral("committed")}});
    const QString onDisk = config().dataRoot + QStringLiteral("/task/x/final");
    ASSERT_TRUE(QDir().mkpath(config().dataRoot + QStringLiteral("/task/x")));
    // Creates the file empty: a file of zero length at the expected place is enough for this
    // resolution.
    QFile f(onDisk);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_TRUE(service.resolveFileContentPath(conn(), filePk, {QStringLiteral("final")}, QStringLiteral("/legacy/abs"),
                                               QStringLiteral("/legacy/rel"), &abs, &rel, &artifact, &err));
    EXPECT_EQ(abs, onDisk);
    // The returned relative path starts with a slash although the row stores it without one.
    EXPECT_EQ(rel, QStringLiteral("/task/x/final"));
    EXPECT_EQ(artifact, finalId);

    // A ledger failure is passed through and never falls back.
    ASSERT_EQ(exec(QStringLiteral("ALTER TABLE content_artifact RENAME COLUMN error_code TO ec")), QString());
    // A marker value, to show that a failed call leaves the output path alone. The legacy paths
    // are still passed below, so a fallback would overwrite it.
    abs = QStringLiteral("unchanged");
    EXPECT_FALSE(service.resolveFileContentPath(conn(), filePk, {QStringLiteral("final")}, QStringLiteral("/legacy/abs"),
                                                QStringLiteral("/legacy/rel"), &abs, nullptr, nullptr, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("content_artifact_resolution_failed:"))) << err.toStdString();
    EXPECT_EQ(abs, QStringLiteral("unchanged"));

    // An empty list of kinds is a bad request with its own error code. The column is still renamed
    // at this point, so getting this code rather than the failure above shows that the request is
    // checked before the ledger read can fail.
    EXPECT_FALSE(service.resolveFileContentPath(conn(), filePk, {}, QString(), QString(), &abs, nullptr, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("content_artifact_resolution_request_invalid"));
}

}  // namespace

/*
 * Checks the strict reading of 64-bit integers from JSON, then storage limit updates called
 * directly on the quota service. The policy tests share a fixture that makes alice an admin and
 * passes her to update() as the acting user. They compare error code, status, policy rows and
 * audit rows around each call, so a refusal has to show both in the answer and in the database.
 */
#include "account_quota_fixture.h"

#include "core/vyrn_common.h"

#include <QJsonArray>

#include <limits>

namespace {

// A refused value must give 0 as well as a false flag. 9.3e18 is refused because qint64 ends near
// 9.223e18, and "3.0" is refused although the number 3.0 would be integral.
TEST(JsonExactInt64, NumbersThatAreExactlyIntegralAndWholeDecimalStrings)
{
    const struct {
        const char* what;
        QJsonValue value;
        bool ok;
        qint64 expected;
    } cases[] = {
        {"integral number", QJsonValue(1000.0), true, 1000},
        {"exponent form", QJsonValue(1e3), true, 1000},
        {"negative", QJsonValue(-5), true, -5},
        {"fraction", QJsonValue(2.5), false, 0},
        {"above the range", QJsonValue(9.3e18), false, 0},
        {"infinite", QJsonValue(std::numeric_limits<double>::infinity()), false, 0},
        {"numeric string", QJsonValue(QStringLiteral("3")), true, 3},
        {"largest as string", QJsonValue(QStringLiteral("9223372036854775807")), true,
         std::numeric_limits<qint64>::max()},
        {"text", QJsonValue(QStringLiteral("abc")), false, 0},
        {"decimal string", QJsonValue(QStringLiteral("3.0")), false, 0},
        {"bool", QJsonValue(true), false, 0},
        {"null", QJsonValue(QJsonValue::Null), false, 0},
        {"array", QJsonValue(QJsonArray{1}), false, 0},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected flag, so a call that never writes it fails the
        // case.
        bool ok = !c.ok;
        EXPECT_EQ(jsonExactInt64(c.value, &ok), c.expected) << c.what;
        EXPECT_EQ(ok, c.ok) << c.what;
    }
}

// The update in process, for the failures a server cannot be made to show.
class PolicyUpdateTest : public QuotaTest {
protected:
    void SetUp() override
    {
        QuotaTest::SetUp();
        admin.userId = aliceId;
        admin.tenantId = tenantId;
        admin.corpId = corpId;
        admin.username = QStringLiteral("alice");
        admin.role = QStringLiteral("admin");
        exec(QStringLiteral("UPDATE app_user SET role='admin' WHERE id=?"), {aliceId});
    }
    QJsonObject update(const QJsonArray& updates, QString* err, int* status)
    {
        return quota().update(admin, QJsonObject{{QStringLiteral("updates"), updates}}, err, status);
    }
    // Packs the whole policy table into one comparable string, such as "2:-:1,3:10:2" for user,
    // limit and revision. IFNULL matters because a NULL limit would turn its whole entry into
    // NULL, and group_concat skips NULLs.
    QString policies()
    {
        return value(QStringLiteral("SELECT group_concat(user_id || ':' || IFNULL(limit_bytes,'-') || ':' || revision, "
                                    "',') FROM (SELECT * FROM account_storage_policy ORDER BY user_id)"))
            .toString();
    }
    AuthUser admin;
};

TEST_F(PolicyUpdateTest, AFailingAuditEventChangesNoLimit)
{
    const QJsonArray updates{QJsonObject{{"username", "bob"}, {"limitBytes", 10}, {"expectedRevision", 1}}};
    const QString before = policies();
    config().nodeId.clear();  // the event cannot be written without a node
    QString err;
    int status = 0;
    EXPECT_TRUE(update(updates, &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("missing_node_id"));
    EXPECT_EQ(status, 500);
    // The string includes revisions, so this also proves that the failed call did not use one up.
    // The retry below depends on that, as it sends the same expectedRevision of 1.
    EXPECT_EQ(policies(), before);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event")), 0);

    config().nodeId = QStringLiteral("node-a");
    // Cleared because it still holds missing_node_id and the next assertion takes an empty string
    // as success.
    err.clear();
    const QJsonObject done = update(updates, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(done.value("updated").toInt(), 1);
    // The event is stored under alice, who made the change, not under bob, whose limit changed.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='account.storage.policy.updated' "
                                   "AND event_category='system' AND node_id='node-a' AND user_id=?"),
                  {aliceId}),
              1);
}

TEST_F(PolicyUpdateTest, AnUnchangedLimitStillRaisesTheRevision)
{
    QString err;
    int status = 0;
    // The first round expects revision 1 and gets 2, the second expects 2 and gets 3. By the
    // second round the limit is certainly null already, yet the revision must still move.
    for (qint64 revision : {1, 2}) {
        const QJsonObject done =
            update({QJsonObject{{"userId", QString::number(bobId)}, {"limitBytes", QJsonValue::Null},
                                {"expectedRevision", revision}}},
                   &err, &status);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        EXPECT_EQ(done.value("rows").toArray().at(0).toObject().value("revision").toInteger(), revision + 1);
    }
    // Read-self needs no permission; search and update do.
    AuthUser plain = admin;
    plain.userId = bobId;
    plain.username = QStringLiteral("bob");
    plain.role = QStringLiteral("user");
    const QJsonObject self = quota().readSelf(plain, QJsonObject(), &err, &status);
    EXPECT_EQ(self.value("accountStorage").toObject().value("revision").toInteger(), 3);
    EXPECT_TRUE(quota().search(plain, QJsonObject(), &err, &status).isEmpty());
    EXPECT_EQ(status, 403);
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
}

}  // namespace

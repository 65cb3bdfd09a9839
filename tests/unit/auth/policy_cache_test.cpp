// The account-policy figures kept per tenant revision against the full computation: after every step of a random
// sequence of user and policy changes the kept answer must be the one a full read gives, and a database without
// the revision triggers must never be answered from kept figures.
#include "auth/vyrn_account_policy.h"
#include "db/vyrn_db_schema.h"

#include "unit/auth/session_fixture.h"

#include <QJsonDocument>

#include <random>
#include <vector>

namespace {

// Compares policy reads that may use kept figures with reads that must compute everything. Changes
// are written through the fixture's connection, while read opens a new connection and a new
// VyrnAuth each time, so the kept figures have to outlive both and still notice the change. The
// switch and the figures are reached through free functions, not through the fixture, so SetUp and
// TearDown put them back for other tests. The hit counter shows whether an answer really came from
// kept figures, which equal documents alone cannot tell.
class PolicyCacheTest : public IdentityDbTest {
protected:
    void SetUp() override
    {
        IdentityDbTest::SetUp();
        resetAccountPolicyCacheForTesting();
        setAccountPolicyCacheEnabledForTesting(true);
    }
    void TearDown() override
    {
        setAccountPolicyCacheEnabledForTesting(true);
        resetAccountPolicyCacheForTesting();
        IdentityDbTest::TearDown();
    }

    // Read on a connection of its own, as a request would.
    QJsonObject read(const QString& corpId, bool keptAllowed, QString* err, int* status)
    {
        setAccountPolicyCacheEnabledForTesting(keptAllowed);
        VyrnDb own(config);
        // EXPECT and not ASSERT, since ASSERT macros return without a value and cannot be used in
        // a function that returns one.
        EXPECT_TRUE(own.open(err)) << err->toStdString();
        const QJsonObject doc = VyrnAuth(config, own.database()).readAccountPolicy(corpId, err, status);
        // Switched back on before returning, so a full read does not turn kept figures off for
        // whatever runs next.
        setAccountPolicyCacheEnabledForTesting(true);
        return doc;
    }

    // The answer with kept figures allowed must equal the full computation; both are read twice so that the
    // second read with kept figures allowed is answered from them when nothing changed in between.
    void expectSameAsFull(const QString& corpId, const std::string& step)
    {
        // The first round would show figures that stayed behind after a change; the second would
        // show figures that were computed correctly but kept or reused wrongly.
        for (int round = 0; round < 2; ++round) {
            QString keptErr, fullErr;
            int keptStatus = 0, fullStatus = 0;
            const QJsonObject kept = read(corpId, true, &keptErr, &keptStatus);
            const QJsonObject full = read(corpId, false, &fullErr, &fullStatus);
            EXPECT_EQ(kept, full) << step << "\nkept: " << QJsonDocument(kept).toJson().toStdString()
                                  << "full: " << QJsonDocument(full).toJson().toStdString();
            EXPECT_EQ(keptErr, fullErr) << step;
            EXPECT_EQ(keptStatus, fullStatus) << step;
        }
    }
};

// The test's own list of the accounts now in app_user. Later steps pick from it, so a deleted
// account has to leave it too, or updates would hit ids that no longer exist.
struct User {
    qint64 id;
    int tenant;  // index into the tenant list
};

TEST_F(PolicyCacheTest, KeptAnswerEqualsTheFullComputationAfterEveryRandomChange)
{
    const QStringList corps = {QStringLiteral("C1"), QStringLiteral("C2"), QStringLiteral("C3")};
    std::vector<qint64> tenants;
    for (const QString& corp : corps)
        tenants.push_back(addTenant(corp));
    // Valid, missing, needing a trim and invalid numbers.
    const QVariantList mobiles = {QVariant(),
                                  QString(),
                                  QStringLiteral("13812345678"),
                                  QStringLiteral(" 13812345678 "),
                                  QStringLiteral("+8613812345678"),
                                  QStringLiteral("\t+447911123456\n"),
                                  QStringLiteral("   "),
                                  QStringLiteral("12345"),
                                  QStringLiteral("+0123456789"),
                                  QStringLiteral("1381234567x")};
    // Limits and switches are mixed on purpose: a policy change must show in the document just as
    // an account change does.
    const char* const policyColumns[] = {"idle_session_timeout_seconds", "password_min_len", "failed_login_limit",
                                         "concurrent_session_limit", "sms_enabled", "captcha_enabled"};

    // A fixed seed repeats the same sequence on each run with the same standard library, so a step
    // number in a failure message can be reached again.
    std::mt19937 rng(20261216);
    // Gives an index from 0 to n - 1. n must be at least 1, since n - 1 would wrap around for 0.
    auto pick = [&rng](std::size_t n) { return std::size_t(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng)); };
    std::vector<User> users;
    int serial = 0;
    for (int step = 0; step < 300; ++step) {
        std::string what;
        // With no accounts left the step must create one, because the other branches may pick from
        // the empty list. Otherwise two of the eight values create and one deletes, so the list
        // tends to grow.
        const std::size_t op = users.empty() ? 0 : pick(8);
        if (op == 0 || op == 1) {
            const int t = int(pick(tenants.size()));
            // The serial number only goes up, so a name is not reused even after its account was
            // deleted.
            const QString name = QStringLiteral("u%1").arg(++serial);
            const int status = pick(4) == 0 ? 1 : 0;
            users.push_back(User{addUser(tenants[t], corps[t], name, QStringLiteral("user"), QString(), status), t});
            // The number is written by a second statement, so a creating step covers both an
            // insert and an update of the account row.
            run(QStringLiteral("UPDATE app_user SET mobile=? WHERE id=?"),
                {mobiles[pick(mobiles.size())], users.back().id});
            what = "create in " + corps[t].toStdString();
        } else if (op == 2) {
            const User& u = users[pick(users.size())];
            // Draws 0, 1 or 2, where only 0 is active. A step may also write the status the
            // account already has, and the answers must agree then too.
            run(QStringLiteral("UPDATE app_user SET status=? WHERE id=?"), {int(pick(3)), u.id});
            what = "status of " + std::to_string(u.id);
        } else if (op == 3) {
            const User& u = users[pick(users.size())];
            run(QStringLiteral("UPDATE app_user SET mobile=? WHERE id=?"), {mobiles[pick(mobiles.size())], u.id});
            what = "mobile of " + std::to_string(u.id);
        } else if (op == 4) {
            const std::size_t i = pick(users.size());
            // The row is deleted first because the statement still needs the id from the list
            // entry that is erased next.
            run(QStringLiteral("DELETE FROM app_user WHERE id=?"), {users[i].id});
            users.erase(users.begin() + std::ptrdiff_t(i));
            what = "delete";
        } else if (op == 5) {
            const int t = int(pick(tenants.size()));
            const char* column = policyColumns[pick(std::size(policyColumns))];
            // Keeps each value plausible for its column: 0 or 1 for the switches, 8 to 17 for the
            // minimum length, 0 to 999 for the others.
            const int value = QLatin1String(column).endsWith(QLatin1String("enabled")) ? int(pick(2))
                              : QLatin1String(column) == QLatin1String("password_min_len") ? 8 + int(pick(10))
                                                                                           : int(pick(1000));
            run(QStringLiteral("UPDATE account_policy SET %1=? WHERE corp_id=?").arg(QLatin1String(column)),
                {value, corps[t]});
            what = std::string("policy ") + column + " of " + corps[t].toStdString();
        } else if (op == 6) {
            User& u = users[pick(users.size())];
            const int t = int(pick(tenants.size()));
            // One statement moves the account between tenants, so the figures of the tenant it
            // leaves change as well as those of the one it joins.
            run(QStringLiteral("UPDATE app_user SET tenant_id=?, corp_id=? WHERE id=?"), {tenants[t], corps[t], u.id});
            u.tenant = t;
            what = "move to " + corps[t].toStdString();
        } else {
            // Login bookkeeping: no figure depends on it.
            const User& u = users[pick(users.size())];
            run(QStringLiteral("UPDATE app_user SET failed_login_count=failed_login_count+1, last_login_at=? "
                               "WHERE id=?"),
                {step, u.id});
            what = "bookkeeping";
        }
        // All three tenants are compared after every step, not just the one touched, since a move
        // affects two. The second round gives at least one hit per tenant and step, 300 * 3 = 900
        // in a full run, which is the bound checked at the end.
        for (const QString& corp : corps)
            expectSameAsFull(corp, "step " + std::to_string(step) + " (" + what + ") " + corp.toStdString());
        // Stops at the first step that differs; later steps would build on the same state and bury
        // the useful message.
        if (HasFailure())
            break;
    }
    // The kept figures did answer: at least the second read of every corp at every step.
    EXPECT_GE(accountPolicyCacheHitsForTesting(), 300 * qint64(corps.size()));
}

TEST_F(PolicyCacheTest, PolicyChangedThroughTheServiceIsReadAtOnce)
{
    const qint64 tenant = addTenant(QStringLiteral("C1"));
    AuthUser admin = tenantUser(addUser(tenant, QStringLiteral("C1"), QStringLiteral("root"), QStringLiteral("admin")),
                                tenant, QStringLiteral("C1"));
    admin.role = QStringLiteral("admin");
    QString err;
    int status = 0;
    EXPECT_EQ(read(QStringLiteral("C1"), true, &err, &status).value("lockoutSeconds").toInt(), 900);
    // The first read computes and keeps the figures, and this one can be answered from them. The
    // hit count below proves it, so the update that follows really meets kept figures.
    EXPECT_EQ(read(QStringLiteral("C1"), true, &err, &status).value("lockoutSeconds").toInt(), 900);
    const qint64 hits = accountPolicyCacheHitsForTesting();
    EXPECT_GE(hits, 1);
    ASSERT_EQ(auth().accountPolicyMod(admin, QJsonObject{{QStringLiteral("lockoutSeconds"), 60}}, &err, &status)
                  .value("lockoutSeconds")
                  .toInt(),
              60)
        << err.toStdString();
    // The test does not reset anything between the update and this read, so the new value has to
    // get past the figures kept for 900 by itself.
    EXPECT_EQ(read(QStringLiteral("C1"), true, &err, &status).value("lockoutSeconds").toInt(), 60);
}

// A database whose revision triggers are gone (an older file, or dropped by hand) changes without a new revision;
// such a database must always be read in full.
TEST_F(PolicyCacheTest, WithoutTheRevisionTriggersEveryReadIsFull)
{
    const qint64 tenant = addTenant(QStringLiteral("C1"));
    const qint64 user = addUser(tenant, QStringLiteral("C1"), QStringLiteral("u1"), QStringLiteral("user"),
                                QStringLiteral("13812345678"));
    QString err;
    int status = 0;
    // Keeps figures while the triggers still exist. Without this read there would be nothing
    // outdated that could be returned by mistake later.
    read(QStringLiteral("C1"), true, &err, &status);
    for (const QString& name : authRevisionTriggerNames())
        run(QStringLiteral("DROP TRIGGER %1").arg(name));
    // Taken after the triggers are gone, so the comparison at the end covers exactly the reads
    // made without them.
    const qint64 hitsBefore = accountPolicyCacheHitsForTesting();
    // The account starts with a valid number, then has none, a valid one and a malformed one, so
    // each turn changes the readiness counts. Every turn makes two reads with kept figures
    // allowed, and none of these six may count as a hit.
    for (const char* mobile : {"", "13812345678", "bad"}) {
        run(QStringLiteral("UPDATE app_user SET mobile=? WHERE id=?"), {QString::fromLatin1(mobile), user});
        expectSameAsFull(QStringLiteral("C1"), mobile);
    }
    // The policy row lost its triggers too, so a direct change to it must also be seen by the very
    // next read.
    run(QStringLiteral("UPDATE account_policy SET idle_session_timeout_seconds=77 WHERE corp_id='C1'"));
    EXPECT_EQ(read(QStringLiteral("C1"), true, &err, &status).value("idleSessionTimeoutSeconds").toInt(), 77);
    EXPECT_EQ(accountPolicyCacheHitsForTesting(), hitsBefore);
}

}  // namespace

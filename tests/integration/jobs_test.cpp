// The real zulvas-drogon's background jobs: with a one-second maintenance interval and a policy of two inactive
// days, an account idle for three days is disabled shortly after start (sessions refused, login refused, one
// audit row, also after later passes) while recent, new and never-dated accounts stay; SIGTERM then stops the job
// threads in time and the process exits 0.
#include "auth/vyrn_auth.h"
#include "auth/vyrn_credential.h"
#include "support/server_process.h"
#include "support/temp_config.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>
#include <QVariant>

#include <functional>
#include <string>

namespace jobs_test {

namespace {

using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;

// Timestamps in this test are epoch seconds, so ages are written as multiples of this: now - 3 *
// kDay lies 259200 seconds back.
constexpr qint64 kDay = 86400;
// Serves as the session probe: posted with a bearer token, it answers 401 once that token's
// session is no longer accepted.
constexpr char kPolicyRead[] = "/api/v2/organization-access/account-security-policy/read";
using server_api::kLogin;
// Hashed into the seeded accounts and sent again at login, so a wrong password cannot be the
// reason for the refusal.
constexpr char kPassword[] = "Idle-pass-1";

// A connection of the test's own on the server's database file.
class Sql {
public:
    // Qt registers connections process-wide by name, and adding a name twice replaces the earlier
    // connection. The UUID keeps each object's connection its own.
    explicit Sql(const QString& path) : name_(QStringLiteral("jobs-") + QUuid::createUuid().toString(QUuid::Id128))
    {
        db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db_.setDatabaseName(path);
        db_.open();
    }
    ~Sql()
    {
        db_.close();
        // The member must let go of the connection before removeDatabase, since Qt warns about a
        // connection still in use while a QSqlDatabase handle refers to it.
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
    }
    // The first column of the first row, else the last insert id; *err set on failure.
    QVariant exec(const QString& sql, const QVariantList& values = {}, QString* err = nullptr)
    {
        QSqlQuery q(db_);
        q.prepare(sql);
        for (const QVariant& v : values)
            q.addBindValue(v);
        // A failure overwrites *err and returns an invalid QVariant, which converts to 0 or an
        // empty string. Success leaves *err alone, so one variable can be passed through a run of
        // statements and checked once at the end.
        if (!q.exec()) {
            if (err)
                *err = q.lastError().text() + QStringLiteral(" in ") + sql;
            return QVariant();
        }
        // An INSERT yields no row and falls through to its new id. A SELECT that matches nothing
        // falls through as well, so callers ask for rows known to exist or use COUNT(*).
        if (q.next())
            return q.value(0);
        return q.lastInsertId();
    }

private:
    QString name_;
    QSqlDatabase db_;
};

struct Reply {
    // Stays 0 when the round trip brings no response, which no HTTP status equals.
    int status = 0;
    QString err;
    std::string raw;
};

Reply post(quint16 port, const std::string& target, const std::string& body, const std::string& authorization = {})
{
    std::string request = "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n";
    // Login is posted without a token, and then the header is left out altogether rather than sent
    // empty.
    if (!authorization.empty())
        request += "Authorization: " + authorization + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Reply out;
    if (const auto r = httptest::roundTrip(port, request)) {
        out.status = r->status;
        out.raw = r->body;
        // A body that is not a JSON object parses to an empty one, so err is then empty and raw
        // still holds the text for the failure message.
        out.err = QJsonDocument::fromJson(QByteArray::fromStdString(r->body)).object().value("err").toString();
    }
    return out;
}

// Polls the database until the condition holds (the server's pass runs on its own clock, out of the test's reach).
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(50);
    }
    // One last check after the deadline catches a condition that came true during the final sleep.
    return condition();
}

TEST(BackgroundJobs, IdleAccountIsDisabledOnceWhileOthersStayAndSigtermStopsCleanly)
{
    httptest::ensureQtApp();
    ServerProcess proc;
    ASSERT_TRUE(proc.isValid());
    QJsonObject json = zulvas_test::minimalValidConfig(proc.dataRoot());
    // With a pass about every second, the 30-second waits below leave room for many passes.
    zulvas_test::setConfigValue(json, QStringLiteral("maintenance.intervalSeconds"), 1);
    // Tiny stop lines: the gated jobs run however full the machine's disk is.
    zulvas_test::setConfigValue(json, QStringLiteral("storage.dataStopLineBytes"), 1);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.systemStopLineBytes"), 1);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.recoveryHysteresisBytes"), 1);
    const QString corp = json.value("tenant").toObject().value("corpId").toString();
    const QString dbPath = json.value("dbPath").toString();
    const QByteArray sessionPepper = json.value("auth").toObject().value("sessionPepper").toString().toUtf8();
    const QString configPath =
        zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("config.json")), json);
    // The test creates no tables itself, so this run has to finish successfully before the inserts
    // below.
    const ProcessResult init = proc.run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
    ASSERT_TRUE(init.finished && init.exitCode == 0) << init.err.toStdString();

    // Password records made the way the server makes them, with the configured pepper.
    VyrnConfig hashing;
    // The pepper must be the one in the server's configuration, or the server could not verify the
    // stored hashes at login.
    hashing.auth.passwordPepper = json.value("auth").toObject().value("passwordPepper").toString().toUtf8();
    QByteArray salt;
    QByteArray hash;
    int iterations = 0;
    QString err;
    ASSERT_TRUE(VyrnAuth(hashing, QSqlDatabase()).hashPassword(QString::fromLatin1(kPassword), &salt, &hash,
                                                               &iterations, &err))
        << err.toStdString();

    // Read once and used for every seeded time, so that the audit row's lastActiveAt can later be
    // compared exactly.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    qint64 tenant = 0;
    qint64 idle = 0;
    // Name to user id of the accounts that must stay enabled; the name labels a failed check in
    // the loop at the end.
    QMap<QString, qint64> staying;
    QString idleToken;
    QString recentToken;
    {
        // The block ends this connection before the server process starts.
        Sql sql(dbPath);
        // The corporation's row may already exist. OR IGNORE accepts that, and the SELECT after it
        // finds the id in either case.
        sql.exec(QStringLiteral("INSERT OR IGNORE INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                "VALUES(?,?,0,?,?)"),
                 {corp, corp, now, now}, &err);
        tenant = sql.exec(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=?"), {corp}, &err).toLongLong();
        // An UPDATE that matches no row is no SQL error, so err would not show it; the
        // inactiveDays check further down confirms that the value 2 reached the job.
        sql.exec(QStringLiteral("UPDATE account_policy SET inactive_account_days=2 WHERE corp_id=?"), {corp}, &err);
        // Inserts an enabled account (status 0) and returns its id. The accounts share one hash
        // and salt, and a null QVariant stores NULL as the last login.
        auto user = [&](const char* name, const QVariant& lastLoginAt, qint64 createdAt) {
            return sql
                .exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, password_hash, "
                                     "salt, algo, iterations, pepper_version, last_login_at, created_at, updated_at) "
                                     "VALUES(?,?,?,'user',0,?,?,'pbkdf2_sha256',?,1,?,?,?)"),
                      {corp, tenant, QString::fromLatin1(name), hash, salt, iterations, lastLoginAt, createdAt, now},
                      &err)
                .toLongLong();
        };
        // Returns the plain token for the Authorization header while the table gets only its HMAC
        // under the session pepper. The session lasts another hour, so expiry cannot explain a
        // refusal during the test.
        auto session = [&](qint64 userId) {
            const QString token = base64UrlNoPad(randomBytes(48));
            sql.exec(QStringLiteral("INSERT INTO auth_session(session_id, user_id, tenant_id, corp_id, provider, "
                                    "token_hash, created_at, last_seen_at, expires_at, credential_version) "
                                    "VALUES(?,?,?,?,'local',?,?,?,?,1)"),
                     {base64UrlNoPad(randomBytes(16)), userId, tenant, corp, hmacSha256(sessionPepper, token.toUtf8()),
                      now, now, now + 3600},
                     &err);
            return token;
        };
        // Three days since the last login exceeds the limit of two, so this is the one seeded
        // account the job must disable.
        idle = user("idle", now - 3 * kDay, now - 30 * kDay);
        idleToken = session(idle);
        // One day since the last login is within the limit, although the account itself is 30 days
        // old.
        staying.insert(QStringLiteral("recent"), user("recent", now - kDay, now - 30 * kDay));
        recentToken = session(staying.value(QStringLiteral("recent")));
        // Without a login there is only the creation time to go by, and that is now.
        staying.insert(QStringLiteral("never"), user("never", QVariant(), now));
        // Neither time is known here: a creation time of 0 must not be read as 1970 and so as
        // decades of inactivity.
        staying.insert(QStringLiteral("undated"), user("undated", QVariant(), 0));
    }
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    ASSERT_GT(tenant, 0);

    ASSERT_TRUE(proc.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                            QStringLiteral("--port"), QString::number(proc.port())}));
    // The message operand is evaluated only when the assertion fails; it then stops the server to
    // collect its stderr.
    ASSERT_TRUE(proc.waitForListening()) << proc.stop().err.toStdString();

    Sql sql(dbPath);
    auto statusOf = [&sql](qint64 id) {
        return sql.exec(QStringLiteral("SELECT status FROM app_user WHERE id=?"), {id}).toInt();
    };
    auto eventsFor = [&sql](qint64 id) {
        return sql
            .exec(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='account.disabled.inactive' AND "
                                 "user_id=?"),
                  {id})
            .toInt();
    };
    // The pass disables the account and then writes its audit row: wait for both.
    ASSERT_TRUE(waitUntil([&] { return statusOf(idle) == 1 && eventsFor(idle) > 0; }))
        << proc.stop().err.toStdString();

    // The token is unexpired and its row was valid when seeded, so the 401 comes from the account
    // being disabled.
    Reply r = post(proc.port(), kPolicyRead, "{}", "Bearer " + idleToken.toStdString());
    EXPECT_EQ(r.status, 401) << r.raw;
    EXPECT_EQ(r.err, QStringLiteral("unauthorized"));
    // The pieces join to {"corpId":"<corp>","username":"idle","passwd":"Idle-pass-1"}.
    const std::string login = R"({"corpId":")" + corp.toStdString() + R"(","username":"idle","passwd":")" + kPassword +
                              R"("})";
    r = post(proc.port(), kLogin, login);
    EXPECT_EQ(r.status, 401) << r.raw;
    EXPECT_EQ(r.err, QStringLiteral("user_disabled"));
    // Only 401 is ruled out, so the check does not depend on whether a plain user may read the
    // policy.
    r = post(proc.port(), kPolicyRead, "{}", "Bearer " + recentToken.toStdString());
    EXPECT_NE(r.status, 401) << "the recent user's session still works: " << r.raw;

    const QJsonObject details =
        QJsonDocument::fromJson(sql.exec(QStringLiteral("SELECT details_json FROM audit_event WHERE "
                                                        "event_type='account.disabled.inactive' AND user_id=?"),
                                         {idle})
                                    .toString()
                                    .toUtf8())
            .object();
    EXPECT_EQ(details.value("inactiveDays").toInt(), 2);
    EXPECT_EQ(details.value("lastActiveAt").toInteger(), now - 3 * kDay);
    // Joining both columns into one string lets a single query check them together.
    EXPECT_EQ(sql.exec(QStringLiteral("SELECT severity || '/' || status FROM audit_event WHERE "
                                      "event_type='account.disabled.inactive' AND user_id=?"),
                       {idle})
                  .toString(),
              QStringLiteral("warning/disabled"));

    // A later idle account shows that later passes ran; the first account is still audited once.
    err.clear();
    // Inserted while the server runs, with the same three idle days. It has no password or session
    // because only the job's effect on it is checked.
    const qint64 later = sql.exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, "
                                                 "last_login_at, created_at, updated_at) VALUES(?,?,'later','user',0,"
                                                 "?,?,?)"),
                                  {corp, tenant, now - 3 * kDay, now - 30 * kDay, now}, &err)
                              .toLongLong();
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    ASSERT_TRUE(waitUntil([&] { return statusOf(later) == 1 && eventsFor(later) > 0; }));
    // Counted only after the later account was handled, which gives a repeated pass the chance to
    // write a second row for the first account.
    EXPECT_EQ(eventsFor(idle), 1);
    EXPECT_EQ(eventsFor(later), 1);
    // The spared accounts are checked last, after the passes that could have disabled them.
    for (auto it = staying.cbegin(); it != staying.cend(); ++it) {
        EXPECT_EQ(statusOf(it.value()), 0) << it.key().toStdString();
        EXPECT_EQ(eventsFor(it.value()), 0) << it.key().toStdString();
    }

    const ProcessResult stopped = proc.stop();
    EXPECT_TRUE(stopped.finished);
    EXPECT_FALSE(stopped.crashed);
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err.toStdString();
    // Both counts search the server's stderr for fixed words, so they must be kept in step with
    // the wording of its log messages.
    EXPECT_EQ(stopped.stderrCount("did not stop"), 0) << stopped.err.toStdString();
    EXPECT_EQ(stopped.stderrCount("drogon maintenance"), 0) << "every pass succeeded: " << stopped.err.toStdString();
}

}  // namespace

}  // namespace jobs_test

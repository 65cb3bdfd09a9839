// A caller's access on both engines, request after request as the gate and the current-user read run it on one
// connection, with every statement kept prepared on it (and on PostgreSQL past the runs after which it plans the
// statement once for all values, and with the rules and access lists kept at the tenant's access revision): a
// permission taken from a role, a role disabled or taken away, a changed account role, an access-policy rule added
// or removed and a revoked session are what the very next request is judged by. On PostgreSQL one signed-in read
// of the current user is one statement, counted in the server's statement log.
#include "auth/vyrn_session_service.h"
#include "core/vyrn_common.h"
#include "core/vyrn_http_meta.h"
#include "db/vyrn_read_snapshot.h"
#include "db/vyrn_access_revision.h"
#include "gateway/vyrn_auth_gate.h"
#include "org/vyrn_permission.h"
#include "policy/vyrn_access_policy.h"

#include "support/org_support.h"
#include "unit/db/postgresql/project_schemas.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <optional>
#include <string>

using namespace zulvas_test;

namespace {

constexpr char kCurrentUser[] = "/api/v2/identity-session/sessions/read-current-user";
constexpr char kAuditSearch[] = "/api/v2/audit-reporting/audit-logs/search";  // guarded by "audit:read"

// What one request as the route runs it saw: the gate's answer and the current-user answer after it.
struct Seen {
    bool allowed = false;
    int status = 0;
    QString err;
    QJsonObject user;  // the current-user answer's data; empty when the gate refused

    QStringList permissions() const
    {
        QStringList out;
        for (const QJsonValue& v : user.value("permissions").toArray())
            out << v.toString();
        return out;
    }
    QStringList roleKeys() const
    {
        QStringList out;
        for (const QJsonValue& v : user.value("roles").toArray())
            out << v.toObject().value("roleKey").toString() + ":" + QString::number(v.toObject().value("status").toInt());
        return out;
    }
};

class AccessListsOnBothEngines : public ProjectSchemasFixture<> {
protected:
    // The route's shape: one handle, the gate and the read under one read snapshot, the snapshot ended before the
    // handle goes back.
    static Seen request(const VyrnConfig& config, const char* path, const QString& token)
    {
        Seen seen;
        VyrnDb db(config);
        QString err;
        if (!db.open(&err)) {
            ADD_FAILURE() << err.toStdString();
            return seen;
        }
        VyrnHttpRequestMeta meta;
        meta.path = QString::fromLatin1(path);
        meta.method = QStringLiteral("POST");
        meta.authorization = QByteArrayLiteral("Bearer ") + token.toUtf8();
        meta.clientIp = QStringLiteral("10.1.2.3");
        meta.requestIdentity = QStringLiteral("rid-1");
        AuthUser caller;
        std::optional<VyrnReadSnapshot> reading;
        seen.status = 200;
        // As the routes ask: the current-user read reads only the caller's access lists after the gate.
        const VyrnGateReads reads = QLatin1String(path) == QLatin1String(kCurrentUser) ? VyrnGateReads::AccessListsOnly
                                                                                        : VyrnGateReads::Any;
        seen.allowed =
            authorizeDeclaredRequest(config, db, meta, &caller, &seen.err, &seen.status, &reading, reads);
        if (!seen.allowed)
            return seen;
        const QByteArray reply =
            VyrnAuthSessionService(config).currentUserReply(db.database(), caller, &seen.err, &seen.status);
        reading.reset();
        seen.user = QJsonDocument::fromJson(reply).object().value("data").toObject();
        EXPECT_FALSE(seen.user.isEmpty()) << seen.err.toStdString();
        return seen;
    }

    // A tenant role of the keys, given to the user.
    static qint64 addRoleOf(const QSqlDatabase& db, qint64 tenant, qint64 user, const QStringList& keys)
    {
        const qint64 role = exec(db,
                                 QStringLiteral("INSERT INTO role(role_key, name, scope, corp_id, tenant_id, builtin, "
                                                "status, created_at, updated_at) VALUES('auditors', 'auditors', "
                                                "'tenant', 'A1', ?, 0, 0, 1, 1) RETURNING id"),
                                 {tenant})
                                .toLongLong();
        for (const QString& key : keys)
            exec(db, QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES(?, ?)"), {role, key});
        exec(db, QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?, ?)"), {user, role});
        return role;
    }

    // Enough requests that PostgreSQL runs the kept statements on its plan for all values.
    static Seen settled(const VyrnConfig& config, const char* path, const QString& token)
    {
        Seen seen;
        for (int i = 0; i < 8; ++i)
            seen = request(config, path, token);
        return seen;
    }
};

TEST_F(AccessListsOnBothEngines, TheVeryNextRequestIsJudgedByTheChangedRolesAndPermissions)
{
    for (const Engine& e : engines()) {
        SCOPED_TRACE(e.name);
        const QSqlDatabase db = e.db();
        const qint64 tenant = addTenant(db, QStringLiteral("A1"));
        const qint64 bob = addUser(db, tenant, QStringLiteral("A1"), QStringLiteral("bob"));
        const qint64 role = addRoleOf(db, tenant, bob, {"audit:read", "policy:manage"});
        OrgSeeder seed(db, e.config.auth.sessionPepper);
        const QString token = seed.tenantSession(bob, tenant, QStringLiteral("A1"));
        ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();

        Seen seen = settled(e.config, kAuditSearch, token);
        ASSERT_TRUE(seen.allowed) << seen.err.toStdString();
        EXPECT_EQ(seen.permissions(), (QStringList{"audit:read", "policy:manage"}));
        EXPECT_EQ(seen.roleKeys(), (QStringList{"auditors:0", "user:0"}));

        // A permission taken from the role.
        exec(db, QStringLiteral("DELETE FROM role_permission WHERE role_id=? AND permission_key='audit:read'"), {role});
        seen = request(e.config, kAuditSearch, token);
        EXPECT_FALSE(seen.allowed);
        EXPECT_EQ(seen.status, 403);
        EXPECT_EQ(seen.err, QStringLiteral("permission_denied"));
        seen = settled(e.config, kCurrentUser, token);
        EXPECT_EQ(seen.permissions(), QStringList{"policy:manage"});

        // Given back, then the role disabled: listed as disabled, its keys held no more.
        exec(db, QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES(?, 'audit:read')"), {role});
        EXPECT_TRUE(request(e.config, kAuditSearch, token).allowed);
        exec(db, QStringLiteral("UPDATE role SET status=1 WHERE id=?"), {role});
        EXPECT_FALSE(request(e.config, kAuditSearch, token).allowed);
        seen = request(e.config, kCurrentUser, token);
        EXPECT_EQ(seen.permissions(), QStringList());
        EXPECT_EQ(seen.roleKeys(), (QStringList{"auditors:1", "user:0"}));

        // Enabled again, then the role taken away from the user.
        exec(db, QStringLiteral("UPDATE role SET status=0 WHERE id=?"), {role});
        EXPECT_TRUE(settled(e.config, kAuditSearch, token).allowed);
        exec(db, QStringLiteral("DELETE FROM user_role WHERE user_id=? AND role_id=?"), {bob, role});
        EXPECT_FALSE(request(e.config, kAuditSearch, token).allowed);
        seen = request(e.config, kCurrentUser, token);
        EXPECT_EQ(seen.permissions(), QStringList());
        EXPECT_EQ(seen.roleKeys(), QStringList{"user:0"});

        // The account made the tenant's administrator, then an ordinary user again.
        exec(db, QStringLiteral("UPDATE app_user SET role='admin' WHERE id=?"), {bob});
        seen = request(e.config, kAuditSearch, token);
        EXPECT_TRUE(seen.allowed) << seen.err.toStdString();
        EXPECT_EQ(seen.user.value("role").toString(), QStringLiteral("admin"));
        EXPECT_TRUE(seen.permissions().contains(QStringLiteral("user:manage"))) << seen.permissions().join(',').toStdString();
        EXPECT_EQ(seen.roleKeys(), QStringList{"system_admin:0"});
        settled(e.config, kCurrentUser, token);
        exec(db, QStringLiteral("UPDATE app_user SET role='user' WHERE id=?"), {bob});
        EXPECT_FALSE(request(e.config, kAuditSearch, token).allowed);
        seen = request(e.config, kCurrentUser, token);
        EXPECT_EQ(seen.user.value("role").toString(), QStringLiteral("user"));
        EXPECT_EQ(seen.permissions(), QStringList());
        EXPECT_EQ(seen.roleKeys(), QStringList{"user:0"});

        // An access-policy rule that denies every action of the tenant, then removed.
        settled(e.config, kCurrentUser, token);
        exec(db, QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, effect, "
                                "created_at, updated_at) VALUES('A1', ?, 'deny-all', 'deny all', 'all', 'deny', 1, 1)"),
             {tenant});
        seen = request(e.config, kCurrentUser, token);
        EXPECT_FALSE(seen.allowed);
        EXPECT_EQ(seen.status, 403);
        EXPECT_EQ(seen.err, QStringLiteral("permission_denied"));
        settled(e.config, kCurrentUser, token);
        exec(db, QStringLiteral("DELETE FROM access_policy WHERE policy_id='deny-all'"));
        EXPECT_TRUE(request(e.config, kCurrentUser, token).allowed);

        // The session revoked.
        settled(e.config, kCurrentUser, token);
        exec(db, QStringLiteral("UPDATE auth_session SET revoked_at=1 WHERE user_id=?"), {bob});
        seen = request(e.config, kCurrentUser, token);
        EXPECT_FALSE(seen.allowed);
        EXPECT_EQ(seen.status, 401);
    }
}

TEST_F(AccessListsOnBothEngines, PostgresqlAnswersRepeatedReadsFromWhatItKeptAtTheRevision)
{
    const Engine e = engines().back();
    const QSqlDatabase db = e.db();
    const qint64 tenant = addTenant(db, QStringLiteral("A1"));
    const qint64 bob = addUser(db, tenant, QStringLiteral("A1"), QStringLiteral("bob"));
    addRoleOf(db, tenant, bob, {"audit:read"});
    OrgSeeder seed(db, e.config.auth.sessionPepper);
    const QString token = seed.tenantSession(bob, tenant, QStringLiteral("A1"));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();

    settled(e.config, kCurrentUser, token);
    const qint64 lists = accessListCacheHitsForTesting();
    const qint64 rules = accessRuleCacheHitsForTesting();
    EXPECT_EQ(request(e.config, kCurrentUser, token).permissions(), QStringList{"audit:read"});
    EXPECT_GT(accessListCacheHitsForTesting(), lists);
    EXPECT_GT(accessRuleCacheHitsForTesting(), rules);
    // The permission check of a guarded route is answered from the same lists.
    const qint64 before = accessListCacheHitsForTesting();
    EXPECT_TRUE(request(e.config, kAuditSearch, token).allowed);
    EXPECT_GT(accessListCacheHitsForTesting(), before);

    // Switched off, the same answers come from the database.
    setAccessCacheEnabledForTesting(false);
    const qint64 off = accessListCacheHitsForTesting();
    EXPECT_EQ(request(e.config, kCurrentUser, token).permissions(), QStringList{"audit:read"});
    EXPECT_TRUE(request(e.config, kAuditSearch, token).allowed);
    EXPECT_EQ(accessListCacheHitsForTesting(), off);
    setAccessCacheEnabledForTesting(true);
}

// Two servers of one node on one PostgreSQL database, each with what it keeps of its own: here two configurations
// whose connection strings differ, so that each has its connections and its kept rules and lists as a second
// process would. A change made through either is what the other's very next request is judged by.
TEST_F(AccessListsOnBothEngines, TwoServersSeeAChangeMadeThroughTheOther)
{
    const Engine e = engines().back();
    VyrnConfig second = e.config;
    second.database.postgresql.connection += QStringLiteral(" application_name=zulvas-second");
    VyrnDb secondDb(second);
    QString err;
    ASSERT_TRUE(secondDb.open(&err)) << err.toStdString();
    const QSqlDatabase db = e.db();
    const qint64 tenant = addTenant(db, QStringLiteral("A1"));
    const qint64 bob = addUser(db, tenant, QStringLiteral("A1"), QStringLiteral("bob"));
    const qint64 role = addRoleOf(db, tenant, bob, {"audit:read"});
    OrgSeeder seed(db, e.config.auth.sessionPepper);
    const QString token = seed.tenantSession(bob, tenant, QStringLiteral("A1"));
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();

    for (const VyrnConfig* server : std::initializer_list<const VyrnConfig*>{&e.config, &second}) {
        EXPECT_EQ(settled(*server, kCurrentUser, token).permissions(), QStringList{"audit:read"});
        EXPECT_TRUE(settled(*server, kAuditSearch, token).allowed);
    }
    const qint64 hits = accessListCacheHitsForTesting();
    EXPECT_TRUE(request(second, kAuditSearch, token).allowed);
    EXPECT_TRUE(request(e.config, kAuditSearch, token).allowed);
    // The gate's permission check and the current-user answer after it, on each.
    EXPECT_EQ(accessListCacheHitsForTesting(), hits + 4) << "each server answers from what it kept";

    // Through the second server's connection: the permission taken from the role; the first sees it.
    exec(secondDb.database(), QStringLiteral("DELETE FROM role_permission WHERE role_id=?"), {role});
    EXPECT_FALSE(request(e.config, kAuditSearch, token).allowed);
    EXPECT_EQ(request(e.config, kCurrentUser, token).permissions(), QStringList());
    // Through the first: given back; the second sees it.
    exec(db, QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES(?, 'audit:read')"), {role});
    EXPECT_TRUE(request(second, kAuditSearch, token).allowed);
    EXPECT_EQ(request(second, kCurrentUser, token).permissions(), QStringList{"audit:read"});
    // A rule added through the second denies on the first.
    exec(secondDb.database(),
         QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, effect, "
                        "created_at, updated_at) VALUES('A1', ?, 'deny-all', 'deny all', 'all', 'deny', 1, 1)"),
         {tenant});
    EXPECT_FALSE(request(e.config, kCurrentUser, token).allowed);
}

// The statements PostgreSQL logged in the server log after byte `from`: those run as they are and the executions
// of prepared ones (each one round trip of the server; a statement's preparing is not among them).
int loggedStatements(const QString& log, qsizetype from)
{
    static const QRegularExpression line(QStringLiteral("LOG:  duration: [0-9.]+ ms  (statement|execute [^:]*): "));
    return int(log.mid(from).count(line));
}

TEST_F(AccessListsOnBothEngines, OneReadOfTheCurrentUserIsOneStatementOnPostgresql)
{
    const Engine e = engines().back();
    const QSqlDatabase db = e.db();
    const qint64 tenant = addTenant(db, QStringLiteral("A1"));
    const qint64 root = addUser(db, tenant, QStringLiteral("A1"), QStringLiteral("root"), QStringLiteral("admin"));
    const qint64 bob = addUser(db, tenant, QStringLiteral("A1"), QStringLiteral("bob"));
    addRoleOf(db, tenant, bob, {"audit:read"});
    OrgSeeder seed(db, e.config.auth.sessionPepper);
    const QString tokens[] = {seed.tenantSession(root, tenant, QStringLiteral("A1")),
                              seed.tenantSession(bob, tenant, QStringLiteral("A1"))};
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();

    // Every statement of the test's database logged from the next session on; the connections this thread keeps
    // are let go, so that the next handle opens one.
    exec(pg, QStringLiteral("ALTER DATABASE \"%1\" SET log_min_duration_statement = 0").arg(databaseName()));
    VyrnDb::releaseThreadConnections();
    for (const QString& token : tokens) {
        SCOPED_TRACE(token == tokens[0] ? "the administrator" : "a user of a role");
        settled(e.config, kCurrentUser, token);
        const qsizetype from = cluster().serverLog().size();
        constexpr int kReads = 5;
        for (int i = 0; i < kReads; ++i)
            ASSERT_TRUE(request(e.config, kCurrentUser, token).allowed);
        const QString log = cluster().serverLog();
        // The session's statement, which returns the revisions the kept rules and lists are checked against; no
        // BEGIN and COMMIT around it. A read that finds the session's stored activity a heartbeat old writes it
        // (and the next handle's first statement carries the connection's reset).
        const QString seen = log.mid(from);
        const int activityWrites = int(seen.count(QStringLiteral("UPDATE auth_session SET last_seen_at")));
        EXPECT_EQ(seen.count(QStringLiteral("BEGIN")), 0) << seen.toStdString();
        EXPECT_LE(loggedStatements(log, from), kReads + 2 * activityWrites) << seen.toStdString();
        EXPECT_GE(loggedStatements(log, from), kReads) << seen.toStdString();
    }
}

}  // namespace

/*
 * Writes test rows with plain SQL and builds and removes the database around each test. The
 * seeding methods all pass through OrgSeeder::exec(), which keeps the first failure, so a test can
 * chain many inserts and look at error() once. The ids they answer feed the later calls: a tenant
 * before its users and roles, an approval request before its nodes. SetUp() copies a prepared
 * database file, opens it and ties the seeder to that connection; TearDown() lets go in the
 * reverse order, because the seeder holds a copy of the connection handle.
 */
#include "support/org_support.h"
#include "support/org_test_config.h"
#include "support/template_db.h"
#include "zulvas_test_paths.h"

#include "auth/vyrn_credential.h"

#include <QDateTime>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>

namespace zulvas_test {

// Answers an invalid QVariant on failure, which toLongLong() turns into 0, so callers that want an
// id see 0 for a failed insert. *err is written only on failure: pass an empty string and test it
// afterwards.
QVariant orgExec(QSqlDatabase db, const QString& sql, const QVariantList& values, QString* err)
{
    QSqlQuery q(db);
    if (!q.prepare(sql)) {
        if (err)
            *err = q.lastError().text();
        return QVariant();
    }
    // Binding is by position, so the values must stand in the order of the question marks.
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        if (err)
            *err = q.lastError().text();
        return QVariant();
    }
    // An INSERT yields no row, so next() is false and the id of the new row is answered instead.
    if (q.next())
        return q.value(0);
    return q.lastInsertId();
}

QVariant OrgSeeder::exec(const QString& sql, const QVariantList& values)
{
    QString err;
    const QVariant v = orgExec(db_, sql, values, &err);
    // Only the first failure is kept, as later ones often follow from it: a failed tenant insert
    // answers 0, and the rows built on that 0 may be refused too. The statement is put before the
    // driver's text to show which insert it was.
    if (!err.isEmpty() && error_.isEmpty())
        error_ = sql + QStringLiteral(": ") + err;
    return v;
}

// Meant for statements whose first column is a number. SELECT COUNT(*) gives one row even when
// nothing matches, so 0 is then a real count; after a failure it is 0 as well, with error() set.
qint64 OrgSeeder::count(const QString& sql, const QVariantList& values)
{
    return exec(sql, values).toLongLong();
}

qint64 OrgSeeder::tenant(const QString& corpId, int status)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                               "VALUES(?,?,?,?,?)"),
                {corpId, corpId, status, now, now})
        .toLongLong();
}

// `role` fills the text column of app_user only. Membership of a role row is separate and needs
// assign().
qint64 OrgSeeder::user(qint64 tenantId, const QString& corpId, const QString& username, const QString& role,
                       int status)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, "
                               "updated_at) VALUES(?,?,?,?,?,?,?)"),
                {corpId, tenantId, username, role, status, now, now})
        .toLongLong();
}

qint64 OrgSeeder::platformAccount(const QString& username, const QString& role)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return exec(QStringLiteral("INSERT INTO platform_account(username, role, status, created_at, updated_at) "
                               "VALUES(?,?,0,?,?)"),
                {username, role, now, now})
        .toLongLong();
}

qint64 OrgSeeder::builtinRole(const QString& key)
{
    // The scope test keeps a tenant's own role with the same key from being picked.
    return exec(QStringLiteral("SELECT id FROM role WHERE role_key=? AND scope IN ('builtin','platform')"), {key})
        .toLongLong();
}

// The key serves as the display name too. Each permission is a row of its own that needs the id of
// the role, so the role goes in first.
qint64 OrgSeeder::tenantRole(qint64 tenantId, const QString& corpId, const QString& key,
                             const QStringList& permissions, int status)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 id = exec(QStringLiteral("INSERT INTO role(role_key, name, scope, corp_id, tenant_id, builtin, status, "
                                          "created_at, updated_at) VALUES(?,?,'tenant',?,?,0,?,?,?)"),
                           {key, key, corpId, tenantId, status, now, now})
                          .toLongLong();
    for (const QString& p : permissions)
        exec(QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES(?,?)"), {id, p});
    return id;
}

void OrgSeeder::assign(qint64 userId, qint64 roleId)
{
    exec(QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?,?)"), {userId, roleId});
}

// The parent is named by its code, not by an id. The answer is the numeric row id, whereas
// approval rows refer to the department by its text id: code "rd" gives "dept_rd".
qint64 OrgSeeder::department(qint64 tenantId, const QString& corpId, const QString& code, const QString& name,
                             const QString& parentCode, int status, qint64 leaderUserId, qint64 revision,
                             int sortOrder)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // An empty parent code and a leader id of 0 or less are bound as typed null values, so the
    // columns hold NULL and not '' or 0.
    return exec(QStringLiteral("INSERT INTO org_department(corp_id, tenant_id, department_id, dept_code, "
                               "parent_dept_code, name, sort_order, leader_user_id, status, created_at, updated_at, "
                               "leader_revision) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)"),
                {corpId, tenantId, QStringLiteral("dept_") + code, code,
                 parentCode.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(parentCode), name,
                 sortOrder, leaderUserId > 0 ? QVariant(leaderUserId) : QVariant(QMetaType::fromType<qint64>()),
                 status, now, now, revision})
        .toLongLong();
}

// The plain token exists only in the return value, for the test to send as a bearer token; the row
// holds its HMAC under the session pepper. 48 random bytes make 64 base64url characters without
// padding. The session starts now, is not revoked and expires after 3600 seconds.
QString OrgSeeder::tenantSession(qint64 userId, qint64 tenantId, const QString& corpId)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString token = base64UrlNoPad(randomBytes(48));
    exec(QStringLiteral("INSERT INTO auth_session(session_id, user_id, tenant_id, corp_id, provider, token_hash, "
                        "created_at, last_seen_at, expires_at, revoked_at, credential_version) "
                        "VALUES(?,?,?,?,'local',?,?,?,?,NULL,1)"),
         {base64UrlNoPad(randomBytes(16)), userId, tenantId, corpId, hmacSha256(pepper_, token.toUtf8()), now, now,
          now + 3600});
    return token;
}

// Same token scheme as tenantSession(), but the row hangs on a platform account and carries no
// tenant or corp.
QString OrgSeeder::platformSession(qint64 accountId)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString token = base64UrlNoPad(randomBytes(48));
    exec(QStringLiteral("INSERT INTO platform_session(session_id, account_id, provider, token_hash, created_at, "
                        "last_seen_at, expires_at) VALUES(?,?,'local',?,?,?,?)"),
         {base64UrlNoPad(randomBytes(16)), accountId, hmacSha256(pepper_, token.toUtf8()), now, now, now + 3600});
    return token;
}

// Answers nothing because nodes refer to the request by the caller's own requestId. The default
// pausedAt is an invalid QVariant, which is bound as NULL.
void OrgSeeder::approvalRequest(const QString& requestId, qint64 tenantId, const QString& status,
                                const QVariant& pausedAt)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    exec(QStringLiteral("INSERT INTO approval_request(tenant_id, request_id, approval_type, target_type, status, "
                        "created_at, updated_at, paused_at) VALUES(?,?,'send','task',?,?,?,?)"),
         {tenantId, requestId, status, now, now, pausedAt});
}

// The row id answered here is the nodeId that nodeDepartment() takes.
qint64 OrgSeeder::approvalNode(const QString& requestId, int order, const QString& status)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return exec(QStringLiteral("INSERT INTO approval_node(request_id, node_order, node_type, source, status, "
                               "created_at, updated_at) VALUES(?,?,'department_leader','policy',?,?,?)"),
                {requestId, order, status, now, now})
        .toLongLong();
}

// The leader is written twice, as the snapshot and as the one who resolved it, and resolved_at is
// filled whatever `resolution` says.
qint64 OrgSeeder::nodeDepartment(const QString& requestId, qint64 nodeId, qint64 tenantId, const QString& departmentId,
                                 qint64 leaderUserId, const QString& resolution)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return exec(QStringLiteral("INSERT INTO approval_node_department(request_id, node_id, tenant_id, department_id, "
                               "leader_user_id_snapshot, source, resolution_status, resolved_at, resolved_by, "
                               "resolution_reason, created_at) VALUES(?,?,?,?,?,'policy',?,?,?,'initial',?)"),
                {requestId, nodeId, tenantId, departmentId, leaderUserId, resolution, now, leaderUserId, now})
        .toLongLong();
}

// A failed ASSERT returns from SetUp() at once, so the later steps, each of which needs the one
// before, do not run.
void OrgDbTest::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    config = orgTestConfig(dir.path());
    // This setting is static and outlives the test object, which is why TearDown() sets it back to
    // an empty string.
    VyrnDb::setSchemaFileOverride(QStringLiteral(ZULVAS_SOURCE_DIR "/sql/zulvas.sql"));
    // The initialised database is made once and copied for each test: the schema costs far more than a copy.
    static TemplateDatabase database;
    // The function itself is handed over, not a finished configuration, since it can make one for
    // whatever root it is given.
    const QString source = database.path(orgTestConfig);
    ASSERT_FALSE(source.isEmpty());
    // QFile::copy() does not overwrite an existing file. The name is free here because each test
    // has its own new directory.
    ASSERT_TRUE(QFile::copy(source, config.dbPath));
    handle = std::make_unique<VyrnDb>(config);
    QString err;
    ASSERT_TRUE(handle->open(&err)) << err.toStdString();
    // The seeder must hash with the pepper of this same configuration, or the tokens it hands out
    // would not match their stored hashes.
    seed = OrgSeeder(handle->database(), config.auth.sessionPepper);
}

// Qt expects all copies of a QSqlDatabase to be gone before its connection is removed, so a test
// must not keep a handle from db() beyond its body.
void OrgDbTest::TearDown()
{
    seed = OrgSeeder();  // drops its handle copy before the connection goes
    handle.reset();
    VyrnDb::releaseThreadConnections();
    VyrnDb::setSchemaFileOverride(QString());
}

}  // namespace zulvas_test

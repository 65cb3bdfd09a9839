// The triggers on both engines. One statement sequence per trigger family runs on SQLite (its schema file, the
// guard the database layer installs after it and the supervision log cache's figures) and on PostgreSQL's schema
// text; every statement's outcome (done, refused with the trigger's word, or the rows a read returns) must be the
// same on both. Both engines name the same triggers, and the start-up check on PostgreSQL puts back a dropped
// trigger and a changed function, counting the supervision log cache anew when one of its figures' triggers was
// missing.
#include "db/vyrn_db.h"
#include "db/vyrn_db_schema.h"
#include "support/postgres_suite.h"

#include "zulvas_test_paths.h"

#include <QFile>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace zulvas_test;

namespace {

// A file that cannot be opened gives an empty string, not a failure. For the SQLite schema the
// fixture notices this by counting statements after the split.
QString triggerTestSource(const char* relative)
{
    QFile f(QStringLiteral(ZULVAS_SOURCE_DIR "/") + QLatin1String(relative));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The words the triggers refuse with; any other failure is reported with the driver's text.
std::string outcomeOfFailure(const QString& text)
{
    // Matched as a substring, because each driver wraps the trigger's message in text of its own.
    // None of the four words is contained in another, so their order does not decide the result.
    static const char* const words[] = {"tenant_user_identity_required", "tenant_session_identity_required",
                                        "tenant_id_corp_mismatch", "tenant_id_required"};
    for (const char* word : words)
        if (text.contains(QLatin1String(word)))
            return std::string("refused ") + word;
    // The driver's text differs between engines, so a line of this kind makes the comparison fail
    // with the cause visible. TriggerFamily also searches for this prefix; change both together.
    return "failed: " + text.toStdString();
}

// What one engine did with a sequence. Entry i belongs to statement i on either engine, which is
// what lets two transcripts be compared index by index.
struct Transcript {
    std::vector<std::string> lines;
    // Result rows over all the reads of the sequence, so that a test can tell a sequence that
    // showed something from one whose reads all came back empty.
    int rowsRead = 0;
};

// Runs every statement even after one fails, and adds exactly one line for each. It opens no
// transaction: inside one, PostgreSQL would reject everything after the first refusal until a
// rollback, and the transcripts would part there.
Transcript runSequence(QSqlDatabase& db, const std::vector<const char*>& statements)
{
    Transcript t;
    for (const char* sql : statements) {
        QSqlQuery q(db);
        // The SQL goes first in the line, so a mismatch shows the statement along with its
        // outcome.
        std::string line = std::string(sql) + "\n  -> ";
        if (!q.exec(QString::fromUtf8(sql))) {
            t.lines.push_back(line + outcomeOfFailure(q.lastError().text()));
            continue;
        }
        // The number of affected rows is not recorded: an UPDATE that matches nothing is "done" as
        // well. What a write really changed has to be shown by a later SELECT in the same
        // sequence.
        if (!q.isSelect()) {
            t.lines.push_back(line + "done");
            continue;
        }
        std::vector<std::string> rows;
        while (q.next()) {
            std::string row;
            // NULL is spelled out because toString() would turn it into empty text and hide the
            // difference between the two. A row of 1, NULL and '' becomes "1|NULL|". Values are
            // compared as text, so the drivers may report different number types for the same
            // column.
            for (int i = 0; i < q.record().count(); ++i) {
                const QVariant v = q.value(i);
                row += (i ? "|" : "") + (v.isNull() ? std::string("NULL") : v.toString().toStdString());
            }
            rows.push_back(row);
        }
        // A read without rows adds nothing here and leaves its line ending at the arrow.
        t.rowsRead += int(rows.size());
        // Rows stay in the order the engine returned them, so a read that can give several rows
        // needs an ORDER BY to be comparable.
        for (const std::string& row : rows)
            line += "[" + row + "] ";
        t.lines.push_back(line);
    }
    return t;
}

// Two tenants with one user each, made before every sequence.
const std::vector<const char*> kTenantsAndUsers = {
    "INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) VALUES(1, 'corp-a', 'a', 0, 1, 1)",
    "INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) VALUES(2, 'corp-b', 'b', 0, 1, 1)",
    "INSERT INTO app_user(id, corp_id, tenant_id, username, created_at, updated_at) "
    "VALUES(10, 'corp-a', 1, 'ann', 1, 1)",
    "INSERT INTO app_user(id, corp_id, tenant_id, username, created_at, updated_at) "
    "VALUES(20, 'corp-b', 2, 'bob', 1, 1)",
};

// One trigger family and the statements that exercise it. The family becomes the last part of the
// test's name, so it has to be unique and made of letters and digits, as GoogleTest requires.
struct TriggerCase {
    const char* family;
    std::vector<const char*> statements;
};

// GoogleTest finds this overload through the namespace of TriggerCase, so it has to stay beside
// the type. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const TriggerCase& c, std::ostream* os)
{
    *os << c.family;
}

// Reports whether a revision is still zero, not its number: the engines have to touch the same
// tenants but need not arrive at the same values. It tells something only after kResetRevisions
// has set the rows to zero.
const char* const kRevisions =
    "SELECT tenant_id, CASE WHEN revision = 0 THEN 'kept' ELSE 'new' END FROM tenant_auth_revision ORDER BY tenant_id";
// Opens a new measuring step: a tenant whose revision is set to something other than zero after
// this reads 'new', the rest read 'kept'. Leave it out between two steps and the second read still
// shows the marks of the first.
const char* const kResetRevisions = "UPDATE tenant_auth_revision SET revision = 0";
// The same kept-or-new reading for the access revisions, with its own reset below. The two tables
// are read apart, so a sequence shows which of the two kinds of revision a write moved.
const char* const kAccessRevisions = "SELECT tenant_id, CASE WHEN revision = 0 THEN 'kept' ELSE 'new' END FROM "
                                     "tenant_access_revision ORDER BY tenant_id";
const char* const kResetAccessRevisions = "UPDATE tenant_access_revision SET revision = 0";
// Sorted by id but without showing it: the order in which changes were listed must agree, while
// gaps in the numbering, which a PostgreSQL sequence leaves after a failed insert, do not matter.
const char* const kHoldingChanges =
    "SELECT tenant_id, user_id, content_object_id FROM account_holding_change ORDER BY id";
// Sorted on the five columns before the count, so both engines list the figures alike however they
// are stored. The sequence's first four rows have created_at 86399, 86400, -1 and -86400; divided
// by 86400 and rounded down they fall in days 0, 1, -1 and -1. Division that cuts toward zero
// would move the -1 to day 0.
const char* const kCacheCounts = "SELECT park_node_id, park_missing, enterprise_node_id, corp_id, day, row_count FROM "
                                 "supervision_log_cache_count ORDER BY park_node_id, park_missing, enterprise_node_id, "
                                 "corp_id, day";

// Every sequence runs after kTenantsAndUsers, so tenants 1 and 2 and users 10 and 20 already exist
// and their ids are taken. A refused statement is a valid step as long as it fails with one of the
// words in outcomeOfFailure; any other failure breaks the test. Statements build on the ones
// before them, so moving one changes what the later reads show.
const TriggerCase kCases[] = {
    {"TenantScope",
     {"INSERT INTO task(task_id, corp_id, tenant_id, created_at, updated_at) VALUES('t-null', 'corp-a', NULL, 1, 1)",
      "INSERT INTO task(task_id, corp_id, tenant_id, created_at, updated_at) VALUES('t-foreign', 'corp-a', 2, 1, 1)",
      "INSERT INTO task(task_id, corp_id, tenant_id, created_at, updated_at) VALUES('t-unknown', 'corp-a', 99, 1, 1)",
      "INSERT INTO task(task_id, corp_id, tenant_id, created_at, updated_at) VALUES('t-own', 'corp-a', 1, 1, 1)",
      "INSERT INTO task(task_id, corp_id, tenant_id, created_at, updated_at) VALUES('t-empty', '', 99, 1, 1)",
      "INSERT INTO task(task_id, corp_id, tenant_id, created_at, updated_at) VALUES('t-none', NULL, NULL, 1, 1)",
      "UPDATE task SET tenant_id = 2 WHERE task_id = 't-own'",
      "UPDATE task SET tenant_id = NULL WHERE task_id = 't-own'",
      "UPDATE task SET corp_id = 'corp-b', tenant_id = 2 WHERE task_id = 't-own'",
      // Only a write of the tenant keys is checked.
      "UPDATE task SET updated_at = 5 WHERE task_id = 't-empty'",
      "INSERT INTO directory_contact(corp_id, tenant_id) VALUES('corp-b', 1)",
      "SELECT task_id, corp_id, tenant_id, updated_at FROM task ORDER BY task_id"}},
    {"Identity",
     {"INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) VALUES('', 1, 'no-corp', 1, 1)",
      "INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) VALUES('corp-a', NULL, 'none', 1, 1)",
      "UPDATE app_user SET corp_id = '' WHERE id = 10",
      "UPDATE app_user SET display_name = 'Ann' WHERE id = 10",
      "INSERT INTO auth_session(session_id, corp_id, tenant_id, user_id, token_hash, created_at, last_seen_at, "
      "expires_at) VALUES('s-none', NULL, NULL, 10, 'h', 1, 1, 9)",
      "INSERT INTO auth_session(session_id, corp_id, tenant_id, user_id, token_hash, created_at, last_seen_at, "
      "expires_at) VALUES('s-own', 'corp-a', 1, 10, 'h', 1, 1, 9)",
      "UPDATE auth_session SET tenant_id = NULL WHERE session_id = 's-own'",
      "SELECT id, corp_id, tenant_id, display_name FROM app_user ORDER BY id",
      "SELECT session_id, tenant_id FROM auth_session ORDER BY session_id"}},
    {"TenantAndUserSeeds",
     {"INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) VALUES(3, 'corp-c', 'c', 0, 1, 1)",
      // A tenant made disabled gets its storage policy only.
      "INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) VALUES(4, 'corp-d', 'd', 1, 1, 1)",
      "INSERT INTO app_user(id, corp_id, tenant_id, username, created_at, updated_at) "
      "VALUES(30, 'corp-c', 3, 'cy', 1, 1)",
      "SELECT corp_id, tenant_id, password_min_len, failed_login_limit FROM account_policy ORDER BY tenant_id",
      "SELECT tenant_id, module_key, enabled, config_json, updated_by FROM tenant_module_capability "
      "ORDER BY tenant_id, module_key",
      "SELECT tenant_id, rule_key, enabled, lookback_seconds, threshold, window_seconds, cooldown_seconds FROM "
      "audit_alert_policy ORDER BY tenant_id, rule_key",
      "SELECT tenant_id, quota_bytes, incomplete_upload_days, pending_approval_file_days, completed_file_days, "
      "cross_node_capacity_wait_days FROM tenant_storage_policy ORDER BY tenant_id",
      "SELECT tenant_id, user_id, limit_bytes, revision FROM account_storage_policy ORDER BY user_id",
      // The seeded rows carry the statement's time, not a constant.
      "SELECT COUNT(*) FROM tenant_storage_policy WHERE created_at < 1700000000 OR updated_at <> created_at"}},
    {"AuthRevision",
     {kRevisions,
      kResetRevisions,
      // Login bookkeeping leaves the revision alone, and so does a write of the same status.
      "UPDATE app_user SET last_login_at = 5, failed_login_count = 1 WHERE id = 10",
      "UPDATE app_user SET status = 0 WHERE id = 10",
      kRevisions,
      "UPDATE app_user SET mobile = '13800000000' WHERE id = 10",
      kRevisions,
      kResetRevisions,
      "UPDATE account_policy SET password_min_len = 10 WHERE corp_id = 'corp-b'",
      kRevisions,
      kResetRevisions,
      "INSERT INTO app_user(id, corp_id, tenant_id, username, created_at, updated_at) "
      "VALUES(11, 'corp-a', 1, 'al', 1, 1)",
      kRevisions,
      kResetRevisions,
      "DELETE FROM app_user WHERE id = 20",
      kRevisions,
      kResetRevisions,
      "DELETE FROM account_policy WHERE corp_id = 'corp-a'",
      kRevisions}},
    {"AccessRevision",
     {"INSERT INTO permission(permission_key, name, created_at) VALUES('x:read', 'x', 1)",
      "INSERT INTO role(id, role_key, name, scope, corp_id, tenant_id, created_at, updated_at) "
      "VALUES(100, 'ra', 'ra', 'tenant', 'corp-a', 1, 1, 1)",
      "INSERT INTO role(id, role_key, name, scope, created_at, updated_at) VALUES(200, 'rb', 'rb', 'builtin', 1, 1)",
      kAccessRevisions,
      kResetAccessRevisions,
      // A tenant's role, its permissions and its users' roles: that tenant only.
      "INSERT INTO role_permission(role_id, permission_key) VALUES(100, 'x:read')",
      kAccessRevisions,
      kResetAccessRevisions,
      "INSERT INTO user_role(user_id, role_id) VALUES(10, 100)",
      kAccessRevisions,
      kResetAccessRevisions,
      "UPDATE role SET status = 1 WHERE id = 100",
      kAccessRevisions,
      kResetAccessRevisions,
      "DELETE FROM user_role WHERE user_id = 10 AND role_id = 100",
      kAccessRevisions,
      kResetAccessRevisions,
      "DELETE FROM role_permission WHERE role_id = 100",
      kAccessRevisions,
      kResetAccessRevisions,
      // A user's role, status and tenant; login bookkeeping and the name leave it.
      "UPDATE app_user SET last_login_at = 5, failed_login_count = 1, display_name = 'Bo' WHERE id = 20",
      "UPDATE app_user SET role = 'user' WHERE id = 20",
      kAccessRevisions,
      "UPDATE app_user SET role = 'admin' WHERE id = 20",
      kAccessRevisions,
      kResetAccessRevisions,
      "UPDATE app_user SET status = 1 WHERE id = 20",
      kAccessRevisions,
      kResetAccessRevisions,
      // The tenant's access-policy rules.
      "INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, created_at, updated_at) "
      "VALUES('corp-b', 2, 'p1', 'p1', 1, 1)",
      kAccessRevisions,
      kResetAccessRevisions,
      "UPDATE access_policy SET enabled = 0 WHERE policy_id = 'p1'",
      kAccessRevisions,
      kResetAccessRevisions,
      "DELETE FROM access_policy WHERE policy_id = 'p1'",
      kAccessRevisions,
      kResetAccessRevisions,
      // A role of no tenant and the permission catalogue are every tenant's.
      "INSERT INTO role_permission(role_id, permission_key) VALUES(200, 'x:read')",
      kAccessRevisions,
      kResetAccessRevisions,
      "UPDATE role SET name = 'rb2' WHERE id = 200",
      kAccessRevisions,
      kResetAccessRevisions,
      "UPDATE permission SET name = 'y' WHERE permission_key = 'x:read'",
      kAccessRevisions,
      kResetAccessRevisions,
      // A deleted tenant role takes its permissions along: every tenant, as nothing names the role any more.
      "INSERT INTO role_permission(role_id, permission_key) VALUES(100, 'x:read')",
      kResetAccessRevisions,
      "DELETE FROM role WHERE id = 100",
      kAccessRevisions,
      kResetAccessRevisions,
      "DELETE FROM app_user WHERE id = 10",
      kAccessRevisions}},
    {"AccountHoldingChanges",
     {"INSERT INTO content_object(id, object_id, corp_id, tenant_id, logical_size, origin_kind, origin_key, "
      "created_at, updated_at) VALUES(100, 'o-100', 'corp-a', 1, 10, 'upload', 'k', 1, 1)",
      "INSERT INTO content_object(id, object_id, corp_id, tenant_id, logical_size, origin_kind, origin_key, "
      "created_at, updated_at) VALUES(101, 'o-101', 'corp-a', 1, 20, 'upload', 'k', 1, 1)",
      // Before the tenant is marked reconciled nothing is listed.
      "INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
      "reference_key, owner_user_id, active, created_at, updated_at) VALUES('r-early', 100, 'corp-a', 1, 'sender', "
      "'early', 10, 1, 1, 1)",
      kHoldingChanges,
      "INSERT INTO account_holding_tenant_reconciled(tenant_id, reconciled_at) VALUES(1, 1)",
      "INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
      "reference_key, owner_user_id, active, created_at, updated_at, expires_at) VALUES('r-send', 100, 'corp-a', 1, "
      "'sender', 's', 10, 1, 1, 1, 500)",
      "INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
      "reference_key, owner_user_id, active, created_at, updated_at) VALUES('r-off', 101, 'corp-a', 1, 'sender', "
      "'off', 10, 0, 1, 1)",
      "INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
      "reference_key, owner_user_id, active, created_at, updated_at) VALUES('r-other', 101, 'corp-a', 1, 'preview', "
      "'p', 10, 1, 1, 1)",
      "SELECT tenant_id, recheck_at FROM account_holding_tenant_reconciled",
      "UPDATE content_reference SET expires_at = 400 WHERE reference_id = 'r-send'",
      "UPDATE content_reference SET updated_at = 9 WHERE reference_id = 'r-send'",
      "SELECT tenant_id, recheck_at FROM account_holding_tenant_reconciled",
      "INSERT INTO file_library(id, corp_id, tenant_id, file_id, owner_user_id, owner_username, name, size, status, "
      "created_at, updated_at, content_object_id) VALUES(50, 'corp-a', 1, 'lib-1', 10, 'ann', 'a.txt', 1, 'ready', 1, "
      "1, 101)",
      "INSERT INTO file_library(id, corp_id, tenant_id, file_id, owner_user_id, owner_username, name, size, status, "
      "created_at, updated_at) VALUES(51, 'corp-a', 1, 'lib-2', 10, 'ann', 'b.txt', 1, 'ready', 1, 1)",
      "UPDATE file_library SET status = 'deleted' WHERE id = 50",
      "INSERT INTO task(id, task_id, corp_id, tenant_id, created_at, updated_at) "
      "VALUES(60, 'task-1', 'corp-a', 1, 1, 1)",
      "INSERT INTO task_file(id, task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, stage, status, "
      "created_at, updated_at) VALUES(70, 60, 'f-1', 'f.bin', 1, 1, 1, 'x', 'upload', 'U', 1, 1)",
      "INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
      "reference_key, owner_user_id, file_pk, active, created_at, updated_at) VALUES('r-file', 101, 'corp-a', 1, "
      "'receiver', 'f', 10, 70, 0, 1, 1)",
      "UPDATE task_file SET status = 'F' WHERE id = 70",
      "UPDATE task_file SET updated_at = 3 WHERE id = 70",
      "DELETE FROM task WHERE id = 60",
      "INSERT INTO account_content_holding(id, corp_id, tenant_id, user_id, content_object_id, logical_size, "
      "first_held_at, updated_at) VALUES(80, 'corp-a', 1, 10, 100, 10, 1, 1)",
      "UPDATE account_content_holding SET state = 'released', released_at = 4 WHERE id = 80",
      "DELETE FROM account_content_holding WHERE id = 80",
      "UPDATE account_storage_policy SET limit_bytes = 5 WHERE user_id = 10",
      "DELETE FROM account_storage_policy WHERE user_id = 10",
      "INSERT INTO app_user(id, corp_id, tenant_id, username, created_at, updated_at) "
      "VALUES(12, 'corp-a', 1, 'amy', 1, 1)",
      "DELETE FROM content_reference WHERE reference_id = 'r-send'",
      kHoldingChanges,
      // A resized object cannot be named by its pairs: the tenant is no longer marked.
      "UPDATE content_object SET logical_size = 11 WHERE id = 100",
      "SELECT COUNT(*) FROM account_holding_tenant_reconciled",
      "INSERT INTO account_holding_tenant_reconciled(tenant_id, reconciled_at) VALUES(1, 2)",
      "UPDATE content_object SET state = 'gone' WHERE id = 101",
      "SELECT COUNT(*) FROM account_holding_tenant_reconciled",
      "DELETE FROM file_library WHERE content_object_id = 101",
      "DELETE FROM content_object WHERE id = 101",
      "SELECT COUNT(*) FROM account_holding_tenant_reconciled"}},
    {"SupervisionCacheCounts",
     {"INSERT INTO supervision_log_cache(id, source_park_node_id, source_enterprise_node_id, corp_id, source_task_id, "
      "created_at, updated_at, last_pulled_at, first_seen_at, last_seen_at) VALUES(1, NULL, 'e1', 'corp-a', 't1', "
      "86399, 1, 1, 1, 1)",
      "INSERT INTO supervision_log_cache(id, source_park_node_id, source_enterprise_node_id, corp_id, source_task_id, "
      "created_at, updated_at, last_pulled_at, first_seen_at, last_seen_at) VALUES(2, '', 'e1', 'corp-a', 't2', "
      "86400, 1, 1, 1, 1)",
      // Before 1970 the day still rounds down.
      "INSERT INTO supervision_log_cache(id, source_park_node_id, source_enterprise_node_id, corp_id, source_task_id, "
      "created_at, updated_at, last_pulled_at, first_seen_at, last_seen_at) VALUES(3, 'p1', 'e1', 'corp-a', 't3', "
      "-1, 1, 1, 1, 1)",
      "INSERT INTO supervision_log_cache(id, source_park_node_id, source_enterprise_node_id, corp_id, source_task_id, "
      "created_at, updated_at, last_pulled_at, first_seen_at, last_seen_at) VALUES(4, 'p1', 'e1', 'corp-a', 't4', "
      "-86400, 1, 1, 1, 1)",
      kCacheCounts,
      "UPDATE supervision_log_cache SET created_at = 100 WHERE id = 3",
      "UPDATE supervision_log_cache SET updated_at = 100 WHERE id = 4",
      "UPDATE supervision_log_cache SET corp_id = 'corp-b' WHERE id = 2",
      "DELETE FROM supervision_log_cache WHERE id = 1",
      kCacheCounts}},
};

// A SQLite database with every trigger the database layer installs, and PostgreSQL's schema text in the
// fixture's database.
template <class Base>
class TwoEngines : public PostgresFixture<Base> {
protected:
    // The PostgreSQL side comes first, since the base may skip the test or fail. An ASSERT that
    // fails further down leaves only this function; GoogleTest then passes over the test body but
    // still calls TearDown, which must therefore cope with a half-built fixture.
    void SetUp() override
    {
        PostgresFixture<Base>::SetUp();
        // A fatal failure in the base's SetUp returns from that function alone, so it has to be
        // asked for here. The members are reached through this-> because the base class depends on
        // the template parameter.
        if (this->IsSkipped() || this->HasFatalFailure())
            return;
        // The name is an entry in Qt's process-wide list of connections. TearDown removes it, so
        // that the next test can add it again.
        sqlite = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("triggers-sqlite"));
        // An in-memory database lives only as long as its connection, so each test begins with an
        // empty one, and closing the connection midway would lose the schema.
        sqlite.setDatabaseName(QStringLiteral(":memory:"));
        ASSERT_TRUE(sqlite.open());
        // SQLite leaves foreign keys unenforced on a new connection, while PostgreSQL enforces
        // them. Without this, deleting a role or a task would not reach its dependent rows here,
        // and the sequences that delete a parent would differ.
        ASSERT_TRUE(QSqlQuery(sqlite).exec(QStringLiteral("PRAGMA foreign_keys = ON")));
        // Each exec on SQLite takes one statement, so the text is cut at semicolons. A semicolon
        // inside a literal or a comment of the file would be cut as well.
        QStringList statements = triggerTestSource("sql/zulvas.sql").split(QLatin1Char(';'));
        // An unreadable file gives empty text, which splits into a single empty piece and is
        // stopped here.
        ASSERT_GT(statements.size(), 100);
        // Appended after the split, so these are never cut: a SQLite trigger body contains
        // semicolons of its own and would not survive it. They also have to follow the file's
        // statements, because a trigger can only be created on a table that exists.
        statements += freshSchemaGuardStatements();
        for (const QString& piece : statements) {
            // What follows the last semicolon is often just a line break; as a statement of its
            // own it would be empty, so it is passed over.
            const QString statement = piece.trimmed();
            if (statement.isEmpty())
                continue;
            QSqlQuery q(sqlite);
            ASSERT_TRUE(q.exec(statement)) << q.lastError().text().toStdString() << "\n" << statement.toStdString();
        }
        QString err;
        // On SQLite the figures of the supervision log cache come from this call and not from the
        // schema file; kCacheCounts reads them.
        ASSERT_TRUE(applySupervisionCacheCounts(sqlite, &err)) << err.toStdString();

        postgresSchema = triggerTestSource("sql/zulvas-postgresql.sql");
        QSqlQuery q(this->pg);
        // The whole text goes to PostgreSQL in one call. Cutting it at semicolons as above would
        // break the function bodies between their dollar quotes.
        ASSERT_TRUE(q.exec(postgresSchema)) << q.lastError().text().toStdString();
    }

    void TearDown() override
    {
        // The handle is invalid when SetUp stopped before adding the connection. Otherwise the
        // order matters: the member has to let go of the connection before removeDatabase, or Qt
        // warns that it is still in use.
        if (sqlite.isValid()) {
            sqlite.close();
            sqlite = QSqlDatabase();
            QSqlDatabase::removeDatabase(QStringLiteral("triggers-sqlite"));
        }
        PostgresFixture<Base>::TearDown();
    }

    // Collects the first column as a set, so the order of the rows is of no account and equal
    // names count once. A failed query is recorded as a test failure and gives an empty set; the
    // caller carries on.
    static std::set<std::string> names(QSqlDatabase& db, const char* sql)
    {
        std::set<std::string> out;
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(QString::fromLatin1(sql))) << q.lastError().text().toStdString();
        while (q.next())
            out.insert(q.value(0).toString().toStdString());
        return out;
    }
    std::set<std::string> sqliteTriggers()
    {
        return names(sqlite, "SELECT name FROM sqlite_master WHERE type = 'trigger'");
    }
    std::set<std::string> postgresTriggers()
    {
        // Leaves out the triggers PostgreSQL makes by itself to enforce foreign keys, which have
        // no counterpart in SQLite's list. PostgreSQL needs a trigger name to be unique only
        // within its table, so the same name on two tables would appear once in the set.
        return names(this->pg, "SELECT tgname FROM pg_trigger WHERE NOT tgisinternal");
    }

    // Stays invalid until SetUp adds the connection, which is how TearDown knows whether there is
    // anything to take down.
    QSqlDatabase sqlite;
    QString postgresSchema;
};

using TriggerFamily = TwoEngines<::testing::TestWithParam<TriggerCase>>;

// Runs once for each entry of kCases. No expected outcome is written out: SQLite's transcript
// serves as the expected one and PostgreSQL's is held against it.
TEST_P(TriggerFamily, SameOutcomesAndRowsOnBothEngines)
{
    std::vector<const char*> statements = kTenantsAndUsers;
    // The numbers in failure messages count the shared statements too: 0 to 3 are the two tenants
    // and two users, and 4 is the family's first statement.
    statements.insert(statements.end(), GetParam().statements.begin(), GetParam().statements.end());
    const Transcript onSqlite = runSequence(sqlite, statements);
    const Transcript onPostgresql = runSequence(pg, statements);
    // Fatal, because the loop below uses one index for both transcripts.
    ASSERT_EQ(onSqlite.lines.size(), onPostgresql.lines.size());
    for (size_t i = 0; i < onSqlite.lines.size(); ++i) {
        EXPECT_EQ(onPostgresql.lines[i], onSqlite.lines[i]) << "statement " << i;
        // Only refusals with a known word are allowed. The arrow is part of the search, so SQL
        // that merely mentions a column such as failed_login_count does not match. Looking at
        // SQLite's line is enough, since PostgreSQL's has to equal it.
        EXPECT_EQ(onSqlite.lines[i].find("-> failed:"), std::string::npos) << onSqlite.lines[i];
    }
    // Without a row read, the sequence would compare little more than "done" with "done". SQLite's
    // count stands for both, as the lines with the rows have been compared already.
    EXPECT_GT(onSqlite.rowsRead, 0) << "the sequence reads nothing";
}

// The family ends the test's name, as in
// Triggers/TriggerFamily.SameOutcomesAndRowsOnBothEngines/Identity, so one family can be run with
// a filter.
INSTANTIATE_TEST_SUITE_P(Triggers, TriggerFamily, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TriggerCase>& info) { return info.param.family; });

using TriggerSchema = TwoEngines<::testing::Test>;

TEST_F(TriggerSchema, BothEnginesNameTheSameTriggers)
{
    // This local set hides the fixture's connection of the same name for the rest of the test;
    // sqliteTriggers() itself still reads through the connection.
    const std::set<std::string> sqlite = sqliteTriggers();
    // A lower bound, so that two empty or badly shortened lists cannot pass as equal.
    EXPECT_GT(sqlite.size(), 250u);
    EXPECT_EQ(postgresTriggers(), sqlite);
}

// The start-up check of a PostgreSQL node over a database that lost a trigger of each kind and had a function body
// changed: all come back, and the supervision log cache's figures are counted from the rows written while their
// trigger was missing.
class TriggerRestore : public PostgresFixture<> {
protected:
    void SetUp() override
    {
        PostgresFixture<>::SetUp();
        // The override is static and so outlives this fixture object; TearDown has to clear it, or
        // later tests in the same process would go on using this path.
        VyrnDb::setSchemaFileOverride(QStringLiteral(ZULVAS_SOURCE_DIR "/sql/zulvas.sql"));
    }
    void TearDown() override
    {
        // VyrnDb's connections on this thread are let go before the base ends the fixture:
        // PostgreSQL does not drop a database that still has sessions, unless forced.
        VyrnDb::releaseThreadConnections();
        VyrnDb::setSchemaFileOverride(QString());
        PostgresFixture<>::TearDown();
    }
};

// Builds the schema through VyrnDb, damages it over the fixture's own connection, lets a second
// VyrnDb check it, then tests both that the triggers exist and that they work.
TEST_F(TriggerRestore, TheStartUpCheckPutsBackWhatWasLost)
{
    VyrnConfig config;
    config.nodeId = QStringLiteral("node-a");
    config.tenant.mode = QStringLiteral("single");
    config.tenant.corpId = QStringLiteral("corp-a");
    config.auth.passwordPepper = QByteArrayLiteral("pepper-for-tests");
    config.database.engine = QStringLiteral("postgresql");
    // Points VyrnDb at the database that pg has open, so the damage done through q below is what
    // the check finds.
    config.database.postgresql.connection = cluster().connectionString(databaseName());
    QString err;
    {
        // The scope ends this object before the damage begins. The check further down uses a new
        // one with the same configuration, as a restarted node would.
        VyrnDb db(config);
        ASSERT_TRUE(db.initFreshSchema(&err)) << err.toStdString();
    }
    // One query object serves the lambda and the checks. Each exec discards the previous result,
    // so values have to be read before the next statement runs.
    QSqlQuery q(pg);
    const auto exec = [&q](const char* sql) { EXPECT_TRUE(q.exec(QString::fromLatin1(sql))) << sql; };
    // One trigger of each kind goes: a tenant guard, a seed of default rows and a counter of the
    // log cache.
    exec("DROP TRIGGER trg_task_tenant_match_ins ON task");
    exec("DROP TRIGGER trg_tenant_storage_policy_seed ON tenant_corp");
    exec("DROP TRIGGER trg_supervision_log_cache_count_ins ON supervision_log_cache");
    // The triggers that call this function keep their names and stay in place, but now let every
    // row through. A check that only compared trigger names would not see the change.
    exec("CREATE OR REPLACE FUNCTION guard_tenant_match() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RETURN NEW; "
         "END $$");
    // Written while the counting trigger is gone, so no figure is made for this row. Putting the
    // trigger back would not add one either; the figures have to be counted anew.
    exec("INSERT INTO supervision_log_cache(source_enterprise_node_id, corp_id, source_task_id, created_at, "
         "updated_at, last_pulled_at, first_seen_at, last_seen_at) VALUES('e1', 'corp-a', 't1', 86400, 1, 1, 1, 1)");
    {
        VyrnDb db(config);
        // The call under test: it has to succeed and also to repair, which the queries below
        // confirm.
        ASSERT_TRUE(db.checkSchemaCurrent(&err)) << err.toStdString();
    }

    ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM pg_trigger WHERE tgname IN ('trg_task_tenant_match_ins', "
                                      "'trg_tenant_storage_policy_seed', 'trg_supervision_log_cache_count_ins')")) &&
                q.next());
    EXPECT_EQ(q.value(0).toInt(), 3);
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT day, row_count FROM supervision_log_cache_count")) && q.next());
    // created_at was 86400, and 86400 / 86400 gives day 1. The count of 1 below is the row
    // inserted while the trigger was missing.
    EXPECT_EQ(q.value(0).toLongLong(), 1);
    EXPECT_EQ(q.value(1).toLongLong(), 1);
    // The match guard refuses again with the file's body.
    ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                                      "VALUES(900, 'corp-x', 'x', 0, 1, 1)")));
    // Tenant 900 belongs to corp-x but the row names corp-a. With the replaced function body this
    // insert would go through.
    EXPECT_FALSE(q.exec(QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, created_at, updated_at) "
                                       "VALUES('t', 'corp-a', 900, 1, 1)")));
    // The refusal has to carry the guard's own word, since the insert could also fail for an
    // unrelated reason.
    EXPECT_TRUE(q.lastError().text().contains(QLatin1String("tenant_id_corp_mismatch")))
        << q.lastError().text().toStdString();
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM tenant_storage_policy WHERE tenant_id = 900")) && q.next());
    // Tenant 900 was added after the repair, so exactly one policy row shows that the restored
    // seed trigger fires, and fires once.
    EXPECT_EQ(q.value(0).toInt(), 1);
}

}  // namespace

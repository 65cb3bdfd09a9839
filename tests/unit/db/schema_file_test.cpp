// Checks the base schema file on its own: it is cut at every semicolon and
// run piece by piece into a fresh SQLite database, exactly the way database
// initialisation feeds it to the driver, and the result must hold every table,
// key and default that the seeders, the tenant triggers and the services
// depend on.

#include "zulvas_test_paths.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariant>

#include <iterator>
#include <string>
#include <vector>

namespace {

// ZULVAS_SOURCE_DIR has to be a string literal, because it is joined to the path as an adjacent
// literal at compile time. The schema is therefore read from below that directory, not from the
// test's working directory.
QString schemaPath() { return QStringLiteral(ZULVAS_SOURCE_DIR "/sql/zulvas.sql"); }

// Same cutting rule as initialisation: split at every ";", trim, drop empties.
QStringList schemaStatements()
{
    QFile f(schemaPath());
    // A file that cannot be opened gives an empty list rather than an error. SetUp turns that list
    // into a failure, so no test runs against a schema that was never read.
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    const QString text = QString::fromUtf8(f.readAll());
    QStringList out;
    // The cut knows nothing of SQL quoting or comments, so a semicolon inside a string literal or
    // a comment in the file would tear a statement in two. For example "A; B;" plus a final line
    // break is cut into "A", " B" and the line break: trimming gives "A" and "B", and the blank
    // last piece is dropped. A comment in front of a statement stays part of its piece.
    for (const QString &piece : text.split(QLatin1Char(';'))) {
        const QString s = piece.trimmed();
        if (!s.isEmpty())
            out << s;
    }
    return out;
}

// QString has no stream operator for standard streams, so text that goes into a gtest message is
// converted first.
std::string str(const QString &s) { return s.toStdString(); }

// Every test gets its own empty in-memory database, reached through a uniquely named Qt
// connection. SetUp opens it and loads the statements but does not run them, so a test that needs
// the tables calls applyFile() itself. The fixture keeps the connection's name and not a
// QSqlDatabase member, because a handle still alive when the connection is removed makes Qt warn
// that it is in use.
class SchemaFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt's connection names are shared by the whole process, and adding a connection under a
        // name already taken replaces the old one. The UUID keeps the fixtures' connections apart.
        name_ = QStringLiteral("schema-test-") + QUuid::createUuid().toString(QUuid::Id128);
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
            // An in-memory SQLite database belongs to the one connection that opened it and
            // vanishes when that connection closes. Nothing is left on disk, and closing and
            // reopening the connection gives an empty database again.
            db.setDatabaseName(QStringLiteral(":memory:"));
            ASSERT_TRUE(db.open()) << str(db.lastError().text());
        }
        ASSERT_EQ(exec(QStringLiteral("PRAGMA foreign_keys=ON")), QString());
        statements_ = schemaStatements();
        // Without this check an unreadable file would make the loops over the statements run zero
        // times, and a test such as the one on statement heads would pass without looking at
        // anything.
        ASSERT_FALSE(statements_.isEmpty()) << "cannot read " << str(schemaPath());
    }

    // Gtest calls this even after a fatal failure in SetUp, so the connection may be missing or
    // never have been opened.
    void TearDown() override
    {
        {
            // The inner block ends the life of this handle before removeDatabase() is called,
            // which Qt requires. Passing false fetches the connection without opening it.
            QSqlDatabase db = QSqlDatabase::database(name_, false);
            if (db.isValid())
                db.close();
        }
        QSqlDatabase::removeDatabase(name_);
    }

    // Handles returned here are copies that share one underlying connection, so opening or closing
    // through one of them affects all. The false argument stops Qt from quietly reopening a closed
    // connection, which would hide that the in-memory content is gone.
    QSqlDatabase db() const { return QSqlDatabase::database(name_, false); }

    // Returns the driver's error text, empty on success.
    QString exec(const QString &sql)
    {
        // The query lives only for this call, so its statement is released before the next one
        // runs and cannot hold a lock on a table that a later statement changes.
        QSqlQuery q(db());
        if (!q.exec(sql))
            return q.lastError().text();
        return {};
    }

    // Runs the whole file; the failure names the statement like the loader does.
    QString applyFile(bool createTablesOnly = false)
    {
        // Statements run in file order, since an index or a seed row needs its table to exist
        // already. The run stops at the first failure and reports the zero-based index, the
        // driver's error and up to 240 characters of the statement, so a failure in the third
        // piece starts with "2:".
        for (int i = 0; i < statements_.size(); ++i) {
            const QString &s = statements_.at(i);
            // Only the beginning of the piece is compared, so "CREATE TABLE IF NOT EXISTS" passes
            // while indexes and seed rows are skipped. A piece that opened with an SQL comment
            // would be skipped as well.
            if (createTablesOnly && !s.startsWith(QLatin1String("CREATE TABLE"), Qt::CaseInsensitive))
                continue;
            const QString err = exec(s);
            if (!err.isEmpty())
                return QStringLiteral("%1:%2:%3").arg(i).arg(err, s.simplified().left(240));
        }
        return {};
    }

    // Reads the first column of the first row and ignores any others. A query that fails or
    // returns no row records a non-fatal failure and yields -1, which matches none of the counts
    // the tests expect, so the test goes on and reports the rest. An SQL NULL comes back as 0.
    qint64 scalar(const QString &sql)
    {
        QSqlQuery q(db());
        if (!q.exec(sql) || !q.next()) {
            ADD_FAILURE() << "query failed: " << str(sql) << " " << str(q.lastError().text());
            return -1;
        }
        return q.value(0).toLongLong();
    }

    // SQLite's internal tables, such as sqlite_sequence, are left out because they depend on the
    // engine and not on the schema file. In LIKE the underscore stands for any one character, so
    // the pattern hides each name that begins with "sqlite" and has at least one character more.
    QSet<QString> tableNames()
    {
        QSet<QString> out;
        QSqlQuery q(db());
        q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"));
        while (q.next())
            out.insert(q.value(0).toString());
        return out;
    }

    struct Column {
        QString name;
        QString type;
        bool notNull = false;
        // The default as the SQL text of its expression, not as a value: an empty-string default
        // arrives as two quote characters, and a column without a default gives a null variant.
        QVariant defaultValue;
        // Zero for a column outside the primary key, otherwise its position in the key counted
        // from one. A value of 1 alone does not prove a single-column key, because the first
        // column of a composite key has it too.
        int pk = 0;
    };

    std::vector<Column> columns(const QString &table)
    {
        std::vector<Column> out;
        QSqlQuery q(db());
        q.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table));
        while (q.next())
            out.push_back({q.value(1).toString(), q.value(2).toString(), q.value(3).toInt() != 0, q.value(4),
                           q.value(5).toInt()});
        return out;
    }

    // The names come in the order the table declares them, which the check of trailing columns
    // relies on.
    QStringList columnNames(const QString &table)
    {
        QStringList out;
        for (const Column &c : columns(table))
            out << c.name;
        return out;
    }

    // Everything that describes the database's content, for before/after comparisons.
    QStringList snapshot()
    {
        // The first part lists each table and index with its SQL. SQLite stores no SQL for the
        // indexes it makes itself for UNIQUE and PRIMARY KEY, hence the COALESCE. Both queries are
        // ordered, so two snapshots of an unchanged database are equal element by element.
        QStringList out;
        QSqlQuery q(db());
        q.exec(QStringLiteral("SELECT type, name, tbl_name, COALESCE(sql,'') FROM sqlite_master ORDER BY type, name"));
        while (q.next())
            out << QStringList{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), q.value(3).toString()}
                       .join(QLatin1Char('|'));
        QSqlQuery p(db());
        // The rowid and created_at are included so that a second run which replaced a seed row,
        // instead of leaving it alone, can be told from one that changed nothing even when the
        // visible texts are the same.
        p.exec(QStringLiteral("SELECT rowid, permission_key, name, category, description, assignable_scope, "
                              "deployment_mode, created_at FROM permission ORDER BY rowid"));
        while (p.next()) {
            QStringList row;
            // The bound is the number of columns selected above, from rowid to created_at; the two
            // have to change together.
            for (int i = 0; i < 8; ++i)
                row << p.value(i).toString();
            out << row.join(QLatin1Char('|'));
        }
        return out;
    }

    QString name_;
    // The pieces of the schema file in file order. Their index is the statement number shown in
    // failure messages.
    QStringList statements_;
};

// The tables that tenant-scope triggers guard; each needs corp_id TEXT and tenant_id INTEGER.
const char *const kTenantScopedTables[] = {
    "app_user", "auth_session", "task", "task_recipient", "tenant_node_visibility", "filing_record", "audit_event",
    "directory_contact", "account_policy", "auth_captcha_challenge", "access_policy", "route_policy",
    "rate_limit_policy", "outbound_draft", "file_outbound_policy", "file_extract_grant", "file_library",
    "file_archive_relation", "file_archive_policy", "file_archive_record", "audit_retention_policy",
    "audit_export_job", "log_export_job", "rate_limit_runtime", "approval_request", "approval_policy",
    "project_workspace", "project_workspace_member", "project_workspace_resource", "org_department",
    "user_org_profile", "auth_mfa_challenge", "auth_mfa_rate_limit", "auth_mfa_enrollment", "auth_provider_config",
    "auth_external_state", "user_notification_cursor", "prepared_file_artifact", "file_download_operation",
    "approval_material", "content_object", "content_artifact", "content_reference", "processing_lease",
    "storage_reservation", "account_storage_policy", "account_content_holding", "account_storage_reservation",
    "object_storage_recipient", "object_storage_recipient_secret", "object_delivery_job", "tenant_storage_policy",
    "task_user_visibility", "maintenance_cleanup_plan", "storage_inventory_scan", "storage_inventory_entry",
    "account_provenance",
};

// The tables are looked up one by one, and a table in the schema but not in this list does not
// fail the test. A new table is guarded by name only once it is added here.
const char *const kExpectedTables[] = {
    "schema_version", "tenant_corp", "app_user", "platform_account", "auth_session", "platform_session",
    "account_policy", "auth_captcha_challenge", "auth_mfa_challenge", "auth_mfa_rate_limit", "auth_mfa_enrollment",
    "auth_provider_config", "auth_external_state", "permission", "role", "role_permission", "user_role",
    "org_department", "user_org_profile", "directory_contact", "node_peer", "tenant_node_visibility", "task",
    "task_display_seq", "task_file", "task_file_chunk_hash", "task_file_crypto", "task_recipient",
    "task_user_visibility", "task_event", "xfer_diagnostic", "outbound_draft", "task_security_processing",
    "file_security_processing_plan", "file_security_processing_plan_stage", "antivirus_scan_record", "backend_job",
    "prepared_file_artifact", "file_download_operation", "approval_request", "approval_node", "approval_step",
    "approval_node_department", "approval_cc_recipient", "approval_dynamic_action", "approval_event",
    "approval_material", "approval_workflow_policy", "approval_policy", "file_library", "file_library_event",
    "file_outbound_policy", "file_extract_grant", "file_extract_download_usage", "filing_record",
    "project_workspace", "project_workspace_member", "project_workspace_resource", "user_notification_cursor",
    "file_archive_policy", "file_archive_record", "file_archive_relation", "file_cache_retention_policy",
    "audit_event", "audit_retention_policy", "audit_legal_hold", "audit_retention_run", "audit_retention_cursor",
    "audit_export_job", "log_export_job", "audit_alert_policy", "audit_alert_event", "audit_alert_state",
    "audit_alert_cursor", "access_policy", "route_policy", "rate_limit_policy", "rate_limit_runtime",
    "rate_limit_bucket", "rate_limit_schedule", "rate_limit_transfer_lease", "rate_limit_transfer_reservation",
    "storage_volume_state", "storage_reservation", "tenant_storage_policy", "account_storage_policy",
    "account_content_holding", "account_storage_reservation", "content_object", "content_artifact",
    "content_reference", "processing_lease", "maintenance_cleanup_run", "maintenance_scan_cursor",
    "maintenance_cleanup_item", "maintenance_cleanup_plan", "maintenance_cleanup_plan_item",
    "storage_inventory_scan", "storage_inventory_entry", "object_storage_recipient",
    "object_storage_recipient_secret", "object_delivery_job", "object_delivery_file", "object_delivery_part",
    "tenant_module_capability", "module_provider_config", "module_health_record", "module_audit_event",
    "supervision_node", "supervision_sync_status", "supervision_log_cache", "supervision_log_file_cache",
    "account_provenance",
};

TEST_F(SchemaFileTest, EveryPieceIsAnIdempotentCreateOrInsertWithoutTriggers)
{
    // The IF NOT EXISTS and OR IGNORE forms are what let the file run again on a filled database.
    // The pattern is case-sensitive, anchored at the start and expects single spaces, so a piece
    // that begins with a comment, or a plain CREATE TABLE, is reported.
    static const QRegularExpression head(QStringLiteral(
        "^(CREATE TABLE IF NOT EXISTS|CREATE INDEX IF NOT EXISTS|CREATE UNIQUE INDEX IF NOT EXISTS|INSERT OR IGNORE INTO) "));
    // A trigger body contains semicolons of its own, so cutting at every semicolon would break it
    // into invalid pieces. This pattern is not anchored and accepts any white space between the
    // words, so it also finds a trigger in the middle of a piece.
    static const QRegularExpression createTrigger(QStringLiteral("\\bCREATE\\s+(TEMP\\s+|TEMPORARY\\s+)?TRIGGER\\b"),
                                                  QRegularExpression::CaseInsensitiveOption);
    for (int i = 0; i < statements_.size(); ++i) {
        // The checks in this loop are non-fatal, so one run lists every offending statement.
        const QString &s = statements_.at(i);
        EXPECT_TRUE(head.match(s).hasMatch()) << "statement " << i << " starts with: " << str(s.left(60));
        EXPECT_FALSE(s.contains(createTrigger)) << "statement " << i;
    }
}

TEST_F(SchemaFileTest, ExecutesCleanlyAndASecondRunChangesNothing)
{
    ASSERT_EQ(applyFile(), QString());
    const QStringList first = snapshot();
    // The second run meets tables, indexes and seed rows that already exist. It must neither raise
    // an error nor alter what the snapshot holds.
    ASSERT_EQ(applyFile(), QString());
    EXPECT_EQ(snapshot(), first);
    QSqlQuery q(db());
    ASSERT_TRUE(q.exec(QStringLiteral("PRAGMA foreign_key_check")));
    EXPECT_FALSE(q.next()) << "foreign key violation in " << str(q.value(0).toString());
}

TEST_F(SchemaFileTest, CreateTablesOnlyPassBuildsEveryTable)
{
    // The upgrade step that runs only the CREATE TABLE statements must still
    // end up with every table, so no table may hide behind another head.
    ASSERT_EQ(applyFile(true), QString());
    const QSet<QString> tablesOnly = tableNames();
    // Closing discards the in-memory database, so the full run below starts from nothing. Run on
    // top of the first pass, it would add to the tables already there and the two sets could not
    // be told apart.
    QSqlDatabase::database(name_, false).close();
    ASSERT_TRUE(db().open());
    ASSERT_EQ(applyFile(), QString());
    EXPECT_EQ(tablesOnly, tableNames());
}

TEST_F(SchemaFileTest, HoldsEveryTableOfTheDataModel)
{
    ASSERT_EQ(applyFile(), QString());
    const QSet<QString> tables = tableNames();
    // A floor that does not depend on the list: it still fails if tables are dropped from the
    // schema and from kExpectedTables together.
    EXPECT_GE(tables.size(), 100);
    for (const char *t : kExpectedTables)
        EXPECT_TRUE(tables.contains(QString::fromLatin1(t))) << "missing table " << t;
    for (const char *gone : {"node_trust", "object_storage_backend", "role_v80_map", "file_library_v71"})
        EXPECT_FALSE(tables.contains(QString::fromLatin1(gone))) << gone << " belongs to an old schema";
}

TEST_F(SchemaFileTest, TenantScopedTablesCarryBothTenantKeys)
{
    ASSERT_EQ(applyFile(), QString());
    for (const char *t : kTenantScopedTables) {
        const std::vector<Column> cols = columns(QString::fromLatin1(t));
        ASSERT_FALSE(cols.empty()) << "missing table " << t;
        // Both stay empty when the column is absent, so a missing column fails the same comparison
        // as a wrongly typed one.
        QString corpType, tenantType;
        for (const Column &c : cols) {
            if (c.name == QLatin1String("corp_id"))
                corpType = c.type;
            if (c.name == QLatin1String("tenant_id"))
                tenantType = c.type;
        }
        // The declared type is compared as text, not by SQLite's looser type affinity. A tenant_id
        // declared BIGINT would store the same integers but fail here.
        EXPECT_EQ(corpType, QStringLiteral("TEXT")) << t;
        EXPECT_EQ(tenantType, QStringLiteral("INTEGER")) << t;
    }
    // In this table the tenant's number is its own id column and not a tenant_id, so it is checked
    // apart from the list above.
    const QStringList tenantCols = columnNames(QStringLiteral("tenant_corp"));
    for (const char *c : {"id", "corp_id", "status"})
        EXPECT_TRUE(tenantCols.contains(QString::fromLatin1(c))) << c;
}

// SQLite resolves the column names when it creates an index, so a column missing from the base
// tables shows up as an error text. If the schema file has already created an index of the same
// name, IF NOT EXISTS turns the statement into a no-op.
TEST_F(SchemaFileTest, GuardIndexesFindTheirColumns)
{
    ASSERT_EQ(applyFile(), QString());
    const char *const guardIndexes[] = {
        "CREATE INDEX IF NOT EXISTS idx_task_storage_wait ON task(status, storage_next_retry_at, storage_wait_deadline_at)",
        "CREATE INDEX IF NOT EXISTS idx_task_file_retention ON task_file(status, expires_at, last_chunk_activity_at, id)",
        "CREATE INDEX IF NOT EXISTS idx_task_file_content_object ON task_file(content_object_id)",
        "CREATE INDEX IF NOT EXISTS idx_file_library_content_object ON file_library(content_object_id)",
        "CREATE INDEX IF NOT EXISTS idx_approval_material_retention ON approval_material(material_kind, "
        "material_expires_at, content_cleared_at, legal_hold)",
    };
    for (const char *sql : guardIndexes)
        EXPECT_EQ(exec(QString::fromLatin1(sql)), QString()) << sql;
}

TEST_F(SchemaFileTest, EveryForeignKeyPointsAtAUniqueParentKey)
{
    // A reference to a missing table or to a column without a unique key only
    // fails later, at the first write, with "foreign key mismatch".
    ASSERT_EQ(applyFile(), QString());
    const QSet<QString> tables = tableNames();
    for (const QString &table : tables) {
        QSqlQuery fk(db());
        ASSERT_TRUE(fk.exec(QStringLiteral("PRAGMA foreign_key_list(%1)").arg(table)));
        while (fk.next()) {
            const QString parent = fk.value(2).toString();
            // SQLite reports NULL here when a REFERENCES clause names only the table. The empty
            // name then matches no column and the check fails, so the schema has to spell out the
            // parent column.
            const QString parentCol = fk.value(4).toString();
            ASSERT_TRUE(tables.contains(parent)) << str(table) << " references missing " << str(parent);
            bool unique = false;
            // A column declared INTEGER PRIMARY KEY has no entry in the index list, so the primary
            // key is examined first. The count excludes composite keys: with PRIMARY KEY(a, b),
            // column a has pk 1 but the count is 2, and a alone is not unique.
            for (const Column &c : columns(parent))
                if (c.name == parentCol && c.pk == 1 && scalar(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('%1') WHERE pk>0").arg(parent)) == 1)
                    unique = true;
            QSqlQuery idx(db());
            // Partial indexes are left out because SQLite does not accept them as a parent key.
            // The column name unique is quoted since it is also an SQL keyword.
            idx.exec(QStringLiteral("SELECT name FROM pragma_index_list('%1') WHERE \"unique\"=1 AND partial=0").arg(parent));
            while (!unique && idx.next()) {
                const QString name = idx.value(0).toString();
                // The index must have exactly one column, and that column must be the parent one.
                // An index over two columns counts 2 and is passed over, as it says nothing about
                // either column alone.
                if (scalar(QStringLiteral("SELECT COUNT(*) FROM pragma_index_info('%1')").arg(name)) == 1
                    && scalar(QStringLiteral("SELECT COUNT(*) FROM pragma_index_info('%1') WHERE name='%2'").arg(name, parentCol)) == 1)
                    unique = true;
            }
            EXPECT_TRUE(unique) << str(table) << " -> " << str(parent) << "(" << str(parentCol) << ") is not a unique key";
        }
    }
}

// One row of the parameter table: inserts to run on a fresh schema, then a query whose single
// number shows which rows survived. The name becomes part of the gtest name, so it has to be
// unique and made of letters, digits and underscores.
struct UniquenessCase {
    const char *name;
    // The node_peer case is the exception to IGNORE: a plain INSERT followed by an upsert that
    // names only some columns in its UPDATE part.
    std::vector<const char *> inserts; // each run once, in order, all with INSERT OR IGNORE
    // Some queries pack several facts into one number. For schema_version, applied_at * 10 +
    // COUNT(*) is 1 * 10 + 1 = 11; a replaced row would give 21. For node_peer, 100 + 10 + 1 = 111
    // means one row with overseas and created_at both still 1; overwriting overseas with 0 would
    // give 101, and taking the new created_at would give 112.
    const char *countSql;
    qint64 expected;
};

// SchemaFileTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class SchemaUniquenessTest : public SchemaFileTest, public ::testing::WithParamInterface<UniquenessCase> {};

TEST_P(SchemaUniquenessTest, DuplicateRowsAreIgnored)
{
    ASSERT_EQ(applyFile(), QString());
    // The cases refer to these rows by number: tenants 1 and 2, user 1 and content object 1. They
    // depend on the rows being the first in fresh tables and on c1 going in before c2.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO tenant_corp(corp_id,name,status,created_at,updated_at) VALUES('c1','c1',0,1,1)")), QString());
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO tenant_corp(corp_id,name,status,created_at,updated_at) VALUES('c2','c2',0,1,1)")), QString());
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO app_user(corp_id,tenant_id,username,created_at,updated_at) VALUES('c1',1,'u1',1,1)")), QString());
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO content_object(object_id,corp_id,tenant_id,origin_kind,origin_key,created_at,updated_at) VALUES('o1','c1',1,'task_file','1',1,1)")), QString());
    const UniquenessCase &c = GetParam();
    for (const char *sql : c.inserts)
        ASSERT_EQ(exec(QString::fromUtf8(sql)), QString()) << sql;
    EXPECT_EQ(scalar(QString::fromLatin1(c.countSql)), c.expected);
}

// Both tenant columns are NULL, and an ordinary SQLite UNIQUE constraint treats NULLs as different
// from each other. The case that sends three keys twice and expects 3 rows from 6 inserts
// therefore needs a key that also holds for rows without a tenant.
#define BUILTIN_ROLE(key, scope) \
    "INSERT OR IGNORE INTO role(role_key,name,scope,corp_id,tenant_id,builtin,status,created_at,updated_at) " \
    "VALUES('" key "','n','" scope "',NULL,NULL,1,0,1,1)"
// The tenant is pasted as a bare number and the corp as quoted text. In the case that uses it, the
// builtin "user", tenant 1's "user" and tenant 2's "user" remain, and the repeated row for tenant
// 1 is dropped, which leaves 3.
#define TENANT_ROLE(key, tenant, corp) \
    "INSERT OR IGNORE INTO role(role_key,name,scope,corp_id,tenant_id,builtin,status,created_at,updated_at) " \
    "VALUES('" key "','n','tenant','" corp "'," tenant ",0,0,1,1)"
// The tenant number is fixed at 1 even for c2, so corp_id alone sets that row apart. Of the four
// inserts in the case, the second repeats the first, while the third differs in sensitivity and
// the fourth in corp, which leaves 3.
#define RETENTION(corp, cat, sev, sens) \
    "INSERT OR IGNORE INTO audit_retention_policy(corp_id,tenant_id,category,severity,sensitivity_level," \
    "retention_days,legal_hold,updated_at) VALUES('" corp "',1,'" cat "','" sev "','" sens "',365,0,1)"
// The statement is left open: the caller appends the path's value, two timestamps and the closing
// bracket. One of rel and ext holds a comma and a column name, and the other is empty so that its
// column takes its default. With ",relative_path" and an ending of ",'task/x/final',1,1)" the
// eight columns get eight values.
#define ARTIFACT(id, rel, ext) \
    "INSERT OR IGNORE INTO content_artifact(artifact_id,content_object_id,corp_id,tenant_id,artifact_type" rel ext \
    ",created_at,updated_at) VALUES('" id "',1,'c1',1,'final'"

// Each case starts on its own fresh database. Where a key contains a nullable column the numbers
// matter: xfer_diagnostic gets two rows for task 7 with a NULL file and two with file 3, and must
// end with 2, while a plain UNIQUE pair would keep both NULL rows and give 3. The
// tenant_storage_policy query filters on the default quota, so it shows that the first row stayed
// and that the later quota of 5 was not taken over.
const UniquenessCase kUniquenessCases[] = {
    {"builtin_roles_seeded_twice",
     {BUILTIN_ROLE("user", "builtin"), BUILTIN_ROLE("system_admin", "platform"), BUILTIN_ROLE("auditor", "builtin"),
      BUILTIN_ROLE("user", "builtin"), BUILTIN_ROLE("system_admin", "platform"), BUILTIN_ROLE("auditor", "builtin")},
     "SELECT COUNT(*) FROM role",
     3},
    {"tenant_roles_unique_per_tenant_and_may_reuse_builtin_keys",
     {BUILTIN_ROLE("user", "builtin"), TENANT_ROLE("user", "1", "c1"), TENANT_ROLE("user", "2", "c2"),
      TENANT_ROLE("user", "1", "c1")},
     "SELECT COUNT(*) FROM role",
     3},
    {"role_permission_pair",
     {BUILTIN_ROLE("user", "builtin"),
      "INSERT OR IGNORE INTO role_permission(role_id,permission_key) SELECT id,'object-storage-recipient:send' FROM role WHERE role_key='user' AND scope='builtin'",
      "INSERT OR IGNORE INTO role_permission(role_id,permission_key) SELECT id,'object-storage-recipient:send' FROM role WHERE role_key='user' AND scope='builtin'"},
     "SELECT COUNT(*) FROM role_permission",
     1},
    {"audit_retention_policy_key",
     {RETENTION("c1", "system", "*", "*"), RETENTION("c1", "system", "*", "*"), RETENTION("c1", "system", "*", "normal"),
      RETENTION("c2", "system", "*", "*")},
     "SELECT COUNT(*) FROM audit_retention_policy",
     3},
    {"account_policy_one_per_corp",
     {"INSERT OR IGNORE INTO account_policy(corp_id,tenant_id,updated_at) VALUES('c1',1,1)",
      "INSERT OR IGNORE INTO account_policy(corp_id,tenant_id,updated_at) VALUES('c1',1,2)"},
     "SELECT COUNT(*) FROM account_policy",
     1},
    {"audit_alert_policy_per_tenant_and_rule",
     {"INSERT OR IGNORE INTO audit_alert_policy(corp_id,tenant_id,rule_key,cooldown_seconds,created_at,updated_at) VALUES('c1',1,'repeated_operation',600,1,1)",
      "INSERT OR IGNORE INTO audit_alert_policy(corp_id,tenant_id,rule_key,cooldown_seconds,created_at,updated_at) VALUES('c1',1,'repeated_operation',600,1,1)",
      "INSERT OR IGNORE INTO audit_alert_policy(corp_id,tenant_id,rule_key,cooldown_seconds,created_at,updated_at) VALUES('c1',1,'login_origin_changed',86400,1,1)"},
     "SELECT COUNT(*) FROM audit_alert_policy",
     2},
    {"audit_alert_cursor_worker_key",
     {"INSERT OR IGNORE INTO audit_alert_cursor(worker_key,last_audit_event_id,updated_at) VALUES('audit-alert-v1',0,1)",
      "INSERT OR IGNORE INTO audit_alert_cursor(worker_key,last_audit_event_id,updated_at) VALUES('audit-alert-v1',0,2)"},
     "SELECT COUNT(*) FROM audit_alert_cursor",
     1},
    {"tenant_module_capability_per_tenant_and_module",
     {"INSERT OR IGNORE INTO tenant_module_capability(corp_id,tenant_id,module_key,created_at,updated_at) VALUES('c1',1,'archive',1,1)",
      "INSERT OR IGNORE INTO tenant_module_capability(corp_id,tenant_id,module_key,created_at,updated_at) VALUES('c1',1,'archive',1,1)"},
     "SELECT COUNT(*) FROM tenant_module_capability",
     1},
    {"tenant_storage_policy_one_per_tenant",
     {"INSERT OR IGNORE INTO tenant_storage_policy(corp_id,tenant_id,created_at,updated_at) VALUES('c1',1,1,1)",
      "INSERT OR IGNORE INTO tenant_storage_policy(corp_id,tenant_id,quota_bytes,created_at,updated_at) VALUES('c1',1,5,1,1)"},
     "SELECT COUNT(*) FROM tenant_storage_policy WHERE quota_bytes=1073741824",
     1},
    {"account_storage_policy_per_user",
     {"INSERT OR IGNORE INTO account_storage_policy(corp_id,tenant_id,user_id,created_at,updated_at) VALUES('c1',1,1,1,1)",
      "INSERT OR IGNORE INTO account_storage_policy(corp_id,tenant_id,user_id,created_at,updated_at) VALUES('c1',1,1,1,1)"},
     "SELECT COUNT(*) FROM account_storage_policy",
     1},
    {"tenant_corp_corp_id",
     {"INSERT OR IGNORE INTO tenant_corp(corp_id,name,status,created_at,updated_at) VALUES('c1','again',0,1,1)"},
     "SELECT COUNT(*) FROM tenant_corp",
     2},
    {"schema_version_keeps_first_row",
     {"INSERT OR IGNORE INTO schema_version(version, applied_at) VALUES(85, 1)",
      "INSERT OR IGNORE INTO schema_version(version, applied_at) VALUES(85, 2)"},
     "SELECT applied_at * 10 + COUNT(*) FROM schema_version",
     11},
    {"node_peer_upsert_keeps_overseas",
     {"INSERT INTO node_peer(node_id,api_base,file_base,enabled,overseas,created_at,updated_at) VALUES('n1','a','f',1,1,1,1)",
      "INSERT INTO node_peer(node_id,api_base,file_base,enabled,overseas,created_at,updated_at) VALUES('n1','a2','f',0,0,2,2) "
      "ON CONFLICT(node_id) DO UPDATE SET api_base=excluded.api_base, enabled=excluded.enabled, updated_at=excluded.updated_at"},
     "SELECT COUNT(*) * 100 + overseas * 10 + created_at FROM node_peer",
     111},
    {"content_artifact_locator_with_empty_paths",
     {ARTIFACT("a1", ",relative_path", "") ",'task/x/final',1,1)", ARTIFACT("a2", ",relative_path", "") ",'task/x/final',1,1)",
      ARTIFACT("a3", "", ",external_path") ",'/arch/x',1,1)", ARTIFACT("a4", "", ",external_path") ",'/arch/x',1,1)"},
     "SELECT COUNT(*) FROM content_artifact",
     2},
    {"content_reference_key",
     {"INSERT OR IGNORE INTO content_reference(reference_id,content_object_id,corp_id,tenant_id,reference_type,reference_key,created_at,updated_at) VALUES('r1',1,'c1',1,'sender','t:f',1,1)",
      "INSERT OR IGNORE INTO content_reference(reference_id,content_object_id,corp_id,tenant_id,reference_type,reference_key,created_at,updated_at) VALUES('r2',1,'c1',1,'sender','t:f',1,1)"},
     "SELECT COUNT(*) FROM content_reference",
     1},
    {"xfer_diagnostic_one_task_row_even_with_null_file",
     {"INSERT OR IGNORE INTO xfer_diagnostic(task_pk,file_pk,updated_at) VALUES(7,NULL,1)",
      "INSERT OR IGNORE INTO xfer_diagnostic(task_pk,file_pk,updated_at) VALUES(7,NULL,2)",
      "INSERT OR IGNORE INTO xfer_diagnostic(task_pk,file_pk,updated_at) VALUES(7,3,1)",
      "INSERT OR IGNORE INTO xfer_diagnostic(task_pk,file_pk,updated_at) VALUES(7,3,2)"},
     "SELECT COUNT(*) FROM xfer_diagnostic",
     2},
    {"task_user_visibility_per_side",
     {"INSERT OR IGNORE INTO task_user_visibility(corp_id,tenant_id,task_pk,user_id,side,created_at,updated_at) VALUES('c1',1,7,1,'sender',1,1)",
      "INSERT OR IGNORE INTO task_user_visibility(corp_id,tenant_id,task_pk,user_id,side,created_at,updated_at) VALUES('c1',1,7,1,'sender',1,1)",
      "INSERT OR IGNORE INTO task_user_visibility(corp_id,tenant_id,task_pk,user_id,side,created_at,updated_at) VALUES('c1',1,7,1,'receiver',1,1)"},
     "SELECT COUNT(*) FROM task_user_visibility",
     2},
};

// The lambda uses the case's own name in place of the running number, so a failure report names
// the rule that broke.
INSTANTIATE_TEST_SUITE_P(Seeds, SchemaUniquenessTest, ::testing::ValuesIn(kUniquenessCases),
                         [](const ::testing::TestParamInfo<UniquenessCase> &info) { return std::string(info.param.name); });

TEST_F(SchemaFileTest, ContentArtifactLocatorsAndAccountingDefault)
{
    ASSERT_EQ(applyFile(), QString());
    // Both paths and physical_accounting are omitted so that their defaults show. No
    // content_object row exists here although foreign keys are enforced, so the insert succeeds
    // only while content_object_id has no foreign key.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO content_artifact(artifact_id,content_object_id,artifact_type,created_at,updated_at) VALUES('a',1,'final',1,1)")),
              QString());
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE relative_path='' AND external_path='' "
                                    "AND physical_accounting='file'")),
              1);
    for (const Column &c : columns(QStringLiteral("content_artifact"))) {
        if (c.name == QLatin1String("relative_path") || c.name == QLatin1String("external_path")) {
            EXPECT_TRUE(c.notNull) << str(c.name);
            EXPECT_EQ(c.defaultValue.toString(), QStringLiteral("''")) << str(c.name);
        }
    }
    // A default applies only to a column left out of the insert. An explicit NULL has to be
    // refused by NOT NULL, so here an error text is the expected outcome.
    EXPECT_NE(exec(QStringLiteral("INSERT INTO content_artifact(artifact_id,content_object_id,artifact_type,relative_path,created_at,updated_at) VALUES('b',1,'final',NULL,1,1)")),
              QString());
}

TEST_F(SchemaFileTest, PermissionRowsOfTheSchemaStepsArePresent)
{
    ASSERT_EQ(applyFile(), QString());
    struct Row {
        const char *key;
        const char *scope;
        const char *mode;
    };
    const Row rows[] = {
        {"audit:alert_manage", "tenant", "any"},       {"audit:retention_manage", "tenant", "any"},
        {"audit:legal_hold_manage", "tenant", "any"},  {"policy:manage", "tenant", "any"},
        {"user:manage", "tenant", "any"},              {"audit:read", "tenant", "any"},
        {"node:manage", "platform", "saas"},           {"supervision:read", "platform", "saas"},
        {"supervision:manage", "platform", "saas"},    {"route:storage-management", "tenant", "any"},
        {"menu:storage-management", "tenant", "any"},  {"object-storage-recipient:manage", "tenant", "any"},
        {"object-storage-recipient:send", "tenant", "any"},
    };
    // The total must match exactly. Together with the loop below, which finds each listed key
    // once, this leaves no room for an unlisted permission, so a seed row added to the schema
    // needs an entry in rows as well.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM permission")), qint64(std::size(rows)));
    for (const Row &r : rows) {
        // Scope and mode must match exactly, while name and created_at only have to be filled in,
        // so a display name can change without touching this test.
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM permission WHERE permission_key='%1' AND assignable_scope='%2' "
                                        "AND deployment_mode='%3' AND name<>'' AND created_at>0")
                             .arg(QLatin1String(r.key), QLatin1String(r.scope), QLatin1String(r.mode))),
                  1)
            << r.key;
    }
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM permission WHERE permission_key IN ('route:object-storage','menu:object-storage')")), 0);
}

TEST_F(SchemaFileTest, LaterAddedColumnsSitAtTheEndInStepOrder)
{
    // A database migrated step by step appends columns; a fresh one must have
    // the same column order, or positional copies between the two go wrong.
    ASSERT_EQ(applyFile(), QString());
    // The columns in last are the end of the table in declared order. A column appended to one of
    // these tables has to be appended to its list too, or the comparison shifts by one and fails.
    struct Tail {
        const char *table;
        QStringList last;
    };
    const Tail tails[] = {
        {"task_file", {"finished_at", "content_object_id", "incomplete_upload_days", "pending_approval_file_days",
                       "completed_file_days", "retention_snapshot_at", "last_chunk_activity_at",
                       "first_downloadable_at", "expires_at", "finalize_node_id", "finalize_process_id",
                       "finalize_instance_id", "finalize_token", "finalize_expires_at"}},
        {"task", {"storage_wait_attempt", "storage_reservation_id", "approval_submitted_at", "approval_expires_at",
                  "account_quota_reservation_id", "object_storage_recipient_id", "object_storage_recipient_version",
                  "object_storage_recipient_snapshot_json"}},
        {"approval_request", {"approval_scenario", "policy_snapshot_json", "requester_username_snapshot",
                              "requester_name_snapshot", "requester_display_snapshot", "requester_department_snapshot",
                              "requester_title_snapshot", "requester_organization_info_source", "workflow_version",
                              "pause_reason", "paused_at"}},
        {"approval_step", {"comment", "actor_user_id", "actor_username_snapshot", "actor_name_snapshot",
                           "actor_display_snapshot", "actor_department_snapshot", "actor_title_snapshot",
                           "actor_organization_info_source", "decided_by_username_snapshot",
                           "decided_by_name_snapshot", "decided_by_display_snapshot", "decided_by_department_snapshot",
                           "decided_by_title_snapshot", "decided_by_organization_info_source", "node_id",
                           "participant_order", "source", "participant_version", "transferred_from_step_id",
                           "transferred_to_step_id"}},
        {"approval_event", {"created_at", "actor_username_snapshot", "actor_name_snapshot", "actor_display_snapshot",
                            "actor_department_snapshot", "actor_title_snapshot", "actor_organization_info_source"}},
        {"task_recipient", {"organization_info_source", "ordinal", "created_at", "first_downloadable_at",
                            "file_expires_at"}},
        {"audit_event", {"created_at", "event_category", "action_key", "target_fingerprint", "request_identity",
                         "sensitivity_level"}},
        {"permission", {"created_at", "assignable_scope", "deployment_mode"}},
        {"maintenance_cleanup_run", {"finished_at", "protected_bytes", "job_key", "corp_id", "tenant_id"}},
        {"backend_job", {"updated_at", "progress_mode", "phase", "reason_code", "failure_retryable",
                         "content_version", "started_at", "claim_node_id", "claim_process_id"}},
        {"processing_lease", {"released_at", "release_reason", "owner_node_id", "owner_process_id"}},
        {"task_file_crypto", {"updated_at", "preferred_provider", "actual_provider", "fallback_provider",
                              "fallback_reason", "provider_status", "local_wrap_node_id", "xqm_key_id",
                              "xqm_envelope_json", "provider_node_id", "provider_task_id", "provider_file_id",
                              "cipher_artifact_id"}},
        {"approval_material", {"updated_at", "content_object_id", "original_size", "sha256", "material_expires_at",
                               "content_cleared_at", "content_clear_reason", "legal_hold"}},
        {"file_archive_record", {"trigger_reason", "created_at", "updated_at", "archived_at", "deleted_at",
                                 "deleted_by", "delete_reason"}},
        {"org_department", {"updated_at", "leader_revision"}},
        {"app_user", {"updated_at", "credential_version"}},
        {"auth_session", {"revoked_at", "credential_version"}},
        {"auth_mfa_challenge", {"created_at", "credential_version"}},
        {"prepared_file_artifact", {"last_accessed_at", "content_artifact_id"}},
        {"file_library", {"updated_at", "content_object_id"}},
        {"access_policy", {"updated_at", "policy_version", "subject_key", "action_key", "source_ip", "timezone",
                           "schedule_json"}},
        {"rate_limit_policy", {"updated_at", "policy_version", "subject_key", "metric", "limit_value",
                               "window_seconds", "timezone"}},
    };
    for (const Tail &t : tails) {
        const QStringList cols = columnNames(QString::fromLatin1(t.table));
        // Ensures that the start position below is not negative. A missing table has no columns
        // and stops here too.
        ASSERT_GE(cols.size(), t.last.size()) << t.table;
        // Takes as many columns from the end as the list has: for app_user, with two names listed,
        // a table of 12 columns would be read from position 10. Names and their order are
        // compared, not types or defaults, and a mismatch prints the full column list.
        EXPECT_EQ(cols.mid(cols.size() - t.last.size()), t.last) << t.table << ": " << str(cols.join(QLatin1Char(',')));
    }
}

} // namespace

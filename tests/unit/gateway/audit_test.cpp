// The audit writer against an in-memory SQLite database with the audit_event and tenant_corp columns
// it writes and reads.
#include "audit/vyrn_audit.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>
#include <QVariant>

#include <functional>
#include <vector>

namespace {

// Returns the digest of the UTF-8 bytes as lower-case hex. Expected fingerprints are computed here
// from the plain joined text, so a test fails if the writer changes either that text or the letter
// case of the stored digest.
QString sha256Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Gives each test its own database, reached through a connection name rather than a stored handle.
// The tests change config_ or a copy of it, write events through the service and read the rows
// back over the same connection.
class AuditWriterTest : public ::testing::Test {
protected:
    // A failed ASSERT inside exec returns only from exec, so the remaining setup statements still
    // run, but googletest then skips the test body because a fatal failure was recorded.
    void SetUp() override
    {
        // Qt keeps connections in a process-wide registry, and adding a second one under a used
        // name replaces the first, so each test takes a fresh UUID.
        name_ = QStringLiteral("audit-test-") + QUuid::createUuid().toString(QUuid::Id128);
        {
            // The handle lives only in this inner block, while the registered connection stays
            // open after it. That matters because a :memory: database exists only as long as its
            // connection, and a second connection would see a different, empty one.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
            db.setDatabaseName(QStringLiteral(":memory:"));
            ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        }
        // The unique corp_id means a lookup by corp finds at most one tenant.
        exec("CREATE TABLE tenant_corp(id INTEGER PRIMARY KEY, corp_id TEXT NOT NULL UNIQUE, "
             "status INTEGER NOT NULL DEFAULT 0)");
        // The CHECK constraints make the insert itself fail if the writer passes on a category or
        // sensitivity level outside the permitted words, so a value that was not normalised cannot
        // slip into a row unnoticed.
        exec("CREATE TABLE audit_event(id INTEGER PRIMARY KEY AUTOINCREMENT, event_type TEXT NOT NULL, "
             "severity TEXT NOT NULL, corp_id TEXT, tenant_id INTEGER, node_id TEXT, user_id INTEGER, "
             "username TEXT, source_ip TEXT, task_id TEXT, file_id TEXT, src_node TEXT, dst_node TEXT, "
             "src_address TEXT, dst_address TEXT, status TEXT, error_code TEXT, "
             "event_category TEXT NOT NULL DEFAULT 'system' CHECK(event_category IN ('system','transfer')), "
             "sensitivity_level TEXT NOT NULL DEFAULT 'normal' "
             "CHECK(sensitivity_level IN ('normal','sensitive','restricted')), "
             "action_key TEXT, target_fingerprint TEXT, request_identity TEXT, details_json TEXT, "
             "created_at INTEGER NOT NULL)");
        // Status 0 is the tenant the lookup accepts; the status 1 row below exists so that a corp
        // that is present but inactive can be refused.
        exec("INSERT INTO tenant_corp(id, corp_id, status) VALUES(3, 'corp-a', 0)");
        exec("INSERT INTO tenant_corp(id, corp_id, status) VALUES(4, 'corp-off', 1)");
        // These are the values the writer falls back to when an event names no node or corp.
        config_.nodeId = QStringLiteral("node-1");
        config_.tenant.corpId = QStringLiteral("corp-a");
    }

    // Removing the connection also discards the in-memory tables. Handles and queries must be gone
    // by now, or Qt warns that the connection is still in use; the helpers below keep theirs local
    // for that reason.
    void TearDown() override { QSqlDatabase::removeDatabase(name_); }

    // Passing false keeps the lookup from opening a closed connection, which would silently bring
    // up a new :memory: database without tables.
    QSqlDatabase db() const { return QSqlDatabase::database(name_, false); }

    // The ASSERT needs a void function and leaves only this helper, so a caller in a test body
    // carries on after a failed statement.
    void exec(const char* sql)
    {
        QSqlQuery q(db());
        ASSERT_TRUE(q.exec(QString::fromLatin1(sql))) << sql << ": " << q.lastError().text().toStdString();
    }

    // Returns -1 when the query fails, so a broken query cannot pass for an empty table in the
    // checks that expect 0.
    int rowCount()
    {
        QSqlQuery q(db());
        if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM audit_event")) || !q.next())
            return -1;
        return q.value(0).toInt();
    }

    // The ids grow with each insert, so the highest one is the newest row. On failure the empty
    // record yields invalid values, for which isNull() is true; a null check therefore proves
    // something only beside checks of real values.
    QSqlRecord lastRow()
    {
        QSqlQuery q(db());
        if (!q.exec(QStringLiteral("SELECT * FROM audit_event ORDER BY id DESC LIMIT 1")) || !q.next())
            return QSqlRecord();
        return q.record();
    }

    // Builds a new service for each call, so nothing held in one service object can carry over to
    // the next write.
    bool write(const AuditEvent& event, QString* err)
    {
        VyrnAuditService audit(config_, db());
        return audit.writeEvent(event, err);
    }

    QString name_;
    VyrnConfig config_;
};

TEST_F(AuditWriterTest, FillsDefaultsFromConfigurationAndDerivesColumns)
{
    AuditEvent event;
    // The padding checks that the type is trimmed before it is stored.
    event.eventType = QStringLiteral("  task.created ");
    event.taskId = QStringLiteral("T1");
    // Timestamps are in whole seconds, so the row's time is bracketed by readings before and after
    // the write, with both ends included.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QString err = QStringLiteral("stale");
    ASSERT_TRUE(write(event, &err)) << err.toStdString();
    EXPECT_TRUE(err.isEmpty()) << "the error output is cleared on success";
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    const QSqlRecord row = lastRow();
    EXPECT_EQ(row.value("event_type").toString(), QStringLiteral("task.created"));
    EXPECT_EQ(row.value("severity").toString(), QStringLiteral("info"));
    EXPECT_EQ(row.value("corp_id").toString(), QStringLiteral("corp-a"));
    // The event gives no tenant id, so 3 can only come from looking up corp-a in tenant_corp.
    EXPECT_EQ(row.value("tenant_id").toLongLong(), 3);
    EXPECT_EQ(row.value("node_id").toString(), QStringLiteral("node-1"));
    EXPECT_TRUE(row.value("user_id").isNull());
    EXPECT_TRUE(row.value("username").isNull()) << "a text never set is stored as NULL";
    EXPECT_EQ(row.value("task_id").toString(), QStringLiteral("T1"));
    // No category was given; the task id is enough to make a "task.created" event a transfer.
    EXPECT_EQ(row.value("event_category").toString(), QStringLiteral("transfer"));
    EXPECT_EQ(row.value("sensitivity_level").toString(), QStringLiteral("normal"));
    EXPECT_EQ(row.value("target_fingerprint").toString(), sha256Hex(QStringLiteral("task=T1")));
    EXPECT_EQ(row.value("details_json").toString(), QStringLiteral("{}"));
    EXPECT_GE(row.value("created_at").toLongLong(), before);
    EXPECT_LE(row.value("created_at").toLongLong(), after);
}

TEST_F(AuditWriterTest, StoresEveryCallerFieldInItsColumn)
{
    AuditEvent event;
    event.eventType = QStringLiteral("storage.object_backend.retired");
    // The padded values in this event must come back trimmed, while the category and the level are
    // already in their stored form.
    event.eventCategory = QStringLiteral("system");
    event.actionKey = QStringLiteral(" storage.backend.retire ");
    event.requestIdentity = QStringLiteral(" req-9 ");
    event.severity = QStringLiteral(" warning ");
    event.sensitivityLevel = QStringLiteral("restricted");
    event.corpId = QStringLiteral(" corp-x ");
    event.tenantId = 7;  // used as given, without a lookup, although corp-x has no tenant row
    event.nodeId = QStringLiteral(" node-9 ");
    event.username = QStringLiteral("alice");
    event.sourceIp = QStringLiteral("10.0.0.1");
    event.srcNode = QStringLiteral("n-a");
    event.dstNode = QStringLiteral("n-b");
    event.srcAddress = QStringLiteral("a:1");
    event.dstAddress = QStringLiteral("b:2");
    event.status = QStringLiteral("success");
    event.errorCode = QStringLiteral("");
    event.userId = 12;
    event.details.insert(QStringLiteral("retiredBackendCount"), 2);
    QString err;
    ASSERT_TRUE(write(event, &err)) << err.toStdString();

    const QSqlRecord row = lastRow();
    EXPECT_EQ(row.value("severity").toString(), QStringLiteral("warning"));
    EXPECT_EQ(row.value("corp_id").toString(), QStringLiteral("corp-x"));
    EXPECT_EQ(row.value("tenant_id").toLongLong(), 7);
    EXPECT_EQ(row.value("node_id").toString(), QStringLiteral("node-9"));
    EXPECT_EQ(row.value("user_id").toLongLong(), 12);
    EXPECT_EQ(row.value("username").toString(), QStringLiteral("alice"));
    EXPECT_EQ(row.value("source_ip").toString(), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(row.value("src_node").toString(), QStringLiteral("n-a"));
    EXPECT_EQ(row.value("dst_node").toString(), QStringLiteral("n-b"));
    EXPECT_EQ(row.value("src_address").toString(), QStringLiteral("a:1"));
    EXPECT_EQ(row.value("dst_address").toString(), QStringLiteral("b:2"));
    EXPECT_EQ(row.value("status").toString(), QStringLiteral("success"));
    EXPECT_FALSE(row.value("error_code").isNull()) << "a text set to empty stays text";
    EXPECT_EQ(row.value("error_code").toString(), QString());
    EXPECT_EQ(row.value("event_category").toString(), QStringLiteral("system"));
    EXPECT_EQ(row.value("sensitivity_level").toString(), QStringLiteral("restricted"));
    EXPECT_EQ(row.value("action_key").toString(), QStringLiteral("storage.backend.retire"));
    EXPECT_EQ(row.value("request_identity").toString(), QStringLiteral("req-9"));
    // With no task, file or given fingerprint there is nothing to hash, so the column stays NULL.
    EXPECT_TRUE(row.value("target_fingerprint").isNull());
    EXPECT_EQ(row.value("details_json").toString(), QStringLiteral("{\"retiredBackendCount\":2}"));
}

TEST_F(AuditWriterTest, RefusalsWriteNothingAndNameOneCode)
{
    struct Case {
        const char* name;
        // Each case spoils one otherwise valid event and its configuration, so the code returned
        // belongs to that change alone.
        std::function<void(AuditEvent&, VyrnConfig&)> setUp;
        QString code;
    };
    const std::vector<Case> cases = {
        {"blank event type", [](AuditEvent& e, VyrnConfig&) { e.eventType = QStringLiteral("   "); },
         QStringLiteral("missing_event_type")},
        {"no corp anywhere", [](AuditEvent&, VyrnConfig& c) { c.tenant.corpId.clear(); },
         QStringLiteral("missing_corp_id")},
        {"blank corp, no configured corp",
         [](AuditEvent& e, VyrnConfig& c) {
             e.corpId = QStringLiteral("  ");
             c.tenant.corpId.clear();
         },
         QStringLiteral("missing_corp_id")},
        {"unknown corp", [](AuditEvent& e, VyrnConfig&) { e.corpId = QStringLiteral("corp-zz"); },
         QStringLiteral("corp_not_found")},
        {"inactive tenant", [](AuditEvent& e, VyrnConfig&) { e.corpId = QStringLiteral("corp-off"); },
         QStringLiteral("corp_not_found")},
        {"negative tenant id still looked up",
         [](AuditEvent& e, VyrnConfig&) {
             e.corpId = QStringLiteral("corp-zz");
             // A negative id counts as not given. If -5 were used as it stands, as 7 is in the
             // test above, the lookup of corp-zz would be skipped and the event would not be
             // refused with this code.
             e.tenantId = -5;
         },
         QStringLiteral("corp_not_found")},
        {"no node anywhere", [](AuditEvent&, VyrnConfig& c) { c.nodeId.clear(); }, QStringLiteral("missing_node_id")},
    };
    for (const Case& c : cases) {
        AuditEvent event;
        event.eventType = QStringLiteral("login");
        // The copy keeps a cleared corp or node from leaking into the following cases.
        VyrnConfig config = config_;
        c.setUp(event, config);
        VyrnAuditService audit(config, db());
        QString err;
        EXPECT_FALSE(audit.writeEvent(event, &err)) << c.name;
        EXPECT_EQ(err, c.code) << c.name;
        EXPECT_EQ(rowCount(), 0) << c.name;
        EXPECT_FALSE(audit.writeEvent(event, nullptr)) << c.name << ": an absent error output is allowed";
    }
}

TEST_F(AuditWriterTest, DatabaseFailuresCarryTheDriverText)
{
    // The tables are dropped in the order the writer reaches them: first the tenant lookup fails,
    // then, with the lookup bypassed, the insert.
    exec("DROP TABLE tenant_corp");
    AuditEvent event;
    event.eventType = QStringLiteral("login");
    QString err;
    EXPECT_FALSE(write(event, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("tenant_lookup_failed:"))) << err.toStdString();
    // The prefix is 21 characters long, so a longer message shows that some driver text follows
    // it.
    EXPECT_GT(err.size(), int(qstrlen("tenant_lookup_failed:")));

    event.tenantId = 3;  // a given tenant needs no lookup, so the insert is reached
    ASSERT_TRUE(write(event, &err)) << err.toStdString();

    exec("DROP TABLE audit_event");
    EXPECT_FALSE(write(event, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("audit_insert_failed:"))) << err.toStdString();
}

// The writer must neither begin nor commit a transaction of its own on the connection it is
// handed; a commit inside it would let the row survive the rollback.
TEST_F(AuditWriterTest, RowJoinsTheCallersTransaction)
{
    QSqlDatabase conn = db();
    ASSERT_TRUE(conn.transaction());
    AuditEvent event;
    event.eventType = QStringLiteral("maintenance.run");
    QString err;
    ASSERT_TRUE(write(event, &err)) << err.toStdString();
    // The count runs on the same connection, which sees its own uncommitted row.
    EXPECT_EQ(rowCount(), 1);
    ASSERT_TRUE(conn.rollback());
    EXPECT_EQ(rowCount(), 0) << "the caller's rollback takes the audit row with it";
}

// Calls the derivation functions directly, without a database. The rows show that an unknown
// category such as "audit" is ignored and derived instead, that a blank task id is left out of the
// fingerprint text, and that an explicit "normal" does not lower role.update below restricted.
TEST(AuditDerivations, CategorySensitivityAndFingerprint)
{
    struct Case {
        const char* type;
        const char* category;
        const char* action;
        const char* sensitivity;
        const char* task;
        const char* file;
        const char* fingerprint;
        const char* wantCategory;
        const char* wantSensitivity;
        QString wantFingerprint;
    };
    // A given fingerprint wins over the one derived from task T1, and is trimmed and lower-cased.
    const QString upperHex = QStringLiteral("ABCDEF0123");
    const std::vector<Case> cases = {
        {"ping", " TRANSFER ", "", "", "", "", "", "transfer", "normal", QString()},
        {"ping", "audit", "", "", "", "", "", "system", "normal", QString()},
        {"Download.Start", "", "", "", "", "", "", "transfer", "normal", QString()},
        {"ping", "", "", "", " ", "F000001", "", "transfer", "normal", sha256Hex(QStringLiteral("file=F000001"))},
        {"ping", "", "", "", "T1", "F000001", "", "transfer", "normal",
         sha256Hex(QStringLiteral("task=T1|file=F000001"))},
        {"ping", "", "", "", "T1", "", " ABCDEF0123 ", "transfer", "normal", upperHex.toLower()},
        {"role.update", "", "", "normal", "", "", "", "system", "restricted", QString()},
        {"ping", "", "", "Sensitive", "", "", "", "system", "sensitive", QString()},
        {"file.download", "", "share.create", "", "", "", "", "transfer", "sensitive", QString()},
        {"user.operation", "", "anything", "", "", "", "", "system", "sensitive", QString()},
        {"login", "", "password.change", "", "", "", "", "system", "restricted", QString()},
        {"ping", "", "x", "bogus", "", "", "", "system", "normal", QString()},
    };
    for (const Case& c : cases) {
        AuditEvent e;
        e.eventType = QString::fromLatin1(c.type);
        e.eventCategory = QString::fromLatin1(c.category);
        e.actionKey = QString::fromLatin1(c.action);
        // Rows without a level leave the field as AuditEvent initialises it.
        if (*c.sensitivity)
            e.sensitivityLevel = QString::fromLatin1(c.sensitivity);
        e.taskId = QString::fromLatin1(c.task);
        e.fileId = QString::fromLatin1(c.file);
        e.targetFingerprint = QString::fromLatin1(c.fingerprint);
        const std::string label = std::string(c.type) + "/" + c.action + "/" + c.sensitivity;
        EXPECT_EQ(auditEventCategory(e), QString::fromLatin1(c.wantCategory)) << label;
        EXPECT_EQ(auditSensitivityLevel(e), QString::fromLatin1(c.wantSensitivity)) << label;
        EXPECT_EQ(auditTargetFingerprint(e), c.wantFingerprint) << label;
        // QString compares a null string equal to an empty one, so nullness needs its own check;
        // it decides whether the column holds NULL or text.
        EXPECT_EQ(auditTargetFingerprint(e).isNull(), c.wantFingerprint.isNull()) << label;
    }
}

}  // namespace

// The audit rows the object-storage retirement and the rollback sanitiser write themselves (the database area
// stands below the audit writer) against the rows the audit writer stores for the same events: same columns, same
// values, same refusals.
#include "audit/vyrn_audit.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db_migrate.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>
#include <QVariant>

namespace {

// Sends one event through two writers, the audit service's writeEvent and
// writeObjectStorageAuditEvent, and compares the stored row, the result and the error text. Both
// write to the same in-memory SQLite database, reached through one named connection that lives for
// a single test. takeRow turns the stored row into text and empties the table, so it has to run
// after each write, or the next write would leave two rows. The second test passes a shorter
// column list and checks which values then come from the table's own defaults.
class ObjectStorageAuditRowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Qt keeps connections in a process-wide registry by name, so a fresh UUID stops one test
        // from replacing another's connection.
        name_ = QStringLiteral("os-audit-") + QUuid::createUuid().toString(QUuid::Id128);
        {
            // A ":memory:" database belongs to its connection, so every helper must go through
            // name_; a second connection would see no tables.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
            db.setDatabaseName(QStringLiteral(":memory:"));
            ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        }
        exec("CREATE TABLE tenant_corp(id INTEGER PRIMARY KEY, corp_id TEXT NOT NULL UNIQUE, "
             "status INTEGER NOT NULL DEFAULT 0)");
        // The columns of sql/zulvas.sql, defaults included.
        exec("CREATE TABLE audit_event(id INTEGER PRIMARY KEY AUTOINCREMENT, event_type TEXT NOT NULL, "
             "severity TEXT NOT NULL DEFAULT 'info', corp_id TEXT, tenant_id INTEGER, node_id TEXT, user_id INTEGER, "
             "username TEXT, source_ip TEXT, task_id TEXT, file_id TEXT, src_node TEXT, dst_node TEXT, "
             "src_address TEXT, dst_address TEXT, status TEXT, error_code TEXT, "
             "details_json TEXT NOT NULL DEFAULT '{}', created_at INTEGER NOT NULL, "
             "event_category TEXT NOT NULL DEFAULT 'system' CHECK(event_category IN ('system','transfer')), "
             "action_key TEXT, target_fingerprint TEXT, request_identity TEXT, "
             "sensitivity_level TEXT NOT NULL DEFAULT 'normal' "
             "CHECK(sensitivity_level IN ('normal','sensitive','restricted')))");
        // Status 0 makes corp-a acceptable to the lookup, while corp-off with status 1 is refused
        // below with the same error as a corp that has no row.
        exec("INSERT INTO tenant_corp(id, corp_id, status) VALUES(3, 'corp-a', 0)");
        exec("INSERT INTO tenant_corp(id, corp_id, status) VALUES(4, 'corp-off', 1)");
    }

    // Qt wants no QSqlDatabase or query still using a connection when it is removed. That holds
    // because db() hands out short-lived copies and the queries are locals.
    void TearDown() override { QSqlDatabase::removeDatabase(name_); }

    QSqlDatabase db() const { return QSqlDatabase::database(name_, false); }

    // A failed ASSERT leaves only this helper, not its caller. Called from SetUp it still keeps
    // the test body from running, because gtest skips the body after a fatal failure there.
    void exec(const char* sql)
    {
        QSqlQuery q(db());
        ASSERT_TRUE(q.exec(QString::fromLatin1(sql))) << sql << ": " << q.lastError().text().toStdString();
    }

    // Every column but the id and the time as "name=value" ("name=NULL" for NULL), and the rows are removed; empty
    // when there is no row.
    QStringList takeRow(qint64 before, qint64 after)
    {
        QStringList out;
        QSqlQuery q(db());
        // A failed SELECT also ends here, so it looks the same to the caller as an empty table.
        if (!q.exec(QStringLiteral("SELECT * FROM audit_event")) || !q.next())
            return out;
        const QSqlRecord r = q.record();
        for (int i = 0; i < r.count(); ++i) {
            const QString name = r.fieldName(i);
            // AUTOINCREMENT goes on counting after the DELETE below, so the second writer's row
            // has a higher id than the first one's even when all else matches.
            if (name == QLatin1String("id"))
                continue;
            if (name == QLatin1String("created_at")) {
                // The bounds are whole seconds taken just before and after the write, so both ends
                // are inclusive; a write within one second has before, value and after all equal.
                EXPECT_GE(r.value(i).toLongLong(), before);
                EXPECT_LE(r.value(i).toLongLong(), after);
                continue;
            }
            const QVariant v = r.value(i);
            // The type name is part of the text, so an integer tenant stored as
            // "tenant_id=qlonglong:3" does not match the string "3".
            out << name + QLatin1Char('=') +
                       (v.isNull() ? QStringLiteral("NULL") : v.typeName() + QLatin1Char(':') + v.toString());
        }
        EXPECT_FALSE(q.next()) << "one row per event";
        q.finish();
        exec("DELETE FROM audit_event");
        return out;
    }

    QString name_;
};

TEST_F(ObjectStorageAuditRowTest, StoresTheRowAndTheRefusalsOfTheAuditWriter)
{
    // corpId, tenantId and nodeId travel with the event; configCorp and configNode are what may
    // fill in for blanks. A non-zero tenantId is accepted without a tenant row (corp-x with 7),
    // while 0 needs an active one (corp-x with 0 gives corp_not_found). A corp that is named but
    // unknown does not fall back to the configured corp-a, and a single space counts as no corp or
    // no node.
    struct Case {
        const char* what;
        const char* corpId;
        qint64 tenantId;
        const char* nodeId;
        const char* configCorp;
        const char* configNode;
        const char* err;  // the refusal both give, empty when both write
    } cases[] = {
        {"tenant given", "corp-a", 3, "node-9", "corp-a", "node-1", ""},
        {"tenant given without a tenant row", " corp-x ", 7, "migration", "", "", ""},
        {"tenant looked up from a padded corp", " corp-a ", 0, "node-9", "", "", ""},
        {"corp and node from the configuration", "", 0, "", "corp-a", "node-1", ""},
        {"unknown corp", "corp-x", 0, "node-9", "corp-a", "node-1", "corp_not_found"},
        {"inactive corp", "corp-off", 0, "node-9", "corp-a", "node-1", "corp_not_found"},
        {"no corp anywhere", " ", 0, "node-9", "", "node-1", "missing_corp_id"},
        {"no node anywhere", "corp-a", 0, " ", "corp-a", "", "missing_node_id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VyrnConfig config;
        config.tenant.corpId = QString::fromLatin1(c.configCorp);
        config.nodeId = QString::fromLatin1(c.configNode);
        const ObjectStorageGroup group{QString::fromLatin1(c.corpId), c.tenantId, 2};

        // The event as both object-storage steps handed it to the audit writer.
        AuditEvent event;
        // The step function below is given only the type, the node and the group. Category, action
        // key, severity, sensitivity, status and details must therefore come out of it with the
        // values set here, or the row comparison fails.
        event.eventType = QStringLiteral("storage.object_backend.retired");
        event.eventCategory = QStringLiteral("system");
        event.actionKey = QStringLiteral("storage.backend.retire");
        event.severity = QStringLiteral("info");
        event.sensitivityLevel = QStringLiteral("restricted");
        event.corpId = group.corpId;
        event.tenantId = group.tenantId;
        event.nodeId = QString::fromLatin1(c.nodeId);
        event.status = QStringLiteral("success");
        event.details = QJsonObject{{QStringLiteral("retiredBackendCount"), group.rows}};

        qint64 before = QDateTime::currentSecsSinceEpoch();
        QString writerErr;
        const bool writerOk = VyrnAuditService(config, db()).writeEvent(event, &writerErr);
        const QStringList writerRow = takeRow(before, QDateTime::currentSecsSinceEpoch());

        before = QDateTime::currentSecsSinceEpoch();
        QString stepErr;
        // The null argument is the column list that the next test fills in; without one, the row
        // has to match the writer's in every compared column.
        const bool stepOk = writeObjectStorageAuditEvent(config, db(), event.eventType, event.nodeId, group, nullptr,
                                                         &stepErr);
        const QStringList stepRow = takeRow(before, QDateTime::currentSecsSinceEpoch());

        // The writer is held to the table of cases and the step to the writer, so the two cannot
        // agree on a wrong refusal unnoticed.
        EXPECT_EQ(writerErr, QString::fromLatin1(c.err));
        EXPECT_EQ(stepErr, writerErr);
        EXPECT_EQ(stepOk, writerOk);
        EXPECT_EQ(stepRow, writerRow);
        // A refusal must leave nothing behind: an empty list here means that no row was stored.
        EXPECT_EQ(writerRow.isEmpty(), !writerOk);
    }
}

TEST_F(ObjectStorageAuditRowTest, AnOlderTableGetsTheValuesOfTheColumnsItHas)
{
    VyrnConfig config;
    // The table itself still has all its columns. Only this list is short, so a column missing
    // from it shows the schema's default or NULL in the row read back.
    const QStringList older = {QStringLiteral("event_type"), QStringLiteral("severity"), QStringLiteral("corp_id"),
                               QStringLiteral("tenant_id"), QStringLiteral("node_id"), QStringLiteral("status"),
                               QStringLiteral("details_json"), QStringLiteral("created_at")};
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QString err;
    ASSERT_TRUE(writeObjectStorageAuditEvent(config, db(), QStringLiteral("storage.object_backend.rollback_sanitized"),
                                             QStringLiteral("node-9"), {QStringLiteral("corp-a"), 0, 5}, &older,
                                             &err))
        << err.toStdString();
    const QStringList row = takeRow(before, QDateTime::currentSecsSinceEpoch());
    // The group was given tenant 0, so the 3 was looked up from corp-a.
    EXPECT_TRUE(row.contains(QStringLiteral("tenant_id=qlonglong:3"))) << row.join(u' ').toStdString();
    EXPECT_TRUE(row.contains(QStringLiteral("details_json=QString:{\"retiredBackendCount\":5}")));
    EXPECT_TRUE(row.contains(QStringLiteral("action_key=NULL"))) << "a column the older table lacks stays unwritten";
    // The schema's default is "normal", while the full event in the other test carries
    // "restricted"; seeing "normal" shows that the column was left out of the insert.
    EXPECT_TRUE(row.contains(QStringLiteral("sensitivity_level=QString:normal")));

    // The short column list does not loosen the checks: corp-x with tenant 0 has no row to look up
    // and is refused as before.
    EXPECT_FALSE(writeObjectStorageAuditEvent(config, db(), QStringLiteral("storage.object_backend.rollback_sanitized"),
                                              QStringLiteral("node-9"), {QStringLiteral("corp-x"), 0, 5}, &older,
                                              &err));
    EXPECT_EQ(err, QStringLiteral("corp_not_found"));
}

} // namespace

// The security plans of a received task's files on both engines, each on its whole schema: freezing every file of
// the task at once, as the receiver does when it takes an offer, writes the stages and waiting facts that freezing
// the files one by one writes, in pipeline order, and the two engines write the same rows.
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "security/vyrn_security_pipeline.h"
#include "support/postgres_suite.h"
#include "support/template_db.h"

#include <QDir>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QVariant>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace zulvas_test;

namespace {

// Both engines take their settings from this one function, so a difference in the frozen rows
// cannot come from the node's configuration. It is also what the template database is built with,
// and the node id matches the local_node and dst_node of the tasks inserted below.
VyrnConfig receiverConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-b");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.auth.passwordPepper = QByteArrayLiteral("pepper-for-tests");
    c.antivirus.enabled = true;
    c.crypto.enabled = true;
    return c;
}

// Prepares one node configuration on two databases: SQLite gets a copy of a ready file, PostgreSQL
// has its schema laid in the test's own database. The test then walks the open handles and runs
// the same steps on each.
class ReceivedFilePlansOnBothEngines : public PostgresFixture<> {
protected:
    void SetUp() override
    {
        PostgresFixture::SetUp();
        // A skip or fatal failure in the base only returns from the base's own SetUp, so without
        // this check the code below would go on without a cluster.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(dir.isValid());
        sqliteConfig = receiverConfig(dir.path());
        // Being static, the template is shared by the tests of this fixture, and each test copies
        // it instead of laying the schema again.
        static TemplateDatabase schema;
        const QString source = schema.path(receiverConfig);
        ASSERT_FALSE(source.isEmpty());
        // QFile::copy creates no folders, and dbPath lies in one that does not exist yet.
        ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/db")));
        ASSERT_TRUE(QFile::copy(source, sqliteConfig.dbPath));
        postgresConfig = receiverConfig(dir.path());
        postgresConfig.database.engine = QStringLiteral("postgresql");
        postgresConfig.database.postgresql.connection = cluster().connectionString(databaseName());
        QString err;
        {
            // The initialising handle ends with this block, so the loop below opens both engines
            // in the same way.
            VyrnDb init(postgresConfig);
            ASSERT_TRUE(init.initFreshSchema(&err)) << err.toStdString();
        }
        // SQLite goes first; the test picks the configuration for a handle by that position.
        for (const VyrnConfig* config : {&sqliteConfig, &postgresConfig}) {
            handles.push_back(std::make_unique<VyrnDb>(*config));
            ASSERT_TRUE(handles.back()->open(&err)) << err.toStdString();
        }
    }
    void TearDown() override
    {
        // The order matters: a handle that ends leaves its PostgreSQL connection idle for the
        // thread, so the release has to come after the handles are gone to close it.
        handles.clear();
        VyrnDb::releaseThreadConnections();
        PostgresFixture::TearDown();
    }

    // Values bind by position to the question marks. The statement should end in RETURNING id,
    // since the result is the first column of the first row, or 0 when no row comes back. Failures
    // are reported with EXPECT because ASSERT cannot be used in a function that returns a value.
    static qint64 insert(const QSqlDatabase& db, const QString& sql, const QVariantList& values)
    {
        QSqlQuery q(db);
        EXPECT_TRUE(q.prepare(sql)) << q.lastError().text().toStdString();
        for (const QVariant& v : values)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString() << "\n" << sql.toStdString();
        return q.next() ? q.value(0).toLongLong() : 0;
    }

    // A task received from node-a with three files.
    static qint64 receivedTask(const QSqlDatabase& db, qint64 tenant, const QString& taskId)
    {
        const qint64 task = insert(db,
                                   QStringLiteral("INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, "
                                                  "dst_node, src_user, dst_user, dst_type, created_at, updated_at) "
                                                  "VALUES(?, 'corp-x', ?, 'node-b', 'node-a', 'node-b', 'alice', "
                                                  "'bob', 'user', 1, 1) RETURNING id"),
                                   {taskId, tenant});
        // Each file is 10 bytes in chunks of 10, so it has one chunk, and its bitmap is a single
        // zero byte.
        for (int i = 1; i <= 3; ++i)
            insert(db,
                   QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                  "chunk_bitmap, stage, status, created_at, updated_at) VALUES(?, ?, 'a.bin', 10, 10, "
                                  "1, ?, 'U', 'W', 1, 1) RETURNING id"),
                   {task, QStringLiteral("F%1").arg(i), QByteArray(1, '\0')});
        return task;
    }

    // The stage rows and waiting facts of a task's files in id order, each file by its rank in the task.
    static std::string frozenRows(const QSqlDatabase& db, qint64 task)
    {
        // Keys differ between the two tasks, so a file is named by how many files of its task have
        // an id up to its own: ids 4, 5 and 6 read as 1, 2 and 3. Ordering by row id makes the
        // order of writing part of the comparison. COALESCE is needed because joining text with
        // NULL gives NULL, which would turn a fact without a reason into an empty line.
        const char* const queries[] = {
            "SELECT (SELECT COUNT(*) FROM task_file x WHERE x.task_pk = p.task_pk AND x.id <= p.file_pk) || ' ' || "
            "s.step_key || ' ' || s.ordinal || ' ' || s.applicable || ' ' || s.dependencies_json FROM "
            "file_security_processing_plan_stage s JOIN file_security_processing_plan p ON p.id = s.plan_pk WHERE "
            "p.task_pk = ? ORDER BY s.id",
            "SELECT (SELECT COUNT(*) FROM task_file x WHERE x.task_pk = f.task_pk AND x.id <= f.file_pk) || ' ' || "
            "f.step_key || ' ' || f.status || ' ' || COALESCE(f.reason_code, '-') FROM task_security_processing f "
            "WHERE f.task_pk = ? ORDER BY f.id",
        };
        std::string out;
        for (const char* sql : queries) {
            QSqlQuery q(db);
            q.prepare(QString::fromLatin1(sql));
            q.addBindValue(task);
            EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
            while (q.next())
                out += q.value(0).toString().toStdString() + "\n";
        }
        return out;
    }

    QTemporaryDir dir;
    VyrnConfig sqliteConfig;
    VyrnConfig postgresConfig;
    std::vector<std::unique_ptr<VyrnDb>> handles;
};

TEST_F(ReceivedFilePlansOnBothEngines, TheBatchWritesWhatTheFilesOneByOneWrite)
{
    std::string first;
    for (const std::unique_ptr<VyrnDb>& handle : handles) {
        QSqlDatabase db = handle->database();
        SCOPED_TRACE(db.driverName().toStdString());
        // The loop variable is a reference, so its address is that of the vector's element and
        // equals the front's only on the SQLite pass.
        const VyrnConfig& config = &handle == &handles.front() ? sqliteConfig : postgresConfig;
        const qint64 tenant = insert(db,
                                     QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, "
                                                    "updated_at) VALUES('corp-x', 'corp-x', 0, 1, 1) RETURNING id"),
                                     {});
        const qint64 single = receivedTask(db, tenant, QStringLiteral("T-single"));
        const qint64 batch = receivedTask(db, tenant, QStringLiteral("T-batch"));
        VyrnSecurityPipelineService pipeline(config, db);
        QString err;
        // Both ways of freezing run inside this one write transaction, which the COMMIT below ends
        // before the rows are read back.
        ASSERT_TRUE(beginImmediateTransaction(db, &err, QStringLiteral("begin"), 1)) << err.toStdString();
        QSqlQuery files(db);
        files.prepare(QStringLiteral("SELECT id FROM task_file WHERE task_pk = ? ORDER BY id"));
        files.addBindValue(single);
        ASSERT_TRUE(files.exec()) << files.lastError().text().toStdString();
        TaskPlanTemplate shared;
        while (files.next())
            ASSERT_TRUE(pipeline.freezeFilePlan(single, files.value(0).toLongLong(), tenant, &shared, &err))
                << err.toStdString();
        // Ends the read of the file list, so that it is no longer open on this connection when the
        // transaction commits.
        files.finish();
        ASSERT_TRUE(pipeline.freezeNewTaskFilePlans(batch, tenant, &err)) << err.toStdString();
        ASSERT_TRUE(QSqlQuery(db).exec(QStringLiteral("COMMIT")));

        const std::string rows = frozenRows(db, batch);
        // Compares the two ways within one engine; the comparison between engines comes at the end
        // of the loop.
        EXPECT_EQ(rows, frozenRows(db, single));
        // Three files' seven stages each in pipeline order, the first stage with no dependency.
        EXPECT_EQ(rows.substr(0, rows.find('\n')), "1 transfer 1 1 []");
        // The third file must have reached its seventh stage; the trailing space keeps 7 from
        // matching a longer number such as 70.
        EXPECT_NE(rows.find("3 archive 7 "), std::string::npos) << rows;
        // The SQLite pass stores its rows here and the PostgreSQL pass is held against them. The
        // ranks make this possible, as neither text contains a database key.
        if (first.empty())
            first = rows;
        else
            EXPECT_EQ(rows, first);
    }
}

}  // namespace

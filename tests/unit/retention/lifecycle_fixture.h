// The content lifecycle fixture: the retention database with both clocks (retention and ledger) frozen, and
// builders for the rows the expiry pass, the cleanup plans and the user cache read: tasks and files, content
// objects, artifacts (with real files under the data root when asked), leases and references.
#pragma once

#include "retention_fixture.h"

#include "storage/vyrn_content_ledger.h"

#include <QFileInfo>

// Rows get old times (1000) and plausible defaults, and a test overrides only the columns it is
// about through the fields argument. Expiry times are then given relative to kNow.
class LifecycleTest : public RetentionTest
{
  protected:
    // Seconds since the epoch: 20833 days and 8 hours, so not the start of a UTC day.
    static constexpr qint64 kNow = 1'800'000'000;
    static constexpr qint64 kDay = 86400;

    void SetUp() override
    {
        // The base goes first, because config is read further down.
        RetentionTest::SetUp();
        // Both clocks get the same value, so an expiry time compares alike whether the retention
        // service or the ledger looks at it.
        VyrnRetentionService::setClockForTesting(kNow);
        setContentLedgerClockForTesting(kNow);
        VyrnRetentionService::setContentLifecycleExpiryRetryForTesting({}, {});
        ASSERT_TRUE(QDir().mkpath(config.dataRoot));
    }
    void TearDown() override
    {
        // These overrides are not part of the fixture object, so they would outlive it and reach
        // the next test in the process.
        VyrnRetentionService::setContentLifecycleExpiryRetryForTesting({}, {});
        setContentLedgerClockForTesting(0);
        RetentionTest::TearDown();
    }

    // A failed insert is reported with its table but does not stop the test, so later failures may
    // only follow from the first one reported.
    qint64 insert(const QString& table, const QVariantMap& fields)
    {
        QString err;
        const qint64 id = zulvas_test::insertTestRow(db(), table, fields, &err);
        EXPECT_TRUE(err.isEmpty()) << table.toStdString() << ": " << err.toStdString();
        return id;
    }
    // Values in over replace those in base: a default stage "U" merged with a given stage "F"
    // yields "F". Keys that base lacks are added, so a builder can also set columns it has no
    // default for.
    static QVariantMap merged(QVariantMap base, const QVariantMap& over)
    {
        for (auto it = over.constBegin(); it != over.constEnd(); ++it)
            base.insert(it.key(), it.value());
        return base;
    }
    // A tenant of 0 stands for the first tenant. Pass another one as the argument and not in
    // fields: the corp is derived from the argument, so overriding tenant_id alone would leave the
    // corp of the first tenant.
    qint64 addTask(const QVariantMap& fields = {}, qint64 tenant = 0)
    {
        const qint64 t = tenant ? tenant : tenant1;
        return insert("task", merged({{"task_id", QStringLiteral("T%1").arg(++seq)},
                                      {"corp_id", corpOf(t)},
                                      {"tenant_id", t},
                                      {"local_node", "node-r"},
                                      {"src_node", "node-r"},
                                      {"creator_user_id", adminId},
                                      {"stage", "U"},
                                      {"status", "W"},
                                      {"created_at", 1000},
                                      {"updated_at", 1000}},
                                     fields));
    }
    // The defaults fit together: 5000 bytes in chunks of 4096 make two chunks, the second of 904
    // bytes, and one zero byte holds the bits of both. A test that changes the size has to change
    // the chunk columns with it.
    qint64 addFile(qint64 taskPk, const QVariantMap& fields = {})
    {
        return insert("task_file", merged({{"task_pk", taskPk},
                                           {"file_id", QStringLiteral("F%1").arg(++seq)},
                                           {"name", "a.bin"},
                                           {"size", 5000},
                                           {"chunk_size", 4096},
                                           {"chunk_cnt", 2},
                                           {"chunk_bitmap", QByteArray(1, '\0')},
                                           {"stage", "U"},
                                           {"status", "W"},
                                           {"created_at", 1000},
                                           {"updated_at", 1000}},
                                          fields));
    }
    qint64 addObject(qint64 tenant = 0)
    {
        const qint64 t = tenant ? tenant : tenant1;
        // A braced list is evaluated from left to right, so seq has already been raised when
        // origin_key reads it: object CO7 has the key "7". The key is only a number from the
        // counter and does not point to a task_file row.
        return insert("content_object", {{"object_id", QStringLiteral("CO%1").arg(++seq)},
                                         {"corp_id", corpOf(t)},
                                         {"tenant_id", t},
                                         {"origin_kind", "task_file"},
                                         {"origin_key", QString::number(seq)},
                                         {"created_at", 1000},
                                         {"updated_at", 1000}});
    }
    // An artifact at "cache/<type><n>" (10 bytes); materialize writes its file under the data root.
    qint64 addArtifact(qint64 objectId, const QString& type, const QString& state = QStringLiteral("durable"),
                       const QVariantMap& fields = {})
    {
        // Corp and tenant are taken from the object's row, so an artifact of another tenant's
        // object needs no extra argument.
        const qint64 t = scalar("SELECT tenant_id FROM content_object WHERE id=?", {objectId}).toLongLong();
        return insert("content_artifact", merged({{"artifact_id", QStringLiteral("CA%1").arg(++seq)},
                                                  {"content_object_id", objectId},
                                                  {"corp_id", corpOf(t)},
                                                  {"tenant_id", t},
                                                  {"artifact_type", type},
                                                  {"relative_path", QStringLiteral("cache/%1%2").arg(type).arg(seq)},
                                                  {"physical_size", 10},
                                                  {"manifest_state", "committed"},
                                                  {"state", state},
                                                  {"version", 3},
                                                  {"created_at", 1000},
                                                  {"updated_at", 1000}},
                                                 fields));
    }
    // The path is read back from the row, so a relative_path given through fields is honoured. The
    // ten bytes written match the default physical_size; a test that overrides the size gets a
    // file that differs from its row.
    QString materialize(qint64 artifactId)
    {
        const QString path = config.dataRoot + QLatin1Char('/') +
                             scalar("SELECT relative_path FROM content_artifact WHERE id=?", {artifactId}).toString();
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write("0123456789");
        // The file is flushed and closed when f goes out of scope, so the caller finds the full
        // content on disk.
        return path;
    }
    // The artifact is a QVariant so that a null can be stored for a lease on the object as a
    // whole. expiresAt is an absolute time, for instance kNow - 1 for one already past. The owner
    // type is "user" whatever the owner key says.
    qint64 addLease(qint64 objectId, const QVariant& artifactId, qint64 expiresAt,
                    const QString& owner = QStringLiteral("job:1"), const QString& type = QStringLiteral("download"),
                    const QString& state = QStringLiteral("active"), qint64 tenant = 0)
    {
        const qint64 t = tenant ? tenant : tenant1;
        return insert("processing_lease", {{"lease_id", QStringLiteral("CL%1").arg(++seq)},
                                           {"content_object_id", objectId},
                                           {"artifact_id", artifactId},
                                           {"tenant_id", t},
                                           {"corp_id", corpOf(t)},
                                           {"lease_type", type},
                                           {"owner_type", "user"},
                                           {"owner_key", owner},
                                           {"state", state},
                                           {"created_at", 1000},
                                           {"updated_at", 1000},
                                           {"heartbeat_at", 1000},
                                           {"expires_at", expiresAt}});
    }
    // Unlike the other builders this one takes no tenant: for an object of the second tenant, both
    // corp_id and tenant_id have to be given in fields. expiresAt may be null.
    qint64 addReference(qint64 objectId, const QString& type, bool active, const QVariant& expiresAt,
                        const QVariantMap& fields = {})
    {
        return insert("content_reference", merged({{"reference_id", QStringLiteral("CR%1").arg(++seq)},
                                                   {"content_object_id", objectId},
                                                   {"corp_id", "C1"},
                                                   {"tenant_id", tenant1},
                                                   {"reference_type", type},
                                                   {"reference_key", QStringLiteral("key%1").arg(seq)},
                                                   {"active", active ? 1 : 0},
                                                   {"expires_at", expiresAt},
                                                   {"created_at", 1000},
                                                   {"updated_at", 1000}},
                                                  fields));
    }
    QString field(const QString& table, qint64 id, const QString& column)
    {
        // Table and column names cannot be bound as parameters, so they are put into the text and
        // only the id is bound. A null is answered as the text "NULL" to keep it apart from an
        // empty string.
        const QVariant v = scalar(QStringLiteral("SELECT %1 FROM %2 WHERE id=?").arg(column, table), {id});
        return v.isNull() ? QStringLiteral("NULL") : v.toString();
    }
    // With no errOut a failed pass fails the test. A caller that gives errOut expects a failure or
    // checks for one, so it must look at the return value itself.
    bool expiryPass(QString* errOut = nullptr)
    {
        QString err;
        const bool ok = service().runContentLifecycleExpiry(db(), &err);
        if (errOut)
            *errOut = err;
        else
            EXPECT_TRUE(ok) << err.toStdString();
        return ok;
    }

    // One counter for all tables: the ids differ within a test but have gaps for each kind. It
    // starts at 0 again in each test, since the framework creates a new fixture object for each.
    int seq = 0;
};

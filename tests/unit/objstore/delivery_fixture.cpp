/*
 * Builds the database state that delivery tests start from and reads the resulting rows back as
 * column maps. SetUp creates one recipient and keeps its key and version; addTask copies them into
 * a task row with the frozen snapshot text, then adds files through addTaskFile. After that,
 * create turns the task into a delivery job, which jobOf and filesOf look up. The member now feeds
 * both the seeded timestamps and the clock installed for testing, so a test that moves it shifts
 * both from then on.
 */
#include "delivery_fixture.h"

#include "objstore/vyrn_object_storage_plain_source.h"
#include "objstore/vyrn_object_storage_recipient.h"
#include "task/vyrn_delivery_plain_source.h"

#include <QJsonDocument>
#include <QSqlQuery>
#include <QSqlRecord>

void DeliveryTest::SetUp()
{
    RecipientTest::SetUp();
    // A fatal assertion in the base SetUp ends just that function, so the failure has to be asked
    // for here before its results are used.
    if (HasFatalFailure())
        return;
    // The lambda reads the member at the time of the call, so a test can write now += 7 and the
    // installed clock follows without being installed again.
    setObjectStorageClockForTesting([this]() { return now; });
    installDeliveryPlainSource(taskDeliveryPlainSource());  // as start-up installs it
    const QJsonObject r = created(QStringLiteral("Exports"));
    recipientId = r.value(QStringLiteral("recipientId")).toString();
    recipientVersion = r.value(QStringLiteral("configVersion")).toInt();
    ASSERT_FALSE(recipientId.isEmpty());
}

void DeliveryTest::TearDown()
{
    // The installed clock captures this, so it has to go before the fixture object is destroyed.
    setObjectStorageClockForTesting({});
    installDeliveryPlainSource({});
    RecipientTest::TearDown();
}

QString DeliveryTest::snapshotText(const QJsonObject& extra) const
{
    // Loaded afresh on each call, so a recipient edited between two addTask calls gives the two
    // tasks different snapshots.
    VyrnObjectStorageRecipient recipient;
    QString err;
    VyrnObjectStorageService s(config, db());
    EXPECT_TRUE(s.loadRecipient(tenantId, recipientId, &recipient, nullptr, &err)) << err.toStdString();
    QJsonObject snapshot = objectStorageEndpointSnapshotJson(recipient);
    snapshot.insert(QStringLiteral("multipartThresholdBytes"),
                    static_cast<double>(config.objectStorageRecipients.multipartThresholdBytes));
    snapshot.insert(QStringLiteral("multipartPartBytes"),
                    static_cast<double>(config.objectStorageRecipients.multipartPartBytes));
    // Merged last, so a member in extra wins over a computed one with the same name.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        snapshot.insert(it.key(), it.value());
    return QString::fromUtf8(QJsonDocument(snapshot).toJson(QJsonDocument::Compact));
}

namespace
{

// Values are bound, but table and column names are spliced into the text, so pass fixed names. The
// map iterates in key order and keys() uses the same order, which keeps columns, marks and values
// aligned: {a:1, b:2} gives INSERT INTO t(a,b) VALUES(?,?).
qint64 insertRow(zulvas_test::OrgSeeder& seed, const QString& table, const QVariantMap& fields)
{
    QStringList marks;
    QVariantList values;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        marks << QStringLiteral("?");
        values << it.value();
    }
    const QVariant id = seed.exec(QStringLiteral("INSERT INTO %1(%2) VALUES(%3)")
                                      .arg(table, QStringList(fields.keys()).join(u','), marks.join(u',')),
                                  values);
    EXPECT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
    return id.toLongLong();
}

}  // namespace

qint64 DeliveryTest::addTask(const QString& taskId, int files, const QVariantMap& fields)
{
    QVariantMap f{{"task_id", taskId},
                  {"local_node", "node-a"},
                  {"src_node", "node-a"},
                  {"corp_id", "C1"},
                  {"tenant_id", tenantId},
                  {"creator_user_id", sender.userId},
                  {"src_user", sender.username},
                  {"dst_type", "object_storage"},
                  {"stage", "O"},
                  {"status", "W"},
                  {"approval_status", "approved"},
                  {"object_storage_recipient_id", recipientId},
                  {"object_storage_recipient_version", recipientVersion},
                  {"object_storage_recipient_snapshot_json", snapshotText()},
                  {"created_at", now},
                  {"updated_at", now}};
    // Applied over the defaults, so a caller can replace a column such as status or add one not
    // listed above.
    for (auto it = fields.begin(); it != fields.end(); ++it)
        f.insert(it.key(), it.value());
    const qint64 taskPk = insertRow(seed, QStringLiteral("task"), f);
    // Numbering starts at 1 and the id is zero-padded to six digits: the first file is F000001,
    // named file-1.txt.
    for (int i = 1; i <= files; ++i)
        addTaskFile(taskPk, QStringLiteral("F%1").arg(i, 6, 10, QLatin1Char('0')),
                    QStringLiteral("file-%1.txt").arg(i));
    return taskPk;
}

qint64 DeliveryTest::addTaskFile(qint64 taskPk, const QString& fileId, const QString& name, const QVariantMap& fields)
{
    // Counts the files of every task in the table, so sizes keep growing across tasks: after a
    // task with four files, the next task's first file has size 500.
    const qint64 index = seed.count(QStringLiteral("SELECT COUNT(*) FROM task_file")) + 1;
    // The content object goes in first because the task_file row below stores its key.
    const qint64 content = insertRow(seed, QStringLiteral("content_object"),
                                     {{"object_id", QStringLiteral("CO-%1-%2").arg(taskPk).arg(index)},
                                      {"tenant_id", tenantId},
                                      {"origin_kind", "task_file"},
                                      {"origin_key", fileId},
                                      {"created_at", now},
                                      {"updated_at", now}});
    // The hash letter cycles through A to F by index, so file 1 gets 64 times B, with two blanks
    // before it and one after.
    QVariantMap f{{"task_pk", taskPk},
                  {"file_id", fileId},
                  {"name", name},
                  {"size", index * 100},
                  {"sha256_server", QStringLiteral("  %1 ").arg(QString(64, QLatin1Char('A' + index % 6)))},
                  {"chunk_size", 4096},
                  {"chunk_cnt", 1},
                  {"chunk_fin_cnt", 1},
                  {"chunk_bitmap", QByteArray(1, '\x01')},
                  {"content_object_id", content},
                  {"stage", "O"},
                  {"status", "F"},
                  {"created_at", now},
                  {"updated_at", now}};
    for (auto it = fields.begin(); it != fields.end(); ++it)
        f.insert(it.key(), it.value());
    return insertRow(seed, QStringLiteral("task_file"), f);
}

bool DeliveryTest::create(qint64 taskPk, QString* err)
{
    QSqlDatabase c = db();
    EXPECT_TRUE(c.transaction());
    // The result decides how the transaction ends, so a refused creation leaves no half-written
    // rows behind for the test to trip over.
    const bool ok = service().createObjectStorageDelivery(taskPk, err);
    if (ok)
        EXPECT_TRUE(c.commit());
    else
        EXPECT_TRUE(c.rollback());
    return ok;
}

qint64 DeliveryTest::jobOf(qint64 taskPk)
{
    // The inner SELECT is null when the task has no job, and COALESCE turns that into 0, so 0
    // means no job.
    return value(QStringLiteral("SELECT COALESCE((SELECT id FROM object_delivery_job WHERE task_pk=?), 0)"), {taskPk})
        .toLongLong();
}

QVariantMap DeliveryTest::row(const QString& table, qint64 id)
{
    QSqlQuery q(db());
    q.prepare(QStringLiteral("SELECT * FROM %1 WHERE id=?").arg(table));
    q.addBindValue(id);
    QVariantMap out;
    // A failed query and a missing row both give an empty map, in which a lookup of a column
    // yields a null value.
    if (!q.exec() || !q.next())
        return out;
    const QSqlRecord r = q.record();
    for (int i = 0; i < r.count(); ++i)
        out.insert(r.fieldName(i), q.value(i));
    return out;
}

QList<QVariantMap> DeliveryTest::filesOf(qint64 jobPk)
{
    QList<QVariantMap> out;
    QSqlQuery q(db());
    q.prepare(QStringLiteral("SELECT id FROM object_delivery_file WHERE delivery_job_id=? ORDER BY id"));
    q.addBindValue(jobPk);
    // Keys are gathered first and the rows read afterwards, so the outer query has been stepped to
    // its end before row() runs its own. The result is in key order.
    QList<qint64> ids;
    if (q.exec())
        while (q.next())
            ids << q.value(0).toLongLong();
    for (qint64 id : ids)
        out << row(QStringLiteral("object_delivery_file"), id);
    return out;
}

void DeliveryTest::setRow(const QString& table, qint64 id, const QVariantMap& fields)
{
    // Passing QVariant() as a value sets the column to NULL. The key is appended last because its
    // mark stands in the WHERE clause, after those of the SET list.
    QStringList sets;
    QVariantList values;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        sets << QStringLiteral("%1=?").arg(it.key());
        values << it.value();
    }
    values << id;
    seed.exec(QStringLiteral("UPDATE %1 SET %2 WHERE id=?").arg(table, sets.join(u',')), values);
    ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
}

/*
 * Gives each test its own SQLite database by copying a shared template, then seeds one tenant, one
 * user and one storage recipient in it. The row builders take the seeded ids and the counter seq_
 * from that shared state, so SetUp has to succeed before they are used. Each builder fills in
 * defaults, and most let the caller's map override them before the row goes through insertRow.
 * Read helpers turn rows, events and whole tables into plain values that tests can compare. The
 * two observers at the end hook SQLite's statement trace and the access revocation callbacks, to
 * show which SQL ran and what had run last when a callback fired.
 */
#include "lifecycle_fixture.h"
#include "support/test_sql.h"

#include "storage/vyrn_content_access.h"
#include "support/template_db.h"

#include <QDir>
#include <QFile>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlRecord>

#include <sqlite3.h>

#include <mutex>

namespace {

// Serves both the template and each test's copy, so a copied database is opened with the settings
// it was built with. Only the paths depend on root: "/tmp/x" gives "/tmp/x/db/zulvas.db" for the
// database and "/tmp/x/data" for the data.
VyrnConfig baseConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-a");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.tenant.mode = QStringLiteral("single");
    c.tenant.corpId = QStringLiteral("corp-a");
    c.auth.passwordPepper = QByteArrayLiteral("pepper-for-tests");
    return c;
}

// One initialised database per test process, copied for every test: building the schema costs far more than a
// copy. Its connections are closed before the copy so that the WAL is folded into the main file.
QString templateDatabase()
{
    // A function-local static is built on the first call and lives until the process ends, which
    // is what lets later tests share it. baseConfig is handed over as a function, not as a
    // finished config, because its paths depend on a root that is not the test's own directory.
    static zulvas_test::TemplateDatabase database;
    return database.path(baseConfig);
}

} // namespace

// Empties the table for every tenant, not just the seeded one. exec returns an empty string on
// success, so comparing with QString() both checks the result and prints SQLite's message if the
// delete fails.
void LifecycleTest::dropQuotaPolicies()
{
    EXPECT_EQ(exec(QStringLiteral("DELETE FROM account_storage_policy")), QString());
}

qint64 LifecycleTest::quotaPolicies()
{
    return value(QStringLiteral("SELECT COUNT(*) FROM account_storage_policy")).toLongLong();
}

// Makes every later insert into account_storage_policy fail with "quota down", but only on the
// connection behind db_, because a TEMP trigger belongs to one connection and is not written to
// the database file. ABORT undoes the failing statement and leaves an open transaction open, so
// the code under test still has to decide between rollback and commit. Calling this twice in one
// test fails, as the trigger already exists.
void LifecycleTest::breakQuotaReconciliation()
{
    // With the old rows gone, code that needs a policy has to insert one and so runs into the
    // trigger. The trigger does not cover updates, so a row left behind could still be changed.
    dropQuotaPolicies();
    EXPECT_EQ(exec(QStringLiteral("CREATE TEMP TRIGGER quota_down BEFORE INSERT ON main.account_storage_policy "
                                  "BEGIN SELECT RAISE(ABORT, 'quota down'); END")),
              QString());
}

// Prepares the database file, the connection and the seed rows, in that order. A failed ASSERT
// leaves this method at once and googletest skips the test body, but TearDown still runs, so
// TearDown has to cope with a half-finished setup.
void LifecycleTest::SetUp()
{
    ASSERT_TRUE(dir_.isValid());
    const QString source = templateDatabase();
    ASSERT_FALSE(source.isEmpty());
    config_ = baseConfig(dir_.path());
    // QFile::copy neither creates missing directories nor overwrites an existing file, so the
    // folder must exist and the target must not.
    ASSERT_TRUE(QDir().mkpath(dir_.path() + QStringLiteral("/db")));
    ASSERT_TRUE(QFile::copy(source, config_.dbPath));
    handle_ = std::make_unique<VyrnDb>(config_);
    QString err;
    ASSERT_TRUE(handle_->open(&err)) << err.toStdString();
    // db_ is a second reference to the connection that handle_ opened. It has to be let go before
    // handle_ is destroyed, which TearDown does.
    db_ = handle_->database();
    // The replacement returns at once, so waits that go through this hook cost the test no time.
    // The hook is set through a free function and outlives the fixture object, which is why
    // TearDown has to reset it.
    setLifecycleBusySleepForTesting([](int) {});

    // The tenant comes first because the user row stores its id, and the recipient row stores both
    // ids. The seed rows use corp-lc, while the configuration names corp-a, so queries filtered by
    // the configured corp do not match them.
    tenantId = insert(QStringLiteral("tenant_corp"), {{QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                                                      {QStringLiteral("name"), QStringLiteral("Lifecycle")}});
    userId = insert(QStringLiteral("app_user"), {{QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                                                 {QStringLiteral("tenant_id"), tenantId},
                                                 {QStringLiteral("username"), QStringLiteral("alice")}});
    recipientPk = insert(QStringLiteral("object_storage_recipient"),
                         {{QStringLiteral("recipient_id"), QStringLiteral("r1")},
                          {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                          {QStringLiteral("tenant_id"), tenantId},
                          {QStringLiteral("node_id"), QStringLiteral("node-a")},
                          {QStringLiteral("name"), QStringLiteral("bucket one")},
                          {QStringLiteral("endpoint"), QStringLiteral("https://s3.example.test")},
                          {QStringLiteral("endpoint_origin"), QStringLiteral("https://s3.example.test")},
                          {QStringLiteral("region"), QStringLiteral("r")},
                          {QStringLiteral("bucket"), QStringLiteral("b")},
                          {QStringLiteral("created_by"), userId},
                          {QStringLiteral("updated_by"), userId}});
    // insertRow reports an error without stopping, so these checks are what keeps a test from
    // running with missing seed ids.
    ASSERT_GT(tenantId, 0);
    ASSERT_GT(userId, 0);
    ASSERT_GT(recipientPk, 0);
}

// The order matters: the trigger can only be dropped while its connection is open, and the
// fixture's own reference in db_ must go before the connection is closed, since Qt expects no
// copies in use at that point. The result of the DROP is ignored, so a setup that never opened the
// database does not add a second failure here.
void LifecycleTest::TearDown()
{
    setLifecycleBusySleepForTesting({});
    exec(QStringLiteral("DROP TRIGGER IF EXISTS temp.quota_down"));
    db_ = QSqlDatabase();
    handle_.reset();
    VyrnDb::releaseThreadConnections(config_.dbPath);
}

// Takes the map by value so that it can add timestamps without touching the caller's copy. A
// timestamp given by the caller is kept; otherwise both become 1000, which lies before the default
// expiry of 5000 used by the reservation builders. The table must have both columns.
qint64 LifecycleTest::insert(const QString& table, QVariantMap fields)
{
    if (!fields.contains(QStringLiteral("created_at")))
        fields.insert(QStringLiteral("created_at"), 1000);
    if (!fields.contains(QStringLiteral("updated_at")))
        fields.insert(QStringLiteral("updated_at"), 1000);
    return insertRow(table, fields);
}

// Marks the test as failed but carries on, because the ASSERT macros need a function that returns
// void. Callers that depend on the id must check it themselves.
qint64 LifecycleTest::insertRow(const QString& table, const QVariantMap& fields)
{
    QString err;
    const qint64 id = zulvas_test::insertTestRow(db_, table, fields, &err);
    if (!err.isEmpty())
        ADD_FAILURE() << err.toStdString();
    return id;
}

// Returns the numeric row id, which other tables store as task_pk, and not the text task_id. The
// number in task_id comes from seq_, which all builders share, so ids do not repeat but can skip:
// a task T5 may be followed by a file F6.
qint64 LifecycleTest::addTask(const QVariantMap& fields)
{
    QVariantMap f{{QStringLiteral("task_id"), QStringLiteral("T%1").arg(++seq_)},
                  {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("local_node"), QStringLiteral("node-a")},
                  {QStringLiteral("src_node"), QStringLiteral("node-a")},
                  {QStringLiteral("stage"), QStringLiteral("U")},
                  {QStringLiteral("status"), QStringLiteral("W")}};
    // QVariantMap::insert replaces the value of an existing key, so the caller's fields win over
    // the defaults and unknown keys become extra columns. The other builders that take a map work
    // the same way.
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("task"), f);
}

// The defaults agree with each other: 3 * 1024 bytes in chunks of 1024 make 3 chunks, and the zero
// bitmap byte fits a finished count of 0. Nothing is recalculated after an override, so a test
// that changes size to 5 * 1024 must also pass chunk_cnt 5, and one that marks chunks as finished
// must set both the count and the bitmap.
qint64 LifecycleTest::addFile(qint64 taskPk, const QVariantMap& fields)
{
    QVariantMap f{{QStringLiteral("task_pk"), taskPk},
                  {QStringLiteral("file_id"), QStringLiteral("F%1").arg(++seq_)},
                  {QStringLiteral("name"), QStringLiteral("a.bin")},
                  {QStringLiteral("size"), 3 * 1024},
                  {QStringLiteral("chunk_size"), 1024},
                  {QStringLiteral("chunk_cnt"), 3},
                  {QStringLiteral("chunk_fin_cnt"), 0},
                  {QStringLiteral("chunk_bitmap"), QByteArray(1, '\0')},
                  {QStringLiteral("stage"), QStringLiteral("U")},
                  {QStringLiteral("status"), QStringLiteral("W")}};
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("task_file"), f);
}

// owner_key is the fixed text T0 and is not derived from any task, so a test that looks
// reservations up by owner must pass the real task_id. The idempotency key is new on every call,
// while the reservation id is the caller's to keep distinct.
qint64 LifecycleTest::addStorageReservation(const QString& reservationId, const QVariantMap& fields)
{
    QVariantMap f{{QStringLiteral("reservation_id"), reservationId},
                  {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("operation_type"), QStringLiteral("send")},
                  {QStringLiteral("owner_type"), QStringLiteral("task")},
                  {QStringLiteral("owner_key"), QStringLiteral("T0")},
                  {QStringLiteral("idempotency_key"), QStringLiteral("idem-%1").arg(++seq_)},
                  {QStringLiteral("volume_key"), QStringLiteral("data")},
                  {QStringLiteral("volume_role"), QStringLiteral("data")},
                  {QStringLiteral("granted_bytes"), 4096},
                  {QStringLiteral("reserved_bytes"), 4096},
                  {QStringLiteral("reserved_inodes"), 3},
                  {QStringLiteral("state"), QStringLiteral("active")},
                  {QStringLiteral("expires_at"), 5000}};
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("storage_reservation"), f);
}

qint64 LifecycleTest::addAccountReservation(qint64 taskPk, const QVariantMap& fields)
{
    // Held in a variable because the reservation id and the idempotency key share the number;
    // incrementing seq_ inside each expression would give them different ones. Only task_pk
    // follows the argument, while owner_key stays T0 unless overridden.
    const int n = ++seq_;
    QVariantMap f{{QStringLiteral("reservation_id"), QStringLiteral("acct-%1").arg(n)},
                  {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("user_id"), userId},
                  {QStringLiteral("operation_type"), QStringLiteral("send")},
                  {QStringLiteral("owner_type"), QStringLiteral("task")},
                  {QStringLiteral("owner_key"), QStringLiteral("T0")},
                  {QStringLiteral("idempotency_key"), QStringLiteral("acct-idem-%1").arg(n)},
                  {QStringLiteral("payload_digest"), QStringLiteral("d")},
                  {QStringLiteral("task_pk"), taskPk},
                  {QStringLiteral("granted_bytes"), 2048},
                  {QStringLiteral("reserved_bytes"), 2048},
                  {QStringLiteral("state"), QStringLiteral("active")},
                  {QStringLiteral("expires_at"), 5000}};
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("account_storage_reservation"), f);
}

// Passing zero or a negative taskPk stores NULL, for references that belong to no task.
// content_object_id is just the running number, not the id of a row made by addContentObject, so
// tests that join the two tables must override it.
qint64 LifecycleTest::addContentReference(qint64 taskPk, const QString& type, const QString& key,
                                          const QVariantMap& fields)
{
    const int n = ++seq_;
    QVariantMap f{{QStringLiteral("reference_id"), QStringLiteral("ref-%1").arg(n)},
                  {QStringLiteral("content_object_id"), n},
                  {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("reference_type"), type},
                  {QStringLiteral("reference_key"), key},
                  {QStringLiteral("task_pk"), taskPk > 0 ? QVariant(taskPk) : QVariant()},
                  {QStringLiteral("active"), 1}};
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("content_reference"), f);
}

// recipient_pk and recipient_id both describe the recipient seeded in SetUp. A test that aims the
// job at another recipient has to override the two together, or the row will name two different
// ones.
qint64 LifecycleTest::addDeliveryJob(qint64 taskPk, const QString& status, const QVariantMap& fields)
{
    QVariantMap f{{QStringLiteral("job_id"), QStringLiteral("job-%1").arg(++seq_)},
                  {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("task_pk"), taskPk},
                  {QStringLiteral("recipient_pk"), recipientPk},
                  {QStringLiteral("recipient_id"), QStringLiteral("r1")},
                  {QStringLiteral("recipient_version"), 1},
                  {QStringLiteral("target_snapshot_json"), QStringLiteral("{}")},
                  {QStringLiteral("status"), status}};
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("object_delivery_job"), f);
}

// The default task_id is a fixed marker and not the id of a task row. Pass task_id in fields to
// tie the policy to a real task.
qint64 LifecycleTest::addPolicy(const QString& policyId, const QVariantMap& fields)
{
    QVariantMap f{{QStringLiteral("policy_id"), policyId},
                  {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("task_id"), QStringLiteral("__library__")},
                  {QStringLiteral("approval_status"), QStringLiteral("pending")}};
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("file_outbound_policy"), f);
}

// Sets the seeded user as owner but writes no membership row. Tests that need the owner to be a
// member as well must call addMember.
qint64 LifecycleTest::addWorkspace(const QString& workspaceId, const QString& status, const QVariantMap& fields)
{
    QVariantMap f{{QStringLiteral("workspace_id"), workspaceId},
                  {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("name"), QStringLiteral("ws ") + workspaceId},
                  {QStringLiteral("owner_user_id"), userId},
                  {QStringLiteral("status"), status}};
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("project_workspace"), f);
}

// workspaceId is the text id that was given to addWorkspace, not the numeric row id which that
// call returned.
qint64 LifecycleTest::addMember(const QString& workspaceId, qint64 memberUserId, const QString& status)
{
    return insert(QStringLiteral("project_workspace_member"), {{QStringLiteral("workspace_id"), workspaceId},
                                                               {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                                                               {QStringLiteral("tenant_id"), tenantId},
                                                               {QStringLiteral("user_id"), memberUserId},
                                                               {QStringLiteral("status"), status}});
}

qint64 LifecycleTest::addResource(const QString& workspaceId, const QVariantMap& fields)
{
    // The resource table has no updated_at.
    QVariantMap f{{QStringLiteral("workspace_id"), workspaceId},
                  {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("resource_type"), QStringLiteral("libraryFile")},
                  {QStringLiteral("created_at"), 1000}};
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    // Goes to insertRow directly, because insert would add the column this table lacks and SQLite
    // would reject the statement. That is also why created_at is among the defaults above.
    return insertRow(QStringLiteral("project_workspace_resource"), f);
}

// The returned row id is what addArtifact and addLease expect as contentObjectId; the text
// object_id is a separate value.
qint64 LifecycleTest::addContentObject()
{
    const int n = ++seq_;
    return insert(QStringLiteral("content_object"), {{QStringLiteral("object_id"), QStringLiteral("obj-%1").arg(n)},
                                                     {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                                                     {QStringLiteral("tenant_id"), tenantId},
                                                     {QStringLiteral("origin_kind"), QStringLiteral("library")},
                                                     {QStringLiteral("origin_key"), QStringLiteral("o-%1").arg(n)}});
}

// The owner is stored twice, as an id and as a name. Override owner_user_id and owner_username
// together when the file should belong to a user made by addUser.
qint64 LifecycleTest::addLibraryFile(const QString& fileId, const QVariantMap& fields)
{
    QVariantMap f{{QStringLiteral("file_id"), fileId},
                  {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("owner_user_id"), userId},
                  {QStringLiteral("owner_username"), QStringLiteral("alice")},
                  {QStringLiteral("name"), QStringLiteral("lib.bin")},
                  {QStringLiteral("size"), 10},
                  {QStringLiteral("status"), QStringLiteral("ready")}};
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("file_library"), f);
}

// The version starts at 3, so a test that expects one increment has to look for 4. The number from
// seq_ also goes into the relative path, which gives each artifact a path of its own; no file is
// created on disk.
qint64 LifecycleTest::addArtifact(qint64 contentObjectId, const QString& type, const QString& state,
                                  const QVariantMap& fields)
{
    const int n = ++seq_;
    QVariantMap f{{QStringLiteral("artifact_id"), QStringLiteral("art-%1").arg(n)},
                  {QStringLiteral("content_object_id"), contentObjectId},
                  {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("artifact_type"), type},
                  {QStringLiteral("relative_path"), QStringLiteral("a/%1").arg(n)},
                  {QStringLiteral("state"), state},
                  {QStringLiteral("version"), 3}};
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("content_artifact"), f);
}

// artifactId is a QVariant so that an empty one can be stored as NULL, for a lease on the content
// object as a whole. There is no override map here: the heartbeat is fixed at 1000, and expiresAt
// alone decides whether the lease counts as expired at the time a test uses.
qint64 LifecycleTest::addLease(qint64 contentObjectId, const QVariant& artifactId, const QString& state,
                               qint64 expiresAt)
{
    const int n = ++seq_;
    return insert(QStringLiteral("processing_lease"), {{QStringLiteral("lease_id"), QStringLiteral("lease-%1").arg(n)},
                                                       {QStringLiteral("content_object_id"), contentObjectId},
                                                       {QStringLiteral("artifact_id"), artifactId},
                                                       {QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                                                       {QStringLiteral("tenant_id"), tenantId},
                                                       {QStringLiteral("lease_type"), QStringLiteral("preview")},
                                                       {QStringLiteral("owner_type"), QStringLiteral("worker")},
                                                       {QStringLiteral("owner_key"), QStringLiteral("w1")},
                                                       {QStringLiteral("state"), state},
                                                       {QStringLiteral("heartbeat_at"), 1000},
                                                       {QStringLiteral("expires_at"), expiresAt}});
}

qint64 LifecycleTest::addUser(const QString& username)
{
    return insert(QStringLiteral("app_user"), {{QStringLiteral("corp_id"), QStringLiteral("corp-lc")},
                                               {QStringLiteral("tenant_id"), tenantId},
                                               {QStringLiteral("username"), username}});
}

// Returns the first column of the first row and ignores the rest. No row and a NULL column both
// turn into 0 through toLongLong, so use a COUNT query where the difference matters. A failing
// query marks the test as failed and returns an invalid QVariant.
QVariant LifecycleTest::value(const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    if (!q.exec()) {
        ADD_FAILURE() << sql.toStdString() << ": " << q.lastError().text().toStdString();
        return QVariant();
    }
    return q.next() ? q.value(0) : QVariant();
}

qint64 LifecycleTest::count(const QString& sql, const QVariantList& binds)
{
    return value(sql, binds).toLongLong();
}

// Returns an empty map when the row does not exist, which lets a test check a deletion with
// isEmpty. A failing query gives the same empty map and records no failure. The table name is put
// into the text because SQL cannot bind identifiers.
QVariantMap LifecycleTest::row(const QString& table, qint64 id)
{
    QVariantMap out;
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("SELECT * FROM %1 WHERE id=?").arg(table));
    q.addBindValue(id);
    if (!q.exec() || !q.next())
        return out;
    const QSqlRecord rec = q.record();
    for (int i = 0; i < rec.count(); ++i)
        out.insert(rec.fieldName(i), q.value(i));
    return out;
}

// Lists the events of one task in the order of their ids. A NULL file_pk becomes 0, meaning the
// event concerns the task and not one file. A failing query yields an empty list.
std::vector<TaskEventRow> LifecycleTest::events(qint64 taskPk)
{
    std::vector<TaskEventRow> out;
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("SELECT file_pk, event_type, from_state, to_state, reason_code, message, actor_type, "
                             "details_json FROM task_event WHERE task_pk=? ORDER BY id"));
    q.addBindValue(taskPk);
    if (!q.exec())
        return out;
    // Keeps NULL apart from an empty string, which toString alone would merge. It reads whatever
    // row q stands on, so it may only be called after next() has returned true.
    const auto text = [&](int i) {
        return q.value(i).isNull() ? QStringLiteral("<null>") : q.value(i).toString();
    };
    while (q.next()) {
        TaskEventRow e;
        e.filePk = q.value(0).isNull() ? 0 : q.value(0).toLongLong();
        e.eventType = q.value(1).toString();
        e.fromState = text(2);
        e.toState = text(3);
        e.reason = text(4);
        e.message = text(5);
        // These two columns are checked here and left out of TaskEventRow. Every test that reads
        // events, also through eventTypes, therefore fails if an event has another actor or
        // carries details.
        EXPECT_EQ(q.value(6).toString(), QStringLiteral("system"));
        EXPECT_EQ(q.value(7).toString(), QStringLiteral("{}"));
        out.push_back(e);
    }
    return out;
}

QStringList LifecycleTest::eventTypes(qint64 taskPk)
{
    QStringList out;
    for (const TaskEventRow& e : events(taskPk))
        out << e.eventType;
    return out;
}

// Returns the error text instead of failing the test, so a test can expect an error: with the
// quota trigger in place, an insert into account_storage_policy returns text containing "quota
// down". An empty string means success.
QString LifecycleTest::exec(const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    return q.exec() ? QString() : q.lastError().text();
}

// Turns the listed tables into one string, so that comparing a snapshot from before a call with
// one from after shows whether the call changed anything. A row holding 7, NULL and T1 becomes
// "7|<null>|T1|". Sorting by id keeps the text stable between calls. If a query fails, only the
// error text is returned and the tables gathered so far are dropped.
QString LifecycleTest::snapshot()
{
    // A table missing from this list can change without altering the snapshot;
    // account_storage_policy and content_object are two such tables. Add a table here when the
    // code under test starts to write to it.
    static const QStringList tables = {QStringLiteral("task"),
                                       QStringLiteral("task_file"),
                                       QStringLiteral("task_event"),
                                       QStringLiteral("storage_reservation"),
                                       QStringLiteral("account_storage_reservation"),
                                       QStringLiteral("content_reference"),
                                       QStringLiteral("object_delivery_job"),
                                       QStringLiteral("file_outbound_policy"),
                                       QStringLiteral("file_library"),
                                       QStringLiteral("file_library_event"),
                                       QStringLiteral("content_artifact"),
                                       QStringLiteral("processing_lease"),
                                       QStringLiteral("project_workspace"),
                                       QStringLiteral("project_workspace_member"),
                                       QStringLiteral("project_workspace_resource")};
    QString out;
    for (const QString& t : tables) {
        QSqlQuery q(db_);
        if (!q.exec(QStringLiteral("SELECT * FROM %1 ORDER BY id").arg(t)))
            return QStringLiteral("error:") + q.lastError().text();
        out += t + u'\n';
        while (q.next()) {
            const QSqlRecord rec = q.record();
            for (int i = 0; i < rec.count(); ++i)
                out += (q.value(i).isNull() ? QStringLiteral("<null>") : q.value(i).toString()) + u'|';
            out += u'\n';
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------

namespace {

// Qt hands out the native connection as a QVariant holding a sqlite3*, so the type name is checked
// before the cast, and constData points to the pointer and not to the connection itself. Another
// driver or a missing handle gives nullptr.
sqlite3* nativeHandle(const QSqlDatabase& db)
{
    const QVariant v = db.driver()->handle();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3* const*>(v.constData());
}

// SQLite calls this as a statement starts to run, so an entry shows that the statement was begun,
// not that it succeeded. For this event p is the prepared statement, x its SQL text, and ctx the
// list that StatementCounter registered.
int traceStatement(unsigned type, void* ctx, void* p, void* x)
{
    if (type != SQLITE_TRACE_STMT)
        return 0;
    const char* text = static_cast<const char*>(x);
    // Trigger programs report themselves as "-- TRIGGER name"; they belong to the statement that fired them.
    if (text && qstrncmp(text, "--", 2) == 0)
        return 0;
    auto* out = static_cast<QStringList*>(ctx);
    // The expanded text has the bound values filled in, so tests can see which ids a statement
    // used. SQLite returns null if it runs out of memory or the text would be too long, and the
    // plain text with its placeholders is recorded then. The string belongs to the caller and must
    // be released with sqlite3_free, which accepts null.
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
    out->append(QString::fromUtf8(expanded ? expanded : text));
    sqlite3_free(expanded);
    return 0;
}

} // namespace

// The registered callbacks hold a pointer to this probe, so each must be removed before the probe
// goes away. The tenant, the key and the handle have to be the same values that watch registered.
RevocationProbe::~RevocationProbe()
{
    for (const Watch& w : handles_)
        unregisterAccessRevocationCallback(w.tenantId, QString(), w.entryKey, w.handle);
}

void RevocationProbe::watch(qint64 tenantId, const QString& entryKey)
{
    // The object's address keeps probes that are alive together apart, and the current list size
    // separates the watches within one probe: the first ends in -0, the second in -1. The list
    // never shrinks, so no handle is used twice.
    const QString handle = QStringLiteral("probe-%1-%2").arg(quintptr(this)).arg(handles_.size());
    handles_.push_back({tenantId, entryKey, handle});
    // Each hit stores the key together with the last statement traced at that moment, which lets a
    // test check where in the SQL sequence the revocation fired, for example after a COMMIT and
    // not before it. The text is empty if nothing has been traced yet. Since the lambda captures
    // this, the probe must stay at the same address while it watches.
    registerAccessRevocationCallback(tenantId, QString(), entryKey, handle, [this, entryKey] {
        hits.push_back({entryKey, counter_.statements.isEmpty() ? QString() : counter_.statements.last()});
    });
}

// Lists the keys in the order the callbacks fired and keeps repeats, so a revocation that fires
// twice shows up twice.
QStringList RevocationProbe::keys() const
{
    QStringList out;
    for (const Hit& h : hits)
        out << h.key;
    return out;
}

// SQLite keeps one trace callback per connection, so a second counter on the same connection takes
// over from the first, and the end of either one stops the tracing. The address of statements is
// passed to SQLite, which means the counter must not move while it is active. Statements run on
// other connections are not recorded.
StatementCounter::StatementCounter(const QSqlDatabase& db)
{
    sqlite3* h = nativeHandle(db);
    handle_ = h;
    if (h)
        sqlite3_trace_v2(h, SQLITE_TRACE_STMT, traceStatement, &statements);
    else
        ADD_FAILURE() << "no native SQLite handle";
}

// An empty mask with a null callback turns tracing off, so SQLite no longer writes to a list that
// is about to be destroyed. The connection must still be open here, so the counter has to end
// before TearDown closes it, as a local variable in a test body does.
StatementCounter::~StatementCounter()
{
    if (handle_)
        sqlite3_trace_v2(static_cast<sqlite3*>(handle_), 0, nullptr, nullptr);
}

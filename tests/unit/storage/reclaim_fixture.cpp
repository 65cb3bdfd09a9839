/*
 * Builds the database rows and disk files that reclaim tests start from. A test calls scene()
 * first: it makes a task, a file and a content object linked both ways, and hands back their keys,
 * which the artifact, reference and archive record builders take. Leases and materials need only
 * an object id, and the file helpers work from an artifact id by reading its row back. The
 * builders share one counter, so the ids and keys they make up do not repeat within a test.
 * Bookkeeping times default to 1000, far before the frozen clock.
 */
#include "reclaim_fixture.h"

#include "storage/vyrn_content_ledger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

void ReclaimTest::SetUp()
{
    LedgerTest::SetUp();
    // The clock is set through a free function, not on this fixture, so the value outlives the
    // object and has to be put back in TearDown.
    setContentLedgerClockForTesting(kNow);
}

void ReclaimTest::TearDown()
{
    setContentLedgerClockForTesting(0);
    // A test installs this hook itself. It is cleared here because a hook left behind would run in
    // the next test, with captures that may already be gone.
    setReclaimStepHookForTesting(nullptr);
    LedgerTest::TearDown();
}

// Inserts in dependency order: the file needs the task's key, and the object's origin_key is the
// file's key written as text.
ReclaimTest::Scene ReclaimTest::scene(const QVariantMap& task, const QVariantMap& file)
{
    Scene s;
    // The invalid QVariant is how a null column value is written, so approval_status starts out
    // unset and not as an empty string.
    QVariantMap t{{QStringLiteral("status"), QStringLiteral("F")}, {QStringLiteral("approval_status"), QVariant()}};
    // QMap::insert replaces an existing key, so a caller's value wins over the default, and keys
    // without a default are simply added.
    for (auto it = task.constBegin(); it != task.constEnd(); ++it)
        t.insert(it.key(), it.value());
    s.taskPk = addTask(t);
    QVariantMap f{{QStringLiteral("status"), QStringLiteral("F")}};
    for (auto it = file.constBegin(); it != file.constEnd(); ++it)
        f.insert(it.key(), it.value());
    s.filePk = addFile(s.taskPk, f);
    // The object row is written directly, not registered through the ledger, so no artifact or
    // reference comes with it; tests add just the ones they need.
    s.objectId =
        insertRow(QStringLiteral("content_object"), {{QStringLiteral("object_id"), QStringLiteral("CO%1").arg(++n_)},
                                                     {QStringLiteral("corp_id"), corpId},
                                                     {QStringLiteral("tenant_id"), tenantId},
                                                     {QStringLiteral("origin_kind"), QStringLiteral("task_file")},
                                                     {QStringLiteral("origin_key"), QString::number(s.filePk)},
                                                     {QStringLiteral("created_at"), 1000},
                                                     {QStringLiteral("updated_at"), 1000}});
    // The file can only point to its object once that has an id, hence a second statement. exec()
    // answers an empty string on success. EXPECT is used since ASSERT cannot return from a
    // function with a result.
    EXPECT_EQ(exec(QStringLiteral("UPDATE task_file SET content_object_id=? WHERE id=?"), {s.objectId, s.filePk}),
              QString());
    return s;
}

// Only the row is made here; a test that needs bytes on disk calls materialize() with the returned
// id.
qint64 ReclaimTest::artifact(const Scene& s, const QString& type, const QString& state, const QString& manifest,
                             const QVariantMap& fields)
{
    // Braced initializers are evaluated left to right, so the path further down sees the counter
    // already raised. After one scene() took number 1, an artifact of type "chunk" becomes CA2
    // with a path ending in "chunk2".
    QVariantMap f{{QStringLiteral("artifact_id"), QStringLiteral("CA%1").arg(++n_)},
                  {QStringLiteral("content_object_id"), s.objectId},
                  {QStringLiteral("corp_id"), corpId},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("file_pk"), s.filePk},
                  {QStringLiteral("artifact_type"), type},
                  {QStringLiteral("relative_path"),
                   QStringLiteral("task/%1/%2/%3%4").arg(s.taskPk).arg(s.filePk).arg(type).arg(n_)},
                  {QStringLiteral("physical_size"), 10},
                  {QStringLiteral("manifest_state"), manifest},
                  {QStringLiteral("state"), state},
                  {QStringLiteral("version"), 3},
                  {QStringLiteral("created_at"), 1000},
                  {QStringLiteral("updated_at"), 1000}};
    // Overrides come last so that they can replace anything above, such as relative_path or
    // version, or add external_path, which absolutePath() then prefers.
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insertRow(QStringLiteral("content_artifact"), f);
}

QString ReclaimTest::absolutePath(qint64 artifactId)
{
    // The row is read anew on each call, so the path follows changes made to the artifact since it
    // was inserted.
    const QVariantMap a = row(QStringLiteral("content_artifact"), artifactId);
    const QString external = a.value(QStringLiteral("external_path")).toString();
    // A null external_path reads as an empty string, so both null and empty fall through to the
    // path under the data root.
    if (!external.isEmpty())
        return external;
    return config().dataRoot + QLatin1Char('/') + a.value(QStringLiteral("relative_path")).toString();
}

// Writes what the row describes. The default ten bytes match the default physical_size of 10 for a
// single file; a chunk directory ends up with two such files, 20 bytes in all.
QString ReclaimTest::materialize(qint64 artifactId, const QByteArray& bytes)
{
    const QString path = absolutePath(artifactId);
    const bool tree = row(QStringLiteral("content_artifact"), artifactId).value(QStringLiteral("artifact_type")) ==
                      QLatin1String("chunk");
    // For a chunk the path itself is the directory to make; for other types it is the parent.
    // mkpath also succeeds when the directory already exists.
    const QString dir = tree ? path : QFileInfo(path).path();
    EXPECT_TRUE(QDir().mkpath(dir));
    const QStringList files =
        tree ? QStringList{path + QStringLiteral("/0"), path + QStringLiteral("/1")} : QStringList{path};
    for (const QString& name : files) {
        // The QFile is local to the loop body, so its destructor flushes and closes it before the
        // next file, and before the caller looks at the disk.
        QFile f(name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
        f.write(bytes);
    }
    return path;
}

// An artifactId of 0 or less stores null, which gives a lease on the object with no artifact
// named. Choose expiresAt relative to kNow: kNow + 60 is still ahead of the frozen clock, kNow - 1
// is past.
qint64 ReclaimTest::lease(qint64 objectId, qint64 artifactId, qint64 expiresAt, const QString& state)
{
    return insertRow(QStringLiteral("processing_lease"),
                     {{QStringLiteral("lease_id"), QStringLiteral("CL%1").arg(++n_)},
                      {QStringLiteral("content_object_id"), objectId},
                      {QStringLiteral("artifact_id"), artifactId > 0 ? QVariant(artifactId) : QVariant()},
                      {QStringLiteral("tenant_id"), tenantId},
                      {QStringLiteral("lease_type"), QStringLiteral("download")},
                      {QStringLiteral("owner_type"), QStringLiteral("library_stream")},
                      {QStringLiteral("owner_key"), QStringLiteral("k%1").arg(n_)},
                      {QStringLiteral("state"), state},
                      {QStringLiteral("created_at"), 1000},
                      {QStringLiteral("updated_at"), 1000},
                      {QStringLiteral("heartbeat_at"), 1000},
                      {QStringLiteral("expires_at"), expiresAt}});
}

// expiresAt is a QVariant so that a test can store null as well as a time. Passing active as false
// keeps the row and only writes 0 in its column.
qint64 ReclaimTest::reference(const Scene& s, const QString& type, bool active, const QVariant& expiresAt)
{
    return insertRow(QStringLiteral("content_reference"),
                     {{QStringLiteral("reference_id"), QStringLiteral("CR%1").arg(++n_)},
                      {QStringLiteral("content_object_id"), s.objectId},
                      {QStringLiteral("corp_id"), corpId},
                      {QStringLiteral("tenant_id"), tenantId},
                      {QStringLiteral("reference_type"), type},
                      {QStringLiteral("reference_key"), QStringLiteral("key%1").arg(n_)},
                      {QStringLiteral("task_pk"), s.taskPk},
                      {QStringLiteral("file_pk"), s.filePk},
                      {QStringLiteral("active"), active ? 1 : 0},
                      {QStringLiteral("expires_at"), expiresAt},
                      {QStringLiteral("created_at"), 1000},
                      {QStringLiteral("updated_at"), 1000}});
}

// Null is a value a test may want in file_pk, so the default argument is -1 and stands for the
// scene's own file. Passing QVariant() stores null instead.
qint64 ReclaimTest::archiveRecord(const Scene& s, const QString& status, const QVariant& archiveArtifact,
                                  const QVariant& captureArtifact, const QVariant& filePk)
{
    // Raised ahead of the list because the same number goes into the archive, task and file ids.
    ++n_;
    return insertRow(QStringLiteral("file_archive_record"),
                     {{QStringLiteral("archive_id"), QStringLiteral("AR%1").arg(n_)},
                      {QStringLiteral("corp_id"), corpId},
                      {QStringLiteral("tenant_id"), tenantId},
                      {QStringLiteral("file_pk"), filePk == QVariant(-1) ? QVariant(s.filePk) : filePk},
                      {QStringLiteral("task_id"), QStringLiteral("AT%1").arg(n_)},
                      {QStringLiteral("file_id"), QStringLiteral("AF%1").arg(n_)},
                      {QStringLiteral("file_name"), QStringLiteral("a.bin")},
                      {QStringLiteral("src_node"), QStringLiteral("node-a")},
                      {QStringLiteral("archive_root"), config().archive.rootDir},
                      {QStringLiteral("archive_artifact_id"), archiveArtifact},
                      {QStringLiteral("capture_artifact_id"), captureArtifact},
                      {QStringLiteral("status"), status},
                      {QStringLiteral("created_at"), 1000},
                      {QStringLiteral("updated_at"), 1000}});
}

// Takes a bare object id, not a Scene. The target is the fixed text "T", so the material is tied
// to the object only through content_object_id.
qint64 ReclaimTest::material(qint64 objectId, int legalHold, const QVariant& expiresAt, const QVariant& clearedAt)
{
    ++n_;
    return insertRow(QStringLiteral("approval_material"),
                     {{QStringLiteral("corp_id"), corpId},
                      {QStringLiteral("tenant_id"), tenantId},
                      {QStringLiteral("material_id"), QStringLiteral("AM%1").arg(n_)},
                      {QStringLiteral("approval_type"), QStringLiteral("send")},
                      {QStringLiteral("target_type"), QStringLiteral("task")},
                      {QStringLiteral("target_id"), QStringLiteral("T")},
                      {QStringLiteral("material_kind"), QStringLiteral("attachment")},
                      {QStringLiteral("content_b64"), QStringLiteral("aGVsbG8=")},
                      {QStringLiteral("created_by"), aliceId},
                      {QStringLiteral("content_object_id"), objectId},
                      {QStringLiteral("legal_hold"), legalHold},
                      {QStringLiteral("material_expires_at"), expiresAt},
                      {QStringLiteral("content_cleared_at"), clearedAt},
                      {QStringLiteral("created_at"), 1000},
                      {QStringLiteral("updated_at"), 1000}});
}

// Queries the table again, so a test sees what the code under test wrote, not what artifact() was
// given.
QString ReclaimTest::state(qint64 artifactId)
{
    return value(QStringLiteral("SELECT state FROM content_artifact WHERE id=?"), {artifactId}).toString();
}

// Compare with 3, the version artifact() writes by default, to see whether an update took place.
int ReclaimTest::version(qint64 artifactId)
{
    return value(QStringLiteral("SELECT version FROM content_artifact WHERE id=?"), {artifactId}).toInt();
}

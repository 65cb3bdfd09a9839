/*
 * Builds the database rows, chunk files and expected hashes that upload tests start from. Each
 * test gets its own copy of a template SQLite database in a temporary directory, with one tenant
 * inserted; the add helpers then fill in tasks, files, artifacts and reservations through a common
 * insert. The reference functions compute Merkle roots here, separately from the upload code, so
 * that code can be checked against them. committedFile chains the helpers into a finished upload:
 * rows, chunk files, manifest batches, chunk acknowledgements, manifest commit and final status.
 * The database handle and the id counter are shared by the helpers, so they work only after SetUp
 * has succeeded.
 */
#include "upload_fixture.h"

#include "core/vyrn_common.h"
#include "support/test_sql.h"
#include "upload/vyrn_upload_manifest.h"
#include "support/template_db.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>

#include <mutex>

namespace upload_test {

QString sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The same size and seed give the same bytes, so a test can regenerate content instead of keeping
// it.
QByteArray patternBytes(qint64 size, quint32 seed)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (char& c : data)
        c = static_cast<char>(gen.generate());
    return data;
}

namespace {

// Fills from the last byte backwards, most significant byte first: 258 becomes six zero bytes,
// then 01 02. The fixed width keeps adjacent numbers in a hash input from running together.
QByteArray be64(quint64 v)
{
    QByteArray out(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8)
        out[i] = static_cast<char>(v & 0xff);
    return out;
}

// Gives the raw 32-byte digest, which is what the tree concatenates; sha256Hex gives the text
// form.
QByteArray sha(const QByteArray& bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

}  // namespace

// Uses its own 0x03 prefix for the tree part, then the same 0x02 wrapper as a non-empty file, with
// size and chunk count both zero. The chunk size still enters the hash, so two empty files with
// different chunk sizes have different roots.
QString referenceEmptyRoot(qint64 chunkSize)
{
    const QByteArray tree = sha(QByteArray(1, '\x03') + "VYR-UPLOAD-MERKLE-V1-EMPTY");
    return QString::fromLatin1(
        sha(QByteArray(1, '\x02') + "VYR-UPLOAD-MERKLE-V1" + be64(0) + be64(chunkSize) + be64(0) + tree).toHex());
}

// Hashes leaves, then pairs, then a wrapper, each with its own prefix byte so that one kind of
// node cannot be mistaken for another. Ten bytes with chunkSize 4 give leaves of 4, 4 and 2 bytes;
// three nodes reduce to two, then to one. chunkSize must be positive, or the offset loop would not
// advance.
QString referenceMerkleRoot(const QByteArray& content, qint64 chunkSize)
{
    // Without this the level list would stay empty and level.first() below would have nothing to
    // return.
    if (content.isEmpty())
        return referenceEmptyRoot(chunkSize);
    QList<QByteArray> level;
    for (qint64 i = 0, off = 0; off < content.size(); ++i, off += chunkSize) {
        const QByteArray part = content.mid(off, chunkSize);
        // The index and length are hashed with the chunk digest, so identical chunks at different
        // positions give different leaves. QByteArray(1, '\x00') is needed because a string
        // literal starting with a zero byte would be read as empty.
        level.append(sha(QByteArray(1, '\x00') + be64(i) + be64(part.size()) + sha(part)));
    }
    // Taken before the loop below shrinks the list, since the wrapper needs the number of leaves.
    const qint64 n = level.size();
    while (level.size() > 1) {
        QList<QByteArray> next;
        // A node without a partner is paired with itself: with three leaves, the third is hashed
        // as level[2] + level[2].
        for (int j = 0; j < level.size(); j += 2)
            next.append(sha(QByteArray(1, '\x01') + level[j] + (j + 1 < level.size() ? level[j + 1] : level[j])));
        level = next;
    }
    // A file of one chunk skips the pairing loop, and its single leaf goes straight into this
    // wrapper.
    return QString::fromLatin1(sha(QByteArray(1, '\x02') + "VYR-UPLOAD-MERKLE-V1" + be64(content.size()) +
                                   be64(chunkSize) + be64(n) + level.first())
                                   .toHex());
}

}  // namespace upload_test

using namespace upload_test;

namespace {

// Both paths hang off root, so tests with different temporary directories do not share files. The
// node name matches the local_node and src_node defaults in addTask.
VyrnConfig uploadTestConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-a");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    return c;
}

// The function-local static is built on first use and kept for the rest of the process, so tests
// draw on the same template object and only copy its file.
QString templateDatabase()
{
    static zulvas_test::TemplateDatabase database;
    return database.path(uploadTestConfig);
}

}  // namespace

// The copy has to be in place before VyrnDb opens the path, and db_ is taken only once the open
// has succeeded. The tenant row comes last because insert works through db_, and later helpers
// refer to tenantId.
void UploadDbTest::SetUp()
{
    ASSERT_TRUE(dir_.isValid());
    const QString source = templateDatabase();
    ASSERT_FALSE(source.isEmpty());
    config_ = uploadTestConfig(dir_.path());
    // QFile::copy does not create parent directories, so the db folder must exist first.
    ASSERT_TRUE(QDir().mkpath(dir_.path() + QStringLiteral("/db")));
    ASSERT_TRUE(QFile::copy(source, config_.dbPath));
    handle_ = std::make_unique<VyrnDb>(config_);
    QString err;
    ASSERT_TRUE(handle_->open(&err)) << err.toStdString();
    db_ = handle_->database();
    tenantId = insert(QStringLiteral("tenant_corp"), {{QStringLiteral("corp_id"), QStringLiteral("corp-up")},
                                                      {QStringLiteral("name"), QStringLiteral("Upload")}});
}

// The order matters: db_ is a further reference to the connection, so it is dropped before the
// owning handle, and the thread's connections for this path are released last.
void UploadDbTest::TearDown()
{
    // An empty function clears any sleep hook a test installed, so it does not carry over into the
    // next test.
    setManifestBusySleepForTesting({});
    // Ends a transaction that a failed test may have left open. With none open SQLite reports an
    // error, which is why the result is ignored.
    if (db_.isOpen())
        QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
    db_ = QSqlDatabase();
    handle_.reset();
    VyrnDb::releaseThreadConnections(config_.dbPath);
}

// Adds a fixed created_at and updated_at where the table has those columns and the caller gave no
// value. A failed insert is recorded as a non-fatal test failure, and the id is still returned.
qint64 UploadDbTest::insert(const QString& table, const QVariantMap& given)
{
    QVariantMap fields = given;
    const QSqlRecord columns = db_.record(table);
    for (const char* stamp : {"created_at", "updated_at"}) {
        if (columns.contains(QLatin1String(stamp)) && !fields.contains(QLatin1String(stamp)))
            fields.insert(QLatin1String(stamp), 1000);
    }
    QString err;
    const qint64 id = zulvas_test::insertTestRow(db_, table, fields, &err);
    if (!err.isEmpty())
        ADD_FAILURE() << err.toStdString();
    return id;
}

// Starts from a complete default row so that a test states only the fields it cares about. seq_ is
// shared with files and artifacts, so generated numbers do not repeat within a test.
qint64 UploadDbTest::addTask(const QVariantMap& given)
{
    QVariantMap f{{QStringLiteral("task_id"), QStringLiteral("T%1").arg(++seq_)},
                  {QStringLiteral("corp_id"), QStringLiteral("corp-up")},
                  {QStringLiteral("tenant_id"), tenantId},
                  {QStringLiteral("local_node"), QStringLiteral("node-a")},
                  {QStringLiteral("src_node"), QStringLiteral("node-a")},
                  {QStringLiteral("src_user"), QStringLiteral("alice")},
                  {QStringLiteral("dst_type"), QStringLiteral("user")},
                  {QStringLiteral("stage"), QStringLiteral("U")},
                  {QStringLiteral("status"), QStringLiteral("W")}};
    // insert on a map replaces an existing key, so the caller's values win over the defaults.
    for (auto it = given.constBegin(); it != given.constEnd(); ++it)
        f.insert(it.key(), it.value());
    return insert(QStringLiteral("task"), f);
}

qint64 UploadDbTest::addFile(qint64 taskPk, qint64 size, qint64 chunkSize, const QString& scheme,
                             const QVariantMap& given)
{
    // Rounds up: 10 bytes in chunks of 4 give (10 + 3) / 4 = 3. An empty file has no chunks, and
    // the division is skipped for it.
    const qint64 chunkCnt = size == 0 ? 0 : (size + chunkSize - 1) / chunkSize;
    // Only this scheme starts with a manifest in the building state; any other scheme string is
    // stored as legacy unless the caller overrides manifest_state.
    const bool merkle = scheme == QLatin1String("chunk-merkle-v1");
    QVariantMap f{{QStringLiteral("task_pk"), taskPk},
                  {QStringLiteral("file_id"), QStringLiteral("F%1").arg(++seq_, 6, 10, QLatin1Char('0'))},
                  {QStringLiteral("name"), QStringLiteral("a.bin")},
                  {QStringLiteral("size"), size},
                  {QStringLiteral("chunk_size"), chunkSize},
                  {QStringLiteral("chunk_cnt"), chunkCnt},
                  {QStringLiteral("hash_scheme"), scheme},
                  {QStringLiteral("manifest_state"), merkle ? QStringLiteral("building") : QStringLiteral("legacy")},
                  {QStringLiteral("stage"), QStringLiteral("U")},
                  {QStringLiteral("status"), QStringLiteral("W")}};
    for (auto it = given.constBegin(); it != given.constEnd(); ++it)
        f.insert(it.key(), it.value());
    // Sized after the overrides are merged, so a caller's own chunk_cnt is respected: 9 chunks
    // need (9 + 7) / 8 = 2 bytes. The zero bytes mean no chunk has arrived yet.
    if (!f.contains(QStringLiteral("chunk_bitmap")))
        f.insert(QStringLiteral("chunk_bitmap"), QByteArray(int((f.value("chunk_cnt").toLongLong() + 7) / 8), '\0'));
    return insert(QStringLiteral("task_file"), f);
}

// The content object is inserted first because the artifact row stores its id. Within each braced
// list the fields are evaluated left to right, so the later seq_ reads the value just incremented:
// object CO5 gets key k5, and its artifact is CA6 with path task/chunk6.
qint64 UploadDbTest::addChunkArtifact(qint64 filePk, qint64 physicalSize)
{
    const qint64 object = insert(QStringLiteral("content_object"),
                                 {{QStringLiteral("object_id"), QStringLiteral("CO%1").arg(++seq_)},
                                  {QStringLiteral("tenant_id"), tenantId},
                                  {QStringLiteral("origin_kind"), QStringLiteral("task_file")},
                                  {QStringLiteral("origin_key"), QStringLiteral("k%1").arg(seq_)}});
    return insert(QStringLiteral("content_artifact"),
                  {{QStringLiteral("artifact_id"), QStringLiteral("CA%1").arg(++seq_)},
                   {QStringLiteral("content_object_id"), object},
                   {QStringLiteral("tenant_id"), tenantId},
                   {QStringLiteral("file_pk"), filePk},
                   {QStringLiteral("artifact_type"), QStringLiteral("chunk")},
                   {QStringLiteral("relative_path"), QStringLiteral("task/chunk%1").arg(seq_)},
                   {QStringLiteral("physical_size"), physicalSize},
                   {QStringLiteral("manifest_state"), QStringLiteral("committed")},
                   {QStringLiteral("state"), QStringLiteral("staging")}});
}

// Inserts the reservation and then points the task at it, so the task row must already exist. The
// reservation id doubles as the idempotency key, so each reservation in a test needs its own id.
void UploadDbTest::addReservation(qint64 taskPk, const QString& reservationId, qint64 granted, qint64 consumed,
                                  qint64 reserved)
{
    insert(QStringLiteral("storage_reservation"), {{QStringLiteral("reservation_id"), reservationId},
                                                   {QStringLiteral("corp_id"), QStringLiteral("corp-up")},
                                                   {QStringLiteral("tenant_id"), tenantId},
                                                   {QStringLiteral("operation_type"), QStringLiteral("send")},
                                                   {QStringLiteral("owner_type"), QStringLiteral("task")},
                                                   {QStringLiteral("owner_key"), QStringLiteral("t%1").arg(taskPk)},
                                                   {QStringLiteral("idempotency_key"), reservationId},
                                                   {QStringLiteral("volume_key"), QStringLiteral("vol")},
                                                   {QStringLiteral("volume_role"), QStringLiteral("data")},
                                                   {QStringLiteral("granted_bytes"), granted},
                                                   {QStringLiteral("consumed_bytes"), consumed},
                                                   {QStringLiteral("reserved_bytes"), reserved},
                                                   {QStringLiteral("expires_at"), 4000000000LL}});
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET storage_reservation_id=? WHERE id=?"), {reservationId, taskPk}),
              QString());
}

// Reads the path's parts back from the database instead of taking them from the caller, so
// overrides passed to addTask or addFile are followed. Returns a null string if the file row is
// missing or the query fails.
QString UploadDbTest::chunkPath(qint64 filePk, int index)
{
    QSqlQuery q(db_);
    q.prepare(QStringLiteral("SELECT t.src_node, t.tenant_id, t.task_id, f.file_id FROM task_file f "
                             "JOIN task t ON t.id=f.task_pk WHERE f.id=?"));
    q.addBindValue(filePk);
    if (!q.exec() || !q.next())
        return QString();
    return taskChunkPath(config_, q.value(0).toString(), tenantKey(q.value(1).toLongLong()), q.value(2).toString(),
                         q.value(3).toString(), index);
}

// Follows the stored chunk_cnt, which a test may have overridden, and not the files on disk. A
// missing row converts to 0 and gives an empty list.
QStringList UploadDbTest::chunkPaths(qint64 filePk)
{
    QStringList paths;
    const int count = value(QStringLiteral("SELECT chunk_cnt FROM task_file WHERE id=?"), {filePk}).toInt();
    for (int i = 0; i < count; ++i)
        paths << chunkPath(filePk, i);
    return paths;
}

// Goes up two levels from chunk 0 and appends final, so a chunk at f/c/0 leads to f/final. The
// chunk need not exist, since only its path is used.
QString UploadDbTest::finalPath(qint64 filePk)
{
    const QString chunk0 = chunkPath(filePk, 0);
    return QFileInfo(QFileInfo(chunk0).path()).path() + QStringLiteral("/final");
}

// Cuts content by the stored chunk size, so 10 bytes at 4 become files of 4, 4 and 2 bytes. If
// content is shorter than chunk_cnt implies, the remaining files are created empty, as mid past
// the end returns nothing.
void UploadDbTest::writeChunks(qint64 filePk, const QByteArray& content)
{
    const qint64 chunkSize = value(QStringLiteral("SELECT chunk_size FROM task_file WHERE id=?"), {filePk}).toLongLong();
    const QStringList paths = chunkPaths(filePk);
    for (int i = 0; i < paths.size(); ++i) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(paths.at(i)).path()));
        QFile f(paths.at(i));
        const QByteArray part = content.mid(i * chunkSize, chunkSize);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(f.write(part), part.size());
    }
}

// Covers first to last inclusive, with lengths and digests taken from content and not from disk. A
// last below first gives an empty array.
QJsonArray UploadDbTest::entries(const QByteArray& content, qint64 chunkSize, int first, int last)
{
    QJsonArray out;
    for (int i = first; i <= last; ++i) {
        const QByteArray part = content.mid(i * chunkSize, chunkSize);
        out.append(QJsonObject{{QStringLiteral("chunkIdx"), i},
                               {QStringLiteral("chunkLength"), part.size()},
                               {QStringLiteral("chunkSha256"), sha256Hex(part)}});
    }
    return out;
}

// Acknowledges one chunk in two stages: the file on disk is checked against the claimed hash
// before any lock is taken, then the result is compared with the manifest inside a write
// transaction. err must point to a string, as it is written here directly.
bool UploadDbTest::ack(qint64 filePk, int index, qint64 length, const QString& sha, QString* err,
                       ChunkHashCheck* checkOut)
{
    ChunkHashCheck check;
    if (!checkChunkHash(db_, filePk, index, length, sha, chunkPath(filePk, index), &check, err))
        return false;
    // Filled as soon as the hash check passes, so the caller sees it even if the manifest
    // comparison then fails.
    if (checkOut)
        *checkOut = check;
    // Held until the function returns, so it covers the commit or rollback as well. BEGIN
    // IMMEDIATE takes SQLite's write lock up front, not at the first write.
    QMutexLocker lock(&uploadManifestMutex());
    if (!QSqlQuery(db_).exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        *err = QStringLiteral("test_begin_failed");
        return false;
    }
    if (!verifyChunkAgainstManifest(db_, filePk, index, check, err)) {
        // The transaction must be closed before returning, or the next BEGIN on this connection
        // would fail.
        manifestRollback(db_);
        return false;
    }
    return QSqlQuery(db_).exec(QStringLiteral("COMMIT"));
}

// Returns its ids through pointers because gtest's fatal assertions need a function returning
// void. The artifact row and chunk files exist before the first ack, which reads a chunk from its
// path. Empty content skips both loops and commits a manifest of zero chunks with the empty root.
void UploadDbTest::committedFile(qint64* taskPk, qint64* filePk, const QByteArray& content, qint64 chunkSize,
                                 const QVariantMap& taskFields)
{
    *taskPk = addTask(taskFields);
    *filePk = addFile(*taskPk, content.size(), chunkSize, QStringLiteral("chunk-merkle-v1"));
    addChunkArtifact(*filePk, content.size());
    writeChunks(*filePk, content);
    const int count = value(QStringLiteral("SELECT chunk_cnt FROM task_file WHERE id=?"), {*filePk}).toInt();
    QString err;
    QJsonObject out;
    // Sends the manifest in runs of up to 128 entries: 300 chunks go as 0-127, 128-255 and
    // 256-299.
    for (int first = 0; first < count; first += 128)
        ASSERT_TRUE(applyManifestBatch(db_, *filePk, entries(content, chunkSize, first, qMin(first + 127, count - 1)),
                                       &out, &err))
            << err.toStdString();
    for (int i = 0; i < count; ++i) {
        const QByteArray part = content.mid(i * chunkSize, chunkSize);
        ASSERT_TRUE(ack(*filePk, i, part.size(), sha256Hex(part), &err)) << i << " " << err.toStdString();
    }
    // The root comes from the reference code above, so the commit fails here if the two
    // calculations disagree.
    ASSERT_TRUE(commitUploadManifest(db_, *filePk, count, referenceMerkleRoot(content, chunkSize), &out, &err))
        << err.toStdString();
    // Chunk i is bit i % 8 of byte i / 8, lowest bit first, so 10 chunks give the bytes FF 03.
    QByteArray bitmap((count + 7) / 8, '\0');
    for (int i = 0; i < count; ++i)
        bitmap[i / 8] = char(uchar(bitmap.at(i / 8)) | (1u << (i % 8)));
    ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET chunk_bitmap=?, chunk_fin_cnt=chunk_cnt, status='R' "
                                  "WHERE id=?"),
                   {bitmap, *filePk}),
              QString());
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET status='R' WHERE id=?"), {*taskPk}), QString());
}

// Gives the first column of the first row. A failed query and an empty result both give an invalid
// QVariant, which converts to 0 or an empty string, so a caller cannot tell them apart.
QVariant UploadDbTest::value(const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& b : binds)
        q.addBindValue(b);
    if (!q.exec() || !q.next())
        return QVariant();
    return q.value(0);
}

// Returns a null string on success and the error with its SQL otherwise, so ASSERT_EQ against
// QString() prints the cause of a failure.
QString UploadDbTest::exec(const QString& sql, const QVariantList& binds)
{
    QSqlQuery q(db_);
    q.prepare(sql);
    for (const QVariant& b : binds)
        q.addBindValue(b);
    if (!q.exec())
        return q.lastError().text() + QStringLiteral(" / ") + sql;
    return QString();
}

// Turns the rows around one file into text, so a test can compare before and after to show that an
// operation changed nothing. SELECT * brings in columns added later, and the ORDER BY clauses keep
// multi-row results in a stable order.
QString UploadDbTest::snapshot(qint64 filePk)
{
    QStringList parts;
    const auto dump = [&](const QString& sql, const QVariantList& binds) {
        QSqlQuery q(db_);
        q.prepare(sql);
        for (const QVariant& b : binds)
            q.addBindValue(b);
        if (!q.exec()) {
            // Recorded in the text so that a broken query is visible in the comparison instead of
            // looking like an empty table.
            parts << QStringLiteral("<query failed: %1>").arg(q.lastError().text());
            return;
        }
        while (q.next()) {
            QStringList row;
            for (int i = 0; i < q.record().count(); ++i) {
                const QVariant v = q.value(i);
                // NULL is spelled out to keep it distinct from an empty string, and blobs such as
                // the chunk bitmap are written as hex because decoding them as text could lose
                // bytes.
                row << (v.isNull() ? QStringLiteral("NULL")
                                   : v.metaType().id() == QMetaType::QByteArray ? QString::fromLatin1(v.toByteArray().toHex())
                                                                                 : v.toString());
            }
            parts << row.join(QLatin1Char('|'));
        }
    };
    dump(QStringLiteral("SELECT * FROM task_file WHERE id=?"), {filePk});
    dump(QStringLiteral("SELECT * FROM task WHERE id=(SELECT task_pk FROM task_file WHERE id=?)"), {filePk});
    dump(QStringLiteral("SELECT * FROM task_file_chunk_hash WHERE file_pk=? ORDER BY chunk_idx"), {filePk});
    dump(QStringLiteral("SELECT * FROM content_artifact WHERE file_pk=? ORDER BY id"), {filePk});
    // Not limited to this file's task, so a change to any reservation shows up.
    dump(QStringLiteral("SELECT * FROM storage_reservation ORDER BY id"), {});
    return parts.join(QLatin1Char('\n'));
}

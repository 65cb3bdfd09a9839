/*
 * Records the hash of each chunk of an upload in SQLite and seals the set under a Merkle root. The
 * file row moves from building to committed to verified: batches add leaves while it is building,
 * the commit recomputes the root from the client's and the verified hashes, and the last step
 * marks the committed root as verified. Repeating a step that already took effect succeeds when
 * the data is equal and is refused when it differs. Each UPDATE names the state it expects in its
 * WHERE clause, so a row changed in between shows up as state_conflict. Batches and commits retry
 * while the database is busy; marking as verified makes a single attempt.
 */
#include "upload/vyrn_upload_manifest.h"

#include "db/vyrn_db_statement.h"
#include "upload/vyrn_upload_hash.h"
#include "upload/vyrn_upload_internal.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

#include <cmath>

using namespace upload_detail;

namespace {

// Checked by applyManifestBatch only; insertManifestBatch takes a list of whatever size it is
// given.
constexpr int kMaxBatchEntries = 128;
// The waits grow from 50 to 500 ms over ten failures (2750 ms) and then stay at 500, so a batch
// that stays busy sleeps 4750 ms in all and a commit, with one wait fewer, 4250 ms.
constexpr int kBusyAttempts = 14;

const QLatin1String kMerkleScheme("chunk-merkle-v1");
const QLatin1String kWholeScheme("whole-sha256-v0");

// Holds the replacement for the real sleep; an empty function means that the thread really sleeps.
// Access is not synchronised, so it has to be set before other threads can reach a retry.
std::function<void(int)>& busySleepOverride()
{
    static std::function<void(int)> sleep;
    return sleep;
}

void busySleep(int ms)
{
    const std::function<void(int)>& sleep = busySleepOverride();
    if (sleep)
        sleep(ms);
    else
        QThread::msleep(static_cast<unsigned long>(ms));
}

// The manifest's own busy schedule: up to 14 attempts, min(50k, 500) ms after the k-th busy failure; the batch
// also sleeps after its last attempt, the commit does not. The caller may hold the manifest mutex through all of
// it, which stalls every chunk acknowledgement of the process, so each wait is logged where it can be seen.
bool runWithBusyRetry(const char* what, qint64 filePk, bool sleepAfterLast,
                      const std::function<bool(QString*)>& attempt, QString* err)
{
    QString last;
    for (int k = 1; k <= kBusyAttempts; ++k) {
        // Cleared for each attempt, so that the text tested and returned below belongs to this
        // attempt and not to an earlier one.
        last.clear();
        if (attempt(&last))
            return true;
        // Only lock contention can pass by itself. A conflict or bad input would fail the same way
        // again, so it is returned after the first attempt.
        if (!isManifestBusyError(last))
            break;
        if (k == kBusyAttempts && !sleepAfterLast)
            break;
        const int waitMs = qMin(50 * k, 500);
        qWarning("upload manifest %s busy file=%lld attempt=%d/%d wait_ms=%d err=%s", what,
                 static_cast<long long>(filePk), k, kBusyAttempts, waitMs, qUtf8Printable(last));
        busySleep(waitMs);
    }
    setErr(err, last);
    return false;
}

bool execControl(const QSqlDatabase& db, const char* sql, QString* driverText)
{
    QSqlQuery q(db);
    if (q.exec(QString::fromLatin1(sql)))
        return true;
    if (driverText)
        *driverText = queryError(q);
    return false;
}

// Accepts whole JSON numbers only: 3 gives 3, while 3.5, the string "3" and a missing value give
// -1, which the caller's range check refuses.
qint64 entryIndex(const QJsonValue& v)
{
    if (!v.isDouble())
        return -1;
    const double d = v.toDouble();
    // 9.0e15 lies just under 2^53, the range in which a double holds each integer exactly, so the
    // cast below neither rounds nor overflows.
    if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9.0e15)
        return -1;
    return static_cast<qint64>(d);
}

// More lenient than entryIndex: a string such as " 42 " gives 42, and a missing value or another
// type gives 0. That 0 passes the caller's comparison only where the expected length is 0, as for
// the single chunk of an empty file (size 0, chunkCnt 1).
qint64 entryLength(const QJsonValue& v)
{
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9.0e15)
            return -1;
        return static_cast<qint64>(d);
    }
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok);
        return ok ? n : -1;
    }
    return 0;
}

// Snapshot of one task_file row. It is only as current as the transaction it was read in, which is
// why the writes check the state again in SQL.
struct ManifestRow {
    qint64 size = 0;
    qint64 chunkSize = 0;
    qint64 chunkCnt = 0;
    QString scheme;
    QString state;
    qint64 leafCount = 0;
    QString rootClient;
    QString rootServer;
};

// "manifest_incomplete" with the chunks a commit still waits for: those without a manifest leaf and those not
// acknowledged, each as ascending indexes (the first 50, then how many more).
QString manifestIncompleteText(const QList<qint64>& withoutLeaf, const QList<qint64>& unverified)
{
    constexpr qsizetype kShown = 50;
    const auto listed = [](const QList<qint64>& indexes) {
        QStringList parts;
        for (qsizetype i = 0; i < indexes.size() && i < kShown; ++i)
            parts << QString::number(indexes.at(i));
        QString text = parts.join(QLatin1Char(','));
        // 53 indexes give the first 50 followed by " and 3 more", which bounds the message for a
        // file with very many chunks.
        if (indexes.size() > kShown)
            text += QStringLiteral(" and %1 more").arg(indexes.size() - kShown);
        return text;
    };
    QStringList said;
    if (!withoutLeaf.isEmpty())
        said << QStringLiteral("no manifest leaf for chunks ") + listed(withoutLeaf);
    if (!unverified.isEmpty())
        said << QStringLiteral("chunks not acknowledged ") + listed(unverified);
    // For example "manifest_incomplete:no manifest leaf for chunks 2,4; chunks not acknowledged
    // 1,2,4". The bare word is left for the case where both lists are empty.
    return said.isEmpty() ? QStringLiteral("manifest_incomplete")
                          : QStringLiteral("manifest_incomplete:") + said.join(QStringLiteral("; "));
}

// 1 row read, 0 no row, -1 query failure (text in *driverText).
int readManifestRow(const QSqlDatabase& db, qint64 filePk, ManifestRow* row, QString* driverText)
{
    // COALESCE turns a root that was never written into an empty text, which cannot equal a root
    // of 64 hex digits.
    VyrnStatement q(db, QStringLiteral(
        "SELECT size, chunk_size, chunk_cnt, hash_scheme, manifest_state, manifest_leaf_count, "
        "COALESCE(merkle_root_client,''), COALESCE(merkle_root_server,'') FROM task_file WHERE id=?"));
    q->addBindValue(filePk);
    if (!q->exec()) {
        *driverText = queryError(q.query());
        return -1;
    }
    if (!q->next())
        return 0;
    row->size = q->value(0).toLongLong();
    row->chunkSize = q->value(1).toLongLong();
    row->chunkCnt = q->value(2).toLongLong();
    row->scheme = q->value(3).toString();
    row->state = q->value(4).toString();
    row->leafCount = q->value(5).toLongLong();
    row->rootClient = q->value(6).toString();
    row->rootServer = q->value(7).toString();
    return 1;
}

// Verified counts as committed, so a client that repeats a request after the final check still
// gets the answer for a sealed manifest.
bool isCommittedState(const QString& state)
{
    return state == QLatin1String("committed") || state == QLatin1String("verified");
}

// The file's manifest columns, refused unless the file exists and is hashed as a Merkle tree.
bool readMerkleManifestRow(const QSqlDatabase& db, qint64 filePk, ManifestRow* row, QString* err)
{
    QString driver;
    const int found = readManifestRow(db, filePk, row, &driver);
    if (found < 0) {
        setErr(err, QStringLiteral("upload_manifest_file_query_failed:") + driver);
        return false;
    }
    if (found == 0) {
        setErr(err, QStringLiteral("not_found"));
        return false;
    }
    // A file hashed as a whole has no leaves to collect, so both the batch and the commit turn it
    // away here.
    if (row->scheme != kMerkleScheme) {
        setErr(err, QStringLiteral("hash_scheme_fields_conflict"));
        return false;
    }
    return true;
}

// The body of one batch attempt after BEGIN IMMEDIATE; the caller rolls back on false.
bool batchInTransaction(const QSqlDatabase& db, qint64 filePk, const QJsonArray& chunks, QJsonObject* result,
                        QString* err)
{
    // Read inside the transaction: BEGIN IMMEDIATE already holds the write lock, so state and
    // chunk count cannot change before the inserts below.
    ManifestRow row;
    if (!readMerkleManifestRow(db, filePk, &row, err))
        return false;
    const bool building = row.state == QLatin1String("building");
    // A committed manifest is let through only so that a repeated batch can be confirmed; the loop
    // refuses any leaf it does not already hold.
    if (!building && !isCommittedState(row.state)) {
        setErr(err, QStringLiteral("state_conflict"));
        return false;
    }

    for (qsizetype position = 0; position < chunks.size(); ++position) {
        // An element that is not an object becomes an empty one, whose missing chunkIdx reads as
        // -1 and is refused below.
        const QJsonObject entry = chunks.at(position).toObject();
        const qint64 index = entryIndex(entry.value(QStringLiteral("chunkIdx")));
        const qint64 length = entryLength(entry.value(QStringLiteral("chunkLength")));
        const QJsonValue hashValue = entry.value(QStringLiteral("chunkSha256"));
        const QString hash = hashValue.isString() ? hashValue.toString().trimmed() : QString();
        // Index and hash are checked before the length, because the expected length is only
        // meaningful for an index in range. The hash is already trimmed here, so the stored text
        // is exactly the 64 digits.
        if (index < 0 || index >= row.chunkCnt || !isLeafHashText(hash)) {
            setErr(err, QStringLiteral("bad_manifest_chunk:chunks[%1] needs chunkIdx 0..%2 and chunkSha256 as 64 "
                                       "lower-case hex digits")
                            .arg(position)
                            .arg(row.chunkCnt - 1));
            return false;
        }
        // The length must be the one that follows from the file's size. For size 10 with chunkSize
        // 4 and chunkCnt 3, chunks 0 and 1 must say 4 and chunk 2 must say 2.
        if (const qint64 expected = storedChunkLength(row.size, row.chunkSize, row.chunkCnt, index);
            length != expected) {
            setErr(err, QStringLiteral("chunk_length_mismatch:chunkLength of chunk %1 must be %2")
                            .arg(index)
                            .arg(expected));
            return false;
        }
        bool exists = false;
        qint64 storedLength = 0;
        QString storedHash;
        {
            // The lookup also sees rows inserted earlier in this same transaction, so an index
            // that occurs twice in one batch is accepted with equal values and refused as a
            // conflict with different ones.
            VyrnStatement q(db, QStringLiteral(
                "SELECT chunk_length, client_sha256 FROM task_file_chunk_hash WHERE file_pk=? AND chunk_idx=?"));
            q->addBindValue(filePk);
            q->addBindValue(index);
            if (!q->exec()) {
                setErr(err, QStringLiteral("manifest_chunk_query_failed:") + queryError(q.query()));
                return false;
            }
            if (q->next()) {
                exists = true;
                storedLength = q->value(0).toLongLong();
                storedHash = q->value(1).toString();
            }
        }
        if (exists) {
            // A repeated batch, or a leaf an acknowledgement recorded first: equal is fine, anything else is not.
            if (storedLength != length || storedHash != hash) {
                setErr(err, QStringLiteral("chunk_hash_conflict"));
                return false;
            }
            continue;
        }
        // Once the root is fixed, a further leaf would make the stored set differ from what was
        // committed.
        if (!building) {
            setErr(err, QStringLiteral("chunk_hash_conflict"));
            return false;
        }
        // The verified columns start as NULL: the client's claim alone does not make a chunk
        // acknowledged, and the commit refuses the file while they are empty.
        VyrnStatement insert(db, QStringLiteral(
            "INSERT INTO task_file_chunk_hash(file_pk, chunk_idx, chunk_length, client_sha256, verified_sha256, "
            "verified_at, created_at, updated_at) VALUES(?,?,?,?,NULL,NULL,{now},{now})"));
        insert->addBindValue(filePk);
        insert->addBindValue(index);
        insert->addBindValue(length);
        insert->addBindValue(hash);
        if (!insert->exec()) {
            setErr(err, QStringLiteral("manifest_chunk_insert_failed:") + queryError(insert.query()));
            return false;
        }
    }

    // Counted from the table instead of adding up the inserts, so repeated entries are not counted
    // twice and leaves that were recorded outside a batch are included.
    qint64 count = 0;
    {
        VyrnStatement q(db, QStringLiteral("SELECT COUNT(*) FROM task_file_chunk_hash WHERE file_pk=?"));
        q->addBindValue(filePk);
        if (!q->exec() || !q->next()) {
            setErr(err, QStringLiteral("manifest_count_failed:") + queryError(q.query()));
            return false;
        }
        count = q->value(0).toLongLong();
    }
    if (building) {
        // The right-hand sides see the row's old values, so the CASE compares with the previous
        // leaf count although the same statement replaces it.
        VyrnStatement q(db, QStringLiteral(
            "UPDATE task_file SET updated_at=CASE WHEN manifest_leaf_count=? THEN updated_at ELSE {now} END, "
            "manifest_leaf_count=? WHERE id=? AND hash_scheme='chunk-merkle-v1' AND manifest_state='building'"));
        // A repeated batch leaves the row as it was (the guard still has to match for the batch to count).
        q->addBindValue(count);
        q->addBindValue(count);
        q->addBindValue(filePk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("manifest_count_update_failed:") + queryError(q.query()));
            return false;
        }
        // SQLite counts the rows that matched even if their values stay the same, so a repeated
        // batch gives 1 here and 0 means that the scheme or state no longer fits.
        if (q->numRowsAffected() != 1) {
            setErr(err, QStringLiteral("state_conflict"));
            return false;
        }
    } else if (count != row.leafCount) {
        // A sealed row must still agree with its leaves; the batch is refused even if its own
        // entries were all found.
        setErr(err, QStringLiteral("manifest_leaf_count_mismatch"));
        return false;
    }

    *result = QJsonObject{{QStringLiteral("manifestState"), row.state},
                          {QStringLiteral("manifestLeafCount"), count},
                          {QStringLiteral("chunkCnt"), row.chunkCnt}};
    return true;
}

// One attempt at sealing the row, in a transaction of its own. On each failure after BEGIN it
// rolls back, so the connection is free for the next attempt.
bool commitWriteAttempt(const QSqlDatabase& db, qint64 filePk, int leafCount, const QString& clientRoot,
                        const QString& serverRoot, QString* err)
{
    QString driver;
    // Taking the write lock at once makes contention show up here, before anything was changed. A
    // failed BEGIN opened no transaction, so nothing is rolled back.
    if (!execControl(db, "BEGIN IMMEDIATE", &driver)) {
        setErr(err, QStringLiteral("manifest_commit_tx_begin_failed:") + driver);
        return false;
    }
    {
        VyrnStatement q(db, QStringLiteral(
            "UPDATE task_file SET manifest_state='committed', manifest_leaf_count=?, merkle_root_client=?, "
            "merkle_root_server=?, updated_at={now} "
            "WHERE id=? AND hash_scheme='chunk-merkle-v1' AND manifest_state='building'"));
        q->addBindValue(leafCount);
        q->addBindValue(clientRoot);
        q->addBindValue(serverRoot);
        q->addBindValue(filePk);
        // The driver text and the row count are taken before the rollback, and they keep apart a
        // failed statement, which may be busy and retried, and a row that is no longer building,
        // which is final.
        const bool ran = q->exec();
        const QString text = ran ? QString() : queryError(q.query());
        const bool changed = ran && q->numRowsAffected() == 1;
        if (!changed) {
            manifestRollback(db);
            setErr(err, ran ? QStringLiteral("state_conflict")
                            : QStringLiteral("manifest_commit_update_failed:") + text);
            return false;
        }
    }
    if (!execControl(db, "COMMIT", &driver)) {
        // SQLite keeps the transaction open when COMMIT fails as busy; without the rollback the
        // next attempt's BEGIN would fail inside it.
        manifestRollback(db);
        setErr(err, QStringLiteral("manifest_commit_tx_commit_failed:") + driver);
        return false;
    }
    return true;
}

}  // namespace

// Not recursive: applyManifestBatch locks it itself, so a thread that already holds it must not
// call that function and would use insertManifestBatch instead.
QMutex& uploadManifestMutex()
{
    static QMutex mutex;
    return mutex;
}

void setManifestBusySleepForTesting(const std::function<void(int)>& sleepMs)
{
    busySleepOverride() = sleepMs;
}

// Works on the text because errors arrive here as plain strings with a prefix, such as
// "manifest_commit_tx_begin_failed:database is locked". An error text that drops the driver's
// words would no longer be retried.
bool isManifestBusyError(const QString& err)
{
    const QString lower = err.toLower();
    return lower.contains(QLatin1String("database is locked")) ||
           lower.contains(QLatin1String("database table is locked")) || lower.contains(QLatin1String("sqlite_busy"));
}

// The result is ignored on purpose: after some errors SQLite has already rolled back by itself,
// and ROLLBACK then fails for want of a transaction.
void manifestRollback(const QSqlDatabase& db)
{
    execControl(db, "ROLLBACK", nullptr);
}

// A single attempt without lock, retry or size limit. It begins and ends its own transaction, so
// the connection must not be inside one already, since SQLite does not nest BEGIN.
bool insertManifestBatch(const QSqlDatabase& db, qint64 filePk, const QJsonArray& chunks, QJsonObject* out,
                         QString* err)
{
    if (out)
        *out = QJsonObject();
    QString driver;
    if (!execControl(db, "BEGIN IMMEDIATE", &driver)) {
        setErr(err, QStringLiteral("manifest_batch_tx_begin_failed:") + driver);
        return false;
    }
    QJsonObject result;
    if (!batchInTransaction(db, filePk, chunks, &result, err)) {
        // Also undoes the leaves this attempt inserted before the failing entry.
        manifestRollback(db);
        return false;
    }
    if (!execControl(db, "COMMIT", &driver)) {
        setErr(err, QStringLiteral("manifest_batch_tx_commit_failed:") + driver);
        manifestRollback(db);
        return false;
    }
    // Filled only after COMMIT succeeded, so a caller never sees counts from a batch that was
    // undone.
    if (out)
        *out = result;
    return true;
}

// The batch entry point with limit, lock and retry around insertManifestBatch. Repeating the whole
// batch is possible because a failed attempt leaves none of its leaves behind.
bool applyManifestBatch(const QSqlDatabase& db, qint64 filePk, const QJsonArray& chunks, QJsonObject* out,
                        QString* err)
{
    if (out)
        *out = QJsonObject();
    // Checked before the lock, so a malformed request neither waits for other writers nor holds
    // them up.
    if (chunks.isEmpty() || chunks.size() > kMaxBatchEntries) {
        setErr(err, QStringLiteral("bad_manifest_batch"));
        return false;
    }
    QMutexLocker lock(&uploadManifestMutex());
    QJsonObject result;
    const bool ok = runWithBusyRetry(
        "batch", filePk, true,
        [&](QString* attemptErr) { return insertManifestBatch(db, filePk, chunks, &result, attemptErr); }, err);
    if (ok && out)
        *out = result;
    return ok;
}

// Checks everything first and writes last: root format, leaf count, state, completeness of the
// leaves, then both recomputed roots. Only the final UPDATE runs in a transaction with retries;
// the function does not lock the manifest mutex itself.
bool commitUploadManifest(const QSqlDatabase& db, qint64 filePk, int leafCount, const QString& merkleRoot,
                          QJsonObject* out, QString* err)
{
    if (out)
        *out = QJsonObject();
    if (!isLeafHashText(merkleRoot)) {
        setErr(err, QStringLiteral("bad_merkle_root"));
        return false;
    }
    ManifestRow row;
    if (!readMerkleManifestRow(db, filePk, &row, err))
        return false;
    // Compared with the number of chunks the file must have, not with the leaves received so far,
    // so a client cannot seal a part of the file.
    if (leafCount != row.chunkCnt) {
        setErr(err, QStringLiteral("manifest_leaf_count_mismatch"));
        return false;
    }
    if (isCommittedState(row.state)) {
        // A repeated commit, for instance after a lost reply, gets the same answer as the first.
        // The state is passed on as stored, so it may already say verified.
        if (leafCount == row.leafCount && merkleRoot == row.rootClient && merkleRoot == row.rootServer) {
            if (out)
                *out = QJsonObject{{QStringLiteral("manifestState"), row.state},
                                   {QStringLiteral("manifestLeafCount"), leafCount},
                                   {QStringLiteral("merkleRoot"), row.rootServer}};
            return true;
        }
        setErr(err, QStringLiteral("merkle_root_mismatch"));
        return false;
    }
    if (row.state != QLatin1String("building")) {
        setErr(err, QStringLiteral("state_conflict"));
        return false;
    }

    QList<UploadMerkleChunk> clientLeaves;
    QList<UploadMerkleChunk> serverLeaves;
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT chunk_idx, chunk_length, client_sha256, COALESCE(verified_sha256,'') "
            "FROM task_file_chunk_hash WHERE file_pk=? ORDER BY chunk_idx"));
        q->addBindValue(filePk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("manifest_chunks_query_failed:") + queryError(q.query()));
            return false;
        }
        // What is still missing is gathered whole, so that the refusal names every chunk to send or acknowledge; a
        // hash that differs from its verified one counts only while everything before it is complete.
        qint64 position = 0;
        // Turned off by a row that cannot be used. An index out of range enters neither list, so
        // this flag is the only thing that refuses the commit for it.
        bool complete = true;
        QList<qint64> withoutLeaf;
        QList<qint64> unverified;
        while (q->next()) {
            const qint64 index = q->value(0).toLongLong();
            const qint64 length = q->value(1).toLongLong();
            const QString clientHash = q->value(2).toString();
            const QString verifiedHash = q->value(3).toString();
            // position is the lowest index not yet accounted for. As the rows come in ascending
            // order, a smaller index can only be negative or a duplicate.
            if (index < position || index >= row.chunkCnt) {
                complete = false;
                continue;
            }
            // Each index skipped between two rows lacks both its leaf and its acknowledgement.
            // With chunkCnt 5 and rows 0, 1 and 3, of which 1 is unverified, row 3 adds 2 here and
            // the loop after the rows adds 4: no leaf for 2,4 and not acknowledged 1,2,4.
            for (; position < index; ++position) {
                withoutLeaf.append(position);
                unverified.append(position);
            }
            ++position;
            const bool hasLeaf = isSha256Hex(clientHash);
            const bool verified = isSha256Hex(verifiedHash);
            if (!hasLeaf)
                withoutLeaf.append(index);
            if (!verified)
                unverified.append(index);
            if (!hasLeaf || !verified) {
                complete = false;
                continue;
            }
            if (complete && clientHash != verifiedHash) {
                setErr(err, QStringLiteral("chunk_hash_mismatch"));
                return false;
            }
            // isSha256Hex tolerates blanks around the digits, hence the trim. The tree is built
            // from the raw 32 bytes, not from the hex text.
            clientLeaves.append(UploadMerkleChunk{index, length, QByteArray::fromHex(clientHash.trimmed().toLatin1())});
            serverLeaves.append(
                UploadMerkleChunk{index, length, QByteArray::fromHex(verifiedHash.trimmed().toLatin1())});
        }
        for (; position < row.chunkCnt; ++position) {
            withoutLeaf.append(position);
            unverified.append(position);
        }
        if (!complete || !withoutLeaf.isEmpty() || !unverified.isEmpty()) {
            setErr(err, manifestIncompleteText(withoutLeaf, unverified));
            return false;
        }
    }
    // The leaves are all present by now, but the count stored in the row can still lag behind the
    // table. Any accepted batch repairs it, even a repeated one, because it stores a fresh
    // COUNT(*).
    if (clientLeaves.size() != leafCount || leafCount != row.leafCount) {
        setErr(err, QStringLiteral("manifest_incomplete:the manifest counts %1 of %2 leaves; send a "
                                   "chunk-manifest batch to recount them")
                        .arg(row.leafCount)
                        .arg(leafCount));
        return false;
    }
    QString rootErr;
    const QString clientRoot = uploadMerkleRoot(row.size, row.chunkSize, clientLeaves, &rootErr);
    if (!rootErr.isEmpty()) {
        setErr(err, QStringLiteral("manifest_incomplete"));
        return false;
    }
    // rootErr can be reused because this point is reached only while it is empty.
    const QString serverRoot = uploadMerkleRoot(row.size, row.chunkSize, serverLeaves, &rootErr);
    if (!rootErr.isEmpty()) {
        setErr(err, QStringLiteral("manifest_incomplete"));
        return false;
    }
    // The root sent by the client must match the tree of its own leaf hashes as well as the tree
    // of the verified ones; either difference refuses the commit.
    if (clientRoot != merkleRoot || serverRoot != merkleRoot) {
        setErr(err, QStringLiteral("merkle_root_mismatch"));
        return false;
    }

    // Only the write is repeated, not the checks above. If another commit got in first, the UPDATE
    // finds no building row and the result is state_conflict.
    if (!runWithBusyRetry(
            "commit", filePk, false,
            [&](QString* attemptErr) {
                return commitWriteAttempt(db, filePk, leafCount, clientRoot, serverRoot, attemptErr);
            },
            err))
        return false;
    if (out)
        *out = QJsonObject{{QStringLiteral("manifestState"), QStringLiteral("committed")},
                           {QStringLiteral("manifestLeafCount"), leafCount},
                           {QStringLiteral("merkleRoot"), serverRoot}};
    return true;
}

// Moves a committed manifest to verified for the given root. It makes one attempt and opens no
// transaction, so a busy database is returned in err for the caller to deal with.
bool markManifestVerified(const QSqlDatabase& db, qint64 filePk, const QString& merkleRoot, QString* err)
{
    QString scheme;
    QString state;
    QString serverRoot;
    {
        VyrnStatement q(db, QStringLiteral(
            "SELECT hash_scheme, manifest_state, COALESCE(merkle_root_server,'') FROM task_file WHERE id=?"));
        q->addBindValue(filePk);
        if (!q->exec()) {
            setErr(err, QStringLiteral("manifest_verify_query_failed:") + queryError(q.query()));
            return false;
        }
        if (!q->next()) {
            setErr(err, QStringLiteral("not_found"));
            return false;
        }
        scheme = q->value(0).toString();
        state = q->value(1).toString();
        serverRoot = q->value(2).toString();
    }
    // A file hashed as a whole has no manifest state to advance, so this succeeds without looking
    // at merkleRoot.
    if (scheme == kWholeScheme)
        return true;
    // Tested before the shortcut for an already verified row, so a repeated call with a different
    // root is refused and not confirmed.
    if (merkleRoot != serverRoot) {
        setErr(err, QStringLiteral("merkle_root_mismatch"));
        return false;
    }
    if (state == QLatin1String("verified"))
        return true;
    // The WHERE clause repeats state and root because the row was read in a separate statement. A
    // file still building ends here as state_conflict, even if an empty merkleRoot matched its
    // unset root above.
    VyrnStatement q(db, QStringLiteral(
        "UPDATE task_file SET manifest_state='verified', updated_at={now} "
        "WHERE id=? AND hash_scheme='chunk-merkle-v1' AND manifest_state='committed' AND merkle_root_server=?"));
    q->addBindValue(filePk);
    q->addBindValue(merkleRoot);
    if (!q->exec()) {
        setErr(err, QStringLiteral("manifest_verify_update_failed:") + queryError(q.query()));
        return false;
    }
    if (q->numRowsAffected() != 1) {
        setErr(err, QStringLiteral("state_conflict"));
        return false;
    }
    return true;
}

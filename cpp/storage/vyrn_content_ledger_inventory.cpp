// Storage inventory: what the ledger records against what lies on disk, for one tenant and corp. A scan registers
// the copies it finds of the tenant's task files and archive records, checks each live artifact against the disk
// (one entry per artifact; size and error code corrected), and records the tenant's files under the archive and data
// roots that no artifact accounts for. Writes storage_inventory_scan and storage_inventory_entry, and through the
// ledger content_object, content_artifact, content_reference, task_file and file_archive_record.
//
// The walks stay cheap when the scheduler scans every tenant in turn: the tenant test is pure text and runs before
// any stat, another tenant's key directory is never entered, registered directories are not descended into, and
// phase 1 measures a path only when it will register it.
#include "storage/vyrn_content_ledger.h"

#include "core/vyrn_common.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_statement.h"
#include "storage/vyrn_content_paths.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace
{

// How long a decryption's lease lasts between renewals; a temporary copy quiet for longer has lost its writer.
constexpr qint64 kPreparedWriteQuietSeconds = 300;

// POSIX calls take bytes, so the text goes through Qt's file name encoding. fromNative is the way
// back for names read from a directory, and both must use the same encoding or a listed name could
// not be opened again.
QByteArray nativePath(const QString& path)
{
    return QFile::encodeName(path);
}

QString fromNative(const char* name)
{
    return QFile::decodeName(name);
}

// What lstat says about one path. With exists false the other fields keep their defaults, so a
// caller that reads only size or mtime gets 0 for a path that could not be examined.
struct PathStat {
    bool exists = false;  // lstat succeeded
    bool isLink = false;
    bool isDir = false;
    bool isFile = false;
    qint64 size = 0;
    qint64 mtime = 0;
};

// Describes the path itself and not a link's target: for a symbolic link isLink is set, isFile and
// isDir stay false, and size is that of the link. Callers that want the bytes behind a link use
// followedSize.
PathStat lstatPath(const QString& path)
{
    PathStat out;
    struct stat st;
    if (::lstat(nativePath(path).constData(), &st) != 0)
        return out;
    // Any lstat failure has returned above with exists false, so from here on the buffer is filled
    // and its fields may be read.
    out.exists = true;
    out.isLink = S_ISLNK(st.st_mode);
    out.isDir = S_ISDIR(st.st_mode);
    out.isFile = S_ISREG(st.st_mode);
    out.size = qint64(st.st_size);
    out.mtime = qint64(st.st_mtime);
    return out;
}

// The size of what a path names, following a symbolic link; 0 when that target is missing.
qint64 followedSize(const QString& path)
{
    struct stat st;
    if (::stat(nativePath(path).constData(), &st) != 0)
        return 0;
    return qint64(st.st_size);
}

// Follows links, so a link whose target is gone counts as absent. *isDir is written on success
// only; a caller has to give it a value first, as isDirFollowed does.
bool existsFollowed(const QString& path, bool* isDir = nullptr)
{
    struct stat st;
    if (::stat(nativePath(path).constData(), &st) != 0)
        return false;
    if (isDir)
        *isDir = S_ISDIR(st.st_mode);
    return true;
}

bool isDirFollowed(const QString& path)
{
    bool dir = false;
    return existsFollowed(path, &dir) && dir;
}

// isPathInsideRoot with the root's canonical form computed once by the caller: textually under the root, and,
// when the path exists, still under it after following symbolic links. The relative locator on success.
bool placeInside(const QString& path, const QString& root, const QString& canonicalRoot, QString* relative)
{
    // The root itself is refused, since an artifact needs a place below it. What remains is cut
    // after the root and its slash: with root "/srv/data", the path "/srv/data/a/b" gives "a/b". A
    // root that already ends in a slash has no extra character skipped.
    if (root.isEmpty() || path.isEmpty() || path == root || !isPathUnderRoot(path, root))
        return false;
    // An empty canonical root means the root could not be resolved, and then only the textual test
    // counts.
    if (!canonicalRoot.isEmpty()) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        // canonicalFilePath is empty for a path that does not exist. Such a path passes on its
        // text alone, so an artifact whose bytes are gone still gets its locator and can be
        // reported as missing at its own place.
        if (!canonical.isEmpty() && (canonical == canonicalRoot || !isPathUnderRoot(canonical, canonicalRoot)))
            return false;
    }
    *relative = normalizeRelativePath(path.mid(root.size() + (root.endsWith(QLatin1Char('/')) ? 0 : 1)));
    // A path that normalizes to nothing has no locator and is refused, even though the tests above
    // passed.
    return !relative->isEmpty();
}

// Other covers sockets, pipes and devices, and also an entry whose lstat failed. The walks below
// ignore it.
enum class EntryKind { Directory, File, Link, Other };

// The entries of one directory ("." and ".." left out, hidden ones kept), with their kind from the directory itself
// where the file system says it, else from lstat.
bool listDirectory(const QString& dir, QList<QPair<QString, EntryKind>>* out)
{
    out->clear();
    DIR* d = ::opendir(nativePath(dir).constData());
    // False means the directory could not be opened, with the list left empty. Both walkers then
    // end that branch and carry on with its siblings.
    if (!d)
        return false;
    while (struct dirent* e = ::readdir(d)) {
        const char* n = e->d_name;
        // Matches exactly "." and "..", which would otherwise send the recursion round in circles.
        // A name such as ".cache" or "..x" has a further character and is kept.
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)))
            continue;
        const QString name = fromNative(n);
        EntryKind kind = EntryKind::Other;
        // The type in the directory entry saves one lstat for each name. Some file systems do not
        // fill it in and report DT_UNKNOWN, and only then is the entry examined by itself.
        switch (e->d_type) {
        case DT_DIR:
            kind = EntryKind::Directory;
            break;
        case DT_REG:
            kind = EntryKind::File;
            break;
        case DT_LNK:
            kind = EntryKind::Link;
            break;
        case DT_UNKNOWN: {
            const PathStat st = lstatPath(dir + QLatin1Char('/') + name);
            kind = st.isDir    ? EntryKind::Directory
                   : st.isFile ? EntryKind::File
                   : st.isLink ? EntryKind::Link
                               : EntryKind::Other;
            break;
        }
        default:
            break;
        }
        out->append({name, kind});
    }
    ::closedir(d);
    return true;
}

// Running totals for a tree. measureTree adds to them and does not reset them, so the caller
// passes a fresh object for each measurement.
struct TreeMeasure {
    qint64 bytes = 0;
    qint64 files = 0;
    bool hasLink = false;
};

// Every regular file below a directory, symbolic links not followed (each one found is noted).
void measureTree(const QString& dir, TreeMeasure* m, const std::function<void(const QString&, qint64)>& onFile = {})
{
    // The listing is complete and its handle closed before any subdirectory is entered, so a deep
    // tree does not hold one open directory for each level.
    QList<QPair<QString, EntryKind>> entries;
    if (!listDirectory(dir, &entries))
        return;
    for (const auto& e : entries) {
        const QString path = dir + QLatin1Char('/') + e.first;
        switch (e.second) {
        case EntryKind::Directory:
            measureTree(path, m, onFile);
            break;
        case EntryKind::File: {
            const PathStat st = lstatPath(path);
            m->bytes = saturatingAdd(m->bytes, st.size);
            ++m->files;
            // An empty std::function tests as false, so callers that want only the totals pass
            // nothing.
            if (onFile)
                onFile(path, st.size);
            break;
        }
        case EntryKind::Link:
            // The link adds neither bytes nor a file. Leaving it unfollowed also keeps the
            // recursion finite when a link points back to a parent; the flag lets sightArtifact
            // mark the whole directory as a conflict.
            m->hasLink = true;
            break;
        case EntryKind::Other:
            break;
        }
    }
}

// The case-folded UTF-8 form of a path, the text that its key is taken from.
QByteArray foldedPathOf(const QString& absolutePath)
{
    return absolutePath.toCaseFolded().toUtf8();
}

// The comparison key of a path: a 128-bit BLAKE2s digest of its case-folded form. A scan holds one key per tracked
// file, so the key is 16 bytes whatever the path's length; two different paths sharing one is not to be expected.
struct PathKey {
    quint64 high = 0;
    quint64 low = 0;
    bool operator==(const PathKey& other) const
    {
        return high == other.high && low == other.low;
    }
};

// The digest's bits are already evenly spread, so the low word serves as the hash without more
// mixing. Equality still compares both words.
size_t qHash(const PathKey& key, size_t seed = 0)
{
    return size_t(key.low ^ seed);
}

// Takes text that is already folded, so recordUntracked can fold a path once and then hash its
// ancestors as prefixes of the same bytes. The digest is 16 bytes, which fills the two 8-byte
// words exactly. The words follow the host's byte order, which is enough for keys that live only
// in memory.
PathKey pathKeyOfFolded(QByteArrayView folded)
{
    const QByteArray digest = QCryptographicHash::hash(folded, QCryptographicHash::Blake2s_128);
    PathKey key;
    std::memcpy(&key.high, digest.constData(), sizeof key.high);
    std::memcpy(&key.low, digest.constData() + sizeof key.high, sizeof key.low);
    return key;
}

// Folds before hashing, so "/data/A" and "/data/a" get the same key. Whatever is looked up in
// places_ or recorded_ has to be keyed through the same folding.
PathKey locatorKeyOf(const QString& absolutePath)
{
    return pathKeyOfFolded(foldedPathOf(absolutePath));
}

// What the artifacts of a scan hold at one place: the content object that claimed it first (0 for none), and
// whether it is a registered regular file or a registered directory.
struct PlaceSeen {
    qint64 contentObjectId = 0;
    // Set for a regular file found by lstat. recordUntracked passes over a path with this flag, as
    // the artifact's own entry already accounts for it.
    bool file = false;
    // Set for a directory measured as a whole. The untracked walk does not enter it, and
    // recordUntracked checks a file's ancestors for it, so its bytes are not counted a second
    // time.
    bool container = false;
};

QString sha256Hex(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// One file of the tenant with the task it belongs to and its crypto row, if it has one. The query
// turns SQL nulls into empty strings, so an empty text here means that nothing is recorded.
struct TaskFileRow {
    qint64 filePk = 0;
    qint64 taskPk = 0;
    qint64 contentObjectId = 0;
    QString srcNode;
    QString taskId;
    QString fileId;
    // The server's digest when there is one, else the client's, else empty. It goes with the final
    // and the plain copy; the cipher copy has a digest of its own.
    QString sha256;
    QString fileStatus;
    QString taskStatus;
    QString cipherRelPath;
    QString cipherSha256;
};

struct ArchiveRecordRow {
    qint64 id = 0;
    qint64 filePk = 0;
    QString status;
    // Each record carries the root its two relative paths belong to, so a copy is looked for under
    // that root and not under the one configured for this run.
    QString root;
    QString archiveRelPath;
    QString archiveSha256;
    QString captureRelPath;
    QString captureSha256;
};

struct ArtifactRow {
    qint64 id = 0;
    qint64 contentObjectId = 0;
    QString type;
    // When this is not empty the artifact lies below the data root and externalPath is not looked
    // at. Otherwise externalPath is taken as the whole path.
    QString relativePath;
    QString externalPath;
    QString volumeRole;
    QString accounting;
    // Size and error code as the row holds them now. checkArtifact compares them with what the
    // disk shows and leaves the row alone when both agree.
    qint64 physicalSize = 0;
    QString errorCode;
};

// What the scan found at one artifact's place.
struct ArtifactSighting {
    QString role;
    QString locator;
    // The place cannot be vouched for: it lies outside both roots, is itself a symbolic link, or
    // is a directory with a link somewhere below it. Each of these makes the entry a conflict.
    bool unsafe = false;
    bool missing = false;
    bool shared = false;
    qint64 size = 0;
    qint64 files = 0;
    qint64 mtime = 0;
};

// The open batch of artifact checks: committed with the cursor every 1,000 artifacts.
struct ArtifactBatch {
    // Counts over the whole phase and is not reset at a commit, so the cursor shows total progress
    // and every multiple of 1,000 closes a batch.
    qint64 count = 0;
    bool open = false;
};

struct KnownArtifact {
    qint64 id = 0;
    QString type;
    // The locator in the ledger's comparable form. An empty key matches nothing in
    // registerArtifact, so a row without a usable place cannot stand in for a copy that was found.
    QString key;
};

// Compiled once and then reused, as it is tested against each directory name met in the walk. The
// anchors matter: "tenant-12" is a key directory, while "tenant-12-old" is an ordinary one and is
// entered.
const QRegularExpression& tenantKeyPattern()
{
    static const QRegularExpression re(QStringLiteral("^tenant-[0-9]+$"), QRegularExpression::CaseInsensitiveOption);
    return re;
}

}  // namespace

bool VyrnContentLedgerService::upsertInventoryEntry(const QString& scanId, const QString& corpId, qint64 tenantId,
                                                    const QString& volumeRole, const QString& relativeLocator,
                                                    const QString& locatorDigest, qint64 artifactId,
                                                    const QString& classification, qint64 physicalSize,
                                                    qint64 fileCount, const QString& protectedReason,
                                                    qint64 observedMtime, QString* err)
{
    const qint64 now = contentLedgerNow();
    // Two rows name the same artifact only when both name one (the equality is true only then); anything else
    // sharing the place is a conflict. The sizes and times keep the larger of the two.
    VyrnStatement q(
        db, QStringLiteral(
                "INSERT INTO storage_inventory_entry AS e(scan_id, corp_id, tenant_id, volume_role, relative_locator, "
                "locator_digest, artifact_id, classification, physical_size, file_count, exists_now, protected_reason, "
                "observed_mtime, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,1,?,?,?,?) "
                "ON CONFLICT(scan_id, volume_role, relative_locator) DO UPDATE SET "
                "classification=CASE WHEN e.artifact_id=excluded.artifact_id "
                "THEN excluded.classification ELSE 'conflict' END, "
                "protected_reason=CASE WHEN e.artifact_id=excluded.artifact_id "
                "THEN excluded.protected_reason ELSE 'multiple_artifacts_share_locator' END, "
                "artifact_id=CASE WHEN e.artifact_id=excluded.artifact_id THEN e.artifact_id END, "
                "physical_size=CASE WHEN e.physical_size>=excluded.physical_size THEN e.physical_size "
                "ELSE excluded.physical_size END, "
                "file_count=CASE WHEN e.file_count>=excluded.file_count THEN e.file_count "
                "ELSE excluded.file_count END, "
                "observed_mtime=CASE WHEN e.observed_mtime IS NULL THEN excluded.observed_mtime "
                "WHEN excluded.observed_mtime IS NULL OR e.observed_mtime>=excluded.observed_mtime "
                "THEN e.observed_mtime ELSE excluded.observed_mtime END, "
                "updated_at=excluded.updated_at"));
    // The values are bound by position and have to follow the column list: ten up to file_count,
    // then reason, time and the two timestamps. exists_now is the literal 1 in the statement and
    // takes no binding.
    q->addBindValue(scanId);
    q->addBindValue(notNull(corpId));
    q->addBindValue(tenantId);
    q->addBindValue(volumeRole);
    q->addBindValue(notNull(relativeLocator));
    q->addBindValue(notNull(locatorDigest));
    // An id of 0 becomes NULL, and in SQL a comparison with NULL is not true. An untracked file
    // that meets an artifact's row therefore takes the ELSE branches: the row turns into a
    // conflict and loses its artifact id. With that id NULL, no later upsert in the same scan can
    // turn the row back to tracked.
    q->addBindValue(artifactId > 0 ? QVariant(artifactId) : QVariant());
    q->addBindValue(classification);
    // Negative sizes and counts are stored as 0, so they cannot lower the scan's byte totals. When
    // two rows merge, the larger value stays: 100 bytes meeting 40 keeps 100, not 140.
    q->addBindValue(physicalSize < 0 ? qint64(0) : physicalSize);
    q->addBindValue(fileCount < 0 ? qint64(0) : fileCount);
    q->addBindValue(protectedReason.isEmpty() ? QVariant() : QVariant(protectedReason));
    // 0 stands for an unknown time and is stored as NULL. The update clause treats NULL as no
    // value, so a known time from either side survives the merge.
    q->addBindValue(observedMtime > 0 ? QVariant(observedMtime) : QVariant());
    q->addBindValue(now);
    q->addBindValue(now);
    if (!q->exec()) {
        setErr(err, QStringLiteral("storage_inventory_entry_upsert_failed:") + dbText(q.query()));
        return false;
    }
    return true;
}

namespace
{

// One run of the scan: its identity, the key sets the phases share, and the steps that end it.
class InventoryRun
{
  public:
    // Both roots are made absolute and clean here, because the textual containment tests and the
    // cutting of relative paths compare them character by character. The database object is a
    // handle, so the run shares the service's connection and any transaction open on it.
    InventoryRun(VyrnContentLedgerService* ledger, QSqlDatabase db, const VyrnConfig& config, qint64 tenantId,
                 QString corpId, QString* err)
        : ledger_(ledger), db_(std::move(db)), dataRoot_(absoluteCleanPath(config.dataRoot)),
          archiveRoot_(absoluteCleanPath(config.archive.rootDir)), tenantId_(tenantId), corpId_(std::move(corpId)),
          err_(err)
    {
        layout_.dataRoot = dataRoot_;
        tenantKey_ = tenantKey(tenantId_);
        // The slashes on both sides make this match a whole path segment: with a key of tenant-1,
        // a path through "/tenant-12/" does not contain "/tenant-1/".
        tenantSegment_ = QStringLiteral("/%1/").arg(tenantKey_);
    }

    QJsonObject run();

  private:
    QJsonObject fail(const QString& code);
    bool saveCursor(const QString& dataCursor, const QString& archiveCursor);
    bool start();
    bool taskFiles();
    bool registerFileArtifacts(const TaskFileRow& f, QString* code);
    bool registerArtifact(qint64 filePk, const QList<KnownArtifact>& known, const QString& type,
                          const QString& relativePath, const QString& externalPath, const QString& role,
                          const std::function<qint64()>& measure, const QString& sha256, const QString& manifest,
                          const QString& state, bool soleRetrySource, qint64* artifactId, QString* stepErr);
    bool knownArtifacts(qint64 filePk, QList<KnownArtifact>* out, QString* stepErr);
    bool archiveRecords();
    bool registeredArtifacts();
    bool readArtifactSlice(qint64* after, QList<ArtifactRow>* artifacts, QString* text);
    bool abortArtifactBatch(ArtifactBatch& batch, const QString& code);
    bool checkpointArtifactBatch(ArtifactBatch& batch, const QString& archiveCursor);
    ArtifactSighting sightArtifact(const ArtifactRow& a, const QString& canonicalArchive, const QString& canonicalData);
    bool checkArtifact(const ArtifactRow& a, const QString& canonicalArchive, const QString& canonicalData,
                       QString* code);
    bool untrackedFiles(const QString& root, const QString& role);
    void walkUntracked(const QString& root, const QString& dir, const QString& role, bool* ok);
    bool recordUntracked(const QString& root, const QString& path, const QString& relative, const QString& role,
                         bool link);

    VyrnContentLedgerService* ledger_;
    QSqlDatabase db_;
    VyrnConfig layout_;  // the data root, for the task storage layout
    QString dataRoot_;
    QString archiveRoot_;
    qint64 tenantId_;
    QString corpId_;
    // Where the caller wants the error text, possibly null. When it is null the steps fall back to
    // a fixed code for a registration that failed.
    QString* err_;
    QString scanId_;
    QString tenantKey_;
    QString tenantSegment_;
    // Set at the end of archiveRecords and repeated as the archive cursor by the later phases,
    // which have no archive position of their own.
    qint64 archiveRecordCount_ = 0;
    // Filled by registeredArtifacts and read by the untracked walk. That phase has to be complete
    // first, or registered files would be recorded as untracked.
    QHash<PathKey, PlaceSeen> places_;
    // Paths already recorded as untracked in this run. Where one root lies inside the other, both
    // walks reach the same file, and this keeps its bytes from being counted under two roles.
    QSet<PathKey> recorded_;
    QString walkError_;
};

// Ends the scan: marks its row failed, logs, hands the code to the caller and returns the empty
// object that run() gives back. An open transaction has to be rolled back before the call, since
// the update uses the same connection and would be undone with it. A failed row is not taken over
// by start(), which looks for 'reconciling' only.
QJsonObject InventoryRun::fail(const QString& code)
{
    const qint64 now = contentLedgerNow();
    VyrnStatement q(db_, QStringLiteral("UPDATE storage_inventory_scan SET state='failed', error_code=?, "
                                        "updated_at=?, finished_at=? WHERE scan_id=?"));
    q->addBindValue(code);
    q->addBindValue(now);
    q->addBindValue(now);
    q->addBindValue(scanId_);
    if (!q->exec())
        qWarning("storage inventory scan %s could not be marked failed: %s", qPrintable(scanId_),
                 qPrintable(dbText(q.query())));
    qWarning("storage inventory scan %s of tenant %lld failed: %s", qPrintable(scanId_), tenantId_, qPrintable(code));
    setErr(err_, code);
    return QJsonObject();
}

// The cursors show how far a running scan has come. They are not a point to resume from, as
// start() resets them and runs every phase again. The state condition keeps a late call from
// changing a scan that has already ended.
bool InventoryRun::saveCursor(const QString& dataCursor, const QString& archiveCursor)
{
    VyrnStatement q(db_, QStringLiteral("UPDATE storage_inventory_scan SET data_cursor=?, archive_cursor=?, "
                                        "updated_at=? WHERE scan_id=? AND state='reconciling'"));
    q->addBindValue(notNull(dataCursor));
    q->addBindValue(notNull(archiveCursor));
    q->addBindValue(contentLedgerNow());
    q->addBindValue(scanId_);
    return q->exec();
}

// Gives the run its scan row, either the newest one of this tenant and corp still in 'reconciling'
// or a new one. On success scanId_ is set. On failure it is empty and nothing needs marking as
// failed, so run() returns without calling fail().
bool InventoryRun::start()
{
    const qint64 now = contentLedgerNow();
    qint64 generation = 0;
    {
        // The block ends the SELECT before the write transaction below begins on the same
        // connection.
        VyrnStatement q(db_, QStringLiteral("SELECT scan_id, generation FROM storage_inventory_scan WHERE tenant_id=? "
                                            "AND corp_id=? AND state='reconciling' ORDER BY id DESC LIMIT 1"));
        q->addBindValue(tenantId_);
        q->addBindValue(corpId_);
        if (!q->exec()) {
            setErr(err_, QStringLiteral("storage_inventory_resume_query_failed:") + dbText(q.query()));
            return false;
        }
        if (q->next()) {
            scanId_ = q->value(0).toString();
            // Counts the takeovers of one scan row: a row that stopped at generation 2 goes on as
            // generation 3 under the same scan id.
            generation = q->value(1).toLongLong() + 1;
        }
    }
    if (!scanId_.isEmpty()) {
        // A run that stopped part-way: its row is taken over and its entries start again.
        QString beginErr;
        // Removing the old entries and resetting the row happen together. If only one of them took
        // effect, entries of the stopped run could end up in the new totals, which are summed by
        // scan id.
        if (!beginImmediateTransaction(db_, &beginErr, QStringLiteral("storage_inventory_resume_failed"), 5)) {
            setErr(err_, beginErr);
            return false;
        }
        QString detail;
        {
            VyrnStatement del(db_, QStringLiteral("DELETE FROM storage_inventory_entry WHERE scan_id=?"));
            del->addBindValue(scanId_);
            if (!del->exec())
                detail = dbText(del.query());
        }
        // detail keeps the first error. Each step runs only while it is empty, and a failed COMMIT
        // fills it too, so every failure leads to the one rollback below.
        if (detail.isEmpty()) {
            VyrnStatement up(db_, QStringLiteral("UPDATE storage_inventory_scan SET generation=?, "
                                                 "data_cursor='restart:task_files', archive_cursor='', rows_scanned=0, "
                                                 "tracked_bytes=0, untracked_protected_bytes=0, conflict_bytes=0, "
                                                 "error_code=NULL, updated_at=?, finished_at=NULL "
                                                 "WHERE scan_id=? AND state='reconciling'"));
            up->addBindValue(generation);
            up->addBindValue(now);
            up->addBindValue(scanId_);
            if (!up->exec())
                detail = dbText(up.query());
        }
        QSqlQuery end(db_);
        if (detail.isEmpty() && !end.exec(QStringLiteral("COMMIT")))
            detail = dbText(end);
        if (!detail.isEmpty()) {
            QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
            setErr(err_, QStringLiteral("storage_inventory_resume_failed:") + detail);
            // The row still belongs to the stopped run after the rollback, so this run must not
            // keep its id.
            scanId_.clear();
            return false;
        }
        qInfo("storage inventory scan %s of tenant %lld taken over, generation %lld", qPrintable(scanId_), tenantId_,
              generation);
        return true;
    }
    const QString scanId = newContentLedgerId(QStringLiteral("INV"));
    VyrnStatement q(db_, QStringLiteral("INSERT INTO storage_inventory_scan(scan_id, job_key, corp_id, tenant_id, "
                                        "state, data_cursor, created_at, updated_at) "
                                        "VALUES(?,?,?,?,'reconciling','task_files:0',?,?)"));
    q->addBindValue(scanId);
    q->addBindValue(QStringLiteral("storage_inventory:tenant:%1").arg(tenantId_));
    q->addBindValue(corpId_);
    q->addBindValue(tenantId_);
    q->addBindValue(now);
    q->addBindValue(now);
    if (!q->exec()) {
        setErr(err_, QStringLiteral("storage_inventory_begin_failed:") + dbText(q.query()));
        return false;
    }
    // Set only once the row exists, so that a failed insert leaves the run without an id.
    scanId_ = scanId;
    return true;
}

// Lists the file's artifacts with their comparable locators, so that several copies of one file
// can be checked against a single query.
bool InventoryRun::knownArtifacts(qint64 filePk, QList<KnownArtifact>* out, QString* stepErr)
{
    out->clear();
    VyrnStatement q(db_, QStringLiteral("SELECT id, artifact_type, relative_path, external_path FROM content_artifact "
                                        "WHERE file_pk=? ORDER BY id"));
    q->addBindValue(filePk);
    if (!q->exec()) {
        *stepErr = QStringLiteral("storage_inventory_artifact_query_failed:") + dbText(q.query());
        return false;
    }
    while (q->next())
        out->append({q->value(0).toLongLong(), q->value(1).toString(),
                     artifactLocatorKey(*ledger_, q->value(2).toString(), q->value(3).toString())});
    return true;
}

// Registers a copy unless the file already has an artifact of the same type at the same place;
// then only its id is returned. Such a row is left as it is here, and its size is corrected later
// by checkArtifact. The same type at another place is no match and goes to the ledger.
bool InventoryRun::registerArtifact(qint64 filePk, const QList<KnownArtifact>& known, const QString& type,
                                    const QString& relativePath, const QString& externalPath, const QString& role,
                                    const std::function<qint64()>& measure, const QString& sha256,
                                    const QString& manifest, const QString& state, bool soleRetrySource,
                                    qint64* artifactId, QString* stepErr)
{
    const QString relative = normalizeRelativePath(relativePath);
    const QString wanted = artifactLocatorKey(*ledger_, relative, externalPath);
    for (const KnownArtifact& a : known) {
        if (a.type == type && !a.key.isEmpty() && a.key == wanted) {
            if (artifactId)
                *artifactId = a.id;
            return true;
        }
    }
    // measure() is called only here, after the lookup has failed. For a chunk directory that means
    // walking the whole tree, which a repeated scan is spared.
    return ledger_->upsertArtifact(filePk, type, relative, externalPath, role, measure(), sha256, manifest, state,
                                   soleRetrySource, artifactId, stepErr);
}

// Looks at each place where the storage layout can hold a copy of the file: final, chunk, cipher,
// plain and prepared. Copies that are absent are passed over without error. Whether a copy counts
// as reclaimable depends on its kind and, for the first three, on the status of the file or its
// task.
bool InventoryRun::registerFileArtifacts(const TaskFileRow& f, QString* code)
{
    QList<KnownArtifact> known;
    bool knownRead = false;
    QString stepErr;
    const auto failed = [&](const char* fallback) {
        *code = err_ && !stepErr.isEmpty() ? stepErr : QLatin1String(fallback);
        return false;
    };
    // The file's artifacts are read once, and only when something was found that may need registering.
    const auto ensureKnown = [&]() {
        if (!knownRead)
            knownRead = knownArtifacts(f.filePk, &known, &stepErr);
        return knownRead;
    };
    // The layout's paths are built under the data root; the ledger checks containment when it registers.
    const auto textualRelative = [&](const QString& path) {
        // Cuts the data root and one slash: "/srv/data/x/final" under "/srv/data" becomes
        // "x/final". A path outside the root gives an empty text.
        return isPathUnderRoot(path, dataRoot_) ? normalizeRelativePath(path.mid(dataRoot_.size() + 1)) : QString();
    };
    const auto registerData = [&](const QString& type, const QString& path, const std::function<qint64()>& measure,
                                  const QString& sha, const QString& manifest, const QString& state, bool sole,
                                  const char* fallback) {
        if (!ensureKnown())
            return failed(fallback);
        if (!registerArtifact(f.filePk, known, type, textualRelative(path), QString(), QStringLiteral("data"), measure,
                              sha, manifest, state, sole, nullptr, &stepErr))
            return failed(fallback);
        return true;
    };

    const QString dir = taskFileStorageDir(layout_, f.srcNode, tenantKey_, f.taskId, f.fileId);
    const auto is = [](const QString& status, const char* letter) { return status == QLatin1String(letter); };
    // terminal looks at the file and at its task, so either of them with E or C is enough.
    // finished looks at the file alone.
    const bool terminal =
        is(f.fileStatus, "E") || is(f.fileStatus, "C") || is(f.taskStatus, "E") || is(f.taskStatus, "C");
    const bool finished = is(f.fileStatus, "F");

    {
        const QString path = dir + QStringLiteral("/final");
        if (existsFollowed(path)) {
            // finished is asked first, so an F file's copy is durable whatever its task's status.
            // With neither F nor a terminal status it is staging. For example, an F file with a
            // digest in a task that is not terminal becomes durable and verified, while an E file
            // becomes reclaimable and abandoned.
            const QString state = finished   ? QStringLiteral("durable")
                                  : terminal ? QStringLiteral("reclaimable")
                                             : QStringLiteral("staging");
            const QString manifest = terminal              ? QStringLiteral("abandoned")
                                     : !f.sha256.isEmpty() ? QStringLiteral("verified")
                                                           : QStringLiteral("committed");
            if (!registerData(
                    QStringLiteral("final"), path, [&] { return followedSize(path); }, f.sha256, manifest, state, false,
                    "storage_inventory_final_register_failed"))
                return false;
        }
    }
    {
        const QString path = dir + QStringLiteral("/chunk");
        if (isDirFollowed(path)) {
            // This differs from terminal: status E without F or C leaves the chunks in staging, so
            // they are not offered for reclaiming.
            const bool reclaimable = finished || is(f.fileStatus, "C") || is(f.taskStatus, "C");
            const auto measure = [&] {
                TreeMeasure m;
                measureTree(path, &m);
                return m.bytes;
            };
            if (!registerData(QStringLiteral("chunk"), path, measure, QString(),
                              finished ? QStringLiteral("verified") : QStringLiteral("building"),
                              reclaimable ? QStringLiteral("reclaimable") : QStringLiteral("staging"), false,
                              "storage_inventory_chunk_register_failed"))
                return false;
        }
    }
    {
        QString relative = normalizeRelativePath(f.cipherRelPath);
        // The path in the crypto row wins, and the layout's usual name is tried only when none is
        // recorded. If that fallback does not lie under the data root, relative stays empty and
        // the cipher copy is skipped.
        if (relative.isEmpty())
            relative = textualRelative(dir + QStringLiteral("/cipher/final.yvok"));
        const QString path = absoluteCleanPath(dataRoot_ + QLatin1Char('/') + relative);
        if (!relative.isEmpty() && existsFollowed(path)) {
            const bool shaKnown = !f.cipherSha256.isEmpty();
            const bool sidecar = existsFollowed(path + QStringLiteral(".meta.json"));
            // Only a copy with no recorded digest, no sidecar and a terminal status may be
            // reclaimed. With a sidecar the same copy stays durable and committed and is marked as
            // the sole retry source. With a digest it is durable and verified, and a sole source
            // only if the status is terminal.
            const bool reclaimable = !shaKnown && !sidecar && terminal;
            const QString manifest = shaKnown      ? QStringLiteral("verified")
                                     : reclaimable ? QStringLiteral("abandoned")
                                                   : QStringLiteral("committed");
            const bool sole = shaKnown ? terminal : (terminal && sidecar);
            if (!ensureKnown())
                return failed("storage_inventory_cipher_register_failed");
            if (!registerArtifact(
                    f.filePk, known, QStringLiteral("cipher"), relative, QString(), QStringLiteral("data"),
                    [&] { return followedSize(path); }, f.cipherSha256, manifest,
                    reclaimable ? QStringLiteral("reclaimable") : QStringLiteral("durable"), sole, nullptr, &stepErr))
                return failed("storage_inventory_cipher_register_failed");
        }
    }
    {
        const QString path = dir + QStringLiteral("/plain/final");
        if (existsFollowed(path)) {
            if (!registerData(
                    QStringLiteral("plain"), path, [&] { return followedSize(path); }, f.sha256,
                    QStringLiteral("verified"), QStringLiteral("reclaimable"), false,
                    "storage_inventory_plain_register_failed"))
                return false;
        }
    }
    {
        const QString path = dir + QStringLiteral("/plain/prepared");
        if (isDirFollowed(path)) {
            // Here every file becomes an artifact of its own, unlike the chunk directory, which is
            // registered as one. The walk only collects; registration starts after it has ended.
            QList<QPair<QString, qint64>> files;
            TreeMeasure m;
            measureTree(path, &m, [&](const QString& file, qint64 size) { files.append({file, size}); });
            // File times are wall-clock times, so the age is taken against the wall clock, read
            // once for all files of this directory. With the limit of 300 seconds, a .tmp file
            // changed 120 seconds ago is skipped, and one last changed exactly 300 seconds ago is
            // registered.
            const qint64 wallNow = QDateTime::currentSecsSinceEpoch();
            for (const auto& file : files) {
                // A decryption writes its copy into a temporary file beside the target and renames it when done:
                // while that file still changes, the writer holds it, and reclaiming it would fail the decryption.
                // Once it has been quiet for as long as the writer's lease lasts, it is a leftover like any other.
                if (file.first.endsWith(QLatin1String(".tmp")) &&
                    QFileInfo(file.first).lastModified().toSecsSinceEpoch() > wallNow - kPreparedWriteQuietSeconds)
                    continue;
                // The walk has already measured the file, so the callback returns that size and
                // needs no second stat.
                const qint64 size = file.second;
                if (!registerData(
                        QStringLiteral("prepared"), file.first, [size] { return size; }, QString(),
                        QStringLiteral("verified"), QStringLiteral("reclaimable"), false,
                        "storage_inventory_prepared_register_failed"))
                    return false;
            }
        }
    }
    return true;
}

bool InventoryRun::taskFiles()
{
    // The files are listed before anything is written, so the registrations below cannot disturb the reading. The
    // list holds only the ids of the files still without a content object, the count and the last id; the rows are
    // read again in slices of 1,000, each slice whole before it is acted on.
    struct FileIds {
        qint64 filePk;
        qint64 taskPk;
    };
    std::vector<FileIds> unregistered;
    qint64 fileCount = 0;
    qint64 lastFile = 0;
    {
        VyrnStatement q(db_, QStringLiteral("SELECT f.id, t.id, COALESCE(f.content_object_id,0) FROM task t "
                                            "JOIN task_file f ON f.task_pk=t.id WHERE t.tenant_id=? AND t.corp_id=? "
                                            "ORDER BY f.id"));
        q->addBindValue(tenantId_);
        q->addBindValue(corpId_);
        if (!q->exec()) {
            fail(QStringLiteral("storage_inventory_task_files_failed:") + dbText(q.query()));
            return false;
        }
        while (q->next()) {
            ++fileCount;
            // The rows come in id order, so this ends as the highest id. It bounds the second
            // pass, and files added while the scan runs are left to the next one.
            lastFile = q->value(0).toLongLong();
            // The query turns a missing content object into 0, so this picks exactly the files
            // that still need one.
            if (q->value(2).toLongLong() < 1)
                unregistered.push_back({lastFile, q->value(1).toLongLong()});
        }
    }
    // Each missing content object is registered in a transaction of its own: a failure midway leaves neither an
    // object without its file nor a file bound without its chunk artifact and references.
    for (const FileIds& f : unregistered) {
        QString text;
        if (!beginLedgerTransaction(db_, &text)) {
            fail(QStringLiteral("storage_inventory_task_register_begin_failed:") + text);
            return false;
        }
        QString code;
        if (!ledger_->registerTaskFileContent(f.taskPk, f.filePk, &code)) {
            // The rollback comes before fail(). In the other order the failed mark would be
            // written inside this transaction and lost with it.
            QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
            fail(code);
            return false;
        }
        QSqlQuery commit(db_);
        if (!commit.exec(QStringLiteral("COMMIT"))) {
            const QString detail = dbText(commit);
            QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
            fail(QStringLiteral("storage_inventory_task_register_commit_failed:") + detail);
            return false;
        }
    }
    if (!saveCursor(QStringLiteral("task_files:%1").arg(fileCount), QString())) {
        fail(QStringLiteral("storage_inventory_task_cursor_failed"));
        return false;
    }
    // Swapping with an empty vector gives the memory back at once; clear() would keep the capacity
    // during the long second pass.
    std::vector<FileIds>().swap(unregistered);
    qint64 counter = 0;
    qint64 after = 0;
    QList<TaskFileRow> slice;
    // Each round asks for ids above the last one handled, so no offset has to be skipped. 2,500
    // files are read as 1,000, 1,000 and 500; the third slice brings after up to lastFile and the
    // loop ends. With no files both are 0 and it is not entered.
    while (after < lastFile) {
        slice.clear();
        {
            // The LEFT JOIN keeps files without a crypto row. The statement ends with its block,
            // before any registration writes through the same connection.
            VyrnStatement q(
                db_,
                QStringLiteral(
                    "SELECT f.id, t.id, COALESCE(f.content_object_id,0), t.src_node, t.task_id, f.file_id, "
                    "COALESCE(NULLIF(f.sha256_server,''), NULLIF(f.sha256_client,''), ''), COALESCE(f.status,''), "
                    "COALESCE(t.status,''), COALESCE(c.cipher_rel_path,''), COALESCE(c.cipher_sha256,'') "
                    "FROM task t JOIN task_file f ON f.task_pk=t.id LEFT JOIN task_file_crypto c ON c.file_pk=f.id "
                    "WHERE t.tenant_id=? AND t.corp_id=? AND f.id>? AND f.id<=? ORDER BY f.id LIMIT 1000"));
            q->addBindValue(tenantId_);
            q->addBindValue(corpId_);
            q->addBindValue(after);
            q->addBindValue(lastFile);
            if (!q->exec()) {
                fail(QStringLiteral("storage_inventory_task_files_failed:") + dbText(q.query()));
                return false;
            }
            while (q->next()) {
                TaskFileRow r;
                r.filePk = q->value(0).toLongLong();
                r.taskPk = q->value(1).toLongLong();
                r.contentObjectId = q->value(2).toLongLong();
                r.srcNode = q->value(3).toString();
                r.taskId = q->value(4).toString();
                r.fileId = q->value(5).toString();
                r.sha256 = q->value(6).toString();
                r.fileStatus = q->value(7).toString();
                r.taskStatus = q->value(8).toString();
                r.cipherRelPath = q->value(9).toString();
                r.cipherSha256 = q->value(10).toString();
                slice.append(r);
            }
        }
        // Rows can disappear between the two passes. Without this check, a missing last file would
        // leave after below lastFile for good and the loop would not end.
        if (slice.isEmpty())
            break;
        after = slice.last().filePk;
        for (const TaskFileRow& r : slice) {
            ++counter;
            QString code;
            if (!registerFileArtifacts(r, &code)) {
                fail(code);
                return false;
            }
            if (counter % 1000 == 0 && !saveCursor(QStringLiteral("task_artifacts:%1").arg(counter), QString())) {
                fail(QStringLiteral("storage_inventory_task_cursor_failed"));
                return false;
            }
        }
    }
    if (!saveCursor(QStringLiteral("archive_records:0"), QString())) {
        fail(QStringLiteral("storage_inventory_archive_cursor_failed"));
        return false;
    }
    return true;
}

// For each archive record, registers the archive copy and the capture copy that are still on disk
// and links their artifact ids into the record. The records are all read before the first write.
bool InventoryRun::archiveRecords()
{
    QList<ArchiveRecordRow> records;
    {
        VyrnStatement q(db_, QStringLiteral("SELECT id, file_pk, COALESCE(status,''), COALESCE(archive_root,''), "
                                            "COALESCE(archive_rel_path,''), COALESCE(archive_sha256,''), "
                                            "COALESCE(capture_rel_path,''), COALESCE(capture_sha256,'') "
                                            "FROM file_archive_record WHERE tenant_id=? AND corp_id=? "
                                            "AND file_pk IS NOT NULL ORDER BY id"));
        q->addBindValue(tenantId_);
        q->addBindValue(corpId_);
        if (!q->exec()) {
            fail(QStringLiteral("storage_inventory_archive_query_failed:") + dbText(q.query()));
            return false;
        }
        while (q->next())
            records.append({q->value(0).toLongLong(), q->value(1).toLongLong(), q->value(2).toString(),
                            q->value(3).toString(), q->value(4).toString(), q->value(5).toString(),
                            q->value(6).toString(), q->value(7).toString()});
    }
    qint64 counter = 0;
    for (const ArchiveRecordRow& r : records) {
        ++counter;
        const bool success = r.status == QLatin1String("success");
        // Read at most once for each record and used for both copies. The list does not show an
        // archive artifact registered a moment earlier, but the capture lookup asks for another
        // type, so it misses nothing.
        QList<KnownArtifact> known;
        bool knownRead = false;
        QString stepErr;
        const auto copy = [&](const QString& relPath, const QString& type, const QString& sha, const QString& manifest,
                              const QString& state, bool sole, qint64* id, const char* fallback, QString* code) {
            const QString relative = normalizeRelativePath(relPath);
            // A copy that is not recorded, or no longer on disk, is no error: the id stays 0 and
            // the record's link is left as it was.
            if (relative.isEmpty())
                return true;
            const QString path = absoluteCleanPath(r.root + QLatin1Char('/') + relative);
            if (path.isEmpty() || !existsFollowed(path))
                return true;
            if (!knownRead)
                knownRead = knownArtifacts(r.filePk, &known, &stepErr);
            if (!knownRead || !registerArtifact(
                                  r.filePk, known, type, QString(), path, QStringLiteral("archive"),
                                  [&] { return followedSize(path); }, sha, manifest, state, sole, id, &stepErr)) {
                *code = err_ && !stepErr.isEmpty() ? stepErr : QLatin1String(fallback);
                return false;
            }
            return true;
        };
        qint64 archiveId = 0, captureId = 0;
        QString code;
        const QString archiveState = success ? QStringLiteral("verified") : QStringLiteral("unknown");
        // A successful record makes its capture reclaimable. Until then the capture is durable and
        // marked as the sole retry source, so it is not given up while the archive copy is
        // unconfirmed. If the archive copy fails to register, the capture is not tried.
        if (!copy(r.archiveRelPath, QStringLiteral("archive"), r.archiveSha256, archiveState, archiveState, false,
                  &archiveId, "storage_inventory_archive_register_failed", &code) ||
            !copy(r.captureRelPath, QStringLiteral("capture"), r.captureSha256, QStringLiteral("verified"),
                  success ? QStringLiteral("reclaimable") : QStringLiteral("durable"), !success, &captureId,
                  "storage_inventory_capture_register_failed", &code)) {
            fail(code);
            return false;
        }
        if (archiveId > 0 || captureId > 0) {
            // A NULL binding makes COALESCE fall back to the column's own value, so a copy not
            // found this time does not erase a link made earlier.
            VyrnStatement q(db_, QStringLiteral("UPDATE file_archive_record SET archive_artifact_id=COALESCE(?, "
                                                "archive_artifact_id), capture_artifact_id=COALESCE(?, "
                                                "capture_artifact_id), updated_at=? WHERE id=?"));
            q->addBindValue(archiveId > 0 ? QVariant(archiveId) : QVariant());
            q->addBindValue(captureId > 0 ? QVariant(captureId) : QVariant());
            q->addBindValue(contentLedgerNow());
            q->addBindValue(r.id);
            if (!q->exec()) {
                fail(QStringLiteral("storage_inventory_archive_link_failed:") + dbText(q.query()));
                return false;
            }
        }
        if (counter % 1000 == 0 &&
            !saveCursor(QStringLiteral("archive_records:%1").arg(counter), QString::number(r.id))) {
            fail(QStringLiteral("storage_inventory_archive_cursor_failed"));
            return false;
        }
    }
    archiveRecordCount_ = counter;
    if (!saveCursor(QStringLiteral("registered_artifacts:0"), QString::number(counter))) {
        fail(QStringLiteral("storage_inventory_artifact_cursor_failed"));
        return false;
    }
    return true;
}

// One slice of the tenant's live artifacts after *after, in id order; *after moves to the slice's last id.
bool InventoryRun::readArtifactSlice(qint64* after, QList<ArtifactRow>* artifacts, QString* text)
{
    // Fetches the whole slice into memory, so that checkArtifact can update content_artifact
    // without disturbing a read in progress.
    artifacts->clear();
    VyrnStatement q(db_,
                    QStringLiteral("SELECT id, content_object_id, artifact_type, relative_path, external_path, "
                                   "COALESCE(volume_role,''), COALESCE(physical_accounting,''), "
                                   "physical_size, COALESCE(error_code,'') FROM content_artifact "
                                   "WHERE tenant_id=? AND state<>'deleted' AND id>? ORDER BY id LIMIT 1000"));
    q->addBindValue(tenantId_);
    q->addBindValue(*after);
    if (!q->exec()) {
        *text = dbText(q.query());
        return false;
    }
    while (q->next()) {
        ArtifactRow a;
        a.id = q->value(0).toLongLong();
        a.contentObjectId = q->value(1).toLongLong();
        a.type = q->value(2).toString();
        a.relativePath = q->value(3).toString();
        a.externalPath = q->value(4).toString();
        a.volumeRole = q->value(5).toString();
        a.accounting = q->value(6).toString();
        a.physicalSize = q->value(7).toLongLong();
        a.errorCode = q->value(8).toString();
        artifacts->append(a);
    }
    // An empty slice leaves *after where it is and tells the caller that the list is at its end.
    if (!artifacts->isEmpty())
        *after = artifacts->last().id;
    return true;
}

// The common way out of the artifact phase on an error. The open batch is rolled back first so
// that the failed mark lands outside it; batches committed earlier stay. It has already called
// fail(), so its callers just pass the false on.
bool InventoryRun::abortArtifactBatch(ArtifactBatch& batch, const QString& code)
{
    if (batch.open)
        QSqlQuery(db_).exec(QStringLiteral("ROLLBACK"));
    batch.open = false;
    fail(code);
    return false;
}

bool InventoryRun::checkpointArtifactBatch(ArtifactBatch& batch, const QString& archiveCursor)
{
    // The cursor is written inside the batch's transaction, so the stored count and the checks it
    // stands for are committed together or not at all.
    if (!saveCursor(QStringLiteral("registered_artifacts:%1").arg(batch.count), archiveCursor))
        return abortArtifactBatch(batch, QStringLiteral("storage_inventory_artifact_cursor_failed"));
    QSqlQuery commit(db_);
    if (!commit.exec(QStringLiteral("COMMIT")))
        return abortArtifactBatch(batch,
                                  QStringLiteral("storage_inventory_artifact_batch_commit_failed:") + dbText(commit));
    batch.open = false;
    return true;
}

// Where the artifact's bytes are and what is there: the managed root that holds them, their size on disk, and
// whether another content object claims the same place.
ArtifactSighting InventoryRun::sightArtifact(const ArtifactRow& a, const QString& canonicalArchive,
                                             const QString& canonicalData)
{
    ArtifactSighting s;
    const QString path = absoluteCleanPath(!a.relativePath.isEmpty() ? dataRoot_ + QLatin1Char('/') +
                                                                           normalizeRelativePath(a.relativePath)
                                                                     : a.externalPath);
    s.role = a.volumeRole;
    // The archive root is tried first. If it lies inside the data root, a file below both gets the
    // archive role and a locator relative to the archive root.
    if (placeInside(path, archiveRoot_, canonicalArchive, &s.locator)) {
        s.role = QStringLiteral("archive");
    } else if (placeInside(path, dataRoot_, canonicalData, &s.locator)) {
        s.role = QStringLiteral("data");
    } else {
        s.locator = QStringLiteral("outside-managed-root/%1").arg(a.id);
        s.unsafe = true;
    }
    const PathKey key = locatorKeyOf(path);
    // Creates the place if it is new, even for bytes that are missing. The reference stays valid
    // to the end because nothing below inserts into places_ again.
    PlaceSeen& place = places_[key];
    const PathStat st = path.isEmpty() ? PathStat() : lstatPath(path);
    if (!st.exists) {
        s.missing = true;
    } else {
        s.mtime = st.mtime;
        if (st.isLink) {
            // The target's size is reported so the bytes show in the conflict total. Neither place
            // flag is set for a link.
            s.size = followedSize(path);
            s.files = 1;
            s.unsafe = true;
        } else if (st.isDir) {
            TreeMeasure m;
            measureTree(path, &m);
            s.size = m.bytes;
            s.files = m.files;
            if (m.hasLink)
                s.unsafe = true;
            place.container = true;
        } else if (st.isFile) {
            s.size = st.size;
            s.files = 1;
            place.file = true;
        }
    }
    // The first content object to reach a place keeps it. If object 5 comes first, another
    // artifact of object 5 is fine, while one of object 8 is marked shared. The earlier artifact's
    // entry was already written as tracked; when role and locator are the same, the upsert turns
    // that one row into a conflict.
    if (place.contentObjectId > 0 && place.contentObjectId != a.contentObjectId)
        s.shared = true;
    else
        place.contentObjectId = a.contentObjectId;
    return s;
}

// Records the artifact's entry of the scan and corrects its row's size and error code to what the disk shows;
// false with the code that ends the scan.
bool InventoryRun::checkArtifact(const ArtifactRow& a, const QString& canonicalArchive, const QString& canonicalData,
                                 QString* code)
{
    const ArtifactSighting s = sightArtifact(a, canonicalArchive, canonicalData);
    QString digestErr;
    const QString digest = ledger_->artifactLocatorDigest(a.id, &digestErr);
    // An empty digest counts as a failure even without an error text, and then gets the reason set
    // below, so a conflict entry does not end up without a reason.
    const bool digestFailed = !digestErr.isEmpty() || digest.isEmpty();
    if (digestFailed && digestErr.isEmpty())
        digestErr = QStringLiteral("artifact_missing");
    // Missing bytes alone do not make a conflict: the entry stays tracked with size 0, and its
    // reason tells that the bytes are gone.
    const QString classification =
        s.unsafe || s.shared || digestFailed ? QStringLiteral("conflict") : QStringLiteral("tracked");
    // The first reason that applies is kept, and missing comes first. A missing artifact outside
    // both roots is therefore a conflict whose reason is artifact_bytes_missing.
    const QString reason = s.missing  ? QStringLiteral("artifact_bytes_missing")
                           : s.unsafe ? QStringLiteral("artifact_locator_unsafe")
                           : s.shared ? QStringLiteral("multiple_content_objects_share_locator")
                                      : (digestFailed ? digestErr : QString());
    QString entryErr;
    if (!ledger_->upsertInventoryEntry(scanId_, corpId_, tenantId_,
                                       s.role.isEmpty() ? QStringLiteral("unknown") : s.role, s.locator, digest, a.id,
                                       classification, s.size, s.files, reason, s.mtime, &entryErr)) {
        *code = err_ && !entryErr.isEmpty() ? entryErr : QStringLiteral("storage_inventory_entry_insert_failed");
        return false;
    }
    const QString errorCode = s.unsafe || s.missing || s.shared || digestFailed ? reason : QString();
    // When the disk agrees with the row nothing is written, so its version and update time change
    // only with a real correction.
    if (s.size == a.physicalSize && errorCode == a.errorCode)
        return true;
    VyrnStatement q(db_, QStringLiteral("UPDATE content_artifact SET physical_size=?, error_code=?, "
                                        "version=version+1, updated_at=? WHERE id=?"));
    q->addBindValue(s.size);
    q->addBindValue(errorCode.isEmpty() ? QVariant() : QVariant(errorCode));
    q->addBindValue(contentLedgerNow());
    q->addBindValue(a.id);
    if (!q->exec()) {
        *code = QStringLiteral("storage_inventory_artifact_update_failed:") + dbText(q.query());
        return false;
    }
    return true;
}

// Checks the live artifacts one by one and fills places_ on the way. Slices and batches are
// separate: a slice is what one query reads, a batch is what one transaction commits, and skipped
// rows let the two drift apart.
bool InventoryRun::registeredArtifacts()
{
    // Read in slices of 1,000 ids, each slice whole before it is acted on; the batches below count artifacts.
    QList<ArtifactRow> artifacts;
    qint64 after = 0;
    const QString archiveCursor = QString::number(archiveRecordCount_);
    // Resolved once for the whole phase, since canonicalFilePath goes to the file system and
    // placeInside would otherwise repeat it for each artifact.
    const QString canonicalArchive = archiveRoot_.isEmpty() ? QString() : QFileInfo(archiveRoot_).canonicalFilePath();
    const QString canonicalData = dataRoot_.isEmpty() ? QString() : QFileInfo(dataRoot_).canonicalFilePath();
    ArtifactBatch batch;
    for (;;) {
        QString listError;
        if (!readArtifactSlice(&after, &artifacts, &listError))
            return abortArtifactBatch(batch, QStringLiteral("storage_inventory_artifact_list_failed:") + listError);
        if (artifacts.isEmpty())
            break;
        for (const ArtifactRow& a : std::as_const(artifacts)) {
            // Such a row gets no entry and claims no place, so its path does not keep the
            // untracked walk out.
            if (a.accounting == QLatin1String("container"))
                continue;
            // The transaction is opened by the first artifact that needs it. After a checkpoint
            // the next artifact starts a new one, and rows that are skipped do not open any.
            if (!batch.open) {
                QString text;
                if (!beginLedgerTransaction(db_, &text))
                    return abortArtifactBatch(batch,
                                              QStringLiteral("storage_inventory_artifact_batch_begin_failed:") + text);
                batch.open = true;
            }
            QString code;
            if (!checkArtifact(a, canonicalArchive, canonicalData, &code))
                return abortArtifactBatch(batch, code);
            ++batch.count;
            if (batch.count % 1000 == 0 && !checkpointArtifactBatch(batch, archiveCursor))
                return false;
        }
    }
    // Commits the last, partly filled batch: with 2,300 artifacts checked, the loop commits at
    // 1,000 and 2,000 and this commits the other 300.
    if (batch.open && !checkpointArtifactBatch(batch, archiveCursor))
        return false;
    return true;
}

bool InventoryRun::recordUntracked(const QString& root, const QString& path, const QString& relative,
                                   const QString& role, bool link)
{
    // The folded bytes are kept because the ancestor test below hashes prefixes of them.
    const QByteArray folded = foldedPathOf(path);
    const PathKey key = pathKeyOfFolded(folded);
    const auto seen = places_.constFind(key);
    if ((seen != places_.constEnd() && seen->file) || recorded_.contains(key))
        return true;
    // Inside a registered directory: some ancestor is a container key.
    const qsizetype rootLength = foldedPathOf(root).size();
    // Tries each parent from the nearest upwards and stops below the root. For
    // "/data/t/chunk/0001" under "/data" the slashes at 13 and 7 give "/data/t/chunk" and
    // "/data/t"; the next, at 5, equals the root's length and ends the loop.
    for (qsizetype slash = folded.lastIndexOf('/'); slash > rootLength; slash = folded.lastIndexOf('/', slash - 1)) {
        const auto parent = places_.constFind(pathKeyOfFolded(QByteArrayView(folded).first(slash)));
        if (parent != places_.constEnd() && parent->container)
            return true;
    }
    const PathStat st = lstatPath(path);
    const qint64 size = link ? followedSize(path) : st.size;
    QString entryErr;
    // The artifact id is 0, so the entry names none. There is no artifact to ask for a digest, so
    // one is made from role and locator, with a newline between them to keep the two parts apart.
    if (!ledger_->upsertInventoryEntry(
            scanId_, corpId_, tenantId_, role, relative, sha256Hex(role + QLatin1Char('\n') + relative), 0,
            link ? QStringLiteral("conflict") : QStringLiteral("untracked_protected"), size, 1,
            link ? QStringLiteral("untracked_symbolic_link") : QStringLiteral("untracked_managed_file"), st.mtime,
            &entryErr)) {
        setErr(err_, entryErr);
        return false;
    }
    // Remembered only after the entry was written. The archive root is walked before the data
    // root, so a file under both is recorded with the archive role.
    recorded_.insert(key);
    return true;
}

// Goes through one directory and its subdirectories, leaves out what places_ accounts for and
// passes this tenant's remaining files to recordUntracked. root stays the same through the
// recursion, as locators are cut from it.
void InventoryRun::walkUntracked(const QString& root, const QString& dir, const QString& role, bool* ok)
{
    QList<QPair<QString, EntryKind>> entries;
    if (!listDirectory(dir, &entries))
        return;
    const qsizetype rootLength = root.size() + 1;
    for (const auto& e : entries) {
        // The flag is shared by all levels, so after one failed write each level returns at its
        // next entry and the whole walk unwinds.
        if (!*ok)
            return;
        const QString path = dir + QLatin1Char('/') + e.first;
        switch (e.second) {
        case EntryKind::Directory: {
            // Another tenant's key directory holds nothing of this tenant; a registered directory is accounted for
            // as a whole.
            if (tenantKeyPattern().match(e.first).hasMatch() && e.first.compare(tenantKey_, Qt::CaseInsensitive) != 0)
                break;
            const auto seen = places_.constFind(locatorKeyOf(path));
            if (seen != places_.constEnd() && seen->container)
                break;
            walkUntracked(root, path, role, ok);
            break;
        }
        case EntryKind::File:
        case EntryKind::Link: {
            const QString relative = path.mid(rootLength);
            // The added slashes let the segment match at either end of the locator:
            // "tenant-7/a.bin" becomes "/tenant-7/a.bin/", which contains "/tenant-7/". Files
            // without the tenant's segment are passed over before any stat.
            const QString wrapped = QLatin1Char('/') + relative + QLatin1Char('/');
            if (!wrapped.contains(tenantSegment_, Qt::CaseInsensitive))
                break;
            // A link to a directory arrives here as well: it is recorded as one entry and not
            // descended into.
            const bool link = e.second == EntryKind::Link;
            // A link whose existing target lies outside the root has no place under it.
            if (link && !isPathInsideRoot(path, root))
                break;
            if (!recordUntracked(root, path, relative, role, link))
                *ok = false;
            break;
        }
        case EntryKind::Other:
            break;
        }
    }
}

// A root that is not configured or is not a directory has nothing to record and counts as success,
// so a setup without an archive still completes its scan.
bool InventoryRun::untrackedFiles(const QString& rootText, const QString& role)
{
    const QString root = absoluteCleanPath(rootText.trimmed());
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return true;
    bool ok = true;
    walkUntracked(root, root, role, &ok);
    return ok;
}

// Runs the phases in an order they depend on: files and archive records are registered first, so
// their new artifacts are checked; the checks fill places_; and the untracked walk relies on that.
// An empty object means failure, and only a scan that reaches the end is set to 'ready'.
QJsonObject InventoryRun::run()
{
    if (!start())
        return QJsonObject();
    qInfo("storage inventory scan %s of tenant %lld started", qPrintable(scanId_), tenantId_);
    // These steps have already called fail() with their own code. Calling it again here would
    // replace that code with a vaguer one.
    if (!taskFiles() || !archiveRecords())
        return QJsonObject();
    if (!registeredArtifacts())
        return QJsonObject();
    if (!saveCursor(QStringLiteral("untracked_files:0"), QString::number(archiveRecordCount_)))
        return fail(QStringLiteral("storage_inventory_untracked_cursor_failed"));
    if (!untrackedFiles(archiveRoot_, QStringLiteral("archive")) || !untrackedFiles(dataRoot_, QStringLiteral("data")))
        return fail(QStringLiteral("storage_inventory_untracked_insert_failed"));
    {
        // The totals are summed from the stored entries and not counted along the way, so entries
        // that merged count once with their final classification. Totals, state and finish time go
        // into one statement, so a 'ready' row has its sums.
        const qint64 now = contentLedgerNow();
        VyrnStatement q(
            db_,
            QStringLiteral(
                "UPDATE storage_inventory_scan SET state='ready', data_cursor='complete', archive_cursor='complete', "
                "rows_scanned=(SELECT COUNT(*) FROM storage_inventory_entry WHERE scan_id=:s), "
                "tracked_bytes=(SELECT COALESCE(SUM(physical_size),0) FROM storage_inventory_entry "
                "WHERE scan_id=:s AND classification='tracked'), "
                "untracked_protected_bytes=(SELECT COALESCE(SUM(physical_size),0) FROM storage_inventory_entry "
                "WHERE scan_id=:s AND classification='untracked_protected'), "
                "conflict_bytes=(SELECT COALESCE(SUM(physical_size),0) FROM storage_inventory_entry "
                "WHERE scan_id=:s AND classification='conflict'), "
                "error_code=NULL, updated_at=:now, finished_at=:now WHERE scan_id=:s"));
        q->bindValue(QStringLiteral(":s"), scanId_);
        q->bindValue(QStringLiteral(":now"), now);
        if (!q->exec())
            return fail(QStringLiteral("storage_inventory_finish_failed:") + dbText(q.query()));
    }
    VyrnStatement q(db_, QStringLiteral("SELECT rows_scanned, tracked_bytes, untracked_protected_bytes, "
                                        "conflict_bytes, created_at, finished_at FROM storage_inventory_scan "
                                        "WHERE scan_id=?"));
    q->addBindValue(scanId_);
    if (!q->exec() || !q->next())
        return fail(QStringLiteral("storage_inventory_result_failed"));
    // The byte totals and the tenant id go out as strings, because many JSON readers keep numbers
    // as doubles, which are exact only up to 2^53. The row count and the times are plain numbers.
    QJsonObject out{{QStringLiteral("scanId"), scanId_},
                    {QStringLiteral("state"), QStringLiteral("ready")},
                    {QStringLiteral("corpId"), corpId_},
                    {QStringLiteral("tenantId"), QString::number(tenantId_)},
                    {QStringLiteral("rowsScanned"), q->value(0).toLongLong()},
                    {QStringLiteral("trackedBytes"), QString::number(q->value(1).toLongLong())},
                    {QStringLiteral("untrackedProtectedBytes"), QString::number(q->value(2).toLongLong())},
                    {QStringLiteral("conflictBytes"), QString::number(q->value(3).toLongLong())},
                    {QStringLiteral("createdAt"), q->value(4).toLongLong()},
                    {QStringLiteral("finishedAt"), q->value(5).toLongLong()}};
    qInfo("storage inventory scan %s of tenant %lld ready: %lld entries", qPrintable(scanId_), tenantId_,
          q->value(0).toLongLong());
    return out;
}

}  // namespace

QJsonObject VyrnContentLedgerService::runInventoryScan(qint64 tenantId, const QString& corpId, const QString& actor,
                                                       QString* err)
{
    Q_UNUSED(actor);
    const QString corp = notNull(corpId.trimmed());
    // Refused before any scan row is written, so a bad scope leaves no trace in the tables.
    if (tenantId < 1 || corp.isEmpty()) {
        setErr(err, QStringLiteral("bad_inventory_scope"));
        return QJsonObject();
    }
    // Only the two roots are filled in, as InventoryRun reads nothing else from the configuration.
    // The run object lives for this one call, and its key sets go with it.
    VyrnConfig roots;
    roots.dataRoot = dataRoot_;
    roots.archive.rootDir = archiveRoot_;
    InventoryRun run(this, db, roots, tenantId, corp, err);
    return run.run();
}

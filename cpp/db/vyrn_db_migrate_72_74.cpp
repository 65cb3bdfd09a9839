// Schema steps 72 to 74: repairs of what the content-ledger backfill got wrong or could not know. Locators and
// states first, then every live file-accounted artifact compared with the disk (existence and size), then the
// archive records that never finished, and the tenant quotas nobody has changed since they were made. The disk is
// only read, and a path outside its managed root stops the step.
#include "db/vyrn_db.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

namespace {

// Works only inside a statement that aliases task as `t` and task_file as `tf`. Node n1, tenant 7,
// task T9 and file F3 give 'task/n1/tenant-7/T9/F3', without a leading slash because stored
// relative paths are joined to the data root. In SQL, || with a NULL operand yields NULL, so one
// missing part makes the whole path NULL.
#define FILE_DIR "('task/' || t.src_node || '/tenant-' || t.tenant_id || '/' || t.task_id || '/' || tf.file_id)"
// True for NULL, for an empty text and for text made only of spaces, tabs and line breaks. The
// characters are listed because TRIM with one argument strips spaces alone. The argument must be a
// string literal, since the macro joins it to its neighbours at compile time.
#define BLANK(x) "TRIM(COALESCE(" x ", ''), ' ' || char(9) || char(10) || char(13)) = ''"
// Another cipher artifact of the legacy one's content object that already carries the path the encryption row `c`
// names.
#define CANONICAL_CIPHER(c, legacy)                                                                          \
    "SELECT a.id FROM content_artifact a WHERE a.content_object_id = " legacy ".content_object_id "          \
    "AND a.artifact_type = 'cipher' AND a.id <> " legacy ".id AND a.relative_path = LTRIM(" c ".cipher_rel_path, '/') " \
    "AND COALESCE(a.external_path, '') = ''"

// One repair statement together with the number of values it needs. The only value the step can
// supply is the current time, so a repair that needs some other parameter does not fit this type.
struct Locator {
    const char* sql;
    // Must equal the number of `?` marks in `sql`. Repair 4 fills both deleted_at and updated_at,
    // so it has 2; repair 6 copies its times from task_file and has 0.
    int nowBinds;
};

// The position in this array becomes the suffix of the failure code, so inserting an entry
// renumbers the later ones. Order matters too: repair 11 looks for content without an active
// reference and must follow 9 and 10, which switch references off. Repair 0 comes before 3 and 4
// because they compare relative_path with the cipher path that 0 may just have written. The states
// set here also decide how the disk scan afterwards treats a missing file.
const Locator kLocatorRepairs[] = {
    // 0 cipher locators; a path that would collide with another row's unique value is left as it was.
    {"UPDATE OR IGNORE content_artifact SET relative_path = (SELECT CASE WHEN " BLANK("c.cipher_rel_path") " "
     "THEN " FILE_DIR " || '/cipher/final.yvok' ELSE LTRIM(c.cipher_rel_path, '/') END "
     "FROM task_file_crypto c JOIN task_file tf ON tf.id = c.file_pk JOIN task t ON t.id = tf.task_pk "
     "WHERE c.file_pk = content_artifact.file_pk), version = version + 1, updated_at = ? "
     "WHERE artifact_type = 'cipher' AND file_pk IS NOT NULL "
     "AND EXISTS (SELECT 1 FROM task_file_crypto c WHERE c.file_pk = content_artifact.file_pk)",
     1},
    // 1 prepared paths
    {"UPDATE content_artifact SET relative_path = LTRIM(relative_path, '/'), version = version + 1, updated_at = ? "
     "WHERE artifact_type = 'prepared' AND substr(relative_path, 1, 1) = '/'",
     1},
    // 2 plain final copies of encrypted files
    {"UPDATE content_artifact SET state = 'reclaimable', manifest_state = CASE WHEN manifest_state IN "
     "('committed','verified') THEN manifest_state ELSE 'verified' END, sole_retry_source = 0, "
     "version = version + 1, updated_at = ? "
     "WHERE artifact_id = 'legacy-final:' || file_pk AND state <> 'deleted' "
     "AND EXISTS (SELECT 1 FROM task_file_crypto c WHERE c.file_pk = content_artifact.file_pk)",
     1},
    // 3 canonical cipher link
    {"UPDATE task_file_crypto SET cipher_artifact_id = COALESCE((SELECT a.id FROM content_artifact l "
     "JOIN content_artifact a ON a.content_object_id = l.content_object_id AND a.artifact_type = 'cipher' "
     "AND a.id <> l.id AND a.relative_path = LTRIM(task_file_crypto.cipher_rel_path, '/') "
     "AND COALESCE(a.external_path, '') = '' WHERE l.artifact_id = 'legacy-cipher:' || task_file_crypto.file_pk "
     "ORDER BY a.id DESC LIMIT 1), cipher_artifact_id), updated_at = ? WHERE NOT (" BLANK("cipher_rel_path") ")",
     1},
    // 4 duplicate legacy cipher artifacts
    {"UPDATE content_artifact SET state = 'deleted', physical_size = 0, deleted_at = COALESCE(deleted_at, ?), "
     "error_code = COALESCE(error_code, 'schema73_duplicate_cipher_locator'), version = version + 1, "
     "updated_at = ? WHERE artifact_id = 'legacy-cipher:' || file_pk AND state <> 'deleted' "
     "AND EXISTS (SELECT 1 FROM task_file_crypto c WHERE c.file_pk = content_artifact.file_pk "
     "AND NOT (" BLANK("c.cipher_rel_path") ") AND EXISTS (" CANONICAL_CIPHER("c", "content_artifact") "))",
     2},
    // 5 chunks of failed files in live tasks
    {"UPDATE content_artifact SET state = 'staging', manifest_state = 'building', version = version + 1, "
     "updated_at = ? WHERE artifact_type = 'chunk' AND state = 'reclaimable' AND EXISTS (SELECT 1 FROM task_file tf "
     "JOIN task t ON t.id = tf.task_pk WHERE tf.id = content_artifact.file_pk AND tf.status = 'E' "
     "AND t.status <> 'C')",
     1},
    // 6 missing chunk artifacts
    {"INSERT OR IGNORE INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, "
     "artifact_type, relative_path, volume_role, physical_size, sha256, manifest_state, state, sole_retry_source, "
     "created_at, updated_at, committed_at, verified_at, last_used_at) "
     "SELECT 'legacy-chunk:' || tf.id, tf.content_object_id, t.corp_id, t.tenant_id, tf.id, 'chunk', "
     FILE_DIR " || '/chunk', 'data', 0, NULL, "
     "CASE WHEN tf.status = 'C' OR t.status = 'C' THEN 'abandoned' ELSE 'building' END, "
     "CASE WHEN tf.status = 'C' OR t.status = 'C' THEN 'reclaimable' ELSE 'staging' END, 0, tf.created_at, "
     "tf.updated_at, tf.updated_at, NULL, tf.updated_at "
     "FROM task_file tf JOIN task t ON t.id = tf.task_pk WHERE tf.content_object_id IS NOT NULL "
     "AND (tf.status IN ('C','E') OR t.status IN ('C','E')) ORDER BY tf.id",
     0},
    // 7 library files whose every delivery was cancelled
    {"UPDATE file_library SET status = 'deleted', updated_at = ? "
     "WHERE status NOT IN ('ready','deleted') AND content_object_id IS NOT NULL "
     "AND EXISTS (SELECT 1 FROM task_file tf JOIN task t ON t.id = tf.task_pk "
     "WHERE tf.content_object_id = file_library.content_object_id AND t.dst_type = 'library' "
     "AND t.dst_address = 'library:' || file_library.file_id AND (tf.status = 'C' OR t.status = 'C')) "
     "AND NOT EXISTS (SELECT 1 FROM task_file tf JOIN task t ON t.id = tf.task_pk "
     "WHERE tf.content_object_id = file_library.content_object_id AND t.dst_type = 'library' "
     "AND t.dst_address = 'library:' || file_library.file_id AND tf.status <> 'C' AND t.status <> 'C')",
     1},
    // 8 artifacts of unready library files
    {"UPDATE content_artifact SET state = 'reclaimable', manifest_state = 'abandoned', sole_retry_source = 0, "
     "version = version + 1, updated_at = ? WHERE state <> 'deleted' "
     "AND substr(artifact_id, 1, 20) = 'legacy-library-file:' AND EXISTS (SELECT 1 FROM file_library fl "
     "WHERE fl.id = CAST(substr(content_artifact.artifact_id, 21) AS INTEGER) "
     "AND content_artifact.artifact_id = 'legacy-library-file:' || fl.id AND fl.status <> 'ready')",
     1},
    // 9 references of cancelled tasks
    {"UPDATE content_reference SET active = 0, revoked_at = COALESCE(revoked_at, ?), "
     "revoke_reason = COALESCE(revoke_reason, 'terminal_task'), updated_at = ? "
     "WHERE reference_type IN ('sender','receiver','task') AND (active = 1 OR revoke_reason IS NULL) "
     "AND (EXISTS (SELECT 1 FROM task t WHERE t.id = content_reference.task_pk AND t.status = 'C') "
     "OR EXISTS (SELECT 1 FROM task_file tf WHERE tf.id = content_reference.file_pk AND tf.status = 'C'))",
     2},
    // 10 references of unready library files
    {"UPDATE content_reference SET active = 0, revoked_at = COALESCE(revoked_at, ?), "
     "revoke_reason = COALESCE(revoke_reason, 'library_not_ready'), updated_at = ? "
     "WHERE reference_type = 'library' AND (active = 1 OR revoke_reason IS NULL) "
     "AND EXISTS (SELECT 1 FROM file_library fl WHERE fl.content_object_id = content_reference.content_object_id "
     "AND fl.file_id = content_reference.reference_key AND fl.status <> 'ready')",
     2},
    // 11 content without a live reference
    {"UPDATE content_object SET state = 'reclaimable', updated_at = ? WHERE state = 'active' "
     "AND NOT EXISTS (SELECT 1 FROM content_reference r WHERE r.content_object_id = content_object.id "
     "AND r.active = 1 AND (r.expires_at IS NULL OR r.expires_at > ?))",
     2},
};

#undef FILE_DIR
#undef BLANK
#undef CANONICAL_CIPHER

// Builds the positional bind list for a repair: with now = 1700000000 and times = 2 it returns
// that number twice. Zero times returns an empty list, which is what a statement without
// placeholders needs.
QVariantList repeated(qint64 now, int times)
{
    QVariantList out;
    for (int i = 0; i < times; ++i)
        out << now;
    return out;
}

// Bytes of every regular file below a directory at any depth; links are neither followed nor counted, and
// dot-files and dot-directories are skipped.
qint64 directoryBytes(const QString& path)
{
    // A folder holding files of 10 and 5 bytes and a subfolder with one of 20 gives 35. An empty
    // folder gives 0, and so does one that cannot be listed, because the entry list is then empty.
    qint64 total = 0;
    const QFileInfoList entries =
        QDir(path).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo& e : entries) {
        // isDir() and isFile() look through a link at its target, so this test has to come before
        // them. A link to a parent folder would otherwise send the recursion round in circles.
        if (e.isSymLink())
            continue;
        if (e.isDir())
            total += directoryBytes(e.filePath());
        else if (e.isFile())
            total += e.size();
    }
    return total;
}

// Equal created_at and updated_at mark a policy as untouched. The update itself sets updated_at to
// `now`, so a row made at 1000 and repaired at 2000 no longer matches when the next step calls
// this again. The quota expression is SQL text naming the row's own tenant column, which is why it
// goes in through arg() and not as a bound value.
bool quotaRepair(MigrationFrame& step, qint64 now)
{
    return step.exec(QStringLiteral("_quota_repair_failed"),
                     QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes = %1, updated_at = ? "
                                    "WHERE created_at = updated_at")
                         .arg(tenantQuotaExpression(QStringLiteral("tenant_storage_policy.tenant_id"))),
                     {now});
}

} // namespace

// Decides in two passes: first on the cleaned text of both paths, then, if both exist on disk, on
// their real locations with links resolved. Both migration steps call it before they measure or
// change an artifact, and treat false as a reason to stop.
bool pathIsInsideRoot(const QString& path, const QString& root)
{
    // An empty path or root would resolve to the working directory below, and the comparison would
    // then be made against a folder nobody configured.
    if (path.trimmed().isEmpty() || root.trimmed().isEmpty())
        return false;
    // File names on this platform are case-sensitive: "/srv/Data/x" is not below "/srv/data".
    auto inside = [](const QString& p, const QString& r) {
        // The closing slash keeps siblings apart: without it "/srv/data2/x" would count as below
        // "/srv/data". A root of "/" already ends in one and must not get a second.
        const QString prefix = r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/');
        // The root itself does not count as inside. For "/srv/data" the prefix with its slash
        // already rules that out, but "/" starts with its own prefix, so the inequality is needed
        // there.
        return p != r && p.startsWith(prefix);
    };
    // Cleaning resolves ".." before the comparison: "/srv/data/../etc/x" becomes "/srv/etc/x" and
    // fails. Relative input is taken from the working directory of the process.
    const QString cleanPath = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    const QString cleanRoot = QDir::cleanPath(QDir::current().absoluteFilePath(root));
    if (!inside(cleanPath, cleanRoot))
        return false;
    // canonicalFilePath() follows links and returns an empty string for something that does not
    // exist, hence the test for emptiness on both results.
    const QString canonicalPath = QFileInfo(cleanPath).canonicalFilePath();
    const QString canonicalRoot = QFileInfo(cleanRoot).canonicalFilePath();
    // A link stored below the root but pointing elsewhere passes the text comparison and is
    // refused here. Resolving the root as well keeps a root that is itself a link usable.
    if (!canonicalPath.isEmpty() && !canonicalRoot.isEmpty())
        return inside(canonicalPath, canonicalRoot);
    // Reached when the path or the root does not exist, so only the text comparison counts.
    // Missing artifacts must get through here, because the callers have to record them as missing
    // rather than stop.
    return true;
}

// Runs the ledger repairs first and reads the artifact rows afterwards, so that the scan sees the
// repaired paths and states. Each row is then resolved to a path, checked against its root and
// brought in line with what the disk holds.
bool VyrnDb::migrate72To73(QString* err)
{
    MigrationFrame step(this, 72, err);
    if (!step.begin())
        return false;
    // One timestamp in Unix seconds serves the whole step. Rows changed together carry the same
    // updated_at, and repair 11 judges reference expiry by that same moment.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Stops at the first statement that fails; a problem in the duplicate cipher repair, for
    // instance, is reported as _locator_repair_failed_4.
    for (int i = 0; i < int(sizeof(kLocatorRepairs) / sizeof(kLocatorRepairs[0])); ++i)
        if (!step.exec(QStringLiteral("_locator_repair_failed_%1").arg(i),
                       QString::fromLatin1(kLocatorRepairs[i].sql), repeated(now, kLocatorRepairs[i].nowBinds)))
            return false;

    // The rows are collected in full before the loop because the loop updates the table they come
    // from. The code below picks columns by position, from 0 for id to 7 for physical_size, so the
    // SELECT list and those indexes have to change together.
    QVector<QVariantList> artifacts;
    QString failure;
    if (!readAllRows(db,
                     QStringLiteral("SELECT id, artifact_type, relative_path, external_path, volume_role, "
                                    "physical_accounting, state, physical_size FROM content_artifact "
                                    "WHERE state <> 'deleted' ORDER BY id"),
                     {}, &artifacts, &failure))
        return step.fail(QStringLiteral("_artifact_scan_failed"), failure);

    const QString dataRoot = config.dataRoot;
    const QString archiveRoot = config.archive.rootDir;
    for (const QVariantList& row : artifacts) {
        // Rows with another kind of accounting are left untouched, even if they name a path.
        if (row[5].toString() != QLatin1String("file"))
            continue;
        const qint64 id = row[0].toLongLong();
        const QString type = row[1].toString();
        const QString relative = row[2].toString();
        QString path;
        // The data root is the default limit. It also holds for an external path whose volume role
        // is not archive, or when no archive root is configured.
        QString managedRoot = dataRoot;
        // A relative path wins when a row has both; external_path is used only if the relative one
        // is empty.
        if (!relative.isEmpty()) {
            QString cleaned = QDir::fromNativeSeparators(relative.trimmed());
            // With a leading slash the path would count as absolute and skip the data root:
            // "//task/a" has to become "task/a". Repairs 0 and 1 strip slashes for some cipher and
            // prepared rows only, so other types can still arrive with one.
            while (cleaned.startsWith(QLatin1Char('/')))
                cleaned.remove(0, 1);
            // Leading ".." parts survive the cleaning. "../x" joined to the data root points
            // outside it and is caught by the root check below. A value of slashes alone ends up
            // as the data root itself and is refused there too.
            cleaned = QDir::cleanPath(cleaned);
            path = QDir::isAbsolutePath(cleaned) ? cleaned : QDir(dataRoot).filePath(cleaned);
        } else {
            path = row[3].toString();
            if (row[4].toString() == QLatin1String("archive") && !archiveRoot.isEmpty())
                managedRoot = archiveRoot;
        }
        // Runs before the file is looked at, so that a row pointing elsewhere never takes its size
        // or state from a foreign file. A live row with neither a relative nor an external path
        // also ends here, since an empty path is never inside a root. The artifact id is passed on
        // as the failure detail.
        if (!pathIsInsideRoot(path, managedRoot))
            return step.fail(QStringLiteral("_artifact_path_outside_managed_root"), QString::number(id));

        const QFileInfo info(path);
        const bool chunk = type == QLatin1String("chunk");
        // A chunk artifact is a folder and the other types are single files. The wrong kind of
        // entry at the path counts as missing.
        const bool present = chunk ? info.isDir() : info.isFile();
        // Present artifacts only get their size corrected. A missing one is judged by its state:
        // if it was reclaimable nothing of value is gone and the row becomes 'deleted'; in other
        // states it becomes 'unknown' with a size of 0, which keeps the loss visible in the
        // ledger.
        if (present) {
            const qint64 measured = chunk ? directoryBytes(path) : info.size();
            // Equal sizes cause no write, so version and updated_at move only for rows that really
            // change. A stored 0 against 4096 measured bytes is updated; a stored NULL reads as 0
            // here.
            if (measured != row[7].toLongLong() &&
                !step.exec(QStringLiteral("_artifact_size_repair_failed"),
                           QStringLiteral("UPDATE content_artifact SET physical_size = ?, version = version + 1, "
                                          "updated_at = ? WHERE id = ?"),
                           {measured, now, id}))
                return false;
        } else if (row[6].toString() == QLatin1String("reclaimable")) {
            // An earlier deletion time or error code is kept, and manifest_state is not touched.
            // COALESCE replaces only NULL here, whereas the branch for other states also replaces
            // an empty error code through NULLIF.
            if (!step.exec(QStringLiteral("_missing_artifact_repair_failed"),
                           QStringLiteral("UPDATE content_artifact SET state = 'deleted', physical_size = 0, "
                                          "deleted_at = COALESCE(deleted_at, ?), "
                                          "error_code = COALESCE(error_code, 'schema73_missing_reclaimable'), "
                                          "version = version + 1, updated_at = ? "
                                          "WHERE id = ? AND state = 'reclaimable'"),
                           {now, now, id}))
                return false;
        } else if (!step.exec(QStringLiteral("_missing_artifact_repair_failed"),
                              QStringLiteral("UPDATE content_artifact SET state = 'unknown', manifest_state = 'unknown', "
                                             "physical_size = 0, deleted_at = NULL, error_code = "
                                             "COALESCE(NULLIF(error_code, ''), 'schema73_missing_protected_artifact'), "
                                             "version = version + 1, updated_at = ? "
                                             "WHERE id = ? AND state <> 'deleted'"),
                              {now, id})) {
            return false;
        }
    }
    // The && chain reaches finish() only if the quota repair succeeded.
    return quotaRepair(step, now) && step.finish();
}

// Handles two groups around archive records whose status is not 'success': captures, which are
// kept as the source for a retry, and archive files, which are given up. Both lists are read
// before the first update. The records are unlinked last, because that statement looks for the
// 'deleted' state the archive loop sets.
bool VyrnDb::migrate73To74(QString* err)
{
    MigrationFrame step(this, 73, err);
    if (!step.begin())
        return false;
    // An archive artifact is picked if an unsuccessful record links to it, or if its file has such
    // a record. The second way also finds archives that no record links to.
    QVector<QVariantList> archives;
    QString failure;
    if (!readAllRows(db,
                     QStringLiteral("SELECT a.id, a.external_path FROM content_artifact a "
                                    "WHERE a.artifact_type = 'archive' AND a.state <> 'deleted' "
                                    "AND (a.id IN (SELECT r.archive_artifact_id FROM file_archive_record r "
                                    "WHERE r.status <> 'success') OR (a.file_pk IS NOT NULL AND a.file_pk IN "
                                    "(SELECT r.file_pk FROM file_archive_record r WHERE r.status <> 'success'))) "
                                    "ORDER BY a.id"),
                     {}, &archives, &failure))
        return step.fail(QStringLiteral("_archive_scan_failed"), failure);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The join gives one row per record, so a capture named by two unsuccessful records is updated
    // twice, and the later row decides the result.
    QVector<QVariantList> captures;
    if (!readAllRows(db,
                     QStringLiteral("SELECT a.id, a.external_path, COALESCE(r.capture_sha256, '') "
                                    "FROM content_artifact a JOIN file_archive_record r ON r.capture_artifact_id = a.id "
                                    "WHERE a.artifact_type = 'capture' AND a.state <> 'deleted' "
                                    "AND r.status <> 'success' ORDER BY a.id"),
                     {}, &captures, &failure))
        return step.fail(QStringLiteral("_capture_scan_failed"), failure);

    const QString archiveRoot = config.archive.rootDir;
    for (const QVariantList& row : captures) {
        const qint64 id = row[0].toLongLong();
        const QString path = row[1].toString();
        const QString hash = row[2].toString();
        // With no archive root configured this is false for any path, so a single matching capture
        // is enough to stop the step. Without such rows the setting is not needed.
        if (!pathIsInsideRoot(path, archiveRoot))
            return step.fail(QStringLiteral("_capture_path_outside_managed_root"), QString::number(id));
        const QFileInfo info(path);
        // Something other than a file at the path stops the step, unlike the scan in the previous
        // step, which counts it as missing.
        if (info.exists() && !info.isFile())
            return step.fail(QStringLiteral("_capture_path_type_conflict"), QString::number(id));
        const bool present = info.isFile();
        // The file is not hashed here; 'verified' means that it exists and its record holds a
        // hash. A present file without one becomes 'unknown' but keeps its real size, and a
        // missing one becomes 'unknown' with size 0.
        const bool verified = present && !hash.trimmed().isEmpty();
        // A null variant of type QString is bound as SQL NULL, which clears an old error code once
        // the capture counts as verified.
        const QVariant errorCode = verified ? QVariant(QMetaType(QMetaType::QString))
                                            : QVariant(present ? QStringLiteral("schema74_capture_hash_unknown")
                                                               : QStringLiteral("schema74_capture_retry_source_missing"));
        // An empty hash is turned into NULL so that COALESCE(?, sha256) keeps whatever hash the
        // artifact already has; an empty string would overwrite it.
        const QVariant storedHash = hash.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(hash);
        // sole_retry_source is set to 1 even if the file is missing, because the archive record
        // has not succeeded. The values are bound by position and must follow the order of the
        // marks in the statement.
        if (!step.exec(QStringLiteral("_capture_repair_failed"),
                       QStringLiteral("UPDATE content_artifact SET state = ?, manifest_state = ?, physical_size = ?, "
                                      "sha256 = COALESCE(?, sha256), sole_retry_source = 1, deleted_at = NULL, "
                                      "error_code = ?, version = version + 1, updated_at = ? "
                                      "WHERE id = ? AND state <> 'deleted'"),
                       {verified ? QStringLiteral("durable") : QStringLiteral("unknown"),
                        verified ? QStringLiteral("verified") : QStringLiteral("unknown"),
                        present ? info.size() : qint64(0), storedHash, errorCode, now, id}))
            return false;
    }

    for (const QVariantList& row : archives) {
        const qint64 id = row[0].toLongLong();
        const QString path = row[1].toString();
        if (!pathIsInsideRoot(path, archiveRoot))
            return step.fail(QStringLiteral("_archive_path_outside_managed_root"), QString::number(id));
        const QFileInfo info(path);
        if (info.exists() && !info.isFile())
            return step.fail(QStringLiteral("_archive_path_type_conflict"), QString::number(id));
        // A leftover file becomes reclaimable with its measured size, so the ledger still accounts
        // for the space it takes. Without a file there is nothing left to reclaim and the row goes
        // straight to 'deleted', keeping an earlier deletion time.
        const bool ok =
            info.isFile()
                ? step.exec(QStringLiteral("_archive_repair_failed"),
                            QStringLiteral("UPDATE content_artifact SET state = 'reclaimable', "
                                           "manifest_state = 'abandoned', physical_size = ?, sole_retry_source = 0, "
                                           "deleted_at = NULL, error_code = NULL, version = version + 1, "
                                           "updated_at = ? WHERE id = ? AND state <> 'deleted'"),
                            {info.size(), now, id})
                : step.exec(QStringLiteral("_archive_repair_failed"),
                            QStringLiteral("UPDATE content_artifact SET state = 'deleted', manifest_state = 'abandoned', "
                                           "physical_size = 0, sole_retry_source = 0, "
                                           "deleted_at = COALESCE(deleted_at, ?), "
                                           "error_code = 'schema74_missing_uncommitted_archive', "
                                           "version = version + 1, updated_at = ? WHERE id = ? AND state <> 'deleted'"),
                            {now, now, id});
        if (!ok)
            return false;
    }

    // Only links to deleted archives are cut, including ones deleted before this step; a record
    // whose archive is now reclaimable keeps its link. MAX keeps updated_at from moving back if a
    // record carries a later time than `now`.
    return step.exec(QStringLiteral("_archive_unlink_failed"),
                     QStringLiteral("UPDATE file_archive_record SET archive_artifact_id = NULL, "
                                    "updated_at = MAX(updated_at, ?) WHERE status <> 'success' "
                                    "AND archive_artifact_id IN (SELECT a.id FROM content_artifact a "
                                    "WHERE a.artifact_type = 'archive' AND a.state = 'deleted')"),
                     {now}) &&
           quotaRepair(step, now) && step.finish();
}

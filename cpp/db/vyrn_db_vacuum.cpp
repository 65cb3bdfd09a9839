// Conversion of an offline database to incremental auto-vacuum. SQLite changes that mode only by rebuilding the
// file, so the source is locked, checked, copied with VACUUM INTO, the copy verified and then swapped in with the
// source kept beside it. At every moment the source bytes lie at the database path or under the backup name.
#include "db/vyrn_db.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_migrate.h"
#include "db/vyrn_db_schema.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QUuid>
#include <QVariant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

constexpr qint64 kReserveFloorBytes = 536870912;  // 512 MiB

QMutex g_renameMutex;
std::function<int(const QString&, const QString&)> g_renameOverride;

int renameFile(const QString& from, const QString& to)
{
    {
        QMutexLocker lock(&g_renameMutex);
        if (g_renameOverride)
            return g_renameOverride(from, to);
    }
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData());
}

QString hexUuid()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// A connection of its own with the busy wait and none of the standard pragmas; closed and unregistered when
// the scope ends or close() is called.
class OfflineConnection {
public:
    OfflineConnection(const char* prefix, const QString& path) : name_(QString::fromLatin1(prefix) + hexUuid())
    {
        db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db_.setDatabaseName(path);
        db_.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000"));
    }
    ~OfflineConnection() { close(); }
    OfflineConnection(const OfflineConnection&) = delete;
    OfflineConnection& operator=(const OfflineConnection&) = delete;

    bool open() { return db_.open(); }
    QSqlDatabase& db() { return db_; }
    void close()
    {
        if (name_.isEmpty())
            return;
        db_.close();
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(name_);
        name_.clear();
    }

private:
    QString name_;
    QSqlDatabase db_;
};

// "PRAGMA integrity_check" (exactly one row "ok") and "PRAGMA foreign_key_check" (no row).
bool checkIntegrityAndForeignKeys(QSqlDatabase& db, QString* err)
{
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA integrity_check")))
            return fail(err, QStringLiteral("db_incremental_vacuum_integrity_failed:") + q.lastError().text());
        const bool first = q.next();
        const QString result = first ? q.value(0).toString() : QString();
        const bool second = first && q.next();
        if (!first || second || result != QLatin1String("ok"))
            return fail(err, q.lastError().isValid()
                                   ? QStringLiteral("db_incremental_vacuum_integrity_failed:") + q.lastError().text()
                                   : QStringLiteral("db_incremental_vacuum_integrity_failed"));
    }
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA foreign_key_check")))
        return fail(err, QStringLiteral("db_incremental_vacuum_foreign_key_check_failed:") + q.lastError().text());
    if (q.next())
        return fail(err, QStringLiteral("db_incremental_vacuum_foreign_key_violation:%1:%2")
                               .arg(q.value(0).toString(), q.value(1).toString()));
    if (q.lastError().isValid())
        return fail(err, QStringLiteral("db_incremental_vacuum_foreign_key_check_failed:") + q.lastError().text());
    return true;
}

bool removeIfPresent(const QString& path)
{
    return !QFileInfo::exists(path) || QFile::remove(path);
}

} // namespace

namespace {

QMutex& conversionBackupsMutex()
{
    static QMutex m;
    return m;
}

QHash<QString, QString>& conversionBackups()
{
    static QHash<QString, QString> backups;
    return backups;
}

} // namespace

void noteConversionBackup(const QString& dbFile, const QString& backup)
{
    QMutexLocker lock(&conversionBackupsMutex());
    conversionBackups().insert(dbFile, backup);
}

QString takeConversionBackup(const QString& dbFile)
{
    QMutexLocker lock(&conversionBackupsMutex());
    return conversionBackups().take(dbFile);
}

void setIncrementalVacuumRenameForTests(std::function<int(const QString&, const QString&)> rename)
{
    QMutexLocker lock(&g_renameMutex);
    g_renameOverride = std::move(rename);
}

bool incrementalVacuumSpaceSufficient(qint64 size, qint64 bytesAvailable, bool volumeUsable)
{
    if (size < 0 || !volumeUsable)
        return false;
    const qint64 reserve = std::max(size / 10, kReserveFloorBytes);
    if (size > std::numeric_limits<qint64>::max() - reserve)
        return false;
    return bytesAvailable >= size + reserve;
}

bool VyrnDb::verifyVacuumCopy(const QString& path, QString* err)
{
    OfflineConnection check("vyrn-vacuum-check-", path);
    if (!check.open())
        return fail(err, QStringLiteral("db_incremental_vacuum_open_failed:") + check.db().lastError().text());
    if (!checkIntegrityAndForeignKeys(check.db(), err))
        return false;
    QSqlQuery q(check.db());
    if (!q.exec(QStringLiteral("PRAGMA auto_vacuum")) || !q.next() || q.value(0).toInt() != 2)
        return fail(err, QStringLiteral("db_incremental_vacuum_mode_not_enabled"));
    return true;
}

namespace {

// Every frame of the log checkpointed, then the file held in exclusive locking mode: the lock taken here stays
// until the connection closes.
bool checkpointAndLock(const QSqlDatabase& db, QString* err)
{
    {
        // busy = 0 and every frame of the log checkpointed; a file outside WAL mode answers 0|-1|-1.
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")))
            return fail(err, QStringLiteral("db_incremental_vacuum_checkpoint_failed:") + q.lastError().text());
        if (!q.next() || q.value(0).toLongLong() != 0 || q.value(1).toLongLong() != q.value(2).toLongLong())
            return fail(err, q.lastError().isValid()
                                   ? QStringLiteral("db_incremental_vacuum_checkpoint_failed:") + q.lastError().text()
                                   : QStringLiteral("db_incremental_vacuum_checkpoint_busy"));
    }
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("PRAGMA locking_mode=EXCLUSIVE")))
            return fail(err, QStringLiteral("db_incremental_vacuum_lock_failed:") + q.lastError().text());
    }
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("BEGIN EXCLUSIVE")))
        return fail(err, QStringLiteral("db_incremental_vacuum_exclusive_lock_failed:") + q.lastError().text());
    QSqlQuery r(db);
    if (!r.exec(QStringLiteral("ROLLBACK")))
        return fail(err, QStringLiteral("db_incremental_vacuum_exclusive_lock_failed:") + r.lastError().text());
    return true;
}

// The source is sound: the root-controlled proof for this very file where one is given (its schema version and
// vacuum mode still the file's), else the integrity and foreign-key checks; and no two users share a name.
bool checkSourceSound(QSqlDatabase& db, const QString& dbFile, const QString& proofPath, QString* err)
{
    if (!proofPath.isEmpty()) {
        PrecheckedDatabaseProof proof;
        if (!VyrnDb::checkPrecheckedProof(proofPath, dbFile, &proof, err))
            return false;
        {
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("SELECT COALESCE(MAX(version),-1) FROM schema_version")) || !q.next() ||
                q.value(0).toLongLong() != proof.schemaVersion)
                return fail(err, QStringLiteral("db_prechecked_proof_schema_mismatch"));
        }
        {
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("PRAGMA auto_vacuum")) || !q.next() || q.value(0).toInt() != proof.autoVacuum)
                return fail(err, QStringLiteral("db_prechecked_proof_auto_vacuum_mismatch"));
        }
        qInfo("Reused exact root-controlled database integrity proof %s", qUtf8Printable(proofPath));
    } else if (!checkIntegrityAndForeignKeys(db, err)) {
        return false;
    }
    // The schema's unique user names would refuse this file at the end of the migration: it is refused now, before
    // anything is converted or migrated.
    return checkUniqueUsernames(db, err);
}

bool incrementalVacuumOn(const QSqlDatabase& db, bool* on, QString* err)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA auto_vacuum")) || !q.next())
        return fail(err, QStringLiteral("db_incremental_vacuum_mode_query_failed:") + q.lastError().text());
    *on = q.value(0).toInt() == 2;
    return true;
}

// The copy's path beside the source, created empty and owner-only.
QString ownerOnlyCopy(const QString& dbFile)
{
    const QString copy = dbFile + QStringLiteral(".incremental-vacuum-") + hexUuid() + QStringLiteral(".tmp");
    removeIfPresent(copy);
    // The copy holds every secret of the database: it exists owner-only from its first byte (VACUUM INTO accepts
    // an empty target) and takes the source's own mode once it is complete.
    const int fd = ::open(QFile::encodeName(copy).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd >= 0)
        ::close(fd);
    return copy;
}

bool enableIncrementalVacuum(const QSqlDatabase& db, QString* err)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA auto_vacuum=INCREMENTAL")))
        return fail(err, QStringLiteral("db_incremental_vacuum_enable_failed:") + q.lastError().text());
    return true;
}

// The source written into the copy; "" or the failure.
QString vacuumInto(const QSqlDatabase& db, const QString& copy)
{
    // The path is bound, never spliced into the statement text.
    QSqlQuery q(db);
    q.prepare(QStringLiteral("VACUUM INTO ?"));
    q.addBindValue(copy);
    if (!q.exec())
        return QStringLiteral("db_incremental_vacuum_copy_failed:") + q.lastError().text();
    return QString();
}

// The copy takes the source's mode and owner: a migration run as root must leave a file the service account
// that owns the database can still open.
bool takeSourceOwner(const QString& dbFile, const QString& copy, QString* err)
{
    struct stat st {};
    const QByteArray copyName = QFile::encodeName(copy);
    if (::stat(QFile::encodeName(dbFile).constData(), &st) != 0 ||
        ::chmod(copyName.constData(), st.st_mode & 07777) != 0 ||
        ::chown(copyName.constData(), st.st_uid, st.st_gid) != 0) {
        const QString detail = QString::fromLocal8Bit(std::strerror(errno));
        removeIfPresent(copy);
        return fail(err, QStringLiteral("db_incremental_vacuum_owner_failed:") + detail);
    }
    return true;
}

// The source moves aside as the rollback backup and the copy takes its place, proved once more where it stands;
// any failure puts the source back.
bool switchToCopy(const QString& dbFile, const QString& copy, QString* backupOut, QString* err)
{
    const QString backup = dbFile + QStringLiteral(".before-incremental-vacuum-") +
                           QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
                           QStringLiteral("-") + hexUuid().left(12) + QStringLiteral(".bak");
    if (renameFile(dbFile, backup) != 0) {
        removeIfPresent(copy);
        return fail(err, QStringLiteral("db_incremental_vacuum_backup_rename_failed"));
    }
    // Should putting the source back fail, the database path may be empty; say where the source now lies, and say
    // it loudly, before anything (an --init-db) creates an empty database there.
    auto restoreFailed = [&]() {
        qCritical("SQLite incremental vacuum could not move the source database back; it lies at %s",
                  qUtf8Printable(backup));
        return fail(err, QStringLiteral("db_incremental_vacuum_restore_failed:") + backup);
    };
    if (renameFile(copy, dbFile) != 0) {
        const bool restored = renameFile(backup, dbFile) == 0;
        removeIfPresent(copy);
        if (!restored)
            return restoreFailed();
        return fail(err, QStringLiteral("db_incremental_vacuum_switch_failed"));
    }
    // The checkpoint left nothing in them; they belong to the replaced file and must go before any open.
    removeIfPresent(dbFile + QStringLiteral("-wal"));
    removeIfPresent(dbFile + QStringLiteral("-shm"));

    QString verifyErr;
    if (!VyrnDb::verifyVacuumCopy(dbFile, &verifyErr)) {
        const QString refused =
            dbFile + QStringLiteral(".failed-incremental-vacuum-") + hexUuid() + QStringLiteral(".db");
        renameFile(dbFile, refused);
        const bool restored = renameFile(backup, dbFile) == 0;
        if (!restored)
            return restoreFailed();
        return fail(err, verifyErr.isEmpty() ? QStringLiteral("db_incremental_vacuum_final_verify_failed")
                                               : verifyErr);
    }
    *backupOut = backup;
    return true;
}

} // namespace

bool VyrnDb::prepareIncrementalVacuum(const QString& proofPath, QString* err)
{
    const QFileInfo source(config.dbPath);
    if (config.dbPath.isEmpty() || !source.exists() || !source.isFile() || source.size() < 1)
        return fail(err, QStringLiteral("db_incremental_vacuum_source_missing"));
    const QString dbFile = QDir::cleanPath(source.absoluteFilePath());

    OfflineConnection src("vyrn-vacuum-source-", dbFile);
    if (!src.open())
        return fail(err, QStringLiteral("db_incremental_vacuum_open_failed:") + src.db().lastError().text());
    bool on = false;
    if (!checkpointAndLock(src.db(), err) || !checkSourceSound(src.db(), dbFile, proofPath, err) ||
        !incrementalVacuumOn(src.db(), &on, err))
        return false;
    if (on)
        return true;  // the connection closes with the scope; nothing else to do

    const QStorageInfo volume(QFileInfo(dbFile).absolutePath());
    if (!incrementalVacuumSpaceSufficient(QFileInfo(dbFile).size(), volume.bytesAvailable(),
                                          volume.isValid() && volume.isReady() && !volume.isReadOnly()))
        return fail(err, QStringLiteral("db_incremental_vacuum_space_insufficient"));
    const QString copy = ownerOnlyCopy(dbFile);
    if (!enableIncrementalVacuum(src.db(), err))
        return false;
    const QString copyFailure = vacuumInto(src.db(), copy);
    src.close();
    if (!copyFailure.isEmpty()) {
        removeIfPresent(copy);
        return fail(err, copyFailure);
    }
    if (!verifyVacuumCopy(copy, err)) {
        removeIfPresent(copy);
        return false;
    }
    QString backup;
    if (!takeSourceOwner(dbFile, copy, err) || !switchToCopy(dbFile, copy, &backup, err))
        return false;
    qInfo("SQLite incremental vacuum enabled; rollback database retained at %s", qUtf8Printable(backup));
    noteConversionBackup(dbFile, backup);
    return true;
}

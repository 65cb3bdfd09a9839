// Acceptance of a pre-checked database proof: a JSON document, written by an offline tool, stating that one exact
// database file passed the integrity and foreign-key scans. It stands in for those scans only when nobody but the
// superuser could have written it (the file and every directory up to "/"), when its contract is complete and
// fresh, and when the bytes it describes are the bytes on disk now.
#include "db/vyrn_db.h"
#include "core/vyrn_error_kit.h"
#include "db/vyrn_db_migrate.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonValue>

#include <sys/stat.h>

#include <atomic>

namespace {

constexpr qint64 kMaxProofBytes = 65536;
constexpr qint64 kMaxLifetimeSeconds = 28800;
// Allows for a clock that runs behind the one that stamped the proof.
constexpr qint64 kMaxFutureSkewSeconds = 300;

// Zero selects the real clock; another value replaces it in checkPrecheckedProof.
std::atomic<qint64> g_fixedNow{0};

// Owned by uid 0 with no write bit for group or others: mode 0755 passes, while 0775 and a sticky
// 1777 directory fail.
bool rootControlled(const struct stat& st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// No component of the path is a link: its cleaned absolute form is already canonical.
bool pathIsCanonical(const QString& path)
{
    const QFileInfo fi(path);
    const QString canonical = fi.canonicalFilePath();
    return !canonical.isEmpty() && QDir::cleanPath(fi.absoluteFilePath()) == QDir::cleanPath(canonical);
}

bool proofFileTrusted(const QString& proofPath)
{
    struct stat st {};
    // lstat describes the last component itself, so a symbolic link there is refused instead of
    // followed. An empty file and one above the size limit are refused before anything is read.
    if (::lstat(QFile::encodeName(proofPath).constData(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) ||
        st.st_size < 1 || st.st_size > kMaxProofBytes || !rootControlled(st) || !pathIsCanonical(proofPath))
        return false;
    // Whoever can write to a directory can replace what it holds, so each ancestor must pass the
    // same ownership test. For /var/lib/x/p.json the loop checks /var/lib/x, /var/lib, /var and
    // then "/", the only place it succeeds.
    QString dir = QFileInfo(QDir::cleanPath(QFileInfo(proofPath).absoluteFilePath())).absolutePath();
    for (;;) {
        struct stat ds {};
        if (::lstat(QFile::encodeName(dir).constData(), &ds) != 0 || !S_ISDIR(ds.st_mode) || !rootControlled(ds) ||
            !pathIsCanonical(dir))
            return false;
        if (dir == QLatin1String("/"))
            return true;
        const QString parent = QFileInfo(dir).absolutePath();
        // A path that cannot be shortened further without having reached "/" ends the loop as a
        // refusal.
        if (parent == dir)
            return false;
        dir = parent;
    }
}

// A missing key or a value of another type reads as an empty string, which the contract below
// accepts for none of its text fields.
QString stringKey(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

// Whole numbers only; any other JSON type (a numeric string included) or a fraction reads as the default.
qint64 integerKey(const QJsonObject& o, const char* key, qint64 def)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isDouble() ? v.toInteger(def) : def;
}

} // namespace

void setPrecheckedProofClockForTests(qint64 fixedNow)
{
    g_fixedNow.store(fixedNow);
}

// Uppercase digits are refused because the computed hash is compared as text, and toHex writes
// lowercase.
bool isLowerHexSha256(const QString& text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f')))
            return false;
    }
    return true;
}

// An empty proofPath returns false and leaves *err untouched, unlike the later refusals, which
// pass a code of their own. The checks run from cheap to costly: ownership, contract, size,
// write-ahead log, and last the hash over the whole database. *proof is written only after all of
// them pass.
bool VyrnDb::checkPrecheckedProof(const QString& proofPath, const QString& dbPath, PrecheckedDatabaseProof* proof,
                                  QString* err)
{
    if (proofPath.isEmpty())
        return false;
    if (!proofFileTrusted(proofPath))
        return fail(err, "db_prechecked_proof_permissions_invalid");

    QFile file(proofPath);
    if (!file.open(QIODevice::ReadOnly))
        return fail(err, "db_prechecked_proof_open_failed");
    const QByteArray bytes = file.read(kMaxProofBytes + 1);
    file.close();
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return fail(err, "db_prechecked_proof_json_invalid");
    const QJsonObject o = doc.object();

    // The defaults lie outside what the contract accepts: 0 for a version that must be 1, and -1
    // for numbers that must be at least 0 or 1. A missing or mistyped key therefore fails there
    // without a check of its own.
    const qint64 formatVersion = integerKey(o, "formatVersion", 0);
    const QString kind = stringKey(o, "kind");
    const QString status = stringKey(o, "status");
    const QString databaseSha256 = stringKey(o, "databaseSha256");
    const qint64 databaseBytes = integerKey(o, "databaseBytes", -1);
    const QString rollbackDatabaseSha256 = stringKey(o, "rollbackDatabaseSha256");
    const QString rollbackProofSha256 = stringKey(o, "rollbackProofSha256");
    const QString releaseId = stringKey(o, "releaseId");
    const qint64 schemaVersion = integerKey(o, "schemaVersion", -1);
    const qint64 autoVacuum = integerKey(o, "autoVacuum", -1);
    const QString integrityCheck = stringKey(o, "integrityCheck");
    const qint64 foreignKeyRows = integerKey(o, "foreignKeyRows", -1);
    const QJsonValue journalClean = o.value(QLatin1String("databaseJournalClean"));
    const bool databaseJournalClean = journalClean.isBool() && journalClean.toBool();
    const qint64 fixed = g_fixedNow.load();
    const qint64 now = fixed != 0 ? fixed : QDateTime::currentSecsSinceEpoch();
    const qint64 createdAt = integerKey(o, "createdAtEpoch", -1);
    const qint64 expiresAt = integerKey(o, "expiresAtEpoch", -1);
    // Both paths are resolved before they are compared, so the proof may spell the path
    // differently or reach the file through a link. A path that does not exist resolves to an
    // empty string, and the contract's test of dbCanonical keeps two empty results from counting
    // as a match.
    const QString provedCanonical = QFileInfo(stringKey(o, "databasePath")).canonicalFilePath();
    const QString dbCanonical = QFileInfo(dbPath).canonicalFilePath();

    // With createdAt 100000, expiresAt may be 128800 at the latest, and that proof is accepted
    // while now is between 99700 and 128800, both included. The upper bound on autoVacuum keeps
    // the later narrowing to int lossless.
    const bool contract =
        formatVersion == 1 && kind == QLatin1String("vyrn-database-integrity-proof-v1") &&
        status == QLatin1String("PASS") && !dbCanonical.isEmpty() && provedCanonical == dbCanonical &&
        isLowerHexSha256(databaseSha256) && rollbackDatabaseSha256 == databaseSha256 &&
        isLowerHexSha256(rollbackProofSha256) && !releaseId.trimmed().isEmpty() && databaseBytes >= 1 &&
        schemaVersion >= 0 && autoVacuum >= 0 && autoVacuum <= INT_MAX && integrityCheck == QLatin1String("ok") &&
        foreignKeyRows == 0 && databaseJournalClean && createdAt >= 1 && expiresAt > createdAt &&
        expiresAt - createdAt <= kMaxLifetimeSeconds && createdAt <= now + kMaxFutureSkewSeconds && now <= expiresAt;
    if (!contract)
        return fail(err, "db_prechecked_proof_contract_invalid");

    struct stat dbStat {};
    if (::stat(QFile::encodeName(dbCanonical).constData(), &dbStat) != 0 || !S_ISREG(dbStat.st_mode) ||
        qint64(dbStat.st_size) != databaseBytes)
        return fail(err, "db_prechecked_proof_database_size_mismatch");

    struct stat walStat {};
    const QByteArray walPath = QFile::encodeName(dbCanonical + QStringLiteral("-wal"));
    // Committed pages can still sit in the write-ahead log, where a hash of the main file would
    // not cover them, so a log with content refuses the proof. A missing or empty log passes.
    if (::stat(walPath.constData(), &walStat) == 0 && walStat.st_size != 0)
        return fail(err, "db_prechecked_proof_database_journal_present");

    QFile database(dbCanonical);
    if (!database.open(QIODevice::ReadOnly))
        return fail(err, "db_prechecked_proof_database_hash_failed");
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&database) || database.error() != QFileDevice::NoError)
        return fail(err, "db_prechecked_proof_database_hash_failed");
    database.close();
    if (QString::fromLatin1(hash.result().toHex()) != databaseSha256)
        return fail(err, "db_prechecked_proof_database_hash_mismatch");

    // The caller may pass null when it needs only the verdict.
    if (proof) {
        proof->databaseSha256 = databaseSha256;
        proof->databaseBytes = qint64(dbStat.st_size);
        proof->schemaVersion = schemaVersion;
        proof->autoVacuum = int(autoVacuum);
    }
    return true;
}

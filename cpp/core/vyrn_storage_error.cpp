/*
 * Turns storage failures into codes, user texts and JSON, and carries a refusal between steps of
 * one thread. makeStorageError looks up the text for a code and leaves a copy of the record in a
 * thread-local slot; later code on that thread passes its error text to takeLastStorageError,
 * which hands the record over once if the codes match, ready for storageErrorJson. Codes travel as
 * plain text with an optional ":detail", so the table lookups first cut at the colon. The
 * classifiers for database errors and failed writes only return a verdict and leave the slot
 * alone.
 */
#include "core/vyrn_storage_error.h"

#include <QHash>
#include <QSqlError>
#include <QList>
#include <QStringList>
#include <QString>

#include <algorithm>
#include <cerrno>

namespace {

// SQLite primary result codes; an extended code carries its primary code in the low byte
// (SQLITE_IOERR_WRITE = 778 -> 10).
constexpr qint64 kSqliteReadOnly = 8;
constexpr qint64 kSqliteIoErr = 10;
constexpr qint64 kSqliteFull = 13;
constexpr qint64 kSqliteCantOpen = 14;

// Decides from the code's shape which database it came from: five digits or capital letters are
// compared whole as an SQLSTATE, and anything else is read as an SQLite number.
bool nativeCodeIsStorageFailure(const QString& nativeCode) {
    // PostgreSQL's five-character SQLSTATE (SQLite's codes stay below 10000): disk_full and io_error, by name,
    // not by a low byte.
    const QString trimmed = nativeCode.trimmed();
    // "53100" ends here with true and "23505" with false. Without this branch the number 53100
    // would go on to the low-byte test, which means nothing for an SQLSTATE.
    if (trimmed.size() == 5 && !trimmed.contains(QLatin1Char(' ')) &&
        std::all_of(trimmed.begin(), trimmed.end(),
                    [](QChar c) { return c.isDigit() || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')); }))
        return trimmed == QLatin1String("53100") || trimmed == QLatin1String("58030");
    // Only the number before the first blank is parsed, so "13 full" is read as 13. Text that does
    // not start with a number is no storage failure by its code.
    const qsizetype blank = nativeCode.indexOf(QLatin1Char(' '));
    bool ok = false;
    const qint64 code = (blank < 0 ? nativeCode : nativeCode.left(blank)).toLongLong(&ok, 10);
    if (!ok)
        return false;
    // The mask reduces an extended code to its primary one: 264 is 256 + 8, so it matches
    // read-only.
    switch (code & 0xff) {
    case kSqliteReadOnly:
    case kSqliteIoErr:
    case kSqliteFull:
    case kSqliteCantOpen:
        return true;
    default:
        return false;
    }
}

// The driver's texts for the same failures, and the operating system's texts that reach us through
// them when the native code is missing.
const QList<QLatin1String>& storageFailurePhrases() {
    // Entries must be lower case, because the caller lower-cases the error texts before searching
    // them.
    static const QList<QLatin1String> phrases{
        QLatin1String("database or disk is full"),     QLatin1String("disk i/o error"),
        QLatin1String("attempt to write a readonly database"), QLatin1String("readonly database"),
        QLatin1String("unable to open database file"), QLatin1String("no space left on device"),
        QLatin1String("disk quota exceeded"),
    };
    return phrases;
}

} // namespace

bool sqlErrorIndicatesStorageFailure(const QSqlError& error) {
    if (!error.isValid())
        return false;
    // The code is tried first; the texts are searched only when it is missing or names something
    // else.
    if (nativeCodeIsStorageFailure(error.nativeErrorCode()))
        return true;
    const QString joined =
        (error.databaseText() + QLatin1Char(' ') + error.driverText() + QLatin1Char(' ') + error.text()).toLower();
    for (const QLatin1String& phrase : storageFailurePhrases()) {
        if (joined.contains(phrase))
            return true;
    }
    return false;
}

// The inode flag is tested first because a file system that runs out of inodes also reports
// ENOSPC, which would otherwise be taken for a lack of bytes.
QString storageErrorCodeForWriteFailure(int osErrorNumber, bool inodesExhausted) {
    if (inodesExhausted)
        return QStringLiteral("storage_inode_space_insufficient");
    if (osErrorNumber == ENOSPC)
        return QStringLiteral("source_storage_space_insufficient");
    return QString();
}

namespace {

// One slot per thread, so it needs no lock, and a refusal recorded on one thread cannot be taken
// on another.
thread_local std::optional<StorageError> t_lastStorageError;

// "tenant_quota_exceeded:disk1" gives "tenant_quota_exceeded"; a text without a colon is returned
// whole.
QString codeOf(const QString& errorText) {
    const qsizetype colon = errorText.indexOf(QLatin1Char(':'));
    return colon < 0 ? errorText : errorText.left(colon);
}

// This table also defines what isStorageErrorCode accepts: a code added or removed here changes
// that answer along with the text.
const QHash<QString, QString>& storageMessages() {
    static const QHash<QString, QString> messages{
        {QStringLiteral("tenant_quota_exceeded"), QStringLiteral("企业存储配额不足，请清理可管理内容或联系节点管理员扩容")},
        {QStringLiteral("source_storage_space_insufficient"), QStringLiteral("服务器存储空间不足，暂时无法上传文件")},
        {QStringLiteral("target_storage_space_insufficient"), QStringLiteral("目标节点存储空间不足，任务将等待空间恢复")},
        {QStringLiteral("archive_storage_space_insufficient"), QStringLiteral("归档存储空间不足，归档任务将等待空间恢复")},
        {QStringLiteral("download_preparation_storage_insufficient"), QStringLiteral("服务器没有足够空间准备下载文件")},
        {QStringLiteral("storage_inode_space_insufficient"), QStringLiteral("服务器可用文件节点不足，暂时无法写入新文件")},
        {QStringLiteral("storage_volume_unavailable"), QStringLiteral("服务器数据盘不可用，请联系管理员")},
        {QStringLiteral("storage_metadata_unavailable"), QStringLiteral("存储控制状态不可用，已停止新增写入")},
        {QStringLiteral("storage_reservation_expired"), QStringLiteral("原空间预留已过期，系统正在重新申请")},
        {QStringLiteral("storage_reservation_not_found"), QStringLiteral("空间预留记录不存在，系统将重新申请")},
        {QStringLiteral("storage_reservation_owner_mismatch"), QStringLiteral("空间预留与当前任务不匹配")},
        {QStringLiteral("storage_reservation_not_active"), QStringLiteral("空间预留已结束，系统将重新申请")},
        {QStringLiteral("storage_reservation_role_missing"), QStringLiteral("空间预留未覆盖当前处理阶段")},
        {QStringLiteral("storage_reservation_insufficient"), QStringLiteral("空间预留不足，系统将按当前阶段重新申请")},
        {QStringLiteral("peer_storage_admission_unsupported"), QStringLiteral("目标节点版本暂不支持容量预检")},
        {QStringLiteral("client_disk_space_insufficient"), QStringLiteral("磁盘空间不足，请清理空间或选择其他存储位置")},
    };
    return messages;
}

} // namespace

StorageError makeStorageError(const QString& code, const QString& volumeRole, qint64 requiredBytes,
                              qint64 availableBytes, bool retryable, int retryAfterSeconds) {
    // The quota part keeps its defaults here. The slot gets its copy before the caller sees the
    // record, so a quota filled in afterwards reaches the slot only if the record is recorded
    // again.
    StorageError error;
    error.code = code;
    error.message = storageErrorUserMessage(code);
    error.volumeRole = volumeRole;
    error.requiredBytes = qMax<qint64>(requiredBytes, 0);
    error.availableBytes = qMax<qint64>(availableBytes, 0);
    error.retryable = retryable;
    error.retryAfterSeconds = qMax(retryAfterSeconds, 0);
    if (!code.isEmpty())
        setLastStorageError(error);
    return error;
}

void setLastStorageError(const StorageError& error) {
    t_lastStorageError = error;
}

void recordStorageError(const StorageError& error) {
    if (!error.code.isEmpty())
        setLastStorageError(error);
}

std::optional<StorageError> takeLastStorageError(const QString& errorText) {
    if (!t_lastStorageError || t_lastStorageError->code != codeOf(errorText))
        return std::nullopt;
    // Moving out of the value leaves the optional engaged, so the reset below is what empties the
    // slot and keeps a second take from matching.
    StorageError taken = std::move(*t_lastStorageError);
    t_lastStorageError.reset();
    return taken;
}

bool isStorageErrorCode(const QString& errorText) {
    return storageMessages().contains(codeOf(errorText));
}

QString storageErrorUserMessage(const QString& codeOrErrorText) {
    return storageMessages().value(codeOf(codeOrErrorText), QStringLiteral("存储操作失败"));
}

QString storageHeldByWorkInFlightMessage() {
    return QStringLiteral("进行中的发送暂时占用了存储空间，完成后即释放，请稍后重试");
}

QJsonObject storageErrorJson(const StorageError& error) {
    QJsonObject out{
        {QStringLiteral("err"), error.code},
        {QStringLiteral("code"), error.code},
        {QStringLiteral("message"), error.message},
        {QStringLiteral("volumeRole"), error.volumeRole},
        {QStringLiteral("requiredBytes"), error.requiredBytes},
        {QStringLiteral("availableBytes"), error.availableBytes},
        {QStringLiteral("retryable"), error.retryable},
        {QStringLiteral("retryAfterSeconds"), error.retryAfterSeconds},
    };
    const StorageQuotaHolders& quota = error.quota;
    // The quota counts are clamped here because callers set them directly on the record, whereas
    // makeStorageError has already clamped the byte counts it was given.
    if (quota.quotaBytes > 0) {
        out.insert(QStringLiteral("quotaBytes"), quota.quotaBytes);
        out.insert(QStringLiteral("storedBytes"), qMax<qint64>(quota.storedBytes, 0));
        out.insert(QStringLiteral("reservedBytes"), qMax<qint64>(quota.reservedBytes, 0));
        out.insert(QStringLiteral("reservationCount"), qMax<qint64>(quota.reservationCount, 0));
        out.insert(QStringLiteral("quotaRaisedBy"), quota.raisedBy);
    }
    return out;
}

// Compares the text uncut: "storage_reservation_expired:7" is a storage code for
// isStorageErrorCode but is not renewable here.
bool isStorageReservationRenewable(const QString& errorText) {
    static const QStringList codes{QStringLiteral("storage_reservation_expired"),
                                   QStringLiteral("storage_reservation_not_found"),
                                   QStringLiteral("storage_reservation_not_active"),
                                   QStringLiteral("storage_reservation_role_missing"),
                                   QStringLiteral("storage_reservation_insufficient")};
    return codes.contains(errorText);
}

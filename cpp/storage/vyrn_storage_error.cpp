#include "storage/vyrn_storage_error.h"

#include <QSqlError>
#include <QString>

namespace {

// SQLite primary result codes; an extended code carries its primary code in the low byte
// (SQLITE_IOERR_WRITE = 778 -> 10), so the check masks it.
constexpr int kSqliteReadOnly = 8;
constexpr int kSqliteIoErr = 10;
constexpr int kSqliteFull = 13;
constexpr int kSqliteCantOpen = 14;

bool nativeCodeIsStorageFailure(const QString& nativeCode) {
    bool ok = false;
    const int code = nativeCode.trimmed().toInt(&ok);
    if (!ok || code <= 0)
        return false;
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
// them ("No space left on device", "Disk quota exceeded") when the native code is missing.
bool textIsStorageFailure(const QString& text) {
    static const char* const kNeedles[] = {
        "database or disk is full", "disk i/o error",          "readonly database",
        "read-only database",       "unable to open database", "no space left on device",
        "disk quota exceeded",      "sqlite_full",             "sqlite_ioerr",
        "sqlite_readonly",          "sqlite_cantopen",
    };
    const QString lower = text.toLower();
    for (const char* needle : kNeedles) {
        if (lower.contains(QLatin1String(needle)))
            return true;
    }
    return false;
}

} // namespace

bool sqlErrorIndicatesStorageFailure(const QSqlError& error) {
    if (!error.isValid())
        return false;
    return nativeCodeIsStorageFailure(error.nativeErrorCode()) || textIsStorageFailure(error.databaseText()) ||
           textIsStorageFailure(error.driverText());
}

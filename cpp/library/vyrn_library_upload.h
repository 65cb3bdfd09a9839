// Library upload sessions: a new library file travels as the single file of a hidden send task whose destination
// type is "library". Session creation (VyrnFileStoreService::fileAdd) makes the library row, the task and its task
// file, the two reservations, the file's security plan, its content object and library reference, and the chunk
// directory; the acknowledgement, resume and cancellation operations act on such a session afterwards. The small
// helpers below are shared by the other library operations that need them.
#pragma once

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QtGlobal>

#include <functional>

class VyrnStorageControlService;

// A JSON number rounded to the nearest integer (clamped to 64 bits), a JSON string trimmed and read as a decimal
// integer (0 when it is not one); anything else 0.
qint64 jsonRoundedInt64OrZero(const QJsonObject& body, const QString& key);

// "task/<node>/tenant-<id>/<task>/<file>/final": where the file's final content lives, relative to dataRoot.
QString libraryFinalStorageKey(const QString& nodeId, qint64 tenantId, const QString& taskId, const QString& fileId);

// Gives a storage reservation back with "library_upload_not_committed" unless marked committed; a null service or
// an empty id does nothing. The outcome of the release is not looked at.
class LibraryUploadReservationGuard
{
  public:
    LibraryUploadReservationGuard(VyrnStorageControlService* service, QString reservationId)
        : service_(service), reservationId_(std::move(reservationId))
    {
    }
    ~LibraryUploadReservationGuard();
    LibraryUploadReservationGuard(const LibraryUploadReservationGuard&) = delete;
    LibraryUploadReservationGuard& operator=(const LibraryUploadReservationGuard&) = delete;
    void markCommitted()
    {
        committed_ = true;
    }

  private:
    VyrnStorageControlService* service_;
    QString reservationId_;
    bool committed_ = false;
};

// The three directories of a session's file and whether each existed before the session made the chunk directory.
struct LibraryUploadDirs {
    QString taskDir;
    QString fileDir;
    QString chunkDir;
    bool taskDirExisted = false;
    bool fileDirExisted = false;
    bool chunkDirExisted = false;
};

// After a failed commit: removes what the session made on disk and nothing else. A file directory that was new goes
// with everything in it; otherwise only a chunk directory that was new. A new task directory goes once it holds no
// file directory of this session any more. Each failed removal is logged and the clean-up goes on.
void removeLibraryUploadDirs(const LibraryUploadDirs& dirs);

// Session creations whose write begin needed at least one busy retry since the process started (a load figure).
qint64 libraryUploadBeginRetryCount();

// Tests only, process-wide; an empty function restores the normal path.
// Runs right before the chunk directory is made, with the session's three directories.
void setLibraryUploadBeforeDirsHookForTesting(std::function<void(const LibraryUploadDirs&)> hook);
// Replaces the commit of session creation: false with the database text in *dbError makes the commit fail. The
// hook may also throw to stand for a failure that unwinds out of the open transaction.
void setLibraryUploadCommitHookForTesting(std::function<bool(QSqlDatabase&, QString* dbError)> hook);

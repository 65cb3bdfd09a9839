// Download preparation: whether a task file's plain content can be delivered now. A download streams an encrypted
// file from its cipher file; a caller that needs a plain file (archive, preview, object storage, shares) has the
// decrypt job make a prepared plain copy of its current content version. The operations themselves are
// members of VyrnTaskService (vyrn_task.h); this header holds their outcome record and the free helpers.
#pragma once

#include "storage/vyrn_content_ledger.h"

#include <QSqlDatabase>
#include <QString>

#include <functional>

struct VyrnFilePreparationState {
    bool needsPreparation = false;  // stored encrypted: only a prepared copy can be delivered
    bool streamFromCipher = false;  // stored encrypted and delivered by decrypting the cipher file as it is sent
    bool ready = false;
    bool retryable = false;
    bool terminal = false;
    QString state = QStringLiteral("ready");  // "ready", "queued", "preparing", "retry_wait" or "failed"
    QString progressMode = QStringLiteral("indeterminate");
    QString phase = QStringLiteral("ready");
    QString reasonCode;
    QString contentVersion;
    QString sharedJobId;
    QString plainPath;
    QString plainRelativePath;
    QString cipherPath;  // with streamFromCipher: the cipher file the download decrypts
    qint64 contentObjectId = 0;
    qint64 contentArtifactId = 0;
    qint64 workDone = 0;
    qint64 workTotal = 0;
};

// What a caller has already read about a task file in the read snapshot a preparation then starts in (before
// anything is written), handed to it so that it is not read twice: the file row's size and digest (the server's,
// else the client's) and the newest usable "final" and "cipher" copies.
struct VyrnDownloadFileFacts {
    qint64 size = 0;
    QString sha256;
    ContentArtifactResolution finalCopy;
    ContentArtifactResolution cipherCopy;
};

// Whether the cached content of a task file has expired: its expires_at has passed, or, with none, a
// "file.cache.download_expired" event exists for it. "file_not_found", "file_cache_expiry_lookup_failed:%1".
bool taskFileCacheExpired(const QSqlDatabase& db, qint64 filePk, QString* err);

// A refusal that a download check decides itself: failed, terminal, with the code and retry flag; every other
// field is kept.
void failPreparationState(VyrnFilePreparationState* state, const QString& reasonCode, bool retryable);

// Whether the plain copy waits for room on the data volume (its decrypt job waits for storage): then *code is the
// storage code and this thread's last storage error is that refusal, retryable after the job's minute, so that a
// caller answers 507 the client may try again rather than content that is gone.
bool preparationWaitsForStorage(const VyrnFilePreparationState& state, QString* code);

struct VyrnPreparationErrorMapping {
    QString reasonCode;
    bool retryable = true;
};
// The public reason of an internal error of the decrypt worker; never fails.
VyrnPreparationErrorMapping mapDownloadPreparationError(const QString& error);

// The idempotency key of a file version's decrypt job.
QString downloadDecryptIdempotencyKey(qint64 tenantId, const QString& srcNode, const QString& taskId,
                                      const QString& fileId, const QString& contentVersion);

// Tests, process-wide: asked by the decrypt worker before each storage and ledger step it takes ("expansion",
// "artifact", "object", "decrypt_lease", "consume", "download_lease", "artifact_verified"); a non-empty answer is
// taken as that step's failure with that text. Empty restores the real steps.
void setDecryptWorkerFaultForTesting(std::function<QString(const QString& step)> fault);

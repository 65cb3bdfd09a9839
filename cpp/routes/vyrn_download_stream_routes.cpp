// The streamed bodies of the byte-proxy download routes. The HTTP layer calls a stream's read on one stream lane
// thread, one call at a time, and once more with a null buffer when it drops the body; so the stream keeps one
// database connection of its own for pacing, renewal and the release, opened on that thread when first needed.
#include "routes/vyrn_drogon_download_routes.h"

#include "db/vyrn_db.h"
#include "policy/vyrn_rate_limit.h"
#include "storage/vyrn_content_access.h"
#include "storage/vyrn_content_ledger.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_download.h"

#include <QDateTime>

namespace {

// Counts the stream objects that exist, not the leases still held: a closed stream is included
// until it is destroyed. It is atomic because streams may live on different threads.
std::atomic<int> liveStreams{0};

}  // namespace

int liveDownloadStreams()
{
    return liveStreams.load();
}

// Looks up the rate without waiting or pacing. A given user is looked up by the user rule, a null
// one by tenant, corp and owner key. The output pointers may be null, and the rate is set to 0
// first, so a failure never leaves an old value in it.
bool downloadLimitRate(const VyrnConfig& config, QSqlDatabase db, qint64 tenantId, const QString& corpId,
                       const AuthUser* user, const QString& ownerKey, qint64* bytesPerSecond, QString* err,
                       int* status)
{
    qint64 rate = 0;
    if (bytesPerSecond)
        *bytesPerSecond = 0;
    VyrnRateLimitService limiter(config, db);
    QString limiterErr;
    const QString direction = QStringLiteral("download");
    const bool ok = user ? limiter.userBytesPerSecond(*user, direction, &rate, &limiterErr)
                         : limiter.systemBytesPerSecond(tenantId, corpId, direction, ownerKey, &rate, &limiterErr);
    if (!ok) {
        if (err)
            *err = limiterErr.isEmpty() ? QStringLiteral("rate_limit_runtime_unavailable") : limiterErr;
        if (status)
            *status = 500;
        return false;
    }
    if (bytesPerSecond)
        *bytesPerSecond = rate;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------

DownloadStreamBase::DownloadStreamBase(std::shared_ptr<const VyrnConfig> config, QString leaseId,
                                       std::optional<AuthUser> user)
    : config_(std::move(config)), leaseId_(std::move(leaseId)), user_(std::move(user))
{
    // The lease counts as fresh when the stream is built, so the first renewal falls due a full
    // interval later.
    lastRenewAt_ = now();
    liveStreams.fetch_add(1);
}

// Does not close the stream: by now the derived part is gone and its onClose can no longer be
// reached. Each derived class has to call close in its own destructor.
DownloadStreamBase::~DownloadStreamBase()
{
    liveStreams.fetch_sub(1);
}

qint64 DownloadStreamBase::now() const
{
    return clock_ ? clock_() : QDateTime::currentSecsSinceEpoch();
}

void DownloadStreamBase::setClockForTesting(std::function<qint64()> clock)
{
    clock_ = std::move(clock);
    // Restarted on the new clock, as a difference between times of two clocks would make renewals
    // fall due at the wrong moment.
    lastRenewAt_ = now();
}

// Creates the connection object on first use and keeps it for later calls, until close drops it.
bool DownloadStreamBase::openDb()
{
    if (!db_)
        db_ = std::make_unique<VyrnDb>(*config_);
    return db_->open(nullptr);
}

bool DownloadStreamBase::renewLease()
{
    if (!openDb())
        return false;
    if (!VyrnContentLedgerService(*config_, db_->database()).renewLease(leaseId_, kLeaseSeconds))
        return false;
    // Moves only after a successful renewal, so after a failure the lease is still due and the
    // next check tries again.
    lastRenewAt_ = now();
    return true;
}

// The pacing wait calls this to learn whether to go on. It returns false once the stream is closed
// or a due renewal fails, and otherwise keeps a long wait from outliving the lease.
bool DownloadStreamBase::keepAlive()
{
    if (closed_.load())
        return false;
    if (now() - lastRenewAt_ < kRenewWhilePacingSeconds)
        return true;
    return renewLease();
}

bool DownloadStreamBase::paceAs(qint64 tenantId, const QString& corpId, const QString& ownerKey, qint64 bytes)
{
    // The override replaces the limiter and the database altogether, but still receives keepAlive,
    // so renewal during a wait works the same way.
    if (paceOverride)
        return paceOverride(bytes, [this] { return keepAlive(); });
    // The limiter answers at once, without asking the keep-going callback, when no byte rule applies. Such an
    // answer stands for the rest of the second: the reads of an unlimited stream skip the rule lookup until then,
    // and a rule added meanwhile paces the stream from the next second on.
    const qint64 second = now();
    if (second < unlimitedUntil_)
        return true;
    unlimitedUntil_ = 0;
    if (!openDb())
        return false;
    bool asked = false;
    const std::function<bool()> keepGoing = [this, &asked] {
        asked = true;
        return keepAlive();
    };
    VyrnRateLimitService limiter(*config_, db_->database());
    QString err;
    const QString direction = QStringLiteral("download");
    const bool granted = user_ ? limiter.paceUser(*user_, direction, bytes, keepGoing, &err)
                               : limiter.paceSystem(tenantId, corpId, direction, bytes, ownerKey, keepGoing, &err);
    // If second 100 is granted without a question, unlimitedUntil_ becomes 101: further reads in
    // second 100 return early, and the first one in 101 asks the limiter again.
    if (granted && !asked)
        unlimitedUntil_ = second + 1;
    return granted;
}

void DownloadStreamBase::close(const QString& reason)
{
    // The exchange lets just one call through, so the first reason is the one recorded, and the
    // close in the destructor does nothing after a normal end.
    if (closed_.exchange(true))
        return;
    // Runs before the release, so the file is shut while the lease still covers it.
    onClose();
    // A release that cannot be written leaves the lease to run out 300 s after its last renewal.
    if (openDb())
        VyrnContentLedgerService(*config_, db_->database()).releaseLease(leaseId_, reason);
    db_.reset();
}

// ---------------------------------------------------------------------------------------------------------------

ArchiveFileStream::ArchiveFileStream(std::shared_ptr<const VyrnConfig> config, QString filePath, QString leaseId,
                                     qint64 tenantId, QString corpId, QString paceOwnerKey,
                                     std::optional<AuthUser> user, qint64 offset, qint64 length)
    : DownloadStreamBase(std::move(config), std::move(leaseId), std::move(user)), filePath_(std::move(filePath)),
      tenantId_(tenantId), corpId_(std::move(corpId)), paceOwnerKey_(std::move(paceOwnerKey)), file_(filePath_),
      offset_(offset), remaining_(length)
{
}

// Ends a stream that was dropped before its last read. The call sits here, while onClose still
// resolves to this class.
ArchiveFileStream::~ArchiveFileStream()
{
    close(QStringLiteral("archive_download_stream_destroyed"));
}

void ArchiveFileStream::onClose()
{
    if (file_.isOpen())
        file_.close();
}

bool ArchiveFileStream::pace(qint64 bytes)
{
    return paceAs(tenantId_, corpId_, paceOwnerKey_, bytes);
}

// Delivers the next piece of the range, at most kMaxRead bytes. The lease is renewed and the bytes
// are paced before the file is read. Each return of 0 follows a close that names its reason, and a
// closed stream keeps returning 0.
std::size_t ArchiveFileStream::read(char* buffer, std::size_t capacity)
{
    if (!buffer || closed_.load() || remaining_ < 1) {
        close(QStringLiteral("archive_download_complete"));
        return 0;
    }
    // The file is opened at the first read and placed at the start of the range; later reads carry
    // on from the file's own position.
    if (!file_.isOpen()) {
        if (!file_.open(QIODevice::ReadOnly) || !file_.seek(offset_)) {
            close(QStringLiteral("archive_download_file_open_failed"));
            return 0;
        }
    }
    // In whole seconds, "more than the limit minus 1" means "at least the limit".
    if (now() - lastRenewAt_ > kRenewBeforeReadSeconds - 1 && !renewLease()) {
        close(QStringLiteral("archive_download_lease_renew_failed"));
        return 0;
    }
    const qint64 n = std::min<qint64>(qint64(capacity), kMaxRead);
    // With 10000 bytes remaining, a capacity of 4096 and a kMaxRead no smaller than that, the
    // reads ask for 4096, 4096 and 1808.
    const qint64 want = std::min(n, remaining_);
    if (want < 1) {
        close(QStringLiteral("archive_download_complete"));
        return 0;
    }
    if (!pace(want)) {
        close(QStringLiteral("archive_download_rate_limit_failed"));
        return 0;
    }
    const qint64 got = file_.read(buffer, want);
    if (got < 0) {
        close(QStringLiteral("archive_download_file_read_failed"));
        return 0;
    }
    // The file ended before the range did; the stream finishes with the bytes it has.
    if (got == 0) {
        close(QStringLiteral("archive_download_complete"));
        return 0;
    }
    remaining_ -= got;
    // Only the file handle goes now. The lease is released by the next call, which finds nothing
    // remaining.
    if (remaining_ == 0)
        file_.close();  // the stream stays open until the next call
    return std::size_t(got);
}

// ---------------------------------------------------------------------------------------------------------------

RevocableLibraryFileStream::RevocableLibraryFileStream(std::shared_ptr<const VyrnConfig> config,
                                                       const VyrnFileLibraryDownload& download, QString leaseId,
                                                       QString revocationHandle, std::optional<AuthUser> user,
                                                       qint64 length)
    : DownloadStreamBase(std::move(config), std::move(leaseId), std::move(user)),
      download_(std::make_unique<VyrnFileLibraryDownload>(download)), revocationHandle_(std::move(revocationHandle)),
      file_(download.contentPath), remaining_(length)
{
}

// Must close here so that the revocation callback is unregistered while download_ and the handle
// still exist.
RevocableLibraryFileStream::~RevocableLibraryFileStream()
{
    close(QStringLiteral("download_stream_destroyed"));
}

void RevocableLibraryFileStream::onClose()
{
    if (file_.isOpen())
        file_.close();
    unregisterAccessRevocationCallback(download_->tenantId, download_->checkFileAccess ? download_->fileId : QString(),
                                       download_->referenceKey, revocationHandle_);
}

// Compares the generations stored with the download against the current ones. The file check
// applies only if checkFileAccess is set, the entry check only if there is a reference key; a
// change in either one is enough.
bool RevocableLibraryFileStream::revoked() const
{
    const VyrnFileLibraryDownload& d = *download_;
    if (d.checkFileAccess && !fileAccessGenerationUnchanged(d.tenantId, d.fileId, d.fileAccessGeneration))
        return true;
    return !d.referenceKey.isEmpty() &&
           !entryAccessGenerationUnchanged(d.tenantId, d.referenceKey, d.entryAccessGeneration);
}

bool RevocableLibraryFileStream::pace(qint64 bytes)
{
    return paceAs(download_->tenantId, download_->corpId, QStringLiteral("download:%1").arg(download_->fileId),
                  bytes);
}

// Works like the archive read, but starts at the beginning of the file and tests for revocation on
// each call, before the file is opened or touched. A withdrawn access thus stops the stream at its
// next read, even halfway through.
std::size_t RevocableLibraryFileStream::read(char* buffer, std::size_t capacity)
{
    if (!buffer) {
        close(QStringLiteral("download_stream_finished"));
        return 0;
    }
    if (closed_.load())
        return 0;
    if (revoked()) {
        close(QStringLiteral("library_access_revoked"));
        return 0;
    }
    if (!file_.isOpen() && !file_.open(QIODevice::ReadOnly)) {
        close(QStringLiteral("download_file_open_failed"));
        return 0;
    }
    if (now() - lastRenewAt_ > kRenewBeforeReadSeconds - 1 && !renewLease()) {
        close(QStringLiteral("download_lease_renew_failed"));
        return 0;
    }
    // Never past the announced length: a file that grows meanwhile must not break the framing.
    const qint64 left = std::min(file_.size() - file_.pos(), remaining_);
    if (left <= 0) {
        close(QStringLiteral("download_complete"));
        return 0;
    }
    const qint64 n = std::min<qint64>(qint64(capacity), kMaxRead);
    if (n < 1) {
        close(QStringLiteral("download_complete"));
        return 0;
    }
    const qint64 want = std::min(n, left);
    if (!pace(want)) {
        close(QStringLiteral("download_rate_limit_failed"));
        return 0;
    }
    const qint64 got = file_.read(buffer, want);
    if (got < 0) {
        close(QStringLiteral("download_file_read_failed"));
        return 0;
    }
    if (got == 0) {
        close(QStringLiteral("download_complete"));
        return 0;
    }
    // Counts the bytes really read, which may be fewer than were paced, so a short read is made up
    // by later calls.
    remaining_ -= got;
    return std::size_t(got);
}

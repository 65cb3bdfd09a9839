// The spool's name tests, file hashing and result format, and the producer side of a conversion.
#include "preview/vyrn_office_spool.h"

#include "core/vyrn_error_kit.h"
#include "core/vyrn_out_of_space.h"
#include "core/vyrn_save_file.h"
#include "preview/vyrn_preview_service.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLockFile>
#include <QSaveFile>
#include <QThread>
#include <QUuid>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace
{

// Turns an office document into a cached PDF by passing it through directories shared with a
// separate worker. The producer builds a job in staging, renames it into pending, then polls done
// for a result, checks that result against what it sent and copies the PDF into the cache.
// Producer and worker share no memory: the manifest, the result and the directory a job lies in
// carry all the state between them. The name, hash and result helpers fix the formats that both
// sides have to agree on.
constexpr qint64 kHashBlockBytes = 1048576;
// How old the producer's lock file may grow before another locker may treat it as stale.
constexpr int kProducerLockStaleMs = 60000;
constexpr unsigned long kResultPollMs = 100;

// Mode 0640: a worker under another account can read the files through the group but not change
// them.
const QFileDevice::Permissions kSpoolFilePermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
// Mode 0770: group members may also add and remove entries in the job directory.
const QFileDevice::Permissions kSpoolDirPermissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                      QFileDevice::WriteGroup | QFileDevice::ExeGroup;

bool isHexDigit(QChar c)
{
    const ushort u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

// Both ways to succeed, a cache hit and a fresh conversion, end here, so a pending flag or reason
// left from before is cleared in either case.
void markReady(VyrnPreviewSource* source, const QString& cachePath)
{
    source->path = cachePath;
    source->mimeType = QStringLiteral("application/pdf");
    source->viewerKind = QStringLiteral("pdf");
    source->ready = true;
    source->pending = false;
    source->reason.clear();
}

// Whatever way the producer leaves after taking its job directory: the lock goes first, then the job's own
// directory (staging before the hand-over, pending after it) and any result in done. A job the worker claimed
// stays in running for the worker.
struct ProducerCleanup {
    QString root;
    QString jobId;
    // Set only after the rename into pending has succeeded, since it tells the destructor where
    // the job directory lies.
    bool handedOver = false;
    std::unique_ptr<QLockFile> lock;

    ~ProducerCleanup()
    {
        if (lock)
            lock->unlock();
        lock.reset();
        const QDir dir(root);
        QDir(dir.filePath((handedOver ? QStringLiteral("pending/") : QStringLiteral("staging/")) + jobId))
            .removeRecursively();
        QDir(dir.filePath(QStringLiteral("done/") + jobId)).removeRecursively();
    }
};

// Looks only at the first five bytes; a shorter or unreadable file gives false.
bool startsAsPdf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(5) == QByteArrayLiteral("%PDF-");
}

}  // namespace

// The names are in the order a job passes through them, and each is a directory directly under the
// spool root.
const QStringList& officeSpoolStates()
{
    static const QStringList states{QStringLiteral("staging"), QStringLiteral("pending"), QStringLiteral("running"),
                                    QStringLiteral("done")};
    return states;
}

// Accepts 32 hex digits, or 36 characters with dashes at 8, 13, 18 and 23, the form the producer
// creates. Either case of letter passes, but no slash or dot can, so an accepted name is a single
// path component.
bool isSpoolJobId(const QString& name)
{
    if (name.size() == 32) {
        for (QChar c : name)
            if (!isHexDigit(c))
                return false;
        return true;
    }
    if (name.size() != 36)
        return false;
    for (int i = 0; i < name.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? name.at(i) != QLatin1Char('-') : !isHexDigit(name.at(i)))
            return false;
    }
    return true;
}

// The name has to stay one path component: separators of both kinds, the two dot entries and a
// null character are refused, while dots inside a longer name such as "a..b" pass.
bool isSafeSpoolName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

bool isPlainRegularFile(const QString& path)
{
    const QFileInfo info(path);
    // isFile follows a symbolic link to its target, so the link itself has to be ruled out
    // separately.
    return !info.isSymLink() && info.exists() && info.isFile();
}

// Gives 64 lowercase hex digits, reading block by block so that memory use does not grow with the
// file. An empty file is hashed like any other; failure is an empty string with *ok false.
QString sha256OfFile(const QString& path, bool* ok)
{
    if (ok)
        *ok = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return QString();
    QByteArray block(kHashBlockBytes, Qt::Uninitialized);
    for (;;) {
        // The last block is usually short, so only the n bytes just read may go into the digest;
        // the rest of the buffer is old or uninitialized.
        const qint64 n = file.read(block.data(), block.size());
        if (n < 0)
            return QString();
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), block.constData(), size_t(n)) != 1)
            return QString();
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
        return QString();
    if (ok)
        *ok = true;
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), int(length)).toHex());
}

// Carries the version, job id and input hash that the producer compares before it looks at the
// status; without a match it would report an invalid result instead of this code.
QJsonObject officeFailureResult(const QString& jobId, const QString& inputSha256, const QString& code)
{
    return QJsonObject{{QStringLiteral("version"), 1},
                       {QStringLiteral("jobId"), jobId},
                       {QStringLiteral("status"), QStringLiteral("failed")},
                       {QStringLiteral("code"), code},
                       {QStringLiteral("inputSha256"), inputSha256},
                       {QStringLiteral("completedAt"), double(QDateTime::currentSecsSinceEpoch())}};
}

bool writeOfficeResultJson(const QString& jobDir, const QJsonObject& result)
{
    // QSaveFile keeps the text in a temporary file until the commit. The producer reads
    // result.json as soon as it exists, so the file must not appear half written.
    QSaveFile file(QDir(jobDir).filePath(QStringLiteral("result.json")));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray text = QJsonDocument(result).toJson(QJsonDocument::Compact) + '\n';
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return false;
    }
    return commitSaveFile(file);
}

// A relative path would depend on the working directory of each process, so it counts as not
// configured, the same as an empty one.
QString officePreviewSpoolRoot()
{
    const QString root = qEnvironmentVariable("ZULVA_OFFICE_PREVIEW_SPOOL_ROOT").trimmed();
    if (root.isEmpty() || QDir::isRelativePath(root))
        return QString();
    return root;
}

// Blocks the calling thread until a result arrives or the deadline passes. True means that source
// now points at the cached PDF; on false *err holds the code, which may come from the worker.
bool submitOfficePreviewSpoolJob(const VyrnPreviewService& service, VyrnPreviewSource* source, QString* err)
{
    const QString cachePath = service.officePreviewCachePath(*source);
    const QString cacheDir = QFileInfo(cachePath).absolutePath();
    // A copy into the spool or the cache that found no room (by its error number or the room left against what it
    // needed) fails with the storage code, so that the job waits for space instead of failing the document.
    const auto writeFailure = [err](const char* code, const QString& path, qint64 needed) {
        // Taken first, before another call can overwrite errno.
        const int errorNumber = errno;
        if (writeFailedForSpace(errorNumber, path, qMax<qint64>(needed, 1)))
            return fail(err, "download_preparation_storage_insufficient");
        return fail(err, code);
    };
    if (!QFileInfo(cacheDir).isDir() && !QDir().mkpath(cacheDir))
        return writeFailure("preview_cache_create_failed", cacheDir, 0);

    const qint64 pdfLimit = maxPreviewBytes(QStringLiteral("pdf"));
    // The cache is tried before the spool root is looked up, so a cached document opens even when
    // no spool is configured. A file that does not start as a PDF is dropped and converted again.
    if (QFileInfo::exists(cachePath)) {
        if (startsAsPdf(cachePath)) {
            if (pdfLimit > 0 && QFileInfo(cachePath).size() > pdfLimit)
                return fail(err, "preview_too_large");
            markReady(source, cachePath);
            return true;
        }
        QFile::remove(cachePath);
    }

    const QString root = officePreviewSpoolRoot();
    if (root.isEmpty())
        return fail(err, "preview_worker_unavailable");
    QDir rootDir(root);
    for (const QString& state : officeSpoolStates())
        if (!QFileInfo(rootDir.filePath(state)).isDir() && !QDir().mkpath(rootDir.filePath(state)))
            return fail(err, "preview_worker_spool_unavailable");

    const QString jobId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString stagingDir = rootDir.filePath(QStringLiteral("staging/") + jobId);
    // The spool's own files need little beyond the copy of the document that follows.
    const qint64 spoolNeeds = qMax<qint64>(source->size, 0) + 65536;
    // mkdir fails if the directory already exists, so from here on the job directory belongs to
    // this call and the cleanup may delete it.
    if (!QDir().mkdir(stagingDir))
        return writeFailure("preview_worker_spool_unavailable", stagingDir, spoolNeeds);

    ProducerCleanup cleanup;
    cleanup.root = root;
    cleanup.jobId = jobId;
    cleanup.lock = std::make_unique<QLockFile>(QDir(stagingDir).filePath(QStringLiteral(".producer.lock")));
    cleanup.lock->setStaleLockTime(kProducerLockStaleMs);
    if (!cleanup.lock->tryLock(0))
        return writeFailure("preview_worker_spool_unavailable", stagingDir, spoolNeeds);

    const QString inputFile = safePreviewFileName(source->fileName);
    const QString inputPath = QDir(stagingDir).filePath(inputFile);
    if (source->path.isEmpty())
        return fail(err, "preview_source_copy_failed");
    if (!QFile::copy(source->path, inputPath))
        return writeFailure("preview_source_copy_failed", inputPath, QFileInfo(source->path).size());
    QFile::setPermissions(inputPath, kSpoolFilePermissions);

    bool hashed = false;
    // Hashes the copy, not the source, so the manifest describes the bytes in the spool even if
    // the source changes meanwhile.
    const QString inputSha256 = sha256OfFile(inputPath, &hashed);
    if (!hashed)
        return fail(err, "preview_source_hash_failed");
    const qint64 inputSize = QFileInfo(inputPath).size();

    // The same moment goes into the manifest and ends the polling below.
    const qint64 deadlineAt = previewNowSeconds() + kOfficeSpoolDeadlineSeconds;
    const QJsonObject manifest{{QStringLiteral("version"), 1},
                               {QStringLiteral("jobId"), jobId},
                               {QStringLiteral("inputFile"), inputFile},
                               {QStringLiteral("inputSize"), double(inputSize)},
                               {QStringLiteral("inputSha256"), inputSha256},
                               {QStringLiteral("createdAt"), double(previewNowSeconds())},
                               {QStringLiteral("deadlineAt"), double(deadlineAt)}};
    const QString manifestPath = QDir(stagingDir).filePath(QStringLiteral("manifest.json"));
    {
        QSaveFile file(manifestPath);
        const QByteArray text = QJsonDocument(manifest).toJson(QJsonDocument::Compact);
        if (!file.open(QIODevice::WriteOnly))
            return writeFailure("preview_worker_manifest_write_failed", manifestPath, text.size());
        if (file.write(text) != text.size()) {
            // cancelWriting may change errno, and writeFailure needs the value left by the failed
            // write to recognise a full disk.
            const int writeErrno = errno;
            file.cancelWriting();
            errno = writeErrno;
            return writeFailure("preview_worker_manifest_write_failed", manifestPath, text.size());
        }
        if (!commitSaveFile(file))
            return writeFailure("preview_worker_manifest_write_failed", manifestPath, text.size());
    }
    QFile::setPermissions(manifestPath, kSpoolFilePermissions);
    QFile::setPermissions(stagingDir, kSpoolDirPermissions);

    // Released before the rename, because the lock file's path lies under staging and would no
    // longer lead to it afterwards.
    cleanup.lock->unlock();
    // Contents and permissions are complete by now, so the job shows up in pending as a whole.
    if (!rootDir.rename(QStringLiteral("staging/%1").arg(jobId), QStringLiteral("pending/%1").arg(jobId)))
        return fail(err, "preview_worker_submit_failed");
    cleanup.handedOver = true;

    const QString doneDir = rootDir.filePath(QStringLiteral("done/") + jobId);
    const QString resultPath = QDir(doneDir).filePath(QStringLiteral("result.json"));
    while (previewNowSeconds() <= deadlineAt && !QFileInfo::exists(resultPath))
        QThread::msleep(kResultPollMs);

    QFile resultFile(resultPath);
    // Opened without asking why the loop ended, so a result that arrives just at the deadline
    // still counts.
    if (!resultFile.open(QIODevice::ReadOnly))
        return fail(err, "conversion_timeout");
    const QJsonDocument doc = QJsonDocument::fromJson(resultFile.readAll());
    resultFile.close();
    const QJsonObject result = doc.object();
    // The id and the input hash tie the result to this job and these bytes. A missing version
    // reads as 0 and is refused.
    if (!doc.isObject() || result.value(QStringLiteral("version")).toInt(0) != 1 ||
        result.value(QStringLiteral("jobId")).toString() != jobId ||
        QString::fromLatin1(result.value(QStringLiteral("inputSha256")).toString().toLatin1()).toLower() != inputSha256)
        return fail(err, "preview_worker_result_invalid");
    if (result.value(QStringLiteral("status")).toString() != QLatin1String("succeeded")) {
        // The worker's own code is passed on as it is; only an empty or missing one becomes
        // conversion_failed.
        const QString code = result.value(QStringLiteral("code")).toString();
        if (err)
            *err = code.isEmpty() ? QStringLiteral("conversion_failed") : code;
        return false;
    }
    // Only this fixed name is accepted, so text from the result never becomes part of a path.
    if (result.value(QStringLiteral("outputFile")).toString() != QLatin1String("output.pdf"))
        return fail(err, "preview_worker_result_invalid");

    const QString outputPath = QDir(doneDir).filePath(QStringLiteral("output.pdf"));
    const QJsonValue sizeValue = result.value(QStringLiteral("outputSize"));
    // A missing or non-numeric size becomes -1, which no file size can equal, so the check below
    // fails.
    const qint64 outputSize = sizeValue.isDouble() ? qint64(sizeValue.toDouble()) : -1;
    const QFileInfo outputInfo(outputPath);
    if (!isPlainRegularFile(outputPath) || outputInfo.size() != outputSize ||
        (pdfLimit > 0 && outputInfo.size() > pdfLimit))
        return fail(err, "conversion_output_invalid");
    bool outputHashed = false;
    const QString outputSha256 = sha256OfFile(outputPath, &outputHashed);
    if (!outputHashed ||
        outputSha256 !=
            QString::fromLatin1(result.value(QStringLiteral("outputSha256")).toString().toLatin1()).toLower())
        return fail(err, "preview_worker_output_hash_mismatch");
    // A matching hash shows only that this is the file the worker reported, not that it is a PDF.
    if (!startsAsPdf(outputPath))
        return fail(err, "conversion_output_invalid");

    // rename(2) replaces the cache file in one step, so a reader never finds it missing.
    const QString tmpPath = cachePath + QStringLiteral(".tmp");
    // QFile::copy does not overwrite, so a file left by an interrupted run would make the copy
    // fail.
    QFile::remove(tmpPath);
    if (!QFile::copy(outputPath, tmpPath))
        return writeFailure("preview_cache_publish_failed", tmpPath, outputInfo.size());
    // QFile::rename would refuse an existing target, hence the system call. Both paths are in the
    // cache directory, which keeps the rename within one directory.
    if (::rename(QFile::encodeName(tmpPath).constData(), QFile::encodeName(cachePath).constData()) != 0) {
        QFile::remove(tmpPath);
        return fail(err, "preview_cache_publish_failed");
    }
    if (pdfLimit > 0 && QFileInfo(cachePath).size() > pdfLimit)
        return fail(err, "preview_too_large");
    // The path set here is the cache copy, which stays when the cleanup removes the job's done
    // directory on return.
    markReady(source, cachePath);
    return true;
}

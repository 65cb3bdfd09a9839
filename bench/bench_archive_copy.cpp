// The archive of one 1 GiB task file through VyrnArchiveService::archiveSuccessfulTaskIfNeeded (admission off, no
// byte rule), against a raw loop in the same run that does what any verified copy must: read the source once with
// one 64 KiB buffer, hash it, write it and sync every 16 MiB, then read the copy back and hash it. Prints MB/s of
// both, reference time / service time (target >= 0.8) and the peak RSS growth of the service run (target <= 8 MiB:
// nothing holds the file in memory). Options: --size-mib N (default 1024), --dir PATH (default a temporary
// directory beside the build).
#include "archive/vyrn_archive.h"
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_content_ledger.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace
{

// Binds the values in order to the ? marks of sql and executes it. A failure prints the database
// error and the statement and returns false, so main can chain setup inserts with || and stop at
// the first one that fails.
bool run(QSqlDatabase db, const QString& sql, const QVariantList& binds = {})
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant& b : binds)
        q.addBindValue(b);
    if (q.exec())
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(q.lastError().text()), qPrintable(sql));
    return false;
}

// Takes the process's peak resident set from the kernel's VmHWM line, in kB. This is a high-water
// mark that does not fall when memory is freed, so the difference of two readings tells how far
// the work between them raised the peak, and is 0 if it stayed below an earlier one. Returns -1
// when the file or the line is not there.
qint64 peakRssKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // For a line such as "VmHWM:    5120 kB", mid(6) cuts the label, trimmed the padding, and
        // the first field gives 5120.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// A file of sizeMib MiB whose every MiB differs; its SHA-256.
QString writeSource(const QString& path, int sizeMib)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // The empty string is the failure value; main tests it with sha.isEmpty() before any row is
    // inserted.
    if (!f.open(QIODevice::WriteOnly))
        return QString();
    QByteArray block(1048576, Qt::Uninitialized);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    // The seed is fixed, so each run writes the same bytes. x carries on from block to block
    // instead of restarting, which is what makes the blocks differ; its unsigned arithmetic wraps
    // modulo 2^32.
    quint32 x = 12345;
    for (int m = 0; m < sizeMib; ++m) {
        for (int i = 0; i < block.size(); i += 4) {
            x = x * 1664525u + 1013904223u;
            // The block size is a multiple of 4, so the last copy ends exactly at the block's end
            // and no uninitialized byte is left to be written or hashed.
            memcpy(block.data() + i, &x, 4);
        }
        f.write(block);
        // The hash is taken from the block in memory, so the file need not be read back to learn
        // its SHA-256.
        EVP_DigestUpdate(ctx, block.constData(), block.size());
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    // The length 32 is passed explicitly because a digest may hold zero bytes. The result is 64
    // lowercase hex digits, which main stores as sha256_server.
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), 32).toHex());
}

// What any verified copy must do, written plainly.
bool referenceCopy(const QString& source, const QString& destination)
{
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY);
    // O_TRUNC empties a file that is already there, so no old tail can end up in the hash of the
    // copy.
    const int out = ::open(QFile::encodeName(destination).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
    if (in < 0 || out < 0)
        return false;
    QByteArray buffer(65536, Qt::Uninitialized);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    qint64 sinceSync = 0;
    for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;) {
        EVP_DigestUpdate(ctx, buffer.constData(), n);
        // A short write counts as a failure: the n bytes were already hashed, and the copy has to
        // hold exactly those bytes for the two digests to match.
        if (::write(out, buffer.constData(), n) != n)
            return false;
        sinceSync += n;
        // The limit is 16 MiB less one byte, so the test first holds at 16 MiB; with full 64 KiB
        // reads that is after 256 of them.
        if (sinceSync > 16777215) {
            ::fdatasync(out);
            sinceSync = 0;
        }
    }
    ::fdatasync(out);
    ::close(out);
    ::close(in);
    unsigned char first[32], second[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, first, &len);
    const int back = ::open(QFile::encodeName(destination).constData(), O_RDONLY);
    QByteArray big(1048576, Qt::Uninitialized);
    // Initializing the finished context again starts a new, independent hash, so one context
    // serves both passes.
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (ssize_t n; (n = ::read(back, big.data(), big.size())) > 0;)
        EVP_DigestUpdate(ctx, big.constData(), n);
    ::close(back);
    EVP_DigestFinal_ex(ctx, second, &len);
    EVP_MD_CTX_free(ctx);
    return memcmp(first, second, 32) == 0;
}

}  // namespace

// Sets up one tenant with one finished task file, then times the service and the plain copy of
// that file in turn. A failure in setup or in either copy gives exit code 1; a missed speed or
// memory target is only visible in the printed numbers.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int sizeMib = 1024;
    QString base;
    const QStringList args = app.arguments();
    // The bound i + 1 keeps args.at(i + 1) in range, so an option given last without a value is
    // ignored.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--size-mib"))
            sizeMib = args.at(i + 1).toInt();
        else if (args.at(i) == QLatin1String("--dir"))
            base = args.at(i + 1);
    }
    // QTemporaryDir fills in the XXXXXX and removes the directory when it is destroyed. It is
    // declared before the database handle, so the handle is destroyed first.
    QTemporaryDir dir(base.isEmpty() ? QDir::currentPath() + QStringLiteral("/bench-archive-copy-XXXXXX")
                                     : base + QStringLiteral("/bench-archive-copy-XXXXXX"));
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("multi"));
    config.archive.rootDir = dir.path() + QStringLiteral("/archive");
    config.configPath = dir.path() + QStringLiteral("/zulvas.json");
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QSqlDatabase db = handle.database();

    const QString finalPath =
        taskFinalPath(config, QStringLiteral("bench"), tenantKey(1), QStringLiteral("T1"), QStringLiteral("F1"));
    const QString sha = writeSource(finalPath, sizeMib);
    // The cast comes before the multiplication because 2048 MiB, 2147483648 bytes, would already
    // overflow an int.
    const qint64 size = qint64(sizeMib) * 1048576;
    // The rows hang together by their ids: the task has id 1, task_file points to it with task_pk
    // 1, and the scan record names both. The || chain keeps this order and stops at the first
    // failure.
    if (sha.isEmpty() ||
        !run(db, QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                                "VALUES(1,'corp-bench','B',0,1,1)")) ||
        !run(db, QStringLiteral("INSERT INTO file_archive_policy(corp_id, tenant_id, enabled, created_at, "
                                "updated_at) VALUES('corp-bench',1,1,1,1)")) ||
        !run(db,
             QStringLiteral("INSERT INTO task(id, task_id, corp_id, tenant_id, local_node, src_node, src_user, "
                            "dst_user, dst_type, display_no, status, stage, created_at, updated_at) "
                            "VALUES(1,'T1','corp-bench',1,'bench','bench','alice','bob','user','D1','F','D',1,1)")) ||
        !run(db,
             QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, sha256_server, chunk_size, "
                            "chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                            "VALUES(1, 1, 'F1', 'big.bin', ?, ?, 4096, 1, x'01', 'D', 'F', 1, 1)"),
             {size, sha}) ||
        !run(db,
             QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                            "task_pk, file_pk, file_size, sha256, status, engine_version, signature_version, "
                            "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                            "VALUES('corp-bench', 1, 'task_file', '1', 1, 1, ?, '', 'clean', 'e1', 's1', 1, 1, "
                            "1, 1)"),
             {size}))
        return 1;
    QString err;
    if (!VyrnContentLedgerService(config, db).registerTaskFileContent(1, 1, &err)) {
        std::printf("content: %s\n", qPrintable(err));
        return 1;
    }
    // The archive's location is worked out here so that each round can delete the copy the
    // previous one left.
    const QString archivePath = QDir(config.archive.rootDir)
                                    .filePath(archiveRelativePath(QStringLiteral("bench"), tenantKey(1),
                                                                  QStringLiteral("T1"), QStringLiteral("F1")));
    const QString referencePath = dir.path() + QStringLiteral("/reference.bin");

    const int rounds = 2;
    double service = 0, reference = 0;
    qint64 rssGrowthKb = 0;
    for (int round = 0; round < rounds; ++round) {
        // Both copies and the record are removed and a new 'queued' record is inserted, so the
        // second round starts from the same state as the first. In the first round there is
        // nothing to remove, which is why the results are not checked.
        QFile::remove(archivePath);
        QFile::remove(referencePath);
        run(db, QStringLiteral("DELETE FROM file_archive_record"));
        run(db,
            QStringLiteral("INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_pk, file_pk, "
                           "task_id, file_id, file_name, src_node, archive_root, status, created_at, updated_at) "
                           "VALUES('T1-F1','corp-bench',1,1,1,'T1','F1','big.bin','bench',?,'queued',1,1)"),
            {config.archive.rootDir});
        const qint64 rssBefore = peakRssKb();
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok =
            VyrnArchiveService(config, db).archiveSuccessfulTaskIfNeeded(1, QStringLiteral("background"), &err);
        const auto t1 = std::chrono::steady_clock::now();
        // Keeps the largest growth of the rounds. The mark never drops, so a later round adds
        // something only by going above the peak reached before it.
        rssGrowthKb = qMax(rssGrowthKb, peakRssKb() - rssBefore);
        if (!ok) {
            std::printf("archive failed: %s\n", qPrintable(err));
            return 1;
        }
        const bool refOk = referenceCopy(finalPath, referencePath);
        const auto t2 = std::chrono::steady_clock::now();
        if (!refOk) {
            std::printf("reference copy failed\n");
            return 1;
        }
        service += std::chrono::duration<double>(t1 - t0).count();
        reference += std::chrono::duration<double>(t2 - t1).count();
    }
    // MB means 10^6 bytes: 1024 MiB over two rounds is 2147483648 bytes, about 2147 MB, divided by
    // the summed seconds of both rounds.
    const double mb = double(size) * rounds / 1e6;
    std::printf("archive of %d MiB: service %.0f MB/s, reference %.0f MB/s\n", sizeMib, mb / service, mb / reference);
    // Above 1 the service was faster than the plain loop; 9 s of reference against 10 s of service
    // gives 0.900.
    std::printf("bench_archive_copy ratio (reference / service, target >= 0.8): %.3f\n", reference / service);
    std::printf("peak RSS growth during the service run: %lld KiB (target <= 8192)\n", rssGrowthKb);
    return 0;
}

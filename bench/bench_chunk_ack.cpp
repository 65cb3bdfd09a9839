// Chunk acknowledgements of "chunk-merkle-v1" files, one thread and one connection per file, all files at once
// (markChunkDoneAndMaybeFinalize: stored-chunk check with its SHA-256, then the recording transaction under the
// process-wide manifest mutex), against OpenSSL SHA-256 of the same chunk files read from disk by as many threads
// in the same run. Prints ratio = t_reference / t_acknowledge (target >= 0.85). Defaults: 16 files of 16 chunks
// of 4 MiB; --files N, --chunks N, --chunk-mib N change them.
#include "bench_task_db.h"

#include "core/vyrn_common.h"
#include "db/vyrn_db_write_group.h"
#include "task/vyrn_task.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Serves as the unit of the chunk size and as the block size of every read and write, so a file is
// produced in whole blocks of this size.
constexpr qint64 kMiB = 1024 * 1024;

// Returns the lowercase hex digest, or an empty string when the file cannot be opened. It supplies
// the expected hashes during set-up and is also the work timed in the reference run, so both go
// through the same code. Reading block by block keeps each thread's memory at one buffer, whatever
// the chunk size.
QString fileSha(const QString& path)
{
    std::vector<char> buffer(kMiB);
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        EVP_DigestUpdate(ctx, buffer.data(), size_t(n));
    }
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    ::close(fd);
    return QString::fromLatin1(QByteArray(reinterpret_cast<char*>(digest), 32).toHex());
}

// Fills the file with pseudo-random bytes that depend only on the seed and the size. The sync run
// at the end relies on this: calling it again with the same arguments reproduces the bytes already
// hashed.
bool writeChunk(const QString& path, qint64 size, quint64 seed)
{
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    std::vector<char> block(kMiB);
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    // The shift-and-xor generator below would stay at zero forever if started from zero, so the
    // lowest bit is forced on. Seeds that differ only in that bit therefore give equal content:
    // 104730 and 104731 both start from 104731.
    quint64 x = seed | 1;
    for (qint64 done = 0; done < size; done += kMiB) {
        for (size_t k = 0; k + 8 <= block.size(); k += 8) {
            // The state carries over from one block to the next, so the blocks of a chunk are not
            // copies of one another.
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            std::memcpy(block.data() + k, &x, 8);
        }
        // A short write counts as a failure too, since the chunk would then be smaller than the
        // size stored in its row.
        if (::write(fd, block.data(), block.size()) != qint64(block.size())) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int files = 16, chunks = 16;
    qint64 chunkMiB = 4;
    // Stops one short of the end because each option reads the argument after it; an option given
    // last without a value is ignored.
    for (int i = 1; i + 1 < argc; ++i) {
        const QByteArray a(argv[i]);
        if (a == "--files")
            files = QByteArray(argv[i + 1]).toInt();
        else if (a == "--chunks")
            chunks = QByteArray(argv[i + 1]).toInt();
        else if (a == "--chunk-mib")
            chunkMiB = QByteArray(argv[i + 1]).toLongLong();
    }
    const qint64 chunkSize = chunkMiB * kMiB;
    // Declared before the database handle, so it is destroyed after it: the connection is gone
    // before the directory is removed.
    QTemporaryDir dir;
    VyrnConfig config;
    std::unique_ptr<VyrnDb> db;
    QString err;
    if (!dir.isValid() || !benchOpenTaskDatabase(&config, dir.path(), QStringLiteral("bench.db"), &db, &err)) {
        std::printf("set-up failed: %s\n", qPrintable(err));
        return 1;
    }
    QSqlQuery q(db->database());
    const qint64 taskPk = benchBeginTenantTask(q, 1, false, &err);
    if (taskPk == 0) {
        std::printf("rows: %s\n", qPrintable(err));
        return 1;
    }
    std::vector<qint64> filePks;
    QList<QStringList> paths;
    QList<QStringList> hashes;
    // One bit per chunk, rounded up to whole bytes: 16 chunks take 2 bytes, 17 take 3. All bits
    // start clear because no chunk is acknowledged yet.
    const QByteArray bitmap((chunks + 7) / 8, '\0');
    for (int f = 0; f < files; ++f) {
        const QString fileId = QStringLiteral("F%1").arg(f + 1, 6, 10, QLatin1Char('0'));
        q.prepare(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, "
                                 "chunk_bitmap, hash_scheme, manifest_state, stage, status, created_at, updated_at) "
                                 "VALUES(?,?,?,?,?,?,?,'chunk-merkle-v1','building','U','W',1,1)"));
        // The order must match the column list above; the file id is bound twice, as file_id and
        // as name.
        for (const QVariant& v : QVariantList{taskPk, fileId, fileId, chunkSize * chunks, chunkSize, chunks, bitmap})
            q.addBindValue(v);
        if (!q.exec()) {
            std::printf("file row: %s\n", qPrintable(q.lastError().text()));
            return 1;
        }
        filePks.push_back(q.lastInsertId().toLongLong());
        QStringList p, h;
        for (int c = 0; c < chunks; ++c) {
            // The acknowledgement call receives row keys and a chunk index but no path, so the
            // chunk has to lie where the service itself looks for it.
            const QString path = taskChunkPath(config, config.nodeId, tenantKey(1), QStringLiteral("T1"), fileId, c);
            // The multipliers give the chunks different seeds: file 1, chunk 2 gets 7919 + 209458
            // + 1 = 217378. The rewrite before the sync run must use the same formula.
            if (!writeChunk(path, chunkSize, quint64(f) * 7919 + quint64(c) * 104729 + 1)) {
                std::printf("chunk write failed: %s\n", qPrintable(path));
                return 1;
            }
            p << path;
            h << fileSha(path);
        }
        paths << p;
        hashes << h;
    }
    // Must come before the worker threads start, as they reach these rows through connections of
    // their own.
    if (!benchExec(q, QStringLiteral("COMMIT"), &err)) {
        std::printf("commit: %s\n", qPrintable(err));
        return 1;
    }

    // Reference: every chunk file hashed once, by as many threads as files.
    QElapsedTimer timer;
    timer.start();
    std::atomic<int> mismatches{0};
    {
        std::vector<std::thread> threads;
        for (int f = 0; f < files; ++f)
            threads.emplace_back([&, f] {
                for (int c = 0; c < chunks; ++c)
                    if (fileSha(paths[f][c]) != hashes[f][c])
                        ++mismatches;
            });
        for (std::thread& t : threads)
            t.join();
    }
    const double reference = double(timer.nsecsElapsed()) / 1e9;

    // How many transactions recorded the acknowledgements (several threads' acknowledgements share one).
    std::atomic<int> batches{0};
    // The callback holds a reference to the local counter, so it is removed again once the threads
    // have been joined. It ignores the batch size, as only the number of batches is reported.
    VyrnWriteGroup::setBatchSizeRecorderForTesting([&batches](std::size_t) { ++batches; });
    std::atomic<int> failures{0};
    {
        // Each thread opens its connection before the clock starts, as the server's threads keep theirs: the
        // acknowledgements are timed, not the opening of connections.
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int f = 0; f < files; ++f)
            threads.emplace_back([&, f] {
                // Opened inside the thread that uses it, because a Qt SQL connection may only be
                // used from the thread that created it.
                VyrnDb handle(config);
                QString e;
                const bool opened = handle.open(&e);
                // Counted even when opening failed; otherwise the main thread would wait forever
                // for the count to reach the number of files.
                ++ready;
                while (!go.load())
                    std::this_thread::yield();
                if (!opened) {
                    ++failures;
                    return;
                }
                VyrnTaskService service(config, handle.database());
                for (int c = 0; c < chunks; ++c) {
                    if (!service.markChunkDoneAndMaybeFinalize(taskPk, filePks[size_t(f)], c, &e, chunkSize,
                                                               hashes[f][c])) {
                        // The increment yields the old value atomically, so at most one thread
                        // sees zero and prints; later failures are only counted.
                        if (failures++ == 0)
                            std::printf("acknowledgement failed: %s\n", qPrintable(e));
                    }
                }
            });
        while (ready.load() < files)
            std::this_thread::yield();
        // Restarted before the threads are released, so that no acknowledgement can begin outside
        // the measured time.
        timer.restart();
        go = true;
        for (std::thread& t : threads)
            t.join();
    }
    const double acknowledged = double(timer.nsecsElapsed()) / 1e9;
    VyrnWriteGroup::setBatchSizeRecorderForTesting(nullptr);
    // Reads back what the database holds after all threads have ended, so success is not judged by
    // return values alone. It gives -1 if no row comes back, which can never equal the expected
    // total.
    const qint64 recorded = [&] {
        QSqlQuery c(db->database());
        c.exec(QStringLiteral("SELECT SUM(chunk_fin_cnt) FROM task_file"));
        return c.next() ? c.value(0).toLongLong() : -1;
    }();
    // Timings count only if each reference hash matched, no call failed and the recorded total is
    // exact, 256 with the defaults.
    if (mismatches.load() != 0 || failures.load() != 0 || recorded != qint64(files) * chunks) {
        std::printf("run invalid: %d reference mismatches, %d failed acknowledgements, %lld recorded\n",
                    mismatches.load(), failures.load(), static_cast<long long>(recorded));
        return 1;
    }
    // Both runs cover the same volume, 16 * 16 * 4 = 1024 MiB by default, so the ratio of times is
    // also the ratio of throughputs: 0.85 s against 1.00 s prints 0.85.
    const double mib = double(files) * chunks * chunkMiB;
    std::printf("chunk ack %d files x %d chunks of %lld MiB: reference SHA-256 %.3f s (%.0f MiB/s), "
                "acknowledgements %.3f s (%.0f MiB/s), ratio %.2f (target >= 0.85)\n",
                files, chunks, static_cast<long long>(chunkMiB), reference, mib / reference, acknowledged,
                mib / acknowledged, reference / acknowledged);
    std::printf("recording transactions: %d for %d acknowledgements\n", batches.load(), files * chunks);

    // The floor any durable acknowledgement pays on this disk: the same chunk files written again with the same
    // bytes (as the store leaves them, in the page cache) and only synced, data and directory, by as many threads
    // as files, with no hashing and no database.
    for (int f = 0; f < files; ++f)
        for (int c = 0; c < chunks; ++c)
            if (!writeChunk(paths[f][c], chunkSize, quint64(f) * 7919 + quint64(c) * 104729 + 1)) {
                std::printf("chunk rewrite failed: %s\n", qPrintable(paths[f][c]));
                return 1;
            }
    std::atomic<int> syncFailures{0};
    // Starts after the rewrite, which only serves to make the pages dirty again; without it the
    // syncs might find little left to write.
    timer.restart();
    {
        std::vector<std::thread> threads;
        for (int f = 0; f < files; ++f)
            threads.emplace_back([&, f] {
                for (int c = 0; c < chunks; ++c) {
                    // A read-only descriptor is enough, since the sync covers the file's dirty
                    // data and not just what was written through this descriptor.
                    const int fd = ::open(QFile::encodeName(paths[f][c]).constData(), O_RDONLY);
                    if (fd < 0 || ::fdatasync(fd) != 0)
                        ++syncFailures;
                    if (fd >= 0)
                        ::close(fd);
                }
                // Syncing the data does not by itself make a file's directory entry durable, hence
                // the extra sync of the directory that holds chunk 0.
                const int dfd = ::open(QFile::encodeName(QFileInfo(paths[f][0]).path()).constData(), O_RDONLY);
                if (dfd < 0 || ::fsync(dfd) != 0)
                    ++syncFailures;
                if (dfd >= 0)
                    ::close(dfd);
            });
        for (std::thread& t : threads)
            t.join();
    }
    const double syncOnly = double(timer.nsecsElapsed()) / 1e9;
    if (syncFailures.load() != 0) {
        std::printf("floor run invalid: %d syncs failed\n", syncFailures.load());
        return 1;
    }
    std::printf("for information: syncing the same chunk files alone %.3f s (%.0f MiB/s); the best ratio a durable "
                "acknowledgement can reach here is %.2f\n",
                syncOnly, mib / syncOnly, reference / syncOnly);
    // The exit code tells whether the run was valid, not whether the target ratio was met.
    return 0;
}

// The file work of an export download on a 1 GiB export file with no byte rule, in process: the file check
// (confinement, size, one SHA-256 pass) and the paced body read in 64 KiB chunks to /dev/null, against a reference
// that reads the file twice (a SHA-256 pass, then a copy to /dev/null); ratio = reference time / ours, target >= 0.7.
// Then 100 range requests of 64 KiB on the unchanged file (the check finds the file already verified) against one
// full SHA-256 pass; target < 0.2 of that pass. Options: --size-mib N (default 1024).
#include "bench_schema.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "retention/vyrn_export_jobs.h"
#include "routes/vyrn_export_download_routes.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <utime.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

// Main builds a scratch database and one export file, then fills these globals, and the timed
// functions only read them, so the setup has to finish before any benchmark runs. A full download
// goes through verifyExportFile against g_claim and then streamTo, while the reference hashes and
// copies g_path directly. The registered benchmarks report their own times; the printed ratios
// come from a second set of runs that main times itself.
std::shared_ptr<const VyrnConfig> g_config;
VyrnExportFileClaim g_claim;
AuthUser g_user;
QString g_path;
qint64 g_size = 0;

bool writeFile(const QString& path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    // The bytes cycle through the 43 characters '0' to 'Z', and the same block is written again
    // for each MiB. The data therefore holds no commas or line breaks despite the .csv name.
    for (int i = 0; i < block.size(); ++i)
        block[i] = char('0' + i % 43);
    for (qint64 done = 0; done < size; done += block.size())
        f.write(block.constData(), std::min<qint64>(block.size(), size - done));
    return f.flush();
}

// A new change time, so the next check hashes the file again.
void touch(const QString& path)
{
    // Null times set the access and modification times to now, and the change time moves with
    // them. The content stays the same, so the digest in g_claim still matches.
    utime(QFile::encodeName(path).constData(), nullptr);
}

// Opens a new stream for one range and drains it until read returns 0. The result counts the bytes
// the stream delivered, so a stream that ends early shows up as a smaller total.
qint64 streamTo(QFile& sink, qint64 offset, qint64 length)
{
    PacedExportStream stream(g_config, g_path, g_claim.tenantId, g_claim.corpId, QStringLiteral("export:bench"), g_user,
                             offset, length);
    std::vector<char> buffer(1 << 20);
    qint64 total = 0;
    for (;;) {
        const std::size_t n = stream.read(buffer.data(), buffer.size());
        if (n == 0)
            break;
        sink.write(buffer.data(), qint64(n));
        total += qint64(n);
    }
    return total;
}

qint64 ourFullGet()
{
    // Without this, a second run would find the file already verified and time only the body read,
    // not the hash pass.
    touch(g_path);
    VyrnExportDownload download;
    QString err;
    int status = 0;
    if (!verifyExportFile(g_claim, &download, &err, &status)) {
        std::printf("check failed: %s\n", qPrintable(err));
        return -1;
    }
    QFile sink(QStringLiteral("/dev/null"));
    sink.open(QIODevice::WriteOnly);
    return streamTo(sink, 0, g_size);
}

qint64 referenceFullGet()
{
    QString digest;
    exportFileSha256(g_path, &digest, nullptr);
    QFile in(g_path);
    in.open(QIODevice::ReadOnly);
    QFile sink(QStringLiteral("/dev/null"));
    sink.open(QIODevice::WriteOnly);
    std::vector<char> buffer(65536);
    qint64 total = 0;
    for (;;) {
        const qint64 n = in.read(buffer.data(), qint64(buffer.size()));
        // Ends the loop at the end of the file and on a read error alike; the byte count that main
        // prints tells the two apart.
        if (n <= 0)
            break;
        sink.write(buffer.data(), n);
        total += n;
    }
    return total;
}

qint64 hundredRanges()
{
    QFile sink(QStringLiteral("/dev/null"));
    sink.open(QIODevice::WriteOnly);
    qint64 total = 0;
    for (int i = 0; i < 100; ++i) {
        VyrnExportDownload download;
        QString err;
        int status = 0;
        // The check is repeated for each request but with no touch before it, so its cost here is
        // that of recognising an unchanged file.
        if (!verifyExportFile(g_claim, &download, &err, &status))
            return -1;
        // Spreads the ranges over the file, with the modulus keeping offset plus 64 KiB inside it.
        // At 1 GiB, i = 1 starts at 518979584, and i = 3 wraps to 483262464. The cast to qint64
        // matters because the product passes the 32-bit range from i = 5.
        total += streamTo(sink, (qint64(i) * 7919 * 65536) % (g_size - 65536), 65536);
    }
    return total;
}

void BM_ReferenceFullGet(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(referenceFullGet());
}

void BM_OurFullGet(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ourFullGet());
}

}  // namespace

BENCHMARK(BM_ReferenceFullGet)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OurFullGet)->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qint64 sizeMib = 1024;
    // Stopping one short of argc guarantees that a value follows the option. Text that is not a
    // number becomes 0, and a repeated option takes the last value.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--size-mib") == 0)
            sizeMib = QByteArray(argv[i + 1]).toLongLong();
    }
    QTemporaryDir dir;
    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    {
        VyrnDb init(config);
        if (!benchInitFreshSchema(init))
            return 1;
    }
    VyrnDb db(config);
    QString err;
    if (!db.open(&err)) {
        std::printf("open: %s\n", qPrintable(err));
        return 1;
    }
    QSqlQuery q(db.database());
    q.exec("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES('corp-bench', 'b', 0, 1, 1)");
    q.exec("SELECT id FROM tenant_corp WHERE corp_id='corp-bench'");
    q.next();
    // The insert leaves the id to SQLite, so it is read back here; the user and the claim must
    // both carry this same tenant id.
    g_user.tenantId = q.value(0).toLongLong();
    g_user.userId = 1;
    g_user.corpId = QStringLiteral("corp-bench");
    g_user.username = QStringLiteral("bench");
    g_config = std::make_shared<const VyrnConfig>(config);

    const QString exportDir = config.dataRoot + QStringLiteral("/audit-export");
    QDir().mkpath(exportDir);
    g_path = exportDir + QStringLiteral("/vyr-audit-corp-bench.csv");
    g_size = sizeMib << 20;
    if (!writeFile(g_path, g_size)) {
        std::printf("cannot write %s\n", qPrintable(g_path));
        return 1;
    }
    QString digest;
    // The digest can only be taken once the file is fully written, since the claim below records
    // it with the size as what the check expects.
    exportFileSha256(g_path, &digest, nullptr);
    g_claim.exportDir = exportDir;
    g_claim.fileName = QStringLiteral("vyr-audit-corp-bench.csv");
    g_claim.corpId = QStringLiteral("corp-bench");
    g_claim.tenantId = g_user.tenantId;
    g_claim.result = QJsonObject{{QStringLiteral("size"), QString::number(g_size)}, {QStringLiteral("sha256"), digest}};

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();

    QElapsedTimer timer;
    timer.start();
    const qint64 referenceBytes = referenceFullGet();
    const double reference = double(timer.nsecsElapsed());
    timer.restart();
    const qint64 ourBytes = ourFullGet();
    const double ours = double(timer.nsecsElapsed());
    std::printf("bytes: reference %lld, ours %lld\n", static_cast<long long>(referenceBytes),
                static_cast<long long>(ourBytes));
    // A higher ratio is better for our path: 2.0 s for the reference against 2.5 s for ours gives
    // 0.80. The target is only printed and does not affect the exit code.
    std::printf("full download ratio (reference / ours) = %.2f (target >= 0.7)\n", reference / ours);

    timer.restart();
    exportFileSha256(g_path, &digest, nullptr);
    const double pass = double(timer.nsecsElapsed());
    timer.restart();
    // Has to come after ourFullGet, whose check verified the file after its last touch. A touch in
    // between would add a full hash pass to the first range.
    const qint64 rangeBytes = hundredRanges();
    const double ranges = double(timer.nsecsElapsed());
    std::printf("100 range requests of 64 KiB (%lld bytes) = %.3f of one SHA-256 pass (target < 0.2)\n",
                static_cast<long long>(rangeBytes), ranges / pass);
    benchmark::Shutdown();
    return 0;
}

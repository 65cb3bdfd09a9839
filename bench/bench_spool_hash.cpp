// The file hash of the conversion spool (sha256OfFile: 1 MiB reads into OpenSSL's SHA-256) over a 512 MiB file,
// against `openssl dgst -sha256` of the same file in the same run. The spool hashes every input twice and every
// output twice per conversion. Prints both medians and the ratio reference / ours (target >= 0.9).
#include "preview/vyrn_office_spool.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 512;
    QTemporaryDir dir(QFile::exists("/dev/shm") ? QStringLiteral("/dev/shm/bench-spool-hash-XXXXXX") : QString());
    const QString path = dir.filePath(QStringLiteral("input.bin"));
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly))
            return 1;
        QByteArray block(1048576, Qt::Uninitialized);
        QRandomGenerator rng(68);
        rng.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        for (qint64 i = 0; i < mib; ++i)
            f.write(block);
    }
    std::vector<double> ours, reference;
    QString oursHash, refHash;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        bool ok = false;
        oursHash = sha256OfFile(path, &ok);
        ours.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        QProcess p;
        p.start(QStringLiteral("openssl"),
                {QStringLiteral("dgst"), QStringLiteral("-sha256"), QStringLiteral("-r"), path});
        p.waitForFinished(-1);
        reference.push_back(t.nsecsElapsed() / 1e6);
        refHash = QString::fromLatin1(p.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
    }
    if (oursHash != refHash) {
        std::fprintf(stderr, "hash mismatch: %s vs %s\n", qPrintable(oursHash), qPrintable(refHash));
        return 1;
    }
    const double o = median(ours), r = median(reference);
    std::printf("sha256OfFile %lld MiB: %.1f ms\nopenssl dgst -sha256: %.1f ms\nratio (openssl / ours): %.2f "
                "(target >= 0.9)\n",
                mib, o, r, r / o);
    return 0;
}

// Open-to-ready latency of an Office conversion through the spool: the producer (submitOfficePreviewSpoolJob, as
// the preview worker calls it) hands a 20-page .docx to the real conversion worker mode of zulvas-drogon, which
// runs LibreOffice, and publishes the PDF into the preview cache. Reference: `soffice --convert-to pdf` of the same
// file with a fresh profile, run directly in the same process. Prints both medians and the ratio direct / ours
// (target >= 0.7). The server's job tick (at most one timer interval, 1 s) is not part of this figure.
#include "core/vyrn_config.h"
#include "preview/vyrn_office_spool.h"
#include "preview/vyrn_preview_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

const QString kSoffice = QStringLiteral("/usr/lib/libreoffice/program/soffice");

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool convertDirect(const QString& input, const QString& outDir, const QString& profile, const QString& filter)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(kSoffice, {QStringLiteral("--headless"), QStringLiteral("--nologo"), QStringLiteral("--nodefault"),
                       QStringLiteral("--nolockcheck"), QStringLiteral("--nofirststartwizard"),
                       QStringLiteral("-env:UserInstallation=") + QUrl::fromLocalFile(profile).toString(),
                       QStringLiteral("--convert-to"), filter, QStringLiteral("--outdir"), outDir, input});
    return p.waitForFinished(180000) && p.exitCode() == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString binary = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                    : QDir(QCoreApplication::applicationDirPath()).filePath("../zulvas-drogon");
    if (!QFileInfo(kSoffice).isFile() || !QFileInfo(binary).isFile()) {
        std::fprintf(stderr, "needs %s and %s\n", qPrintable(kSoffice), qPrintable(binary));
        return 1;
    }
    QTemporaryDir dir;
    // A 20-page document: about 45 lines a page.
    QByteArray text;
    for (int i = 0; i < 20 * 45; ++i)
        text += "Line " + QByteArray::number(i) + " of the benchmark document for the Office preview.\n";
    QFile src(dir.filePath("report.txt"));
    src.open(QIODevice::WriteOnly);
    src.write(text);
    src.close();
    if (!convertDirect(src.fileName(), dir.path(), dir.filePath("mk-profile"), QStringLiteral("docx:MS Word 2007 XML")))
        return 1;
    const QString docx = dir.filePath("report.docx");

    const int runs = 3;
    std::vector<double> direct, ours;
    for (int run = 0; run < runs; ++run) {
        const QString out = dir.filePath(QStringLiteral("direct-%1").arg(run));
        QElapsedTimer t;
        t.start();
        if (!convertDirect(docx, out, dir.filePath(QStringLiteral("profile-%1").arg(run)), QStringLiteral("pdf")))
            return 1;
        direct.push_back(t.nsecsElapsed() / 1e6);
    }

    const QString spool = dir.filePath("spool");
    qputenv("ZULVA_OFFICE_PREVIEW_SPOOL_ROOT", spool.toUtf8());
    QProcess worker;
    worker.start(binary, {QStringLiteral("--office-preview-worker"), QStringLiteral("--office-preview-spool"), spool,
                          QStringLiteral("--office-preview-executable"), kSoffice});
    if (!worker.waitForStarted(10000))
        return 1;
    VyrnConfig config;
    config.dataRoot = dir.filePath("data");
    const VyrnPreviewService service(config, QSqlDatabase());
    for (int run = 0; run < runs; ++run) {
        VyrnPreviewSource source;
        source.sourceType = QStringLiteral("task");
        source.fileName = QStringLiteral("report.docx");
        source.path = docx;
        source.sourceKey = QStringLiteral("bench%1").arg(run);
        QString err;
        QElapsedTimer t;
        t.start();
        if (!submitOfficePreviewSpoolJob(service, &source, &err)) {
            std::fprintf(stderr, "conversion failed: %s\n", qPrintable(err));
            return 1;
        }
        ours.push_back(t.nsecsElapsed() / 1e6);
    }
    worker.kill();
    worker.waitForFinished(5000);

    const double d = median(direct), o = median(ours);
    std::printf("soffice --convert-to pdf (fresh profile): %.0f ms\nspool + worker mode: %.0f ms\n"
                "ratio (direct / ours): %.2f (target >= 0.7)\n",
                d, o, d / o);
    return 0;
}

// The finalize tail end to end on the real server: from the reply of the acknowledgement that makes a file ready
// ("R") to the file's "F", split into the wait (reply to claim) and the run (claim to "F"), with the database
// polled every millisecond. 40 files of 64 KiB and 3 of 256 MiB (4 x 64 MiB), "chunk-merkle-v1": the manifest is sent
// through the API, the chunks are written where the upload gate would have the front proxy store them and
// acknowledged through the API, and the manifest commit that follows, which makes the file ready, is timed. Encryption
// on, a private clamd, the worker's timer at xfer.pollIntervalMs 1000, so a wait far below half a second is the
// wake-up's. Printed: the p50 and p95 of the wait (targets 20 ms and 50 ms) and tail / run per 256 MiB file (target
// <= 1.05). The poll is fine and the small files many because the wait is a few milliseconds: polled every 5 ms, the
// p95 of 20 files was their second-longest wait rounded up to the next poll, and a loaded host moved it by a whole
// poll between runs of one build.
#include "bench_http_client.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "support/clamd_fixture.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"
#include "upload/vyrn_upload_hash.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>

#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

struct Sample {
    double waitMs = 0;
    double runMs = 0;
    double tailMs = 0;
};

std::string post(const QString& token, const char* path, const QJsonObject& body)
{
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return std::string("POST ") + path + " HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer " + token.toStdString() +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" +
           json.toStdString();
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[size_t(std::min<double>(v.size() - 1, p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    qputenv("ZULVA_LOG_DIR", QFile::encodeName(dir.filePath(QStringLiteral("log"))));
    zulvas_test::ClamdDaemon clamd(
        {QStringLiteral("StreamMaxLength 2000M"), QStringLiteral("MaxFileSize 2000M"), QStringLiteral("MaxScanSize 2000M")});
    zulvas_test::ServerProcess server;
    if (!dir.isValid() || !clamd.start() || !server.isValid()) {
        std::fprintf(stderr, "set-up failed: %s\n", qPrintable(clamd.failure()));
        return 1;
    }
    const QString work = server.workDir();
    QJsonObject json = zulvas_test::minimalValidConfig(server.dataRoot());
    zulvas_test::setConfigValue(json, QStringLiteral("crypto.enabled"), true);
    zulvas_test::setConfigValue(json, QStringLiteral("crypto.bulkProvider"), QStringLiteral("openssl"));
    zulvas_test::setConfigValue(json, QStringLiteral("crypto.masterKeyPath"), work + QStringLiteral("/keys/m.json"));
    zulvas_test::setConfigValue(json, QStringLiteral("antivirus.socketPath"), clamd.socketPath());
    zulvas_test::setConfigValue(json, QStringLiteral("antivirus.timeoutMs"), 600000);
    zulvas_test::setConfigValue(json, QStringLiteral("xfer.pollIntervalMs"), 1000);
    zulvas_test::setConfigValue(json, QStringLiteral("storage.controlStatePath"), work + QStringLiteral("/state.json"));
    // Lines far below what a shared host has free: the default ones (a share of the volume) hold a 256 MiB file in a
    // storage wait on a busy disk, and put it under pressure.
    for (const char* line :
         {"storage.dataStopLineBytes", "storage.systemStopLineBytes", "storage.recoveryHysteresisBytes"})
        zulvas_test::setConfigValue(json, QLatin1String(line), qint64(64) * 1024 * 1024);
    const QString configPath = zulvas_test::writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), json);
    const zulvas_test::ProcessResult init = server.run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
    if (!init.finished || init.exitCode != 0) {
        std::fprintf(stderr, "init-db failed: %s\n", qPrintable(init.err));
        return 1;
    }
    const QString dbPath = json.value(QStringLiteral("dbPath")).toString();
    const QString nodeId = json.value(QStringLiteral("nodeId")).toString();
    const QString corp = json.value(QStringLiteral("tenant")).toObject().value(QStringLiteral("corpId")).toString();
    qint64 tenantId = 0;
    QString token;
    {
        zulvas_test::TestSql conn(dbPath);
        zulvas_test::OrgSeeder seed(
            conn.db(), json.value(QStringLiteral("auth")).toObject().value(QStringLiteral("sessionPepper")).toString().toUtf8());
        tenantId = seed.tenant(corp);
        token = seed.tenantSession(seed.user(tenantId, corp, QStringLiteral("bench")), tenantId, corp);
        if (!seed.error().isEmpty()) {
            std::fprintf(stderr, "seeding failed: %s\n", qPrintable(seed.error()));
            return 1;
        }
    }
    if (!server.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--port"), QString::number(server.port())}) ||
        !server.waitForListening()) {
        std::fprintf(stderr, "server did not start: %s\n", qPrintable(server.stop().err));
        return 1;
    }
    VyrnConfig layout;  // only the data root: where the upload gate has the chunks stored
    layout.dataRoot = server.dataRoot();
    zulvas_test::TestSql poll(dbPath);

    struct Size {
        const char* name;
        qint64 bytes;
        qint64 chunkSize;
        int files;
    };
    int failures = 0;
    for (const Size& s : {Size{"64KiB", 64 << 10, 64 << 10, 40}, Size{"256MiB", qint64(256) << 20, qint64(64) << 20, 3}}) {
        std::vector<Sample> samples;
        for (int n = 0; n < s.files; ++n) {
            QByteArray content(s.bytes, Qt::Uninitialized);
            RAND_bytes(reinterpret_cast<unsigned char*>(content.data()), int(content.size()));
            QProcess seedTask;
            const QJsonObject in{{QStringLiteral("username"), QStringLiteral("bench")},
                                 {QStringLiteral("files"),
                                  QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("f.bin")},
                                                         {QStringLiteral("size"), s.bytes},
                                                         {QStringLiteral("chunkSize"), s.chunkSize},
                                                         {QStringLiteral("hashScheme"), QStringLiteral("chunk-merkle-v1")}}}}};
            seedTask.start(QStringLiteral(ZULVAS_PIPELINE_TOOL),
                           {QStringLiteral("-c"), configPath, QStringLiteral("seed-task"),
                            QString::fromUtf8(QJsonDocument(in).toJson(QJsonDocument::Compact))});
            seedTask.waitForFinished(120000);
            const QJsonObject data =
                QJsonDocument::fromJson(seedTask.readAllStandardOutput().trimmed()).object().value(QStringLiteral("data")).toObject();
            const QString taskId = data.value(QStringLiteral("taskId")).toString();
            const QJsonObject file = data.value(QStringLiteral("files")).toArray().at(0).toObject();
            const QString fileId = file.value(QStringLiteral("fileId")).toString();
            const qint64 filePk = file.value(QStringLiteral("filePk")).toInteger();
            const int chunks = int((s.bytes + s.chunkSize - 1) / s.chunkSize);

            QJsonArray entries;
            QList<UploadMerkleChunk> leaves;
            for (int i = 0; i < chunks; ++i) {
                const QByteArray part = content.mid(qint64(i) * s.chunkSize, s.chunkSize);
                const QByteArray digest = QCryptographicHash::hash(part, QCryptographicHash::Sha256);
                leaves.append(UploadMerkleChunk{i, part.size(), digest});
                entries.append(QJsonObject{{QStringLiteral("chunkIdx"), i},
                                           {QStringLiteral("chunkLength"), part.size()},
                                           {QStringLiteral("chunkSha256"), QString::fromLatin1(digest.toHex())}});
                QFile out(taskChunkPath(layout, nodeId, tenantKey(tenantId), taskId, fileId, i));
                if (!out.open(QIODevice::WriteOnly) || out.write(part) != part.size()) {
                    std::fprintf(stderr, "cannot write chunk %d\n", i);
                    return 1;
                }
            }
            QString rootErr;
            const QString root = uploadMerkleRoot(s.bytes, s.chunkSize, leaves, &rootErr);
            const QJsonObject ids{{QStringLiteral("taskId"), taskId}, {QStringLiteral("fileId"), fileId}};
            QJsonObject batch = ids;
            batch.insert(QStringLiteral("chunks"), entries);
            QJsonObject commit = ids;
            commit.insert(QStringLiteral("merkleRoot"), root);
            commit.insert(QStringLiteral("manifestLeafCount"), chunks);
            // A connection per file: the server closes one left idle while a large file is finalized.
            benchhttp::Connection http(server.port());
            // Each refused call is named with the server's answer.
            auto call = [&](const char* path, const QJsonObject& body) {
                const int status = http.exchange(post(token, path, body));
                if (status != 200)
                    std::fprintf(stderr, "%s file %d: %s answered %d %s\n", s.name, n, path, status,
                                 http.lastBody().c_str());
                return status == 200;
            };
            // The manifest first, then every chunk acknowledged (each checked against its leaf); the commit that
            // follows the last acknowledgement is what makes the file ready, so its reply starts the clock.
            bool ok = call("/api/v2/transfers/outbound-transfers/chunk-manifest/batch", batch);
            for (int i = 0; ok && i < chunks; ++i) {
                QJsonObject ack = ids;
                ack.insert(QStringLiteral("chunkIdx"), i);
                ack.insert(QStringLiteral("chunkLength"), entries.at(i).toObject().value(QStringLiteral("chunkLength")));
                ack.insert(QStringLiteral("chunkSha256"), entries.at(i).toObject().value(QStringLiteral("chunkSha256")));
                ok = call("/api/v2/transfers/outbound-transfers/acknowledge", ack);
            }
            QElapsedTimer clock;
            ok = ok && call("/api/v2/transfers/outbound-transfers/chunk-manifest/commit", commit);
            clock.start();  // the reply that made the file ready
            if (!ok) {
                std::fprintf(stderr, "%s file %d: the upload calls were refused\n", s.name, n);
                ++failures;
                continue;
            }
            Sample sample;
            double claimedAt = -1;
            QString status;
            while (clock.elapsed() < 600000) {
                const QString row = poll.exec(QStringLiteral("SELECT status || (finalize_started_at IS NOT NULL) "
                                                             "FROM task_file WHERE id=?"),
                                              {filePk})
                                        .toString();
                const double now = double(clock.nsecsElapsed()) / 1e6;
                if (claimedAt < 0 && row.endsWith(QLatin1Char('1')))
                    claimedAt = now;
                status = row.left(1);
                if (status == QLatin1String("F") || status == QLatin1String("E")) {
                    sample.tailMs = now;
                    break;
                }
                QThread::msleep(1);
            }
            if (status != QLatin1String("F") || claimedAt < 0) {
                std::fprintf(stderr, "%s file %d ended in %s\n", s.name, n, qPrintable(status));
                ++failures;
                continue;
            }
            sample.waitMs = claimedAt;
            sample.runMs = sample.tailMs - claimedAt;
            samples.push_back(sample);
        }
        std::vector<double> waits;
        for (const Sample& x : samples)
            waits.push_back(x.waitMs);
        std::printf("%-7s files=%zu wait p50=%.1f ms p95=%.1f ms (targets 20 / 50 ms with the wake-up)\n", s.name,
                    samples.size(), percentile(waits, 0.5), percentile(waits, 0.95));
        if (s.bytes >= (qint64(256) << 20)) {
            for (const Sample& x : samples)
                std::printf("        tail=%.0f ms run=%.0f ms tail / run = %.3f (target <= 1.05)\n", x.tailMs, x.runMs,
                            x.tailMs / x.runMs);
        }
        std::fflush(stdout);
    }
    server.stop();
    return failures == 0 ? 0 : 1;
}

// Uploads through the real nginx in front of the real server, against nginx alone, on the same disk, in the same
// run, with curl as the client:
//
// 1. One 64 MiB chunk PUT with the auth sub-request (nginx stores the chunk at the granted path) against the same
//    PUT to a location of the same nginx without the sub-request, alternating; medians of the rounds.
//    ratio = with / without (target >= 0.95).
// 2. A 1 GiB file in 16 chunks of 64 MiB, each PUT through the sub-request and then acknowledged (the server reads
//    and hashes the stored chunk), against one PUT of the same 1 GiB without the sub-request. Like the reference,
//    the chunked upload is one curl process (one kept-alive connection, the 32 requests one after the other), and
//    both sides count curl's own time of their requests, so the start of a process is counted on neither side.
//    Rounds alternate which side goes first. Before each side, untimed, the bench waits until its own earlier writes
//    (the payload files, the stored reference copies, the chunks of part 1) are on the disk, so that neither side
//    pays for the write-back of what was written before it (the reference's 1 GiB is not synced by nginx and would
//    otherwise still be written back while the acknowledgements wait for their chunks).
//    ratio = sum of the reference times / sum of the chunked times (target >= 0.8).
// 3. The same 1 GiB as a client that keeps two chunks in flight would send it: the next chunk's PUT goes while the
//    previous chunk is acknowledged (two curl processes, one for the even chunks and one for the odd ones, each a
//    PUT then its acknowledgement on its own kept-alive connection). Timed from before both start until both
//    ended (so the two process starts count on our side), against the same one plain PUT, rounds alternating.
//    ratio = sum of the reference times / sum of the two-in-flight times (target >= 0.8).
// 4. The upload road against the disk's pace: 512 MiB as 8 chunks of 64 MiB, each PUT through the sub-request and
//    then acknowledged (one curl process, as in 2), against one plain PUT of the same 512 MiB followed by an
//    fdatasync of the stored file (the bench's own, timed), since an acknowledged chunk is on the disk and a plain
//    PUT's bytes are not. Rounds alternate which side goes first; each side starts with no earlier write waiting.
//    ratio = median of the road times / median of the (PUT + sync) times (target <= 1.1).
// `bench_proxy_upload [rounds] [road]`: with "road" only part 4 runs.
#include "support/nginx_process.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "bench_timing.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <thread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr qint64 kChunk = 64ll << 20;
constexpr int kFileChunks = 16;
constexpr int kRoadChunks = 8;

struct Curl {
    int status = 0;
    double seconds = -1;
    QByteArray body;
};

Curl curl(const QStringList& extra, const QString& url)
{
    QStringList args = {QStringLiteral("-s"), QStringLiteral("-H"), QStringLiteral("Expect:"), QStringLiteral("-w"),
                        QStringLiteral("\n%{http_code} %{time_total}")};
    args << extra << url;
    QProcess p;
    p.start(QStringLiteral("curl"), args);
    p.waitForFinished(600000);
    QByteArray out = p.readAllStandardOutput();
    const qsizetype cut = out.lastIndexOf('\n');
    Curl c;
    const QList<QByteArray> tail = out.mid(cut + 1).split(' ');
    if (tail.size() == 2) {
        c.status = tail[0].toInt();
        c.seconds = tail[1].toDouble();
    }
    c.body = out.left(cut);
    return c;
}

// Several requests in one curl process, one after the other on one connection; each gets its own status and time.
struct Step {
    QStringList args;  // the request's own options
    QString url;
};

std::vector<Curl> curlSequence(const std::vector<Step>& steps)
{
    static const QByteArray marker = "\nzulvas-bench-result ";
    QStringList args;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i > 0)
            args << QStringLiteral("--next");
        args << QStringLiteral("-s") << QStringLiteral("-H") << QStringLiteral("Expect:") << QStringLiteral("-w")
             << QString::fromLatin1(marker + "%{http_code} %{time_total}\n") << steps[i].args << steps[i].url;
    }
    QProcess p;
    p.start(QStringLiteral("curl"), args);
    p.waitForFinished(1800000);
    const QByteArray out = p.readAllStandardOutput();
    std::vector<Curl> results;
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = out.indexOf(marker, from);
        if (at < 0)
            break;
        const qsizetype end = out.indexOf('\n', at + marker.size());
        const QList<QByteArray> tail = out.mid(at + marker.size(), end - at - marker.size()).split(' ');
        Curl c;
        c.body = out.mid(from, at - from);
        if (tail.size() == 2) {
            c.status = tail[0].toInt();
            c.seconds = tail[1].toDouble();
        }
        results.push_back(c);
        from = end < 0 ? out.size() : end + 1;
    }
    return results;
}

QStringList authorization(const QString& token)
{
    return {QStringLiteral("-H"), QStringLiteral("Authorization: Bearer %1").arg(token)};
}

QStringList jsonPost(const QJsonObject& body, const QString& token)
{
    return QStringList{QStringLiteral("-X"),
                       QStringLiteral("POST"),
                       QStringLiteral("-H"),
                       QStringLiteral("Content-Type: application/json"),
                       QStringLiteral("--data-binary"),
                       QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Compact))} +
           authorization(token);
}

Curl put(const QString& url, const QString& file, const QString& token)
{
    QStringList extra = {QStringLiteral("-T"), file};
    if (!token.isEmpty())
        extra << QStringLiteral("-H") << QStringLiteral("Authorization: Bearer %1").arg(token);
    return curl(extra, url);
}

Curl postJson(const QString& url, const QJsonObject& body, const QString& token)
{
    return curl(jsonPost(body, token), url);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool writePattern(const QString& path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((i * 131) >> 3);
    for (qint64 written = 0; written < size; written += block.size()) {
        if (f.write(block) != block.size())
            return false;
    }
    return true;
}

// Waits until the file's bytes are on the disk: untimed between the measured requests, timed as the reference
// road's sync.
bool settle(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fdatasync(fd) == 0;
    ::close(fd);
    return synced;
}

int fail(const char* what, const QByteArray& detail = {})
{
    std::fprintf(stderr, "bench_proxy_upload: %s %s\n", what, detail.constData());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const bool roadOnly = argc > 2 && std::strcmp(argv[2], "road") == 0;
    if (zulvas_test::nginxBinary().isEmpty() || QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty())
        return fail("nginx and curl are needed");
    zulvas_test::ServerProcess server;
    const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(server, [](QJsonObject& c) {
        zulvas_test::setConfigValue(c, QStringLiteral("transfer.chunkSize"), kChunk);
    });
    if (!init.failure.empty())
        return fail(init.failure.c_str());
    QString token;
    qint64 tenant = 0;
    {
        zulvas_test::TestSql conn(init.dbPath);
        zulvas_test::OrgSeeder seed(conn.db(), init.sessionPepper);
        tenant = seed.tenant(init.corpId);
        const qint64 alice = seed.user(tenant, init.corpId, QStringLiteral("alice"));
        seed.user(tenant, init.corpId, QStringLiteral("bob"));
        seed.exec(QStringLiteral("INSERT INTO approval_workflow_policy(corp_id, tenant_id, policy_id, scope_type, "
                                 "scenario_key, levels_json, updated_at) VALUES(?,?,'default','enterprise',"
                                 "'default','[{\"actorType\":\"role\",\"actorRef\":\"admin\"}]',1)"),
                  {init.corpId, tenant});
        token = seed.tenantSession(alice, tenant, init.corpId);
        if (!seed.error().isEmpty())
            return fail("seeding failed:", seed.error().toUtf8());
    }
    if (!server.start({QStringLiteral("-c"), init.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--port"), QString::number(server.port())}) ||
        !server.waitForListening())
        return fail("server did not start:", server.stop().err);
    zulvas_test::NginxProcess nginx;
    zulvas_test::FrontProxySite site;
    site.listenPort = nginx.port();
    site.serverPort = server.port();
    site.dataRoot = server.dataRoot();
    site.referencePutLocation = true;
    QString err;
    if (!nginx.start(zulvas_test::zulvasFrontProxySite(site), &err))
        return fail(qUtf8Printable(err));

    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(nginx.port());
    const QString api = base + QStringLiteral("/api/v2/transfers/outbound-transfers/");
    auto createTask = [&](qint64 size, QString* taskId, QString* fileId) {
        const QJsonObject body = QJsonDocument::fromJson(
                                     QStringLiteral(R"({"recipients":["bob"],"subject":"bench","dst":"bob","fileList":)"
                                                    R"({"fileCnt":1,"totalSize":%1,"fileList":[{"name":"b.bin",)"
                                                    R"("size":%1,"hashScheme":"chunk-merkle-v1"}]}})")
                                         .arg(size)
                                         .toUtf8())
                                     .object();
        const Curl c = postJson(api + QStringLiteral("create"), body, token);
        const QJsonObject data = QJsonDocument::fromJson(c.body).object().value("data").toObject();
        *taskId = data.value("taskId").toString();
        *fileId = data.value("files").toArray()[0].toObject().value("fileId").toString();
        return c.status == 200 && !taskId->isEmpty();
    };
    auto chunkUrl = [&](const QString& taskId, const QString& fileId, int index) {
        return base + QStringLiteral("/file-channel/v1/task-upload/%1/%2/%3/chunk/%4")
                          .arg(init.corpId, taskId, fileId)
                          .arg(index, 6, 10, QLatin1Char('0'));
    };

    const QString chunkFile = nginx.prefix() + QStringLiteral("/chunk.bin");
    const QString wholeFile = nginx.prefix() + QStringLiteral("/whole.bin");
    if (!writePattern(chunkFile, kChunk) || !settle(chunkFile) ||
        (!roadOnly && (!writePattern(wholeFile, kChunk * kFileChunks) || !settle(wholeFile))))
        return fail("cannot write the payloads");
    QString chunkSha;
    {
        QFile f(chunkFile);
        f.open(QIODevice::ReadOnly);
        QCryptographicHash h(QCryptographicHash::Sha256);
        h.addData(&f);
        chunkSha = QString::fromLatin1(h.result().toHex());
    }

    QString taskId, fileId;
    // A new task of a file of `chunks` chunks with its manifest sent, ready for the chunks.
    auto prepareFile = [&](int chunks) -> bool {
        if (!createTask(kChunk * chunks, &taskId, &fileId)) {
            fail("create failed");
            return false;
        }
        QJsonArray leaves;
        for (int i = 0; i < chunks; ++i)
            leaves.append(QJsonObject{{"chunkIdx", i}, {"chunkLength", kChunk}, {"chunkSha256", chunkSha}});
        const Curl c = postJson(api + QStringLiteral("chunk-manifest/batch"),
                                {{"taskId", taskId}, {"fileId", fileId}, {"chunks", leaves}}, token);
        if (c.status != 200) {
            fail("manifest batch failed:", c.body);
            return false;
        }
        return true;
    };
    // A chunk's PUT through the sub-request and then its acknowledgement.
    auto addChunkSteps = [&](std::vector<Step>* steps, const QString& task, const QString& file, int i) {
        steps->push_back({QStringList{QStringLiteral("-T"), chunkFile} + authorization(token), chunkUrl(task, file, i)});
        steps->push_back({jsonPost({{"taskId", task},
                                    {"fileId", file},
                                    {"chunkIdx", i},
                                    {"chunkLength", kChunk},
                                    {"chunkSha256", chunkSha}},
                                   token),
                          api + QStringLiteral("acknowledge")});
    };
    // The statuses of PUT/acknowledgement pairs; the largest chunk count an acknowledgement reported in *finished.
    auto checkPairs = [&](const std::vector<Curl>& results, size_t expectedSteps, int* finished) -> bool {
        if (results.size() != expectedSteps) {
            fail("the chunked upload stopped early");
            return false;
        }
        for (size_t i = 0; i < results.size(); ++i) {
            const int expected = i % 2 == 0 ? 201 : 200;
            if (results[i].status != expected) {
                fail(i % 2 == 0 ? "chunk PUT refused:" : "acknowledgement failed:",
                     QByteArray::number(results[i].status) + " " + results[i].body);
                return false;
            }
            if (i % 2 == 1) {
                const QJsonObject data = QJsonDocument::fromJson(results[i].body).object().value("data").toObject();
                *finished = std::max(*finished, data.value("chunkFinCnt").toInt());
            }
        }
        return true;
    };
    if (!roadOnly) {
        // 1. One chunk, again and again (a chunk that was never acknowledged may be stored again). After each PUT,
        // untimed, the stored copy is synced, so each PUT starts with no write-back of the one before and replaces a
        // clean file.
        if (!createTask(kChunk, &taskId, &fileId))
            return fail("create failed");
        const QString storedChunk =
            server.dataRoot() +
            QStringLiteral("/task/node-test/tenant-%1/%2/%3/chunk/000000").arg(tenant).arg(taskId, fileId);
        const QString referenceChunk = server.dataRoot() + QStringLiteral("/reference-put/chunk.bin");
        std::vector<double> withGate, without;
        for (int i = 0; i < rounds; ++i) {
            const Curl g = put(chunkUrl(taskId, fileId, 0), chunkFile, token);
            if ((g.status != 201 && g.status != 204) || !settle(storedChunk))
                return fail("the PUT with the sub-request failed:", QByteArray::number(g.status));
            const Curl p = put(base + QStringLiteral("/reference-put/chunk.bin"), chunkFile, QString());
            if ((p.status != 201 && p.status != 204) || !settle(referenceChunk))
                return fail("the PUT without it failed:", QByteArray::number(p.status));
            withGate.push_back(g.seconds);
            without.push_back(p.seconds);
        }
        if (QFileInfo(storedChunk).size() != kChunk)
            return fail("the chunk was not stored at the granted path");
        const double mib = double(kChunk) / (1 << 20);
        const double gatedRate = mib / median(withGate);
        const double plainRate = mib / median(without);

        // 2. A whole file in chunks with their acknowledgements, against one plain PUT of the same bytes.
        const int fileRounds = std::max(2, rounds / 2);
        double chunkedSeconds = 0;
        double chunkPutSeconds = 0;
        double ackSeconds = 0;
        double wholeSeconds = 0;
        auto uploadInChunks = [&]() -> bool {
            if (!prepareFile(kFileChunks))
                return false;
            std::vector<Step> steps;
            for (int i = 0; i < kFileChunks; ++i)
                addChunkSteps(&steps, taskId, fileId, i);
            const std::vector<Curl> results = curlSequence(steps);
            int finished = 0;
            if (!checkPairs(results, steps.size(), &finished))
                return false;
            for (size_t i = 0; i < results.size(); ++i) {
                chunkedSeconds += results[i].seconds;
                (i % 2 == 0 ? chunkPutSeconds : ackSeconds) += results[i].seconds;
            }
            if (finished != kFileChunks) {
                fail("not every chunk was recorded:", results.back().body);
                return false;
            }
            return true;
        };
        // Two in flight: the even chunks and the odd chunks, each in a curl process of its own, side by side.
        double inFlightSeconds = 0;
        auto uploadTwoInFlight = [&]() -> bool {
            if (!prepareFile(kFileChunks))
                return false;
            std::vector<Step> lanes[2];
            for (int i = 0; i < kFileChunks; ++i)
                addChunkSteps(&lanes[i % 2], taskId, fileId, i);
            std::vector<Curl> results[2];
            QElapsedTimer timer;
            timer.start();
            std::thread odd([&] { results[1] = curlSequence(lanes[1]); });
            results[0] = curlSequence(lanes[0]);
            odd.join();
            inFlightSeconds += timer.nsecsElapsed() / 1e9;
            int finished = 0;
            if (!checkPairs(results[0], lanes[0].size(), &finished) ||
                !checkPairs(results[1], lanes[1].size(), &finished))
                return false;
            if (finished != kFileChunks) {
                fail("not every chunk was recorded by the two lanes");
                return false;
            }
            return true;
        };
        auto uploadWhole = [&]() -> bool {
            const Curl c = put(base + QStringLiteral("/reference-put/whole.bin"), wholeFile, QString());
            if (c.status != 201 && c.status != 204) {
                fail("plain PUT refused");
                return false;
            }
            wholeSeconds += c.seconds;
            if (!settle(server.dataRoot() + QStringLiteral("/reference-put/whole.bin"))) {
                fail("cannot sync the stored file");
                return false;
            }
            return true;
        };
        for (int r = 0; r < fileRounds; ++r) {
            const bool ok = r % 2 == 0 ? uploadWhole() && uploadInChunks() : uploadInChunks() && uploadWhole();
            if (!ok)
                return 1;
        }
        const double serialWholeSeconds = wholeSeconds;
        wholeSeconds = 0;
        for (int r = 0; r < fileRounds; ++r) {
            const bool ok = r % 2 == 0 ? uploadWhole() && uploadTwoInFlight() : uploadTwoInFlight() && uploadWhole();
            if (!ok)
                return 1;
        }
        const double inFlightWholeSeconds = wholeSeconds;
        const double gib = double(kChunk) * kFileChunks * fileRounds / (1 << 20);

        std::printf("PUT of one 64 MiB chunk with the auth sub-request: %8.1f MiB/s (median of %d)\n", gatedRate,
                    rounds);
        std::printf("the same PUT without it (same nginx and disk):     %8.1f MiB/s (median of %d)\n", plainRate,
                    rounds);
        std::printf("ratio = with / without = %.3f  (target >= 0.95)\n", gatedRate / plainRate);
        std::printf("1 GiB as 16 chunks through the sub-request, each acknowledged: %8.1f MiB/s (%d rounds)\n",
                    gib / chunkedSeconds, fileRounds);
        std::printf("  of which the chunk PUTs %.3f s, the acknowledgements %.3f s (%.1f ms each)\n", chunkPutSeconds,
                    ackSeconds, 1000 * ackSeconds / (kFileChunks * fileRounds));
        std::printf("1 GiB as one PUT without it:                                   %8.1f MiB/s (%d rounds)\n",
                    gib / serialWholeSeconds, fileRounds);
        std::printf("ratio = chunked with acknowledgements / one plain PUT = %.3f  (target >= 0.8)\n",
                    serialWholeSeconds / chunkedSeconds);
        std::printf("1 GiB as 16 chunks, two in flight (PUT beside the last ack):   %8.1f MiB/s (%d rounds)\n",
                    gib / inFlightSeconds, fileRounds);
        std::printf("1 GiB as one PUT without it, in turns with those:              %8.1f MiB/s (%d rounds)\n",
                    gib / inFlightWholeSeconds, fileRounds);
        std::printf("ratio = two in flight / one plain PUT = %.3f  (target >= 0.8)\n",
                    inFlightWholeSeconds / inFlightSeconds);
    }

    // 4. The road: 512 MiB in chunks with their acknowledgements, against one plain PUT and its sync.
    const QString roadFile = nginx.prefix() + QStringLiteral("/road.bin");
    const QString roadStored = server.dataRoot() + QStringLiteral("/reference-put/road.bin");
    if (!writePattern(roadFile, kChunk * kRoadChunks) || !settle(roadFile))
        return fail("cannot write the road's payload");
    std::vector<double> roadSeconds, roadPutSeconds, roadAckSeconds, plainSyncSeconds, plainPutSeconds, syncSeconds,
        ratios;
    auto road = [&]() -> bool {
        if (!prepareFile(kRoadChunks))
            return false;
        std::vector<Step> steps;
        for (int i = 0; i < kRoadChunks; ++i)
            addChunkSteps(&steps, taskId, fileId, i);
        const std::vector<Curl> results = curlSequence(steps);
        int finished = 0;
        if (!checkPairs(results, steps.size(), &finished))
            return false;
        if (finished != kRoadChunks) {
            fail("not every chunk of the road was recorded:", results.back().body);
            return false;
        }
        double puts = 0, acks = 0;
        for (size_t i = 0; i < results.size(); ++i)
            (i % 2 == 0 ? puts : acks) += results[i].seconds;
        roadSeconds.push_back(puts + acks);
        roadPutSeconds.push_back(puts);
        roadAckSeconds.push_back(acks);
        return true;
    };
    auto plainAndSync = [&]() -> bool {
        // Untimed: like every chunk, the plain PUT makes a new file rather than replacing the last round's.
        QFile::remove(roadStored);
        const Curl c = put(base + QStringLiteral("/reference-put/road.bin"), roadFile, QString());
        if (c.status != 201 && c.status != 204) {
            fail("plain PUT of the road refused");
            return false;
        }
        QElapsedTimer t;
        t.start();
        if (!settle(roadStored)) {
            fail("cannot sync the road's stored file");
            return false;
        }
        const double sync = benchSeconds(t);
        plainPutSeconds.push_back(c.seconds);
        syncSeconds.push_back(sync);
        plainSyncSeconds.push_back(c.seconds + sync);
        return true;
    };
    for (int r = 0; r < rounds; ++r) {
        const bool ok = r % 2 == 0 ? plainAndSync() && road() : road() && plainAndSync();
        if (!ok)
            return 1;
        ratios.push_back(roadSeconds.back() / plainSyncSeconds.back());
        std::printf("  round %d: road %.3f s (PUTs %.3f, acknowledgements %.3f), plain %.3f s (PUT %.3f, sync %.3f), "
                    "ratio %.3f\n",
                    r + 1, roadSeconds.back(), roadPutSeconds.back(), roadAckSeconds.back(), plainSyncSeconds.back(),
                    plainPutSeconds.back(), syncSeconds.back(), ratios.back());
    }
    QFile::remove(roadFile);
    QFile::remove(roadStored);
    std::printf("512 MiB as 8 chunks through the sub-request, each acknowledged: %.3f s (median of %d)\n",
                benchMedian(roadSeconds), rounds);
    std::printf("  of which the chunk PUTs %.3f s, the acknowledgements %.3f s (medians)\n",
                benchMedian(roadPutSeconds), benchMedian(roadAckSeconds));
    std::printf("512 MiB as one plain PUT and its sync:                          %.3f s (median of %d)\n",
                benchMedian(plainSyncSeconds), rounds);
    std::printf("  of which the PUT %.3f s, the sync %.3f s (medians)\n", benchMedian(plainPutSeconds),
                benchMedian(syncSeconds));
    std::printf("ratio = road / (plain PUT + sync) = %.3f  (median of the rounds' ratios; target <= 1.1)\n",
                benchMedian(ratios));
    std::printf("load average %s\n", benchLoadAverage().c_str());
    nginx.stop();
    server.stop();
    return 0;
}

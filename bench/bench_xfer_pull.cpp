// The chunk pull between two real servers against curl: node-a offers one finalized file (512 MiB by default,
// chunks of 16 MiB, no byte policy) to bob@node-b; node-b pulls every chunk from node-a's nginx node front.
// Ours: from the moment the receive task appears on node-b (its database polled every 50 ms) until
// chunk_fin_cnt = chunk_cnt. Reference in the same run, while node-a still serves the chunks: one curl process with
// node-b's certificate fetching the same chunk URLs one after the other through node-a's front (keep-alive, the
// admission header, output to files on the same disk), three times; the median counts. node-b's acknowledgement
// goes to a port where nothing listens, so node-a's task stays "R" and its chunk gate keeps answering (after the
// acknowledgement it refuses every chunk). Printed: MB/s of both and ratio = curl time / our time (target >= 0.6).
// Also the finalize tail, from the last chunk to receive status "F", with the time each security step of the
// received file was seen active (polled with the rest); the tail without the antivirus scan (merge, hash, encrypt)
// against the size over the encrypt bound measured with `openssl speed` in the same run (SM4-CBC, HMAC-SM3,
// 2 x SHA-256): tail / bound (target <= 1.3). And, from the front's log, how many TLS connections served our
// chunk pulls.
// Options: --size-mib N, --chunk-mib N.
#include "support/clamd_fixture.h"
#include "support/node_front.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_pki.h"
#include "support/test_sql.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace zulvas_test;

namespace
{

// One side of the transfer. main sets id and frontPort before prepare, because each node's
// configuration names the other node and the port of its front, and neither front is running by
// then.
struct Node {
    QString id;
    ServerProcess proc;
    QString configPath;
    QString dbPath;
    quint16 frontPort = 0;
    qint64 tenant = 0;
};

// Returns false so that callers can report and leave in one statement; main maps it to exit code
// 1.
bool fail(const QString& what)
{
    std::fprintf(stderr, "%s\n", qUtf8Printable(what));
    return false;
}

// Runs one statement on the node's database, with a fresh connection for each try. The server may
// hold the database at that moment, so an error is tried again up to 100 times with 20 ms between,
// about 2 s in all. After that the result is an invalid QVariant, which reads as empty text or 0,
// just like a missing row.
QVariant sql(const Node& n, const QString& text, const QVariantList& values = {})
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString err;
        TestSql conn(n.dbPath);
        const QVariant v = conn.exec(text, values, &err);
        if (err.isEmpty())
            return v;
        QThread::msleep(20);
    }
    return {};
}

// Writes the configuration, creates the database and seeds tenant and users, but does not start
// the server: node-a must first get its file from the seeding tool. peerApiBase is a parameter
// apart from the peer's front port so that main can send node-b's calls elsewhere while its chunk
// pulls still reach node-a.
bool prepare(Node& n, const Node& peer, TestPki& pki, const QString& crl, const QString& clamdSocket, qint64 chunkBytes,
             const QString& peerApiBase)
{
    QJsonObject config = minimalValidConfig(n.proc.dataRoot());
    const QString work = n.proc.workDir();
    // Both nodes get the same settings except for the names, the addresses and storage admission,
    // which only node-b turns on.
    const auto set = [&config](const char* key, const QJsonValue& value) {
        setConfigValue(config, QString::fromLatin1(key), value);
    };
    set("nodeId", n.id);
    set("tenant.corpId", QStringLiteral("corp-x"));
    set("storage.admissionEnabled", n.id == QLatin1String("node-b"));
    set("storage.dataStopLineBytes", 1);
    set("storage.systemStopLineBytes", 1);
    set("storage.recoveryHysteresisBytes", 1);
    set("storage.controlStatePath", work + QStringLiteral("/state/control.json"));
    set("crypto.enabled", true);
    set("crypto.bulkProvider", QStringLiteral("openssl"));
    set("crypto.masterKeyPath", work + QStringLiteral("/keys/m.json"));
    set("antivirus.socketPath", clamdSocket);
    set("antivirus.timeoutMs", 600000);
    set("transfer.chunkSize", chunkBytes);
    set("xfer.pollIntervalMs", 200);
    set("xfer.retryDelaySec", 1);
    set("nodeAuth.mode", QStringLiteral("mtls"));
    set("nodeAuth.trustedCaPath", pki.certPath(QStringLiteral("ca")));
    set("nodeAuth.clientCertificatePath", pki.certPath(n.id));
    set("nodeAuth.clientPrivateKeyPath", pki.keyPath(n.id));
    set("nodeAuth.clientCrlPath", crl);
    set("nodeAuth.trustedProxyIps", QJsonArray{QStringLiteral("127.0.0.1")});
    set("nodeAuth.allowedPeers", QJsonArray{peer.id});
    set("nodeAuth.peerCertificateSubjects", QJsonObject{{peer.id, QStringLiteral("CN=") + peer.id}});
    set("peers", QJsonArray{QJsonObject{{"nodeId", peer.id},
                                        {"apiBase", peerApiBase},
                                        {"fileBase", QStringLiteral("https://127.0.0.1:%1/").arg(peer.frontPort)},
                                        {"tlsPeerName", peer.id},
                                        {"certFingerprint", pki.sha256(peer.id)},
                                        {"enabled", true}}});
    // The bench polls and edits this same file later through sql().
    n.dbPath = config.value("dbPath").toString();
    n.configPath = writeConfigJson(QDir(work).filePath(QStringLiteral("config.json")), config);
    if (n.configPath.isEmpty())
        return fail(QStringLiteral("cannot write the configuration of ") + n.id);
    const ProcessResult init = n.proc.run({QStringLiteral("-c"), n.configPath, QStringLiteral("--init-db")});
    if (init.exitCode != 0)
        return fail(QStringLiteral("init of %1 failed: %2").arg(n.id, init.err));
    TestSql conn(n.dbPath);
    OrgSeeder seed(conn.db(), QByteArray("x"));
    n.tenant = seed.tenant(QStringLiteral("corp-x"));
    seed.user(n.tenant, QStringLiteral("corp-x"), QStringLiteral("alice"));
    seed.user(n.tenant, QStringLiteral("corp-x"), QStringLiteral("bob"));
    seed.exec(QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=1099511627776 WHERE tenant_id=?"),
              {n.tenant});
    // Either there was no error, or fail prints it and supplies the false.
    return seed.error().isEmpty() || fail(seed.error());
}

// stop() is reached only when the start or the wait for the port failed; its error output then
// explains the failure.
bool start(Node& n)
{
    return (n.proc.start({QStringLiteral("-c"), n.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("--port"), QString::number(n.proc.port())}) &&
            n.proc.waitForListening()) ||
           fail(QStringLiteral("%1 did not start: %2").arg(n.id, n.proc.stop().err));
}

// Bytes per second of one `openssl speed` run over 16 KiB blocks; 0 when it cannot be read.
double opensslSpeed(const QStringList& args, const QString& rowName)
{
    // Runs for 2 s of elapsed time on 16384-byte blocks, so the figure is wall-clock throughput
    // and can be set against the wall time of the tail.
    QProcess p;
    p.start(QStringLiteral("openssl"),
            QStringList{QStringLiteral("speed"), QStringLiteral("-elapsed"), QStringLiteral("-seconds"),
                        QStringLiteral("2"), QStringLiteral("-bytes"), QStringLiteral("16384")} +
                args);
    if (!p.waitForFinished(60000))
        return 0;
    // Searched from the end, because the table with the results comes last and the algorithm's
    // name may also turn up in lines before it.
    const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        // Squeezes the padding between columns to single spaces, so that the split below yields
        // one entry per column.
        const QByteArray line = it->simplified();
        if (!line.toLower().startsWith(rowName.toLower().toLatin1()))
            continue;
        // openssl gives thousands of bytes per second with a trailing k: 123456.78k becomes
        // 123456780 bytes per second. A matching line without the k is not a result row and is
        // passed over.
        QByteArray last = line.split(' ').last();
        if (!last.endsWith('k'))
            continue;
        last.chop(1);
        return last.toDouble() * 1000.0;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qint64 sizeMib = 512, chunkMib = 16;
    // Both options are looked for at every position, and the last one given wins. An option
    // without a value is ignored; a value below 1 or plain text becomes 1.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--size-mib") == 0)
            sizeMib = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--chunk-mib") == 0)
            chunkMib = std::max(1, std::atoi(argv[i + 1]));
    }
    const qint64 size = sizeMib * 1048576, chunk = chunkMib * 1048576;
    // Rounds up, so a shorter last chunk counts too: 512 MiB in chunks of 16 gives 32, and 100 MiB
    // gives 7, the last of 4 MiB.
    const int chunks = int((size + chunk - 1) / chunk);
    if (NodeFrontProxy::binary().isEmpty())
        return fail(QStringLiteral("nginx is not installed")) ? 0 : 1;
    // Raises the scanner's size limits well above the default file size. A --size-mib beyond 4000
    // would go over them.
    ClamdDaemon clamd({QStringLiteral("StreamMaxLength 4000M"), QStringLiteral("MaxFileSize 4000M"),
                       QStringLiteral("MaxScanSize 4000M")});
    if (!clamd.start())
        return fail(clamd.failure()) ? 0 : 1;
    Node a, b;
    a.id = QStringLiteral("node-a");
    b.id = QStringLiteral("node-b");
    // Chosen before any configuration is written, as each node's configuration holds the port of
    // the other's front.
    a.frontPort = pickFreePort();
    b.frontPort = pickFreePort();
    TestPki pki(QDir(a.proc.workDir()).filePath(QStringLiteral("pki")));
    // Both certificates are needed before the first prepare, which puts the peer's fingerprint
    // into the configuration.
    for (const QString& n : {a.id, b.id}) {
        if (!pki.issue(n, n,
                       {QStringLiteral("DNS:") + n, QStringLiteral("IP:127.0.0.1"), QStringLiteral("IP:127.0.0.2")},
                       TestPki::Key::Ec))
            return fail(pki.error()) ? 0 : 1;
    }
    const QString crl = pki.writeCrl(QStringLiteral("ca"), QStringLiteral("crl.pem"));
    NodeFrontProxy frontA, frontB;
    frontA.serveChunks(a.proc.dataRoot());
    // node-b acknowledges to a port where nothing listens: node-a keeps serving the chunks for the reference.
    const QString nowhere = QStringLiteral("https://127.0.0.1:%1/api").arg(pickFreePort());
    // Both nodes are configured, but only node-b is started, with its front, so it is ready when
    // node-a begins to offer. In node-b's configuration apiBase leads nowhere while fileBase is
    // node-a's front: chunk pulls succeed and the acknowledgement does not.
    if (crl.isEmpty() ||
        !prepare(a, b, pki, crl, clamd.socketPath(), chunk,
                 QStringLiteral("https://127.0.0.1:%1/api").arg(b.frontPort)) ||
        !prepare(b, a, pki, crl, clamd.socketPath(), chunk, nowhere) || !start(b) ||
        !frontB.start(b.proc.port(), pki.certPath(QStringLiteral("ca")), pki.certPath(b.id), pki.keyPath(b.id),
                      b.frontPort))
        return fail(QStringLiteral("set-up failed ") + frontB.error()) ? 0 : 1;

    // The file, seeded on node-a as an uploaded and approved task to bob@node-b.
    const QString contentPath = QDir(a.proc.workDir()).filePath(QStringLiteral("content.bin"));
    {
        // The block closes the file, and so writes out its last bytes, before the tool reads it.
        QFile f(contentPath);
        if (!f.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("cannot write the content")) ? 0 : 1;
        QByteArray block(1048576, Qt::Uninitialized);
        for (qint64 m = 0; m < sizeMib; ++m) {
            // A fixed pattern, the same in every run. The m term shifts each MiB, and i / 4093
            // breaks up the 256-byte cycle that i * 131 alone would have. For m = 1 and i = 2 the
            // sum is 262 + 7 + 0 = 269, which is stored as 13.
            for (int i = 0; i < block.size(); ++i)
                block[i] = char((i * 131 + m * 7 + i / 4093) & 0xff);
            f.write(block);
        }
    }
    QProcess tool;
    // The chunk size is the same as in both configurations; the number of chunks computed above
    // and the URLs built for curl rely on it.
    const QJsonObject in{{"username", "alice"},
                         {"dstNode", "node-b"},
                         {"files", QJsonArray{QJsonObject{{"name", "big.bin"},
                                                          {"chunkSize", chunk},
                                                          {"hashScheme", "whole-sha256-v0"},
                                                          {"ready", true},
                                                          {"content", contentPath}}}}};
    // The tool works on node-a's configuration while node-a's server is not running yet.
    tool.start(QStringLiteral(ZULVAS_PIPELINE_TOOL),
               {QStringLiteral("-c"), a.configPath, QStringLiteral("seed-task"),
                QString::fromUtf8(QJsonDocument(in).toJson(QJsonDocument::Compact))});
    tool.waitForFinished(600000);
    // Only the last line of the output is read as the result. A tool that did not start, crashed
    // or timed out leaves no valid line there, so "ok" reads as false and the check below covers
    // these cases too.
    const QJsonObject line =
        QJsonDocument::fromJson(tool.readAllStandardOutput().trimmed().split('\n').last()).object();
    if (!line.value("ok").toBool())
        return fail(QStringLiteral("seeding failed: ") + QString::fromUtf8(QJsonDocument(line).toJson())) ? 0 : 1;
    const QJsonObject data = line.value("data").toObject();
    // sendPk is the key in node-a's database only. taskId is what both nodes know the task by, so
    // node-b is asked by it, and the chunk URLs are made from taskId and fileId.
    const qint64 sendPk = data.value("taskPk").toInteger();
    const QString taskId = data.value("taskId").toString();
    const QString fileId = data.value("files").toArray().at(0).toObject().value("fileId").toString();
    // Addresses the seeded task to bob and, with the next statement, gives it a recipient row.
    // Both happen before node-a starts, so its worker first sees the task with its receiver
    // complete.
    sql(a, QStringLiteral("UPDATE task SET dst_user='bob', dst_address='bob@node-b' WHERE id=?"), {sendPk});
    sql(a,
        QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                       "display_text, organization_info_source, created_at) VALUES(?, 'corp-x', ?, ?, 'bob', "
                       "'node-b', 'Bob', 'not_retained', 1)"),
        {sendPk, a.tenant, taskId});

    // node-a starts once its chunks are all written.
    if (!start(a) || !frontA.start(a.proc.port(), pki.certPath(QStringLiteral("ca")), pki.certPath(a.id),
                                   pki.keyPath(a.id), a.frontPort))
        return fail(QStringLiteral("set-up failed ") + frontA.error()) ? 0 : 1;

    // Ours: receive task seen .. all chunks in .. status F.
    QElapsedTimer clock;
    clock.start();
    // Half an hour for the whole transfer, the finalizing included.
    QDeadlineTimer deadline(1800000);
    // A value of -1 means not seen yet. Each is set once, in this order, so finishedAt is not
    // before pulledAt and pulledAt not before seenAt.
    qint64 seenAt = -1, pulledAt = -1, finishedAt = -1;
    QMap<QString, qint64> stepActiveAt, stepDoneAt;  // first poll that saw each security step active / ended
    while (!deadline.hasExpired() && finishedAt < 0) {
        // Gives one text such as "W|5|32" for status, chunks in and chunks in total. It is empty
        // until node-b has created the receive task with its file.
        const QString state = sql(b,
                                  QStringLiteral("SELECT t.status || '|' || f.chunk_fin_cnt || '|' || f.chunk_cnt "
                                                 "FROM task t JOIN task_file f ON f.task_pk=t.id WHERE t.task_id=?"),
                                  {taskId})
                                  .toString();
        // Taken once per poll and used for everything that poll finds, so two events seen in the
        // same poll get the same time.
        const qint64 now = clock.nsecsElapsed();
        if (!state.isEmpty()) {
            const QStringList parts = state.split(QLatin1Char('|'));
            if (seenAt < 0)
                seenAt = now;
            // The count must be above 0, or a row with 0 of 0 chunks would pass as fully pulled.
            if (pulledAt < 0 && parts.value(1) == parts.value(2) && parts.value(2).toInt() > 0)
                pulledAt = now;
            // Stands after the chunk check, so that one poll can record both the last chunk and
            // the finish.
            if (pulledAt >= 0 && parts.value(0) == QLatin1String("F"))
                finishedAt = now;
            // The second query runs only once the chunks are in, which keeps the polling light
            // while the pull is being timed.
            if (pulledAt >= 0) {
                const QString steps =
                    sql(b,
                        QStringLiteral("SELECT group_concat(p.step_key || ':' || p.status, ',') FROM "
                                       "task_security_processing p JOIN task t ON t.id=p.task_pk WHERE t.task_id=?"),
                        {taskId})
                        .toString();
                // A task without step rows yields NULL and so empty text; skipping empty parts
                // then leaves nothing to loop over.
                for (const QString& step : steps.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
                    // Splits at the first colon: "virus:active" gives the key virus and the status
                    // active.
                    const QString key = step.section(QLatin1Char(':'), 0, 0);
                    const QString stepStatus = step.section(QLatin1Char(':'), 1);
                    if (stepStatus == QLatin1String("active") && !stepActiveAt.contains(key))
                        stepActiveAt.insert(key, now);
                    // A failed step has ended as well, so its time is recorded like that of a
                    // finished one. Only the first poll that sees the end counts.
                    if ((stepStatus == QLatin1String("done") || stepStatus == QLatin1String("failed")) &&
                        !stepDoneAt.contains(key))
                        stepDoneAt.insert(key, now);
                }
            }
            // Leaves the loop at once instead of waiting for the deadline; finishedAt is still -1,
            // so the failure is reported below.
            if (parts.value(0) == QLatin1String("E") || parts.value(0) == QLatin1String("C"))
                break;
        }
        QThread::msleep(50);
    }
    // Covers the time-out and the early exit alike, and prints the status and error code that
    // node-b stored.
    if (finishedAt < 0)
        return fail(QStringLiteral("the transfer did not finish: ") +
                    sql(b, QStringLiteral("SELECT status || '|' || COALESCE(error_code,'') FROM task WHERE task_id=?"),
                        {taskId})
                        .toString())
                   ? 0
                   : 1;
    // Read before curl goes through the same front, so it holds node-b's pulls and not the
    // reference's.
    const QByteArray pullLog = frontA.chunkLog();

    // Reference: the same chunk URLs, one curl process, one after the other.
    QStringList args{QStringLiteral("-sS"),      QStringLiteral("--fail"),
                     QStringLiteral("--cert"),   pki.certPath(b.id),
                     QStringLiteral("--key"),    pki.keyPath(b.id),
                     QStringLiteral("--cacert"), pki.certPath(QStringLiteral("ca")),
                     QStringLiteral("-H"),       QStringLiteral("X-Vyr-Storage-Admission: v1")};
    const QString outDir = QDir(b.proc.workDir()).filePath(QStringLiteral("curl"));
    QDir().mkpath(outDir);
    // curl pairs each URL with an -o of its own, so every chunk lands in a separate file. The
    // chunk number is padded to six digits in the URL: chunk 7 is requested as 000007.
    for (int i = 0; i < chunks; ++i) {
        args << QStringLiteral("https://127.0.0.1:%1/file-channel/v1/node-transfer/corp-x/%2/%3/chunk/%4")
                    .arg(a.frontPort)
                    .arg(taskId, fileId, QStringLiteral("%1").arg(i, 6, 10, QLatin1Char('0')))
             << QStringLiteral("-o") << QStringLiteral("%1/%2").arg(outDir).arg(i);
    }
    // node-a's task must still be waiting for the acknowledgement, or its chunk gate refuses every chunk.
    const QString senderState =
        sql(a, QStringLiteral("SELECT status || '|' || COALESCE(xfer_ack_at, 0) FROM task WHERE id=?"), {sendPk})
            .toString();
    std::vector<double> refRuns;
    for (int run = 0; run < 3; ++run) {
        // Files left by the run before would be counted in the byte total of this one and could
        // hide a chunk that did not arrive.
        for (int i = 0; i < chunks; ++i)
            QFile::remove(QStringLiteral("%1/%2").arg(outDir).arg(i));
        QElapsedTimer ref;
        ref.start();
        QProcess curl;
        curl.start(QStringLiteral("curl"), args);
        curl.waitForFinished(1800000);
        // Includes the start of the curl process and its TLS handshake, once for all chunks.
        const double seconds = ref.nsecsElapsed() / 1e9;
        qint64 refBytes = 0;
        for (int i = 0; i < chunks; ++i)
            refBytes += QFileInfo(QStringLiteral("%1/%2").arg(outDir).arg(i)).size();
        // With several URLs curl's exit code speaks for the last transfer, so the byte total is
        // compared too. It catches an earlier chunk that failed, as a missing file has size 0.
        if (curl.exitCode() != 0 || refBytes != size) {
            std::fprintf(stderr, "reference curl: exit %d, %lld of %lld bytes: %s\n", curl.exitCode(), refBytes, size,
                         curl.readAllStandardError().constData());
            // A bad run is left out instead of ending the bench; the median is then taken over the
            // remaining runs.
            continue;
        }
        refRuns.push_back(seconds);
    }
    for (int i = 0; i < chunks; ++i)
        QFile::remove(QStringLiteral("%1/%2").arg(outDir).arg(i));
    std::sort(refRuns.begin(), refRuns.end());
    // Two good runs give the slower one. The 0 for no run is not used in a ratio, because that
    // case has its own message below.
    const double refSeconds = refRuns.empty() ? 0 : refRuns[refRuns.size() / 2];

    // Both ends come from the polling, so each may be late by about one poll. The larger the file,
    // the less this weighs.
    const double oursSeconds = (pulledAt - seenAt) / 1e9;
    const double tailSeconds = (finishedAt - pulledAt) / 1e9;
    // Decimal megabytes, as in the openssl figures: 512 MiB is about 536.9 MB.
    const double mb = double(size) / 1e6;
    std::printf("pull %lld MiB in %d chunks of %lld MiB\n", sizeMib, chunks, chunkMib);
    std::printf("ours      %8.3f s  %8.1f MB/s (receive task seen .. all chunks in, polled every 50 ms)\n", oursSeconds,
                mb / oursSeconds);
    std::printf("node-a's task during the reference: %s (status|xfer_ack_at)\n", qUtf8Printable(senderState));
    if (refRuns.empty()) {
        std::printf("curl      no complete run: no ratio\n");
    } else {
        std::printf("curl      %8.3f s  %8.1f MB/s (median of %d:", refSeconds, mb / refSeconds, int(refRuns.size()));
        for (const double r : refRuns)
            std::printf(" %.3f", r);
        std::printf(" s)\n");
        // Both sides moved the same bytes, so dividing the times is enough. 2.0 s for curl and 2.5
        // s for ours give 0.80; above 1 means ours was faster.
        std::printf("ratio curl/ours (time) %.2f  (target >= 0.6)\n", refSeconds / oursSeconds);
    }

    // Measured after the transfer and the curl runs, and one algorithm at a time, so that the
    // speed tests do not compete with what they are compared to.
    const double sm4 = opensslSpeed({QStringLiteral("-evp"), QStringLiteral("sm4-cbc")}, QStringLiteral("sm4-cbc"));
    const double hmac = opensslSpeed({QStringLiteral("-hmac"), QStringLiteral("sm3")}, QStringLiteral("hmac(sm3)"));
    const double sha = opensslSpeed({QStringLiteral("-evp"), QStringLiteral("sha256")}, QStringLiteral("sha256"));
    // A step seen ending without being seen active ran within one poll.
    std::printf("finalize tail %8.3f s; security steps seen active (s):", tailSeconds);
    // Stays 0 when no ended virus step was seen; the tail without the scan is then the whole tail.
    double scanSeconds = 0;
    // A QMap runs in the order of its keys, so the steps are printed by name and not in the order
    // in which they ran.
    for (auto it = stepDoneAt.cbegin(); it != stepDoneAt.cend(); ++it) {
        // Without a time for active, the end time itself is the default, which makes the step 0 s
        // long.
        const double seconds = (it.value() - stepActiveAt.value(it.key(), it.value())) / 1e9;
        if (it.key() == QLatin1String("virus"))
            scanSeconds = seconds;
        std::printf(" %s %.3f", qUtf8Printable(it.key()), seconds);
    }
    std::printf("\n");
    const double counted = tailSeconds - scanSeconds;
    // A speed of 0 means that openssl gave no readable figure, and it would be a divisor in the
    // bound.
    if (sm4 > 0 && hmac > 0 && sha > 0) {
        // Adds up the passes as if they ran one after the other. At 200 MB/s for SM4, 400 for the
        // HMAC and 2000 for SHA-256, 536.9 MB take 2.68 + 1.34 + 0.54 = 4.56 s.
        const double bound = size / sm4 + size / hmac + 2 * size / sha;
        std::printf("tail without the scan (merge, hash, encrypt) %.3f s; encrypt bound %.3f s (SM4-CBC %.0f MB/s, "
                    "HMAC-SM3 %.0f MB/s, SHA-256 %.0f MB/s); tail/bound %.2f (target <= 1.3); with the scan %.2f\n",
                    counted, bound, sm4 / 1e6, hmac / 1e6, sha / 1e6, counted / bound, tailSeconds / bound);
    } else {
        std::printf("tail without the scan %.3f s; openssl speed gave no figure (sm4 %.0f hmac %.0f sha %.0f)\n",
                    counted, sm4, hmac, sha);
    }

    // A set, because many requests can share one connection: its size is the number of different
    // connection values in the first field of the log lines.
    QSet<QByteArray> connections;
    int served = 0, reused = 0;
    for (const QByteArray& entry : pullLog.split('\n')) {
        const QList<QByteArray> f = entry.split(' ');
        // Passes over the empty piece after the last line break and the requests that were not
        // answered with 200, so refused tries do not count as chunks.
        if (f.size() < 5 || f.at(3) != "200")
            continue;
        ++served;
        connections.insert(f.at(0));
        // Counted per request and not per connection, so several chunks over one resumed
        // connection each add 1.
        reused += f.at(2) == "r" ? 1 : 0;
    }
    std::printf("front of node-a: %d chunks served to node-b over %lld TLS connection(s), %d on a resumed session\n",
                served, qint64(connections.size()), reused);
    a.proc.stop();
    b.proc.stop();
    return 0;
}

// Download throughput of the archive byte route against nginx serving the same file itself, in one run:
//   - reference: GET of the file from a static location of an nginx front;
//   - measured: GET of the archived copy through the same front, which proxies to the in-process server (4 I/O
//     threads, the download routes registered, no byte policy) with proxy_buffer_size 256k;
//   - for information: the same GET straight to the server's port.
// Each is run three times; printed are the medians in MB/s and measured / reference (target 0.6 or more).
// Then the poll cost: 200 state polls of a ready encrypted task file (content version, the prepared copy's stat and
// its lease on every poll) against 200 GET /health, each on one keep-alive connection; printed is the time of the
// health requests / the time of the polls (target 0.2 or more), and the same in processor time of the process.
// The file is ZULVAS_BENCH_DOWNLOAD_MB MiB (default 1024), written once into a temporary directory. nginx is
// started from PATH (or ZULVAS_BENCH_NGINX) with a private prefix; without it only the direct figure is printed.
#include "bench_schema.h"

#include "auth/vyrn_auth.h"
#include "auth/vyrn_auth_session.h"
#include "crypto/vyrn_bulk_crypto_provider.h"
#include "crypto/vyrn_crypto_file_meta.h"
#include "crypto/vyrn_file_crypto_service.h"
#include "crypto/vyrn_local_key_store.h"
#include "storage/vyrn_content_ledger.h"
#include "task/vyrn_download_preparation.h"
#include "task/vyrn_task.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "routes/vyrn_drogon_health_routes.h"
#include "routes/vyrn_drogon_server_routes.h"
#include "gateway/vyrn_drogon_registrar.h"
#include "http/http_app.h"

#include "bench_http_client.h"
#include "bench_nginx_front.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs the statements in the given order and binds each list's values to the `?` marks by
// position. The first failure ends the run, with the SQL text and the driver's message in *err. No
// transaction is opened here, so rows inserted before the failure are not rolled back by this
// function.
bool execAll(const QSqlDatabase& db, const std::vector<std::pair<QString, QVariantList>>& statements, QString* err)
{
    for (const auto& [sql, binds] : statements) {
        QSqlQuery q(db);
        q.prepare(sql);
        for (const QVariant& v : binds)
            q.addBindValue(v);
        if (!q.exec()) {
            *err = sql + QStringLiteral(": ") + q.lastError().text();
            return false;
        }
    }
    return true;
}

// Builds the file from one repeated 1 MiB block, so memory use does not grow with the size. The
// last write is cut to what is left: for 1.5 MiB it writes 1048576 and then 524288 bytes, and
// `left` ends below zero, which stops the loop. A size of 0 leaves an empty file.
bool writeFile(const QString& path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(1 << 20, '\0');
    // 131 is odd, so the pattern runs through all 256 byte values before it repeats; i = 2 gives
    // 262 & 0xff = 6.
    for (int i = 0; i < block.size(); ++i)
        block[i] = char((i * 131) & 0xff);
    for (qint64 left = size; left > 0; left -= block.size())
        f.write(block.constData(), std::min<qint64>(left, block.size()));
    return f.error() == QFile::NoError;
}

// An encrypted task file from user 1 to itself, its clean scan, and its plain copy prepared by the decrypt worker.
bool prepareEncryptedFile(const VyrnConfig& config, const QSqlDatabase& db, const QString& dir, QString* err)
{
    // 4 * 1024 * 1024 is 4194304, the chunk_size in the task_file row below, so the file is
    // exactly one chunk and fits chunk_cnt 1 and bitmap x'01'. A different size needs those
    // literals changed too.
    const QByteArray plain(4 * 1024 * 1024, 'e');
    const QString source = dir + QStringLiteral("/plain.bin");
    QFile out(source);
    if (!out.open(QIODevice::WriteOnly) || out.write(plain) != plain.size())
        return false;
    // Closing flushes QFile's buffer, so the encryption, which opens the file again by its path,
    // finds all the bytes.
    out.close();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString corp = config.tenant.corpId;
    // This row gets id 1, which the file and scan rows below use as task_pk. All three node
    // columns hold this node's id, and the creator is user 1, whom main has inserted before the
    // call.
    if (!execAll(db, {{QStringLiteral("INSERT INTO task(id, task_id, corp_id, tenant_id, local_node, src_node, dst_node, "
                                      "creator_user_id, src_user, dst_user, status, approval_status, "
                                      "incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                                      "created_at, updated_at) VALUES(1, 'T-P', ?, 1, ?, ?, ?, 1, 'bench-user', "
                                      "'bench-user', 'F', 'approved', 1, 7, 7, ?, ?)"),
                       {corp, config.nodeId, config.nodeId, config.nodeId, now, now}}},
                 err))
        return false;
    // The key store and the file crypto service get pointers to this object, so it is loaded
    // before them and, being declared first, destroyed after them.
    VyrnBulkCryptoProvider bulk;
    if (!bulk.load(config.crypto, err))
        return false;
    VyrnLocalKeyStore store(&bulk);
    VyrnFileCryptoService crypto(&bulk, &store, &config.crypto);
    crypto.setContext(config.nodeId, QStringLiteral("T-P"), QStringLiteral("F1"));
    // The location is given twice: here as the path the cipher file is written to, and below as
    // cipher_rel_path in the crypto row. Node, tenant key, task id and file id have to agree in
    // both.
    const QString cipher = taskCipherPath(config, config.nodeId, tenantKey(1), QStringLiteral("T-P"), QStringLiteral("F1"));
    QDir().mkpath(QFileInfo(cipher).absolutePath());
    VyrnCryptoFileMeta meta;
    if (!crypto.encryptFile(source, cipher, config.crypto.masterKeyPath, 4096, &meta, err))
        return false;
    // These rows can be written only after the encryption, because their hashes, IV and wrapped
    // key come from `meta`. The file row has id 1, which the crypto row and the scan record refer
    // to, and the same plain hash goes into all three rows.
    if (!execAll(db,
                 {{QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, sha256_server, chunk_size, "
                                  "chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) VALUES(1, 1, 'F1', "
                                  "'p.bin', ?, ?, 4194304, 1, x'01', 'U', 'F', ?, ?)"),
                   {plain.size(), meta.plainSha256, now, now}},
                  {QStringLiteral("INSERT INTO task_file_crypto(file_pk, provider, mode, algorithm, frame_size, "
                                  "cipher_rel_path, plain_sha256, cipher_sha256, wrap_iv, wrapped_key, wrapped_key_mac, "
                                  "local_wrap_node_id, created_at, updated_at) VALUES(1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                                  "?, ?, ?)"),
                   {meta.provider, meta.mode, meta.algorithm, meta.frameSize,
                    QStringLiteral("/task/%1/%2/T-P/F1/cipher/final.yvok").arg(config.nodeId, tenantKey(1)),
                    meta.plainSha256, meta.cipherSha256, meta.wrapIv, meta.wrappedKey, meta.wrappedKeyMac,
                    meta.localWrapNodeId, now, now}},
                  {QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                                  "file_pk, file_size, sha256, status, engine_version, signature_version, "
                                  "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                                  "VALUES(?, 1, 'task_file', '1', 1, 1, ?, ?, 'clean', 'e', 's', 1, 1, 1, 1)"),
                   {corp, plain.size(), meta.plainSha256}}},
                 err))
        return false;
    // The ledger call is handed numeric ids and no file data, so the rows seeded above have to
    // exist first.
    if (!VyrnContentLedgerService(config, db).registerTaskFileContent(1, 1, err))
        return false;
    VyrnTaskService tasks(config, db);
    VyrnFilePreparationState state;
    // The request for the plain copy comes first, then the pending decrypt jobs are run here, in
    // the calling thread. A count below 1 is a failure, since the polls in main are meant to meet
    // a copy that is already prepared.
    if (!tasks.prepareDownloadPlain(1, config.nodeId, 1, corp, QStringLiteral("T-P"), QStringLiteral("F1"), true,
                                    &state, err))
        return false;
    if (tasks.processPendingDownloadDecryptJobs(QString(), 5, err) < 1)
        return false;
    return true;
}

// Processor seconds of the whole process (server and client threads) so far.
double processSeconds()
{
    timespec t{};
    // This clock adds up the time of all threads, so it can advance faster than the wall clock.
    // The nginx processes are not part of it.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Seconds for `count` exchanges of the request on one keep-alive connection; -1 when an answer was not 200.
// *cpu: the processor seconds the process spent meanwhile.
double timeExchanges(quint16 port, const std::string& request, int count, double* cpu = nullptr)
{
    // Constructed before either clock is read, so that setting it up is not counted as part of the
    // exchanges.
    benchhttp::Connection connection(port);
    const double cpuStart = processSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        // One bad status discards the whole series, because a time over fewer exchanges could not
        // be compared. *cpu is left untouched then, so callers initialise it themselves.
        if (connection.exchange(request) != 200)
            return -1;
    }
    if (cpu)
        *cpu = processSeconds() - cpuStart;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Seeds the database, starts the server on a thread of its own, measures throughput and then the
// poll cost, and shuts down in order. Setup errors return 1; a missed target or a failed poll is
// only printed and the result is still 0.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Declared ahead of the config, the server and the nginx front, so the directory is removed
    // only after they are destroyed.
    QTemporaryDir dir;
    // A variable that is set but is not a number yields 0, not the default of 1024.
    const qint64 megabytes = qEnvironmentVariableIsSet("ZULVAS_BENCH_DOWNLOAD_MB")
                                 ? qEnvironmentVariableIntValue("ZULVAS_BENCH_DOWNLOAD_MB")
                                 : 1024;
    // The product is computed in 64 bits because `megabytes` is qint64; 4096 MiB would already
    // overflow an int.
    const qint64 size = megabytes * 1024 * 1024;
    // This one directory is both the archive root and what the front is given for its static
    // files, so the reference and the measured route read the same copy.bin.
    const QString files = dir.path() + QStringLiteral("/files");
    QDir().mkpath(files);
    const QString copy = files + QStringLiteral("/copy.bin");
    if (!writeFile(copy, size)) {
        std::printf("could not write %lld bytes under %s\n", size, qPrintable(dir.path()));
        return 1;
    }

    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    // The session below is issued with this same config that the routes are registered with, so
    // the pepper has to be set before both.
    config.auth.sessionPepper = QByteArrayLiteral("bench-session-pepper");
    config.archive.rootDir = files;
    config.crypto.enabled = true;
    config.crypto.bulkProvider = QStringLiteral("openssl");
    config.crypto.masterKeyPath = dir.path() + QStringLiteral("/keys/master.json");
    config.storage.controlStatePath = dir.path() + QStringLiteral("/state/control.json");
    QString err;
    std::string bearer;
    {
        // Both handles live only in this block: seeding is finished and they are gone before the
        // server starts.
        VyrnDb init(config);
        if (!benchInitFreshSchema(init))
            return 1;
        VyrnDb db(config);
        if (!db.open(&err)) {
            std::printf("database: %s\n", qPrintable(err));
            return 1;
        }
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const QString corp = config.tenant.corpId;
        // The rows go in so that each one referred to exists first: corp, user, content object,
        // artifact, archive record. The record points to artifact 1, and its root plus relative
        // path name the same file as the artifact's external_path. 'A1' is the id at the end of
        // the download URL.
        if (!execAll(db.database(),
                     {{QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                                      "VALUES(1, ?, 'b', 0, ?, ?)"),
                       {corp, now, now}},
                      {QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, role, status, "
                                      "created_at, updated_at) VALUES(1, ?, 1, 'bench-user', 'user', 0, ?, ?)"),
                       {corp, now, now}},
                      {QStringLiteral("INSERT INTO content_object(id, object_id, corp_id, tenant_id, logical_size, "
                                      "origin_kind, origin_key, created_at, updated_at) "
                                      "VALUES(1, 'obj', ?, 1, ?, 'archive', 'k', ?, ?)"),
                       {corp, size, now, now}},
                      {QStringLiteral("INSERT INTO content_artifact(id, artifact_id, content_object_id, corp_id, "
                                      "tenant_id, artifact_type, external_path, state, created_at, updated_at) "
                                      "VALUES(1, 'archive:A1', 1, ?, 1, 'archive', ?, 'durable', ?, ?)"),
                       {corp, copy, now, now}},
                      {QStringLiteral("INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_id, "
                                      "file_id, file_name, file_size, src_node, src_user, dst_user, archive_root, "
                                      "archive_rel_path, archive_artifact_id, status, created_at, updated_at) "
                                      "VALUES('A1', ?, 1, 'T', 'F', 'copy.bin', ?, 'bench', 'bench-user', 'x', ?, "
                                      "'copy.bin', 1, 'success', ?, ?)"),
                       {corp, size, files, now, now}}},
                     &err)) {
            std::printf("seed: %s\n", qPrintable(err));
            return 1;
        }
        // Filled in by hand to match the app_user row above, so a session can be issued directly
        // without a login request.
        AuthUser user;
        user.userId = 1;
        user.tenantId = 1;
        user.corpId = corp;
        user.username = QStringLiteral("bench-user");
        VyrnIssuedSession session;
        if (!VyrnAuth(config, db.database()).issueSession(user, &session, &err)) {
            std::printf("session: %s\n", qPrintable(err));
            return 1;
        }
        // A complete header line with its own CRLF, so it can be put into a raw request as it is.
        bearer = "Authorization: Bearer " + session.token.toStdString() + "\r\n";
        if (!prepareEncryptedFile(config, db.database(), dir.path(), &err)) {
            std::printf("encrypted file: %s\n", qPrintable(err));
            return 1;
        }
    }

    zhttp::HttpApp server;
    // The registration calls below receive only the config, so the app they add routes to has to
    // be set beforehand.
    vyrnDrogonSetHttpApp(&server);
    registerVyrnDrogonHealthStaticErrorRoutes(config);
    registerVyrnDrogonDownloadRoutes(config);
    server.setThreadNum(4);
    const quint16 serverPort = benchhttp::freePort();
    if (!server.addListener(QStringLiteral("127.0.0.1"), serverPort, &err)) {
        std::printf("listen: %s\n", qPrintable(err));
        return 1;
    }
    // run() blocks, hence the separate thread. It holds `server` by reference, and destroying a
    // joinable std::thread ends the program, so there must be no return between here and the join.
    std::thread serving([&server] { server.run(); });
    // A fixed wait for the listener to come up before the first client connects; nothing here
    // signals that it is ready.
    QThread::msleep(200);

    const std::string archive = "/api/v2/files/archive-records/download/A1";
    std::printf("file: %lld MiB\n", megabytes);
    // Needs no nginx, so it is measured before the front is started and is available even when
    // that fails.
    const double direct = benchhttp::medianMBps(serverPort, archive, bearer, size);

    double viaFront = 0;
    double staticRef = 0;
    benchhttp::NginxFront front;
    // If the front does not start, both figures stay 0 and the check on `staticRef` below skips
    // the ratios, which also avoids a division by zero.
    if (front.start(dir.path(), files, serverPort)) {
        staticRef = benchhttp::medianMBps(front.port(), "/static/copy.bin", {}, size);
        viaFront = benchhttp::medianMBps(front.port(), archive, bearer, size);
    }

    std::printf("nginx static        %8.0f MB/s\n", staticRef);
    std::printf("server via nginx    %8.0f MB/s\n", viaFront);
    std::printf("server direct       %8.0f MB/s\n", direct);
    if (staticRef > 0) {
        // For example, 1300 MB/s through the front against 2000 MB/s static gives 0.65, which
        // meets the target.
        std::printf("ratio via nginx / nginx static: %.2f (target >= 0.6)\n", viaFront / staticRef);
        std::printf("ratio direct / nginx static:    %.2f (for information)\n", direct / staticRef);
    }

    const std::string pollBody = R"({"taskId":"T-P","fileId":"F1"})";
    // Content-Length is taken from the body (30 bytes here). On a keep-alive connection a wrong
    // length would make the server wait for more or read the next request from the wrong place.
    const std::string poll = "POST /api/v2/file-access/task-download/state HTTP/1.1\r\nHost: b\r\n" + bearer +
                             "Content-Type: application/json\r\nContent-Length: " + std::to_string(pollBody.size()) +
                             "\r\n\r\n" + pollBody;
    const std::string health = "GET /health HTTP/1.1\r\nHost: b\r\n\r\n";
    timeExchanges(serverPort, poll, 20);  // warm the connections and statements
    timeExchanges(serverPort, health, 20);
    std::vector<double> ratios;
    std::vector<double> cpuRatios;
    // Polls and health requests alternate within each round, so a change in machine load tends to
    // affect both sides of a ratio.
    for (int run = 0; run < 3; ++run) {
        double pollCpu = 0;
        double healthCpu = 0;
        const double polls = timeExchanges(serverPort, poll, 200, &pollCpu);
        const double healths = timeExchanges(serverPort, health, 200, &healthCpu);
        // Catches the -1 of a failed series. Leaving the loop keeps the vectors short of three
        // entries, so no median is printed below.
        if (polls <= 0 || healths <= 0) {
            std::printf("poll cost: a request failed\n");
            break;
        }
        std::printf("200 ready polls %.1f ms (%.1f ms processor), 200 health %.1f ms (%.1f ms processor)\n",
                    polls * 1e3, pollCpu * 1e3, healths * 1e3, healthCpu * 1e3);
        // Health time over poll time, so higher is better: 10 ms against 40 ms gives 0.25, a poll
        // costing four health requests.
        ratios.push_back(healths / polls);
        cpuRatios.push_back(pollCpu > 0 ? healthCpu / pollCpu : 0);
    }
    // With three sorted values, index 1 is the median. The two lists are sorted separately, so the
    // printed medians may come from different rounds.
    if (ratios.size() == 3) {
        std::sort(ratios.begin(), ratios.end());
        std::sort(cpuRatios.begin(), cpuRatios.end());
        std::printf("ratio health / ready poll: %.2f (target >= 0.2)\n", ratios[1]);
        std::printf("ratio in processor time:   %.2f (for information; varies less with the load)\n", cpuRatios[1]);
    }

    // The order matters: stop() lets run() return, join() waits for that, and only then is the
    // global pointer cleared, before `server` is destroyed at the end of main. This thread's
    // database connections are released while the temporary directory still exists.
    server.stop();
    serving.join();
    vyrnDrogonSetHttpApp(nullptr);
    VyrnDb::releaseThreadConnections();
    return 0;
}

// A 256 MiB task file delivered by one pass of the object-storage worker as 32 parts of 8 MiB to the TLS fake store
// (no pacing), against one raw PUT of the same file through QNetworkAccessManager to the same store in the same run.
// The store runs in a child process (this binary with --store), so the growth of this process's peak RSS is the
// client's own. The delivery is timed from the start of the pass to the store's receipt of the completion (the
// file hashed once before the upload and each part once more, 32 part requests); its read-back verification comes
// after and is printed apart. Prints MB/s of both, the ratio raw/multipart (target >= 0.6) and the peak RSS growth
// during the pass (target <= 2 x part size). Fails when the delivery does not succeed.
#include "app/vyrn_service_hooks.h"
#include "bench_schema.h"
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "objstore/vyrn_object_storage.h"
#include "objstore/vyrn_object_storage_endpoint.h"
#include "objstore/vyrn_object_storage_recipient.h"
#include "storage/vyrn_content_ledger.h"
#include "support/fake_s3_server.h"
#include "support/org_support.h"
#include "support/tls_material.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSqlQuery>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>

namespace
{

// Sends one file to an S3-style store over TLS, once through the application's delivery service
// and twice as a plain PUT, and compares the times. The same program plays both sides: main starts
// itself again as the store, reads the port from the child's output, and later reads there the
// moment the upload was completed. It then builds a database with a recipient, a task and its
// file, has the service create the delivery job and lets one worker pass carry it out. The raw
// PUTs run before and after that pass, and memory is measured around the pass alone.
constexpr qint64 kMiB = 1048576;
// Must be a multiple of kPart, because writeContent writes whole blocks: 268435456 / 8388608 = 32.
constexpr qint64 kSize = 256 * kMiB;
constexpr qint64 kPart = 8 * kMiB;
constexpr char kHost[] = "s3.bench.test";

// On Linux steady_clock reads the system-wide monotonic clock, so a stamp printed by the child can
// be subtracted from one taken in the parent.
qint64 monotonicNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The store: serves until killed; prints its port, then the time it received each multipart completion.
int runStore(const QString& certPath, const QString& keyPath)
{
    QFile cert(certPath);
    QFile key(keyPath);
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly))
        return 1;
    zulvas_test::FakeS3Server server;
    QString err;
    if (!server.start(cert.readAll(), key.readAll(), &err)) {
        std::fprintf(stderr, "fake store: %s\n", qPrintable(err));
        return 1;
    }
    // The POST with uploadId= in its query is the one that completes a multipart upload. Its stamp
    // is taken before store() handles the request, so the store's own work on it is not counted as
    // upload time. server is held by reference, which lasts because exec() runs in this same
    // function.
    server.handler = [&server](const zulvas_test::FakeS3Request& request) {
        if (request.method == "POST" && request.query.contains("uploadId="))
            std::printf("completed %lld\n", static_cast<long long>(monotonicNs()));
        // stdout is a pipe here and would hold the line back until its buffer fills.
        std::fflush(stdout);
        const zulvas_test::FakeS3Reply reply = server.store(request);
        server.requests.clear();  // the request log would hold every body
        return reply;
    };
    // Has to be the first line of output, since the parent looks for a leading port.
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    return QCoreApplication::exec();
}

// field includes the colon, as in VmRSS:. A line with VmRSS: and 51200 kB is cut after the field,
// trimmed and split at the space, which leaves 51200. A result of -1 means that the file could not
// be opened or the field was not found.
qint64 statusKb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Writing 5 to clear_refs makes Linux set the peak, VmHWM, back to the current RSS. Without it the
// peak would still include the raw PUT made before the pass.
bool resetPeakRss()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The plain file, written 8 MiB at a time; *sha gets its digest.
bool writeContent(const QString& path, QString* sha)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray block(kPart, Qt::Uninitialized);
    for (qint64 at = 0; at < kSize; at += kPart) {
        // The byte depends on its offset: 0, 1 and 2 give 0, 131 and 6. The multiplication alone
        // would repeat every 256 bytes and make all parts equal; the division shifts the pattern,
        // so the second part starts with 254 where the first starts with 0.
        for (qint64 i = 0; i < kPart; ++i)
            block[i] = static_cast<char>(((at + i) * 131 + (at + i) / 4099) & 0xff);
        hash.addData(block);
        if (f.write(block) != block.size())
            return false;
    }
    *sha = QString::fromLatin1(hash.result().toHex());
    return true;
}

// Seconds for one PUT of the file to the store through QNetworkAccessManager; negative on failure.
double rawPut(const QString& path, quint16 port, const QList<QSslCertificate>& ca)
{
    QFile body(path);
    if (!body.open(QIODevice::ReadOnly))
        return -1;
    // A new manager for each call means a new connection, so each figure includes a TCP and a TLS
    // handshake.
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("https://127.0.0.1:%1/exchange/raw/object").arg(port)));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(ca);
    request.setSslConfiguration(tls);
    // The URL holds an address, but the certificate is issued for kHost; without this name the TLS
    // check would fail.
    request.setPeerVerifyName(QString::fromLatin1(kHost));
    request.setRawHeader("Host", QByteArray(kHost) + ':' + QByteArray::number(port));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Makes Qt read the body from the file as it sends, instead of buffering it in memory first.
    // Qt then needs the content length set below, which has to equal the size of the file.
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    request.setHeader(QNetworkRequest::ContentLengthHeader, kSize);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    const auto t0 = std::chrono::steady_clock::now();
    QNetworkReply* reply = manager.put(request, &body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Stays 0 when no HTTP answer arrived, for example after a failed handshake, so that case
    // takes the failure branch too.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The reply is deleted when control returns to an event loop, so errorString() below may still
    // use it.
    reply->deleteLater();
    if (status != 200) {
        std::printf("raw PUT failed: status %d, %s\n", status, qPrintable(reply->errorString()));
        return -1;
    }
    return s;
}

bool run(QSqlDatabase db, const QString& sql, const QVariantList& values = {})
{
    QString err;
    zulvas_test::orgExec(db, sql, values, &err);
    if (err.isEmpty())
        return true;
    std::printf("sql failed: %s\n%s\n", qPrintable(err), qPrintable(sql));
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 4 && qstrcmp(argv[1], "--store") == 0)
        return runStore(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    // The delivery reads the file's plain content through the task road, as on the server, which installs it at
    // start-up.
    installVyrnServiceHooks();
    QTemporaryDir dir;
    const zulvas_test::TlsCert ca = zulvas_test::makeTlsCert({QStringLiteral("Bench Root"), {}, {}, true});
    const zulvas_test::TlsCert site = zulvas_test::makeTlsCert(
        {QString::fromLatin1(kHost), {}, {QStringLiteral("DNS:") + QString::fromLatin1(kHost)}}, &ca);
    const QString caPath = dir.filePath(QStringLiteral("ca.pem"));
    const QString certPath = dir.filePath(QStringLiteral("site.pem"));
    const QString keyPath = dir.filePath(QStringLiteral("site.key"));
    if (!writeFile(caPath, ca.certPem) || !writeFile(certPath, site.certPem) || !writeFile(keyPath, site.keyPem))
        return 1;

    QProcess store;
    store.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--store"), certPath, keyPath});
    QByteArray storeOut;
    // Output can arrive in pieces, so this collects until a full line is there. It gives up when
    // 20 seconds pass without output or the child exits.
    while (!storeOut.contains('\n') && store.waitForReadyRead(20000))
        storeOut += store.readAllStandardOutput();
    if (!storeOut.startsWith("port ")) {
        std::printf("store did not start: %s\n", store.readAllStandardError().constData());
        return 1;
    }
    const quint16 port = storeOut.mid(5, storeOut.indexOf('\n') - 5).toUShort();
    storeOut.clear();
    // One string serves as the allowed origin and as the recipient's endpoint, so the two cannot
    // differ.
    const QString origin = QStringLiteral("https://%1:%2").arg(QString::fromLatin1(kHost)).arg(port);

    VyrnConfig config;
    benchDatabaseConfig(&config, dir.path(), QStringLiteral("single"));
    config.objectStorageRecipients.credentialKeyPath =
        dir.filePath(QStringLiteral("data/bench/secrets/object-storage-recipient.key"));
    config.objectStorageRecipients.allowedEndpointOrigins = {origin};
    config.objectStorageRecipients.allowedPrivateIps = {QStringLiteral("127.0.0.1")};
    config.objectStorageRecipients.trustedCaPath = caPath;
    config.objectStorageRecipients.requestTimeoutMs = 60000;
    config.objectStorageRecipients.leaseSeconds = 300;
    config.objectStorageRecipients.multipartThresholdBytes = kPart;
    config.objectStorageRecipients.multipartPartBytes = kPart;
    // Answers any name with the loopback address, where the store is reached, and has to be set
    // before the delivery looks up kHost.
    setObjectStorageHostResolverForTesting([](const QString&, QList<QHostAddress>* out) {
        out->append(QHostAddress(QStringLiteral("127.0.0.1")));
        return true;
    });
    VyrnDb handle(config);
    if (!benchInitFreshSchema(handle))
        return 1;
    QString err;
    if (!handle.open(&err)) {
        std::printf("db: %s\n", qPrintable(err));
        return 1;
    }
    QSqlDatabase db = handle.database();
    zulvas_test::OrgSeeder seed(db, QByteArrayLiteral("bench-pepper"));
    const qint64 tenantId = seed.tenant(config.tenant.corpId);
    AuthUser admin;
    admin.userId = seed.user(tenantId, config.tenant.corpId, QStringLiteral("alice"), QStringLiteral("admin"));
    admin.tenantId = tenantId;
    admin.corpId = config.tenant.corpId;
    admin.username = QStringLiteral("alice");
    admin.role = QStringLiteral("admin");
    if (!seed.error().isEmpty()) {
        std::printf("seed: %s\n", qPrintable(seed.error()));
        return 1;
    }

    VyrnObjectStorageService service(config, db);
    int status = 0;
    const QJsonObject created = service.create(
        admin,
        {{QStringLiteral("name"), QStringLiteral("Bench")},
         {QStringLiteral("endpoint"), origin},
         {QStringLiteral("region"), QStringLiteral("us-east-1")},
         {QStringLiteral("bucket"), QStringLiteral("exchange")},
         {QStringLiteral("prefix"), QStringLiteral("out")},
         {QStringLiteral("credentials"), QJsonObject{{QStringLiteral("accessKeyId"), QStringLiteral("AKIDBENCH")},
                                                     {QStringLiteral("secretAccessKey"), QStringLiteral("secret")}}}},
        &err, &status);
    const QString recipientId = created.value(QStringLiteral("recipientId")).toString();
    // The recipient is switched on directly in the table, before loadRecipient reads it for the
    // snapshot.
    if (recipientId.isEmpty() || !run(db, QStringLiteral("UPDATE object_storage_recipient SET enabled=1")))
        return std::printf("recipient: %d %s\n", status, qPrintable(err)), 1;
    VyrnObjectStorageRecipient recipient;
    if (!service.loadRecipient(tenantId, recipientId, &recipient, nullptr, &err))
        return std::printf("recipient: %s\n", qPrintable(err)), 1;
    QJsonObject snapshot = objectStorageEndpointSnapshotJson(recipient);
    snapshot.insert(QStringLiteral("multipartThresholdBytes"), static_cast<double>(kPart));
    snapshot.insert(QStringLiteral("multipartPartBytes"), static_cast<double>(kPart));

    const QString path =
        taskFinalPath(config, config.nodeId, tenantKey(tenantId), QStringLiteral("T-BENCH"), QStringLiteral("F-1"));
    QString sha;
    if (!writeContent(path, &sha))
        return std::printf("cannot write %s\n", qPrintable(path)), 1;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The three rows hang together through fixed keys: task 1 owns file 1, and the scan record
    // names both. Size and digest are the same in the file row and the scan record, and the digest
    // comes from the bytes writeContent produced.
    if (!run(db,
             QStringLiteral("INSERT INTO task(id, task_id, local_node, src_node, corp_id, tenant_id, creator_user_id, "
                            "src_user, dst_type, stage, status, approval_status, object_storage_recipient_id, "
                            "object_storage_recipient_version, object_storage_recipient_snapshot_json, created_at, "
                            "updated_at) VALUES(1, 'T-BENCH', ?, ?, ?, ?, ?, 'alice', 'object_storage', 'O', 'W', "
                            "'approved', ?, ?, ?, ?, ?)"),
             {config.nodeId, config.nodeId, config.tenant.corpId, tenantId, admin.userId, recipientId,
              recipient.configVersion, QString::fromUtf8(QJsonDocument(snapshot).toJson(QJsonDocument::Compact)), now,
              now}) ||
        !run(db,
             QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, sha256_server, chunk_size, "
                            "chunk_cnt, chunk_fin_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                            "VALUES(1, 1, 'F-1', 'big.bin', ?, ?, 4096, 1, 1, X'01', 'O', 'F', ?, ?)"),
             {kSize, sha, now, now}) ||
        !run(db,
             QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                            "file_pk, file_size, sha256, status, engine_version, signature_version, "
                            "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                            "VALUES(?, ?, 'task_file', '1', 1, 1, ?, ?, 'clean', 'e1', 's1', ?, ?, ?, ?)"),
             {config.tenant.corpId, tenantId, kSize, sha, now, now, now, now}))
        return 1;
    // The content is registered first. The job is then created inside a write transaction that
    // this code opens and has to commit itself.
    if (!VyrnContentLedgerService(config, db).registerTaskFileContent(1, 1, &err) ||
        !beginImmediateTransaction(db, &err, QStringLiteral("bench"), 3) ||
        !service.createObjectStorageDelivery(1, &err) || !db.commit())
        return std::printf("delivery job: %s\n", qPrintable(err)), 1;

    QList<QSslCertificate> caList = QSslCertificate::fromData(ca.certPem);
    const double rawFirst = rawPut(path, port, caList);
    if (rawFirst < 0)
        return 1;

    if (!resetPeakRss())
        std::printf("peak RSS cannot be reset; the growth below includes earlier peaks\n");
    // Current RSS taken as the baseline. The growth printed at the end is the peak after the pass
    // minus this value, so it also covers memory that was freed again during the pass.
    const qint64 rssBefore = statusKb("VmRSS:");
    const qint64 t0 = monotonicNs();
    const int processed = service.runOnce(QStringLiteral("bench"), 1, &err);
    const qint64 t1 = monotonicNs();
    const qint64 peakKb = statusKb("VmHWM:");
    QSqlQuery q(db);
    // COALESCE is needed because joining text with a NULL error code gives NULL. A job without an
    // error code yields its status and a trailing space, which the trim removes.
    q.exec(QStringLiteral("SELECT status || ' ' || COALESCE(error_code,'') FROM object_delivery_job"));
    const QString outcome = q.next() ? q.value(0).toString().trimmed() : QString();
    q.finish();
    if (processed != 1 || outcome != QLatin1String("succeeded")) {
        std::printf("delivery failed: %d %s %s\n", processed, qPrintable(outcome), qPrintable(err));
        return 1;
    }
    // The answer may already have been read while the pass ran its event loops.
    storeOut += store.readAllStandardOutput();
    while (!storeOut.contains("completed ") && store.waitForReadyRead(5000))
        storeOut += store.readAllStandardOutput();
    const int at = storeOut.indexOf("completed ");
    if (at < 0)
        return std::printf("the store saw no completion\n"), 1;
    const qint64 completedAt = storeOut.mid(at + 10, storeOut.indexOf('\n', at) - at - 10).toLongLong();

    const double rawSecond = rawPut(path, port, caList);
    if (rawSecond < 0)
        return 1;
    store.kill();
    store.waitForFinished(5000);

    const double raw = std::min(rawFirst, rawSecond);
    const double multipart = (completedAt - t0) / 1e9;
    // What is left of the pass after the completion request reached the store, including the
    // store's handling of it.
    const double verify = (t1 - completedAt) / 1e9;
    // Megabytes of 1e6 bytes, 268.4 for the file, unlike the MiB used for part sizes and memory.
    const double mb = kSize / 1e6;
    std::printf("raw PUT (QNetworkAccessManager)   %8.1f MB/s (best of 2: %.2f s, %.2f s)\n", mb / raw, rawFirst,
                rawSecond);
    std::printf("delivery up to completion         %8.1f MB/s (%.2f s, %lld parts of %lld MiB)\n", mb / multipart,
                multipart, static_cast<long long>(kSize / kPart), static_cast<long long>(kPart / kMiB));
    std::printf("read-back verification after it   %8.1f MB/s (%.2f s)\n", mb / verify, verify);
    // Both move the same bytes, so the ratio of times is the ratio of speeds turned round: 0.6 s
    // raw against 0.8 s for the delivery gives 0.75.
    std::printf("ratio raw/multipart %.3f (target >= 0.6)\n", raw / multipart);
    // The kernel reports kB of 1024 bytes, so dividing by 1024 gives MiB. The target is two parts
    // of 8 MiB, 16 MiB.
    std::printf("peak RSS growth during the pass %.1f MiB (target <= %lld MiB)\n", (peakKb - rssBefore) / 1024.0,
                static_cast<long long>(2 * kPart / kMiB));
    // The targets are printed but not enforced: a missed one still ends with 0.
    return 0;
}

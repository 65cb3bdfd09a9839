// The peer chunk decision on the real server's node listener: the server (zulvas-drogon, node "node-test",
// mutual-TLS mode, configuration peer source) holds a send task to node-b with its chunks on disk, and one
// keep-alive mutual-TLS client (Python http.client from 127.0.0.1 with the node's own certificate, as the front
// proxy's sub-request arrives) asks N times for the decision on a chunk pull of node-b (node authentication,
// storage admission, task and file, scan evidence, chunk file, rate lease: a grant, 204). Reference on the same
// listener and connection, in the same run: N × GET /health. The two alternate for --rounds rounds; printed per
// round: req/s and p99 of both and ratio = decision rate / health rate; then the median ratio. Target >= 0.25.
// --requests N (default 2000), --rounds R (default 5).
#include "core/vyrn_config.h"
#include "core/vyrn_http_reply.h"
#include "db/vyrn_db.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_pki.h"
#include "support/test_sql.h"
#include "task/vyrn_file_channel.h"
#include "task/vyrn_task.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

using namespace zulvas_test;

namespace
{

// Builds a throwaway node, starts the real server on it and lets a Python child measure it over
// one kept-open TLS connection. main issues the certificates and writes one config file, which
// database creation, the server and decisionMicros all read. The order is fixed: the schema must
// exist before seed adds its rows, and the rows and the chunk file must be there before the server
// is asked about them. The child prints one JSON array with an element per round, from which main
// works out rates and ratios. Once the server has stopped, decisionMicros repeats the decision in
// this process.
const char kClient[] = R"PY(
import http.client, json, ssl, sys, time
port, cert, key, n, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
decision_headers = json.loads(sys.argv[6])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.load_cert_chain(cert, key)
conn = http.client.HTTPSConnection("127.0.0.2", port, context=ctx, source_address=("127.0.0.1", 0))
def run(path, headers):
    statuses = {}
    times = []
    for _ in range(n):
        t = time.perf_counter()
        conn.request("GET", path, headers=headers)
        r = conn.getresponse()
        r.read()
        times.append(time.perf_counter() - t)
        statuses[r.status] = statuses.get(r.status, 0) + 1
    times.sort()
    return {"seconds": sum(times), "p99": times[min(len(times) - 1, int(len(times) * 0.99))], "statuses": statuses}
run("/health", {})  # warm the connection and both paths
run("/internal/nginx/v1/auth/node-transfer", decision_headers)
out = []
for _ in range(rounds):
    health = run("/health", {})
    decision = run("/internal/nginx/v1/auth/node-transfer", decision_headers)
    out.append({"health": health, "decision": decision})
print(json.dumps(out))
)PY";

bool seed(const QString& dbPath, const QString& dataRoot, qint64* tenantOut)
{
    // Needs the schema that --init-db creates. The identifiers used here (corp-x, T-BENCH, F1,
    // chunk 000000) come back in the X-Original-URI header that main builds, so a change on one
    // side has to be made on the other.
    TestSql conn(dbPath);
    OrgSeeder org(conn.db(), QByteArray("x"));
    const qint64 tenant = org.tenant(QStringLiteral("corp-x"));
    org.user(tenant, QStringLiteral("corp-x"), QStringLiteral("alice"));
    // One check covers both the tenant and the user call above.
    if (!org.error().isEmpty()) {
        std::fprintf(stderr, "seed: %s\n", qPrintable(org.error()));
        return false;
    }
    QString err;
    // The server under test is node-test, so local_node and src_node are both that name and the
    // task is an outgoing one. The destination node-b is the peer that asks for the chunk.
    const qint64 taskPk = insertTestRow(conn.db(), QStringLiteral("task"),
                                        {{"task_id", "T-BENCH"},
                                         {"corp_id", "corp-x"},
                                         {"tenant_id", tenant},
                                         {"local_node", "node-test"},
                                         {"src_node", "node-test"},
                                         {"dst_node", "node-b"},
                                         {"src_user", "alice"},
                                         {"dst_user", "bob"},
                                         {"stage", "X"},
                                         {"status", "W"},
                                         {"created_at", 1},
                                         {"updated_at", 1}},
                                        &err);
    // Skipped when the task insert failed, so err still holds the first error when it is printed
    // below. Size and chunk size are both 1048576, which makes exactly one chunk. The count, the
    // finished count and the bitmap byte 0x01 all have to agree with that.
    const qint64 filePk = taskPk < 1 ? 0
                                     : insertTestRow(conn.db(), QStringLiteral("task_file"),
                                                     {{"task_pk", taskPk},
                                                      {"file_id", "F1"},
                                                      {"name", "a.bin"},
                                                      {"size", 1048576},
                                                      {"chunk_size", 1048576},
                                                      {"chunk_cnt", 1},
                                                      {"chunk_fin_cnt", 1},
                                                      {"chunk_bitmap", QByteArray(1, '\x01')},
                                                      {"stage", "X"},
                                                      {"status", "F"},
                                                      {"created_at", 1},
                                                      {"updated_at", 1}},
                                                     &err);
    if (filePk < 1) {
        std::fprintf(stderr, "seed: %s\n", qPrintable(err));
        return false;
    }
    // The scan row refers to the file twice, as text in target_id and as a number in file_pk, and
    // repeats its size of 1048576. Both keys come from the inserts above, so this has to run last
    // of the three.
    conn.exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                             "file_pk, file_size, sha256, status, engine_version, signature_version, "
                             "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                             "VALUES('corp-x', ?, 'task_file', ?, ?, ?, 1048576, '', 'clean', 'e1', 's1', 1, 1, 1, 1)"),
              {tenant, QString::number(filePk), taskPk, filePk}, &err);
    if (!err.isEmpty()) {
        std::fprintf(stderr, "seed: %s\n", qPrintable(err));
        return false;
    }
    // The path holds the tenant's numeric id, known only after seeding, not its corp id. The file
    // gets the full 1048576 bytes so that the disk matches the task_file row.
    const QString dir = QStringLiteral("%1/task/node-test/tenant-%2/T-BENCH/F1/chunk").arg(dataRoot).arg(tenant);
    if (!QDir().mkpath(dir) || !writeBytes(dir + QStringLiteral("/000000"), QByteArray(1048576, 'x')))
        return false;
    *tenantOut = tenant;
    return true;
}

// The task's part of the decision alone, in this process on the server's database: microseconds per call.
double decisionMicros(const QString& configPath, const QJsonObject& headers, int calls)
{
    // An error from loading the config stops the function before the database is opened. Either
    // failure returns -1, which the caller prints as the time per call.
    QString err;
    const VyrnConfig config = loadConfig(configPath, &err);
    VyrnDb db(config);
    if (!err.isEmpty() || !db.open(&err)) {
        std::fprintf(stderr, "in-process decision: %s\n", qPrintable(err));
        return -1;
    }
    // The same header object that the HTTP client sends is turned into a request here, so both
    // measurements ask about the same chunk. The peer name is passed directly below, without any
    // TLS connection.
    VyrnHttpRequest request;
    request.method = QStringLiteral("GET");
    request.path = QStringLiteral("/internal/nginx/v1/auth/node-transfer");
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it)
        request.headers.insert(it.key().toLatin1(), it.value().toString().toUtf8());
    int refused = 0;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < calls; ++i) {
        // The service is built anew for each call, so its construction is part of the reported
        // time. Any status other than 204 counts as refused, but the time is still returned, so a
        // refusal message means the figure is not the cost of a grant.
        VyrnTaskService service(config, db.database());
        refused += service.authorizeXferChunkGateway(QStringLiteral("node-b"), request).status == 204 ? 0 : 1;
    }
    // Nanoseconds become microseconds and are then divided by the calls: 100 ms for 2000 calls is
    // 1e8 / 1e3 / 2000 = 50 us.
    const double micros = clock.nsecsElapsed() / 1e3 / calls;
    if (refused)
        std::fprintf(stderr, "%d in-process decisions refused\n", refused);
    return micros;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int requests = 2000;
    int rounds = 5;
    // The bound i + 1 < argc guarantees that a matched flag has a value after it. A zero, negative
    // or non-numeric value becomes 1, because the client indexes into its list of times and needs
    // at least one request.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--requests") == 0)
            requests = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    ServerProcess proc;
    TestPki pki(QDir(proc.workDir()).filePath(QStringLiteral("pki")));
    if (!pki.ok() ||
        !pki.issue(QStringLiteral("self"), QStringLiteral("node-test"),
                   {QStringLiteral("DNS:node-test"), QStringLiteral("IP:127.0.0.2")}, TestPki::Key::Ec) ||
        !pki.issue(QStringLiteral("node-b"), QStringLiteral("node-b"), {QStringLiteral("DNS:node-b")},
                   TestPki::Key::Ec)) {
        std::fprintf(stderr, "certificates: %s\n", qPrintable(pki.error()));
        return 1;
    }
    const QString crl = pki.writeCrl(QStringLiteral("ca"), QStringLiteral("crl.pem"));
    QJsonObject config = minimalValidConfig(proc.dataRoot());
    const auto set = [&config](const char* key, const QJsonValue& value) {
        setConfigValue(config, QString::fromLatin1(key), value);
    };
    set("tenant.mode", QStringLiteral("single"));
    set("tenant.corpId", QStringLiteral("corp-x"));
    set("nodeAuth.mode", QStringLiteral("mtls"));
    set("nodeAuth.trustedCaPath", pki.certPath(QStringLiteral("ca")));
    set("nodeAuth.clientCertificatePath", pki.certPath(QStringLiteral("self")));
    set("nodeAuth.clientPrivateKeyPath", pki.keyPath(QStringLiteral("self")));
    set("nodeAuth.clientCrlPath", crl);
    set("nodeAuth.trustedProxyIps", QJsonArray{QStringLiteral("127.0.0.1")});
    set("nodeAuth.allowedPeers", QJsonArray{QStringLiteral("node-b")});
    set("nodeAuth.peerCertificateSubjects", QJsonObject{{"node-b", "CN=node-b"}});
    const QString configPath = writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("config.json")), config);
    // This run creates the database that seed opens next, and it ends before the server proper is
    // started.
    const ProcessResult init = proc.run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
    if (init.exitCode != 0) {
        std::fprintf(stderr, "--init-db failed: %s\n", init.err.constData());
        return 1;
    }
    qint64 tenant = 0;
    if (!seed(config.value("dbPath").toString(), proc.dataRoot(), &tenant))
        return 1;
    // Waiting begins only if the process started. On either failure stop() supplies the server's
    // error output for the message.
    if (!proc.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                     QStringLiteral("--port"), QString::number(proc.port())}) ||
        !proc.waitForListening()) {
        std::fprintf(stderr, "server did not start: %s\n", proc.stop().err.constData());
        return 1;
    }
    // These headers stand for what a front proxy passes on about node-b, since the TLS client
    // itself presents the node's own certificate. The owner pid is that of this benchmark, which
    // outlives the client and the server and so is still running when decisionMicros reuses the
    // headers.
    const QJsonObject headers{{"X-Original-URI", "/file-channel/v1/node-transfer/corp-x/T-BENCH/F1/chunk/000000"},
                              {"X-Original-Method", "GET"},
                              {"X-Vyr-Storage-Admission", "v1"},
                              {"X-Vyr-Rate-Limit-Owner-Pid", QString::number(qint64(::getpid()))},
                              {"X-Vyr-Node-Client-Verify", "SUCCESS"},
                              {"X-Vyr-Node-Client-Subject", "CN=node-b"},
                              {"X-Vyr-Node-Client-Fingerprint", pki.sha1(QStringLiteral("node-b"))}};
    QProcess python;
    // With -c, Python puts the program's own arguments from sys.argv[1] on, so this order has to
    // match the unpacking at the top of kClient.
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), QString::fromLatin1(kClient), QString::number(proc.port()),
                  pki.certPath(QStringLiteral("self")), pki.keyPath(QStringLiteral("self")), QString::number(requests),
                  QString::number(rounds), QString::fromUtf8(QJsonDocument(headers).toJson(QJsonDocument::Compact))});
    // The limit is 30 minutes for all rounds together. A Python exception ends the child with a
    // nonzero code, and its traceback is then printed from standard error.
    if (!python.waitForFinished(1800000) || python.exitCode() != 0) {
        std::fprintf(stderr, "client failed: %s\n", python.readAllStandardError().constData());
        return 1;
    }
    const QJsonArray out = QJsonDocument::fromJson(python.readAllStandardOutput()).array();
    std::vector<double> ratios;
    // The ratio takes no account of the status codes, so this text is how a reader tells grants
    // from refusals: 2000 grants show as {"204":2000}.
    const auto statuses = [](const QJsonObject& run) {
        return QJsonDocument(run.value("statuses").toObject()).toJson(QJsonDocument::Compact);
    };
    for (int i = 0; i < out.size(); ++i) {
        const QJsonObject health = out.at(i).toObject().value("health").toObject();
        const QJsonObject decision = out.at(i).toObject().value("decision").toObject();
        // The seconds are the sum of the single request times, without the client's work between
        // requests. For 2000 requests, 0.5 s gives 4000 req/s and 1.6 s gives 1250 req/s, a ratio
        // of 0.31.
        const double healthRate = requests / health.value("seconds").toDouble();
        const double decisionRate = requests / decision.value("seconds").toDouble();
        ratios.push_back(decisionRate / healthRate);
        std::printf("round %d: GET /health %.0f req/s p99 %.2f ms %s, peer chunk decision %.0f req/s p99 %.2f ms %s, "
                    "ratio %.2f\n",
                    i + 1, healthRate, health.value("p99").toDouble() * 1e3, statuses(health).constData(), decisionRate,
                    decision.value("p99").toDouble() * 1e3, statuses(decision).constData(), ratios.back());
    }
    // The server is stopped first, so it does not compete with the in-process calls for the
    // processor or the database.
    proc.stop();
    std::printf("the task's decision alone, in process: %.1f us per call\n",
                decisionMicros(configPath, headers, std::min(requests, 2000)));
    // Output that is not a JSON array parses to an empty one, which leaves no ratios; without this
    // check the median below would read past the end.
    if (ratios.empty())
        return 1;
    // With 5 rounds the median is index 2; with an even number it is the upper of the two middle
    // values. The exit code stays 0 even if the target is missed.
    std::sort(ratios.begin(), ratios.end());
    std::printf("peer chunk decisions against /health on the node listener: median ratio %.2f over %zu rounds "
                "(target >= 0.25)\n",
                ratios[ratios.size() / 2], ratios.size());
    return 0;
}

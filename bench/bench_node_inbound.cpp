// Inbound node authentication through the real front: the server (zulvas-drogon, node "node-test", mutual-TLS
// mode) behind an nginx node front, and one keep-alive mutual-TLS client (Python http.client with node-a's
// certificate) sending N node-internal requests that each get the full authentication, then the route's answer.
// Reference on the same front and connection, in the same run: N requests to `location = /_bench_node_ping`
// (nginx answers 204 itself). Printed per peer source: req/s of both and ratio = node route / reference. Targets:
// >= 0.3 with the configuration source, >= 0.25 with a managed peer state file of 1,000 peers (about 300 KB, parsed
// once and kept while the file is unchanged). --requests N (default 2000); --decision-only prints the in-process line
// alone.
#include "core/vyrn_config.h"
#include "support/node_front.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_pki.h"
#include "xfer/vyrn_file_cache.h"
#include "xfer/vyrn_node_auth.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <cstring>

using namespace zulvas_test;

namespace {

const char kClient[] = R"PY(
import http.client, ssl, sys, time, json
port, cert, key, n = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.load_cert_chain(cert, key)
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
body = json.dumps({"corpId": "corp-unknown", "keyword": "x"})
def run(method, path, payload):
    statuses = {}
    t = time.perf_counter()
    for _ in range(n):
        conn.request(method, path, body=payload, headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        statuses[r.status] = statuses.get(r.status, 0) + 1
    return time.perf_counter() - t, statuses
run("GET", "/_bench_node_ping", None)  # warm the connection
ref, ref_statuses = run("GET", "/_bench_node_ping", None)
health, health_statuses = run("GET", "/health", None)
node, node_statuses = run("POST", "/api/v2/nodes-routing/node-directory/search", body)
print(json.dumps({"reference": ref, "node": node, "health": health, "referenceStatuses": ref_statuses,
                  "nodeStatuses": node_statuses, "healthStatuses": health_statuses}))
)PY";

bool writeManagedState(const QString& path, const TestPki& pki, int peers)
{
    QJsonArray list;
    for (int i = 0; i < peers - 1; ++i) {
        const QByteArray id = "filler-node-" + QByteArray::number(i);
        list.append(QJsonObject{
            {"nodeId", QString::fromLatin1(id)},
            {"subject", QStringLiteral("CN=") + QString::fromLatin1(id)},
            {"fingerprintSha1", QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha1).toHex())},
            {"fingerprintSha256",
             QString::fromLatin1(QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex())},
            {"transitionRole", "current"}});
    }
    list.append(QJsonObject{{"nodeId", "node-a"},
                            {"subject", "CN=node-a"},
                            {"fingerprintSha1", pki.sha1(QStringLiteral("node-a"))},
                            {"fingerprintSha256", pki.sha256(QStringLiteral("node-a"))},
                            {"transitionRole", "current"}});
    QFile file(path);
    return file.open(QIODevice::WriteOnly) &&
           file.write(QJsonDocument(QJsonObject{{"schema", 1}, {"updatedAt", 1700000000}, {"peers", list}}).toJson()) > 0;
}

// One server and front for one peer source; prints its line. False on a set-up failure.
bool runSource(const TestPki& pki, bool managed, int requests)
{
    ServerProcess proc;
    QJsonObject config = minimalValidConfig(proc.dataRoot());
    const auto set = [&config](const char* key, const QJsonValue& value) {
        setConfigValue(config, QString::fromLatin1(key), value);
    };
    const QString crl = QDir(proc.workDir()).filePath(QStringLiteral("crl.pem"));
    QFile::copy(pki.dir() + QStringLiteral("/crl.pem"), crl);
    set("nodeAuth.mode", QStringLiteral("mtls"));
    set("nodeAuth.trustedCaPath", pki.certPath(QStringLiteral("ca")));
    set("nodeAuth.clientCertificatePath", pki.certPath(QStringLiteral("self")));
    set("nodeAuth.clientPrivateKeyPath", pki.keyPath(QStringLiteral("self")));
    set("nodeAuth.clientCrlPath", crl);
    set("nodeAuth.trustedProxyIps", QJsonArray{QStringLiteral("127.0.0.1")});
    set("nodeAuth.allowedPeers", QJsonArray{QStringLiteral("node-a")});
    set("nodeAuth.peerCertificateSubjects", QJsonObject{{"node-a", "CN=node-a"}});
    if (managed) {
        const QString state = QDir(proc.workDir()).filePath(QStringLiteral("peer-state.json"));
        const QString stub = QDir(proc.workDir()).filePath(QStringLiteral("stub"));
        QFile(stub).open(QIODevice::WriteOnly);
        if (!writeManagedState(state, pki, 1000))
            return false;
        std::printf("managed state file: %lld bytes\n", static_cast<long long>(QFile(state).size()));
        set("nodeAuth.peerAuthorizationSource", QStringLiteral("managedState"));
        set("nodeAuth.peerStatePath", state);
        for (const char* key : {"nodeAuth.localCaPath", "nodeAuth.localCrlPath", "nodeAuth.identityBundlePath",
                                "nodeAuth.applyProgram"})
            set(key, stub);
    }
    const QString configPath = writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("config.json")), config);
    const ProcessResult init = proc.run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
    if (init.exitCode != 0) {
        std::fprintf(stderr, "--init-db failed: %s\n", init.err.constData());
        return false;
    }
    if (!proc.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                     QStringLiteral("--port"), QString::number(proc.port())}) ||
        !proc.waitForListening()) {
        std::fprintf(stderr, "server did not start: %s\n", proc.stop().err.constData());
        return false;
    }
    NodeFrontProxy front;
    if (!front.start(proc.port(), pki.certPath(QStringLiteral("ca")), pki.certPath(QStringLiteral("self")),
                     pki.keyPath(QStringLiteral("self")))) {
        std::fprintf(stderr, "front: %s\n", qPrintable(front.error()));
        return false;
    }
    if (managed)
        QThread::msleep(kVyrnFileQuietNsec / 1'000'000 + 200);  // as above
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), QString::fromLatin1(kClient), QString::number(front.port()),
                  pki.certPath(QStringLiteral("node-a")), pki.keyPath(QStringLiteral("node-a")),
                  QString::number(requests)});
    if (!python.waitForFinished(600000) || python.exitCode() != 0) {
        std::fprintf(stderr, "client failed: %s\n", python.readAllStandardError().constData());
        return false;
    }
    const QJsonObject r = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    const double reference = r.value("reference").toDouble();
    const double node = r.value("node").toDouble();
    const double health = r.value("health").toDouble();
    std::printf("%s: reference %.0f req/s %s, node route %.0f req/s %s, ratio %.2f\n",
                managed ? "managed state (1000 peers)" : "configuration source", requests / reference,
                QJsonDocument(r.value("referenceStatuses").toObject()).toJson(QJsonDocument::Compact).constData(),
                requests / node,
                QJsonDocument(r.value("nodeStatuses").toObject()).toJson(QJsonDocument::Compact).constData(),
                reference / node);
    std::printf("  breakdown: the server's /health behind the same front %.0f req/s %s (node route / health %.2f)\n",
                requests / health,
                QJsonDocument(r.value("healthStatuses").toObject()).toJson(QJsonDocument::Compact).constData(),
                health / node);
    proc.stop();
    return true;
}

// The decision alone, in this process: microseconds per authenticateNodeRequest.
double decisionMicros(const TestPki& pki, const QString& statePath, bool managed, int calls)
{
    NodeAuthConfig nodeAuth;
    nodeAuth.mode = QStringLiteral("mtls");
    nodeAuth.trustedCaPath = pki.certPath(QStringLiteral("ca"));
    nodeAuth.clientCertificatePath = pki.certPath(QStringLiteral("self"));
    nodeAuth.trustedProxyIps = {QStringLiteral("127.0.0.1")};
    nodeAuth.allowedPeers = {QStringLiteral("node-a")};
    nodeAuth.peerCertificateSubjects = {{QStringLiteral("node-a"), QStringLiteral("CN=node-a")}};
    if (managed) {
        nodeAuth.peerAuthorizationSource = QStringLiteral("managedState");
        nodeAuth.peerStatePath = statePath;
    }
    VyrnNodeClientIdentity identity;
    identity.subject = QStringLiteral("CN=node-a");
    identity.verify = QStringLiteral("SUCCESS");
    identity.fingerprint = pki.sha1(QStringLiteral("node-a"));
    identity.tlsPeerFingerprint = pki.sha256(QStringLiteral("self"));
    identity.peerAddress = QHostAddress(QStringLiteral("127.0.0.1"));
    identity.certificate = pki.certPem(QStringLiteral("node-a")).toPercentEncoding();
    authenticateNodeRequest(nodeAuth, identity);  // the first call reads the files
    QElapsedTimer clock;
    clock.start();
    int refused = 0;
    for (int i = 0; i < calls; ++i)
        refused += authenticateNodeRequest(nodeAuth, identity).peerNodeId.isEmpty() ? 1 : 0;
    const double micros = clock.nsecsElapsed() / 1e3 / calls;
    if (refused)
        std::fprintf(stderr, "%d decisions refused\n", refused);
    return micros;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int requests = 2000;
    bool decisionOnly = false;  // --decision-only: the in-process line alone (for profiling)
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc)
            requests = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--decision-only") == 0)
            decisionOnly = true;
    }
    QTemporaryDir dir;
    TestPki pki(dir.path() + QStringLiteral("/pki"));
    if (!pki.ok() ||
        !pki.issue(QStringLiteral("self"), QStringLiteral("node-test"),
                   {QStringLiteral("DNS:node-test"), QStringLiteral("IP:127.0.0.1")}, TestPki::Key::Ec) ||
        !pki.issue(QStringLiteral("node-a"), QStringLiteral("node-a"), {QStringLiteral("DNS:node-a")},
                   TestPki::Key::Ec) ||
        pki.writeCrl(QStringLiteral("ca"), QStringLiteral("crl.pem")).isEmpty()) {
        std::fprintf(stderr, "certificates: %s\n", qPrintable(pki.error()));
        return 1;
    }
    if (NodeFrontProxy::binary().isEmpty()) {
        std::fprintf(stderr, "nginx is not installed\n");
        return 1;
    }
    const QString statePath = dir.path() + QStringLiteral("/peer-state.json");
    if (!writeManagedState(statePath, pki, 1000))
        return 1;
    // A file written a moment ago is read again at every request until it has been quiet for a while; a deployed
    // state file changes far less often than that.
    QThread::msleep(kVyrnFileQuietNsec / 1'000'000 + 200);
    std::printf("decision in process: configuration source %.1f us, managed state (1000 peers) %.1f us per request\n",
                decisionMicros(pki, statePath, false, 2000), decisionMicros(pki, statePath, true, 2000));
    if (decisionOnly)
        return 0;
    const bool ok = runSource(pki, false, requests) && runSource(pki, true, requests);
    return ok ? 0 : 1;
}

// Inbound node authentication through the real front: the server (zulvas-drogon, node "node-test", mutual-TLS
// mode) behind an nginx node front, and one keep-alive mutual-TLS client (Python http.client with node-a's
// certificate) sending N node-internal requests that each get the full authentication, then the route's answer.
// Reference on the same front and connection, in the same run: N requests to `location = /_bench_node_ping`
// (nginx answers 204 itself). The kinds take turns in blocks on that connection, R rounds of N each; printed per
// peer source: the median req/s of each and ratio = node route / reference (median of the rounds, with their
// range). Targets: >= 0.3 with the configuration source, >= 0.25 with a managed peer state file of 1,000 peers
// (about 300 KB, read at every request). --requests N per kind and round (default 2000); --rounds R (default 5);
// --block B requests per turn (default 100; N runs each kind's round in one go); --decision-only prints the
// in-process line alone.
#include "core/vyrn_config.h"
#include "support/node_front.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_pki.h"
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

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace zulvas_test;

namespace {

// Takes a copy because it sorts. The middle value for an odd count, the mean of the middle two for
// an even one ({1, 2, 3, 4} gives 2.5), and 0 for an empty list.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Run with "python3 -c", so sys.argv[1] is the first argument after the script; the order must
// match the list given to python.start() in runSource(). Warm-up requests are cleared from the
// status counts. With n=2000 and block=100 a round has 20 turns, and (done // block) % 3 picks the
// order of the kinds in each. A last block may be shorter, so each kind still gets exactly n
// requests a round. The only output is one JSON object: a list of seconds per round and the status
// counts for each kind.
const char kClient[] = R"PY(
import http.client, ssl, sys, time, json
port, cert, key, n, rounds = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
server_port, own_cert, own_key, sha1, escaped = int(sys.argv[6]), sys.argv[7], sys.argv[8], sys.argv[9], sys.argv[10]
block = min(n, int(sys.argv[11]))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
ctx.load_cert_chain(cert, key)
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
body = json.dumps({"corpId": "corp-unknown", "keyword": "x"})
statuses = {"reference": {}, "health": {}, "node": {}}
def run(kind, method, path, payload, count=n):
    seen = statuses[kind]
    t = time.perf_counter()
    for _ in range(count):
        conn.request(method, path, body=payload, headers={"Content-Type": "application/json"})
        r = conn.getresponse()
        r.read()
        seen[r.status] = seen.get(r.status, 0) + 1
    return time.perf_counter() - t
calls = {"reference": ("GET", "/_bench_node_ping", None), "health": ("GET", "/health", None),
         "node": ("POST", "/api/v2/nodes-routing/node-directory/search", body)}
for kind in ("reference", "health", "node"):  # warm the connection and every path
    run(kind, *calls[kind], count=min(n, 200))
for seen in statuses.values():
    seen.clear()
times = {"reference": [], "health": [], "node": []}
# Within a round the kinds take turns in blocks, the order turning each block, so a change of the machine's load
# falls on all of them alike; a round's time per kind is the sum of its blocks.
orders = (("reference", "node", "health"), ("node", "health", "reference"), ("health", "reference", "node"))
for i in range(rounds):
    spent = {"reference": 0.0, "health": 0.0, "node": 0.0}
    done = 0
    while done < n:
        count = min(block, n - done)
        for kind in orders[(done // block) % 3]:
            spent[kind] += run(kind, *calls[kind], count=count)
        done += count
    for kind in spent:
        times[kind].append(spent[kind])
# The breakdown: the server's node listener reached straight, as the front reaches it (from 127.0.0.1, with this
# node's own certificate and the headers the front would set for node-a).
direct_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
direct_ctx.check_hostname = False
direct_ctx.verify_mode = ssl.CERT_NONE
direct_ctx.load_cert_chain(own_cert, own_key)
direct = http.client.HTTPSConnection("127.0.0.2", server_port, context=direct_ctx, source_address=("127.0.0.1", 0))
forwarded = {"Content-Type": "application/json", "X-Vyr-Node-Client-Subject": "CN=node-a",
             "X-Vyr-Node-Client-Verify": "SUCCESS", "X-Vyr-Node-Client-Fingerprint": sha1,
             "X-Vyr-Node-Client-Certificate": escaped}
def run_direct(kind, method, path, payload, count=n):
    seen = statuses[kind]
    t = time.perf_counter()
    for _ in range(count):
        direct.request(method, path, body=payload, headers=forwarded)
        r = direct.getresponse()
        r.read()
        seen[r.status] = seen.get(r.status, 0) + 1
    return time.perf_counter() - t
statuses["directHealth"] = {}
statuses["directNode"] = {}
for kind, call in (("directHealth", calls["health"]), ("directNode", calls["node"])):
    run_direct(kind, *call, count=min(n, 200))
    statuses[kind].clear()
    times[kind] = [run_direct(kind, *call) for _ in range(rounds)]
print(json.dumps({"times": times, "statuses": statuses}))
)PY";

// Writes a state file with peers entries: peers - 1 fillers and then the real node-a. With node-a
// last, a search from the front passes all the others first. The fillers' fingerprints are hashes
// of their names, so they have the right form and length but belong to no certificate.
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
    // False when the file cannot be opened or nothing is written. The QFile closes as it leaves
    // scope, so the content is on disk when the caller hands the path on.
    return file.open(QIODevice::WriteOnly) &&
           file.write(QJsonDocument(QJsonObject{{"schema", 1}, {"updatedAt", 1700000000}, {"peers", list}}).toJson()) > 0;
}

// One server and front for one peer source; prints its line. False on a set-up failure.
bool runSource(const TestPki& pki, bool managed, int requests, int rounds, int block)
{
    ServerProcess proc;
    QJsonObject config = minimalValidConfig(proc.dataRoot());
    // Sets one value by its dotted path in the captured config, so the calls have to come before
    // writeConfigJson().
    const auto set = [&config](const char* key, const QJsonValue& value) {
        setConfigValue(config, QString::fromLatin1(key), value);
    };
    // Each run gets its own copy of the revocation list that main() wrote into the PKI directory.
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
    // The managed source replaces only where the peers are looked up; the mutual-TLS settings
    // above apply to both runs.
    if (managed) {
        const QString state = QDir(proc.workDir()).filePath(QStringLiteral("peer-state.json"));
        const QString stub = QDir(proc.workDir()).filePath(QStringLiteral("stub"));
        // Opening for writing creates the empty file, and the temporary QFile closes it at once.
        QFile(stub).open(QIODevice::WriteOnly);
        if (!writeManagedState(state, pki, 1000))
            return false;
        std::printf("managed state file: %lld bytes\n", static_cast<long long>(QFile(state).size()));
        set("nodeAuth.peerAuthorizationSource", QStringLiteral("managedState"));
        set("nodeAuth.peerStatePath", state);
        // These four settings get the path of the empty stub, so each names a file that exists.
        for (const char* key : {"nodeAuth.localCaPath", "nodeAuth.localCrlPath", "nodeAuth.identityBundlePath",
                                "nodeAuth.applyProgram"})
            set(key, stub);
    }
    const QString configPath = writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("config.json")), config);
    // The database is initialised by a separate run of the server that must succeed before the
    // real start, with the same config file.
    const ProcessResult init = proc.run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
    if (init.exitCode != 0) {
        std::fprintf(stderr, "--init-db failed: %s\n", init.err.constData());
        return false;
    }
    // Waits for the port only when the process could be started. On either failure stop() also
    // returns the server's error output, which is then printed.
    if (!proc.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                     QStringLiteral("--port"), QString::number(proc.port())}) ||
        !proc.waitForListening()) {
        std::fprintf(stderr, "server did not start: %s\n", proc.stop().err.constData());
        return false;
    }
    NodeFrontProxy front;
    // Started after the server is listening, so the client's first request already finds a running
    // upstream.
    if (!front.start(proc.port(), pki.certPath(QStringLiteral("ca")), pki.certPath(QStringLiteral("self")),
                     pki.keyPath(QStringLiteral("self")))) {
        std::fprintf(stderr, "front: %s\n", qPrintable(front.error()));
        return false;
    }
    QProcess python;
    // The arguments follow the order in which the script reads sys.argv. The first group describes
    // the front and the client's certificate, the second the direct way to the server: its port,
    // this node's own certificate and key, and node-a's SHA-1 fingerprint and percent-encoded
    // certificate for the forwarded headers. The block size comes last.
    python.start(
        QStringLiteral("python3"),
        {QStringLiteral("-c"), QString::fromLatin1(kClient), QString::number(front.port()),
         pki.certPath(QStringLiteral("node-a")), pki.keyPath(QStringLiteral("node-a")), QString::number(requests),
         QString::number(rounds), QString::number(proc.port()), pki.certPath(QStringLiteral("self")),
         pki.keyPath(QStringLiteral("self")), pki.sha1(QStringLiteral("node-a")),
         QString::fromLatin1(pki.certPem(QStringLiteral("node-a")).toPercentEncoding()), QString::number(block)});
    // The limit is 30 minutes. With the defaults the script sends 50,000 timed requests: 5 rounds
    // of 2,000 for three kinds through the front and for two kinds directly, after 1,000 for
    // warming up. A python3 that cannot be started ends up here as well.
    if (!python.waitForFinished(1800000) || python.exitCode() != 0) {
        std::fprintf(stderr, "client failed: %s\n", python.readAllStandardError().constData());
        return false;
    }
    // Output that is not valid JSON gives empty objects here, then empty lists, and is caught by
    // the size check below.
    const QJsonObject r = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    const QJsonObject times = r.value("times").toObject();
    const QJsonObject statuses = r.value("statuses").toObject();
    // The seconds per round of one kind, in the order of the rounds; an unknown kind gives an
    // empty list.
    const auto list = [&times](const char* kind) {
        std::vector<double> out;
        for (const QJsonValue& v : times.value(QLatin1String(kind)).toArray())
            out.push_back(v.toDouble());
        return out;
    };
    const std::vector<double> reference = list("reference");
    const std::vector<double> node = list("node");
    const std::vector<double> health = list("health");
    // The loop below indexes all three lists by the same round, and min_element needs at least one
    // ratio. Requiring exactly rounds entries, with rounds at least 1 from main(), covers both.
    if (reference.size() != std::size_t(rounds) || node.size() != reference.size() ||
        health.size() != reference.size()) {
        std::fprintf(stderr, "client answered no times\n");
        return false;
    }
    // Each round's ratio compares requests timed back to back; the median of the rounds is the figure.
    std::vector<double> nodeRatios, healthRatios, nodeHealth;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        // Both times cover the same number of requests, so reference time over node time equals
        // node rate over reference rate: 0.5 s against 1.25 s gives 0.40. Above 1 would mean the
        // node route is the faster one.
        nodeRatios.push_back(reference[i] / node[i]);
        healthRatios.push_back(reference[i] / health[i]);
        // What the node route costs compared with another route of the same server, which leaves
        // the front out of the comparison.
        nodeHealth.push_back(health[i] / node[i]);
    }
    // Requests per second from the median round: 2,000 requests in a median of 0.5 s are 4,000
    // req/s.
    const auto rate = [requests](std::vector<double> seconds) { return requests / median(std::move(seconds)); };
    // The answers by HTTP status over all rounds, as in {"204":10000} for 5 rounds of 2,000
    // reference requests. Printed beside each rate, it shows whether the figure was measured on
    // the expected answers. The returned array is a temporary that lives until the end of the
    // printf call, so constData() may be used in its arguments.
    const auto compact = [&statuses](const char* kind) {
        return QJsonDocument(statuses.value(QLatin1String(kind)).toObject()).toJson(QJsonDocument::Compact);
    };
    // The overall figure is the median of the per-round ratios, not the ratio of the two printed
    // rates, so the two can differ a little. The range shows how far the rounds spread.
    std::printf("%s, %d rounds of %d: reference %.0f req/s %s, node route %.0f req/s %s, ratio %.2f (rounds "
                "%.2f-%.2f)\n",
                managed ? "managed state (1000 peers)" : "configuration source", rounds, requests, rate(reference),
                compact("reference").constData(), rate(node), compact("node").constData(), median(nodeRatios),
                *std::min_element(nodeRatios.begin(), nodeRatios.end()),
                *std::max_element(nodeRatios.begin(), nodeRatios.end()));
    std::printf("  breakdown: the server's /health behind the same front %.0f req/s %s, ratio %.2f; node route / "
                "health %.2f\n",
                rate(health), compact("health").constData(), median(healthRatios), median(nodeHealth));
    // These two kinds are timed after all rounds through the front, on a connection of their own
    // and not in turns, so they explain the main figure but enter none of the ratios.
    std::printf("  breakdown: straight to the server's node listener (no front) /health %.0f req/s %s, node route "
                "%.0f req/s %s\n",
                rate(list("directHealth")), compact("directHealth").constData(), rate(list("directNode")),
                compact("directNode").constData());
    proc.stop();
    // True means that the measurement was completed; a ratio below the target does not change it.
    return true;
}

// The decision alone, in this process: microseconds per authenticateNodeRequest.
double decisionMicros(const TestPki& pki, const QString& statePath, bool managed, int calls)
{
    // Filled in directly, with the values that runSource() writes into the config file, so that
    // both measure the same rules.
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
    // An empty peerNodeId means the request was not accepted. Counting these shows when the time
    // measured is that of a refusal and not of a full decision.
    for (int i = 0; i < calls; ++i)
        refused += authenticateNodeRequest(nodeAuth, identity).peerNodeId.isEmpty() ? 1 : 0;
    // Taken before anything is printed. Nanoseconds to microseconds per call: 20,000,000 ns over
    // 2,000 calls are 10 us.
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
    int rounds = 5;
    int block = 100;
    bool decisionOnly = false;  // --decision-only: the in-process line alone (for profiling)
    // An option that needs a number is ignored when it is the last argument. Numbers below 1 and
    // text that is no number become 1: rounds must not be 0 for the ratios, requests is a divisor
    // of the work, and the script divides by the block size.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc)
            requests = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc)
            block = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--decision-only") == 0)
            decisionOnly = true;
    }
    QTemporaryDir dir;
    TestPki pki(dir.path() + QStringLiteral("/pki"));
    // "self" is the certificate of the server under test, with the node name node-test, and
    // "node-a" that of the client. The revocation list is written last and must exist before
    // runSource() copies it. The first step that fails skips the rest.
    if (!pki.ok() ||
        !pki.issue(QStringLiteral("self"), QStringLiteral("node-test"),
                   {QStringLiteral("DNS:node-test"), QStringLiteral("IP:127.0.0.1")}, TestPki::Key::Ec) ||
        !pki.issue(QStringLiteral("node-a"), QStringLiteral("node-a"), {QStringLiteral("DNS:node-a")},
                   TestPki::Key::Ec) ||
        pki.writeCrl(QStringLiteral("ca"), QStringLiteral("crl.pem")).isEmpty()) {
        std::fprintf(stderr, "certificates: %s\n", qPrintable(pki.error()));
        return 1;
    }
    // Checked up front, so that a missing nginx is reported before any measurement starts.
    if (NodeFrontProxy::binary().isEmpty()) {
        std::fprintf(stderr, "nginx is not installed\n");
        return 1;
    }
    // This copy serves only the in-process figure; runSource() writes another one into its
    // server's work directory.
    const QString statePath = dir.path() + QStringLiteral("/peer-state.json");
    if (!writeManagedState(statePath, pki, 1000))
        return 1;
    // The compiler may evaluate the two measurements in either order. That does not matter,
    // because each makes one untimed call first to get its own files read.
    std::printf("decision in process: configuration source %.1f us, managed state (1000 peers) %.1f us per request\n",
                decisionMicros(pki, statePath, false, 2000), decisionMicros(pki, statePath, true, 2000));
    if (decisionOnly)
        return 0;
    // The managed run starts only when the configuration run could be completed, and each has its
    // own server and front. The exit code tells whether both were measured, not whether they met
    // the targets.
    const bool ok = runSource(pki, false, requests, rounds, block) && runSource(pki, true, requests, rounds, block);
    return ok ? 0 : 1;
}

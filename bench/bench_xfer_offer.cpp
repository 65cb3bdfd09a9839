// The cost of offering send tasks to a peer: two real servers (node-a sends, node-b receives behind its nginx
// node front), 20 single-file send tasks of node-a made due together by one SQL update after the approval
// stand-in, timed until node-a's transfer worker has all 20 accepted ("R"). Reference in the same run: 20 sequential
// curl POSTs of equivalent hand-made transfer requests (new task ids) to node-b's front with node-a's certificate.
// Printed: both times and ratio = reference / ours (target >= 0.5). --rounds N (default 3) repeats both and keeps
// the medians.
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
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

using namespace zulvas_test;

namespace
{

// The seeding, the count that ends our timing and the reference loop share this number, so both
// sides are measured over equally many requests.
constexpr int kTasks = 20;
// Goes into the seeded file row and the hand-made request alike, so node-b is offered the same
// file description either way. The bench writes no content for it.
const QString kSha = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// One server with the configuration and database it runs on. The bench opens dbPath itself, next
// to the running server; tenant is the row id that the seeding returned and that later inserts
// need.
struct Node {
    ServerProcess proc;
    QString configPath;
    QString dbPath;
    qint64 tenant = 0;
};

// Returns false in every case, so a bool function can end with "return fail(...)" and main can
// turn it into exit code 1 with "? 0 : 1".
bool fail(const QString& what)
{
    std::fprintf(stderr, "%s\n", qUtf8Printable(what));
    return false;
}

// Takes a node from nothing to listening: configuration, --init-db, tenant and users, then the
// start. The certificates of both nodes must exist before the call, because the configuration
// names this node's files and the peer's fingerprint. A peerFront of 0 leaves out the "peers"
// entry; node-b is prepared that way, since it only receives here and node-a has no front.
bool prepare(Node& n, TestPki& pki, const QString& id, const QString& peer, quint16 peerFront, const QString& crl)
{
    QJsonObject config = minimalValidConfig(n.proc.dataRoot());
    // Keys are dotted paths such as "nodeAuth.mode"; the lambda only spares the conversion from a
    // C string at each call.
    const auto set = [&config](const char* key, const QJsonValue& value) {
        setConfigValue(config, QString::fromLatin1(key), value);
    };
    set("nodeId", id);
    set("tenant.corpId", QStringLiteral("corp-x"));
    set("storage.admissionEnabled", true);
    set("storage.dataStopLineBytes", 1);
    set("storage.systemStopLineBytes", 1);
    set("storage.recoveryHysteresisBytes", 1);
    set("crypto.enabled", false);
    set("xfer.pollIntervalMs", 200);
    set("xfer.retryDelaySec", 1);
    set("nodeAuth.mode", QStringLiteral("mtls"));
    set("nodeAuth.trustedCaPath", pki.certPath(QStringLiteral("ca")));
    set("nodeAuth.clientCertificatePath", pki.certPath(id));
    set("nodeAuth.clientPrivateKeyPath", pki.keyPath(id));
    set("nodeAuth.clientCrlPath", crl);
    set("nodeAuth.trustedProxyIps", QJsonArray{QStringLiteral("127.0.0.1")});
    set("nodeAuth.allowedPeers", QJsonArray{peer});
    set("nodeAuth.peerCertificateSubjects", QJsonObject{{peer, QStringLiteral("CN=") + peer}});
    // The peer is pinned twice, by tlsPeerName and by certificate fingerprint, and both must fit
    // the certificate that main issues under the same id.
    if (peerFront)
        set("peers", QJsonArray{QJsonObject{{"nodeId", peer},
                                            {"apiBase", QStringLiteral("https://127.0.0.1:%1").arg(peerFront)},
                                            {"fileBase", QStringLiteral("https://127.0.0.1:%1").arg(peerFront)},
                                            {"tlsPeerName", peer},
                                            {"certFingerprint", pki.sha256(peer)},
                                            {"enabled", true}}});
    // Read back from the configuration, so the bench seeds and polls the very file the server
    // opens.
    n.dbPath = config.value("dbPath").toString();
    n.configPath = writeConfigJson(QDir(n.proc.workDir()).filePath(QStringLiteral("config.json")), config);
    if (n.configPath.isEmpty())
        return fail(QStringLiteral("cannot write the configuration of ") + id);
    // The tables must exist before the seeding below can insert into them, so the initialisation
    // runs to its end first.
    const ProcessResult init = n.proc.run({QStringLiteral("-c"), n.configPath, QStringLiteral("--init-db")});
    if (init.exitCode != 0)
        return fail(QStringLiteral("init of %1 failed: %2").arg(id, init.err));
    {
        // The block lets this connection and the seeder go out of scope before the server starts
        // on the same database. The quota set in it is 1 TiB, which is 16384 reservations of 64
        // MiB; a round offers node-b 40 tasks (20 ours, 20 reference), so it lasts for about 409
        // rounds.
        TestSql conn(n.dbPath);
        OrgSeeder seed(conn.db(), QByteArray("x"));
        n.tenant = seed.tenant(QStringLiteral("corp-x"));
        seed.user(n.tenant, QStringLiteral("corp-x"), QStringLiteral("alice"));
        seed.user(n.tenant, QStringLiteral("corp-x"), QStringLiteral("bob"));
        // Every received task reserves at least 64 MiB: room for all rounds.
        seed.exec(QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=1099511627776 WHERE tenant_id=?"),
                  {n.tenant});
        // The seeder is asked once for an error after all its calls, so a failure in any of the
        // steps above is reported here.
        if (!seed.error().isEmpty())
            return fail(seed.error());
    }
    // The server counts as started only once it listens. On failure, stop() ends the process and
    // hands over its error output for the message.
    if (!n.proc.start({QStringLiteral("-c"), n.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--port"), QString::number(n.proc.port())}) ||
        !n.proc.waitForListening())
        return fail(QStringLiteral("%1 did not start: %2").arg(id, n.proc.stop().err));
    return true;
}

// Send tasks that are approved but not yet due (their next try far ahead); the caller activates them together.
bool addWaitingTasks(Node& a, int round)
{
    TestSql conn(a.dbPath);
    for (int i = 0; i < kTasks; ++i) {
        // The round is part of the id, so tasks of different rounds do not clash in the database
        // that all rounds share.
        const QString taskId = QStringLiteral("OFFER-%1-%2").arg(round).arg(i);
        QString err;
        // The value returned for the INSERT is taken as the new row's key; the recipient, file and
        // scan rows below hang on it. The seeded names (alice, bob, corp-x, node-b) must stay in
        // step with handMadeRequest, or the two sides no longer offer equivalent tasks.
        const qint64 taskPk =
            conn.exec(QStringLiteral("INSERT INTO task(task_id, local_node, src_node, dst_node, corp_id, tenant_id, "
                                     "src_user, dst_user, dst_type, stage, status, approval_status, next_retry_at, "
                                     "created_at, updated_at) VALUES(?, 'node-a', 'node-a', 'node-b', 'corp-x', ?, "
                                     "'alice', 'bob', 'user', 'X', 'W', 'approved', 4102444800, 1, 1)"),
                      {taskId, a.tenant}, &err)
                .toLongLong();
        conn.exec(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                                 "display_text, organization_info_source, created_at) VALUES(?, 'corp-x', ?, ?, 'bob', "
                                 "'node-b', 'Bob', 'not_retained', 1)"),
                  {taskPk, a.tenant, taskId}, &err);
        // The numbers belong together: 10 bytes in chunks of 4 make 3 chunks (4 + 4 + 2), and the
        // bitmap x'07' is binary 111, one set bit for each chunk, so the file counts as completely
        // uploaded.
        const qint64 filePk =
            conn.exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                     "chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) VALUES(?, 'F1', "
                                     "'a.bin', 10, ?, 4, 3, x'07', 'X', 'F', 1, 1)"),
                      {taskPk, kSha}, &err)
                .toLongLong();
        // Ties a clean scan result to the file just inserted. The file key is bound twice, as text
        // for target_id and as a number for file_pk.
        conn.exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                 "task_pk, file_pk, file_size, sha256, status, engine_version, signature_version, "
                                 "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                                 "VALUES('corp-x', ?, 'task_file', ?, ?, ?, 10, '', 'clean', 'e1', 's1', 1, 1, 1, 1)"),
                  {a.tenant, QString::number(filePk), taskPk, filePk}, &err);
        if (!err.isEmpty())
            return fail(err);
    }
    return true;
}

// Milliseconds from the activating update until all 20 tasks of the round are accepted; -1 on a time-out.
double offerRound(Node& a, int round)
{
    // The hyphen after the round matters: "OFFER-1-" does not match "OFFER-10-3". QString::arg
    // leaves both percent signs in place, and in LIKE two of them match the same as one.
    const QString like = QStringLiteral("OFFER-%1-%%").arg(round);
    TestSql conn(a.dbPath);
    QElapsedTimer t;
    // The clock starts before the update, so the update itself and the wait until the transfer
    // worker notices the due tasks are part of our time.
    t.start();
    // One statement makes the whole round due at the same moment; a loop of updates would let the
    // worker begin while others still wait.
    conn.exec(QStringLiteral("UPDATE task SET next_retry_at=NULL WHERE task_id LIKE ?"), {like});
    QDeadlineTimer deadline(120000);
    while (!deadline.hasExpired()) {
        // The round is over only when every one of its tasks has status R; a task that ends in
        // another status keeps the loop running until the deadline.
        if (conn.exec(QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id LIKE ? AND status='R'"), {like})
                .toInt() == kTasks)
            return t.nsecsElapsed() / 1e6;
        // Short enough to add only a few milliseconds to the result, yet it keeps this loop from
        // querying node-a's database without pause while the worker writes to it.
        QThread::msleep(2);
    }
    // Lists status and error code of each task. COALESCE is needed because joining text with NULL
    // gives NULL in SQL and group_concat skips NULLs, so tasks without an error code would drop
    // out of the list.
    std::fprintf(
        stderr, "round %d: not all tasks accepted: %s\n", round,
        qUtf8Printable(conn.exec(QStringLiteral("SELECT group_concat(status || ':' || "
                                                "COALESCE(error_code,''), ',') FROM task WHERE task_id LIKE ?"),
                                 {like})
                           .toString()));
    return -1;
}

// Builds the body for one reference request with the same users, recipient and file figures that
// addWaitingTasks writes to the database. Only the task id differs from call to call, so node-b
// sees a new task each time.
QByteArray handMadeRequest(const QString& taskId)
{
    const QJsonObject body{
        {"capabilities", QJsonArray{"storage_admission_v1", "account_quota_v1"}},
        {"srcNode", "node-a"},
        {"corpId", "corp-x"},
        {"taskId", taskId},
        {"srcUser", "alice"},
        {"dstUser", "bob"},
        {"dstType", "user"},
        {"recipients", QJsonArray{QJsonObject{{"username", "bob"},
                                              {"dstNode", "node-b"},
                                              {"displayText", "Bob"},
                                              {"organizationInfo", QJsonObject{{"source", "not_retained"}}}}}},
        {"fileList",
         QJsonArray{QJsonObject{
             {"fileId", "F1"}, {"name", "a.bin"}, {"size", 10}, {"sha256", kSha}, {"chunkSize", 4}, {"chunkCnt", 3}}}}};
    return QJsonDocument(body).toJson(QJsonDocument::Compact);
}

// Returns the milliseconds for all requests of the round, or -1 as soon as one fails. Each request
// is a curl process of its own, so process start and a new TLS connection are part of every one of
// them.
double referenceRound(TestPki& pki, quint16 front, int round)
{
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < kTasks; ++i) {
        QProcess curl;
        // The response body goes to /dev/null and -w prints the status code, so standard output
        // holds nothing but the code. -k skips curl's check of the front's certificate; node-a's
        // client certificate is still presented.
        curl.start(
            QStringLiteral("curl"),
            {QStringLiteral("-sS"), QStringLiteral("-k"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
             QStringLiteral("-w"), QStringLiteral("%{http_code}"), QStringLiteral("-H"),
             QStringLiteral("Content-Type: application/json"), QStringLiteral("--cert"),
             pki.certPath(QStringLiteral("node-a")), QStringLiteral("--key"), pki.keyPath(QStringLiteral("node-a")),
             QStringLiteral("--data-binary"),
             QString::fromUtf8(handMadeRequest(QStringLiteral("REF-%1-%2").arg(round).arg(i))),
             QStringLiteral("https://127.0.0.1:%1/api/v2/nodes-routing/node-transfer-requests/mutate").arg(front)});
        // A curl that cannot start, runs over 60 s or gets another status than 200 ends the round,
        // since a time over fewer accepted requests could not be compared with ours.
        if (!curl.waitForFinished(60000) || curl.readAllStandardOutput() != "200") {
            std::fprintf(stderr, "reference request %d failed: %s\n", i, curl.readAllStandardError().constData());
            return -1;
        }
    }
    return t.nsecsElapsed() / 1e6;
}

// Sorts its own copy, so the caller's order stays. With an even count it takes the upper of the
// two middle values: 1, 2, 3, 4 gives 3. The vector must not be empty; main runs at least one
// round and adds a value in each.
double medianOf(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 3;
    // Stopping one short of argc keeps argv[i + 1] valid, so a --rounds without a value is
    // ignored. Zero, a negative number or plain text is raised to 1.
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    if (NodeFrontProxy::binary().isEmpty())
        return fail(QStringLiteral("nginx is not installed")) ? 0 : 1;
    Node a, b;
    if (!a.proc.isValid() || !b.proc.isValid())
        return 1;
    // Both nodes use certificates from this one directory, which lies in node-a's work directory.
    TestPki pki(QDir(a.proc.workDir()).filePath(QStringLiteral("pki")));
    for (const char* name : {"node-a", "node-b"}) {
        const QString n = QString::fromLatin1(name);
        // The names cover both ways a peer is addressed here: the node id given as tlsPeerName and
        // the loopback address in the URLs.
        if (!pki.issue(n, n,
                       {QStringLiteral("DNS:") + n, QStringLiteral("IP:127.0.0.1"), QStringLiteral("IP:127.0.0.2")},
                       TestPki::Key::Ec))
            return fail(pki.error()) ? 0 : 1;
    }
    const QString crl = pki.writeCrl(QStringLiteral("ca"), QStringLiteral("crl.pem"));
    NodeFrontProxy front;
    // The order follows from the ports: node-b must run before its front is started towards it,
    // and node-a's configuration needs the front's port. The chain stops at the first step that
    // fails.
    if (crl.isEmpty() || !prepare(b, pki, QStringLiteral("node-b"), QStringLiteral("node-a"), 0, crl) ||
        !front.start(b.proc.port(), pki.certPath(QStringLiteral("ca")), pki.certPath(QStringLiteral("node-b")),
                     pki.keyPath(QStringLiteral("node-b"))) ||
        !prepare(a, pki, QStringLiteral("node-a"), QStringLiteral("node-b"), front.port(), crl))
        return fail(QStringLiteral("set-up failed ") + front.error()) ? 0 : 1;

    std::vector<double> ours, reference;
    for (int round = 0; round < rounds; ++round) {
        // The rows are inserted outside the timed part, so only the offering itself is measured.
        if (!addWaitingTasks(a, round))
            return 1;
        // Ours and the reference run one after the other, so neither loads node-b while the other
        // is timed.
        const double o = offerRound(a, round);
        const double r = referenceRound(pki, front.port(), round);
        if (o < 0 || r < 0)
            return 1;
        std::printf("round %d: ours %.1f ms, reference %.1f ms\n", round, o, r);
        ours.push_back(o);
        reference.push_back(r);
    }
    // The two medians are taken separately and may come from different rounds. A reference of 400
    // ms against 500 ms of ours prints 0.80; above 1 means ours was faster.
    const double o = medianOf(ours), r = medianOf(reference);
    std::printf("offer cost of %d tasks, median of %d: ours %.1f ms, reference %.1f ms, ratio = reference / ours = "
                "%.2f (target >= 0.5)\n",
                kTasks, rounds, o, r, r / o);
    a.proc.stop();
    b.proc.stop();
    return 0;
}

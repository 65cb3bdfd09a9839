// The peer chunk decision of the real server on its node listener (127.0.0.2, mutual TLS). The test plays the
// front proxy's sub-request: it connects from 127.0.0.1 with this node's own certificate, names the peer in the
// forwarded certificate headers and the chunk in X-Original-URI, and reads the answers on one reused connection.
// Several send tasks each carry one reason for a refusal; a byte rule for node transfers gives a real rate
// deferral. Last, real peers pull through the node's nginx front, which serves a chunk only after a grant.
#include "support/node_front.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_pki.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <memory>

#include <unistd.h>

namespace peer_chunk_gateway_test {

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;
using zulvas_test::TestPki;
using zulvas_test::TestSql;

// Sends the requests of a JSON list in order and prints one answer per request. Requests of the same client
// certificate and source address share one keep-alive connection.
const char kClient[] = R"PY(
import http.client, json, ssl, sys
host, port = sys.argv[1], int(sys.argv[2])
requests = json.load(open(sys.argv[3]))
conns = {}
out = []
for r in requests:
    key = (r["cert"], r["key"], r["source"])
    if key not in conns:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.load_cert_chain(r["cert"], r["key"])
        conns[key] = http.client.HTTPSConnection(host, port, context=ctx, source_address=(r["source"], 0),
                                                 timeout=60)
    conn = conns[key]
    conn.request(r["method"], r["path"], headers=r["headers"])
    reply = conn.getresponse()
    body = reply.read()
    out.append({"status": reply.status, "headers": {k.lower(): v for k, v in reply.getheaders()},
                "body": body.decode("latin-1")})
print(json.dumps(out))
)PY";

// Requests of the decision tests go to this one path; the chunk that is meant travels in the
// X-Original-URI header. Only the nginx test replaces it with a real chunk path.
constexpr char kGate[] = "/internal/nginx/v1/auth/node-transfer";

// Used as the message of failed assertions. It keeps the last 4000 characters of stderr, where the
// reason for an exit is most likely found.
std::string describe(const ProcessResult& r)
{
    return "exit " + std::to_string(r.exitCode) + "\nstderr:\n" + r.err.right(4000).toStdString();
}

// One reply as the Python client reports it. A default object with status 0 stands for a reply
// that never came.
struct Answer {
    int status = 0;
    QJsonObject headers;  // names in lower case
    QByteArray body;

    // A missing header and an empty one both give an empty string. Where the difference matters, a
    // test asks `headers.contains` instead.
    QString header(const char* name) const
    {
        return headers.value(QLatin1String(name)).toString();
    }
};

// The defaults describe the trusted proxy: the node's own certificate and the address listed in
// nodeAuth.trustedProxyIps. A test changes one of them to become another caller. `cert` is a name
// that send() turns into certificate and key paths.
struct Request {
    QString method = QStringLiteral("GET");
    QString path = QString::fromLatin1(kGate);
    QJsonObject headers;
    QString cert = QStringLiteral("node-test");  // the proxy's own certificate
    QString source = QStringLiteral("127.0.0.1");
};

class PeerChunkGateway : public ::testing::Test
{
  protected:
    // Runs for each test, so each one gets its own server, certificates and database, and a rate
    // rule or a disabled tenant cannot leak into the next. The sequence is certificates, config,
    // --init-db, rows, server start; each step uses what the one before it produced.
    void SetUp() override
    {
        httptest::ensureQtApp();
        ASSERT_TRUE(proc.isValid());
        pki = std::make_unique<TestPki>(QDir(proc.workDir()).filePath(QStringLiteral("pki")));
        const auto issue = [this](const char* name) {
            const QString n = QString::fromLatin1(name);
            return pki->issue(
                n, n, {QStringLiteral("DNS:") + n, QStringLiteral("IP:127.0.0.1"), QStringLiteral("IP:127.0.0.2")},
                TestPki::Key::Ec);
        };
        ASSERT_TRUE(pki->ok() && issue("node-test") && issue("node-b") && issue("node-c"))
            << pki->error().toStdString();
        // The config points nodeAuth.clientCrlPath at this list, so it has to exist before the
        // server is configured.
        const QString crl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("crl.pem"));
        ASSERT_FALSE(crl.isEmpty()) << pki->error().toStdString();

        QJsonObject config = zulvas_test::minimalValidConfig(proc.dataRoot());
        const auto set = [&config](const char* key, const QJsonValue& value) {
            zulvas_test::setConfigValue(config, QString::fromLatin1(key), value);
        };
        set("tenant.mode", QStringLiteral("single"));
        set("tenant.corpId", QStringLiteral("corp-x"));
        set("nodeAuth.mode", QStringLiteral("mtls"));
        set("nodeAuth.trustedCaPath", pki->certPath(QStringLiteral("ca")));
        set("nodeAuth.clientCertificatePath", pki->certPath(QStringLiteral("node-test")));
        set("nodeAuth.clientPrivateKeyPath", pki->keyPath(QStringLiteral("node-test")));
        set("nodeAuth.clientCrlPath", crl);
        set("nodeAuth.trustedProxyIps", QJsonArray{QStringLiteral("127.0.0.1")});
        set("nodeAuth.allowedPeers", QJsonArray{QStringLiteral("node-b"), QStringLiteral("node-c")});
        set("nodeAuth.peerCertificateSubjects", QJsonObject{{"node-b", "CN=node-b"}, {"node-c", "CN=node-c"}});
        // Read back from the config, so that the tests write their rows into the very file the
        // server will open.
        dbPath = config.value("dbPath").toString();
        const QString configPath =
            zulvas_test::writeConfigJson(QDir(proc.workDir()).filePath(QStringLiteral("config.json")), config);
        ASSERT_FALSE(configPath.isEmpty());
        // A separate run that exits once the schema exists. The tables must be there before seed()
        // inserts, and the serving process is started only after that.
        const ProcessResult init = proc.run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
        ASSERT_EQ(init.exitCode, 0) << describe(init);
        seed();
        // An ASSERT inside seed() leaves only seed() itself. Without this check the setup would go
        // on and start a server without its tenant.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(proc.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                                QStringLiteral("--port"), QString::number(proc.port())}));
        // The text after << is evaluated only when the wait failed, so stop() does not end a
        // healthy server; on failure it collects the output to report.
        ASSERT_TRUE(proc.waitForListening()) << describe(proc.stop());
    }

    void TearDown() override
    {
        // The front forwards to the server, so it goes first. In tests that never made one the
        // pointer is null and reset() does nothing.
        front.reset();
        if (proc.isRunning())
            proc.stop();
    }

    // Send tasks of alice to node-b, each finalized with one file F1 of three chunks (4096, 4096, 100 bytes),
    // scanned clean, its chunks on disk; `fields` changes the task or the file of one of them.
    qint64 addSendTask(const QString& taskId, const QVariantMap& task = {}, const QVariantMap& file = {},
                       bool scanned = true, bool chunks = true)
    {
        TestSql conn(dbPath);
        // These defaults make a task that gets a grant: sent by this node to node-b, in stage X.
        // `tenant` must already be set, so seed() creates the tenant first.
        QVariantMap t{{"task_id", taskId},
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
                      {"updated_at", 1}};
        // An entry with the same key replaces the default, and a new key is added: {{"status",
        // "F"}} turns W into F and leaves the rest, so each refused task differs in just the named
        // fields.
        for (auto it = task.constBegin(); it != task.constEnd(); ++it)
            t.insert(it.key(), it.value());
        QString err;
        const qint64 taskPk = zulvas_test::insertTestRow(conn.db(), QStringLiteral("task"), t, &err);
        EXPECT_GT(taskPk, 0) << err.toStdString();
        // The numbers belong together: 4096 + 4096 + 100 = 8292 bytes in 3 chunks, and the bitmap
        // 0x07 has its three lowest bits set, one per chunk. They also have to match chunkBytes().
        QVariantMap f{
            {"task_pk", taskPk},  {"file_id", "F1"}, {"name", "a.bin"},    {"size", 8292},
            {"chunk_size", 4096}, {"chunk_cnt", 3},  {"chunk_fin_cnt", 3}, {"chunk_bitmap", QByteArray(1, '\x07')},
            {"stage", "X"},       {"status", "F"},   {"created_at", 1},    {"updated_at", 1}};
        for (auto it = file.constBegin(); it != file.constEnd(); ++it)
            f.insert(it.key(), it.value());
        const qint64 filePk = zulvas_test::insertTestRow(conn.db(), QStringLiteral("task_file"), f, &err);
        EXPECT_GT(filePk, 0) << err.toStdString();
        if (scanned) {
            // The clean result is tied to the task and file rows by their keys, with the file key
            // repeated as text in target_id. The size is the literal 8292, so a caller that
            // overrides the file size would also have to change it here.
            conn.exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                     "task_pk, file_pk, file_size, sha256, status, engine_version, "
                                     "signature_version, signature_db_updated_at, scan_started_at, "
                                     "scan_finished_at, updated_at) VALUES('corp-x', ?, 'task_file', ?, ?, ?, "
                                     "8292, '', 'clean', 'e1', 's1', 1, 1, 1, 1)"),
                      {tenant, QString::number(filePk), taskPk, filePk}, &err);
            EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        }
        if (chunks) {
            const QString dir = chunkDir(taskId);
            EXPECT_TRUE(QDir().mkpath(dir));
            // Names are six digits, 000000 to 000002, the same form chunkUri() asks for. The
            // literal prefix of five zeros works for single-digit indexes only.
            for (int i = 0; i < 3; ++i)
                EXPECT_TRUE(zulvas_test::writeBytes(dir + QStringLiteral("/00000%1").arg(i), chunkBytes(i)));
        }
        return taskPk;
    }

    void seed()
    {
        {
            // The inner block closes this connection before addSendTask opens its own ones.
            TestSql conn(dbPath);
            OrgSeeder org(conn.db(), QByteArray("x"));
            tenant = org.tenant(QStringLiteral("corp-x"));
            // Only the sender needs an account here. Bob, the receiver, is just a name in the task
            // row, as he belongs to the other node.
            org.user(tenant, QStringLiteral("corp-x"), QStringLiteral("alice"));
            ASSERT_TRUE(org.error().isEmpty()) << org.error().toStdString();
        }
        // The reference task with no changes. Each of the following ones departs from it in a
        // single respect, so a refusal can be traced to that one reason; T-DONE is the exception
        // that must still be granted.
        addSendTask(QStringLiteral("T-OK"));
        addSendTask(QStringLiteral("T-DONE"), {{"status", "F"}});
        addSendTask(QStringLiteral("T-FOREIGN-SRC"), {{"src_node", "node-c"}});
        // Swaps the roles of the nodes: here node-test is the destination. A peer must not pull
        // from a node that only received the file.
        addSendTask(QStringLiteral("T-RECEIVED"),
                    {{"local_node", "node-b"}, {"src_node", "node-b"}, {"dst_node", "node-test"}});
        addSendTask(QStringLiteral("T-TO-C"), {{"dst_node", "node-c"}});
        addSendTask(QStringLiteral("T-UPLOAD"), {{"stage", "U"}});
        addSendTask(QStringLiteral("T-CANCELLED"), {{"status", "C"}});
        addSendTask(QStringLiteral("T-UNFINISHED"), {}, {{"status", "R"}});
        // The two flags leave out the scan record here and the chunk files in the next task, while
        // the task and file rows stay complete.
        addSendTask(QStringLiteral("T-UNSCANNED"), {}, {}, false);
        addSendTask(QStringLiteral("T-NO-CHUNKS"), {}, {}, true, false);
    }

    static QByteArray chunkBytes(int index)
    {
        // Index 0 gives 4096 times 'a', index 1 gives 4096 times 'b' and index 2 gives 100 times
        // 'c'. The different letters make a wrongly served chunk visible.
        return QByteArray(index < 2 ? 4096 : 100, char('a' + index));
    }
    QString chunkDir(const QString& taskId) const
    {
        // For tenant 1 and T-OK this is task/node-test/tenant-1/T-OK/F1/chunk below the data root.
        // The granted x-vyr-xfer-rel header names the same place relative to that root.
        return QStringLiteral("%1/task/node-test/tenant-%2/%3/F1/chunk").arg(proc.dataRoot()).arg(tenant).arg(taskId);
    }
    static QString chunkUri(const QString& taskId, int index = 0, const QString& corp = QStringLiteral("corp-x"))
    {
        // The first arg() fills corporation and task, the second the index, padded with zeros to
        // six digits: 2 becomes 000002. The URI carries neither node nor tenant id; the server has
        // to find those from the task.
        return QStringLiteral("/file-channel/v1/node-transfer/%1/%2/F1/chunk/%3")
            .arg(corp, taskId)
            .arg(index, 6, 10, QLatin1Char('0'));
    }

    // The proxy's sub-request for `peer` pulling `uri`; `headers` replaces or (with a null value) drops defaults.
    Request gate(const QString& uri, const QJsonObject& headers = {}, const QString& peer = QStringLiteral("node-b"))
    {
        Request r;
        // Subject and fingerprint follow `peer`, while the connection itself keeps the node's own
        // certificate. The owner pid is that of this test process, which is alive for as long as
        // the lease is looked at.
        r.headers = QJsonObject{{"X-Original-URI", uri},
                                {"X-Original-Method", "GET"},
                                {"X-Vyr-Storage-Admission", "v1"},
                                {"X-Vyr-Rate-Limit-Owner-Pid", QString::number(qint64(::getpid()))},
                                {"X-Vyr-Node-Client-Verify", "SUCCESS"},
                                {"X-Vyr-Node-Client-Subject", QStringLiteral("CN=") + peer},
                                {"X-Vyr-Node-Client-Fingerprint", pki->sha1(peer)}};
        // A JSON null removes a default header, since sending it empty would be a different case
        // from not sending it at all.
        for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
            if (it.value().isNull())
                r.headers.remove(it.key());
            else
                r.headers.insert(it.key(), it.value());
        }
        return r;
    }

    // Runs the requests through the client; one answer per request, in order.
    std::vector<Answer> send(const std::vector<Request>& requests, const QString& host = QStringLiteral("127.0.0.2"),
                             quint16 port = 0)
    {
        QJsonArray list;
        for (const Request& r : requests)
            list.append(QJsonObject{{"method", r.method},
                                    {"path", r.path},
                                    {"headers", r.headers},
                                    {"cert", pki->certPath(r.cert)},
                                    {"key", pki->keyPath(r.cert)},
                                    {"source", r.source}});
        // The same file is rewritten by each call. That works because send() waits for the client
        // to finish before it returns.
        const QString file = QDir(proc.workDir()).filePath(QStringLiteral("requests.json"));
        EXPECT_TRUE(zulvas_test::writeBytes(file, QJsonDocument(list).toJson()));
        QProcess python;
        // Port 0 stands for the server's own port; the nginx test passes the port of the front
        // instead.
        python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(kClient), host,
                                                 QString::number(port ? port : proc.port()), file});
        std::vector<Answer> out;
        // Also true when python3 could not be started at all. Default answers of the right number
        // are returned, so callers that index the result do not run past its end.
        if (!python.waitForFinished(180000) || python.exitCode() != 0) {
            ADD_FAILURE() << "client failed: " << python.readAllStandardError().toStdString();
            return std::vector<Answer>(requests.size());
        }
        for (const QJsonValue& v : QJsonDocument::fromJson(python.readAllStandardOutput()).array()) {
            const QJsonObject o = v.toObject();
            // The client decoded the body as Latin-1, which maps each byte to one character, so
            // toLatin1() gives back the original bytes.
            out.push_back(
                {o.value("status").toInt(), o.value("headers").toObject(), o.value("body").toString().toLatin1()});
        }
        EXPECT_EQ(out.size(), requests.size());
        // A count that is off was just recorded as a failure; the resize keeps the indexes of the
        // callers valid all the same.
        out.resize(requests.size());
        return out;
    }

    QVariant sql(const QString& text, const QVariantList& values = {})
    {
        // Goes through execWhileBusy because the running server has the same database open. An SQL
        // error is recorded without ending the test.
        QString err;
        const QVariant value = zulvas_test::execWhileBusy(dbPath, text, values, &err);
        if (!err.isEmpty())
            ADD_FAILURE() << err.toStdString();
        return value;
    }

    // Members are destroyed from last to first, so the front and the certificates, which live in
    // the work directory of `proc`, go before `proc` itself.
    ServerProcess proc;
    std::unique_ptr<TestPki> pki;
    std::unique_ptr<zulvas_test::NodeFrontProxy> front;
    QString dbPath;
    qint64 tenant = 0;
};

// The cases follow the order in which the server decides: the connection, then the admission
// header, then path, task and file, and at the end the lease. A case listed later has to pass the
// earlier checks, so changing the fixtures can shift it to another refusal.
TEST_F(PeerChunkGateway, RefusalsOnTheNodeListenerInTheOrderOfTheChecks)
{
    const QJsonValue drop = QJsonValue::Null;
    // `code` is compared as a prefix, and `status` 0 accepts either 401 or 403. Together they let
    // the unverified peer match on "node_" without settling which node error it gets.
    struct Case {
        const char* name;
        Request request;
        int status;
        const char* code;
    };
    // The certificate is right but the source address is not in trustedProxyIps. The next request
    // is the reverse: trusted address, but the certificate of node-b.
    Request fromUntrustedSource = gate(chunkUri("T-OK"));
    fromUntrustedSource.source = QStringLiteral("127.0.0.2");
    Request peerCertificateOnTheConnection = gate(chunkUri("T-OK"));
    peerCertificateOnTheConnection.cert = QStringLiteral("node-b");
    const std::vector<Case> cases = {
        // Node authentication before the decision.
        {"connection not from the trusted proxy", fromUntrustedSource, 403, "node_proxy_not_trusted"},
        {"the peer's certificate on the proxy connection", peerCertificateOnTheConnection, 403,
         "node_proxy_tls_certificate_mismatch"},
        {"peer not verified by the front", gate(chunkUri("T-OK"), {{"X-Vyr-Node-Client-Verify", "FAILED:x"}}), 0,
         "node_"},
        // Storage admission before everything else, even a path that is no chunk at all.
        {"no admission header", gate(chunkUri("T-OK"), {{"X-Vyr-Storage-Admission", drop}}), 409,
         "peer_storage_admission_unsupported"},
        {"admission in upper case", gate(chunkUri("T-OK"), {{"X-Vyr-Storage-Admission", "V1"}}), 409,
         "peer_storage_admission_unsupported"},
        {"no admission on a bad path", gate("/nonsense", {{"X-Vyr-Storage-Admission", drop}}), 409,
         "peer_storage_admission_unsupported"},
        {"not a chunk path", gate("/file-channel/v1/task-download/corp-x/T-OK/F1"), 403, "forbidden"},
        {"a post", gate(chunkUri("T-OK"), {{"X-Original-Method", "POST"}}), 403, "forbidden"},
        {"another corporation", gate(chunkUri("T-OK", 0, "corp-y")), 403, "forbidden"},
        {"no such task", gate(chunkUri("T-NONE")), 404, "not_found"},
        {"sent by another node", gate(chunkUri("T-FOREIGN-SRC")), 403, "forbidden"},
        {"received here", gate(chunkUri("T-RECEIVED")), 403, "forbidden"},
        {"sent to another peer", gate(chunkUri("T-TO-C")), 403, "forbidden"},
        {"the destination is asked by another allowed peer", gate(chunkUri("T-OK"), {}, "node-c"), 403, "forbidden"},
        {"not in cross-node stage", gate(chunkUri("T-UPLOAD")), 403, "forbidden"},
        {"cancelled", gate(chunkUri("T-CANCELLED")), 403, "forbidden"},
        {"file not finalized", gate(chunkUri("T-UNFINISHED")), 403, "forbidden"},
        {"index out of range", gate(chunkUri("T-OK", 3)), 403, "forbidden"},
        {"no scan evidence", gate(chunkUri("T-UNSCANNED")), 409, "history_unscanned"},
        {"chunk file missing", gate(chunkUri("T-NO-CHUNKS")), 404, "not_found"},
        {"no owner process for the lease", gate(chunkUri("T-OK"), {{"X-Vyr-Rate-Limit-Owner-Pid", drop}}), 500,
         "rate_limit_transfer_lease_input_invalid"},
    };
    std::vector<Request> requests;
    for (const Case& c : cases)
        requests.push_back(c.request);
    // Sent in one go. The client keys its connections by certificate and source, so the two odd
    // callers get their own and the other cases share a single one; a refusal must leave that
    // connection usable.
    const std::vector<Answer> answers = send(requests);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Answer& a = answers[i];
        if (c.status)
            EXPECT_EQ(a.status, c.status) << c.name << " " << a.body.toStdString();
        else
            EXPECT_TRUE(a.status == 401 || a.status == 403) << c.name << " " << a.status;
        // nginx can pass on headers of a sub-request but not its body, so the code and status have
        // to be in headers of their own as well.
        EXPECT_TRUE(a.header("x-vyr-error").startsWith(QLatin1String(c.code)))
            << c.name << ": " << a.header("x-vyr-error").toStdString();
        EXPECT_EQ(a.header("x-vyr-status").toInt(), a.status) << c.name;
        // This header names the file to serve, so it must not appear on a refusal.
        EXPECT_TRUE(a.header("x-vyr-xfer-rel").isEmpty()) << c.name;
        // The body may add details after a colon; section() keeps the part before the first one,
        // so "a:b" is compared as "a".
        EXPECT_EQ(QJsonDocument::fromJson(a.body).object().value("err").toString().section(':', 0, 0),
                  a.header("x-vyr-error"))
            << c.name << " " << a.body.toStdString();
    }
    // None of the refusals may book a transfer, not even the last case, which fails only when the
    // lease is to be made.
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM rate_limit_transfer_lease")).toInt(), 0);

    // A tenant that is no longer active hides its tasks.
    sql(QStringLiteral("UPDATE tenant_corp SET status=1 WHERE id=?"), {tenant});
    // The same request is granted in the next test. This step comes last because it affects the
    // tasks of the whole tenant.
    const std::vector<Answer> inactive = send({gate(chunkUri("T-OK"))});
    EXPECT_EQ(inactive[0].status, 403);
    EXPECT_EQ(inactive[0].header("x-vyr-error"), QStringLiteral("forbidden"));
}

TEST_F(PeerChunkGateway, GrantsNameTheChunkAndARateRuleDefersTheNextPull)
{
    // Builds the expected path by hand instead of through chunkDir(), so an error there would not
    // go unnoticed. It starts at the data root, with a slash in front.
    const auto rel = [this](const char* taskId, const char* chunk) {
        return QStringLiteral("/task/node-test/tenant-%1/%2/F1/chunk/%3")
            .arg(QString::number(tenant), QString::fromLatin1(taskId), QString::fromLatin1(chunk));
    };
    const QString requestId = QStringLiteral("0123456789abcdef0123456789abcdef");
    // Spaces around the admission value are tolerated, although the refusal test shows that upper
    // case is not. T-DONE checks that a finished task can still be asked about.
    std::vector<Answer> a = send({gate(chunkUri("T-OK", 2), {{"X-Vyr-Storage-Admission", " v1 "}}),
                                  gate(chunkUri("T-DONE", 0), {{"X-Original-Method", "HEAD"}})});
    ASSERT_EQ(a[0].status, 204) << a[0].body.toStdString();
    EXPECT_EQ(a[0].header("x-vyr-xfer-rel"), rel("T-OK", "000002"));
    // With no matching rule the rate is "0", meaning unpaced, yet a GET still receives a lease id.
    EXPECT_EQ(a[0].header("x-vyr-rate-limit-bytes-per-second"), QStringLiteral("0"));
    EXPECT_FALSE(a[0].header("x-vyr-rate-limit-lease").isEmpty());
    ASSERT_EQ(a[1].status, 204) << a[1].body.toStdString();
    EXPECT_EQ(a[1].header("x-vyr-xfer-rel"), rel("T-DONE", "000000"));
    EXPECT_EQ(a[1].header("x-vyr-rate-limit-bytes-per-second"), QStringLiteral("0"));
    // A HEAD transfers nothing and gets no lease. contains() is used because header() could not
    // tell a missing header from an empty one.
    EXPECT_FALSE(a[1].headers.contains(QStringLiteral("x-vyr-rate-limit-lease")));

    // A byte rule for node-b's transfers: 1024 bytes a minute. The first pull is paced and holds the node's lease;
    // the next one is deferred, a HEAD still answers and books nothing.
    sql(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, subject_type, "
                       "subject_key, metric, limit_value, window_seconds, limit_bytes_per_sec, created_at, "
                       "updated_at) VALUES('corp-x', ?, 'node-bytes', 'node-bytes', 'crossNode', 'node', 'node-b', "
                       "'bytes', 1024, 60, 17, 1, 1)"),
        {tenant});
    // The order counts: the first pull has to take its lease before the second asks, and nothing
    // here releases it. The fixed request id makes the owner key predictable.
    a = send({gate(chunkUri("T-OK", 0), {{"X-Vyr-Rate-Limit-Request-Id", requestId}}), gate(chunkUri("T-OK", 1)),
              gate(chunkUri("T-OK", 1), {{"X-Original-Method", "HEAD"}})});
    ASSERT_EQ(a[0].status, 204) << a[0].body.toStdString();
    // The rule's own limit_bytes_per_sec; it fits the window, as 1024 bytes over 60 seconds is
    // about 17 a second. The 4096-byte chunk is let through although it is larger than one
    // window's allowance.
    EXPECT_EQ(a[0].header("x-vyr-rate-limit-bytes-per-second"), QStringLiteral("17"));
    const QString lease = a[0].header("x-vyr-rate-limit-lease");
    // The owner key holds task, file, unpadded chunk index, a random part and the request id after
    // "RQ". Only the random part stands between two colons, so the pattern replaces it and leaves
    // the equally long request id alone. 4096 is the size of chunk 0.
    EXPECT_EQ(sql(QStringLiteral("SELECT owner_type || ' ' || owner_key || ' ' || expected_bytes FROM "
                                 "rate_limit_transfer_lease WHERE lease_id=?"),
                  {lease})
                  .toString()
                  .replace(QRegularExpression(QStringLiteral(":[0-9a-f]{32}:")), QStringLiteral(":<uuid>:")),
              QStringLiteral("nginx_node_transfer T-OK:F1:0:<uuid>:RQ") + requestId + QStringLiteral(" 4096"));

    EXPECT_EQ(a[1].status, 429) << a[1].body.toStdString();
    EXPECT_EQ(a[1].header("x-vyr-error"), QStringLiteral("policy_rate_limited"));
    const qint64 waitMs = a[1].header("x-vyr-rate-limit-retry-after-ms").toLongLong();
    EXPECT_GE(waitMs, 1);
    // Retry-After counts whole seconds, so the wait is rounded up: 1500 ms gives (1500 + 999) /
    // 1000 = 2, and 1000 ms gives 1. Rounding down would invite the peer back too early.
    EXPECT_EQ(a[1].header("retry-after").toLongLong(), (waitMs + 999) / 1000);
    EXPECT_FALSE(a[1].header("x-vyr-rate-limit-reason").isEmpty());
    const QJsonObject body = QJsonDocument::fromJson(a[1].body).object();
    EXPECT_EQ(body.value("err").toString(), QStringLiteral("policy_rate_limited")) << a[1].body.toStdString();
    // The body repeats the exact milliseconds of the header, so a peer can read the wait from
    // either place.
    EXPECT_EQ(body.value("retryAfterMs").toInteger(), waitMs) << a[1].body.toStdString();

    EXPECT_EQ(a[2].status, 204) << a[2].body.toStdString();
    EXPECT_EQ(a[2].header("x-vyr-rate-limit-bytes-per-second"), QStringLiteral("0"));
    // The single row belongs to the paced pull; the deferred pull and the HEAD added none. The
    // pull made before the rule was given a lease id too, but has no row at this point.
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM rate_limit_transfer_lease")).toInt(), 1);
}

TEST_F(PeerChunkGateway, TheNodeFrontServesAChunkOnlyAfterAGrant)
{
    // Without an nginx binary there is no front to test, so the test is skipped and not failed.
    if (zulvas_test::NodeFrontProxy::binary().isEmpty())
        GTEST_SKIP() << "nginx is not installed";
    // Kept in the fixture rather than in a local variable, so TearDown can end it before the
    // server, even after a failed assertion.
    front = std::make_unique<zulvas_test::NodeFrontProxy>();
    front->serveChunks(proc.dataRoot());
    // The front gets the node's own certificate and key, the ones the server expects on a proxy
    // connection.
    ASSERT_TRUE(front->start(proc.port(), pki->certPath(QStringLiteral("ca")),
                             pki->certPath(QStringLiteral("node-test")), pki->keyPath(QStringLiteral("node-test"))))
        << front->error().toStdString();
    // Plays a real peer: it connects with its own certificate and asks for the chunk path
    // directly. The verify, subject and fingerprint headers are left to the front; only the
    // admission header comes from the peer.
    const auto pull = [this](const QString& peer, const QString& uri, bool admission) {
        Request r;
        r.path = uri;
        r.cert = peer;
        if (admission)
            r.headers.insert(QStringLiteral("X-Vyr-Storage-Admission"), QStringLiteral("v1"));
        return r;
    };
    // The requests differ from the first in one point each: another chunk, another peer, no
    // admission header, an unscanned task. The last one has node-c pull from the task that is
    // really meant for it.
    const std::vector<Answer> a =
        send({pull("node-b", chunkUri("T-OK", 1), true), pull("node-b", chunkUri("T-OK", 2), true),
              pull("node-c", chunkUri("T-OK", 1), true), pull("node-b", chunkUri("T-OK", 1), false),
              pull("node-b", chunkUri("T-UNSCANNED", 1), true), pull("node-c", chunkUri("T-TO-C", 0), true)},
             QStringLiteral("127.0.0.1"), front->port());
    EXPECT_EQ(a[0].status, 200);
    // Compared as a plain condition, so a mismatch does not print thousands of bytes.
    EXPECT_TRUE(a[0].body == chunkBytes(1));
    EXPECT_EQ(a[1].status, 200);
    EXPECT_TRUE(a[1].body == chunkBytes(2));
    // Refused sub-requests: the proxy answers itself and never reads the chunk.
    for (size_t i : {size_t(2), size_t(3), size_t(4)}) {
        EXPECT_NE(a[i].status, 200) << i;
        // All three refused requests asked for chunk 1, so one sample fits them. Looking for its
        // first 64 bytes also catches a body that holds only part of the chunk.
        EXPECT_FALSE(a[i].body.contains(chunkBytes(1).left(64))) << i;
    }
    EXPECT_EQ(a[2].status, 403) << "another peer of the node is not the task's destination";
    // Node-c succeeds on its own task, which shows that its refusal above was about the task and
    // not about the peer or its certificate.
    EXPECT_EQ(a[5].status, 200);
    EXPECT_TRUE(a[5].body == chunkBytes(0));
}

}  // namespace

}  // namespace peer_chunk_gateway_test

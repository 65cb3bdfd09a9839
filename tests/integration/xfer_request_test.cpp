// Transfer requests between real servers: node-b behind its nginx front receives hand-made requests posted with
// node-a's certificate (a valid one, refusals, a repeat, identical requests at once), and node-a's transfer worker
// offers its due send tasks to node-b through that front, with the right pin, a wrong one, the front stopped and
// node-b's certificate revoked in node-a's revocation list while node-a runs.
#include "support/node_front.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_pki.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <QSet>

#include <functional>
#include <memory>

namespace xfer_request_test {

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ProcessResult;
using zulvas_test::ServerProcess;
using zulvas_test::TestPki;
using zulvas_test::TestSql;

// 64 hex characters, the length of a SHA-256 digest. No file stands behind it: the tests send and
// store it only as metadata, as the default digest of both the hand-made requests and node-a's
// task rows.
const QString kSha = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
constexpr char kMutate[] = "/api/v2/nodes-routing/node-transfer-requests/mutate";

// Printed when a server run fails. Only the exit code and standard error are kept.
std::string describe(const ProcessResult& r)
{
    return "exit " + std::to_string(r.exitCode) + "\nstderr:\n" + r.err.toStdString();
}

// Polls about every 50 ms until the condition holds or the time is up. The check after the loop
// catches a state that became true during the last sleep, and it means the condition runs at least
// once even with a timeout of 0.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (condition())
            return true;
        QThread::msleep(50);
    }
    return condition();
}

// Status 0 and an empty body mean that curl itself failed, so a comparison with an expected HTTP
// status then fails as well.
struct Reply {
    int status = 0;
    QJsonObject body;
};

// One node: its server, its database and its front.
struct Node {
    QString id;
    ServerProcess proc;
    QString configPath;
    QString dbPath;
    QString crlPath;
    QJsonObject config;
    // Held by pointer so that a test can stop the front with reset() and put a new one in its
    // place. Only node-b gets one, and it must exist before prepare() is called with a pinned
    // certificate, since that call reads its port.
    std::unique_ptr<zulvas_test::NodeFrontProxy> front;
    // Row id of corp-x in this node's own database, filled in by seeding. It is 0 before that, so
    // addSendTask() must come after the seeding.
    qint64 tenant = 0;

    // Opens a connection for this one statement on the same database file the server uses, so it
    // needs dbPath from prepare(). Callers read the result as the selected value or, after an
    // INSERT, as the new row's id.
    QVariant sql(const QString& text, const QVariantList& values = {})
    {
        TestSql conn(dbPath);
        return conn.exec(text, values);
    }
};

// SetUp() makes only the certificates and revocation lists and starts no server. A test calls
// startReceiver() first, and the sender test then prepares, seeds and starts node-a, whose config
// needs the port of node-b's front.
class XferRequests : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        httptest::ensureQtApp();
        if (zulvas_test::NodeFrontProxy::binary().isEmpty())
            GTEST_SKIP() << "nginx is not installed";
        ASSERT_TRUE(a.proc.isValid() && b.proc.isValid());
        // One certificate authority serves both nodes. Its files lie in node-a's work directory,
        // so the receiver test uses that directory too although it never starts node-a.
        pki = std::make_unique<TestPki>(QDir(a.proc.workDir()).filePath(QStringLiteral("pki")));
        // The common name is also the DNS name, which is what the peer entry's tlsPeerName holds,
        // and prepare() expects the subject "CN=" plus the same name. The loopback addresses are
        // there because the nodes are reached by IP.
        const auto issue = [&](const char* name, const char* cn) {
            const QString n = QString::fromLatin1(cn);
            return pki->issue(
                QString::fromLatin1(name), n,
                {QStringLiteral("DNS:") + n, QStringLiteral("IP:127.0.0.1"), QStringLiteral("IP:127.0.0.2")},
                TestPki::Key::Ec);
        };
        // The third certificate, node-b2, is never presented by a front. Only its fingerprint is
        // used, as the wrong pin.
        ASSERT_TRUE(pki->ok() && issue("node-a", "node-a") && issue("node-b", "node-b") && issue("node-b2", "node-b2"))
            << pki->error().toStdString();
        // The order matters: this list is written before node-b is revoked and the second one
        // after it, so the two differ in that entry. A running node notices nothing until one of
        // them is copied to its own crlPath.
        cleanCrl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("clean.crl"));
        ASSERT_TRUE(pki->revoke(QStringLiteral("node-b")));
        revokedCrl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("revoked.crl"));
        ASSERT_FALSE(cleanCrl.isEmpty() || revokedCrl.isEmpty()) << pki->error().toStdString();
    }

    // Builds the node's config from scratch and writes it to config.json, which the server reads
    // at its next start. The sender test calls it twice for node-a. The second call changes the
    // pin and leaves the database alone, so the seeded tenant and the tasks stay. A failed
    // assertion returns from this method only.
    void prepare(Node& n, const QString& id, const QString& peer, const QString& pinnedCert)
    {
        n.id = id;
        n.config = zulvas_test::minimalValidConfig(n.proc.dataRoot());
        const auto set = [&n](const char* key, const QJsonValue& value) {
            zulvas_test::setConfigValue(n.config, QString::fromLatin1(key), value);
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
        // Retries every second never run out while the test holds a peer away (its front stopped and started again,
        // its certificate revoked) or has none to pull from: a few seconds of a loaded machine must not turn a waiting
        // task into a failed one, whose reservations are then released.
        set("xfer.maxRetryCount", 100000);
        // Each node gets its own copy, so a test can replace node-a's list without changing
        // node-b's or the two originals.
        n.crlPath = QDir(n.proc.workDir()).filePath(QStringLiteral("crl.pem"));
        // QFile::copy does not overwrite and returns false when the target exists, as it does when
        // node-a is prepared a second time.
        QFile::remove(n.crlPath);
        ASSERT_TRUE(QFile::copy(cleanCrl, n.crlPath));
        set("nodeAuth.mode", QStringLiteral("mtls"));
        set("nodeAuth.trustedCaPath", pki->certPath(QStringLiteral("ca")));
        set("nodeAuth.clientCertificatePath", pki->certPath(id));
        set("nodeAuth.clientPrivateKeyPath", pki->keyPath(id));
        set("nodeAuth.clientCrlPath", n.crlPath);
        set("nodeAuth.trustedProxyIps", QJsonArray{QStringLiteral("127.0.0.1")});
        set("nodeAuth.allowedPeers", QJsonArray{peer});
        set("nodeAuth.peerCertificateSubjects", QJsonObject{{peer, QStringLiteral("CN=") + peer}});
        // Only the sender gets a peer entry. The name comes from peer and the fingerprint from
        // pinnedCert, so passing node-b with node-b2 gives an entry whose name fits the front's
        // certificate while its pin does not.
        if (!pinnedCert.isEmpty()) {
            set("peers",
                QJsonArray{QJsonObject{{"nodeId", peer},
                                       {"apiBase", QStringLiteral("https://127.0.0.1:%1/api").arg(b.front->port())},
                                       {"fileBase", QStringLiteral("https://127.0.0.1:%1").arg(b.front->port())},
                                       {"tlsPeerName", peer},
                                       {"certFingerprint", pki->sha256(pinnedCert)},
                                       {"enabled", true}}});
        }
        n.dbPath = n.config.value("dbPath").toString();
        n.configPath =
            zulvas_test::writeConfigJson(QDir(n.proc.workDir()).filePath(QStringLiteral("config.json")), n.config);
        ASSERT_FALSE(n.configPath.isEmpty());
    }

    // Creates the schema with a separate --init-db run, seeds the tenant with both users, then
    // starts the server. The seeding needs the tables, so the first run must have ended well.
    void initAndStart(Node& n)
    {
        const ProcessResult init = n.proc.run({QStringLiteral("-c"), n.configPath, QStringLiteral("--init-db")});
        ASSERT_EQ(init.exitCode, 0) << describe(init);
        {
            // The inner block closes this connection before the server opens the same database.
            TestSql conn(n.dbPath);
            OrgSeeder seed(conn.db(), QByteArray("x"));
            n.tenant = seed.tenant(QStringLiteral("corp-x"));
            seed.user(n.tenant, QStringLiteral("corp-x"), QStringLiteral("alice"));
            seed.user(n.tenant, QStringLiteral("corp-x"), QStringLiteral("bob"));
            ASSERT_TRUE(seed.error().isEmpty()) << seed.error().toStdString();
        }
        start(n);
    }

    // Starts the server on the config and database already on disk, so it also serves for a
    // restart after prepare() has written a new config.
    void start(Node& n)
    {
        ASSERT_TRUE(
            n.proc.start({QStringLiteral("-c"), n.configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("--port"), QString::number(n.proc.port())}));
        // The streamed text is evaluated only when the assertion fails, so stop() does not run
        // after a good start. On failure it ends the server and yields its output for the message.
        ASSERT_TRUE(n.proc.waitForListening()) << describe(n.proc.stop());
    }

    // Brings up node-b's server first and then the front that forwards to its port. An assertion
    // that fails in here or in a method it calls does not end the test, so the tests check
    // HasFatalFailure() right after it.
    void startReceiver()
    {
        b.front = std::make_unique<zulvas_test::NodeFrontProxy>();
        prepare(b, QStringLiteral("node-b"), QStringLiteral("node-a"), QString());
        initAndStart(b);
        ASSERT_TRUE(b.front->start(b.proc.port(), pki->certPath(QStringLiteral("ca")),
                                   pki->certPath(QStringLiteral("node-b")), pki->keyPath(QStringLiteral("node-b"))))
            << b.front->error().toStdString();
    }

    // Posts to node-b's front with node-a's certificate.
    Reply post(const QByteArray& body)
    {
        // With -k curl does not check the front's certificate, so these calls exercise only the
        // client certificate. Without -f it exits with 0 on a 4xx answer too, which lets refusals
        // come back as ordinary replies. A body beginning with @ would be taken as a file name;
        // the ones here begin with { or [.
        QProcess curl;
        curl.start(QStringLiteral("curl"),
                   {QStringLiteral("-sS"), QStringLiteral("-k"), QStringLiteral("--max-time"), QStringLiteral("30"),
                    QStringLiteral("-w"), QStringLiteral("\n%{http_code}"), QStringLiteral("-X"),
                    QStringLiteral("POST"), QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                    QStringLiteral("--cert"), pki->certPath(QStringLiteral("node-a")), QStringLiteral("--key"),
                    pki->keyPath(QStringLiteral("node-a")), QStringLiteral("--data-binary"), QString::fromUtf8(body),
                    QStringLiteral("https://127.0.0.1:%1%2").arg(b.front->port()).arg(QLatin1String(kMutate))});
        Reply out;
        // The wait is twice curl's own limit of 30 seconds, so a hanging request normally ends
        // with curl's error text. The failure is recorded and the test goes on with status 0.
        if (!curl.waitForFinished(60000) || curl.exitCode() != 0) {
            ADD_FAILURE() << "curl failed: " << curl.readAllStandardError().toStdString();
            return out;
        }
        const QByteArray all = curl.readAllStandardOutput();
        // The -w option puts a newline and the status after the body, so the last newline is the
        // border even if the body has line breaks. An output of {"data":{}}, newline, 200 gives
        // that object and status 200.
        const int cut = all.lastIndexOf('\n');
        out.status = all.mid(cut + 1).toInt();
        out.body = QJsonDocument::fromJson(all.left(cut)).object();
        return out;
    }

    // An offer from alice on node-a to bob on node-b that the receiver accepts as it stands; the
    // refusal cases change one thing in it. The default file has 3 * 1048576 + 5 = 3145733 bytes,
    // which makes three full chunks and one of 5 bytes, hence chunkCnt 4.
    static QJsonObject request(const QString& taskId, const QJsonArray& files = {})
    {
        return QJsonObject{
            {"capabilities", QJsonArray{"storage_admission_v1", "account_quota_v1"}},
            {"srcNode", "node-a"},
            {"corpId", "corp-x"},
            {"taskId", taskId},
            {"srcUser", "alice"},
            {"dstUser", "bob"},
            {"recipients", QJsonArray{QJsonObject{{"username", "bob"},
                                                  {"dstNode", "node-b"},
                                                  {"displayText", "Bob"},
                                                  {"organizationInfo", QJsonObject{{"source", "not_retained"}}}}}},
            {"fileList", files.isEmpty() ? QJsonArray{QJsonObject{{"fileId", "F1"},
                                                                  {"name", "a.bin"},
                                                                  {"size", 3 * 1048576 + 5},
                                                                  {"sha256", kSha},
                                                                  {"chunkSize", 1048576},
                                                                  {"chunkCnt", 4}}}
                                         : files}};
    }
    static QByteArray json(const QJsonObject& o)
    {
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    }

    // A due send task of node-a with one scanned file of 10 bytes, as if uploaded and approved.
    qint64 addSendTask(const QString& taskId, const QString& sha = kSha)
    {
        // The task row goes in first because the recipient, file and scan rows carry its key.
        // Stage X with status W and approval_status approved is the state the worker picks up, and
        // a.tenant must be set by then.
        const qint64 taskPk =
            a.sql(
                 QStringLiteral("INSERT INTO task(task_id, local_node, src_node, dst_node, corp_id, tenant_id, "
                                "src_user, dst_user, dst_type, stage, status, approval_status, created_at, updated_at) "
                                "VALUES(?, 'node-a', 'node-a', 'node-b', 'corp-x', ?, 'alice', 'bob', 'user', 'X', "
                                "'W', 'approved', 1, 1)"),
                 {taskId, a.tenant})
                .toLongLong();
        a.sql(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                             "display_text, organization_info_source, created_at) VALUES(?, 'corp-x', ?, ?, 'bob', "
                             "'node-b', 'Bob', 'not_retained', 1)"),
              {taskPk, a.tenant, taskId});
        // 10 bytes in chunks of 4 are 4 + 4 + 2, so three chunks. The bitmap x'07' has its three
        // lowest bits set, one for each chunk, which marks the file as fully uploaded.
        const qint64 filePk =
            a.sql(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                 "chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) VALUES(?, 'F1', "
                                 "'a.bin', 10, ?, 4, 3, x'07', 'X', 'F', 1, 1)"),
                  {taskPk, sha})
                .toLongLong();
        // The record is tied to the file twice, by target_id as text and by file_pk as a number,
        // and its file_size of 10 equals the size in the file row.
        a.sql(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                             "file_pk, file_size, sha256, status, engine_version, signature_version, "
                             "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) VALUES('corp-x', "
                             "?, 'task_file', ?, ?, ?, 10, '', 'clean', 'e1', 's1', 1, 1, 1, 1)"),
              {a.tenant, QString::number(filePk), taskPk, filePk});
        return taskPk;
    }

    // Reads status and error code from one row in one query, so they belong together:
    // "W|xfer_req_timeout" is a waiting task with an error, "R|" an accepted one without. COALESCE
    // is needed because joining a NULL in SQLite makes the whole text NULL and would lose the
    // status.
    QString senderState(qint64 taskPk)
    {
        return a.sql(QStringLiteral("SELECT status || '|' || COALESCE(error_code,'') FROM task WHERE id=?"), {taskPk})
            .toString();
    }

    std::unique_ptr<TestPki> pki;
    QString cleanCrl, revokedCrl;
    // a is the sender and b the receiver behind its front.
    Node a, b;
};

TEST_F(XferRequests, ReceiverBehindItsFront)
{
    startReceiver();
    // An assertion that failed inside startReceiver() ended only that method, so the test has to
    // stop here itself.
    if (HasFatalFailure())
        return;
    const Reply ok = post(json(request(QStringLiteral("TASK-ABCDEF-1"))));
    ASSERT_EQ(ok.status, 200) << QJsonDocument(ok.body).toJson().toStdString();
    const QJsonObject data = ok.body.value("data").toObject();
    // The default of true makes a missing field fail the check as well.
    EXPECT_FALSE(data.value("existing").toBool(true));
    // The expected number is the last six characters of the task id: TASK-ABCDEF-1 gives CDEF-1.
    EXPECT_EQ(data.value("displayNo").toString(), QStringLiteral("CDEF-1"));
    EXPECT_FALSE(data.value("storageReservationId").toString().isEmpty());
    EXPECT_FALSE(data.value("accountQuotaReservationId").toString().isEmpty());
    // The query has no WHERE because this is the only task so far. It checks that the reservation
    // id in the answer is the one stored with the task.
    EXPECT_EQ(b.sql(QStringLiteral("SELECT src_node || '|' || stage || status || '|' || dst_address || '|' || "
                                   "storage_reservation_id FROM task"))
                  .toString(),
              QStringLiteral("node-a|XW|bob@node-b|") + data.value("storageReservationId").toString());
    // Four chunks need four bits, so the bitmap takes one byte.
    EXPECT_EQ(b.sql(QStringLiteral("SELECT length(chunk_bitmap) FROM task_file")).toInt(), 1);
    EXPECT_EQ(b.sql(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='xfer.request'")).toInt(), 1);

    // A repeat with another file list is answered from the stored task.
    QJsonObject again = request(QStringLiteral("TASK-ABCDEF-1"));
    again.insert("fileList", QJsonArray{QJsonObject{{"fileId", "Z"}}});
    const Reply repeat = post(json(again));
    EXPECT_EQ(repeat.status, 200);
    EXPECT_TRUE(repeat.body.value("data").toObject().value("existing").toBool());
    // The same id as in the first answer shows that the repeat was not given a second reservation.
    EXPECT_EQ(repeat.body.value("data").toObject().value("storageReservationId"), data.value("storageReservationId"));

    const struct {
        const char* name;
        QByteArray body;
        int status;
        const char* code;
    } refusals[] = {
        {"source of another letter case",
         [] {
             // The request is still posted with node-a's certificate, so the letter case of
             // srcNode is all that sets it apart from a good one.
             QJsonObject o = request("T2");
             o.insert("srcNode", "NODE-A");
             return json(o);
         }(),
         400, "bad_xfer_req"},
        {"not an object", "[1]", 400, "bad_json"},
        {"key-service envelope with the module off",
         [] {
             // prepare() sets crypto.enabled to false, so a file carrying an envelope is refused
             // with 409, a conflict with the receiver's setup, where the two cases above get 400.
             QJsonObject o = request("T3");
             QJsonArray files = o.value("fileList").toArray();
             QJsonObject f = files.at(0).toObject();
             f.insert("cryptoEnvelopeVersion", 1);
             f.insert("cryptoEnvelope", QJsonObject{{"version", 1},
                                                    {"provider", "xqm-client"},
                                                    {"fallbackProvider", "none"},
                                                    {"mode", "localSoftwareKey"},
                                                    {"algorithm", "SM4-CBC-PKCS7+SM3-HMAC"},
                                                    {"frameSize", 4096},
                                                    {"plainSha256", kSha},
                                                    {"cipherSha256", kSha},
                                                    {"xqmKeyId", "k"},
                                                    {"xqmEnvelope", QJsonObject{{"c", 1}}},
                                                    {"cipherRelPath", "/x"}});
             files.replace(0, f);
             o.insert("fileList", files);
             return json(o);
         }(),
         409, "receiver_quantum_crypto_not_authorized"},
    };
    for (const auto& r : refusals) {
        const Reply got = post(r.body);
        EXPECT_EQ(got.status, r.status) << r.name;
        EXPECT_EQ(got.body.value("err").toString().toStdString(), r.code) << r.name;
    }
    // Still the first task alone: neither the repeat nor a refusal left a row behind.
    EXPECT_EQ(b.sql(QStringLiteral("SELECT COUNT(*) FROM task")).toInt(), 1);

    // Six identical requests at once make one receive task, and every answer names its reservations.
    QList<std::shared_ptr<QProcess>> calls;
    const QByteArray same = json(request(QStringLiteral("TASK-PAR")));
    // All six processes are started before the first is waited for, so their requests overlap.
    // QProcess cannot be copied, hence the shared pointers in the list. There is no -w here, so
    // the output is the JSON answer alone.
    for (int i = 0; i < 6; ++i) {
        auto curl = std::make_shared<QProcess>();
        curl->start(QStringLiteral("curl"),
                    {QStringLiteral("-sS"), QStringLiteral("-k"), QStringLiteral("--max-time"), QStringLiteral("60"),
                     QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"), QStringLiteral("--cert"),
                     pki->certPath(QStringLiteral("node-a")), QStringLiteral("--key"),
                     pki->keyPath(QStringLiteral("node-a")), QStringLiteral("--data-binary"), QString::fromUtf8(same),
                     QStringLiteral("https://127.0.0.1:%1%2").arg(b.front->port()).arg(QLatin1String(kMutate))});
        calls << curl;
    }
    QSet<QString> storageIds;
    for (const auto& curl : calls) {
        // Longer than curl's own limit of 60 seconds, so a slow call ends by itself first.
        ASSERT_TRUE(curl->waitForFinished(90000));
        const QJsonObject answer = QJsonDocument::fromJson(curl->readAllStandardOutput()).object();
        const QString id = answer.value("data").toObject().value("storageReservationId").toString();
        EXPECT_FALSE(id.isEmpty()) << QJsonDocument(answer).toJson().toStdString();
        storageIds.insert(id);
    }
    // The set keeps distinct ids, so a size of 1 means that all six answers named the same
    // reservation. An answer without an id would add an empty string and be counted too.
    EXPECT_EQ(storageIds.size(), 1);
    EXPECT_EQ(b.sql(QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id='TASK-PAR'")).toInt(), 1);
    EXPECT_EQ(b.sql(QStringLiteral("SELECT storage_reservation_id FROM task WHERE task_id='TASK-PAR'")).toString(),
              *storageIds.begin());
    // One reservation id can cover several rows, one for each volume role, so the check asks for
    // at least one active row and not for an exact count. The queries streamed after it run only
    // on failure.
    EXPECT_GT(b.sql(QStringLiteral("SELECT COUNT(*) FROM storage_reservation WHERE reservation_id=? AND "
                                   "state='active'"),
                    {*storageIds.begin()})
                  .toInt(),
              0)
        << b.sql(
                QStringLiteral("SELECT group_concat(volume_role || ':' || state || ':' || COALESCE(release_reason, '') "
                               "|| ':' || expires_at, ' ') FROM storage_reservation WHERE reservation_id=?"),
                {*storageIds.begin()})
               .toString()
               .toStdString()
        << " task "
        << b.sql(QStringLiteral("SELECT stage || status || ':' || COALESCE(error_code, '') FROM task WHERE "
                                "task_id='TASK-PAR'"))
               .toString()
               .toStdString();
    const ProcessResult r = b.proc.stop();
    EXPECT_EQ(r.exitCode, 0) << describe(r);
}

TEST_F(XferRequests, SenderOffersItsTasksThroughThePeersFront)
{
    startReceiver();
    if (HasFatalFailure())
        return;
    // Must follow startReceiver(), because the peer entry takes its port from node-b's front. The
    // pin is the certificate that front really presents.
    prepare(a, QStringLiteral("node-a"), QStringLiteral("node-b"), QStringLiteral("node-b"));
    // A task whose digest was blanked and a good one, due together: the good one is still offered.
    const auto seed = [&] {
        // Node-a does not go through initAndStart(), since that would start the server before the
        // two tasks are in the database.
        const ProcessResult init = a.proc.run({QStringLiteral("-c"), a.configPath, QStringLiteral("--init-db")});
        ASSERT_EQ(init.exitCode, 0) << describe(init);
        TestSql conn(a.dbPath);
        OrgSeeder s(conn.db(), QByteArray("x"));
        a.tenant = s.tenant(QStringLiteral("corp-x"));
        s.user(a.tenant, QStringLiteral("corp-x"), QStringLiteral("alice"));
    };
    seed();
    const qint64 blank = addSendTask(QStringLiteral("TASK-BLANK"), QString());
    const qint64 good = addSendTask(QStringLiteral("TASK-GOOD"));
    start(a);
    // R with an empty error code means that node-b accepted the offer.
    ASSERT_TRUE(waitUntil([&] { return senderState(good) == QLatin1String("R|"); })) << senderState(good).toStdString();
    // Read once, without waiting: by the time the good task is accepted, the blank one must
    // already carry its error and still be waiting, not failed.
    EXPECT_TRUE(senderState(blank).startsWith(QStringLiteral("W|xfer_payload_file_sha256_missing")))
        << senderState(blank).toStdString();
    EXPECT_EQ(
        b.sql(QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id='TASK-GOOD' AND src_node='node-a'")).toInt(), 1);
    // The condition on file_pk picks the diagnostic row of the task itself and leaves out rows of
    // single files.
    EXPECT_EQ(
        a.sql(QStringLiteral("SELECT worker_state FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS NULL"), {good})
            .toString(),
        QStringLiteral("xfer_req_claimed"));

    // node-b's front stopped: the offer fails on the connection; once it is back the task is accepted.
    const quint16 frontPort = b.front->port();
    b.front.reset();
    const qint64 offline = addSendTask(QStringLiteral("TASK-OFFLINE"));
    // A closed port can show as a refused connection, with 0 in place of an HTTP status, or as a
    // timeout, so both codes are accepted.
    ASSERT_TRUE(waitUntil([&] {
        const QString s = senderState(offline);
        return s == QLatin1String("W|xfer_req_http_0") || s == QLatin1String("W|xfer_req_timeout");
    })) << senderState(offline).toStdString();
    b.front = std::make_unique<zulvas_test::NodeFrontProxy>();
    ASSERT_TRUE(b.front->start(b.proc.port(), pki->certPath(QStringLiteral("ca")),
                               pki->certPath(QStringLiteral("node-b")), pki->keyPath(QStringLiteral("node-b")),
                               frontPort))
        << b.front->error().toStdString();
    // Nothing touches the task in between. It gets through on one of the retries, which are set to
    // follow after one second.
    ASSERT_TRUE(waitUntil([&] { return senderState(offline) == QLatin1String("R|"); }))
        << senderState(offline).toStdString();

    // node-b's certificate revoked in node-a's list while node-a runs, then the list restored.
    QFile::remove(a.crlPath);
    // Replaces the file under the path node-a was started with, so the running server has to pick
    // up the new content by itself.
    ASSERT_TRUE(QFile::copy(revokedCrl, a.crlPath));
    // Added after the swap, so that its first offer already meets the list with the revoked
    // certificate.
    const qint64 revoked = addSendTask(QStringLiteral("TASK-REVOKED"));
    ASSERT_TRUE(waitUntil([&] { return senderState(revoked) == QLatin1String("W|peer_tls_certificate_revoked"); }))
        << senderState(revoked).toStdString();
    QFile::remove(a.crlPath);
    ASSERT_TRUE(QFile::copy(cleanCrl, a.crlPath));
    // With the clean list back, the same task must go through without a restart of node-a.
    ASSERT_TRUE(waitUntil([&] { return senderState(revoked) == QLatin1String("R|"); }))
        << senderState(revoked).toStdString();

    // Restarted with the other certificate's fingerprint: the pin does not match and node-b never sees the request.
    ASSERT_EQ(a.proc.stop().exitCode, 0);
    // Node-a is stopped before its config is rewritten, as start() below is what makes it read the
    // file. The front still presents node-b's certificate while the pin is that of node-b2.
    prepare(a, QStringLiteral("node-a"), QStringLiteral("node-b"), QStringLiteral("node-b2"));
    const qint64 pinned = addSendTask(QStringLiteral("TASK-PIN"));
    start(a);
    // The sender keeps retrying, so its task and diagnostic are read together between two attempts.
    const auto workerState = [&] {
        return a
            .sql(QStringLiteral("SELECT worker_state FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS NULL"),
                 {pinned})
            .toString();
    };
    // Both values change with each attempt, so the condition is polled until one check finds the
    // mismatch code together with the waiting state.
    ASSERT_TRUE(waitUntil([&] {
        return senderState(pinned) == QLatin1String("W|peer_tls_certificate_mismatch") &&
               workerState() == QLatin1String("retry_wait");
    })) << senderState(pinned).toStdString()
        << " " << workerState().toStdString();
    EXPECT_EQ(b.sql(QStringLiteral("SELECT COUNT(*) FROM task WHERE task_id='TASK-PIN'")).toInt(), 0);
    EXPECT_EQ(a.proc.stop().exitCode, 0);
    EXPECT_EQ(b.proc.stop().exitCode, 0);
}

}  // namespace

}  // namespace xfer_request_test

// Offering due send tasks to a peer: a local TLS peer that requires this node's client certificate answers each
// transfer request as a case demands, and the task, its task-level diagnostic row and the peer's view of the
// request are checked afterwards. Also the peer look-up and the API-base forms.
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "support/template_db.h"
#include "support/test_pki.h"
#include "support/tls_stub_peer.h"
#include "xfer/vyrn_xfer_service.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <cctype>
#include <functional>
#include <memory>

namespace xfer_send_test {

using zulvas_test::TestPki;

namespace
{

// Sixty-four lower-case hex digits, the default digest that addTask stores for a file. The
// lower-case test stores a disguised form of it and expects exactly this spelling in the request,
// so the constant has to stay lower case.
const QString kSha = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

// Key material shared by all tests of the process and reached through material(). Problems are
// kept in failure instead of being asserted here, because the fatal gtest macros cannot be used in
// a constructor; SetUp turns a non-empty failure into a failed test. dir is declared before pki,
// so the directory outlives the object that works in it.
struct Material {
    QTemporaryDir dir;
    std::unique_ptr<TestPki> pki;
    QString failure;
    QString cleanCrl, revokedCrl;

    Material()
    {
        pki = std::make_unique<TestPki>(dir.path() + QStringLiteral("/pki"));
        // Both peer certificates carry the name that SetUp puts in tlsPeerName and the address
        // used in apiBase. node-b2 therefore differs from node-b in its own certificate and
        // subject, not in the names it may be reached by, and serves as the source of a
        // fingerprint that does not match.
        const QStringList san{QStringLiteral("DNS:node-b"), QStringLiteral("IP:127.0.0.1")};
        if (!pki->ok() ||
            !pki->issue(QStringLiteral("node-a"), QStringLiteral("node-a"), {QStringLiteral("DNS:node-a")}) ||
            !pki->issue(QStringLiteral("node-b"), QStringLiteral("node-b"), san, TestPki::Key::Ec) ||
            !pki->issue(QStringLiteral("node-b2"), QStringLiteral("node-b2"), san, TestPki::Key::Ec)) {
            failure = pki->error();
            return;
        }
        // The order matters: this list has to be written while node-b is still valid. After the
        // revoke below, a list from the same CA names node-b, and that second list is what the
        // revocation case installs.
        cleanCrl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("clean.crl"));
        if (!pki->revoke(QStringLiteral("node-b")))
            failure = pki->error();
        revokedCrl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("revoked.crl"));
        if (cleanCrl.isEmpty() || revokedCrl.isEmpty())
            failure = QStringLiteral("revocation lists: ") + pki->error();
    }
};

Material& material()
{
    // Built on the first call, so keys are generated once per process. Tests must treat the files
    // as read-only and copy what they want to change, as SetUp does with the revocation list.
    static Material m;
    return m;
}

// A peer over mutual TLS that answers every complete request with the status and body it is told, and keeps the
// bodies it received.
class StubPeer : public zulvas_test::JsonStubPeer
{
  public:
    // Fixes the certificate source to the shared PKI, so a test names just the certificate that
    // the peer shows.
    bool start(const QString& certName)
    {
        return JsonStubPeer::start(*material().pki, certName);
    }
};

// Settings common to the template database and to each test, with the paths placed under root. It
// is also handed as a function to TemplateDatabase, so the template is made with the same node id
// and layout as the copies that tests open.
VyrnConfig baseConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-a");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.auth.passwordPepper = QByteArrayLiteral("pepper-for-tests");
    return c;
}

QString templateDatabase()
{
    // One template object for the process; SetUp copies its file instead of preparing a new
    // database for each test, and takes an empty path as a failure.
    static zulvas_test::TemplateDatabase database;
    return database.path(baseConfig);
}

// gtest makes a new fixture object for each test, so each starts with its own directory, database
// copy, peer and task numbering. Changes to config or to the database cannot reach the next test.
class XferSend : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Another suite may already have made the application object, and Qt allows one at a time.
        // The derived parameterised suite runs this function again as well.
        if (!QCoreApplication::instance()) {
            // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so
            // these are static. The object is not deleted and stays until the process ends.
            static int argc = 1;
            static char name[] = "unit_xfer";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    void SetUp() override
    {
        ASSERT_TRUE(material().failure.isEmpty()) << material().failure.toStdString();
        ASSERT_TRUE(dir.isValid());
        const QString source = templateDatabase();
        ASSERT_FALSE(source.isEmpty());
        config = baseConfig(dir.path());
        config.tenant.mode = QStringLiteral("single");
        config.tenant.corpId = QStringLiteral("corp-a");
        // Two expectations depend on this limit: a task stored with retry_count 3 is no longer
        // offered, and a reply that ends a task at once shows 3 in its diagnostic row after a
        // single attempt.
        config.xfer.maxRetryCount = 3;
        // Long enough that a task put off by one send is not due again when the same test calls
        // send a second time.
        config.xfer.retryDelaySec = 30;
        TestPki& pki = *material().pki;
        NodeAuthConfig& n = config.nodeAuth;
        n.mode = QStringLiteral("mtls");
        n.trustedCaPath = pki.certPath(QStringLiteral("ca"));
        n.clientCertificatePath = pki.certPath(QStringLiteral("node-a"));
        n.clientPrivateKeyPath = pki.keyPath(QStringLiteral("node-a"));
        // A private copy, because the revocation case replaces this file while the test runs.
        n.clientCrlPath = dir.path() + QStringLiteral("/crl.pem");
        ASSERT_TRUE(QFile::copy(material().cleanCrl, n.clientCrlPath));
        n.trustedProxyIps = {QStringLiteral("127.0.0.1")};
        n.allowedPeers = {QStringLiteral("node-b")};
        n.peerCertificateSubjects = {{QStringLiteral("node-b"), QStringLiteral("CN=node-b")}};

        // Has to come before the peer entry is filled in, since apiBase needs the port on which
        // the peer is listening.
        ASSERT_TRUE(peer.start(QStringLiteral("node-b")));
        PeerNodeConfig p;
        p.nodeId = QStringLiteral("node-b");
        p.apiBase = QStringLiteral("https://127.0.0.1:%1/api/").arg(peer.port());
        p.fileBase = p.apiBase;
        p.tlsPeerName = QStringLiteral("node-b");
        // Pins the certificate that the stub really presents; the mismatch case swaps in the
        // fingerprint of node-b2.
        p.certFingerprint = pki.sha256(QStringLiteral("node-b"));
        config.peers = {p};

        // QFile::copy does not create missing directories, so the folder must exist before the
        // template is copied, and the copy must be in place before the database is opened.
        ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/db")));
        ASSERT_TRUE(QFile::copy(source, config.dbPath));
        handle = std::make_unique<VyrnDb>(config);
        QString err;
        ASSERT_TRUE(handle->open(&err)) << err.toStdString();
        db = handle->database();
        tenantId = sql("INSERT INTO tenant_corp(corp_id, name, created_at, updated_at) VALUES('corp-a', 'A', 1, 1)")
                       .toLongLong();
    }

    void TearDown() override
    {
        handle.reset();
    }

    // Runs one statement with positional binds, in the order of the question marks. The result is
    // the first column of the first row; without a row it is the last insert id, which is how the
    // INSERT calls get their keys. A SELECT that matches nothing ends there too. Errors are
    // recorded without stopping the test.
    QVariant sql(const QString& text, const QVariantList& binds = {})
    {
        QSqlQuery q(db);
        EXPECT_TRUE(q.prepare(text)) << q.lastError().text().toStdString() << " " << text.toStdString();
        for (const QVariant& v : binds)
            q.addBindValue(v);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString() << " " << text.toStdString();
        if (q.next())
            return q.value(0);
        return q.lastInsertId();
    }

    // A due send task of one scanned file.
    qint64 addTask(const QString& dstNode = QStringLiteral("node-b"), int retryCount = 0, const QString& sha = kSha)
    {
        // The number is padded to seven digits, so the first task of a test is TASK0000001, the id
        // that the reply test looks for in the request.
        const int n = ++seq;
        // Approved, waiting and without next_retry_at, which makes the task due at once. Source
        // and local node are both node-a; the destination and the retry count are left to the
        // caller, to build tasks that must be passed over.
        const qint64 taskPk =
            sql(QStringLiteral("INSERT INTO task(task_id, local_node, src_node, dst_node, corp_id, tenant_id, "
                               "src_user, dst_user, dst_type, stage, status, retry_count, approval_status, "
                               "created_at, updated_at) VALUES(?, 'node-a', 'node-a', ?, 'corp-a', ?, 'alice', 'bob', "
                               "'user', 'X', 'W', ?, 'approved', 1, 1)"),
                {QStringLiteral("TASK%1").arg(n, 7, 10, QLatin1Char('0')), dstNode, tenantId, retryCount})
                .toLongLong();
        // The numbers agree with each other: 10 bytes in chunks of 4 make 3 chunks (4 + 4 + 2),
        // and bitmap 07 has three bits set, one for each chunk.
        const qint64 filePk =
            sql(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                               "chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) "
                               "VALUES(?, 'F1', 'a.bin', 10, ?, 4, 3, x'07', 'X', 'F', 1, 1)"),
                {taskPk, sha})
                .toLongLong();
        // Ties a clean scan result to the file, with filePk bound twice: as text for target_id and
        // as a number for file_pk.
        sql(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                           "file_pk, file_size, sha256, status, engine_version, signature_version, "
                           "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                           "VALUES('corp-a', ?, 'task_file', ?, ?, ?, 10, '', 'clean', 'e1', 's1', 1, 1, 1, 1)"),
            {tenantId, QString::number(filePk), taskPk, filePk});
        return taskPk;
    }

    int send(QString* err = nullptr)
    {
        QString e;
        // A new service for each call picks up whatever the test has just changed in config. It
        // also means that a second send can know of the first only through what was stored in the
        // database.
        VyrnXferService service(config, db);
        const int n = service.sendPendingTransferRequests(&e);
        if (err)
            *err = e;
        return n;
    }

    QVariant task(const char* column, qint64 taskPk)
    {
        // A column name cannot be bound as a parameter, so it is spliced into the text. That also
        // lets callers pass an expression such as COALESCE(error_code,'').
        return sql(QStringLiteral("SELECT %1 FROM task WHERE id=?").arg(QLatin1String(column)), {taskPk});
    }
    QVariant row(const char* column, qint64 taskPk)
    {
        // The NULL test on file_pk picks the row about the task as a whole and leaves out rows
        // that belong to single files.
        return sql(QStringLiteral("SELECT %1 FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS NULL")
                       .arg(QLatin1String(column)),
                   {taskPk});
    }

    // Declared first and so destroyed last, after the peer and the database that use files below
    // it.
    QTemporaryDir dir;
    VyrnConfig config;
    StubPeer peer;
    std::unique_ptr<VyrnDb> handle;
    QSqlDatabase db;
    qint64 tenantId = 0;
    int seq = 0;
};

// One reply of the peer together with the state it must leave behind in the task and in its
// diagnostic row.
struct ReplyCase {
    const char* name;
    const char* statusLine;
    const char* body;
    // Expected return value of send: the number of tasks that the peer took on.
    int accepted;
    // In these cases R means taken by the peer, W still waiting for another attempt, and E given
    // up.
    const char* taskStatus;
    const char* errorCode;  // task.error_code ("" for NULL)
    const char* rowState;
    int rowRetryCount;  // -1: not checked
};

// Three kinds of outcome besides acceptance. Missing storage capability or lack of space keeps the
// task in W, waiting for storage. Refusals that a repeat would not cure go to E, with the count at
// the limit of 3. A gateway error or an unusable 2xx counts as one ordinary retry. Acceptance
// needs both capabilities, so a 200 status alone is not enough.
const ReplyCase kReplies[] = {
    {"accepted", "200 OK", R"({"data":{"capabilities":["storage_admission_v1","account_quota_v1"]}})", 1, "R", "",
     "xfer_req_claimed", -1},
    {"no data", "200 OK", R"({})", 0, "W", "peer_storage_admission_unsupported", "waiting_for_storage", -1},
    {"storage capability only", "200 OK", R"({"data":{"capabilities":["storage_admission_v1"]}})", 0, "E",
     "peer_account_quota_unsupported", "failed", 3},
    {"storage refusal", "507 Insufficient Storage",
     R"({"err":"target_storage_space_insufficient","retryAfterSeconds":1200,"volumeRole":"data"})", 0, "W",
     "target_storage_space_insufficient", "waiting_for_storage", -1},
    {"quota conflict", "409 Conflict", R"({"err":"account_quota_reservation_conflict"})", 0, "E",
     "account_quota_reservation_conflict", "failed", 3},
    {"file name refused", "400 Bad Request", R"({"err":"bad_xfer_file_name"})", 0, "E", "bad_xfer_file_name",
     "failed", 3},
    {"bad gateway without a body", "502 Bad Gateway", "", 0, "W", "xfer_req_http_502", "retry_wait", 1},
    {"2xx carrying an error", "200 OK", R"({"err":"something"})", 0, "W", "xfer_req_bad_response", "retry_wait", 1},
};

class XferSendReply : public XferSend, public ::testing::WithParamInterface<ReplyCase>
{
};

TEST_P(XferSendReply, DecidesTheTasksWayOn)
{
    const ReplyCase& c = GetParam();
    peer.statusLine = c.statusLine;
    peer.reply = c.body;
    const qint64 taskPk = addTask();
    // Taken before sending, so it is a lower bound for the times that the service stores.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QString err;
    EXPECT_EQ(send(&err), c.accepted);
    // A refusal is recorded on the task and is not an error of the pass, so err stays empty for
    // every row of the table.
    EXPECT_EQ(err, QString());
    // Fatal on purpose: the next lines index the first body, which must exist.
    ASSERT_EQ(peer.bodies.size(), 1);
    EXPECT_EQ(peer.bodies.at(0).value("taskId").toString(), QStringLiteral("TASK0000001"));
    EXPECT_EQ(peer.bodies.at(0).value("capabilities").toArray(),
              (QJsonArray{"storage_admission_v1", "account_quota_v1"}));
    EXPECT_EQ(task("status", taskPk).toString(), QString::fromLatin1(c.taskStatus));
    EXPECT_EQ(task("COALESCE(error_code,'')", taskPk).toString(), QString::fromLatin1(c.errorCode));
    EXPECT_EQ(row("worker_state", taskPk).toString(), QString::fromLatin1(c.rowState));
    if (c.rowRetryCount >= 0) {
        EXPECT_EQ(row("retry_count", taskPk).toInt(), c.rowRetryCount);
    }
    if (QLatin1String(c.taskStatus) == QLatin1String("R")) {
        EXPECT_GE(task("xfer_req_at", taskPk).toLongLong(), before);
    }
    const QString code = QString::fromLatin1(c.errorCode);
    // This reply names no volume, so the block is put down to the peer itself.
    if (code == QLatin1String("peer_storage_admission_unsupported")) {
        EXPECT_EQ(task("storage_block_volume_role", taskPk).toString(), QStringLiteral("peer"));
    }
    // Ten per cent off 1200 is 1080. Counting from before keeps the bound valid on a slow machine,
    // where the stored time can only be later.
    if (code == QLatin1String("target_storage_space_insufficient")) {
        // The first storage check waits at least the peer's 1200 s, spread by at most 10 %.
        EXPECT_GE(task("storage_next_retry_at", taskPk).toLongLong(), before + 1080);
        // Taken over from volumeRole in the reply.
        EXPECT_EQ(task("storage_block_volume_role", taskPk).toString(), QStringLiteral("data"));
    }
    // Nothing is offered twice in a row.
    EXPECT_EQ(send(), 0);
    // Checks the peer's side as well: a return value of 0 alone would also fit a request that was
    // sent again and refused.
    EXPECT_EQ(peer.bodies.size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, XferSendReply, ::testing::ValuesIn(kReplies),
                         [](const ::testing::TestParamInfo<ReplyCase>& info) {
                             std::string name;
                             // Test names may not contain spaces or punctuation, so "no data"
                             // becomes "no_data". The cast is needed because isalnum is undefined
                             // for negative char values. Case names must still differ after the
                             // replacement.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST_F(XferSend, PeerThatIsNotTheRightOneNeverSeesTheRequest)
{
    // Each setUp changes the fixture's config or the files it points to, and send then builds a
    // service from the result. All cases share one fixture, so the end of the loop has to undo
    // what they did.
    const struct {
        const char* name;
        std::function<void(VyrnConfig&)> setUp;
        const char* code;
    } cases[] = {
        {"pinned to another certificate",
         [](VyrnConfig& c) { c.peers[0].certFingerprint = material().pki->sha256(QStringLiteral("node-b2")); },
         "peer_tls_certificate_mismatch"},
        {"revoked in this node's list",
         [](VyrnConfig& c) {
             // QFile::copy refuses to overwrite, so the old list is removed first. A failed
             // assertion in here leaves just the lambda; the loop goes on.
             QFile::remove(c.nodeAuth.clientCrlPath);
             ASSERT_TRUE(QFile::copy(material().revokedCrl, c.nodeAuth.clientCrlPath));
         },
         "peer_tls_certificate_revoked"},
        {"nobody listening", [](VyrnConfig& c) { c.peers[0].apiBase = QStringLiteral("https://127.0.0.1:1/api"); },
         "xfer_req_http_0"},
    };
    const VyrnConfig original = config;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A reply that would be accepted: if a connection slipped through, the task would end in R
        // and the checks below would fail.
        peer.reply = R"({"data":{"capabilities":["storage_admission_v1","account_quota_v1"]}})";
        const qint64 taskPk = addTask();
        c.setUp(config);
        EXPECT_EQ(send(), 0);
        // The list is not cleared between cases, so it has to stay empty over the whole loop.
        EXPECT_EQ(peer.bodies.size(), 0);
        EXPECT_EQ(task("status", taskPk).toString(), QStringLiteral("W"));
        EXPECT_EQ(task("error_code", taskPk).toString(), QString::fromLatin1(c.code));
        EXPECT_EQ(task("retry_count", taskPk).toInt(), 1);
        EXPECT_EQ(row("worker_state", taskPk).toString(), QStringLiteral("retry_wait"));
        // Leaves the next case with its own task alone, even if a slow run made this one due
        // again.
        sql("DELETE FROM task");
        config = original;
        // Restoring config brings back the path but not the content of the file, so the clean list
        // is copied in again.
        QFile::remove(config.nodeAuth.clientCrlPath);
        ASSERT_TRUE(QFile::copy(material().cleanCrl, config.nodeAuth.clientCrlPath));
    }
}

TEST_F(XferSend, TaskWhoseRequestCannotBeBuiltDoesNotHoldUpTheNextOne)
{
    peer.reply = R"({"data":{"capabilities":["storage_admission_v1","account_quota_v1"]}})";
    // Stored without a digest and added before the good task, so the failure comes up first and
    // the pass has to carry on after it.
    const qint64 broken = addTask(QStringLiteral("node-b"), 0, QString());
    const qint64 good = addTask();
    QString err;
    EXPECT_EQ(send(&err), 1);
    EXPECT_EQ(err, QString());
    EXPECT_EQ(task("status", broken).toString(), QStringLiteral("W"));
    EXPECT_EQ(task("error_code", broken).toString(), QStringLiteral("xfer_payload_file_sha256_missing"));
    EXPECT_EQ(task("retry_count", broken).toInt(), 1);
    EXPECT_EQ(task("status", good).toString(), QStringLiteral("R"));
    // One body for two tasks: the broken one was stopped before anything went to the peer, yet it
    // still used up a retry.
    ASSERT_EQ(peer.bodies.size(), 1);
}

TEST_F(XferSend, DigestOfAnOlderRowGoesOutInLowerCase)
{
    peer.reply = R"({"data":{"capabilities":["storage_admission_v1","account_quota_v1"]}})";
    // The leading space and the capitals both have to disappear for the value sent to equal kSha.
    addTask(QStringLiteral("node-b"), 0, QStringLiteral(" ") + kSha.toUpper());
    EXPECT_EQ(send(), 1);
    ASSERT_EQ(peer.bodies.size(), 1);
    EXPECT_EQ(peer.bodies.at(0).value("fileList").toArray().at(0).toObject().value("sha256").toString(), kSha);
}

TEST_F(XferSend, OnlyDueTasksOfThisNodeForOtherNodesAreOfferedTwentyAtATime)
{
    peer.reply = R"({"data":{"capabilities":["storage_admission_v1","account_quota_v1"]}})";
    // These three are added ahead of the due tasks, so if one were picked by mistake it would take
    // a place in the batch of twenty. The first is addressed to this node, the second has reached
    // the retry limit, and the third becomes due in 600 seconds.
    const qint64 own = addTask(QStringLiteral("node-a"));
    const qint64 spent = addTask(QStringLiteral("node-b"), 3);
    const qint64 later = addTask();
    sql("UPDATE task SET next_retry_at=? WHERE id=?", {QDateTime::currentSecsSinceEpoch() + 600, later});
    QList<qint64> due;
    // One more than a batch holds: indexes 0 to 19 go out in the first pass, in the order they
    // were added, and index 20 waits for the second.
    for (int i = 0; i < 21; ++i)
        due << addTask();
    EXPECT_EQ(send(), 20);
    EXPECT_EQ(peer.bodies.size(), 20);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(task("status", due.at(i)).toString(), QStringLiteral("R")) << i;
    EXPECT_EQ(task("status", due.at(20)).toString(), QStringLiteral("W"));
    // Joins error code and status into one string: a bare "W" proves that the task still waits and
    // that no error was written to it.
    for (const qint64 untouched : {own, spent, later})
        EXPECT_EQ(task("COALESCE(error_code,'')", untouched).toString() + task("status", untouched).toString(),
                  QStringLiteral("W"));
    // Picks up the task left over from the first pass; the three others still do not count.
    EXPECT_EQ(send(), 1);
}

TEST_F(XferSend, DisabledPeerRowHidesAnEnabledConfigurationEntry)
{
    peer.reply = R"({"data":{"capabilities":["storage_admission_v1","account_quota_v1"]}})";
    // The row carries the same node id as the configured peer but is switched off. The look-up
    // must stop at it and not fall back to the configuration, where node-b would be reachable.
    sql("INSERT INTO node_peer(node_id, api_base, file_base, enabled, created_at, updated_at) "
        "VALUES('node-b', 'https://127.0.0.1:9', 'https://127.0.0.1:9', 0, 1, 1)");
    const qint64 taskPk = addTask();
    EXPECT_EQ(send(), 0);
    EXPECT_EQ(peer.bodies.size(), 0);
    EXPECT_EQ(task("error_code", taskPk).toString(), QStringLiteral("peer_not_found"));
    // A missing peer counts as a passing condition, so the task is kept for another try.
    EXPECT_EQ(row("worker_state", taskPk).toString(), QStringLiteral("retry_wait"));
}

TEST_F(XferSend, PeerLookupPrefersTheAdministeredRow)
{
    VyrnXferService service(config, db);
    PeerNodeConfig found;
    ASSERT_TRUE(service.lookupPeer(QStringLiteral("node-b"), &found));
    EXPECT_EQ(found.apiBase, config.peers[0].apiBase);
    // Node ids are compared with regard to case.
    EXPECT_FALSE(service.lookupPeer(QStringLiteral("NODE-B"), &found));
    EXPECT_FALSE(service.lookupPeer(QStringLiteral("node-c"), &found));

    sql("INSERT INTO node_peer(node_id, api_base, file_base, tls_peer_name, cert_fingerprint, enabled, created_at, "
        "updated_at) VALUES('node-c', 'https://c.test', 'https://c.test/files', 'node-c', 'AB:CD', 1, 1, 1)");
    // The same service object finds the row inserted a moment ago, so the look-up must not answer
    // from a list read earlier.
    ASSERT_TRUE(service.lookupPeer(QStringLiteral("node-c"), &found));
    EXPECT_EQ(found.apiBase, QStringLiteral("https://c.test"));
    EXPECT_EQ(found.fileBase, QStringLiteral("https://c.test/files"));
    EXPECT_EQ(found.certFingerprint, QStringLiteral("AB:CD"));
    // A pinned peer without a configured certificate file points at the managed one.
    EXPECT_TRUE(found.certificatePath.startsWith(QDir::cleanPath(config.dataRoot) + QStringLiteral("/tls/peers/")))
        << found.certificatePath.toStdString();
}

TEST(XferPeerApiBase, EveryFormLeadsToTheSameRoute)
{
    const QString route = QString::fromLatin1(kXferRequestPath);
    const QString expected = QStringLiteral("https://b.test:8443") + route;
    // Covers a bare host, trailing slashes, the /api prefix and bases that already end in a short
    // route name, even that of the acknowledgement. Each has to be cut back to the host and port
    // before the route is added; otherwise parts of the path would appear twice.
    for (const char* base :
         {"https://b.test:8443", "https://b.test:8443/", "https://b.test:8443/api", "https://b.test:8443/api/",
          "https://b.test:8443/xferReq", "https://b.test:8443/api/xferReq", "https://b.test:8443/api/xferAck",
          "https://b.test:8443/api/xferReq//"})
        EXPECT_EQ(normalizePeerApiBase(QString::fromLatin1(base), route), expected) << base;
    // Normalising a finished address must change nothing, so it can be applied repeatedly.
    EXPECT_EQ(normalizePeerApiBase(expected, route), expected);
    // The base ends in /api and the route begins with api/ without a slash, so simply joining them
    // would repeat the segment.
    EXPECT_EQ(normalizePeerApiBase(QStringLiteral("https://b.test/api"),
                                   QStringLiteral("api/v2/nodes-routing/node-transfer-requests/acknowledge")),
              QStringLiteral("https://b.test") + QString::fromLatin1(kXferAckPath));

    // Elements that are not strings are skipped and do not spoil the list. The next two lines set
    // the limits: a bare string is not accepted in place of an array, and names must match in
    // case.
    EXPECT_TRUE(hasStorageAdmissionCapability(QJsonArray{1, "storage_admission_v1"}));
    EXPECT_FALSE(hasStorageAdmissionCapability(QJsonValue("storage_admission_v1")));
    EXPECT_FALSE(hasAccountQuotaCapability(QJsonArray{"ACCOUNT_QUOTA_V1"}));
}

}  // namespace

}  // namespace xfer_send_test

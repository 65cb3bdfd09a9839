// Pulling received transfers and acknowledging them: the claims on files that miss chunks, the download of one
// chunk from a local mutual-TLS file channel that answers each request as a case demands (exact, one byte too
// many or too few, a broken body, refusals, another certificate, a revoked one), the bookkeeping of a pulled
// chunk and of a storage refusal, and both sides of the acknowledgement.
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "core/vyrn_storage_error.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_storage_control.h"
#include "task/vyrn_task.h"
#include "support/small_volume.h"
#include "support/template_db.h"
#include "support/test_pki.h"
#include "support/tls_stub_peer.h"
#include "xfer/vyrn_peer_file_client.h"
#include "xfer/vyrn_xfer_service.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace xfer_pull_test {

using zulvas_test::TestPki;

namespace
{

// Certificates and revocation lists that the tests of this binary share. Nothing is thrown when a
// step fails: `failure` takes the text, and SetUp asserts that it is empty before it reads a path
// from here. The files live in `dir`, so the paths hold as long as this object does.
struct Material {
    QTemporaryDir dir;
    std::unique_ptr<TestPki> pki;
    QString failure;
    QString cleanCrl, revokedCrl;

    // Issues one certificate for this node (node-b) and two for the sending side. node-a and
    // node-a2 carry the same alternative names, so a check of the name alone cannot tell them
    // apart; the mismatch test needs the pinned certificate to do that.
    Material()
    {
        pki = std::make_unique<TestPki>(dir.path() + QStringLiteral("/pki"));
        const QStringList san{QStringLiteral("DNS:node-a"), QStringLiteral("IP:127.0.0.1")};
        if (!pki->ok() ||
            !pki->issue(QStringLiteral("node-b"), QStringLiteral("node-b"), {QStringLiteral("DNS:node-b")}) ||
            !pki->issue(QStringLiteral("node-a"), QStringLiteral("node-a"), san, TestPki::Key::Ec) ||
            !pki->issue(QStringLiteral("node-a2"), QStringLiteral("node-a2"), san, TestPki::Key::Ec)) {
            // Returning here leaves both list paths empty, which does no harm because SetUp stops
            // on the text in `failure` before it copies a list.
            failure = pki->error();
            return;
        }
        // This list has to be written before node-a is revoked below. Written after it, both lists
        // would name node-a and every download from the stub would be refused.
        cleanCrl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("clean.crl"));
        if (!pki->revoke(QStringLiteral("node-a")))
            failure = pki->error();
        revokedCrl = pki->writeCrl(QStringLiteral("ca"), QStringLiteral("revoked.crl"));
        // A list that could not be written replaces an earlier failure text; either way the text
        // is not empty, which is what SetUp looks at.
        if (cleanCrl.isEmpty() || revokedCrl.isEmpty())
            failure = QStringLiteral("revocation lists: ") + pki->error();
    }
};

// Built on the first call and kept to the end of the process, so that keys and certificates are
// made once and not for each test. Tests must not change it: the one that needs a revoked peer
// swaps its own copy of the list instead.
Material& material()
{
    static Material m;
    return m;
}

using SeenRequest = zulvas_test::StubRequest;
using StubAnswer = zulvas_test::StubReply;

// Builds a raw answer with a length header for the stub to send. Extra headers go in as raw lines,
// and a caller ends each with its own CRLF, as "Connection: close\r\n" does; without it the next
// line would run into the header.
QByteArray httpAnswer(const QByteArray& statusLine, const QByteArray& body, const QByteArray& extraHeaders = {},
                      qsizetype declaredLength = -1)
{
    return zulvas_test::httpReply(statusLine, body, QByteArray(), extraHeaders, declaredLength);
}

// A file channel and API over mutual TLS on a thread of its own (the chunk download blocks its caller): every
// complete request is kept and answered by `respond`, which runs on the stub's thread.
class StubPeer : public zulvas_test::TlsStubPeer
{
  public:
    // With a thread of its own, the stub can answer while the test thread sits inside a download.
    // A `respond` closure is therefore set before the call that triggers it, and what it captures
    // by reference has to live until that call returns.
    StubPeer() : TlsStubPeer(Thread::Own) {}
    // Hides the base class's start so that callers name a certificate and need not pass the shared
    // authority. The port is known only after this, so peerConfig() is read later.
    bool start(const QString& certName)
    {
        return TlsStubPeer::start(*material().pki, certName);
    }
};

// The settings that depend on nothing but a root directory. The template database and each test's
// configuration both come from here, so the copied database is opened under the same node id and
// pepper it was made with.
VyrnConfig baseConfig(const QString& root)
{
    VyrnConfig c;
    c.nodeId = QStringLiteral("node-b");
    c.dataRoot = root + QStringLiteral("/data");
    c.dbPath = root + QStringLiteral("/db/zulvas.db");
    c.auth.passwordPepper = QByteArrayLiteral("pepper-for-tests");
    return c;
}

// The static object keeps one prepared database file for the whole process. SetUp copies that file
// into the test's directory, which costs less than creating a database for each test and keeps one
// test's rows out of the next. An empty path means that the template could not be made.
QString templateDatabase()
{
    static zulvas_test::TemplateDatabase database;
    return database.path(baseConfig);
}

// Bytes that repeat with a period of 23, from 'a' to 'w' by default. As 23 divides no power of
// two, a slice that was lost, doubled or swapped shows up in a comparison: 1048576 leaves 6 when
// divided by 23, so the second 1 MiB slice starts with 'g' and not with 'a'.
QByteArray pattern(qsizetype n, char seed = 'a')
{
    QByteArray out(n, Qt::Uninitialized);
    for (qsizetype i = 0; i < n; ++i)
        out[i] = char(seed + i % 23);
    return out;
}

// Names in the chunk directory that are not six-digit chunk files (temporary files of a save in progress).
QStringList strayFiles(const QString& dir)
{
    // A directory that does not exist lists as empty, so a download refused before it wrote
    // anything passes this check as well. Hidden files are listed too, because a temporary file
    // may have a name that starts with a dot.
    QStringList stray;
    for (const QString& name : QDir(dir).entryList(QDir::Files | QDir::Hidden)) {
        if (name.size() != 6 || !parseSixDigitId(name))
            stray << name;
    }
    return stray;
}

// Each test gets a directory, a copy of the template database, a configuration for node-b and a
// running stub that plays node-a. The members are public because the seeds of the case tables are
// plain lambdas that take the fixture and call its helpers.
class XferPull : public ::testing::Test
{
  public:
    // Qt's network classes need an application object. The derived fixtures inherit this function,
    // so it runs once per suite and creates the object just the first time. argc and argv are
    // static because QCoreApplication keeps references to them for its whole life, and the object
    // is left to the end of the process.
    static void SetUpTestSuite()
    {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "unit_xfer";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    void SetUp() override
    {
        // The shared certificates are checked first: without them each later step would fail with
        // a message that says nothing about the cause.
        ASSERT_TRUE(material().failure.isEmpty()) << material().failure.toStdString();
        ASSERT_TRUE(dir.isValid());
        const QString source = templateDatabase();
        ASSERT_FALSE(source.isEmpty());
        config = baseConfig(dir.path());
        config.tenant.mode = QStringLiteral("single");
        config.tenant.corpId = QStringLiteral("corp-a");
        // Several expectations rest on these two numbers: a task with retry_count=3 is spent while
        // one with 2 is still taken, and the next try is looked for 30 seconds ahead.
        config.xfer.maxRetryCount = 3;
        config.xfer.retryDelaySec = 30;
        TestPki& pki = *material().pki;
        NodeAuthConfig& n = config.nodeAuth;
        n.mode = QStringLiteral("mtls");
        n.trustedCaPath = pki.certPath(QStringLiteral("ca"));
        n.clientCertificatePath = pki.certPath(QStringLiteral("node-b"));
        n.clientPrivateKeyPath = pki.keyPath(QStringLiteral("node-b"));
        n.clientCrlPath = dir.path() + QStringLiteral("/crl.pem");
        // The list is copied into the test's directory so that a test can replace it under the
        // same path without touching the shared one.
        ASSERT_TRUE(QFile::copy(material().cleanCrl, n.clientCrlPath));
        n.trustedProxyIps = {QStringLiteral("127.0.0.1")};
        n.allowedPeers = {QStringLiteral("node-a")};
        // The peer is known by its subject as well as by the fingerprint in peerConfig(). The test
        // that turns this node into the sender has to change this map together with allowedPeers.
        n.peerCertificateSubjects = {{QStringLiteral("node-a"), QStringLiteral("CN=node-a")}};

        // The stub must listen before the next step, because peerConfig() writes the port it got
        // into both base addresses.
        ASSERT_TRUE(peer.start(QStringLiteral("node-a")));
        config.peers = {peerConfig()};

        ASSERT_TRUE(QDir().mkpath(dir.path() + QStringLiteral("/db")));
        // The copy has to be in place before the handle opens it; QFile::copy makes no
        // directories, hence the mkpath above.
        ASSERT_TRUE(QFile::copy(source, config.dbPath));
        handle = std::make_unique<VyrnDb>(config);
        QString err;
        ASSERT_TRUE(handle->open(&err)) << err.toStdString();
        db = handle->database();
        // The tenant row that the task rows point to. An INSERT through sql() answers the new row
        // id, and that becomes `tenantId`.
        tenantId = sql("INSERT INTO tenant_corp(corp_id, name, created_at, updated_at) VALUES('corp-a', 'A', 1, 1)")
                       .toLongLong();
    }

    // The reserve hook is set through a static function and outlives the fixture, while the hook
    // of XferPullChunk captures the fixture's `this`. Left in place, it would be called in a later
    // test with a destroyed object.
    void TearDown() override
    {
        VyrnStorageControlService::setReserveHookForTesting({});
        handle.reset();
    }

    // The file base ends in a slash and the API base does not, which puts both ways of joining a
    // path to use. The fingerprint pins node-a's certificate, so a stub started with another
    // certificate is refused even when its name fits.
    PeerNodeConfig peerConfig() const
    {
        PeerNodeConfig p;
        p.nodeId = QStringLiteral("node-a");
        p.apiBase = QStringLiteral("https://127.0.0.1:%1/api").arg(peer.port());
        p.fileBase = QStringLiteral("https://127.0.0.1:%1/").arg(peer.port());
        p.tlsPeerName = QStringLiteral("node-a");
        p.certFingerprint = material().pki->sha256(QStringLiteral("node-a"));
        return p;
    }

    // Runs one statement with positional values and answers the first column of the first row, or
    // the last insert id when no row comes back. A SELECT that finds nothing therefore does not
    // answer a null to test for; queries that may find nothing should use COALESCE or COUNT. A
    // failed statement marks the test as failed but does not stop it.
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

    // A receive task from `src` in stage X with the given status and retry state.
    qint64 addReceiveTask(const QString& status = QStringLiteral("R"), const QString& src = QStringLiteral("node-a"),
                          const QString& extra = QString())
    {
        // Tasks and files draw from the same counter, so the ids tell the order of creation. The
        // first task of a test is TASK0000001 and its file is F2, not F1; the ids expected in the
        // claim cases follow from this.
        const int n = ++seq;
        const qint64 taskPk =
            sql(QStringLiteral("INSERT INTO task(task_id, local_node, src_node, dst_node, corp_id, tenant_id, "
                               "src_user, dst_user, dst_type, stage, status, approval_status, created_at, updated_at) "
                               "VALUES(?, 'node-b', ?, 'node-b', 'corp-a', ?, 'alice', 'bob', 'user', 'X', ?, "
                               "'approved', 1, 1)"),
                {QStringLiteral("TASK%1").arg(n, 7, 10, QLatin1Char('0')), src, tenantId, status})
                .toLongLong();
        // The text is spliced into the statement and not bound, which lets a case set expressions
        // such as a time relative to the database's own clock. It must be a constant of the test.
        if (!extra.isEmpty())
            sql(QStringLiteral("UPDATE task SET %1 WHERE id=?").arg(extra), {taskPk});
        return taskPk;
    }
    // The chunk count is given and not computed, so a case can store an empty file with 0 chunks.
    // The answer is the row id; the file id used in paths and jobs comes from fileIdOf().
    qint64 addFile(qint64 taskPk, qint64 size, qint64 chunkSize, int chunkCount, const QByteArray& bitmap,
                   const QString& status = QStringLiteral("W"))
    {
        const int n = ++seq;
        return sql(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, "
                                  "chunk_cnt, chunk_bitmap, stage, status, created_at, updated_at) VALUES(?, ?, "
                                  "'a.bin', ?, '', ?, ?, ?, 'X', ?, 1, 1)"),
                   {taskPk, QStringLiteral("F%1").arg(n), size, chunkSize, chunkCount, bitmap, status})
            .toLongLong();
    }
    QString taskIdOf(qint64 taskPk)
    {
        return sql(QStringLiteral("SELECT task_id FROM task WHERE id=?"), {taskPk}).toString();
    }
    QString fileIdOf(qint64 filePk)
    {
        return sql(QStringLiteral("SELECT file_id FROM task_file WHERE id=?"), {filePk}).toString();
    }

    // Declared first and so destroyed last: the database, the copied revocation list and the
    // downloaded chunks lie inside it.
    QTemporaryDir dir;
    // Tests change this after SetUp. Most helpers build their service right before they use it, so
    // a change counts from the next service on.
    VyrnConfig config;
    StubPeer peer;
    std::unique_ptr<VyrnDb> handle;
    QSqlDatabase db;
    qint64 tenantId = 0;
    // Counts tasks and files together, see addReceiveTask().
    int seq = 0;
};

// ---- Claims -----------------------------------------------------------------------------------------------------

struct ClaimCase {
    // Also becomes part of the test's name, with an underscore for each character that is not a
    // letter or digit. Names in one table must still differ after that, because GoogleTest refuses
    // duplicates.
    const char* name;
    int limit;
    // Builds the rows; answers nothing.
    std::function<void(XferPull&)> seed;
    // "<file id>:<index>:<length>:<next missing index>" per job, in order.
    QStringList jobs;
    const char* errPrefix;  // "" when err must stay untouched
};

class XferPullClaims : public XferPull, public ::testing::WithParamInterface<ClaimCase>
{
};

const QByteArray kNone("");

// Worked through for the first case: 10 bytes in chunks of 4 give lengths 4, 4 and 2, and the last
// job has -1 because no missing chunk follows. Bit n of the bitmap, lowest bit first, stands for
// chunk n: \x05 has bits 0 and 2 set, so chunk 1 is left. One byte \xff covers chunks 0 to 7 of
// 10, so 8 and 9 count as missing.
const ClaimCase kClaimCases[] = {
    {"three chunks of 4 over 10 bytes",
     5,
     [](XferPull& t) { t.addFile(t.addReceiveTask(), 10, 4, 3, kNone); },
     {"F2:0:4:1", "F2:1:4:2", "F2:2:2:-1"},
     ""},
    {"a limit of 0 counts as 1",
     0,
     [](XferPull& t) { t.addFile(t.addReceiveTask(), 10, 4, 3, kNone); },
     {"F2:0:4:1"},
     ""},
    {"a negative limit counts as 1",
     -4,
     [](XferPull& t) { t.addFile(t.addReceiveTask(), 10, 4, 3, kNone); },
     {"F2:0:4:1"},
     ""},
    {"a short bitmap counts as missing chunks",
     5,
     [](XferPull& t) { t.addFile(t.addReceiveTask(), 40, 4, 10, QByteArray("\xff", 1)); },
     {"F2:8:4:9", "F2:9:4:-1"},
     ""},
    {"set bits are skipped",
     5,
     [](XferPull& t) { t.addFile(t.addReceiveTask(QStringLiteral("W")), 10, 4, 3, QByteArray("\x05", 1)); },
     {"F2:1:4:-1"},
     ""},
    {"limit 3 over two files of two missing chunks",
     3,
     [](XferPull& t) {
         // The limit counts chunks across files and not files: F2 gives two jobs and F3 the third.
         // F3's job still names chunk 1 as the next missing one, although the limit kept that
         // chunk out of the answer.
         const qint64 task = t.addReceiveTask();
         t.addFile(task, 8, 4, 2, kNone);
         t.addFile(task, 8, 4, 2, kNone);
     },
     {"F2:0:4:1", "F2:1:4:-1", "F3:0:4:1"},
     ""},
    {"a full bitmap and an empty file yield nothing, the next file is tried",
     2,
     [](XferPull& t) {
         // The task takes number 1, so the files are F2, F3 and F4. F2 has its three bits set
         // (\x07) and F3 has no chunks; F4 holds 5 bytes, which makes one chunk of 4 and one of 1.
         const qint64 task = t.addReceiveTask();
         t.addFile(task, 10, 4, 3, QByteArray("\x07", 1));
         t.addFile(task, 0, 4, 0, kNone);
         t.addFile(task, 5, 4, 2, kNone);
     },
     {"F4:0:4:1", "F4:1:1:-1"},
     ""},
    {"tasks that are not due, spent, finished, failed, cancelled or local",
     5,
     [](XferPull& t) {
         // Eight pairs of task and file are made in this case, so the numbers run to 16 and the
         // last file, the one that may be taken, is F16. This first task is not due for another
         // ten minutes.
         t.addFile(t.addReceiveTask(QStringLiteral("R"), QStringLiteral("node-a"),
                                    QStringLiteral("next_retry_at=CAST(strftime('%s','now') AS INTEGER)+600")),
                   4, 4, 1, kNone);
         // Three counted failures equal the fixture's maxRetryCount, so no try is left.
         t.addFile(t.addReceiveTask(QStringLiteral("R"), QStringLiteral("node-a"), QStringLiteral("retry_count=3")), 4,
                   4, 1, kNone);
         for (const char* s : {"F", "E", "C"})
             t.addFile(t.addReceiveTask(QString::fromLatin1(s)), 4, 4, 1, kNone);
         t.addFile(t.addReceiveTask(QStringLiteral("R"), QStringLiteral("node-a"), QStringLiteral("cancelled_at=5")), 4,
                   4, 1, kNone);
         // The source is this node itself, so there is nothing to pull from a peer.
         t.addFile(t.addReceiveTask(QStringLiteral("W"), QStringLiteral("node-b")), 4, 4, 1, kNone);
         // A due task with a retry left and a past retry time is taken.
         t.addFile(t.addReceiveTask(QStringLiteral("W"), QStringLiteral("node-a"),
                                    QStringLiteral("retry_count=2, next_retry_at=100")),
                   4, 4, 1, kNone);
     },
     {"F16:0:4:-1"},
     ""},
    {"a file finalized already is not a candidate",
     5,
     [](XferPull& t) {
         // The task is due and each file misses its chunk, so it is the status of the files alone
         // that keeps them out.
         const qint64 task = t.addReceiveTask();
         t.addFile(task, 4, 4, 1, kNone, QStringLiteral("F"));
         t.addFile(task, 4, 4, 1, kNone, QStringLiteral("C"));
     },
     {},
     ""},
    {"a claim step that fails after two jobs drops them",
     5,
     [](XferPull& t) {
         // With a limit of 5, the first file's two chunks are collected before the second file is
         // claimed. The claim of the second then fails, and the caller must get an error and no
         // jobs, not a part of the batch.
         const qint64 task = t.addReceiveTask();
         t.addFile(task, 8, 4, 2, kNone);
         const qint64 second = t.addFile(task, 8, 4, 2, kNone);
         // A temporary trigger belongs to this connection, not to the database file. It aborts
         // just the claim row of the second file, so the first claim goes through before the
         // failure.
         t.sql(QStringLiteral("CREATE TEMP TRIGGER refuse_claim BEFORE INSERT ON xfer_diagnostic WHEN "
                              "NEW.file_pk=%1 BEGIN SELECT RAISE(ABORT, 'claim refused'); END")
                   .arg(second));
     },
     {},
     "xfer_claim_insert_failed:"},
};

// Seeds the rows, claims once and compares the jobs as text, in order. The fields that are the
// same for each case (source, tenant, corporation, ids) are checked against the rows they came
// from.
TEST_P(XferPullClaims, AnswersTheMissingChunksOfClaimedFiles)
{
    const ClaimCase& c = GetParam();
    c.seed(*this);
    // Filled beforehand so that the cases without an error can show that a successful claim does
    // not write to it, not even an empty text.
    QString err = QStringLiteral("untouched");
    VyrnXferService service(config, db);
    const QList<VyrnChunkPullJob> jobs = service.claimMissingChunks(c.limit, &err);
    QStringList got;
    for (const VyrnChunkPullJob& j : jobs) {
        got << QStringLiteral("%1:%2:%3:%4").arg(j.fileId).arg(j.chunkIdx).arg(j.chunkLength).arg(j.nextChunkIdx);
        EXPECT_EQ(j.srcNode, QStringLiteral("node-a"));
        EXPECT_EQ(j.tenantId, tenantId);
        EXPECT_EQ(j.corpId, QStringLiteral("corp-a"));
        EXPECT_EQ(j.taskId, taskIdOf(j.taskPk));
        EXPECT_EQ(j.fileId, fileIdOf(j.filePk));
    }
    EXPECT_EQ(got, c.jobs);
    if (*c.errPrefix)
        EXPECT_TRUE(err.startsWith(QLatin1String(c.errPrefix))) << err.toStdString();
    else
        EXPECT_EQ(err, QStringLiteral("untouched"));
    // Most cases make no such trigger, hence IF EXISTS.
    sql(QStringLiteral("DROP TRIGGER IF EXISTS temp.refuse_claim"));
}

INSTANTIATE_TEST_SUITE_P(Cases, XferPullClaims, ::testing::ValuesIn(kClaimCases),
                         [](const ::testing::TestParamInfo<ClaimCase>& info) {
                             // GoogleTest accepts letters, digits and underscores in a test name,
                             // so other characters are replaced. The cast matters: isalnum is
                             // undefined for a negative char.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// A claim is a row in xfer_diagnostic with an owner and an expiry. The test walks one file through
// three stages: held by somebody else, lapsed and taken over, and renewed by its holder.
TEST_F(XferPull, ClaimsKeepOtherProcessesOffAFileUntilTheyLapse)
{
    const qint64 task = addReceiveTask();
    const qint64 file = addFile(task, 10, 4, 3, kNone);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A claim of another owner that started 10 seconds ago and runs for 170 more, which makes the
    // 180 seconds that a claim is expected to last further down.
    sql(QStringLiteral("INSERT INTO xfer_diagnostic(task_pk, file_pk, peer_node, worker_state, claim_owner, "
                       "claim_started_at, claim_expires_at, claim_attempt_count, updated_at) VALUES(?, ?, 'node-a', "
                       "'chunk_pull_claimed', 'node-b:1', ?, ?, 1, ?)"),
        {task, file, now - 10, now + 170, now - 10});
    VyrnXferService service(config, db);
    QString err;
    // A file held elsewhere is no error: the answer is empty and so is the error text.
    EXPECT_TRUE(service.claimMissingChunks(1, &err).isEmpty());
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();

    // The expiry moves to one second ago while the other owner stays in the row, so what frees the
    // file is the lapse and not a missing owner.
    sql(QStringLiteral("UPDATE xfer_diagnostic SET claim_expires_at=? WHERE file_pk=?"), {now - 1, file});
    const QList<VyrnChunkPullJob> jobs = service.claimMissingChunks(1, &err);
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs.first().chunkIdx, 0);
    // Taking over rewrites the owner, raises the attempt count from 1 to 2 and starts a full span
    // of 180 seconds.
    EXPECT_EQ(sql(QStringLiteral("SELECT claim_owner || '|' || worker_state || '|' || claim_attempt_count || '|' || "
                                 "(claim_expires_at - claim_started_at) FROM xfer_diagnostic WHERE file_pk=?"),
                  {file})
                  .toString(),
              service.claimOwner() + QStringLiteral("|chunk_pull_claimed|2|180"));
    // The holder renews its own claim on the next call.
    ASSERT_EQ(service.claimMissingChunks(1, &err).size(), 1);
    // The renewal counts as one more attempt, even though the owner did not change.
    EXPECT_EQ(sql(QStringLiteral("SELECT claim_attempt_count FROM xfer_diagnostic WHERE file_pk=?"), {file}).toInt(),
              3);
}

// ---- The arithmetic and texts of a download ---------------------------------------------------------------------

TEST(XferPullArithmetic, SliceTimerUrlAndRefusalCodes)
{
    // The slice is half a second of the rate, kept between 65536 and 8388608 bytes, or 1048576
    // without a rate, and not longer than the chunk. 131073 halves to 65536 and 131074 to 65537,
    // one step past the lower bound; 20000000 would give 10000000 and is capped. A length of 0
    // still gives a slice of 1.
    const qint64 chunk = 67108864;
    const struct {
        qint64 rate, length, slice, timer;
    } sizes[] = {
        {0, chunk, 1048576, 60000},
        {-5, chunk, 1048576, 60000},
        {0, 1000, 1000, 60000},
        {1000000, chunk, 500000, 60000 + 67109},
        {100, chunk, 65536, 604800000},
        {131073, chunk, 65536, 60000 + 511997},
        {131074, chunk, 65537, 60000 + 511993},
        {20000000, chunk, 8388608, 60000 + 3356},
        {20000000, 1000, 1000, 60001},
        {0, 0, 1, 60000},
    };
    // The timer is one minute plus the time the chunk takes at the rate, rounded up to a
    // millisecond: 67108864 bytes at 1000000 a second take 67108.864 ms, so 67109 is added. At 100
    // bytes a second the chunk would take 671088640 ms, which is cut to seven days, 604800000 ms.
    for (const auto& s : sizes) {
        EXPECT_EQ(VyrnXferService::chunkPullSliceBytes(s.rate, s.length), s.slice) << s.rate << " " << s.length;
        EXPECT_EQ(VyrnXferService::chunkPullTimerMs(s.rate, s.length), s.timer) << s.rate << " " << s.length;
    }
    // Lengths far beyond any disk do not overflow into a short timer.
    EXPECT_EQ(VyrnXferService::chunkPullTimerMs(1, qint64(1) << 62), 604800000);

    // One slash joins base and path whether or not the base ends in one, and the index is padded
    // to six digits.
    EXPECT_EQ(VyrnXferService::chunkPullUrl(QStringLiteral("https://a:1/"), QStringLiteral("C"), QStringLiteral("T"),
                                            QStringLiteral("F"), 7),
              QStringLiteral("https://a:1/file-channel/v1/node-transfer/C/T/F/chunk/000007"));
    EXPECT_EQ(VyrnXferService::chunkPullUrl(QStringLiteral("https://a:1/base"), QStringLiteral("C"),
                                            QStringLiteral("T"), QStringLiteral("F"), 123456),
              QStringLiteral("https://a:1/base/file-channel/v1/node-transfer/C/T/F/chunk/123456"));

    // How a refusal becomes a code. For a 429, a positive wait in the header wins, then
    // retryAfterMs from the body; a wait of 0 in the body becomes 1 ms, and without a readable
    // wait it is 1000. The text after a colon in the body's code is dropped. The schedule failure
    // is passed on just with status 500: the same text with 503 gives the bare status code.
    const struct {
        int status;
        const char* body;
        const char* header;
        const char* code;
    } refusals[] = {
        {429, R"({"code":"policy_rate_limited"})", "1500", "policy_rate_limited:1500"},
        {429, R"({"err":"policy_rate_limited","retryAfterMs":0})", "", "policy_rate_limited:1"},
        {429, R"({"err":"policy_rate_limited:tenant","retryAfterMs":2500})", "0", "policy_rate_limited:2500"},
        {429, R"({"err":"policy_rate_limited"})", "", "policy_rate_limited:1000"},
        {429, R"({"err":"policy_rate_limited"})", "soon", "policy_rate_limited:1000"},
        {500, R"({"err":"rate_limit_schedule_tx_commit_failed:disk"})", "",
         "chunk_pull_http_500:rate_limit_schedule_tx_commit_failed"},
        {500, R"({"code":7,"err":"rate_limit_schedule_tx_commit_failed"})", "",
         "chunk_pull_http_500:rate_limit_schedule_tx_commit_failed"},
        {500, R"({"err":"internal_error"})", "", "chunk_pull_http_500"},
        {503, R"({"err":"rate_limit_schedule_tx_commit_failed"})", "", "chunk_pull_http_503"},
        {404, "<html>not found</html>", "", "chunk_pull_http_404"},
        {0, "", "", "chunk_pull_http_0"},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(VyrnXferService::chunkPullRefusalCode(r.status, r.body, r.header), QString::fromLatin1(r.code))
            << r.body;
}

// ---- Downloads against the stub file channel --------------------------------------------------------------------

struct DownloadCase {
    const char* name;
    // Raw answer for a chunk of `length` bytes with content `bytes`.
    std::function<StubAnswer(const QByteArray& bytes)> answer;
    const char* code;  // "" for success
    // A download byte policy of this many bytes per second, 0 for none.
    qint64 bytesPerSecond = 0;
};

// Written in pieces that fall across slices, each piece a moment after the previous one.
StubAnswer trickled(const QByteArray& raw)
{
    // Sends the whole answer, but in pieces of 100003 bytes. That number is no divisor of the
    // slice sizes, so the pieces end inside slices and the reader has to put a slice together from
    // several arrivals.
    StubAnswer answer{raw};
    answer.pieceBytes = 100003;
    return answer;
}

// The body in chunks of the chunked transfer coding, then its last chunk.
QByteArray chunkedAnswer(const QByteArray& body, qsizetype piece = 65536)
{
    // No length header is sent, so the end of the body is known from the last chunk alone. The
    // size lines are hexadecimal: a piece of 65536 bytes is announced as 10000.
    QByteArray raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (qsizetype at = 0; at < body.size(); at += piece) {
        const QByteArray part = body.mid(at, piece);
        raw += QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n";
    }
    // The last chunk with its closing line is five bytes long. The case without a last chunk cuts
    // off just those.
    return raw + "0\r\n\r\n";
}

// A body without a length, ended by closing the connection.
StubAnswer closedAnswer(const QByteArray& body)
{
    // The second value of the answer is the number of bytes sent before the stub closes the
    // connection. With the full size the answer goes out whole and the close itself marks the end
    // of the body.
    const QByteArray raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
    return StubAnswer{raw, raw.size()};
}

// Two kinds of short body are kept apart. When the framing shows that the answer broke off (fewer
// bytes than declared, or no last chunk), the code is chunk_pull_http_200: the status had arrived,
// the body had not. When the answer ends properly but its length is not the chunk's, it is
// chunk_pull_bad_size. A body ended by closing cannot show a break, so one missing byte there is a
// wrong size.
const DownloadCase kDownloads[] = {
    {"exact body", [](const QByteArray& b) { return StubAnswer{httpAnswer("200 OK", b)}; }, ""},
    {"one byte too many", [](const QByteArray& b) { return StubAnswer{httpAnswer("200 OK", b + "x")}; },
     "chunk_pull_bad_size"},
    {"one byte too few", [](const QByteArray& b) { return StubAnswer{httpAnswer("200 OK", b.chopped(1))}; },
     "chunk_pull_bad_size"},
    {"connection dropped mid-body",
     [](const QByteArray& b) {
         // The headers and the first half of the body arrive, then the connection closes before
         // the declared length is reached.
         const QByteArray raw = httpAnswer("200 OK", b);
         return StubAnswer{raw, raw.size() - b.size() / 2};
     },
     "chunk_pull_http_200"},
    {"rate limited with the header",
     [](const QByteArray&) {
         // The body names the refusal but no wait; the 1500 ms come from the header.
         return StubAnswer{httpAnswer("429 Too Many Requests", R"({"code":"policy_rate_limited"})",
                                      "X-Vyr-Rate-Limit-Retry-After-Ms: 1500\r\n")};
     },
     "policy_rate_limited:1500"},
    {"rate limited with a zero wait in the body",
     [](const QByteArray&) {
         // A wait of 0 must not turn into an immediate retry, so it comes out as 1 ms.
         return StubAnswer{httpAnswer("429 Too Many Requests", R"({"err":"policy_rate_limited","retryAfterMs":0})")};
     },
     "policy_rate_limited:1"},
    {"rate limited without a wait",
     [](const QByteArray&) {
         return StubAnswer{httpAnswer("429 Too Many Requests", R"({"err":"policy_rate_limited"})")};
     },
     "policy_rate_limited:1000"},
    {"rate limit bookkeeping failed",
     [](const QByteArray&) {
         // The part after the colon is detail for the sending node and does not reach the code
         // that the receiver stores.
         return StubAnswer{
             httpAnswer("500 Internal Server Error", R"({"err":"rate_limit_schedule_tx_commit_failed:x"})")};
     },
     "chunk_pull_http_500:rate_limit_schedule_tx_commit_failed"},
    {"not found", [](const QByteArray&) { return StubAnswer{httpAnswer("404 Not Found", R"({"err":"not_found"})")}; },
     "chunk_pull_http_404"},
    {"trickled body", [](const QByteArray& b) { return trickled(httpAnswer("200 OK", b)); }, ""},
    {"trickled body one byte too many", [](const QByteArray& b) { return trickled(httpAnswer("200 OK", b + "x")); },
     "chunk_pull_bad_size"},
    {"chunked body", [](const QByteArray& b) { return trickled(chunkedAnswer(b, 70001)); }, ""},
    {"chunked body one byte too many", [](const QByteArray& b) { return StubAnswer{chunkedAnswer(b + "x")}; },
     "chunk_pull_bad_size"},
    {"chunked body cut inside a chunk",
     [](const QByteArray& b) {
         // 2621443 bytes make 40 chunks of 65536 and one of 3. The last data chunk and the end
         // marker take 13 bytes together, so cutting 1000 ends the answer inside the 40th chunk,
         // after its size had been announced.
         const QByteArray raw = chunkedAnswer(b);
         return StubAnswer{raw, raw.size() - 1000};
     },
     "chunk_pull_http_200"},
    {"chunked body without its last chunk",
     [](const QByteArray& b) {
         // The chunk's bytes have all arrived, yet the body is not finished without the end
         // marker, so the download must fail rather than accept the right count.
         const QByteArray raw = chunkedAnswer(b);
         return StubAnswer{raw, raw.size() - 5};
     },
     "chunk_pull_http_200"},
    {"body ended by closing", [](const QByteArray& b) { return closedAnswer(b); }, ""},
    {"body ended by closing one byte short", [](const QByteArray& b) { return closedAnswer(b.chopped(1)); },
     "chunk_pull_bad_size"},
    {"a refusal with a long body", [](const QByteArray& b) { return StubAnswer{httpAnswer("404 Not Found", b)}; },
     "chunk_pull_http_404"},
    {"no status line", [](const QByteArray&) { return StubAnswer{"hello\r\n\r\n"}; }, "chunk_pull_http_0"},
    {"paced body", [](const QByteArray& b) { return StubAnswer{httpAnswer("200 OK", b)}; }, "", 262144},
    {"paced trickled body", [](const QByteArray& b) { return trickled(httpAnswer("200 OK", b)); }, "", 262144},
    {"paced body one byte too few", [](const QByteArray& b) { return StubAnswer{httpAnswer("200 OK", b.chopped(1))}; },
     "chunk_pull_bad_size", 262144},
};

class XferPullDownload : public XferPull, public ::testing::WithParamInterface<DownloadCase>
{
};

// One download per case into a target directory that does not exist yet. On success the file holds
// exactly the bytes sent; on a failure there is no target file. In both cases no temporary file
// may be left beside it.
TEST_P(XferPullDownload, CommitsOnlyAnExactBody)
{
    const DownloadCase& c = GetParam();
    // Several slices and a part of one: 1 MiB slices without a policy, 128 KiB at the policy's rate.
    const QByteArray bytes = pattern(c.bytesPerSecond > 0 ? 300000 : 2621443);
    if (c.bytesPerSecond > 0) {
        // One shared byte policy for the downloads of the tenant, with a window of one second, so
        // that the limit value is the rate in bytes per second.
        sql(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, "
                           "subject_type, subject_key, metric, limit_value, window_seconds, mode, exception_json, "
                           "schedule_json, timezone, priority, created_at, updated_at) VALUES('corp-a', ?, 'P1', 'n', "
                           "'download', 'all', '', 'bytes', ?, 1, 'shared', '{}', '{}', 'UTC', 1000, 1, 1)"),
            {tenantId, c.bytesPerSecond});
    }
    // The references stay good because the stub answers while the download below holds this
    // function.
    peer.respond = [&](const SeenRequest&) { return c.answer(bytes); };
    const QString target = dir.path() + QStringLiteral("/data/chunks/000003");
    VyrnXferService service(config, db);
    QString err;
    const bool ok =
        service.downloadChunkFromPeer(peerConfig(), tenantId, 1, 2, QStringLiteral("corp-a"), QStringLiteral("TASK1"),
                                      QStringLiteral("F1"), 3, bytes.size(), target, &err);
    // One request per download: a failure goes back to the caller and is not tried again inside
    // the call.
    ASSERT_EQ(peer.requests().size(), 1);
    EXPECT_EQ(peer.requests().first().method, QByteArray("GET"));
    EXPECT_EQ(peer.requests().first().path, QByteArray("/file-channel/v1/node-transfer/corp-a/TASK1/F1/chunk/000003"));
    // Header names may be sent in any letter case, so the head is compared in small letters. The
    // header tells the sender which admission version this node speaks.
    EXPECT_TRUE(peer.requests().first().head.toLower().contains("x-vyr-storage-admission: v1"));
    if (!*c.code) {
        ASSERT_TRUE(ok) << err.toStdString();
        QFile f(target);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), bytes);
    } else {
        EXPECT_FALSE(ok);
        EXPECT_EQ(err.toStdString(), c.code);
        // The target appears when the download is complete, so a reader that finds the file can
        // rely on its length.
        EXPECT_FALSE(QFileInfo::exists(target));
    }
    EXPECT_EQ(strayFiles(QFileInfo(target).absolutePath()), QStringList());
    // The download was paced by the policy it had, and by none without one.
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM rate_limit_schedule")).toLongLong() > 0, c.bytesPerSecond > 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, XferPullDownload, ::testing::ValuesIn(kDownloads),
                         [](const ::testing::TestParamInfo<DownloadCase>& info) {
                             // The same mapping as for the claim cases, so the names in this table
                             // have to differ by more than punctuation too.
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// A chunk that is pulled again replaces an existing file. The test shows that the old content
// stays until a complete body is there to take its place.
TEST_F(XferPull, AFailedDownloadKeepsWhatTheTargetHeld)
{
    const QString target = dir.path() + QStringLiteral("/data/chunks/000000");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(target).absolutePath()));
    ASSERT_TRUE(zulvas_test::writeBytes(target, "before"));
    // Eleven bytes answer a request for ten, so the failure comes after data had been received and
    // not before.
    peer.respond = [](const SeenRequest&) { return StubAnswer{httpAnswer("200 OK", pattern(11))}; };
    VyrnXferService service(config, db);
    QString err;
    EXPECT_FALSE(service.downloadChunkFromPeer(peerConfig(), tenantId, 1, 2, QStringLiteral("corp-a"),
                                               QStringLiteral("TASK1"), QStringLiteral("F1"), 0, 10, target, &err));
    EXPECT_EQ(err, QStringLiteral("chunk_pull_bad_size"));
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("before"));
    EXPECT_EQ(strayFiles(QFileInfo(target).absolutePath()), QStringList());
}

// The same download is tried against five peers or states, and the code tells them apart: no
// connection, another certificate, an unexpected name, a revoked certificate and at last the right
// one. Before the last step no target file may exist.
TEST_F(XferPull, ThePeerMustBeThePinnedUnrevokedNodeAndReachable)
{
    const QByteArray bytes = pattern(1000);
    const QString target = dir.path() + QStringLiteral("/data/chunks/000000");
    // A new service for each call, so nothing an earlier call may have kept in a service can
    // decide the next one.
    const auto download = [&](const PeerNodeConfig& p, QString* err) {
        VyrnXferService service(config, db);
        return service.downloadChunkFromPeer(p, tenantId, 1, 2, QStringLiteral("corp-a"), QStringLiteral("TASK1"),
                                             QStringLiteral("F1"), 0, bytes.size(), target, err);
    };

    // Nobody listens: the network code, no identity to judge.
    PeerNodeConfig closed = peerConfig();
    {
        // The probe gets a free port from the system and closes at the end of the block, so the
        // address points to a port on which nobody listens by the time of the download.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closed.fileBase = QStringLiteral("https://127.0.0.1:%1").arg(probe.serverPort());
    }
    QString err;
    EXPECT_FALSE(download(closed, &err));
    EXPECT_EQ(err, QStringLiteral("chunk_pull_http_0"));

    // Another certificate of the same authority.
    StubPeer other;
    ASSERT_TRUE(other.start(QStringLiteral("node-a2")));
    // This stub would deliver the right bytes, so it is the check of the certificate that makes
    // the download fail.
    other.respond = [&](const SeenRequest&) { return StubAnswer{httpAnswer("200 OK", bytes)}; };
    PeerNodeConfig wrong = peerConfig();
    wrong.fileBase = QStringLiteral("https://127.0.0.1:%1").arg(other.port());
    EXPECT_FALSE(download(wrong, &err));
    EXPECT_EQ(err, QStringLiteral("peer_tls_certificate_mismatch"));
    EXPECT_FALSE(QFileInfo::exists(target));

    // The pinned certificate, but not the name this node expects of the peer: the connection is refused.
    PeerNodeConfig misnamed = peerConfig();
    // The fingerprint still fits here. The name is checked while the connection is being made, so
    // the result is the code for no answer at all and not a certificate code.
    misnamed.tlsPeerName = QStringLiteral("node-c");
    EXPECT_FALSE(download(misnamed, &err));
    EXPECT_EQ(err, QStringLiteral("chunk_pull_http_0"));
    EXPECT_FALSE(QFileInfo::exists(target));

    // The pinned node revoked in this node's list, which is read anew at every call.
    peer.respond = [&](const SeenRequest&) { return StubAnswer{httpAnswer("200 OK", bytes)}; };
    // QFile::copy does not overwrite an existing file, so the old list has to go first, here and
    // when it is put back below.
    QFile::remove(config.nodeAuth.clientCrlPath);
    ASSERT_TRUE(QFile::copy(material().revokedCrl, config.nodeAuth.clientCrlPath));
    EXPECT_FALSE(download(peerConfig(), &err));
    EXPECT_EQ(err, QStringLiteral("peer_tls_certificate_revoked"));
    EXPECT_FALSE(QFileInfo::exists(target));
    QFile::remove(config.nodeAuth.clientCrlPath);
    ASSERT_TRUE(QFile::copy(material().cleanCrl, config.nodeAuth.clientCrlPath));
    // The peer that was refused a moment ago is accepted with the earlier list, so the refusal was
    // not remembered.
    EXPECT_TRUE(download(peerConfig(), &err)) << err.toStdString();
    EXPECT_TRUE(QFileInfo::exists(target));
    EXPECT_EQ(strayFiles(QFileInfo(target).absolutePath()), QStringList());
}

// The pool belongs to the worker and outlives the services, which are made anew for each call. The
// plan below decides which answers leave the connection usable, and the counts of the stub and of
// the pool have to agree.
TEST_F(XferPull, TheWorkersConnectionIsKeptPerPeerUntilItBreaks)
{
    const QByteArray bytes = pattern(5000);
    // Per request: "ok", "cut" (closed mid-body), "close" (answered in full, then the connection is not kept).
    QStringList plan{"ok", "ok", "ok", "cut", "ok", "close", "ok"};
    // Takes one word of the plan per request. A second value of -1 sends the whole answer and
    // leaves the connection open, which is what makes reuse possible.
    peer.respond = [&](const SeenRequest&) {
        const QString what = plan.isEmpty() ? QStringLiteral("ok") : plan.takeFirst();
        const QByteArray raw =
            httpAnswer("200 OK", bytes, what == QLatin1String("close") ? "Connection: close\r\n" : "");
        return StubAnswer{raw, what == QLatin1String("cut") ? raw.size() - 100 : -1};
    };
    // Declared before the lambda that hands it to each service, so that it is still there when the
    // last of them goes.
    VyrnPeerConnectionPool pool;
    const auto download = [&](int i, QString* err) {
        VyrnXferService service(config, db, &pool);
        return service.downloadChunkFromPeer(peerConfig(), tenantId, 1, 2, QStringLiteral("corp-a"),
                                             QStringLiteral("TASK1"), QStringLiteral("F1"), i, bytes.size(),
                                             dir.path() + QStringLiteral("/c/") + chunkIndexName(i), err);
    };
    QString err;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(download(i, &err)) << err.toStdString();
    // One TLS connection served all three and stays kept.
    EXPECT_EQ(pool.size(), 1);
    EXPECT_EQ(peer.connections(), 1);
    // The fourth answer ends 100 bytes early. The status had arrived, so the code is
    // chunk_pull_http_200, and a connection that broke in the middle of a body must leave the
    // pool.
    EXPECT_FALSE(download(3, &err));
    EXPECT_EQ(err, QStringLiteral("chunk_pull_http_200"));
    EXPECT_EQ(pool.size(), 0);
    EXPECT_TRUE(download(4, &err)) << err.toStdString();
    EXPECT_TRUE(download(5, &err)) << err.toStdString();
    // The sixth answer was complete but announced that the connection closes, so the download
    // succeeds and still nothing is kept.
    EXPECT_EQ(pool.size(), 0);
    EXPECT_TRUE(download(6, &err)) << err.toStdString();
    EXPECT_EQ(peer.requests().size(), 7);
    // Downloads 0 to 3 use the first connection, 4 and 5 the second, and 6 the third. That makes
    // seven requests over three connections, with no request sent twice.
    EXPECT_EQ(peer.connections(), 3);
    EXPECT_EQ(pool.opened(), 3);
}

// ---- A pulled chunk and its bookkeeping ---------------------------------------------------------------------------

class XferPullChunk : public XferPull
{
  protected:
    // Prepares a transfer that failed before: a waiting task with two retries, an error code and a
    // reservation, and a file of three chunks with none received. The tests can then see what a
    // good pull clears and what a failed one leaves alone.
    void SetUp() override
    {
        XferPull::SetUp();
        // A fatal assertion in the base SetUp just returns from that function. Without this check
        // the code would go on with a database that is not open.
        if (HasFatalFailure())
            return;
        // With admission on, a pull looks at the task's storage reservation first, which the tests
        // on expiry and refusal depend on.
        config.storage.admissionEnabled = true;
        task = addReceiveTask(
            QStringLiteral("W"), QStringLiteral("node-a"),
            QStringLiteral("retry_count=2, error_code='chunk_pull_http_0', storage_reservation_id='SR-OLD'"));
        file = addFile(task, 10, 4, 3, QByteArray(1, '\0'));
        // The chunk artifact the receiving step registered.
        sql(QStringLiteral("INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, "
                           "artifact_type, state, created_at, updated_at) VALUES('CA-1', 1, 'corp-a', ?, ?, 'chunk', "
                           "'active', 1, 1)"),
            {tenantId, file});
        // The reservation named by the task row. Its owner key is the task id and its expiry lies
        // far ahead, so a pull can use it as it is until a test sets an earlier expiry.
        sql(QStringLiteral(
                "INSERT INTO storage_reservation(reservation_id, corp_id, tenant_id, operation_type, "
                "owner_type, owner_key, idempotency_key, volume_key, volume_role, granted_bytes, "
                "reserved_bytes, reserved_inodes, state, created_at, updated_at, expires_at) VALUES('SR-OLD', "
                "'corp-a', ?, 'cross_node_receive', 'node_transfer', ?, 'k-old', 'data', 'data', 10, 10, 3, "
                "'active', 1, 1, ?)"),
            {tenantId, taskIdOf(task), reservationExpiry});
        // Stands in for the storage service's reserve step, so that a test decides the outcome
        // through `refusal` and counts the calls. It captures this fixture, which is why TearDown
        // has to take it out.
        VyrnStorageControlService::setReserveHookForTesting(
            [this](qint64 tenant, const QString& corp, const QString&, const QString&, const QString& ownerKey,
                   const QString& key, const StorageRequirements& req, qint64) {
                ++reserveCalls;
                StorageReservationResult r;
                // An error code in `refusal` turns the grant into a refusal; as set up there is
                // none, and SR-NEW is granted.
                if (!refusal.code.isEmpty()) {
                    r.error = refusal;
                    return r;
                }
                r.reservationId = QStringLiteral("SR-NEW");
                // A grant also writes its row, as the task is about to be pointed at SR-NEW. The
                // bytes are those asked for the data volume, and the expiry lies far ahead.
                sql(QStringLiteral("INSERT INTO storage_reservation(reservation_id, corp_id, tenant_id, "
                                   "operation_type, owner_type, owner_key, idempotency_key, volume_key, volume_role, "
                                   "granted_bytes, reserved_bytes, reserved_inodes, state, created_at, updated_at, "
                                   "expires_at) VALUES('SR-NEW', ?, ?, 'cross_node_receive_chunk', 'node_transfer', ?, "
                                   "?, 'data', 'data', ?, ?, 1, 'active', 1, 1, 9999999999)"),
                    {corp, tenant, ownerKey, key, req.bytesByRole.value(QStringLiteral("data")),
                     req.bytesByRole.value(QStringLiteral("data"))});
                return r;
            });
        // The index is read from the last six characters of the path, so the stub serves whichever
        // chunk is asked for. Chunk 2 starts at byte 8 of 10, where mid() gives the two bytes that
        // are left.
        peer.respond = [this](const SeenRequest& r) {
            const int idx = r.path.right(6).toInt();
            return StubAnswer{httpAnswer("200 OK", content.mid(idx * 4, 4))};
        };
    }

    // Claims like the worker does and picks the job of one chunk, so the job's next chunk reflects
    // the bits set so far. The chunk has to be missing still: for one pulled already, the test is
    // marked as failed and gets an empty job.
    VyrnChunkPullJob job(int idx)
    {
        VyrnXferService service(config, db);
        QString err;
        const QList<VyrnChunkPullJob> jobs = service.claimMissingChunks(3, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        for (const VyrnChunkPullJob& j : jobs) {
            if (j.chunkIdx == idx)
                return j;
        }
        ADD_FAILURE() << "no job for chunk " << idx;
        return {};
    }
    // One line of "status|retries|error|reservation", so that a comparison covers the four values
    // together. COALESCE matters here, because joining a NULL would make the whole line NULL.
    QString taskState()
    {
        return sql(QStringLiteral("SELECT status || '|' || retry_count || '|' || COALESCE(error_code,'') || '|' || "
                                  "COALESCE(storage_reservation_id,'') FROM task WHERE id=?"),
                   {task})
            .toString();
    }
    // A transfer has two kinds of rows in xfer_diagnostic: one per file and one for the task as a
    // whole, whose file_pk is NULL. A pull changes both, with different states.
    QString rowState(bool fileRow)
    {
        return sql(fileRow ? QStringLiteral("SELECT worker_state FROM xfer_diagnostic WHERE task_pk=? AND file_pk=?")
                           : QStringLiteral("SELECT worker_state FROM xfer_diagnostic WHERE task_pk=? AND "
                                            "file_pk IS NULL"),
                   fileRow ? QVariantList{task, file} : QVariantList{task})
            .toString();
    }
    // The path is computed by the function of the production code from the same ids, so a test
    // looks where the pull is meant to write.
    QString chunkPath(int idx)
    {
        return taskChunkPath(config, QStringLiteral("node-a"), tenantKey(tenantId), taskIdOf(task), fileIdOf(file),
                             idx);
    }

    qint64 task = 0, file = 0;
    qint64 reservationExpiry = 9999999999;
    StorageError refusal;
    int reserveCalls = 0;
    // Ten bytes that differ, in chunks "0123", "4567" and "89", so a chunk stored under the wrong
    // index is seen at once.
    const QByteArray content = QByteArrayLiteral("0123456789");
};

// Chunk 1 is pulled first on purpose: its bit gives a bitmap of 02, which an implementation that
// merely counted from the start would not produce.
TEST_F(XferPullChunk, APulledChunkClearsRetriesSetsItsBitOnceAndIsNoted)
{
    VyrnXferService service(config, db);
    QString err;
    ASSERT_TRUE(service.pullClaimedChunk(job(1), &err)) << err.toStdString();
    // The reservation on the task is still good, so no new one may be asked for.
    EXPECT_EQ(reserveCalls, 0);
    // Before the pull the line was W|2|chunk_pull_http_0|SR-OLD: the retries and the error are
    // gone, and the reservation stays.
    EXPECT_EQ(taskState(), QStringLiteral("R|0||SR-OLD"));
    EXPECT_EQ(rowState(false), QStringLiteral("retry_cleared"));
    EXPECT_EQ(rowState(true), QStringLiteral("chunk_pulled"));
    EXPECT_EQ(sql(QStringLiteral("SELECT hex(chunk_bitmap) || '|' || chunk_fin_cnt FROM task_file WHERE id=?"), {file})
                  .toString(),
              QStringLiteral("02|1"));
    QFile f(chunkPath(1));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << chunkPath(1).toStdString();
    EXPECT_EQ(f.readAll(), QByteArray("4567"));

    // The next claim answers the next missing chunk; a repeated pull of the same chunk counts it once.
    const VyrnChunkPullJob next = service.claimMissingChunks(1, &err).value(0);
    EXPECT_EQ(next.chunkIdx, 0);
    ASSERT_TRUE(service.pullClaimedChunk(job(2), &err)) << err.toStdString();
    // Chunk 2 is no longer missing, so no claim would answer it. The job for the repeated pull is
    // made from another one by changing its index and length, as if a worker still held an old
    // job.
    VyrnChunkPullJob again = next;
    again.chunkIdx = 2;
    again.chunkLength = 2;
    ASSERT_TRUE(service.pullClaimedChunk(again, &err)) << err.toStdString();
    // 06 is bits 1 and 2. The repeated pull set a bit that was set already, so the count stays at
    // 2; raising it for each pull would report the file as complete too early.
    EXPECT_EQ(sql(QStringLiteral("SELECT hex(chunk_bitmap) || '|' || chunk_fin_cnt FROM task_file WHERE id=?"), {file})
                  .toString(),
              QStringLiteral("06|2"));
}

TEST_F(XferPullChunk, TheNextChunksRequestGoesOutAheadAndOnlyItsOwnDownloadReadsIt)
{
    VyrnPeerConnectionPool pool;
    VyrnXferService service(config, db, &pool);
    QString err;
    // Chunk 0 sends the request for chunk 1 ahead; chunk 2 asks for something else, so that answer is dropped
    // with its connection; chunk 1 is then fetched anew.
    for (const int idx : {0, 2, 1}) {
        // Claimed inside the loop, after the chunk before it was recorded. The job for chunk 0
        // names 1 as the next; the jobs for 2 and then 1 have no missing chunk after them, so
        // nothing more is sent ahead.
        const VyrnChunkPullJob pull = job(idx);
        ASSERT_TRUE(service.pullClaimedChunk(pull, &err)) << idx << " " << err.toStdString();
        QFile f(chunkPath(idx));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), content.mid(idx * 4, 4)) << idx;
    }
    QStringList paths;
    for (const SeenRequest& r : peer.requests())
        paths << QString::fromLatin1(r.path.right(6));
    EXPECT_EQ(paths, QStringList({"000000", "000001", "000002", "000001"}));
    // The first connection is dropped with the unread answer for chunk 1. The second one serves
    // chunk 2 and then chunk 1.
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_EQ(sql(QStringLiteral("SELECT hex(chunk_bitmap) || '|' || chunk_fin_cnt FROM task_file WHERE id=?"), {file})
                  .toString(),
              QStringLiteral("07|3"));
}

// Each answer sent ahead is the one the next download wants: chunk 0 asks for 1 as well and chunk
// 1 asks for 2. Three requests are enough, where the order in the test above costs a fourth.
TEST_F(XferPullChunk, ChunksPulledInOrderShareOneConnectionAndNoRequestIsWasted)
{
    VyrnPeerConnectionPool pool;
    VyrnXferService service(config, db, &pool);
    QString err;
    for (int idx = 0; idx < 3; ++idx)
        ASSERT_TRUE(service.pullClaimedChunk(job(idx), &err)) << idx << " " << err.toStdString();
    EXPECT_EQ(peer.requests().size(), 3);
    EXPECT_EQ(peer.connections(), 1);
    EXPECT_EQ(pool.opened(), 1);
    for (int idx = 0; idx < 3; ++idx) {
        QFile f(chunkPath(idx));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), content.mid(idx * 4, 4)) << idx;
    }
}

// An expiry in the past makes the reservation useless. The pull gets a new one, points the task at
// it and goes on to download, without going through a retry first.
TEST_F(XferPullChunk, AnExpiredReservationIsRefreshedInTheSameCall)
{
    sql(QStringLiteral("UPDATE storage_reservation SET expires_at=5 WHERE reservation_id='SR-OLD'"));
    VyrnXferService service(config, db);
    QString err;
    ASSERT_TRUE(service.pullClaimedChunk(job(0), &err)) << err.toStdString();
    EXPECT_EQ(reserveCalls, 1);
    EXPECT_EQ(taskState(), QStringLiteral("R|0||SR-NEW"));
    EXPECT_TRUE(QFileInfo::exists(chunkPath(0)));
}

// The refusal comes before anything is asked of the peer. It is not a failed transfer: the retry
// count stays at 2 and the task waits for storage instead.
TEST_F(XferPullChunk, SpaceShortOnThisNodeMakesTheTaskWaitForStorage)
{
    sql(QStringLiteral("UPDATE storage_reservation SET expires_at=5 WHERE reservation_id='SR-OLD'"));
    // The refusal arrives with a code that begins with source_, while the task stores target_: on
    // a received transfer the node that lacks space is the target.
    refusal =
        makeStorageError(QStringLiteral("source_storage_space_insufficient"), QStringLiteral("data"), 4, 0, true, 0);
    VyrnXferService service(config, db);
    QString err;
    EXPECT_FALSE(service.pullClaimedChunk(job(0), &err));
    EXPECT_EQ(err, QStringLiteral("storage_wait_scheduled"));
    EXPECT_TRUE(peer.requests().isEmpty());
    EXPECT_TRUE(taskState().startsWith(QStringLiteral("W|2|target_storage_space_insufficient|")))
        << taskState().toStdString();
    EXPECT_EQ(sql(QStringLiteral("SELECT storage_block_code FROM task WHERE id=?"), {task}).toString(),
              QStringLiteral("target_storage_space_insufficient"));
    EXPECT_EQ(rowState(false), QStringLiteral("waiting_for_storage"));
    EXPECT_FALSE(QFileInfo::exists(chunkPath(0)));
    EXPECT_EQ(sql(QStringLiteral("SELECT hex(chunk_bitmap) FROM task_file WHERE id=?"), {file}).toString(),
              QStringLiteral("00"));
}

// The chunk's write meets a full data volume on this node: the same storage wait as a refused reservation (the
// transfer's retries untouched), no partial chunk stays; once space returns the chunk is pulled.
TEST_F(XferPullChunk, AFullVolumeHereMakesTheTaskWaitForStorageUntilSpaceReturns)
{
    // A storage control state of this test's own, so that the space failure it reports stays with it.
    config.configPath = dir.path() + QStringLiteral("/full.conf");
    config.storage.controlStatePath = dir.path() + QStringLiteral("/full-control.json");
    const QString chunkDir = QFileInfo(chunkPath(0)).absolutePath();
    // Mounted at the very directory the chunk is written to, so the download itself meets the full
    // volume. The reservation is still good here, unlike in the test above.
    SmallVolume volume(chunkDir, 64 * 1024);
    SKIP_WITHOUT_SMALL_VOLUME(volume);
    // Leaves no free byte, so that even a chunk of four bytes cannot be stored. The filler it
    // writes is left out of the check for leftovers below.
    ASSERT_TRUE(volume.fill(0));
    VyrnXferService service(config, db);
    QString err;
    EXPECT_FALSE(service.pullClaimedChunk(job(0), &err));
    EXPECT_EQ(err, QStringLiteral("storage_wait_scheduled"));
    EXPECT_TRUE(taskState().startsWith(QStringLiteral("W|2|target_storage_space_insufficient|")))
        << taskState().toStdString();
    EXPECT_EQ(sql(QStringLiteral("SELECT storage_block_code || '|' || storage_block_volume_role FROM task WHERE id=?"),
                  {task})
                  .toString(),
              QStringLiteral("target_storage_space_insufficient|data"));
    EXPECT_EQ(rowState(false), QStringLiteral("waiting_for_storage"));
    QStringList left = QDir(chunkDir).entryList(QDir::Files | QDir::Hidden);
    left.removeAll(QStringLiteral(".filler"));
    EXPECT_EQ(left, QStringList()) << "no partial chunk";
    EXPECT_EQ(sql(QStringLiteral("SELECT hex(chunk_bitmap) FROM task_file WHERE id=?"), {file}).toString(),
              QStringLiteral("00"));

    volume.release();
    // The data volume has left the recovery the failure put it into (a fresh control state stands for the minute
    // that takes), and the wait's next check has come, as the worker's claim would find it.
    config.configPath = dir.path() + QStringLiteral("/room.conf");
    config.storage.controlStatePath = dir.path() + QStringLiteral("/room-control.json");
    // The wait on the task is ended by hand, and the row with its earlier state is removed next;
    // otherwise the claim inside job() would have to wait until both are due.
    sql(QStringLiteral("UPDATE task SET storage_next_retry_at=NULL, next_retry_at=NULL, status='R' WHERE id=?"),
        {task});
    sql(QStringLiteral("DELETE FROM xfer_diagnostic WHERE task_pk=?"), {task});
    // A new service, because the control state path was changed after the first one was built.
    VyrnXferService again(config, db);
    ASSERT_TRUE(again.pullClaimedChunk(job(0), &err)) << err.toStdString();
    QFile f(chunkPath(0));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), content.mid(0, 4));
}

// A refusal by the peer leaves the task exactly as SetUp made it, even with the old error code.
// Counting the failure is a separate step for the caller of the pull.
TEST_F(XferPullChunk, AFailedDownloadRecordsNothing)
{
    peer.respond = [](const SeenRequest&) { return StubAnswer{httpAnswer("404 Not Found", "")}; };
    VyrnXferService service(config, db);
    QString err;
    EXPECT_FALSE(service.pullClaimedChunk(job(0), &err));
    EXPECT_EQ(err, QStringLiteral("chunk_pull_http_404"));
    EXPECT_EQ(taskState(), QStringLiteral("W|2|chunk_pull_http_0|SR-OLD"));
    // The claim was not given back by the failure, so the row still shows the state that the claim
    // wrote.
    EXPECT_EQ(rowState(true), QStringLiteral("chunk_pull_claimed"));

    // A sending node that is no longer an enabled peer.
    VyrnChunkPullJob unknown = job(0);
    // The node id is looked up among the configured peers before a connection is made, so the
    // request count below stays at the one from the first part.
    unknown.srcNode = QStringLiteral("node-z");
    EXPECT_FALSE(service.pullClaimedChunk(unknown, &err));
    EXPECT_EQ(err, QStringLiteral("peer_not_found"));
    EXPECT_EQ(peer.requests().size(), 1);
}

// ---- Acknowledgements -------------------------------------------------------------------------------------------

TEST_F(XferPull, TheReceiverAcknowledgesFinishedTasksAndCountsRefusals)
{
    QList<qint64> finished;
    // Two more than the 20 tasks that one call visits, so the test can see where a call stops and
    // what the next one takes up.
    for (int i = 0; i < 22; ++i)
        finished << addReceiveTask(QStringLiteral("F"));
    const qint64 notDue = addReceiveTask(QStringLiteral("F"), QStringLiteral("node-a"),
                                         QStringLiteral("next_retry_at=CAST(strftime('%s','now') AS INTEGER)+600"));
    const qint64 done = addReceiveTask(QStringLiteral("F"), QStringLiteral("node-a"), QStringLiteral("xfer_ack_at=7"));
    const qint64 unknownPeer = addReceiveTask(QStringLiteral("F"), QStringLiteral("node-z"));
    // Old retries and an old error on the first task show that a good acknowledgement clears them.
    sql(QStringLiteral("UPDATE task SET retry_count=2, error_code='x' WHERE id=?"), {finished.first()});
    QStringList refused;
    peer.respond = [&](const SeenRequest& r) {
        const QJsonObject body = QJsonDocument::fromJson(r.body).object();
        const QString taskId = body.value("taskId").toString();
        if (refused.contains(taskId))
            return StubAnswer{httpAnswer("409 Conflict", R"({"err":"state_conflict"})")};
        return StubAnswer{httpAnswer(
            "200 OK", QJsonDocument(QJsonObject{{"data", QJsonObject{{"taskId", taskId}, {"existing", false}}}})
                          .toJson(QJsonDocument::Compact))};
    };
    // Filled before the service is called, since the stub's answers depend on it.
    refused << taskIdOf(finished.at(1));

    VyrnXferService service(config, db);
    QString err;
    // Twenty tasks were visited and one was refused with 409, which leaves 19 counted. The refusal
    // is kept on its task and does not show as an error of the call.
    EXPECT_EQ(service.ackFinishedReceiveTasks(&err), 19);
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    ASSERT_EQ(peer.requests().size(), 20);
    const SeenRequest first = peer.requests().first();
    EXPECT_EQ(first.method, QByteArray("POST"));
    EXPECT_EQ(first.path, QByteArray("/api/v2/nodes-routing/node-transfer-requests/acknowledge"));
    EXPECT_EQ(QJsonDocument::fromJson(first.body).object(),
              (QJsonObject{{"corpId", "corp-a"}, {"taskId", taskIdOf(finished.first())}, {"status", "F"}}));

    EXPECT_EQ(sql(QStringLiteral("SELECT status || '|' || (xfer_ack_at > 0) || '|' || retry_count || '|' || "
                                 "COALESCE(error_code,'') FROM task WHERE id=?"),
                  {finished.first()})
                  .toString(),
              QStringLiteral("F|1|0|"));
    EXPECT_EQ(sql(QStringLiteral("SELECT worker_state FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS NULL"),
                  {finished.first()})
                  .toString(),
              QStringLiteral("ack_finished"));
    // The refused task stays finished and unacknowledged, with one counted retry and the peer's
    // code. Its next try is put off by the retry delay, so the second call below does not post it
    // again.
    EXPECT_EQ(sql(QStringLiteral("SELECT status || '|' || COALESCE(xfer_ack_at,0) || '|' || retry_count || '|' || "
                                 "error_code FROM task WHERE id=?"),
                  {finished.at(1)})
                  .toString(),
              QStringLiteral("F|0|1|state_conflict"));
    EXPECT_EQ(sql(QStringLiteral("SELECT worker_state FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS NULL"),
                  {finished.at(1)})
                  .toString(),
              QStringLiteral("retry_wait"));
    // Only the first 20 by id were visited.
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM task WHERE xfer_ack_at IS NULL AND id IN (?, ?)"),
                  {finished.at(20), finished.at(21)})
                  .toInt(),
              2);

    // The next call takes the rest: the two left, the one whose peer is gone (a counted retry, nothing posted),
    // and never the one not due or the one acknowledged already.
    EXPECT_EQ(service.ackFinishedReceiveTasks(&err), 2);
    // 20 requests of the first call and 2 for the tasks left over. The task from node-z adds none,
    // because it has no peer to post to.
    EXPECT_EQ(peer.requests().size(), 22);
    EXPECT_EQ(
        sql(QStringLiteral("SELECT retry_count || '|' || error_code FROM task WHERE id=?"), {unknownPeer}).toString(),
        QStringLiteral("1|peer_not_found"));
    EXPECT_EQ(sql(QStringLiteral("SELECT COALESCE(xfer_ack_at,0) FROM task WHERE id=?"), {notDue}).toLongLong(), 0);
    EXPECT_EQ(sql(QStringLiteral("SELECT xfer_ack_at FROM task WHERE id=?"), {done}).toLongLong(), 7);
    for (const SeenRequest& r : peer.requests()) {
        const QString id = QJsonDocument::fromJson(r.body).object().value("taskId").toString();
        EXPECT_NE(id, taskIdOf(notDue));
        EXPECT_NE(id, taskIdOf(done));
    }
}

// The same database and stub, seen from the sending side: this node is node-a, and node-b is the
// receiver whose acknowledgements are handed straight to xferAck().
class XferAckSender : public XferPull
{
  protected:
    void SetUp() override
    {
        XferPull::SetUp();
        if (HasFatalFailure())
            return;
        // Changed after the database was opened; the services built later in the tests take the
        // new id.
        config.nodeId = QStringLiteral("node-a");
        sendTask = addSendTask(QStringLiteral("R"));
    }

    // Makes a send task as it stands before the acknowledgement: a recipient whose download window
    // is not open, a complete file (\x07 for three chunks) and a captured archive record. An
    // acknowledgement may touch each of these, so the tests can check them one by one.
    qint64 addSendTask(const QString& status, const QString& dstNode = QStringLiteral("node-b"))
    {
        const int n = ++seq;
        const QString taskId = QStringLiteral("SEND%1").arg(n, 7, 10, QLatin1Char('0'));
        const qint64 taskPk =
            sql(QStringLiteral("INSERT INTO task(task_id, local_node, src_node, dst_node, corp_id, tenant_id, "
                               "src_user, dst_user, dst_type, stage, status, approval_status, created_at, updated_at) "
                               "VALUES(?, 'node-a', 'node-a', ?, 'corp-a', ?, 'alice', 'bob', 'user', 'X', ?, "
                               "'approved', 1, 1)"),
                {taskId, dstNode, tenantId, status})
                .toLongLong();
        sql(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                           "display_text, organization_info_source, created_at) VALUES(?, 'corp-a', ?, ?, 'bob', ?, "
                           "'Bob', 'not_retained', 1)"),
            {taskPk, tenantId, taskId, dstNode});
        const qint64 filePk = addFile(taskPk, 10, 4, 3, QByteArray("\x07", 1), QStringLiteral("F"));
        // The archive record captured at creation; queueing the archive moves it on (skipped: archiving is off).
        sql(QStringLiteral(
                "INSERT INTO file_archive_record(archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, "
                "file_id, file_name, src_node, archive_root, status, trigger_reason, created_at, updated_at) "
                "VALUES(?, 'corp-a', ?, ?, ?, ?, ?, 'a.bin', 'node-a', '/archive', 'captured', 'created', 1, "
                "1)"),
            {taskId + QStringLiteral("-F"), tenantId, taskPk, filePk, taskId, fileIdOf(filePk)});
        return taskPk;
    }

    // Clears the results of the call before, so that a test reads what this acknowledgement wrote.
    // `from` is the node that the caller proved to be and does not come from the body.
    QJsonObject ack(const QJsonObject& body, const QString& from = QStringLiteral("node-b"))
    {
        err.clear();
        status = 0;
        VyrnXferService service(config, db);
        return service.xferAck(from, body, &err, &status);
    }
    // The status is a JSON value and not a string, so a case can send a number in its place.
    QJsonObject body(qint64 taskPk, const QJsonValue& st = QStringLiteral("F"))
    {
        return QJsonObject{{"corpId", "corp-a"}, {"taskId", taskIdOf(taskPk)}, {"status", st}};
    }
    QString taskState(qint64 taskPk)
    {
        return sql(QStringLiteral("SELECT status || '|' || COALESCE(xfer_ack_at,0) FROM task WHERE id=?"), {taskPk})
            .toString();
    }
    QString archiveRecord(qint64 taskPk)
    {
        return sql(QStringLiteral("SELECT status || '|' || trigger_reason FROM file_archive_record WHERE task_pk=?"),
                   {taskPk})
            .toString();
    }
    // NULL until the recipient may download. A test reads it with isNull() or compares it with 0.
    QVariant recipientWindow(qint64 taskPk)
    {
        return sql(QStringLiteral("SELECT first_downloadable_at FROM task_recipient WHERE task_pk=?"), {taskPk});
    }

    qint64 sendTask = 0;
    QString err;
    int status = 0;
};

TEST_F(XferAckSender, TheFirstAcknowledgementFinishesTheTaskARepeatChangesNothing)
{
    QJsonObject reply = ack(body(sendTask));
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(reply, (QJsonObject{{"taskId", taskIdOf(sendTask)}, {"existing", false}}));
    // Keeps the time of the acknowledgement along with the status. The comparison after the repeat
    // then covers both.
    const QString finished = taskState(sendTask);
    EXPECT_TRUE(finished.startsWith(QStringLiteral("F|")) && finished != QStringLiteral("F|0"))
        << finished.toStdString();
    EXPECT_GT(recipientWindow(sendTask).toLongLong(), 0);
    EXPECT_EQ(
        sql(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type='task.xfer_ack_finished'"),
            {sendTask})
            .toInt(),
        1);
    EXPECT_EQ(archiveRecord(sendTask), QStringLiteral("skipped|xfer_ack"));
    // Puts the archive record back to how it was made. If the repeat queued the archive again, the
    // record would change to skipped|xfer_ack once more and be noticed.
    sql(QStringLiteral("UPDATE file_archive_record SET status='captured', trigger_reason='created' WHERE task_pk=?"),
        {sendTask});

    // The window closed again by hand: a repeat opens it, changes no state and queues no archive.
    sql(QStringLiteral("UPDATE task_recipient SET first_downloadable_at=NULL, file_expires_at=NULL WHERE task_pk=?"),
        {sendTask});
    reply = ack(body(sendTask));
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(reply, (QJsonObject{{"taskId", taskIdOf(sendTask)}, {"existing", true}}));
    EXPECT_EQ(taskState(sendTask), finished);
    EXPECT_GT(recipientWindow(sendTask).toLongLong(), 0);
    EXPECT_EQ(archiveRecord(sendTask), QStringLiteral("captured|created"));
    EXPECT_EQ(
        sql(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type='task.xfer_ack_finished'"),
            {sendTask})
            .toInt(),
        1);
}

// A send whose attempts failed before the peer got the files (a request that timed out, a check of the offer that
// found the peer away): once the peer acknowledges, the task and its transfer row show the delivery, not the
// attempts, and an attempt whose failure comes in after it changes nothing.
TEST_F(XferAckSender, ADeliveryEndsTheErrorsOfTheAttemptsBeforeIt)
{
    struct Case {
        const char* name;
        const char* status;
        const char* workerState;
        const char* code;
    };
    // The states in which a failed attempt can leave a send: counted and in back-off (W), or still
    // R while the check of an accepted offer found the peer away or refusing.
    const Case cases[] = {
        {"request timed out, in back-off", "W", "retry_wait", "xfer_req_timeout"},
        {"offer check found the peer away", "R", "waiting_for_peer", "xfer_req_timeout"},
        {"offer check refused", "R", "peer_check_failed", "xfer_req_http_502"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 taskPk = addSendTask(QString::fromLatin1(c.status));
        // The next try lies ten minutes ahead, so the acknowledgement has to take effect even
        // though the task is not due.
        sql(QStringLiteral("UPDATE task SET error_code=?, retry_count=2, next_retry_at=? WHERE id=?"),
            {QString::fromLatin1(c.code), QDateTime::currentSecsSinceEpoch() + 600, taskPk});
        sql(QStringLiteral("INSERT INTO xfer_diagnostic(task_pk, peer_node, worker_state, last_error_code, "
                           "last_error_at, retry_count, next_retry_at, updated_at) VALUES(?, 'node-b', ?, ?, 5, 2, "
                           "9000, 5)"),
            {taskPk, QString::fromLatin1(c.workerState), QString::fromLatin1(c.code)});

        ack(body(taskPk));
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        EXPECT_EQ(sql(QStringLiteral("SELECT status || '|' || COALESCE(error_code,'') || '|' || retry_count || '|' || "
                                     "COALESCE(next_retry_at,0) FROM task WHERE id=?"),
                      {taskPk})
                      .toString(),
                  QStringLiteral("F||0|0"));
        EXPECT_EQ(sql(QStringLiteral("SELECT worker_state || '|' || COALESCE(last_error_code,'') FROM xfer_diagnostic "
                                     "WHERE task_pk=? AND file_pk IS NULL"),
                      {taskPk})
                      .toString(),
                  QStringLiteral("ack_finished|"));

        // The failure of an attempt that was still out when the acknowledgement came.
        VyrnXferService service(config, db);
        // Reports success although it changes nothing: for the worker whose attempt came back
        // late, a delivered task is no failure.
        ASSERT_TRUE(service.scheduleXferRetry(taskPk, QStringLiteral("xfer_req_timeout"), &err)) << err.toStdString();
        EXPECT_EQ(sql(QStringLiteral("SELECT status || '|' || COALESCE(error_code,'') || '|' || retry_count FROM task "
                                     "WHERE id=?"),
                      {taskPk})
                      .toString(),
                  QStringLiteral("F||0"));
        // The view given to users is checked too, since it is built from the task row and the
        // diagnostic row and could still show the old failure.
        const QJsonObject diagnostic = xferDiagnosticJson(db, taskPk, 0, QVariant(), QString());
        EXPECT_EQ(diagnostic.value(QStringLiteral("workerState")).toString(), QStringLiteral("ack_finished"));
        EXPECT_EQ(diagnostic.value(QStringLiteral("lastErrorCode")).toString(), QString());
        EXPECT_EQ(diagnostic.value(QStringLiteral("failureReason")).toString(), QString());
    }

    // A repeated acknowledgement heals a row left behind by an earlier one.
    sql(QStringLiteral("UPDATE xfer_diagnostic SET worker_state='waiting_for_peer', last_error_code='xfer_req_timeout' "
                       "WHERE file_pk IS NULL"));
    VyrnXferService service(config, db);
    // The cases ran in ascending order of ids, so this is the task of the last one.
    const qint64 last = sql(QStringLiteral("SELECT MAX(task_pk) FROM xfer_diagnostic")).toLongLong();
    ack(body(last));
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(sql(QStringLiteral("SELECT worker_state FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS NULL"),
                  {last})
                  .toString(),
              QStringLiteral("ack_finished"));
}

// A send worker that read the task as due (a request in back-off) before the acknowledgement committed claims it
// after: the claim finds the task delivered, takes nothing and leaves the delivered row as the acknowledgement wrote
// it, whoever held the row's claim before; so does a storage refusal of an attempt that was still out.
TEST_F(XferAckSender, AClaimThatComesAfterTheDeliveryLeavesTheDeliveredRow)
{
    VyrnXferService service(config, db);
    const QString mine = service.claimOwner();
    struct Case {
        const char* name;
        QString heldBy;
        qint64 heldFor;  // seconds the earlier claim still runs
    };
    // Three ways the row can look when the late claim comes: without a claim, with a running one
    // of the same owner, which a normal renewal would be allowed to take, and with one of another
    // owner that lapsed 5 seconds ago and could be taken over.
    const Case cases[] = {
        {"no earlier claim", QString(), 0},
        {"this instance's earlier attempt", mine, 120},
        {"another instance's lapsed claim", QStringLiteral("node-a:other"), -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 taskPk = addSendTask(QStringLiteral("W"));
        if (!c.heldBy.isEmpty()) {
            bool claimed = false;
            // A file id of 0 means the row of the task as a whole, the one with a NULL file_pk
            // that is read back below.
            ASSERT_TRUE(VyrnXferService::claimXferDiagnostic(db, taskPk, 0, QStringLiteral("node-b"),
                                                             QStringLiteral("xfer_req_claimed"), c.heldBy, &claimed,
                                                             &err))
                << err.toStdString();
            ASSERT_TRUE(claimed);
            // Replaces the expiry that the claim wrote, so that the claim is still running or
            // lapsed without the test having to wait.
            sql(QStringLiteral("UPDATE xfer_diagnostic SET claim_expires_at=? WHERE task_pk=?"),
                {QDateTime::currentSecsSinceEpoch() + c.heldFor, taskPk});
        }

        ack(body(taskPk));
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        ASSERT_TRUE(taskState(taskPk).startsWith(QStringLiteral("F|")));

        // Set to true first, so that the check below proves that the call wrote false. The call
        // itself succeeds: a task without work left is not an error.
        bool claimed = true;
        ASSERT_TRUE(VyrnXferService::claimXferDiagnostic(db, taskPk, 0, QStringLiteral("node-b"),
                                                         QStringLiteral("xfer_req_claimed"), mine, &claimed, &err))
            << err.toStdString();
        EXPECT_FALSE(claimed) << "a delivered task has no request left to send";
        // The storage refusal of an attempt that was out meanwhile leaves the delivery as it is too.
        StorageError refusal;
        // A storage code with the role "peer" means that the receiver was short of space. For an
        // undelivered task this would start a wait; here neither the error nor the attempt count
        // may appear.
        refusal.code = QStringLiteral("target_storage_space_insufficient");
        refusal.volumeRole = QStringLiteral("peer");
        ASSERT_TRUE(service.scheduleStorageWait(taskPk, refusal, &err)) << err.toStdString();
        EXPECT_EQ(sql(QStringLiteral("SELECT status || '|' || COALESCE(error_code,'') || '|' || "
                                     "COALESCE(storage_wait_attempt,0) FROM task WHERE id=?"),
                      {taskPk})
                      .toString(),
                  QStringLiteral("F||0"));
        EXPECT_EQ(sql(QStringLiteral("SELECT worker_state || '|' || COALESCE(last_error_code,'') FROM xfer_diagnostic "
                                     "WHERE task_pk=? AND file_pk IS NULL"),
                      {taskPk})
                      .toString(),
                  QStringLiteral("ack_finished|"));
        const QJsonObject diagnostic = xferDiagnosticJson(db, taskPk, 0, QVariant(), QString());
        EXPECT_EQ(diagnostic.value(QStringLiteral("workerState")).toString(), QStringLiteral("ack_finished"));
        EXPECT_EQ(diagnostic.value(QStringLiteral("failureReason")).toString(), QString());
    }
}

// The receiving side's finished task still retries its own acknowledgement: its failure is kept as before.
TEST_F(XferAckSender, AReceivedTaskStillRetriesItsAcknowledgement)
{
    // Source and destination are swapped against addSendTask(): this node is the receiver. The
    // status F is the same as for a delivered send, so the direction alone decides that the
    // failure is kept.
    const qint64 receivePk =
        sql(QStringLiteral("INSERT INTO task(task_id, local_node, src_node, dst_node, corp_id, tenant_id, src_user, "
                           "dst_user, dst_type, stage, status, approval_status, created_at, updated_at) "
                           "VALUES('RECV0000001', 'node-a', 'node-b', 'node-a', 'corp-a', ?, 'bob', 'alice', 'user', "
                           "'X', 'F', 'approved', 1, 1)"),
            {tenantId})
            .toLongLong();
    VyrnXferService service(config, db);
    ASSERT_TRUE(service.scheduleXferRetry(receivePk, QStringLiteral("xfer_ack_failed"), &err)) << err.toStdString();
    // The task stays finished while its error and one retry are recorded; without them the
    // acknowledgement would not be tried again.
    EXPECT_EQ(sql(QStringLiteral("SELECT status || '|' || COALESCE(error_code,'') || '|' || retry_count FROM task "
                                 "WHERE id=?"),
                  {receivePk})
                  .toString(),
              QStringLiteral("F|xfer_ack_failed|1"));
}

TEST_F(XferAckSender, RefusalsLeaveTheTaskAsItWas)
{
    const qint64 cancelled = addSendTask(QStringLiteral("C"));
    const qint64 failed = addSendTask(QStringLiteral("E"));
    const qint64 elsewhere = addSendTask(QStringLiteral("R"), QStringLiteral("node-c"));
    // The cases go from a malformed body (400) through an unknown tenant or task (404) to a task
    // in the wrong state (409). A caller that is not the addressee gets the same not_found as for
    // a task that does not exist, so the answer does not tell it that the task is there.
    const struct {
        const char* name;
        QJsonObject body;
        QString from;
        int status;
        const char* code;
    } cases[] = {
        {"small letter status", body(sendTask, QStringLiteral("f")), QStringLiteral("node-b"), 400, "bad_xfer_ack"},
        {"numeric status", body(sendTask, 1), QStringLiteral("node-b"), 400, "bad_xfer_ack"},
        {"no task id", QJsonObject{{"corpId", "corp-a"}, {"status", "F"}}, QStringLiteral("node-b"), 400,
         "bad_xfer_ack"},
        {"unknown corporation", QJsonObject{{"corpId", "corp-z"}, {"taskId", taskIdOf(sendTask)}, {"status", "F"}},
         QStringLiteral("node-b"), 404, "tenant_not_found"},
        {"unknown task", QJsonObject{{"corpId", "corp-a"}, {"taskId", "NOPE"}, {"status", "F"}},
         QStringLiteral("node-b"), 404, "not_found"},
        {"task addressed to another node", body(elsewhere), QStringLiteral("node-b"), 404, "not_found"},
        {"caller is not the addressee", body(sendTask), QStringLiteral("node-c"), 404, "not_found"},
        {"cancelled send task", body(cancelled), QStringLiteral("node-b"), 409, "state_conflict"},
        {"failed send task", body(failed), QStringLiteral("node-b"), 409, "state_conflict"},
    };
    for (const auto& c : cases) {
        const QJsonObject reply = ack(c.body, c.from);
        EXPECT_TRUE(reply.isEmpty()) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(err.toStdString(), c.code) << c.name;
    }
    // Read after the whole table, so one refusal that changed a row would show here whichever case
    // it was.
    EXPECT_EQ(taskState(sendTask), QStringLiteral("R|0"));
    EXPECT_EQ(taskState(cancelled), QStringLiteral("C|0"));
    EXPECT_EQ(taskState(failed), QStringLiteral("E|0"));
    EXPECT_EQ(taskState(elsewhere), QStringLiteral("R|0"));
    EXPECT_TRUE(recipientWindow(sendTask).isNull());
    EXPECT_EQ(archiveRecord(sendTask), QStringLiteral("captured|created"));
}


// ---- A peer that goes away --------------------------------------------------------------------------------------

// A peer that froze in the middle of an answer (or before it) is given up after a silence, whatever the byte rate:
// here the silence is 300 ms and the frozen peer would close its connection only after 8 s. The silence is the node's
// setting: a node told to give a silent peer up after a second does so, long before the peer closes and far before
// the minute a node waits by default.
TEST_F(XferPull, AFrozenPeerEndsTheDownloadAtItsSilence)
{
    const QByteArray bytes = pattern(300000);
    const auto pullFromFrozenPeer = [&](const char* name, qsizetype cutAfter) {
        // `cutAfter` is captured by value because the closure stays in the stub after this
        // function has returned, while its parameters are gone.
        peer.respond = [&, cutAfter](const SeenRequest&) {
            StubAnswer answer{httpAnswer("200 OK", bytes), cutAfter};
            // Much longer than the silences set below. A download that waited for the close would
            // end with another code than chunk_pull_timeout.
            answer.closeAfterMs = 8000;
            return answer;
        };
        const QString target = dir.path() + QStringLiteral("/data/chunks/000001");
        VyrnXferService service(config, db);
        QString err;
        EXPECT_FALSE(service.downloadChunkFromPeer(peerConfig(), tenantId, 1, 2, QStringLiteral("corp-a"),
                                                   QStringLiteral("TASK1"), QStringLiteral("F1"), 1, bytes.size(),
                                                   target, &err))
            << name;
        EXPECT_EQ(err, QStringLiteral("chunk_pull_timeout")) << name;
        EXPECT_FALSE(QFileInfo::exists(target)) << name;
        EXPECT_EQ(strayFiles(QFileInfo(target).absolutePath()), QStringList()) << name;
    };
    // A process-wide setting in milliseconds, finer than the configuration's seconds. It is set
    // back to 0 below so that the node's own setting counts again, there and in later tests.
    VyrnXferService::setPullSilenceMsForTesting(300);
    const struct {
        const char* name;
        qsizetype cutAfter;  // bytes of the answer sent before the peer froze
        qint64 bytesPerSecond;
    } cases[] = {
        {"frozen before its answer", 0, 0},
        {"frozen in the middle of the body", 100000, 0},
        {"frozen in the middle of the body under a byte policy", 100000, 262144},
    };
    // With the policy the reader pauses on purpose between slices. The third case shows that such
    // pauses neither hide the peer's silence nor get mistaken for it.
    for (const auto& c : cases) {
        sql(QStringLiteral("DELETE FROM rate_limit_policy"));
        if (c.bytesPerSecond > 0)
            sql(QStringLiteral("INSERT INTO rate_limit_policy(corp_id, tenant_id, policy_id, name, direction, "
                               "subject_type, subject_key, metric, limit_value, window_seconds, mode, exception_json, "
                               "schedule_json, timezone, priority, created_at, updated_at) VALUES('corp-a', ?, 'P1', "
                               "'n', 'download', 'all', '', 'bytes', ?, 1, 'shared', '{}', '{}', 'UTC', 1000, 1, 1)"),
                {tenantId, c.bytesPerSecond});
        pullFromFrozenPeer(c.name, c.cutAfter);
    }
    VyrnXferService::setPullSilenceMsForTesting(0);

    ASSERT_EQ(XferConfig().pullSilenceSec, 60);
    sql(QStringLiteral("DELETE FROM rate_limit_policy"));
    // Goes through the configuration instead of the test setting, to show that the node's own
    // value reaches the download.
    config.xfer.pullSilenceSec = 1;
    pullFromFrozenPeer("frozen under the node's silence of a second", 100000);
}

// Calls the scheduling of a peer wait directly, without a download. The job is filled by hand for
// chunk 1 of a file that has chunk 0 (\x01), as a worker would hold it after its pull failed.
class XferPeerWait : public XferPull
{
  public:
    void SetUp() override
    {
        XferPull::SetUp();
        if (HasFatalFailure())
            return;
        taskPk = addReceiveTask(QStringLiteral("R"));
        filePk = addFile(taskPk, 12, 4, 3, QByteArray("\x01", 1), QStringLiteral("R"));
        job.taskPk = taskPk;
        job.filePk = filePk;
        job.srcNode = QStringLiteral("node-a");
        job.tenantId = tenantId;
        job.taskId = taskIdOf(taskPk);
        job.fileId = fileIdOf(filePk);
        job.chunkIdx = 1;
        job.chunkLength = 4;
    }
    // Puts an event into the past. The start of a wait is read from the task's events, so this
    // moves a wait back by `ago` seconds without sleeping.
    void event(const char* type, qint64 ago)
    {
        sql(QStringLiteral("INSERT INTO task_event(task_pk, tenant_id, task_id, actor_type, event_type, to_state, "
                           "details_json, created_at) VALUES(?, ?, ?, 'system', ?, 'x', '{}', ?)"),
            {taskPk, tenantId, taskIdOf(taskPk), QString::fromLatin1(type),
             QDateTime::currentSecsSinceEpoch() - ago});
    }
    // "<status>|<retry count>|<error>|<task row state>|<file row state>|<wait starts>"
    QString state()
    {
        // The count at the end tells whether a wait was started anew or an earlier one went on;
        // the states alone look the same in both cases.
        return sql(QStringLiteral(
                       "SELECT t.status || '|' || t.retry_count || '|' || COALESCE(t.error_code,'') || '|' || "
                       "COALESCE((SELECT worker_state FROM xfer_diagnostic WHERE task_pk=t.id AND file_pk IS NULL),"
                       "'') || '|' || COALESCE((SELECT worker_state FROM xfer_diagnostic WHERE task_pk=t.id AND "
                       "file_pk=?),'') || '|' || (SELECT COUNT(*) FROM task_event WHERE task_pk=t.id AND "
                       "event_type='task.xfer_peer_wait') FROM task t WHERE t.id=?"),
                   {filePk, taskPk})
            .toString();
    }

    qint64 taskPk = 0;
    qint64 filePk = 0;
    VyrnChunkPullJob job;
};

// The peer wait and what ends it. The fixture's schedule gives up after 3 counted failures, 30 s apart.
TEST_F(XferPeerWait, APeerThatCannotBeReachedIsWaitedForBeforeItsFailuresCount)
{
    // While the wait lasts, the task stays R with 0 retries however often it fails. After 600
    // seconds the failures count: one gives W|1, and three reach the fixture's limit and give E|3.
    // The file row is gone from then on, which is the empty field in the expected line.
    const struct {
        const char* name;
        int peerWaitSec;
        std::function<void(XferPeerWait&)> before;
        int failures;
        const char* state;
    } cases[] = {
        {"the first failure starts the wait", 600, {}, 1,
         "R|0|chunk_pull_timeout|waiting_for_peer|waiting_for_peer|1"},
        {"ten failures in a row count nothing while the wait lasts", 600, {}, 10,
         "R|0|chunk_pull_timeout|waiting_for_peer|waiting_for_peer|1"},
        {"five minutes into the wait nothing counts yet", 600,
         [](XferPeerWait& t) { t.event("task.xfer_peer_wait", 300); }, 1,
         "R|0|chunk_pull_timeout|waiting_for_peer|waiting_for_peer|1"},
        {"past the wait the failure is a counted retry", 600,
         [](XferPeerWait& t) { t.event("task.xfer_peer_wait", 601); }, 1, "W|1|chunk_pull_timeout|retry_wait||1"},
        {"past the wait the counted retries run out as they always did", 600,
         [](XferPeerWait& t) { t.event("task.xfer_peer_wait", 900); }, 3, "E|3|chunk_pull_timeout|failed||1"},
        {"a chunk pulled since ended the earlier wait: a new one starts", 600,
         [](XferPeerWait& t) {
             // The wait began 900 seconds ago, but a chunk came through 800 seconds ago. The old
             // start no longer counts, so a second wait event is written and the failure is free
             // again.
             t.event("task.xfer_peer_wait", 900);
             t.event("task.xfer_retry_cleared", 800);
         },
         1, "R|0|chunk_pull_timeout|waiting_for_peer|waiting_for_peer|2"},
        {"without a wait every failure counts", 0, {}, 1, "W|1|chunk_pull_timeout|retry_wait||0"},
    };
    for (const auto& c : cases) {
        // The cases share one task, so its events, rows and retry state are put back before each;
        // a wait event left over would decide the next case.
        sql(QStringLiteral("DELETE FROM task_event WHERE task_pk=?"), {taskPk});
        sql(QStringLiteral("DELETE FROM xfer_diagnostic WHERE task_pk=?"), {taskPk});
        sql(QStringLiteral("UPDATE task SET status='R', retry_count=0, error_code=NULL, next_retry_at=NULL WHERE id=?"),
            {taskPk});
        // Set before the service is built, so that the service sees this case's wait.
        config.xfer.peerWaitSec = c.peerWaitSec;
        if (c.before)
            c.before(*this);
        VyrnXferService service(config, db);
        for (int i = 0; i < c.failures; ++i) {
            QString err;
            ASSERT_TRUE(service.schedulePeerWait(job, QStringLiteral("chunk_pull_timeout"), &err))
                << c.name << " " << err.toStdString();
        }
        EXPECT_EQ(state().toStdString(), c.state) << c.name;
        // The next try after the retry delay, on the task and on its row.
        const qint64 next = sql(QStringLiteral("SELECT COALESCE(next_retry_at,0) FROM task WHERE id=?"), {taskPk})
                                .toLongLong();
        // Just the cases that are still waiting are checked here. The allowance of 2 seconds
        // covers a clock that moves on between scheduling and this check.
        if (QByteArray(c.state).startsWith("R|")) {
            EXPECT_NEAR(double(next), double(QDateTime::currentSecsSinceEpoch() + 30), 2.0) << c.name;
            EXPECT_EQ(sql(QStringLiteral("SELECT next_retry_at FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS "
                                         "NULL"),
                          {taskPk})
                          .toLongLong(),
                      next)
                << c.name;
            EXPECT_GT(service.peerWaitSince(taskPk), 0) << c.name;
        }
    }
}

// The default wait outlasts a five-minute cut however the retries are set: no failure within it counts.
TEST_F(XferPeerWait, TheDefaultWaitCoversAFiveMinuteOutage)
{
    // Replaces the fixture's short limits with the defaults of the configuration, since it is the
    // defaults that the test is about.
    config.xfer.peerWaitSec = XferConfig().peerWaitSec;
    config.xfer.maxRetryCount = XferConfig().maxRetryCount;
    ASSERT_GE(config.xfer.peerWaitSec, 300);
    event("task.xfer_peer_wait", 300);
    VyrnXferService service(config, db);
    // Twice as many failures as the retries allow. If any of them counted, the line below would
    // show a retry count above 0, or the task as failed.
    for (int i = 0; i < 2 * config.xfer.maxRetryCount; ++i)
        ASSERT_TRUE(service.schedulePeerWait(job, QStringLiteral("chunk_pull_http_0")));
    EXPECT_EQ(state(), QStringLiteral("R|0|chunk_pull_http_0|waiting_for_peer|waiting_for_peer|1"));
}

// The receiver tells the sender of each task it gave up, once it is heard; a sender that refuses is not asked
// again, one that cannot be reached is asked after the retry delay.
TEST_F(XferPull, AReceiverTellsTheSenderOfTheTasksItGaveUp)
{
    const qint64 heard = addReceiveTask(QStringLiteral("E"), QStringLiteral("node-a"),
                                        QStringLiteral("error_code='chunk_pull_timeout', retry_count=3"));
    const qint64 refused = addReceiveTask(QStringLiteral("E"), QStringLiteral("node-a"),
                                          QStringLiteral("error_code='integrity_mismatch'"));
    // Without an error code of its own, so the report has to fill in a general one:
    // receive_failed, as the row further down shows.
    const qint64 away = addReceiveTask(QStringLiteral("E"));
    const qint64 cancelled = addReceiveTask(QStringLiteral("E"), QStringLiteral("node-a"), QStringLiteral("cancelled_at=5"));
    const qint64 running = addReceiveTask(QStringLiteral("R"));
    peer.respond = [&](const SeenRequest& r) {
        const QString taskId = QJsonDocument::fromJson(r.body).object().value("taskId").toString();
        if (taskId == taskIdOf(refused))
            return StubAnswer{httpAnswer("404 Not Found", R"({"err":"not_found"})")};
        // Zero bytes and then a close: the request arrives but gets no answer, which counts as a
        // peer that cannot be reached.
        if (taskId == taskIdOf(away))
            return StubAnswer{QByteArray(), 0};
        return StubAnswer{httpAnswer(
            "200 OK", QJsonDocument(QJsonObject{{"data", QJsonObject{{"taskId", taskId}, {"existing", false}}}})
                          .toJson(QJsonDocument::Compact))};
    };
    // The tasks asked about, in order, once each (the network layer sends a post again on a connection that closed
    // without an answer).
    const auto askedAbout = [&] {
        // Neighbouring requests for the same task count once. A task asked about again after
        // another one would still appear twice and fail the comparison.
        QStringList ids;
        for (const SeenRequest& r : peer.requests()) {
            const QString id = QJsonDocument::fromJson(r.body).object().value("taskId").toString();
            if (ids.isEmpty() || ids.last() != id)
                ids << id;
        }
        return ids;
    };
    VyrnXferService service(config, db);
    QString err;
    // Counts the reports that were heard: one of three. The refused one and the one without an
    // answer are noted on their rows and leave the error text empty.
    EXPECT_EQ(service.reportFailedReceiveTasks(&err), 1);
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    ASSERT_EQ(askedAbout(), (QStringList{taskIdOf(heard), taskIdOf(refused), taskIdOf(away)}));
    EXPECT_EQ(peer.requests().first().path, QByteArray("/api/v2/nodes-routing/node-transfer-requests/acknowledge"));
    EXPECT_EQ(QJsonDocument::fromJson(peer.requests().first().body).object(),
              (QJsonObject{{"corpId", "corp-a"},
                           {"taskId", taskIdOf(heard)},
                           {"status", "E"},
                           {"errorCode", "chunk_pull_timeout"}}));
    // The last part is 1 when another try is planned. It separates the peer that was away, which
    // is asked again, from the one that refused, which is not.
    const auto row = [&](qint64 pk) {
        return sql(QStringLiteral("SELECT worker_state || '|' || COALESCE(last_error_code,'') || '|' || "
                                  "(COALESCE(next_retry_at,0) > CAST(strftime('%s','now') AS INTEGER)) FROM "
                                  "xfer_diagnostic WHERE task_pk=? AND file_pk IS NULL"),
                   {pk})
            .toString();
    };
    EXPECT_EQ(row(heard), QStringLiteral("failure_reported|chunk_pull_timeout|0"));
    EXPECT_EQ(row(refused), QStringLiteral("failure_report_refused|not_found|0"));
    EXPECT_EQ(row(away), QStringLiteral("failed|receive_failed|1"));
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM xfer_diagnostic WHERE task_pk IN (?, ?)"), {cancelled, running})
                  .toInt(),
              0);
    // The tasks stay as they were.
    EXPECT_EQ(sql(QStringLiteral("SELECT group_concat(status, '') FROM task WHERE id IN (?, ?, ?)"),
                  {heard, refused, away})
                  .toString(),
              QStringLiteral("EEE"));

    // Nothing is said twice; the one away is asked again once its time has come.
    const qsizetype posts = peer.requests().size();
    // Heard and refused are settled, and the third task is not due yet, so nothing is posted.
    EXPECT_EQ(service.reportFailedReceiveTasks(&err), 0);
    EXPECT_EQ(peer.requests().size(), posts);
    sql(QStringLiteral("UPDATE xfer_diagnostic SET next_retry_at=1 WHERE task_pk=?"), {away});
    peer.respond = [](const SeenRequest&) { return StubAnswer{httpAnswer("200 OK", R"({"data":{"existing":false}})")}; };
    EXPECT_EQ(service.reportFailedReceiveTasks(&err), 1);
    EXPECT_EQ(peer.requests().size(), posts + 1);
    EXPECT_EQ(row(away), QStringLiteral("failure_reported|receive_failed|0"));
}


// A receiver that gave the task up: the send task fails with its code and forgets its offer, so that a retry
// offers it anew. A repeat, or a task finished already, changes nothing; a cancelled one is refused.
TEST_F(XferAckSender, AReceiverThatGaveUpFailsTheSendTaskAndItsOfferIsForgotten)
{
    // A time of the accepted offer, so that the check below can see it removed. While it is set,
    // the offer counts as made.
    sql(QStringLiteral("UPDATE task SET xfer_req_at=100 WHERE id=?"), {sendTask});
    QJsonObject gaveUp = body(sendTask, QStringLiteral("E"));
    gaveUp.insert(QStringLiteral("errorCode"), QStringLiteral("chunk_pull_timeout"));
    QJsonObject reply = ack(gaveUp);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(reply, (QJsonObject{{"taskId", taskIdOf(sendTask)}, {"existing", false}}));
    // The code is stored with a prefix that names the receiver as the side that failed. The time
    // of the offer and that of the acknowledgement both read 0, so the task is neither offered nor
    // delivered.
    EXPECT_EQ(sql(QStringLiteral("SELECT status || '|' || error_code || '|' || COALESCE(xfer_req_at,0) || '|' || "
                                 "COALESCE(xfer_ack_at,0) FROM task WHERE id=?"),
                  {sendTask})
                  .toString(),
              QStringLiteral("E|peer_receive_failed:chunk_pull_timeout|0|0"));
    EXPECT_EQ(sql(QStringLiteral("SELECT worker_state || '|' || last_error_code FROM xfer_diagnostic WHERE task_pk=? "
                                 "AND file_pk IS NULL"),
                  {sendTask})
                  .toString(),
              QStringLiteral("failed|peer_receive_failed:chunk_pull_timeout"));
    EXPECT_EQ(
        sql(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type='task.xfer_peer_failed'"),
            {sendTask})
            .toInt(),
        1);
    EXPECT_TRUE(recipientWindow(sendTask).isNull());
    // A failed delivery must not queue the archive, and the recipient's window stays closed.
    EXPECT_EQ(archiveRecord(sendTask), QStringLiteral("captured|created"));

    // Said again: nothing more happens.
    reply = ack(gaveUp);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(reply, (QJsonObject{{"taskId", taskIdOf(sendTask)}, {"existing", true}}));
    EXPECT_EQ(
        sql(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type='task.xfer_peer_failed'"),
            {sendTask})
            .toInt(),
        1);

    // A finished task outranks a late report of failure: the reply says that the matter was
    // settled already, and the status does not go back.
    const qint64 finished = addSendTask(QStringLiteral("F"));
    reply = ack(body(finished, QStringLiteral("E")));
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(reply.value("existing").toBool(), true);
    EXPECT_EQ(taskState(finished), QStringLiteral("F|0"));

    const qint64 cancelled = addSendTask(QStringLiteral("C"));
    EXPECT_TRUE(ack(body(cancelled, QStringLiteral("E"))).isEmpty());
    EXPECT_EQ(status, 409);
    EXPECT_EQ(err, QStringLiteral("state_conflict"));
    EXPECT_EQ(taskState(cancelled), QStringLiteral("C|0"));
}

// The send task's failure and its diagnostic commit together: when the diagnostic cannot be written, the task is
// not failed either and the refusal lets the receiver say it again, rather than a failed task whose row still waits.
TEST_F(XferAckSender, AGaveUpThatCannotBeRecordedWholeLeavesTheSendTaskAsItWas)
{
    sql(QStringLiteral("UPDATE task SET xfer_req_at=100 WHERE id=?"), {sendTask});
    // Both kinds of write are refused, since the diagnostic may be recorded as a new row or as a
    // change to an existing one.
    for (const char* event : {"INSERT", "UPDATE"})
        sql(QStringLiteral("CREATE TRIGGER diagnostic_refused_%1 BEFORE %1 ON xfer_diagnostic "
                           "BEGIN SELECT RAISE(ABORT, 'diagnostic refused'); END")
                .arg(QLatin1String(event)));
    QJsonObject gaveUp = body(sendTask, QStringLiteral("E"));
    gaveUp.insert(QStringLiteral("errorCode"), QStringLiteral("chunk_pull_timeout"));
    EXPECT_TRUE(ack(gaveUp).isEmpty());
    // A 500 and not a 4xx: the report itself was fine, and the receiver is meant to send it again.
    EXPECT_EQ(status, 500) << err.toStdString();
    EXPECT_EQ(taskState(sendTask), QStringLiteral("R|0"));
    EXPECT_EQ(
        sql(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE task_pk=? AND event_type='task.xfer_peer_failed'"),
            {sendTask})
            .toInt(),
        0);

    for (const char* event : {"INSERT", "UPDATE"})
        sql(QStringLiteral("DROP TRIGGER diagnostic_refused_%1").arg(QLatin1String(event)));
    const QJsonObject reply = ack(gaveUp);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    // The default is true so that a reply without the field fails the check. The value false shows
    // that the failed attempt left no trace: this report counts as the first one.
    EXPECT_EQ(reply.value("existing").toBool(true), false);
    EXPECT_EQ(sql(QStringLiteral("SELECT t.status || '|' || d.worker_state FROM task t JOIN xfer_diagnostic d ON "
                                 "d.task_pk=t.id AND d.file_pk IS NULL WHERE t.id=?"),
                  {sendTask})
                  .toString(),
              QStringLiteral("E|failed"));
}

// The sender asks the receiving node about an offer it accepted long enough ago, and acts on the answer.
TEST_F(XferAckSender, TheSenderAsksAboutAnOfferItAcceptedAndActsOnTheAnswer)
{
    const QString sha = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    // Brings a task into the state of an accepted offer: a time of acceptance in the past, a
    // checksum on the file and a finished scan record, which the offer sent with the question is
    // built from.
    const auto offerable = [&](qint64 taskPk, qint64 acceptedAgo) {
        sql(QStringLiteral("UPDATE task SET xfer_req_at=CAST(strftime('%s','now') AS INTEGER)-? WHERE id=?"),
            {acceptedAgo, taskPk});
        sql(QStringLiteral("UPDATE task_file SET sha256_server=? WHERE task_pk=?"), {sha, taskPk});
        const qint64 filePk = sql(QStringLiteral("SELECT id FROM task_file WHERE task_pk=?"), {taskPk}).toLongLong();
        sql(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, "
                           "file_pk, file_size, sha256, status, engine_version, signature_version, "
                           "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                           "VALUES('corp-a', ?, 'task_file', ?, ?, ?, 10, '', 'clean', 'e1', 's1', 1, 1, 1, 1)"),
            {tenantId, QString::number(filePk), taskPk, filePk});
    };
    config.peers.first().apiBase = QStringLiteral("https://127.0.0.1:%1/api").arg(peer.port());
    // The peer is now called node-b, but the stub still presents node-a's certificate. The
    // expected subject has to stay CN=node-a, and the fingerprint and TLS name from peerConfig()
    // fit as they are.
    config.peers.first().nodeId = QStringLiteral("node-b");
    config.nodeAuth.allowedPeers = {QStringLiteral("node-b")};
    config.nodeAuth.peerCertificateSubjects = {{QStringLiteral("node-b"), QStringLiteral("CN=node-a")}};
    const qint64 gaveUp = sendTask;
    offerable(gaveUp, 400);
    const qint64 receiving = addSendTask(QStringLiteral("R"));
    offerable(receiving, 400);
    const qint64 finished = addSendTask(QStringLiteral("R"));
    offerable(finished, 400);
    const qint64 away = addSendTask(QStringLiteral("R"));
    offerable(away, 400);
    // Accepted 10 seconds ago, against 400 for the others: too recent to be asked about.
    const qint64 fresh = addSendTask(QStringLiteral("R"));
    offerable(fresh, 10);
    QList<QJsonObject> asked;
    peer.respond = [&](const SeenRequest& r) {
        const QJsonObject offer = QJsonDocument::fromJson(r.body).object();
        asked << offer;
        const QString taskId = offer.value("taskId").toString();
        if (taskId == taskIdOf(away))
            return StubAnswer{QByteArray(), 0};
        // The answer follows from the task: given up, finished or still receiving. The error code
        // is sent just with E.
        const QString st = taskId == taskIdOf(gaveUp) ? "E" : taskId == taskIdOf(finished) ? "F" : "R";
        const QJsonObject data{{"taskId", taskId},
                               {"existing", true},
                               {"capabilities", QJsonArray{"storage_admission_v1", "account_quota_v1"}},
                               {"receiveStatus", st},
                               {"receiveErrorCode", st == QLatin1String("E") ? "chunk_pull_timeout" : ""}};
        return StubAnswer{httpAnswer("200 OK", QJsonDocument(QJsonObject{{"data", data}}).toJson())};
    };
    VyrnXferService service(config, db);
    QString e;
    // Four offers were due and looked at; the peer that gave no answer is counted as well, unlike
    // in the report of failed tasks.
    EXPECT_EQ(service.checkAcceptedOffers(&e), 4);
    EXPECT_TRUE(e.isEmpty()) << e.toStdString();
    QStringList askedIds;
    // As above, a request that the network layer sends again right away is counted once.
    for (const QJsonObject& offer : asked) {
        if (askedIds.isEmpty() || askedIds.last() != offer.value("taskId").toString())
            askedIds << offer.value("taskId").toString();
    }
    EXPECT_EQ(askedIds, (QStringList{taskIdOf(gaveUp), taskIdOf(receiving), taskIdOf(finished), taskIdOf(away)}));
    for (const QJsonObject& offer : asked) {
        EXPECT_EQ(offer.value("stateCheck").toBool(), true);
        EXPECT_NE(offer.value("taskId").toString(), taskIdOf(fresh));
    }
    const auto state = [&](qint64 pk) {
        return sql(QStringLiteral("SELECT t.status || '|' || COALESCE(t.error_code,'') || '|' || d.worker_state FROM "
                                  "task t JOIN xfer_diagnostic d ON d.task_pk=t.id AND d.file_pk IS NULL WHERE t.id=?"),
                   {pk})
            .toString();
    };
    // Each answer has the effect that the receiver's own message would have had: E fails the send,
    // F finishes it and opens the window, and R is just noted on the row. No answer starts a peer
    // wait and leaves the task running.
    EXPECT_EQ(state(gaveUp), QStringLiteral("E|peer_receive_failed:chunk_pull_timeout|failed"));
    EXPECT_EQ(state(receiving), QStringLiteral("R||peer_receiving"));
    EXPECT_EQ(state(finished), QStringLiteral("F||ack_finished"));
    EXPECT_GT(recipientWindow(finished).toLongLong(), 0);
    EXPECT_EQ(state(away), QStringLiteral("R|xfer_req_http_0|waiting_for_peer"));
    EXPECT_GT(service.peerWaitSince(away), 0);
    EXPECT_EQ(taskState(fresh), QStringLiteral("R|0"));

    // Asked again only after the interval; the one away, once it answers, is receiving again.
    EXPECT_EQ(service.checkAcceptedOffers(&e), 0);
    sql(QStringLiteral("UPDATE xfer_diagnostic SET next_retry_at=1 WHERE task_pk=?"), {away});
    peer.respond = [&](const SeenRequest&) {
        // W on the receiving side is also a transfer under way, so it is noted in the same way as
        // R.
        return StubAnswer{httpAnswer("200 OK", R"({"data":{"existing":true,"receiveStatus":"W"}})")};
    };
    EXPECT_EQ(service.checkAcceptedOffers(&e), 1);
    EXPECT_EQ(state(away), QStringLiteral("R||peer_receiving"));
    // The answer ended the wait. If the peer goes away again later, the full wait starts over.
    EXPECT_EQ(service.peerWaitSince(away), 0);
}

}  // namespace

}  // namespace xfer_pull_test

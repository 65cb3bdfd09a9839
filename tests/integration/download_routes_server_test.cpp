// The real zulvas-drogon serving downloads: the task-download state and operation routes for a delivered file
// (its creator, its recipient and a stranger), parallel creates that leave one active operation, and the archive
// byte proxy over an archive record seeded with SQL: its headers in order, ranges, HEAD, the download cookie, and a
// client that goes away mid-body, whose lease is still released.
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "db/vyrn_db.h"
#include "storage/vyrn_content_ledger.h"
#include "support/byte_range_cases.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QThread>

#include <sys/socket.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace download_routes_server_test {

namespace {

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

// The tests send this route a JSON body with taskId and fileId on GET as well as on POST, so the
// path itself carries no ids.
const std::string kState = "/api/v2/file-access/task-download/state";
using server_api::kOps;
// Ends in a slash because each test appends the archive id, "A1", which has to match the
// archive_id that seed() inserts.
const std::string kArchive = "/api/v2/files/archive-records/download/";

// Inserts a row with only the columns the table has (the list is read from the table itself).
QString insertKnownColumns(TestSql& conn, const QString& table, const QVariantMap& wanted)
{
    QSqlQuery info(conn.db());
    if (!info.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table)))
        return QStringLiteral("no table info");
    // Names and values are filled in the same pass, so the n-th placeholder gets the n-th column's
    // value. A key of the map that the table lacks is dropped without an error, so a misspelt key
    // shows up only if the INSERT or a test fails for want of it.
    QStringList columns;
    QVariantList values;
    while (info.next()) {
        const QString name = info.value(1).toString();
        if (wanted.contains(name)) {
            columns << name;
            values << wanted.value(name);
        }
    }
    QString err;
    // The placeholder list is as long as the column list: three known columns give "?,?,?".
    // Callers take an empty returned string as success.
    conn.exec(QStringLiteral("INSERT INTO %1(%2) VALUES(%3)")
                  .arg(table, columns.join(QLatin1Char(',')), QStringList(columns.size(), QStringLiteral("?")).join(',')),
              values, &err);
    return err;
}

// One server process and one database serve the whole suite, so rows made by one test are visible
// to the next. Lease checks therefore compare with an earlier count or accept a larger one, and
// the only test that creates download operations counts them over the whole table. Setup errors
// are kept in failure_, because the suite setup runs before there is a test to fail.
class DownloadServer : public ::testing::Test {
protected:
    // The order matters: write the config, let --init-db make the schema, seed rows and files, and
    // only then start the server. The seeding thus has the database to itself, and the server
    // finds its data in place from the first request.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        // All three objects are allocated before the first early return, so SetUp can read
        // failure_ and the teardown can delete them however far the setup got.
        proc_ = new ServerProcess;
        failure_ = new std::string;
        s_ = new State;
        QJsonObject json = zulvas_test::minimalValidConfig(proc_->dataRoot());
        s_->archiveRoot = proc_->workDir() + QStringLiteral("/archive");
        // QFile does not create missing directories, so this one has to exist before seed() writes
        // the archived copy into it.
        QDir().mkpath(s_->archiveRoot);
        zulvas_test::setConfigValue(json, QStringLiteral("archive.rootDir"), s_->archiveRoot);
        const QString configPath =
            zulvas_test::writeConfigJson(QDir(proc_->workDir()).filePath(QStringLiteral("config.json")), json);
        // A separate run that has to exit with 0 before anything is inserted, since seed() relies
        // on the tables being there.
        const zulvas_test::ProcessResult init = proc_->run({QStringLiteral("-c"), configPath, QStringLiteral("--init-db")});
        if (!init.finished || init.exitCode != 0) {
            *failure_ = "--init-db failed: " + init.err.toStdString();
            return;
        }
        s_->dbPath = json.value(QStringLiteral("dbPath")).toString();
        s_->corpId = json.value(QStringLiteral("tenant")).toObject().value(QStringLiteral("corpId")).toString();
        // This in-process config repeats values from the JSON the server reads. seed() computes
        // file paths from it, and if the two differed it would put the file where the server does
        // not look.
        s_->config.nodeId = json.value(QStringLiteral("nodeId")).toString();
        s_->config.dataRoot = proc_->dataRoot();
        s_->config.dbPath = s_->dbPath;
        s_->config.archive.rootDir = s_->archiveRoot;
        // The seeder gets the same pepper as the server's config, because the session tokens it
        // makes are later presented to that server.
        const QByteArray pepper =
            json.value(QStringLiteral("auth")).toObject().value(QStringLiteral("sessionPepper")).toString().toUtf8();
        // Each false return of seed() has already put its reason into failure_, so nothing is
        // added here.
        if (!seed(pepper))
            return;
        zulvas_test::startListening(*proc_, configPath, failure_);
    }
    // Builds the data from the bottom up, since later rows need ids from earlier ones: tenant and
    // users, task, file row, bytes on disk, content registration, scan, and last the archived copy
    // with its artifact and archive record. Returns false with failure_ set when a step fails.
    static bool seed(const QByteArray& pepper)
    {
        TestSql conn(s_->dbPath);
        OrgSeeder org(conn.db(), pepper);
        const QString corp = s_->corpId;
        s_->tenant = org.tenant(corp);
        s_->alice = org.user(s_->tenant, corp, QStringLiteral("alice"));
        s_->bob = org.user(s_->tenant, corp, QStringLiteral("bob"));
        s_->carol = org.user(s_->tenant, corp, QStringLiteral("carol"));
        s_->aliceToken = org.tenantSession(s_->alice, s_->tenant, corp);
        s_->bobToken = org.tenantSession(s_->bob, s_->tenant, corp);
        // Carol gets a valid session in the same tenant, so the refusals she meets in the tests
        // come from her having no part in the task and not from a missing login.
        s_->carolToken = org.tenantSession(s_->carol, s_->tenant, corp);
        // A finished task from alice to bob with one plain file and its clean scan.
        s_->content = QByteArray(3 * 1024 * 1024, 'd');
        // The 3145728 bytes make 768 blocks of 4096. The first byte of each block is a letter that
        // cycles from a to z: block 0 starts with 'a', block 1 with 'b', block 26 with 'a' again.
        // A lost or shifted block therefore shows when bodies are compared, which it would not
        // with a uniform fill.
        for (int i = 0; i < s_->content.size(); i += 4096)
            s_->content[i] = char('a' + (i / 4096) % 26);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // Local, source and destination node are all this server's nodeId, so the delivery
        // involves no second node. The value the INSERT returns is used as the task's row id in
        // the rows below.
        const qint64 taskPk = org.exec(QStringLiteral(
            "INSERT INTO task(task_id, corp_id, tenant_id, local_node, src_node, dst_node, creator_user_id, src_user, "
            "dst_user, status, approval_status, incomplete_upload_days, pending_approval_file_days, "
            "completed_file_days, created_at, updated_at) VALUES('T-DL', ?, ?, ?, ?, ?, ?, 'alice', 'bob', 'F', "
            "'approved', 1, 7, 7, ?, ?)"),
            {corp, s_->tenant, s_->config.nodeId, s_->config.nodeId, s_->config.nodeId, s_->alice, now, now})
                                  .toLongLong();
        // The chunk columns have to agree with the content: 3 chunks of 1048576 bytes are exactly
        // 3145728, and x'07' is binary 111, one set bit for each of the three chunks.
        const qint64 filePk = org.exec(QStringLiteral(
            "INSERT INTO task_file(task_pk, file_id, name, size, sha256_server, chunk_size, chunk_cnt, chunk_bitmap, "
            "stage, status, created_at, updated_at) VALUES(?, 'F1', 'plan.bin', ?, '', 1048576, 3, x'07', 'U', "
            "'F', ?, ?)"),
            {taskPk, s_->content.size(), now, now})
                                  .toLongLong();
        org.exec(QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, "
                                "ordinal, created_at) VALUES(?, ?, ?, 'T-DL', 'bob', ?, 0, ?)"),
                 {taskPk, corp, s_->tenant, s_->config.nodeId, now});
        // The path comes from the program's own function and not from a literal, so the test
        // follows a change of the storage layout. The ids "T-DL" and "F1" must be the ones in the
        // rows above.
        const QString path = taskFinalPath(s_->config, s_->config.nodeId, tenantKey(s_->tenant), "T-DL", "F1");
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(s_->content) != s_->content.size()) {
            *failure_ = "could not write the task file";
            return false;
        }
        // Closing flushes QFile's buffer, so the file has its full length on disk before it is
        // registered.
        f.close();
        QString err;
        // Has to run after both the row and the bytes exist, and before the archive part below,
        // which reads content_object_id from the file row. The INSERT above does not set that
        // column.
        if (!VyrnContentLedgerService(s_->config, conn.db()).registerTaskFileContent(taskPk, filePk, &err)) {
            *failure_ = "content registration failed: " + err.toStdString();
            return false;
        }
        // The file's row id goes in twice: as text in target_id and as a number in file_pk.
        org.exec(QStringLiteral(
                     "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, "
                     "file_size, sha256, status, engine_version, signature_version, signature_db_updated_at, "
                     "scan_started_at, scan_finished_at, updated_at) VALUES(?, ?, 'task_file', ?, ?, ?, ?, '', "
                     "'clean', 'e1', 's1', 1, 1, 1, 1)"),
                 {corp, s_->tenant, QString::number(filePk), taskPk, filePk, s_->content.size()});
        // Its archived copy, as the archive worker would have left it.
        const qint64 objectId = conn.exec(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"),
                                          {filePk})
                                    .toLongLong();
        // The space in the name is deliberate test data: the header test expects it as it stands
        // in the quoted filename and as %20 in the encoded one.
        QFile copy(s_->archiveRoot + QStringLiteral("/a b.txt"));
        if (!copy.open(QIODevice::WriteOnly) || copy.write(s_->content) != s_->content.size()) {
            *failure_ = "could not write the archived copy";
            return false;
        }
        copy.close();
        err = insertKnownColumns(conn, QStringLiteral("content_artifact"),
                                 {{"artifact_id", "archive:A1"}, {"content_object_id", objectId},
                                  {"corp_id", corp}, {"tenant_id", s_->tenant}, {"file_pk", filePk},
                                  {"artifact_type", "archive"}, {"external_path", s_->archiveRoot + "/a b.txt"},
                                  {"state", "durable"}, {"created_at", now}, {"updated_at", now}});
        // The insert helper returns an error text and no row id, so the id is looked up by the
        // artifact's name. If the insert failed this gives 0, but the check of err below then
        // keeps that 0 from reaching the archive record.
        const qint64 artifactId =
            conn.exec(QStringLiteral("SELECT id FROM content_artifact WHERE artifact_id='archive:A1'")).toLongLong();
        // Runs only if the artifact went in, so that the first error is kept and not overwritten
        // by the result of a second insert.
        if (err.isEmpty())
            err = insertKnownColumns(conn, QStringLiteral("file_archive_record"),
                                     {{"archive_id", "A1"}, {"corp_id", corp}, {"tenant_id", s_->tenant},
                                      {"task_pk", taskPk}, {"file_pk", filePk}, {"task_id", "T-DL"},
                                      {"file_id", "F1"}, {"file_name", "a b.txt"}, {"file_size", s_->content.size()},
                                      {"src_node", s_->config.nodeId}, {"src_user", "alice"}, {"dst_user", "bob"},
                                      {"archive_root", s_->archiveRoot}, {"archive_rel_path", "a b.txt"},
                                      {"archive_artifact_id", artifactId}, {"status", "success"},
                                      {"created_at", now}, {"updated_at", now}});
        // The org.exec calls above are not checked one by one; a failure among them is picked up
        // here through org.error(), together with the error of the two helper inserts.
        if (!err.isEmpty() || !org.error().isEmpty()) {
            *failure_ = "seeding failed: " + err.toStdString() + org.error().toStdString();
            return false;
        }
        return true;
    }
    static void TearDownTestSuite()
    {
        delete proc_;
        delete failure_;
        delete s_;
    }
    // A fatal assertion in SetUp keeps the test body from running, so after a failed setup each
    // test reports the stored reason and does not go on to use a server that was not started.
    void SetUp() override { ASSERT_TRUE(failure_->empty()) << *failure_; }

    static httptest::ApiReply call(const std::string& method, const std::string& target, const std::string& body,
                                   const QString& token)
    {
        return httptest::apiCall(proc_->port(), method, target, body, token);
    }
    // Each header passed in has to end with its own CRLF, because the text is pasted straight into
    // the request and the last CRLF here closes the header block. An empty string gives a request
    // with nothing but Host.
    static std::optional<httptest::Response> raw(const std::string& method, const std::string& target,
                                                 const std::string& headers)
    {
        // The last argument marks a HEAD request, whose answer can carry a Content-Length with no
        // body following it.
        return httptest::roundTrip(proc_->port(),
                                   method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n",
                                   method == "HEAD");
    }
    static std::string bearer(const QString& token) { return "Authorization: Bearer " + token.toStdString() + "\r\n"; }
    // Opens its own connection to the server's database file for each query, so it reads what the
    // server has committed by then.
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        TestSql conn(s_->dbPath);
        return conn.exec(sql, values);
    }
    // The condition is appended after an AND, so it can't be empty; a caller that wants leases of
    // every state passes 1=1.
    static qint64 archiveLeases(const QString& where)
    {
        return scalar(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE owner_type='archive_stream' AND ") +
                      where)
            .toLongLong();
    }
    // Waits for the released-lease count to reach `want` (the release happens on the stream's thread after the
    // answer); the count reached.
    static qint64 waitForReleased(qint64 want)
    {
        qint64 n = 0;
        // Polls up to 1000 times with 10 ms between, so it gives up after roughly ten seconds plus
        // query time. It stops at `want` or more, and on a timeout returns the lower count, so the
        // caller's assertion shows how far it got.
        for (int i = 0; i < 1000; ++i) {
            n = archiveLeases(QStringLiteral("state='released' AND release_reason='archive_download_complete'"));
            if (n >= want)
                break;
            QThread::msleep(10);
        }
        return n;
    }

    // Seeded ids, tokens and paths that the tests read but do not change, grouped so that one
    // pointer is created and deleted with the suite.
    struct State {
        QString dbPath, corpId, archiveRoot;
        VyrnConfig config;
        qint64 tenant = 0, alice = 0, bob = 0, carol = 0;
        QString aliceToken, bobToken, carolToken;
        QByteArray content;
    };
    static ServerProcess* proc_;
    static std::string* failure_;
    static State* s_;
};

ServerProcess* DownloadServer::proc_ = nullptr;
std::string* DownloadServer::failure_ = nullptr;
DownloadServer::State* DownloadServer::s_ = nullptr;

// Two tokens times two methods make four requests that must all give the same answer, which pins
// GET with a body as equal to POST.
TEST_F(DownloadServer, TheStateRouteAnswersTheRecipientAndTheCreatorAndRefusesAStranger)
{
    const std::string body = R"({"taskId":"T-DL","fileId":"F1"})";
    for (const QString& token : {s_->bobToken, s_->aliceToken}) {
        for (const char* method : {"GET", "POST"}) {
            const auto r = call(method, kState, body, token);
            EXPECT_EQ(r.status, 200) << r.raw;
            const QJsonObject data = r.body.value("data").toObject();
            EXPECT_TRUE(data.value("ready").toBool()) << r.raw;
            EXPECT_EQ(data.value("progressMode").toString(), QStringLiteral("determinate"));
            // The file is fully delivered, so the work done equals its whole size, 3145728 bytes.
            EXPECT_EQ(data.value("workDone").toInteger(), s_->content.size());
        }
    }
    EXPECT_EQ(call("POST", kState, body, s_->carolToken).status, 403);
    // Bob's token is valid here, so the 400 is due to the empty body alone and not to who is
    // asking.
    const auto empty = call("GET", kState, {}, s_->bobToken);
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body.value("err").toString(), QStringLiteral("bad_json"));
}

TEST_F(DownloadServer, ParallelCreatesLeaveOneActiveOperationWhichIsAuthorizedOnce)
{
    const std::string body = R"({"taskId":"T-DL","fileId":"F1","platform":"BROWSER"})";
    std::vector<std::thread> clients;
    // Sized before the threads start and not resized afterwards, so each thread can write its own
    // element without a lock.
    std::vector<httptest::ApiReply> replies(5);
    // The index is captured by value because the loop goes on changing it while the threads run;
    // the rest is captured by reference and outlives them through the joins below.
    for (int i = 0; i < 5; ++i)
        clients.emplace_back([&, i] { replies[std::size_t(i)] = call("POST", kOps + "create", body, s_->bobToken); });
    // The replies may be read only after every thread is joined, which also makes their writes
    // visible here.
    for (std::thread& t : clients)
        t.join();
    std::set<QString> ids;
    int fresh = 0;
    for (const auto& r : replies) {
        EXPECT_EQ(r.status, 200) << r.raw;
        const QJsonObject op = r.body.value("data").toObject();
        ids.insert(op.value("operationId").toString());
        // Counts the replies that created an operation rather than found one. A missing "reused"
        // field reads as false and counts as fresh, so the expected total of 1 also fails if the
        // flag is absent from the reused replies.
        fresh += op.value("reused").toBool() ? 0 : 1;
    }
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(fresh, 1);
    // Counts over the whole table with no filter by file or user, so another test in this suite
    // that left an active operation behind would break it.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM file_download_operation WHERE active=1")).toInt(), 1);

    const QJsonObject op = replies[0].body.value("data").toObject();
    // Later steps name the operation by both id and generation. The generation goes in without
    // quotes, as a JSON number. Any of the five replies would do, since their ids were just shown
    // to be the same.
    const std::string opBody = QStringLiteral(R"({"taskId":"T-DL","fileId":"F1","operationId":"%1","generation":%2})")
                                   .arg(op.value("operationId").toString())
                                   .arg(op.value("generation").toInt())
                                   .toStdString();
    const auto authorized = call("POST", kOps + "authorize", opBody, s_->bobToken);
    ASSERT_EQ(authorized.status, 200) << authorized.raw;
    const QJsonObject a = authorized.body.value("data").toObject();
    EXPECT_EQ(a.value("state").toString(), QStringLiteral("authorized"));
    EXPECT_EQ(a.value("deliveryUrl").toString(),
              QStringLiteral("/file-channel/v1/task-download/%1/T-DL/F1").arg(s_->corpId));
    // Authorizing ends the operation as far as cancelling goes: the same body that was accepted a
    // moment ago now gets a 409.
    const auto cancel = call("POST", kOps + "cancel", opBody, s_->bobToken);
    EXPECT_EQ(cancel.status, 409);
    EXPECT_EQ(cancel.body.value("err").toString(), QStringLiteral("download_operation_terminal"));
    // The authorized operation is not handed out again: a new create moves on to generation 2.
    // That number relies on the fresh database, with no other creates for this file and user
    // before this test.
    const auto next = call("POST", kOps + "create", body, s_->bobToken);
    EXPECT_EQ(next.body.value("data").toObject().value("generation").toInt(), 2);
}

TEST_F(DownloadServer, TheArchiveProxyServesTheCopyWithItsHeadersInOrder)
{
    const auto r = raw("GET", kArchive + "A1", bearer(s_->bobToken));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MiB strings on a mismatch.
    EXPECT_TRUE(r->body == s_->content.toStdString());
    std::vector<std::string> names;
    // Date and Connection are left out of the order check; Connection is checked by value further
    // down.
    for (const auto& h : r->headers)
        if (h.first != "Date" && h.first != "Connection")
            names.push_back(h.first);
    // Comparing whole vectors pins the spelling and order of the names and also fails on an extra
    // or missing header.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Disposition", "Content-Type", "Content-Length",
                                               "Accept-Ranges", "Cache-Control", "X-Content-Type-Options",
                                               "Content-Security-Policy", "X-Accel-Buffering"}));
    EXPECT_EQ(r->header("Content-Security-Policy"),
              "sandbox; default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'");
    EXPECT_EQ(r->header("Content-Disposition"), "attachment; filename=\"a b.txt\"; filename*=UTF-8''a%20b.txt");
    EXPECT_EQ(r->header("Content-Length"), std::to_string(s_->content.size()));
    EXPECT_EQ(r->header("Connection"), "close");
    // At least one, not exactly one: streams from tests that ran earlier may have released leases
    // too.
    EXPECT_GE(waitForReleased(1), 1);
}

TEST_F(DownloadServer, ArchiveRangesHeadAndTheCookie)
{
    const qint64 size = s_->content.size();
    // Counts leases of every state, so one from an earlier test that is released in the meantime
    // does not alter the difference taken later.
    const qint64 leasesBefore = archiveLeases(QStringLiteral("1=1"));
    // The length is that of the body received, which is 0 for the refused ranges.
    struct Case {
        std::string range;
        int status;
        std::string contentRange;
        qint64 length;
    };
    // With a size of 3145728 the last index is 3145727. "bytes=-3" thus gives 3145725-3145727, and
    // a range starting at 3145728 lies one past the end and gets a 416. An open range over the
    // whole file is still a 206, the unit is matched without regard to case, and several ranges or
    // another unit are refused.
    const std::vector<Case> cases = {
        {"bytes=0-", 206, "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size), size},
        {"bytes=-3", 206, "bytes " + std::to_string(size - 3) + "-" + std::to_string(size - 1) + "/" +
                              std::to_string(size), 3},
        {"BYTES=2-3", 206, "bytes 2-3/" + std::to_string(size), 2},
        {"bytes=0-1,4-5", 416, "bytes */" + std::to_string(size), 0},
        {"bytes=" + std::to_string(size) + "-", 416, "bytes */" + std::to_string(size), 0},
        {"items=0-1", 416, "bytes */" + std::to_string(size), 0},
    };
    // Counts the cases expected to stream, three of the six, so that the lease check below follows
    // the table when cases are added.
    int streamed = 0;
    for (const Case& c : cases) {
        const auto r = raw("GET", kArchive + "A1", bearer(s_->bobToken) + "Range: " + c.range + "\r\n");
        ASSERT_TRUE(r.has_value()) << c.range;
        EXPECT_EQ(r->status, c.status) << c.range;
        EXPECT_EQ(r->header("Content-Range"), c.contentRange) << c.range;
        EXPECT_EQ(r->header("Accept-Ranges"), "bytes") << c.range;
        EXPECT_EQ(qint64(r->body.size()), c.length) << c.range;
        streamed += c.status == 206 ? 1 : 0;
    }
    // What is not one range is refused as every byte road refuses it, before any lease.
    for (const std::string& range : notOneByteRange(size)) {
        const auto r = raw("GET", kArchive + "A1", bearer(s_->bobToken) + "Range: " + range + "\r\n");
        ASSERT_TRUE(r.has_value()) << range;
        EXPECT_EQ(r->status, 416) << range;
        EXPECT_EQ(r->header("Content-Range"), "bytes */" + std::to_string(size)) << range;
        EXPECT_TRUE(r->body.empty()) << range;
    }
    const auto two = raw("GET", kArchive + "A1", bearer(s_->bobToken) + "Range: BYTES=2-3\r\n");
    ASSERT_TRUE(two.has_value());
    // The table above checks lengths only; this compares the bytes themselves, taken from offset 2
    // and two long.
    EXPECT_EQ(two->body, s_->content.mid(2, 2).toStdString());
    // HEAD with a range: the headers of the 206, no body and no lease.
    const qint64 beforeHead = archiveLeases(QStringLiteral("1=1"));
    const auto head = raw("HEAD", kArchive + "A1", bearer(s_->bobToken) + "Range: bytes=5-100\r\n");
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->status, 206);
    // Both ends of a range are included: 100 - 5 + 1 = 96.
    EXPECT_EQ(head->header("Content-Length"), "96");
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(archiveLeases(QStringLiteral("1=1")), beforeHead);
    // Three streamed cases and the single fetch after them make four new leases.
    EXPECT_EQ(beforeHead - leasesBefore, streamed + 1);  // the BYTES=2-3 fetch again; the 416s took none

    // The cookie stands in for a missing Authorization header; a stranger's record is not found.
    const auto cookie = raw("GET", kArchive + "A1",
                            "Cookie: theme=dark; vyr_download_token=" + s_->bobToken.toStdString() + "\r\n" +
                                "Range: bytes=0-9\r\n");
    ASSERT_TRUE(cookie.has_value());
    EXPECT_EQ(cookie->status, 206);
    // Carol gets a 404 here, where the state route gives her a 403, and the answer is an HTML page
    // and not JSON.
    const auto stranger = raw("GET", kArchive + "A1", bearer(s_->carolToken));
    ASSERT_TRUE(stranger.has_value());
    EXPECT_EQ(stranger->status, 404);
    EXPECT_EQ(stranger->header("Content-Type"), "text/html; charset=utf-8");
    // Neither an Authorization header nor a cookie is sent, so this is refused for want of a
    // login, unlike the stranger's request.
    const auto anonymous = raw("GET", kArchive + "A1", {});
    EXPECT_EQ(anonymous->status, 401);
}

TEST_F(DownloadServer, AClientThatGoesAwayMidBodyStillLetsTheLeaseGo)
{
    // The streams of the tests before release their leases on their own threads after their answers: counted before
    // they all have, one of theirs would pass for this one.
    for (int i = 0; i < 1000 && archiveLeases(QStringLiteral("state='active'")) > 0; ++i)
        QThread::msleep(10);
    // If a lease is still active after about ten seconds of waiting, the exact counts below would
    // mean nothing, so the test stops here.
    ASSERT_EQ(archiveLeases(QStringLiteral("state='active'")), 0);
    const qint64 before =
        archiveLeases(QStringLiteral("state='released' AND release_reason='archive_download_complete'"));
    httptest::Client c;
    ASSERT_TRUE(c.connect("127.0.0.1", proc_->port()));
    // No Range header, so the whole 3 MiB is requested, far more than the single 4096-byte read
    // below takes.
    ASSERT_TRUE(c.send("GET " + kArchive + "A1 HTTP/1.1\r\nHost: t\r\n" + bearer(s_->bobToken) + "\r\n"));
    char buffer[4096];
    // Receiving at least one byte shows that the server has begun its answer before the client
    // leaves; closing earlier could test a request that had not started to stream.
    ASSERT_GT(::recv(c.fd(), buffer, sizeof buffer, 0), 0);
    c.close();
    // The wait ends at `want` or more, so the equality also catches a lease counted twice. The
    // broken-off stream is expected to carry the same release reason as a completed one.
    EXPECT_EQ(waitForReleased(before + 1), before + 1);
    EXPECT_EQ(archiveLeases(QStringLiteral("state='active'")), 0);
}

}  // namespace

}  // namespace download_routes_server_test

// Library shares and workspace resources served by the real zulvas-drogon, with the real nginx front in front of
// the byte routes: a share created for approval, refused until the approval is applied, its code verified by an
// anonymous holder whose grant then fetches the file; a workspace member's authorize, GET and HEAD; and a share
// revoked while a slow client is still reading its body.
#include "core/vyrn_common.h"
#include "core/vyrn_config.h"
#include "support/nginx_process.h"
#include "support/org_support.h"
#include "support/server_process.h"
#include "support/temp_config.h"
#include "support/test_sql.h"
#include "task/vyrn_lifecycle.h"

#include "unit/http/http_test_client.h"
#include "integration/server_api.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <string>

namespace library_share_server_test {

namespace
{

using zulvas_test::OrgSeeder;
using zulvas_test::ServerProcess;
using zulvas_test::TestSql;

// The tests call this route with a signed-in session. kPublicDownload below is the counterpart
// they call without a token.
const std::string kCreate = "/api/v2/file-access/library-extract/create";
const std::string kAuthorize = "/api/v2/file-access/library-extract/download/authorize";
const std::string kPublicDownload = "/api/public/v2/file-access/library-extract/download";
const std::string kGroupAuthorize = "/api/v2/file-access/group-resource/download/authorize";
using server_api::kVerifyPublic;
using server_api::kRevoke;
// 24 MiB is 25,165,824 bytes. The slow reader takes 1 MiB a second, which leaves many seconds in
// which to revoke the share during the transfer.
constexpr qint64 kBigSize = 24 * 1024 * 1024;
// The closing brace is left off on purpose, so that a caller can add fields before closing the
// object: one test appends ,"extractCountLimit":2} and another just }. Sent as it stands, it is
// not valid JSON. The usernames are in the same order as State::approverTokens.
const char kShareBody[] =
    R"({"fileIds":["FLA"],"approvalNote":"for the auditors","approverUsernames":["ann","ben","cy"])";

// Result of one curl run. A run that timed out keeps the defaults, exit code -1 and status 0, so a
// comparison with a real HTTP status fails.
struct CurlReply {
    int exitCode = -1;
    int status = 0;
    QByteArray headers;
    QByteArray body;
    // Compares names without regard to case and returns the first match. Splitting at the first
    // colon keeps later colons in the value, and trimming drops the carriage return left by the
    // split on newlines. A status line such as "HTTP/1.1 200 OK" has no colon and is passed over.
    // An absent header gives an empty array, which toLongLong() turns into 0.
    QByteArray header(const QByteArray& name) const
    {
        for (const QByteArray& line : headers.split('\n')) {
            const int colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

// Headers and body go to two files in a temporary directory, so standard output holds nothing but
// the status code printed by -w. The directory is removed when the function returns, which is why
// both files are read into the reply first.
CurlReply curl(const QString& url, const QStringList& extra = {}, int timeoutSeconds = 60)
{
    QTemporaryDir tmp;
    QProcess p;
    p.start(QStringLiteral("curl"),
            QStringList{"-sS", "-D", tmp.filePath("h"), "-o", tmp.filePath("b"), "-w", "%{http_code}"} + extra +
                QStringList{url});
    CurlReply r;
    // waitForFinished takes milliseconds, so the default of 60 seconds becomes 60000. The second
    // wait, after the kill, reaps the process before its QProcess is destroyed.
    if (!p.waitForFinished(timeoutSeconds * 1000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitCode();
    r.status = p.readAllStandardOutput().trimmed().toInt();
    QFile h(tmp.filePath("h"));
    if (h.open(QIODevice::ReadOnly))
        r.headers = h.readAll();
    QFile b(tmp.filePath("b"));
    if (b.open(QIODevice::ReadOnly))
        r.body = b.readAll();
    return r;
}

// One server process and one database serve the whole suite, so rows written by one test are still
// there for the next. Setup problems travel through failure_, which SetUp checks before each test.
class LibraryShareServer : public ::testing::Test
{
  protected:
    // The order matters: the config gives the database path and corp id, the seed needs both, and
    // the server starts listening once the rows and files are in place. The three objects are
    // allocated before the first early return, so SetUp and TearDownTestSuite can use the pointers
    // however far setup got.
    static void SetUpTestSuite()
    {
        httptest::ensureQtApp();
        proc_ = new ServerProcess;
        failure_ = new std::string;
        s_ = new State;
        const zulvas_test::InitializedConfig init = zulvas_test::initializeMinimalConfig(*proc_);
        if (!init.failure.empty()) {
            *failure_ = init.failure;
            return;
        }
        s_->dbPath = init.dbPath;
        s_->corpId = init.corpId;
        // The seeder gets the session pepper of this same config, because it makes the tokens that
        // the server will be asked to accept. seed() has already filled failure_ when it returns
        // false.
        if (!seed(QString::fromUtf8(init.sessionPepper)))
            return;
        zulvas_test::startListening(*proc_, init.configPath, failure_);
    }
    // FLA: the administrator's ready library file (a few hundred kilobytes) under the data root, with its content
    // object and clean scan; workspace W1 with bob as an active member and FLA as a resource.
    static bool seed(const QString& pepper)
    {
        TestSql conn(s_->dbPath);
        OrgSeeder org(conn.db(), pepper.toUtf8());
        const QString corp = s_->corpId;
        s_->tenant = org.tenant(corp);
        s_->admin = org.user(s_->tenant, corp, QStringLiteral("admin"), QStringLiteral("admin"));
        s_->bob = org.user(s_->tenant, corp, QStringLiteral("bob"));
        s_->adminToken = org.tenantSession(s_->admin, s_->tenant, corp);
        // The three approvers a requester names when no workflow is configured.
        const qint64 auditor = org.builtinRole(QStringLiteral("auditor"));
        // The tokens are appended in the order ann, ben, cy, the same as approverUsernames in the
        // request body, so an index into approverTokens is also the approval level: 0 for ann, 2
        // for cy.
        for (const char* name : {"ann", "ben", "cy"}) {
            const qint64 approver = org.user(s_->tenant, corp, QString::fromLatin1(name));
            org.assign(approver, auditor);
            s_->approverTokens << org.tenantSession(approver, s_->tenant, corp);
        }
        s_->bobToken = org.tenantSession(s_->bob, s_->tenant, corp);
        // 614,400 bytes of 'x' with a marker letter at every thousandth byte: 'a' at 0, 'b' at
        // 1000, 'z' at 25000, 'a' again at 26000. A body that is cut short or moved by a block
        // therefore does not compare equal.
        s_->content = QByteArray(600 * 1024, 'x');
        for (int i = 0; i < s_->content.size(); i += 1000)
            s_->content[i] = char('a' + (i / 1000) % 26);
        // The path below the data root has to agree with the storage_key 'library/FLA' inserted
        // further down. Creating the directory here also serves FLBIG, which is written next to
        // it.
        const QString path = proc_->dataRoot() + QStringLiteral("/library/FLA");
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(s_->content) != s_->content.size()) {
            *failure_ = "could not write the library file";
            return false;
        }
        // Closing flushes what QFile still buffers, so the file is complete on disk before the
        // server is started.
        f.close();
        // FLBIG: large enough that the socket buffers between the server and a slow reader cannot hold it.
        QFile big(proc_->dataRoot() + QStringLiteral("/library/FLBIG"));
        if (!big.open(QIODevice::WriteOnly) || big.write(QByteArray(kBigSize, 'b')) != kBigSize) {
            *failure_ = "could not write the large library file";
            return false;
        }
        big.close();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // The value returned by this insert becomes content_object_id in the file_library row, so
        // the content object has to be inserted first. The same holds for FLBIG.
        const qint64 object = org.exec(QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, "
                                                      "origin_kind, origin_key, created_at, updated_at) "
                                                      "VALUES('CO-FLA', ?, ?, 'library', 'FLA', ?, ?)"),
                                       {corp, s_->tenant, now, now})
                                  .toLongLong();
        org.exec(QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, "
                                "name, size, mime_type, storage_key, status, created_at, updated_at, "
                                "content_object_id) VALUES(?, ?, 'FLA', ?, 'admin', 'plan 1.txt', ?, 'text/plain', "
                                "'library/FLA', 'ready', ?, ?, ?)"),
                 {corp, s_->tenant, s_->admin, s_->content.size(), now, now, object});
        const qint64 bigObject = org.exec(QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, "
                                                         "origin_kind, origin_key, created_at, updated_at) "
                                                         "VALUES('CO-FLBIG', ?, ?, 'library', 'FLBIG', ?, ?)"),
                                          {corp, s_->tenant, now, now})
                                     .toLongLong();
        org.exec(QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, "
                                "name, size, storage_key, status, created_at, updated_at, content_object_id) "
                                "VALUES(?, ?, 'FLBIG', ?, 'admin', 'big.bin', ?, 'library/FLBIG', 'ready', ?, ?, ?)"),
                 {corp, s_->tenant, s_->admin, kBigSize, now, now, bigObject});
        // target_id is the library file id, not the content object's id, so both files need a scan
        // row of their own.
        for (const char* id : {"FLA", "FLBIG"})
            org.exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                    "status, engine_version, signature_version, signature_db_updated_at, updated_at) "
                                    "VALUES(?, ?, 'library_file', ?, 'clean', 'e1', 's1', 1, 1)"),
                     {corp, s_->tenant, QString::fromLatin1(id)});
        org.exec(QStringLiteral("INSERT INTO project_workspace(corp_id, tenant_id, workspace_id, name, owner_user_id, "
                                "status, created_at, updated_at) VALUES(?, ?, 'W1', 'W1', ?, 'active', 1, 1)"),
                 {corp, s_->tenant, s_->admin});
        // Bob gets a member row and the administrator does not, although the administrator owns
        // both the workspace and the file. The 403 expected for the administrator's workspace
        // download depends on that.
        org.exec(QStringLiteral("INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, "
                                "status, created_at, updated_at) VALUES(?, ?, 'W1', ?, 'active', 1, 1)"),
                 {corp, s_->tenant, s_->bob});
        // Kept as text because it is spliced into a JSON body, as an unquoted number, and into the
        // expected download URL.
        s_->resource = QString::number(
            org.exec(QStringLiteral("INSERT INTO project_workspace_resource(corp_id, tenant_id, workspace_id, "
                                    "resource_type, file_id, permission_mode, created_at) "
                                    "VALUES(?, ?, 'W1', 'libraryFile', 'FLA', 'read', 1)"),
                     {corp, s_->tenant})
                .toLongLong());
        // Covers the statements run through org above, so a failed insert shows up as a setup
        // failure and not as a puzzling status in some test.
        if (!org.error().isEmpty()) {
            *failure_ = "seeding failed: " + org.error().toStdString();
            return false;
        }
        return true;
    }
    // The pointers are set before setup can return early, so this also runs correctly after a
    // failed setup.
    static void TearDownTestSuite()
    {
        delete proc_;
        delete failure_;
        delete s_;
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a server
    // that did not come up.
    void SetUp() override
    {
        ASSERT_TRUE(failure_->empty()) << *failure_;
    }
    // Goes straight to the server's own port, not through nginx. Leaving the token out is how the
    // tests act as an anonymous holder.
    static httptest::ApiReply call(const std::string& target, const std::string& body, const QString& token = {})
    {
        return httptest::apiCall(proc_->port(), "POST", target, body, token);
    }
    // Opens its own connection to the database file the server works on, so it sees what the
    // server has committed by then.
    static QVariant scalar(const QString& sql, const QVariantList& values = {})
    {
        TestSql conn(s_->dbPath);
        return conn.exec(sql, values);
    }
    // A field that is absent or not a string yields an empty string. Numbers such as "size"
    // therefore have to be read from the body directly.
    static QString data(const httptest::ApiReply& r, const char* key)
    {
        return r.body.value("data").toObject().value(key).toString();
    }
    // Yields two separate curl arguments, the option and its value, ready to be passed as extra.
    static QStringList bearer(const QString& token)
    {
        return {QStringLiteral("-H"), QStringLiteral("Authorization: Bearer ") + token};
    }
    struct State {
        // dbPath and corpId come from the generated config, while resource is filled by seed().
        QString dbPath, corpId, resource;
        qint64 tenant = 0, admin = 0, bob = 0;
        QString adminToken, bobToken;
        QStringList approverTokens;  // ann, ben, cy
        QByteArray content;
    };
    static ServerProcess* proc_;
    static std::string* failure_;
    static State* s_;
};

ServerProcess* LibraryShareServer::proc_ = nullptr;
std::string* LibraryShareServer::failure_ = nullptr;
LibraryShareServer::State* LibraryShareServer::s_ = nullptr;

// Runs the anonymous path in order: create, refused while pending, activate, verify the code,
// trade the grant for a link, fetch the bytes. The workspace member's path follows on the same
// nginx, so it is not run either where nginx is absent.
TEST_F(LibraryShareServer, ACreatedShareIsFetchedThroughTheFrontOnceApprovedAndItsCodeVerified)
{
    // The limit of 2 leaves one use over after the single download below, so the refusal of the
    // same link a second time comes from its spent ticket and not from the limit.
    auto r = call(kCreate, std::string(kShareBody) + R"(,"extractCountLimit":2})", s_->adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString policy = data(r, "policyId");
    const QString code = data(r, "extractCode");
    ASSERT_EQ(code.size(), 6);
    EXPECT_EQ(data(r, "approvalStatus"), QStringLiteral("pending"));
    // A fragment without braces, so the same ids can be sent alone or together with a grant.
    const std::string ids = R"("policyId":")" + policy.toStdString() + R"(","fileId":"FLA")";

    // Sent without a token, and refused for the pending approval before a missing grant is
    // complained of.
    r = call(kPublicDownload, "{" + ids + "}");
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("extract_pending_approval"));

    {
        // Activates the share through the service on the database and not through the approval
        // routes, which have a test of their own. The block closes this connection before the next
        // request.
        TestSql conn(s_->dbPath);
        QString err;
        ASSERT_TRUE(VyrnLifecycleService(conn.db()).activateFileExtract(s_->tenant, policy,
                                                                        QDateTime::currentSecsSinceEpoch(), &err))
            << err.toStdString();
    }
    // No token is sent, so the grant belongs to an anonymous holder. That is what makes it useless
    // to bob further down.
    r = call(kVerifyPublic, R"({"policyId":")" + policy.toStdString() + R"(","code":")" + code.toStdString() + "\"}");
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString grant = data(r, "grantId");
    ASSERT_FALSE(grant.isEmpty());

    // The same request as before the approval now gets 400 instead of 403: the share is open, and
    // what it lacks is the grant.
    r = call(kPublicDownload, "{" + ids + "}");
    EXPECT_EQ(r.status, 400) << r.raw;
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("missing_extract_download_id"));
    const std::string withGrant = "{" + ids + R"(,"grantId":")" + grant.toStdString() + "\"}";
    r = call(kPublicDownload, withGrant);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString url = data(r, "downloadUrl");
    // The link carries a single-use ticket for this file, not the grant.
    const QString prefix = QStringLiteral("/public/extract/library/%1/FLA?ticket=").arg(policy);
    EXPECT_TRUE(url.startsWith(prefix)) << url.toStdString();
    // Pins the ticket at 43 characters and shows that nothing follows it in the URL.
    EXPECT_EQ(url.size(), prefix.size() + 43) << url.toStdString();
    EXPECT_FALSE(url.contains(grant));
    EXPECT_EQ(r.body.value("data").toObject().value("size").toInteger(), s_->content.size());
    // Handing out a link does not count as a download. The count covers the whole table, so it
    // relies on no earlier test in the suite having recorded one.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM file_extract_download_usage")).toLongLong(), 0);

    // The grant is the anonymous holder's: bob signed in cannot use it.
    r = call(kAuthorize, withGrant, s_->bobToken);
    EXPECT_EQ(r.status, 403) << r.raw;
    EXPECT_EQ(r.body.value("err").toString(), QStringLiteral("extract_code_required"));

    // The checks above need no nginx and have run by now. The skip leaves out those that fetch
    // bytes through the front.
    if (zulvas_test::nginxBinary().isEmpty())
        GTEST_SKIP() << "nginx is not installed";
    zulvas_test::NginxProcess nginx;
    ASSERT_TRUE(nginx.isValid());
    // The front has to match the running server, so its site is built here from the server's
    // actual port and data root.
    zulvas_test::FrontProxySite site;
    site.listenPort = nginx.port();
    site.serverPort = proc_->port();
    site.dataRoot = proc_->dataRoot();
    QString err;
    ASSERT_TRUE(nginx.start(zulvas_test::zulvasFrontProxySite(site), &err)) << err.toStdString();
    const QString front = QStringLiteral("http://127.0.0.1:%1").arg(nginx.port());
    // downloadUrl is a path without a host, hence the prefix. No bearer is sent, since the ticket
    // in the query is enough.
    const CurlReply bytes = curl(front + url);
    EXPECT_EQ(bytes.status, 200) << nginx.errorLog().toStdString();
    // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 600 KB.
    EXPECT_TRUE(bytes.body == s_->content);
    EXPECT_EQ(bytes.header("Accept-Ranges"), "none");
    EXPECT_EQ(bytes.header("Cache-Control"), "no-store");
    // The file name contains a space: it stays as it is in the quoted form and becomes %20 in the
    // UTF-8 form, so both encodings are checked.
    EXPECT_EQ(bytes.header("Content-Disposition"),
              "attachment; filename=\"plan 1.txt\"; filename*=UTF-8''plan%201.txt");
    EXPECT_EQ(bytes.header("Content-Length").toLongLong(), s_->content.size());
    // The fetch itself has created the usage row and counted one, where the table was empty after
    // the link was issued.
    EXPECT_EQ(scalar(QStringLiteral("SELECT used_count FROM file_extract_download_usage WHERE policy_id=? AND "
                                    "file_id='FLA'"),
                     {policy})
                  .toLongLong(),
              1);
    // Through the front too, the link works once.
    EXPECT_EQ(curl(front + url).status, 403);

    // A workspace member: authorize, then GET and HEAD of the URL it gives, through the front.
    r = call(kGroupAuthorize, R"({"groupId":"W1","resourceId":)" + s_->resource.toStdString() + R"(,"fileId":"FLA"})",
             s_->bobToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    const QString groupUrl = data(r, "downloadUrl");
    // Unlike the share's link, this URL carries no ticket, so the requests below have to send the
    // member's bearer token themselves.
    EXPECT_EQ(groupUrl, QStringLiteral("/group-resource/download/W1/%1/FLA").arg(s_->resource));
    const CurlReply get = curl(front + groupUrl, bearer(s_->bobToken));
    EXPECT_EQ(get.status, 200);
    EXPECT_TRUE(get.body == s_->content);
    const CurlReply head = curl(front + groupUrl, bearer(s_->bobToken) + QStringList{QStringLiteral("-I")});
    EXPECT_EQ(head.status, 200);
    // HEAD must announce the full 614,400 bytes although it sends none of them.
    EXPECT_EQ(head.header("Content-Length").toLongLong(), s_->content.size());
    // With -I curl writes the response headers to the output file, so body is not empty here. The
    // check therefore looks for the start of the content and not for an empty body.
    EXPECT_FALSE(head.body.contains(s_->content.left(1000))) << "no body for HEAD";
    const CurlReply admin = curl(front + groupUrl, bearer(s_->adminToken));
    EXPECT_EQ(admin.status, 403) << "the administrator is no member";
    // Summed over all policies, this is still the one share download from before. COALESCE turns
    // the NULL that SUM gives for an empty table into 0.
    EXPECT_EQ(
        scalar(QStringLiteral("SELECT COALESCE(SUM(used_count), 0) FROM file_extract_download_usage")).toLongLong(), 1)
        << "workspace downloads are not counted";
    nginx.stop();
}

// The share's three approvers decide it in turn through the approval routes: it opens only with the last approval,
// and a refusal at the first level closes it for good.
TEST_F(LibraryShareServer, TheApproversDecideTheShareThroughTheApprovalRoutes)
{
    const std::string approve = "/api/v2/approvals/approval-requests/approve";
    const std::string reject = "/api/v2/approvals/approval-requests/reject";
    // Creates a new share and returns its policy id and approval request id. It uses EXPECT
    // because the ASSERT macros return without a value and cannot be used in a lambda that returns
    // one.
    const auto create = [] {
        const auto r = call(kCreate, kShareBody + std::string("}"), s_->adminToken);
        EXPECT_EQ(r.status, 200) << r.raw;
        return std::pair{data(r, "policyId"), data(r, "approvalRequestId").toStdString()};
    };
    // Packs three facts into one string: the status, then 1 or 0 for approved_at being set, then
    // the same for rejected_at. "pending/00" has neither time, "approved/10" just the first,
    // "rejected/01" just the second.
    const auto share = [](const QString& policy) {
        return scalar(QStringLiteral("SELECT approval_status || '/' || (approved_at IS NOT NULL) || "
                                     "(rejected_at IS NOT NULL) FROM file_outbound_policy WHERE policy_id=?"),
                      {policy})
            .toString();
    };
    // Sends no grant, so an open share answers with an error too. The error code tells the states
    // apart: missing_extract_download_id means that the approval no longer stands in the way.
    const auto publicDownload = [](const QString& policy) {
        return call(kPublicDownload, R"({"policyId":")" + policy.toStdString() + R"(","fileId":"FLA"})")
            .body.value("err")
            .toString();
    };

    const auto [policy, request] = create();
    ASSERT_FALSE(request.empty());
    const std::string body = R"({"requestId":")" + request + "\"}";
    // ben holds the second level: nothing to decide before ann has approved.
    auto r = call(approve, body, s_->approverTokens.at(1));
    EXPECT_EQ(r.status, 403) << r.raw;
    // The state is checked before each approval, so the share is seen pending after none, one and
    // two of them. Cy's approval at level 2 ends the loop, and the checks after it see the result.
    for (int level = 0; level < 3; ++level) {
        SCOPED_TRACE(level);
        EXPECT_EQ(share(policy), QStringLiteral("pending/00"));
        EXPECT_EQ(publicDownload(policy), QStringLiteral("extract_pending_approval"));
        r = call(approve, body, s_->approverTokens.at(level));
        ASSERT_EQ(r.status, 200) << r.raw;
    }
    // r still holds the reply to the last approval.
    EXPECT_EQ(r.body.value("data").toObject().value("status").toString(), QStringLiteral("approved"));
    EXPECT_EQ(share(policy), QStringLiteral("approved/10"));
    EXPECT_EQ(publicDownload(policy), QStringLiteral("missing_extract_download_id"));

    // A share of its own, because the first one is already decided.
    const auto [refused, refusedRequest] = create();
    r = call(reject, R"({"requestId":")" + refusedRequest + "\"}", s_->approverTokens.at(0));
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(share(refused), QStringLiteral("rejected/01"));
    EXPECT_EQ(publicDownload(refused), QStringLiteral("extract_rejected"));
    // The inner query sorts the nodes by level before they are joined, so the list reads ann, ben,
    // cy. The refusal at the first level leaves the other two skipped, not pending.
    EXPECT_EQ(scalar(QStringLiteral("SELECT group_concat(status, ',') FROM (SELECT status FROM approval_node WHERE "
                                    "request_id=? ORDER BY node_order)"),
                     {QString::fromStdString(refusedRequest)})
                  .toString(),
              QStringLiteral("rejected,skipped,skipped"));
}

// The share is revoked between the first and the last byte of a transfer. The test then checks
// that the running transfer breaks off and that a new one is refused.
TEST_F(LibraryShareServer, RevokingTheShareEndsABodyThatIsStillBeingRead)
{
    // With codeRequired set to "no", bob can fetch with his bearer token alone and no grant has to
    // be obtained first.
    const auto created = call(kCreate,
                              R"({"fileIds":["FLBIG"],"approvalNote":"n","approverUsernames":["ann","ben","cy"],)"
                              R"("codeRequired":"no"})",
                              s_->adminToken);
    ASSERT_EQ(created.status, 200) << created.raw;
    const QString policy = data(created, "policyId");
    {
        TestSql conn(s_->dbPath);
        QString err;
        ASSERT_TRUE(VyrnLifecycleService(conn.db()).activateFileExtract(s_->tenant, policy,
                                                                        QDateTime::currentSecsSinceEpoch(), &err))
            << err.toStdString();
    }
    // Points at the server's own port, so this test needs no nginx.
    const QString url = QStringLiteral("http://127.0.0.1:%1/extract/library/%2/FLBIG").arg(proc_->port()).arg(policy);
    QTemporaryDir tmp;
    const QString out = tmp.filePath(QStringLiteral("body"));
    // A slow reader: the whole body would take about 24 seconds at this rate.
    QProcess slow;
    // The timeout command bounds the run at 120 seconds and exits with 124 when it has to step in,
    // which the check on the exit code below relies on.
    slow.start(QStringLiteral("timeout"), QStringList{"120", "curl", "-sS", "-o", out, "--limit-rate", "1M"} +
                                              bearer(s_->bobToken) + QStringList{url});
    ASSERT_TRUE(slow.waitForStarted());
    // The revocation must come after the body has begun, or the test would just see a refused
    // request. The loop also ends when curl exits early, so a failure shows at once and not after
    // 30 seconds. A new QFileInfo on each pass avoids a cached size.
    QDeadlineTimer started(30000);
    while (QFileInfo(out).size() < 1 && !started.hasExpired() && slow.state() == QProcess::Running)
        QThread::msleep(50);
    ASSERT_GT(QFileInfo(out).size(), 0) << "the body had begun";

    const auto r = call(kRevoke, R"({"policyId":")" + policy.toStdString() + "\"}", s_->adminToken);
    ASSERT_EQ(r.status, 200) << r.raw;
    ASSERT_TRUE(slow.waitForFinished(115000));
    // curl exits with 0 after a complete transfer, so another code means that the body was cut
    // off. 124 is ruled out separately because it is non-zero as well.
    EXPECT_NE(slow.exitCode(), 0) << "the transfer ended short";
    EXPECT_NE(slow.exitCode(), 124) << "ended by the revocation, not by the timeout";
    EXPECT_LT(QFileInfo(out).size(), kBigSize);

    // The same URL and token that began a transfer before are now refused from the start.
    const CurlReply again = curl(url, bearer(s_->bobToken));
    EXPECT_EQ(again.status, 403);
}

}  // namespace

}  // namespace library_share_server_test

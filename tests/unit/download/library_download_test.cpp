// Downloads of library files under shares of library files and as workspace resources: the authorize form counts
// nothing, the byte check counts once after every other check, the refusals in their order, the anonymous actor and
// its grant, two tenants with one share id, content that must be prepared from an encrypted task file, a storage key
// leading out of the data root, and the access generations handed to the byte response.
#include "download_fixture.h"

#include "routes/vyrn_drogon_download_routes.h"
#include "library/vyrn_extract_code.h"
#include "library/vyrn_file_policy.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_download.h"
#include "auth/vyrn_download_ticket.h"
#include "core/vyrn_storage_error.h"
#include "storage/vyrn_content_access.h"
#include "storage/vyrn_storage_control.h"
#include "support/test_sql.h"
#include "task/vyrn_lifecycle.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>

#include <functional>
#include <optional>
#include <vector>

namespace
{

// The parent directories are made first because QFile::open creates the file but not its folders.
// Opening with WriteOnly truncates, so writing a path again replaces its content. A short write
// counts as failure: the byte count must equal the full size.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Fixture for shares and library files. Rows are written straight into the tables with SQL, and
// the helpers then ask a newly built service, so a change a test makes to a row or to config() is
// in place for the next call. Users, files and shares belong to the base fixture's tenant unless a
// helper is given another.
class LibraryDownloadTest : public DownloadTest
{
  protected:
    // The base SetUp has to run first: conn(), config(), corpId, tenantId and userId come from it,
    // and user() and libraryFile() need them.
    void SetUp() override
    {
        DownloadTest::SetUp();
        config().auth.sessionPepper = QByteArrayLiteral("library-download-pepper");
        // Off by default for these tests; the one about encrypted task files switches it on
        // halfway to show the difference.
        config().crypto.decryptOnDownload = false;
        // Read once, so it can lag behind the real clock as a test runs. That does no harm where
        // it is used: now - 1 stays in the past.
        now = QDateTime::currentSecsSinceEpoch();
        bobId = user(QStringLiteral("bob"));
        carolId = user(QStringLiteral("carol"));
        // The content object's id is kept so that tests can check that a download record names
        // this object and not merely a file of the same name.
        flaObject = libraryFile(QStringLiteral("FLA"), QStringLiteral("plan.txt"), QByteArrayLiteral("hello"));
    }
    // Returns the new row's id, which must be above 0. EXPECT is used because the ASSERT macros
    // return without a value and so cannot stand in a function with a result.
    qint64 user(const QString& name)
    {
        QString err;
        const qint64 id = zulvas_test::insertTestRow(conn(), QStringLiteral("app_user"),
                                                     {{QStringLiteral("corp_id"), corpId},
                                                      {QStringLiteral("tenant_id"), tenantId},
                                                      {QStringLiteral("username"), name},
                                                      {QStringLiteral("created_at"), 1000},
                                                      {QStringLiteral("updated_at"), 1000}},
                                                     &err);
        EXPECT_GT(id, 0) << err.toStdString();
        return id;
    }
    // Builds the identity in memory, without a login. The role exists in this object alone and is
    // not written to app_user, so a test can present an existing user as an admin.
    AuthUser caller(qint64 id, const QString& name, const QString& role = QStringLiteral("user")) const
    {
        AuthUser u;
        u.userId = id;
        u.tenantId = tenantId;
        u.corpId = corpId;
        u.username = name;
        u.role = role;
        return u;
    }
    AuthUser bob() const
    {
        return caller(bobId, QStringLiteral("bob"));
    }

    // A ready library file stored under dataRoot at "library/<id>" with its content object and a clean scan.
    qint64 libraryFile(const QString& id, const QString& name, const QByteArray& bytes, qint64 tenant = 0)
    {
        // 0 stands for the fixture's own tenant.
        tenant = tenant ? tenant : tenantId;
        // The path holds the file id but no tenant, so the same id under two tenants would share
        // one file on disk.
        EXPECT_TRUE(writeFile(config().dataRoot + QStringLiteral("/library/") + id, bytes));
        // The tenant is part of object_id, so one file id in two tenants gives two objects: for
        // tenant 7 and FLA it is CO-7-FLA. RETURNING id hands back the row's key, which
        // file_library then points to.
        const qint64 object = value(QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, "
                                                   "origin_kind, origin_key, created_at, updated_at) "
                                                   "VALUES(?, ?, ?, 'library', ?, 1, 1) RETURNING id"),
                                    {QStringLiteral("CO-%1-%2").arg(tenant).arg(id), corpId, tenant, id})
                                  .toLongLong();
        // exec() yields the error text, and an empty string means the statement went through. The
        // size is taken from the bytes given, so it agrees with the file written above.
        EXPECT_EQ(exec(QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, "
                                      "owner_username, name, size, mime_type, storage_key, status, created_at, "
                                      "updated_at, content_object_id) "
                                      "VALUES(?, ?, ?, ?, 'alice', ?, ?, 'text/plain', ?, 'ready', 1, 1, ?)"),
                       {corpId, tenant, id, userId, name, bytes.size(), QStringLiteral("library/") + id, object}),
                  QString());
        // The scan verdict is a row of its own, tied to the file by target_id. Tests change the
        // verdict there, without touching the library row.
        EXPECT_EQ(exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                      "status, engine_version, signature_version, signature_db_updated_at, "
                                      "updated_at) VALUES(?, ?, 'library_file', ?, 'clean', 'e1', 's1', 1, 1)"),
                       {corpId, tenant, id}),
                  QString());
        return object;
    }
    // With the defaults this is an approved download share with no code and no end time. A limit
    // of 0 means no limit: shares made that way are admitted with nothing counted, where a real
    // limit of 0 would already be used up.
    void share(const QString& policyId, const QString& scope, const QString& code = QString(), qint64 limit = 0,
               const QString& mode = QStringLiteral("download"), const QVariant& validUntil = QVariant(),
               const QString& approval = QStringLiteral("approved"), qint64 tenant = 0)
    {
        tenant = tenant ? tenant : tenantId;
        // A foreign tenant gets the corp id corp-e, so a test that passes one must create its
        // tenant_corp row under the same name.
        const QString corp = tenant == tenantId ? corpId : QStringLiteral("corp-e");
        const VyrnFilePolicyService s(config(), conn());
        // The file_id column holds FLA whatever the share offers. What a share admits comes from
        // recipient_scope: one scoped to FLE serves FLE, and one whose scope is a bare array
        // refuses FLA despite this column. The task_id value __library__ is what sets these rows
        // apart from task shares.
        EXPECT_EQ(
            exec(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                                "permission_mode, extract_code_hash, extract_code_display, extract_count_limit, "
                                "valid_until, recipient_scope, created_by, created_at, updated_at, approval_status) "
                                "VALUES(?, ?, ?, '__library__', 'FLA', ?, ?, ?, ?, ?, ?, ?, 1, 1, ?)"),
                 {corp, tenant, policyId, mode,
                  code.isEmpty() ? QVariant(QMetaType(QMetaType::QByteArray)) : QVariant(s.extractCodeHash(code)),
                  code.isEmpty() ? QVariant() : QVariant(sealExtractCodeDisplay(s, tenant, policyId, code)), limit,
                  validUntil, scope, userId, approval}),
            QString());
    }

    // Built anew for each call, so that a setting changed between two requests, such as
    // decryptOnDownload, reaches the second one.
    VyrnFileStoreService service()
    {
        return VyrnFileStoreService(config(), conn());
    }
    // One result type for both forms of a download: the authorize form fills reply, the byte check
    // fills record. err and status are set by the service in either case, and an admitted request
    // leaves err empty.
    struct Answer {
        bool ok = false;
        VyrnFileLibraryDownload record;
        QJsonObject reply;
        QString err;
        int status = 0;
    };
    // The service returns the JSON itself and no success flag, so an empty object is read as a
    // refusal.
    Answer authorize(const AuthUser& who, const QJsonObject& body)
    {
        Answer a;
        a.reply = service().fileExtractDownload(who, body, &a.err, &a.status);
        a.ok = !a.reply.isEmpty();
        return a;
    }
    // The byte check reports success directly and writes to the record when it admits the request.
    // That record is what the response is later made from, including the access generations noted
    // at this moment.
    Answer bytes(const AuthUser& who, const QJsonObject& body)
    {
        Answer a;
        // Set by the caller before the check, not by the check; the first test confirms that it is
        // still set afterwards.
        a.record.checkFileAccess = true;
        a.ok = service().fileExtractDownloadFile(who, body, true, &a.record, &a.err, &a.status);
        return a;
    }
    // No user is passed, which makes the caller anonymous. The body is taken by value, so the key
    // added here does not show up in the caller's object and the same body can be sent again.
    Answer publicJson(QJsonObject body)
    {
        Answer a;
        // The service sees no HTTP request here, so the client's address has to travel inside the
        // body under this key.
        body.insert(QStringLiteral("_publicClientIp"), QStringLiteral("198.51.100.7"));
        a.reply = service().fileExtractDownloadPublic(body, &a.err, &a.status);
        a.ok = !a.reply.isEmpty();
        return a;
    }
    // The byte form for an anonymous caller. Unlike the signed-in one it also adds to the rate
    // window that rateHits() reads.
    Answer publicBytes(QJsonObject body)
    {
        Answer a;
        a.record.checkFileAccess = true;
        body.insert(QStringLiteral("_publicClientIp"), QStringLiteral("198.51.100.7"));
        a.ok = service().fileExtractDownloadFilePublic(body, &a.record, &a.err, &a.status);
        return a;
    }
    // The authorize form for a workspace resource. Access rests on membership of the workspace, so
    // the body carries no share id and no grant.
    Answer group(const AuthUser& who, const QJsonObject& body)
    {
        Answer a;
        a.reply = service().groupResourceDownload(who, body, &a.err, &a.status);
        a.ok = !a.reply.isEmpty();
        return a;
    }
    // The byte check for a workspace resource; it fills the same record type as a share does, so
    // both kinds go through the same response code.
    Answer groupBytes(const AuthUser& who, const QJsonObject& body)
    {
        Answer a;
        a.record.checkFileAccess = true;
        a.ok = service().groupResourceDownloadFile(who, body, &a.record, &a.err, &a.status);
        return a;
    }
    static QJsonObject ids(const QString& policy, const QString& file)
    {
        return QJsonObject{{QStringLiteral("policyId"), policy}, {QStringLiteral("fileId"), file}};
    }
    // SUM over an empty table is NULL, and COALESCE turns that into 0. The sum covers all shares
    // and users, so a count booked under the wrong one would show up too.
    qint64 counted()
    {
        return count(QStringLiteral("SELECT COALESCE(SUM(used_count), 0) FROM file_extract_download_usage"));
    }
    // The filter picks the window for anonymous byte requests; hits booked under other rate
    // policies are left out.
    qint64 rateHits()
    {
        return count(QStringLiteral("SELECT COALESCE(SUM(request_count), 0) FROM rate_limit_runtime WHERE "
                                    "policy_id='public_extract:bytes'"));
    }

    qint64 now = 0;
    qint64 bobId = 0, carolId = 0, flaObject = 0;
};

// The limit is 1, so the sequence is: authorize leaves 0 used, the byte check makes it 1 of 1, and
// from then on both forms refuse.
TEST_F(LibraryDownloadTest, AuthorizingCountsNothingAndTheByteCheckCountsOnceUpToTheLimit)
{
    share(QStringLiteral("EXP1"), QStringLiteral(R"({"libraryFileIds":["FLA"]})"), QString(), 1);
    Answer a = authorize(bob(), ids(QStringLiteral("EXP1"), QStringLiteral("FLA")));
    ASSERT_TRUE(a.ok) << a.err.toStdString();
    EXPECT_EQ(a.status, 200);
    // The whole object is compared, so an extra key would fail as well as a missing one. A
    // signed-in caller's link is the plain path, with no ticket or grant in it.
    EXPECT_EQ(a.reply, (QJsonObject{{QStringLiteral("policyId"), QStringLiteral("EXP1")},
                                    {QStringLiteral("fileId"), QStringLiteral("FLA")},
                                    {QStringLiteral("fileName"), QStringLiteral("plan.txt")},
                                    {QStringLiteral("size"), 5},
                                    {QStringLiteral("mimeType"), QStringLiteral("text/plain")},
                                    {QStringLiteral("downloadUrl"), QStringLiteral("/extract/library/EXP1/FLA")}}));
    EXPECT_EQ(counted(), 0);

    // A revocation made before the check does not block it; what matters is whether the generation
    // moves after the check has noted it.
    revokeFileAccess(tenantId, QStringLiteral("FLA"));  // a generation above 0, noted by the next check
    a = bytes(bob(), ids(QStringLiteral("EXP1"), QStringLiteral("FLA")));
    ASSERT_TRUE(a.ok) << a.err.toStdString();
    // This refers into a, which is assigned again further down. The reads through r therefore have
    // to stay above that assignment.
    const VyrnFileLibraryDownload& r = a.record;
    EXPECT_EQ(r.policyId, QStringLiteral("EXP1"));
    EXPECT_EQ(r.fileName, QStringLiteral("plan.txt"));
    EXPECT_EQ(r.mimeType, QStringLiteral("text/plain"));
    // canonicalFilePath resolves links, so the comparison holds even when the data root itself
    // lies under a linked directory. It would be empty if the file did not exist.
    EXPECT_EQ(r.contentPath, QFileInfo(config().dataRoot + QStringLiteral("/library/FLA")).canonicalFilePath());
    EXPECT_EQ(r.corpId, corpId);
    // The key names the way the file was reached, here share: plus the share id. Revoking under
    // the same key is what invalidates this record.
    EXPECT_EQ(r.referenceKey, QStringLiteral("share:EXP1"));
    EXPECT_EQ(r.tenantId, tenantId);
    EXPECT_EQ(r.contentObjectId, flaObject);
    EXPECT_EQ(r.fileAccessGeneration, currentFileAccessGeneration(tenantId, QStringLiteral("FLA")));
    // Without the revocation above both sides could be 0, and a field that was never filled would
    // pass as equal.
    EXPECT_GT(r.fileAccessGeneration, 0);
    EXPECT_EQ(r.entryAccessGeneration, currentEntryAccessGeneration(tenantId, QStringLiteral("share:EXP1")));
    EXPECT_TRUE(r.checkFileAccess);
    EXPECT_EQ(r.size, 5);
    EXPECT_EQ(counted(), 1);
    EXPECT_EQ(rateHits(), 0) << "signed-in byte requests are not rate limited";

    // Authorizing does not count, but it does read the count, so a used-up share is refused before
    // a link is handed out.
    a = authorize(bob(), ids(QStringLiteral("EXP1"), QStringLiteral("FLA")));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.err, QStringLiteral("extract_count_exhausted"));
    a = bytes(bob(), ids(QStringLiteral("EXP1"), QStringLiteral("FLA")));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.err, QStringLiteral("extract_count_exhausted"));
    EXPECT_TRUE(a.record.policyId.isEmpty()) << "a refused check leaves the record as given";
    EXPECT_EQ(counted(), 1);
}

// Follows an anonymous holder in order: refused while approval is pending, approved, code
// exchanged for a grant, refused without the grant, then admitted with it. Each step relies on the
// state left by the one before.
TEST_F(LibraryDownloadTest, AnAnonymousHolderNeedsApprovalAndAGrantOfItsOwn)
{
    share(QStringLiteral("EXC"), QStringLiteral(R"({"libraryFileIds":["FLA"]})"), QStringLiteral("Ab12"), 3,
          QStringLiteral("download"), QVariant(), QStringLiteral("pending"));
    // The body has no grant either, yet the answer is about the approval, which shows that the
    // approval is looked at first.
    Answer a = publicJson(ids(QStringLiteral("EXC"), QStringLiteral("FLA")));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.err, QStringLiteral("extract_pending_approval"));

    QString err;
    // Approval goes through the lifecycle service, not an UPDATE, so the share is in the state a
    // real activation leaves.
    ASSERT_TRUE(VyrnLifecycleService(conn()).activateFileExtract(tenantId, QStringLiteral("EXC"), now, &err))
        << err.toStdString();
    int status = 0;
    // The code is sent once, here. What comes back is a grant id, and the download requests carry
    // that in place of the code.
    const QJsonObject verified = VyrnFilePolicyService(config(), conn())
                                     .extractVerifyCodePublic(QJsonObject{{QStringLiteral("policyId"), "EXC"},
                                                                          {QStringLiteral("code"), "Ab12"},
                                                                          {QStringLiteral("_publicClientIp"), "x"}},
                                                              &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    const QString grant = verified.value(QStringLiteral("grantId")).toString();
    ASSERT_FALSE(grant.isEmpty());

    // The same body as before the approval. Now the absent grant is the obstacle, and it is
    // reported as an incomplete request, 400, not as a denial.
    a = publicJson(ids(QStringLiteral("EXC"), QStringLiteral("FLA")));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.err, QStringLiteral("missing_extract_download_id"));

    QJsonObject withGrant = ids(QStringLiteral("EXC"), QStringLiteral("FLA"));
    withGrant.insert(QStringLiteral("grantId"), grant);
    withGrant.insert(QStringLiteral("corpId"), QStringLiteral("someone-else"));  // replaced by the share's corp
    a = publicJson(withGrant);
    ASSERT_TRUE(a.ok) << a.err.toStdString();
    // The link carries a single-use ticket for this file and grant, not the grant.
    const QString url = a.reply.value(QStringLiteral("downloadUrl")).toString();
    // The last 43 characters are the ticket. Cutting them off and comparing the rest exactly
    // proves that nothing else, the grant in particular, is part of the link.
    EXPECT_EQ(url.left(url.size() - 43), QStringLiteral("/public/extract/library/EXC/FLA?ticket=")) << url.toStdString();
    {
        VyrnDownloadTicketGrant ticket;
        QString ticketErr;
        int ticketStatus = 0;
        // The ticket is redeemed with the kind, share and file it was made for. This spends it, so
        // the byte request below sends the grant in its body instead.
        EXPECT_TRUE(redeemDownloadTicket(conn(), url.right(43), QStringLiteral("share"), QString(),
                                         QStringLiteral("EXC"), QStringLiteral("FLA"), &ticket, &ticketErr,
                                         &ticketStatus))
            << ticketErr.toStdString();
        // The link does not show the grant, but redeeming the ticket leads back to it.
        EXPECT_EQ(ticket.grantId, grant);
    }
    EXPECT_EQ(a.reply.value(QStringLiteral("grantId")).toString(), grant);
    // The six keys of a signed-in reply plus grantId.
    EXPECT_EQ(a.reply.size(), 7);
    EXPECT_EQ(counted(), 0);
    EXPECT_EQ(rateHits(), 0);

    // The first request here that moves both numbers: one use of the share and one hit in the rate
    // window.
    a = publicBytes(withGrant);
    ASSERT_TRUE(a.ok) << a.err.toStdString();
    EXPECT_EQ(a.record.tenantId, tenantId);
    EXPECT_EQ(counted(), 1);
    EXPECT_EQ(rateHits(), 1);

    // Once the file's count is used up, an anonymous byte request is still counted against the rate window, then
    // refused; nothing more is counted.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_outbound_policy SET extract_count_limit=1 WHERE policy_id='EXC'")),
              QString());
    a = publicBytes(withGrant);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.err, QStringLiteral("extract_count_exhausted"));
    EXPECT_EQ(rateHits(), 2);
    EXPECT_EQ(counted(), 1);
    a = publicJson(withGrant);
    EXPECT_EQ(a.err, QStringLiteral("extract_count_exhausted"));

    // The grant belongs to the anonymous actor (user 0): a signed-in user cannot spend it.
    withGrant.remove(QStringLiteral("corpId"));
    // The grant exists and matches the share and file, so what stops the request is who presents
    // it. Bob is told to enter the code, as if he had sent no grant.
    a = authorize(bob(), withGrant);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.err, QStringLiteral("extract_code_required"));
}

// First the refusals that the share decides, through the authorize form, then those that the file
// decides, through the byte check. Each share differs from EXS in one property, so the error can
// be traced to that property.
TEST_F(LibraryDownloadTest, RefusalsOfTheShareCheck)
{
    libraryFile(QStringLiteral("FLB"), QStringLiteral("b.txt"), QByteArrayLiteral("b"));
    // Entries are trimmed, so " FLA " admits FLA. The number 5 is no string and is passed over:
    // asking for file 5 is refused, and FLB after it is still found.
    const QString set = QStringLiteral(R"({"libraryFileIds":[" FLA ",5,"FLB"]})");
    share(QStringLiteral("EXS"), set);
    // An array that does name FLA. The ids count only under the libraryFileIds key of an object,
    // so this scope admits nothing.
    share(QStringLiteral("EXARR"), QStringLiteral(R"(["FLA"])"));
    share(QStringLiteral("EXVIEW"), set, QString(), 0, QStringLiteral("previewOnly"));
    share(QStringLiteral("EXOFF"), set, QString(), 0, QStringLiteral("disabled"));
    // The mode is compared exactly; with a capital D it is not the download mode and is denied
    // like an unknown one.
    share(QStringLiteral("EXODD"), set, QString(), 0, QStringLiteral("Download"));
    // One second past its end. Together with the test of the current second this fixes the
    // boundary: a share is valid up to and including valid_until.
    share(QStringLiteral("EXOLD"), set, QString(), 0, QStringLiteral("download"), now - 1);
    share(QStringLiteral("EXNO"), set, QString(), 0, QStringLiteral("download"), QVariant(),
          QStringLiteral("rejected"));
    share(QStringLiteral("EXREV"), set);
    // share() has no parameter for a revocation, so the row is changed after it is stored.
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_outbound_policy SET revoked_at=1 WHERE policy_id='EXREV'")), QString());
    // A valid, approved share, but of task T1. The library lookup must not find it, and the answer
    // is the same 404 as for an id that does not exist.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, "
                                  "created_at, updated_at, approval_status) VALUES(?, ?, 'FOPTASK', 'T1', 1, 1, "
                                  "'approved')"),
                   {corpId, tenantId}),
              QString());
    struct Case {
        const char* name;
        QJsonObject body;
        int status;
        const char* err;  // "" admitted
    };
    // extra is a copy, and the two ids are inserted last, so they win over entries of the same
    // name in it.
    const auto body = [](const char* policy, const char* file, QJsonObject extra = {}) {
        extra.insert(QStringLiteral("policyId"), QString::fromLatin1(policy));
        extra.insert(QStringLiteral("fileId"), QString::fromLatin1(file));
        return extra;
    };
    // The preview flags are read in order and the first that can be decided settles it: "maybe" is
    // skipped and preview_only is used, while "no" decides and the true after it is ignored. true,
    // 1, "yes" and " Enabled" mean yes. For the ids, presence is what counts: id stands in when
    // policyId is absent, but a blank policyId is not replaced by it.
    const std::vector<Case> cases = {
        {"trimmed member", body("EXS", "FLA"), 200, ""},
        {"second member", body("EXS", "FLB"), 200, ""},
        {"id fallback", QJsonObject{{"id", "EXS"}, {"fileId", "FLB"}}, 200, ""},
        {"other letter case", body("EXS", "fla"), 403, "file_not_in_extract_policy"},
        {"not a member", body("EXS", "5"), 403, "file_not_in_extract_policy"},
        {"scope not an object", body("EXARR", "FLA"), 403, "file_not_in_extract_policy"},
        {"preview true", body("EXVIEW", "FLA", {{"preview", true}}), 200, ""},
        {"preview 1", body("EXVIEW", "FLA", {{"preview", 1}}), 200, ""},
        {"preview yes", body("EXVIEW", "FLA", {{"preview", "yes"}}), 200, ""},
        {"previewOnly enabled", body("EXVIEW", "FLA", {{"previewOnly", " Enabled"}}), 200, ""},
        {"preview_only after an undecided key", body("EXVIEW", "FLA", {{"preview", "maybe"}, {"preview_only", true}}),
         200, ""},
        {"no preview flag", body("EXVIEW", "FLA"), 403, "preview_only_download_denied"},
        {"preview false", body("EXVIEW", "FLA", {{"preview", "no"}, {"previewOnly", true}}), 403,
         "preview_only_download_denied"},
        {"disabled", body("EXOFF", "FLA", {{"preview", true}}), 403, "permission_denied"},
        {"mode in another case", body("EXODD", "FLA"), 403, "permission_denied"},
        {"expired", body("EXOLD", "FLA"), 403, "policy_expired"},
        {"rejected", body("EXNO", "FLA"), 403, "extract_rejected"},
        {"revoked", body("EXREV", "FLA"), 403, "policy_revoked"},
        {"unknown share", body("EX-none", "FLA"), 404, "policy_not_found"},
        {"a task share's id", body("FOPTASK", "FLA"), 404, "policy_not_found"},
        {"no file id", QJsonObject{{"policyId", "EXS"}}, 400, "missing_extract_download_id"},
        {"blank policy id beats id", QJsonObject{{"policyId", " "}, {"id", "EXS"}, {"fileId", "FLA"}}, 400,
         "missing_extract_download_id"},
        {"another corp", body("EXS", "FLA", {{"corpId", "corp-x"}}), 403, "forbidden"},
    };
    // The three outcomes have to agree: status 200, an empty error and a reply come together, and
    // a refusal has none of them.
    for (const Case& c : cases) {
        const Answer a = authorize(bob(), c.body);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.err.toStdString();
        EXPECT_EQ(a.err.toStdString(), c.err) << c.name;
        EXPECT_EQ(a.ok, c.status == 200) << c.name;
    }

    // The file itself, after the share admitted it.
    struct FileCase {
        const char* name;
        // One SQL statement that spoils a freshly made FLB in a single way.
        const char* change;
        int status;
        // Null means that the code is not compared, only the status; the infected case uses it.
        const char* err;
    };
    // A deleted file is reported as not existing, 404. A file that exists but cannot be served now
    // gives 409, whether its row is not ready, has no content object, or names a path with nothing
    // behind it. A failed scan whose reason is unreadable content counts as unscanned, 409, while
    // an infected file is denied, 403.
    const std::vector<FileCase> fileCases = {
        {"deleted library file", "UPDATE file_library SET status='deleted' WHERE file_id='FLB'", 404, "file_not_found"},
        {"not ready", "UPDATE file_library SET status='uploading' WHERE file_id='FLB'", 409,
         "file_content_unavailable"},
        {"no content object", "UPDATE file_library SET content_object_id=NULL WHERE file_id='FLB'", 409,
         "file_content_unavailable"},
        {"unreadable before its scan",
         "UPDATE antivirus_scan_record SET status='error', reason_code='virus_scan_pre_scan_content_unavailable' "
         "WHERE target_id='FLB'",
         409, "history_unscanned"},
        {"infected", "UPDATE antivirus_scan_record SET status='infected' WHERE target_id='FLB'", 403, nullptr},
        {"stored content gone", "UPDATE file_library SET storage_key='library/FLB-gone' WHERE file_id='FLB'", 409,
         "file_content_unavailable"},
    };
    // FLB is removed and built again for each case. Otherwise the changes would pile up, and a
    // file left deleted by the first case would answer 404 in the ones after it. The three tables
    // are cleared because libraryFile() fills all three under the same ids.
    for (const FileCase& c : fileCases) {
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM file_library WHERE file_id='FLB'")), QString());
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM antivirus_scan_record WHERE target_id='FLB'")), QString());
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM content_object WHERE origin_key='FLB'")), QString());
        libraryFile(QStringLiteral("FLB"), QStringLiteral("b.txt"), QByteArrayLiteral("b"));
        ASSERT_EQ(exec(QString::fromLatin1(c.change)), QString()) << c.name;
        // EXS admits FLB, as the second member case above showed, so a refusal here comes from the
        // file. The byte form is used because it is the one that could count.
        const Answer a = bytes(bob(), body("EXS", "FLB"));
        EXPECT_FALSE(a.ok) << c.name;
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.err.toStdString();
        if (c.err) {
            EXPECT_EQ(a.err.toStdString(), c.err) << c.name;
        }
    }
    EXPECT_EQ(counted(), 0) << "a refused byte check counts nothing";
}

// The end time is inclusive: a share whose valid_until equals the current second is still
// admitted.
TEST_F(LibraryDownloadTest, AShareValidUntilThisSecondStillAdmits)
{
    // The check reads the clock itself: retried when the second turns over between the insert and the check.
    bool decided = false;
    for (int attempt = 0; attempt < 5 && !decided; ++attempt) {
        // Each attempt needs a share id of its own, since the row of an abandoned attempt stays in
        // the table.
        const QString policy = QStringLiteral("EXNOW%1").arg(attempt);
        const qint64 second = QDateTime::currentSecsSinceEpoch();
        share(policy, QStringLiteral(R"({"libraryFileIds":["FLA"]})"), QString(), 0, QStringLiteral("download"),
              second);
        const Answer a = authorize(bob(), ids(policy, QStringLiteral("FLA")));
        // If the second has changed, the check may have run on either side of the boundary. Its
        // answer says nothing then and is dropped.
        if (QDateTime::currentSecsSinceEpoch() != second)
            continue;
        decided = true;
        EXPECT_TRUE(a.ok) << a.err.toStdString();
    }
    // Without this the test would pass with nothing checked if all five attempts crossed a second.
    EXPECT_TRUE(decided);
}

// An anonymous request has only the share id to find the tenant by, so two matches cannot be
// settled. A signed-in caller brings a tenant, which leaves one.
TEST_F(LibraryDownloadTest, TwoTenantsWithOneShareIdAreAmbiguousOnlyToAnonymousCallers)
{
    QString err;
    // The id of the new tenant_corp row serves as the second tenant's id, and its corp id has to
    // be the one share() writes for a foreign tenant.
    const qint64 other = zulvas_test::insertTestRow(conn(), QStringLiteral("tenant_corp"),
                                                    {{QStringLiteral("corp_id"), QStringLiteral("corp-e")},
                                                     {QStringLiteral("name"), QStringLiteral("Other")},
                                                     {QStringLiteral("created_at"), 1},
                                                     {QStringLiteral("updated_at"), 1}},
                                                    &err);
    ASSERT_GT(other, 0) << err.toStdString();
    share(QStringLiteral("EXDUP"), QStringLiteral(R"({"libraryFileIds":["FLA"]})"));
    // The same share id as above under the other tenant, where no file FLA is stored. The
    // ambiguity is reported all the same.
    share(QStringLiteral("EXDUP"), QStringLiteral(R"({"libraryFileIds":["FLA"]})"), QString(), 0,
          QStringLiteral("download"), QVariant(), QStringLiteral("approved"), other);
    Answer a = publicJson(ids(QStringLiteral("EXDUP"), QStringLiteral("FLA")));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("policy_ambiguous"));
    a = publicBytes(ids(QStringLiteral("EXDUP"), QStringLiteral("FLA")));
    EXPECT_EQ(a.err, QStringLiteral("policy_ambiguous"));
    a = authorize(bob(), ids(QStringLiteral("EXDUP"), QStringLiteral("FLA")));
    EXPECT_TRUE(a.ok) << a.err.toStdString();
    // With no share id there is nothing to find a tenant by, so this has an error of its own. A
    // signed-in caller with a blank policy id gets missing_extract_download_id instead.
    a = publicJson(QJsonObject{{QStringLiteral("fileId"), QStringLiteral("FLA")}});
    EXPECT_EQ(a.err, QStringLiteral("missing_policy_id"));
}

// The same request is sent four times while the surroundings change: setting off, setting on but
// no copy yet, no room for the copy, copy made. The last alone succeeds and is counted.
TEST_F(LibraryDownloadTest, ContentGoneIsPreparedFromTheEncryptedTaskFileOnlyWhenDecryptOnDownloadIsOn)
{
    const QByteArray plain = testBytes(9000, 3);
    const StoredTestFile f = addEncryptedFile(plain);
    ASSERT_EQ(exec(QStringLiteral("UPDATE task SET status='F' WHERE id=?"), {f.taskPk}), QString());
    // The library file is given the task file's content object. That shared id is the link by
    // which the encrypted source is found.
    const qint64 object =
        value(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"), {f.filePk}).toLongLong();
    ASSERT_GT(object, 0);
    // The storage key names library/FLE, but no such file is written, so the encrypted task file
    // is the one place the content can come from.
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, "
                                  "owner_username, name, size, storage_key, status, created_at, updated_at, "
                                  "content_object_id) VALUES(?, ?, 'FLE', ?, 'alice', 'e.bin', ?, 'library/FLE', "
                                  "'ready', 1, 1, ?)"),
                   {corpId, tenantId, userId, plain.size(), object}),
              QString());
    ASSERT_EQ(exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                  "status, engine_version, signature_version, signature_db_updated_at, updated_at) "
                                  "VALUES(?, ?, 'library_file', 'FLE', 'clean', 'e1', 's1', 1, 1)"),
                   {corpId, tenantId}),
              QString());
    // Checked before any download, so that a failure further down is not caused by a source that
    // cannot be found.
    LibrarySourceTaskFile source;
    QString err;
    int status = 0;
    ASSERT_TRUE(libraryFileSourceTask(conn(), tenantId, QStringLiteral("FLE"), &source, &err, &status));
    EXPECT_EQ(source.filePk, f.filePk);
    EXPECT_EQ(source.taskId, f.taskId);
    EXPECT_EQ(source.srcNode, srcNode);

    share(QStringLiteral("EXENC"), QStringLiteral(R"({"libraryFileIds":["FLE"]})"), QString(), 5);
    const QJsonObject body = ids(QStringLiteral("EXENC"), QStringLiteral("FLE"));
    Answer a = bytes(bob(), body);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.err, QStringLiteral("file_content_unavailable"));
    // The error alone would not show this: a copy not prepared yet could look the same to the
    // caller.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM backend_job")), 0) << "nothing prepared while it is off";

    config().crypto.decryptOnDownload = true;
    // This request is refused but not without effect: it leaves a job behind, which the call to
    // processPendingDownloadDecryptJobs picks up.
    a = bytes(bob(), body);
    EXPECT_EQ(a.status, 409) << "not prepared yet";
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(counted(), 0);
    // No room for the copy: the download is refused as storage the caller may try again, and the copy is made by
    // itself once space returns.
    config().storage.admissionEnabled = true;
    // The hook takes the place of the real reservation and refuses each request, whatever room the
    // disk has. It is static, not tied to one service object, so it is taken out again below; left
    // in place it would go on refusing.
    VyrnStorageControlService::setReserveHookForTesting([](qint64, const QString&, const QString&, const QString&,
                                                           const QString&, const QString&, const StorageRequirements&,
                                                           qint64) {
        StorageReservationResult r;
        // The data role and the retry flag set here are expected to come through unchanged in the
        // error that the download request reports.
        r.error = makeStorageError(QStringLiteral("source_storage_space_insufficient"), QStringLiteral("data"), 9000,
                                   0, true, 0);
        return r;
    });
    // The job is taken up and counts as processed although it cannot make the copy.
    ASSERT_GE(tasks().processPendingDownloadDecryptJobs(QString(), 5, &err), 1) << err.toStdString();
    // The result is dropped on purpose. This stands before the request whose own storage error is
    // taken and examined below.
    takeLastStorageError(QStringLiteral("download_preparation_storage_insufficient"));
    // 507 is HTTP's Insufficient Storage. The earlier 409 said that the content was not available;
    // this one tells the caller that the cause is space.
    a = bytes(bob(), body);
    EXPECT_EQ(a.status, 507);
    EXPECT_EQ(a.err, QStringLiteral("download_preparation_storage_insufficient"));
    const std::optional<StorageError> refusal = takeLastStorageError(a.err);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_TRUE(refusal->retryable);
    EXPECT_EQ(refusal->volumeRole, QStringLiteral("data"));
    EXPECT_EQ(counted(), 0);
    VyrnStorageControlService::setReserveHookForTesting({});
    config().storage.admissionEnabled = false;
    // The job that ran out of room carries a time for its next run. Setting it to 0 makes it due
    // at once, so the test need not wait.
    ASSERT_EQ(exec(QStringLiteral("UPDATE backend_job SET next_run_at=0")), QString());

    ASSERT_GE(tasks().processPendingDownloadDecryptJobs(QString(), 5, &err), 1) << err.toStdString();
    a = bytes(bob(), body);
    ASSERT_TRUE(a.ok) << a.err.toStdString();
    // The record points at the prepared copy. Its bytes are compared with the full plaintext, so a
    // cut or still encrypted copy would be noticed.
    QFile prepared(a.record.contentPath);
    ASSERT_TRUE(prepared.open(QIODevice::ReadOnly)) << a.record.contentPath.toStdString();
    EXPECT_EQ(prepared.readAll(), plain);
    EXPECT_EQ(counted(), 1);
}

// Adds workspaces on top of the library fixture. Alice owns both of them but gets no member row,
// Bob is an active member of both, and Carol's membership of W1 is pending.
class WorkspaceResourceTest : public LibraryDownloadTest
{
  protected:
    // The library fixture comes first: it creates Bob and Carol, whose ids the member rows need,
    // and the file FLA that the resource points to.
    void SetUp() override
    {
        LibraryDownloadTest::SetUp();
        workspace(QStringLiteral("W1"), QStringLiteral("active"));
        workspace(QStringLiteral("W2"), QStringLiteral("closed"));
        member(QStringLiteral("W1"), bobId, QStringLiteral("active"));
        member(QStringLiteral("W1"), carolId, QStringLiteral("pending"));
        // Bob is active in the closed workspace as well, so a refusal there can only come from the
        // state of the workspace.
        member(QStringLiteral("W2"), bobId, QStringLiteral("active"));
        r1 = resource(QStringLiteral("W1"), QStringLiteral("FLA"), QStringLiteral("read"));
    }
    void workspace(const QString& id, const QString& state)
    {
        // ASSERT is possible here because the function returns nothing. It leaves this helper, not
        // the test that called it.
        ASSERT_EQ(exec(QStringLiteral("INSERT INTO project_workspace(corp_id, tenant_id, workspace_id, name, "
                                      "owner_user_id, status, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, 1, 1)"),
                       {corpId, tenantId, id, id, userId, state}),
                  QString());
    }
    void member(const QString& ws, qint64 who, const QString& state)
    {
        ASSERT_EQ(exec(QStringLiteral("INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, "
                                      "user_id, status, created_at, updated_at) VALUES(?, ?, ?, ?, ?, 1, 1)"),
                       {corpId, tenantId, ws, who, state}),
                  QString());
    }
    // The id is returned as text because it is used that way: in the request body, in the URL and
    // in the reference key.
    QString resource(const QString& ws, const QString& file, const QString& mode,
                     const QString& type = QStringLiteral("libraryFile"))
    {
        return QString::number(value(QStringLiteral("INSERT INTO project_workspace_resource(corp_id, tenant_id, "
                                                    "workspace_id, resource_type, file_id, permission_mode, "
                                                    "created_at) VALUES(?, ?, ?, ?, ?, ?, 1) RETURNING id"),
                                     {corpId, tenantId, ws, type, file, mode})
                                   .toLongLong());
    }
    static QJsonObject ctx(const QString& ws, const QString& res, const QString& file)
    {
        return QJsonObject{
            {QStringLiteral("groupId"), ws}, {QStringLiteral("resourceId"), res}, {QStringLiteral("fileId"), file}};
    }
    QString r1;
};

// Membership takes the place of a share here, so there is no policy id, no count and no grant.
TEST_F(WorkspaceResourceTest, AnActiveMemberGetsTheFileAndNothingIsCounted)
{
    Answer a = group(bob(), ctx(QStringLiteral("W1"), r1, QStringLiteral("FLA")));
    ASSERT_TRUE(a.ok) << a.err.toStdString();
    EXPECT_EQ(a.reply, (QJsonObject{{QStringLiteral("groupId"), QStringLiteral("W1")},
                                    {QStringLiteral("resourceId"), r1},
                                    {QStringLiteral("fileId"), QStringLiteral("FLA")},
                                    {QStringLiteral("fileName"), QStringLiteral("plan.txt")},
                                    {QStringLiteral("size"), 5},
                                    {QStringLiteral("mimeType"), QStringLiteral("text/plain")},
                                    {QStringLiteral("downloadUrl"),
                                     QStringLiteral("/group-resource/download/W1/%1/FLA").arg(r1)}}));
    // The same request under the other accepted key names: workspaceId for groupId,
    // groupResourceId for resourceId and id for fileId.
    a = groupBytes(bob(), QJsonObject{{QStringLiteral("workspaceId"), QStringLiteral("W1")},
                                      {QStringLiteral("groupResourceId"), r1},
                                      {QStringLiteral("id"), QStringLiteral("FLA")}});
    ASSERT_TRUE(a.ok) << a.err.toStdString();
    EXPECT_TRUE(a.record.policyId.isEmpty());
    // Built from the workspace and the resource id, for example group:W1:1 for resource 1. Two
    // resources that offer the same file have different keys and can be revoked apart from each
    // other.
    EXPECT_EQ(a.record.referenceKey, QStringLiteral("group:W1:") + r1);
    EXPECT_EQ(a.record.contentObjectId, flaObject);
    EXPECT_EQ(a.record.entryAccessGeneration, currentEntryAccessGeneration(tenantId, QStringLiteral("group:W1:") + r1));
    EXPECT_EQ(counted(), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_extract_grant")), 0);
}

// Each case changes one thing about the request that the test above shows to be admitted: the
// caller, the workspace, the file, the type, the mode or an id.
TEST_F(WorkspaceResourceTest, WhoMayNotAndWhichModesRefuse)
{
    libraryFile(QStringLiteral("FLX"), QStringLiteral("x.txt"), QByteArrayLiteral("x"));
    ASSERT_EQ(exec(QStringLiteral("UPDATE file_library SET status='deleted' WHERE file_id='FLX'")), QString());
    const QString deleted = resource(QStringLiteral("W1"), QStringLiteral("FLX"), QStringLiteral("read"));
    const QString closed = resource(QStringLiteral("W2"), QStringLiteral("FLA"), QStringLiteral("read"));
    // The four resources from here on offer the same file as r1 and differ in mode or type, so the
    // file itself cannot be the reason for a refusal.
    const QString view = resource(QStringLiteral("W1"), QStringLiteral("FLA"), QStringLiteral("previewOnly"));
    const QString off = resource(QStringLiteral("W1"), QStringLiteral("FLA"), QStringLiteral("disabled"));
    const QString blank = resource(QStringLiteral("W1"), QStringLiteral("FLA"), QStringLiteral(""));
    const QString odd = resource(QStringLiteral("W1"), QStringLiteral("FLA"), QStringLiteral("PreviewOnly"));
    const QString task =
        resource(QStringLiteral("W1"), QStringLiteral("FLA"), QStringLiteral("read"), QStringLiteral("taskFile"));
    struct Case {
        const char* name;
        AuthUser who;
        QJsonObject body;
        int status;
        const char* err;
    };
    // Alice owns the workspace and the file and is given the admin role here. None of this
    // replaces a member row.
    const AuthUser admin = caller(userId, QStringLiteral("alice"), QStringLiteral("admin"));
    const AuthUser carol = caller(carolId, QStringLiteral("carol"));
    const QString w1 = QStringLiteral("W1");
    const QString fla = QStringLiteral("FLA");
    // Almost all refusals share one answer, permission_denied; preview only has its own code, and
    // a missing id gives 400. The modes work the other way round from shares: here previewOnly and
    // disabled refuse, while an empty or unknown mode admits. PreviewOnly in another spelling is
    // therefore let through, where a share refuses a mode it does not know.
    const std::vector<Case> cases = {
        {"an admin who is no member", admin, ctx(w1, r1, fla), 403, "permission_denied"},
        {"a pending member", carol, ctx(w1, r1, fla), 403, "permission_denied"},
        {"a closed workspace", bob(), ctx(QStringLiteral("W2"), closed, fla), 403, "permission_denied"},
        {"a deleted file", bob(), ctx(w1, deleted, QStringLiteral("FLX")), 403, "permission_denied"},
        {"another file than the resource's", bob(), ctx(w1, r1, QStringLiteral("FLX")), 403, "permission_denied"},
        {"a resource of another type", bob(), ctx(w1, task, fla), 403, "permission_denied"},
        {"a resource id that is no number", bob(), ctx(w1, QStringLiteral("x"), fla), 403, "permission_denied"},
        {"preview only", bob(), ctx(w1, view, fla), 403, "preview_only_download_denied"},
        {"disabled", bob(), ctx(w1, off, fla), 403, "permission_denied"},
        {"empty mode", bob(), ctx(w1, blank, fla), 200, ""},
        {"unknown mode", bob(), ctx(w1, odd, fla), 200, ""},
        {"no group", bob(), ctx(QString(), r1, fla), 400, "missing_group_resource_context"},
        {"no resource", bob(), ctx(w1, QString(), fla), 400, "missing_group_resource_context"},
        {"no file", bob(), ctx(w1, r1, QString()), 400, "missing_group_resource_context"},
    };
    for (const Case& c : cases) {
        const Answer a = group(c.who, c.body);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.err.toStdString();
        EXPECT_EQ(a.err.toStdString(), c.err) << c.name;
    }
}

TEST_F(WorkspaceResourceTest, AStorageKeyLeadingOutOfTheDataRootIsNeverFollowed)
{
    // The file exists beside the data root; the key names it relatively, absolutely and through a link.
    const QString outside = QFileInfo(config().dataRoot).absolutePath() + QStringLiteral("/escape.txt");
    // The target has to exist. With no file there the request would be refused for missing
    // content, and the test would prove nothing about the path.
    ASSERT_TRUE(writeFile(outside, QByteArrayLiteral("secret")));
    // The library folder is already there, because SetUp wrote FLA into it.
    ASSERT_TRUE(QFile::link(outside, config().dataRoot + QStringLiteral("/library/link.txt")));
    // From the data root, ../escape.txt and library/../../escape.txt both arrive at the file next
    // to it. The last key has no dots and looks like an ordinary library path, so it is caught
    // only if links are resolved.
    std::vector<QString> keys = {QStringLiteral("../escape.txt"), outside, QStringLiteral("library/../../escape.txt"),
                                 QStringLiteral("library/link.txt")};
    int n = 0;
    for (const QString& key : keys) {
        const QString file = QStringLiteral("FLO%1").arg(++n);
        // Makes a complete, ready file first, FLO1 to FLO4 in turn. With its key then replaced,
        // the path is the one thing wrong with it.
        libraryFile(file, QStringLiteral("o.txt"), QByteArrayLiteral("o"));
        ASSERT_EQ(exec(QStringLiteral("UPDATE file_library SET storage_key=? WHERE file_id=?"), {key, file}),
                  QString());
        const QString res = resource(QStringLiteral("W1"), file, QStringLiteral("read"));
        const Answer a = groupBytes(bob(), ctx(QStringLiteral("W1"), res, file));
        EXPECT_FALSE(a.ok) << key.toStdString();
        // The answer is the same as for content that is gone, so it does not tell that something
        // was found outside the root.
        EXPECT_EQ(a.status, 409) << key.toStdString();
        EXPECT_EQ(a.err, QStringLiteral("file_content_unavailable")) << key.toStdString();
        EXPECT_TRUE(a.record.contentPath.isEmpty());
    }
}

// A record holds the generations seen by the check. They are compared again when the response is
// made and while its body is read, so a revocation takes effect at either point.
TEST_F(WorkspaceResourceTest, ARevocationAfterTheCheckIsSeenByTheResponseAndEndsARunningBody)
{
    share(QStringLiteral("EXR"), QStringLiteral(R"({"libraryFileIds":["FLA"]})"));
    // The response may outlive this scope and so gets a shared copy of the settings. The this-> is
    // needed: inside its own initializer the name config already means the new variable, not the
    // fixture's method.
    const auto config = std::make_shared<const VyrnConfig>(this->config());
    zhttp::HttpRequest::Parts parts;
    parts.method = "GET";
    parts.path = "/group-resource/download/W1/1/FLA";
    const zhttp::HttpRequest request(parts);
    struct Case {
        const char* name;
        bool viaShare;
        std::function<void()> revoke;
    };
    // The lambdas below capture copies by value, and a plain capture cannot name a member, hence
    // these locals.
    const QString r = r1;
    const qint64 t = tenantId;
    // A share or a resource is revoked through its entry key and affects that way in alone.
    // Revoking the file is tried through both ways, as it has to stop each of them.
    const std::vector<Case> cases = {
        {"the share", true, [t] { revokeEntryAccess(t, QStringLiteral("share:EXR")); }},
        {"the workspace resource", false, [t, r] { revokeEntryAccess(t, QStringLiteral("group:W1:") + r); }},
        {"the library file under a share", true, [t] { revokeFileAccess(t, QStringLiteral("FLA")); }},
        {"the library file as a resource", false, [t] { revokeFileAccess(t, QStringLiteral("FLA")); }},
    };
    for (const Case& c : cases) {
        // Each call makes a new record with the generations of that moment. That is why the rounds
        // do not disturb each other: FLA is revoked in the third case, and the check in the fourth
        // simply notes the higher number.
        const auto check = [&]() {
            return c.viaShare ? bytes(bob(), ids(QStringLiteral("EXR"), QStringLiteral("FLA")))
                              : groupBytes(bob(), ctx(QStringLiteral("W1"), r1, QStringLiteral("FLA")));
        };
        // Checked, then revoked before the response is made: refused as not found.
        Answer a = check();
        ASSERT_TRUE(a.ok) << c.name << ": " << a.err.toStdString();
        // The record in a is now behind the current generation.
        c.revoke();
        zhttp::HttpResponse response;
        QString err;
        int status = 0;
        EXPECT_FALSE(
            revocableLibraryDownloadResponse(config, conn(), a.record, request, nullptr, &response, &err, &status))
            << c.name;
        EXPECT_EQ(status, 404) << c.name;
        EXPECT_EQ(err, QStringLiteral("file_not_found")) << c.name;

        // Checked and answered, then revoked while the body runs: the next read ends it short.
        a = check();
        ASSERT_TRUE(a.ok) << c.name << ": " << a.err.toStdString();
        // Start from an empty response, so that nothing from the refused attempt is carried into
        // this one.
        response = zhttp::HttpResponse();
        ASSERT_TRUE(
            revocableLibraryDownloadResponse(config, conn(), a.record, request, nullptr, &response, &err, &status))
            << c.name << ": " << err.toStdString();
        // The file holds hello, five bytes, and the buffer takes two. Three bytes are left after
        // this read, so the 0 that follows comes from the revocation and not from the end of the
        // file.
        char buffer[2];
        ASSERT_EQ(response.streamReader()(buffer, sizeof buffer), 2u) << c.name;
        c.revoke();
        EXPECT_EQ(response.streamReader()(buffer, sizeof buffer), 0u) << c.name;
        response.streamReader()(nullptr, 0);
    }
    // Generations are per tenant and per kind: another tenant's FLA and an entry named FLA are untouched.
    const qint64 mine = currentFileAccessGeneration(tenantId, QStringLiteral("FLA"));
    const qint64 theirs = currentFileAccessGeneration(tenantId + 1, QStringLiteral("FLA"));
    const qint64 entry = currentEntryAccessGeneration(tenantId, QStringLiteral("FLA"));
    // One revocation raises exactly one counter by one. The three values are read beforehand
    // because the cases above have already moved some of them.
    revokeFileAccess(tenantId, QStringLiteral("FLA"));
    EXPECT_EQ(currentFileAccessGeneration(tenantId, QStringLiteral("FLA")), mine + 1);
    EXPECT_EQ(currentFileAccessGeneration(tenantId + 1, QStringLiteral("FLA")), theirs);
    EXPECT_EQ(currentEntryAccessGeneration(tenantId, QStringLiteral("FLA")), entry);
}

// These functions take their input as arguments and need no database, so the test runs without the
// fixture.
TEST(LibraryDownloadUrls, EverySegmentIsPercentEncoded)
{
    // A slash in an id becomes %2F, or it would add a path segment, and the & in the grant becomes
    // %26, or it would start a new parameter. The letter ä is encoded as its two UTF-8 bytes, C3
    // and A4. The characters ~ - . _ stay as they are.
    EXPECT_EQ(libraryShareDownloadUrl(true, QStringLiteral("EX 1/ä"), QStringLiteral("F~-._"), QStringLiteral("g 1&")),
              QStringLiteral("/public/extract/library/EX%201%2F%C3%A4/F~-._?grantId=g%201%26"));
    // With an empty grant the query is left out altogether, with no bare question mark at the end.
    EXPECT_EQ(libraryShareDownloadUrl(false, QStringLiteral("EX1"), QStringLiteral("F1"), QString()),
              QStringLiteral("/extract/library/EX1/F1"));
    EXPECT_EQ(groupResourceDownloadUrl(QStringLiteral("W 1"), QStringLiteral("7"), QStringLiteral("a/b")),
              QStringLiteral("/group-resource/download/W%201/7/a%2Fb"));
}

}  // namespace

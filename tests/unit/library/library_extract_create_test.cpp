// Library share creation over a real schema: the reply, the share row, its sealed code (opened here by a second,
// independent implementation), the content references and the approval request; the body readers; every refusal
// leaving nothing behind, also when the approval side refuses inside the transaction.
#include "library_fixture.h"

#include "approval/vyrn_approval.h"
#include "library/vyrn_file_policy.h"
#include "library/vyrn_file_store_service.h"
#include "library/vyrn_library_content.h"
#include "library/vyrn_library_extract.h"
#include "support/approval_hooks.h"
#include "support/statement_plans.h"

#include <gtest/gtest.h>

#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSqlQuery>

namespace
{

using library_test::json;
using library_test::LibraryDbTest;
using library_test::LibraryRow;
using library_test::Reply;

// The sealed display opened without the server's code: "v1.<nonce>.<cipher>.<mac>" in base64url; keystream block i
// is HMAC(pepper, "VYR-EXTRACT-CODE-V1:stream:<tenant>:<share>:" nonce ":" i), the mac HMAC(pepper, the "mac" form
// ":" cipher). Empty when the form or the mac is wrong.
QString openDisplayIndependently(const QByteArray& pepper, qint64 tenant, const QString& policyId,
                                 const QString& display)
{
    const QStringList parts = display.split(QLatin1Char('.'));
    // A code holds exactly four dot-separated parts, so a missing or extra part is refused before
    // anything is decoded.
    if (parts.size() != 4 || parts[0] != QLatin1String("v1"))
        return {};
    const auto decode = [](const QString& t) {
        return QByteArray::fromBase64(t.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    };
    const QByteArray nonce = decode(parts[1]), cipher = decode(parts[2]), tag = decode(parts[3]);
    // The purpose, tenant, share id and raw nonce all enter the HMAC input. A sealed code copied
    // to another share or tenant therefore fails its mac, and the stream and mac inputs can't be
    // confused with each other.
    const auto canonical = [&](const char* purpose) {
        return QByteArray("VYR-EXTRACT-CODE-V1:") + purpose + ':' + QByteArray::number(tenant) + ':' +
               policyId.toUtf8() + ':' + nonce;
    };
    const auto hmac = [&](const QByteArray& m) {
        return QMessageAuthenticationCode::hash(m, pepper, QCryptographicHash::Sha256);
    };
    // The mac covers the decoded cipher bytes, not their base64 text, and is checked before any
    // decryption, so altered bytes give an empty result rather than garbage.
    if (hmac(canonical("mac") + ':' + cipher) != tag)
        return {};
    QByteArray plain;
    // The block number is appended as decimal text, starting at 0. One HMAC-SHA256 gives 32 bytes,
    // so a six-digit code uses the first six bytes of block 0, and block 1 is needed from the 33rd
    // byte on.
    for (int block = 0; plain.size() < cipher.size(); ++block) {
        const QByteArray pad = hmac(canonical("stream") + ':' + QByteArray::number(block));
        // The second condition stops inside a block when the cipher is shorter than the pad.
        for (int i = 0; i < 32 && plain.size() < cipher.size(); ++i)
            plain.append(char(cipher[plain.size()] ^ pad[i]));
    }
    return QString::fromUtf8(plain);
}

// Fixture with a small library that the tests share: files that are ready, one still uploading,
// the auditors who can approve a share, and two tasks that carry the content of one file. The
// helpers send the request through the real service and then read the tables directly, so the
// reply and the stored rows are checked against each other.
class LibraryExtractCreateTest : public LibraryDbTest
{
  protected:
    void SetUp() override
    {
        // The base goes first because the seeding below uses its database, tenant and users.
        LibraryDbTest::SetUp();
        zulvas_test::installApprovalHooks();
        carolId = seed.user(tenant, QStringLiteral("1001"), QStringLiteral("carol"), QStringLiteral("user"));
        // The approvers a requester names for the three levels of a share when no workflow is configured.
        const qint64 auditor = seed.builtinRole(QStringLiteral("auditor"));
        // These three names are the approvers withNote fills in. Each must hold the auditor role,
        // or the submission is refused with approval_invalid_approver, as one of the tests below
        // shows.
        for (const char* name : {"ann", "ben", "cy"})
            seed.assign(seed.user(tenant, QStringLiteral("1001"), QString::fromLatin1(name), QStringLiteral("user")),
                        auditor);
        // The sizes 5, 7 and 11 differ, so a wrong total in the approval payload can be traced to
        // the file that caused it.
        fla = readyFile(QStringLiteral("FLA"), adminId, QStringLiteral("plan.txt"), 5);
        readyFile(QStringLiteral("FLB"), bobId, QStringLiteral("bob.txt"), 7);
        readyFile(QStringLiteral("FLD"), adminId, QStringLiteral("d.txt"), 11);
        libraryRow({QStringLiteral("FLC"),
                    adminId,
                    QStringLiteral("admin"),
                    QStringLiteral("c.txt"),
                    3,
                    {},
                    {},
                    QStringLiteral("library/FLC"),
                    QStringLiteral("uploading")});
        // FLC has neither finished uploading nor been scanned, and no content object is made for
        // it, so it serves as the file whose content is not available.
        libraryScan(QStringLiteral("FLC"), QStringLiteral("pending"), QString());
        // Two task files carry FLA's content: the newer one is named by the share's reference.
        olderTaskFile = libraryTask({QStringLiteral("T-old"), QStringLiteral("FLA")}, &olderTask);
        newerTaskFile = libraryTask({QStringLiteral("T-new"), QStringLiteral("FLA")}, &newerTask);
        // There is no WHERE clause, so every task file present at this point is tied to FLA's
        // content. FLB gets none, which a later test relies on.
        sql(QStringLiteral("UPDATE task_file SET content_object_id=?"), {fla});
    }
    void TearDown() override
    {
        // Both overrides outlive a single test object, and some of them capture the test or its
        // local variables. They are dropped here, before the base tears down, so that no later
        // test can call into objects that are gone.
        VyrnApprovalService::setHooksForTesting({});
        setLibraryScanCheckForTesting({});
        LibraryDbTest::TearDown();
    }

    // A ready file with a content object, stored under dataRoot, with a clean library scan; answers the object id.
    qint64 readyFile(const QString& id, qint64 owner, const QString& name, qint64 size)
    {
        // The content object is inserted first because the library row is then pointed at its key.
        const qint64 object =
            sql(QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, origin_kind, origin_key, "
                               "created_at, updated_at) VALUES(?, '1001', ?, 'library', ?, 1, 1)"),
                {QStringLiteral("CO-") + id, tenant, id})
                .toLongLong();
        // The status is left out, so the default of LibraryRow applies, while FLC and FLX pass
        // theirs. Any owner other than the administrator is recorded under the name bob, which
        // suits the owners used here.
        libraryRow({id,
                    owner,
                    owner == adminId ? QStringLiteral("admin") : QStringLiteral("bob"),
                    name,
                    size,
                    {},
                    {},
                    QStringLiteral("library/") + id});
        // The link is set in a second step, after the library row exists. Sharing needs it,
        // because the share's reference names the content object and not the library file.
        sql(QStringLiteral("UPDATE file_library SET content_object_id=? WHERE file_id=?"), {object, id});
        libraryScan(id, QStringLiteral("clean"), QString());
        return object;
    }
    // This inserts a new record and does not replace one. A test that wants another outcome for a
    // file made by readyFile updates the existing row instead, as is done for FLU.
    void libraryScan(const QString& id, const QString& status, const QString& reason)
    {
        sql(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, status, "
                           "reason_code, engine_version, signature_version, signature_db_updated_at, updated_at) "
                           "VALUES('1001', ?, 'library_file', ?, ?, ?, 'e1', 's1', 1, 1)"),
            {tenant, id, status, reason});
    }

    // The status starts at 200 so that a success the service leaves unmarked reads as 200. A new
    // service is built for each request, so no state is carried over in it from one call to the
    // next.
    Reply create(const AuthUser& who, const QJsonObject& body)
    {
        Reply r;
        r.status = 200;
        r.data = VyrnFileStoreService(config, db()).fileExtractCreate(who, body, &r.err, &r.status);
        return r;
    }
    // Just the absent keys are filled in. A blank note or a different approver list sent by a test
    // stays as it is, so refusals about them can still be provoked through this helper.
    static QJsonObject withNote(QJsonObject body)
    {
        if (!body.contains(QStringLiteral("approvalNote")))
            body.insert(QStringLiteral("approvalNote"), QStringLiteral("for the auditors"));
        if (!body.contains(QStringLiteral("approverUsernames")))
            body.insert(QStringLiteral("approverUsernames"), QJsonArray{"ann", "ben", "cy"});
        return body;
    }
    // A table name can't be bound as a parameter, so it is put into the text. The callers pass
    // literals.
    qint64 count(const char* table)
    {
        return sql(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).toLongLong();
    }
    // The counts cover the whole tables, so this fits tests in which no share has been created
    // before. References of other types are left out of the count, as they don't come from
    // sharing.
    void expectNothingWritten(const std::string& what)
    {
        EXPECT_EQ(count("file_outbound_policy"), 0) << what;
        EXPECT_EQ(
            sql(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE reference_type='share'")).toLongLong(), 0)
            << what;
        EXPECT_EQ(count("approval_request"), 0) << what;
        EXPECT_EQ(count("approval_material"), 0) << what;
    }

    // fla is the key of FLA's content object, not its file id. The task values are filled by
    // libraryTask through its out parameter, and the task file values come from its result.
    qint64 carolId = 0, fla = 0;
    qint64 olderTask = 0, newerTask = 0, olderTaskFile = 0, newerTaskFile = 0;
};

// One share is followed through all the places it is stored in: the reply, the policy row, the
// content reference, the approval request and the note kept as material. The ids in the reply are
// the keys used to find the rows.
TEST_F(LibraryExtractCreateTest, AnAdminSharesOneFileForApproval)
{
    const Reply r = create(admin(), withNote(json(R"({"fileIds":["FLA"],"approvalNote":"for the auditors"})")));
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(r.status, 200);
    const QJsonObject& d = r.data;
    // All eleven keys are read by name in this test, so the count proves that the reply holds
    // nothing else.
    EXPECT_EQ(d.size(), 11);
    const QString policyId = d.value("policyId").toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^EX[0-9]{13}[0-9a-f]{1,16}$")).match(policyId).hasMatch())
        << policyId.toStdString();
    // A share from the library has no task behind it, so this fixed text stands in the task id,
    // here and again in the policy row and the approval payload.
    EXPECT_EQ(d.value("taskId").toString(), QStringLiteral("__library__"));
    EXPECT_EQ(library_test::compact(d.value("fileIds")), R"(["FLA"])");
    EXPECT_EQ(library_test::compact(d.value("fileNames")), R"(["plan.txt"])");
    // The reply carries the code in plain text. The policy row holds it just as a keyed hash and
    // as a sealed display, both compared with this value below.
    const QString code = d.value("extractCode").toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(code).hasMatch()) << code.toStdString();
    EXPECT_TRUE(d.value("extractCodeRequired").toBool());
    // The fallback of -1 makes an absent key fail, where a plain toInt would read it as the
    // expected 0.
    EXPECT_EQ(d.value("extractCountLimit").toInt(-1), 0);
    EXPECT_EQ(d.value("approvalStatus").toString(), QStringLiteral("pending"));
    // With one file and no subject in the request, the file's name becomes the subject.
    EXPECT_EQ(d.value("subject").toString(), QStringLiteral("plan.txt"));
    EXPECT_EQ(d.value("link").toString(), QStringLiteral("/web/extract/") + policyId);
    const QString requestId = d.value("approvalRequestId").toString();
    ASSERT_FALSE(requestId.isEmpty());

    QSqlQuery q(db());
    q.prepare(QStringLiteral("SELECT corp_id, task_id, file_id, permission_mode, extract_code_hash, "
                             "extract_code_display, valid_until, recipient_scope, created_by, approval_status, "
                             "approval_request_id, approved_at FROM file_outbound_policy WHERE tenant_id=? AND "
                             "policy_id=?"));
    q.addBindValue(tenant);
    q.addBindValue(policyId);
    ASSERT_TRUE(q.exec() && q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("1001"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("__library__"));
    // The column holds a single file id. The list of files is in the recipient scope, read further
    // down.
    EXPECT_EQ(q.value(2).toString(), QStringLiteral("FLA"));
    EXPECT_EQ(q.value(3).toString(), QStringLiteral("download"));
    // The hash is an HMAC over the code alone, keyed with the session pepper. Neither the share
    // nor the tenant enters it, so the same code gives the same hash in every share, unlike the
    // sealed display.
    EXPECT_EQ(q.value(4).toByteArray(),
              QMessageAuthenticationCode::hash(code.toUtf8(), config.auth.sessionPepper, QCryptographicHash::Sha256));
    // Opening the display with the separate implementation above checks the stored format itself.
    // A round trip through the server's own code would also pass if sealing and opening had
    // changed together.
    EXPECT_EQ(openDisplayIndependently(config.auth.sessionPepper, tenant, policyId, q.value(5).toString()), code);
    EXPECT_TRUE(q.value(6).isNull());
    const QJsonObject scope = json(q.value(7).toString().toUtf8().constData());
    EXPECT_EQ(scope.value("sourceType").toString(), QStringLiteral("fileLibrary"));
    EXPECT_EQ(library_test::compact(scope.value("libraryFileIds")), R"(["FLA"])");
    EXPECT_EQ(library_test::compact(scope.value("fileNames")), R"(["plan.txt"])");
    EXPECT_EQ(q.value(8).toLongLong(), adminId);
    EXPECT_EQ(q.value(9).toString(), QStringLiteral("pending"));
    EXPECT_EQ(q.value(10).toString(), requestId);
    // A pending share has no approval time yet.
    EXPECT_TRUE(q.value(11).isNull());

    q.prepare(QStringLiteral("SELECT content_object_id, owner_user_id, task_pk, file_pk, active, expires_at, "
                             "policy_snapshot_json, reference_id FROM content_reference WHERE reference_type='share'"));
    ASSERT_TRUE(q.exec() && q.next());
    EXPECT_EQ(q.value(0).toLongLong(), fla);
    EXPECT_EQ(q.value(1).toLongLong(), adminId);
    // Both tasks carry the content, and the reference must name the newer task together with that
    // task's own file, not a mix of the two.
    EXPECT_EQ(q.value(2).toLongLong(), newerTask);
    EXPECT_EQ(q.value(3).toLongLong(), newerTaskFile);
    EXPECT_EQ(q.value(4).toInt(), 1);
    EXPECT_TRUE(q.value(5).isNull());
    const QJsonObject snapshot = json(q.value(6).toString().toUtf8().constData());
    EXPECT_EQ(snapshot.value("policyId").toString(), policyId);
    EXPECT_EQ(snapshot.value("permissionMode").toString(), QStringLiteral("download"));
    // No expiry is NULL in the expires_at column but 0 in the snapshot. The fallback of -1 tells a
    // stored 0 from an absent key.
    EXPECT_EQ(snapshot.value("validUntil").toInt(-1), 0);
    EXPECT_TRUE(q.value(7).toString().startsWith(QStringLiteral("CR")));
    EXPECT_FALSE(q.next()) << "one reference per file";
    // The key is the share id, a colon and the file id. This is what makes a file listed twice in
    // one share end up in one reference.
    EXPECT_EQ(sql(QStringLiteral("SELECT reference_key FROM content_reference WHERE reference_type='share'")),
              QVariant(policyId + QStringLiteral(":FLA")));

    q.prepare(QStringLiteral("SELECT approval_type, target_type, target_id, status, payload_json FROM "
                             "approval_request WHERE request_id=?"));
    q.addBindValue(requestId);
    ASSERT_TRUE(q.exec() && q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("file.extract"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("file_extract"));
    EXPECT_EQ(q.value(2).toString(), policyId);
    EXPECT_EQ(q.value(3).toString(), QStringLiteral("pending"));
    const QJsonObject payload = json(q.value(4).toString().toUtf8().constData());
    // Three levels are asked for, which matches the three approvers: the request names one for
    // each level.
    EXPECT_EQ(payload.value("requiredApprovalLevel").toInt(), 3);
    EXPECT_EQ(payload.value("approvalLevel").toString(), QStringLiteral("level3"));
    EXPECT_EQ(payload.value("totalSize").toInteger(), 5);
    EXPECT_EQ(payload.value("approvalNote").toString(), QStringLiteral("for the auditors"));
    EXPECT_EQ(payload.value("operation").toString(), QStringLiteral("extract.create"));
    EXPECT_EQ(payload.value("approvalScenario").toString(), QStringLiteral("file.extract"));
    EXPECT_EQ(payload.value("policyId").toString(), policyId);
    EXPECT_EQ(payload.value("subject").toString(), QStringLiteral("plan.txt"));
    EXPECT_EQ(payload.value("taskId").toString(), QStringLiteral("__library__"));
    EXPECT_EQ(payload.value("fileIds").toArray(), QJsonArray{"FLA"});
    EXPECT_EQ(payload.value("fileNames").toArray(), QJsonArray{"plan.txt"});
    EXPECT_EQ(payload.value("approverUsernames").toArray(), (QJsonArray{"ann", "ben", "cy"}));
    EXPECT_EQ(
        payload.value("files").toArray(),
        (QJsonArray{QJsonObject{{"fileId", "FLA"}, {"name", "plan.txt"}, {"size", 5}, {"sourceType", "library"}}}));
    // Exactly these keys: neither the plain code nor anything else of the share goes to the approvers.
    QStringList keys = payload.keys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"approvalLevel", "approvalNote", "approvalScenario", "approverUsernames", "fileIds",
                                 "fileNames", "files", "operation", "policyId", "requiredApprovalLevel", "subject",
                                 "taskId", "totalSize"}));
    // The note is stored twice, in the payload and as a material row of its own, and both must
    // hold the same text.
    EXPECT_EQ(sql(QStringLiteral("SELECT text_value FROM approval_material WHERE request_id=? AND "
                                 "material_kind='note'"),
                  {requestId}),
              QVariant(QStringLiteral("for the auditors")));
}

TEST_F(LibraryExtractCreateTest, SeveralFilesARepeatedIdAndOwnership)
{
    // bob may share his own file, and an admin anybody's; a repeated id is listed and counted twice but keeps one
    // reference, which its second upsert updates.
    Reply r = create(bob(), withNote(json(R"({"fileIds":["FLB"],"subject":"  mine  "})")));
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    // The spaces around the subject are trimmed.
    EXPECT_EQ(r.data.value("subject").toString(), QStringLiteral("mine"));

    // Ids are trimmed, so the padded FLB is found, and the number 7 is dropped because it is not a
    // string. The blank subject does not fall through to title but gives way to the generated
    // text.
    r = create(admin(), withNote(json(R"({"fileIds":["FLA"," FLB ",7,"FLA"],"subject":" ","title":"ignored"})")));
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(library_test::compact(r.data.value("fileIds")), R"(["FLA","FLB","FLA"])");
    EXPECT_EQ(library_test::compact(r.data.value("fileNames")), R"(["plan.txt","bob.txt","plan.txt"])");
    // The generated subject counts the listed entries, so the repeated FLA makes it three files,
    // not two.
    EXPECT_EQ(r.data.value("subject").toString(), QStringLiteral("3 个文件分享"));
    const QString policyId = r.data.value("policyId").toString();
    const QJsonObject payload =
        json(sql(QStringLiteral("SELECT payload_json FROM approval_request WHERE target_id=?"), {policyId})
                 .toString()
                 .toUtf8()
                 .constData());
    // FLA is added twice and FLB once, which gives 17 bytes. The approvers see the total of the
    // list as it was sent.
    EXPECT_EQ(payload.value("totalSize").toInteger(), 5 + 7 + 5);
    EXPECT_EQ(payload.value("files").toArray().size(), 3);
    // Every reference of the share starts with its id and a colon, so the pattern finds them all:
    // one for FLA and one for FLB.
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE reference_key LIKE ?"),
                  {policyId + QStringLiteral(":%")})
                  .toLongLong(),
              2);
    // FLB's content has no task file: its reference names none.
    EXPECT_TRUE(sql(QStringLiteral("SELECT task_pk FROM content_reference WHERE reference_key=?"),
                    {policyId + QStringLiteral(":FLB")})
                    .isNull());

    // Without fileIds (or with an empty array) a numeric fileId is read as its integer text.
    readyFile(QStringLiteral("12345"), adminId, QStringLiteral("n.txt"), 1);
    // The fraction is cut off, so 12345.7 becomes 12345, and the string form is trimmed. An empty
    // fileIds counts as not sent, whereas one that holds just unusable entries is refused, as the
    // refusal table shows.
    for (const char* body : {R"({"fileId":12345.7})", R"({"fileIds":[],"fileId":" 12345 "})"}) {
        r = create(admin(), withNote(json(body)));
        ASSERT_TRUE(r.err.isEmpty()) << body << ": " << r.err.toStdString();
        EXPECT_EQ(library_test::compact(r.data.value("fileIds")), R"(["12345"])") << body;
    }
}

TEST_F(LibraryExtractCreateTest, CodeFlagsLimitsAndExpiry)
{
    struct Case {
        const char* body;
        const char* code;  // "######": six generated digits
        bool required;
        qint64 limit;
        qint64 validUntil;  // 0: NULL
        qint64 snapshotValidUntil;
    };
    const Case cases[] = {
        {R"({"extractCode":"zz9a","extractCodeRequired":false})", "zz9a", true, 0, 0, 0},
        {R"({"extractCode":7788})", "7788", true, 0, 0, 0},
        {R"({"codeRequired":"no"})", "", false, 0, 0, 0},
        {R"({"extractCodeRequired":"maybe","code_required":0})", "", false, 0, 0, 0},
        {R"({"extractCodeRequired":"maybe"})", "######", true, 0, 0, 0},
        {R"({"extractCode":"  ","code":"abcd"})", "######", true, 0, 0, 0},
        {R"({"code":"abcd","extractCodeRequired":"no"})", "abcd", true, 0, 0, 0},
        {R"({"extractCountLimit":-3})", "######", true, 0, 0, 0},
        {R"({"extractCountLimit":"5","count":4})", "######", true, 4, 0, 0},
        {R"({"extractCountLimit":"5"})", "######", true, 0, 0, 0},
        {R"({"extractCountLimit":2.5,"count":9})", "######", true, 9, 0, 0},
        {R"({"extractCountLimit":3000000000,"count":2})", "######", true, 2, 0, 0},
        {R"({"validUntil":0})", "######", true, 0, 0, 0},
        {R"({"validUntil":" 1000 "})", "######", true, 0, 1000, 1000},
        {R"({"validUntil":-5})", "######", true, 0, 0, -5},
    };
    for (const Case& c : cases) {
        QJsonObject body = withNote(json(c.body));
        body.insert(QStringLiteral("fileIds"), QJsonArray{QStringLiteral("FLA")});
        const Reply r = create(admin(), body);
        ASSERT_TRUE(r.err.isEmpty()) << c.body << ": " << r.err.toStdString();
        const QString code = r.data.value("extractCode").toString();
        if (QLatin1String(c.code) == QLatin1String("######"))
            EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(code).hasMatch()) << c.body;
        else
            EXPECT_EQ(code, QString::fromUtf8(c.code)) << c.body;
        EXPECT_EQ(r.data.value("extractCodeRequired").toBool(), c.required) << c.body;
        EXPECT_EQ(r.data.value("extractCountLimit").toInteger(), c.limit) << c.body;

        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT extract_code_hash, extract_code_display, extract_count_limit, valid_until "
                                 "FROM file_outbound_policy WHERE policy_id=?"));
        q.addBindValue(r.data.value("policyId").toString());
        ASSERT_TRUE(q.exec() && q.next()) << c.body;
        EXPECT_EQ(q.value(0).isNull(), !c.required) << c.body;
        EXPECT_EQ(q.value(1).isNull(), !c.required) << c.body;
        if (c.required) {
            EXPECT_EQ(openDisplayIndependently(config.auth.sessionPepper, tenant, r.data.value("policyId").toString(),
                                               q.value(1).toString()),
                      code)
                << c.body;
        }
        EXPECT_EQ(q.value(2).toLongLong(), c.limit) << c.body;
        EXPECT_EQ(q.value(3).isNull(), c.validUntil == 0) << c.body;
        if (c.validUntil) {
            EXPECT_EQ(q.value(3).toLongLong(), c.validUntil) << c.body;
        }
        const QVariant expires = sql(QStringLiteral("SELECT expires_at FROM content_reference WHERE reference_key=?"),
                                     {r.data.value("policyId").toString() + QStringLiteral(":FLA")});
        EXPECT_EQ(expires.isNull(), c.validUntil == 0) << c.body;
        const QJsonObject snapshot =
            json(sql(QStringLiteral("SELECT policy_snapshot_json FROM content_reference WHERE reference_key=?"),
                     {r.data.value("policyId").toString() + QStringLiteral(":FLA")})
                     .toString()
                     .toUtf8()
                     .constData());
        EXPECT_EQ(snapshot.value("validUntil").toInteger(), c.snapshotValidUntil) << c.body;
    }
    // Six digits keep their leading zeros: the scaling maps the whole 32-bit range onto 000000..999999.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(generateSixDigitExtractCode()).hasMatch());
}

// The mode is compared with its letter case, so previewOnly is accepted and previewonly is
// refused. An empty mode counts as the default, download.
TEST_F(LibraryExtractCreateTest, PermissionModesAreExactAndAWrongOneIsRefusedBeforeAnythingIsWritten)
{
    struct Case {
        const char* mode;
        const char* stored;  // nullptr: refused with bad_permission_mode
    };
    const Case cases[] = {
        {"previewOnly", "previewOnly"}, {"disabled", "disabled"}, {"download", "download"}, {"", "download"},
        {"PREVIEWONLY", nullptr},       {"previewonly", nullptr}, {"disable", nullptr}};
    for (const Case& c : cases) {
        QJsonObject body = withNote(json(R"({"fileIds":["FLA"]})"));
        body.insert(QStringLiteral("permissionMode"), QString::fromUtf8(c.mode));
        // Accepted modes earlier in the table have already written shares, so a refusal is
        // measured against the count just before it and not against zero.
        const qint64 before = count("file_outbound_policy");
        const Reply r = create(admin(), body);
        if (!c.stored) {
            EXPECT_EQ(r.err, QStringLiteral("bad_permission_mode")) << c.mode;
            EXPECT_EQ(r.status, 400) << c.mode;
            EXPECT_EQ(count("file_outbound_policy"), before) << c.mode;
            // A refused mode has no share id, so the row and snapshot checks below can't apply to
            // it.
            continue;
        }
        ASSERT_TRUE(r.err.isEmpty()) << c.mode << ": " << r.err.toStdString();
        const QString policyId = r.data.value("policyId").toString();
        EXPECT_EQ(sql(QStringLiteral("SELECT permission_mode FROM file_outbound_policy WHERE policy_id=?"), {policyId}),
                  QVariant(QString::fromUtf8(c.stored)))
            << c.mode;
        const QJsonObject snapshot =
            json(sql(QStringLiteral("SELECT policy_snapshot_json FROM content_reference WHERE reference_key=?"),
                     {policyId + QStringLiteral(":FLA")})
                     .toString()
                     .toUtf8()
                     .constData());
        // The empty mode is where the two differ: the policy row holds download, but the snapshot
        // keeps the empty string from the request.
        EXPECT_EQ(snapshot.value("permissionMode").toString(), QString::fromUtf8(c.mode)) << "as sent";
    }
}

// Each file set up here breaks one condition of sharing, and the rest of it is valid, so the
// expected error can come from that condition alone. The bodies are sent without withNote because
// some cases are about the note.
TEST_F(LibraryExtractCreateTest, RefusalsLeaveNothingBehind)
{
    libraryRow({QStringLiteral("FLX"),
                adminId,
                QStringLiteral("admin"),
                QStringLiteral("x.txt"),
                1,
                {},
                {},
                QStringLiteral("library/FLX"),
                QStringLiteral("deleted")});
    // FLU is made like any ready file with a clean scan, and then its record is changed to an
    // error. The reason code is what leads to history_unscanned.
    readyFile(QStringLiteral("FLU"), adminId, QStringLiteral("u.txt"), 1);
    sql(QStringLiteral("UPDATE antivirus_scan_record SET status='error', "
                       "reason_code='virus_scan_pre_scan_content_unavailable' WHERE target_id='FLU'"));
    readyFile(QStringLiteral("FLN"), adminId, QStringLiteral("n.txt"), -1);
    // The first size is 2^63-1 less 10, so adding 11 passes the largest signed 64-bit value by
    // one. Each size is valid alone, and just the sum must be refused.
    readyFile(QStringLiteral("FLH1"), adminId, QStringLiteral("h1"), std::numeric_limits<qint64>::max() - 10);
    readyFile(QStringLiteral("FLH2"), adminId, QStringLiteral("h2"), 11);
    readyFile(QStringLiteral("FLK"), adminId, QStringLiteral("k.txt"), 1);
    // The file stays ready but has no storage key, so the status alone must not be enough to share
    // it.
    sql(QStringLiteral("UPDATE file_library SET storage_key='' WHERE file_id='FLK'"));
    // carol is a copy of bob with her own id and name. She keeps his tenant and role, so the
    // refusal for FLB comes from ownership alone.
    const AuthUser carol = [&] {
        AuthUser u = bob();
        u.userId = carolId;
        u.username = QStringLiteral("carol");
        return u;
    }();
    struct Case {
        const char* name;
        AuthUser who;
        const char* body;
        int status;
        const char* err;
    };
    // Several rows fix an order or a precedence. A fileIds array with no usable entry does not
    // fall back to fileId, a blank approvalNote beats a filled approval_note, and a missing file
    // is reported before a missing note. The unknown file comes second in its list, so one valid
    // file before it must not leave anything written.
    const Case cases[] = {
        {"no ids", admin(), R"({"approvalNote":"n"})", 400, "missing_file_ids"},
        {"blank and numeric ids beside a fileId", admin(), R"({"fileIds":[" ",5,null],"fileId":"FLA",
          "approvalNote":"n"})",
         400, "missing_file_ids"},
        {"another user's file", carol, R"({"fileIds":["FLB"],"approvalNote":"n"})", 403, "forbidden"},
        {"unknown file", admin(), R"({"fileIds":["FLA","FL-none"],"approvalNote":"n"})", 404, "file_not_found"},
        {"deleted file", admin(), R"({"fileIds":["FLX"],"approvalNote":"n"})", 404, "file_not_found"},
        {"another letter case", admin(), R"({"fileIds":["fla"],"approvalNote":"n"})", 404, "file_not_found"},
        {"uploading file", admin(), R"({"fileIds":["FLC"],"approvalNote":"n"})", 409, "file_content_unavailable"},
        {"ready without a key", admin(), R"({"fileIds":["FLK"],"approvalNote":"n"})", 409, "file_content_unavailable"},
        {"unreadable before its scan", admin(), R"({"fileIds":["FLU"],"approvalNote":"n"})", 409, "history_unscanned"},
        {"negative size", admin(), R"({"fileIds":["FLN"],"approvalNote":"n"})", 409, "file_size_invalid"},
        {"total past 2^63-1", admin(), R"({"fileIds":["FLH1","FLH2"],"approvalNote":"n"})", 409, "file_size_invalid"},
        {"blank note beside approval_note", admin(), R"({"fileIds":["FLA"],"approvalNote":" ",
          "approval_note":"n"})",
         400, "missing_approval_note"},
        {"file checks before the note", admin(), R"({"fileIds":["FL-none"]})", 404, "file_not_found"},
        {"another corp", admin(), R"({"fileIds":["FLA"],"approvalNote":"n","corpId":"2002"})", 403, "forbidden"},
    };
    for (const Case& c : cases) {
        const Reply r = create(c.who, json(c.body));
        EXPECT_EQ(r.err.toStdString(), c.err) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.data.isEmpty()) << c.name;
        // No case in this table succeeds, so the tables must still be empty after every row, not
        // just after the last.
        expectNothingWritten(c.name);
    }
}

TEST_F(LibraryExtractCreateTest, AFileDeletedBeforeTheTransactionRollsEverythingBack)
{
    // The scan check of the second listed file runs after FLA passed its own checks: FLA goes meanwhile.
    setLibraryScanCheckForTesting([this](qint64, const QString& fileId, QString*, int*, QJsonObject* evidence) {
        // The change is tied to FLD, so FLA is deleted at a moment when its own checks are over
        // and the transaction has not begun.
        if (fileId == QLatin1String("FLD"))
            sql(QStringLiteral("UPDATE file_library SET status='deleted' WHERE file_id='FLA'"));
        *evidence = QJsonObject{{QStringLiteral("status"), QStringLiteral("clean")}};
        // Returning true with clean evidence lets both files pass, so the refusal has to come from
        // the later step that looks up the content again.
        return true;
    });
    // The order of the ids matters: with FLD first, FLA would be gone before its own checks and
    // the request would fail earlier, with another error.
    const Reply r = create(admin(), withNote(json(R"({"fileIds":["FLA","FLD"]})")));
    EXPECT_EQ(r.err, QStringLiteral("file_extract_content_object_missing"));
    EXPECT_EQ(r.status, 409);
    expectNothingWritten("deleted meanwhile");
}

// The approval side fails in three ways in turn: refused materials, a failed flush of the queued
// scans, and a refused submission. Each time the share must vanish and the storage reservation
// must be released.
TEST_F(LibraryExtractCreateTest, ApprovalRefusalsRollBackFlushScansAndGiveTheReservationBack)
{
    // A storage reservation taken for the attachments.
    sql(QStringLiteral("INSERT INTO storage_reservation(reservation_id, corp_id, tenant_id, operation_type, "
                       "owner_type, owner_key, idempotency_key, volume_key, volume_role, reserved_bytes, created_at, "
                       "updated_at, expires_at) VALUES('SR-1', '1001', ?, 'approval_material', 'file_extract', 'x', "
                       "'k', 'v', 'data', 10, 1, 1, 9999999999)"),
        {tenant});
    // The hooks capture these two by reference. The counter shows how often the scans were
    // flushed, and a non-empty answer makes the flush fail with that error.
    int flushed = 0;
    QString flushAnswer;
    VyrnApprovalService::Hooks hooks;
    // The hook hands out the reservation inserted above instead of making one, so its row can be
    // followed by a fixed id.
    hooks.ensureAttachmentReservation = [](const QJsonObject&, QString* id, QString*, int*) {
        *id = QStringLiteral("SR-1");
        return true;
    };
    // The hook queues one scan result and then refuses, as for an infected attachment. The result
    // has to outlive the rollback, which is why it is passed out in a list and written by the
    // separate flush hook.
    hooks.commitMaterials = [](const QJsonObject& materials, const QString& reservation, QString* err, int* status,
                               QList<DeferredApprovalMaterialScan>* scans) {
        EXPECT_EQ(reservation, QStringLiteral("SR-1"));
        EXPECT_EQ(materials.value(QStringLiteral("approvalNote")).toString(), QStringLiteral("for the auditors"));
        DeferredApprovalMaterialScan scan;
        scan.materialId = QStringLiteral("M1");
        scans->append(scan);
        *err = QStringLiteral("approval_attachment_infected");
        *status = 403;
        return false;
    };
    // One entry is expected, the one the materials hook queued before it refused.
    hooks.persistDeferredScans = [&](const QList<DeferredApprovalMaterialScan>& scans, QString* err, int* status) {
        ++flushed;
        EXPECT_EQ(scans.size(), 1);
        if (flushAnswer.isEmpty())
            return true;
        *err = flushAnswer;
        *status = 200;  // below 400: the operation answers 500
        return false;
    };
    VyrnApprovalService::setHooksForTesting(hooks);

    Reply r = create(admin(), withNote(json(R"({"fileIds":["FLA"],"approvalAttachments":[]})")));
    EXPECT_EQ(r.err, QStringLiteral("approval_attachment_infected"));
    EXPECT_EQ(r.status, 403);
    // The flush ran although the request failed, and its success left the materials' error and
    // status in place.
    EXPECT_EQ(flushed, 1);
    expectNothingWritten("materials refused");
    // The state and the reason are joined so that one comparison covers both.
    EXPECT_EQ(sql(QStringLiteral("SELECT state || ':' || release_reason FROM storage_reservation")),
              QVariant(QStringLiteral("released:library_upload_not_committed")));

    // A failed flush replaces the materials' error.
    sql(QStringLiteral("UPDATE storage_reservation SET state='active', release_reason=NULL"));
    // From here on the flush hook fails. The reservation was set back to active just before, since
    // otherwise a release in the first run would hide a missing one here.
    flushAnswer = QStringLiteral("antivirus_scan_record_failed");
    r = create(admin(), withNote(json(R"({"fileIds":["FLA"]})")));
    EXPECT_EQ(r.err, QStringLiteral("antivirus_scan_record_failed"));
    // The hook reported 200 along with its error. A status below 400 would make the failure look
    // like a success, so it is replaced by 500.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(flushed, 2);
    expectNothingWritten("flush failed");

    // The submission itself refuses (an unknown approver): nothing stays, the reservation goes back too.
    sql(QStringLiteral("UPDATE storage_reservation SET state='active', release_reason=NULL"));
    // With no materials hook the request gets past the materials and reaches the submission. The
    // other hooks stay, so a reservation is still taken and has to be given back.
    hooks.commitMaterials = {};
    VyrnApprovalService::setHooksForTesting(hooks);
    r = create(admin(), withNote(json(R"({"fileIds":["FLA"],"approverUsernames":["nobody-here","ben","cy"]})")));
    // The message counts entries from one and names the user, so nobody-here at the head of the
    // list is entry 1.
    EXPECT_EQ(r.err, QStringLiteral("approval_invalid_approver:approverUsernames entry 1 \"nobody-here\" is not an active user holding the active auditor role; name such a user or give this user the auditor role"));
    EXPECT_EQ(r.status, 400);
    expectNothingWritten("submission refused");
    EXPECT_EQ(sql(QStringLiteral("SELECT state FROM storage_reservation")), QVariant(QStringLiteral("released")));
}

// Per-file lookups that scanned a table would grow with both the list and the table, which a test
// with one file would not show. The query plans are checked instead of the time taken.
TEST_F(LibraryExtractCreateTest, AHundredFilesAreCheckedAndReferencedThroughIndexes)
{
    QJsonArray ids;
    for (int i = 0; i < 100; ++i) {
        // The number is padded to three digits, which gives FLM000 to FLM099.
        const QString id = QStringLiteral("FLM%1").arg(i, 3, 10, QLatin1Char('0'));
        readyFile(id, adminId, id + QStringLiteral(".txt"), 1);
        ids.append(id);
    }
    // The trace starts after the files are seeded, so the inserts and updates of the setup are not
    // judged.
    zulvas_test::StatementTrace trace(db());
    QJsonObject body = withNote({});
    body.insert(QStringLiteral("fileIds"), ids);
    const Reply r = create(admin(), body);
    ASSERT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    EXPECT_EQ(sql(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE reference_type='share'")).toLongLong(),
              100);
    // Just the tables the operation consults for each file or share are named. The failure message
    // lists the offending statements.
    const QStringList scans =
        trace.scanning({QStringLiteral("task_file"), QStringLiteral("file_library"),
                        QStringLiteral("content_reference"), QStringLiteral("file_outbound_policy")});
    EXPECT_TRUE(scans.isEmpty()) << scans.join(QStringLiteral("\n")).toStdString();
}

// The two readers are tested directly on small bodies, without a database. Their rules for
// skipping a value or stopping at it are hard to tell apart through a whole request.
TEST(LibraryExtractReaders, BoolsWithADefaultAndApproverLists)
{
    struct BoolCase {
        const char* body;
        bool def;
        bool expected;
    };
    const QStringList keys{QStringLiteral("a"), QStringLiteral("b")};
    // Text is trimmed and read in any letter case. Unreadable text, null and arrays pass on to the
    // next key, and then to the default; key c is not in the list and has no effect. A number ends
    // the search: -1 is true and 0 is false, and 2.5 or 4294967296, which is no 32-bit integer,
    // reads as false although b is true.
    const BoolCase bools[] = {
        {R"({})", true, true},
        {R"({})", false, false},
        {R"({"a":" Enabled "})", false, true},
        {R"({"a":"DISABLED"})", true, false},
        {R"({"a":"maybe","b":"no"})", true, false},
        {R"({"a":null,"b":[1],"c":false})", true, true},
        {R"({"a":2.5,"b":true})", true, false},
        {R"({"a":4294967296,"b":true})", true, false},
        {R"({"a":-1})", false, true},
        {R"({"a":0,"b":true})", true, false},
    };
    for (const BoolCase& c : bools)
        EXPECT_EQ(jsonBoolFromKeys(json(c.body), keys, c.def), c.expected) << c.body << " default " << c.def;

    struct ApproverCase {
        const char* body;
        const char* expected;
    };
    // The array comes first, with its strings trimmed and blanks and numbers dropped. If no name
    // is left, approverUsername is tried and then approver, and the first usable one wins. A plain
    // string under approverUsernames is not taken as a name.
    const ApproverCase approvers[] = {
        {R"({"approverUsernames":[" ann ",7,"","bo"],"approver":"x"})", R"(["ann","bo"])"},
        {R"({"approverUsernames":[" "],"approverUsername":" ","approver":"cy"})", R"(["cy"])"},
        {R"({"approverUsername":"dee","approver":"cy"})", R"(["dee"])"},
        {R"({"approverUsernames":"ann"})", R"([])"},
    };
    for (const ApproverCase& c : approvers)
        EXPECT_EQ(library_test::compact(approverUsernamesFromBody(json(c.body))), c.expected) << c.body;
    EXPECT_EQ(libraryShareCountTitle(3), QStringLiteral("3 个文件分享"));
}

}  // namespace

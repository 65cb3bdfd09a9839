// A share's public road against its schemas in docs/openapi.json: the extract code's check and the shared
// file's download answer, from requests the request schemas accept.
#include "download_fixture.h"

#include "library/vyrn_extract_code.h"
#include "library/vyrn_file_policy.h"
#include "support/openapi_schema_check.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// SetUp stores a small file with a clean scan record and an approved share that opens with the
// code Ab12. The test then sends requests through run(), which holds both the request and the
// answer against the described schemas. The calls build on each other: the check of the code
// yields the grant that the download asks for.
class ExtractAnswerDescription : public DownloadTest {
protected:
    void SetUp() override
    {
        DownloadTest::SetUp();
        schemas = zulvas_test::describedSchemas();
        // With no schemas loaded there would be nothing to hold the answers against, so the test
        // stops here.
        ASSERT_FALSE(schemas.isEmpty());
        // Set before a policy service is built, so the one that hashes the code below and the ones
        // in run() work with the same pepper.
        config().auth.sessionPepper = QByteArrayLiteral("download-test-pepper");
        const QByteArray plain = QByteArrayLiteral("hello");
        file = addPlainFile(plain);
        ASSERT_EQ(exec(QStringLiteral("UPDATE task SET status='F' WHERE id=?"), {file.taskPk}), QString());
        // Size and hash are taken from the same bytes that were stored, so the scan record matches
        // the file it names.
        ASSERT_EQ(
            exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, "
                                "task_pk, file_pk, file_size, sha256, status, engine_version, signature_version, "
                                "signature_db_updated_at, scan_started_at, scan_finished_at, updated_at) "
                                "VALUES(?, ?, 'task_file', ?, ?, ?, ?, ?, 'clean', 'e1', 's1', 1, 1, 1, 1)"),
                 {corpId, tenantId, QString::number(file.filePk), file.taskPk, file.filePk, plain.size(),
                  sha256Hex(plain)}),
            QString());
        VyrnFilePolicyService s(config(), conn());
        // Hash and sealed display come from the same code, and the policy id appears in the row,
        // in the seal and in the test's requests, so these must be changed together. The share is
        // valid for an hour from now and allows two extractions.
        ASSERT_EQ(
            exec(QStringLiteral("INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                                "permission_mode, extract_code_hash, extract_code_display, extract_count_limit, "
                                "valid_until, created_by, created_at, updated_at, approval_status) "
                                "VALUES(?,?,?,?,?,'download',?,?,2,?,?,1,1,'approved')"),
                 {corpId, tenantId, QStringLiteral("FOPDESC1"), file.taskId, file.fileId,
                  QVariant(s.extractCodeHash(QStringLiteral("Ab12"))),
                  QVariant(sealExtractCodeDisplay(s, tenantId, QStringLiteral("FOPDESC1"), QStringLiteral("Ab12"))),
                  QDateTime::currentSecsSinceEpoch() + 3600, userId}),
            QString());
    }

    using Op = QJsonObject (VyrnFilePolicyService::*)(const QJsonObject&, QString*, int*);
    // The body is a copy because it is changed on the way. It is checked first as the client would
    // send it and only then completed for the service.
    QJsonObject run(const char* request, const char* answerSchema, QJsonObject body, Op op)
    {
        zulvas_test::SchemaCheck checker(schemas);
        const QStringList asked = checker.check(QString::fromLatin1(request), body);
        EXPECT_TRUE(asked.isEmpty()) << request << ": " << asked.join(QLatin1Char('\n')).toStdString();
        // The public routes add the client's address; it is no member of the client's request.
        body.insert(QStringLiteral("_publicClientIp"), QStringLiteral("198.51.100.7"));
        // A new service for each call, so nothing passes from one call to the next in its members.
        VyrnFilePolicyService service(config(), conn());
        QString err;
        int status = 0;
        const QJsonObject answer = (service.*op)(body, &err, &status);
        // A failure here does not end the helper: the answer is still checked and printed, which
        // shows what came back instead.
        EXPECT_EQ(status, 200) << answerSchema << ": " << err.toStdString();
        const QStringList problems = checker.check(QString::fromLatin1(answerSchema), answer);
        EXPECT_TRUE(problems.isEmpty()) << answerSchema << ":\n  "
                                        << problems.join(QStringLiteral("\n  ")).toStdString() << "\n  answer: "
                                        << QJsonDocument(answer).toJson(QJsonDocument::Compact).toStdString();
        return answer;
    }

    QJsonObject schemas;
    StoredTestFile file;
};

TEST_F(ExtractAnswerDescription, TheShareRoadAnswersWhatItsSchemasDescribe)
{
    const QJsonObject grant = run("ExtractVerifyRequest", "ExtractGrant", {{"policyId", "FOPDESC1"}, {"code", "Ab12"}},
                                  &VyrnFilePolicyService::extractVerifyCodePublic);
    // Uses the grant from the first answer, so a failed code check makes this call fail too.
    const QJsonObject download =
        run("ExtractDownloadRequest", "ExtractDownload",
            {{"policyId", "FOPDESC1"}, {"fileId", file.fileId}, {"grantId", grant.value("grantId")}},
            &VyrnFilePolicyService::taskExtractDownloadPublic);
    // Only the start of the link is compared, up to the policy id.
    EXPECT_TRUE(download.value("downloadUrl").toString().startsWith("/public/extract/task/FOPDESC1/"));
}

}  // namespace

// The share policy of task-file downloads: which share applies, each refusal with its code and status (policy
// refusals audited), download counts taken only when consuming and never past the limit, and extract grants that a
// share with a code asks for and that a consuming download spends.
#include "download_fixture.h"

#include "library/vyrn_file_policy.h"
#include "policy/vyrn_file_policy.h"
#include "support/test_sql.h"

#include <QDateTime>

#include <vector>

namespace {

// Puts share rows for task T1 into the database, with a grant where a share has a code, then asks
// checkShareDownloadAllowed through check() and reads the usage, grant and audit tables to see
// what the answer changed. The rows have to exist before check() runs, because it is told nothing
// about the share. The caller has the same user id that grant() writes, so a grant belongs to
// whoever asks. State lasts through a test, so counts and audit rows build up from one check() to
// the next.
class SharePolicyTest : public DownloadTest {
protected:
    // The ids are copied after the base set-up has run, so the caller matches the corp and tenant
    // that share() and grant() write.
    void SetUp() override
    {
        DownloadTest::SetUp();
        caller.userId = userId;
        caller.tenantId = tenantId;
        caller.corpId = corpId;
        caller.username = QStringLiteral("alice");
    }

    // A row without file_id covers the whole task. The ASSERT leaves this helper alone, not the
    // test that called it, so after a failed insert the test runs on without the share.
    void share(const QString& policyId, const QVariantMap& fields)
    {
        QVariantMap row{{QStringLiteral("corp_id"), corpId},     {QStringLiteral("tenant_id"), tenantId},
                        {QStringLiteral("policy_id"), policyId}, {QStringLiteral("task_id"), QStringLiteral("T1")},
                        {QStringLiteral("created_at"), 1},       {QStringLiteral("updated_at"), 1}};
        // Inserting an existing key replaces its value, so a test can override a default:
        // updated_at 100 takes the place of 1.
        for (auto it = fields.begin(); it != fields.end(); ++it)
            row.insert(it.key(), it.value());
        QString err;
        ASSERT_GT(zulvas_test::insertTestRow(conn(), QStringLiteral("file_outbound_policy"), row, &err), 0)
            << err.toStdString();
    }
    // The grant id is derived from the policy id, so a second grant for the same policy would
    // carry the same id.
    void grant(const QString& policyId, int remaining)
    {
        QString err;
        ASSERT_GT(zulvas_test::insertTestRow(conn(), QStringLiteral("file_extract_grant"),
                                             {{QStringLiteral("corp_id"), corpId},
                                              {QStringLiteral("tenant_id"), tenantId},
                                              {QStringLiteral("grant_id"), QStringLiteral("G-") + policyId},
                                              {QStringLiteral("policy_id"), policyId},
                                              {QStringLiteral("user_id"), userId},
                                              {QStringLiteral("task_id"), QStringLiteral("T1")},
                                              {QStringLiteral("remaining_count"), remaining},
                                              {QStringLiteral("created_at"), 1}},
                                             &err),
                  0)
            << err.toStdString();
    }
    // The defaults match no expected result of an allowed check (204) or a refused one (403 or
    // 409), so a status that was not written shows up as a failure.
    struct Verdict {
        bool allowed = false;
        QString err;
        int status = 0;
    };
    // With consume set, an allowed download is counted and may spend a grant use; without it the
    // same rules are asked and nothing is taken.
    Verdict check(bool consume, const QString& fileId = QStringLiteral("F1"))
    {
        Verdict v;
        v.allowed = checkShareDownloadAllowed(config(), conn(), caller, corpId, QStringLiteral("T1"), fileId, consume,
                                              &v.err, &v.status);
        return v;
    }
    // Counts the whole table, so a test compares with an earlier reading or knows how many
    // refusals it has caused.
    qint64 denials()
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='file.download.denied.policy'"));
    }

    AuthUser caller;
};

TEST_F(SharePolicyTest, WithoutAShareEveryDownloadIsAllowedAndNothingIsCounted)
{
    // Consuming on purpose: even then there is no policy to count against, so no usage row
    // appears.
    const Verdict v = check(true);
    EXPECT_TRUE(v.allowed);
    EXPECT_EQ(v.status, 204);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM file_extract_download_usage")), 0);
}

TEST_F(SharePolicyTest, RefusalsOfTheShareAreAuditedWithTheirCodes)
{
    // Read once for both validity cases: now + 3600 has not begun and now - 10 is over, and both
    // give policy_expired.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char* name;
        QVariantMap fields;
        int status;
        const char* err;
    };
    // A canceled approval answers with the same code as a revoked share. An unknown mode is a 409
    // instead of a 403, yet it is audited like the others.
    const std::vector<Case> cases = {
        {"revoked", {{"revoked_at", 5}}, 403, "policy_revoked"},
        {"pending", {{"approval_status", "pending"}}, 403, "extract_pending_approval"},
        {"rejected", {{"approval_status", "rejected"}}, 403, "extract_rejected"},
        {"canceled", {{"approval_status", "canceled"}}, 403, "policy_revoked"},
        {"not yet valid", {{"valid_from", now + 3600}}, 403, "policy_expired"},
        {"no longer valid", {{"valid_until", now - 10}}, 403, "policy_expired"},
        {"preview only", {{"permission_mode", "previewOnly"}}, 403, "preview_only_download_denied"},
        {"disabled", {{"permission_mode", "disabled"}}, 403, "permission_denied"},
        {"unknown mode", {{"permission_mode", "print"}}, 409, "bad_permission_mode"},
    };
    int n = 0;
    for (const Case& c : cases) {
        // With an earlier case's share still there, two shares would cover the task and the
        // verdict could come from the wrong one.
        ASSERT_EQ(exec(QStringLiteral("DELETE FROM file_outbound_policy")), QString());
        share(QStringLiteral("P%1").arg(++n), c.fields);
        // Audit rows are kept between cases, so the rise by one is checked, not the total. These
        // checks do not consume, which shows that merely asking is audited too.
        const qint64 before = denials();
        const Verdict v = check(false);
        EXPECT_FALSE(v.allowed) << c.name;
        EXPECT_EQ(v.status, c.status) << c.name;
        EXPECT_EQ(v.err, QString::fromLatin1(c.err)) << c.name;
        EXPECT_EQ(denials(), before + 1) << c.name;
    }
}

TEST_F(SharePolicyTest, TheFilesOwnShareDecidesBeforeANewerShareOfTheWholeTask)
{
    // If the newest share won, updated_at 100 would beat 1 and F1 would be allowed. F2 has no
    // share of its own and falls back to the task's.
    share(QStringLiteral("P-file"), {{"file_id", "F1"}, {"permission_mode", "previewOnly"}, {"updated_at", 1}});
    share(QStringLiteral("P-task"), {{"updated_at", 100}});
    EXPECT_EQ(check(false).err, QStringLiteral("preview_only_download_denied"));
    EXPECT_TRUE(check(false, QStringLiteral("F2")).allowed);
}

TEST_F(SharePolicyTest, ALimitedShareCountsOnlyConsumingDownloadsAndNeverPastItsLimit)
{
    // Three checks without consuming leave the count at 0, two consuming ones bring it to 2, and
    // the third finds the limit reached.
    share(QStringLiteral("P1"), {{"extract_count_limit", 2}});
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(check(false).allowed);
    EXPECT_TRUE(check(true).allowed);
    EXPECT_TRUE(check(true).allowed);
    const Verdict third = check(true);
    EXPECT_FALSE(third.allowed);
    EXPECT_EQ(third.err, QStringLiteral("extract_count_exhausted"));
    EXPECT_EQ(third.status, 403);
    // Once the limit is reached, a check that would take nothing is refused as well.
    EXPECT_EQ(check(false).err, QStringLiteral("extract_count_exhausted"));
    // Counted per file.
    EXPECT_TRUE(check(true, QStringLiteral("F2")).allowed);
    // Still 2: the refused third download was not added, and F2's download went to its own row.
    EXPECT_EQ(count(QStringLiteral("SELECT used_count FROM file_extract_download_usage WHERE file_id='F1'")), 2);
}

TEST_F(SharePolicyTest, AShareWithACodeNeedsAGrantAndAConsumingDownloadSpendsIt)
{
    // The check is given no code to compare, so it can open this share through a grant but not
    // through the hash.
    share(QStringLiteral("P1"), {{"extract_code_hash", QByteArray("hash")}, {"extract_count_limit", 5}});
    Verdict v = check(false);
    EXPECT_FALSE(v.allowed);
    EXPECT_EQ(v.err, QStringLiteral("extract_code_required"));
    EXPECT_EQ(v.status, 403);
    EXPECT_EQ(check(true).err, QStringLiteral("extract_code_required"));
    // One refusal without consuming and one with it, both audited.
    EXPECT_EQ(denials(), 2);

    grant(QStringLiteral("P1"), 1);
    EXPECT_TRUE(check(false).allowed);
    // The check before this found the grant and left its single use in place.
    EXPECT_EQ(count(QStringLiteral("SELECT remaining_count FROM file_extract_grant")), 1);
    EXPECT_TRUE(check(true).allowed);
    // One consuming download changes both tables: the grant goes from 1 to 0 and the file's count
    // from 0 to 1.
    EXPECT_EQ(count(QStringLiteral("SELECT remaining_count FROM file_extract_grant")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT used_count FROM file_extract_download_usage")), 1);
    EXPECT_FALSE(value(QStringLiteral("SELECT consumed_at FROM file_extract_grant")).isNull());
    // Used up: the code is asked for again.
    EXPECT_EQ(check(true).err, QStringLiteral("extract_code_required"));
    EXPECT_EQ(check(false).err, QStringLiteral("extract_code_required"));
}

TEST_F(SharePolicyTest, AnExhaustedFileLeavesTheGrantUntouched)
{
    share(QStringLiteral("P1"), {{"extract_code_hash", QByteArray("hash")}, {"extract_count_limit", 1}});
    grant(QStringLiteral("P1"), -1);  // unlimited grant
    EXPECT_TRUE(check(true).allowed);
    const Verdict v = check(true);
    // The grant is unlimited, so the file's limit of 1 is what refuses here, and its code is
    // reported instead of extract_code_required.
    EXPECT_EQ(v.err, QStringLiteral("extract_count_exhausted"));
    // Stays -1 through the allowed download as well; plain subtraction would have made it -2.
    EXPECT_EQ(count(QStringLiteral("SELECT remaining_count FROM file_extract_grant")), -1);
    EXPECT_EQ(count(QStringLiteral("SELECT used_count FROM file_extract_download_usage")), 1);
}

}  // namespace

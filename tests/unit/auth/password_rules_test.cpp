// Password complexity under the tenant's policy, and verification of stored records: the record's own parameters
// are used, the status test comes first, and nothing but an exact PBKDF2 match verifies.
#include "auth/vyrn_auth.h"
#include "auth/vyrn_credential.h"
#include "auth/vyrn_password.h"

#include "unit/auth/login_fixture.h"

namespace {

// Checks both ends of a password's life against tenant C1: the rules a new password must meet, and
// the comparison of a typed password with a stored row. Rule cases set the policy with setPolicy,
// then go through checkPasswordComplexity or preparePasswordMaterial, which also yields salt, hash
// and iteration count. Verification cases write an app_user row, partly by raw UPDATE, and pass
// its id to verifyPassword. The last test needs no database and calls passwordMatchesRecord
// directly on hashes it computes itself.
class PasswordRulesTest : public LoginDbTest {};

TEST_F(PasswordRulesTest, ComplexityTable)
{
    struct Case {
        int minLen;
        const char* rule;
        QString password;
        const char* expectedErr;  // empty: passes
    };
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // two UTF-16 units
    // The strong rows differ mainly in the eighth character: "Aabcdef1" lacks a symbol, "!" and
    // the emoji supply one, while a space or U+00A0 does not. "Strong" with a capital fails even
    // though its password would meet the strong rule, so an unknown rule name refuses instead of
    // falling back to a weaker one. For length, "abcd1" plus the emoji is 5 + 2 = 7 units, one
    // short of 8.
    const Case cases[] = {
        {8, "basic", QStringLiteral("abcdef1"), "password_too_short"},
        {8, "basic", QStringLiteral("abcdefgh"), "password_complexity_failed"},
        {8, "basic", QStringLiteral("abcdefg1"), ""},
        {8, "basic", QStringLiteral("ABCDEFG1"), ""},
        {8, "basic", QStringLiteral("12345678"), "password_complexity_failed"},
        // CJK ideographs carry no case.
        {8, "basic", QString::fromUtf8("\xE4\xB8\xAD\xE6\x96\x87\xE5\xAF\x86\xE7\xA0\x81") + QStringLiteral("1234"),
         "password_complexity_failed"},
        // Non-ASCII cased letters and decimal digits count.
        {8, "basic", QString::fromUtf8("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xD9\xA3"), ""},
        // Length is counted in UTF-16 units: seven characters, eight units.
        {8, "basic", QStringLiteral("abcde1") + emoji, ""},
        {8, "basic", QStringLiteral("abcd1") + emoji, "password_too_short"},
        {8, "strong", QStringLiteral("Aabcdef1"), "password_complexity_failed"},
        {8, "strong", QStringLiteral("Aabcde1!"), ""},
        {8, "strong", QStringLiteral("Aabcde1 "), "password_complexity_failed"},
        {8, "strong", QStringLiteral("Aabcde1") + emoji, ""},
        {8, "strong", QStringLiteral("Aabcde1") + QChar(0x00A0), "password_complexity_failed"},
        {8, "Strong", QStringLiteral("Aabcde1!xyz"), "password_complexity_failed"},
        {8, "none", QStringLiteral("        "), ""},
        {0, "none", QString(), ""},
    };
    for (const Case& c : cases) {
        // The policy row outlives a loop turn, so each case must write both figures before its
        // check.
        setPolicy(QStringLiteral("password_min_len=%1, password_complexity='%2'").arg(c.minLen).arg(c.rule));
        // Fresh values per case: an error text or status left by the previous row could otherwise
        // satisfy the expectations below.
        QString err;
        int status = 0;
        const bool ok = auth().checkPasswordComplexity(QStringLiteral("C1"), c.password, &err, &status);
        SCOPED_TRACE(c.password.toStdString() + " / " + c.rule);
        if (*c.expectedErr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err, QString::fromLatin1(c.expectedErr));
            EXPECT_EQ(status, 400);
        } else {
            EXPECT_TRUE(ok) << err.toStdString();
            EXPECT_EQ(status, 200);
        }
    }
}

TEST_F(PasswordRulesTest, MaterialChecksRulesBeforeHashingAndReportsPolicyFailures)
{
    // With minimum 0 and rule "none" the empty password passes the complexity check, so the
    // empty_password refusal below has to come from preparePasswordMaterial itself.
    setPolicy(QStringLiteral("password_min_len=0, password_complexity='none'"));
    VyrnPasswordMaterial material;
    QString err;
    int status = 0;
    EXPECT_TRUE(auth().checkPasswordComplexity(QStringLiteral("C1"), QString(), &err, &status));
    EXPECT_FALSE(auth().preparePasswordMaterial(QStringLiteral("C1"), QString(), &material, &err, &status));
    EXPECT_EQ(err, QStringLiteral("empty_password"));
    EXPECT_EQ(status, 400);
    EXPECT_FALSE(material.isComplete());

    // A null output pointer is the calling code's mistake, not the user's, hence 500 instead of
    // 400.
    EXPECT_FALSE(auth().preparePasswordMaterial(QStringLiteral("C1"), QStringLiteral("abc12345"), nullptr, &err,
                                                &status));
    EXPECT_EQ(err, QStringLiteral("credential_password_material_missing"));
    EXPECT_EQ(status, 500);

    EXPECT_FALSE(auth().preparePasswordMaterial(QStringLiteral("NOPE"), QStringLiteral("abc12345"), &material, &err,
                                                &status));
    EXPECT_EQ(err, QStringLiteral("tenant_not_found"));
    EXPECT_EQ(status, 404);

    // The same material object that the refused calls received is filled here, so an earlier
    // failure does not spoil it for a later success.
    ASSERT_TRUE(auth().preparePasswordMaterial(QStringLiteral("C1"), QStringLiteral("abc12345"), &material, &err,
                                               &status));
    EXPECT_EQ(material.salt.size(), 16);
    EXPECT_EQ(material.passwordHash.size(), 32);
    EXPECT_EQ(material.iterations, 310000);
}

TEST_F(PasswordRulesTest, VerificationUsesTheStoredRecord)
{
    const qint64 id = addUserWithPassword(QStringLiteral("alice"), QStringLiteral("right-pass1"));
    QString err;
    EXPECT_TRUE(auth().verifyPassword(id, QStringLiteral("right-pass1"), &err)) << err.toStdString();
    // The trailing space makes this a different password: verification does not trim its input.
    EXPECT_FALSE(auth().verifyPassword(id, QStringLiteral("right-pass1 "), &err));
    EXPECT_EQ(err, QStringLiteral("invalid_credentials"));

    {
        // Only the copy gets the other pepper. The row and the password stay the same, so the
        // refusal shows that the pepper is part of the hashed input and that changing it
        // invalidates stored records.
        VyrnConfig other = config;
        other.auth.passwordPepper = QByteArrayLiteral("another-pepper");
        EXPECT_FALSE(VyrnAuth(other, db()).verifyPassword(id, QStringLiteral("right-pass1"), &err));
        EXPECT_EQ(err, QStringLiteral("invalid_credentials"));
    }

    // A record written with other parameters: 1000 iterations and a 20-byte hash.
    const QByteArray salt = randomBytes(16);
    // The pepper goes before the password, the same order verifyPassword must use. The hash is 20
    // bytes where preparePasswordMaterial produces 32, so the length to derive has to come from
    // the stored hash.
    const QByteArray hash = pbkdf2Sha256(config.auth.passwordPepper + QByteArrayLiteral("short-iter9"), salt, 1000, 20);
    run(QStringLiteral("UPDATE app_user SET password_hash=?, salt=?, iterations=1000 WHERE id=?"), {hash, salt, id});
    EXPECT_TRUE(auth().verifyPassword(id, QStringLiteral("short-iter9"), &err)) << err.toStdString();

    struct Case {
        const char* update;
        const char* expected;
    };
    // The algorithm name is compared with regard to case, and an iteration count of 0 is reported
    // like an unknown algorithm, while an empty or NULL hash looks like a wrong password.
    const Case cases[] = {
        {"algo='PBKDF2_SHA256'", "unsupported_password_algo"},
        {"iterations=0", "unsupported_password_algo"},
        {"password_hash=X''", "invalid_credentials"},
        {"password_hash=NULL", "invalid_credentials"},
        // The status is told only after the password matched: an unreadable record or a wrong password looks
        // the same on a disabled account as on an active one.
        {"status=1, algo='md5'", "unsupported_password_algo"},
        {"status=1, password_hash=X''", "invalid_credentials"},
        {"status=1", "user_disabled"},
        {"status=9", "user_disabled"},
    };
    for (const Case& c : cases) {
        // Every row starts from a complete, matching, active record. Without this reset the
        // upper-case algorithm name of the first row would remain and decide the results of the
        // rows after it.
        run(QStringLiteral("UPDATE app_user SET password_hash=?, salt=?, algo='pbkdf2_sha256', iterations=1000, "
                           "status=0 WHERE id=?"),
            {hash, salt, id});
        run(QStringLiteral("UPDATE app_user SET %1 WHERE id=?").arg(QLatin1String(c.update)), {id});
        // The password is the right one in every row, so each refusal comes from the changed
        // column alone.
        EXPECT_FALSE(auth().verifyPassword(id, QStringLiteral("short-iter9"), &err)) << c.update;
        EXPECT_EQ(err, QString::fromLatin1(c.expected)) << c.update;
    }
    // An id without a row gives the same error as a wrong password, so the answer does not reveal
    // whether the account exists.
    EXPECT_FALSE(auth().verifyPassword(id + 1000, QStringLiteral("short-iter9"), &err));
    EXPECT_EQ(err, QStringLiteral("invalid_credentials"));
}

TEST(PasswordRecord, EmptyHashOrNoIterationsNeverMatch)
{
    const QByteArray pepper("p");
    // Comparing zero bytes with zero bytes would count as equal, so an empty stored hash has to be
    // refused explicitly.
    EXPECT_FALSE(passwordMatchesRecord(pepper, QString(), QByteArray(), QByteArray(), 1));
    const QByteArray salt("0123456789abcdef");
    // The hashed bytes are "p" + "pw" = "ppw". The last check splits them as "pp" + "w" and so
    // reaches the same hash, while 6 iterations instead of 5 give another one.
    const QByteArray hash = pbkdf2Sha256(pepper + "pw", salt, 5, 32);
    EXPECT_TRUE(passwordMatchesRecord(pepper, QStringLiteral("pw"), hash, salt, 5));
    EXPECT_FALSE(passwordMatchesRecord(pepper, QStringLiteral("pw"), hash, salt, 0));
    EXPECT_FALSE(passwordMatchesRecord(pepper, QStringLiteral("pw"), hash, salt, 6));
    // Pepper and password are joined without a separator, so only the byte sequence counts.
    EXPECT_TRUE(passwordMatchesRecord(QByteArray("pp"), QStringLiteral("w"), hash, salt, 5));
}

}  // namespace

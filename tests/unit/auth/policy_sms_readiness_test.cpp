// The SMS readiness counts against a plain reference (trim, then the mobile-number check, row by row) over the
// awkward numbers: blanks around or inside, control characters, non-ASCII digits and white space, the length
// limits of both number forms, and accounts that are not active.
#include "auth/vyrn_credential.h"

#include "unit/auth/session_fixture.h"

#include <QJsonObject>

namespace {

class ReadinessCountsTest : public IdentityDbTest {};

TEST_F(ReadinessCountsTest, CountsMatchTrimThenCheckForEveryKindOfNumber)
{
    const qint64 tenant = addTenant(QStringLiteral("C1"));
    const qint64 other = addTenant(QStringLiteral("C2"));
    const QString mobiles[] = {
        QString(),                                  // NULL
        QStringLiteral(""),                         // empty
        QStringLiteral("   "),                      // blanks only: missing
        QStringLiteral("\t\n"),                     // control white space only: missing
        QString(QChar(0x3000)),                     // ideographic space only: missing after trimming
        QStringLiteral("13812345678"),              // valid mainland
        QStringLiteral(" 13812345678 "),            // valid after trimming
        QStringLiteral("13812345678\n"),            // valid after trimming
        QString(QChar(0x00A0)) + QStringLiteral("13812345678"),  // no-break space is trimmed too
        QStringLiteral("12812345678"),              // second digit 2
        QStringLiteral("1381234567"),               // 10 digits
        QStringLiteral("138123456789"),             // 12 digits
        QStringLiteral("138 1234 5678"),            // inner blanks
        QStringLiteral("+8613812345678"),           // valid E.164
        QStringLiteral("+12345678"),                // "+" and 8 digits: shortest valid
        QStringLiteral("+1234567"),                 // 7 digits: too short
        QStringLiteral("+123456789012345"),         // 15 digits: longest valid
        QStringLiteral("+1234567890123456"),        // 16 digits: too long
        QStringLiteral("+0123456789"),              // leading 0
        QStringLiteral("++8613812345678"),
        QStringLiteral("+86-13812345678"),
        QStringLiteral("+86138123456a8"),
        QString::fromUtf8("１３８１２３４５６７８"),  // full-width digits are not digits here
        QString::fromUtf8("+86１３８１２３４５６"),
        QStringLiteral("abc"),
        QStringLiteral("1381234567%"),
        QStringLiteral("[3]"),
        QStringLiteral("\"13812345678\""),          // quotes must survive the trip
        QStringLiteral("\\13812345678"),
    };
    qint64 expectMissing = 0;
    qint64 expectInvalid = 0;
    int n = 0;
    for (const QString& mobile : mobiles) {
        addUser(tenant, QStringLiteral("C1"), QStringLiteral("u%1").arg(n++), QStringLiteral("user"), mobile);
        const QString trimmed = mobile.trimmed();
        if (trimmed.isEmpty())
            ++expectMissing;
        else if (!isValidMobileNumber(trimmed))
            ++expectInvalid;
    }
    // Stored bytes that are not clean text: read the way Qt reads them (the blob as its UTF-8 text, the broken
    // sequence with a replacement character), and never able to hide the other numbers from the count.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    run(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, mobile, role, status, created_at, "
                       "updated_at) VALUES('C1',?,'rawtext',CAST(x'313338ff' AS TEXT),'user',0,?,?)"),
        {tenant, now, now});
    run(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, mobile, role, status, created_at, "
                       "updated_at) VALUES('C1',?,'rawblob',x'3133383132333435363738','user',0,?,?)"),
        {tenant, now, now});
    for (const char* name : {"rawtext", "rawblob"}) {
        const QString stored =
            scalar(QStringLiteral("SELECT mobile FROM app_user WHERE username=?"), {QString::fromLatin1(name)})
                .toString()
                .trimmed();
        ++n;
        if (stored.isEmpty())
            ++expectMissing;
        else if (!isValidMobileNumber(stored))
            ++expectInvalid;
    }

    // Not counted: disabled accounts and accounts of another tenant.
    addUser(tenant, QStringLiteral("C1"), QStringLiteral("off1"), QStringLiteral("user"), QString(), 1);
    addUser(tenant, QStringLiteral("C1"), QStringLiteral("off2"), QStringLiteral("user"), QStringLiteral("x"), 2);
    addUser(other, QStringLiteral("C2"), QStringLiteral("elsewhere"), QStringLiteral("user"), QStringLiteral("x"));

    ASSERT_EQ(expectMissing, 5);
    ASSERT_GE(expectInvalid, 15);  // the reference itself: NULL, empty and the three white-space-only numbers
    QString err;
    int status = 0;
    const QJsonObject report = auth().smsReadiness(QStringLiteral("C1"), &err, &status);
    ASSERT_FALSE(report.isEmpty()) << err.toStdString();
    EXPECT_EQ(status, 200);
    EXPECT_EQ(report.value("activeAccountCount").toInteger(), n);
    EXPECT_EQ(report.value("missingMobileCount").toInteger(), expectMissing);
    EXPECT_EQ(report.value("invalidMobileCount").toInteger(), expectInvalid);
    EXPECT_FALSE(report.value("canEnable").toBool(true));

    // Every account valid (plain or after trimming) and the provider configured: SMS can be enabled.
    run(QStringLiteral("DELETE FROM app_user WHERE tenant_id=? AND COALESCE(mobile,'') NOT IN "
                       "('13812345678', ' 13812345678 ', '+12345678', '+123456789012345')"),
        {tenant});
    const QJsonObject clean = auth().smsReadiness(QStringLiteral("C1"), &err, &status);
    EXPECT_EQ(clean.value("activeAccountCount").toInteger(), 4);
    EXPECT_EQ(clean.value("missingMobileCount").toInteger(), 0);
    EXPECT_EQ(clean.value("invalidMobileCount").toInteger(), 0);

    // A failed scan is reported, not counted as zero.
    run(QStringLiteral("ALTER TABLE app_user RENAME COLUMN mobile TO mobile_moved"));
    err.clear();
    EXPECT_TRUE(auth().smsReadiness(QStringLiteral("C1"), &err, &status).isEmpty());
    EXPECT_TRUE(err.startsWith(QLatin1String("sms_readiness_user_query_failed:"))) << err.toStdString();
    EXPECT_EQ(status, 500);
}

}  // namespace

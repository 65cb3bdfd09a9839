// Extract codes against vectors made by an independent implementation (tests/fixtures/extract_code_vectors.py):
// hashes, sealed displays with a fixed nonce, and displays that must not open.
#include "zulvas_test_paths.h"

#include "auth/vyrn_credential.h"
#include "core/vyrn_config.h"
#include "library/vyrn_extract_code.h"
#include "library/vyrn_file_policy.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QStringList>

#include <gtest/gtest.h>

namespace
{

// Each test loads the vector file afresh and takes the pepper and the nonce from it, so that the
// code under test works on the same inputs as the generator and its results can be compared byte
// for byte.
class ExtractCodeTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        QFile f(QStringLiteral(ZULVAS_SOURCE_DIR "/tests/fixtures/extract_code_vectors.json"));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
        vectors = QJsonDocument::fromJson(f.readAll()).object();
        // Unparsable JSON gives a null document, whose object is empty, so this one check covers
        // both a broken and an empty file.
        ASSERT_FALSE(vectors.isEmpty());
        // The pepper is used as the UTF-8 bytes of its text, while the nonce is decoded from hex.
        // The pepper must be in place before service() hands the config over.
        config.auth.sessionPepper = vectors.value(QStringLiteral("pepper")).toString().toUtf8();
        nonce = QByteArray::fromHex(vectors.value(QStringLiteral("nonceHex")).toString().toLatin1());
    }
    VyrnFilePolicyService service() const
    {
        // A default QSqlDatabase is not a valid connection, so hashing, sealing and opening have
        // to work without a database.
        return VyrnFilePolicyService(config, QSqlDatabase());
    }
    // Finds the vector by tenant, policy and code together. A missing one is recorded as a failure
    // and gives an empty string, which callers then notice by the number of fields.
    QString display(qint64 tenant, const QString& policy, const QString& code) const
    {
        for (const QJsonValue& v : vectors.value(QStringLiteral("displays")).toArray()) {
            const QJsonObject d = v.toObject();
            if (d.value(QStringLiteral("tenant")).toInteger() == tenant &&
                d.value(QStringLiteral("policyId")).toString() == policy &&
                d.value(QStringLiteral("code")).toString() == code)
                return d.value(QStringLiteral("display")).toString();
        }
        ADD_FAILURE() << "no vector for " << code.toStdString();
        return QString();
    }

    QJsonObject vectors;
    VyrnConfig config;
    QByteArray nonce;
};

TEST_F(ExtractCodeTest, HashesMatchTheIndependentVectorsAndTellLetterCaseApart)
{
    const QJsonArray hashes = vectors.value(QStringLiteral("hashes")).toArray();
    ASSERT_GE(hashes.size(), 3);
    QStringList seen;
    for (const QJsonValue& v : hashes) {
        const QString code = v.toObject().value(QStringLiteral("code")).toString();
        const QByteArray hash = service().extractCodeHash(code);
        EXPECT_EQ(hash.size(), 32);
        EXPECT_EQ(hash.toHex(), v.toObject().value(QStringLiteral("hashHex")).toString().toLatin1())
            << code.toStdString();
        seen << QString::fromLatin1(hash.toHex());
    }
    // If two codes shared a hash, the list would shrink below the number of vectors.
    seen.removeDuplicates();
    EXPECT_EQ(seen.size(), hashes.size()) << "Ab12, ab12 and AB12 must not share a hash";
}

TEST_F(ExtractCodeTest, SealingWithAFixedNonceGivesTheVectorAndOpensBack)
{
    for (const QJsonValue& v : vectors.value(QStringLiteral("displays")).toArray()) {
        const QJsonObject d = v.toObject();
        const qint64 tenant = d.value(QStringLiteral("tenant")).toInteger();
        const QString policy = d.value(QStringLiteral("policyId")).toString();
        const QString code = d.value(QStringLiteral("code")).toString();
        const QString expected = d.value(QStringLiteral("display")).toString();
        SCOPED_TRACE(QStringLiteral("%1 %2 %3").arg(tenant).arg(policy, code).toStdString());
        // Both directions are held against the vector: sealing must give its exact text, and
        // opening starts from that text, not from what was just sealed.
        EXPECT_EQ(sealExtractCodeDisplayWithNonce(service(), tenant, policy, code, nonce), expected);
        EXPECT_EQ(openExtractCodeDisplay(service(), tenant, policy, expected), code);
    }
    // Forty bytes take two keystream blocks and a 54-character cipher field.
    const QStringList fields = display(1, QStringLiteral("FOP1"), QString(40, QLatin1Char('x'))).split(u'.');
    ASSERT_EQ(fields.size(), 4);
    EXPECT_EQ(fields.at(2).size(), 54);
    // 43 characters of unpadded Base64 hold 32 bytes: 256 bits at 6 a character make 42.7, rounded
    // up.
    EXPECT_EQ(fields.at(3).size(), 43);
}

TEST_F(ExtractCodeTest, FreshSealsDifferAndBothOpen)
{
    // No nonce is passed in, so equal arguments must still give different texts, and each text
    // must carry all that is needed to open it.
    const QString a = sealExtractCodeDisplay(service(), 1, QStringLiteral("FOP1"), QStringLiteral("Ab12"));
    const QString b = sealExtractCodeDisplay(service(), 1, QStringLiteral("FOP1"), QStringLiteral("Ab12"));
    EXPECT_NE(a, b);
    EXPECT_EQ(openExtractCodeDisplay(service(), 1, QStringLiteral("FOP1"), a), QStringLiteral("Ab12"));
    EXPECT_EQ(openExtractCodeDisplay(service(), 1, QStringLiteral("FOP1"), b), QStringLiteral("Ab12"));
    // An empty code is not sealed at all. An empty display opens to an empty string, the same
    // result a refused display gives.
    EXPECT_EQ(sealExtractCodeDisplay(service(), 1, QStringLiteral("FOP1"), QString()), QString());
    EXPECT_EQ(openExtractCodeDisplay(service(), 1, QStringLiteral("FOP1"), QString()), QString());
}

TEST_F(ExtractCodeTest, DisplaysThatAreMalformedMovedOrAlteredDoNotOpen)
{
    const QString good = display(1, QStringLiteral("FOP1"), QStringLiteral("Ab12"));
    const QStringList f = good.split(u'.');
    ASSERT_EQ(f.size(), 4);
    // Swaps the first character, whose six bits all count. The last character of an unpadded field
    // can hold unused bits, and a change there might decode to the same bytes.
    const auto flipFirst = [](const QString& field) {
        QString s = field;
        s[0] = s.at(0) == u'A' ? u'B' : u'A';
        return s;
    };
    // Both are well-formed Base64, one byte to either side of 16, so only their length can be what
    // is refused.
    const QString nonce15 = base64UrlNoPad(QByteArray(15, '\1'));
    const QString nonce17 = base64UrlNoPad(QByteArray(17, '\1'));
    struct Case {
        const char* name;
        qint64 tenant;
        const char* policy;
        QString display;
    };
    const std::vector<Case> cases = {
        {"three fields", 1, "FOP1", QStringList{f[0], f[1], f[2]}.join(u'.')},
        {"five fields", 1, "FOP1", good + QStringLiteral(".x")},
        {"upper-case version", 1, "FOP1", QStringList{QStringLiteral("V1"), f[1], f[2], f[3]}.join(u'.')},
        {"15-byte nonce", 1, "FOP1", QStringList{f[0], nonce15, f[2], f[3]}.join(u'.')},
        {"17-byte nonce", 1, "FOP1", QStringList{f[0], nonce17, f[2], f[3]}.join(u'.')},
        {"changed cipher", 1, "FOP1", QStringList{f[0], f[1], flipFirst(f[2]), f[3]}.join(u'.')},
        {"changed mac", 1, "FOP1", QStringList{f[0], f[1], f[2], flipFirst(f[3])}.join(u'.')},
        {"short mac", 1, "FOP1", QStringList{f[0], f[1], f[2], f[3].left(40)}.join(u'.')},
        {"another tenant", 2, "FOP1", good},
        {"another share", 1, "FOP2", good},
    };
    // The last two cases pass the good display unchanged under another tenant or policy id, so
    // both values must take part in opening it.
    for (const Case& c : cases)
        EXPECT_EQ(openExtractCodeDisplay(service(), c.tenant, QString::fromLatin1(c.policy), c.display), QString())
            << c.name;
}

TEST_F(ExtractCodeTest, Base64UrlDecodingSkipsCharactersOutsideTheAlphabet)
{
    // Six characters carry 36 bits: four bytes and four left-over bits, which are dropped.
    EXPECT_EQ(decodeBase64Url(QStringLiteral("AAECAw")), QByteArray::fromHex("00010203"));
    // "=" is skipped like the space, the line break and "*"; it does not end the decoding.
    EXPECT_EQ(decodeBase64Url(QStringLiteral("AA=E C\nA*w==")), QByteArray::fromHex("00010203"));
    // "-" stands for 62 and "_" for 63, so the four characters give the bits of fb ff bf.
    EXPECT_EQ(decodeBase64Url(QStringLiteral("-_-_")), QByteArray::fromHex("fbffbf"));
    // "+" and "/" belong to the standard alphabet, not to this one, so every character is skipped
    // and nothing remains.
    EXPECT_EQ(decodeBase64Url(QStringLiteral("+/+/")), QByteArray());
}

}  // namespace

// The crypto record's JSON object and its sidecar file: what is written, what a reader accepts, and that a
// refused sidecar never changes the caller's record.
#include "task/vyrn_crypto_sidecar.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <vector>

namespace crypto_sidecar_test {

namespace {

// Both digests are 64 lowercase hex digits, the form the reader accepts: the cases further down
// refuse upper case, 63 digits and 65 digits. One is the other read backwards, so swapping the two
// members changes the record.
const QString kPlain = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
const QString kCipher = QStringLiteral("fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");

// Builds the valid starting record that most cases damage in one place. Changing a value here can
// turn a case that expects a refusal into one that fails for another reason, so keep it acceptable
// to the reader.
VyrnCryptoFileMeta localMeta()
{
    VyrnCryptoFileMeta m;
    m.provider = QStringLiteral("yvok");
    m.preferredProvider = QStringLiteral("yvok");
    m.actualProvider = QStringLiteral("yvok");
    m.fallbackProvider = QStringLiteral("yvok");
    m.providerStatus = QStringLiteral("local");
    m.mode = QStringLiteral("localSoftwareKey");
    m.algorithm = QStringLiteral("SM4-CBC-PKCS7+SM3-HMAC");
    m.frameSize = 4096;
    // The three byte fields get different fill values, so a mix-up between them shows in the text.
    // The cases hold the sizes to the IV and MAC given here: IVs of 15 and 17 bytes and a MAC of
    // 31 bytes are refused.
    m.wrapIv = QByteArray(16, '\x01');
    m.wrappedKey = QByteArray(64, '\x02');
    m.wrappedKeyMac = QByteArray(32, '\x03');
    m.localWrapNodeId = QStringLiteral("node-a");
    m.providerNodeId = QStringLiteral("node-a");
    m.providerTaskId = QStringLiteral("T1");
    m.providerFileId = QStringLiteral("F1");
    m.plainSha256 = kPlain;
    m.cipherSha256 = kCipher;
    return m;
}

// A file only the key service can open.
VyrnCryptoFileMeta keyServiceOnlyMeta()
{
    VyrnCryptoFileMeta m = localMeta();
    m.provider = QStringLiteral("xqm-client");
    m.actualProvider = QStringLiteral("xqm-client");
    m.preferredProvider = QStringLiteral("xqmPreferred");
    // The value "none" switches the reader to the opposite rules: local wrap data must then be
    // absent, and a key id and a non-empty envelope must be present.
    m.fallbackProvider = QStringLiteral("none");
    m.providerStatus = QStringLiteral("xqm");
    // These members go together. The cases put back the IV, the wrapped key or the wrap node one
    // at a time, and each of these alone is enough for a refusal.
    m.wrapIv.clear();
    m.wrappedKey.clear();
    m.wrappedKeyMac.clear();
    m.localWrapNodeId.clear();
    m.xqmKeyId = QStringLiteral("kid-1");
    // One text and one number member, so a round trip also has to keep the JSON types inside the
    // envelope.
    m.xqmEnvelope = QJsonObject{{QStringLiteral("wrapped"), QStringLiteral("AAEC")}, {QStringLiteral("v"), 2}};
    return m;
}

// Makes the Base64 text of a field of a chosen length, for cases about sizes: 16 bytes give 24
// characters, 15 bytes give 20 without padding.
QString b64(int bytes, char fill)
{
    return QString::fromLatin1(QByteArray(bytes, fill).toBase64());
}

// Compares every field through the JSON form, which carries all of them.
void expectSameMeta(const VyrnCryptoFileMeta& a, const VyrnCryptoFileMeta& b, const char* what)
{
    // Both sides pass through the same writer, so tests that care about raw members compare some
    // of them directly as well.
    EXPECT_EQ(cryptoFileMetaToJson(a), cryptoFileMetaToJson(b)) << what;
}

} // namespace

TEST(CryptoSidecarJson, WritesEveryKeyWithBase64BytesAndTheEnvelopeAsAnObject)
{
    const QJsonObject local = cryptoFileMetaToJson(localMeta());
    const QStringList keys{"version",       "provider",     "preferredProvider", "actualProvider", "fallbackProvider",
                           "fallbackReason", "providerStatus", "mode",           "algorithm",      "frameSize",
                           "plainSha256",   "cipherSha256", "wrapIv",            "wrappedKey",     "wrappedKeyMac",
                           "localWrapNodeId", "xqmKeyId",   "xqmEnvelope",       "providerNodeId", "providerTaskId",
                           "providerFileId"};
    // QJsonObject::keys() returns the keys sorted, so the list, written above in record order, is
    // sorted before the comparison. Equality also rules out extra keys.
    QStringList sortedKeys = keys;
    sortedKeys.sort();
    EXPECT_EQ(local.keys(), sortedKeys);
    // The type matters and not just the value: the reader refuses a version written as the text
    // "1".
    EXPECT_TRUE(local.value("version").isDouble());
    EXPECT_EQ(local.value("version").toInt(), 1);
    EXPECT_EQ(local.value("frameSize").toInt(), 4096);
    // Sixteen bytes of 0x01 are five groups of three, each encoded as AQEB, and one byte left
    // over, encoded as AQ==.
    EXPECT_EQ(local.value("wrapIv").toString(), QStringLiteral("AQEBAQEBAQEBAQEBAQEBAQ=="));
    EXPECT_EQ(local.value("wrappedKeyMac").toString(), b64(32, '\x03'));
    // The local record sets no envelope, and the key must still hold an object rather than null or
    // text.
    EXPECT_TRUE(local.value("xqmEnvelope").isObject());
    EXPECT_TRUE(local.value("fallbackReason").isString()) << "empty strings are written too";
    EXPECT_TRUE(local.value("xqmKeyId").isString());

    const QJsonObject keyService = cryptoFileMetaToJson(keyServiceOnlyMeta());
    EXPECT_EQ(keyService.value("wrapIv").toString(), QString()) << "an empty field is an empty text";
    EXPECT_EQ(keyService.value("xqmEnvelope").toObject().value("v").toInt(), 2);
}

TEST(CryptoSidecarJson, AnUpdatedObjectEqualsTheObjectOfTheNewRecord)
{
    // A chain of records, each differing from the one before in some members; every member changes at least once.
    std::vector<std::pair<const char*, VyrnCryptoFileMeta>> chain{{"local", localMeta()}};
    // Appends a changed copy of the last record. Because a step starts from the one before,
    // members it does not mention keep their values, and the update has to leave them alone.
    const auto next = [&chain](const char* what, const std::function<void(VyrnCryptoFileMeta&)>& change) {
        // A copy, not a reference: the earlier record stays as it was for the comparison, and
        // emplace_back may move the vector's elements.
        VyrnCryptoFileMeta m = chain.back().second;
        change(m);
        chain.emplace_back(what, m);
    };
    next("another file", [](VyrnCryptoFileMeta& m) {
        m.plainSha256 = kCipher;
        m.cipherSha256 = kPlain;
        m.wrapIv = QByteArray(16, '\x07');
        m.wrappedKey = QByteArray(64, '\x08');
        m.wrappedKeyMac = QByteArray(32, '\x09');
        m.providerFileId = QStringLiteral("F2");
    });
    // With nothing changed, the update must leave the object equal to what it was.
    next("same record again", [](VyrnCryptoFileMeta&) {});
    // Here members go from filled to empty. The update has to write those empty values, or the old
    // wrapped key would stay in the object.
    next("key service only", [](VyrnCryptoFileMeta& m) { m = keyServiceOnlyMeta(); });
    next("another key-service envelope", [](VyrnCryptoFileMeta& m) {
        // The new envelope lacks the member "v" of the previous one, so an update that merged the
        // two objects instead of replacing the envelope would leave "v" behind and fail.
        m.xqmEnvelope = QJsonObject{{QStringLiteral("wrapped"), QStringLiteral("BBEC")}};
        m.xqmKeyId = QStringLiteral("kid-2");
    });
    next("fallen back", [](VyrnCryptoFileMeta& m) {
        m.providerStatus = QStringLiteral("fallback");
        m.fallbackProvider = QStringLiteral("yvok");
        m.fallbackReason = QStringLiteral("key service down");
        m.actualProvider = QStringLiteral("yvok");
    });
    next("other texts", [](VyrnCryptoFileMeta& m) {
        m.mode = QStringLiteral("m2");
        m.algorithm = QStringLiteral("a2");
        m.frameSize = 8192;
        m.localWrapNodeId = QStringLiteral("node-z");
        m.providerNodeId = QStringLiteral("node-z");
        m.providerTaskId = QStringLiteral("T9");
        m.preferredProvider = QStringLiteral("yvok");
        m.provider = QStringLiteral("yvok");
        // The envelope shrinks to an empty object, which must replace the old one and not be taken
        // for "no change".
        m.xqmEnvelope = QJsonObject();
    });
    next("back to local", [](VyrnCryptoFileMeta& m) { m = localMeta(); });
    QJsonObject json = cryptoFileMetaToJson(chain.front().second);
    // A key that the record does not own, as the list of written keys shows. It is put in once and
    // must survive the whole chain of updates.
    json.insert(QStringLiteral("cipherRelPath"), QStringLiteral("rel"));
    // The same object is carried through the chain and never rebuilt, so a member missed in one
    // step is caught there. The loop starts at 1 because an update needs both the old and the new
    // record.
    for (size_t i = 1; i < chain.size(); ++i) {
        updateCryptoFileMetaJson(&json, chain[i - 1].second, chain[i].second);
        QJsonObject expected = cryptoFileMetaToJson(chain[i].second);
        expected.insert(QStringLiteral("cipherRelPath"), QStringLiteral("rel"));
        EXPECT_EQ(json, expected) << chain[i].first;
    }
}

TEST(CryptoSidecarJson, ReadsBackWhatItWrote)
{
    for (const VyrnCryptoFileMeta& original : {localMeta(), keyServiceOnlyMeta()}) {
        VyrnCryptoFileMeta read;
        QString err;
        // An assertion rather than an expectation, since comparing a record that was not read
        // would say nothing.
        ASSERT_TRUE(cryptoFileMetaFromJson(cryptoFileMetaToJson(original), &read, &err)) << err.toStdString();
        expectSameMeta(read, original, original.provider.toUtf8().constData());
        EXPECT_EQ(read.wrapIv, original.wrapIv);
        EXPECT_EQ(read.xqmEnvelope, original.xqmEnvelope);
    }
}

struct SidecarReadCase {
    // This text does three jobs: it labels failures, its prefix "key service" selects the starting
    // record, and it becomes the test's name. Rewording it can therefore change what the case
    // tests.
    const char* what;
    // Damages or varies a valid JSON object in place, so the outcome depends on the edit alone.
    std::function<void(QJsonObject*)> edit;
    bool valid;
    std::function<void(const VyrnCryptoFileMeta&)> check;  // on success
};

class CryptoSidecarRules : public ::testing::TestWithParam<SidecarReadCase> {};

TEST_P(CryptoSidecarRules, AcceptsOrRefusesAndNeverTouchesTheRecordOnRefusal)
{
    const SidecarReadCase& c = GetParam();
    // A case whose text merely contains the words further on, or starts with "no fallback
    // provider", still begins from the local record.
    const bool keyService = QByteArray(c.what).startsWith("key service");
    QJsonObject sidecar = cryptoFileMetaToJson(keyService ? keyServiceOnlyMeta() : localMeta());
    c.edit(&sidecar);

    VyrnCryptoFileMeta out;
    // Values that neither starting record has, so a partial write before the refusal shows up as a
    // difference.
    out.provider = QStringLiteral("caller's");
    out.frameSize = 77;
    out.wrapIv = QByteArray("keep");
    const VyrnCryptoFileMeta before = out;
    // Text left over from an earlier call must be replaced by the refusal code, not kept or added
    // to.
    QString err = QStringLiteral("earlier");
    const bool ok = cryptoFileMetaFromJson(sidecar, &out, &err);
    EXPECT_EQ(ok, c.valid);
    if (!c.valid) {
        EXPECT_EQ(err, QStringLiteral("crypto_meta_sidecar_invalid"));
        expectSameMeta(out, before, c.what);
        EXPECT_EQ(out.wrapIv, QByteArray("keep"));
    } else if (c.check) {
        c.check(out);
    }
}

// The Base64 case works because '*', the space and the newline are skipped: the 24 characters left
// are the usual text of sixteen 0x01 bytes. Cases without a check function expect a refusal, apart
// from the last one, where acceptance itself is the result.
const SidecarReadCase kSidecarCases[] = {
    {"version as text", [](QJsonObject* o) { o->insert("version", "1"); }, false, {}},
    {"version missing", [](QJsonObject* o) { o->remove("version"); }, false, {}},
    {"version 2", [](QJsonObject* o) { o->insert("version", 2); }, false, {}},
    {"provider xqmRequired", [](QJsonObject* o) { o->insert("provider", "xqmRequired"); }, false, {}},
    {"provider openssl", [](QJsonObject* o) { o->insert("provider", "openssl"); }, false, {}},
    {"provider in upper case", [](QJsonObject* o) { o->insert("provider", "YVOK"); }, false, {}},
    {"provider xqmPreferred", [](QJsonObject* o) { o->insert("provider", "xqmPreferred"); }, true,
     [](const VyrnCryptoFileMeta& m) { EXPECT_EQ(m.provider, QStringLiteral("xqmPreferred")); }},
    {"another mode", [](QJsonObject* o) { o->insert("mode", "remoteKey"); }, false, {}},
    {"another algorithm", [](QJsonObject* o) { o->insert("algorithm", "AES-256-GCM"); }, false, {}},
    {"frame size 0", [](QJsonObject* o) { o->insert("frameSize", 0); }, false, {}},
    {"frame size negative", [](QJsonObject* o) { o->insert("frameSize", -4096); }, false, {}},
    {"frame size as text", [](QJsonObject* o) { o->insert("frameSize", "4096"); }, false, {}},
    {"no fallback provider: the local wrap is required and read",
     [](QJsonObject* o) { o->remove("fallbackProvider"); }, true,
     [](const VyrnCryptoFileMeta& m) { EXPECT_EQ(m.fallbackProvider, QStringLiteral("yvok")); }},
    {"no fallback provider and a 15-byte IV",
     [](QJsonObject* o) {
         // A missing fallback provider is read as "yvok", so the rules for the local wrap still
         // hold and the 15-byte IV is refused.
         o->remove("fallbackProvider");
         o->insert("wrapIv", b64(15, '\x01'));
     },
     false, {}},
    {"a 17-byte IV", [](QJsonObject* o) { o->insert("wrapIv", b64(17, '\x01')); }, false, {}},
    {"no wrapped key", [](QJsonObject* o) { o->insert("wrappedKey", ""); }, false, {}},
    {"a 31-byte MAC", [](QJsonObject* o) { o->insert("wrappedKeyMac", b64(31, '\x03')); }, false, {}},
    {"Base64 with foreign characters decodes by its alphabet",
     [](QJsonObject* o) { o->insert("wrapIv", QStringLiteral("AQEB*AQEB AQEBAQEB\nAQEBAQ==")); }, true,
     [](const VyrnCryptoFileMeta& m) { EXPECT_EQ(m.wrapIv, QByteArray(16, '\x01')); }},
    {"missing preferred and actual providers take the provider",
     [](QJsonObject* o) {
         o->remove("preferredProvider");
         // A number where text is expected is treated like a missing member, so one case covers
         // both ways of reaching the default.
         o->insert("actualProvider", 5);
     },
     true,
     [](const VyrnCryptoFileMeta& m) {
         EXPECT_EQ(m.preferredProvider, QStringLiteral("yvok"));
         EXPECT_EQ(m.actualProvider, QStringLiteral("yvok"));
     }},
    {"an envelope that is no object reads as empty", [](QJsonObject* o) { o->insert("xqmEnvelope", "{}"); }, true,
     [](const VyrnCryptoFileMeta& m) { EXPECT_TRUE(m.xqmEnvelope.isEmpty()); }},
    {"plain digest in upper case", [](QJsonObject* o) { o->insert("plainSha256", kPlain.toUpper()); }, false, {}},
    {"plain digest of 63 characters", [](QJsonObject* o) { o->insert("plainSha256", kPlain.left(63)); }, false, {}},
    {"plain digest of 65 characters", [](QJsonObject* o) { o->insert("plainSha256", kPlain + "0"); }, false, {}},
    {"cipher digest in upper case", [](QJsonObject* o) { o->insert("cipherSha256", kCipher.toUpper()); }, false, {}},
    {"cipher digest missing", [](QJsonObject* o) { o->remove("cipherSha256"); }, false, {}},
    {"key service only, complete", [](QJsonObject*) {}, true,
     [](const VyrnCryptoFileMeta& m) {
         EXPECT_EQ(m.fallbackProvider, QStringLiteral("none"));
         EXPECT_EQ(m.xqmKeyId, QStringLiteral("kid-1"));
     }},
    {"key service only, with a wrapped key", [](QJsonObject* o) { o->insert("wrappedKey", b64(64, '\x02')); },
     false, {}},
    {"key service only, with an IV", [](QJsonObject* o) { o->insert("wrapIv", b64(16, '\x01')); }, false, {}},
    {"key service only, with a local wrap node", [](QJsonObject* o) { o->insert("localWrapNodeId", "node-a"); },
     false, {}},
    {"key service only, without key id", [](QJsonObject* o) { o->insert("xqmKeyId", ""); }, false, {}},
    {"key service only, with an empty envelope", [](QJsonObject* o) { o->insert("xqmEnvelope", QJsonObject()); },
     false, {}},
    {"key service only, provider and actual provider local",
     [](QJsonObject* o) {
         // The wrap fields are empty in this record, so naming the local provider as the actual
         // one cannot be accepted. The next case changes the provider alone, keeps "xqm-client" as
         // the actual provider and passes.
         o->insert("provider", "yvok");
         o->insert("actualProvider", "yvok");
     },
     false, {}},
    {"key service only, actual provider names the key service",
     [](QJsonObject* o) { o->insert("provider", "xqmPreferred"); }, true, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, CryptoSidecarRules, ::testing::ValuesIn(kSidecarCases),
                         [](const ::testing::TestParamInfo<SidecarReadCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them to be unique. "a 17-byte IV" becomes
                             // "a_17_byte_IV", so two texts that differ only in punctuation would
                             // collide.
                             QString name = QString::fromLatin1(info.param.what);
                             for (QChar& ch : name)
                                 if (!ch.isLetterOrNumber())
                                     ch = QLatin1Char('_');
                             return name.toStdString();
                         });

TEST(CryptoSidecarText, CutsAfter512CodeUnitsAndNeverGivesNull)
{
    // Checked with isNull because comparing with == treats a null and an empty QString as equal.
    EXPECT_FALSE(cutText512(QString()).isNull());
    // 600 characters are cut to the first 512, while a text of exactly 512 keeps its length.
    EXPECT_EQ(cutText512(QString(600, QLatin1Char('p'))), QString(512, QLatin1Char('p')));
    EXPECT_EQ(cutText512(QString(512, QLatin1Char('p'))).size(), 512);
    // An empty key id gives an empty text and not the digest of zero bytes, so a missing id stays
    // recognisable.
    EXPECT_EQ(keyIdSha256Hex(QString()), QString());
    // The well-known SHA-256 test vector for "abc", which pins the algorithm and the lowercase hex
    // form.
    EXPECT_EQ(keyIdSha256Hex(QStringLiteral("abc")),
              QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

class CryptoSidecarFile : public ::testing::Test {
protected:
    QString path(const QString& name) const { return dir.path() + QLatin1Char('/') + name; }
    // Opening for writing truncates, so a second call on the same path replaces the content. A
    // failed assertion in here ends this helper and not the calling test.
    static void touch(const QString& p, const QByteArray& bytes = "x")
    {
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Created anew for each test and deleted with its content when the fixture is destroyed.
    QTemporaryDir dir;
};

TEST_F(CryptoSidecarFile, IsWrittenCompactOwnerOnlyAndWithoutLeftovers)
{
    const QString cipher = path("final.yvok");
    touch(cipher);
    const VyrnCryptoFileMeta meta = keyServiceOnlyMeta();
    QString err;
    ASSERT_TRUE(writeCryptoMetaSidecar(cipher, meta, &err)) << err.toStdString();

    const QString sidecar = cipher + QStringLiteral(".meta.json");
    EXPECT_EQ(cryptoSidecarFilePath(cipher), sidecar);
    QFile f(sidecar);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    // Byte equality fixes the compact form, so a trailing newline or indentation would fail too.
    EXPECT_EQ(text, QJsonDocument(cryptoFileMetaToJson(meta)).toJson(QJsonDocument::Compact));
    EXPECT_FALSE(text.contains('\n'));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(sidecar).constData(), &st), 0);
    // The mask leaves the permission bits, and 0600 means that neither the group nor others can
    // read the key material.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A temporary file left under a visible name would appear in this list. Names come back
    // sorted, so the cipher is first.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files),
              (QStringList{QStringLiteral("final.yvok"), QStringLiteral("final.yvok.meta.json")}));

    // Rewriting replaces the content whole.
    ASSERT_TRUE(writeCryptoMetaSidecar(cipher, localMeta(), &err)) << err.toStdString();
    // The first write held a record with empty wrap fields and the second one with filled fields,
    // so reading back the local record proves that nothing of the first remains.
    VyrnCryptoFileMeta read;
    ASSERT_TRUE(readCryptoMetaSidecar(cipher, &read, &err)) << err.toStdString();
    expectSameMeta(read, localMeta(), "rewritten");
}

TEST_F(CryptoSidecarFile, ReadingNamesWhatWentWrong)
{
    const QString cipher = path("final.yvok");
    VyrnCryptoFileMeta out;
    QString err;
    // No sidecar has been created yet, so the failure comes from opening it. Codes ending in a
    // colon carry a detail after it, hence the prefix comparison.
    EXPECT_FALSE(readCryptoMetaSidecar(cipher, &out, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("crypto_meta_sidecar_open_failed:"))) << err.toStdString();

    touch(cipher + ".meta.json", "{\"version\":");
    EXPECT_FALSE(readCryptoMetaSidecar(cipher, &out, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("crypto_meta_sidecar_json_failed:"))) << err.toStdString();

    // Well-formed JSON whose top level is an array is reported like broken JSON, because a sidecar
    // must be an object.
    touch(cipher + ".meta.json", "[1]");
    EXPECT_FALSE(readCryptoMetaSidecar(cipher, &out, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("crypto_meta_sidecar_json_failed:"))) << err.toStdString();

    // An object with the right version but nothing else parses, then fails the record's own rules.
    // That code has no detail, so it is compared whole.
    touch(cipher + ".meta.json", "{\"version\":1}");
    EXPECT_FALSE(readCryptoMetaSidecar(cipher, &out, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_meta_sidecar_invalid"));
}

TEST_F(CryptoSidecarFile, CipherIsTrustedOnlyWithItsSidecar)
{
    // Two flags for what is on disk, and the answer expected for that combination.
    struct Case {
        const char* what;
        bool cipher;
        bool sidecar;
        bool expected;
    };
    const Case cases[] = {
        {"neither", false, false, false},
        {"cipher only", true, false, false},
        {"sidecar only", false, true, false},
        {"both", true, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A fresh name per case, c1 to c4, so files from an earlier row cannot satisfy a later
        // one.
        const QString cipher = path(QStringLiteral("c%1.yvok").arg(++n));
        if (c.cipher)
            touch(cipher);
        if (c.sidecar)
            touch(cipher + ".meta.json");
        // The sidecar here holds just "x", which no reader would accept. The check is about both
        // files being present and does not look at their content.
        EXPECT_EQ(cipherAndSidecarExist(cipher), c.expected) << c.what;
    }
}

}  // namespace crypto_sidecar_test

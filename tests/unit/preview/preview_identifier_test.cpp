// Signed preview identifiers (signing, the verifier's order of checks, expiry), the open reply and the small helpers
// every preview source relies on.
#include "preview_fixture.h"

#include "auth/vyrn_credential.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

namespace preview_test
{
namespace
{

// The keys are in alphabetical order without spaces, as Qt's compact JSON writes them. The two raw
// literals join into one string, so no line break enters the signed bytes.
const char kVectorPayload[] =
    R"({"corpId":"C1","fileId":"F000001","iat":1700000000,"nonce":"00000000-0000-4000-8000-000000000000",)"
    R"("sourceType":"task","srcNode":"node-a","taskId":"01JTASK0000000000000000000"})";

// The URL alphabet without padding keeps an identifier usable inside a path and leaves the dot
// free as separator. A 32-byte signature becomes 43 characters.
QString b64(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

class PreviewIdentifierTest : public PreviewTest
{
  protected:
    // Signs any bytes with the real pepper, so a test can get past the signature check and reach
    // the checks behind it. The signature covers the raw payload, not its base64 text.
    QString signedId(const QByteArray& payload)
    {
        return b64(payload) + "." + b64(hmacSha256(config().auth.sessionPepper, payload));
    }
    // Holds the same values as the worked payload, so signing it at 1700000000 differs from that
    // payload in the nonce alone.
    VyrnPreviewSource taskSource()
    {
        VyrnPreviewSource s;
        s.sourceType = "task";
        s.corpId = "C1";
        s.fileId = "F000001";
        s.taskId = "01JTASK0000000000000000000";
        s.srcNode = "node-a";
        return s;
    }
};

TEST_F(PreviewIdentifierTest, SignsTheSortedCompactPayloadWithTheSessionPepper)
{
    // The worked vector: the signature part is fixed by the payload bytes and the pepper.
    EXPECT_EQ(signedId(kVectorPayload).section('.', 1), "StXa1nZcL-p3jpnf8ZLRVZfxmVdG1llqVkD5lar5re8");

    // Pins iat to the value in the worked payload; without it the comparison below would depend on
    // the time of the run.
    VyrnPreviewService::setClockForTesting(1700000000);
    const QString id = service().signPreviewId(taskSource());
    bool ok = false;
    QString payload = QString::fromUtf8(decodeBase64Url(id.section('.', 0, 0), &ok));
    ASSERT_TRUE(ok);
    // The nonce is fresh for each identifier, so its shape is checked and it is then swapped for
    // the fixed one before the bytes are compared.
    const QRegularExpression nonce(R"re("nonce":"([0-9a-f-]{36})")re");
    ASSERT_TRUE(nonce.match(payload).hasMatch()) << payload.toStdString();
    payload.replace(nonce, R"("nonce":"00000000-0000-4000-8000-000000000000")");
    EXPECT_EQ(payload, QString::fromLatin1(kVectorPayload));
    EXPECT_FALSE(id.contains('='));

    // Public sources carry public, policyId and grantId (the last two even when empty).
    VyrnPreviewSource pub = taskSource();
    pub.isPublic = true;
    pub.policyId = "P1";
    QJsonObject decoded;
    QString err;
    // Each service() call returns a new object, so signing and verifying here share nothing but
    // configuration, database and clock.
    ASSERT_TRUE(service().verifyPreviewId(service().signPreviewId(pub), &decoded, &err)) << err.toStdString();
    EXPECT_EQ(decoded.value("public"), QJsonValue(true));
    EXPECT_EQ(decoded.value("grantId"), QJsonValue(""));
    EXPECT_EQ(decoded.value("policyId"), QJsonValue("P1"));
    // Shows the contrast with the public members: an optional member such as groupId is left out
    // when empty, while an empty grantId stays.
    EXPECT_FALSE(decoded.contains("groupId"));
}

// The cases follow the verifier's steps: two dot-separated parts that decode, then the signature,
// then a payload that is a JSON object, then the age. Each bad identifier is reported by the first
// step it fails.
TEST_F(PreviewIdentifierTest, VerifierRefusesInItsOrder)
{
    VyrnPreviewService::setClockForTesting(1700000000);
    const QString good = service().signPreviewId(taskSource());
    // Tamper with a signature character that carries full bits (not the last one).
    QString tampered = good;
    // Picks the third signature character and swaps it for a different letter. The last one would
    // not do: 43 characters carry 258 bits for a 256-bit signature, so two of its bits are spare.
    const int at = good.indexOf('.') + 3;
    tampered[at] = tampered[at] == QChar('A') ? QChar('B') : QChar('A');
    struct Case {
        QString id;
        const char* code;  // empty: accepted
        // By default the clock equals the iat used in the cases, an age of 0. Cases near the limit
        // bring their own time.
        qint64 now = 1700000000;
    };
    // The lifetime is inclusive: at 1700003600 the age is 3600 and passes, one second later it is
    // refused. A missing iat counts as expired, like 0. The payload with extra spaces and unsorted
    // keys passes because the signature is checked over the received bytes, not over a rewritten
    // form.
    const std::vector<Case> cases{
        {"nodot", "invalid_preview_id"},
        {"a.b.c", "invalid_preview_id"},
        {"!!!.x", "invalid_preview_id"},
        {tampered, "invalid_preview_signature"},
        {signedId("[1,2]"), "invalid_preview_payload"},
        {signedId(R"({"sourceType":"task"})"), "preview_id_expired"},
        {signedId(R"({"iat":0})"), "preview_id_expired"},
        {signedId(R"({"iat":1700000000})"), "", 1700003600},
        {signedId(R"({"iat":1700000000})"), "preview_id_expired", 1700003601},
        {signedId(R"({ "taskId" : "T", "iat" : 1700000000.9 ,"corpId":"C1"})"), "", 1700003600},
        {signedId(kVectorPayload), ""},
    };
    for (const Case& c : cases) {
        // The clock is shared by all service objects, so it is set for each case; otherwise a late
        // time would carry over into the next one.
        VyrnPreviewService::setClockForTesting(c.now);
        QString err;
        QJsonObject payload;
        const bool ok = service().verifyPreviewId(c.id, &payload, &err);
        // Result and error must agree: an accepted identifier leaves the error empty, a refused
        // one names its code.
        EXPECT_EQ(ok, QString(c.code).isEmpty()) << c.id.toStdString();
        EXPECT_EQ(err, QString(c.code)) << c.id.toStdString();
    }
}

// Both identifiers may be signed within the same second, so their difference has to come from the
// nonce and not from iat.
TEST_F(PreviewIdentifierTest, IdentifiersOfOneSourceDifferAndBothVerifyRepeatedly)
{
    const QString a = service().signPreviewId(taskSource());
    const QString b = service().signPreviewId(taskSource());
    EXPECT_NE(a, b);
    // Verifying does not use an identifier up, and both output pointers may be null when the
    // caller wants just the verdict.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(service().verifyPreviewId(a, nullptr, nullptr));
        EXPECT_TRUE(service().verifyPreviewId(b, nullptr, nullptr));
    }
}

TEST_F(PreviewIdentifierTest, OpenReplyStatesFollowTheSource)
{
    struct Case {
        bool ready, pending, isPublic;
        QString reason;
        const char* state;
        bool hasId, hasUrl;
        const char* expectReason;  // nullptr: absent
    };
    // Ready wins over pending, as the second case shows. A pending source without a reason reports
    // "conversion_pending", one that is neither reports "unsupported_preview", and a reason set on
    // the source replaces either default.
    const std::vector<Case> cases{
        {true, false, false, "", "ready", true, true, nullptr},
        {true, true, true, "", "ready", true, true, nullptr},
        {false, true, false, "", "processing", true, false, "conversion_pending"},
        {false, true, false, "decrypt_pending", "processing", true, false, "decrypt_pending"},
        {false, false, false, "", "unavailable", false, false, "unsupported_preview"},
        {false, false, false, "file_not_ready", "unavailable", false, false, "file_not_ready"},
    };
    for (const Case& c : cases) {
        VyrnPreviewSource s = taskSource();
        s.fileName = "r.txt";
        s.size = 42;
        s.viewerKind = "text";
        s.mimeType = "text/plain";
        s.ready = c.ready;
        s.pending = c.pending;
        s.isPublic = c.isPublic;
        s.reason = c.reason;
        const QJsonObject reply = service().openReply(s);
        SCOPED_TRACE(c.state);
        EXPECT_EQ(reply.value("state").toString(), c.state);
        // An identifier is issued for ready and processing sources, so the state can be asked for
        // again, but a resource link appears for ready ones alone.
        EXPECT_EQ(reply.contains("previewId"), c.hasId);
        EXPECT_EQ(reply.contains("expiresInSec"), c.hasId);
        if (c.hasId) {
            // Equals the greatest age the verifier accepts; changing one without the other would
            // misinform clients.
            EXPECT_EQ(reply.value("expiresInSec").toInt(), 3600);
        }
        EXPECT_EQ(reply.contains("resourceUrl"), c.hasUrl);
        if (c.hasUrl) {
            // The public flag selects the route. The identifier follows without escaping, since
            // its alphabet is already valid in a path.
            const QString prefix =
                c.isPublic ? "/api/public/v2/file-access/preview/resource/" : "/api/v2/file-access/preview/resource/";
            EXPECT_EQ(reply.value("resourceUrl").toString(), prefix + reply.value("previewId").toString());
        }
        EXPECT_EQ(reply.contains("reason"), c.expectReason != nullptr);
        if (c.expectReason) {
            EXPECT_EQ(reply.value("reason").toString(), c.expectReason);
        }
        EXPECT_EQ(reply.value("fileSize"), QJsonValue(42));
        EXPECT_EQ(reply.value("size"), QJsonValue(42));
        EXPECT_EQ(reply.value("name").toString(), "r.txt");
        EXPECT_EQ(reply.value("previewType").toString(), "text");
        EXPECT_FALSE(reply.contains("watermark"));
    }
}

TEST_F(PreviewIdentifierTest, OpenReplyLinksAndHashes)
{
    VyrnPreviewSource s;
    s.sourceType = "library";
    s.corpId = "C1";
    // The slash must become %2F, or it would add a path segment to the download link. The accented
    // letter turns into its two UTF-8 bytes, %C3%A9, and the tilde in the resource id stays as it
    // is.
    s.fileId = "F 1/é";
    s.groupId = "W1";
    s.resourceId = "R~1";
    // 40 digits are too few for a SHA-256 value, so the text is passed through but the base58 form
    // stays empty.
    s.sha256 = QString(40, 'a');
    QJsonObject reply = service().openReply(s);
    EXPECT_EQ(reply.value("downloadUrl").toString(), "/group-resource/download/W1/R~1/F%201%2F%C3%A9");
    EXPECT_EQ(reply.value("sha256").toString(), QString(40, 'a'));
    EXPECT_EQ(reply.value("hashBase58").toString(), "");
    s.downloadAllowed = false;
    // 64 zero digits are 32 zero bytes, and base58 writes each leading zero byte as "1", hence 32
    // ones. Forbidding the download removes the link but not the hashes.
    s.sha256 = QString(64, '0');
    reply = service().openReply(s);
    EXPECT_FALSE(reply.contains("downloadUrl"));
    EXPECT_EQ(reply.value("hashBase58").toString(), "11111111111111111111111111111111");
}

// Sources that between them set and leave out every member of the payload and the open answer.
std::vector<VyrnPreviewSource> variedSources()
{
    // The order is part of the contract: a test below takes the entry at index 2 as the one that
    // is neither ready nor pending.
    std::vector<VyrnPreviewSource> out;
    VyrnPreviewSource task;
    task.sourceType = "task";
    task.corpId = "C1";
    task.fileId = "F000001";
    task.taskId = "01JTASK0000000000000000000";
    task.srcNode = "node-a";
    task.fileName = "notes.txt";
    task.mimeType = "text/plain";
    task.viewerKind = "text";
    task.size = 1024;
    task.ready = true;
    out.push_back(task);

    VyrnPreviewSource pending = task;
    pending.ready = false;
    pending.pending = true;
    pending.reason = "decrypt_pending";
    pending.sha256 = QString(64, 'f');
    pending.sourceKey = "7a96546ce73dc24fb203544647bdafd8c2ed255aeefa0c7a747bdffb02a13879";
    pending.approvalRequestId = "AR-1";
    out.push_back(pending);

    VyrnPreviewSource unavailable = task;
    unavailable.ready = false;
    // Quotes, a backslash, a tab and non-ASCII letters each have their own treatment in JSON text,
    // so a hand-written writer has to match Qt on all of them.
    unavailable.fileName = QString::fromUtf8("报告 \"终稿\"\\\t.docx");
    unavailable.mimeType.clear();
    unavailable.viewerKind.clear();
    // 9007199254740993 is the first positive integer a double cannot hold, so this catches a size
    // that passes through floating point in one form but not the other.
    unavailable.size = (qint64(1) << 53) + 1;
    unavailable.downloadAllowed = false;
    out.push_back(unavailable);

    // Has group and resource ids but no task id or source node, the reverse of the task source, so
    // the other optional members get written.
    VyrnPreviewSource workspace;
    workspace.sourceType = "library";
    workspace.corpId = "C2";
    workspace.fileId = "F 1/é";
    workspace.groupId = "W1";
    workspace.resourceId = "R~1";
    workspace.fileName = "a\u0001b.png";
    workspace.mimeType = "image/png";
    workspace.viewerKind = "image";
    workspace.sha256 = QString(40, 'a');
    workspace.ready = true;
    out.push_back(workspace);

    VyrnPreviewSource publicShare = task;
    publicShare.isPublic = true;
    publicShare.policyId = "P1";
    publicShare.grantId = "FPG1700000000abcdef";
    publicShare.tenantId = 3;
    out.push_back(publicShare);

    // Public without a policy or grant id: both members must still be present as empty strings.
    VyrnPreviewSource publicNoGrant = workspace;
    publicNoGrant.isPublic = true;
    publicNoGrant.pending = true;
    publicNoGrant.ready = false;
    publicNoGrant.downloadAllowed = false;
    out.push_back(publicNoGrant);
    return out;
}

TEST_F(PreviewIdentifierTest, PayloadIsTheSortedJsonDocumentOfItsMembers)
{
    for (const VyrnPreviewSource& s : variedSources()) {
        // QJsonObject keeps its keys sorted, so the order of insertion here has no effect on the
        // expected bytes.
        QJsonObject expected{{"sourceType", s.sourceType},
                             {"corpId", s.corpId},
                             {"fileId", s.fileId},
                             {"iat", 1700000000},
                             {"nonce", "00000000-0000-4000-8000-000000000000"}};
        for (const auto& [key, value] : {std::pair<const char*, QString>{"taskId", s.taskId},
                                         {"groupId", s.groupId},
                                         {"resourceId", s.resourceId},
                                         {"approvalRequestId", s.approvalRequestId},
                                         {"srcNode", s.srcNode}}) {
            if (!value.isEmpty())
                expected.insert(key, value);
        }
        // These three go in without an emptiness check, unlike the optional members above.
        if (s.isPublic) {
            expected.insert("public", true);
            expected.insert("policyId", s.policyId);
            expected.insert("grantId", s.grantId);
        }
        // Time and nonce are passed in, so the payload builder is deterministic and can be
        // compared byte for byte.
        EXPECT_EQ(VyrnPreviewService::previewIdPayload(s, 1700000000, "00000000-0000-4000-8000-000000000000"),
                  QJsonDocument(expected).toJson(QJsonDocument::Compact))
            << s.fileName.toStdString();
    }
    // The worked vector's source gives the worked vector's bytes.
    EXPECT_EQ(VyrnPreviewService::previewIdPayload(taskSource(), 1700000000, "00000000-0000-4000-8000-000000000000"),
              QByteArray(kVectorPayload));
}

// The reply exists as an object and as ready-made text. Comparing bytes means key order, escaping
// and number format must match too, so a member added to one form has to be added to the other.
TEST_F(PreviewIdentifierTest, OpenReplyTextIsTheReplyObjectByteForByte)
{
    for (const VyrnPreviewSource& s : variedSources()) {
        for (bool watermark : {false, true}) {
            // A fixed identifier goes into both forms; letting each sign its own would put
            // different nonces in them.
            const QString id = "eyJhIjoxfQ.sig-_";
            const QByteArray expected =
                QJsonDocument(QJsonObject{{"data", VyrnPreviewService::openReply(s, id, watermark)}})
                    .toJson(QJsonDocument::Compact);
            EXPECT_EQ(VyrnPreviewService::openReplyText(s, id, watermark), expected)
                << s.fileName.toStdString() << " watermark " << watermark;
        }
    }
    // Without an identifier to issue, the service's own two forms agree as they are.
    VyrnPreviewSource unavailable = variedSources().at(2);
    // This source gets no identifier, so two separate calls can give equal bytes. A ready or
    // pending one would be signed twice and differ.
    EXPECT_EQ(service().openReplyText(unavailable),
              QJsonDocument(QJsonObject{{"data", service().openReply(unavailable)}}).toJson(QJsonDocument::Compact));
}

TEST(PreviewHelpers, TextSizeMimeAndCorp)
{
    // Strings are trimmed and numbers cut toward zero, so 12.9 gives "12" and -3.7 gives "-3", not
    // "-4". Booleans, arrays and missing members yield the fallback.
    const QJsonObject body{{"s", "  x  "}, {"n", 12.9}, {"neg", -3.7}, {"b", true}, {"a", QJsonArray{1}}};
    EXPECT_EQ(previewJsonText(body, "s", "f"), "x");
    EXPECT_EQ(previewJsonText(body, "n", "f"), "12");
    EXPECT_EQ(previewJsonText(body, "neg", "f"), "-3");
    EXPECT_EQ(previewJsonText(body, "b", "f"), "f");
    EXPECT_EQ(previewJsonText(body, "a", "f"), "f");
    EXPECT_EQ(previewJsonText(body, "missing", "f"), "f");

    // The limits are 1 MiB, 2 MiB and 50 MiB. An unlisted kind gets 0, and kinds are
    // case-sensitive, so "Text" is unlisted.
    EXPECT_EQ(maxPreviewBytes("text"), 1048576);
    EXPECT_EQ(maxPreviewBytes("image"), 2097152);
    EXPECT_EQ(maxPreviewBytes("pdf"), 52428800);
    EXPECT_EQ(maxPreviewBytes("office"), 0);
    EXPECT_EQ(maxPreviewBytes("Text"), 0);

    // A declared type wins once trimmed, even against the extension; an empty one falls back to
    // the file name and finally to the generic binary type.
    EXPECT_EQ(previewMimeType("a.bin", " image/png "), "image/png");
    EXPECT_EQ(previewMimeType("notes.md", ""), "text/markdown");
    EXPECT_EQ(previewMimeType("x.unknownext", ""), "application/octet-stream");
    EXPECT_EQ(previewMimeType("a.pdf", ""), "application/pdf");

    VyrnConfig single;
    single.tenant.mode = "single";
    single.tenant.corpId = "C1";
    VyrnConfig multi;
    multi.tenant.mode = "multi";
    AuthUser user;
    user.corpId = "C1";
    AuthUser emptyCorp;
    AuthUser platform;
    platform.plane = "platform";
    platform.role = "admin";
    EXPECT_TRUE(canAccessPreviewCorp(single, emptyCorp, "C1"));
    // Platform administrators gain nothing in single-tenant mode: the configured corporation is
    // the limit there. In multi-tenant mode the same user reaches any corporation asked for below.
    EXPECT_FALSE(canAccessPreviewCorp(single, platform, "C2"));
    EXPECT_TRUE(canAccessPreviewCorp(multi, user, "C1"));
    EXPECT_FALSE(canAccessPreviewCorp(multi, user, "C2"));
    // Two empty corporations are equal as text but must not count as a match.
    EXPECT_FALSE(canAccessPreviewCorp(multi, emptyCorp, ""));
    EXPECT_TRUE(canAccessPreviewCorp(multi, platform, "C9"));
    EXPECT_EQ(previewCorpId(single, emptyCorp, QJsonObject{}), "C1");
    EXPECT_EQ(previewCorpId(multi, emptyCorp, QJsonObject{}), "");
    // A corporation named in the request is trimmed and takes precedence over the caller's own.
    // This helper merely picks the value; whether C1's user may enter C7 is the access check's
    // decision.
    EXPECT_EQ(previewCorpId(multi, user, QJsonObject{{"corpId", " C7 "}}), "C7");
}

TEST(PreviewHelpers, PercentEncodingKeepsOnlyTheUnreservedSet)
{
    struct Case {
        const char* text;
        const char* encoded;
    };
    // Encoding works on UTF-8 bytes, so one accented letter gives two escapes. A percent sign is
    // itself escaped, so "x%y" becomes "x%25y" and text that is already encoded would be encoded
    // twice.
    for (const Case& c :
         {Case{"", ""}, Case{"AZaz09-._~", "AZaz09-._~"}, Case{"eyJhIjoxfQ.Sig_-x", "eyJhIjoxfQ.Sig_-x"},
          Case{"a b", "a%20b"}, Case{"a/b+c=", "a%2Fb%2Bc%3D"}, Case{"x%y", "x%25y"}, Case{"\xc3\xa9!", "%C3%A9%21"},
          Case{"ok~*", "ok~%2A"}}) {
        EXPECT_EQ(previewPercentEncoded(QString::fromUtf8(c.text)), QString::fromLatin1(c.encoded)) << c.text;
        // The same as the URL encoder's default for every text.
        EXPECT_EQ(previewPercentEncoded(QString::fromUtf8(c.text)),
                  QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(c.text))))
            << c.text;
    }
}

}  // namespace
}  // namespace preview_test

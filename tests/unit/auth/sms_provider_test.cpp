// SMS provider requests: encoding and masking helpers, the signed "SendSms" request as the loopback provider
// stand-in receives it, and every provider answer (success, refusal, non-JSON, HTTP error, no answer).
#include "unit/auth/sms_fixture.h"

#include <QNetworkReply>
#include <QTcpServer>

namespace {

using zulvas_test::SmsProviderStub;

// Tests the SMS provider code from the bottom up: first the text helpers, then the signed request
// built from given inputs, then whole sends through sendSmsThroughProvider against a loopback
// stub. The stub checks what it receives with its own encoder and signature check, so the request
// builder has to agree with a second implementation. The fixture tests share config and stub: they
// set the stub's mode or edit the config before calling send, then compare the returned error
// code, the captured log lines and the number of requests received.
TEST(SmsEncoding, PercentEncodingKeepsOnlyUnreservedCharacters)
{
    // The signature is computed over the encoded text, so each character must have exactly one
    // encoded form. That differs from form encoding: a blank becomes %20 and not "+", "*" is
    // escaped and "~" is kept. Non-ASCII text is escaped by UTF-8 byte, so three Chinese
    // characters give nine escapes.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {" ", "%20"},
        {"*", "%2A"},
        {"/", "%2F"},
        {"+", "%2B"},
        {"%", "%25"},
        {"a=b&c", "a%3Db%26c"},
        {"{\"code\":\"012345\"}", "%7B%22code%22%3A%22012345%22%7D"},
        {"阿里云", "%E9%98%BF%E9%87%8C%E4%BA%91"},
    };
    for (const auto& c : cases) {
        const QString in = QString::fromUtf8(c.in);
        EXPECT_EQ(smsPercentEncode(in), QString::fromLatin1(c.out)) << c.in;
        // The stub's own encoder must pass the same table, because the signature checks further
        // down rest on it.
        EXPECT_EQ(smsPercentEncode(in), zulvas_test::providerPercentEncode(in)) << c.in;
    }
}

TEST(SmsEncoding, MaskedMobileShowsOnlyTheEnds)
{
    // The number is trimmed first. From eight characters up, the first three and last four stay
    // around a fixed "****", so 12345678 gives 123, four stars, 5678 and hides only the digit 4.
    // With seven or fewer, those two ends would show the whole number, so the result is just
    // "***". Blank input stays empty, which keeps "no number" distinct from "short number".
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"13800138000", "138****8000"}, {" 13800138000 ", "138****8000"}, {"12345678", "123****5678"},
        {"1234567", "***"},             {"12345", "***"},                 {"1", "***"},
        {"", ""},                       {"   ", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(maskMobile(QString::fromLatin1(c.in)), QString::fromLatin1(c.out)) << c.in;
}

TEST(SmsEncoding, BodyExcerptFoldsWhiteSpaceAndCuts)
{
    // The run of newline, tab and blank after the colon becomes one blank, and the outer blanks
    // go, so a provider answer fits on one log line.
    EXPECT_EQ(providerBodyExcerpt("  {\"Code\":\n\t \"x\"}  "), QStringLiteral("{\"Code\": \"x\"}"));
    const QString cut = providerBodyExcerpt(QByteArray(600, 'a'));
    // 600 bytes are cut to 512 characters plus the marker, so the result may be three characters
    // longer than the limit.
    EXPECT_EQ(cut, QString(512, QLatin1Char('a')) + QStringLiteral("..."));
    // Exactly 512 is still within the limit: nothing is cut and no marker is added.
    EXPECT_EQ(providerBodyExcerpt(QByteArray(512, 'a')).size(), 512);
}

TEST(SmsEncoding, UrlQueriesAreStrippedFromErrorTexts)
{
    // The text from "?" up to the next blank goes, and the server's reply after it must survive.
    EXPECT_EQ(stripUrlQueries(QStringLiteral("Error transferring http://127.0.0.1:5/a/?Signature=s%2B&AccessKeyId=k"
                                             "&TemplateParam=%7B%22code%22%7D - server replied: Service Unavailable")),
              QStringLiteral("Error transferring http://127.0.0.1:5/a/ - server replied: Service Unavailable"));
    EXPECT_EQ(stripUrlQueries(QStringLiteral("Connection refused")), QStringLiteral("Connection refused"));
    // Qt writes the request URL decoded, blanks included: the known request URL goes whole.
    const QUrl request(QStringLiteral("http://h:1/p?SignName=a%20b&Signature=x%2B"), QUrl::StrictMode);
    // Decoded, the query reads "SignName=a b&Signature=...", so cutting at the first blank would
    // leave "b&Signature=..." in the text. The second argument gives the helper the URL to look
    // for as a whole.
    EXPECT_EQ(stripUrlQueries(QStringLiteral("Error transferring %1 - server replied: X").arg(request.toString()),
                              request),
              QStringLiteral("Error transferring http://h:1/p - server replied: X"));
}

// The request built from fixed inputs is exactly what the stand-in's independent checker accepts, and the
// query reaches the URL without being encoded again (no "+", %2A and %20 kept, UTF-8 byte by byte).
TEST(SmsSignedRequest, MatchesTheProviderSchemeExactly)
{
    AliyunSmsConfig aliyun;
    // The blank, "&", "*", "~" and Chinese characters in these values are the ones where encoders
    // tend to differ.
    aliyun.accessKeyId = QStringLiteral("key id");
    aliyun.accessKeySecret = QStringLiteral("s3cr&t");
    aliyun.signName = QStringLiteral("阿里 云*~");
    aliyun.templateCode = QStringLiteral("SMS_1");
    aliyun.endpoint = QStringLiteral("https://sms.example.test/ignored/path");
    // The time is passed in, so the Timestamp parameter can be compared exactly instead of against
    // a second reading of the clock.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const VyrnSmsSignedRequest req = buildAliyunSmsRequest(aliyun, QStringLiteral("+8613800138000"),
                                                           QStringLiteral("012345"),
                                                           QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"), now);

    // The method, the encoded "/" and the encoded query are joined by "&". The query is encoded a
    // second time here: the blank in "key id" is %20 in the query and %2520 in this string, and
    // "=" and "&" become %3D and %26.
    EXPECT_TRUE(req.stringToSign.startsWith(QStringLiteral("GET&%2F&AccessKeyId%3Dkey%2520id%26Action%3DSendSms")))
        << req.stringToSign.toStdString();
    // The "&" on both sides of the searched text makes sure that the whole parameter matches, not
    // just the start of a longer value.
    EXPECT_TRUE(req.canonicalQuery.contains(QStringLiteral("&SignName=%E9%98%BF%E9%87%8C%20%E4%BA%91%2A~&")));
    EXPECT_TRUE(req.canonicalQuery.contains(QStringLiteral("&TemplateParam=%7B%22code%22%3A%22012345%22%7D&")));
    EXPECT_TRUE(req.canonicalQuery.contains(QStringLiteral("&PhoneNumbers=%2B8613800138000&")));
    EXPECT_TRUE(req.canonicalQuery.contains(
        QStringLiteral("&Timestamp=") + smsPercentEncode(now.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'")))));

    const QByteArray wire = req.url.toEncoded();
    // The signature is put in front of the canonical query, because it cannot be part of the text
    // it signs. The path of the endpoint is kept.
    EXPECT_TRUE(wire.startsWith("https://sms.example.test/ignored/path?Signature=")) << wire.toStdString();
    EXPECT_FALSE(wire.contains('+'));
    // The URL must end in the very bytes that were signed; if QUrl rewrote a single escape, the
    // provider would compute another signature.
    EXPECT_TRUE(wire.endsWith(req.canonicalQuery.toLatin1()));

    QMap<QString, QString> params;
    QString failure;
    // The checker takes a request target, so the query is put behind "/?" in its fully encoded
    // form.
    EXPECT_TRUE(zulvas_test::checkSignedSmsRequest("/?" + req.url.query(QUrl::FullyEncoded).toLatin1(),
                                                   aliyun.accessKeyId, aliyun.accessKeySecret, &params, &failure))
        << failure.toStdString();
    EXPECT_EQ(params.value(QStringLiteral("Signature")), req.signature);
    // The checker returns decoded parameters, so the sign name must come back with its blank, "*"
    // and "~" intact.
    EXPECT_EQ(params.value(QStringLiteral("SignName")), aliyun.signName);

    // Another secret gives another signature: the key really is "<secret>&".
    QMap<QString, QString> ignored;
    // This secret is the part of "s3cr&t" before its own "&", so the two keys are "s3cr&t&" and
    // "s3cr&". The "&" inside a secret must therefore reach the key unchanged.
    EXPECT_FALSE(zulvas_test::checkSignedSmsRequest("/?" + req.url.query(QUrl::FullyEncoded).toLatin1(),
                                                    aliyun.accessKeyId, QStringLiteral("s3cr"), &ignored, &failure));
    EXPECT_EQ(failure, QStringLiteral("signature mismatch"));
}

// Fixes the mobile number and challenge id, so that a test varies only the code, the config and
// the stub's mode. The config is read when send is called, so changes to it must come before the
// call.
class SmsProviderTest : public SmsDbTest {
protected:
    bool send(QString* err, const QString& code = QStringLiteral("654321"))
    {
        return sendSmsThroughProvider(config, QStringLiteral("13800138000"), code, QStringLiteral("chal-1"), err);
    }
};

TEST_F(SmsProviderTest, AcceptedRequestIsSignedAndCarriesTheCode)
{
    QString err;
    // The leading zero shows that the code travels as text; as a number it would arrive as 12345.
    ASSERT_TRUE(send(&err, QStringLiteral("012345"))) << err.toStdString();
    // This has to be an ASSERT, since first() on the next line needs a non-empty list.
    ASSERT_EQ(stub->receivedCount(), 1);
    const SmsProviderStub::Received got = stub->received().first();
    // An empty failure text means that the stub found nothing wrong with the request.
    EXPECT_EQ(got.failure, QString()) << got.target.toStdString();
    EXPECT_EQ(got.method, QByteArray("GET"));
    EXPECT_TRUE(got.target.startsWith("/?Signature="));
    EXPECT_EQ(got.code(), QStringLiteral("012345"));
    EXPECT_EQ(got.params.value(QStringLiteral("PhoneNumbers")), QStringLiteral("13800138000"));
    EXPECT_EQ(got.params.value(QStringLiteral("SignName")), config.auth.sms.aliyun.signName);
    // The parameters above are already decoded, so the raw target is checked as well to see the
    // escapes as they were sent.
    EXPECT_TRUE(got.target.contains("SignName=%E4%BA%91%E7%9B%BE%20Test%2A~&"));

    // A fresh nonce per request.
    ASSERT_TRUE(send(&err));
    ASSERT_EQ(stub->receivedCount(), 2);
    EXPECT_NE(stub->received().at(1).params.value(QStringLiteral("SignatureNonce")),
              got.params.value(QStringLiteral("SignatureNonce")));
}

// Every refusal is reported at once with its code and one warning line that holds neither the secret, the
// signature, the query nor the code.
TEST_F(SmsProviderTest, ProviderFailuresAreReportedWithoutSecretsInTheLog)
{
    // The expected text is a QString because the HTTP error entry builds its number from Qt's
    // enum. The blank after "code=" in the NotJson entry matters: it shows that the code is logged
    // as empty when the answer could not be parsed.
    const struct {
        SmsProviderStub::Mode mode;
        QString expected;
        const char* warning;
    } cases[] = {
        {SmsProviderStub::Mode::Reject, QStringLiteral("sms_provider_rejected:isv.BUSINESS_LIMIT_CONTROL"),
         "sms aliyun rejected code=isv.BUSINESS_LIMIT_CONTROL"},
        {SmsProviderStub::Mode::NotJson, QStringLiteral("sms_provider_rejected:bad_response"),
         "sms aliyun rejected code= "},
        {SmsProviderStub::Mode::HttpError,
         QStringLiteral("sms_provider_failed:%1").arg(int(QNetworkReply::ServiceUnavailableError)),
         "sms aliyun request failed networkError="},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the warnings of one case out of the next one's count.
        SmsLogCapture log;
        stub->setMode(c.mode);
        QString err;
        EXPECT_FALSE(send(&err, QStringLiteral("987654")));
        EXPECT_EQ(err, c.expected);
        const QStringList warnings = SmsLogCapture::matching(QtWarningMsg, QStringLiteral("sms aliyun"));
        ASSERT_EQ(warnings.size(), 1) << SmsLogCapture::all().toStdString();
        EXPECT_TRUE(warnings.first().startsWith(QString::fromUtf8(c.warning))) << warnings.first().toStdString();
        const QString text = SmsLogCapture::all();
        // Parameter names are searched as well as values, and "?" catches a query whatever it
        // contains. The code differs from send's default, so a match can only come from this call.
        for (const QString& secret : {QStringLiteral("987654"), QString::fromLatin1(kSecret),
                                      QStringLiteral("Signature"), QStringLiteral("AccessKeyId"),
                                      QString::fromLatin1(kKeyId), QStringLiteral("?")})
            EXPECT_FALSE(text.contains(secret)) << secret.toStdString() << " in " << text.toStdString();
    }
}

TEST_F(SmsProviderTest, HttpErrorLineNamesTheStatusAndTheBareUrl)
{
    SmsLogCapture log;
    stub->setMode(SmsProviderStub::Mode::HttpError);
    QString err;
    ASSERT_FALSE(send(&err));
    const QStringList warnings = SmsLogCapture::matching(QtWarningMsg, QStringLiteral("sms aliyun request failed"));
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.first().contains(QStringLiteral("(ServiceUnavailableError) httpStatus=503")))
        << warnings.first().toStdString();
    // " - server replied" must follow the endpoint directly, which proves that the query between
    // them was removed and the rest of Qt's message kept.
    const QString bareUrl = QStringLiteral("errorString=Error transferring %1 - server replied").arg(stub->endpoint());
    EXPECT_TRUE(warnings.first().contains(bareUrl)) << warnings.first().toStdString();
    EXPECT_TRUE(warnings.first().contains(QStringLiteral("body={\"Code\":\"ServiceUnavailable\"")));
}

TEST_F(SmsProviderTest, NoAnswerTimesOutAndAbortsTheRequest)
{
    // The timeout must be shortened before the send, or the test would wait for the normal one.
    setSmsProviderTimeoutForTesting(200);
    stub->setMode(SmsProviderStub::Mode::NoAnswer);
    QString err;
    EXPECT_FALSE(send(&err));
    EXPECT_EQ(err, QStringLiteral("sms_provider_timeout"));
    // The one request did arrive, so the timeout comes from the missing answer and not from a
    // failed connection, and nothing was sent twice.
    EXPECT_EQ(stub->receivedCount(), 1);
}

TEST_F(SmsProviderTest, UnreachableEndpointIsANetworkFailure)
{
    quint16 closedPort = 0;
    {
        // Port 0 lets the system pick a free port. The probe stops listening at the end of this
        // block, so a connection to that port is refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    config.auth.sms.aliyun.endpoint = QStringLiteral("http://127.0.0.1:%1").arg(closedPort);
    QString err;
    EXPECT_FALSE(send(&err));
    EXPECT_EQ(err, QStringLiteral("sms_provider_failed:%1").arg(int(QNetworkReply::ConnectionRefusedError)));
}

TEST_F(SmsProviderTest, ProviderChoiceAndConfiguration)
{
    // devLog reports success without looking at anything else, with the masked number in its one line.
    {
        SmsLogCapture log;
        config.auth.sms.enabled = false;
        config.auth.sms.provider = QStringLiteral("devLog");
        QString err;
        EXPECT_TRUE(send(&err, QStringLiteral("111222")));
        // The whole list is compared, so a second devLog line would fail the test. The code is
        // written in full, because with this provider the log is where it is read.
        EXPECT_EQ(SmsLogCapture::matching(QtInfoMsg, QStringLiteral("sms devLog")),
                  QStringList{QStringLiteral("sms devLog challengeId=chal-1 code=111222 mobile=138****8000")});
    }
    config.auth.sms.enabled = true;
    // Provider names are case-sensitive: "Aliyun" is unknown, while "aliyun" below is accepted.
    config.auth.sms.provider = QStringLiteral("Aliyun");
    QString err;
    EXPECT_FALSE(send(&err));
    EXPECT_EQ(err, QStringLiteral("bad_sms_provider"));

    config.auth.sms.provider = QStringLiteral("aliyun");
    // Each field is blanked on its own and restored afterwards, so each refusal is caused by that
    // one missing value.
    for (QString* field : {&config.auth.sms.aliyun.templateCode, &config.auth.sms.aliyun.signName}) {
        const QString kept = *field;
        field->clear();
        EXPECT_FALSE(send(&err));
        EXPECT_EQ(err, QStringLiteral("sms_provider_unconfigured"));
        *field = kept;
    }
    // All fields are filled again here, so the switch alone causes the refusal; devLog ignores the
    // same switch.
    config.auth.sms.enabled = false;
    EXPECT_FALSE(send(&err));
    EXPECT_EQ(err, QStringLiteral("sms_provider_unconfigured"));
    // None of the sends in this test may reach the provider, since the config is checked before
    // any request goes out.
    EXPECT_EQ(stub->receivedCount(), 0);
}

TEST_F(SmsProviderTest, StartUpWarnsOnlyWhenEnabledCodesGoToTheLog)
{
    // Both conditions are needed: devLog while disabled stays quiet, and so does an enabled real
    // provider.
    const struct {
        bool enabled;
        const char* provider;
        bool warns;
    } cases[] = {{true, "devLog", true}, {false, "devLog", false}, {true, "aliyun", false}};
    for (const auto& c : cases) {
        SmsLogCapture log;
        config.auth.sms.enabled = c.enabled;
        config.auth.sms.provider = QString::fromLatin1(c.provider);
        // The return value must agree with the log: true goes with exactly one critical line,
        // false with none.
        EXPECT_EQ(warnWhenSmsCodesGoToTheLog(config), c.warns) << c.provider << c.enabled;
        const QStringList critical = SmsLogCapture::matching(
            QtCriticalMsg, QStringLiteral("SMS second factor is enabled with the development provider devLog"));
        EXPECT_EQ(critical.size(), c.warns ? 1 : 0)
            << SmsLogCapture::all().toStdString();
    }
}

}  // namespace

/*
 * Delivers a one-time code either to the log or through one signed HTTP GET. For the cloud path
 * the parameters are sorted and encoded into a canonical query, that text is signed, and the
 * resulting URL is fetched while a local event loop waits for the reply or the timer. The
 * signature covers the exact encoded bytes, so encoding, signing and URL building must agree to
 * the byte. Replies and error texts are shortened and stripped of queries before they are logged.
 */
#include "auth/vyrn_sms_provider.h"

#include "auth/vyrn_credential.h"
#include "core/vyrn_config.h"
#include "core/vyrn_error_kit.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace {

constexpr int kProviderTimeoutMs = 10000;
// Zero selects the default above.
std::atomic<int> g_timeoutOverrideMs{0};

// Ranges are spelled out because the C library's letter tests depend on the locale. Bytes of
// multi-byte UTF-8 characters match none of them and get escaped.
bool isUnreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

}  // namespace

QString smsPercentEncode(const QString& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    // Three bytes per input byte is the worst case, when everything is escaped.
    out.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        if (isUnreserved(c)) {
            out.append(c);
        } else {
            // Without the cast a signed char above 0x7F would shift to a negative table index.
            // Byte 0xC3 gives 12 and 3, hence "%C3".
            const auto b = static_cast<unsigned char>(c);
            out.append('%');
            out.append(kHex[b >> 4]);
            out.append(kHex[b & 0x0F]);
        }
    }
    return QString::fromLatin1(out);
}

QString maskMobile(const QString& mobile)
{
    const QString t = mobile.trimmed();
    if (t.isEmpty())
        return QString();
    // With 7 characters or fewer, the first three and last four would together show the whole
    // number. A longer "12345678901" becomes "123****8901".
    if (t.size() <= 7)
        return QStringLiteral("***");
    return t.left(3) + QStringLiteral("****") + t.right(4);
}

QString providerBodyExcerpt(const QByteArray& body)
{
    // Folding line breaks into blanks also keeps a multi-line body on one log line.
    const QString text = QString::fromUtf8(body).simplified();
    if (text.size() > 512)
        return text.left(512) + QStringLiteral("...");
    return text;
}

// Works in two passes: exact forms of the known request URL first, then a pattern for whatever
// other URLs the text holds. An invalid or default URL skips the first pass.
QString stripUrlQueries(const QString& text, const QUrl& requestUrl)
{
    QString out = text;
    if (requestUrl.isValid()) {
        // Qt quotes the request URL in whatever form it likes (decoded blanks included), so every form is replaced
        // whole before the generic rule below, which cannot see past a blank.
        const QString bare = requestUrl.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
        for (const QString& form : {requestUrl.toString(), requestUrl.toString(QUrl::FullyEncoded),
                                    requestUrl.toDisplayString(), requestUrl.toString(QUrl::FullyDecoded)})
            out.replace(form, bare);
    }
    static const QRegularExpression url(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://[^\\s?#]*)[?#][^\\s]*"));
    out.replace(url, QStringLiteral("\\1"));
    return out;
}

VyrnSmsSignedRequest buildAliyunSmsRequest(const AliyunSmsConfig& aliyun, const QString& mobile, const QString& code,
                                           const QString& nonce, const QDateTime& nowUtc)
{
    // Built as JSON rather than by joining strings, so quotes or backslashes in the code are
    // escaped; "123456" gives {"code":"123456"}.
    const QString templateParam = QString::fromUtf8(
        QJsonDocument(QJsonObject{{QStringLiteral("code"), code}}).toJson(QJsonDocument::Compact));
    std::vector<std::pair<QString, QString>> params = {
        {QStringLiteral("AccessKeyId"), aliyun.accessKeyId},
        {QStringLiteral("Action"), QStringLiteral("SendSms")},
        {QStringLiteral("Format"), QStringLiteral("JSON")},
        {QStringLiteral("PhoneNumbers"), mobile},
        {QStringLiteral("RegionId"), QStringLiteral("cn-hangzhou")},
        {QStringLiteral("SignName"), aliyun.signName},
        {QStringLiteral("SignatureMethod"), QStringLiteral("HMAC-SHA1")},
        {QStringLiteral("SignatureNonce"), nonce},
        {QStringLiteral("SignatureVersion"), QStringLiteral("1.0")},
        {QStringLiteral("TemplateCode"), aliyun.templateCode},
        {QStringLiteral("TemplateParam"), templateParam},
        {QStringLiteral("Timestamp"), nowUtc.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"))},
        {QStringLiteral("Version"), QStringLiteral("2017-05-25")},
    };
    // QString's operator< compares UTF-16 code units, which is the order the signature scheme asks for.
    std::sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // Names and values are encoded one by one, so the "=" and "&" added here remain the only bare
    // separators.
    QStringList pairs;
    pairs.reserve(int(params.size()));
    for (const auto& [name, value] : params)
        pairs.append(smsPercentEncode(name) + QLatin1Char('=') + smsPercentEncode(value));

    VyrnSmsSignedRequest req;
    req.canonicalQuery = pairs.join(QLatin1Char('&'));
    // Both arguments go into one arg call on purpose. Chained calls would take the "%2" of the
    // inserted "%2F" for a placeholder. The query is encoded a second time here, so a blank,
    // already "%20", becomes "%2520".
    req.stringToSign = QStringLiteral("GET&%1&%2").arg(smsPercentEncode(QStringLiteral("/")),
                                                        smsPercentEncode(req.canonicalQuery));
    QByteArray key = aliyun.accessKeySecret.toUtf8() + '&';
    req.signature = QString::fromLatin1(
        QMessageAuthenticationCode::hash(req.stringToSign.toUtf8(), key, QCryptographicHash::Sha1).toBase64());
    // Overwrites this copy of the key once the hash is taken; it must stay after the signature.
    key.fill('\0');

    // The signature is encoded as well, because Base64 can contain "+", "/" and "=", which would
    // be misread in a query.
    req.url = QUrl(aliyun.endpoint, QUrl::TolerantMode);
    // Every byte of this text is unreserved or already a %XX group, so strict mode keeps it exactly as built.
    req.url.setQuery(QStringLiteral("Signature=") + smsPercentEncode(req.signature) + QLatin1Char('&') +
                         req.canonicalQuery,
                     QUrl::StrictMode);
    return req;
}

namespace {

QString networkErrorName(QNetworkReply::NetworkError error)
{
    // valueToKey returns null for a value outside the enum, and the number is used instead.
    const char* key = QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(int(error));
    return key ? QString::fromLatin1(key) : QString::number(int(error));
}

// Makes the asynchronous request blocking. The loop ends through the timer or the reply, and
// timedOut records whether the timer fired.
bool sendAliyunRequest(const QUrl& url, QString* err)
{
    QNetworkAccessManager manager;
    // Connects directly, ignoring an application-wide proxy.
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkRequest request(url);
    // One request per code: a redirect is answered as it is, never followed to a second address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    bool timedOut = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&]() {
        timedOut = true;
        loop.quit();
    });

    QNetworkReply* reply = manager.get(request);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    const int override = g_timeoutOverrideMs.load();
    timer.start(override > 0 ? override : kProviderTimeoutMs);
    // A reply already finished would never end the loop, leaving it to wait for the timer. User
    // input is held back meanwhile, but other events of this thread still run, so its code must
    // tolerate re-entry.
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);

    // A reply that finished just as the timer fired is still used. Otherwise the loop is
    // disconnected first, because abort emits finished.
    if (timedOut && !reply->isFinished()) {
        QObject::disconnect(reply, nullptr, &loop, nullptr);
        reply->abort();
        delete reply;
        setErr(err, QStringLiteral("sms_provider_timeout"));
        return false;
    }
    timer.stop();
    // Everything needed is copied out before the reply is deleted. The HTTP status is 0 when no
    // response arrived.
    const QNetworkReply::NetworkError error = reply->error();
    const QString errorText = reply->errorString();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray body = reply->readAll();
    delete reply;

    // Qt reports HTTP 4xx and 5xx answers as network errors too, so a provider's JSON sent with
    // such a status ends here, and its body is only logged.
    if (error != QNetworkReply::NoError) {
        qWarning("sms aliyun request failed networkError=%d(%s) httpStatus=%d errorString=%s body=%s", int(error),
                 qUtf8Printable(networkErrorName(error)), httpStatus, qUtf8Printable(stripUrlQueries(errorText, url)),
                 qUtf8Printable(providerBodyExcerpt(body)));
        setErr(err, QStringLiteral("sms_provider_failed:%1").arg(int(error)));
        return false;
    }

    // HTTP success is not enough: Code must be "OK". A body that is not a JSON object, such as a
    // redirect page, yields an empty Code and is reported as bad_response.
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    const QJsonObject answer = doc.isObject() ? doc.object() : QJsonObject();
    const QString providerCode = answer.value(QStringLiteral("Code")).toString();
    if (providerCode == QLatin1String("OK"))
        return true;
    qWarning("sms aliyun rejected code=%s message=%s requestId=%s body=%s", qUtf8Printable(providerCode),
             qUtf8Printable(answer.value(QStringLiteral("Message")).toString()),
             qUtf8Printable(answer.value(QStringLiteral("RequestId")).toString()),
             qUtf8Printable(providerBodyExcerpt(body)));
    setErr(err, QStringLiteral("sms_provider_rejected:%1")
                    .arg(providerCode.isEmpty() ? QStringLiteral("bad_response") : providerCode));
    return false;
}

}  // namespace

bool sendSmsThroughProvider(const VyrnConfig& config, const QString& mobile, const QString& code,
                            const QString& challengeId, QString* err)
{
    const QString& provider = config.auth.sms.provider;
    // Handled before the configuration check, so this provider works without cloud credentials.
    if (provider == QLatin1String("devLog")) {
        // A development deployment hands the code to its user through this line.
        qInfo("sms devLog challengeId=%s code=%s mobile=%s", qUtf8Printable(challengeId), qUtf8Printable(code),
              qUtf8Printable(maskMobile(mobile)));
        return true;
    }
    if (provider != QLatin1String("aliyun")) {
        setErr(err, QStringLiteral("bad_sms_provider"));
        return false;
    }
    if (!config.smsConfigured()) {
        setErr(err, QStringLiteral("sms_provider_unconfigured"));
        return false;
    }
    // A fresh nonce from 16 random bytes and the current time make each request's signature
    // different, even for the same code and number.
    const VyrnSmsSignedRequest request = buildAliyunSmsRequest(
        config.auth.sms.aliyun, mobile, code, base64UrlNoPad(randomBytes(16)), QDateTime::currentDateTimeUtc());
    return sendAliyunRequest(request.url, err);
}

bool warnWhenSmsCodesGoToTheLog(const VyrnConfig& config)
{
    if (!config.auth.sms.enabled || config.auth.sms.provider != QLatin1String("devLog"))
        return false;
    qCritical("SMS second factor is enabled with the development provider devLog: no message is sent and every "
              "one-time code is written to this log in clear; configure a real provider before production use");
    return true;
}

void setSmsProviderTimeoutForTesting(int milliseconds)
{
    // Read when a send starts its timer, so a change does not affect a send already waiting.
    g_timeoutOverrideMs.store(milliseconds > 0 ? milliseconds : 0);
}

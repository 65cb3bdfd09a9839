/*
 * Plays an SMS provider's HTTP endpoint on a loopback port, so that a test can see which requests
 * a client sends and choose how they are answered. start() runs a TCP server on a thread of its
 * own; each connection's request line goes through handle(), which checks its parameters and
 * signature, records it and builds the reply for the current mode. The recorded requests, the mode
 * and the reject code are shared with the test's threads under mutex_, and arrived_ wakes those
 * blocked in waitForRequests(). The endpoint has its real port only after start() has succeeded.
 */
#include "support/sms_provider_stub.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <memory>
#include <utility>

namespace zulvas_test {

namespace {

bool plainByte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

bool upperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// Only unreserved bytes and "%XX" groups with upper-case hex digits.
bool strictlyEncoded(const QByteArray& text)
{
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        if (plainByte(c))
            continue;
        // The length test makes sure both digits exist: "%2F" passes, while "%2" and "%2f" are
        // refused.
        if (c == '%' && i + 2 < text.size() && upperHex(text.at(i + 1)) && upperHex(text.at(i + 2))) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

const QStringList& signedNames()
{
    // Kept in byte order, where upper case sorts before lower case, so SignName comes before
    // SignatureMethod. The checker compares the whole list, so a missing, extra, repeated or
    // misplaced name fails.
    static const QStringList names = {
        QStringLiteral("AccessKeyId"),    QStringLiteral("Action"),           QStringLiteral("Format"),
        QStringLiteral("PhoneNumbers"),   QStringLiteral("RegionId"),         QStringLiteral("SignName"),
        QStringLiteral("SignatureMethod"), QStringLiteral("SignatureNonce"),  QStringLiteral("SignatureVersion"),
        QStringLiteral("TemplateCode"),   QStringLiteral("TemplateParam"),    QStringLiteral("Timestamp"),
        QStringLiteral("Version")};
    return names;
}

QByteArray providerAnswer(const QString& code, const QString& message, const QByteArray& requestId)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("Code"), code},
                                     {QStringLiteral("Message"), message},
                                     {QStringLiteral("RequestId"), QString::fromLatin1(requestId)}})
        .toJson(QJsonDocument::Compact);
}

QByteArray httpResponse(int status, const char* reason, const char* contentType, const QByteArray& body)
{
    // Content-Length counts the body's bytes, and "Connection: close" matches the server hanging
    // up after one reply.
    return QByteArrayLiteral("HTTP/1.1 ") + QByteArray::number(status) + ' ' + reason +
           "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

void ensureCoreApplication()
{
    if (QCoreApplication::instance())
        return;
    // QCoreApplication keeps references to argc and argv, so they are static and outlive this
    // call.
    static int argc = 1;
    static char name[] = "zulvas-tests";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);  // lives for the whole process
}

QString providerPercentEncode(const QString& text)
{
    QByteArray out;
    // Works on UTF-8 bytes, not characters: a space becomes %20 and "é" becomes %C3%A9.
    for (const char c : text.toUtf8()) {
        if (plainByte(c))
            out.append(c);
        else
            out.append('%').append(QByteArray(1, c).toHex().toUpper());
    }
    return QString::fromLatin1(out);
}

// Stops at the first broken rule and puts its reason in *failure. Pairs are stored in *params as
// they are parsed, so after a failure the map may hold only some of them.
bool checkSignedSmsRequest(const QByteArray& target, const QString& accessKeyId, const QString& accessKeySecret,
                           QMap<QString, QString>* params, QString* failure)
{
    const auto broken = [failure](const QString& why) {
        *failure = why;
        return false;
    };
    const int mark = target.indexOf('?');
    if (mark < 0)
        return broken(QStringLiteral("no query"));
    const QList<QByteArray> pairs = target.mid(mark + 1).split('&');
    QStringList names;
    QList<QByteArray> rawPairs;
    for (const QByteArray& pair : pairs) {
        const int eq = pair.indexOf('=');
        // Refuses a pair without '=' as well as one with an empty name; an empty value passes this
        // step.
        if (eq <= 0)
            return broken(QStringLiteral("malformed pair ") + QString::fromLatin1(pair));
        const QByteArray rawName = pair.left(eq);
        const QByteArray rawValue = pair.mid(eq + 1);
        const QString name = QString::fromUtf8(QByteArray::fromPercentEncoding(rawName));
        const QString value = QString::fromUtf8(QByteArray::fromPercentEncoding(rawValue));
        params->insert(name, value);
        if (!strictlyEncoded(rawName) || !strictlyEncoded(rawValue))
            return broken(QStringLiteral("not strictly percent-encoded: ") + name);
        // Encoding the decoded text again must give the same bytes. "%41" gets past the strict
        // check but is refused here, because "A" needs no escape.
        if (QString::fromLatin1(pair) != providerPercentEncode(name) + QLatin1Char('=') + providerPercentEncode(value))
            return broken(QStringLiteral("not in canonical encoding: ") + name);
        names.append(name);
        rawPairs.append(pair);
    }
    if (names.isEmpty() || names.first() != QLatin1String("Signature"))
        return broken(QStringLiteral("Signature is not the first parameter"));
    // The signature cannot cover itself, so it is taken out before the names are compared and the
    // signed text is built.
    names.removeFirst();
    rawPairs.removeFirst();
    if (names != signedNames())
        return broken(QStringLiteral("parameters or their order differ: ") + names.join(QLatin1Char(',')));

    QByteArray canonical;
    for (const QByteArray& pair : rawPairs)
        canonical += (canonical.isEmpty() ? "" : "&") + pair;
    // The joined pairs are encoded a second time as one value: "A=b%20c" becomes "A%3Db%2520c",
    // and each joining "&" becomes "%26".
    const QByteArray stringToSign = "GET&%2F&" + providerPercentEncode(QString::fromLatin1(canonical)).toLatin1();
    // The HMAC key is the secret followed by '&', and the comparison is with the decoded Signature
    // value, since Base64 may contain '+', '/' and '='.
    const QString expected = QString::fromLatin1(
        QMessageAuthenticationCode::hash(stringToSign, accessKeySecret.toUtf8() + '&', QCryptographicHash::Sha1)
            .toBase64());
    if (params->value(QStringLiteral("Signature")) != expected)
        return broken(QStringLiteral("signature mismatch"));

    const QMap<QString, QString> fixed = {{QStringLiteral("AccessKeyId"), accessKeyId},
                                          {QStringLiteral("Action"), QStringLiteral("SendSms")},
                                          {QStringLiteral("Format"), QStringLiteral("JSON")},
                                          {QStringLiteral("RegionId"), QStringLiteral("cn-hangzhou")},
                                          {QStringLiteral("SignatureMethod"), QStringLiteral("HMAC-SHA1")},
                                          {QStringLiteral("SignatureVersion"), QStringLiteral("1.0")},
                                          {QStringLiteral("Version"), QStringLiteral("2017-05-25")}};
    for (auto it = fixed.cbegin(); it != fixed.cend(); ++it) {
        if (params->value(it.key()) != it.value())
            return broken(it.key() + QStringLiteral(" is ") + params->value(it.key()));
    }
    // 16 bytes are 128 bits, which at 6 bits a character take 22 characters without padding.
    static const QRegularExpression nonce(QStringLiteral("^[A-Za-z0-9_-]{22}$"));
    if (!nonce.match(params->value(QStringLiteral("SignatureNonce"))).hasMatch())
        return broken(QStringLiteral("SignatureNonce is not 16 bytes of Base64url"));
    static const QRegularExpression stamp(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
    const QString timestamp = params->value(QStringLiteral("Timestamp"));
    if (!stamp.match(timestamp).hasMatch())
        return broken(QStringLiteral("Timestamp format: ") + timestamp);
    // The quoted 'Z' is matched as a plain letter, so the parsed time counts as local. setTimeSpec
    // then marks the same clock reading as UTC without shifting it; otherwise the age below would
    // be off by the zone offset.
    QDateTime when = QDateTime::fromString(timestamp, QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
    when.setTimeSpec(Qt::UTC);
    // Up to ten minutes of difference is accepted in either direction.
    if (qAbs(when.secsTo(QDateTime::currentDateTimeUtc())) > 600)
        return broken(QStringLiteral("Timestamp is not the current UTC time: ") + timestamp);
    const QJsonDocument param = QJsonDocument::fromJson(params->value(QStringLiteral("TemplateParam")).toUtf8());
    static const QRegularExpression sixDigits(QStringLiteral("^\\d{6}$"));
    // The code must be a JSON string: toString() gives an empty string for a number, which the
    // pattern refuses.
    if (!param.isObject() || param.object().size() != 1 ||
        !sixDigits.match(param.object().value(QStringLiteral("code")).toString()).hasMatch())
        return broken(QStringLiteral("TemplateParam: ") + params->value(QStringLiteral("TemplateParam")));
    if (params->value(QStringLiteral("PhoneNumbers")).isEmpty())
        return broken(QStringLiteral("no PhoneNumbers"));
    return true;
}

QString SmsProviderStub::Received::code() const
{
    // Gives an empty string when TemplateParam is missing, is not JSON or has no string "code".
    return QJsonDocument::fromJson(params.value(QStringLiteral("TemplateParam")).toUtf8())
        .object()
        .value(QStringLiteral("code"))
        .toString();
}

SmsProviderStub::SmsProviderStub(QString accessKeyId, QString accessKeySecret)
    : accessKeyId_(std::move(accessKeyId)), accessKeySecret_(std::move(accessKeySecret))
{
}

SmsProviderStub::~SmsProviderStub()
{
    if (!thread_)
        return;
    // Deferred deletes are run as the thread finishes, which also drops the connections left hanging.
    server_->deleteLater();
    // The thread must have ended before it is deleted, as destroying a running QThread aborts the
    // program.
    thread_->quit();
    thread_->wait();
    delete thread_;
}

QString SmsProviderStub::endpoint() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

bool SmsProviderStub::start(QString* err)
{
    ensureCoreApplication();
    thread_ = new QThread;
    thread_->start();
    server_ = new QTcpServer;
    // A socket object has to be used from the thread it lives in, so the server is moved first and
    // listen() is then invoked over there. The blocking call also keeps the captured references to
    // this function's locals valid and has port_ set before start() returns.
    server_->moveToThread(thread_);
    bool listening = false;
    QMetaObject::invokeMethod(
        server_,
        [this, &listening, err]() {
            listening = server_->listen(QHostAddress::LocalHost, 0);
            if (!listening) {
                *err = server_->errorString();
                return;
            }
            port_ = server_->serverPort();
            QObject::connect(server_, &QTcpServer::newConnection, server_, [this]() {
                // One signal may stand for several waiting connections, so the queue is emptied
                // each time.
                while (QTcpSocket* socket = server_->nextPendingConnection()) {
                    // Buffer and flag belong to one connection: the readyRead handler holds them,
                    // and they go when the socket is deleted.
                    auto buffer = std::make_shared<QByteArray>();
                    auto done = std::make_shared<bool>(false);
                    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, done]() {
                        buffer->append(socket->readAll());
                        // A request can arrive in pieces, so nothing happens until the blank line
                        // that ends the headers. The flag keeps later bytes from being handled as
                        // a second request.
                        if (*done || !buffer->contains("\r\n\r\n"))
                            return;
                        *done = true;
                        const QByteArray line = buffer->left(buffer->indexOf("\r\n"));
                        // "GET /?a=b HTTP/1.1" gives the method and the target; value() yields an
                        // empty array for a part that is absent.
                        const QList<QByteArray> parts = line.split(' ');
                        QByteArray response;
                        bool answer = false;
                        handle(parts.value(0), parts.value(1), &response, &answer);
                        // Without an answer the socket stays open and silent, so the client runs
                        // into its own time-out.
                        if (answer) {
                            socket->write(response);
                            // Closes only after the pending response bytes have been written.
                            socket->disconnectFromHost();
                        }
                    });
                }
            });
        },
        Qt::BlockingQueuedConnection);
    return listening;
}

void SmsProviderStub::handle(const QByteArray& method, const QByteArray& target, QByteArray* response, bool* answer)
{
    // Runs on the server's thread. The request is checked before the lock is taken, so waiting
    // test threads are not held up by the signature work.
    Received r;
    r.method = method;
    r.target = target;
    if (method != "GET")
        r.failure = QStringLiteral("method ") + QString::fromLatin1(method);
    else
        checkSignedSmsRequest(target, accessKeyId_, accessKeySecret_, &r.params, &r.failure);

    QMutexLocker lock(&mutex_);
    // Recorded whatever the outcome, so refused and unanswered requests count too. Appending first
    // makes the first request id "stub-1".
    received_.append(r);
    arrived_.wakeAll();
    *answer = mode_ != Mode::NoAnswer;
    const QByteArray requestId = "stub-" + QByteArray::number(received_.size());
    // A request that failed the check gets this refusal in place of the mode's reply; in NoAnswer
    // mode it is built but not sent.
    if (!r.failure.isEmpty()) {
        *response = httpResponse(200, "OK", "application/json",
                                 providerAnswer(QStringLiteral("SignatureDoesNotMatch"), r.failure, requestId));
        return;
    }
    switch (mode_) {
    case Mode::Accept:
        *response = httpResponse(200, "OK", "application/json",
                                 "{\"Code\":\"OK\",\"Message\":\"OK\",\"BizId\":\"1\",\"RequestId\":\"" + requestId +
                                     "\"}");
        break;
    // The refusal is in the body's Code, while the HTTP status stays 200.
    case Mode::Reject:
        *response = httpResponse(200, "OK", "application/json",
                                 providerAnswer(rejectCode_, QStringLiteral("refused"), requestId));
        break;
    case Mode::NotJson:
        *response = httpResponse(200, "OK", "text/html", "<html><body>gateway busy</body></html>");
        break;
    case Mode::HttpError:
        *response = httpResponse(503, "Service Unavailable", "application/json",
                                 "{\"Code\":\"ServiceUnavailable\",\"RequestId\":\"" + requestId + "\"}");
        break;
    case Mode::NoAnswer:
        break;
    }
}

void SmsProviderStub::setMode(Mode mode, const QString& rejectCode)
{
    // Mode and reject code change together under the lock, so handle() cannot pair a new mode with
    // an old code.
    QMutexLocker lock(&mutex_);
    mode_ = mode;
    rejectCode_ = rejectCode;
}

QList<SmsProviderStub::Received> SmsProviderStub::received() const
{
    QMutexLocker lock(&mutex_);
    return received_;
}

int SmsProviderStub::receivedCount() const
{
    QMutexLocker lock(&mutex_);
    return int(received_.size());
}

bool SmsProviderStub::waitForRequests(int n, int timeoutMs) const
{
    // One deadline covers all the waits, so requests that arrive short of n do not extend the
    // time-out.
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker lock(&mutex_);
    while (received_.size() < n) {
        // wait() gives up the mutex while it sleeps, which lets handle() append. After a time-out
        // the count is read once more, in case the last request came just then.
        if (!arrived_.wait(&mutex_, deadline))
            return received_.size() >= n;
    }
    return true;
}

}  // namespace zulvas_test

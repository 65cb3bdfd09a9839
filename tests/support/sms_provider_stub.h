// A loopback stand-in for the cloud SMS provider: a small HTTP server on a thread of its own that checks every
// "SendSms" GET exactly as the provider's RPC signature scheme asks (the thirteen parameters in order, the
// HMAC-SHA1 signature keyed "<secret>&", strict percent-encoding) and answers success, a provider error, a non-JSON
// body, an HTTP error or nothing at all, as the test asks.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QWaitCondition>

#include <memory>

QT_BEGIN_NAMESPACE
class QThread;
class QTcpServer;
QT_END_NAMESPACE

namespace zulvas_test {

// Creates the process's QCoreApplication when there is none (network replies and event loops need one).
void ensureCoreApplication();

// RFC 3986 percent-encoding with only the unreserved characters left plain, written independently of the
// server's encoder so that the two can check each other.
QString providerPercentEncode(const QString& text);

// Checks one raw request target ("/path?query") against the signing rules. True when valid; otherwise false with
// the first broken rule in *failure. *params receives the decoded parameters (Signature included) either way.
bool checkSignedSmsRequest(const QByteArray& target, const QString& accessKeyId, const QString& accessKeySecret,
                           QMap<QString, QString>* params, QString* failure);

class SmsProviderStub {
public:
    enum class Mode {
        Accept,       // 200 {"Code":"OK"}
        Reject,       // 200 {"Code": rejectCode}
        NotJson,      // 200 with an HTML body
        HttpError,    // 503 with a JSON body
        NoAnswer,     // reads the request and never answers
    };

    struct Received {
        QByteArray method;
        QByteArray target;                // the request target as it came over the wire
        QMap<QString, QString> params;    // decoded
        QString failure;                  // empty when the request followed every signing rule
        QString code() const;             // the "code" member of TemplateParam
    };

    SmsProviderStub(QString accessKeyId, QString accessKeySecret);
    ~SmsProviderStub();
    SmsProviderStub(const SmsProviderStub&) = delete;
    SmsProviderStub& operator=(const SmsProviderStub&) = delete;

    // Listens on 127.0.0.1 at a free port.
    bool start(QString* err);
    quint16 port() const { return port_; }
    QString endpoint() const;  // "http://127.0.0.1:<port>"

    void setMode(Mode mode, const QString& rejectCode = QStringLiteral("isv.BUSINESS_LIMIT_CONTROL"));
    QList<Received> received() const;
    int receivedCount() const;
    // Waits until at least n requests arrived (true) or the wait gives up after `timeoutMs` (false).
    bool waitForRequests(int n, int timeoutMs = 20000) const;

private:
    void handle(const QByteArray& method, const QByteArray& target, QByteArray* response, bool* answer);

    QString accessKeyId_;
    QString accessKeySecret_;
    quint16 port_ = 0;
    QThread* thread_ = nullptr;
    QTcpServer* server_ = nullptr;

    mutable QMutex mutex_;
    mutable QWaitCondition arrived_;
    Mode mode_ = Mode::Accept;
    QString rejectCode_;
    QList<Received> received_;
};

}  // namespace zulvas_test

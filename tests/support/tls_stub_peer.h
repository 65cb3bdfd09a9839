// A peer node over mutual TLS for the tests of the roads that call one (transfers, pulls, the node channel, the
// target directory, supervision): it presents a certificate of a TestPki, asks for the caller's, keeps every
// complete HTTP/1.1 request it receives and answers each with what `respond` gives. It runs on the thread that
// starts it, or on a thread of its own for callers that block while they wait for the answer.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace zulvas_test
{

class TestPki;

struct StubRequest {
    QByteArray method;
    QByteArray path;
    QByteArray head;  // the request line and the header lines, without the blank line
    QByteArray body;
};

// What the stub writes back. An empty `raw` writes nothing (a peer that holds the request unanswered).
struct StubReply {
    QByteArray raw;
    // When set, only that many bytes of `raw` go out before the connection is closed.
    qsizetype cutAfter = -1;
    // When set, the answer goes out in pieces of this many bytes, one per turn of the event loop.
    qsizetype pieceBytes = 0;
    // With cutAfter: the connection stays open, silent, this long before it is closed (a peer that froze).
    int closeAfterMs = 0;
};

// A whole HTTP/1.1 answer: the status line ("200 OK"), the extra header lines (each ending in "\r\n"), a
// Content-Length (the body's own, or `declaredLength` to announce another), the body.
QByteArray httpReply(const QByteArray& statusLine, const QByteArray& body,
                     const QByteArray& contentType = QByteArrayLiteral("application/json"),
                     const QByteArray& extraHeaders = {}, qsizetype declaredLength = -1);

class TlsStubPeer
{
  public:
    enum class Thread { Caller, Own };

    explicit TlsStubPeer(Thread thread = Thread::Caller);
    ~TlsStubPeer();
    TlsStubPeer(const TlsStubPeer&) = delete;
    TlsStubPeer& operator=(const TlsStubPeer&) = delete;

    // Listens on 127.0.0.1 with the certificate and key `certName` of `pki`, trusting its root "ca" and asking
    // every caller for a certificate. Set `respond` first: it runs on the stub's thread. Without it every request
    // is answered 404.
    bool start(const TestPki& pki, const QString& certName);
    quint16 port() const;

    // The requests so far, in order.
    QList<StubRequest> requests() const;
    // TLS connections accepted so far, and the bytes read from all of them.
    int connections() const;
    qint64 bytesReceived() const;

    std::function<StubReply(const StubRequest&)> respond;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A peer that answers every request with one status line and JSON body (or, with `hold`, not at all) and keeps the
// JSON bodies it received.
class JsonStubPeer : public TlsStubPeer
{
  public:
    JsonStubPeer();

    QByteArray statusLine = "200 OK";
    QByteArray reply;
    bool hold = false;
    QList<QJsonObject> bodies;
};

}  // namespace zulvas_test

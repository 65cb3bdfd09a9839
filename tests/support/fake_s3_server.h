// A small S3-compatible store over TLS on loopback, in the test's own thread, for what the npm server lacks:
// multipart listing and abort, "NoSuchUpload", 412 on If-None-Match, a store that ignores Range, wrong
// Content-Range answers, redirects, stalls, oversize answers, and capture of every request as it arrived.
//
// It serves while the test's thread runs an event loop, which the S3 client's own wait does. A handler can answer
// a request itself or hand it to the built-in store (store()).
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>

#include <functional>
#include <memory>

class QSslServer;
class QSslSocket;

namespace zulvas_test
{

struct FakeS3Request {
    QByteArray method;
    QByteArray path;                                  // percent-encoded, as sent
    QByteArray query;                                 // as sent, without "?"
    QList<QPair<QByteArray, QByteArray>> rawHeaders;  // names lower-cased, in arrival order
    QByteArray body;

    QByteArray header(const QByteArray& lowerName) const;
    QByteArray queryValue(const QByteArray& name, bool* present = nullptr) const;
};

struct FakeS3Reply {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    bool stall = false;          // never answer
    int dribbleChunks = 0;       // > 0: send the body in this many pieces
    int dribbleEveryMs = 0;      // pause between pieces
    qint64 declaredLength = -1;  // Content-Length to announce; -1: the body's size

    static FakeS3Reply error(int status, const QByteArray& code);
};

struct FakeS3Object {
    QByteArray data;
    QMap<QByteArray, QByteArray> meta;  // x-amz-meta-* headers
    QByteArray etag;                    // computed at the first read; replace the object to change its data
};

class FakeS3Server : public QObject
{
  public:
    FakeS3Server();
    ~FakeS3Server() override;

    // Listens on 127.0.0.1 with the given certificate chain and key (PEM).
    bool start(const QByteArray& certPem, const QByteArray& keyPem, QString* err);
    quint16 port() const;

    // Answers every request; unset: the built-in store.
    std::function<FakeS3Reply(const FakeS3Request&)> handler;
    // The built-in store's answer (path-style, one bucket named in the path).
    FakeS3Reply store(const FakeS3Request& request);
    bool ignoreRange = false;  // the store answers a ranged GET with 200 and the whole object

    QList<FakeS3Request> requests;
    int handshakes = 0;
    QMap<QString, FakeS3Object> objects;  // by decoded key (without the bucket)
    struct Upload {
        QString key;
        QMap<QByteArray, QByteArray> meta;
        QMap<int, QByteArray> parts;
    };
    QMap<QString, Upload> uploads;  // by upload id

  private:
    void onConnection();
    void onData(QSslSocket* socket);
    void answer(QSslSocket* socket, const FakeS3Reply& reply);

    std::unique_ptr<QSslServer> server_;
    QMap<QSslSocket*, QByteArray> pending_;
    int nextUpload_ = 1;
};

}  // namespace zulvas_test

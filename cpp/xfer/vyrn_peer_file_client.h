// A small HTTP/1.1 client over mutual TLS for the bulk downloads of a peer's file channel (chunk pulls), built on
// OpenSSL directly: the body goes from the TLS record straight to its consumer, with no thread hand-off and no
// copy in between. The node channel decides everything about trust: the request is prepared by it, the context is
// its outbound one, and the peer's identity is judged by its verifyPeerChain before a request is written and again
// once the answer was read. The peer's chain is verified against the authorities and the expected name, as for
// any other node call.
//
// One GET at a time per connection; a connection that answered in full and may stay open is kept in a pool (one per
// key) for the next request. Every wait is bounded by the caller's deadline; sockets never raise SIGPIPE.
#pragma once

#include "core/vyrn_config.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class VyrnNodeChannel;
class VyrnPeerConnection;

// When a download gives up for lack of progress: either a fixed time from the start, or a time without any byte
// received (restarted by each one), under an overall cap.
class VyrnDownloadDeadline
{
  public:
    // Whole: fixedMs from now. Silence: silenceMs after the last byte, never beyond capMs from now.
    static VyrnDownloadDeadline fixed(qint64 fixedMs);
    static VyrnDownloadDeadline silence(qint64 silenceMs, qint64 capMs);

    // Milliseconds left (0 when passed).
    qint64 remainingMs() const;
    // A byte arrived.
    void progressed();

  private:
    QElapsedTimer clock;
    qint64 limitMs = 0;    // from the start
    qint64 silenceMs = 0;  // 0: no silence rule
    qint64 lastProgressMs = 0;
};

// Connections kept between downloads, one per key (peer, file base, pin); owned by the transfer worker.
class VyrnPeerConnectionPool
{
  public:
    VyrnPeerConnectionPool();
    ~VyrnPeerConnectionPool();
    VyrnPeerConnectionPool(const VyrnPeerConnectionPool&) = delete;
    VyrnPeerConnectionPool& operator=(const VyrnPeerConnectionPool&) = delete;

    std::unique_ptr<VyrnPeerConnection> take(const QString& key);
    void put(const QString& key, std::unique_ptr<VyrnPeerConnection> connection);
    // Kept connections, and connections opened over the pool's lifetime (a handshake each).
    int size() const;
    int opened() const
    {
        return openedCount;
    }
    void countOpened()
    {
        ++openedCount;
    }

  private:
    QHash<QString, VyrnPeerConnection*> kept;
    int openedCount = 0;
};

// One GET and the reading of its answer. Outcome codes: "" (answer read in full), "timeout", "network" (no answer:
// refused, unreachable, handshake failed, closed before a status line), "broken" (the answer stopped short), and
// the identity codes of the node channel.
class VyrnPeerFileGet
{
  public:
    // pool may be null: the connection is then closed afterwards.
    VyrnPeerFileGet(const VyrnNodeChannel& channel, const PeerNodeConfig& peer, VyrnPeerConnectionPool* pool);
    ~VyrnPeerFileGet();

    // Connects (or takes the kept connection), checks the peer, sends the request and reads the status line and
    // headers. False with the outcome code in *err.
    bool start(const QUrl& url, const QList<std::pair<QByteArray, QByteArray>>& headers, VyrnDownloadDeadline* deadline,
               QString* err);

    int status() const
    {
        return statusCode;
    }
    QByteArray header(const QByteArray& lowerName) const;

    // The next bytes of the body, at most `max` of them, valid until the next call: 1 with *data and *size set,
    // 0 at the end of the body, -1 with *err set ("broken", "timeout").
    int read(qint64 max, const char** data, qint64* size, VyrnDownloadDeadline* deadline, QString* err);

    // After the body (or a failure): the peer's identity judged again (the lists are read anew); empty when no
    // certificate was ever seen. On success with the whole body read, the connection goes back to the pool, with
    // the request for nextUrl (same headers) already sent on it when one is given: a later start() for exactly
    // that request reads its answer, any other start() closes the connection.
    bool finish(bool bodyComplete, QString* err, const QUrl& nextUrl = QUrl());

    // Whether a peer certificate was seen on this request's connection.
    bool sawPeer() const;

  private:
    bool openFresh(const QUrl& url, VyrnDownloadDeadline* deadline, QString* err);
    bool exchange(const QByteArray& request, bool sent, VyrnDownloadDeadline* deadline, bool* nothingBack,
                  QString* err);
    static QByteArray requestBytes(const QUrl& url, const QList<std::pair<QByteArray, QByteArray>>& headers);

    const VyrnNodeChannel& channel;
    PeerNodeConfig peer;
    VyrnPeerConnectionPool* pool;
    QString poolKey;
    QList<std::pair<QByteArray, QByteArray>> requestHeaders;
    std::unique_ptr<VyrnPeerConnection> connection;
    int statusCode = 0;
    QList<std::pair<QByteArray, QByteArray>> responseHeaders;
    // The body's framing.
    enum class Framing { Length, Chunked, UntilClose } framing = Framing::UntilClose;
    qint64 left = 0;  // Length: bytes of the body still to come; Chunked: of the current chunk
    bool chunkedDone = false;
    bool keepAlive = false;
    bool bodyEnded = false;
};

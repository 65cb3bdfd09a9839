// A real nginx playing a node's front proxy for peer traffic, from deploy/nginx/zulvas-node.conf.template: a
// mutual-TLS listener that verifies peer client certificates against the authority, forwards subject (RFC 2253),
// verdict, SHA-1 fingerprint and the escaped certificate, and proxies to the server's node listener (127.0.0.2 at
// the server port) from 127.0.0.1 with the node's own certificate. `location = /_bench_node_ping` answers 204
// itself (a reference for benchmarks). Chunk pulls can be served by nginx itself (serveChunks).
// Runs in the foreground as a child process with a private prefix; stopped with the object.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace zulvas_test {

class NodeFrontProxy {
public:
    NodeFrontProxy();
    ~NodeFrontProxy();
    NodeFrontProxy(const NodeFrontProxy&) = delete;
    NodeFrontProxy& operator=(const NodeFrontProxy&) = delete;

    // The nginx binary, or empty when none is installed.
    static QString binary();

    // Starts nginx on a free loopback port (or on listenPort when given) in front of 127.0.0.2:serverPort; false with
    // error() set on failure.
    bool start(quint16 serverPort, const QString& caPath, const QString& certPath, const QString& keyPath,
               quint16 listenPort = 0);
    // Before start: peers' chunk pulls are answered by nginx itself from dataRoot, at the path the server's
    // node-transfer sub-request grants, at most `limitRate` (nginx's notation, "3m"; empty: unlimited).
    void serveChunks(const QString& dataRoot, const QString& limitRate = QString())
    {
        chunkRoot_ = dataRoot;
        limitRate_ = limitRate;
    }
    // One line per served chunk: connection number, requests on it so far, TLS session reused ("r" or "."),
    // status and body bytes.
    QByteArray chunkLog() const;
    quint16 port() const { return port_; }
    const QString& error() const { return error_; }

private:
  // deploy/nginx/zulvas-node.conf.template rendered for this front.
  QString site(quint16 serverPort, const QString& caPath, const QString& certPath, const QString& keyPath) const;

  QTemporaryDir prefix_;
  std::unique_ptr<QProcess> process_;
  quint16 port_ = 0;
  QString error_;
  QString chunkRoot_;
  QString limitRate_;
};

}  // namespace zulvas_test

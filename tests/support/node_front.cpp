#include "support/node_front.h"

#include "support/server_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>

#include <signal.h>
#include <unistd.h>

namespace zulvas_test {

NodeFrontProxy::NodeFrontProxy() = default;

NodeFrontProxy::~NodeFrontProxy()
{
    if (process_ && process_->state() != QProcess::NotRunning) {
        ::kill(pid_t(process_->processId()), SIGQUIT);  // graceful stop of this nginx's own master
        if (!process_->waitForFinished(10000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
}

QString NodeFrontProxy::binary()
{
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
        if (QFileInfo(QString::fromLatin1(candidate)).isExecutable())
            return QString::fromLatin1(candidate);
    }
    return {};
}

QString NodeFrontProxy::chunkLocations(const QString& certPath, const QString& keyPath) const
{
    if (chunkRoot_.isEmpty())
        return {};
    // The sub-request carries what nginx knows of the peer and of the original request; the client's own
    // headers (the admission marker among them) go along as well.
    return QStringLiteral("    location = /_zulvas/auth/node-transfer {\n"
                          "      internal;\n"
                          "      proxy_http_version 1.1;\n"
                          "      proxy_set_header Connection \"\";\n"
                          "      proxy_pass_request_body off;\n"
                          "      proxy_set_header Content-Length \"\";\n"
                          "      proxy_set_header X-Original-URI $request_uri;\n"
                          "      proxy_set_header X-Original-Method $request_method;\n"
                          "      proxy_set_header X-Vyr-Auth-Transport nginx-auth-request;\n"
                          "      proxy_set_header X-Vyr-Rate-Limit-Owner-Pid $pid;\n"
                          "      proxy_set_header X-Vyr-Node-Client-Subject $ssl_client_s_dn;\n"
                          "      proxy_set_header X-Vyr-Node-Client-Verify $ssl_client_verify;\n"
                          "      proxy_set_header X-Vyr-Node-Client-Fingerprint $ssl_client_fingerprint;\n"
                          "      proxy_set_header X-Vyr-Node-Client-Certificate $ssl_client_escaped_cert;\n"
                          "      proxy_pass https://node_backend/internal/nginx/v1/auth/node-transfer;\n"
                          "      proxy_bind 127.0.0.1;\n"
                          "      proxy_ssl_certificate %2;\n"
                          "      proxy_ssl_certificate_key %3;\n"
                          "      proxy_ssl_session_reuse on;\n"
                          "    }\n"
                          "    location ^~ /file-channel/v1/node-transfer/ {\n"
                          "      auth_request /_zulvas/auth/node-transfer;\n"
                          "      auth_request_set $zulvas_xfer_rel $upstream_http_x_vyr_xfer_rel;\n"
                          "      root %1;\n"
                          "      try_files $zulvas_xfer_rel =404;\n"
                          "      access_log %5/logs/chunks.log zulvas_chunks;\n"
                          "%4"
                          "    }\n")
        .arg(chunkRoot_, certPath, keyPath,
             limitRate_.isEmpty() ? QString() : QStringLiteral("      limit_rate %1;\n").arg(limitRate_),
             prefix_.path());
}

QByteArray NodeFrontProxy::chunkLog() const
{
    QFile log(prefix_.path() + QStringLiteral("/logs/chunks.log"));
    return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
}

bool NodeFrontProxy::start(quint16 serverPort, const QString& caPath, const QString& certPath, const QString& keyPath,
                           quint16 listenPort)
{
    const QString nginx = binary();
    if (nginx.isEmpty()) {
        error_ = QStringLiteral("nginx is not installed");
        return false;
    }
    if (!prefix_.isValid()) {
        error_ = QStringLiteral("no prefix directory");
        return false;
    }
    port_ = listenPort ? listenPort : pickFreePort();
    const QString p = prefix_.path();
    QDir().mkpath(p + QStringLiteral("/logs"));
    QDir().mkpath(p + QStringLiteral("/tmp"));
    // Workers run as the caller when it is not root; as root they must be told, or they become "nobody".
    const QString user = ::geteuid() == 0 ? QStringLiteral("user root root;\n") : QString();
    const QString conf =
        user + QStringLiteral("daemon off;\n"
                              "worker_processes 1;\n"
                              "pid %1/nginx.pid;\n"
                              "error_log %1/logs/error.log warn;\n"
                              "events { worker_connections 256; }\n"
                              "http {\n"
                              "  access_log off;\n"
                              "  log_format zulvas_chunks '$connection $connection_requests $ssl_session_reused "
                              "$status $body_bytes_sent';\n"
                              "  client_body_temp_path %1/tmp/body;\n"
                              "  proxy_temp_path %1/tmp/proxy;\n"
                              "  fastcgi_temp_path %1/tmp/fastcgi;\n"
                              "  uwsgi_temp_path %1/tmp/uwsgi;\n"
                              "  scgi_temp_path %1/tmp/scgi;\n"
                              "  upstream node_backend { server 127.0.0.2:%3; keepalive 8; }\n"
                              "  server {\n"
                              "    listen 127.0.0.1:%2 ssl;\n"
                              "    ssl_certificate %5;\n"
                              "    ssl_certificate_key %6;\n"
                              "    ssl_verify_client on;\n"
                              "    ssl_verify_depth 3;\n"
                              "    ssl_client_certificate %4;\n"
                              "    keepalive_requests 100000;\n"
                              "    location = /_bench_node_ping { return 204; }\n"
                              "%7"
                              "    location / {\n"
                              "      proxy_http_version 1.1;\n"
                              "      proxy_set_header Connection \"\";\n"
                              "      proxy_set_header Host $host;\n"
                              "      proxy_set_header X-Vyr-Node-Client-Subject $ssl_client_s_dn;\n"
                              "      proxy_set_header X-Vyr-Node-Client-Verify $ssl_client_verify;\n"
                              "      proxy_set_header X-Vyr-Node-Client-Fingerprint $ssl_client_fingerprint;\n"
                              "      proxy_set_header X-Vyr-Node-Client-Certificate $ssl_client_escaped_cert;\n"
                              "      proxy_pass https://node_backend;\n"
                              "      proxy_bind 127.0.0.1;\n"
                              "      proxy_ssl_certificate %5;\n"
                              "      proxy_ssl_certificate_key %6;\n"
                              "      proxy_ssl_session_reuse on;\n"
                              "    }\n"
                              "  }\n"
                              "}\n")
                   .arg(p)
                   .arg(port_)
                   .arg(serverPort)
                   .arg(caPath, certPath, keyPath, chunkLocations(certPath, keyPath));
    QFile file(p + QStringLiteral("/nginx.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(conf.toUtf8()) < 0) {
        error_ = QStringLiteral("cannot write nginx.conf");
        return false;
    }
    file.close();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->start(nginx, {QStringLiteral("-p"), p, QStringLiteral("-c"), p + QStringLiteral("/nginx.conf"),
                            QStringLiteral("-e"), p + QStringLiteral("/logs/error.log")});
    if (!process_->waitForStarted(10000)) {
        error_ = QStringLiteral("nginx did not start");
        return false;
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 20000) {
        if (process_->state() == QProcess::NotRunning) {
            QFile log(p + QStringLiteral("/logs/error.log"));
            log.open(QIODevice::ReadOnly);
            error_ = QStringLiteral("nginx ended: ") + QString::fromLocal8Bit(process_->readAll() + log.readAll());
            return false;
        }
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port_);
        if (socket.waitForConnected(200))
            return true;
        process_->waitForFinished(100);
    }
    error_ = QStringLiteral("nginx did not listen");
    return false;
}

}  // namespace zulvas_test

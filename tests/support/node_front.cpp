#include "support/node_front.h"

#include "support/nginx_process.h"
#include "support/server_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTcpSocket>

#include <signal.h>
#include <unistd.h>

namespace zulvas_test {

NodeFrontProxy::NodeFrontProxy() = default;

NodeFrontProxy::~NodeFrontProxy()
{
    // Without a running process the pid would be 0, and signalling pid 0 reaches the test's own
    // process group. nginx is ended here, before the members, its prefix among them, are
    // destroyed.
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
    // Only these fixed places are tried, not PATH, and the file must be executable by the caller.
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
        if (QFileInfo(QString::fromLatin1(candidate)).isExecutable())
            return QString::fromLatin1(candidate);
    }
    return {};
}

QString NodeFrontProxy::site(quint16 serverPort, const QString& caPath, const QString& certPath,
                             const QString& keyPath) const
{
    QMap<QString, QString> values{{QStringLiteral("NODE_LISTEN"), QStringLiteral("127.0.0.1:%1").arg(port_)},
                                  {QStringLiteral("NODE_SERVER"), QStringLiteral("127.0.0.2:%1").arg(serverPort)},
                                  {QStringLiteral("NODE_CERTIFICATE"), certPath},
                                  {QStringLiteral("NODE_CERTIFICATE_KEY"), keyPath},
                                  {QStringLiteral("NODE_CLIENT_CA"), caPath}};
    QStringList sections{QStringLiteral("BENCH_PING")};
    // Without a chunk root both chunk sections are dropped, and a rate limit has no effect either,
    // because it is looked at only in here.
    if (!chunkRoot_.isEmpty()) {
        sections << QStringLiteral("PEER_CHUNKS") << QStringLiteral("CHUNK_LOG");
        values.insert(QStringLiteral("DATA_ROOT"), chunkRoot_);
        // An absolute path under the prefix, the same one chunkLog() reads back.
        values.insert(QStringLiteral("CHUNK_LOG"), prefix_.path() + QStringLiteral("/logs/chunks.log"));
        if (!limitRate_.isEmpty()) {
            sections << QStringLiteral("CHUNK_RATE");
            values.insert(QStringLiteral("CHUNK_RATE"), limitRate_);
        }
    }
    // A rendering failure does not stop start() directly. The text returned then holds a directive
    // nginx refuses, so nginx exits and start() reports its output.
    return renderNginxTemplateFile(QStringLiteral("zulvas-node.conf.template"), values, sections);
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
    // Must be set before site() is called further down, which writes it into the listen address. A
    // listenPort of 0 asks for a free port; any other value is used as given.
    port_ = listenPort ? listenPort : pickFreePort();
    const QString p = prefix_.path();
    // nginx makes the last level of its temporary paths, such as tmp/body, but needs logs and tmp
    // to be there already.
    QDir().mkpath(p + QStringLiteral("/logs"));
    QDir().mkpath(p + QStringLiteral("/tmp"));
    // Workers run as the caller when it is not root; as root they must be told, or they become "nobody".
    const QString user = ::geteuid() == 0 ? QStringLiteral("user root root;\n") : QString();
    const QString conf = user +
                         QStringLiteral("daemon off;\n"
                                        "worker_processes 1;\n"
                                        "pid %1/nginx.pid;\n"
                                        "error_log %1/logs/error.log warn;\n"
                                        "events { worker_connections 256; }\n"
                                        "http {\n"
                                        "  access_log off;\n"
                                        "  client_body_temp_path %1/tmp/body;\n"
                                        "  proxy_temp_path %1/tmp/proxy;\n"
                                        "  fastcgi_temp_path %1/tmp/fastcgi;\n"
                                        "  uwsgi_temp_path %1/tmp/uwsgi;\n"
                                        "  scgi_temp_path %1/tmp/scgi;\n")
                             .arg(p) +
                         site(serverPort, caPath, certPath, keyPath) + QStringLiteral("}\n");
    QFile file(p + QStringLiteral("/nginx.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(conf.toUtf8()) < 0) {
        error_ = QStringLiteral("cannot write nginx.conf");
        return false;
    }
    // The content has to reach the disk before nginx opens the file by its path.
    file.close();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    // The -e option names the log for messages written before the configuration has been read, so
    // early errors land in the same file that the failure branch below reads.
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
            // Joins what nginx printed with what it logged, since the reason for an early exit can
            // be in either.
            error_ = QStringLiteral("nginx ended: ") + QString::fromLocal8Bit(process_->readAll() + log.readAll());
            return false;
        }
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port_);
        if (socket.waitForConnected(200))
            return true;
        // Acts as the pause between probes and lets QProcess notice an exit without an event loop,
        // so the state check of the next round sees it.
        process_->waitForFinished(100);
    }
    error_ = QStringLiteral("nginx did not listen");
    return false;
}

}  // namespace zulvas_test

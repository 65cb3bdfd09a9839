// An nginx front for the throughput benchmarks: "/static/" serves a directory itself (the reference a byte route is
// measured against) and every other path is proxied to the server under test. nginx comes from
// ZULVAS_BENCH_NGINX or PATH (also /usr/sbin); without it the benchmark prints only its direct figures.
#pragma once

#include "bench_http_client.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QThread>

#include <unistd.h>

namespace benchhttp
{

class NginxFront
{
  public:
    ~NginxFront()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.terminate();
            process_.waitForFinished(5000);
        }
    }

    // Starts nginx with its prefix under `workDir`, serving `staticDir` at "/static/" and proxying the rest to
    // `upstreamPort`. False (with a line printed) when nginx is missing or did not come up.
    bool start(const QString& workDir, const QString& staticDir, quint16 upstreamPort)
    {
        QString nginx = qEnvironmentVariable("ZULVAS_BENCH_NGINX");
        if (nginx.isEmpty())
            nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"),
                                                   {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
        if (nginx.isEmpty())
            nginx = QStandardPaths::findExecutable(QStringLiteral("nginx"));
        if (nginx.isEmpty()) {
            std::printf("nginx not found: only the direct figures\n");
            return false;
        }
        const QString prefix = workDir + QStringLiteral("/nginx");
        QDir().mkpath(prefix + QStringLiteral("/tmp"));
        port_ = freePort();
        const QString conf =
            QStringLiteral(
                "daemon off;\nworker_processes 2;\npid %1/nginx.pid;\nerror_log %1/error.log;\n%4"
                "events { worker_connections 256; }\n"
                "http {\n access_log off;\n sendfile on;\n tcp_nopush on;\n"
                " client_body_temp_path %1/tmp/body;\n proxy_temp_path %1/tmp/proxy;\n"
                " fastcgi_temp_path %1/tmp/fastcgi;\n uwsgi_temp_path %1/tmp/uwsgi;\n scgi_temp_path %1/tmp/scgi;\n"
                " server {\n  listen 127.0.0.1:%2;\n"
                "  location /static/ { alias %5/; }\n"
                "  location / {\n   proxy_pass http://127.0.0.1:%3;\n   proxy_http_version 1.1;\n"
                "   proxy_buffer_size 256k;\n   proxy_buffers 4 256k;\n   proxy_busy_buffers_size 256k;\n"
                "   proxy_set_header Connection \"\";\n  }\n }\n}\n")
                .arg(prefix)
                .arg(port_)
                .arg(upstreamPort)
                .arg(::geteuid() == 0 ? QStringLiteral("user root root;\n") : QString())
                .arg(staticDir);
        QFile confFile(prefix + QStringLiteral("/nginx.conf"));
        if (!confFile.open(QIODevice::WriteOnly) || confFile.write(conf.toUtf8()) < 0)
            return false;
        confFile.close();
        process_.start(nginx,
                       {QStringLiteral("-p"), prefix, QStringLiteral("-e"), prefix + QStringLiteral("/error.log"),
                        QStringLiteral("-c"), prefix + QStringLiteral("/nginx.conf")});
        QFile ping(staticDir + QStringLiteral("/ping.txt"));
        if (ping.open(QIODevice::WriteOnly))
            ping.write("ok");
        ping.close();
        for (int i = 0; i < 100; ++i) {
            QThread::msleep(50);
            if (fetch(port_, "/static/ping.txt", {}) == 2)
                return true;
        }
        std::printf("nginx did not start (%s)\n", qPrintable(nginx));
        return false;
    }

    quint16 port() const
    {
        return port_;
    }

  private:
    QProcess process_;
    quint16 port_ = 0;
};

}  // namespace benchhttp

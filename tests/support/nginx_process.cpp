#include "support/nginx_process.h"

#include "support/server_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace zulvas_test {

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// When the master runs as root its workers would run as "nobody" and could not write into the test's folders;
// they run as the test's own user instead (the server must be able to read what they store).
QString userDirective()
{
    if (::geteuid() != 0)
        return {};
    const passwd* user = ::getpwuid(::geteuid());
    const group* grp = ::getgrgid(::getegid());
    if (!user || !grp)
        return {};
    return QStringLiteral("user %1 %2;\n").arg(QString::fromLocal8Bit(user->pw_name),
                                              QString::fromLocal8Bit(grp->gr_name));
}

bool portAnswers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(200);
}

}  // namespace

QString nginxBinary()
{
    for (const QString& candidate : {QStringLiteral("/usr/sbin/nginx"), QStringLiteral("/usr/local/sbin/nginx")}) {
        if (QFile::exists(candidate))
            return candidate;
    }
    return QStandardPaths::findExecutable(QStringLiteral("nginx"));
}

NginxProcess::NginxProcess() : port_(pickFreePort())
{
    if (root_.isValid()) {
        QDir dir(root_.path());
        for (const char* sub : {"logs", "tmp/body", "tmp/proxy", "tmp/fastcgi", "tmp/uwsgi", "tmp/scgi"})
            dir.mkpath(QString::fromLatin1(sub));
    }
}

NginxProcess::~NginxProcess()
{
    stop();
}

bool NginxProcess::isValid() const
{
    return root_.isValid() && port_ != 0;
}

QString NginxProcess::prefix() const
{
    return root_.path();
}

quint16 NginxProcess::port() const
{
    return port_;
}

bool NginxProcess::start(const QString& httpBody, QString* err)
{
    const QString binary = nginxBinary();
    if (binary.isEmpty()) {
        *err = QStringLiteral("nginx is not installed");
        return false;
    }
    const QString p = root_.path();
    const QString conf =
        QStringLiteral("daemon off;\nmaster_process on;\nworker_processes 2;\n") + userDirective() +
        QStringLiteral("pid %1/nginx.pid;\nerror_log %1/logs/error.log info;\n"
                       "events { worker_connections 256; }\n"
                       "http {\n"
                       "    access_log %1/logs/access.log;\n"
                       "    client_body_temp_path %1/tmp/body 1 2;\n"
                       "    proxy_temp_path %1/tmp/proxy;\n"
                       "    fastcgi_temp_path %1/tmp/fastcgi;\n"
                       "    uwsgi_temp_path %1/tmp/uwsgi;\n"
                       "    scgi_temp_path %1/tmp/scgi;\n"
                       "    default_type application/octet-stream;\n"
                       "    sendfile on;\n")
            .arg(p) +
        httpBody + QStringLiteral("}\n");
    QFile file(p + QStringLiteral("/nginx.conf"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(conf.toUtf8()) < 0) {
        *err = QStringLiteral("cannot write nginx.conf");
        return false;
    }
    file.close();
    const QStringList args = {QStringLiteral("-p"), p + QLatin1Char('/'), QStringLiteral("-c"),
                              p + QStringLiteral("/nginx.conf")};

    QProcess check;
    check.start(binary, QStringList{QStringLiteral("-t")} + args);
    if (!check.waitForFinished(30000) || check.exitStatus() != QProcess::NormalExit || check.exitCode() != 0) {
        *err = QStringLiteral("nginx -t failed: ") + QString::fromUtf8(check.readAllStandardError());
        return false;
    }

    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->start(binary, args);
    if (!process_->waitForStarted(10000)) {
        *err = QStringLiteral("nginx did not start: ") + process_->errorString();
        process_.reset();
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    while (!portAnswers(port_)) {
        if (process_->state() == QProcess::NotRunning || waited.elapsed() > 15000) {
            *err = QStringLiteral("nginx did not listen: ") + QString::fromUtf8(process_->readAll()) +
                   QString::fromUtf8(errorLog());
            stop();
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

bool NginxProcess::stop(int timeoutMs)
{
    if (!process_)
        return true;
    bool clean = true;
    if (process_->state() != QProcess::NotRunning) {
        ::kill(pid_t(process_->processId()), SIGQUIT);
        if (!process_->waitForFinished(timeoutMs)) {
            clean = false;
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    process_.reset();
    return clean;
}

qint64 NginxProcess::masterPid() const
{
    return process_ && process_->state() != QProcess::NotRunning ? process_->processId() : 0;
}

QByteArray NginxProcess::errorLog() const
{
    return readAll(root_.path() + QStringLiteral("/logs/error.log"));
}

QByteArray NginxProcess::accessLog() const
{
    return readAll(root_.path() + QStringLiteral("/logs/access.log"));
}

QString zulvasFrontProxySite(const FrontProxySite& site)
{
    // Every location that passes to the server sets the headers the server trusts from the proxy itself, so a
    // client cannot supply them: the original request line, the body length, the transport marker, the worker
    // pid and the client address; and it blanks the node-certificate headers, which only the node front sets.
    const QString proxyToServer = QStringLiteral(
        "        proxy_http_version 1.1;\n"
        "        proxy_set_header Connection \"\";\n"
        "        proxy_set_header X-Real-IP $remote_addr;\n"
        "        proxy_set_header X-Forwarded-For \"\";\n"
        "        proxy_set_header X-Vyr-Node-Client-Verify \"\";\n"
        "        proxy_set_header X-Vyr-Node-Client-Subject \"\";\n"
        "        proxy_set_header X-Vyr-Node-Client-Fingerprint \"\";\n");
    const QString eventHeaders = QStringLiteral(
        "        proxy_method POST;\n"
        "        proxy_pass_request_body off;\n"
        "        proxy_set_header Content-Length \"\";\n"
        "        proxy_set_header X-Vyr-Request-Completion $request_completion;\n"
        "        proxy_set_header X-Vyr-Rate-Limit-Lease $zulvas_rate_lease;\n");
    // The completion marker of a paced transfer, for when its event does not reach the server. A request that ran
    // a post_action is logged with the configuration of the post_action's location, so the marker log belongs
    // there, not in the transfer's own location. Unpaced transfers (rate 0) hold no lease and leave no marker.
    // nginx writes a log whose path holds variables only when the location's root directory exists, hence the root.
    const QString completionMarker =
        QStringLiteral("        root %1;\n"
                       "        access_log logs/access.log;\n"
                       "        access_log %1/rate-transfer-completions/$zulvas_rate_lease.log zulvas_rate_done "
                       "if=$zulvas_rate_bps;\n")
            .arg(site.dataRoot);
    const QString eventUpstream = site.eventPort ? QStringLiteral("zulvas_events") : QStringLiteral("zulvas");
    // What the refusing sub-request answered, kept for the error bridge.
    const QString refusalVariables = QStringLiteral(
        "            auth_request_set $zulvas_refusal_status $upstream_http_x_vyr_status;\n"
        "            auth_request_set $zulvas_refusal_error $upstream_http_x_vyr_error;\n"
        "            auth_request_set $zulvas_retry_after $upstream_http_retry_after;\n"
        "            auth_request_set $zulvas_retry_after_ms $upstream_http_x_vyr_rate_limit_retry_after_ms;\n"
        "            auth_request_set $zulvas_rate_reason $upstream_http_x_vyr_rate_limit_reason;\n");

    QString s;
    s += QStringLiteral("    log_format zulvas_rate_done '$status $body_bytes_sent $limit_rate';\n");
    s += QStringLiteral("    upstream zulvas { server 127.0.0.1:%1; keepalive 8; }\n").arg(site.serverPort);
    if (site.eventPort)
        s += QStringLiteral("    upstream zulvas_events { server 127.0.0.1:%1; }\n").arg(site.eventPort);
    if (site.errorBridge) {
        // The JSON envelope reads the wait from the error text ("policy_rate_limited:<ms>").
        s += QStringLiteral("    map $zulvas_retry_after_ms $zulvas_wait_detail { \"\" \"\"; default "
                            "\":$zulvas_retry_after_ms\"; }\n");
    }
    s += QStringLiteral("    server {\n        listen 127.0.0.1:%1;\n        client_max_body_size 256m;\n")
             .arg(site.listenPort);

    // The auth sub-request: no body; what the proxy knows of the client's request in its own headers.
    s += QStringLiteral("        location = /_zulvas/auth/file-channel {\n            internal;\n") + proxyToServer +
         QStringLiteral("            proxy_pass http://zulvas/internal/nginx/v1/auth/file-channel;\n"
                        "            proxy_pass_request_body off;\n"
                        "            proxy_set_header Content-Length \"\";\n"
                        "            proxy_set_header X-Original-URI $request_uri;\n"
                        "            proxy_set_header X-Original-Method $request_method;\n"
                        "            proxy_set_header X-Vyr-Content-Length $content_length;\n"
                        "            proxy_set_header X-Vyr-Auth-Transport nginx-auth-request;\n"
                        "            proxy_set_header X-Vyr-Rate-Limit-Owner-Pid $pid;\n"
                        "        }\n");

    // Chunk uploads: a regular-expression location, so that alias takes the granted path whole (a prefix
    // location would append the rest of the URI to it).
    s += QStringLiteral(
             "        location ~ ^/file-channel/v1/task-upload/ {\n"
             "            auth_request /_zulvas/auth/file-channel;\n"
             "            auth_request_set $zulvas_upload_rel $upstream_http_x_vyr_upload_rel;\n"
             "            auth_request_set $zulvas_rate_lease $upstream_http_x_vyr_rate_limit_lease;\n"
             "            auth_request_set $zulvas_rate_bps $upstream_http_x_vyr_rate_limit_bytes_per_second;\n"
             "            dav_methods PUT;\n"
             "            create_full_put_path on;\n"
             "            alias %1$zulvas_upload_rel;\n"
             "            post_action @zulvas_rate_complete;\n")
             .arg(site.dataRoot);
    if (site.errorBridge) {
        s +=
            refusalVariables +
            QStringLiteral(
                "            auth_request_set $zulvas_storage_role $upstream_http_x_vyr_storage_volume_role;\n"
                "            auth_request_set $zulvas_storage_required $upstream_http_x_vyr_storage_required_bytes;\n"
                "            auth_request_set $zulvas_storage_available $upstream_http_x_vyr_storage_available_bytes;\n"
                "            auth_request_set $zulvas_storage_retryable $upstream_http_x_vyr_storage_retryable;\n"
                "            auth_request_set $zulvas_storage_retry_after $upstream_http_x_vyr_storage_retry_after;\n"
                "            error_page 401 403 500 = @zulvas_upload_refused;\n");
    }
    s += QStringLiteral("        }\n");

    // Downloads: a plain file is served from the granted path with nginx's own Range handling, at the granted rate
    // (0: unlimited); an encrypted one, granted without a path, goes to @zulvas_download_stream.
    // The bytes go out as an opaque type, never one a file name implies, with the headers of every answer that
    // hands out stored bytes (no sniffing, a sandbox without script).
    s += QStringLiteral(
             "        location ^~ /file-channel/v1/task-download/ {\n"
             "            types { }\n"
             "            default_type application/octet-stream;\n"
             "            add_header X-Content-Type-Options nosniff always;\n"
             "            add_header Content-Security-Policy \"sandbox; default-src 'none'; img-src 'self' data:; "
             "style-src 'unsafe-inline'\" always;\n"
             "            auth_request /_zulvas/auth/file-channel;\n"
             "            auth_request_set $zulvas_download_rel $upstream_http_x_vyr_download_rel;\n"
             "            auth_request_set $zulvas_download_lease $upstream_http_x_vyr_download_lease;\n"
             "            auth_request_set $zulvas_rate_lease $upstream_http_x_vyr_rate_limit_lease;\n"
             "            auth_request_set $zulvas_rate_bps $upstream_http_x_vyr_rate_limit_bytes_per_second;\n"
             "            limit_rate $zulvas_rate_bps;\n"
             "            root %1;\n"
             "            try_files $zulvas_download_rel @zulvas_download_stream;\n"
             "            post_action @zulvas_download_complete;\n")
             .arg(site.dataRoot);
    if (site.errorBridge)
        s += refusalVariables + QStringLiteral("            error_page 401 403 500 = @zulvas_download_refused;\n");
    s += QStringLiteral("        }\n");
    // An encrypted file is granted without a path: the server sends it, decrypted from its cipher file as it goes
    // out, with the decision's content lease. nginx holds it to the granted rate, which limit_rate does only for a
    // buffered proxy; the buffers stay in memory (never a temporary file, which would be plain text on disk), so
    // the server is read only as fast as the client takes the bytes.
    s += QStringLiteral("        location @zulvas_download_stream {\n"
                        "            add_header X-Content-Type-Options nosniff always;\n"
                        "            add_header Content-Security-Policy \"sandbox; default-src 'none'; img-src 'self' "
                        "data:; style-src 'unsafe-inline'\" always;\n"
                        "            proxy_hide_header X-Content-Type-Options;\n"
                        "            proxy_hide_header Content-Security-Policy;\n"
                        "            limit_rate $zulvas_rate_bps;\n") +
         proxyToServer +
         QStringLiteral("            proxy_set_header Authorization \"\";\n"
                        "            proxy_set_header Cookie \"\";\n"
                        "            proxy_set_header X-Original-URI $request_uri;\n"
                        "            proxy_set_header X-Original-Method $request_method;\n"
                        "            proxy_set_header X-Vyr-Auth-Transport nginx-download-stream;\n"
                        "            proxy_set_header X-Vyr-Download-Lease $zulvas_download_lease;\n"
                        "            proxy_max_temp_file_size 0;\n"
                        "            proxy_buffer_size 256k;\n"
                        "            proxy_buffers 4 256k;\n"
                        "            proxy_busy_buffers_size 256k;\n"
                        "            proxy_read_timeout 300s;\n"
                        "            rewrite ^ /internal/nginx/v1/streams/task-download break;\n"
                        "            proxy_pass http://zulvas;\n"
                        "            post_action @zulvas_download_complete;\n"
                        "        }\n");

    // The completion events, sent by nginx after the transfer ended (whether the client stayed or not).
    s += QStringLiteral("        location @zulvas_rate_complete {\n") + proxyToServer + eventHeaders +
         completionMarker +
         QStringLiteral("            proxy_set_header X-Vyr-Auth-Transport nginx-rate-completion;\n"
                        "            rewrite ^ /internal/nginx/v1/events/rate-transfer-complete break;\n"
                        "            proxy_pass http://%1;\n"
                        "        }\n")
             .arg(eventUpstream);
    s += QStringLiteral("        location @zulvas_download_complete {\n") + proxyToServer + eventHeaders +
         completionMarker +
         QStringLiteral("            proxy_set_header X-Vyr-Auth-Transport nginx-download-completion;\n"
                        "            proxy_set_header X-Vyr-Download-Lease $zulvas_download_lease;\n"
                        "            proxy_set_header X-Vyr-Body-Bytes-Sent $body_bytes_sent;\n"
                        "            proxy_set_header X-Vyr-Original-Method $request_method;\n"
                        "            proxy_set_header X-Vyr-Response-Status $status;\n"
                        "            proxy_set_header X-Vyr-Content-Range $sent_http_content_range;\n"
                        "            rewrite ^ /internal/nginx/v1/events/task-download-complete break;\n"
                        "            proxy_pass http://%1;\n"
                        "        }\n")
             .arg(eventUpstream);

    if (site.errorBridge) {
        // The refusal as the client sees it, rendered by the server's error bridge from what the sub-request said.
        const QString bridge =
            QStringLiteral("            proxy_method GET;\n"
                           "            proxy_pass_request_body off;\n"
                           "            proxy_set_header Content-Length \"\";\n"
                           "            proxy_set_header X-Vyr-Status $zulvas_refusal_status;\n"
                           "            proxy_set_header X-Vyr-Rate-Limit-Retry-After $zulvas_retry_after;\n"
                           "            proxy_set_header X-Vyr-Rate-Limit-Retry-After-Ms $zulvas_retry_after_ms;\n"
                           "            proxy_set_header X-Vyr-Rate-Limit-Reason $zulvas_rate_reason;\n"
                           "            rewrite ^ /internal/nginx/v1/errors/file-channel break;\n"
                           "            proxy_pass http://zulvas;\n");
        s += QStringLiteral("        location @zulvas_upload_refused {\n") + proxyToServer + bridge +
             QStringLiteral("            proxy_set_header X-Vyr-Response-Format json;\n"
                            "            proxy_set_header X-Vyr-Error $zulvas_refusal_error$zulvas_wait_detail;\n"
                            "            proxy_set_header X-Vyr-Storage-Volume-Role $zulvas_storage_role;\n"
                            "            proxy_set_header X-Vyr-Storage-Required-Bytes $zulvas_storage_required;\n"
                            "            proxy_set_header X-Vyr-Storage-Available-Bytes $zulvas_storage_available;\n"
                            "            proxy_set_header X-Vyr-Storage-Retryable $zulvas_storage_retryable;\n"
                            "            proxy_set_header X-Vyr-Storage-Retry-After $zulvas_storage_retry_after;\n"
                            "            add_header Retry-After $zulvas_retry_after always;\n"
                            "            add_header X-Vyr-Rate-Limit-Retry-After-Ms $zulvas_retry_after_ms always;\n"
                            "            add_header X-Vyr-Rate-Limit-Reason $zulvas_rate_reason always;\n"
                            "        }\n");
        s += QStringLiteral("        location @zulvas_download_refused {\n") + proxyToServer + bridge +
             QStringLiteral("            proxy_set_header X-Vyr-Error $zulvas_refusal_error;\n"
                            "        }\n");
    }

    if (site.referencePutLocation) {
        s += QStringLiteral("        location /reference-put/ {\n"
                            "            client_max_body_size 2g;\n"
                            "            dav_methods PUT;\n"
                            "            create_full_put_path on;\n"
                            "            alias %1/reference-put/;\n"
                            "        }\n")
                 .arg(site.dataRoot);
    }

    // The internal routes are never reachable from outside; the API, the byte routes and the liveness route pass
    // through. The byte routes turn buffering off (X-Accel-Buffering), so nginx moves their bodies through its
    // proxy_buffer_size: the 4-8 KiB default would cap a download far below what the server sends.
    s += QStringLiteral("        location /internal/ { return 404; }\n");
    s += QStringLiteral("        location / {\n") + proxyToServer +
         QStringLiteral("            proxy_buffer_size 256k;\n"
                        "            proxy_buffers 4 256k;\n"
                        "            proxy_busy_buffers_size 256k;\n"
                        "            proxy_set_header Host $host;\n"
                        "            proxy_set_header X-Original-URI \"\";\n"
                        "            proxy_set_header X-Original-Method \"\";\n"
                        "            proxy_set_header X-Vyr-Auth-Transport \"\";\n"
                        "            proxy_pass http://zulvas;\n"
                        "        }\n");
    s += QStringLiteral("    }\n");
    return s;
}

}  // namespace zulvas_test

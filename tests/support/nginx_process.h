// A private nginx for the tests that put the real front proxy in front of the server: its own prefix folder,
// configuration, logs, temporary paths and a free loopback port. The test stays nginx's parent: start() waits
// until the port answers, stop() sends SIGQUIT and waits for the master to end (SIGKILL when it does not).
//
// The front configuration (`zulvasFrontProxySite`) is deploy/nginx/zulvas.conf.template, rendered with the rules
// of scripts/render-nginx-site.sh: the auth sub-request location, chunk uploads stored by nginx itself at the
// granted path, downloads served from the granted path at the granted rate, the completion events and completion
// markers after each transfer, and the API passed through.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace zulvas_test {

// The nginx binary, or empty when nginx is not installed.
QString nginxBinary();

class NginxProcess {
public:
    NginxProcess();
    ~NginxProcess();
    NginxProcess(const NginxProcess&) = delete;
    NginxProcess& operator=(const NginxProcess&) = delete;

    bool isValid() const;
    QString prefix() const;  // nginx's -p folder: configuration, logs and temporary paths
    quint16 port() const;    // the free loopback port the site should listen on

    // Writes nginx.conf around httpBody (the contents of the http block), checks it with "nginx -t" and starts
    // nginx; false with the reason in *err when the check, the start or the wait for the port fails.
    bool start(const QString& httpBody, QString* err);
    // Graceful stop (SIGQUIT), then SIGKILL after timeoutMs; true when nginx ended on its own.
    bool stop(int timeoutMs = 10000);
    // The master's pid; 0 when not running.
    qint64 masterPid() const;
    QByteArray errorLog() const;
    QByteArray accessLog() const;

private:
    QTemporaryDir root_;
    quint16 port_ = 0;
    std::unique_ptr<QProcess> process_;
};

struct FrontProxySite {
    quint16 listenPort = 0;
    quint16 serverPort = 0;
    QString dataRoot;               // where chunk uploads are stored and downloads read from
    // The template's sections. REFERENCE_PUT adds "/reference-put/": the same DAV PUT with no sub-request, stored
    // under <dataRoot>/reference-put/ (the reference of the upload benchmark).
    bool referencePutLocation = false;
    // ERROR_BRIDGE: refusals of the auth sub-request reach the client through the server's error bridge, with the
    // refusal's own status and its wait (JSON for uploads, the refusal page for downloads), instead of nginx's
    // 401/403/500.
    bool errorBridge = false;
    // CONN_LIMIT: at most this many connections (requests under way) per client address; 0 leaves it out, as the
    // tests that load the front from one address need.
    int connPerAddress = 0;
    // Where the completion events go (EVENT_SERVER); 0 means the server. Any other port stands for events that
    // never arrive.
    quint16 eventPort = 0;
    // WEB_CLIENT: the web client's files from this folder at "/" (empty leaves it out: "/" passes to the server).
    QString webRoot;
};

// The http-block body of the front proxy in front of zulvas-drogon: the template rendered for plain HTTP on
// 127.0.0.1:listenPort, with nginx's access log under its prefix.
QString zulvasFrontProxySite(const FrontProxySite& site);

// The path of a site template in the checkout's deploy/nginx/.
QString nginxTemplatePath(const QString& fileName);
// Renders a site template as scripts/render-nginx-site.sh does: each placeholder replaced by its value literally,
// the lines of the sections not named dropped, the marker lines never kept. Empty with the reasons in *err when a
// value or section names nothing in the template, a kept line has a placeholder without a value, a marker is
// unbalanced or a value holds a line break.
QString renderNginxTemplate(const QString& text, const QMap<QString, QString>& values, const QStringList& sections,
                            QString* err);
// The template file of deploy/nginx/ rendered; a rendering failure is a test failure, and what is returned then
// makes nginx refuse the configuration at once.
QString renderNginxTemplateFile(const QString& fileName, const QMap<QString, QString>& values,
                                const QStringList& sections);

}  // namespace zulvas_test

/*
 * Runs a private nginx under a temporary prefix and renders the site configuration it serves.
 * zulvasFrontProxySite turns a FrontProxySite into placeholder values and section names,
 * renderNginxTemplateFile reads the template and passes it to renderNginxTemplate, and the result
 * is meant as the httpBody that NginxProcess::start wraps in a full nginx.conf. The port is chosen
 * at construction, so a site can be rendered for it before start is called.
 */
#include "support/nginx_process.h"

#include "support/server_process.h"

#include "zulvas_test_paths.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

namespace zulvas_test {

namespace {

// A file that cannot be opened gives the same result as an empty one, so the logs can be asked for
// before nginx has created them.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// When the master runs as root its workers would run as "nobody" and could not write into the test's folders;
// they run as the test's own user instead (the server must be able to read what they store).
QString userDirective()
{
    // Without root the workers already run as the caller, and nginx would ignore a user directive
    // with a warning.
    if (::geteuid() != 0)
        return {};
    const passwd* user = ::getpwuid(::geteuid());
    const group* grp = ::getgrgid(::getegid());
    if (!user || !grp)
        return {};
    return QStringLiteral("user %1 %2;\n").arg(QString::fromLocal8Bit(user->pw_name),
                                              QString::fromLocal8Bit(grp->gr_name));
}

// Each probe waits up to 200 ms and sends nothing; the connection closes when the socket goes out
// of scope.
bool portAnswers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(200);
}

}  // namespace

QString nginxBinary()
{
    // The sbin folders are tried first because the PATH of an ordinary user often lacks them.
    for (const QString& candidate : {QStringLiteral("/usr/sbin/nginx"), QStringLiteral("/usr/local/sbin/nginx")}) {
        if (QFile::exists(candidate))
            return candidate;
    }
    return QStandardPaths::findExecutable(QStringLiteral("nginx"));
}

NginxProcess::NginxProcess() : port_(pickFreePort())
{
    // nginx creates the last folder of a temporary path itself but not its parents, and it does
    // not create the folder of a log file, so the whole tree is made here before any start.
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
    // "daemon off" keeps the master as the direct child, so that the process id held by QProcess
    // is the master's. The call to arg applies only to the literal block just before it, where it
    // fills every %1; httpBody is appended afterwards, so percent signs in it stay as they are.
    const QString conf =
        QStringLiteral("daemon off;\nmaster_process on;\nworker_processes 2;\nworker_rlimit_nofile 8192;\n") +
        userDirective() +
        QStringLiteral("pid %1/nginx.pid;\nerror_log %1/logs/error.log info;\n"
                       "events { worker_connections 4096; }\n"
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
    // Flushes the buffered text to disk, since the nginx processes started below read the file by
    // its path.
    file.close();
    const QStringList args = {QStringLiteral("-p"), p + QLatin1Char('/'), QStringLiteral("-c"),
                              p + QStringLiteral("/nginx.conf")};

    QProcess check;
    // Testing the configuration first reports a mistake in httpBody with nginx's own message,
    // instead of as a port that never answers.
    check.start(binary, QStringList{QStringLiteral("-t")} + args);
    if (!check.waitForFinished(30000) || check.exitStatus() != QProcess::NormalExit || check.exitCode() != 0) {
        *err = QStringLiteral("nginx -t failed: ") + QString::fromUtf8(check.readAllStandardError());
        return false;
    }

    process_ = std::make_unique<QProcess>();
    // With both channels merged, a single readAll() gives everything nginx printed for the failure
    // message below.
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->start(binary, args);
    if (!process_->waitForStarted(10000)) {
        *err = QStringLiteral("nginx did not start: ") + process_->errorString();
        process_.reset();
        return false;
    }
    QElapsedTimer waited;
    waited.start();
    // A started process is not yet a listening one, so the port is probed until it accepts a
    // connection.
    while (!portAnswers(port_)) {
        if (process_->state() == QProcess::NotRunning || waited.elapsed() > 15000) {
            *err = QStringLiteral("nginx did not listen: ") + QString::fromUtf8(process_->readAll()) +
                   QString::fromUtf8(errorLog());
            // Has to follow the building of the message, because stop() destroys the QProcess
            // whose output the message quotes.
            stop();
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

bool NginxProcess::stop(int timeoutMs)
{
    // Nothing to stop counts as a clean stop, which lets the destructor call this again after an
    // explicit stop().
    if (!process_)
        return true;
    bool clean = true;
    // The check also protects the test itself: processId() is 0 when nothing runs, and kill() with
    // pid 0 signals the caller's whole process group.
    if (process_->state() != QProcess::NotRunning) {
        ::kill(pid_t(process_->processId()), SIGQUIT);
        if (!process_->waitForFinished(timeoutMs)) {
            clean = false;
            process_->kill();
            // Waits for the killed master to be collected before the QProcess is destroyed.
            process_->waitForFinished(5000);
        }
    }
    process_.reset();
    return clean;
}

qint64 NginxProcess::masterPid() const
{
    // A process that has ended may still be held until stop(), so the state is checked as well as
    // the pointer.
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

QString nginxTemplatePath(const QString& fileName)
{
    return QStringLiteral(ZULVAS_SOURCE_DIR "/deploy/nginx/") + fileName;
}

// Walks the template once, line by line, with a stack of open sections. Problems are collected
// rather than returned at the first one, so a single failed run names them all.
QString renderNginxTemplate(const QString& text, const QMap<QString, QString>& values, const QStringList& sections,
                            QString* err)
{
    // A marker must fill its line apart from blanks: "  # @@BEGIN PLAIN@@" captures BEGIN and
    // PLAIN. The placeholder pattern allows no space between the @@ pairs, so it does not match
    // marker text.
    static const QRegularExpression marker(QStringLiteral("^[ \\t]*# @@(BEGIN|END) ([A-Z0-9_]+)@@[ \\t]*$"));
    static const QRegularExpression placeholder(QStringLiteral("@@([A-Z0-9_]+)@@"));
    QStringList problems;
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (it.value().contains(QLatin1Char('\n')) || it.value().contains(QLatin1Char('\r')))
            problems << QStringLiteral("the value of %1 holds a line break").arg(it.key());
    }
    QStringList lines = text.split(QLatin1Char('\n'));
    // Splitting "a\nb\n" gives "a", "b" and an empty third item, which would come out as an extra
    // blank line. An empty text splits into one empty item and must give no lines.
    if (text.isEmpty() || text.endsWith(QLatin1Char('\n')))
        lines.removeLast();

    // A BEGIN that waits for its END. The line number serves the messages, and dropped tells the
    // END whether to take one off the dropping count.
    struct Open {
        QString name;
        int line;
        bool dropped;
    };
    QList<Open> open;
    int dropping = 0;  // how many of the open sections are dropped
    QSet<QString> seenKeys;
    QSet<QString> seenSections;
    QStringList unfilled;
    QString out;
    for (int i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        const int lineNo = i + 1;
        const QRegularExpressionMatch m = marker.match(line);
        if (m.hasMatch()) {
            const QString name = m.captured(2);
            // Recorded even inside a dropped section, so a requested name counts as known wherever
            // its marker stands.
            seenSections.insert(name);
            if (m.captured(1) == QLatin1String("BEGIN")) {
                const bool dropped = !sections.contains(name);
                open.append({name, lineNo, dropped});
                // A wanted section inside a dropped one stays dropped: BEGIN of unwanted A makes
                // the count 1, BEGIN and END of wanted B leave it at 1, and only the END of A
                // brings it back to 0.
                dropping += dropped ? 1 : 0;
            } else if (open.isEmpty() || open.last().name != name) {
                // The stack is left alone here, so the section that is still open can be closed by
                // its own END later or be reported as unclosed.
                problems << QStringLiteral("line %1: \"@@END %2@@\" closes %3")
                                .arg(lineNo)
                                .arg(name,
                                     open.isEmpty() ? QStringLiteral("no section")
                                                    : QStringLiteral("\"%1\" (opened on line %2)")
                                                          .arg(open.last().name)
                                                          .arg(open.last().line));
            } else {
                dropping -= open.last().dropped ? 1 : 0;
                open.removeLast();
            }
            continue;
        }
        // Every placeholder counts as known, kept or not; only kept lines need their values.
        QString rendered;
        // Marks where the unread rest of the line begins. For "listen @@LISTEN@@;" the text from 0
        // to 7 is copied, the value is added, at becomes 17 and the final ";" follows. Inserted
        // values are not scanned again, so one that contains @@X@@ stays literal.
        qsizetype at = 0;
        for (auto it = placeholder.globalMatch(line); it.hasNext();) {
            const QRegularExpressionMatch p = it.next();
            const QString name = p.captured(1);
            seenKeys.insert(name);
            rendered += line.mid(at, p.capturedStart() - at);
            if (values.contains(name)) {
                rendered += values.value(name);
            } else {
                // The placeholder text is put back only to keep the line whole; on a kept line the
                // missing value makes the whole rendering fail below.
                rendered += p.captured(0);
                if (!dropping && !unfilled.contains(name))
                    unfilled << name;
            }
            at = p.capturedEnd();
        }
        if (!dropping)
            out += rendered + line.mid(at) + QLatin1Char('\n');
    }
    while (!open.isEmpty()) {
        problems << QStringLiteral("line %1: section \"%2\" is never closed").arg(open.last().line).arg(open.last().name);
        open.removeLast();
    }
    QStringList unknownKeys;
    for (auto it = values.begin(); it != values.end(); ++it) {
        // Catches a misspelt key, which would otherwise have no effect on the output and go
        // unnoticed.
        if (!seenKeys.contains(it.key()))
            unknownKeys << it.key();
    }
    QStringList unknownSections;
    for (const QString& name : sections) {
        // The caller's list may repeat a name; the message gives it once.
        if (!seenSections.contains(name) && !unknownSections.contains(name))
            unknownSections << name;
    }
    if (!unknownKeys.isEmpty())
        problems << QStringLiteral("the template has no placeholder named ") + unknownKeys.join(QLatin1Char(' '));
    if (!unknownSections.isEmpty())
        problems << QStringLiteral("the template has no section named ") + unknownSections.join(QLatin1Char(' '));
    if (!unfilled.isEmpty())
        problems << QStringLiteral("no value given for ") + unfilled.join(QLatin1Char(' '));
    // A single problem discards all the output, so a partly rendered site is not returned, even
    // when err is null.
    if (!problems.isEmpty()) {
        if (err)
            *err = problems.join(QStringLiteral("; "));
        return {};
    }
    return out;
}

QString renderNginxTemplateFile(const QString& fileName, const QMap<QString, QString>& values,
                                const QStringList& sections)
{
    const QString path = nginxTemplatePath(fileName);
    QFile file(path);
    QString err;
    if (!file.open(QIODevice::ReadOnly)) {
        err = QStringLiteral("cannot read ") + path;
    } else {
        const QString site = renderNginxTemplate(QString::fromUtf8(file.readAll()), values, sections, &err);
        // Success is judged by the message and not by the text, since a valid template can render
        // to nothing.
        if (err.isEmpty())
            return site;
    }
    // Records a test failure without leaving the function, so the caller still gets the text
    // returned below.
    ADD_FAILURE() << fileName.toStdString() << ": " << err.toStdString();
    // A directive nginx does not know, so that the start fails at once and names the template.
    return QStringLiteral("    # %1\n    zulvas_site_template_not_rendered;\n").arg(err);
}

QString zulvasFrontProxySite(const FrontProxySite& site)
{
    const QString loopback = QStringLiteral("127.0.0.1:%1");
    QStringList sections{QStringLiteral("PLAIN")};
    if (site.errorBridge)
        sections << QStringLiteral("ERROR_BRIDGE");
    if (site.referencePutLocation)
        sections << QStringLiteral("REFERENCE_PUT");
    // The access log path is relative, and nginx resolves it against its -p folder. That is the
    // same file NginxProcess::accessLog() reads.
    QMap<QString, QString> values{
        {QStringLiteral("LISTEN"), loopback.arg(site.listenPort)},
        {QStringLiteral("SERVER"), loopback.arg(site.serverPort)},
        {QStringLiteral("EVENT_SERVER"), loopback.arg(site.eventPort ? site.eventPort : site.serverPort)},
        {QStringLiteral("DATA_ROOT"), site.dataRoot},
        {QStringLiteral("ACCESS_LOG"), QStringLiteral("logs/access.log")}};
    // The section and its value are added together: a kept section without its value would be
    // refused, while a dropped one needs none. The web client below follows the same rule.
    if (site.connPerAddress > 0) {
        sections << QStringLiteral("CONN_LIMIT");
        values.insert(QStringLiteral("CONN_PER_ADDRESS"), QString::number(site.connPerAddress));
    }
    if (!site.webRoot.isEmpty()) {
        sections << QStringLiteral("WEB_CLIENT");
        values.insert(QStringLiteral("WEB_ROOT"), site.webRoot);
    }
    return renderNginxTemplateFile(QStringLiteral("zulvas.conf.template"), values, sections);
}

}  // namespace zulvas_test

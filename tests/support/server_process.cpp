#include "support/server_process.h"
#include "support/temp_config.h"
#include "zulvas_test_paths.h"

#include <QJsonObject>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>

#include <signal.h>
#include <unistd.h>

namespace zulvas_test {

// The inodes of the sockets listening on this TCP port, from the kernel's tables; false when they cannot be read.
static bool listeningInodes(quint16 port, QSet<QByteArray>* inodes)
{
    bool readAny = false;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        readAny = true;
        f.readLine();  // the header
        while (!f.atEnd()) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            const QList<QByteArray> cols = f.readLine().simplified().split(' ');
            if (cols.size() < 10 || cols.at(3) != "0A")
                continue;
            const QByteArray local = cols.at(1);
            const int colon = local.lastIndexOf(':');
            bool ok = false;
            if (colon > 0 && local.mid(colon + 1).toUInt(&ok, 16) == port && ok)
                inodes->insert(cols.at(9));
        }
    }
    return readAny;
}

// Whether the listener on this port belongs to the process: a port picked as free a moment ago can be taken by
// another test's server first, and a connection alone would then find that one. Undecidable counts as ours.
static bool listenerBelongsTo(qint64 pid, quint16 port)
{
    QSet<QByteArray> inodes;
    if (pid <= 0 || !listeningInodes(port, &inodes))
        return true;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    if (!fds.exists())
        return true;
    for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        char target[128] = {};
        const QByteArray path = QFile::encodeName(fds.filePath(fd));
        const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
        const QByteArray link(target, n > 0 ? int(n) : 0);
        if (link.startsWith("socket:[") && link.endsWith(']') && inodes.contains(link.mid(8, link.size() - 9)))
            return true;
    }
    return false;
}

// The port is handed to a process that binds it later. A port from the kernel's ephemeral range could meanwhile
// become the local end of any outgoing connection on the machine (parallel tests open many), so the pick comes from
// below that range, at random so that parallel pickers rarely meet; the kernel's own choice is the last resort.
quint16 pickFreePort()
{
    int ephemeralLow = 32768;
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (range.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> bounds = range.readAll().simplified().split(' ');
        bool ok = false;
        const int low = bounds.value(0).toInt(&ok);
        if (ok)
            ephemeralLow = low;
    }
    constexpr int kLowest = 10000;
    for (int attempt = 0; ephemeralLow - kLowest >= 1000 && attempt < 64; ++attempt) {
        const auto candidate = quint16(kLowest + QRandomGenerator::global()->bounded(ephemeralLow - kLowest));
        QTcpServer server;
        if (server.listen(QHostAddress::LocalHost, candidate))
            return candidate;
    }
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

QByteArray ProcessResult::lastStdoutLine() const
{
    const QList<QByteArray> lines = out.split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (!it->trimmed().isEmpty())
            return *it;
    }
    return QByteArray();
}

int ProcessResult::stderrCount(const QByteArray& text) const
{
    int count = 0;
    for (const QByteArray& line : err.split('\n')) {
        if (line.contains(text))
            ++count;
    }
    return count;
}

ServerProcess::ServerProcess()
{
    if (root_.isValid()) {
        QDir dir(root_.path());
        dir.mkpath(QStringLiteral("work"));
        dir.mkpath(QStringLiteral("data"));
        dir.mkpath(QStringLiteral("log"));
    }
    port_ = pickFreePort();
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert(QStringLiteral("ZULVA_LOG_DIR"), logDir());
    env_.remove(QStringLiteral("ZULVA_LOG_STDERR"));
}

ServerProcess::~ServerProcess()
{
    if (isRunning())
        stop(10000);
}

bool ServerProcess::isValid() const
{
    return root_.isValid() && port_ != 0;
}

QString ServerProcess::workDir() const
{
    return root_.filePath(QStringLiteral("work"));
}

QString ServerProcess::dataRoot() const
{
    return root_.filePath(QStringLiteral("data"));
}

QString ServerProcess::logDir() const
{
    return root_.filePath(QStringLiteral("log"));
}

quint16 ServerProcess::port() const
{
    return port_;
}

QString ServerProcess::binary() const
{
    return QStringLiteral(ZULVAS_BINARY);
}

ProcessResult ServerProcess::run(const QStringList& args, int timeoutMs)
{
    ProcessResult result;
    QProcess process;
    process.setProgram(binary());
    process.setArguments(args);
    process.setWorkingDirectory(workDir());
    process.setProcessEnvironment(env_);
    process.start();
    if (!process.waitForStarted(timeoutMs))
        return result;
    result.finished = process.waitForFinished(timeoutMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    result.exitCode = process.exitCode();
    return result;
}

bool ServerProcess::start(const QStringList& args)
{
    out_.clear();
    err_.clear();
    args_ = args;
    process_ = std::make_unique<QProcess>();
    process_->setProgram(binary());
    process_->setArguments(args);
    process_->setWorkingDirectory(workDir());
    process_->setProcessEnvironment(env_);
    process_->start();
    return process_->waitForStarted(30000);
}

bool ServerProcess::isRunning() const
{
    return process_ && process_->state() != QProcess::NotRunning;
}

qint64 ServerProcess::processId() const
{
    return isRunning() ? process_->processId() : 0;
}

void ServerProcess::readOutput(int waitMs)
{
    if (!process_)
        return;
    process_->waitForReadyRead(waitMs);
    drain();
}

void ServerProcess::drain()
{
    if (!process_)
        return;
    out_ += process_->readAllStandardOutput();
    err_ += process_->readAllStandardError();
}

bool ServerProcess::waitForListening(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (!isRunning()) {
            if (restartedOnAnotherPort())
                continue;
            return false;
        }
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port_);
        if (socket.waitForConnected(200) && listenerBelongsTo(process_->processId(), port_))
            return true;
        // Lets the process run on without spinning: returns as soon as it writes anything.
        process_->waitForReadyRead(100);
        drain();
    }
    return false;
}

// A port picked as free a moment ago can be bound by a parallel test's process before this server binds it. The
// server then ends at once naming the port; nothing else has been told the port yet when it was only on the
// command line, so the server is started again on another one.
bool ServerProcess::restartedOnAnotherPort()
{
    drain();
    const int at = int(args_.indexOf(QStringLiteral("--port")));
    bool refused = false;
    for (const QByteArray& line : err_.split('\n'))
        refused =
            refused || (line.contains("Bind address failed at ") && line.endsWith(":" + QByteArray::number(port_)));
    if (portRestarts_ >= 3 || at < 0 || args_.value(at + 1) != QString::number(port_) || !refused)
        return false;
    const quint16 next = pickFreePort();
    if (next == 0)
        return false;
    ++portRestarts_;
    std::fprintf(stderr, "test server: port %u was taken before the server bound it; starting again on %u\n",
                 unsigned(port_), unsigned(next));
    port_ = next;
    QStringList args = args_;
    args[at + 1] = QString::number(next);
    return start(args);
}

bool ServerProcess::waitForStderr(const QByteArray& text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (true) {
        drain();
        if (err_.contains(text))
            return true;
        const qint64 left = timeoutMs - timer.elapsed();
        if (left <= 0 || !isRunning())
            return false;
        process_->setReadChannel(QProcess::StandardError);
        process_->waitForReadyRead(int(qMin<qint64>(left, 500)));
    }
}

ProcessResult ServerProcess::stop(int timeoutMs)
{
    ProcessResult result;
    if (!process_)
        return result;
    if (isRunning()) {
        ::kill(pid_t(process_->processId()), SIGTERM);
        result.finished = process_->waitForFinished(timeoutMs);
        if (!result.finished) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    } else {
        result.finished = true;
    }
    drain();
    result.out = out_;
    result.err = err_;
    result.crashed = process_->exitStatus() == QProcess::CrashExit;
    result.exitCode = process_->exitCode();
    process_.reset();
    return result;
}

InitializedConfig initializeMinimalConfig(ServerProcess& process, const std::function<void(QJsonObject&)>& adjust)
{
    InitializedConfig out;
    QJsonObject config = minimalValidConfig(process.dataRoot());
    if (adjust)
        adjust(config);
    out.sessionPepper = config.value("auth").toObject().value("sessionPepper").toString().toUtf8();
    out.corpId = config.value("tenant").toObject().value("corpId").toString();
    out.dbPath = config.value("dbPath").toString();
    out.nodeId = config.value("nodeId").toString();
    out.configPath = writeConfigJson(QDir(process.workDir()).filePath(QStringLiteral("config.json")), config);
    const ProcessResult init = process.run({QStringLiteral("-c"), out.configPath, QStringLiteral("--init-db")});
    if (!init.finished || init.exitCode != 0)
        out.failure = "--init-db failed: " + init.err.toStdString();
    return out;
}

bool startListening(ServerProcess& process, const QString& configPath, std::string* failure)
{
    if (process.start({QStringLiteral("-c"), configPath, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                       QStringLiteral("--port"), QString::number(process.port())}) &&
        process.waitForListening())
        return true;
    *failure = "server did not start: " + process.stop().err.toStdString();
    return false;
}
}  // namespace zulvas_test

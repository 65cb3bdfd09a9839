/*
 * Runs a real clamd as a child process for tests, with its configuration, database, socket and log
 * in a temporary directory of its own. The signature database is built by sigtool once per test
 * process and copied into that directory on each start(). start() writes the configuration and
 * polls with PING until clamd answers on both sockets, retrying on another TCP port when the
 * chosen one was taken. Socket path and port are known only after start(), so settings() has to be
 * asked for later than that.
 */
#include "support/clamd_fixture.h"

#include "support/server_process.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <mutex>

#include <signal.h>

namespace zulvas_test {

namespace {

struct SignatureDatabase {
    QString cudPath;
    QString failure;
    qint64 builtAfter = 0;
    qint64 builtBefore = 0;
};

const SignatureDatabase& signatureDatabase()
{
    static SignatureDatabase db;
    static QTemporaryDir dir(QStringLiteral("/tmp/zsig-XXXXXX"));
    static std::once_flag once;
    // The build runs once per process and its outcome is kept, so a failed build is reported to
    // each later caller without another try. dir is static as well, because its destructor removes
    // daily.cud.
    std::call_once(once, [] {
        if (!dir.isValid()) {
            db.failure = QStringLiteral("no temporary directory for the signature database");
            return;
        }
        QFile ndb(dir.filePath(QStringLiteral("daily.ndb")));
        QFile copying(dir.filePath(QStringLiteral("COPYING")));
        if (!ndb.open(QIODevice::WriteOnly) || !copying.open(QIODevice::WriteOnly)) {
            db.failure = QStringLiteral("cannot write the signature sources");
            return;
        }
        // The fields are name, target type, offset and hex body: type 0 is any file and * any
        // offset, so the text is found wherever it stands in the scanned data.
        ndb.write("Eicar-Test-Signature:0:*:" + QByteArray("EICAR-STANDARD-ANTIVIRUS-TEST-FILE").toHex() + "\n");
        copying.write("test signatures\n");
        ndb.close();
        copying.close();
        db.builtAfter = QDateTime::currentSecsSinceEpoch();
        QProcess sigtool;
        sigtool.setWorkingDirectory(dir.path());
        sigtool.start(QStringLiteral("sigtool"), {QStringLiteral("--unsigned"), QStringLiteral("--build=daily.cud"),
                                                  QStringLiteral("--cvd-version=4242"), QStringLiteral("--datadir=.")});
        if (!sigtool.waitForStarted(10000)) {
            db.failure = QStringLiteral("sigtool did not start (is the clamav package installed?)");
            return;
        }
        sigtool.write("tests\n");
        sigtool.closeWriteChannel();
        sigtool.waitForFinished(60000);
        db.builtBefore = QDateTime::currentSecsSinceEpoch();
        db.cudPath = dir.filePath(QStringLiteral("daily.cud"));
        if (sigtool.exitCode() != 0 || !QFile::exists(db.cudPath))
            db.failure = QStringLiteral("sigtool failed: ") + QString::fromUtf8(sigtool.readAllStandardError());
    });
    return db;
}

// Whether a clamd answers PING on the connected socket.
bool answersPing(QIODevice& socket)
{
    // Six bytes are the five letters plus the literal's closing NUL: the z prefix tells clamd that
    // the command ends at a NUL.
    socket.write(QByteArray("zPING", 6));
    if (!socket.waitForBytesWritten(500) || !socket.waitForReadyRead(1000))
        return false;
    return socket.readAll().startsWith("PONG");
}

bool answersPing(const QString& socketPath)
{
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    return socket.waitForConnected(200) && answersPing(socket);
}

// Asks for PONG rather than just a connection, since another process that holds the port may
// accept one.
bool answersPing(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(1000) && answersPing(socket);
}

}  // namespace

ClamdDaemon::ClamdDaemon(const QStringList& extraConfig) : extraConfig_(extraConfig) {}

ClamdDaemon::~ClamdDaemon()
{
    stop();
}

// Each call makes a new directory, and replacing dir_ removes the previous one, so paths taken
// before a restart are stale. failure() counts only after a false result: a retry that succeeds
// leaves the text of the failed attempt.
bool ClamdDaemon::start()
{
    const SignatureDatabase& sig = signatureDatabase();
    if (!sig.failure.isEmpty()) {
        failure_ = sig.failure;
        return false;
    }
    // Unix socket paths must stay under 108 bytes: a short directory of its own.
    dir_ = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/zclam-XXXXXX"));
    const QString root = dir_->path();
    QDir().mkpath(root + QStringLiteral("/db"));
    QDir().mkpath(root + QStringLiteral("/tmp"));
    if (!QFile::copy(sig.cudPath, root + QStringLiteral("/db/daily.cud"))) {
        failure_ = QStringLiteral("cannot copy the signature database");
        return false;
    }
    socketPath_ = root + QStringLiteral("/clamd.sock");
    // The TCP port is picked free and bound by clamd a moment later; another process may take it first, and clamd
    // then serves its local socket alone. Such a start is repeated on another port.
    for (int attempt = 0; attempt < 4; ++attempt) {
        tcpPort_ = pickFreePort();
        const Start start = startOnce(root);
        if (start != Start::TcpPortTaken)
            return start == Start::Started;
    }
    return false;
}

ClamdDaemon::Start ClamdDaemon::startOnce(const QString& root)
{
    QStringList lines{QStringLiteral("Foreground yes"),
                      QStringLiteral("DatabaseDirectory %1/db").arg(root),
                      QStringLiteral("LocalSocket %1").arg(socketPath_),
                      QStringLiteral("LocalSocketMode 660"),
                      QStringLiteral("FixStaleSocket yes"),
                      QStringLiteral("TCPSocket %1").arg(tcpPort_),
                      QStringLiteral("TCPAddr 127.0.0.1"),
                      QStringLiteral("StreamMaxLength 2M"),
                      QStringLiteral("AlertExceedsMax yes"),
                      QStringLiteral("MaxThreads 4"),
                      QStringLiteral("SelfCheck 0"),
                      QStringLiteral("TemporaryDirectory %1/tmp").arg(root),
                      QStringLiteral("PidFile %1/clamd.pid").arg(root),
                      QStringLiteral("LogFile %1/clamd.log").arg(root)};
    // An extra line replaces the default of the same option: clamd refuses an option given twice.
    for (const QString& extra : extraConfig_) {
        // The option name is the text up to the first space: "MaxThreads 8" removes "MaxThreads 4"
        // before it is added. Earlier extra lines go the same way, so the last of two wins.
        const QString option = extra.section(QLatin1Char(' '), 0, 0);
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [&option](const QString& l) { return l.section(QLatin1Char(' '), 0, 0) == option; }),
                    lines.end());
        lines << extra;
    }
    QFile conf(root + QStringLiteral("/clamd.conf"));
    if (!conf.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        conf.write(lines.join(QLatin1Char('\n')).toUtf8() + "\n") < 0) {
        failure_ = QStringLiteral("cannot write clamd.conf");
        return Start::Failed;
    }
    conf.close();
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->start(QStringLiteral("clamd"), {QStringLiteral("-c"), conf.fileName()});
    if (!process_->waitForStarted(10000)) {
        failure_ = QStringLiteral("clamd did not start (is the clamav-daemon package installed?)");
        process_.reset();
        return Start::Failed;
    }
    // 1500 rounds with a 20 ms sleep give clamd at least 30 seconds to load and answer.
    for (int i = 0; i < 1500; ++i) {
        if (process_->state() != QProcess::Running) {
            failure_ = QStringLiteral("clamd exited: ") + QString::fromUtf8(process_->readAll());
            process_.reset();
            return Start::Failed;
        }
        if (answersPing(socketPath_)) {
            // Both sockets are set up before either is served.
            if (answersPing(quint16(tcpPort_)))
                return Start::Started;
            // Reads clamd's output first, because stop() destroys process_ and the output with it.
            failure_ = QStringLiteral("clamd could not listen on TCP port %1: %2")
                           .arg(tcpPort_)
                           .arg(QString::fromUtf8(process_->readAll()));
            stop();
            return Start::TcpPortTaken;
        }
        QThread::msleep(20);
    }
    failure_ = QStringLiteral("clamd never answered PING");
    stop();
    return Start::Failed;
}

void ClamdDaemon::stop()
{
    if (!process_)
        return;
    // A process halted by pause() keeps SIGTERM pending until it continues, so without SIGCONT the
    // wait below would run its full 10 seconds and end in kill().
    if (process_->state() == QProcess::Running) {
        ::kill(pid_t(process_->processId()), SIGCONT);
        process_->terminate();
        if (!process_->waitForFinished(10000)) {
            process_->kill();
            process_->waitForFinished(5000);
        }
    }
    process_.reset();
}

// The kernel still accepts connections for a halted clamd, but nothing answers them, so clients
// run into their own timeouts. running() stays true meanwhile.
void ClamdDaemon::pause()
{
    if (process_)
        ::kill(pid_t(process_->processId()), SIGSTOP);
}

void ClamdDaemon::resume()
{
    if (process_)
        ::kill(pid_t(process_->processId()), SIGCONT);
}

bool ClamdDaemon::running() const
{
    return process_ && process_->state() == QProcess::Running;
}

// Both the socket path and the TCP address are filled in whatever the mode, so mode alone tells
// them apart.
VyrnAntivirusConfig ClamdDaemon::settings(const QString& mode) const
{
    VyrnAntivirusConfig s;
    s.enabled = true;
    s.mode = mode;
    s.socketPath = socketPath_;
    s.host = QStringLiteral("127.0.0.1");
    s.port = tcpPort_;
    s.timeoutMs = 10000;
    return s;
}

QByteArray ClamdDaemon::eicar()
{
    // Reversed, this contains EICAR-STANDARD-ANTIVIRUS-TEST-FILE, the text the signature in
    // daily.ndb looks for.
    QByteArray head("*H+H$!ELIF-TSET-SURIVITNA-DRADNATS-RACIE$}7)CC7)^P(45XZP\\4[PA@%P!O5X");
    std::reverse(head.begin(), head.end());
    return head;
}

QString ClamdDaemon::eicarSignature()
{
    return QStringLiteral("Eicar-Test-Signature.UNOFFICIAL");
}

// Builds the database if nothing has yet; 0 when that failed before sigtool was started.
qint64 ClamdDaemon::databaseBuiltAfter()
{
    return signatureDatabase().builtAfter;
}

qint64 ClamdDaemon::databaseBuiltBefore()
{
    return signatureDatabase().builtBefore;
}

}  // namespace zulvas_test

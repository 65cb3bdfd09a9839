#include "support/postgres_cluster.h"

#include "support/server_process.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zulvas_test {

namespace {

constexpr int kInitTimeoutMs = 120000;
constexpr int kStartTimeoutSec = 60;

bool hasServerPrograms(const QString& dir)
{
    for (const char* name : {"initdb", "pg_ctl", "postgres", "psql"}) {
        if (!QFileInfo(dir + QLatin1Char('/') + QLatin1String(name)).isExecutable())
            return false;
    }
    return true;
}

// The account the server programs run as when this process is root.
const passwd* serverAccount()
{
    return ::getpwnam("postgres");
}

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

// Gone, or a zombie waiting for a parent that is not this process.
bool processEnded(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z" || line.mid(close + 2, 1) == "X";
}

QString quoted(const QString& value)
{
    QString out = value;
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    out.replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

// The folder of the initialised data folder that every cluster of these server programs starts as a copy of: one
// per account, programs' folder and build of initdb, so that an upgrade of PostgreSQL makes a new one.
QString templateFolder(const QString& binDir)
{
    const QFileInfo initdb(binDir + QStringLiteral("/initdb"));
    const QByteArray key = QCryptographicHash::hash(
        (binDir + QLatin1Char('\n') + QString::number(initdb.lastModified().toSecsSinceEpoch()) + QLatin1Char('\n') +
         QString::number(initdb.size())).toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return QStringLiteral("/tmp/zpg-template-%1-%2").arg(::geteuid()).arg(QString::fromLatin1(key));
}

// A template folder this process may trust: a real folder (no link), owned by this account (by "postgres" when
// this process is root, as the server programs made it), that no one else may write to, with a whole data folder.
bool trustedTemplate(const QString& folder)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    const uid_t owner = runningAsRoot() ? serverAccount()->pw_uid : ::geteuid();
    return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           QFileInfo(folder + QStringLiteral("/data/PG_VERSION")).isFile();
}

}  // namespace

QString postgresBinDir()
{
    const QString fromEnv = qEnvironmentVariable("ZULVAS_PG_BIN");
    if (!fromEnv.isEmpty())
        return hasServerPrograms(fromEnv) ? fromEnv : QString();
    QDir root(QStringLiteral("/usr/lib/postgresql"));
    int best = -1;
    QString bestDir;
    for (const QString& entry : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const int major = entry.toInt(&ok);
        const QString bin = root.filePath(entry) + QStringLiteral("/bin");
        if (ok && major > best && hasServerPrograms(bin)) {
            best = major;
            bestDir = bin;
        }
    }
    return bestDir;
}

QString PostgresCluster::unavailableReason()
{
    if (postgresBinDir().isEmpty())
        return QStringLiteral("PostgreSQL's server programs are not installed (initdb, pg_ctl, postgres, psql under "
                              "/usr/lib/postgresql/<major>/bin or $ZULVAS_PG_BIN); scripts/install-deps.sh "
                              "installs them");
    if (runningAsRoot() && !serverAccount())
        return QStringLiteral("running as root, and there is no \"postgres\" account to run PostgreSQL as");
    return QString();
}

PostgresCluster::PostgresCluster() : binDir_(postgresBinDir()) {}

PostgresCluster::~PostgresCluster()
{
    stop();
    // The keeper sees its input end, finds no server running and removes the folder, as it would have had this
    // process died.
    if (keeper_) {
        keeper_->closeWriteChannel();
        keeper_->waitForFinished(30000);
    }
}

QString PostgresCluster::socketDir() const
{
    return dir_ ? dir_->path() : QString();
}

QString PostgresCluster::connectionString(const QString& database) const
{
    return QStringLiteral("host=%1 port=%2 dbname=%3 user=%4")
        .arg(quoted(socketDir()), QString::number(port_), quoted(database), quoted(superuser()));
}

QString PostgresCluster::serverLog() const
{
    QFile log(socketDir() + QStringLiteral("/server.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

bool PostgresCluster::runProgram(const QString& program, const QStringList& args, int timeoutMs)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Nothing of the caller's libpq settings may point the programs at another cluster.
    for (const QString& key : env.keys()) {
        if (key.startsWith(QLatin1String("PG")))
            env.remove(key);
    }
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(socketDir());
    p.setProcessChannelMode(QProcess::MergedChannels);
    QStringList command = serverCommand(program, args);
    const QString first = command.takeFirst();
    p.start(first, command);
    if (!p.waitForStarted(10000)) {
        failure_ = QStringLiteral("%1 did not start: %2").arg(program, p.errorString());
        return false;
    }
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        failure_ = QStringLiteral("%1 did not finish within %2 ms").arg(program).arg(timeoutMs);
        return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        failure_ = QStringLiteral("%1 failed (exit %2): %3")
                       .arg(program)
                       .arg(p.exitCode())
                       .arg(QString::fromUtf8(p.readAll()).trimmed());
        return false;
    }
    return true;
}

bool PostgresCluster::start()
{
    if (running_)
        return true;
    const QString unavailable = unavailableReason();
    if (!unavailable.isEmpty()) {
        failure_ = unavailable;
        return false;
    }
    // A short path: the socket's name (folder + "/.s.PGSQL.<port>") must fit a socket address.
    dir_ = std::make_unique<QTemporaryDir>(QStringLiteral("/tmp/zpg-XXXXXX"));
    if (!dir_->isValid()) {
        failure_ = QStringLiteral("no temporary folder: %1").arg(dir_->errorString());
        return false;
    }
    if (runningAsRoot()) {
        const passwd* account = serverAccount();
        if (::chown(QFile::encodeName(socketDir()).constData(), account->pw_uid, account->pw_gid) != 0) {
            failure_ = QStringLiteral("cannot hand %1 to the postgres account").arg(socketDir());
            return false;
        }
    }
    if (!copyTemplateData(socketDir() + QStringLiteral("/data")))
        return false;
    port_ = pickFreePort();
    if (port_ == 0) {
        failure_ = QStringLiteral("no free port");
        return false;
    }
    return startServer();
}

bool PostgresCluster::restart()
{
    if (running_ || !dir_ || port_ == 0) {
        failure_ = QStringLiteral("only a stopped cluster restarts");
        return false;
    }
    return startServer();
}

bool PostgresCluster::copyTemplateData(const QString& data)
{
    const QString folder = templateFolder(binDir_);
    if (!trustedTemplate(folder)) {
        // initdb takes seconds where a copy takes a few hundredths, so it runs once for all test processes: into a
        // folder of its own, renamed into place whole. A process that loses the race to another uses the other's.
        QTemporaryDir made(QStringLiteral("/tmp/zpg-template-XXXXXX"));
        if (!made.isValid()) {
            failure_ = QStringLiteral("no temporary folder: %1").arg(made.errorString());
            return false;
        }
        if (runningAsRoot() && ::chown(QFile::encodeName(made.path()).constData(), serverAccount()->pw_uid,
                                       serverAccount()->pw_gid) != 0) {
            failure_ = QStringLiteral("cannot hand %1 to the postgres account").arg(made.path());
            return false;
        }
        // The C locale keeps text order and case folding to bytes and ASCII, as SQLite has them.
        if (!runProgram(QStringLiteral("initdb"),
                        {QStringLiteral("-D"), made.path() + QStringLiteral("/data"), QStringLiteral("-U"),
                         superuser(), QStringLiteral("--auth=trust"), QStringLiteral("--encoding=UTF8"),
                         QStringLiteral("--locale=C"), QStringLiteral("--no-sync")},
                        kInitTimeoutMs))
            return false;
        if (::rename(QFile::encodeName(made.path()).constData(), QFile::encodeName(folder).constData()) == 0)
            made.setAutoRemove(false);
        if (!trustedTemplate(folder)) {
            failure_ = QStringLiteral("the cluster template %1 is not a folder of this account's initdb; remove it")
                           .arg(folder);
            return false;
        }
    }
    // cp keeps the owner (postgres, when this process is root) and the 0700 mode PostgreSQL asks of its folder.
    QProcess cp;
    cp.setProcessChannelMode(QProcess::MergedChannels);
    cp.start(QStringLiteral("cp"), {QStringLiteral("-a"), folder + QStringLiteral("/data"), data});
    if (!cp.waitForFinished(kInitTimeoutMs) || cp.exitStatus() != QProcess::NormalExit || cp.exitCode() != 0) {
        failure_ = QStringLiteral("copying the cluster template %1 failed: %2")
                       .arg(folder, QString::fromUtf8(cp.readAll()).trimmed());
        return false;
    }
    return true;
}

QStringList PostgresCluster::serverCommand(const QString& program, const QStringList& args) const
{
    const QString path = binDir_ + QLatin1Char('/') + program;
    if (!runningAsRoot() || program == QLatin1String("psql"))
        return QStringList{path} + args;
    const passwd* account = serverAccount();
    return QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(account->pw_uid),
                       QStringLiteral("--regid=%1").arg(account->pw_gid), QStringLiteral("--clear-groups"), path} +
           args;
}

bool PostgresCluster::startKeeper()
{
    // A test program that dies (a crash, SIGKILL from ctest's time-out) runs no destructor, and the postmaster,
    // which pg_ctl started in a session of its own, would run on with its folder. The keeper is a shell in a
    // session of its own too, reading a pipe only this process holds (Qt opens its pipes close-on-exec, so neither
    // the server nor any other child inherits it): at the pipe's end, for whatever reason, it stops the server if
    // one still runs and removes the folder.
    static const QString script = QStringLiteral(
        "dir=$1; shift; read -r _; "
        "if [ -f \"$dir/data/postmaster.pid\" ]; then \"$@\" >/dev/null 2>&1; fi; rm -rf -- \"$dir\"");
    keeper_ = std::make_unique<QProcess>();
    keeper_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    keeper_->setStandardOutputFile(QProcess::nullDevice());
    const QStringList stop =
        serverCommand(QStringLiteral("pg_ctl"), {QStringLiteral("-D"), socketDir() + QStringLiteral("/data"),
                                                 QStringLiteral("-m"), QStringLiteral("immediate"),
                                                 QStringLiteral("-w"), QStringLiteral("stop")});
    keeper_->start(QStringLiteral("setsid"),
                   QStringList{QStringLiteral("sh"), QStringLiteral("-c"), script, QStringLiteral("zpg-keeper"),
                               socketDir()} +
                       stop);
    if (!keeper_->waitForStarted(10000)) {
        failure_ = QStringLiteral("the cluster's keeper did not start: %1").arg(keeper_->errorString());
        keeper_.reset();
        return false;
    }
    return true;
}

qint64 PostgresCluster::keeperPid() const
{
    return keeper_ ? keeper_->processId() : 0;
}

void PostgresCluster::abandonForTesting()
{
    running_ = false;
    if (keeper_)
        keeper_->closeWriteChannel();
}

bool PostgresCluster::startServer()
{
    const QString data = socketDir() + QStringLiteral("/data");
    const QString options = QStringLiteral("-c listen_addresses='' -c unix_socket_directories='%1' -p %2")
                                .arg(socketDir())
                                .arg(port_);
    if (!runProgram(QStringLiteral("pg_ctl"),
                    {QStringLiteral("-D"), data, QStringLiteral("-l"), socketDir() + QStringLiteral("/server.log"),
                     QStringLiteral("-w"), QStringLiteral("-t"), QString::number(kStartTimeoutSec),
                     QStringLiteral("-o"), options, QStringLiteral("start")},
                    (kStartTimeoutSec + 10) * 1000)) {
        failure_ += QStringLiteral("\n") + serverLog();
        return false;
    }
    running_ = true;
    return keeper_ || startKeeper();
}

void PostgresCluster::stop()
{
    if (!running_)
        return;
    running_ = false;
    QFile pidFile(socketDir() + QStringLiteral("/data/postmaster.pid"));
    const qint64 postmaster = pidFile.open(QIODevice::ReadOnly) ? pidFile.readLine().trimmed().toLongLong() : 0;
    runProgram(QStringLiteral("pg_ctl"),
               {QStringLiteral("-D"), socketDir() + QStringLiteral("/data"), QStringLiteral("-m"),
                QStringLiteral("immediate"), QStringLiteral("-w"), QStringLiteral("stop")},
               60000);
    // pg_ctl returns once the postmaster removed its pid file, a moment before the process itself ends.
    for (int i = 0; postmaster > 0 && i < 1000 && !processEnded(postmaster); ++i)
        ::usleep(10000);
}

void PostgresCluster::kill()
{
    if (!running_)
        return;
    running_ = false;
    QFile pidFile(socketDir() + QStringLiteral("/data/postmaster.pid"));
    const qint64 postmaster = pidFile.open(QIODevice::ReadOnly) ? pidFile.readLine().trimmed().toLongLong() : 0;
    if (postmaster <= 0)
        return;
    // The postmaster's children, read before it goes (they are handed to init after it).
    QList<qint64> children;
    for (const QFileInfo& entry : QDir(QStringLiteral("/proc")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = entry.fileName().toLongLong(&number);
        QFile stat(entry.filePath() + QStringLiteral("/stat"));
        if (!number || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = close < 0 ? QList<QByteArray>() : line.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == postmaster)
            children << pid;
    }
    ::kill(pid_t(postmaster), SIGKILL);
    for (int i = 0; i < 1000 && !processEnded(postmaster); ++i)
        ::usleep(10000);
    for (const qint64 child : std::as_const(children)) {
        for (int i = 0; i < 1000 && !processEnded(child); ++i)
            ::usleep(10000);
    }
    // An ended postmaster that its new parent has not reaped yet still answers kill(pid, 0), and a server started
    // on the folder would take it for one running: its lock file is stale once it has ended.
    for (int i = 0; i < 500 && QFileInfo::exists(QStringLiteral("/proc/%1").arg(postmaster)); ++i)
        ::usleep(10000);
    if (processEnded(postmaster))
        QFile::remove(socketDir() + QStringLiteral("/data/postmaster.pid"));
}

bool PostgresCluster::runSql(const QString& sql)
{
    return runProgram(QStringLiteral("psql"),
                      {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"),
                       QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-h"), socketDir(), QStringLiteral("-p"),
                       QString::number(port_), QStringLiteral("-U"), superuser(), QStringLiteral("-d"),
                       QStringLiteral("postgres"), QStringLiteral("-c"), sql},
                      60000);
}

bool PostgresCluster::createDatabase(const QString& name)
{
    if (!running_) {
        failure_ = QStringLiteral("the cluster is not running");
        return false;
    }
    QString identifier = name;
    identifier.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return runSql(QStringLiteral("CREATE DATABASE \"%1\"").arg(identifier));
}

QString PostgresCluster::freshDatabaseName()
{
    return QStringLiteral("t%1").arg(++databases_);
}

}  // namespace zulvas_test

// The process-wide logger and jsonFileLoad. File work (open, write, rotate, prune) runs under one
// lock so file lines never interleave and one thread rotates at a time; formatting and the echo
// on standard error run outside it.
#include "core/log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QThread>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct LogState {
    QMutex lock;  // guards everything below except the fields logInit sets before installing
    QString appDir;
    QString baseName;
    QDateTime startTime;
    qint64 rotateSize = 0;
    bool colour = false;
    QFile file;
    qint64 rotationCounter = 0;  // never reset: it keeps rotated names apart within one millisecond
    bool installed = false;
    QtMessageHandler previousHandler = nullptr;
};

// Allocated once and never destroyed, so that messages emitted while other static objects are
// being destroyed at exit still find a live lock and file. Each line is flushed, so nothing is
// lost by not closing the file.
LogState& state()
{
    static LogState* s = new LogState;
    return *s;
}

constexpr char kEsc = '\x1b';
const QByteArray kRed = QByteArray(1, kEsc) + "[31;1m";
const QByteArray kReset = QByteArray(1, kEsc) + "[0m";
// Unbuffered: each line goes straight to the file, and a failed write leaves no stale bytes
// behind to reappear in front of a later line.
constexpr QIODevice::OpenMode kOpenMode = QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered;

QByteArray colourPrefix(QtMsgType type)
{
    const char* code = nullptr;
    switch (type) {
    case QtDebugMsg: code = "[32;1m"; break;
    case QtWarningMsg: code = "[33;1m"; break;
    case QtCriticalMsg: code = "[31;1m"; break;
    case QtFatalMsg: code = "[35;1m"; break;
    case QtInfoMsg: code = "[36;1m"; break;
    }
    return code ? QByteArray(1, kEsc) + code : QByteArray();
}

// "int main(int, char**)" -> "main": the first blank-separated piece holding "(", cut there,
// at most 30 characters.
QByteArray shortFunctionName(const char* function)
{
    if (!function || !*function)
        return {};
    const QByteArray text(function);
    QByteArray piece = text;
    const QList<QByteArray> pieces = text.split(' ');
    for (const QByteArray& p : pieces) {
        if (!p.isEmpty() && p.contains('(')) {
            piece = p;
            break;
        }
    }
    const qsizetype paren = piece.indexOf('(');
    if (paren >= 0)
        piece.truncate(paren);
    if (piece.size() > 30)
        piece.truncate(30);
    return piece;
}

QByteArray formatBytes(const char* fmt, ...) Q_ATTRIBUTE_FORMAT_PRINTF(1, 2);
QByteArray formatBytes(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    QByteArray out;
    if (n > 0) {
        out.resize(n);
        std::vsnprintf(out.data(), size_t(n) + 1, fmt, ap2);
    }
    va_end(ap2);
    return out;
}

QString executableDir()
{
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath()).absolutePath();
}

// Re-read at every open, so a rotated log follows a changed ZULVA_LOG_DIR.
QString chooseLogPath(const LogState& s)
{
    if (qEnvironmentVariableIsSet("ZULVA_LOG_DIR")) {
        const QString dir = qEnvironmentVariable("ZULVA_LOG_DIR");
        return QDir(dir).filePath(s.baseName + QStringLiteral(".log"));
    }
    return QStringLiteral("%1/../log/%2.log").arg(s.appDir, s.baseName);
}

// Keeps the 8 newest "<base>-*.log" beside the log file. Caller holds the lock.
void pruneRotatedLogs(const LogState& s, const QFileInfo& logFile)
{
    QDir dir = logFile.absoluteDir();
    const QFileInfoList rotated =
        dir.entryInfoList({s.baseName + QStringLiteral("-*.log")},
                          QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Time);
    for (qsizetype i = 8; i < rotated.size(); ++i)
        QFile::remove(rotated.at(i).absoluteFilePath());  // a file that will not go stays; harmless
}

// Creates the missing folders of dir owner-only: log lines can carry one-time codes and account
// names. Folders that already exist keep their mode (the log may live in a shared folder, even
// the working directory).
bool makeOwnerOnlyPath(const QString& dir)
{
    const QFileInfo info(dir);
    if (info.isDir())
        return true;
    if (info.exists())
        return false;
    const QString parent = info.absolutePath();
    if (parent != dir && !makeOwnerOnlyPath(parent))
        return false;
    if (::mkdir(QFile::encodeName(dir).constData(), 0700) == 0)
        return true;
    return errno == EEXIST && QFileInfo(dir).isDir();
}

// Opens the log file for appending; a new file is created owner-only, and a file of ours that
// others could read (left by an older version) is narrowed to owner-only. Caller holds the lock.
bool openLogFile(LogState& s)
{
    if (!s.file.open(kOpenMode, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return false;
    struct stat st {};
    if (::fstat(s.file.handle(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()
        && (st.st_mode & 077) != 0)
        ::fchmod(s.file.handle(), st.st_mode & 0700);
    return true;
}

// Moves the full log aside; the next message opens a fresh file. On a failed rename the old file
// is reopened and keeps growing, and the next message tries again. Caller holds the lock.
bool rotateLogFile(LogState& s)
{
    const QString oldPath = s.file.fileName();
    s.file.flush();
    s.file.close();

    const QDir dir = QFileInfo(oldPath).absoluteDir();
    QString target;
    do {
        const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
        target = dir.filePath(QStringLiteral("%1-%2-%3.log").arg(s.baseName, stamp).arg(++s.rotationCounter));
    } while (QFileInfo::exists(target));

    if (s.file.rename(target)) {
        pruneRotatedLogs(s, QFileInfo(oldPath));
        return true;
    }
    s.file.setFileName(oldPath);
    openLogFile(s);
    return false;
}

// Opens the log file when it is closed and writes one line. Answers whether the line is safely
// in the file (written, flushed, and no failed rotation). Caller holds the lock.
bool writeFileLine(LogState& s, const QByteArray& fileLine)
{
    if (!s.file.isOpen()) {
        const QString path = chooseLogPath(s);
        const QString folder = QFileInfo(path).absolutePath();
        if (!QFileInfo::exists(folder) && !makeOwnerOnlyPath(folder))
            std::fprintf(stderr, "FailCreateLogDir %s\n", folder.toLocal8Bit().constData());
        s.file.setFileName(path);
        if (openLogFile(s)) {
            pruneRotatedLogs(s, QFileInfo(path));
        } else {
            std::fprintf(stderr, "\n%sFailOpen %s\n%s", s.colour ? kRed.constData() : "",
                         path.toLocal8Bit().constData(), s.colour ? kReset.constData() : "");
            std::fflush(stderr);
        }
    }
    if (!s.file.isOpen())
        return false;

    if (s.file.write(fileLine) != fileLine.size() || !s.file.flush())
        return false;
    if (s.rotateSize > 0 && s.file.size() >= s.rotateSize)
        return rotateLogFile(s);
    return true;
}

bool stderrEchoOff()
{
    return qEnvironmentVariable("ZULVA_LOG_STDERR", QStringLiteral("1")).trimmed() == QLatin1String("0");
}

}  // namespace

bool consoleSupportsAnsiColour()
{
    if (qEnvironmentVariableIsSet("ConEmuANSI") || qEnvironmentVariableIsSet("MSYSTEM")
        || qEnvironmentVariableIsSet("WT_SESSION"))
        return true;
    if (!isatty(STDOUT_FILENO)) {
        std::fputs("_isatty\n", stdout);
        std::fflush(stdout);
        return false;
    }
    // A terminal interprets the escapes itself; there is no console mode to switch.
    std::fflush(stdout);
    return true;
}

void logInit(const QString& baseName, qint64 rotateSize)
{
    LogState& s = state();
    {
        QMutexLocker guard(&s.lock);
        s.appDir = executableDir();
        s.baseName = baseName;
        s.startTime = QDateTime::currentDateTime();
        s.rotateSize = rotateSize;
        s.colour = consoleSupportsAnsiColour();
    }
    const QtMessageHandler previous = qInstallMessageHandler(logMessageHandler);
    QMutexLocker guard(&s.lock);
    if (!s.installed) {
        s.previousHandler = previous;
        s.installed = true;
    }
}

void logResetForTests()
{
    LogState& s = state();
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker guard(&s.lock);
        if (s.file.isOpen())
            s.file.close();
        s.file.setFileName(QString());
        s.baseName.clear();
        s.appDir.clear();
        s.startTime = QDateTime();
        s.rotateSize = 0;
        s.colour = false;
        if (!s.installed)
            return;
        previous = s.previousHandler;
        s.previousHandler = nullptr;
        s.installed = false;
    }
    qInstallMessageHandler(previous);
}

void logMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    LogState& s = state();

    QString baseName;
    QDateTime startTime;
    bool colour = false;
    {
        // logInit fills these before the handler is installed; the lock only keeps a test reset
        // from tearing them under a running message.
        QMutexLocker guard(&s.lock);
        baseName = s.baseName;
        startTime = s.startTime;
        colour = s.colour;
    }

    const QByteArray function = shortFunctionName(context.function);
    const QDateTime now = QDateTime::currentDateTime();
    const QByteArray time = now.toString(QStringLiteral("yyyyMMdd HH:mm:ss.zzz")).toUtf8();
    const long long seconds = startTime.isValid() ? startTime.secsTo(now) : 0;
    const QByteArray prefix = colour ? colourPrefix(type) : QByteArray();
    const QByteArray suffix = colour ? kReset : QByteArray();
    const QByteArray text = msg.toUtf8();

    // The message is appended rather than passed through %s so that text holding a NUL byte
    // is not cut short.
    const QByteArray consoleLine = formatBytes("%s %10lld ", time.constData(), seconds) + text + '\n';

    bool written = false;
    if (!baseName.isEmpty()) {
        const QByteArray fileLine =
            formatBytes("%s %10lld %-9p %-20s %-5d ", time.constData(), seconds,
                        static_cast<void*>(QThread::currentThreadId()), function.constData(), context.line)
            + text + '\n';
        QMutexLocker guard(&s.lock);
        if (!s.baseName.isEmpty())
            written = writeFileLine(s, fileLine);
    }

    if (!written || !stderrEchoOff()) {
        const QByteArray out = prefix + consoleLine + suffix;
        std::fwrite(out.constData(), 1, size_t(out.size()), stderr);
        std::fflush(stderr);
    }
}

int jsonFileLoad(const QString& path, QJsonObject& out)
{
    qDebug("path=%s", qUtf8Printable(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qCritical("fail open %s", qUtf8Printable(path));
        return 1;
    }
    const QByteArray data = file.readAll();
    file.close();

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &parseError);
    if (doc.isNull()) {
        // Only where and why: the text after the error offset may hold peppers and passwords.
        qCritical("offset %d err %d %s", parseError.offset, int(parseError.error),
                  qUtf8Printable(parseError.errorString()));
        return 1;
    }
    out = doc.isObject() ? doc.object() : QJsonObject();
    out.insert(QStringLiteral("jsonDir"), QFileInfo(path).absolutePath());
    return 0;
}

// The completion markers the proxy leaves per finished request, which end a stale lease, and whether a process of
// this host still runs (from /proc, never waiting), which the instance registry asks for its own host. Also the two
// pure helpers the gateways use to ask for a lease.
#include "policy/vyrn_rate_limit.h"

#include "core/vyrn_http_reply.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <csignal>
#include <sys/types.h>

namespace {

bool hexDigits(QStringView text, bool upper)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        const bool digit = u >= '0' && u <= '9';
        const bool letter = upper ? (u >= 'A' && u <= 'F') : (u >= 'a' && u <= 'f');
        if (!digit && !letter)
            return false;
    }
    return true;
}

// Read once: it names this boot, so a start time of one boot is never taken for the same of another.
const QByteArray& bootId()
{
    static const QByteArray id = [] {
        QFile f(QStringLiteral("/proc/sys/kernel/random/boot_id"));
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
    }();
    return id;
}

QString originalUriOf(const VyrnHttpRequest& request)
{
    if (!request.originalUri.trimmed().isEmpty())
        return request.originalUri;
    return QString::fromUtf8(request.header(QByteArrayLiteral("X-Original-URI")));
}

}  // namespace

bool isRateLimitRequestId(const QString& text)
{
    return text.size() == 34 && text.startsWith(QLatin1String("RQ")) && hexDigits(QStringView(text).mid(2), false);
}

VyrnProcessIdentity processIdentity(qint64 pid)
{
    VyrnProcessIdentity out;
    if (pid < 1 || pid > 4294967295LL)
        return out;
    const QString procDir = QStringLiteral("/proc/%1").arg(pid);
    QFile stat(procDir + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly)) {
        if (QFileInfo::exists(procDir))
            return out;  // hidden from this user (hidepid) or unreadable: cannot tell
        // No pid above pid_t's range can exist; kill() could not even name it.
        if (pid > INT_MAX) {
            out.status = VyrnProcessStatus::Gone;
            return out;
        }
        if (::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
            out.status = VyrnProcessStatus::Gone;
        return out;  // EPERM or a process /proc does not show: never call it gone
    }
    const QByteArray line = stat.readAll();
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so fields count from the last ')'.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return out;
    const QList<QByteArray> fields = line.mid(close + 2).trimmed().split(' ');
    if (fields.isEmpty() || fields.at(0).isEmpty())
        return out;
    if (fields.at(0) == "Z") {
        out.status = VyrnProcessStatus::Gone;
        return out;
    }
    // fields[0] is field 3 (state); the start time is field 22.
    if (fields.size() < 20 || bootId().isEmpty())
        return out;
    bool ok = false;
    const qulonglong start = fields.at(19).toULongLong(&ok);
    if (!ok)
        return out;
    out.status = VyrnProcessStatus::Alive;
    out.identity = QStringLiteral("linux-proc-start:%1:%2").arg(QString::fromLatin1(bootId())).arg(start);
    return out;
}

bool completionMarkerPresent(const QString& markerDir, const QString& id, qint64 notBeforeSecs, QString* path)
{
    const QString file = markerDir + QLatin1Char('/') + id + QStringLiteral(".log");
    const QFileInfo info(file);
    if (info.isSymLink() || !info.isFile() || info.size() < 1)
        return false;
    if (info.lastModified().toSecsSinceEpoch() < notBeforeSecs)
        return false;
    if (path)
        *path = file;
    return true;
}

void removeCompletionMarker(const QString& path)
{
    if (path.isEmpty())
        return;
    const QFileInfo info(path);
    if (!info.isSymLink() && info.isFile())
        QFile::remove(path);
}

QString fileChannelRateLimitDirection(const VyrnHttpRequest& request)
{
    if (request.path == QLatin1String("/internal/nginx/v1/auth/file-channel")) {
        const QString uri = originalUriOf(request);
        if (uri.startsWith(QLatin1String("/file-channel/v1/task-upload/")))
            return QStringLiteral("upload");
        if (uri.startsWith(QLatin1String("/file-channel/v1/task-download/")))
            return QStringLiteral("download");
    }
    if (request.path == QLatin1String("/internal/nginx/v1/auth/node-transfer") &&
        originalUriOf(request).startsWith(QLatin1String("/file-channel/v1/node-transfer/")))
        return QStringLiteral("crossNode");
    return QString();
}

qint64 rangeRequestBytes(qint64 fileSize, const QString& rangeHeader)
{
    if (fileSize < 1)
        return 0;
    const QString header = rangeHeader.trimmed();
    if (header.isEmpty() || !header.startsWith(QLatin1String("bytes="), Qt::CaseInsensitive))
        return fileSize;
    const QString spec = header.mid(6);
    if (spec.contains(QLatin1Char(',')))
        return fileSize;
    const QString range = spec.trimmed();
    const qsizetype dash = range.indexOf(QLatin1Char('-'));
    if (dash < 0)
        return fileSize;
    const QString startText = range.left(dash).trimmed();
    const QString endText = range.mid(dash + 1).trimmed();
    bool ok = false;
    if (startText.isEmpty()) {
        const qint64 n = endText.toLongLong(&ok);
        return ok && n > 0 && n <= fileSize ? n : fileSize;
    }
    const qint64 start = startText.toLongLong(&ok);
    if (!ok || start < 0 || start >= fileSize)
        return fileSize;
    if (endText.isEmpty())
        return fileSize - start;
    const qint64 end = endText.toLongLong(&ok);
    if (!ok || end < start)
        return fileSize;
    return qMin(end, fileSize - 1) - start + 1;
}

// The clamd conversation: INSTREAM scans of any byte source and the VERSION probe, over a Unix socket or TCP.
// Raw non-blocking sockets so that every wait is bounded on the monotonic clock and every write carries
// MSG_NOSIGNAL: clamd closes the stream as soon as its own size limit is passed, and a plain write() into that
// socket would raise SIGPIPE and take the whole server down.
#include "security/vyrn_antivirus.h"

#include "core/vyrn_metrics.h"

#include <QBuffer>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QMutex>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int kLeaseRenewIntervalMs = 30000;
constexpr int kReplyCollectWaitMs = 50;

void setOutcome(VyrnAntivirusScanResult& r, const QString& status, const QString& reason)
{
    r.status = status;
    r.reasonCode = reason;
    r.adminReasonCode = reason;
    r.safeUserReason = safeUserReasonCode(status, reason);
}

int clampChunkBytes(int configured)
{
    return std::clamp(configured, 4096, 1048576);
}

// Milliseconds left until the deadline, never negative.
int remainingMs(const QElapsedTimer& started, int budgetMs)
{
    return int(std::max<qint64>(0, budgetMs - started.elapsed()));
}

// Set on a stream scan's thread that may be stopped from another one (a scan begun ahead): its waits then look at
// the flag every kStopPollMs and give up once it is set, so that a stop never waits out clamd's timeout.
thread_local const std::atomic<bool>* t_scanStop = nullptr;
constexpr int kStopPollMs = 50;

bool scanStopped()
{
    return t_scanStop && t_scanStop->load();
}

bool waitFor(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (scanStopped())
            return false;
        const int left = remainingMs(clock, timeoutMs);
        const int n = ::poll(&p, 1, t_scanStop ? std::min(left, kStopPollMs) : left);
        if (n > 0)
            return true;
        if (n == 0 && (!t_scanStop || left <= kStopPollMs))
            return false;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// One clamd connection; closed by its destructor on every path.
class ClamdSocket {
public:
    enum class Connect { Ok, SocketUnavailable, TcpUnavailable, Unsupported, Timeout, Failed };

    ~ClamdSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }

    Connect open(const VyrnAntivirusConfig& s)
    {
        if (s.mode == QLatin1String("localSocket")) {
            if (s.socketPath.isEmpty())
                return Connect::SocketUnavailable;
            const Connect c = openLocal(s.socketPath, s.timeoutMs);
            // A missing socket file is told apart only once the connect has failed: a scan that reaches its
            // daemon costs no look-up of the path.
            if (c == Connect::Failed && !QFileInfo::exists(s.socketPath))
                return Connect::SocketUnavailable;
            return c;
        }
        if (s.mode == QLatin1String("tcp")) {
            if (s.host.isEmpty() || s.port < 1 || s.port > 65535)
                return Connect::TcpUnavailable;
            warnOnceIfRemote(s.host);
            return openTcp(s.host, s.port, s.timeoutMs);
        }
        return Connect::Unsupported;
    }

    // Writes every byte; each wait for room in the socket is bounded by timeoutMs.
    bool writeAll(const char* data, qint64 size, int timeoutMs)
    {
        while (size > 0) {
            const ssize_t n = ::send(fd_, data, size_t(size), MSG_NOSIGNAL);
            if (n > 0) {
                data += n;
                size -= n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!waitFor(fd_, POLLOUT, timeoutMs))
                    return false;
                continue;
            }
            return false;
        }
        return true;
    }

    // Waits up to firstWaitMs for the first reply bytes, then reads until a NUL, EOF or a quiet pause of
    // collectWaitMs. Returns false when nothing arrived.
    bool readReply(int firstWaitMs, int collectWaitMs, bool stopAtNewline, QByteArray* reply)
    {
        if (!waitFor(fd_, POLLIN, firstWaitMs))
            return false;
        char buffer[4096];
        bool any = false;
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                any = true;
                reply->append(buffer, n);
                if (std::memchr(buffer, '\0', size_t(n)) || (stopAtNewline && std::memchr(buffer, '\n', size_t(n))))
                    break;
                continue;
            }
            if (n == 0)
                break;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            if (!waitFor(fd_, POLLIN, collectWaitMs))
                break;
        }
        return any;
    }

    // Whether a reply (up to its NUL, or its newline when asked) or the end of the connection is there to be read
    // at once. Reads nothing and never waits.
    bool replyArrived(bool stopAtNewline) const
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0)
                return std::memchr(buffer, '\0', size_t(n)) || (stopAtNewline && std::memchr(buffer, '\n', size_t(n)));
            if (n == 0)
                return true;
            if (errno == EINTR)
                continue;
            // A failed connection has nothing more to wait for either.
            return errno != EAGAIN && errno != EWOULDBLOCK;
        }
    }

    enum class Received { Data, Timeout, Closed };

    // Appends whatever has arrived, waiting up to waitMs for it when nothing has.
    Received receive(int waitMs, QByteArray* into)
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                into->append(buffer, n);
                return Received::Data;
            }
            if (n == 0)
                return Received::Closed;
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return Received::Closed;
            if (!waitFor(fd_, POLLIN, waitMs))
                return Received::Timeout;
        }
    }

    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    Connect openLocal(const QString& path, int timeoutMs)
    {
        const QByteArray encoded = QFile::encodeName(path);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (encoded.size() >= int(sizeof addr.sun_path))
            return Connect::Failed;
        std::memcpy(addr.sun_path, encoded.constData(), size_t(encoded.size()));
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return Connect::Failed;
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                return Connect::Ok;
            if (errno == EINTR)
                continue;
            // A full listen backlog answers EAGAIN on a Unix socket; there is nothing to poll for, so try again
            // until the connect budget is spent.
            if (errno == EAGAIN) {
                if (clock.elapsed() >= timeoutMs)
                    return Connect::Timeout;
                ::usleep(1000);
                continue;
            }
            if (errno == EINPROGRESS)
                return finishConnect(remainingMs(clock, timeoutMs));
            return Connect::Failed;
        }
    }

    Connect openTcp(const QString& host, int port, int timeoutMs)
    {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &found) != 0)
            return Connect::Failed;
        QElapsedTimer clock;
        clock.start();
        Connect last = Connect::Failed;
        for (addrinfo* a = found; a; a = a->ai_next) {
            if (fd_ >= 0) {
                ::close(fd_);
                fd_ = -1;
            }
            fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
            if (fd_ < 0)
                continue;
            // The stream ends with a 4-byte marker written after the last chunk: with Nagle's algorithm it would wait
            // for clamd to acknowledge that chunk, which clamd may hold back for its delayed-ACK time on every scan.
            const int one = 1;
            ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (::connect(fd_, a->ai_addr, a->ai_addrlen) == 0) {
                last = Connect::Ok;
                break;
            }
            if (errno != EINPROGRESS) {
                last = Connect::Failed;
                continue;
            }
            last = finishConnect(remainingMs(clock, timeoutMs));
            if (last == Connect::Ok || last == Connect::Timeout)
                break;
        }
        ::freeaddrinfo(found);
        return last;
    }

    Connect finishConnect(int timeoutMs)
    {
        if (!waitFor(fd_, POLLOUT, timeoutMs))
            return Connect::Timeout;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            return Connect::Failed;
        return Connect::Ok;
    }

    // clamd speaks no TLS: content sent to another machine crosses the network in clear.
    static void warnOnceIfRemote(const QString& host)
    {
        static std::atomic<bool> warned{false};
        const QHostAddress address(host);
        const bool loopback = host == QLatin1String("localhost") || (!address.isNull() && address.isLoopback());
        if (!loopback && !warned.exchange(true))
            qWarning("antivirus tcp host %s is not loopback: scanned content is sent to clamd unencrypted",
                     qUtf8Printable(host));
    }

    int fd_ = -1;
};

// Keeps the caller's scan attempt alive between chunks: always at the forced points, otherwise at most every 30 s.
struct ScanLeaseGuard {
    const VyrnScanLeaseCheck& leaseCheck;
    QElapsedTimer timer;
    VyrnAntivirusScanResult& result;

    bool check(bool force)
    {
        if (!leaseCheck)
            return true;
        if (!force && timer.isValid() && timer.elapsed() < kLeaseRenewIntervalMs)
            return true;
        if (leaseCheck()) {
            timer.restart();
            return true;
        }
        setOutcome(result, QStringLiteral("error"), QStringLiteral("antivirus_scan_lease_lost"));
        return false;
    }
};

// A reply's text without its delimiter, nor the request number a session puts before it ("2: stream: OK").
QString clamdReplyText(QByteArray bytes)
{
    while (!bytes.isEmpty() && (bytes.endsWith('\0') || bytes.endsWith('\n') || bytes.endsWith('\r')))
        bytes.chop(1);
    int digits = 0;
    while (digits < bytes.size() && bytes.at(digits) >= '0' && bytes.at(digits) <= '9')
        ++digits;
    if (digits > 0 && bytes.mid(digits, 2) == ": ")
        bytes.remove(0, digits + 2);
    return QString::fromUtf8(bytes).trimmed();
}

QString infectedSignature(const QString& reply)
{
    QString s = reply;
    const int colon = s.indexOf(QLatin1Char(':'));
    if (colon >= 0)
        s = s.mid(colon + 1).trimmed();
    s.remove(QStringLiteral("FOUND"));
    s.remove(QStringLiteral("stream:"));
    s.remove(QStringLiteral("OK"));
    return s.trimmed();
}

// The reason of an ERROR reply. Some say that clamd refused this content: one of its scan limits (with
// AlertExceedsMax off), or data it cannot take apart; asked again it says the same, so they decide like a verdict.
// Every other error (memory, its temporary files, a reload) is clamd's own trouble with a stream it did not finish.
QString scanErrorReason(const QString& reply)
{
    static const char* const limits[] = {"Exceeded max scan size", "Exceeded max scan files",
                                         "Exceeded max recursion depth", "Exceeded time limit"};
    static const char* const format[] = {"Bad format or broken data", "Can't parse data", "Can't unpack some data"};
    for (const char* text : limits) {
        if (reply.contains(QLatin1String(text)))
            return QStringLiteral("virus_scan_size_limit");
    }
    for (const char* text : format) {
        if (reply.contains(QLatin1String(text)))
            return QStringLiteral("clamav_content_refused");
    }
    return QStringLiteral("clamav_scan_error");
}

// Turns a reply text into the outcome. A limits heuristic is no detection: nothing was scanned past the limit,
// so the content is refused as too large rather than reported as infected or clean.
void classifyReply(VyrnAntivirusScanResult& r, const QString& reply)
{
    if (reply.contains(QLatin1String(" FOUND"))) {
        r.signature = infectedSignature(reply);
        if (r.signature.startsWith(QLatin1String("Heuristics.Limits.Exceeded")))
            setOutcome(r, QStringLiteral("error"), QStringLiteral("virus_scan_size_limit"));
        else
            setOutcome(r, QStringLiteral("infected"), QStringLiteral("virus_signature_detected"));
    } else if (reply.contains(QLatin1String(" OK"))) {
        setOutcome(r, QStringLiteral("clean"), QStringLiteral("virus_scan_clean"));
    } else if (reply.contains(QLatin1String("size limit exceeded"))) {
        // clamd's own stream limit. Whether our remaining writes failed first depends only on socket buffer sizes,
        // so the reply means the same on both roads.
        setOutcome(r, QStringLiteral("error"), QStringLiteral("virus_scan_size_limit"));
    } else if (reply.contains(QLatin1String("ERROR"))) {
        setOutcome(r, QStringLiteral("error"), scanErrorReason(reply));
    } else {
        setOutcome(r, QStringLiteral("error"), QStringLiteral("clamav_bad_response"));
    }
}

// A write failed mid-stream: clamd usually closed the stream after answering. Read what it said; without an
// answer the outcome stays the write failure, never clean.
void settleAfterWriteFailure(ClamdSocket& socket, const VyrnAntivirusConfig& s, const QString& fileName,
                             const QString& failure, VyrnAntivirusScanResult& r)
{
    QByteArray reply;
    if (socket.readReply(std::min(s.timeoutMs, 1000), kReplyCollectWaitMs, false, &reply)) {
        const QString text = clamdReplyText(reply);
        r.details.insert(QStringLiteral("scanner"), QStringLiteral("clamd"));
        r.details.insert(QStringLiteral("fileName"), fileName);
        if (!text.isEmpty()) {
            classifyReply(r, text);
            // Bytes that never reached clamd were not scanned: whatever it said, this stream is not clean.
            if (r.status != QLatin1String("clean"))
                return;
        }
    }
    setOutcome(r, QStringLiteral("error"), failure);
}

qint64 parseSignatureDate(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(
        "^[A-Za-z]{3}\\s+([A-Za-z]{3})\\s+(\\d{1,2})\\s+(\\d{2}):(\\d{2}):(\\d{2})\\s+(\\d{4})$"));
    static const QStringList months{QStringLiteral("Jan"), QStringLiteral("Feb"), QStringLiteral("Mar"),
                                    QStringLiteral("Apr"), QStringLiteral("May"), QStringLiteral("Jun"),
                                    QStringLiteral("Jul"), QStringLiteral("Aug"), QStringLiteral("Sep"),
                                    QStringLiteral("Oct"), QStringLiteral("Nov"), QStringLiteral("Dec")};
    const QRegularExpressionMatch m = pattern.match(text);
    if (m.hasMatch()) {
        const int month = months.indexOf(m.captured(1)) + 1;
        const QDateTime local(QDate(m.captured(6).toInt(), month, m.captured(2).toInt()),
                              QTime(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(5).toInt()));
        if (month > 0 && local.isValid())
            return local.toSecsSinceEpoch();
    }
    const QDateTime rfc = QDateTime::fromString(text, Qt::RFC2822Date);
    return rfc.isValid() ? rfc.toSecsSinceEpoch() : 0;
}

// The fields a VERSION reply gave; apply() writes them to the caller's outputs as the probe reports them.
struct ParsedVersion {
    QByteArray reply;
    bool valid = false;
    bool recognised = false;
    bool hasEngine = false, hasSignatures = false, hasDbTime = false;
    QString engine, signatures;
    qint64 dbTime = 0;

    bool apply(QString* engineVersion, QString* signatureVersion, qint64* signatureDbUpdatedAt) const
    {
        if (!recognised)
            return false;
        if (engineVersion && hasEngine)
            *engineVersion = engine;
        if (signatureVersion && hasSignatures)
            *signatureVersion = signatures;
        if (signatureDbUpdatedAt && hasDbTime)
            *signatureDbUpdatedAt = dbTime;
        return engineVersion && signatureVersion && signatureDbUpdatedAt && !engineVersion->trimmed().isEmpty() &&
               !signatureVersion->trimmed().isEmpty() && *signatureDbUpdatedAt > 0;
    }
};

void parseVersionReply(const QByteArray& reply, ParsedVersion* out);

VyrnClamdVersion versionOf(const ParsedVersion& parsed)
{
    VyrnClamdVersion v;
    v.ok = parsed.apply(&v.engineVersion, &v.signatureVersion, &v.signatureDbUpdatedAt);
    return v;
}

// The daemon a probe talks to; empty for a mode that sends nothing.
QString daemonKey(const VyrnAntivirusConfig& s)
{
    if (s.mode == QLatin1String("localSocket"))
        return QLatin1String("unix:") + s.socketPath;
    if (s.mode == QLatin1String("tcp"))
        return QStringLiteral("tcp:%1:%2").arg(s.host).arg(s.port);
    return QString();
}

// clamd answers the same VERSION line until it reloads its signatures: the parse of the last line read is kept,
// with the daemon that sent it.
QMutex g_lastReplyMutex;
ParsedVersion g_lastReply;
QString g_lastReplyDaemon;

// The signature database as clamd last reported it; its age is worked out at each exposition.
std::atomic<qint64> g_signatureDbTime{0};

void noteSignatures(const ParsedVersion& parsed)
{
    static const VyrnGauge version = vyrnMetricGauge(
        "zulvas_antivirus_signature_version", "The signature database version clamd last reported.");
    static const VyrnGauge updated = vyrnMetricGauge(
        "zulvas_antivirus_signature_updated_timestamp_seconds", "When clamd's signature database was built.");
    static const bool ageRegistered = [] {
        const VyrnGauge age = vyrnMetricGauge("zulvas_antivirus_signature_age_seconds",
                                              "Age of clamd's signature database as last reported.");
        vyrnMetricsAddRefresher([age] {
            const qint64 at = g_signatureDbTime.load(std::memory_order_relaxed);
            if (at > 0)
                age.set(double(qMax<qint64>(0, QDateTime::currentSecsSinceEpoch() - at)));
        });
        return true;
    }();
    Q_UNUSED(ageRegistered);
    bool numeric = false;
    const double v = parsed.signatures.toDouble(&numeric);
    if (parsed.hasSignatures && numeric)
        version.set(v);
    if (parsed.hasDbTime && parsed.dbTime > 0) {
        updated.set(double(parsed.dbTime));
        g_signatureDbTime.store(parsed.dbTime, std::memory_order_relaxed);
    }
}

ParsedVersion parseVersionReplyKept(const QByteArray& reply, const QString& daemon)
{
    {
        QMutexLocker lock(&g_lastReplyMutex);
        if (g_lastReply.valid && g_lastReply.reply == reply) {
            g_lastReplyDaemon = daemon;
            return g_lastReply;
        }
    }
    ParsedVersion parsed;
    parsed.reply = reply;
    parsed.valid = true;
    parseVersionReply(reply, &parsed);
    noteSignatures(parsed);
    QMutexLocker lock(&g_lastReplyMutex);
    g_lastReply = parsed;
    g_lastReplyDaemon = daemon;
    return parsed;
}

}  // namespace

VyrnAntivirusScanResult VyrnAntivirusService::unavailableResult(const VyrnAntivirusConfig& settings,
                                                                const QString& reason)
{
    VyrnAntivirusScanResult r;
    r.mode = settings.mode;
    setOutcome(r, QStringLiteral("service_unavailable"), reason);
    r.details = QJsonObject{{QStringLiteral("provider"), QStringLiteral("clamav")},
                            {QStringLiteral("mode"), settings.mode}};
    return r;
}

VyrnAntivirusScanResult VyrnAntivirusService::bypassResult(qint64 bytes, const QString& fileName)
{
    VyrnAntivirusScanResult r;
    r.status = QStringLiteral("error");
    r.reasonCode = QStringLiteral("virus_scan_bypassed");
    r.adminReasonCode = QStringLiteral("virus_scan_bypass_not_allowed");
    r.safeUserReason = safeUserReasonCode(r.status, r.reasonCode);
    r.details = QJsonObject{{QStringLiteral("provider"), QStringLiteral("clamav")},
                            {QStringLiteral("mode"), QStringLiteral("bypass")},
                            {QStringLiteral("bypassed"), true},
                            {QStringLiteral("adminReasonCode"), QStringLiteral("virus_scan_bypass_not_allowed")},
                            {QStringLiteral("bytes"), QString::number(bytes)},
                            {QStringLiteral("fileName"), fileName}};
    return r;
}

namespace
{

// Scans by outcome (the canonical statuses: a small fixed set), their duration, and whether clamd answered the
// last time it was asked.
void noteScan(const VyrnAntivirusScanResult& result, double seconds)
{
    static const VyrnHistogram duration = vyrnMetricHistogram(
        "zulvas_antivirus_scan_duration_seconds", "Time of one clamd stream scan.", vyrnMetricSecondsBuckets());
    static const VyrnGauge reachable =
        vyrnMetricGauge("zulvas_antivirus_clamd_reachable", "1 when clamd answered the last scan asked of it.");
    const QByteArray status = canonicalScanStatus(result.status).toUtf8();
    vyrnMetricCounter("zulvas_antivirus_scans_total", "clamd stream scans by outcome.",
                      {{"verdict", status.isEmpty() ? "unknown" : status.constData()}})
        .add();
    duration.observe(seconds);
    reachable.set(isScannerUnavailableOutcome(result) ? 0 : 1);
}

} // namespace

VyrnAntivirusScanResult VyrnAntivirusService::scanStreamWithClamd(const VyrnAntivirusConfig& s, QIODevice* source,
                                                                  qint64 bytes, const QString& fileName,
                                                                  const VyrnScanLeaseCheck& leaseCheck)
{
    QElapsedTimer timer;
    timer.start();
    VyrnAntivirusScanResult result = scanStreamUncounted(s, source, bytes, fileName, leaseCheck);
    noteScan(result, double(timer.nsecsElapsed()) / 1e9);
    return result;
}

namespace
{

// The outcome of a connection that could not be opened, as every scan reports it.
VyrnAntivirusScanResult connectFailure(const VyrnAntivirusConfig& s, ClamdSocket::Connect c, VyrnAntivirusScanResult r)
{
    switch (c) {
    case ClamdSocket::Connect::SocketUnavailable:
        return VyrnAntivirusService::unavailableResult(s, QStringLiteral("clamav_socket_unavailable"));
    case ClamdSocket::Connect::TcpUnavailable:
        return VyrnAntivirusService::unavailableResult(s, QStringLiteral("clamav_tcp_unavailable"));
    case ClamdSocket::Connect::Unsupported:
        return VyrnAntivirusService::unavailableResult(s, QStringLiteral("clamav_transport_unsupported"));
    case ClamdSocket::Connect::Timeout:
        setOutcome(r, QStringLiteral("timeout"), QStringLiteral("clamav_connect_timeout"));
        return r;
    case ClamdSocket::Connect::Ok:
    case ClamdSocket::Connect::Failed:
        break;
    }
    setOutcome(r, QStringLiteral("service_unavailable"), QStringLiteral("clamav_connect_failed"));
    return r;
}

// INSTREAM on a connection ready for a command: the command, the source in chunks and the end marker. False with
// the outcome in r when the stream did not go through whole.
bool sendStream(ClamdSocket& socket, const VyrnAntivirusConfig& s, QIODevice* source, qint64 bytes,
                const QString& fileName, ScanLeaseGuard& guard, VyrnAntivirusScanResult& r)
{
    static const char command[] = "zINSTREAM";  // sent with its terminating NUL
    if (!socket.writeAll(command, sizeof command, s.timeoutMs)) {
        setOutcome(r, QStringLiteral("error"), QStringLiteral("clamav_command_write_failed"));
        return false;
    }
    if (!guard.check(true))
        return false;

    const int chunkBytes = clampChunkBytes(s.streamChunkBytes);
    // No larger than the stream needs: a small file's frame stays a small heap block instead of a fresh mapping
    // of the whole chunk size for every scan.
    QByteArray frame(4 + int(std::min<qint64>(chunkBytes, std::max<qint64>(bytes, 0))), Qt::Uninitialized);
    qint64 remaining = bytes;
    while (remaining > 0) {
        const qint64 read = source->read(frame.data() + 4, std::min<qint64>(remaining, chunkBytes));
        if (read <= 0) {
            // A device reports a failed read as -1; 0 is a source that ended early.
            setOutcome(r, QStringLiteral("error"), read < 0 ? QStringLiteral("scan_source_read_failed")
                                                            : QStringLiteral("scan_source_short_read"));
            return false;
        }
        const quint32 length = quint32(read);
        frame[0] = char(length >> 24);
        frame[1] = char(length >> 16);
        frame[2] = char(length >> 8);
        frame[3] = char(length);
        if (!socket.writeAll(frame.constData(), 4 + read, s.timeoutMs)) {
            settleAfterWriteFailure(socket, s, fileName, QStringLiteral("clamav_stream_write_failed"), r);
            return false;
        }
        remaining -= read;
        if (!guard.check(false))
            return false;
        if (scanStopped()) {
            setOutcome(r, QStringLiteral("error"), QStringLiteral("antivirus_scan_stopped"));
            return false;
        }
    }
    if (!guard.check(true))
        return false;
    static const char endOfStream[4] = {0, 0, 0, 0};
    if (!socket.writeAll(endOfStream, sizeof endOfStream, s.timeoutMs)) {
        settleAfterWriteFailure(socket, s, fileName, QStringLiteral("clamav_stream_finish_failed"), r);
        return false;
    }
    return guard.check(true);
}

// The verdict of a reply to a stream that went through.
void settleReply(const QByteArray& reply, const QString& fileName, VyrnAntivirusScanResult& r)
{
    r.details.insert(QStringLiteral("scanner"), QStringLiteral("clamd"));
    r.details.insert(QStringLiteral("fileName"), fileName);
    classifyReply(r, clamdReplyText(reply));
}

// A clamd connection kept in IDSESSION mode, for one scan after another. Commands are numbered from 1 and every
// reply carries its command's number. A scan is INSTREAM and, right behind its last byte, VERSION, which clamd then
// answers beside the scan instead of after it; both replies are read before the next command goes out, as clamd asks
// of its clients. The VERSION answered before the INSTREAM went out (the scan before it, or the one sent when the
// session was opened) and the one behind it bracket the stream: a reload of the signatures between the two shows in
// the second, and the verdict is taken with versions only when both report the same. A session goes back to the
// idle ones only after a scan whose every reply was read; any other end closes it.
struct ClamdSession {
    ClamdSocket socket;
    QString daemon;
    int sent = 0;           // the number of the last command sent
    QByteArray pending;     // bytes read past the last whole reply
    ParsedVersion version;  // the last VERSION reply read on this session
    QElapsedTimer idle;     // since it went back to the idle ones

    enum class Read { Ok, Timeout, Closed, Malformed };

    // The next whole reply (up to its NUL) within waitMs, as it came.
    Read nextWhole(int waitMs, QByteArray* reply)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const int end = pending.indexOf('\0');
            if (end >= 0) {
                *reply = pending.left(end);
                pending.remove(0, end + 1);
                return Read::Ok;
            }
            switch (socket.receive(remainingMs(clock, waitMs), &pending)) {
            case ClamdSocket::Received::Data:
                continue;
            case ClamdSocket::Received::Timeout:
                return Read::Timeout;
            case ClamdSocket::Received::Closed:
                return Read::Closed;
            }
        }
    }

    // The next whole reply (up to its NUL) within waitMs: its number and its bytes.
    Read next(int waitMs, int* id, QByteArray* reply)
    {
        const Read read = nextWhole(waitMs, reply);
        if (read != Read::Ok)
            return read;
        int digits = 0;
        while (digits < reply->size() && reply->at(digits) >= '0' && reply->at(digits) <= '9')
            ++digits;
        if (digits == 0 || reply->mid(digits, 2) != ": ")
            return Read::Malformed;
        *id = reply->left(digits).toInt();
        return Read::Ok;
    }
};

// A reply's text without the request numbers before it, and the number when there was exactly one.
QByteArray withoutNumbers(QByteArray reply, int* onlyId)
{
    int numbers = 0;
    *onlyId = 0;
    for (;;) {
        int digits = 0;
        while (digits < reply.size() && reply.at(digits) >= '0' && reply.at(digits) <= '9')
            ++digits;
        if (digits == 0 || reply.mid(digits, 2) != ": ")
            break;
        *onlyId = ++numbers == 1 ? reply.left(digits).toInt() : 0;
        reply.remove(0, digits + 2);
    }
    return reply;
}

// The replies to a scan's INSTREAM and to the VERSION sent right behind it, as they came (`second` empty when only
// one came). clamd answers a session's commands on threads of its own, and two replies due at once may reach the
// socket interleaved: the number of one before the text of the other ("9: 8: stream: OK", then the other's text
// alone). Each text comes whole, and a VERSION reply ("ClamAV ...") is told from a verdict by its text; only when
// neither text says which (a VERSION refused by the daemon's settings) do the numbers decide, if both came intact.
bool splitScanReplies(const QByteArray& first, const QByteArray& second, int scanId, int versionId,
                      QByteArray* verdict, QByteArray* version)
{
    int firstId = 0, secondId = 0;
    const QByteArray a = withoutNumbers(first, &firstId);
    const QByteArray b = withoutNumbers(second, &secondId);
    const auto isVersion = [](const QByteArray& text) { return text.startsWith("ClamAV "); };
    if (second.isEmpty()) {
        if (isVersion(a) || (firstId != 0 && firstId != scanId))
            return false;
        *verdict = a;
        return true;
    }
    if (isVersion(a) != isVersion(b)) {
        *version = isVersion(a) ? a : b;
        *verdict = isVersion(a) ? b : a;
        return true;
    }
    if (!isVersion(a) && firstId != 0 && secondId != 0 && versionId != 0 &&
        ((firstId == scanId && secondId == versionId) || (firstId == versionId && secondId == scanId))) {
        *verdict = firstId == scanId ? a : b;
        *version = firstId == scanId ? b : a;
        return true;
    }
    return false;
}

constexpr int kSessionIdleMs = 10000;  // well inside clamd's IdleTimeout (30 s unless set otherwise)
constexpr size_t kMaxIdleSessions = 64;
constexpr qint64 kNoSessionsRecheckMs = 60000;

std::mutex g_sessionMutex;
std::vector<std::unique_ptr<ClamdSession>> g_idleSessions;  // the most recently used last
// Daemons that answered IDSESSION with no numbered reply, and since when: a stand-in that speaks only the plain
// commands. Asked again after a minute.
std::vector<std::pair<QString, qint64>> g_noSessions;

bool speaksNoSessions(const QString& daemon)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const std::lock_guard<std::mutex> lock(g_sessionMutex);
    for (const auto& [key, since] : g_noSessions) {
        if (key == daemon && now - since < kNoSessionsRecheckMs)
            return true;
    }
    return false;
}

void noteNoSessions(const QString& daemon)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const std::lock_guard<std::mutex> lock(g_sessionMutex);
    std::erase_if(g_noSessions, [&](const auto& entry) { return entry.first == daemon; });
    g_noSessions.emplace_back(daemon, now);
}

// An idle session to the daemon that clamd has not closed in the meantime, or none.
std::unique_ptr<ClamdSession> takeIdleSession(const QString& daemon)
{
    std::vector<std::unique_ptr<ClamdSession>> stale;
    std::unique_ptr<ClamdSession> found;
    {
        const std::lock_guard<std::mutex> lock(g_sessionMutex);
        for (auto it = g_idleSessions.begin(); it != g_idleSessions.end();) {
            if ((*it)->idle.elapsed() >= kSessionIdleMs) {
                stale.push_back(std::move(*it));
                it = g_idleSessions.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = g_idleSessions.rbegin(); it != g_idleSessions.rend(); ++it) {
            if ((*it)->daemon == daemon) {
                found = std::move(*it);
                g_idleSessions.erase(std::next(it).base());
                break;
            }
        }
    }
    // Anything to read on an idle session (its end, as a rule) means clamd is done with it.
    if (found && found->socket.replyArrived(false))
        found.reset();
    return found;  // the stale ones close here, outside the lock
}

void putIdleSession(std::unique_ptr<ClamdSession> session)
{
    session->idle.start();
    std::unique_ptr<ClamdSession> dropped;
    const std::lock_guard<std::mutex> lock(g_sessionMutex);
    if (g_idleSessions.size() >= kMaxIdleSessions) {
        dropped = std::move(g_idleSessions.front());
        g_idleSessions.erase(g_idleSessions.begin());
    }
    g_idleSessions.push_back(std::move(session));
}

enum class SessionOpen { Ok, Refused, NoSessions, Timeout };

// A new session: IDSESSION and its first VERSION, whose reply says whether the daemon keeps sessions at all.
SessionOpen openSession(const VyrnAntivirusConfig& s, const QString& daemon, std::unique_ptr<ClamdSession>* out,
                        ClamdSocket::Connect* connect)
{
    auto session = std::make_unique<ClamdSession>();
    session->daemon = daemon;
    *connect = session->socket.open(s);
    if (*connect != ClamdSocket::Connect::Ok)
        return SessionOpen::Refused;
    static const char start[] = "zIDSESSION\0zVERSION";  // both sent with their terminating NULs
    if (!session->socket.writeAll(start, sizeof start, s.timeoutMs)) {
        *connect = ClamdSocket::Connect::Failed;
        return SessionOpen::Refused;
    }
    session->sent = 1;
    int id = 0;
    QByteArray reply;
    const ClamdSession::Read read = session->next(s.timeoutMs, &id, &reply);
    if (read == ClamdSession::Read::Timeout)
        return SessionOpen::Timeout;
    if (read != ClamdSession::Read::Ok || id != 1)
        return SessionOpen::NoSessions;
    session->version = parseVersionReplyKept(clamdReplyText(reply).toUtf8(), daemon);
    *out = std::move(session);
    return SessionOpen::Ok;
}

// A scan on a kept session, its versions into *versions; nothing for a daemon that keeps no sessions (its scans go
// one connection each, without versions of their own).
std::optional<VyrnAntivirusScanResult> scanOnSession(const VyrnAntivirusConfig& s, QIODevice* source, qint64 bytes,
                                                     const QString& fileName, ScanLeaseGuard& guard,
                                                     const QString& daemon, std::optional<VyrnClamdVersion>* versions)
{
    VyrnAntivirusScanResult& r = guard.result;
    const VyrnAntivirusScanResult blank = r;
    // A reload between the two VERSIONs of a scan leaves its verdict without versions it is known to be made with: it
    // is scanned once more, bracketed again. A kept session clamd closed while idle is replaced before the stream.
    bool rescanned = false;
    for (;;) {
        std::unique_ptr<ClamdSession> session = takeIdleSession(daemon);
        const bool kept = session != nullptr;
        if (!session) {
            ClamdSocket::Connect connect = ClamdSocket::Connect::Ok;
            switch (openSession(s, daemon, &session, &connect)) {
            case SessionOpen::Ok:
                break;
            case SessionOpen::Refused:
                return connectFailure(s, connect, r);
            case SessionOpen::Timeout:
                setOutcome(r, QStringLiteral("timeout"), QStringLiteral("clamav_response_timeout"));
                return r;
            case SessionOpen::NoSessions:
                noteNoSessions(daemon);
                versions->reset();
                return std::nullopt;
            }
            if (!guard.check(true))
                return r;
        }
        const qint64 at = source->pos();
        const int scanId = session->sent + 1;
        if (!sendStream(session->socket, s, source, bytes, fileName, guard, r)) {
            if (kept && r.reasonCode == QLatin1String("clamav_command_write_failed")) {
                r = blank;
                continue;
            }
            return r;
        }
        session->sent = scanId;
        // The VERSION goes right behind the stream, so that clamd answers it beside the scan rather than after it.
        static const char version[] = "zVERSION";  // sent with its terminating NUL
        const bool asked = session->socket.writeAll(version, sizeof version, s.timeoutMs);
        const int versionId = asked ? ++session->sent : 0;
        QByteArray first, second, verdict, versionReply;
        if (session->nextWhole(s.timeoutMs, &first) != ClamdSession::Read::Ok) {
            setOutcome(r, QStringLiteral("timeout"), QStringLiteral("clamav_response_timeout"));
            return r;
        }
        if (!asked || session->nextWhole(s.timeoutMs, &second) != ClamdSession::Read::Ok) {
            // One reply alone. The verdict's goes without versions (they are asked of clamd apart); the VERSION's
            // says nothing of the content.
            if (!splitScanReplies(first, QByteArray(), scanId, versionId, &verdict, &versionReply)) {
                setOutcome(r, QStringLiteral("timeout"), QStringLiteral("clamav_response_timeout"));
                return r;
            }
            settleReply(verdict, fileName, r);
            return r;
        }
        if (!splitScanReplies(first, second, scanId, versionId, &verdict, &versionReply)) {
            r.details.insert(QStringLiteral("scanner"), QStringLiteral("clamd"));
            r.details.insert(QStringLiteral("fileName"), fileName);
            setOutcome(r, QStringLiteral("error"), QStringLiteral("clamav_bad_response"));
            return r;
        }
        settleReply(verdict, fileName, r);
        const QByteArray& reply = versionReply;
        const VyrnClamdVersion before = versionOf(session->version);
        session->version = parseVersionReplyKept(clamdReplyText(reply).toUtf8(), daemon);
        const VyrnClamdVersion after = versionOf(session->version);
        if (session->pending.isEmpty() && r.reasonCode != QLatin1String("clamav_bad_response"))
            putIdleSession(std::move(session));
        if (before == after) {
            *versions = after;
            return r;
        }
        if (rescanned || !source->seek(at)) {
            // Known only to lie between the two: no versions to record the verdict with.
            VyrnClamdVersion unknown = after;
            unknown.ok = false;
            *versions = unknown;
            return r;
        }
        rescanned = true;
        r = blank;
    }
}

}  // namespace

VyrnAntivirusScanResult VyrnAntivirusService::scanStreamUncounted(const VyrnAntivirusConfig& s, QIODevice* source,
                                                                  qint64 bytes, const QString& fileName,
                                                                  const VyrnScanLeaseCheck& leaseCheck,
                                                                  std::optional<VyrnClamdVersion>* sessionVersions)
{
    VyrnAntivirusScanResult r;
    r.mode = s.mode;
    r.details = QJsonObject{{QStringLiteral("provider"), QStringLiteral("clamav")},
                            {QStringLiteral("mode"), s.mode},
                            {QStringLiteral("bytes"), QString::number(bytes)}};
    if (s.maxFileBytes > 0 && s.maxFileBytes < bytes) {
        setOutcome(r, QStringLiteral("error"), QStringLiteral("virus_scan_size_limit"));
        return r;
    }
    ScanLeaseGuard guard{leaseCheck, QElapsedTimer(), r};
    guard.timer.start();
    if (!guard.check(true))
        return r;
    if (sessionVersions) {
        sessionVersions->reset();
        const QString daemon = daemonKey(s);
        if (!daemon.isEmpty() && !speaksNoSessions(daemon)) {
            if (std::optional<VyrnAntivirusScanResult> done =
                    scanOnSession(s, source, bytes, fileName, guard, daemon, sessionVersions))
                return *done;
        }
    }

    ClamdSocket socket;
    const ClamdSocket::Connect connected = socket.open(s);
    if (connected != ClamdSocket::Connect::Ok)
        return connectFailure(s, connected, r);
    if (!guard.check(true))
        return r;
    if (!sendStream(socket, s, source, bytes, fileName, guard, r))
        return r;
    QByteArray reply;
    if (!socket.readReply(s.timeoutMs, kReplyCollectWaitMs, false, &reply)) {
        setOutcome(r, QStringLiteral("timeout"), QStringLiteral("clamav_response_timeout"));
        return r;
    }
    settleReply(reply, fileName, r);
    return r;
}

struct VyrnClamdVersionProbe::State {
    ClamdSocket socket;
    bool sent = false;
    QElapsedTimer sentAt;
    int timeoutMs = 0;
    QString daemon;
    std::optional<ParsedVersion> parsed;  // once the reply was read (or there was none to read)

    const ParsedVersion& read()
    {
        if (!parsed) {
            parsed.emplace();
            QByteArray reply;
            if (sent && socket.readReply(remainingMs(sentAt, timeoutMs), timeoutMs, true, &reply))
                *parsed = parseVersionReplyKept(reply, daemon);
            socket.close();
        }
        return *parsed;
    }
};

VyrnClamdVersionProbe::VyrnClamdVersionProbe(const VyrnAntivirusConfig& s) : state_(std::make_unique<State>())
{
    state_->timeoutMs = s.timeoutMs;
    if (!s.enabled || s.mode == QLatin1String("bypass"))
        return;
    if (state_->socket.open(s) != ClamdSocket::Connect::Ok)
        return;
    static const char command[] = "VERSION\n";
    if (!state_->socket.writeAll(command, 8, s.timeoutMs))
        return;
    state_->sent = true;
    state_->sentAt.start();
    state_->daemon = daemonKey(s);
}

VyrnClamdVersionProbe::~VyrnClamdVersionProbe() = default;

bool VyrnClamdVersionProbe::sent() const
{
    return state_->sent;
}

bool VyrnClamdVersionProbe::answered()
{
    return !state_->sent || state_->parsed || state_->socket.replyArrived(true);
}

VyrnClamdVersion VyrnClamdVersionProbe::result()
{
    return versionOf(state_->read());
}

bool VyrnClamdVersionProbe::result(QString* engineVersion, QString* signatureVersion, qint64* signatureDbUpdatedAt)
{
    return state_->read().apply(engineVersion, signatureVersion, signatureDbUpdatedAt);
}

std::optional<VyrnClamdVersion> VyrnClamdVersionProbe::lastReported(const VyrnAntivirusConfig& settings)
{
    const QString daemon = daemonKey(settings);
    QMutexLocker lock(&g_lastReplyMutex);
    if (daemon.isEmpty() || !g_lastReply.valid || g_lastReplyDaemon != daemon)
        return std::nullopt;
    return versionOf(g_lastReply);
}

bool VyrnAntivirusService::probeClamdVersion(const VyrnAntivirusConfig& s, QString* engineVersion,
                                             QString* signatureVersion, qint64* signatureDbUpdatedAt)
{
    return VyrnClamdVersionProbe(s).result(engineVersion, signatureVersion, signatureDbUpdatedAt);
}

namespace
{

void parseVersionReply(const QByteArray& reply, ParsedVersion* out)
{
    const QString text = clamdReplyText(reply);
    if (text.isEmpty() || !text.contains(QLatin1String("ClamAV"), Qt::CaseInsensitive))
        return;
    out->recognised = true;
    const QStringList parts = text.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    if (!parts.isEmpty()) {
        static const QRegularExpression prefix(QStringLiteral("^ClamAV\\s*"),
                                               QRegularExpression::CaseInsensitiveOption);
        out->hasEngine = true;
        out->engine = parts.at(0).trimmed().remove(prefix);
    }
    if (parts.size() >= 2) {
        out->hasSignatures = true;
        out->signatures = parts.at(1).trimmed();
    }
    if (parts.size() >= 3) {
        out->hasDbTime = true;
        const QString date = parts.at(2).trimmed();
        out->dbTime = date.isEmpty() ? 0 : parseSignatureDate(date);
    }
}

}  // namespace

VyrnAntivirusScanResult VyrnAntivirusService::scanFile(const VyrnAntivirusConfig& s, const QString& path,
                                                       const VyrnScanLeaseCheck& leaseCheck)
{
    return scanFileStream(s, path, leaseCheck, true);
}

VyrnAntivirusScanResult VyrnAntivirusService::scanFileStream(const VyrnAntivirusConfig& s, const QString& path,
                                                             const VyrnScanLeaseCheck& leaseCheck, bool counted,
                                                             std::optional<VyrnClamdVersion>* sessionVersions)
{
    if (!s.enabled)
        return unavailableResult(s, QStringLiteral("antivirus_disabled"));
    QFile file(path);
    // Read straight into the stream's frame: the device's own buffer would only add a copy of every byte.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        VyrnAntivirusScanResult r = unavailableResult(s, QStringLiteral("scan_source_open_failed"));
        r.status = QStringLiteral("error");
        r.safeUserReason = safeUserReasonCode(r.status, r.reasonCode);
        return r;
    }
    return scanOpenedStream(s, &file, file.size(), QFileInfo(path).fileName(), leaseCheck, counted, sessionVersions);
}

VyrnAntivirusScanResult VyrnAntivirusService::scanOpenedStream(const VyrnAntivirusConfig& s, QIODevice* source,
                                                               qint64 size, const QString& name,
                                                               const VyrnScanLeaseCheck& leaseCheck, bool counted,
                                                               std::optional<VyrnClamdVersion>* sessionVersions)
{
    if (s.mode == QLatin1String("bypass"))
        return bypassResult(size, name);
    if (s.maxFileBytes > 0 && size > s.maxFileBytes) {
        VyrnAntivirusScanResult r;
        r.mode = s.mode;
        setOutcome(r, QStringLiteral("error"), QStringLiteral("virus_scan_size_limit"));
        r.details = QJsonObject{{QStringLiteral("provider"), QStringLiteral("clamav")},
                                {QStringLiteral("mode"), s.mode},
                                {QStringLiteral("bytes"), QString::number(size)},
                                {QStringLiteral("maxFileBytes"), QString::number(s.maxFileBytes)}};
        return r;
    }
    if (counted && !sessionVersions)
        return scanStreamWithClamd(s, source, size, name, leaseCheck);
    QElapsedTimer timer;
    timer.start();
    VyrnAntivirusScanResult result = scanStreamUncounted(s, source, size, name, leaseCheck, sessionVersions);
    if (counted)
        noteScan(result, double(timer.nsecsElapsed()) / 1e9);
    return result;
}

VyrnAntivirusScanResult VyrnAntivirusService::scanBytes(const VyrnAntivirusConfig& s, const QByteArray& bytes,
                                                        const QString& fileName,
                                                        const VyrnScanLeaseCheck& leaseCheck)
{
    if (!s.enabled)
        return unavailableResult(s, QStringLiteral("antivirus_disabled"));
    if (s.mode == QLatin1String("bypass"))
        return bypassResult(bytes.size(), fileName);
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly)) {
        VyrnAntivirusScanResult r = unavailableResult(s, QStringLiteral("scan_buffer_open_failed"));
        r.status = QStringLiteral("error");
        r.safeUserReason = safeUserReasonCode(r.status, r.reasonCode);
        return r;
    }
    return scanStreamWithClamd(s, &buffer, bytes.size(), fileName, leaseCheck);
}

struct VyrnScanAhead::State {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool taken = false;
    VyrnAntivirusScanResult result;
    std::optional<VyrnClamdVersion> versions;  // the session's, written by the thread before `finished`
    QElapsedTimer clock;
    VyrnAntivirusConfig settings;
    std::thread thread;
};

namespace {

// The parts of a file read one after the other as one stream, without a buffer of its own (the stream reads
// straight into its frame). A part that cannot be opened, or ends before or after its expected length, is a read
// error: the stream then fails as it would on a short file.
class PartsDevice final : public QIODevice {
public:
    PartsDevice(QStringList parts, QList<qint64> partBytes) : parts_(std::move(parts)), bytes_(std::move(partBytes))
    {
        for (const qint64 b : bytes_)
            total_ += b;
    }
    bool isSequential() const override { return true; }
    qint64 size() const override { return total_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        qint64 done = 0;
        while (done < maxSize && index_ < parts_.size()) {
            if (!current_.isOpen()) {
                current_.setFileName(parts_.at(index_));
                if (!current_.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
                    return -1;
                leftInPart_ = bytes_.value(index_);
            }
            if (leftInPart_ == 0) {
                char probe = 0;
                if (current_.read(&probe, 1) != 0)  // longer than its expected length
                    return -1;
                current_.close();
                ++index_;
                continue;
            }
            const qint64 n = current_.read(data + done, std::min(maxSize - done, leftInPart_));
            if (n <= 0)  // shorter than its expected length, or unreadable
                return -1;
            done += n;
            leftInPart_ -= n;
        }
        return done > 0 || index_ < parts_.size() ? done : -1;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QStringList parts_;
    QList<qint64> bytes_;
    qint64 total_ = 0;
    qsizetype index_ = 0;
    QFile current_;
    qint64 leftInPart_ = 0;
};

}  // namespace

VyrnScanAhead::VyrnScanAhead(const VyrnAntivirusConfig& settings, const QString& path)
    : VyrnScanAhead(settings, path, {}, {})
{
}

VyrnScanAhead::VyrnScanAhead(const VyrnAntivirusConfig& settings, const QString& path, const QStringList& parts,
                             const QList<qint64>& partBytes)
    : path_(path), state_(std::make_shared<State>())
{
    state_->clock.start();
    state_->settings = settings;
    const auto run = [state = state_, settings, path, parts, partBytes] {
        VyrnAntivirusScanResult result;
        std::optional<VyrnClamdVersion> versions;
        try {
            t_scanStop = &state->stop;
            if (parts.isEmpty()) {
                result = VyrnAntivirusService::scanFileStream(settings, path, {}, false, &versions);
            } else if (!settings.enabled) {
                result = VyrnAntivirusService::unavailableResult(settings, QStringLiteral("antivirus_disabled"));
            } else {
                PartsDevice source(parts, partBytes);
                source.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
                result = VyrnAntivirusService::scanOpenedStream(settings, &source, source.size(),
                                                                QFileInfo(path).fileName(), {}, false, &versions);
            }
        } catch (...) {
            setOutcome(result, QStringLiteral("error"), QStringLiteral("scan_source_read_failed"));
            versions.reset();
        }
        t_scanStop = nullptr;
        std::lock_guard<std::mutex> lock(state->mutex);
        state->result = std::move(result);
        state->versions = std::move(versions);
        state->finished = true;
        state->done.notify_all();
    };
    try {
        state_->thread = std::thread(run);
    } catch (const std::system_error&) {
        // No thread to be had: take() streams on the caller's thread, after the check, as a scan of its own would.
    }
}

VyrnScanAhead::~VyrnScanAhead()
{
    state_->stop.store(true);
    if (state_->thread.joinable())
        state_->thread.join();
}

VyrnAntivirusScanResult VyrnScanAhead::take(const VyrnScanLeaseCheck& keepAlive)
{
    State& st = *state_;
    if (st.taken) {
        VyrnAntivirusScanResult r;
        setOutcome(r, QStringLiteral("error"), QStringLiteral("scan_source_read_failed"));
        return r;
    }
    st.taken = true;
    if (!st.thread.joinable())
        return VyrnAntivirusService::scanFileStream(st.settings, path_, keepAlive, true, &st.versions);
    const auto leaseLost = [&] {
        st.stop.store(true);
        st.thread.join();
        st.versions.reset();
        VyrnAntivirusScanResult r;
        r.mode = st.result.mode;
        r.details =
            QJsonObject{{QStringLiteral("provider"), QStringLiteral("clamav")}, {QStringLiteral("mode"), r.mode}};
        setOutcome(r, QStringLiteral("error"), QStringLiteral("antivirus_scan_lease_lost"));
        return r;
    };
    if (keepAlive && !keepAlive())
        return leaseLost();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(st.mutex);
            if (st.done.wait_for(lock, std::chrono::milliseconds(kLeaseRenewIntervalMs), [&] { return st.finished; }))
                break;
        }
        if (keepAlive && !keepAlive())
            return leaseLost();
    }
    st.thread.join();
    noteScan(st.result, double(st.clock.nsecsElapsed()) / 1e9);
    return st.result;
}

const std::optional<VyrnClamdVersion>& VyrnScanAhead::sessionVersions() const
{
    return state_->versions;
}

bool VyrnScanAhead::finished() const
{
    if (!state_->thread.joinable())
        return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->finished;
}

bool VyrnScanAhead::finishedWithin(std::chrono::milliseconds wait) const
{
    if (!state_->thread.joinable())
        return false;
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->done.wait_for(lock, wait, [this] { return state_->finished; });
}

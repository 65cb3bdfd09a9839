// The clamd client against a real clamd (both transports) and against a scripted stand-in that records the frames
// it receives and answers with a chosen reply.
#include "security/vyrn_antivirus.h"
#include "support/clamd_suite.h"

#include <QBuffer>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

using zulvas_test::ClamdDaemon;

namespace {

// The seed fixes the content, so a failing case sees the same bytes on every run; different seeds
// give the cases different content.
QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator gen(seed);
    QByteArray out(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        out[i] = char(gen.generate() & 0xff);
    return out;
}

// A one-entry zip archive whose entry is stored with raw deflate.
QByteArray deflateZip(const QByteArray& content, const QByteArray& name)
{
    // The single deflate call below must fit its whole output here, as no loop hands it more room;
    // compressBound plus 64 spare bytes leaves that room.
    QByteArray packed(int(compressBound(uLong(content.size()))) + 64, Qt::Uninitialized);
    z_stream z{};
    // Negative window bits give raw deflate, with no zlib header or trailer around it, which is
    // how a zip entry with method 8 holds its data.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.constData()));
    z.avail_in = uInt(content.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = uInt(packed.size());
    deflate(&z, Z_FINISH);
    // Cut to what deflate really wrote, because this size goes into both headers and places the
    // central directory.
    packed.resize(int(z.total_out));
    deflateEnd(&z);
    // Zip wants the checksum of the uncompressed content, so it is taken from content and not from
    // packed.
    const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(content.constData()), uInt(content.size())));
    // Zip numbers are little-endian: 0x0201 is appended as 01 02. le32 builds on this by writing
    // the low half first.
    const auto le16 = [](QByteArray& b, quint16 v) { b.append(char(v & 0xff)).append(char(v >> 8)); };
    const auto le32 = [&](QByteArray& b, quint32 v) { le16(b, quint16(v & 0xffff)), le16(b, quint16(v >> 16)); };
    QByteArray local("PK\x03\x04", 4);
    // In order: version needed, flags, method 8 (deflate), time and date. The date 0x21 is day 1
    // of month 1 in year 0 of the DOS calendar, 1 January 1980, because a zero month or day would
    // be no valid date.
    le16(local, 20), le16(local, 0), le16(local, 8), le16(local, 0), le16(local, 0x21);
    le32(local, crc), le32(local, quint32(packed.size())), le32(local, quint32(content.size()));
    le16(local, quint16(name.size())), le16(local, 0);
    local += name + packed;
    QByteArray central("PK\x01\x02", 4);
    // The central entry repeats the local fields with one more in front, the version that made the
    // archive. Method, checksum, sizes and name must match the local header, or a reader may
    // reject the entry.
    le16(central, 20), le16(central, 20), le16(central, 0), le16(central, 8), le16(central, 0), le16(central, 0x21);
    le32(central, crc), le32(central, quint32(packed.size())), le32(central, quint32(content.size()));
    le16(central, quint16(name.size())), le16(central, 0), le16(central, 0), le16(central, 0), le16(central, 0);
    // External attributes, then the offset of the local header, which is 0 because the archive
    // starts with it.
    le32(central, 0), le32(central, 0);
    central += name;
    QByteArray end("PK\x05\x06", 4);
    // Two disk numbers, then the entry count for this disk and for the whole archive, both 1.
    le16(end, 0), le16(end, 0), le16(end, 1), le16(end, 1);
    // The central directory starts right behind the local header, name and data, so its offset is
    // local.size(). This must be read after local is complete.
    le32(end, quint32(central.size())), le32(end, quint32(local.size())), le16(end, 0);
    return local + central + end;
}

// A scripted clamd on a Unix socket: records the lengths of the INSTREAM frames and answers every INSTREAM with
// streamReply and every VERSION with versionReply.
class ScriptedClamd {
public:
    // Once this returns, clients can connect: the socket already listens, and a connection made
    // before the thread polls waits in the backlog.
    ScriptedClamd(QByteArray streamReply, QByteArray versionReply = {})
        : streamReply_(std::move(streamReply)), versionReply_(std::move(versionReply))
    {
        path_ = dir_.filePath(QStringLiteral("s.sock"));
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = path_.toUtf8();
        // addr is zeroed, so the bytes behind the copied path end it. The path must be shorter
        // than sun_path.
        std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
            ADD_FAILURE() << "scripted clamd cannot listen";
        // Started last, in the body and not in the initializer list: serve() uses mutex_ and
        // frames_, which are declared after thread_ and would not be built yet.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop, the join waits for a connection still being
    // served, and only then is the listening descriptor closed, so the thread never polls a closed
    // one. The temporary directory goes after this body, with the members.
    ~ScriptedClamd()
    {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    // Sets only the path and the timeout and leaves the transport at the configuration's default;
    // the five seconds bound a test whose reply never comes.
    VyrnAntivirusConfig settings() const
    {
        VyrnAntivirusConfig s;
        s.socketPath = path_;
        s.timeoutMs = 5000;
        return s;
    }
    // Returns a copy under the lock because the server thread appends meanwhile. Each length is
    // recorded before the reply goes out, so after a scan that got its reply the list is complete
    // for that scan.
    std::vector<quint32> frames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

private:
    // Loops because recv may hand over fewer bytes than asked. It returns false when the peer
    // closes or an error occurs, and it does not look at stop_, so a client has to finish or close
    // before the destructor can join.
    static bool readExactly(int fd, char* out, size_t n)
    {
        while (n > 0) {
            const ssize_t got = ::recv(fd, out, n, 0);
            if (got <= 0)
                return false;
            out += got;
            n -= size_t(got);
        }
        return true;
    }
    void serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit lets an idle loop come back to stop_, so destruction does not hang
            // waiting for a client.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                continue;
            // The first byte picks the command: 'V' is followed by the 7 bytes "ERSION" and its
            // terminator, 'z' by the 9 bytes "INSTREAM" and its NUL. The rest is read off without
            // being compared, so that the frames start at the right byte.
            char first = 0;
            if (readExactly(c, &first, 1) && first == 'V') {
                char rest[7];
                readExactly(c, rest, 7);
                ::send(c, versionReply_.constData(), size_t(versionReply_.size()), MSG_NOSIGNAL);
            } else if (first == 'z') {
                char rest[9];
                readExactly(c, rest, 9);
                std::vector<char> buffer;
                for (;;) {
                    unsigned char len[4];
                    if (!readExactly(c, reinterpret_cast<char*>(len), 4))
                        break;
                    // Frame lengths come in network byte order: 00 00 10 00 is 0x10 << 8, or 4096.
                    const quint32 n = quint32(len[0]) << 24 | quint32(len[1]) << 16 | quint32(len[2]) << 8 | len[3];
                    // A zero length ends the stream, and only then is the reply sent. A client
                    // that breaks off earlier gets none, and the zero itself is not recorded.
                    if (n == 0) {
                        ::send(c, streamReply_.constData(), size_t(streamReply_.size()), MSG_NOSIGNAL);
                        break;
                    }
                    {
                        // Held for the append alone; the read of the frame's data below may block
                        // and must not keep frames() waiting.
                        std::lock_guard<std::mutex> lock(mutex_);
                        frames_.push_back(n);
                    }
                    // The content is drained and dropped; without this its bytes would be taken
                    // for the next length.
                    buffer.resize(n);
                    if (!readExactly(c, buffer.data(), n))
                        break;
                }
            }
            ::close(c);
        }
    }

    QTemporaryDir dir_;
    QString path_;
    QByteArray streamReply_;
    QByteArray versionReply_;
    int fd_ = -1;
    // Written by the destructor's thread and read by the server thread without the mutex, hence
    // atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards frames_, which the server thread fills while a test may read it.
    std::mutex mutex_;
    std::vector<quint32> frames_;
};

// A source that hands out at most 1000 bytes per read and may end before the announced size.
class TricklingSource : public QIODevice {
public:
    // Opened here, so a test can hand the source straight to the client.
    TricklingSource(QByteArray data) : data_(std::move(data)) { open(QIODevice::ReadOnly); }

protected:
    // Returns the least of what is asked, 1000, and what is left: 2500 bytes come out as 1000,
    // 1000 and 500, and after that 0. The explicit qint64 lets values of different integer types
    // be compared.
    qint64 readData(char* out, qint64 max) override
    {
        const qint64 n = std::min<qint64>({max, 1000, data_.size() - pos_});
        std::memcpy(out, data_.constData() + pos_, size_t(n));
        pos_ += n;
        return n;
    }
    // QIODevice demands this override; the source is read-only, so every write fails.
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray data_;
    qint64 pos_ = 0;
};

// Scans bytes from memory, announcing their exact size and the name x.bin, which the reply tests
// look for in the details. Tests that need a source shorter than announced call
// scanStreamWithClamd themselves.
VyrnAntivirusScanResult scan(const VyrnAntivirusConfig& s, const QByteArray& bytes,
                             const VyrnScanLeaseCheck& lease = {})
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return VyrnAntivirusService::scanStreamWithClamd(s, &buffer, bytes.size(), QStringLiteral("x.bin"), lease);
}

// Runs each TEST_P below once per transport against the suite's daemon. The bodies read settings_,
// which is filled by useClamd, so that hook has to run before them.
class ClamdTransport : public zulvas_test::ClamdSuite<::testing::TestWithParam<const char*>>
{
  protected:
    // Each case reaches the daemon over its own transport, not the default one.
    void useClamd(const VyrnAntivirusConfig&) override
    {
        settings_ = daemon_->settings(QString::fromLatin1(GetParam()));
    }
    VyrnAntivirusConfig settings_;
};

TEST_P(ClamdTransport, VerdictsOfRealContent)
{
    QByteArray embedded = randomBytes(10000, 7);
    // Replaces as many bytes as it inserts, so the content stays at 10000 bytes with the signature
    // in the middle.
    embedded.replace(5000, ClamdDaemon::eicar().size(), ClamdDaemon::eicar());
    // content, status, reason, signature
    const std::vector<std::tuple<const char*, QByteArray, QString, QString, QString>> cases{
        {"clean 10 kB", randomBytes(10000, 1), "clean", "virus_scan_clean", ""},
        {"empty", QByteArray(), "clean", "virus_scan_clean", ""},
        {"EICAR", ClamdDaemon::eicar(), "infected", "virus_signature_detected", ClamdDaemon::eicarSignature()},
        {"EICAR in random bytes", embedded, "infected", "virus_signature_detected", ClamdDaemon::eicarSignature()},
        {"EICAR in a zip", deflateZip(ClamdDaemon::eicar() + randomBytes(3000, 3), "a.com"), "infected",
         "virus_signature_detected", ClamdDaemon::eicarSignature()}};
    // Expects the plain and the admin reason to be equal for a verdict and the public one to stay
    // empty, infected content included.
    for (const auto& [what, bytes, status, reason, signature] : cases) {
        const VyrnAntivirusScanResult r = scan(settings_, bytes);
        EXPECT_EQ(r.status, status) << what;
        EXPECT_EQ(r.reasonCode, reason) << what;
        EXPECT_EQ(r.adminReasonCode, reason) << what;
        EXPECT_EQ(r.signature, signature) << what;
        EXPECT_EQ(r.mode, settings_.mode) << what;
        EXPECT_EQ(r.details.value(QStringLiteral("scanner")).toString(), QStringLiteral("clamd")) << what;
        // Compared as text, which holds whether the detail is stored as a number or as a string.
        EXPECT_EQ(r.details.value(QStringLiteral("bytes")).toString(), QString::number(bytes.size())) << what;
        EXPECT_TRUE(r.publicReasonCode.isEmpty()) << what;
    }
}

TEST_P(ClamdTransport, OverClamdStreamLimitIsNeverCleanAndRaisesNoSignal)
{
    // clamd closes the stream at its 2 MiB limit; the writes after that would raise SIGPIPE with a plain write.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // A SIGPIPE would end the whole test process, so reaching the checks is part of the proof.
        // Two reasons are accepted because it is a matter of timing whether clamd's limit reply is
        // read or a write fails first; three rounds give both a chance.
        const VyrnAntivirusScanResult r = scan(settings_, randomBytes(3 * 1024 * 1024, 11 + attempt));
        EXPECT_EQ(r.status, QStringLiteral("error"));
        EXPECT_TRUE(r.reasonCode == QLatin1String("virus_scan_size_limit") ||
                    r.reasonCode == QLatin1String("clamav_stream_write_failed"))
            << r.reasonCode.toStdString();
    }
}

TEST_P(ClamdTransport, ConfiguredSizeLimitRefusesBeforeConnecting)
{
    // The limit is inclusive: 1048576 bytes still reach the daemon and pass, while one byte more
    // is refused.
    VyrnAntivirusConfig limited = settings_;
    limited.maxFileBytes = 1048576;
    const VyrnAntivirusScanResult exact = scan(limited, randomBytes(1048576, 5));
    EXPECT_EQ(exact.status, QStringLiteral("clean"));

    // Pointed at nothing: a refusal that tried to connect would say so.
    limited.socketPath = QStringLiteral("/nonexistent/clamd.sock");
    // Path and port are both spoiled, so the same lines serve whichever transport the case runs
    // on.
    limited.port = 1;
    const VyrnAntivirusScanResult over = scan(limited, randomBytes(1048577, 5));
    EXPECT_EQ(over.status, QStringLiteral("error"));
    EXPECT_EQ(over.reasonCode, QStringLiteral("virus_scan_size_limit"));
    EXPECT_EQ(over.safeUserReason, QStringLiteral("virus_scan_error"));
    // A scan that got its verdict from clamd names its scanner in the details, so the missing key
    // shows that the refusal came earlier.
    EXPECT_FALSE(over.details.contains(QStringLiteral("scanner")));
}

TEST_P(ClamdTransport, LeaseIsAskedAtTheFiveForcedPointsOnly)
{
    VyrnAntivirusConfig s = settings_;
    // The smallest chunk the client accepts, which splits these 20480 bytes into five full frames.
    s.streamChunkBytes = 4096;
    int calls = 0;
    const VyrnAntivirusScanResult r = scan(s, randomBytes(5 * 4096, 9), [&calls] {
        ++calls;
        return true;
    });
    EXPECT_EQ(r.status, QStringLiteral("clean"));
    // An exact count: adding or dropping a lease check in the client makes this fail.
    EXPECT_EQ(calls, 5);

    int lostAfter = 0;
    // Grants the first call (1 < 2) and refuses the second (2 < 2 is false). The final count of 2
    // shows that the scan stops asking once the lease is lost.
    const VyrnAntivirusScanResult lost = scan(s, randomBytes(5 * 4096, 9), [&lostAfter] { return ++lostAfter < 2; });
    EXPECT_EQ(lost.status, QStringLiteral("error"));
    EXPECT_EQ(lost.reasonCode, QStringLiteral("antivirus_scan_lease_lost"));
    EXPECT_EQ(lost.safeUserReason, QStringLiteral("virus_scan_error"));
    EXPECT_EQ(lostAfter, 2);
}

// The values are the mode names that useClamd passes on to the daemon's settings.
INSTANTIATE_TEST_SUITE_P(BothTransports, ClamdTransport, ::testing::Values("localSocket", "tcp"));

TEST(ClamdDaemonLimits, ContentOverClamdFileLimitIsASizeLimitNotAVerdict)
{
    // Needs a daemon of its own, because these limits would change the verdicts of tests sharing
    // one.
    ClamdDaemon daemon({QStringLiteral("MaxFileSize 100K"), QStringLiteral("MaxScanSize 100K")});
    ASSERT_TRUE(daemon.start()) << daemon.failure().toStdString();
    // 200 KiB of random bytes behind the test signature puts the content over the 100K limit.
    // Although it begins with EICAR, the expected outcome is an error and not an infection.
    QByteArray content = ClamdDaemon::eicar() + randomBytes(200 * 1024, 21);
    const VyrnAntivirusScanResult r = scan(daemon.settings(), content);
    EXPECT_EQ(r.status, QStringLiteral("error"));
    EXPECT_EQ(r.reasonCode, QStringLiteral("virus_scan_size_limit"));
    // The signature is kept even though the status is an error, so the result still tells which
    // limit was hit.
    EXPECT_EQ(r.signature, QStringLiteral("Heuristics.Limits.Exceeded.MaxFileSize"));
}

// Walks one daemon through its states in order: paused, resumed, then stopped for good. The last
// case needs no daemon, only a socket file nobody listens on.
TEST(ClamdDaemonReachability, StoppedPausedAndStaleDaemons)
{
    ClamdDaemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.failure().toStdString();

    VyrnAntivirusConfig slow = daemon.settings();
    // A short timeout, because the paused case has to wait it out in full.
    slow.timeoutMs = 1000;
    daemon.pause();
    const VyrnAntivirusScanResult paused = scan(slow, randomBytes(1000, 4));
    // Resumed before anything else is checked, so the daemon runs again when it is stopped below.
    daemon.resume();
    EXPECT_EQ(paused.status, QStringLiteral("timeout"));
    EXPECT_EQ(paused.reasonCode, QStringLiteral("clamav_response_timeout"));
    EXPECT_EQ(paused.safeUserReason, QStringLiteral("virus_scan_timeout"));

    // Both configurations are taken while the daemon still runs and are used after it has stopped.
    const VyrnAntivirusConfig unix = daemon.settings();
    const VyrnAntivirusConfig tcp = daemon.settings(QStringLiteral("tcp"));
    daemon.stop();
    // The two transports differ here: over the Unix socket the missing path is reported as an
    // unavailable socket, over TCP the same stopped daemon shows as a failed connect.
    const VyrnAntivirusScanResult gone = scan(unix, randomBytes(10, 1));
    EXPECT_EQ(gone.status, QStringLiteral("service_unavailable"));
    EXPECT_EQ(gone.reasonCode, QStringLiteral("clamav_socket_unavailable"));
    EXPECT_EQ(gone.safeUserReason, QStringLiteral("virus_scan_service_unavailable"));
    const VyrnAntivirusScanResult refused = scan(tcp, randomBytes(10, 1));
    EXPECT_EQ(refused.status, QStringLiteral("service_unavailable"));
    EXPECT_EQ(refused.reasonCode, QStringLiteral("clamav_connect_failed"));

    // A socket file whose listener is gone.
    QTemporaryDir dir(QStringLiteral("/tmp/zstale-XXXXXX"));
    const QString stale = dir.filePath(QStringLiteral("stale.sock"));
    {
        // bind creates the socket file and close leaves it on disk. With no listen in between, the
        // path exists but a connect is refused, which sets this case apart from a missing path.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, stale.toUtf8().constData(), size_t(stale.toUtf8().size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    VyrnAntivirusConfig staleSettings = unix;
    staleSettings.socketPath = stale;
    const VyrnAntivirusScanResult noListener = scan(staleSettings, randomBytes(10, 1));
    EXPECT_EQ(noListener.status, QStringLiteral("service_unavailable"));
    EXPECT_EQ(noListener.reasonCode, QStringLiteral("clamav_connect_failed"));
}

// No daemon is started here: each result has to come from the settings or from the source file.
// File and byte entry points are run side by side because they must refuse in the same way.
TEST(ClamdEntryPoints, SettingsThatForbidAScan)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f.bin"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("hello");
    f.close();

    VyrnAntivirusConfig bypass;
    bypass.mode = QStringLiteral("bypass");
    for (const VyrnAntivirusScanResult& r :
         {VyrnAntivirusService::scanFile(bypass, path), VyrnAntivirusService::scanBytes(bypass, "hello", "f.bin")}) {
        EXPECT_EQ(r.status, QStringLiteral("error"));
        EXPECT_EQ(r.reasonCode, QStringLiteral("virus_scan_bypassed"));
        EXPECT_EQ(r.adminReasonCode, QStringLiteral("virus_scan_bypass_not_allowed"));
        EXPECT_EQ(r.details.value(QStringLiteral("bypassed")).toBool(), true);
        // "hello" has 5 bytes, so size and name are reported even though nothing was scanned.
        EXPECT_EQ(r.details.value(QStringLiteral("bytes")).toString(), QStringLiteral("5"));
        EXPECT_EQ(r.details.value(QStringLiteral("fileName")).toString(), QStringLiteral("f.bin"));
    }

    VyrnAntivirusConfig off;
    off.enabled = false;
    for (const VyrnAntivirusScanResult& r :
         {VyrnAntivirusService::scanFile(off, path), VyrnAntivirusService::scanBytes(off, "hello", "f.bin")}) {
        EXPECT_EQ(r.status, QStringLiteral("service_unavailable"));
        EXPECT_EQ(r.reasonCode, QStringLiteral("antivirus_disabled"));
        EXPECT_EQ(r.safeUserReason, QStringLiteral("virus_scan_service_unavailable"));
    }

    VyrnAntivirusConfig wrongCase;
    // Mode names are matched with their case: this spelling is an unsupported transport and does
    // not fall back to the local socket.
    wrongCase.mode = QStringLiteral("LocalSocket");
    const VyrnAntivirusScanResult unsupported = scan(wrongCase, "hello");
    EXPECT_EQ(unsupported.status, QStringLiteral("service_unavailable"));
    EXPECT_EQ(unsupported.reasonCode, QStringLiteral("clamav_transport_unsupported"));
    EXPECT_FALSE(VyrnAntivirusService::probeClamdVersion(bypass, nullptr, nullptr, nullptr));

    VyrnAntivirusConfig limited;
    // One byte below the size of the 5-byte file.
    limited.maxFileBytes = 4;
    const VyrnAntivirusScanResult tooBig = VyrnAntivirusService::scanFile(limited, path);
    EXPECT_EQ(tooBig.reasonCode, QStringLiteral("virus_scan_size_limit"));
    EXPECT_EQ(tooBig.details.value(QStringLiteral("maxFileBytes")).toString(), QStringLiteral("4"));

    const VyrnAntivirusScanResult missing =
        VyrnAntivirusService::scanFile(VyrnAntivirusConfig(), dir.filePath(QStringLiteral("none")));
    // A source that cannot be opened is an error of the scan, not an unavailable service.
    EXPECT_EQ(missing.status, QStringLiteral("error"));
    EXPECT_EQ(missing.reasonCode, QStringLiteral("scan_source_open_failed"));
    EXPECT_EQ(missing.safeUserReason, QStringLiteral("virus_scan_error"));
}

TEST(ClamdConversation, ChunkSizesAreClampedAndShortReadsStillSendEveryByte)
{
    // The length is given because the reply contains a NUL: 10 characters of text plus NUL, CR and
    // LF make 13. The client has to strip all three.
    ScriptedClamd clamd(QByteArray("stream: OK\0\r\n", 13));
    VyrnAntivirusConfig s = clamd.settings();
    s.streamChunkBytes = 100;
    EXPECT_EQ(scan(s, QByteArray(10000, 'a')).status, QStringLiteral("clean"));
    // The configured 100 is raised to 4096, and 10000 bytes split into 4096 + 4096 + 1808.
    EXPECT_EQ(clamd.frames(), (std::vector<quint32>{4096, 4096, 1808}));

    ScriptedClamd big(QByteArray("stream: OK", 10));
    VyrnAntivirusConfig b = big.settings();
    b.streamChunkBytes = 5000000;
    EXPECT_EQ(scan(b, QByteArray(3 * 1048576 + 1, 'b')).status, QStringLiteral("clean"));
    // The configured 5000000 is lowered to 1 MiB, so 3 MiB and one byte take three full frames and
    // a last one of a single byte.
    EXPECT_EQ(big.frames(), (std::vector<quint32>{1048576, 1048576, 1048576, 1}));

    ScriptedClamd trickle(QByteArray("stream: OK", 10));
    TricklingSource source(QByteArray(2500, 'c'));
    const VyrnAntivirusScanResult ok =
        VyrnAntivirusService::scanStreamWithClamd(trickle.settings(), &source, 2500, QStringLiteral("t"));
    EXPECT_EQ(ok.status, QStringLiteral("clean"));
    // Each short read goes out as a frame of its own; the client does not gather reads until a
    // chunk is full.
    EXPECT_EQ(trickle.frames(), (std::vector<quint32>{1000, 1000, 500}));

    // Holds 1500 bytes while 2500 are announced. The client must report the short read and not
    // accept a verdict on part of the content.
    TricklingSource early(QByteArray(1500, 'd'));
    const VyrnAntivirusScanResult shortRead =
        VyrnAntivirusService::scanStreamWithClamd(trickle.settings(), &early, 2500, QStringLiteral("t"));
    EXPECT_EQ(shortRead.reasonCode, QStringLiteral("scan_source_short_read"));
}

TEST(ClamdConversation, ReplyClassification)
{
    // reply, status, reason, signature
    const std::vector<std::tuple<QByteArray, QString, QString, QString>> cases{
        {QByteArray("stream: OK\0\r\n", 13), "clean", "virus_scan_clean", ""},
        {"stream: Win.Test.X FOUND", "infected", "virus_signature_detected", "Win.Test.X"},
        {"Win.Test.Y FOUND", "infected", "virus_signature_detected", "Win.Test.Y"},
        {"stream: Both FOUND OK", "infected", "virus_signature_detected", "Both"},
        {"stream: Heuristics.Limits.Exceeded.MaxScanSize FOUND", "error", "virus_scan_size_limit",
         "Heuristics.Limits.Exceeded.MaxScanSize"},
        {"INSTREAM size limit exceeded. ERROR", "error", "virus_scan_size_limit", ""},
        {"Can't allocate memory ERROR", "error", "clamav_scan_error", ""},
        // clamd refusing the content itself: its limits and data it cannot take apart.
        {"stream: Exceeded max scan size ERROR", "error", "virus_scan_size_limit", ""},
        {"stream: Exceeded max recursion depth ERROR", "error", "virus_scan_size_limit", ""},
        {"stream: Can't parse data ERROR", "error", "clamav_content_refused", ""},
        {"stream: Bad format or broken data ERROR", "error", "clamav_content_refused", ""},
        {"stream: Can't create temporary file ERROR", "error", "clamav_scan_error", ""},
        {"what?", "error", "clamav_bad_response", ""}};
    for (const auto& [reply, status, reason, signature] : cases) {
        ScriptedClamd clamd(reply);
        const VyrnAntivirusScanResult r = scan(clamd.settings(), "content");
        EXPECT_EQ(r.status, status) << reply.constData();
        EXPECT_EQ(r.reasonCode, reason) << reply.constData();
        EXPECT_EQ(r.signature, signature) << reply.constData();
        EXPECT_EQ(r.details.value(QStringLiteral("fileName")).toString(), QStringLiteral("x.bin"));
    }
}

TEST(ClamdVersionProbe, RealDaemonReportsEngineSignaturesAndDate)
{
    ClamdDaemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.failure().toStdString();
    QProcess version;
    // Asks the installed program for its version as a second source, so the test does not depend
    // on one particular engine release. clamd must be on the PATH.
    version.start(QStringLiteral("clamd"), {QStringLiteral("--version")});
    ASSERT_TRUE(version.waitForFinished(30000));
    const QString printed = QString::fromUtf8(version.readAllStandardOutput()).trimmed();
    // Takes the part before the first slash and drops the product name: "ClamAV 1.4.6/4242/..."
    // becomes "1.4.6".
    const QString engine = printed.section(QLatin1Char('/'), 0, 0).remove(QStringLiteral("ClamAV")).trimmed();

    for (const QString& mode : {QStringLiteral("localSocket"), QStringLiteral("tcp")}) {
        QString e, sig;
        qint64 at = 0;
        EXPECT_TRUE(VyrnAntivirusService::probeClamdVersion(daemon.settings(mode), &e, &sig, &at));
        EXPECT_EQ(e, engine);
        EXPECT_EQ(sig, QStringLiteral("4242"));
        // The database carries its build time to the minute.
        EXPECT_GE(at, ClamdDaemon::databaseBuiltAfter() / 60 * 60 - 60);
        // A minute of slack on either side absorbs the rounding. The lower bound is first cut to a
        // whole minute by integer division: 125 seconds becomes 120, and less 60 gives 60.
        EXPECT_LE(at, ClamdDaemon::databaseBuiltBefore() + 60);
    }
}

// Socket paths that lead to no daemon: a path that names nothing is an unavailable socket, a file that is no
// listening socket a failed connect.
TEST(ClamdDaemonReachability, SocketPathsWithoutADaemon)
{
    QTemporaryDir dir(QStringLiteral("/tmp/zpath-XXXXXX"));
    // An ordinary file, used twice: as the target itself, where the connect fails, and as a parent
    // directory it cannot be, where the socket counts as unavailable.
    const QString plain = dir.filePath(QStringLiteral("plain"));
    {
        QFile f(plain);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    const std::vector<std::pair<QString, QString>> cases{
        {dir.filePath(QStringLiteral("missing/clamd.sock")), QStringLiteral("clamav_socket_unavailable")},
        {dir.filePath(QStringLiteral("clamd.sock")), QStringLiteral("clamav_socket_unavailable")},
        {plain + QStringLiteral("/clamd.sock"), QStringLiteral("clamav_socket_unavailable")},
        {plain, QStringLiteral("clamav_connect_failed")}};
    for (const auto& [path, reason] : cases) {
        VyrnAntivirusConfig s;
        s.socketPath = path;
        s.timeoutMs = 1000;
        const VyrnAntivirusScanResult r = scan(s, randomBytes(10, 1));
        EXPECT_EQ(r.status, QStringLiteral("service_unavailable")) << path.toStdString();
        EXPECT_EQ(r.reasonCode, reason) << path.toStdString();
        // The version probe meets the same dead paths and has to fail too, with null for each
        // output it could fill.
        EXPECT_FALSE(VyrnAntivirusService::probeClamdVersion(s, nullptr, nullptr, nullptr)) << path.toStdString();
    }
}

TEST(ClamdVersionProbe, RepliesOfEveryShape)
{
    // The reply's date has no zone and is read as local time, so the expected value is built in
    // local time as well. The RFC 2822 reply carries +0100 and means the same instant, 09:00:05
    // UTC, on any machine.
    const qint64 dec6 = QDateTime(QDate(2023, 12, 6), QTime(10, 0, 5)).toSecsSinceEpoch();
    const qint64 rfc = QDateTime::fromString(QStringLiteral("Wed, 06 Dec 2023 10:00:05 +0100"), Qt::RFC2822Date)
                           .toSecsSinceEpoch();
    // reply, probe result, engine, signature version, time
    const std::vector<std::tuple<QByteArray, bool, QString, QString, qint64>> cases{
        {QByteArray("ClamAV 1.4.6/4242/Wed Dec  6 10:00:05 2023\n"), true, "1.4.6", "4242", dec6},
        {QByteArray("ClamAV 1.4.6/4242/Wed, 06 Dec 2023 10:00:05 +0100\0", 50), true, "1.4.6", "4242", rfc},
        {QByteArray("ClamAV 1.4.6\0", 13), false, "1.4.6", "", -1},
        {QByteArray("clamav 1.0.0/7/not a date\n"), false, "1.0.0", "7", 0},
        {QByteArray("Something else\n"), false, "", "", -1}};
    // Each reply is probed three times in a row: the repeats meet a reply the probe has parsed before and must
    // report exactly what the first probe did, also to a caller that asks for fewer fields.
    for (const auto& [reply, ok, engine, signature, at] : cases) {
        // The stream reply stays empty because only VERSION is asked here.
        ScriptedClamd clamd(QByteArray(), reply);
        for (int round = 0; round < 2; ++round) {
            QString e, s;
            // Starts at -1 to tell two outcomes apart: a reply with no date part leaves it alone,
            // while an unreadable date sets it to 0.
            qint64 t = -1;
            EXPECT_EQ(VyrnAntivirusService::probeClamdVersion(clamd.settings(), &e, &s, &t), ok)
                << reply.constData() << " round " << round;
            EXPECT_EQ(e, engine) << reply.constData() << " round " << round;
            EXPECT_EQ(s, signature) << reply.constData() << " round " << round;
            EXPECT_EQ(t, at) << reply.constData() << " round " << round;
        }
        // Without places for the signature version and the time the probe returns false even for a
        // complete reply, yet it still fills in the engine when it finds one. The marker text
        // shows when nothing was written.
        QString e = QStringLiteral("untouched");
        EXPECT_FALSE(VyrnAntivirusService::probeClamdVersion(clamd.settings(), &e, nullptr, nullptr))
            << reply.constData();
        EXPECT_EQ(e, engine.isEmpty() ? QStringLiteral("untouched") : engine) << reply.constData();
    }
}

}  // namespace

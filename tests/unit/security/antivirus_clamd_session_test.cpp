// Streams begun ahead go on a kept clamd session (IDSESSION): scans in a row share one connection, each stream with
// a VERSION right behind it on the same session, and a verdict carries versions only when the VERSION before its
// INSTREAM and the one behind it agree. A stand-in that speaks the session protocol as the test scripts it (versions
// that change, a session closed while idle, a text that is no reply, replies interleaved as clamd's threads may write
// them, a daemon without sessions) and a real clamd.
#include "core/vyrn_common.h"
#include "db/vyrn_db_native.h"
#include "security/vyrn_antivirus.h"
#include "security_fixture.h"
#include "support/clamd_fixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace antivirus_clamd_session_test {

namespace {

const QByteArray kV1("ClamAV 1.4.6/4242/Mon Jan  6 10:00:00 2020");
const QByteArray kV2("ClamAV 1.4.6/4243/Tue Jan  7 10:00:00 2020");
const QByteArray kV3("ClamAV 1.4.6/4244/Wed Jan  8 10:00:00 2020");
const QByteArray kV1WithoutDate("ClamAV 1.4.6/4242");

// A clamd stand-in on a Unix socket that keeps sessions as clamd does: "zIDSESSION" turns a connection into a
// session whose replies carry their command's number. Each VERSION answers the next line of `versions` (the last one
// again once they are used up); each INSTREAM is read to its end and answered "stream: OK". It records the commands
// of every connection, in order.
class SessionClamd {
public:
    struct Script {
        std::vector<QByteArray> versions{kV1};
        bool sessions = true;            // false: a connection that asks for a session is closed without a word
        int closeAfterScans = 0;         // a session is closed by the daemon once it has answered this many scans
        bool garbledStreamReply = false;  // an INSTREAM answered with a text that is no reply
        // The two replies of an INSTREAM and the VERSION behind it mixed as clamd's threads may write them: the
        // VERSION's number, then the verdict whole, then the VERSION's text without its number.
        bool interleaved = false;
    };

    explicit SessionClamd(Script script) : script_(std::move(script))
    {
        path_ = dir_.filePath(QStringLiteral("c.sock"));
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray p = QFile::encodeName(path_);
        std::memcpy(addr.sun_path, p.constData(), size_t(p.size()));
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            ADD_FAILURE() << "session stand-in cannot listen";
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~SessionClamd()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        acceptor_.join();
        for (std::thread& t : connections_)
            t.join();
        ::close(fd_);
    }

    VyrnAntivirusConfig settings() const
    {
        VyrnAntivirusConfig s;
        s.enabled = true;
        s.mode = QStringLiteral("localSocket");
        s.socketPath = path_;
        s.timeoutMs = 5000;
        return s;
    }

    // The commands of each connection so far, one line per connection: "IDSESSION VERSION INSTREAM VERSION".
    std::vector<std::string> log()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return log_;
    }

private:
    bool stopping()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stop_;
    }

    void acceptLoop()
    {
        while (!stopping()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            size_t index = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                index = log_.size();
                log_.emplace_back();
            }
            connections_.emplace_back([this, c, index] {
                serve(c, index);
                ::close(c);
            });
        }
    }

    // Reads exactly n bytes, giving up when the connection ends or the stand-in stops.
    bool readExactly(int c, char* out, size_t n)
    {
        while (n > 0) {
            pollfd p{c, POLLIN, 0};
            const int ready = ::poll(&p, 1, 20);
            if (ready == 0) {
                if (stopping())
                    return false;
                continue;
            }
            const ssize_t got = ::recv(c, out, n, 0);
            if (got <= 0)
                return false;
            out += got;
            n -= size_t(got);
        }
        return true;
    }

    void note(size_t index, const char* command)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string& line = log_[index];
        if (!line.empty())
            line += ' ';
        line += command;
    }

    // Numbered in a session; ended as the command was (a NUL after a "z" command, else a newline).
    void reply(int c, bool session, int id, const QByteArray& command, const QByteArray& text, bool numbered = true)
    {
        QByteArray out = session && numbered ? QByteArray::number(id) + ": " + text : text;
        out.append(command.startsWith('z') ? '\0' : '\n');
        (void)!::send(c, out.constData(), size_t(out.size()), MSG_NOSIGNAL);
    }

    void serve(int c, size_t index)
    {
        bool session = false;
        int id = 0;
        int scans = 0;
        for (;;) {
            QByteArray command;
            char ch = 0;
            while (command.size() < 64 && readExactly(c, &ch, 1) && ch != '\0' && ch != '\n')
                command.append(ch);
            if (command.isEmpty())
                return;
            if (command == "zIDSESSION") {
                note(index, "IDSESSION");
                if (!script_.sessions)
                    return;
                session = true;
                continue;
            }
            ++id;
            if (command == "zVERSION" || command == "VERSION") {
                note(index, "VERSION");
                QByteArray line;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    line = script_.versions.at(std::min(nextVersion_, script_.versions.size() - 1));
                    ++nextVersion_;
                }
                reply(c, session, id, command, line);
            } else if (command == "zINSTREAM") {
                note(index, "INSTREAM");
                for (;;) {
                    unsigned char length[4];
                    if (!readExactly(c, reinterpret_cast<char*>(length), 4))
                        return;
                    const size_t size =
                        size_t(length[0]) << 24 | size_t(length[1]) << 16 | size_t(length[2]) << 8 | length[3];
                    if (size == 0)
                        break;
                    std::vector<char> chunk(size);
                    if (!readExactly(c, chunk.data(), size))
                        return;
                }
                ++scans;
                if (script_.interleaved && session) {
                    QByteArray next;
                    while (next.size() < 64 && readExactly(c, &ch, 1) && ch != '\0')
                        next.append(ch);
                    if (next != "zVERSION")
                        return;
                    note(index, "VERSION");
                    QByteArray mixed = QByteArray::number(id + 1) + ": " + QByteArray::number(id) + ": stream: OK";
                    mixed += '\0' + script_.versions.front() + '\0';
                    (void)!::send(c, mixed.constData(), size_t(mixed.size()), MSG_NOSIGNAL);
                    ++id;
                    command = next;
                } else {
                    reply(c, session, id, command, script_.garbledStreamReply ? "what?" : "stream: OK",
                          !script_.garbledStreamReply);
                }
            } else {
                return;
            }
            if (!session)
                return;
            // Closed once idle after its last scan's VERSION, as clamd closes a session it has waited for too long.
            if (script_.closeAfterScans > 0 && scans >= script_.closeAfterScans && command == "zVERSION")
                return;
        }
    }

    Script script_;
    QTemporaryDir dir_;
    QString path_;
    int fd_ = -1;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
    std::mutex mutex_;
    std::vector<std::string> log_;
    size_t nextVersion_ = 0;
    bool stop_ = false;
};

QString writeTemp(QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    return path;
}

struct AheadScan {
    VyrnAntivirusScanResult result;
    std::optional<VyrnClamdVersion> versions;
};

AheadScan scanAhead(const VyrnAntivirusConfig& settings, const QString& path)
{
    VyrnScanAhead ahead(settings, path);
    AheadScan out;
    out.result = ahead.take({});
    out.versions = ahead.sessionVersions();
    return out;
}

}  // namespace

TEST(ClamdSession, ScansInARowShareOneSessionEachWithAVersionAfterItsVerdict)
{
    SessionClamd daemon({});
    QTemporaryDir dir;
    const QString path = writeTemp(dir, QStringLiteral("a.bin"), QByteArray(70000, 'a'));
    // Each scan's VERSION goes right behind its stream, on the same connection.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const AheadScan scan = scanAhead(daemon.settings(), path);
        EXPECT_EQ(scan.result.status, QLatin1String("clean"));
        ASSERT_TRUE(scan.versions.has_value());
        EXPECT_TRUE(scan.versions->ok);
        EXPECT_EQ(scan.versions->signatureVersion, QLatin1String("4242"));
        EXPECT_GT(scan.versions->signatureDbUpdatedAt, 0);
    }
    const std::vector<std::string> log = daemon.log();
    ASSERT_EQ(log.size(), 1u) << "one connection for the three scans";
    EXPECT_EQ(log.at(0), "IDSESSION VERSION INSTREAM VERSION INSTREAM VERSION INSTREAM VERSION");
}

TEST(ClamdSession, VersionsOnBothSidesOfAStreamDecideWhatItsVerdictCarries)
{
    struct Case {
        const char* name;
        std::vector<QByteArray> versions;  // the daemon's VERSION replies in order: the session's first, then one per scan
        int streams;                       // INSTREAMs the scan took
        bool ok;
        const char* signatureVersion;
    };
    const std::vector<Case> cases{
        {"the same on both sides", {kV1}, 1, true, "4242"},
        {"reloaded during the stream: scanned again", {kV1, kV2}, 2, true, "4243"},
        {"reloaded during both streams", {kV1, kV2, kV3}, 2, false, "4244"},
        {"no database time", {kV1WithoutDate}, 1, false, "4242"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionClamd::Script script;
        script.versions = c.versions;
        SessionClamd daemon(script);
        QTemporaryDir dir;
        const AheadScan scan =
            scanAhead(daemon.settings(), writeTemp(dir, QStringLiteral("b.bin"), QByteArray(5000, 'b')));
        EXPECT_EQ(scan.result.status, QLatin1String("clean"));
        ASSERT_TRUE(scan.versions.has_value());
        EXPECT_EQ(scan.versions->ok, c.ok);
        EXPECT_EQ(scan.versions->signatureVersion, QLatin1String(c.signatureVersion));
        const std::vector<std::string> log = daemon.log();
        ASSERT_EQ(log.size(), 1u);
        std::string expected = "IDSESSION VERSION";
        for (int i = 0; i < c.streams; ++i)
            expected += " INSTREAM VERSION";
        EXPECT_EQ(log.at(0), expected);
    }
}

TEST(ClamdSession, ConnectionsOtherThanAKeptSessionAndWhyEach)
{
    struct Case {
        const char* name;
        SessionClamd::Script script;
        const char* status;  // of both scans in a row
        bool secondHasVersions;
        std::vector<std::string> log;
    };
    SessionClamd::Script noSessions;
    noSessions.sessions = false;
    SessionClamd::Script closedWhileIdle;
    closedWhileIdle.closeAfterScans = 1;
    SessionClamd::Script garbled;
    garbled.garbledStreamReply = true;
    SessionClamd::Script interleaved;
    interleaved.interleaved = true;
    const std::vector<Case> cases{
        // Asked once: within the minute the next scan goes straight to a connection of its own.
        {"a daemon without sessions", noSessions, "clean", false, {"IDSESSION", "INSTREAM", "INSTREAM"}},
        {"a session the daemon closed while idle", closedWhileIdle, "clean", true,
         {"IDSESSION VERSION INSTREAM VERSION", "IDSESSION VERSION INSTREAM VERSION"}},
        // Nothing more is sent on a session that answered with no reply.
        {"a text that is no reply", garbled, "error", true,
         {"IDSESSION VERSION INSTREAM VERSION", "IDSESSION VERSION INSTREAM VERSION"}},
        {"replies interleaved", interleaved, "clean", true,
         {"IDSESSION VERSION INSTREAM VERSION INSTREAM VERSION"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionClamd daemon(c.script);
        QTemporaryDir dir;
        const QString path = writeTemp(dir, QStringLiteral("c.bin"), QByteArray(3000, 'c'));
        // Whether the daemon's close reaches the client before it looks at its kept session again or only when it
        // writes to it, the second scan goes on a new session.
        const AheadScan first = scanAhead(daemon.settings(), path);
        EXPECT_EQ(first.result.status, QLatin1String(c.status));
        const AheadScan second = scanAhead(daemon.settings(), path);
        EXPECT_EQ(second.result.status, QLatin1String(c.status));
        if (std::string(c.status) == "error") {
            EXPECT_EQ(second.result.reasonCode, QLatin1String("clamav_bad_response"));
        }
        EXPECT_EQ(second.versions.has_value() && second.versions->ok, c.secondHasVersions);
        EXPECT_EQ(daemon.log(), c.log);
    }
}

TEST(ClamdSession, RealDaemonGivesVerdictsAndTheVersionsItReports)
{
    zulvas_test::ClamdDaemon daemon;
    ASSERT_TRUE(daemon.start()) << daemon.failure().toStdString();
    for (const QString& mode : {QStringLiteral("localSocket"), QStringLiteral("tcp")}) {
        SCOPED_TRACE(mode.toStdString());
        const VyrnAntivirusConfig settings = daemon.settings(mode);
        const VyrnClamdVersion reported = VyrnClamdVersionProbe(settings).result();
        ASSERT_TRUE(reported.ok);
        QTemporaryDir dir;
        const QString infected = writeTemp(dir, QStringLiteral("e.bin"), zulvas_test::ClamdDaemon::eicar());
        const QString clean = writeTemp(dir, QStringLiteral("k.bin"), QByteArray(200000, 'k'));
        for (int round = 0; round < 2; ++round) {
            const AheadScan found = scanAhead(settings, infected);
            EXPECT_EQ(found.result.status, QLatin1String("infected"));
            EXPECT_EQ(found.result.signature, zulvas_test::ClamdDaemon::eicarSignature());
            ASSERT_TRUE(found.versions.has_value());
            EXPECT_EQ(*found.versions, reported);
            const AheadScan passed = scanAhead(settings, clean);
            EXPECT_EQ(passed.result.status, QLatin1String("clean"));
            ASSERT_TRUE(passed.versions.has_value());
            EXPECT_EQ(*passed.versions, reported);
        }
    }
}

// A task-file scan whose stream went ahead on a session records the session's versions, with no VERSION asked on
// a connection of its own; without versions agreed on both sides the verdict is not kept as one.
class ClamdSessionTaskScanTest : public SecurityTest {
};

TEST_F(ClamdSessionTaskScanTest, TheRecordTakesTheVersionsOfTheStreamsOwnSession)
{
    struct Case {
        const char* name;
        std::vector<QByteArray> versions;
        bool streamedFirst;  // the stream and its versions are in before the scan begins
        const char* status;
        const char* reason;
        const char* signatureVersion;
        int commits;  // of the scan: its claim with its verdict when nothing was left to wait for, else apart
    };
    const std::vector<Case> cases{
        {"agreed", {kV2}, true, "clean", "virus_scan_clean", "4243", 1},
        {"reloaded during both streams", {kV1, kV1, kV2, kV3}, true, "error", "clamav_version_evidence_unavailable",
         "4244", 1},
        {"agreed, the stream still going", {kV2}, false, "clean", "virus_scan_clean", "4243", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionClamd::Script script;
        script.versions = c.versions;
        SessionClamd daemon(script);
        config_.antivirus = daemon.settings();
        const QByteArray bytes(4000 + int(&c - &cases[0]), 'd');  // no case's content has a clean record yet
        // A first stream leaves the session idle and the daemon's versions known to the process.
        ASSERT_EQ(scanAhead(config_.antivirus, writeFile(bytes)).result.status, QLatin1String("clean"));

        qint64 taskPk = 0, filePk = 0;
        frozenFile(&taskPk, &filePk);
        const QString sha = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        ASSERT_EQ(exec(QStringLiteral("UPDATE task_file SET size=?, sha256_client=? WHERE id=?"),
                       {qint64(bytes.size()), sha, filePk}),
                  QString());
        const QString path = writeFile(bytes);
        // The stand-in answers only once the stream is in; holding the file open keeps it from being read.
        std::unique_ptr<VyrnScanAhead> ahead;
        if (c.streamedFirst) {
            ahead = std::make_unique<VyrnScanAhead>(config_.antivirus, path);
            for (int i = 0; i < 500 && !ahead->finished(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_TRUE(ahead->finished());
        }
        int commits = 0;
        sqlite3* handle = vyrnSqliteHandle(db_);
        ASSERT_NE(handle, nullptr);
        sqlite3_commit_hook(
            handle,
            [](void* n) {
                ++*static_cast<int*>(n);
                return 0;
            },
            &commits);
        if (!c.streamedFirst)
            ahead = std::make_unique<VyrnScanAhead>(config_.antivirus, path);
        QString err;
        int status = 0;
        VyrnAntivirusService(config_, db_).scanTaskFile(taskPk, filePk, path, QStringLiteral("store/key"), sha, &err,
                                                        &status, ahead.get());
        sqlite3_commit_hook(handle, nullptr, nullptr);
        if (c.streamedFirst)
            EXPECT_EQ(commits, c.commits);
        else
            EXPECT_GE(commits, 1);
        QSqlQuery q(db_);
        q.prepare(QStringLiteral("SELECT status, reason_code, COALESCE(signature_version,'') FROM "
                                 "antivirus_scan_record WHERE file_pk=?"));
        q.addBindValue(filePk);
        ASSERT_TRUE(q.exec() && q.next());
        EXPECT_EQ(q.value(0).toString(), QLatin1String(c.status));
        EXPECT_EQ(q.value(1).toString(), QLatin1String(c.reason));
        EXPECT_EQ(q.value(2).toString(), QLatin1String(c.signatureVersion));
        EXPECT_FALSE(q.next()) << "one record";
        const std::vector<std::string> log = daemon.log();
        ASSERT_EQ(log.size(), 1u) << "no connection but the kept session";
    }
}

}  // namespace antivirus_clamd_session_test

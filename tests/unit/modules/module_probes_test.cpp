// The live module probes against real outside pieces where they exist: clamd with its own signature database,
// a scanner stand-in that answers every scan clean or never answers, the simulated key-service library, real
// archive folders with a file-operation seam for what root permissions hide, the ledger table, and a converter
// looked up on a PATH the test controls.
#include "module_fixture.h"

#include "security/vyrn_antivirus_module_probe.h"
#include "support/clamd_fixture.h"
#include "support/log_capture.h"
#include "unit/crypto/xqm_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <atomic>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace
{

// A Unix-socket scanner stand-in: reads each INSTREAM conversation to its end and answers it clean, or, when
// silent, accepts and never answers (the connection stays open until the stand-in stops). Given a version line it
// behaves as a clamd whose database finds only the EICAR string and answers VERSION with that line.
class FakeScanner
{
  public:
    // Without a version line the scanner finds nothing, whatever it is sent.
    FakeScanner(const QString& path, bool silent) : FakeScanner(path, silent, QByteArray()) {}
    FakeScanner(const QString& path, const QByteArray& versionLine) : FakeScanner(path, false, versionLine) {}
    // The other two constructors end here. The socket is listening before the thread starts, so a
    // client may connect as soon as the constructor returns. A failure throws nothing and shows
    // only in ok(), which tests have to ask first.
    FakeScanner(const QString& path, bool silent, const QByteArray& versionLine)
        : path_(path), silent_(silent), versionLine_(versionLine)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // At most sizeof(sun_path) - 1 bytes are copied into a zeroed struct, so the path stays
        // terminated. The unlink clears a leftover socket file, which would make bind() fail with
        // "address in use".
        const QByteArray p = QFile::encodeName(path);
        ::strncpy(addr.sun_path, p.constData(), sizeof(addr.sun_path) - 1);
        ::unlink(p.constData());
        // Evaluation stops at the first failing call, so neither bind() nor listen() runs on a
        // descriptor that was not opened.
        ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd_, 8) == 0;
        if (ok_)
            thread_ = std::thread([this] { serve(); });
    }
    ~FakeScanner()
    {
        // The flag is set before shutdown() wakes a blocked accept(). serve() then leaves either
        // because accept() fails or because it sees the flag at the top of its loop, and the join
        // below can finish.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable())
            thread_.join();
        // Read after the join, because the serving thread fills this list without a lock.
        for (int c : held_)
            ::close(c);
        ::unlink(QFile::encodeName(path_).constData());
    }
    bool ok() const
    {
        return ok_;
    }
    // The count goes up before a conversation is read, so a client that has had its answer is
    // already included.
    int accepted() const
    {
        return accepted_;
    }

  private:
    void serve()
    {
        // One thread handles the connections one after another; a second client waits in the
        // listen backlog until the first conversation is over.
        while (!stopping_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            ++accepted_;
            // Keeping the descriptor open matters: closing it would give the client an end of file
            // at once instead of making it run into its own time limit.
            if (silent_) {
                held_.push_back(c);
                continue;
            }
            std::string command;
            char ch = 0;
            // Reads byte by byte so that nothing behind the command is swallowed. For "zINSTREAM"
            // and its NUL the loop consumes ten bytes, and the next byte belongs to the first
            // frame length. Both NUL and newline end a command, and the size limit stops a peer
            // that sends neither.
            while (::read(c, &ch, 1) == 1 && ch != '\0' && ch != '\n' && command.size() < 16)
                command.push_back(ch);
            // Searched for rather than compared, because clamd commands may carry a prefix letter,
            // as in "zVERSION".
            if (!versionLine_.isEmpty() && command.find("VERSION") != std::string::npos) {
                ++versionRequests_;
                // The (void)! form drops the result of write() without the unused-result warning
                // that GCC still gives for a plain cast to void.
                const QByteArray line = versionLine_ + '\n';
                (void)!::write(c, line.constData(), size_t(line.size()));
                ::close(c);
                continue;
            }
            // The whole stream is read before the answer goes out; closing earlier could break the
            // client's connection while it is still sending.
            const std::string bytes = readStream(c);
            const bool found =
                !versionLine_.isEmpty() && bytes.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") != std::string::npos;
            // sizeof counts the literal's closing NUL, so the answer goes out NUL-terminated, as
            // clamd ends its replies to z-prefixed commands.
            static const char clean[] = "stream: OK";
            static const char infected[] = "stream: Eicar-Signature FOUND";
            if (found)
                (void)!::write(c, infected, sizeof(infected));
            else
                (void)!::write(c, clean, sizeof(clean));
            ::close(c);
        }
    }
    static bool readExactly(int c, char* out, size_t n)
    {
        // read() on a stream socket may return fewer bytes than asked for, so the loop goes on
        // until n is used up. End of file (0) and an error (-1) both give false, and whatever
        // arrived before that stays in out.
        while (n > 0) {
            const ssize_t got = ::read(c, out, n);
            if (got <= 0)
                return false;
            out += got;
            n -= size_t(got);
        }
        return true;
    }
    // The stream's bytes after its command, up to the zero-length frame that ends it.
    static std::string readStream(int c)
    {
        // If the peer stops in the middle of a frame, the complete frames so far are returned and
        // serve() still answers on them.
        std::string all;
        for (;;) {
            unsigned char len[4];
            if (!readExactly(c, reinterpret_cast<char*>(len), 4))
                return all;
            // The length is big-endian: bytes 00 00 01 2C give 256 + 44 = 300. Widening to size_t
            // before the shift keeps a first byte of 0x80 or more out of an int's sign bit.
            const size_t n = (size_t(len[0]) << 24) | (size_t(len[1]) << 16) | (size_t(len[2]) << 8) | len[3];
            if (n == 0)
                return all;
            std::string chunk(n, '\0');
            if (!readExactly(c, chunk.data(), n))
                return all;
            // Frames are joined before the search, so a test string split across two of them is
            // still found.
            all += chunk;
        }
    }

  public:
    int versionRequests() const
    {
        return versionRequests_;
    }

  private:
    QString path_;
    bool silent_ = false;
    QByteArray versionLine_;
    // Written by the serving thread and read by the test, hence atomic, like accepted_ and
    // stopping_.
    std::atomic<int> versionRequests_{0};
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    // Connections of a silent scanner. The serving thread owns the list until it is joined; the
    // destructor closes the descriptors afterwards.
    std::vector<int> held_;
    std::thread thread_;
};

// Calls one probe at a time, without a caller or a request body. Tests edit config_ and then call
// probe(), which builds a new service, so the edit counts from that call on.
class ModuleProbeTest : public ModuleTest
{
  protected:
    void TearDown() override
    {
        // The file operations are set through a static call and outlive the test object. Empty
        // ones bring the real operations back for the next test in this process.
        VyrnModuleCapabilityService::setArchiveProbeFileOpsForTesting({});
        ModuleTest::TearDown();
    }
    QJsonObject probe(const QString& key)
    {
        return service().probeModuleHealth(db_, key);
    }
    // Compact JSON, used in failure messages and for searching a whole result for text that must
    // not appear in it.
    static QString text(const QJsonObject& o)
    {
        return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
    }
    // Details are compared as a whole, so an extra key fails just like a missing one. The message
    // is not passed in, because it has to be the service's own text for the reason.
    static void expectHealth(const QJsonObject& h, const char* status, const char* reason, const QJsonObject& details)
    {
        EXPECT_EQ(h.value("healthStatus").toString(), QLatin1String(status)) << text(h).toStdString();
        EXPECT_EQ(h.value("reasonCode").toString(), QLatin1String(reason)) << text(h).toStdString();
        EXPECT_EQ(h.value("message").toString(), VyrnModuleCapabilityService::reasonText(QLatin1String(reason)));
        EXPECT_EQ(h.value("details").toObject(), details) << text(h).toStdString();
        // The four are healthStatus, reasonCode, message and details; a fifth key would be
        // something the probe was not meant to give away.
        EXPECT_EQ(h.size(), 4);
    }
};

TEST_F(ModuleProbeTest, UnknownKeysAreUnavailableWithoutDetails)
{
    for (const char* key : {"Antivirus", "", "virus"})
        expectHealth(probe(QString::fromLatin1(key)), "unavailable", "module_unknown", {});
}

// Without the scanner's self-test installed the antivirus module is never reported usable, and the fault is logged.
TEST_F(ModuleProbeTest, AnAntivirusProbeNobodyInstalledIsUnavailableAndLogged)
{
    // An empty function takes the installed probe away for the whole process, not just for this
    // test.
    VyrnModuleCapabilityService::installAntivirusProbe({});
    // Bypass would give "degraded" if a probe were installed, as the last check shows. Getting
    // "unavailable" proves that the missing probe is decided first.
    config_.antivirus.mode = QStringLiteral("bypass");
    QJsonObject h;
    {
        const zulvas_test::LogCapture log;
        h = probe("antivirus");
        EXPECT_TRUE(log.contains(QStringLiteral("module probe antivirus not installed")));
    }
    // Installed again before the results are judged, since later tests in the same process need
    // it.
    installAntivirusModuleProbe();
    expectHealth(h, "unavailable", "antivirus_probe_not_installed", {});
    expectHealth(probe("antivirus"), "degraded", "antivirus_bypass_mode",
                 {{"mode", "bypass"}, {"provider", config_.antivirus.provider}});
}

TEST_F(ModuleProbeTest, AntivirusSettingsThatDecideBeforeAnyScan)
{
    struct Case {
        const char* name;
        std::function<void(VyrnAntivirusConfig&)> set;
        const char* status;
        const char* reason;
        QJsonObject details;
    };
    // Inside the fixture's own temporary folder, so no scanner on the machine can happen to own
    // the path.
    const QString missing = dir_.path() + QStringLiteral("/no-such.sock");
    const Case cases[] = {
        {"bypass even when disabled",
         [](VyrnAntivirusConfig& a) {
             // Both settings are changed to show which one wins: the result is about bypass and
             // says nothing of the module being disabled.
             a.mode = "bypass";
             a.enabled = false;
         },
         "degraded",
         "antivirus_bypass_mode",
         {{"mode", "bypass"}, {"provider", "clamav"}}},
        {"socket path empty",
         [](VyrnAntivirusConfig& a) { a.socketPath.clear(); },
         "unavailable",
         "clamav_socket_unavailable",
         {{"socketConfigured", false}, {"provider", "clamav"}}},
        {"socket path names no file",
         [&](VyrnAntivirusConfig& a) { a.socketPath = missing; },
         "unavailable",
         "clamav_socket_unavailable",
         {{"socketConfigured", true}, {"provider", "clamav"}}},
        {"tcp port 0",
         [](VyrnAntivirusConfig& a) {
             a.mode = "tcp";
             // The port alone is changed, which is enough to make tcpConfigured false; the next
             // case does the same with the host.
             a.port = 0;
         },
         "unavailable",
         "clamav_tcp_unavailable",
         {{"tcpConfigured", false}, {"provider", "clamav"}}},
        {"tcp without host",
         [](VyrnAntivirusConfig& a) {
             a.mode = "tcp";
             a.host.clear();
         },
         "unavailable",
         "clamav_tcp_unavailable",
         {{"tcpConfigured", false}, {"provider", "clamav"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from the default settings, so one case's change cannot reach the next.
        config_.antivirus = VyrnAntivirusConfig();
        c.set(config_.antivirus);
        expectHealth(probe("antivirus"), c.status, c.reason, c.details);
    }
}

TEST_F(ModuleProbeTest, RealClamdPassesTheSelfTestOverBothTransports)
{
    zulvas_test::ClamdDaemon clamd;
    ASSERT_TRUE(clamd.start()) << clamd.failure().toStdString();
    // One daemon serves both transports; the expected details differ in the mode alone.
    for (const char* mode : {"localSocket", "tcp"}) {
        SCOPED_TRACE(mode);
        config_.antivirus = clamd.settings(QString::fromLatin1(mode));
        expectHealth(probe("antivirus"), "healthy", "provider_ready",
                     {{"mode", QString::fromLatin1(mode)},
                      {"cleanProbe", "clean"},
                      {"threatProbe", "blocked"},
                      {"provider", "clamav"}});
    }
    // A stopped scanner: both scans still run and report the scanner's own words.
    config_.antivirus = clamd.settings(QStringLiteral("tcp"));
    // Host and port are still set, so the reason is the failed self-test and not
    // clamav_tcp_unavailable, which stands for settings that cannot be used.
    clamd.stop();
    const QJsonObject down = probe("antivirus");
    EXPECT_EQ(down.value("reasonCode").toString(), QStringLiteral("clamav_self_test_failed"));
    const QJsonObject details = down.value("details").toObject();
    EXPECT_EQ(details.value("cleanProbe").toString(), QStringLiteral("service_unavailable"));
    EXPECT_EQ(details.value("threatProbe").toString(), QStringLiteral("service_unavailable"));
}

TEST_F(ModuleProbeTest, AScannerThatFindsNothingFailsTheSelfTestAfterBothScans)
{
    const QString socket = dir_.path() + QStringLiteral("/lenient.sock");
    // With neither silence nor a version line, this scanner answers "stream: OK" even to the
    // threat sample.
    FakeScanner scanner(socket, false);
    ASSERT_TRUE(scanner.ok());
    config_.antivirus.socketPath = socket;
    expectHealth(probe("antivirus"), "unavailable", "clamav_self_test_failed",
                 {{"mode", "localSocket"}, {"cleanProbe", "clean"}, {"threatProbe", "clean"}, {"provider", "clamav"}});
    // One connection per scan. There is no third, so VERSION is not asked for once the self-test
    // has failed.
    EXPECT_EQ(scanner.accepted(), 2);
}

// A scanner whose self-test passes is healthy only when VERSION also gives the engine, the signature version and
// the database date: without them every real scan ends as an error, and the check says why.
TEST_F(ModuleProbeTest, TheSelfTestNeedsVersionEvidence)
{
    struct Case {
        const char* versionLine;
        const char* status;
        const char* reason;
        QJsonObject details;
    };
    // The part the three cases share: the scanner finds the EICAR string and passes the rest, so
    // the self-test succeeds and the version line decides.
    const QJsonObject passed{{"mode", "localSocket"}, {"cleanProbe", "clean"}, {"threatProbe", "blocked"}};
    // Copies the shared details, adds the case's own and then the provider. The order of insertion
    // has no effect on the comparison.
    auto with = [&passed](const QJsonObject& extra) {
        QJsonObject out = passed;
        for (auto it = extra.begin(); it != extra.end(); ++it)
            out.insert(it.key(), it.value());
        out.insert("provider", "clamav");
        return out;
    };
    // The slashes separate engine, signature version and database date. "ClamAV 1.0.7/27851" has
    // two of the three parts, so just the date flag is false. The healthy case carries none of
    // these flags.
    const Case cases[] = {
        {"ClamAV 1.0.7/27851/Thu Dec 17 08:00:00 2026", "healthy", "provider_ready", with({})},
        {"ClamAV 1.0.7", "unavailable", "clamav_version_evidence_unavailable",
         with({{"engineVersionPresent", true},
               {"signatureVersionPresent", false},
               {"signatureDatabaseUpdatedAtPresent", false}})},
        {"ClamAV 1.0.7/27851", "unavailable", "clamav_version_evidence_unavailable",
         with({{"engineVersionPresent", true},
               {"signatureVersionPresent", true},
               {"signatureDatabaseUpdatedAtPresent", false}})},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.versionLine);
        // The number is raised before use, so the cases get versioned-1.sock to versioned-3.sock.
        const QString socket = dir_.path() + QStringLiteral("/versioned-%1.sock").arg(++n);
        // The explicit QByteArray is needed: a bare const char* would convert to bool more readily
        // and select the constructor that takes the silent flag.
        FakeScanner scanner(socket, QByteArray(c.versionLine));
        ASSERT_TRUE(scanner.ok());
        config_.antivirus.socketPath = socket;
        expectHealth(probe("antivirus"), c.status, c.reason, c.details);
        // VERSION is requested once, also when its answer lacks a part; the probe does not try
        // again.
        EXPECT_EQ(scanner.versionRequests(), 1);
    }
    // A text that differs from the code shows that this reason has wording of its own.
    EXPECT_NE(VyrnModuleCapabilityService::reasonText(QStringLiteral("clamav_version_evidence_unavailable")),
              QStringLiteral("clamav_version_evidence_unavailable"));
}

TEST_F(ModuleProbeTest, ASilentScannerTimesOutOnBothScans)
{
    const QString socket = dir_.path() + QStringLiteral("/silent.sock");
    FakeScanner scanner(socket, true);
    ASSERT_TRUE(scanner.ok());
    config_.antivirus.socketPath = socket;
    // The test has to sit through the time-out of both scans, so the limit is kept short.
    config_.antivirus.timeoutMs = 300;
    expectHealth(
        probe("antivirus"), "unavailable", "clamav_self_test_failed",
        {{"mode", "localSocket"}, {"cleanProbe", "timeout"}, {"threatProbe", "timeout"}, {"provider", "clamav"}});
    // The threat scan is still attempted after the clean one has timed out.
    EXPECT_EQ(scanner.accepted(), 2);
}

TEST_F(ModuleProbeTest, CryptoSettingsThatDecideBeforeTheRoundTrip)
{
    struct Case {
        const char* name;
        std::function<void(CryptoConfig&)> set;
        const char* status;
        const char* reason;
        QJsonObject details;
    };
    // The test does not create this file itself. The cases that reach "healthy" need just the path
    // to be set.
    const QString key = dir_.path() + QStringLiteral("/keys/master.json");
    const Case cases[] = {
        {"yvok library missing",
         [](CryptoConfig& c) {
             c.bulkProvider = "yvok";
             // libraryConfigured tells whether a path is set, not whether it loads: true here for
             // a file that does not exist, false in the next case.
             c.libPath = "/nonexistent/libyvok.so";
         },
         "unavailable",
         "yvok_library_unavailable",
         {{"provider", "yvok"}, {"libraryConfigured", true}}},
        {"yvok library not configured",
         [](CryptoConfig& c) { c.bulkProvider = "yvok"; },
         "unavailable",
         "yvok_library_unavailable",
         {{"provider", "yvok"}, {"libraryConfigured", false}}},
        {"openssl without a library path, no master key",
         [](CryptoConfig& c) { c.masterKeyPath.clear(); },
         "unavailable",
         "yvok_master_key_unavailable",
         {{"provider", "yvok"}}},
        {"preferred, key-service library missing",
         [](CryptoConfig& c) {
             // The same kind of fault weighs differently by mode. Preferred may fall back to yvok,
             // so a missing library is "degraded" and named as such; required is "unavailable"
             // under one common reason.
             c.provider = "xqmPreferred";
             c.xqm = xqmtest::simXqmConfig();
             c.xqm.libPath = "/nope.so";
         },
         "degraded",
         "xqm_library_unavailable",
         {{"provider", "xqmPreferred"}, {"fallbackProvider", "yvok"}}},
        {"required, key-service library missing",
         [](CryptoConfig& c) {
             c.provider = "xqmRequired";
             c.xqm = xqmtest::simXqmConfig();
             c.xqm.libPath.clear();
         },
         "unavailable",
         "xqm_required_unavailable",
         {{"provider", "xqmRequired"}, {"fallbackProvider", "yvok"}}},
        {"preferred, pin empty",
         [](CryptoConfig& c) {
             c.provider = "xqmPreferred";
             c.xqm = xqmtest::simXqmConfig();
             // For a preferred service an empty pin has a reason of its own, distinct from a
             // library that cannot be loaded.
             c.xqm.pin.clear();
         },
         "degraded",
         "xqm_config_incomplete",
         {{"provider", "xqmPreferred"}, {"fallbackProvider", "yvok"}}},
        {"required without a master key, auth code empty",
         [](CryptoConfig& c) {
             c.provider = "xqmRequired";
             // Two things are missing here. The result names the required service and not
             // yvok_master_key_unavailable, which the openssl case above gets for the same empty
             // path.
             c.masterKeyPath.clear();
             c.xqm = xqmtest::simXqmConfig();
             c.xqm.authCode.clear();
         },
         "unavailable",
         "xqm_required_unavailable",
         {{"provider", "xqmRequired"}, {"fallbackProvider", "yvok"}}},
        {"peer account is not a required setting",
         [](CryptoConfig& c) {
             // The provider is yvok, yet the expected details show a round trip through
             // xqm-client: the key-service settings are enough for that, and the cleared peer
             // account does not prevent it.
             c.provider = "yvok";
             c.xqm = xqmtest::simXqmConfig();
             c.xqm.peerAccount.clear();
         },
         "healthy",
         "provider_ready",
         {{"provider", "yvok"}, {"bulkProvider", "openssl"}, {"actualProvider", "xqm-client"}, {"xqmRoundTrip", true}}},
        {"local provider, no round trip",
         [](CryptoConfig&) {},
         "healthy",
         "provider_ready",
         {{"provider", "yvok"}, {"bulkProvider", "openssl"}, {"actualProvider", "yvok"}, {"xqmRoundTrip", false}}},
        {"bulk provider that does not load",
         [](CryptoConfig& c) { c.bulkProvider = "quantum-dots"; },
         "unavailable",
         "crypto_bulk_provider_unavailable",
         {{"provider", "yvok"}, {"bulkProvider", "quantum-dots"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The baseline for each case is default settings, enabled, openssl as bulk provider and a
        // master key path. The case's own change comes last, so it can undo any of these.
        config_.crypto = CryptoConfig();
        config_.crypto.enabled = true;
        config_.crypto.bulkProvider = QStringLiteral("openssl");
        config_.crypto.masterKeyPath = key;
        c.set(config_.crypto);
        expectHealth(probe("quantum_crypto"), c.status, c.reason, c.details);
    }
}

// For tests that change the mode of the simulated key service. Its state belongs to the process
// and not to the fixture, so it is cleaned on both sides of a test.
class ModuleRoundTripTest : public ModuleProbeTest
{
  protected:
    void SetUp() override
    {
        ModuleProbeTest::SetUp();
        // A null reset means that the library's functions were not found. A fatal failure in SetUp
        // keeps the test body from running, though TearDown still follows.
        ASSERT_TRUE(xqmtest::sim().reset) << "simulated key-service library not loadable";
        xqmtest::cleanUpKeyService();
    }
    void TearDown() override
    {
        // The reverse of SetUp: the key service is cleaned while the fixture's folder and database
        // still exist.
        xqmtest::cleanUpKeyService();
        ModuleProbeTest::TearDown();
    }
};

TEST_F(ModuleRoundTripTest, TheKeyServiceRoundTripDecidesRequiredAndPreferred)
{
    struct Case {
        const char* name;
        const char* provider;
        bool enabled;
        const char* simMode;
        const char* status;
        const char* reason;
    };
    // In the last case the simulator would answer, but the service is disabled in the settings;
    // the preferred provider then reports the same reason as for a failed encryption.
    const Case cases[] = {
        {"required, service answers", "xqmRequired", true, "ok", "healthy", "provider_ready"},
        {"preferred, service answers", "xqmPreferred", true, "ok", "healthy", "provider_ready"},
        {"required, encryption fails", "xqmRequired", true, "fail_encrypt", "unavailable", "xqm_required_unavailable"},
        {"preferred, encryption fails", "xqmPreferred", true, "fail_encrypt", "degraded", "xqm_client_failed"},
        {"preferred with the service disabled", "xqmPreferred", false, "ok", "degraded", "xqm_client_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleaned for each case, so that a failure provoked by one does not decide the next. The
        // simulator's mode is set after that.
        xqmtest::cleanUpKeyService();
        xqmtest::setSimMode(c.simMode);
        config_.crypto = xqmtest::keyServiceConfig(QString::fromLatin1(c.provider), c.enabled);
        config_.crypto.enabled = true;
        config_.crypto.masterKeyPath = dir_.path() + QStringLiteral("/keys/master.json");
        // The simulator keeps a running count, so the check is on the difference and not on a
        // total.
        const int encryptsBefore = xqmtest::sim().encryptCalls();
        const QJsonObject h = probe("quantum_crypto");
        const QJsonObject details = h.value("details").toObject();
        EXPECT_EQ(h.value("healthStatus").toString(), QLatin1String(c.status));
        EXPECT_EQ(h.value("reasonCode").toString(), QLatin1String(c.reason));
        // Wrapped in QLatin1String to compare the characters; two const char* would compare
        // addresses.
        if (QLatin1String(c.status) == QLatin1String("healthy")) {
            EXPECT_EQ(details.value("actualProvider").toString(), QStringLiteral("xqm-client"));
            EXPECT_EQ(xqmtest::sim().encryptCalls(), encryptsBefore + 1) << "one wrap through the service";
        } else {
            EXPECT_EQ(details.value("actualProvider").toString(), QStringLiteral("unavailable"));
            EXPECT_EQ(details.value("fallbackProvider").toString(), config_.crypto.fallbackProvider);
        }
        // The search covers the whole result, message and details included, and is case-sensitive,
        // so the lower-case "xqm" of codes and provider names does not trip it.
        EXPECT_FALSE(text(h).contains(QStringLiteral("XQM"))) << "no raw error text leaves the probe";
    }
}

// A key service that never answers: the check ends at the service's own time limit, and the poisoned process
// answers every later check at once without another call.
TEST_F(ModuleRoundTripTest, AHangingKeyServiceIsBoundedByItsTimeLimit)
{
    config_.crypto = xqmtest::keyServiceConfig(QStringLiteral("xqmRequired"), true);
    config_.crypto.enabled = true;
    config_.crypto.xqm.timeoutMs = 1500;
    // With no open time for the circuit, the missing second call has to come from the poisoned
    // process and not from a pause after a failure.
    config_.crypto.xqm.circuitOpenSeconds = 0;
    const VyrnModuleCapabilityService probes = service();
    // A copied QSqlDatabase refers to the same connection; no second one is opened.
    QSqlDatabase db = db_;
    // Runs in a process of its own, because the poisoning lasts as long as the process and would
    // spoil later key-service tests. Results are reported through r.
    XQM_IN_OWN_PROCESS([&](xqmtest::ChildReport& r) {
        xqmtest::setSimMode("hang_encrypt");
        const QJsonObject first = probes.probeModuleHealth(db, QStringLiteral("quantum_crypto"));
        r.eq(first.value("reasonCode").toString(), QStringLiteral("xqm_required_unavailable"), "first check");
        r.eq(first.value("details").toObject().value("actualProvider").toString(), QStringLiteral("unavailable"),
             "provider after the time-out");
        // Counted after the first check, so the call that hung is already in the number and an
        // equal count means no new one.
        const int encrypts = xqmtest::sim().encryptCalls();
        const QJsonObject second = probes.probeModuleHealth(db, QStringLiteral("quantum_crypto"));
        r.eq(second.value("reasonCode").toString(), QStringLiteral("xqm_required_unavailable"), "second check");
        r.check(xqmtest::sim().encryptCalls() == encrypts, "the poisoned process makes no further call");
    });
}

TEST_F(ModuleProbeTest, ArchiveRootOutcomes)
{
    const QString root = dir_.path() + QStringLiteral("/archive");
    ASSERT_TRUE(QDir().mkpath(root));
    config_.archive.rootDir = root;
    expectHealth(probe("archive"), "healthy", "provider_ready",
                 {{"rootConfigured", true}, {"writeReadVerified", true}, {"cleanupVerified", true}});
    // Hidden entries are listed too, because the probe file's name starts with a dot and would
    // otherwise be missed.
    EXPECT_TRUE(QDir(root).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
        << "the probe file is gone";

    // A path that exists but is no directory counts as configured, yet as unavailable; clearing
    // the path turns rootConfigured to false.
    const QString plainFile = dir_.path() + QStringLiteral("/not-a-dir");
    QFile f(plainFile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    config_.archive.rootDir = plainFile;
    expectHealth(probe("archive"), "unavailable", "archive_root_unavailable", {{"rootConfigured", true}});
    config_.archive.rootDir.clear();
    expectHealth(probe("archive"), "unavailable", "archive_root_unavailable", {{"rootConfigured", false}});
}

TEST_F(ModuleProbeTest, ArchiveFileOperationFailures)
{
    const QString root = dir_.path() + QStringLiteral("/archive");
    ASSERT_TRUE(QDir().mkpath(root));
    config_.archive.rootDir = root;
    // Filled by the remove operation of the last case, which is the way the test learns the probe
    // file's name.
    QStringList seenPaths;
    struct Case {
        const char* name;
        VyrnArchiveProbeFileOps ops;
        const char* reason;
        QJsonObject details;
    };
    // The three operations are the writable check, the write and the removal; an empty one leaves
    // the real operation in place. The short write stores at most ten bytes, so reading back fails
    // while the clean-up still succeeds. The refused removal is the opposite: content verified,
    // file left behind.
    const Case cases[] = {
        {"not writable",
         {[](const QString&) { return false; }, {}, {}},
         "archive_root_not_writable",
         {{"rootConfigured", true}}},
        {"short write",
         {{}, [](QFile& out, const QByteArray& b) { return out.write(b.left(10)); }, {}},
         "archive_probe_failed",
         {{"rootConfigured", true}, {"writeReadVerified", false}, {"cleanupVerified", true}}},
        {"cannot remove",
         {{},
          {},
          [&](const QString& path) {
              // Notes the path and deletes nothing, so the real file stays for the checks after
              // the loop.
              seenPaths << path;
              return false;
          }},
         "archive_probe_failed",
         {{"rootConfigured", true}, {"writeReadVerified", true}, {"cleanupVerified", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VyrnModuleCapabilityService::setArchiveProbeFileOpsForTesting(c.ops);
        expectHealth(probe("archive"), "unavailable", c.reason, c.details);
    }
    // One entry shows that a refused removal is not tried again.
    ASSERT_EQ(seenPaths.size(), 1);
    const QString name = QFileInfo(seenPaths.first()).fileName();
    EXPECT_TRUE(name.startsWith(QStringLiteral(".vyr-archive-health-")) && name.endsWith(QStringLiteral(".tmp")));
    // The prefix has 20 characters and the suffix 4, so the whole name has 20 + 36 + 4 = 60.
    EXPECT_EQ(name.size(), int(strlen(".vyr-archive-health-") + 36 + 4)) << name.toStdString();
    VyrnModuleCapabilityService::setArchiveProbeFileOpsForTesting({});
    // The leftover has to be there still, or the next probe would not show that it copes with one.
    ASSERT_TRUE(QFile::exists(seenPaths.first()));
    // A second probe picks a name of its own and succeeds beside the leftover.
    expectHealth(probe("archive"), "healthy", "provider_ready",
                 {{"rootConfigured", true}, {"writeReadVerified", true}, {"cleanupVerified", true}});
}

TEST_F(ModuleProbeTest, LedgerProbeNeedsOnlyTheTable)
{
    expectHealth(probe("blockchain_log"), "healthy", "local_provider_ready",
                 {{"provider", "local-verifiable-ledger"}, {"schemaReady", true}, {"evidenceHashVerified", true}});
    ASSERT_EQ(exec(QStringLiteral("DROP TABLE task_security_processing")), QString());
    // evidenceHashVerified stays true without the table, so the hash check does not depend on the
    // schema check.
    expectHealth(probe("blockchain_log"), "unavailable", "ledger_probe_failed",
                 {{"schemaReady", false}, {"evidenceHashVerified", true}});
}

TEST_F(ModuleProbeTest, PreviewFindsAConverterOnThePath)
{
    // PATH belongs to the process, so the old value is kept to be put back for later tests.
    const QByteArray savedPath = qgetenv("PATH");
    const QString bin = dir_.path() + QStringLiteral("/bin");
    ASSERT_TRUE(QDir().mkpath(bin));
    // Just the empty folder is searched now, so a converter installed on the machine cannot change
    // the result.
    qputenv("PATH", QFile::encodeName(bin));
    expectHealth(probe("watermark_preview"), "unavailable", "preview_converter_unavailable",
                 {{"officeFormatRecognized", true}, {"converterAvailable", false}});
    QFile tool(bin + QStringLiteral("/libreoffice"));
    ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
    tool.write("#!/bin/sh\nexit 0\n");
    tool.close();
    // The execute permission is what makes the script count as a program for the lookup; a newly
    // written file normally lacks it.
    ASSERT_TRUE(tool.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QJsonObject found = probe("watermark_preview");
    // Put back before the result is judged; the probe has already finished its lookup.
    qputenv("PATH", savedPath);
    expectHealth(found, "healthy", "local_provider_ready",
                 {{"provider", "preview-watermark"},
                  {"officeFormatRecognized", true},
                  {"converterAvailable", true},
                  {"converter", "libreoffice"}});
}

}  // namespace
